#include "Targets/Daemon/KorvaneDaemon.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/DistributedNotificationCenter.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/System/Machine.h"
#include "Platform/System/Paths.h"
#include "Platform/System/ResourceLimits.h"
#include "Shared/Collectors/Battery/BatteryStatCollectorMac.h"
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"
#include "Shared/Collectors/Traffic/PacketStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/Collectors/SMART/SMARTStatCollector.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/Uptime/UptimeStatCollectorMac.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNPayloadPublisher.h"
#include "Targets/Daemon/KVNXPCServer.h"
#include "Targets/Daemon/KVNXPCServerConnection.h"

#include <climits>
#include <cstdio>

namespace kvn::daemon {

namespace {
constexpr const char* kLogFolder = "/Library/Logs/Korvane/Daemon";
constexpr const char* kBandwidthDatabasePath = "/Library/Application Support/Korvane 6/bandwidth.db";
constexpr const char* kResetFansNotification = "Korvane-Daemon-ResetFans";
constexpr const char* kReadyNotification = "KorvaneDaemonXPCReady";
constexpr double kProcessInterval = 2.0;
constexpr double kNetworkInterval = 2.0;
constexpr double kProcessRestartDelay = 0.6;
constexpr std::int64_t kProcessListLength = 20;
constexpr double kSMARTCheckInterval = 30.0;

std::string printed(const char* format, double value)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, format, value);
    return std::string(text, n > 0 ? std::size_t(n) : 0);
}
}  // namespace

KorvaneDaemon& KorvaneDaemon::sharedDaemon()
{
    static kvn::dispatch::OnceFlag once;
    static KorvaneDaemon* daemon = nullptr;
    kvn::dispatch::once(once, [] { daemon = new KorvaneDaemon; });  // kept until exit
    return *daemon;
}

KorvaneDaemon::KorvaneDaemon()
{
    kvn::logging::RollingFileSettings settings;
    settings.folder = kvn::rootPath(kLogFolder);
    settings.baseName = "KorvaneHelper";
    fileLogger_ = kvn::logging::makeRollingFileLogger(settings);
    if (fileLogger_) kvn::logging::setProcessLogger(fileLogger_);
    // The first line says which machine the daemon was started for, before loading it can say more.
    KVN_LOG("Machine setting: {}", kvn::Machine::setting());
    // The model and maker come from the firmware's DMI strings (or a description file): outside text.
    KVN_LOG("Machine: {}", kvn::logging::escaped(kvn::Machine::shared().summary()));

    kvn::DistributedNotificationCenter::forSystemBus().addObserver(kResetFansNotification,
        [this](const kvn::DistributedNotification&) { resetFans(); });

    KVN_LOG("Prepating smc");
    SensorSMCController::sharedSMC()->open();  // a machine without an SMC leaves it closed
    KVN_LOG("Prepating network");
    {
        NetworkStatCollectorMac& network = *NetworkStatCollectorMac::sharedNetworkCollector();
        network.bandwidthDataasePath = kvn::rootPath(kBandwidthDatabasePath);
        network.prepareBandwidthDatabase();
        network.bandwidthMonitoringEnabled = true;
        network.prepareBandwidthMonitoring();
    }
    KVN_LOG("Preparing smart");
    // No disk is read yet: that waits for the first SMART request of a client.
    SMARTStatCollector::sharedSMARTCollector()->addDelegate(StatCollectorDelegateRef(StatCollectorDelegateRef(), this));
    KVN_LOG("Preparing processes");
    {
        ProcessStatCollector& processes = *ProcessStatCollector::sharedProcesses();
        processes.setSharingProcessCPUCount(kProcessListLength);
        processes.setSharingProcessMemoryCount(kProcessListLength);
        processes.setSharingProcessNetworkCount(kProcessListLength);
        processes.setSharingProcessDiskActivityCount(kProcessListLength);
        processes.setSharingProcessPowerCount(INT_MAX);
        // The daemon lives until exit; the collector does not own it.
        processes.addDelegate(StatCollectorDelegateRef(StatCollectorDelegateRef(), this));
    }
    // Observing the manager creates it; its first reading of the source comes before the observer.
    DNMPowerManager& power = DNMPowerManager::sharedPowerManager();
    kvn::NotificationCenter::defaultCenter().addObserver(DNMPowerManager::kSourceChangedNotification, &power,
        [this](const kvn::Notification&) { powerSourceChanged(); });
    KVN_LOG("Preparing battery");
    {
        std::shared_ptr<BatteryStatCollectorMac> battery = BatteryStatCollectorMac::sharedBatteryCollector();
        battery->setDisableAllBluetooth(true);
        battery->updateStats();
    }
    KVN_LOG("Preparing power notifier");
    // The daemon lives until exit; the manager does not own it.
    power.addDelegate(std::shared_ptr<DNMPowerManagerDelegate>(std::shared_ptr<DNMPowerManagerDelegate>(), this));
    KVN_LOG("Preparing bandwidth");
    // Nothing is captured until a client asks for network processes.
    PacketStatCollector::sharedPacketCollector();
    // Clients wait for this before they connect; the main queue runs only once the service is open.
    kvn::dispatch::mainQueue()->after(1.0, [] { kvn::DistributedNotificationCenter::forSystemBus().post(kReadyNotification); });
    prepareUptime();
    saveBootTime();
    KVN_LOG("Starting network");
    updateNetwork();
    KVN_LOG("Starting processes");
    processTimer_.startTimerWithInterval(kProcessInterval, [this] { update(); });
    currentlyControlledFans_.clear();
    // From here on the clients' payloads are built by this daemon.
    KVNPayloadPublisher::sharedPublisher().setSource(this);
    KVN_LOG("Daemon started");
}

void KorvaneDaemon::updateNetwork()
{
    // Scheduled before the work, so that the period does not grow with it.
    if (isTerminating()) return;
    kvn::dispatch::mainQueue()->after(kNetworkInterval, [this] { updateNetwork(); });
    NetworkStatCollectorMac::sharedNetworkCollector()->updateStats();
}

void KorvaneDaemon::update()
{
    updateProcesses();
}

void KorvaneDaemon::updateProcesses()
{
    if (isTerminating()) return;
    ProcessStatCollector& processes = *ProcessStatCollector::sharedProcesses();
    // CPU figures are taken on every pass, whatever the clients hold.
    const std::int64_t mask = processes.updateMask() | RequestKeyCPUProcesses;
    KVNPayloadPublisher& publisher = KVNPayloadPublisher::sharedPublisher();
    publisher.forgetEncodedPayloads(kProcessRequestKeys);
    processes.update(mask);  // tells collectorUpdatedForMode
    if (mask & RequestKeyNetworkProcesses) {
        // The network lists follow the captured traffic, which comes into the items after the pass.
        PacketStatCollector::sharedPacketCollector()->process();
        publisher.forgetEncodedPayloads(RequestKeyNetworkProcesses);
        KVNXPCServer::sharedXPCServer().pushLists(RequestKeyNetworkProcesses);
    }
    // A pass with clients encodes every list they hold, entry by entry, and lets the work memory go
    // once the lists are queued; should a pass have left more than a little of it resident (many
    // clients' lists, say), that goes back at once rather than stay between passes. A pass that left
    // nothing new resident (no client, say) costs nothing.
    const double now = kvn::dispatch::monotonicNow();
    if (kvn::releaseFreeMemoryIfGrown(kPassResidentGrowthKept)) {
        lastMemoryRelease_ = now;
    } else if (now - lastMemoryRelease_ >= kMemoryReleaseInterval) {
        lastMemoryRelease_ = now;
        kvn::releaseFreeMemorySoon();
    }
}

void KorvaneDaemon::startMonitoringNetworkActivity()
{
    PacketStatCollector::sharedPacketCollector()->startCaputure();
}

void KorvaneDaemon::stopMonitoringNetworkActivity()
{
    PacketStatCollector::sharedPacketCollector()->stopCapture();
}

void KorvaneDaemon::restartProcessTimer()
{
    processTimer_.cancelTimer();
    processTimer_.startTimerWithInterval(kProcessRestartDelay, [this] {
        updateProcesses();
        processTimer_.cancelTimer();
        processTimer_.startTimerWithInterval(kProcessInterval, [this] { update(); });
    });
    requestImmediatePass();
}

void KorvaneDaemon::requestImmediatePass()
{
    // One client could otherwise make the daemon run a whole pass for each of a stream of start
    // requests. Those that come while a pass waits join it; each has had its lists from the last pass.
    if (immediatePassQueued_) return;
    immediatePassQueued_ = true;
    auto run = [this] {
        immediatePassQueued_ = false;
        lastImmediatePass_ = kvn::dispatch::monotonicNow();
        updateProcesses();
    };
    const double wait = lastImmediatePass_ + kImmediatePassSpacing - kvn::dispatch::monotonicNow();
    if (wait > 0) {
        kvn::dispatch::mainQueue()->after(wait, std::move(run));
    } else {
        kvn::dispatch::mainQueue()->async(std::move(run));
    }
}

void KorvaneDaemon::collectorUpdatedForMode(StatCollector& collector, std::int64_t)
{
    if (&collector == SMARTStatCollector::sharedSMARTCollector().get()) {
        KVNXPCServer::sharedXPCServer().pushLists(RequestKeySMARTTemperatures | RequestKeySMARTStatus);
        return;
    }
    if (&collector != ProcessStatCollector::sharedProcesses().get()) return;
    // The network list follows the pass on its own, once the captured traffic is in the items.
    KVNXPCServer::sharedXPCServer().pushLists(kProcessRequestKeys & ~RequestKeyNetworkProcesses);
}

kvn::Value KorvaneDaemon::payloadForRequestKey(RequestKey key, bool hierarchy)
{
    ProcessStatCollector& processes = *ProcessStatCollector::sharedProcesses();
    switch (key) {
    case RequestKeyCPUProcesses: return processes.cpuProcesses(hierarchy);
    case RequestKeyMemoryProcesses: return processes.memoryProcesses(hierarchy);
    case RequestKeyDiskProcesses: return processes.diskActivityProcesses(hierarchy);
    case RequestKeyNetworkProcesses: return processes.networkProcesses(hierarchy);
    case RequestKeyPowerProcesses: return processes.powerProcesses(hierarchy);
    case RequestKeyBattery: return internalBatterySourceInfo();
    case RequestKeySMARTTemperatures: return smartSensors();
    case RequestKeySMARTStatus: return smartStatus();
    }
    return {};
}

void KorvaneDaemon::writeLists(RequestKey key, bool hierarchy, kvn::ProcessListOutput& out)
{
    ProcessStatCollector::sharedProcesses()->writeLists(key, hierarchy, out);
}

void KorvaneDaemon::initializeSmart()
{
    if (initializedSMART_) return;
    initializedSMART_ = true;
    SMARTStatCollector::sharedSMARTCollector()->loadDisks();
    updateSMART();
}

void KorvaneDaemon::updateSMART()
{
    kvn::dispatch::mainQueue()->after(kSMARTCheckInterval, [this] { updateSMART(); });
    for (const auto& connection : KVNXPCServer::sharedXPCServer().connections()) {
        if (connection->updateMask() & (RequestKeySMARTTemperatures | RequestKeySMARTStatus)) {
            // At most one pass waits or runs; a slow pass is not stacked up behind.
            SMARTStatCollector::sharedSMARTCollector()->queueUpdateStats();
            return;
        }
    }
}

kvn::Value KorvaneDaemon::smartSensors()
{
    SMARTStatCollector& smart = *SMARTStatCollector::sharedSMARTCollector();
    kvn::Value sensors = kvn::Value::array();
    std::lock_guard lock(smart.diskLock());
    for (const StatCollectorItemRef& item : smart.items()) {
        const auto& disk = static_cast<const SMARTStatCollectorItem&>(*item);
        std::optional<std::string> temperature = disk.temperature();
        if (!temperature || !disk.model()) continue;
        sensors.append(kvn::Value::dictionary(
            {{"name", *disk.model()}, {"key", disk.key()}, {"temperature", std::move(*temperature)}}));
    }
    kvn::Value payload = kvn::payloadForRequestKey(RequestKeySMARTTemperatures);
    payload.set("sensors", std::move(sensors));
    return payload;
}

kvn::Value KorvaneDaemon::smartStatus()
{
    SMARTStatCollector& smart = *SMARTStatCollector::sharedSMARTCollector();
    kvn::Value disks = kvn::Value::array();
    std::lock_guard lock(smart.diskLock());
    for (const StatCollectorItemRef& item : smart.items()) {
        const auto& disk = static_cast<const SMARTStatCollectorItem&>(*item);
        kvn::Value entry = kvn::Value::dictionary();
        if (disk.bsd()) entry.set("key", *disk.bsd());
        if (disk.nvme()) {
            entry.set("nvme", kvn::Value::boolean(true));
            entry.set("nvme-percentage-used", kvn::Value::integer(disk.nvmeLifetimePercentage()));
        } else {
            entry.set("smart", kvn::Value::boolean(true));
            entry.set("status", kvn::Value::boolean(disk.overallStatus()));
            kvn::Value& attributes = entry.set("attributes", kvn::Value::array());
            for (const auto& [id, attribute] : disk.attributes()) {
                const smartattribute record = attribute->currentValue();
                kvn::Value a = kvn::Value::dictionary({{"f", std::to_string(record.flag)},
                    {"c", printed("%.0f", record.current)}, {"w", printed("%.0f", record.worst)},
                    {"th", printed("%.0f", record.threshold)}});
                if (attribute->value()) a.set("value", *attribute->value());
                a.set("t", printed("%g", record.time));
                attributes.append(std::move(a));
            }
        }
        disks.append(std::move(entry));
    }
    kvn::Value payload = kvn::payloadForRequestKey(RequestKeySMARTStatus);
    payload.set("disks", std::move(disks));
    return payload;
}

void KorvaneDaemon::finalize()
{
    saveShutdownTime(kvn::currentTime());
    finishUptimeWrites(uptimeDatabase());  // the uptime writes run on their own queue
    NetworkStatCollectorMac::sharedNetworkCollector()->saveBandwidth();
}

void KorvaneDaemon::powerManagerWillSleep()
{
    // The boot's last moment awake is the sleep's start: the same time in both rows.
    sleepTime_ = kvn::currentTime();
    saveShutdownTime(sleepTime_);
    NetworkStatCollectorMac::sharedNetworkCollector()->saveBandwidth();
}

void KorvaneDaemon::powerManagerDidWake()
{
    // A wake whose sleep began before the daemon started has nothing to record.
    if (sleepTime_ > 0) {
        const double now = kvn::currentTime();
        if (now < sleepTime_) {
            KVN_LOG_ERROR("Sleep from {:.3f} to {:.3f} not recorded: the clock went back", sleepTime_, now);
        } else {
            saveUptimeSleep(uptimeDatabase(), sleepTime_, now);
        }
        sleepTime_ = 0;
    }
}

kvn::Value KorvaneDaemon::internalBatterySourceInfo()
{
    kvn::Value payload = kvn::Value::dictionary({{"type", "128"}});
    std::shared_ptr<BatteryStatCollectorMac> collector = BatteryStatCollectorMac::sharedBatteryCollector();
    for (const StatCollectorItemRef& item : collector->items()) {
        auto battery = std::dynamic_pointer_cast<BatteryStatCollectorItem>(item);
        if (!battery || battery->type() != 0) continue;
        // With several internal batteries the last one wins.
        payload.set("battery", kvn::Value::dictionary({
                                   {"key", battery->key()},
                                   {"source", kvn::Value::integer(battery->source())},
                                   {"time", kvn::Value::real(battery->sourceTime())},
                                   {"sleep", kvn::Value::real(DNMPowerManager::sharedPowerManager().sleepTotal())},
                               }));
    }
    return payload;
}

void KorvaneDaemon::powerSourceChanged()
{
    BatteryStatCollectorMac::sharedBatteryCollector()->updateStats();
    KVNXPCServer::sharedXPCServer().pushLists(RequestKeyBattery);
}

void KorvaneDaemon::prepareUptime()
{
    prepareUptimeDatabase(uptimeDatabase());
}

void KorvaneDaemon::saveBootTime()
{
    saveUptimeBootTime(uptimeDatabase(), UptimeStatCollectorMac::sharedUptimeCollector()->boottime());
}

void KorvaneDaemon::saveShutdownTime(double now)
{
    saveUptimeShutdownTime(uptimeDatabase(), UptimeStatCollectorMac::sharedUptimeCollector()->boottime(), now);
}

void KorvaneDaemon::setT2SafetyTemperature(const kvn::Value& temperature)
{
    T2CurrentSafetyTemperature_ = temperature.doubleValue();
    T2LastSafetyTemperatureTime_ = kvn::currentTime();
}

}  // namespace kvn::daemon
