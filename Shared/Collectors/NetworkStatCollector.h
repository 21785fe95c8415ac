// The network collector's platform-neutral part: its history configuration, its status scale,
// and the item that stands for one network service (an interface with its addresses, routers, DNS
// servers, link details and byte counters).
#pragma once

#include "Shared/Collectors/StatCollector.h"

#include <cstdint>
#include <string>
#include <vector>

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

    std::int64_t networkStatus = 0;
    std::string bandwidthDataasePath;
    bool bandwidthMonitoringEnabled = false;
};
