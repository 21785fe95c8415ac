#include "Targets/Daemon/KorvaneDaemon.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/DistributedNotificationCenter.h"
#include "Platform/System/Paths.h"
#include "Shared/Collectors/Sensors/SensorSMCController.h"
#include "Shared/Collectors/UptimeStatCollectorMac.h"

namespace {
constexpr const char* kLogFolder = "/Library/Logs/Korvane/Daemon";
constexpr const char* kResetFansNotification = "Korvane-Daemon-ResetFans";
constexpr const char* kReadyNotification = "KorvaneDaemonXPCReady";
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

    kvn::DistributedNotificationCenter::forSystemBus().addObserver(kResetFansNotification,
        [this](const kvn::DistributedNotification&) { resetFans(); });

    KVN_LOG("Prepating smc");
    SensorSMCController::sharedSMC()->open();  // a machine without an SMC leaves it closed
    KVN_LOG("Prepating network");
    KVN_LOG("Preparing smart");
    KVN_LOG("Preparing processes");
    KVN_LOG("Preparing battery");
    KVN_LOG("Preparing power notifier");
    KVN_LOG("Preparing bandwidth");
    // Clients wait for this before they connect; the main queue runs only once the service is open.
    dispatch::mainQueue()->after(1.0, [] { kvn::DistributedNotificationCenter::forSystemBus().post(kReadyNotification); });
    prepareUptime();
    saveBootTime();
    KVN_LOG("Starting network");
    KVN_LOG("Starting processes");
    currentlyControlledFans_.clear();
    KVN_LOG("Daemon started");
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
