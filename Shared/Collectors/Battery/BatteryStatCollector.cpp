/*
 * Sets up the battery collector. The constructor fills the base class's configuration with the
 * sample-key map, the SQL templates and the item attributes. prepareDatabase adds three change-log
 * tables that the base schema does not cover, each holding a time, a uuid and one integer per row.
 */
#include "Shared/Collectors/Battery/BatteryStatCollector.h"

#include "Shared/Collectors/Battery/BatteryStatCollectorItem.h"
#include "Shared/Database/HistoryDatabaseItem.h"

namespace kvn {

namespace {

struct ChangeLogTable {
    const char* name;
    const char* create;
};

constexpr ChangeLogTable kChangeLogTables[] = {
    {"battery_cycles", "create table battery_cycles (time double NOT NULL, uuid varchar(100) NOT NULL, cycles int NOT NULL)"},
    {"battery_sources", "create table battery_sources (time double NOT NULL, uuid varchar(100) NOT NULL, source int NOT NULL)"},
    {"battery_health", "create table battery_health (time double NOT NULL, uuid varchar(100) NOT NULL, health int NOT NULL)"},
};

// Builds an array value from the given C strings, keeping their order.
kvn::Value strings(std::initializer_list<const char*> list)
{
    kvn::Value array = kvn::Value::array();
    for (const char* s : list) array.append(s);
    return array;
}

}  // namespace

BatteryStatCollector::BatteryStatCollector(std::string_view className) : StatCollector(className, sampleCount())
{
    setDbTablePrefix("battery");
    setStorageType(storageType());
    // Positions within a sample are percentage 0, state 1 and source 2, matching the three values
    // sampleCount announces. The same map serves as both addSampleMap and sampleKeys.
    kvn::Value map = kvn::Value::dictionary({{"percentage", 0}, {"state", 1}, {"source", 2}});
    kvn::Value& c = config();
    c.set("addSampleIDKeys", strings({"sample", "id"}));
    c.set("addSampleMap", map);
    c.set("sampleKeys", map);
    c.set("emptySampleKeys", kvn::Value::array());
    c.set("sqlInsert", "insert into %@ (empty, sample, time) values (?, ?, ?)");
    c.set("sqlInsertKeys", strings({"empty", "sample", "time"}));
    // The six columns and six placeholders here line up one to one with sqlInsertItemKeys below,
    // so the two must change together.
    c.set("sqlInsertItem", "insert into %@ (sample, time, uuid, percentage, state, source) values (?, ?, ?, ?, ?, ?)");
    c.set("sqlInsertItemKeys", strings({"sample", "time", "uuid", "percentage", "state", "source"}));
    c.set("sqlCreate",
        "create table %@ (sample double NOT NULL, time double NOT NULL DEFAULT 0, uuid varchar(100) NOT NULL, "
        "percentage double NOT NULL DEFAULT 0, source integer NOT NULL DEFAULT 0, state integer NOT NULL DEFAULT 0)");
    c.set("sqlCreateID",
        "create table %@ (sample double PRIMARY KEY NOT NULL, time double NOT NULL DEFAULT 0, empty integer NOT NULL "
        "DEFAULT 0)");
    c.set("sqlCreateLong",
        "create table %@ (sample double, time double, empty integer, uuid varchar(100), percentage double NOT NULL "
        "DEFAULT 0, source integer NOT NULL DEFAULT 0, state integer NOT NULL DEFAULT 0)");
    c.set("sqlCreateIDLong", "create table %@ (sample double PRIMARY KEY NOT NULL, time double, empty integer)");
    c.set("itemAttributeKeys", strings({"uuid"}));
    c.set("xmlNoSamples", kvn::Value::boolean(true));
}

StatCollector::ItemClass BatteryStatCollector::itemClass() const
{
    return itemClassOf<BatteryStatCollectorItem>();
}

bool BatteryStatCollector::prepareDatabase(bool flag)
{
    HistoryDatabaseItemRef database = databaseItemWithPath(dbpath());
    // Without a database item nothing is created and flag comes back unchanged.
    if (!database) return flag;
    // Each table gets its own query. An existing table is left as it is, and its columns are not
    // checked.
    for (const ChangeLogTable& table : kChangeLogTables) {
        database->queryDatabase([&](SQLiteConnection& db) {
            if (!db.tableExists(table.name)) db.executeUpdate(table.create);
        });
    }
    return flag;
}

}  // namespace kvn
