/*
 * Serves the inspection socket. Admitted connections get the inspection interface, and each
 * networkState: call is answered on the main queue with a snapshot of the shared network collector
 * built by networkStateOf. The snapshot copies each item's text fields, address lists, flags,
 * times and first sample slot, together with the collector's VLAN, Wi-Fi and bandwidth maps, into
 * plain Values. Accepted connections stay in a locked set until their invalidation handler removes
 * them.
 */
#include "Targets/Daemon/KVNInspection.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"
#include "Targets/Daemon/KVNXPCServer.h"

#include <mutex>
#include <set>

namespace kvn::daemon {

using kvn::Value;

namespace {

// Copies each string into an array Value. An empty list gives an empty array, not a missing key.
Value strings(const std::vector<std::string>& list)
{
    kvn::ValueArray array;
    for (const auto& s : list) array.emplace_back(s);
    return Value(std::move(array));
}

// Empty text leaves the key out, so a reply holds only the text fields the item has filled.
void setIfPresent(Value& target, const char* key, const std::string& text)
{
    if (!text.empty()) target.set(key, text);
}

// Reads only slot 0, and takes its four values as download, upload and their two totals. With no
// storage, the result is an empty dictionary.
Value sampleOf(statsample* slots)
{
    if (!slots) return Value::dictionary();
    const statsample& s = slots[0];
    return Value::dictionary({{"download", Value::real(s.values[0])}, {"upload", Value::real(s.values[1])},
        {"totalDownload", Value::real(s.values[2])}, {"totalUpload", Value::real(s.values[3])},
        {"time", Value::real(s.time)}});
}

// key, the address lists and every number and flag are always set. The text fields and
// activeMediaOptions are set only when present. "connection" is true when the item holds a
// connection object.
Value itemState(NetworkStatCollectorItemMac& item)
{
    Value d = Value::dictionary({{"key", item.key()}});
    setIfPresent(d, "service", item.service);
    setIfPresent(d, "bsd", item.bsd);
    setIfPresent(d, "parentBSD", item.parentBSD);
    setIfPresent(d, "name", item.name);
    setIfPresent(d, "hardware", item.hardware);
    setIfPresent(d, "mac", item.mac);
    setIfPresent(d, "routerIPV4", item.routerIPV4);
    setIfPresent(d, "routerIPV6", item.routerIPV6);
    d.set("ipv4", strings(item.ipv4));
    d.set("ipv6", strings(item.ipv6));
    d.set("subnet", strings(item.subnet));
    d.set("dnsIPV4", strings(item.dnsIPV4));
    d.set("dnsIPV6", strings(item.dnsIPV6));
    d.set("dhcp", Value::boolean(item.dhcp));
    d.set("ppp", Value::boolean(item.ppp));
    d.set("connectionstatus", Value::integer(item.connectionstatus));
    d.set("connectiontime", Value::real(item.connectiontime));
    d.set("rawConnectiontime", Value::real(item.rawConnectiontime));
    d.set("speed", Value::real(item.speed));
    d.set("linkSpeed", Value::real(item.linkSpeed));
    if (!item.activeMediaOptions.isNull()) d.set("activeMediaOptions", item.activeMediaOptions);
    d.set("lastupdate", Value::real(item.lastupdate));
    d.set("index", Value::integer(item.index));
    d.set("peakDownload", Value::real(item.peakDownload));
    d.set("peakUpload", Value::real(item.peakUpload));
    d.set("lastTime", Value::real(item.lastTime));
    d.set("connection", Value::boolean(item.connection() != nullptr));
    d.set("sample", sampleOf(item.storageForType(0)));
    return d;
}

// live is guarded by mutex, which the listener's delegate and each connection's invalidation
// handler take before touching it.
struct InspectionConnections {
    std::mutex mutex;
    std::set<kvn::xpc::ConnectionRef> live;
};

InspectionConnections& inspectionConnections()
{
    // Never deleted, so an invalidation handler that runs late, during exit, still finds it.
    static InspectionConnections* connections = new InspectionConnections;  // kept until exit
    return *connections;
}

}  // namespace

// Entries that are not NetworkStatCollectorItemMac are skipped. Each bandwidth window reports its
// upload and download through its own methods.
Value networkStateOf(NetworkStatCollectorMac& collector)
{
    Value items = Value::array();
    for (const auto& entry : collector.items()) {
        if (auto* item = dynamic_cast<NetworkStatCollectorItemMac*>(entry.get())) items.append(itemState(*item));
    }
    Value vlans = Value::dictionary();
    for (const auto& [name, parent] : collector.vlanMap) vlans.set(name, parent);
    Value wifi = Value::dictionary();
    for (const auto& [name, identity] : collector.wifiMap) {
        Value entry = Value::dictionary();
        // A missing bssid or name leaves that key out, so a Wi-Fi entry may be an empty
        // dictionary.
        if (identity.bssid) entry.set("bssid", *identity.bssid);
        if (identity.name) entry.set("name", *identity.name);
        wifi.set(name, std::move(entry));
    }
    Value windows = Value::dictionary();
    for (const auto& [name, window] : collector.bandwidthItems) {
        Value entry = Value::dictionary({{"start", Value::real(window.start)}, {"end", Value::real(window.end)},
            {"upload", Value::real(window.upload())}, {"download", Value::real(window.download())},
            {"interfaceIdentifier", Value::integer(window.interfaceIdentifier)},
            {"networkIdentifier", Value::integer(window.networkIdentifier)}});
        if (window.wifiBSSID) entry.set("wifiBSSID", *window.wifiBSSID);
        windows.set(name, std::move(entry));
    }
    return Value::dictionary({{"items", std::move(items)}, {"networkStatus", Value::integer(collector.networkStatus)},
        {"session", Value::integer(collector.session())}, {"changeID", Value::real(collector.changeID)},
        {"vlanMap", std::move(vlans)}, {"ipf6AddressFlags", collector.ipf6AddressFlags},
        {"sample", sampleOf(collector.storageForType(0))}, {"primaryInterfaceSettings", collector.primaryInterfaceSettings},
        {"wifiMap", std::move(wifi)}, {"nextBandwidthUpdateTime", Value::real(collector.nextBandwidthUpdateTime)},
        {"bandwidthItems", std::move(windows)}});
}

std::shared_ptr<kvn::xpc::Listener> startInspectionListener()
{
    std::string error;
    // A failure is logged and nullptr is returned, and no inspection socket is served.
    auto listener = kvn::xpc::Listener::create(kInspectionServiceName, &error);
    if (!listener) {
        KVN_LOG("Cannot listen on {}: {}", kInspectionServiceName, error);
        return nullptr;
    }
    // Uses the same peer requirement as the service's clients.
    listener->setPeerRequirement(&KVNXPCServer::clientRequirement);
    listener->setDelegate([](const kvn::xpc::ConnectionRef& connection) {
        const kvn::xpc::PeerAdmission& admission = connection->admission();
        // A refused peer is logged with its pid, its uid and the reason, and returning false
        // rejects the connection.
        if (!admission.admitted) {
            KVN_LOG_REFUSAL(connection->peerUid(), "Refused an inspection client (pid {}, uid {}): {}", connection->peerPid(),
                connection->peerUid(), admission.refusal);
            return false;
        }
        // The connections are held here until they end: while a client's calls wait on the main queue
        // and its further messages wait unread, nothing else holds its connection.
        {
            std::lock_guard lock(inspectionConnections().mutex);
            inspectionConnections().live.insert(connection);
        }
        connection->setExportedInterface(&InspectionProtocol());
        connection->setExportedObject([](kvn::xpc::IncomingCall& call) {
            // Any other selector is left without an answer.
            if (call.method->selector != "networkState:") return;
            // The reply is copied into the block, so it can still be called after the incoming
            // call has returned. The snapshot is built on the main queue, the queue networkStateOf
            // is meant for.
            kvn::dispatch::mainQueue()->async([reply = call.reply, inProgress = call.inProgress] {
                reply({networkStateOf(*NetworkStatCollectorMac::sharedNetworkCollector())});
            });
        });
        // Captures a raw pointer, not the ConnectionRef, so the handler does not keep its own
        // connection alive. It finds the set entry with the same pointer and erases it.
        connection->setInvalidationHandler([raw = connection.get()] {
            std::lock_guard lock(inspectionConnections().mutex);
            auto& live = inspectionConnections().live;
            for (auto it = live.begin(); it != live.end(); ++it) {
                if (it->get() == raw) {
                    live.erase(it);
                    break;
                }
            }
        });
        // Resumed only after the interface, the exported object and the invalidation handler are
        // all set.
        connection->resume();
        return true;
    });
    // The caller holds the returned listener.
    listener->resume();
    return listener;
}

}  // namespace kvn::daemon
