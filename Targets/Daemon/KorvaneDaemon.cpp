#include "Targets/Daemon/KorvaneDaemon.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/DistributedNotificationCenter.h"
#include "Platform/System/Machine.h"
#include "Platform/System/Paths.h"
#include "Shared/Collectors/ProcessStatCollector.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/UptimeStatCollectorMac.h"
#include "Targets/Daemon/KVNProtocols.h"
#include "Targets/Daemon/KVNXPCServer.h"

#include <climits>

namespace {
constexpr const char* kLogFolder = "/Library/Logs/Korvane/Daemon";
constexpr const char* kResetFansNotification = "Korvane-Daemon-ResetFans";
constexpr const char* kReadyNotification = "KorvaneDaemonXPCReady";
constexpr double kProcessInterval = 2.0;
constexpr double kProcessRestartDelay = 0.6;
constexpr std::int64_t kProcessListLength = 20;
}  // namespace

KorvaneDaemon& KorvaneDaemon::sharedDaemon()
{
    static dispatch::OnceFlag once;
    static KorvaneDaemon* daemon = nullptr;
    dispatch::once(once, [] { daemon = new KorvaneDaemon; });  // kept until exit
    return *daemon;
}

KorvaneDaemon::KorvaneDaemon()
{
    kvn::logging::RollingFileSettings settings;
    settings.folder = kvn::rootPath(kLogFolder);
    settings.baseName = "KorvaneHelper";
    fileLogger_ = kvn::logging::makeRollingFileLogger(settings);
    if (fileLogger_) kvn::logging::setProcessLogger(fileLogger_);
    KVN_LOG("Machine: {}", kvn::Machine::shared().summary());

    kvn::DistributedNotificationCenter::forSystemBus().addObserver(kResetFansNotification,
        [this](const kvn::DistributedNotification&) { resetFans(); });

    KVN_LOG("Prepating smc");
    SensorSMCController::sharedSMC()->open();  // a machine without an SMC leaves it closed
    KVN_LOG("Prepating network");
    KVN_LOG("Preparing smart");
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
    KVN_LOG("Preparing battery");
    KVN_LOG("Preparing power notifier");
    KVN_LOG("Preparing bandwidth");
    // Clients wait for this before they connect; the main queue runs only once the service is open.
    dispatch::mainQueue()->after(1.0, [] { kvn::DistributedNotificationCenter::forSystemBus().post(kReadyNotification); });
    prepareUptime();
    saveBootTime();
    KVN_LOG("Starting network");
    KVN_LOG("Starting processes");
    processTimer_.startTimerWithInterval(kProcessInterval, [this] { update(); });
    currentlyControlledFans_.clear();
    KVN_LOG("Daemon started");
}

void KorvaneDaemon::update()
{
    updateProcesses();
}

void KorvaneDaemon::updateProcesses()
{
    ProcessStatCollector& processes = *ProcessStatCollector::sharedProcesses();
    // CPU figures are taken on every pass, whatever the clients hold.
    const std::int64_t mask = processes.updateMask() | RequestKeyCPUProcesses;
    processes.update(mask);  // tells collectorUpdatedForMode
    if (mask & RequestKeyNetworkProcesses) KVNXPCServer::sharedXPCServer().pushLists(RequestKeyNetworkProcesses);
}

void KorvaneDaemon::restartProcessTimer()
{
    processTimer_.cancelTimer();
    processTimer_.startTimerWithInterval(kProcessRestartDelay, [this] {
        updateProcesses();
        processTimer_.cancelTimer();
        processTimer_.startTimerWithInterval(kProcessInterval, [this] { update(); });
    });
    updateProcesses();
}

void KorvaneDaemon::collectorUpdatedForMode(StatCollector& collector, std::int64_t)
{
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
    case RequestKeySMARTTemperatures:
    case RequestKeySMARTStatus:
    case RequestKeyBattery: break;  // their collectors are not part of this daemon yet
    }
    return {};
}

void KorvaneDaemon::finalize()
{
    saveShutdownTime();
}

void KorvaneDaemon::powerManagerWillSleep()
{
    sleepTime_ = kvn::currentTime();
    saveShutdownTime();
}

void KorvaneDaemon::powerManagerDidWake()
{
    // A wake whose sleep began before the daemon started has nothing to record.
    if (sleepTime_ > 0) {
        saveUptimeSleep(uptimeDatabase(), sleepTime_, kvn::currentTime());
        sleepTime_ = 0;
    }
}

void KorvaneDaemon::prepareUptime()
{
    prepareUptimeDatabase(uptimeDatabase());
}

void KorvaneDaemon::saveBootTime()
{
    saveUptimeBootTime(uptimeDatabase(), UptimeStatCollectorMac::sharedUptimeCollector()->boottime());
}

void KorvaneDaemon::saveShutdownTime()
{
    saveUptimeShutdownTime(uptimeDatabase(), UptimeStatCollectorMac::sharedUptimeCollector()->boottime(),
        kvn::currentTime());
}

void KorvaneDaemon::setT2SafetyTemperature(const kvn::Value& temperature)
{
    T2CurrentSafetyTemperature_ = temperature.doubleValue();
    T2LastSafetyTemperatureTime_ = kvn::currentTime();
}
