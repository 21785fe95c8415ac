// Registrations for system power messages, fed by the simulated machine's "Asleep" or, in host mode,
// by logind.
#include "Platform/Bus/BusAddress.h"
#include "Platform/Bus/DBusSupport.h"
#include "Platform/Power/IOPMLib.h"
#include "Platform/Power/LogindSleepWatcher.h"
#include "Platform/Power/PowerSupplies.h"

#include <time.h>

#include <map>
#include <memory>
#include <mutex>

namespace kvn {

namespace {

// One registration per successful IORegisterForSystemPower call, keyed by its rootPort.
// pendingSleep is zero when no sleep message awaits acknowledgement.
struct Registration {
    io_connect_t rootPort = 0;
    IONotificationPortRef port = nullptr;
    IOServiceInterestCallback callback = nullptr;
    void* refCon = nullptr;
    std::intptr_t pendingSleep = 0;  // the will-sleep (or can-sleep) awaiting its acknowledgement
};

class SystemPower {
public:
    static SystemPower& shared()
    {
        static SystemPower* const instance = new SystemPower();  // lives until the process ends
        return *instance;
    }

    io_connect_t add(void* refCon, IONotificationPortRef* portRef, IOServiceInterestCallback callback,
        io_object_t* notifier)
    {
        // Without a port pointer, a callback or a notifier nothing is registered, and 0 is
        // answered.
        if (!portRef || !callback || !notifier) return 0;
        IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
        bool logind = false;
        io_connect_t rootPort = 0;
        {
            std::lock_guard lock(mutex_);
            rootPort = nextHandle_++;
            Registration r;
            r.rootPort = rootPort;
            r.port = port;
            r.callback = callback;
            r.refCon = refCon;
            registrations_.emplace(rootPort, r);
            // In host mode the first registration creates a single logind watcher shared by all.
            // Its sleep and wake reports become will-sleep or has-powered-on for every
            // registration.
            logind = power::PowerSupplies::shared().usesSysfs();
            if (logind && !logind_) {
                logind_ = std::make_unique<power::LogindSleepWatcher>(kvn::bus::systemBusAddress(),
                    [this](bool sleeping) { deliverAll(sleeping ? kIOMessageSystemWillSleep : kIOMessageSystemHasPoweredOn); });
            }
        }
        // The watcher is told of the new root port only after mutex_ is released. allow and remove
        // later name the same port to it through releaseLock and forget.
        if (logind) logind_->holdLock(rootPort);
        *portRef = port;
        *notifier = rootPort;  // the registration is named by its root connection
        return rootPort;
    }

    IOReturn remove(io_object_t* notifier)
    {
        if (!notifier || *notifier == 0) return kIOReturnBadArgument;
        std::lock_guard lock(mutex_);
        if (registrations_.erase(*notifier) == 0) return kIOReturnNotFound;
        if (logind_) logind_->forget(*notifier);
        *notifier = 0;
        return kIOReturnSuccess;
    }

    IOReturn allow(io_connect_t rootPort, std::intptr_t notificationID)
    {
        std::lock_guard lock(mutex_);
        auto found = registrations_.find(rootPort);
        if (found == registrations_.end()) return kIOReturnNotFound;
        // An id of 0, or one that is not the pending one, answers success and changes nothing.
        // Only the matching id clears pendingSleep and releases the watcher's hold.
        if (notificationID == 0 || found->second.pendingSleep != notificationID) return kIOReturnSuccess;
        found->second.pendingSleep = 0;
        if (logind_) logind_->releaseLock(rootPort);
        return kIOReturnSuccess;
    }

private:
    SystemPower()
    {
        // A change of Asleep from false to true delivers can-sleep, then will-sleep, each with a
        // fresh id. If they take N and N+1, each registration ends with pendingSleep N+1. A change
        // back delivers has-powered-on with id 0.
        power::PowerSupplies::shared().addObserver([this](const power::PowerState& before, const power::PowerState& now) {
            if (!before.asleep && now.asleep) {
                deliverAll(kIOMessageCanSystemSleep);
                deliverAll(kIOMessageSystemWillSleep);
            } else if (before.asleep && !now.asleep) {
                deliverAll(kIOMessageSystemHasPoweredOn);
            }
        });
    }

    // Tells every registration on its port's queue. Under the lock, so that a registration that is
    // removed hears nothing more once the removal returns.
    void deliverAll(std::uint32_t message)
    {
        std::lock_guard lock(mutex_);
        std::intptr_t id = 0;
        // Only has-powered-on carries id 0. Every other message takes a new id and overwrites each
        // registration's pending one.
        if (message != kIOMessageSystemHasPoweredOn) id = nextNotificationID_++;
        for (auto& [rootPort, r] : registrations_) {
            if (id) r.pendingSleep = id;
            // The queued delivery captures copies of the callback, refCon, port, message and id,
            // so running it does not touch registrations_. The id travels as the pointer argument.
            IONotificationPortDeliver(r.port, [callback = r.callback, refCon = r.refCon, rootPort = rootPort, message, id] {
                callback(refCon, rootPort, message, reinterpret_cast<void*>(id));
            });
        }
    }

    std::mutex mutex_;
    std::map<io_connect_t, Registration> registrations_;
    io_connect_t nextHandle_ = 0x5003;
    std::intptr_t nextNotificationID_ = 1;
    std::unique_ptr<power::LogindSleepWatcher> logind_;
};

}  // namespace

io_connect_t IORegisterForSystemPower(void* refCon, IONotificationPortRef* thePortRef,
    IOServiceInterestCallback callback, io_object_t* notifier)
{
    return SystemPower::shared().add(refCon, thePortRef, callback, notifier);
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier)
{
    return SystemPower::shared().remove(notifier);
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID)
{
    return SystemPower::shared().allow(kernelPort, notificationID);
}

double continuousTime()
{
    // CLOCK_BOOTTIME keeps counting while the machine is suspended; the result is seconds with the
    // nanosecond part as a fraction.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace kvn
