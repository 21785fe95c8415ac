// The bandwidth history: bytes per interface in windows of ten minutes, attributed to the Wi-Fi
// access point in use, in bandwidth.db.
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include "Platform/Logging/Log.h"

#include <cmath>

namespace kvn {


namespace {

constexpr double kWindow = 600;

constexpr const char* kCreateWifiMap =
    "create table bandwidth_wifi_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, bssid text NOT NULL, name text)";
constexpr const char* kCreateInterfaceMap =
    "create table bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, interface text NOT NULL)";
constexpr const char* kCreateSamples =
    "create table bandwidth_samples (sample INTEGER PRIMARY KEY AUTOINCREMENT, start double NOT NULL, end double NOT "
    "NULL, interface INTEGER NOT NULL, network INTEGER NOT NULL DEFAULT -1, upload double NOT NULL DEFAULT 0, download "
    "double NOT NULL DEFAULT 0)";
constexpr const char* kAddName = "ALTER TABLE bandwidth_wifi_map ADD COLUMN name TEXT";
constexpr const char* kAddNetwork = "ALTER TABLE bandwidth_samples ADD COLUMN network INTEGER NOT NULL DEFAULT -1";
constexpr const char* kSelectInterfaces = "SELECT * FROM bandwidth_interface_map";
constexpr const char* kSelectWifi = "SELECT * FROM bandwidth_wifi_map";
constexpr const char* kInsertInterface = "insert into bandwidth_interface_map (interface) values (?)";
constexpr const char* kInsertWifi = "insert into bandwidth_wifi_map (bssid, name) values (?, ?)";
constexpr const char* kInsertSample =
    "insert into bandwidth_samples (start, end, interface, network, upload, download) values (?, ?, ?, ?, ?, ?)";

void run(SQLiteConnection& db, const char* sql)
{
    if (!db.executeUpdate(sql)) KVN_LOG("bandwidth.db: \"{}\" failed: {}", sql, db.lastErrorMessage());
}

// The row id of an insert, or -1 when it failed.
std::int64_t insert(const HistoryDatabaseItemRef& database, const char* sql, const ValueArray& args)
{
    std::int64_t identifier = -1;
    if (!database) return identifier;
    database->queryDatabase([&](SQLiteConnection& db) {
        if (db.executeUpdate(sql, args)) {
            identifier = db.lastInsertRowId();
        } else {
            KVN_LOG("bandwidth.db: an identifier could not be recorded: {}", db.lastErrorMessage());
        }
    });
    return identifier;
}

}  // namespace

// ---- Database and identifiers ----

HistoryDatabaseItemRef NetworkStatCollector::bandwidthDatabase() const
{
    return databaseItemWithPath(bandwidthDataasePath);
}

bool NetworkStatCollector::prepareBandwidthDatabase()
{
    bool created = false;
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return false;
    database->queryDatabase([&](SQLiteConnection& db) {
        if (!db.tableExists("bandwidth_wifi_map")) {
            if (db.executeUpdate(kCreateWifiMap)) created = true;
            else KVN_LOG("bandwidth.db: the Wi-Fi map cannot be created: {}", db.lastErrorMessage());
        }
        if (db.tableExists("bandwidth_wifi_map") && !db.columnExists("name", "bandwidth_wifi_map")) run(db, kAddName);
    });
    database->queryDatabase([&](SQLiteConnection& db) {
        if (!db.tableExists("bandwidth_interface_map")) {
            if (db.executeUpdate(kCreateInterfaceMap)) created = true;
            else KVN_LOG("bandwidth.db: the interface map cannot be created: {}", db.lastErrorMessage());
        }
    });
    database->queryDatabase([&](SQLiteConnection& db) {
        if (!db.tableExists("bandwidth_samples")) {
            if (db.executeUpdate(kCreateSamples)) created = true;
            else KVN_LOG("bandwidth.db: the samples table cannot be created: {}", db.lastErrorMessage());
        }
        if (db.tableExists("bandwidth_samples") && !db.columnExists("network", "bandwidth_samples")) run(db, kAddNetwork);
    });
    return created;
}

std::int64_t NetworkStatCollector::identifierForInterface(const std::string& bsd)
{
    for (const Value& row : bandwidthInterfaceMap) {
        if (row["interface"].stringValue() == bsd) return row["identifier"].integerValue();
    }
    std::int64_t identifier = insert(bandwidthDatabase(), kInsertInterface, {Value(bsd)});
    // A failed insert is not cached: the last row id would name another row, and the next close asks again.
    if (identifier >= 0) {
        bandwidthInterfaceMap.push_back(Value::dictionary({{"interface", bsd}, {"identifier", Value::integer(identifier)}}));
    }
    return identifier;
}

std::int64_t NetworkStatCollector::identifierForBSSID(const std::optional<std::string>& bssid, const std::optional<std::string>& name)
{
    if (!bssid) return -1;
    for (const Value& row : bandwidthWifiMap) {
        if (row["bssid"].stringValue() == *bssid) return row["identifier"].integerValue();
    }
    const std::string networkName = name.value_or("");
    std::int64_t identifier = insert(bandwidthDatabase(), kInsertWifi, {Value(*bssid), Value(networkName)});
    if (identifier >= 0) {
        bandwidthWifiMap.push_back(Value::dictionary(
            {{"bssid", *bssid}, {"name", networkName}, {"identifier", Value::integer(identifier)}}));
    }
    return identifier;
}

// ---- Windows ----

void NetworkStatCollectorMac::prepareBandwidthMonitoring()
{
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return;
    std::vector<Value> interfaces;
    std::vector<Value> networks;
    database->queryDatabase([&](SQLiteConnection& db) {
        interfaces = db.executeQuery(kSelectInterfaces);
        networks = db.executeQuery(kSelectWifi);
    });
    // Rows of another shape (a NULL, a wrong type) are passed over; a missing name reads as none.
    std::size_t skipped = 0;
    for (const Value& row : interfaces) {
        if (row["identifier"].isInteger() && row["interface"].isString()) {
            bandwidthInterfaceMap.push_back(Value::dictionary({{"identifier", row["identifier"]}, {"interface", row["interface"]}}));
        } else {
            ++skipped;
        }
    }
    for (const Value& row : networks) {
        if (row["identifier"].isInteger() && row["bssid"].isString() && (row["name"].isString() || row["name"].isNull())) {
            bandwidthWifiMap.push_back(Value::dictionary({{"identifier", row["identifier"]}, {"bssid", row["bssid"]},
                {"name", row["name"].isString() ? row["name"] : Value("")}}));
        } else {
            ++skipped;
        }
    }
    if (skipped > 0) KVN_LOG("bandwidth.db: {} map rows of another shape are passed over", skipped);
}

void NetworkStatCollectorMac::updateBandwidthItem(double t0, const std::string& bsd, double up, double down, int linkIndex)
{
    auto found = bandwidthItems.find(bsd);
    if (found == bandwidthItems.end()) {
        NetworkStatCollectorBandwidthItem fresh;
        fresh.key = bsd;
        fresh.start = t0;
        fresh.uploadStart = up;
        fresh.downloadStart = down;
        fresh.end = nextBandwidthUpdateTime;
        fresh.interfaceIdentifier = identifierForInterface(bsd);
        fresh.networkIdentifier = -1;
        fresh.linkIndex = linkIndex;
        found = bandwidthItems.emplace(bsd, std::move(fresh)).first;
    }
    NetworkStatCollectorBandwidthItem& item = found->second;

    auto wifi = wifiMap.find(bsd);
    if (wifi != wifiMap.end()) {
        const NetworkWifiIdentity& identity = wifi->second;
        if (item.wifiBSSID && item.wifiBSSID != identity.bssid) {
            networkChangedInPass_ = true;
        } else if (!item.wifiBSSID || item.wifiName != identity.name) {
            // Adopted once: a steady pass asks nothing (an identifier that could not be had is
            // asked again when the window closes).
            item.wifiBSSID = identity.bssid;
            item.wifiName = identity.name;
            item.networkIdentifier = identifierForBSSID(identity.bssid, identity.name);
        }
    }

    // The bytes counted so far stay in the window; counting goes on from a new baseline. A link made
    // again under the same name counts from 0, where its counters began; a counter that went back on
    // the same link counts from where it is now.
    const bool newLink = linkIndex != 0 && item.linkIndex != 0 && linkIndex != item.linkIndex;
    if (newLink || item.uploadLast > up || item.downloadLast > down) {
        item.uploadRunningTotal += item.uploadLast - item.uploadStart;
        item.downloadRunningTotal += item.downloadLast - item.downloadStart;
        item.uploadStart = newLink ? 0 : up;
        item.downloadStart = newLink ? 0 : down;
    }
    if (linkIndex != 0) item.linkIndex = linkIndex;
    item.uploadLast = up;
    item.downloadLast = down;
    item.lastUpdate = t0;
}

void NetworkStatCollectorMac::closeBandwidthItem(NetworkStatCollectorBandwidthItem& item, double end, double start,
    std::vector<ValueArray>& rows)
{
    const double upload = item.upload();
    const double download = item.download();
    item.uploadStart = item.uploadLast;
    item.downloadStart = item.downloadLast;
    item.uploadRunningTotal = 0;
    item.downloadRunningTotal = 0;
    if (upload > kBandwidthThreshold || download > kBandwidthThreshold) {
        if (item.interfaceIdentifier < 0) item.interfaceIdentifier = identifierForInterface(item.key);
        if (item.networkIdentifier < 0 && item.wifiBSSID) {
            item.networkIdentifier = identifierForBSSID(item.wifiBSSID, item.wifiName);
        }
        rows.push_back({Value::real(item.start), Value::real(end), Value::integer(item.interfaceIdentifier),
            Value::integer(item.networkIdentifier), Value::real(upload), Value::real(download)});
    }
    item.start = start;
}

void NetworkStatCollectorMac::writeBandwidthRows(const std::vector<ValueArray>& rows)
{
    if (rows.empty()) return;
    HistoryDatabaseItemRef database = bandwidthDatabase();
    if (!database) return;
    database->queryDatabase([&](SQLiteConnection& db) {
        const bool batch = rows.size() > 1 && db.beginExclusiveTransaction();
        std::size_t failed = 0;
        for (const ValueArray& row : rows) {
            if (!db.executeUpdate(kInsertSample, row)) ++failed;
        }
        if (failed > 0) KVN_LOG("bandwidth.db: {} of {} bandwidth rows not written: {}", failed, rows.size(), db.lastErrorMessage());
        if (batch && !db.commit()) {
            KVN_LOG("bandwidth.db: the bandwidth rows were not committed: {}", db.lastErrorMessage());
            db.rollback();
        }
    });
}

void NetworkStatCollectorMac::closeBandwidthOnNetworkChange()
{
    const double now = kvn::currentTime();
    // Past a boundary no pass has closed yet, the window ends there: no row spans two windows.
    closeBandwidthAtBoundary(now);
    std::vector<ValueArray> rows;
    for (auto& [bsd, item] : bandwidthItems) closeBandwidthItem(item, now, now, rows);
    writeBandwidthRows(rows);
    for (auto& [bsd, item] : bandwidthItems) {
        auto wifi = wifiMap.find(item.key);
        if (wifi != wifiMap.end()) {
            item.wifiBSSID = wifi->second.bssid;
            item.wifiName = wifi->second.name;
            item.networkIdentifier = identifierForBSSID(item.wifiBSSID, item.wifiName);
        } else {
            item.networkIdentifier = -1;
        }
    }
}

void NetworkStatCollectorMac::closeBandwidthAtBoundary(double t0)
{
    if (!(t0 > nextBandwidthUpdateTime)) return;
    std::vector<ValueArray> rows;
    for (auto& [bsd, item] : bandwidthItems) closeBandwidthItem(item, item.end, nextBandwidthUpdateTime, rows);
    writeBandwidthRows(rows);
    nextBandwidthUpdateTime = std::ceil(kvn::currentTime() / kWindow) * kWindow;
    for (auto& [bsd, item] : bandwidthItems) item.end = nextBandwidthUpdateTime;
}

void NetworkStatCollectorMac::saveBandwidth()
{
    const double now = kvn::currentTime();
    closeBandwidthAtBoundary(now);  // as on a change of network
    std::vector<ValueArray> rows;
    for (auto& [bsd, item] : bandwidthItems) closeBandwidthItem(item, now, now, rows);
    writeBandwidthRows(rows);
}

}  // namespace kvn
