#include "Platform/XPC/Listener.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/ConnectionInternals.h"
#include "Platform/XPC/PeerVetting.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kvn::xpc {

std::string serviceSocketPath(const std::string& serviceName)
{
    return kvn::rootPath("/run/korvane/" + serviceName);
}

// ---------------------------------------------------------------------------------------------

struct Listener::Impl {
    explicit Impl(asio::local::stream_protocol::acceptor a) : acceptor(std::move(a)) {}
    asio::local::stream_protocol::acceptor acceptor;
    std::string path;
    dispatch::QueueRef queue = dispatch::makeSerialQueue("com.dunmere.korvane.xpc.listener");
    std::mutex mutex;
    std::function<bool(const ConnectionRef&)> delegate;
    std::function<PeerRequirement()> requirement;
    bool resumed = false;
    bool acceptFailing = false;  // I/O thread only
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
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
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

void acceptNext(const std::shared_ptr<Listener::Impl>& impl);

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
    asio::post(ioContext(), [impl = impl_] { acceptNext(impl); });
}

namespace {

// Asks the delegate, on the listener's queue, about a connection whose admission is settled.
void decide(const std::shared_ptr<Listener::Impl>& impl, const ConnectionRef& connection)
{
    impl->queue->async([impl, connection] {
        std::function<bool(const ConnectionRef&)> delegate;
        {
            std::lock_guard lock(impl->mutex);
            delegate = impl->delegate;
        }
        if (!delegate || !delegate(connection)) {
            Io::close(connection, false);
        }
    });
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
            connection->internals().admission = std::move(admission);
            decide(impl, connection);
            asio::post(ioContext(), [race] { race->deadline.cancel(); });
        });
    if (!refusedAtOnce.empty()) {
        race->settled.store(true);
        connection->internals().admission = PeerAdmission{false, std::move(refusedAtOnce)};
        return decide(impl, connection);
    }
    race->deadline.async_wait([impl, connection, race](const std::error_code&) {
        if (race->settled.exchange(true)) return;
        connection->internals().admission = PeerAdmission{false, "it could not be looked at within " +
            std::to_string(PeerVetting::kDeadline.count() / 1000) + " s"};
        decide(impl, connection);
    });
}

void acceptNext(const std::shared_ptr<Listener::Impl>& impl)
{
    impl->acceptor.async_accept([impl](const std::error_code& ec, Socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            impl->acceptFailing = false;
            auto connImpl = std::make_unique<Connection::Impl>(std::move(socket));
            Io::readPeerCredentials(*connImpl, true);
            connImpl->quota = connectionQuota().take(connImpl->pid, connImpl->uid);
            if (!connImpl->quota) {
                std::error_code ignored;
                connImpl->socket.close(ignored);
                return acceptNext(impl);
            }
            connImpl->peerMaxMessage = kClientMaxMessage;
            connImpl->budgeted = true;
            auto connection = std::make_shared<Connection>(std::move(connImpl));
            // Its first call is read while the peer is looked at, and served once it is admitted.
            Io::hold(connection);
            admit(impl, connection);
        } else {
            // Out of descriptors, say: try again in a moment instead of spinning, without holding up
            // the other connections' traffic on this thread. Said once until a client is accepted again.
            if (!std::exchange(impl->acceptFailing, true)) {
                const bool noDescriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
                KVN_LOG("Cannot accept clients on {}: {}", impl->path, noDescriptors ? "out of descriptors" : ec.message());
            }
            auto timer = std::make_shared<asio::steady_timer>(ioContext(), std::chrono::milliseconds(50));
            timer->async_wait([impl, timer](const std::error_code&) { acceptNext(impl); });
            return;
        }
        acceptNext(impl);
    });
}

}  // namespace

}  // namespace kvn::xpc
