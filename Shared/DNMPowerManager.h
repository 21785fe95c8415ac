// The power manager: follows system sleep and wake and the machine's power source (mains or
// battery) and charge state. It keeps the current source and state and the time spent asleep since
// the source last changed, calls its delegates before sleep and after wake, and posts in-process
// notifications ("PowerNotifierSourceChanged", "PowerNotifierStateChanged", "PowerNotifierSleep",
// "PowerNotifierWake", each with the manager as object). Everything runs on the main queue.
#pragma once

#include "Platform/IOKit/IOKitLib.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvn {

class DynamicStoreSession;

// Told before the system sleeps and after it wakes, on the main queue.
class DNMPowerManagerDelegate {
public:
    virtual ~DNMPowerManagerDelegate() = default;
    virtual void powerManagerWillSleep() {}
    virtual void powerManagerDidWake() {}
};

class DNMPowerManager {
public:
    static constexpr const char* kSourceChangedNotification = "PowerNotifierSourceChanged";
    static constexpr const char* kStateChangedNotification = "PowerNotifierStateChanged";
    static constexpr const char* kSleepNotification = "PowerNotifierSleep";
    static constexpr const char* kWakeNotification = "PowerNotifierWake";

    // Seconds on a clock that keeps counting while the machine is suspended.
    using BootClock = std::function<double()>;

    // The shared manager, created on first use (on the main thread during start-up) and kept until exit.
    static DNMPowerManager& sharedPowerManager();

    // Registers for power messages and source changes, then reads the source once. Sleep is measured
    // on `bootClock` (the platform's continuous clock when none is given).
    explicit DNMPowerManager(BootClock bootClock = {});
    // Deregisters.
    ~DNMPowerManager();
    DNMPowerManager(const DNMPowerManager&) = delete;
    DNMPowerManager& operator=(const DNMPowerManager&) = delete;

    void registerNotifications();
    void unregisterNotifications();

    // Reads the power source and charge state; posts what changed.
    void updateSource();
    // A system power message: can-sleep is allowed at once; will-sleep tells the delegates and then
    // allows the sleep; has-powered-on adds the time slept and tells the delegates.
    void powerMessageReceived(std::uint32_t messageType, std::intptr_t argument);

    // Offered for hosts that poll the adapter: checks every 3 s, for the life of the process.
    void checkAdapter();
    // Offered for hosts that learn of sleep and wake through notifications.
    void sleep();
    void wake();

    // 1 mains, 0 battery, -1 unknown (no internal power source).
    std::int64_t source() const { return source_; }
    // 0 on battery, 1 on mains and charging, 2 on mains and not charging, -1 unknown.
    std::int64_t state() const { return state_; }
    // Seconds since 1970 of the last will-sleep; 0 until then.
    double sleepStart() const { return sleepStart_; }
    // Seconds asleep since the power source last changed.
    double sleepTotal() const { return sleepTotal_; }

    const std::vector<std::shared_ptr<DNMPowerManagerDelegate>>& delegates() const { return delegates_; }
    void addDelegate(std::shared_ptr<DNMPowerManagerDelegate> delegate);

private:
    void willSleep(std::intptr_t argument);
    void hasPoweredOn(bool tellDelegates);
    // Seconds asleep to add at a wake: the sleep since its will-sleep, or since the last source
    // change when that came later; 0 without a will-sleep since the last wake.
    double sleptSinceSourceChange(double now) const;

    kvn::io_connect_t rootPort_ = 0;
    kvn::io_object_t notifier_ = 0;
    kvn::IONotificationPortRef notificationPort_ = nullptr;
    std::unique_ptr<kvn::DynamicStoreSession> dynStore_;
    std::int64_t source_ = -1;
    std::int64_t state_ = 0;
    double sleepStart_ = 0;
    double sleepTotal_ = 0;
    std::vector<std::shared_ptr<DNMPowerManagerDelegate>> delegates_;

    BootClock bootClock_;
    std::optional<double> sleepStartBoot_;  // the will-sleep awaiting its wake, on the boot clock
    double sourceChangeBoot_ = 0;           // the last source change, on the boot clock
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kvn
