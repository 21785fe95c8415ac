#include "Platform/XPC/Listener.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/ConnectionInternals.h"
#include "Platform/XPC/PeerVetting.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kvn::xpc {

namespace {
constexpr int kListenBacklog = 64;
}  // namespace

std::string serviceSocketPath(const std::string& serviceName)
{
    return kvn::rootPath("/run/korvane/" + serviceName);
}

// ---------------------------------------------------------------------------------------------

// A connection taken from the socket's queue, waiting for its turn to be set up.
struct Arrival {
    int fd = -1;
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    std::uint64_t order = 0;
};

namespace {
// Numbers the connections of all listeners in the order they are accepted.
std::atomic<std::uint64_t> acceptedSoFar{0};
}  // namespace

struct Listener::Impl {
    explicit Impl(asio::local::stream_protocol::acceptor a) : acceptor(std::move(a)) {}
    ~Impl()
    {
        for (auto& [uid, waiting] : arrivals) {
            for (const Arrival& a : waiting) ::close(a.fd);
        }
    }
    asio::local::stream_protocol::acceptor acceptor;
    std::string path;
    dispatch::QueueRef queue = dispatch::makeSerialQueue("com.dunmere.korvane.xpc.listener");
    std::mutex mutex;
    std::function<bool(const ConnectionRef&)> delegate;
    std::function<PeerRequirement()> requirement;
    bool resumed = false;
    std::thread accepting;
    OwnedFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once the listener goes

    // Connections accepted and waiting to be set up, by user, under `mutex`. Users take turns, so that
    // a user who connects a thousand times a second keeps nobody else's connection waiting behind
    // hers; she may have at most kMaxWaitingPerUser waiting, and her further connections are closed at
    // once, at the cost of an accept.
    static constexpr std::size_t kMaxWaitingPerUser = 1024;
    std::unordered_map<uid_t, std::deque<Arrival>> arrivals;
    std::deque<uid_t> turns;
    bool settingUp = false;  // a turn is posted to the I/O thread
};

std::shared_ptr<Listener> Listener::create(const std::string& serviceName, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::shared_ptr<Listener> {
        if (error) *error = why;
        return nullptr;
    };
    std::string path = serviceSocketPath(serviceName);
    if (!fitsSocketAddress(path)) return fail(tooLongForSocket(path));
    if (!kvn::ensureDirectory(kvn::parentFolder(path))) return fail(kvn::parentFolder(path) + ": unusable folder");

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return fail(path + ": exists and is not a socket");
        Socket probe(ioContext());
        std::error_code ec;
        probe.connect(asio::local::stream_protocol::endpoint(path), ec);
        if (!ec) return fail(path + ": another instance is already listening");
        ::unlink(path.c_str());
    }

    asio::local::stream_protocol::acceptor acceptor(ioContext());
    std::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path), ec);
    // A short queue: connections are taken off it as fast as they come (acceptLoop), and under a flood
    // what waits in it waits for all that is ahead of it, an admitted client's connection too.
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) return fail(path + ": " + ec.message());
    // Connections take these from the listener as they are made, so that the writer of what a client
    // sends before it is accepted is named too.
    Io::nameSenders(acceptor.native_handle());
    // Any local process may connect; admission decides who stays.
    ::chmod(path.c_str(), 0666);

    auto impl = std::make_shared<Impl>(std::move(acceptor));
    impl->path = path;
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener()
{
    if (impl_->accepting.joinable()) {
        const std::uint64_t one = 1;
        if (::write(impl_->stop.get(), &one, sizeof one) < 0) {
            // An eventfd takes a write unless its count would overflow: it never fails here.
        }
        impl_->accepting.join();
    }
    auto close = [impl = impl_] {
        std::error_code ec;
        impl->acceptor.close(ec);
        ::unlink(impl->path.c_str());
    };
    if (ioContext().get_executor().running_in_this_thread()) {
        close();
        return;
    }
    // The socket is gone when the listener is: a new one may bind the same path at once.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(ioContext(), [close, closed] {
        close();
        closed->set_value();
    });
    done.wait();
}

void Listener::setDelegate(std::function<bool(const ConnectionRef&)> shouldAcceptNewConnection)
{
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(shouldAcceptNewConnection);
}

void Listener::setPeerRequirement(std::function<PeerRequirement()> requirement)
{
    std::lock_guard lock(impl_->mutex);
    impl_->requirement = std::move(requirement);
}

const std::string& Listener::socketPath() const
{
    return impl_->path;
}

namespace {

void acceptLoop(const std::shared_ptr<Listener::Impl>& impl);

// How many connections each process and each user holds on this program's services, bounded so that
// no client can take every descriptor and lock the others out. Refusals are logged at the bounded rate
// of every refusal (logRefusal), however often the count dips and climbs again.
class ConnectionQuota {
public:
    static constexpr int kPerProcess = 256;
    static constexpr int kPerUser = 1024;

    // A ticket that holds the connection's place until it is released, or nullptr when the peer's
    // process or user already holds the most it may.
    std::shared_ptr<void> take(pid_t pid, uid_t uid)
    {
        std::unique_lock lock(mutex_);
        int& ofProcess = perProcess_[pid];
        int& ofUser = perUser_[uid];
        const bool processFull = ofProcess >= kPerProcess, userFull = ofUser >= kPerUser;
        if (processFull || userFull) {
            const int held = processFull ? ofProcess : ofUser;
            forget(pid, uid);
            lock.unlock();
            if (processFull) {
                KVN_LOG_REFUSAL(uid, "Refused a client (pid {}, uid {}): it holds {} connections, the most one "
                    "process may", pid, uid, held);
            } else {
                KVN_LOG_REFUSAL(uid, "Refused a client (pid {}, uid {}): its user holds {} connections, the most "
                    "one user may", pid, uid, held);
            }
            return nullptr;
        }
        ++ofProcess;
        ++ofUser;
        return std::shared_ptr<void>(new char, [this, pid, uid](void* held) {
            delete static_cast<char*>(held);
            release(pid, uid);
        });
    }

private:
    void release(pid_t pid, uid_t uid)
    {
        std::lock_guard lock(mutex_);
        --perProcess_[pid];
        --perUser_[uid];
        forget(pid, uid);
    }
    void forget(pid_t pid, uid_t uid)
    {
        if (perProcess_[pid] == 0) perProcess_.erase(pid);
        if (perUser_[uid] == 0) perUser_.erase(uid);
    }

    std::mutex mutex_;
    std::unordered_map<pid_t, int> perProcess_;
    std::unordered_map<uid_t, int> perUser_;
};

ConnectionQuota& connectionQuota()
{
    static ConnectionQuota* quota = new ConnectionQuota;  // kept until exit: tickets may outlive statics
    return *quota;
}

}  // namespace

void Listener::resume()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed) return;
        impl_->resumed = true;
    }
    impl_->accepting = std::thread([impl = impl_] { acceptLoop(impl); });
}

namespace {

// Asks the delegate about a connection whose admission is settled: on the listener's queue for a peer
// that passed its look (or where no look is required), at once on the calling thread for one refused,
// so that a flood of refused peers never queues ahead of an admitted one.
void decide(const std::shared_ptr<Listener::Impl>& impl, const ConnectionRef& connection, bool refused = false)
{
    auto ask = [impl, connection] {
        std::function<bool(const ConnectionRef&)> delegate;
        {
            std::lock_guard lock(impl->mutex);
            delegate = impl->delegate;
        }
        if (!delegate || !delegate(connection)) {
            Io::close(connection, false);
        }
    };
    if (refused) return ask();
    impl->queue->async(std::move(ask));
}

// Whichever comes first settles an admission: the look's verdict or its deadline.
struct AdmissionRace {
    explicit AdmissionRace(std::chrono::milliseconds wait) : deadline(ioContext(), wait) {}
    std::atomic<bool> settled{false};
    asio::steady_timer deadline;  // I/O thread only
};

// Looks at the peer of a new connection on a vetting thread, bounded in time, then asks the delegate.
// On the I/O thread.
void admit(const std::shared_ptr<Listener::Impl>& impl, const ConnectionRef& connection)
{
    std::function<PeerRequirement()> requirement;
    {
        std::lock_guard lock(impl->mutex);
        requirement = impl->requirement;
    }
    if (!requirement) return decide(impl, connection);

    auto race = std::make_shared<AdmissionRace>(PeerVetting::kDeadline);
    std::string refusedAtOnce = PeerVetting::shared().submit(connection->peerPid(), connection->peerUid(),
        PeerVetting::Clock::now() + PeerVetting::kDeadline, [impl, connection, race, requirement] {
            PeerAdmission admission = connection->admitPeer(requirement());
            if (race->settled.exchange(true)) return;  // too late: it was refused meanwhile
            asio::post(ioContext(), [race] { race->deadline.cancel(); });
            const bool refused = !admission.admitted;
            connection->internals().admission = std::move(admission);
            decide(impl, connection, refused);
        });
    if (!refusedAtOnce.empty()) {
        race->settled.store(true);
        connection->internals().admission = PeerAdmission{false, std::move(refusedAtOnce)};
        return decide(impl, connection, true);
    }
    race->deadline.async_wait([impl, connection, race](const std::error_code&) {
        if (race->settled.exchange(true)) return;
        connection->internals().admission = PeerAdmission{false, "it could not be looked at within " +
            std::to_string(PeerVetting::kDeadline.count() / 1000) + " s"};
        decide(impl, connection, true);
    });
}

// On the I/O thread: sets up one accepted connection and has its peer looked at.
void setUp(const std::shared_ptr<Listener::Impl>& impl, const Arrival& arrival)
{
    Socket socket(ioContext());
    std::error_code ec;
    socket.assign(asio::local::stream_protocol(), arrival.fd, ec);
    if (ec) {
        ::close(arrival.fd);
        return;
    }
    auto connImpl = std::make_unique<Connection::Impl>(std::move(socket));
    Io::readPeerCredentials(*connImpl, true);
    connImpl->quota = connectionQuota().take(connImpl->pid, connImpl->uid);
    if (!connImpl->quota) {
        std::error_code ignored;
        connImpl->socket.close(ignored);
        return;
    }
    connImpl->peerMaxMessage = kClientMaxMessage;
    connImpl->budgeted = true;
    connImpl->arrival = arrival.order;
    auto connection = std::make_shared<Connection>(std::move(connImpl));
    // Its first call is read while the peer is looked at, and served once it is admitted.
    Io::hold(connection);
    admit(impl, connection);
}

// On the I/O thread: sets up waiting connections, one user's at a time in turn, a bounded number
// before the thread's other work gets its turn.
void setUpWaiting(const std::shared_ptr<Listener::Impl>& impl)
{
    constexpr int kAtOnce = 32;
    for (int i = 0; i < kAtOnce; ++i) {
        Arrival arrival;
        {
            std::lock_guard lock(impl->mutex);
            if (impl->turns.empty()) {
                impl->settingUp = false;
                return;
            }
            const uid_t uid = impl->turns.front();
            impl->turns.pop_front();
            auto& waiting = impl->arrivals[uid];
            arrival = waiting.front();
            waiting.pop_front();
            if (waiting.empty()) {
                impl->arrivals.erase(uid);
            } else {
                impl->turns.push_back(uid);
            }
        }
        setUp(impl, arrival);
    }
    asio::post(ioContext(), [impl] { setUpWaiting(impl); });
}

// Queues an accepted connection for its turn; false when its user already has the most waiting.
bool queueArrival(const std::shared_ptr<Listener::Impl>& impl, const Arrival& arrival)
{
    std::lock_guard lock(impl->mutex);
    auto& waiting = impl->arrivals[arrival.uid];
    if (waiting.size() >= Listener::Impl::kMaxWaitingPerUser) return false;
    if (waiting.empty()) impl->turns.push_back(arrival.uid);
    waiting.push_back(arrival);
    if (!std::exchange(impl->settingUp, true)) asio::post(ioContext(), [impl] { setUpWaiting(impl); });
    return true;
}

// The listener's own thread: takes connections off the socket's queue as fast as they come, so that
// the queue never fills and an admitted client's connect never waits behind a flood, and hands them on
// to be set up in turns by user.
void acceptLoop(const std::shared_ptr<Listener::Impl>& impl)
{
    const int fd = impl->acceptor.native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool failing = false;
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {impl->stop.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents) return;
        for (int i = 0; i < 1024; ++i) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
                // Out of descriptors, say: try again in a moment instead of spinning. Said once until a
                // client is accepted again.
                if (!std::exchange(failing, true)) {
                    const bool noDescriptors = errno == EMFILE || errno == ENFILE;
                    KVN_LOG("Cannot accept clients on {}: {}", impl->path, noDescriptors ? "out of descriptors" : std::strerror(errno));
                }
                ::poll(&p[1], 1, 50);
                break;
            }
            failing = false;
            struct ucred cred {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
            socklen_t length = sizeof cred;
            ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &length);
            if (!queueArrival(impl, Arrival{client, cred.pid, cred.uid, acceptedSoFar.fetch_add(1) + 1})) {
                ::close(client);
                KVN_LOG_REFUSAL(cred.uid, "Refused a client (pid {}, uid {}): its user has {} connections waiting to be "
                    "looked at, the most one user may", cred.pid, cred.uid, Listener::Impl::kMaxWaitingPerUser);
            }
        }
    }
}

}  // namespace

}  // namespace kvn::xpc
