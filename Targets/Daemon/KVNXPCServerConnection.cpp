#include "Targets/Daemon/KVNXPCServerConnection.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Utf8.h"
#include "Platform/Logging/Log.h"
#include "Platform/SystemConfiguration/NetworkActions.h"
#include "Platform/Wireless/WiFiClient.h"
#include "Platform/System/WindowServer.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNNetworkActions.h"
#include "Targets/Daemon/KVNPayloadPublisher.h"

#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace kvn::daemon {

namespace {

kvn::Value fanResult()
{
    return kvn::Value::dictionary({{"result", kvn::Value::integer(1)}});
}

// Whether a refusal caused by what a client sent deserves a line of its own (see
// Connection::shouldLogDroppedCall); yes when no connection is at hand.
bool logRefusal(const std::weak_ptr<kvn::xpc::Connection>& requester)
{
    auto c = requester.lock();
    return !c || c->shouldLogDroppedCall();
}

// A name a client hands a network action: text of 1 to `maxBytes` bytes of UTF-8, without "/" or
// NUL, and neither "." nor "..". Anything else is refused, with a line unless the requester has had
// its share of them.
std::optional<std::string> usableName(const kvn::Value& value, std::size_t maxBytes, const char* action,
    const std::weak_ptr<kvn::xpc::Connection>& requester)
{
    const std::string& text = value.stringValue();
    if (!value.isString() || text.empty() || text.size() > maxBytes || !kvn::isValidUtf8(text)
        || text.find_first_of(std::string_view("/\0", 2)) != std::string::npos || text == "." || text == "..") {
        if (logRefusal(requester)) KVN_LOG("{} refused: the argument is not a usable name ({} bytes)", action, text.size());
        return std::nullopt;
    }
    return text;
}

// A set identifier that names no set, refused with a line within the requester's share of them.
void refuseUnknownSet(const std::string& id, const std::weak_ptr<kvn::xpc::Connection>& requester)
{
    if (logRefusal(requester)) KVN_LOG("setNetworkSet: no network set has the identifier {}", kvn::logging::escaped(id));
}

// The daemon, as the publisher knows it: what builds the payloads and carries out what requests start.
KVNPayloadSource& daemon()
{
    return KVNPayloadPublisher::sharedPublisher().source();
}

// The lists a start request sends at once; the disks' lists come with their own start calls.
constexpr std::int64_t kStartRequestLists = kProcessRequestKeys | RequestKeyBattery;

}  // namespace

KVNXPCServerConnection::KVNXPCServerConnection(kvn::xpc::ConnectionRef connection)
    : connection_(std::move(connection)), arrival_(connection_ ? connection_->arrival() : 0)
{
}

kvn::xpc::ConnectionRef KVNXPCServerConnection::connection() const
{
    std::lock_guard lock(mutex_);
    return connection_;
}

void KVNXPCServerConnection::start()
{
    auto c = connection();
    if (!c) return;
    c->setExportedInterface(&DaemonProtocol());
    c->setRemoteInterface(&ClientProtocol());
    // The connection holds this object as its exported object until it ends.
    c->setExportedObject([self = shared_from_this()](kvn::xpc::IncomingCall& call) { self->handleCall(call); });
    std::weak_ptr<KVNXPCServerConnection> weak = shared_from_this();
    auto ended = [weak] {
        if (auto self = weak.lock()) self->connectionEnded();
    };
    c->setInterruptionHandler(ended);
    c->setInvalidationHandler(ended);
    c->resume();
}

void KVNXPCServerConnection::connectionEnded()
{
    {
        std::lock_guard lock(mutex_);
        if (!connection_) return;  // interruption followed by invalidation: already done
        connection_.reset();
    }
    updateMask_.store(0);
    // Its request bits go first, then it leaves the server's list, both from the main queue: once the
    // list no longer holds a connection, nothing of it is left to run (a server stopping waits for
    // that before it lets its process exit).
    kvn::dispatch::mainQueue()->async([self = shared_from_this()] {
        self->removeMask(kAllRequestKeys);
        KVNPayloadPublisher::sharedPublisher().connectionList().removeConnection(self.get());
    });
}

void KVNXPCServerConnection::addMask(std::int64_t key)
{
    updateMask_.fetch_or(key & kAllRequestKeys);
    if (key & kProcessRequestKeys) ProcessStatCollector::sharedProcesses()->addToUpdateMask(key & kProcessRequestKeys);
}

void KVNXPCServerConnection::removeMask(std::int64_t key)
{
    // A key of several bits is handled one bit at a time.
    forEachRequestKey(key, [this](std::int64_t bit) {
        updateMask_.fetch_and(~bit);
        if (KVNPayloadPublisher::sharedPublisher().connectionList().anyOtherConnectionHolds(bit, this)) return;
        if (bit & kProcessRequestKeys) ProcessStatCollector::sharedProcesses()->removeFromUpdateMask(bit);
        // Capture runs while any client holds the network list.
        if (bit == RequestKeyNetworkProcesses) daemon().stopMonitoringNetworkActivity();
    });
}

void KVNXPCServerConnection::removeMasks()
{
    kvn::dispatch::mainQueue()->async([self = shared_from_this()] {
        self->removeMask(kAllRequestKeys);
    });
}

void KVNXPCServerConnection::sendData(const kvn::Value& payload)
{
    if (auto c = connection()) c->send("daemonResponse:", {payload});
}

void KVNXPCServerConnection::sendLists(std::int64_t keys)
{
    KVNPayloadPublisher::sharedPublisher().forgetEncodedPayloads(keys & updateMask() & ~kProcessRequestKeys);
    sendEncodedLists(keys);
}

void KVNXPCServerConnection::sendEncodedLists(std::int64_t keys)
{
    auto c = connection();
    if (!c) return;
    KVNPayloadPublisher& publisher = KVNPayloadPublisher::sharedPublisher();
    const bool hierarchy = useHierachy() != 0;
    forEachRequestKey(keys & updateMask(), [&](RequestKey key) {
        if (auto call = publisher.encodedPayload(key, hierarchy)) c->sendEncoded(*call);
    });
}

void KVNXPCServerConnection::onMain(kvn::xpc::IncomingCall& call, std::function<void()> work)
{
    kvn::dispatch::mainQueue()->async([self = shared_from_this(), work = std::move(work), inProgress = call.inProgress] {
        // A client that is gone, or a daemon on its way out, has no use for the work any more.
        if (!self->connection() || daemon().isTerminating()) return;
        work();
    });
}

// ---------------------------------------------------------------------------------------------
// The daemon's interface.

void KVNXPCServerConnection::infoForPids(const kvn::Value& pids, const kvn::xpc::Reply& reply)
{
    const ProcessStatCollector& processes = *ProcessStatCollector::sharedProcesses();
    // Only processes alive now, each the very process its item stands for: one that has ended since
    // the last pass, or whose pid another process has taken, is left out.
    std::vector<int> asked;
    std::vector<const kvn::Value*> elements;
    for (const kvn::Value& element : pids.arrayValue()) {
        if (!element.isNumber()) continue;
        std::int64_t pid = element.integerValue();
        if (pid < std::numeric_limits<int>::min() || pid > std::numeric_limits<int>::max()) continue;
        asked.push_back(static_cast<int>(pid));
        elements.push_back(&element);
    }
    std::vector<std::optional<std::string>> names = processes.namesOfLiveProcesses(asked);
    kvn::Value known = kvn::Value::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!names[i]) continue;
        known.append(kvn::Value::dictionary({{"name", kvn::Value(std::move(*names[i]))}, {"pid", *elements[i]}}));
    }
    reply({known});
}

void KVNXPCServerConnection::version(const kvn::xpc::Reply& reply)
{
    reply({kvn::Value::real(6.6), kvn::Value::integer(1177)});
}

void KVNXPCServerConnection::fps(const kvn::xpc::Reply& reply)
{
    float frameRate = 0, unused[3] = {};
    kvn::CGSGetPerformanceData(kvn::CGSDefaultConnection(), &frameRate, &unused[0], &unused[1], &unused[2]);
    reply({kvn::Value::real(frameRate)});
}

void KVNXPCServerConnection::exists(const kvn::xpc::Reply& reply)
{
    reply({kvn::Value::boolean(true)});
}

void KVNXPCServerConnection::enableHierachy()
{
    useHierachy_.store(1);
}

void KVNXPCServerConnection::disableHierachy()
{
    useHierachy_.store(0);
}

void KVNXPCServerConnection::startRequestWithKey(std::int64_t key, std::int64_t interval)
{
    addMask(key);
    processInterval_.store(interval);
    // A start for network processes (re)starts capture first.
    if (key & RequestKeyNetworkProcesses) daemon().startMonitoringNetworkActivity();
    // The first lists come from the last pass.
    sendLists(key & kStartRequestLists);
    lastProcessTime_.store(0);
    daemon().restartProcessTimer();
    processesRequireUpdate_.store(true);
}

void KVNXPCServerConnection::stopRequestWithKey(std::int64_t key)
{
    processInterval_.store(0);
    removeMask(key);
}

void KVNXPCServerConnection::smartTemps()
{
    // One list, without a request bit: later reads send this client nothing unless it holds 32.
    daemon().initializeSmart();
    kvn::Value temperatures = daemon().payloadForRequestKey(RequestKeySMARTTemperatures, false);
    if (!temperatures.isNull()) sendData(temperatures);
}

void KVNXPCServerConnection::startSMARTStatus()
{
    addMask(RequestKeySMARTStatus);
    daemon().initializeSmart();
    sendLists(RequestKeySMARTStatus);
}

void KVNXPCServerConnection::startSMARTTemps()
{
    addMask(RequestKeySMARTTemperatures);
    daemon().initializeSmart();
    sendLists(RequestKeySMARTTemperatures);
}

void KVNXPCServerConnection::stopSMARTStatus()
{
    removeMask(RequestKeySMARTStatus);
}

void KVNXPCServerConnection::stopSMARTTemps()
{
    removeMask(RequestKeySMARTTemperatures);
}

void KVNXPCServerConnection::setFanSet(const kvn::Value& set)
{
    daemon().setFanSet(set);
}

void KVNXPCServerConnection::setT2FanConfig(const kvn::Value& config, const kvn::xpc::Reply& reply)
{
    daemon().setT2FanConfig(config);
    reply({fanResult()});
}

void KVNXPCServerConnection::setT2FanSet(const kvn::Value& set)
{
    daemon().setT2FanSet(set);
}

void KVNXPCServerConnection::stopT2Fans(const kvn::xpc::Reply& reply)
{
    daemon().stopT2Fans();
    reply({fanResult()});
}

void KVNXPCServerConnection::startT2Fans(const kvn::xpc::Reply& reply)
{
    daemon().startT2Fans();
    reply({fanResult()});
}

void KVNXPCServerConnection::finalizeT2Fans(const kvn::xpc::Reply& reply)
{
    daemon().finalizeT2Fans();
    reply({fanResult()});
}

void KVNXPCServerConnection::setT2SafetyTemperature(const kvn::Value& temperature)
{
    daemon().setT2SafetyTemperature(temperature);
}

std::optional<KVNXPCServerConnection::RefreshTarget> KVNXPCServerConnection::refreshTarget(const kvn::Value& bsd)
{
    std::weak_ptr<kvn::xpc::Connection> c = connection();
    std::optional<std::string> name = usableName(bsd, 15, "refreshDHCP:", c);
    if (!name) return std::nullopt;
    const int index = kvn::interfaceIndexForName(*name);
    if (index == 0) {
        if (logRefusal(c)) KVN_LOG("refreshDHCP: no interface is named {}", kvn::logging::escaped(*name));
        return std::nullopt;
    }
    return RefreshTarget{std::move(*name), index};
}

void KVNXPCServerConnection::makeNetworkSetCurrent(const std::string& id, const std::weak_ptr<kvn::xpc::Connection>& requester)
{
    std::unique_ptr<kvn::SCPreferences> prefs = kvn::SCPreferences::create("KorvaneDaemon");
    // Checked again here: the set may have been removed while the request waited.
    if (!prefs) return;
    if (!prefs->getValue("Sets")[id].isDictionary()) return refuseUnknownSet(id, requester);
    prefs->setValue("CurrentSet", "/Sets/" + id);
    if (prefs->commitChanges()) prefs->applyChanges();
}

void KVNXPCServerConnection::refreshDHCP(const kvn::Value& bsd)
{
    if (auto target = refreshTarget(bsd)) kvn::forceConfigurationRefresh(target->name, target->index);
}

void KVNXPCServerConnection::toggleAirPortPower()
{
    kvn::wireless::WiFiClient::shared().togglePower();
}

void KVNXPCServerConnection::setNetworkSet(const kvn::Value& setID)
{
    std::weak_ptr<kvn::xpc::Connection> c = connection();
    if (auto id = usableName(setID, 255, "setNetworkSet:", c)) makeNetworkSetCurrent(*id, c);
}

void KVNXPCServerConnection::networkAction(kvn::xpc::IncomingCall& call, KVNNetworkActions::Kind kind,
    std::optional<std::string> target, std::function<void()> work)
{
    auto c = connection();
    // The calls of a client that has hung up are dropped, not run.
    if (!c || c->peerHasHungUp()) return;
    // This client's later calls wait for the action, as they would behind any call of theirs; the
    // queue's thread goes back to the pool meanwhile.
    kvn::dispatch::QueueRef queue = c->queue();
    queue->suspend();
    std::weak_ptr<kvn::xpc::Connection> weak = c;
    KVNNetworkActions::Request request;
    request.kind = kind;
    request.target = std::move(target);
    request.work = std::move(work);
    request.wanted = [weak] {
        auto peer = weak.lock();
        return peer && !peer->peerHasHungUp();
    };
    request.done = [queue, inProgress = call.inProgress] { queue->resume(); };
    KVNNetworkActions::shared().submit(std::move(request));
}

void KVNXPCServerConnection::sensors(const kvn::Value& configurations, const kvn::xpc::Reply& reply)
{
    const auto collector = SensorsStatCollectorMac::sharedSensorCollector();
    kvn::Value readings = kvn::Value::array();
    for (const kvn::Value& configuration : configurations.arrayValue()) {
        kvn::Value reading = kvn::Value::dictionary({{"value", kvn::Value::real(collector->valueForConfig(configuration))}});
        // The key comes back as the client gave it, whatever its type; a configuration without a key
        // still gets its reading, without a key.
        if (configuration.contains("key")) reading.set("key", configuration["key"]);
        readings.append(std::move(reading));
    }
    reply({std::move(readings)});
}

void KVNXPCServerConnection::armSensors(const kvn::Value& configurations, const kvn::xpc::Reply& reply)
{
    // The Apple-silicon sensors come first; the fans follow.
    const auto collector = SensorsStatCollectorMac::sharedSensorCollector();
    kvn::Value entries = collector->supportedArmSensors(configurations);
    kvn::Value fans = collector->supportedFans(configurations);
    for (kvn::Value& fan : fans.mutableArray()) entries.append(std::move(fan));
    reply({std::move(entries)});
}

void KVNXPCServerConnection::supportedSensors(const kvn::Value& configurations, const kvn::xpc::Reply& reply)
{
    const auto collector = SensorsStatCollectorMac::sharedSensorCollector();
    kvn::Value answer = kvn::Value::dictionary();
    answer.set("sensors", collector->supportedElectricSensors(configurations));
    answer.set("fans", collector->supportedFans(configurations));
    reply({std::move(answer)});
}

void KVNXPCServerConnection::supportedFans(const kvn::Value& configurations, const kvn::xpc::Reply& reply)
{
    reply({SensorsStatCollectorMac::sharedSensorCollector()->supportedFans(configurations)});
}

bool KVNXPCServerConnection::isSensorKeyValid(std::string_view key)
{
    // The same rule as the sensor queries': TG keys always, otherwise not -1 (absent) nor 254.
    return SensorsStatCollectorMac::sharedSensorCollector()->isKeyValid(key);
}

// ---------------------------------------------------------------------------------------------
// Calls arrive on the connection's queue; those that change request bits hop to the main queue, in
// arrival order.

void KVNXPCServerConnection::handleCall(kvn::xpc::IncomingCall& call)
{
    using Handler = std::function<void(KVNXPCServerConnection&, kvn::xpc::IncomingCall&)>;
    static const std::unordered_map<std::string_view, Handler> handlers = {
        {"infoForPids:reply:", [](auto& self, auto& c) { self.infoForPids(c.args[0], c.reply); }},
        {"version:", [](auto& self, auto& c) { self.version(c.reply); }},
        {"fps:", [](auto& self, auto& c) { self.fps(c.reply); }},
        {"exists:", [](auto& self, auto& c) { self.exists(c.reply); }},
        {"enableHierachy", [](auto& self, auto&) { self.enableHierachy(); }},
        {"disableHierachy", [](auto& self, auto&) { self.disableHierachy(); }},
        {"startRequestWithKey:interval:",
            [](auto& self, auto& c) {
                std::int64_t key = c.args[0].integerValue(), interval = c.args[1].integerValue();
                self.onMain(c, [&self, key, interval] { self.startRequestWithKey(key, interval); });
            }},
        {"stopRequestWithKey:",
            [](auto& self, auto& c) {
                std::int64_t key = c.args[0].integerValue();
                self.onMain(c, [&self, key] { self.stopRequestWithKey(key); });
            }},
        {"smartTemps", [](auto& self, auto& c) { self.onMain(c, [&self] { self.smartTemps(); }); }},
        {"startSMARTStatus", [](auto& self, auto& c) { self.onMain(c, [&self] { self.startSMARTStatus(); }); }},
        {"startSMARTTemps", [](auto& self, auto& c) { self.onMain(c, [&self] { self.startSMARTTemps(); }); }},
        {"stopSMARTStatus", [](auto& self, auto& c) { self.onMain(c, [&self] { self.stopSMARTStatus(); }); }},
        {"stopSMARTTemps", [](auto& self, auto& c) { self.onMain(c, [&self] { self.stopSMARTTemps(); }); }},
        {"setFanSet:", [](auto& self, auto& c) { self.setFanSet(c.args[0]); }},
        {"setT2FanConfig:reply:", [](auto& self, auto& c) { self.setT2FanConfig(c.args[0], c.reply); }},
        {"setT2FanSet:", [](auto& self, auto& c) { self.setT2FanSet(c.args[0]); }},
        {"stopT2Fans:", [](auto& self, auto& c) { self.stopT2Fans(c.reply); }},
        {"startT2Fans:", [](auto& self, auto& c) { self.startT2Fans(c.reply); }},
        {"finalizeT2Fans:", [](auto& self, auto& c) { self.finalizeT2Fans(c.reply); }},
        {"setT2SafetyTemperature:", [](auto& self, auto& c) { self.setT2SafetyTemperature(c.args[0]); }},
        // The network actions run on threads of their own: refreshes of one interface that wait
        // together run once, and of the sets asked for while one waits, the latest is made current.
        {"refreshDHCP:",
            [](auto& self, auto& c) {
                auto target = self.refreshTarget(c.args[0]);
                if (!target) return;
                self.networkAction(c, KVNNetworkActions::Kind::ConfigurationRefresh, target->name,
                    [t = *target] { kvn::forceConfigurationRefresh(t.name, t.index); });
            }},
        {"toggleAirPortPower",
            [](auto& self, auto& c) {
                // Each switch counts: two in a row restore the power of before.
                self.networkAction(c, KVNNetworkActions::Kind::WiFiPower, std::nullopt,
                    [] { kvn::wireless::WiFiClient::shared().togglePower(); });
            }},
        {"setNetworkSet:",
            [](auto& self, auto& c) {
                std::weak_ptr<kvn::xpc::Connection> requester = self.connection();
                auto id = usableName(c.args[0], 255, "setNetworkSet:", requester);
                if (!id) return;
                // An identifier that names no set is refused before it waits with the others: of
                // the requests that wait together only the latest runs, and a bad one must not
                // take the place of a good one.
                if (!kvn::SCPreferences::hasSet(*id)) return refuseUnknownSet(*id, requester);
                self.networkAction(c, KVNNetworkActions::Kind::NetworkSet, std::string(),
                    [id = *id, requester] { makeNetworkSetCurrent(id, requester); });
            }},
        {"sensors:reply:", [](auto& self, auto& c) { self.sensors(c.args[0], c.reply); }},
        {"armSensors:reply:", [](auto& self, auto& c) { self.armSensors(c.args[0], c.reply); }},
        {"supportedSensors:reply:", [](auto& self, auto& c) { self.supportedSensors(c.args[0], c.reply); }},
        {"supportedFans:reply:", [](auto& self, auto& c) { self.supportedFans(c.args[0], c.reply); }},
    };
    auto it = handlers.find(call.method->selector);
    if (it == handlers.end()) {
        if (auto c = connection(); c && !c->shouldLogDroppedCall()) return;
        KVN_LOG("{} is not answered by this daemon yet; call dropped", call.method->selector);
        return;
    }
    it->second(*this, call);
}

}  // namespace kvn::daemon
