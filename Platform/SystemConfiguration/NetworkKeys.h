// What the store says about the network, computed from what Linux reports: the kernel's links,
// addresses and default routes, the resolver's name servers, and the dial-up and VPN services of
// the machine description (Linux has no such services of its own).
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/Network/RouteNetlink.h"
#include "Platform/Wireless/WiFiClient.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// A dial-up or VPN service of the machine description's "NetworkServices" section.
struct SimulatedService {
    std::string serviceID;
    std::string name;           // "UserDefinedName"
    std::string type;           // "PPP" or "IPSec"
    std::string subType;        // "L2TP", "PPTP", "PPPSerial"; may be empty
    std::int64_t status = 0;    // the PPP or IPSec status number
    double connectTime = 0;
    Value connectSpeed;         // a number, or null
    std::string interfaceName;
    std::vector<std::string> addresses;

    // Running: PPP status 8, IPSec status 6.
    bool running() const;
    // The connection's extended status, shaped as the system reports it.
    Value extendedStatus() const;
};

// The well-formed entries of a "NetworkServices" section: at most 64; an entry without a string
// "ServiceID", with one already seen, or with a value of the wrong type is skipped, and why is
// added to `problems` when given. Nothing is logged here: the section is read again by every
// connection at every scan, and the store's feeder logs the problems once per change of it.
std::vector<SimulatedService> simulatedServices(const Value& section, std::vector<std::string>* problems = nullptr);

// Name servers of a resolv.conf text: the "nameserver" lines whose address parses (IPv6 scope
// suffixes dropped), in order. Anything else is ignored.
std::vector<std::string> parseResolvConf(std::string_view text);
// True when the servers are only the local resolver stub, whose own configuration names the real ones.
bool onlyResolverStub(const std::vector<std::string>& servers);

// Every network key of the store for this reading.
std::map<std::string, Value> networkStoreKeys(const net::Snapshot& snapshot, const std::vector<std::string>& dns,
    const std::vector<SimulatedService>& services);

// Marks the Wi-Fi interface's service as "AirPort" of type "IEEE80211" and publishes its
// "State:/Network/Interface/<name>/AirPort" ({"BSSID", "SSID_STR", "Power Status"}), when the
// interface has a service among `keys`.
void addAirPortKeys(std::map<std::string, Value>& keys, const wireless::InterfaceState& wifi);

// The interface kind the store names for a link ("Ethernet", "Bridge", "VLAN", "6to4", else the
// kernel's link kind).
std::string hardwareForLink(const net::Link& link);

}  // namespace kvn
