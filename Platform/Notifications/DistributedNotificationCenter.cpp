/*
 * Carries notifications between processes as D-Bus signals over two connections to the same bus.
 * Posting builds a Posted signal, then, under postMutex, uses one lazily opened connection that
 * subscribes to nothing and waits at most kSendTimeout for it to flush. The first addObserver
 * starts a reader thread that owns a second connection with kMatchRule, polls its descriptor
 * together with an eventfd, and turns each valid signal into a DistributedNotification handed to
 * matching observers on their queues. The observer list, stopping, receiving, attempts and
 * nextReceiveAttempt are shared with the reader under `mutex`. A failed connection on either side
 * is retried only after kRetryInterval.
 */
#include "Platform/Notifications/DistributedNotificationCenter.h"

#include "Platform/Bus/BusAddress.h"
#include "Platform/Bus/DBusSupport.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kvn {

namespace {

using Clock = std::chrono::steady_clock;
using dbus::Connection;
using dbus::Error;
using dbus::Message;
using dbus::kCallTimeoutMs;

// A bus that could not be reached is tried again after this long, not on every call.
constexpr auto kRetryInterval = std::chrono::seconds(3);
// Time allowed for writing out a posted notification.
constexpr auto kSendTimeout = std::chrono::milliseconds(1000);

// Given only to the receiving connection, so that the bus routes every Posted signal on this path
// and interface to it.
const char* const kMatchRule =
    "type='signal',path='/com/dunmere/korvane/Notification',interface='com.dunmere.korvane.Notification',"
    "member='Posted'";

Connection connectToBus(const std::string& address, bool receiver)
{
    if (receiver) return dbus::connectToBus(address, {kMatchRule});
    return dbus::connectToBus(address, {});
}

// Text that a D-Bus string can carry.
bool fitsWire(std::string_view text)
{
    // The size and NUL checks come first; with no NUL in `text`, the copy's c_str() ends exactly
    // where `text` ends, which the validator needs.
    if (text.size() > DistributedNotificationCenter::kMaxStringBytes) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    std::string copy(text);
    Error error;
    return dbus_validate_utf8(copy.c_str(), error.get());
}

// Held by shared_ptr so that a block already queued keeps it alive after removal; `removed` is
// atomic because it is set under `mutex` but read on the delivery queue without it.
struct Observer {
    DistributedNotificationCenter::Token token = 0;
    std::string name;
    DistributedNotificationCenter::Callback callback;
    dispatch::QueueRef queue;
    std::atomic<bool> removed{false};
};

}  // namespace

struct DistributedNotificationCenter::Impl {
    // A nonblocking eventfd that may fail and stay -1; the reader then falls back to polling at
    // most every 200 ms.
    explicit Impl(std::string a) : address(std::move(a)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        dbus::prepareLibrary();
    }

    const std::string address;

    // Posting: one connection, used under its own lock.
    std::mutex postMutex;
    Connection postConnection;
    // Starts at the clock's epoch, so the first post connects at once.
    Clock::time_point nextPostAttempt{};

    // Observing: a reader thread owns a second connection; the rest is guarded by `mutex`.
    std::mutex mutex;
    // Notified after every connection attempt by the reader; addObserver waits on it, comparing
    // against `attempts`.
    std::condition_variable attempted;
    std::vector<std::shared_ptr<Observer>> observers;
    Token nextToken = 1;
    std::thread reader;
    const int wakeFd;
    bool stopping = false;
    bool receiving = false;   // the reader has a live, subscribed connection
    std::uint64_t attempts = 0;
    Clock::time_point nextReceiveAttempt{};

    DBusConnection* postConnectionLocked();
    bool send(DBusConnection* connection, DBusMessage* message);
    void wake();
    void readerLoop();
    void handle(DBusMessage* message);
    void deliver(DistributedNotification notification);
};

// Called with postMutex held. A zero-timeout read_write lets the library notice a closed bus, and
// popping drops any incoming messages. A dead connection is reset, and no new one is tried until
// nextPostAttempt: a failure at time t makes every post before t+3 s answer nullptr.
DBusConnection* DistributedNotificationCenter::Impl::postConnectionLocked()
{
    if (postConnection) {
        // Take in whatever arrived (and learn of a bus that went away) before using it.
        dbus_connection_read_write(postConnection.get(), 0);
        while (Message m{dbus_connection_pop_message(postConnection.get())}) {
        }
        if (dbus_connection_get_is_connected(postConnection.get())) return postConnection.get();
        postConnection.reset();
    }
    if (Clock::now() < nextPostAttempt) return nullptr;
    postConnection = connectToBus(address, false);
    if (!postConnection) nextPostAttempt = Clock::now() + kRetryInterval;
    return postConnection.get();
}

// Queues the message, then flushes until the queue is empty, the bus is gone or the deadline
// passes; for example, after 400 ms of a 1000 ms budget the next wait is 600 ms. Answers true only
// when connected with nothing left to send.
bool DistributedNotificationCenter::Impl::send(DBusConnection* connection, DBusMessage* message)
{
    if (!dbus_connection_send(connection, message, nullptr)) return false;
    auto deadline = Clock::now() + kSendTimeout;
    while (dbus_connection_has_messages_to_send(connection) && dbus_connection_get_is_connected(connection)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        dbus_connection_read_write(connection, static_cast<int>(left));
    }
    // This connection subscribes to nothing; whatever was addressed to it is dropped.
    while (Message m{dbus_connection_pop_message(connection)}) {
    }
    return dbus_connection_get_is_connected(connection) && !dbus_connection_has_messages_to_send(connection);
}

// Adds to the eventfd counter so the reader's poll returns; the reader reads it back to reset it,
// so a failed write on an already nonzero counter still wakes it.
void DistributedNotificationCenter::Impl::wake()
{
    if (wakeFd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// Each pass decides under `mutex` whether to connect, then connects without the lock, because
// connecting can block and addObserver and deliver need the lock meanwhile.
void DistributedNotificationCenter::Impl::readerLoop()
{
    pthread_setname_np(pthread_self(), "korvane-dbus");
    Connection connection;
    while (true) {
        bool connectNow = false;
        int timeoutMs = -1;
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
            if (!connection) {
                auto now = Clock::now();
                if (now >= nextReceiveAttempt) {
                    connectNow = true;
                } else {
                    // The cast truncates, so one millisecond is added to wake no earlier than
                    // nextReceiveAttempt; 2999.6 ms left gives 3000.
                    timeoutMs = static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(nextReceiveAttempt - now).count() + 1);
                }
            }
        }
        if (connectNow) {
            connection = connectToBus(address, true);
            std::lock_guard lock(mutex);
            receiving = connection != nullptr;
            ++attempts;
            if (!connection) nextReceiveAttempt = Clock::now() + kRetryInterval;
            attempted.notify_all();
            // Loops straight back so a fresh connection is read before any poll.
            continue;
        }

        if (connection) {
            // Read what has arrived and handle every complete message, including those that came
            // in while the connection was being set up.
            dbus_connection_read_write(connection.get(), 0);
            while (Message m{dbus_connection_pop_message(connection.get())}) handle(m.get());
            // Messages are handled without `mutex`; deliver takes it itself. A lost bus is retried
            // after kRetryInterval.
            if (!dbus_connection_get_is_connected(connection.get())) {
                connection.reset();
                std::lock_guard lock(mutex);
                receiving = false;
                nextReceiveAttempt = Clock::now() + kRetryInterval;
                continue;
            }
        }

        // A negative descriptor in fds[1] is ignored by poll, so without a connection only the
        // eventfd and the retry timeout wake the loop.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
        int fd = -1;
        if (connection && dbus_connection_get_unix_fd(connection.get(), &fd)) fds[1].fd = fd;
        if (wakeFd < 0) timeoutMs = timeoutMs < 0 ? 200 : std::min(timeoutMs, 200);
        // Only the eventfd is drained here; data on the bus descriptor is read by read_write on
        // the next pass.
        if (::poll(fds, 2, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
        }
    }
}

void DistributedNotificationCenter::Impl::handle(DBusMessage* message)
{
    // The signature is checked before iterating, so each get_basic reads the type it expects.
    if (!dbus_message_is_signal(message, kInterface, kMember) || !dbus_message_has_path(message, kPath)) return;
    const bool withUserInfo = dbus_message_has_signature(message, "ssay");
    if (!withUserInfo && !dbus_message_has_signature(message, "ss")) return;

    DBusMessageIter it;
    dbus_message_iter_init(message, &it);
    const char* name = nullptr;
    const char* object = nullptr;
    dbus_message_iter_get_basic(&it, &name);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &object);
    // Bounded at one past the limit, so an overlong string is detected without scanning it all; an
    // empty name is refused, an empty object is allowed.
    std::size_t nameLength = ::strnlen(name, kMaxStringBytes + 1);
    std::size_t objectLength = ::strnlen(object, kMaxStringBytes + 1);
    if (nameLength == 0 || nameLength > kMaxStringBytes || objectLength > kMaxStringBytes) return;

    DistributedNotification notification{std::string(name, nameLength), std::string(object, objectLength), {}};
    if (withUserInfo) {
        dbus_message_iter_next(&it);
        DBusMessageIter bytesIt;
        dbus_message_iter_recurse(&it, &bytesIt);
        const unsigned char* bytes = nullptr;
        int length = 0;
        dbus_message_iter_get_fixed_array(&bytesIt, &bytes, &length);
        // A zero-length array leaves userInfo null, the same as a two-string body.
        if (length < 0 || static_cast<std::size_t>(length) > kMaxUserInfoBytes) return;
        if (length > 0) {
            // User information that does not decode drops the whole notification.
            auto userInfo = decodePlist(
                std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
                kMaxUserInfoBytes);
            if (!userInfo) return;
            notification.userInfo = std::move(*userInfo);
        }
    }
    deliver(std::move(notification));
}

// Matching observers are copied under the lock and dispatched outside it; an empty observer name
// matches every notification, and all blocks share one copy of it.
void DistributedNotificationCenter::Impl::deliver(DistributedNotification notification)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex);
        for (const auto& o : observers) {
            if (o->name.empty() || o->name == notification.name) targets.push_back(o);
        }
    }
    if (targets.empty()) return;
    auto shared = std::make_shared<const DistributedNotification>(std::move(notification));
    for (const auto& observer : targets) {
        observer->queue->async([observer, shared] {
            // Checked when the block runs, so removeObserver after queueing suppresses the
            // callback.
            if (!observer->removed.load()) observer->callback(*shared);
        });
    }
}

DistributedNotificationCenter& DistributedNotificationCenter::forSystemBus()
{
    // Kept until exit, like the queues it delivers to.
    static auto* center = new DistributedNotificationCenter(Bus::System);
    return *center;
}

DistributedNotificationCenter& DistributedNotificationCenter::forSessionBus()
{
    static auto* center = new DistributedNotificationCenter(Bus::Session);
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(Bus bus)
    : DistributedNotificationCenter(bus == Bus::System ? kvn::bus::systemBusAddress() : kvn::bus::sessionBusAddress())
{
}

DistributedNotificationCenter::DistributedNotificationCenter(std::string address)
    : impl_(std::make_unique<Impl>(std::move(address)))
{
}

// `stopping` is set under the lock so both the reader and a waiting addObserver end; the join
// comes before closing wakeFd because the reader polls it.
DistributedNotificationCenter::~DistributedNotificationCenter()
{
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Deliveries already queued for the observers are skipped, as after removeObserver.
        for (const auto& observer : impl_->observers) observer->removed = true;
        impl_->observers.clear();
    }
    impl_->wake();
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

const std::string& DistributedNotificationCenter::address() const
{
    return impl_->address;
}

// All validation and message building happen before postMutex is taken, so the lock covers only
// connection use.
bool DistributedNotificationCenter::post(std::string_view name, std::string_view object, const Value& userInfo)
{
    if (name.empty() || !fitsWire(name) || !fitsWire(object)) return false;
    std::string encoded;
    if (!userInfo.isNull()) {
        auto plist = encodePlist(userInfo, PlistFormat::Binary);
        if (!plist || plist->size() > kMaxUserInfoBytes) return false;
        encoded = std::move(*plist);
    }
    if (impl_->address.empty()) return false;

    Message message(dbus_message_new_signal(kPath, kInterface, kMember));
    if (!message) return false;
    std::string nameText(name);
    std::string objectText(object);
    const char* namePtr = nameText.c_str();
    const char* objectPtr = objectText.c_str();
    if (!dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &namePtr, DBUS_TYPE_STRING, &objectPtr,
            DBUS_TYPE_INVALID)) {
        return false;
    }
    if (!encoded.empty()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(encoded.data());
        int length = static_cast<int>(encoded.size());
        if (!dbus_message_append_args(message.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes, length,
                DBUS_TYPE_INVALID)) {
            return false;
        }
    }

    std::lock_guard lock(impl_->postMutex);
    DBusConnection* connection = impl_->postConnectionLocked();
    if (!connection) return false;
    if (impl_->send(connection, message.get())) return true;
    // A send that timed out on a live connection keeps that connection for the next post.
    if (!dbus_connection_get_is_connected(connection)) impl_->postConnection.reset();  // next post reconnects
    return false;
}

// Tokens come from a counter starting at 1, so 0 is never issued. The observer is registered
// before any bus work, and the reader thread is started on the first observation of a centre with
// an address; capturing `d` by reference holds because the destructor joins the thread.
DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(std::string name, Callback callback,
    dispatch::QueueRef queue)
{
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->callback = std::move(callback);
    observer->queue = queue ? std::move(queue) : dispatch::mainQueue();

    Impl& d = *impl_;
    std::unique_lock lock(d.mutex);
    observer->token = d.nextToken++;
    d.observers.push_back(observer);
    if (d.address.empty() || d.stopping) return observer->token;
    if (!d.reader.joinable()) d.reader = std::thread([&d] { d.readerLoop(); });
    // Waits only when not receiving and outside the retry window, for at most 3 × kCallTimeoutMs;
    // within the window it returns at once.
    if (!d.receiving && Clock::now() >= d.nextReceiveAttempt) {
        // Wait for the reader's next attempt, so that what is posted from now on is received.
        std::uint64_t target = d.attempts + 1;
        d.wake();
        d.attempted.wait_for(lock, std::chrono::milliseconds(3 * kCallTimeoutMs),
            [&] { return d.attempts >= target || d.stopping; });
    }
    return observer->token;
}

// An unknown token is ignored; `removed` is set before erasing so queued blocks skip the callback.
void DistributedNotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(impl_->mutex);
    auto& list = impl_->observers;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& o) { return o->token == token; });
    if (it == list.end()) return;
    (*it)->removed = true;
    list.erase(it);
}

}  // namespace kvn
