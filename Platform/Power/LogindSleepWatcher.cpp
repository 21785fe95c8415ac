/*
 * A thread connects to the given bus, hears logind's PrepareForSleep and its ownership changes,
 * and keeps one delay inhibitor fd per holder. The holders map is shared with caller threads under
 * a mutex. Callers wake the poll loop through an eventfd. Reconnecting and lock attempts that
 * failed are retried every kRetryInterval.
 */
#include "Platform/Power/LogindSleepWatcher.h"

#include "Platform/Logging/Log.h"
#include "Platform/Bus/DBusSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kvn::power {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// Shared by bus reconnection and by lock retries.
constexpr auto kRetryInterval = std::chrono::seconds(3);

const char* const kSleepRule =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
// arg0 narrows NameOwnerChanged to logind's name, so only its arrival and departure reach handle.
const char* const kOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.login1'";

// fd -1 means no lock. released separates "let go for sleep, do not retake" from "wanted but
// missing".
struct Holder {
    int fd = -1;
    bool released = false;  // let go for the coming sleep; taken again after the wake
};

void closeLock(Holder& holder)
{
    // Closing the fd is what ends the lock; resetting to -1 makes a second call harmless.
    if (holder.fd >= 0) ::close(holder.fd);
    holder.fd = -1;
}

}  // namespace

struct LogindSleepWatcher::Impl {
    Impl(std::string a, SleepHandler h)
        : address(std::move(a)), handler(std::move(h)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    const std::string address;
    const SleepHandler handler;
    // Each write adds to the eventfd counter and one read drains it, so several wakes before a
    // poll collapse into one.
    const int wakeFd;

    std::mutex mutex;  // guards holders and stopping
    std::map<std::uint64_t, Holder> holders;
    bool stopping = false;
    std::thread thread;

    // Used on the watcher's thread only.
    std::string owner;  // unique name of logind; empty while it is not on the bus
    bool locksMissing = false;  // a lock could not be had: tried again at nextLockAttempt
    Clock::time_point nextLockAttempt{};

    void wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    std::string currentOwner(DBusConnection* connection)
    {
        dbus::Message reply = dbus::callBus(connection, "GetNameOwner", kLogindName);
        const char* name = nullptr;
        // Empty when the call fails or logind has no owner; callers treat empty as logind absent.
        if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) return {};
        if (!dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) || !name) return {};
        return name;
    }

    int inhibit(DBusConnection* connection)
    {
        dbus::Message call(dbus_message_new_method_call(kLogindName, kLogindPath, kLogindManager, "Inhibit"));
        if (!call) return -1;
        const char* what = "sleep";
        const char* who = "KorvaneHelper";
        const char* why = "Recording the time of sleep";
        const char* mode = "delay";
        if (!dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
            return -1;
        }
        dbus::Error error;
        // Blocks the watcher thread up to kCallTimeoutMs; bus messages wait meanwhile.
        dbus::Message reply(
            dbus_connection_send_with_reply_and_block(connection, call.get(), dbus::kCallTimeoutMs, error.get()));
        int fd = -1;
        if (!reply || !dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
            KVN_LOG_ERROR("No sleep delay lock from logind: {}", error.isSet() ? error.get()->message : "no answer");
            return -1;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }

    // Takes the locks that are wanted and missing; answers whether every one is held.
    bool takeLocks(DBusConnection* connection)
    {
        // Answering true sets no retry timer; logind's NameOwnerChanged arrival calls
        // ownerChanged, which takes the locks.
        if (owner.empty()) return true;  // nothing to ask; logind's arrival is heard
        std::vector<std::uint64_t> wanted;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, holder] : holders) {
                if (holder.fd < 0 && !holder.released) wanted.push_back(id);
            }
        }
        bool all = true;
        for (std::uint64_t id : wanted) {
            int fd = inhibit(connection);
            std::lock_guard lock(mutex);
            auto found = holders.find(id);
            if (fd < 0) {
                all = false;
            } else if (found == holders.end() || found->second.released || found->second.fd >= 0) {
                ::close(fd);  // forgotten or let go meanwhile
            } else {
                found->second.fd = fd;
            }
        }
        return all;
    }

    // Takes the missing locks now; one that cannot be had (logind slow to answer, or refusing) is
    // asked for again a little later, whatever else the watcher hears meanwhile.
    void retakeLocks(DBusConnection* connection)
    {
        locksMissing = !takeLocks(connection);
        // When all are held, nextLockAttempt stays in the past, so the loop calls this on each
        // pass; it asks logind only for holders still missing a lock.
        if (locksMissing) nextLockAttempt = Clock::now() + kRetryInterval;
    }

    // logind went or came: its locks went with it.
    void ownerChanged(DBusConnection* connection, std::string newOwner)
    {
        // A repeat of the known owner, such as GetNameOwner and a signal both naming it, keeps the
        // held locks.
        if (newOwner == owner) return;
        owner = std::move(newOwner);
        {
            std::lock_guard lock(mutex);
            // released flags survive, so a holder let go for sleep is not retaken before the wake.
            for (auto& [id, holder] : holders) closeLock(holder);
        }
        retakeLocks(connection);
    }

    void handle(DBusConnection* connection, DBusMessage* message)
    {
        if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
            const char* sender = dbus_message_get_sender(message);
            const char *name = nullptr, *before = nullptr, *after = nullptr;
            // NameOwnerChanged counts only from the bus daemon itself.
            if (!sender || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) return;
            if (!dbus_message_has_signature(message, "sss")
                || !dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before,
                    DBUS_TYPE_STRING, &after, DBUS_TYPE_INVALID)
                || std::strcmp(name, kLogindName) != 0) {
                return;
            }
            // after is empty when logind left: owner clears, the locks close and takeLocks asks
            // for nothing.
            ownerChanged(connection, after);
            return;
        }
        if (!dbus_message_is_signal(message, kLogindManager, "PrepareForSleep")) return;
        const char* sender = dbus_message_get_sender(message);
        if (owner.empty() || !sender || owner != sender || !dbus_message_has_path(message, kLogindPath)) return;
        if (!dbus_message_has_signature(message, "b")) return;
        dbus_bool_t sleeping = FALSE;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &sleeping, DBUS_TYPE_INVALID)) return;
        if (!sleeping) {
            // Awake again: every registration holds its lock before it hears of the wake.
            {
                std::lock_guard lock(mutex);
                for (auto& [id, holder] : holders) holder.released = false;
            }
            retakeLocks(connection);
        }
        // On a coming sleep no lock is touched here; releaseLock, called by whoever the handler
        // informs, lets each one go.
        handler(sleeping != FALSE);
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "korvane-logind");
        dbus::Connection connection;
        Clock::time_point nextConnect{};
        for (;;) {
            {
                std::lock_guard lock(mutex);
                // The destructor sets stopping and then wakes the poll, so the thread notices it
                // on its next pass.
                if (stopping) return;
            }
            if (!connection && Clock::now() >= nextConnect) {
                connection = dbus::connectToBus(address, {kSleepRule, kOwnerRule});
                if (!connection) {
                    nextConnect = Clock::now() + kRetryInterval;
                } else {
                    // Sets the owner and takes the locks; an empty owner means logind is not on
                    // the bus yet.
                    ownerChanged(connection.get(), currentOwner(connection.get()));
                }
            }
            if (connection) {
                if (Clock::now() >= nextLockAttempt) retakeLocks(connection.get());
                // Timeout 0 only moves what is already pending, then every queued message is
                // handled.
                dbus_connection_read_write(connection.get(), 0);
                while (dbus::Message m{dbus_connection_pop_message(connection.get())}) handle(connection.get(), m.get());
                if (!dbus_connection_get_is_connected(connection.get())) {
                    connection.reset();
                    nextConnect = Clock::now() + kRetryInterval;
                    continue;
                }
            }

            // Sleep until the bus or holdLock has something; wake by the clock only to retry.
            int timeout = -1;
            // Deadline: the reconnect time while disconnected, the lock retry while locks are
            // missing, otherwise none, so poll waits only for the bus or wakeFd.
            auto deadline = !connection ? nextConnect : locksMissing ? nextLockAttempt : Clock::time_point::max();
            if (deadline != Clock::time_point::max()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                // +1 ms keeps poll from waking just short of the deadline and spinning, since left
                // is truncated. The clamp turns a past deadline into 0 and caps one wait at a
                // minute.
                timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
            }
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
            int fd = -1;
            // Without a connection fds[1] stays -1, which poll ignores.
            if (connection && dbus_connection_get_unix_fd(connection.get(), &fd)) fds[1].fd = fd;
            if (::poll(fds, 2, timeout) > 0 && (fds[0].revents & POLLIN)) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
                // A holdLock may have added a holder, so the next pass takes locks at once.
                nextLockAttempt = Clock::now();  // a holder may be new
            }
        }
    }
};

LogindSleepWatcher::LogindSleepWatcher(std::string busAddress, SleepHandler handler)
    : impl_(std::make_unique<Impl>(std::move(busAddress), std::move(handler)))
{
    dbus::prepareLibrary();
    // The thread gets the raw Impl pointer; Impl outlives it because the destructor joins first.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LogindSleepWatcher::~LogindSleepWatcher()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Clearing the holders first makes a takeLocks in flight close any fd it then obtains.
        for (auto& [id, holder] : impl_->holders) closeLock(holder);
        impl_->holders.clear();
    }
    impl_->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Closed only after the join, since the thread polls it until then.
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void LogindSleepWatcher::holdLock(std::uint64_t holder)
{
    {
        std::lock_guard lock(impl_->mutex);
        // try_emplace leaves an existing holder's fd and released flag as they are on a repeated
        // call.
        impl_->holders.try_emplace(holder);
    }
    impl_->wake();
}

void LogindSleepWatcher::releaseLock(std::uint64_t holder)
{
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->holders.find(holder);
    if (found == impl_->holders.end()) return;
    closeLock(found->second);
    // Stays set until PrepareForSleep(false) clears it; takeLocks skips the holder meanwhile.
    found->second.released = true;
}

void LogindSleepWatcher::forget(std::uint64_t holder)
{
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->holders.find(holder);
    if (found == impl_->holders.end()) return;
    closeLock(found->second);
    // Once erased, a takeLocks in flight closes the fd it gets for this holder.
    impl_->holders.erase(found);
}

}  // namespace kvn::power
