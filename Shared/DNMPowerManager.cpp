/*
 * Tracks the machine's internal power source, its charging state, and its sleep and wake, and
 * reports them to delegates and notification observers. System power messages and power-related
 * store keys both arrive on the main queue. Each store change rereads the sources through
 * updateSource, which posts a notification only when the source or the state actually changes. A
 * sleep start is kept in both wall time and boot-clock time. A wake adds the sleep to sleepTotal_,
 * counting only the part after the last source change, and sleepTotal_ restarts at 0 whenever the
 * source changes. checkAdapter polls again every few seconds for as long as the manager lives.
 */
#include "Shared/DNMPowerManager.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/PlatformException.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Power/IOPMLib.h"
#include "Platform/Power/IOPowerSources.h"
#include "Platform/SystemConfiguration/DynamicStore.h"

#include <algorithm>

namespace kvn {

namespace {

constexpr double kCheckAdapterInterval = 3;
// The daemon has no bundle identifier to name its store connection after.
constexpr std::string_view kStoreSessionName = "com.dunmere.korvane.helper-powernotifier";

void PowerStateChange(void* refCon, kvn::io_service_t, std::uint32_t messageType, void* messageArgument)
{
    // refCon is the manager passed as `this` at registration. The message argument is the token
    // that IOAllowPowerChange hands back to acknowledge the message.
    static_cast<DNMPowerManager*>(refCon)->powerMessageReceived(messageType,
        reinterpret_cast<std::intptr_t>(messageArgument));
}

}  // namespace

DNMPowerManager& DNMPowerManager::sharedPowerManager()
{
    static DNMPowerManager* const manager = new DNMPowerManager();  // kept until exit
    return *manager;
}

// An empty clock falls back to continuousTime. The constructor registers first, then reads the
// current source and state.
DNMPowerManager::DNMPowerManager(BootClock bootClock) : bootClock_(bootClock ? std::move(bootClock) : kvn::continuousTime)
{
    registerNotifications();
    updateSource();
}

DNMPowerManager::~DNMPowerManager()
{
    *alive_ = false;
    unregisterNotifications();
}

void DNMPowerManager::registerNotifications()
{
    rootPort_ = kvn::IORegisterForSystemPower(this, &notificationPort_, PowerStateChange, &notifier_);
    // Without a port there is nothing to schedule; otherwise power messages are delivered on the
    // main queue, the same queue as the store callback.
    if (notificationPort_) kvn::IONotificationPortSetDispatchQueue(notificationPort_, kvn::dispatch::mainQueue());

    // Which keys changed does not matter: any change is read afresh.
    dynStore_ = std::make_unique<kvn::DynamicStoreSession>(std::string(kStoreSessionName),
        [this](kvn::DynamicStoreSession&, const std::vector<std::string>&) { updateSource(); });
    dynStore_->setDispatchQueue(kvn::dispatch::mainQueue());
    dynStore_->setNotificationKeys(
        {"State:/IOKit/PowerAdapter", "State:/IOKit/PowerSources", "State:/IOKit/PowerManagement/SystemLoad/Detailed"}, {});
}

void DNMPowerManager::unregisterNotifications()
{
    if (dynStore_) {
        dynStore_->setDispatchQueue(nullptr);
        dynStore_.reset();
    }
    if (notificationPort_) {
        // The notifier is deregistered before its port is destroyed.
        kvn::IODeregisterForSystemPower(&notifier_);
        kvn::IONotificationPortDestroy(notificationPort_);
        notificationPort_ = nullptr;
        rootPort_ = 0;
    }
}

void DNMPowerManager::addDelegate(std::shared_ptr<DNMPowerManagerDelegate> delegate)
{
    if (delegate) delegates_.push_back(std::move(delegate));
}

void DNMPowerManager::updateSource()
{
    // The -1 values stay when no internal source is found, for example with only a UPS attached.
    // Source values: 0 battery, 1 external power. State values: 0 battery, 1 charging, 2 external
    // power and not charging.
    std::int64_t newSource = -1;
    std::int64_t newState = -1;
    kvn::IOPSPowerSourcesInfo info = kvn::IOPSCopyPowerSourcesInfo();
    auto list = kvn::IOPSCopyPowerSourcesList(info);
    if (list && !list->empty()) {
        // Only internal sources count (a UPS does not); with several, the last one wins.
        for (kvn::IOPSPowerSourceRef source : *list) {
            const kvn::Value* description = kvn::IOPSGetPowerSourceDescription(info, source);
            if (!description) continue;
            const kvn::Value& transport = (*description)[kvn::kIOPSTransportTypeKey];
            if (!transport.isString() || transport.stringValue() != kvn::kIOPSInternalType) continue;
            if ((*description)[kvn::kIOPSPowerSourceStateKey].stringValue() == kvn::kIOPSBatteryPowerValue) {
                newSource = 0;
                newState = 0;
            } else {
                newSource = 1;
                newState = (*description)[kvn::kIOPSIsChargingKey].integerValue() == 1 ? 1 : 2;
            }
        }
    }
    if (newSource != source_) {
        source_ = newSource;
        // sleepTotal_ covers sleep on the current source only, so it restarts here, and the
        // boot-clock time of the change becomes its new starting mark.
        sleepTotal_ = 0;
        sourceChangeBoot_ = bootClock_();
        kvn::NotificationCenter::defaultCenter().post(kSourceChangedNotification, this);
    }
    if (newState != state_) {
        state_ = newState;
        kvn::NotificationCenter::defaultCenter().post(kStateChangedNotification, this);
    }
}

void DNMPowerManager::powerMessageReceived(std::uint32_t messageType, std::intptr_t argument)
{
    switch (messageType) {
    case kvn::kIOMessageCanSystemSleep:
        // A request to ask whether the system may sleep is always allowed.
        kvn::IOAllowPowerChange(rootPort_, argument);
        break;
    case kvn::kIOMessageSystemWillSleep:
        willSleep(argument);
        break;
    case kvn::kIOMessageSystemHasPoweredOn:
        hasPoweredOn(true);
        break;
    default:
        break;  // not ours to acknowledge
    }
}

void DNMPowerManager::willSleep(std::intptr_t argument)
{
    // The sleep is allowed once the delegates are done, whatever they do, so that the system's delay
    // lock never outlives this call.
    struct AllowOnExit {
        kvn::io_connect_t port;
        std::intptr_t argument;
        ~AllowOnExit() { kvn::IOAllowPowerChange(port, argument); }
    } allow{rootPort_, argument};
    try {
        KVN_LOG("sleep");
        sleepStart_ = kvn::currentTime();
        sleepStartBoot_ = bootClock_();
        for (const auto& delegate : delegates_) delegate->powerManagerWillSleep();
        kvn::NotificationCenter::defaultCenter().post(kSleepNotification, this);
    } catch (const kvn::PlatformException&) {
    }
}

double DNMPowerManager::sleptSinceSourceChange(double now) const
{
    // With no sleep under way this answers 0. Example: a sleep starting at boot time 100 with a
    // source change at 130 and a wake at 160 counts 160 - 130 = 30; had the change come at 50, it
    // would count 60.
    if (!sleepStartBoot_) return 0;
    return now - std::max(*sleepStartBoot_, sourceChangeBoot_);
}

void DNMPowerManager::hasPoweredOn(bool tellDelegates)
{
    try {
        const double now = bootClock_();
        if (tellDelegates) {
            KVN_LOG("wake");
            KVN_LOG("{:.2f}", sleepStartBoot_ ? now - *sleepStartBoot_ : 0.0);
        }
        // A repeated wake, or one without a sleep since start-up, adds nothing; a source change
        // during the sleep counts only the part after it.
        double slept = sleptSinceSourceChange(now);
        if (slept > 0) sleepTotal_ += slept;
        // Cleared so that a repeated wake adds nothing more.
        sleepStartBoot_.reset();
        if (tellDelegates) {
            for (const auto& delegate : delegates_) delegate->powerManagerDidWake();
        }
        kvn::NotificationCenter::defaultCenter().post(kWakeNotification, this);
    } catch (const kvn::PlatformException&) {
    }
}

void DNMPowerManager::checkAdapter()
{
    std::weak_ptr<bool> alive = alive_;
    // The next check is scheduled before this one reads the adapter. It holds only a weak flag, so
    // the chain of checks ends once the manager is destroyed.
    kvn::dispatch::mainQueue()->after(kCheckAdapterInterval, [this, alive] {
        auto live = alive.lock();
        if (live && *live) checkAdapter();
    });
    kvn::Value details = kvn::IOPSCopyExternalPowerAdapterDetails();
    // Rereads the sources only when adapter presence disagrees with source_. With source_ at -1,
    // both branches disagree, so every check rereads.
    if ((!details.isNull() && source_ != 1) || (details.isNull() && source_ != 0)) updateSource();
}

void DNMPowerManager::sleep()
{
    // Does the same bookkeeping as willSleep, but calls no delegates and sends no power
    // acknowledgement.
    sleepStart_ = kvn::currentTime();
    sleepStartBoot_ = bootClock_();
    kvn::NotificationCenter::defaultCenter().post(kSleepNotification, this);
}

void DNMPowerManager::wake()
{
    // Counts the sleep and posts the wake notification, without logging and without calling
    // delegates.
    hasPoweredOn(false);
}

}  // namespace kvn
