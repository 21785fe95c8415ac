// logind's sleep announcements on the system bus, with delay inhibitor locks held on behalf of the
// registrations for system power. Runs its own thread; without a bus or without logind it stays
// quiet and tries the bus again every few seconds, and it follows logind through restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvn::power {

class LogindSleepWatcher {
public:
    // Told on the watcher's thread: true when the system is about to sleep, false when it woke.
    // PrepareForSleep counts only from the current owner of org.freedesktop.login1 and with one
    // boolean argument.
    using SleepHandler = std::function<void(bool sleeping)>;

    LogindSleepWatcher(std::string busAddress, SleepHandler handler);
    ~LogindSleepWatcher();
    LogindSleepWatcher(const LogindSleepWatcher&) = delete;
    LogindSleepWatcher& operator=(const LogindSleepWatcher&) = delete;

    // A delay lock for `holder`, taken as soon as logind answers, and again after every wake until
    // forget().
    void holdLock(std::uint64_t holder);
    // Closes the holder's lock, so that a coming sleep goes on; it is taken again after the wake.
    void releaseLock(std::uint64_t holder);
    // Closes the holder's lock for good.
    void forget(std::uint64_t holder);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvn::power
