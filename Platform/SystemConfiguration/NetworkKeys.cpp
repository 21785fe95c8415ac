/*
 * Turns readings into the store's network keys: the kernel snapshot's links, addresses and default
 * routes, the resolver's server list, and the simulated dial-up and VPN services parsed from the
 * machine description. networkStoreKeys builds the whole key map in one pass. Each non-loopback
 * link not claimed by a running service gets setup, link-state and address keys under an
 * identifier derived from its name. Then each simulated service adds its own keys, and the global
 * service order, primary service and DNS keys come last. The parsers for the services section and
 * for resolv.conf text report problems as text and skip bad entries.
 */
#include "Platform/SystemConfiguration/NetworkKeys.h"

#include "Platform/Logging/Log.h"
#include "Platform/SystemConfiguration/ServiceID.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <set>

namespace kvn {

namespace {

constexpr std::size_t kMaxSimulatedServices = 64;
// The local resolver stub's listening address; a resolv.conf that names only this address keeps
// its real servers in another file.
constexpr const char* kResolverStub = "127.0.0.53";

std::string maskForPrefix(unsigned prefix)
{
    // Example: prefix 24 gives ~((1<<8)-1) = 0xFFFFFF00, written as 255.255.255.0. Prefix 0 and
    // prefixes of 32 or more are separate cases because shifting a 32-bit value by 32 is
    // undefined.
    std::uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
    in_addr a{htonl(mask)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

Value strings(const std::vector<std::string>& list)
{
    ValueArray array;
    array.reserve(list.size());
    for (const auto& s : list) array.emplace_back(s);
    return Value(std::move(array));
}

constexpr const char kSetup[] = "Setup:/Network/Service/";
constexpr const char kState[] = "State:/Network/Service/";

}  // namespace

bool SimulatedService::running() const
{
    // The status that counts as running depends on the type: 6 for IPSec, and 8 for anything else
    // (here PPP).
    return type == "IPSec" ? status == 6 : status == 8;
}

Value SimulatedService::extendedStatus() const
{
    Value status_ = Value::dictionary();
    if (type == "IPSec") {
        status_.set("IPSec", Value::dictionary({{"Status", Value::integer(status)},
                                 {"ConnectTime", Value::integer(static_cast<std::int64_t>(connectTime))}}));
        // Only IPSec gets an IPv4 section, and only while running with an interface name; only PPP
        // gets a Modem section.
        if (running() && !interfaceName.empty()) {
            status_.set("IPv4", Value::dictionary({{"InterfaceName", interfaceName}}));
        }
    } else {
        status_.set("PPP", Value::dictionary({{"Status", Value::integer(status)},
                               {"ConnectTime", Value::integer(static_cast<std::int64_t>(connectTime))}}));
        // The speed is passed on as whatever number the description held, integer or real. Parsing
        // rejects other types, and an absent speed is not a number, so no Modem section appears.
        if (connectSpeed.isNumber()) status_.set("Modem", Value::dictionary({{"ConnectSpeed", connectSpeed}}));
    }
    return status_;
}

std::vector<SimulatedService> simulatedServices(const Value& section, std::vector<std::string>* problems)
{
    std::vector<SimulatedService> services;
    auto problem = [problems](std::string why) {
        if (problems) problems->push_back(std::move(why));
    };
    // A missing section (null) means no services and no problem; any other value that is not an
    // array is reported.
    if (!section.isArray()) {
        if (!section.isNull()) problem("NetworkServices is not an array; no services");
        return services;
    }
    std::set<std::string> seen;
    for (const auto& entry : section.arrayValue()) {
        // Only accepted services count toward the limit of 64, so skipped entries do not use it
        // up.
        if (services.size() == kMaxSimulatedServices) {
            problem("NetworkServices holds more than " + std::to_string(kMaxSimulatedServices)
                + " services; the rest are skipped");
            break;
        }
        auto skip = [&](const char* why) { problem(std::string("A NetworkServices entry is skipped: ") + why); };
        if (!entry.isDictionary()) { skip("not a dictionary"); continue; }
        const Value& id = entry["ServiceID"];
        if (!id.isString() || id.stringValue().empty()) { skip("no ServiceID string"); continue; }
        // The identifier is claimed before the type checks. An entry skipped for a wrong type
        // therefore still makes a later entry with the same identifier a duplicate.
        if (!seen.insert(id.stringValue()).second) { skip("a ServiceID seen before"); continue; }
        auto badType = [&](const char* key, bool ok) {
            // An absent key passes; only a present key of the wrong type skips the entry. The ||
            // chain stops at the first bad key, so each entry reports at most one such problem.
            if (entry.contains(key) && !ok) {
                problem("NetworkServices entry " + logging::escaped(id.stringValue()) + " is skipped: " + key
                    + " has the wrong type");
                return true;
            }
            return false;
        };
        if (badType("UserDefinedName", entry["UserDefinedName"].isString())
            || badType("Type", entry["Type"].isString()) || badType("SubType", entry["SubType"].isString())
            || badType("Status", entry["Status"].isInteger()) || badType("ConnectTime", entry["ConnectTime"].isNumber())
            || badType("ConnectSpeed", entry["ConnectSpeed"].isNumber())
            || badType("InterfaceName", entry["InterfaceName"].isString())
            || badType("Addresses", entry["Addresses"].isArray())) {
            continue;
        }
        const std::string& type = entry["Type"].stringValue();
        // Only these two types are simulated, matched exactly, case included.
        if (type != "PPP" && type != "IPSec") {
            problem("NetworkServices entry " + logging::escaped(id.stringValue()) + " is skipped: Type must be PPP or IPSec");
            continue;
        }
        SimulatedService s;
        s.serviceID = id.stringValue();
        s.name = entry["UserDefinedName"].stringValue();
        s.type = type;
        s.subType = entry["SubType"].stringValue();
        s.status = entry["Status"].integerValue();
        s.connectTime = entry["ConnectTime"].doubleValue();
        s.connectSpeed = entry["ConnectSpeed"];
        s.interfaceName = entry["InterfaceName"].stringValue();
        // Address items that are not strings are dropped quietly, unlike the entry-level checks,
        // which report a problem.
        for (const auto& a : entry["Addresses"].arrayValue()) {
            if (a.isString()) s.addresses.push_back(a.stringValue());
        }
        services.push_back(std::move(s));
    }
    return services;
}

std::vector<std::string> parseResolvConf(std::string_view text)
{
    std::vector<std::string> servers;
    // Works line by line; a last line without a newline is still read.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto skipBlanks = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
            return s;
        };
        line = skipBlanks(line);
        constexpr std::string_view kKeyword = "nameserver";
        if (line.substr(0, kKeyword.size()) != kKeyword) continue;
        line.remove_prefix(kKeyword.size());
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        line = skipBlanks(line);
        // The address ends at a blank, a CR, '#' or ';'. Example: "nameserver fe80::1%eth0 # lan"
        // gives fe80::1%eth0, and cutting at '%' then leaves fe80::1.
        std::string_view address = line.substr(0, line.find_first_of(" \t\r#;"));
        std::string candidate(address.substr(0, address.find('%')));
        unsigned char buffer[16];
        // Only text that parses as an IPv4 or IPv6 address is kept; the 16-byte buffer fits either
        // family.
        if (::inet_pton(AF_INET, candidate.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, candidate.c_str(), buffer) == 1) {
            servers.push_back(candidate);
        }
    }
    return servers;
}

bool onlyResolverStub(const std::vector<std::string>& servers)
{
    // False for an empty list, so a resolv.conf with no servers never sends the caller to the
    // stub's file.
    return !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const std::string& s) { return s == kResolverStub; });
}

void addAirPortKeys(std::map<std::string, Value>& keys, const wireless::InterfaceState& wifi)
{
    // The DeviceName check makes sure the key belongs to this link. A simulated service's
    // Interface key carries no DeviceName, so a service whose identifier coincides with the link's
    // fails the check.
    auto service = keys.find(kSetup + serviceIDForInterface(wifi.name) + "/Interface");
    if (service == keys.end() || service->second["DeviceName"].stringValue() != wifi.name) return;
    // Overwrites the Hardware and Type that hardwareForLink set from the link.
    service->second.set("Hardware", "AirPort");
    service->second.set("Type", "IEEE80211");
    Value state = Value::dictionary({{"Power Status", Value::integer(wifi.power ? 1 : 0)}});
    if (wifi.bssid) state.set("BSSID", *wifi.bssid);
    if (wifi.ssid) state.set("SSID_STR", *wifi.ssid);
    keys["State:/Network/Interface/" + wifi.name + "/AirPort"] = std::move(state);
}

std::string hardwareForLink(const net::Link& link)
{
    // Kinds are checked before the ARP type, so a bridge reports "Bridge" even though its ARP type
    // is Ethernet. An Ethernet-typed kind not listed here, such as "bond", reports the kind string
    // itself.
    if (link.kind == "bridge") return "Bridge";
    if (link.kind == "vlan") return "VLAN";
    if (link.kind == "sit") return "6to4";
    if (link.type == ARPHRD_ETHER && (link.kind.empty() || link.kind == "veth" || link.kind == "macvlan")) {
        return "Ethernet";
    }
    if (!link.kind.empty()) return link.kind;
    return link.type == ARPHRD_ETHER ? "Ethernet" : "Other";
}

namespace {

// The default routes that matter to the store: the lowest-metric IPv4 default route (the first of
// equals: the first next hop of a multipath route) and, per family and interface, the
// lowest-metric default route through it.
struct DefaultRoutes {
    const net::Route* primary = nullptr;
    std::map<std::pair<int, int>, const net::Route*> byInterface;  // (family, index) -> route

    explicit DefaultRoutes(const net::Snapshot& snapshot)
    {
        for (const auto& r : snapshot.defaultRoutes) {
            // Example: default routes with metric 100 via eth0 and 50 via wlan0 make the wlan0
            // route primary, and byInterface keeps each under (AF_INET, its index).
            if (r.family == AF_INET && (!primary || r.metric < primary->metric)) primary = &r;
            // operator[] inserts a null entry for a new key, and the !best test then fills it.
            auto& best = byInterface[{r.family, r.outputIndex}];
            if (!best || r.metric < best->metric) best = &r;
        }
    }

    std::string routerOf(int family, int index) const
    {
        auto r = byInterface.find({family, index});
        return r == byInterface.end() ? std::string() : r->second->gateway;
    }
};

std::string hardwareAddressText(const std::vector<std::uint8_t>& address)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Example: bytes 0x02 0xAB give "02:ab"; an empty address gives empty text, which the caller
    // does not publish.
    for (std::uint8_t b : address) {
        if (!text.empty()) text += ':';
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    return text;
}

// The service of one kernel link: its setup, its interface and its link state. The link state
// carries the kernel's index and hardware address, so a link re-created under the same name, or
// given another address, is a change that the store's watchers see.
void addLinkService(std::map<std::string, Value>& keys, const std::string& sid, const net::Link& link)
{
    Value setupService = Value::dictionary();
    if (!link.alias.empty()) setupService.set("UserDefinedName", link.alias);
    keys[kSetup + sid] = std::move(setupService);
    const std::string hardware = hardwareForLink(link);
    keys[kSetup + sid + "/Interface"] =
        Value::dictionary({{"DeviceName", link.name}, {"Hardware", hardware}, {"Type", hardware}});
    // Active needs both the administrative up flag and the lower-layer (carrier) flag.
    Value state = Value::dictionary({{"Active", Value::boolean((link.flags & IFF_UP) && (link.flags & IFF_LOWER_UP))},
        {"InterfaceIndex", Value::integer(link.index)}});
    if (!link.address.empty()) state.set("HardwareAddress", hardwareAddressText(link.address));
    keys["State:/Network/Interface/" + link.name + "/Link"] = std::move(state);
}

// The link's IPv4 and IPv6 setup and state, from its addresses and default routes.
void addLinkAddresses(std::map<std::string, Value>& keys, const std::string& sid, const net::Link& link,
    const net::Snapshot& snapshot, const DefaultRoutes& routes)
{
    std::vector<std::string> v4, masks, v6;
    ValueArray prefixes;
    bool dynamic = false;
    for (const auto& a : snapshot.addresses) {
        // Addresses are matched to the link by kernel index, not by name.
        if (a.index != link.index) continue;
        if (a.family == AF_INET) {
            v4.push_back(a.text);
            masks.push_back(maskForPrefix(a.prefixLength));
            // A single dynamic IPv4 address makes the link's ConfigMethod DHCP.
            dynamic = dynamic || a.dynamic;
        } else if (!(a.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))) {
            v6.push_back(a.text);
            prefixes.push_back(Value::integer(a.prefixLength));
        }
    }
    // Written for every link, even one without addresses, so a link with no IPv4 address reads as
    // Manual.
    keys[kSetup + sid + "/IPv4"] = Value::dictionary({{"ConfigMethod", dynamic ? "DHCP" : "Manual"}});
    if (!v4.empty()) {
        Value state = Value::dictionary(
            {{"Addresses", strings(v4)}, {"SubnetMasks", strings(masks)}, {"InterfaceName", link.name}});
        // The router comes from the lowest-metric IPv4 default route through this link; the key is
        // omitted when no such route exists.
        std::string router = routes.routerOf(AF_INET, link.index);
        if (!router.empty()) state.set("Router", router);
        keys[kState + sid + "/IPv4"] = std::move(state);
    }
    if (!v6.empty()) {
        Value state = Value::dictionary(
            {{"Addresses", strings(v6)}, {"PrefixLength", Value(std::move(prefixes))}, {"InterfaceName", link.name}});
        std::string router = routes.routerOf(AF_INET6, link.index);
        if (!router.empty()) state.set("Router", router);
        keys[kState + sid + "/IPv6"] = std::move(state);
    }
}

// A dial-up or VPN service of the machine description. An IPSec service publishes its status
// whatever it is, so a change of status is a change of the store even when the service has no
// addresses to show it.
void addSimulatedService(std::map<std::string, Value>& keys, const SimulatedService& s)
{
    Value setupService = Value::dictionary();
    if (!s.name.empty()) setupService.set("UserDefinedName", s.name);
    keys[kSetup + s.serviceID] = std::move(setupService);
    Value iface = Value::dictionary({{"Type", s.type}});
    if (!s.subType.empty()) iface.set("SubType", s.subType);
    keys[kSetup + s.serviceID + "/Interface"] = std::move(iface);
    if (s.type == "PPP") keys[kSetup + s.serviceID + "/PPP"] = Value::dictionary();
    if (s.type == "IPSec") {
        keys[kState + s.serviceID + "/IPSec"] = Value::dictionary({{"Status", Value::integer(s.status)}});
    }
    // A service that is not running keeps its setup keys (and, for IPSec, its status) but
    // publishes no PPP or IPv4 state.
    if (!s.running()) return;
    if (s.type == "PPP") {
        Value ppp = Value::dictionary({{"Status", Value::integer(s.status)}});
        if (!s.interfaceName.empty()) ppp.set("InterfaceName", s.interfaceName);
        keys[kState + s.serviceID + "/PPP"] = std::move(ppp);
    }
    if (!s.addresses.empty()) {
        Value v4 = Value::dictionary({{"Addresses", strings(s.addresses)}});
        if (!s.interfaceName.empty()) v4.set("InterfaceName", s.interfaceName);
        keys[kState + s.serviceID + "/IPv4"] = std::move(v4);
    }
}

}  // namespace

std::map<std::string, Value> networkStoreKeys(const net::Snapshot& snapshot, const std::vector<std::string>& dns,
    const std::vector<SimulatedService>& services)
{
    std::map<std::string, Value> keys;
    std::set<std::string> claimed;  // links that a running dial-up or VPN service speaks for
    for (const auto& s : services) {
        // Example: a running PPP service on ppp0 hides the kernel link ppp0, which would otherwise
        // also appear as a link service of its own.
        if (s.running() && !s.interfaceName.empty()) claimed.insert(s.interfaceName);
    }
    const DefaultRoutes routes(snapshot);

    ValueArray order;
    std::string primaryService;
    std::string primaryInterface;
    for (const auto& [index, link] : snapshot.links) {
        if ((link.flags & IFF_LOOPBACK) || claimed.count(link.name)) continue;
        const std::string sid = serviceIDForInterface(link.name);
        order.emplace_back(sid);
        // The primary service is the link that carries the primary IPv4 default route. If that
        // link is loopback or claimed, the loop skips it and no primary is set.
        if (routes.primary && routes.primary->outputIndex == index) {
            primaryService = sid;
            primaryInterface = link.name;
        }
        addLinkService(keys, sid, link);
        addLinkAddresses(keys, sid, link, snapshot, routes);
    }
    // Simulated services follow the links in ServiceOrder, running or not.
    for (const auto& s : services) {
        order.emplace_back(s.serviceID);
        addSimulatedService(keys, s);
    }

    keys["Setup:/Network/Global/IPv4"] = Value::dictionary({{"ServiceOrder", Value(std::move(order))}});
    // Without a primary link there is no State:/Network/Global/IPv4 key, and DNS goes only to the
    // global key.
    if (!primaryService.empty()) {
        Value global = Value::dictionary({{"PrimaryService", primaryService}, {"PrimaryInterface", primaryInterface}});
        // routes.primary is non-null here, because primaryService is set only when a link matched
        // it.
        if (!routes.primary->gateway.empty()) global.set("Router", routes.primary->gateway);
        keys["State:/Network/Global/IPv4"] = std::move(global);
    }
    if (!dns.empty()) {
        Value servers = Value::dictionary({{"ServerAddresses", strings(dns)}});
        // The same server list is published under the primary service and globally.
        if (!primaryService.empty()) keys[kState + primaryService + "/DNS"] = servers;
        keys["State:/Network/Global/DNS"] = std::move(servers);
    }
    return keys;
}

}  // namespace kvn
