// The network collector's platform-neutral part: its history configuration, its status scale,
// and the item that stands for one network service (an interface with its addresses, routers, DNS
// servers, link details and byte counters).
#pragma once

#include "Shared/Collectors/StatCollector.h"

#include "Shared/Database/HistoryDatabaseItem.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvn {

class NetworkStatCollectorItem : public StatCollectorItem {
public:
    // Download rate, upload rate, cumulative download and upload counters.
    static std::int64_t sampleCount() { return 4; }

    NetworkStatCollectorItem();

    // "bsd = ..., uuid = ..., name = ..., status = ..., hardware = ..."
    std::string description() const;
    // The first IPv4 address, else the first IPv6 address, else "".
    std::string ipAddress() const;
    // The cumulative counters of the newest sample.
    double totalDownload();
    double totalUpload();

    // Empty strings stand for absent values.
    std::string service;
    std::string bsd;
    std::string parentBSD;
    std::string name;
    std::string hardware;
    std::string mac;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    std::vector<std::string> subnet;
    std::string routerIPV4;
    std::string routerIPV6;
    std::vector<std::string> dnsIPV4;
    std::vector<std::string> dnsIPV6;
    bool dhcp = false;
    bool ppp = false;
    std::int64_t connectionstatus = 0;
    double connectiontime = 0;
    double rawConnectiontime = 0;
    double speed = 0;
    double linkSpeed = 0;
    kvn::Value activeMediaOptions;  // null when the scan found none
    double lastupdate = 0;
    std::int32_t index = 0;
    double peakDownload = 0;
    double peakUpload = 0;
};

// Optional messages of the network collector's delegates, beside the collector delegate's own.
class NetworkStatCollectorDelegate {
public:
    virtual ~NetworkStatCollectorDelegate() = default;
    virtual void collectorNetworkStatuskChanged(StatCollector&) {}
    virtual void collectorWifiNetworkChanged(StatCollector&) {}
    virtual void collectorPrimaryInterfaceChanged(StatCollector&) {}
    virtual void collectorPrimaryIP4Changed(StatCollector&) {}
    virtual void collectorPrimaryIP6Changed(StatCollector&) {}
    virtual void collectorRouterChanged(StatCollector&) {}
    virtual void collectorDNSChanged(StatCollector&) {}
};

// The open bandwidth window of one interface: bytes counted since `start`, to be written as one row
// when the window closes.
struct NetworkStatCollectorBandwidthItem {
    std::string key;  // BSD name
    double start = 0;
    double end = 0;
    double uploadStart = 0;
    double downloadStart = 0;
    double uploadLast = 0;
    double downloadLast = 0;
    double uploadRunningTotal = 0;
    double downloadRunningTotal = 0;
    double lastUpdate = 0;
    std::int64_t interfaceIdentifier = -1;
    std::int64_t networkIdentifier = -1;
    std::optional<std::string> wifiBSSID;
    std::optional<std::string> wifiName;
    // The kernel's index of the link the counters come from (0: none now). A window counts one link
    // at a time: when another link takes the name, what the previous one brought stays in the
    // running totals and counting goes on from the new link's baseline.
    int linkIndex = 0;

    double upload() const { return uploadLast - uploadStart + uploadRunningTotal; }
    double download() const { return downloadLast - downloadStart + downloadRunningTotal; }
};

// One closed window on its way to bandwidth_samples. The row names its interface and access point,
// so that identifiers that could not be had when the window closed are looked up (or recorded) when
// the row is written.
struct NetworkBandwidthRow {
    double start = 0;
    double end = 0;
    std::string interface;
    std::int64_t interfaceIdentifier = -1;
    std::optional<std::string> bssid;
    std::optional<std::string> wifiName;
    std::int64_t networkIdentifier = -1;
    double upload = 0;
    double download = 0;
};

// The Wi-Fi identity of one interface; both absent when it has joined no network.
struct NetworkWifiIdentity {
    std::optional<std::string> bssid;
    std::optional<std::string> name;
    bool operator==(const NetworkWifiIdentity&) const = default;
};

class NetworkStatCollector : public StatCollector {
public:
    static std::int64_t sampleCount() { return 4; }
    static std::int64_t storageType() { return 2; }

    NetworkStatCollector();
    ItemClass itemClass() const override;

    // Connection status of a PPP status number, and of an IPSec status number (100 connected,
    // 0 not connected, 1 to 4 on the way, -1 outside the PPP table).
    static std::int64_t statusFromPPPStatus(std::int64_t status);
    static std::int64_t statusFromIPSecStatus(std::int64_t status);

    // The item whose `bsd` is the name (the first in list order), or nullptr.
    std::shared_ptr<NetworkStatCollectorItem> interfaceWithName(const std::string& bsd) const;

    // Bandwidth history. A window is written only above this many bytes in one direction.
    static constexpr double kBandwidthThreshold = 102400;
    // Creates or migrates the tables; true when this call created one.
    bool prepareBandwidthDatabase();
    // The database object of `bandwidthDataasePath`; nullptr without a path.
    HistoryDatabaseItemRef bandwidthDatabase() const;
    // Identifiers of the map tables, from the cached rows, the stored rows or a new row; -1 when none
    // can be had now (a failed insert is not cached, so the next call asks again). Neither waits for
    // another process's lock on the file: a row whose identifiers are missing looks them up when it
    // is written. The interface map is read on demand: only the names of the last few lookups stay
    // in memory (`bandwidthInterfaceMap`, at most kInterfaceMapCacheRows rows).
    std::int64_t identifierForInterface(const std::string& bsd);
    std::int64_t identifierForBSSID(const std::optional<std::string>& bssid, const std::optional<std::string>& name);
    static constexpr std::size_t kInterfaceMapCacheRows = 256;

    // Writing closed windows. Rows never wait on the caller's queue for another process's lock: a
    // row that finds the file held waits, in order with the others, and is tried again every
    // kBandwidthRetrySeconds until the lock goes (at most kMaxWaitingBandwidthRows wait; older ones
    // are dropped and logged). writeBandwidthRows() with `now` tries them before it returns; without,
    // the try runs later on the database's queue.
    static constexpr double kBandwidthRetrySeconds = 2;
    static constexpr std::size_t kMaxWaitingBandwidthRows = 10000;
    void writeBandwidthRows(std::vector<NetworkBandwidthRow> rows, bool now = false);
    // The last try at exit: waits at most `seconds` for another process's lock, whatever the number
    // of rows; answers whether none is left waiting.
    bool finishBandwidthWrites(double seconds);

    std::int64_t networkStatus = 0;
    std::string bandwidthDataasePath;
    bool bandwidthMonitoringEnabled = false;
    std::map<std::string, NetworkStatCollectorBandwidthItem> bandwidthItems;
    std::vector<kvn::Value> bandwidthInterfaceMap;  // {"identifier", "interface"}: recent lookups only
    std::vector<kvn::Value> bandwidthWifiMap;       // {"identifier", "bssid", "name"}
    std::map<std::string, NetworkWifiIdentity> wifiMap;
};

}  // namespace kvn
