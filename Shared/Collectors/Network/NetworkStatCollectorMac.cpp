/*
 * Tracks the machine's network services and the traffic on their interfaces. A dynamic-store
 * session on the main queue reports configuration changes, and each change triggers a rescan:
 * every service in the global service order becomes a description dictionary and a collector item,
 * and then the primary-interface settings and the overall network status are refreshed. Each scan
 * also rebuilds pass tables from the interface table's snapshot, mapping link indexes to items,
 * and updateStats uses them to turn the kernel's per-link byte counters into rate samples. Dial-up
 * and VPN items hold a network connection whose callbacks find the item again by key on the main
 * queue. Most system access goes through Sources, which system() wires to the shared instances.
 */
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Shared/Collectors/Network/CoreWLanStatCollector.h"
#include "Shared/DNMIOKitUtilities.h"


#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_map>

namespace kvn {


namespace {

constexpr const char* kSessionName = "com.dunmere.korvane.helper";
constexpr const char* kSetupChangedNotification = "STAT_COLLECTION_NETWORK_SETUP_CHANGED";
// The constructor rounds the current time up to the next multiple of this window to get the first
// bandwidth update time: a time of 1234 gives ceil(2.06) * 600 = 1800.
constexpr double kBandwidthWindow = 600;

// Replaces only the first "%@", so fill("State:/Network/Service/%@/PPP", "A") gives
// "State:/Network/Service/A/PPP". A format without "%@" comes back unchanged, which is why the
// global paths are passed an empty value.
std::string fill(const std::string& format, const std::string& value)
{
    std::string key = format;
    auto at = key.find("%@");
    if (at != std::string::npos) key.replace(at, 2, value);
    return key;
}

// Elements that are not strings are dropped rather than converted, so a mixed array yields only
// its string members.
std::vector<std::string> stringList(const Value& value)
{
    std::vector<std::string> list;
    for (const auto& v : value.arrayValue()) {
        if (v.isString()) list.push_back(v.stringValue());
    }
    return list;
}

Value toValue(const std::vector<std::string>& list)
{
    kvn::ValueArray array;
    for (const auto& s : list) array.emplace_back(s);
    return Value(std::move(array));
}

// Copies source[key] into target[targetKey] when the source holds it.
void findKey(const std::string& key, const Value& source, Value& target, const std::string& targetKey)
{
    if (source.isDictionary() && source.contains(key)) target.set(targetKey, source[key]);
}

bool isLinkLocal6(const std::string& text)
{
    // Text shorter than four characters is never treated as link-local. The first four characters
    // are lowercased so that the prefix test ignores case.
    if (text.size() < 4) return false;
    std::string head = text.substr(0, 4);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head == "fe80" || head == "fe9" || head.rfind("fea", 0) == 0 || head.rfind("feb", 0) == 0;
}

}  // namespace

// ---- Item ----

NetworkStatCollectorItemMac::~NetworkStatCollectorItemMac()
{
    // Takes the connection off the main queue so it stops delivering state callbacks once the item
    // is gone.
    if (connection_) connection_->unscheduleFromQueue();
}

NetworkStatCollectorMac* NetworkStatCollectorItemMac::collector() const
{
    // Gives null when the parent is not a NetworkStatCollectorMac, and every caller in this file
    // checks for that.
    return dynamic_cast<NetworkStatCollectorMac*>(parent());
}

void NetworkStatCollectorItemMac::loadConnection()
{
    // Runs once per item: later calls, such as the one on every updateVPNStatus or
    // applyDescription, keep the existing connection.
    if (connection_) return;
    NetworkStatCollectorMac* owner = collector();
    // Uses the owner's injected machine when there is one, and the shared machine otherwise.
    kvn::Machine& machine = owner && owner->sources().machine ? *owner->sources().machine : kvn::Machine::shared();
    std::weak_ptr<StatCollector> weakCollector;
    if (owner) weakCollector = owner->weak_from_this();
    // The queued step keeps its own copy of the key: the item may be gone when it runs.
    auto callback = [weakCollector, key = key()](kvn::NetworkConnection&, std::int64_t) {
        // The hop to the main queue and the lookup by key mean a callback does nothing once the
        // collector is destroyed or the item has been removed from it.
        kvn::dispatch::mainQueue()->async([weakCollector, key] {
            auto collector = std::dynamic_pointer_cast<NetworkStatCollectorMac>(weakCollector.lock());
            if (!collector) return;
            auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(collector->itemWithKey(Value(key)));
            if (item) item->networkStateChanged();
        });
    };
    connection_ = kvn::NetworkConnection::create(service, std::move(callback), machine);
    // If the connection can't be created, connection_ stays null and the next loadConnection tries
    // again.
    if (!connection_) return;
    KVN_LOG("Loaded the connection of service {}", kvn::logging::escaped(service));
    connection_->scheduleWithQueue(kvn::dispatch::mainQueue());
}

void NetworkStatCollectorItemMac::networkStateChanged()
{
    if (NetworkStatCollectorMac* owner = collector()) owner->networkStateChanged(std::nullopt);
}

void NetworkStatCollectorItemMac::updateVPNStatus()
{
    loadConnection();
    NetworkStatCollectorMac* owner = collector();
    // Stays a null Value when the item has no owning collector, so the interface-name test below
    // fails and bsd is cleared.
    Value pppState = owner ? owner->objectAtPathWithFormat("State:/Network/Service/%@/PPP", key()) : Value();
    std::int64_t pppStatus = 0;
    Value status = connection_ ? connection_->copyExtendedStatus() : Value();
    if (status.isDictionary()) {
        if (status.contains("PPP")) {
            // When PPP and IPSec both report a connect time, the IPSec value is read second and
            // wins. Speed and connect time keep their previous values when the status omits them.
            pppStatus = status["PPP"]["Status"].integerValue();
            if (status["PPP"].contains("ConnectTime")) connectiontime = status["PPP"]["ConnectTime"].doubleValue();
        }
        if (status["IPSec"].contains("ConnectTime")) connectiontime = status["IPSec"]["ConnectTime"].doubleValue();
        if (status["Modem"].contains("ConnectSpeed")) speed = status["Modem"]["ConnectSpeed"].doubleValue();
    }
    // The interface name is taken only for PPP status 8. Any other status clears bsd, so the item
    // matches no link until a later update.
    if (pppStatus == 8 && pppState["InterfaceName"].isString()) {
        bsd = pppState["InterfaceName"].stringValue();
    } else {
        bsd.clear();
    }
    connectionstatus = NetworkStatCollector::statusFromPPPStatus(pppStatus);
}

void NetworkStatCollectorItemMac::addSampleWithDownload(double download, double upload, double time, double identifier)
{
    // Slot 0 is the newest sample. Values 0 and 1 hold the down and up rates, and values 2 and 3
    // hold the cumulative byte counters that the next call subtracts from.
    statsample* slots = storageForType(0);
    if (!slots) return;
    const double previousDown = slots[0].values[2];
    const double previousUp = slots[0].values[3];
    const double now = kvn::currentTime();
    const double monotonic = kvn::dispatch::monotonicNow();
    // On the first call both clocks are seeded with the current readings, so dt is 0 and both
    // rates come out as 0.
    if (lastTime == 0) {
        lastTime = now;
        lastMonotonic_ = monotonic;
    }
    // The interval comes from the monotonic clock, so a change of the wall clock can't make dt
    // negative or inflate the rates. Example: counters rising from 1000 to 3000 over dt = 2 give a
    // rate of 1000.
    const double dt = monotonic - lastMonotonic_;
    double downRate = 0;
    double upRate = 0;
    if (dt > 0) {
        downRate = (download - previousDown) / dt;
        upRate = (upload - previousUp) / dt;
    }
    lastTime = now;
    lastMonotonic_ = monotonic;
    // A previous counter of 0 means there was no baseline (first sample, a cleared link, or reset
    // history). A drop in the counter gives a negative delta. Both cases give a rate of 0 instead
    // of a spike or a negative value.
    if (downRate < 0 || previousDown == 0) downRate = 0;
    if (upRate < 0 || previousUp == 0) upRate = 0;
    peakDownload = std::max(peakDownload, downRate);
    peakUpload = std::max(peakUpload, upRate);

    // The history is pushed before slot 0 is overwritten, so the previous sample moves back one
    // place.
    PushSamples(slots, sampleValueCount(), sampleIndex(0).maximumSamples);
    slots[0].values[0] = downRate;
    slots[0].values[1] = upRate;
    slots[0].values[2] = download;
    slots[0].values[3] = upload;
    slots[0].sampleID = sampleIDFromDouble(identifier);
    slots[0].time = time;
    slots[0].empty = 0;
}

void NetworkStatCollectorItemMac::sampleLink(int linkIndex, double download, double upload, double time, double identifier)
{
    // A link index of 0 stands for no link yet, so the first link an item sees keeps whatever
    // counters are stored.
    if (linkIndex != linkIndex_) {
        statsample* slots = storageForType(0);
        if (linkIndex_ != 0 && slots) {
            // The previous counters belong to a link that is gone: with none, this sample's rates are 0.
            slots[0].values[2] = 0;
            slots[0].values[3] = 0;
        }
        linkIndex_ = linkIndex;
    }
    addSampleWithDownload(download, upload, time, identifier);
}

// ---- Collector ----

NetworkStatCollectorMac::Sources NetworkStatCollectorMac::Sources::system()
{
    // Both sockets live on only through the lambdas that capture them, so each one lasts as long
    // as the Sources copy that holds it.
    Sources p;
    p.store = &kvn::DynamicStore::shared();
    p.table = &kvn::net::InterfaceTable::shared();
    p.machine = &kvn::Machine::shared();
    auto socket = std::make_shared<kvn::net::RouteSocket>();
    // Counter and link-state reads share one socket, while change reads use the separate socket
    // that joined the link group.
    p.readCounters = [socket](std::vector<kvn::net::LinkCounters>& out) { return socket->readCounters(out); };
    p.readLinks = [socket](std::vector<kvn::net::LinkState>& out) { return socket->readLinkStates(out); };
    // Joined now: the changes that follow the collector's first reading of the links are all queued.
    auto changes = std::make_shared<kvn::net::RouteSocket>(kvn::net::RouteSocket::kLinkGroup);
    p.readLinkChanges = [changes](std::vector<kvn::net::LinkState>& out) {
        // Reports true only while the socket is open and no overrun was flagged, so a false result
        // means the list of changes may be incomplete.
        bool overrun = false;
        changes->readLinkChanges(out, overrun);
        return changes->isOpen() && !overrun;
    };
    p.linkSettings = kvn::net::readLinkSettings;
    p.wifiInterface = [](const std::string& bsd) { return CoreWLanStatCollector::sharedCoreWlanCollector()->interfaceWithBSD(bsd); };
    return p;
}

const std::shared_ptr<NetworkStatCollectorMac>& NetworkStatCollectorMac::sharedNetworkCollector()
{
    // Created on first use and kept until cleanupShared. A call after cleanupShared builds a new
    // collector.
    static std::shared_ptr<NetworkStatCollectorMac> shared;
    if (!shared) shared = std::make_shared<NetworkStatCollectorMac>();
    return shared;
}

void NetworkStatCollectorMac::cleanupShared()
{
    // The const_cast reaches the same static pointer that sharedNetworkCollector returns, so
    // resetting it here drops the shared instance.
    auto& shared = const_cast<std::shared_ptr<NetworkStatCollectorMac>&>(sharedNetworkCollector());
    if (shared) shared->cleanup();
    shared.reset();
}

NetworkStatCollectorMac::NetworkStatCollectorMac(Sources sources) : sources_(std::move(sources))
{
    networkStatus = 0;
    // The session counter starts at 0 and handleChange raises it by one for each relevant store
    // change.
    setSession(0);
    changeID = 0;
    primaryInterfaceSettings =
        Value::dictionary({{"addresses", Value::array()}, {"router", Value::array()}, {"dns", Value::array()}});
    counters_.reserve(64);
    // The session is created before the first scan, so store changes made while the scan runs are
    // still delivered.
    setupSession();
    updateInterfaces();
    // Must follow updateInterfaces, because the primary name and addresses are read from the items
    // the scan creates or updates.
    updatePrimarySettings();
    nextBandwidthUpdateTime = std::ceil(kvn::currentTime() / kBandwidthWindow) * kBandwidthWindow;
}

NetworkStatCollectorMac::~NetworkStatCollectorMac()
{
    // Detaches the store session from the main queue before dynStore_ is destroyed, because its
    // callback captures this.
    if (dynStore_) dynStore_->setDispatchQueue(nullptr);
}

StatCollector::ItemClass NetworkStatCollectorMac::itemClass() const
{
    return itemClassOf<NetworkStatCollectorItemMac>();
}

void NetworkStatCollectorMac::setupSession()
{
    // Without an injected store there is no session, and the collector never rescans on its own.
    if (!sources_.store) return;
    // The session lives no longer than the collector, and is stopped before the collector goes.
    dynStore_ = std::make_unique<kvn::DynamicStoreSession>(*sources_.store, kSessionName,
        [this](kvn::DynamicStoreSession&, const std::vector<std::string>& changed) { networkStateChanged(changed); });
    // Watches the two global IPv4 keys exactly, plus every Setup and State key under Network by
    // pattern.
    dynStore_->setNotificationKeys({"Setup:/Network/Global/IPv4", "State:/Network/Global/IPv4"},
        {"Setup:/Network/.*", "State:/Network/.*"});
    dynStore_->setDispatchQueue(kvn::dispatch::mainQueue());
}

void NetworkStatCollectorMac::cleanup()
{
    // Stops store callbacks before the base cleanup, so no rescan can start while the collector is
    // being torn down.
    if (dynStore_) dynStore_->setDispatchQueue(nullptr);
    NetworkStatCollector::cleanup();
}

void NetworkStatCollectorMac::networkStateChanged(std::optional<std::vector<std::string>> keys)
{
    // The work is queued on the main queue and holds only a weak reference, so it is dropped if
    // the collector is gone when the step runs.
    std::weak_ptr<StatCollector> weak = weak_from_this();
    auto handle = [weak, keys = std::move(keys)] {
        auto self = std::dynamic_pointer_cast<NetworkStatCollectorMac>(weak.lock());
        // handleChange runs only when a key list was given; a call with std::nullopt queues a step
        // that does nothing.
        if (self && keys) self->handleChange(*keys);
    };
    kvn::dispatch::mainQueue()->async(std::move(handle));
}

void NetworkStatCollectorMac::handleChange(const std::vector<std::string>& keys)
{
    // A batch is ignored only when every key names SleepProxyServers. For example,
    // {".../SleepProxyServers"} alone is skipped, but adding any other key triggers a full rescan.
    bool relevant = std::any_of(keys.begin(), keys.end(),
        [](const std::string& k) { return k.find("SleepProxyServers") == std::string::npos; });
    if (!relevant) return;
    // The order matters: the scan refreshes items, the primary settings read those items, and the
    // status is then computed from their new state.
    updateInterfaces();
    updatePrimarySettings();
    // A null key means every item is considered.
    networkStatusFor(nullptr);
    setSession(session() + 1);
    kvn::NotificationCenter::defaultCenter().post(kSetupChangedNotification);
    for (const auto& d : delegates()) d->collectorChildrenChanged(*this);
}

std::int64_t NetworkStatCollectorMac::networkStatusFor(const std::string* key)
{
    // Each item contributes a level: 0 by default, 1 for connection status 1 to 4, and for status
    // 100 either 2 or 1. The collector keeps the highest level found.
    std::int64_t result = 0;
    for (const auto& entry : items()) {
        auto item = std::dynamic_pointer_cast<NetworkStatCollectorItem>(entry);
        if (!item || (key && item->key() != *key)) continue;
        std::int64_t s = item->connectionstatus;
        std::int64_t level = 0;
        if (s >= 1 && s <= 4) {
            level = 1;
        } else if (s == 100) {
            bool routable = std::any_of(item->ipv4.begin(), item->ipv4.end(), [](const std::string& a) { return a.rfind("169.254", 0) != 0; })
                || std::any_of(item->ipv6.begin(), item->ipv6.end(), [](const std::string& a) { return a.rfind("fe80:", 0) != 0; });
            level = routable ? 2 : 1;
        }
        result = std::max(result, level);
    }
    // Network delegates hear of the status only when it differs from the stored one, so repeated
    // calls with the same result stay silent.
    if (result != networkStatus) {
        networkStatus = result;
        tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorNetworkStatuskChanged);
    }
    return result;
}

Value NetworkStatCollectorMac::objectAtPathWithFormat(const std::string& format, const std::string& service) const
{
    // Gives a null Value when no store is configured.
    return sources_.store ? sources_.store->copyValue(fill(format, service)) : Value();
}

std::optional<std::string> NetworkStatCollectorMac::verifyIPV6Address(const std::string& address)
{
    // Only the loopback address "::1" is rejected; any other text is passed through unchecked.
    if (address == "::1") return std::nullopt;
    return address;
}

std::optional<std::vector<std::string>> NetworkStatCollectorMac::verifyIPV6Addresses(const std::vector<std::string>& addresses)
{
    std::vector<std::string> kept;
    for (const auto& a : addresses) {
        if (a != "::1") kept.push_back(a);
    }
    // An empty input also yields std::nullopt, so callers set an IPv6 key only when at least one
    // usable address remains.
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::vector<std::string> NetworkStatCollectorMac::serviceOrder() const
{
    // Reads the live store directly, unlike the scan, which reads its own copy.
    return stringList(objectAtPathWithFormat("Setup:/Network/Global/IPv4", "")["ServiceOrder"]);
}

namespace {

// The store values a scan reads for one service.
struct ServiceValues {
    // Any value whose key is missing from the copied store stays a null Value.
    Value iface, stateIPv4, stateIPv6, stateDNS, setupDNS, setupIPv4, setupIPv6, setupService, link, setupPPP,
        statePPP, stateIPSec;
};

// DialUp and IPSec services get their state from a network connection. SixToFour and Other
// services are taken as connected (status 100) once their checks pass.
enum class ServiceKind { Other, DialUp, IPSec, SixToFour };

// Starts a service's description from its interface entity: identifier, interface, hardware kind
// and the store values it was read from.
Value startDescription(const std::string& id, const ServiceValues& v, ServiceKind& kind)
{
    Value d = Value::dictionary({{"uuid", id}});
    // bsd and hardware are set only if the interface entity carries them, and later steps may
    // override or remove them.
    findKey("DeviceName", v.iface, d, "bsd");
    findKey("Hardware", v.iface, d, "hardware");
    kind = ServiceKind::Other;
    if (v.iface["Type"].stringValue() == "IPSec") {
        d.set("hardware", "VPN");
        kind = ServiceKind::IPSec;
    } else if (v.iface["Type"].stringValue() == "6to4") {
        d.set("hardware", "6to4");
        kind = ServiceKind::SixToFour;
    }
    // A PPP setup entity makes any service other than IPSec a dial-up service, including one whose
    // type was 6to4.
    if (kind != ServiceKind::IPSec && !v.setupPPP.isNull()) kind = ServiceKind::DialUp;
    // The raw store entities are kept in the description, and it reaches SCInterfaces through
    // systemConfigurationForDevice.
    d.set("SCInterface", v.iface);
    if (!v.stateIPSec.isNull()) d.set("SCStateIPSec", v.stateIPSec);
    if (!v.statePPP.isNull()) d.set("SCStatePPP", v.statePPP);
    if (!v.setupService.isNull()) d.set("SCSetupService", v.setupService);
    if (!v.link.isNull()) d.set("SCStateLink", v.link);
    return d;
}

// A dial-up or VPN service's state, from its connection's extended status: status, connect time,
// modem speed and the interface it runs on (none while it does not run).
void describeConnection(Value& d, const std::string& id, const ServiceValues& v, bool ipsec, kvn::Machine& machine)
{
    std::int64_t ipsecStatus = 0;
    std::int64_t pppStatus = 0;
    double connectTime = 0;
    // A temporary connection with no callback, created only to read the extended status and
    // released when this function returns.
    auto connection = kvn::NetworkConnection::create(id, nullptr, machine);
    Value status = connection ? connection->copyExtendedStatus() : Value();
    if (status.isDictionary()) {
        d.set("SCExtendedStatus", status);
        ipsecStatus = status["IPSec"]["Status"].integerValue();
        pppStatus = status["PPP"]["Status"].integerValue();
        // A PPP connect time wins only when it is nonzero. Otherwise the IPSec one is used, and
        // the value stays 0 when neither is present.
        if (status["PPP"].contains("ConnectTime") && status["PPP"]["ConnectTime"].doubleValue() != 0) {
            connectTime = status["PPP"]["ConnectTime"].doubleValue();
        } else if (status["IPSec"].contains("ConnectTime")) {
            connectTime = status["IPSec"]["ConnectTime"].doubleValue();
        }
        if (status["Modem"].contains("ConnectSpeed")) d.set("speed", status["Modem"]["ConnectSpeed"]);
    }
    if (ipsec) {
        // For IPSec, an absent interface name in the status leaves any bsd taken from the
        // interface entity in place.
        if (status["IPv4"]["InterfaceName"].isString()) d.set("bsd", status["IPv4"]["InterfaceName"]);
    } else if (pppStatus == 8 && v.statePPP["InterfaceName"].isString()) {
        d.set("bsd", v.statePPP["InterfaceName"]);
    } else {
        // Removing bsd makes describeService drop this service, so a dial-up link that isn't up
        // yields no item.
        d.remove("bsd");
    }
    const std::string& subType = v.iface["SubType"].stringValue();
    // PPTP and L2TP subtypes are labelled VPN after the name fallback in describeAddresses? No:
    // this runs before describeAddresses, so such services are named "VPN - <bsd>" unless the user
    // named them.
    if (subType == "PPTP" || subType == "L2TP") d.set("hardware", "VPN");
    d.set("connectiontime", Value::real(connectTime));
    d.set("connectionstatus", Value::integer(ipsec ? NetworkStatCollector::statusFromIPSecStatus(ipsecStatus)
                                                   : NetworkStatCollector::statusFromPPPStatus(pppStatus)));
}

// Addresses, subnet masks, routers and name servers (setup values win over state values), the
// configuration method and the display name.
void describeAddresses(Value& d, const ServiceValues& v)
{
    findKey("Addresses", v.stateIPv4, d, "ipv4");
    findKey("Addresses", v.stateIPv6, d, "ipv6");
    // Each value is read into both a setup key and a state key. The code below copies setup values
    // over state values, so configured values override what the system reports.
    findKey("SubnetMasks", v.setupIPv4, d, "subnet-setup");
    findKey("SubnetMasks", v.stateIPv4, d, "subnet");
    findKey("Router", v.setupIPv4, d, "router-ipv4-setup");
    findKey("Router", v.stateIPv4, d, "router-ipv4");
    findKey("Router", v.setupIPv6, d, "router-ipv6-setup");
    findKey("Router", v.stateIPv6, d, "router-ipv6");
    findKey("ServerAddresses", v.setupDNS, d, "dns-setup");
    findKey("ServerAddresses", v.stateDNS, d, "dns");
    for (const char* key : {"router-ipv6-setup", "router-ipv6"}) {
        // A router that is just "::1" is removed from both router keys.
        if (d.contains(key) && !NetworkStatCollectorMac::verifyIPV6Address(d[key].stringValue())) d.remove(key);
    }
    auto split = [&](const char* from, const char* v4Key, const char* v6Key) {
        if (!d.contains(from)) return;
        std::vector<std::string> v4, v6;
        for (const auto& s : stringList(d[from])) (s.find('.') != std::string::npos ? v4 : v6).push_back(s);
        d.set(v4Key, toValue(v4));
        // The IPv6 key is not set when nothing is left after "::1" is dropped, while the IPv4 key
        // is always set, possibly to an empty list.
        if (auto kept = NetworkStatCollectorMac::verifyIPV6Addresses(v6)) d.set(v6Key, toValue(*kept));
    };
    split("dns-setup", "dns-ipv4-setup", "dns-ipv6-setup");
    split("dns", "dns-ipv4", "dns-ipv6");
    // A non-empty setup list replaces the state list; an empty one leaves the state list in place.
    if (d["subnet-setup"].count() > 0) d.set("subnet", d["subnet-setup"]);
    if (d["dns-ipv4-setup"].count() > 0) d.set("dns-ipv4", d["dns-ipv4-setup"]);
    if (d["dns-ipv6-setup"].count() > 0) {
        if (auto kept = NetworkStatCollectorMac::verifyIPV6Addresses(stringList(d["dns-ipv6-setup"]))) {
            d.set("dns-ipv6", toValue(*kept));
        }
    }
    if (d.contains("router-ipv4-setup")) d.set("router-ipv4", d["router-ipv4-setup"]);
    if (d.contains("router-ipv6-setup") && NetworkStatCollectorMac::verifyIPV6Address(d["router-ipv6-setup"].stringValue())) {
        d.set("router-ipv6", d["router-ipv6-setup"]);
    }
    // DHCP is true only for the exact method name "DHCP"; a missing setup entity reads as false.
    d.set("dhcp", Value::boolean(v.setupIPv4["ConfigMethod"].stringValue() == "DHCP"));
    // The name comes from the user-defined name if there is one, then from "<hardware> - <bsd>"
    // such as "Ethernet - en0", and otherwise from the bare bsd name.
    if (v.setupService["UserDefinedName"].isString()) {
        d.set("name", v.setupService["UserDefinedName"]);
    } else if (d["hardware"].isString()) {
        d.set("name", d["hardware"].stringValue() + " - " + d["bsd"].stringValue());
    } else {
        d.set("name", d["bsd"]);
    }
}

}  // namespace

void NetworkStatCollectorMac::updateInterfaces()
{
    // VLANs are refreshed before the scan because describeService looks up parent-bsd in vlanMap.
    updateVLANs();
    updateIPV6Flags();
    // Each scan gets a new change ID, which applyDescription stamps into every item it updates as
    // lastupdate.
    changeID += 1;
    SCInterfaces.clear();
    // Every item is marked absent first. Only services described in this scan are marked present
    // again, and the rest stay absent for removeOldItems.
    for (const auto& item : items()) item->setExists(false);

    // One consistent copy of everything the scan reads.
    std::map<std::string, Value> store;
    if (sources_.store) {
        // Reading everything in one copy means the scan sees a single state of the store, not a
        // mix of values from before and after a change.
        store = sources_.store->copyMultiple({"Setup:/Network/Global/IPv4"},
            {"Setup:/Network/Service/.*", "State:/Network/Service/.*", "State:/Network/Interface/.*/Link"});
    }
    auto orderIt = store.find("Setup:/Network/Global/IPv4");
    // Without a service order the scan stops here, so the items stay marked absent and the later
    // passes and delegate calls are skipped.
    if (orderIt == store.end() || !orderIt->second["ServiceOrder"].isArray()) return;

    std::int32_t position = 0;
    std::set<std::string> handled;
    for (const auto& entry : orderIt->second["ServiceOrder"].arrayValue()) {
        // Non-string entries are skipped. Duplicate service IDs are handled only once, at their
        // first position.
        if (!entry.isString() || !handled.insert(entry.stringValue()).second) continue;
        std::optional<ScannedService> service = describeService(entry.stringValue(), store);
        if (!service) continue;
        // Positions count only the services that were accepted, so items are numbered 0, 1, 2 with
        // no gaps in service order.
        applyDescription(*service, position++);
        SCInterfaces.push_back(std::move(service->description));
    }
    removeOldItems();
    // Media options must come before link speeds, because updateLinkSpeeds prefers the speed
    // parsed from activeMediaOptions.
    updateMediaOptions();
    updateMACAddresses();
    updateLinkSpeeds();
    // Runs after the item bsd names are final. The pass tables hold raw item pointers, so they
    // must be rebuilt after each change to the item set.
    preparePasses();
    for (const auto& delegate : delegates()) delegate->collectorChildrenChanged(*this);
}

std::optional<NetworkStatCollectorMac::ScannedService> NetworkStatCollectorMac::describeService(const std::string& id, const std::map<std::string, Value>& store) const
{
    // Looks values up only in the copied store; a missing key gives a null Value.
    auto read = [&](const std::string& format, const std::string& value) -> Value {
        auto it = store.find(fill(format, value));
        return it == store.end() ? Value() : it->second;
    };
    ServiceValues v;
    v.iface = read("Setup:/Network/Service/%@/Interface", id);
    // A service with no interface entity yields no description at all.
    if (!v.iface.isDictionary()) return std::nullopt;
    v.stateIPv4 = read("State:/Network/Service/%@/IPv4", id);
    v.stateIPv6 = read("State:/Network/Service/%@/IPv6", id);
    v.stateDNS = read("State:/Network/Service/%@/DNS", id);
    v.setupDNS = read("Setup:/Network/Service/%@/DNS", id);
    v.setupIPv4 = read("Setup:/Network/Service/%@/IPv4", id);
    v.setupIPv6 = read("Setup:/Network/Service/%@/IPv6", id);
    v.setupService = read("Setup:/Network/Service/%@", id);
    // The link state is looked up only when the interface names a device, so it stays null
    // otherwise and an Other service is rejected.
    if (v.iface["DeviceName"].isString()) v.link = read("State:/Network/Interface/%@/Link", v.iface["DeviceName"].stringValue());
    v.setupPPP = read("Setup:/Network/Service/%@/PPP", id);
    v.statePPP = read("State:/Network/Service/%@/PPP", id);
    v.stateIPSec = read("State:/Network/Service/%@/IPSec", id);

    ServiceKind kind = ServiceKind::Other;
    Value d = startDescription(id, v, kind);
    bool ppp = false;
    switch (kind) {
    case ServiceKind::DialUp:
    case ServiceKind::IPSec:
        describeConnection(d, id, v, kind == ServiceKind::IPSec, sources_.machine ? *sources_.machine : kvn::Machine::shared());
        ppp = true;
        break;
    case ServiceKind::SixToFour:
        // A 6to4 service counts only once its IPv6 state names an interface.
        if (!v.stateIPv6["InterfaceName"].isString()) return std::nullopt;
        d.set("connectionstatus", Value::integer(100));
        break;
    case ServiceKind::Other:
        // An Other service is accepted only with a device name, an active link and at least one
        // IPv4 or IPv6 state entity.
        if (!d.contains("bsd") || !v.link["Active"].boolValue() || (v.stateIPv4.isNull() && v.stateIPv6.isNull())) {
            return std::nullopt;
        }
        d.set("connectionstatus", Value::integer(100));
        break;
    }
    // This final check also drops dial-up services whose bsd was removed because they are not
    // running.
    if (!d["bsd"].isString() || d["bsd"].stringValue().empty()) return std::nullopt;
    describeAddresses(d, v);
    auto parent = vlanMap.find(d["bsd"].stringValue());
    // A VLAN interface records its parent's name, taken from the up VLANs found by updateVLANs.
    if (parent != vlanMap.end()) d.set("parent-bsd", parent->second);
    return ScannedService{std::move(d), ppp};
}

void NetworkStatCollectorMac::applyDescription(const ScannedService& service, std::int32_t position)
{
    const Value& d = service.description;
    const std::string& id = d["uuid"].stringValue();
    // An existing item is reused by service ID, so an item keeps its samples across rescans. A new
    // one is made only when none exists.
    auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(itemWithKey(Value(id)));
    if (!item) item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(newItemWithKey(id));
    if (!item) return;
    item->service = id;
    item->dhcp = d["dhcp"].boolValue();
    item->dnsIPV4 = stringList(d["dns-ipv4"]);
    item->dnsIPV6 = stringList(d["dns-ipv6"]);
    item->routerIPV4 = d["router-ipv4"].stringValue();
    item->routerIPV6 = d["router-ipv6"].stringValue();
    item->subnet = stringList(d["subnet"]);
    item->bsd = d["bsd"].stringValue();
    item->parentBSD = d["parent-bsd"].stringValue();
    item->name = d["name"].stringValue();
    item->ipv4 = stringList(d["ipv4"]);
    item->ipv6 = stringList(d["ipv6"]);
    item->hardware = d["hardware"].stringValue();
    // Keys missing from the description read as empty, zero or false. Every field is therefore
    // overwritten, and no value from an earlier scan survives.
    item->connectionstatus = d["connectionstatus"].integerValue();
    item->lastupdate = changeID;
    item->speed = d["speed"].doubleValue();
    item->connectiontime = d["connectiontime"].doubleValue();
    item->rawConnectiontime = item->connectiontime;
    item->ppp = service.ppp;
    item->index = position;
    item->setExists(true);
    item->setTemporary(false);
    // Media options and link speed are cleared here and filled in again by updateMediaOptions and
    // updateLinkSpeeds later in the same scan.
    item->activeMediaOptions = Value();
    item->linkSpeed = 0;
    // Only PPP items get a connection. loadConnection does nothing if one is already loaded.
    if (item->ppp) item->loadConnection();
}

template <typename Message>
void NetworkStatCollectorMac::tellNetworkDelegates(Message message)
{
    for (const auto& d : delegates()) {
        // Delegates that are not network delegates are skipped, so only they receive these
        // messages.
        if (auto* network = dynamic_cast<NetworkStatCollectorDelegate*>(d.get())) (network->*message)(*this);
    }
}

namespace {

// Whether two lists hold the same values with the same counts, in any order.
bool sameMultiset(std::vector<Value> a, std::vector<Value> b)
{
    // Takes copies so the callers' lists stay unsorted. Both lists are sorted by their text
    // description and then compared, so [a, b] equals [b, a] but [a, a] does not equal [a, b].
    if (a.size() != b.size()) return false;
    auto less = [](const Value& x, const Value& y) { return x.description() < y.description(); };
    std::sort(a.begin(), a.end(), less);
    std::sort(b.begin(), b.end(), less);
    return a == b;
}

// Replaces `stored` with `fresh` when `fresh` is not empty and differs as a multiset; answers whether
// it did and something was stored before.
bool replaceList(Value& settings, const char* key, const ValueArray& fresh)
{
    const ValueArray& stored = settings[key].arrayValue();
    // An empty fresh list never replaces the stored one, so the last known values are kept.
    if (fresh.empty() || sameMultiset(stored, fresh)) return false;
    // With stored [] and fresh [x], the list is stored and false is returned. With stored [x] and
    // fresh [y], the list is replaced and true is returned.
    const bool changed = !stored.empty();
    settings.set(key, Value(ValueArray(fresh)));
    return changed;
}

}  // namespace

void NetworkStatCollectorMac::updatePrimarySettings()
{
    Value global = objectAtPathWithFormat("State:/Network/Global/IPv4", "");
    Value globalDNS = objectAtPathWithFormat("State:/Network/Global/DNS", "");
    Value& settings = primaryInterfaceSettings;

    bool primaryChanged = false;
    const Value& service = global["PrimaryService"];
    const Value& interface = global["PrimaryInterface"];
    // The primary changes only when both keys are strings and the service differs. It counts as a
    // change for delegates only when a service was stored before; the sample history is reset in
    // either case.
    if (service.isString() && interface.isString() && service.stringValue() != settings["service"].stringValue()) {
        primaryChanged = settings.contains("service");
        settings.set("service", service);
        settings.set("interface", interface);
        resetHistory();
    }

    bool wifiChanged = false;
    for (const auto& entry : items()) {
        auto* item = dynamic_cast<NetworkStatCollectorItem*>(entry.get());
        if (!item) continue;
        std::string hardware = item->hardware;
        std::transform(hardware.begin(), hardware.end(), hardware.begin(), [](unsigned char c) { return std::tolower(c); });
        // Only the first airport item that yields a Wi-Fi state is used; the loop stops there.
        if (hardware != "airport") continue;
        std::optional<kvn::wireless::InterfaceState> wifi =
            sources_.wifiInterface ? sources_.wifiInterface(item->bsd) : std::nullopt;
        if (!wifi) {
            // Interfaces with no Wi-Fi state get an empty entry in wifiMap.
            if (!item->bsd.empty()) wifiMap[item->bsd] = {};
            continue;
        }
        // A change is reported only when a BSSID was stored before and the new one differs, so the
        // first BSSID never counts as a change.
        wifiChanged = settings.contains("wifi-bssid") && wifi->bssid && settings["wifi-bssid"].stringValue() != *wifi->bssid;
        if (wifi->bssid && wifi->ssid) {
            if (!item->bsd.empty()) wifiMap[item->bsd] = {wifi->bssid, wifi->ssid};
            settings.set("wifi-bssid", *wifi->bssid);
            settings.set("wifi-name", *wifi->ssid);
        } else if (!item->bsd.empty()) {
            wifiMap[item->bsd] = {};
        }
        break;
    }

    auto primary = std::dynamic_pointer_cast<NetworkStatCollectorItem>(itemWithKey(settings["service"]));
    if (primary) {
        settings.set("name", primary->name);
    } else {
        settings.remove("name");
    }
    std::vector<std::string> ipv4 = primary ? primary->ipv4 : std::vector<std::string>{};
    std::vector<std::string> ipv6 = primary ? primary->ipv6 : std::vector<std::string>{};
    auto firstChanged = [&](const char* key, const std::vector<std::string>& fresh) {
        const ValueArray& stored = settings[key].arrayValue();
        // Only the first address of each list is compared, and an empty stored or fresh list never
        // counts as a change.
        return !stored.empty() && !fresh.empty() && stored.front().stringValue() != fresh.front();
    };
    const bool ip4Changed = firstChanged("ipv4", ipv4);
    const bool ip6Changed = firstChanged("ipv6", ipv6);
    if (primary) {
        settings.set("ipv4", toValue(ipv4));
        settings.set("ipv6", toValue(ipv6));
    } else {
        settings.remove("ipv4");
        settings.remove("ipv6");
    }

    ValueArray addresses;
    for (const auto& a : ipv4) addresses.emplace_back(a);
    for (const auto& a : ipv6) addresses.emplace_back(a);
    // Addresses combine the primary item's IPv4 and then IPv6 lists, but reordering alone does not
    // replace them because the comparison ignores order.
    replaceList(settings, "addresses", addresses);

    ValueArray routers;
    // The router and DNS values are each pushed as a single element, however many addresses they
    // hold.
    if (global.contains("Router")) routers.push_back(global["Router"]);
    const bool routerChanged = replaceList(settings, "router", routers);
    ValueArray dns;
    if (globalDNS.contains("ServerAddresses")) dns.push_back(globalDNS["ServerAddresses"]);
    const bool dnsChanged = replaceList(settings, "dns", dns);

    // Delegates are told only after every setting is stored, so they read the final values.
    if (wifiChanged) tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorWifiNetworkChanged);
    if (primaryChanged) tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorPrimaryInterfaceChanged);
    if (ip4Changed) tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorPrimaryIP4Changed);
    if (ip6Changed) tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorPrimaryIP6Changed);
    if (routerChanged) tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorRouterChanged);
    if (dnsChanged) tellNetworkDelegates(&NetworkStatCollectorDelegate::collectorDNSChanged);
}

void NetworkStatCollectorMac::preparePasses()
{
    passTargets_.clear();
    passItems_.clear();
    passLinks_.clear();
    // The snapshot is kept so updateStats can see when the interface table has moved on.
    std::shared_ptr<const kvn::net::Snapshot> snapshot = sources_.table ? sources_.table->current() : nullptr;
    passSnapshot_ = snapshot;
    std::unordered_map<std::string, const kvn::net::Link*> links;
    if (snapshot) {
        for (const auto& [index, link] : snapshot->links) {
            links.emplace(link.name, &link);
            // updateStats binary-searches passLinks_ by index, so it relies on the snapshot
            // listing links in ascending index order.
            if (link.isUp() && !link.isLoopback()) passLinks_.emplace_back(index, link.name);
        }
    }
    for (const auto& entry : items()) {
        auto* item = dynamic_cast<NetworkStatCollectorItemMac*>(entry.get());
        if (!item) continue;
        // Every item is listed for the seen-in-pass bookkeeping, including items without a
        // matching up link.
        passItems_.push_back(item);
        auto link = links.find(item->bsd);
        // Items whose bsd names no link, a down link or the loopback get no target and so receive
        // zero samples.
        if (link == links.end() || !link->second->isUp() || link->second->isLoopback()) continue;
        passTargets_.push_back({link->second->index, item});
    }
    // A stable sort keeps items that share a link index in their item order, and the order by
    // index lets updateStats binary-search.
    std::stable_sort(passTargets_.begin(), passTargets_.end(), [](const PassTarget& a, const PassTarget& b) { return a.index < b.index; });
}

void NetworkStatCollectorMac::updateVLANs()
{
    vlanMap.clear();
    if (!sources_.table) return;
    auto snapshot = sources_.table->current();
    for (const auto& [index, link] : snapshot->links) {
        // Only VLAN links that are up are mapped, each to the name of its parent link when the
        // parent is known.
        if (link.kind != "vlan" || !link.isUp()) continue;
        auto parent = snapshot->links.find(link.parentIndex);
        if (parent != snapshot->links.end() && !parent->second.name.empty()) vlanMap[link.name] = parent->second.name;
    }
}

void NetworkStatCollectorMac::updateIPV6Flags()
{
    // The map is rebuilt from nothing, so addresses on links that went down or disappeared drop
    // out.
    Value flags = Value::dictionary();
    if (sources_.table) {
        auto snapshot = sources_.table->current();
        for (const auto& a : snapshot->addresses) {
            if (!a.isIPv6()) continue;
            auto link = snapshot->links.find(a.index);
            if (link == snapshot->links.end() || !link->second.isUp()) continue;
            // Linux's address flag bits (IFA_F_*), with the interface index as the scope of link-local addresses.
            flags.set(a.text, Value::dictionary({{"flags", Value::integer(a.flags)},
                                  {"scope", Value::integer(isLinkLocal6(a.text) ? a.index : 0)}}));
        }
    }
    ipf6AddressFlags = std::move(flags);
}

void NetworkStatCollectorMac::updateMediaOptions()
{
    // Without a link-settings source, every item keeps the empty options set by applyDescription.
    if (!sources_.linkSettings) return;
    std::set<std::string> asked;
    for (const auto& entry : items()) {
        auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(entry);
        // Each bsd name is queried only once per call.
        if (!item || item->bsd.empty() || !asked.insert(item->bsd).second) continue;
        auto settings = sources_.linkSettings(item->bsd);
        if (!settings) continue;
        // A speed of 1000 Mbps gives the subtype "1000baseT", which updateLinkSpeeds parses back
        // to 1000.
        Value options = Value::dictionary({{"MediaSubType", std::to_string(settings->speedMbps) + "baseT"}});
        Value list = Value::array();
        if (settings->duplex == kvn::net::LinkSettings::Duplex::Full) list.append("full-duplex");
        if (settings->duplex == kvn::net::LinkSettings::Duplex::Half) list.append("half-duplex");
        options.set("MediaOptions", std::move(list));
        item->activeMediaOptions = std::move(options);
    }
}

void NetworkStatCollectorMac::updateMACAddresses()
{
    std::shared_ptr<const kvn::net::Snapshot> snapshot = sources_.table ? sources_.table->current() : nullptr;
    for (const auto& entry : items()) {
        auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(entry);
        if (!item) continue;
        // The MAC is cleared first, so items without a link or with an address that is not 6 bytes
        // end up with an empty string.
        item->mac.clear();
        const kvn::net::Link* link = snapshot ? snapshot->linkByName(item->bsd) : nullptr;
        if (!link || link->address.size() != 6) continue;
        char text[18];
        const auto& b = link->address;
        // The bytes are printed as uppercase hex pairs. Eighteen characters fit six pairs, five
        // colons and the terminator.
        std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
        item->mac = text;
    }
}

void NetworkStatCollectorMac::updateLinkSpeeds()
{
    for (const auto& entry : items()) {
        auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(entry);
        if (!item || item->bsd.empty()) continue;
        // The driver's speed when it reports one; else the registry's, as on the other platform.
        if (item->activeMediaOptions.isDictionary()) {
            const std::string& subType = item->activeMediaOptions["MediaSubType"].stringValue();
            // strtod reads the leading number, so "1000baseT" gives 1000.
            item->linkSpeed = std::strtod(subType.c_str(), nullptr);
            continue;
        }
        auto services = DNMIOKitUtilities::iteratorWithBSDNameMatch(item->bsd);
        while (services->next()) {
            auto parent = DNMIOKitUtilities::dictionaryForParentAtIndex(1, services->object());
            // The registry speed is divided by one million, so 1000000000 gives 1000. When several
            // services match, the last one wins.
            if (parent && parent->contains("IOLinkSpeed")) item->linkSpeed = (*parent)["IOLinkSpeed"].doubleValue() / 1000000;
        }
    }
}

void NetworkStatCollectorMac::updateStats()
{
    // If the counters can't be read, the pass records nothing: no samples are taken and no
    // delegates are told.
    if (!sources_.readCounters || !sources_.readCounters(counters_)) return;
    // Links are followed by what the kernel says: a newer reading of its link table (a link deleted
    // and made again under the same name, which the store may not see as a change) is taken at once.
    if (sources_.table && sources_.table->current() != passSnapshot_) preparePasses();
    const double t0 = kvn::currentTime();
    const double sampleID = sampleIndex(0).sampleID;
    const std::string& primaryInterface = primaryInterfaceSettings["interface"].stringValue();
    std::uint64_t primaryDown = 0;
    std::uint64_t primaryUp = 0;
    // The flag is cleared before the pass, so only work done in this pass can set it.
    networkChangedInPass_ = false;
    for (auto* item : passItems_) item->seenInPass_ = false;
    for (const auto& record : counters_) {
        auto link = std::lower_bound(passLinks_.begin(), passLinks_.end(), record.index,
            [](const std::pair<int, std::string>& l, int index) { return l.first < index; });
        // Records for links that are down, loopback or missing from the snapshot are skipped, both
        // for items and for the primary totals.
        if (link == passLinks_.end() || link->first != record.index) continue;
        const std::string& name = link->second;
        auto it = std::lower_bound(passTargets_.begin(), passTargets_.end(), record.index,
            [](const PassTarget& target, int index) { return target.index < index; });
        // Every item on this link gets the same counters, and each is marked seen so it won't
        // receive a zero sample below.
        for (; it != passTargets_.end() && it->index == record.index; ++it) {
            it->item->seenInPass_ = true;
            it->item->sampleLink(record.index, static_cast<double>(record.rxBytes), static_cast<double>(record.txBytes),
                kvn::currentTime(), sampleID);
        }
        // The primary totals match by interface name, so they follow the primary even when no item
        // maps to its link.
        if (name == primaryInterface) {
            primaryDown += record.rxBytes;
            primaryUp += record.txBytes;
        }
    }
    if (bandwidthMonitoringEnabled) {
        countBandwidth(t0, counters_);
        if (networkChangedInPass_) closeBandwidthOnNetworkChange();
        closeBandwidthAtBoundary(t0);
    }
    for (auto* item : passItems_) {
        // An item not seen gets counters of 0: its rate is 0, and it stores 0 as the baseline, so
        // the next real sample also gives 0 instead of a spike.
        if (!item->seenInPass_) item->addSampleWithDownload(0, 0, t0, sampleID);
    }
    // The collector's own sample holds the primary interface's cumulative counters.
    statsample* slots = storageForType(0);
    if (slots) {
        PushSamples(slots, sampleValueCount(), sampleIndex(0).maximumSamples);
        // These are cumulative byte counts, not rates. The time is set to 0, unlike item samples.
        slots[0].values[0] = static_cast<double>(primaryDown);
        slots[0].values[1] = static_cast<double>(primaryUp);
        slots[0].sampleID = sampleIDFromDouble(sampleID);
        slots[0].time = 0;
    }
    // Delegates are called directly with mode 0 when updating is not threaded, and through
    // notifyDelegatesUpdated otherwise.
    if (!threadedUpdating()) {
        for (const auto& d : delegates()) d->collectorUpdatedForMode(*this, 0);
    } else {
        notifyDelegatesUpdated();
    }
}

void NetworkStatCollectorMac::resetHistory()
{
    statsample* slots = storageForType(0);
    if (!slots) return;
    // Clears every slot, including the stored counters, so the next sample's rates are 0 under the
    // rule in addSampleWithDownload.
    for (std::int64_t i = 0; i < sampleIndex(0).maximumSamples; ++i) {
        for (std::int64_t v = 0; v < sampleValueCount(); ++v) slots[i].values[v] = 0;
        slots[i].sampleID = 0;
        slots[i].time = 0;
    }
}

Value NetworkStatCollectorMac::statsOverview()
{
    std::vector<kvn::net::LinkCounters> counters;
    // Uses its own counters vector and leaves the pass buffer alone. It gives an empty Value when
    // any source is missing or the read fails.
    if (!sources_.readCounters || !sources_.readCounters(counters) || !sources_.table) return {};
    auto snapshot = sources_.table->current();
    Value list = Value::array();
    for (const auto& record : counters) {
        auto link = snapshot->links.find(record.index);
        if (link == snapshot->links.end() || !link->second.isUp() || link->second.isLoopback()) continue;
        // The byte counts are cumulative totals for up, non-loopback links, keyed by link name.
        list.append(Value::dictionary({{"up", Value::real(double(record.txBytes))},
            {"down", Value::real(double(record.rxBytes))}, {"key", link->second.name}}));
    }
    return list;
}

std::shared_ptr<NetworkStatCollectorItemMac> NetworkStatCollectorMac::itemWithBsd(const std::string& bsd) const
{
    // Gives null when no item has that interface name or the item is not a Mac item.
    return std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(interfaceWithName(bsd));
}

std::string NetworkStatCollectorMac::nameForInterface(const std::string& service) const
{
    for (const auto& d : SCInterfaces) {
        if (d["uuid"].stringValue() == service) return d["name"].stringValue();
    }
    // Falls back to the service ID itself when the last scan produced no description for it.
    return service;
}

bool NetworkStatCollectorMac::isInterfaceActive(const std::string& service) const
{
    // Active here means the service passed the last scan's checks and has a description in
    // SCInterfaces.
    return std::any_of(SCInterfaces.begin(), SCInterfaces.end(), [&](const Value& d) { return d["uuid"].stringValue() == service; });
}

Value NetworkStatCollectorMac::systemConfigurationForDevice(const std::string& bsd) const
{
    for (const auto& d : SCInterfaces) {
        // The first description with that bsd name wins; an empty Value is returned when there is
        // none.
        if (d["bsd"].stringValue() == bsd) return d;
    }
    return {};
}

}  // namespace kvn
