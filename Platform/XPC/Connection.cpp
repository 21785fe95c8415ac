#include "Platform/XPC/Connection.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/Wire.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace xpc {

namespace {

using Socket = asio::local::stream_protocol::socket;

// One thread does every connection's socket work; the calls themselves run on dispatch queues.
struct IoRuntime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};

asio::io_context& ioContext()
{
    static IoRuntime* rt = new IoRuntime;  // kept until exit
    return rt->io;
}

constexpr int kMaxCallsInProgress = 8;            // per peer, before its messages wait in the socket
constexpr std::size_t kDefaultMaxQueued = 4u << 20;  // outgoing bytes per peer

std::atomic<std::uint64_t> connectionCounter{0};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct PendingReply {
    std::vector<ArgSpec> specs;
    std::function<void(kvn::ValueArray)> callback;
};

struct Reply::State {
    std::weak_ptr<Connection> connection;
    std::int64_t seq = 0;
    const Method* method = nullptr;
    std::atomic<bool> sent{false};
};

Reply Reply::make(std::weak_ptr<Connection> connection, std::int64_t seq, const Method* method)
{
    Reply r;
    r.state_ = std::make_shared<State>();
    r.state_->connection = std::move(connection);
    r.state_->seq = seq;
    r.state_->method = method;
    return r;
}

struct Connection::Impl {
    explicit Impl(Socket s) : socket(std::move(s)) {}

    Socket socket;  // used on the I/O thread only
    dispatch::QueueRef queue =
        dispatch::makeSerialQueue("com.dunmere.korvane.xpc.connection." + std::to_string(++connectionCounter));
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    int pidfd = -1;
    std::size_t peerMaxMessage = kServiceMaxMessage;

    mutable std::mutex mutex;
    const Interface* exported = nullptr;
    const Interface* remote = nullptr;
    std::function<void(IncomingCall&)> handler;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    std::size_t maxIncoming = kServiceMaxMessage;
    std::size_t maxQueued = kDefaultMaxQueued;
    bool resumed = false;
    bool closed = false;
    std::deque<std::string> outgoing;
    std::size_t queuedBytes = 0;
    bool writing = false;
    std::int64_t nextSeq = 1;
    std::map<std::int64_t, PendingReply> pending;
    bool loggedMisfit = false;  // a call of ours that did not fit the remote interface was logged

    // Reading state, I/O thread only.
    std::uint8_t header[kFrameHeaderSize] = {};
    std::string body;
    bool readPaused = false;
    std::atomic<int> callsInProgress{0};

    ~Impl()
    {
        if (pidfd >= 0) ::close(pidfd);
    }
};

namespace {

// Work on a connection from the I/O thread; each holds the connection alive while it runs.
struct Io {
    static void readHeader(const ConnectionRef& c)
    {
        auto& impl = c->internals();
        asio::async_read(impl.socket, asio::buffer(impl.header), [c](const std::error_code& ec, std::size_t) {
            if (ec) return closeOnIo(c);
            auto& im = c->internals();
            auto n = frameLength(im.header, im.maxIncoming);
            if (!n) {
                KVN_LOG("Closing connection of pid {}: bad frame length", im.pid);
                return closeOnIo(c);
            }
            im.body.resize(*n);
            asio::async_read(im.socket, asio::buffer(im.body), [c](const std::error_code& ec2, std::size_t) {
                if (ec2) return closeOnIo(c);
                if (!handleBody(c)) return closeOnIo(c);
                auto& i2 = c->internals();
                i2.body.clear();
                i2.body.shrink_to_fit();
                if (i2.callsInProgress.load() >= kMaxCallsInProgress) {
                    i2.readPaused = true;
                } else {
                    readHeader(c);
                }
            });
        });
    }

    static std::shared_ptr<void> inProgressToken(const ConnectionRef& c)
    {
        c->internals().callsInProgress.fetch_add(1);
        std::weak_ptr<Connection> weak = c;
        return std::shared_ptr<void>(new char, [weak](char* p) {
            delete p;
            auto self = weak.lock();
            if (!self) return;
            if (self->internals().callsInProgress.fetch_sub(1) == kMaxCallsInProgress) {
                asio::post(ioContext(), [self] {
                    auto& im = self->internals();
                    if (im.readPaused) {
                        im.readPaused = false;
                        std::lock_guard lock(im.mutex);
                        if (!im.closed) readHeader(self);
                    }
                });
            }
        });
    }

    // Answers false when the frame is bad and the connection must close.
    static bool handleBody(const ConnectionRef& c)
    {
        auto& impl = c->internals();
        auto message = decodeMessage(impl.body, impl.maxIncoming);
        if (!message) {
            KVN_LOG("Closing connection of pid {}: malformed message", impl.pid);
            return false;
        }
        std::unique_lock lock(impl.mutex);
        if (impl.closed) return true;
        if (message->kind == Message::Kind::Reply) {
            auto it = impl.pending.find(*message->seq);
            if (it == impl.pending.end()) {
                KVN_LOG("Dropped a reply with unknown sequence {} from pid {}", *message->seq, impl.pid);
                return true;
            }
            PendingReply pending = std::move(it->second);
            impl.pending.erase(it);
            lock.unlock();
            if (!Interface::fits(pending.specs, message->args)) {
                KVN_LOG("Dropped a reply whose arguments do not fit, from pid {}", impl.pid);
                return true;
            }
            impl.queue->async([cb = std::move(pending.callback), args = std::move(message->args)]() mutable {
                cb(std::move(args));
            });
            return true;
        }

        const Method* method = impl.exported ? impl.exported->find(message->selector) : nullptr;
        if (!method) {
            KVN_LOG("Dropped a call of unknown selector \"{}\" from pid {}", message->selector.substr(0, 100), impl.pid);
            return true;
        }
        if (method->hasReply != message->seq.has_value() || !Interface::fits(method->args, message->args)) {
            KVN_LOG("Dropped a call of {} whose arguments do not fit, from pid {}", method->selector, impl.pid);
            return true;
        }
        auto handler = impl.handler;
        lock.unlock();
        if (!handler) return true;

        IncomingCall call;
        call.method = method;
        call.args = std::move(message->args);
        if (method->hasReply) call.reply = Reply::make(c, *message->seq, method);
        call.inProgress = inProgressToken(c);
        impl.queue->async([handler = std::move(handler), call = std::move(call)]() mutable { handler(call); });
        return true;
    }

    static void writeNext(const ConnectionRef& c)
    {
        auto& impl = c->internals();
        std::lock_guard lock(impl.mutex);
        if (impl.closed || impl.outgoing.empty()) {
            impl.writing = false;
            return;
        }
        // Elements of a deque stay in place while others are appended, so the buffer stays valid.
        asio::async_write(impl.socket, asio::buffer(impl.outgoing.front()), [c](const std::error_code& ec, std::size_t) {
            if (ec) return closeOnIo(c);
            {
                auto& im = c->internals();
                std::lock_guard l(im.mutex);
                if (!im.outgoing.empty()) {
                    im.queuedBytes -= im.outgoing.front().size();
                    im.outgoing.pop_front();
                }
            }
            writeNext(c);
        });
    }

    static void closeOnIo(const ConnectionRef& c, bool runHandlers = true)
    {
        auto& impl = c->internals();
        std::function<void()> invalidation;
        {
            std::lock_guard lock(impl.mutex);
            if (impl.closed) return;
            impl.closed = true;
            impl.outgoing.clear();
            impl.queuedBytes = 0;
            impl.pending.clear();
            invalidation = std::move(impl.invalidationHandler);
            impl.invalidationHandler = nullptr;
            impl.interruptionHandler = nullptr;
        }
        std::error_code ec;
        impl.socket.shutdown(Socket::shutdown_both, ec);
        impl.socket.close(ec);
        // The handler runs after every call already delivered; then the exported object goes, which
        // breaks the cycle between the connection and the object it exports.
        impl.queue->async([c, invalidation = std::move(invalidation), runHandlers] {
            if (runHandlers && invalidation) invalidation();
            std::lock_guard lock(c->internals().mutex);
            c->internals().handler = nullptr;
        });
    }

    static bool enqueue(const ConnectionRef& c, const Message& message)
    {
        auto& impl = c->internals();
        auto frame = encodeFrame(message, impl.peerMaxMessage);
        if (!frame) {
            KVN_LOG("Dropped an outgoing message that cannot be encoded within {} bytes", impl.peerMaxMessage);
            return false;
        }
        bool startWriting = false;
        {
            std::lock_guard lock(impl.mutex);
            if (impl.closed) return false;
            if (impl.queuedBytes + frame->size() > impl.maxQueued) {
                KVN_LOG("Closing connection of pid {}: it stopped reading", impl.pid);
                asio::post(ioContext(), [c] { closeOnIo(c); });
                return false;
            }
            impl.queuedBytes += frame->size();
            impl.outgoing.push_back(std::move(*frame));
            startWriting = !std::exchange(impl.writing, true);
        }
        if (startWriting) asio::post(ioContext(), [c] { writeNext(c); });
        return true;
    }

    static void readPeerCredentials(Connection::Impl& impl)
    {
        int fd = impl.socket.native_handle();
        struct ucred cred {};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            impl.pid = cred.pid;
            impl.uid = cred.uid;
        }
        int pidfd = -1;
        len = sizeof pidfd;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
            impl.pidfd = pidfd;
        }
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

void Reply::operator()(kvn::ValueArray args) const
{
    if (!state_ || state_->sent.exchange(true)) return;
    auto c = state_->connection.lock();
    if (!c) return;
    if (!Interface::fits(state_->method->replyArgs, args)) {
        KVN_LOG("Reply of {} does not fit its declared types; sent nothing", state_->method->selector);
        return;
    }
    Message m;
    m.kind = Message::Kind::Reply;
    m.seq = state_->seq;
    m.args = std::move(args);
    Io::enqueue(c, m);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

namespace {

// A Unix socket's path must fit its address, NUL included; a longer one cannot be bound or reached.
bool fitsSocketAddress(const std::string& path)
{
    return path.size() < sizeof(sockaddr_un::sun_path);
}

std::string tooLongForSocket(const std::string& path)
{
    return path + ": longer than a socket path may be (" + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
           " bytes); choose a shorter root";
}

}  // namespace

ConnectionRef Connection::connect(const std::string& socketPath, std::string* error)
{
    if (!fitsSocketAddress(socketPath)) {
        if (error) *error = tooLongForSocket(socketPath);
        return nullptr;
    }
    Socket socket(ioContext());
    std::error_code ec;
    socket.connect(asio::local::stream_protocol::endpoint(socketPath), ec);
    if (ec) {
        if (error) *error = socketPath + ": " + ec.message();
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(std::move(socket));
    Io::readPeerCredentials(*impl);
    impl->maxIncoming = kClientMaxMessage;
    impl->peerMaxMessage = kServiceMaxMessage;
    return std::make_shared<Connection>(std::move(impl));
}

void Connection::setExportedInterface(const Interface* interface)
{
    std::lock_guard lock(impl_->mutex);
    impl_->exported = interface;
}

void Connection::setExportedObject(std::function<void(IncomingCall&)> handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void Connection::setRemoteInterface(const Interface* interface)
{
    std::lock_guard lock(impl_->mutex);
    impl_->remote = interface;
}

void Connection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->interruptionHandler = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(impl_->mutex);
    impl_->invalidationHandler = std::move(handler);
}

void Connection::setLimits(std::size_t maxIncomingMessage, std::size_t maxQueuedOutgoing)
{
    std::lock_guard lock(impl_->mutex);
    impl_->maxIncoming = maxIncomingMessage;
    impl_->maxQueued = maxQueuedOutgoing;
}

void Connection::resume()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->resumed || impl_->closed) return;
        impl_->resumed = true;
    }
    asio::post(ioContext(), [c = shared_from_this()] { Io::readHeader(c); });
}

void Connection::invalidate()
{
    asio::post(ioContext(), [c = shared_from_this()] { Io::closeOnIo(c); });
}

bool Connection::isValid() const
{
    std::lock_guard lock(impl_->mutex);
    return !impl_->closed;
}

bool Connection::send(const std::string& selector, kvn::ValueArray args)
{
    const Method* method = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        method = impl_->remote ? impl_->remote->find(selector) : nullptr;
        if (!method || method->hasReply || !Interface::fits(method->args, args)) {
            // A fault of ours, not of the peer: said once per connection, so that a push repeated
            // on every pass does not fill the log.
            if (!impl_->loggedMisfit) {
                impl_->loggedMisfit = true;
                KVN_LOG("{} does not fit the peer's interface; not sent (further such calls are not logged)",
                    selector);
            }
            return false;
        }
    }
    Message m;
    m.selector = selector;
    m.args = std::move(args);
    return Io::enqueue(shared_from_this(), m);
}

bool Connection::sendWithReply(const std::string& selector, kvn::ValueArray args,
    std::function<void(kvn::ValueArray)> reply)
{
    Message m;
    {
        std::lock_guard lock(impl_->mutex);
        const Method* method = impl_->remote ? impl_->remote->find(selector) : nullptr;
        if (!method || !method->hasReply || !Interface::fits(method->args, args) || impl_->closed) return false;
        m.seq = impl_->nextSeq++;
        impl_->pending[*m.seq] = PendingReply{method->replyArgs, std::move(reply)};
    }
    m.selector = selector;
    m.args = std::move(args);
    return Io::enqueue(shared_from_this(), m);
}

dispatch::QueueRef Connection::queue() const
{
    return impl_->queue;
}

pid_t Connection::peerPid() const
{
    return impl_->pid;
}

uid_t Connection::peerUid() const
{
    return impl_->uid;
}

namespace {

// The pid that a process descriptor refers to, from its fdinfo.
pid_t pidOfPidfd(int pidfd)
{
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                return static_cast<pid_t>(std::stol(line.substr(4)));
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

bool processStillRuns(int pidfd)
{
    struct pollfd p {pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // a process descriptor turns readable when the process exits
}

}  // namespace

bool Connection::peerSatisfies(const PeerRequirement& requirement) const
{
    int pidfd = impl_->pidfd;
    int ownedPidfd = -1;
    if (pidfd < 0 && impl_->pid > 0) {
        // Kernels without the socket's own process descriptor: take one by pid, and accept it only if
        // the socket still names that pid afterwards.
        ownedPidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
        pidfd = ownedPidfd;
    }
    if (pidfd < 0) return false;
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0) ::close(fd);
        }
    } closer{ownedPidfd};

    pid_t pid = pidOfPidfd(pidfd);
    if (pid <= 0) return false;
    struct stat exe {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return false;
    // The pid named our peer while we looked only if the peer is still alive now.
    if (!processStillRuns(pidfd)) return false;
    if (!S_ISREG(exe.st_mode)) return false;
    if (!kvn::hasTrustedOwnership(exe.st_uid, exe.st_mode)) return false;
    for (const auto& path : requirement.executables) {
        struct stat named {};
        if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &named) != 0) continue;
        if (named.st_dev == exe.st_dev && named.st_ino == exe.st_ino) return true;
    }
    return false;
}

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
    bool resumed = false;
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
    // Any local process may connect; admission decides who stays.
    ::chmod(path.c_str(), 0666);

    auto impl = std::make_shared<Impl>(std::move(acceptor));
    impl->path = path;
    return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener()
{
    asio::post(ioContext(), [impl = impl_] {
        std::error_code ec;
        impl->acceptor.close(ec);
        ::unlink(impl->path.c_str());
    });
}

void Listener::setDelegate(std::function<bool(const ConnectionRef&)> shouldAcceptNewConnection)
{
    std::lock_guard lock(impl_->mutex);
    impl_->delegate = std::move(shouldAcceptNewConnection);
}

const std::string& Listener::socketPath() const
{
    return impl_->path;
}

namespace {

void acceptNext(const std::shared_ptr<Listener::Impl>& impl);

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

void acceptNext(const std::shared_ptr<Listener::Impl>& impl)
{
    impl->acceptor.async_accept([impl](const std::error_code& ec, Socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            auto connImpl = std::make_unique<Connection::Impl>(std::move(socket));
            Io::readPeerCredentials(*connImpl);
            connImpl->peerMaxMessage = kClientMaxMessage;
            auto connection = std::make_shared<Connection>(std::move(connImpl));
            impl->queue->async([impl, connection] {
                std::function<bool(const ConnectionRef&)> delegate;
                {
                    std::lock_guard lock(impl->mutex);
                    delegate = impl->delegate;
                }
                if (!delegate || !delegate(connection)) {
                    asio::post(ioContext(), [connection] { Io::closeOnIo(connection, false); });
                }
            });
        } else {
            // Out of descriptors, say: try again in a moment instead of spinning, without holding up
            // the other connections' traffic on this thread.
            auto timer = std::make_shared<asio::steady_timer>(ioContext(), std::chrono::milliseconds(50));
            timer->async_wait([impl, timer](const std::error_code&) { acceptNext(impl); });
            return;
        }
        acceptNext(impl);
    });
}

}  // namespace

}  // namespace xpc
