/*
 * Sets the generic collector up for sensors: the constructor names the tables with the prefix
 * "sensor", sets storage type 2 and fills the configuration that maps sample keys and SQL
 * statements. Items are SensorStatCollectorItem, and a key lookup falls back to the items'
 * alternate keys.
 */
#include "Shared/Collectors/Sensors/SensorsStatCollector.h"

#include "Shared/Collectors/Sensors/SensorStatCollectorItem.h"

#include <string>

namespace kvn {


SensorsStatCollector::SensorsStatCollector(std::string_view className) : StatCollector(className, sampleCount())
{
    setDbTablePrefix("sensor");
    StatCollector::setStorageType(storageType());
    Value& configuration = config();
    configuration.set("addSampleIDKeys", Value::array({"sample", "id"}));
    configuration.set("addSampleMap", Value::dictionary({{"v", NSInt(0)}, {"value", NSInt(0)}, {"s", NSInt(0)}}));
    configuration.set("sampleKeys", Value::dictionary({{"value", NSInt(0)}}));
    configuration.set("emptySampleKeys", Value::array());
    configuration.set("xmlSampleKeys", Value::dictionary({{"v", NSInt(0)}}));
    configuration.set("xmlRequestIndividualItems", true);
    configuration.set("sqlInsert", "insert into %@ (empty, sample, time) values (?, ?, ?)");
    // Each keys list gives the order of the values bound to its statement's placeholders, so it
    // must name the same columns in the same order as the statement.
    configuration.set("sqlInsertKeys", Value::array({"empty", "sample", "time"}));
    configuration.set("sqlInsertItem", "insert into %@ (sample, time, value, uuid, type) values (?, ?, ?, ?, ?)");
    configuration.set("sqlInsertItemKeys", Value::array({"sample", "time", "value", "uuid", "type"}));
    configuration.set("sqlCreate",
        "create table %@ (sample double NOT NULL, time double NOT NULL DEFAULT 0, uuid varchar(100) NOT NULL, "
        "value double NOT NULL DEFAULT 0, type integer NOT NULL DEFAULT 0)");
    configuration.set("sqlCreateID",
        "create table %@ (sample double PRIMARY KEY NOT NULL, time double NOT NULL DEFAULT 0, "
        "empty integer NOT NULL DEFAULT 0)");
    configuration.set("itemAttributeKeys", Value::array({"uuid", "n"}));
}

StatCollector::ItemClass SensorsStatCollector::itemClass() const
{
    return itemClassOf<SensorStatCollectorItem>();
}

StatCollectorItemRef SensorsStatCollector::itemWithKey(const Value& key)
{
    if (StatCollectorItemRef item = StatCollector::itemWithKey(key)) return item;
    // An integer key is matched in decimal, so 1091177870 finds the item whose alternate key came
    // from "FNum"; any other kind of key finds nothing.
    const std::string text = key.isString() ? key.stringValue() : key.isInteger() ? std::to_string(key.integerValue()) : "";
    if (text.empty()) return nullptr;
    // The first item in list order wins.
    for (const StatCollectorItemRef& item : items()) {
        if (item->alternateKey() == text) return item;
    }
    return nullptr;
}

}  // namespace kvn
