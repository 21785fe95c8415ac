/*
 * Fills the network collector's configuration and derives values for its item. The constructor
 * stores sample-key maps and SQL templates, whose %@ takes a table name, in the collector's
 * config. The item reads its cumulative counters from the first sample slot. Two static functions
 * map PPP and IPSec status numbers onto the collector's status scale. interfaceWithName finds an
 * item by BSD name with a linear scan.
 */
#include "Shared/Collectors/Network/NetworkStatCollector.h"

#include <cstdio>

namespace kvn {


// The count of 4 sizes every stored sample, so positions 2 and 3, which totalDownload and
// totalUpload read, always exist.
NetworkStatCollectorItem::NetworkStatCollectorItem() : StatCollectorItem(sampleCount()) {}

std::string NetworkStatCollectorItem::description() const
{
    return "bsd = " + bsd + ", uuid = " + key() + ", name = " + name + ", status = " + std::to_string(connectionstatus)
        + ", hardware = " + hardware;
}

std::string NetworkStatCollectorItem::ipAddress() const
{
    if (!ipv4.empty()) return ipv4.front();
    if (!ipv6.empty()) return ipv6.front();
    return {};
}

double NetworkStatCollectorItem::totalDownload()
{
    statsample* slots = storageForType(0);
    // Position 2 is where addSampleMap puts "d_raw". With no storage yet, the total reads 0
    // instead of dereferencing null.
    return slots ? slots[0].values[2] : 0;
}

double NetworkStatCollectorItem::totalUpload()
{
    statsample* slots = storageForType(0);
    // Position 3 is where addSampleMap puts "u_raw"; it reads 0 without storage.
    return slots ? slots[0].values[3] : 0;
}

NetworkStatCollector::NetworkStatCollector() : StatCollector("NetworkStatCollector", sampleCount())
{
    setStorageType(storageType());
    setDbTablePrefix("network");
    Value& c = config();
    // Short and long incoming keys land on the same positions: "d" and "download" both go to 0,
    // and the raw counters go to 2 and 3.
    c.set("addSampleMap", Value::dictionary({{"d", 0}, {"u", 1}, {"download", 0}, {"upload", 1}, {"d_raw", 2}, {"u_raw", 3}}));
    c.set("addSampleIDKeys", Value::array({"sample", "id"}));
    c.set("sampleKeys", Value::dictionary({{"download", 0}, {"upload", 1}}));
    c.set("emptySampleKeys", Value::array());
    c.set("xmlSampleKeys", Value::dictionary({{"d", 0}, {"u", 1}}));
    c.set("sqlInsert", "insert into %@ (empty, sample, time) values (?, ?, ?)");
    c.set("sqlInsertKeys", Value::array({"empty", "sample", "time"}));
    c.set("sqlInsertItem", "insert into %@ (sample, time, download, upload, uuid) values (?, ?, ?, ?, ?)");
    c.set("sqlInsertItemKeys", Value::array({"sample", "time", "download", "upload", "uuid"}));
    c.set("sqlCreate",
        "create table %@ (sample double NOT NULL, time double NOT NULL DEFAULT 0, uuid varchar(100) NOT NULL, "
        "download double NOT NULL DEFAULT 0, upload double NOT NULL DEFAULT 0)");
    // sqlCreateID and sqlCreateIDLong share this one string, so both describe the same table.
    const char* createID = "create table %@ (sample double PRIMARY KEY NOT NULL, time double NOT NULL DEFAULT 0, "
                           "empty integer NOT NULL DEFAULT 0)";
    c.set("sqlCreateID", createID);
    c.set("sqlCreateLong",
        "create table %@ (sample double, time double NOT NULL DEFAULT 0, empty integer NOT NULL DEFAULT 0, "
        "uuid varchar(100), download double NOT NULL DEFAULT 0, upload double NOT NULL DEFAULT 0)");
    c.set("sqlCreateIDLong", createID);
    c.set("itemAttributeKeys", Value::array({"uuid"}));
    c.set("itemAttributeOverideKey", "_all");
}

StatCollector::ItemClass NetworkStatCollector::itemClass() const
{
    return itemClassOf<NetworkStatCollectorItem>();
}

std::int64_t NetworkStatCollector::statusFromPPPStatus(std::int64_t status)
{
    static constexpr std::int64_t kTable[] = {0, 1, 1, 1, 1, 3, 1, 2, 100, 4, 4, 4, 4, 1};
    // A range check comes before indexing the 14-entry table, so 14 or -1 returns -1 instead of
    // reading outside it.
    if (status < 0 || status >= static_cast<std::int64_t>(std::size(kTable))) return -1;
    return kTable[status];
}

std::int64_t NetworkStatCollector::statusFromIPSecStatus(std::int64_t status)
{
    // 1 to 5 map to 1, 6 maps to 100, and every other value, including 0 and negatives, maps to 0.
    if (status >= 1 && status <= 5) return 1;
    return status == 6 ? 100 : 0;
}

std::shared_ptr<NetworkStatCollectorItem> NetworkStatCollector::interfaceWithName(const std::string& bsd) const
{
    // Items that are not NetworkStatCollectorItem fail the cast and are skipped. With duplicate
    // names, the earliest item wins.
    for (const auto& item : items()) {
        auto network = std::dynamic_pointer_cast<NetworkStatCollectorItem>(item);
        if (network && network->bsd == bsd) return network;
    }
    return nullptr;
}

}  // namespace kvn
