/*
 * Carries XPC-style calls over a Unix stream socket. It provides reply blocks, calls encoded once
 * and sent to many peers, client connect, handler setup, sending, hang-up detection, and bounded
 * logging of dropped calls. Configuration and send paths read or set the shared Impl state under
 * impl_->mutex and then hand messages or frames to Io, which queues and writes them. Every
 * outgoing call is checked against the remote interface's declared argument types before it is
 * queued or encoded. The dropped-call counters have their own droppedMutex_, separate from the
 * Impl lock.
 */
#include "Platform/XPC/ConnectionInternals.h"

#include "Platform/Logging/Log.h"

#include <asio/post.hpp>

#include <poll.h>

namespace kvn::xpc {

Reply Reply::make(std::weak_ptr<Connection> connection, std::int64_t seq, const Method* method)
{
    Reply r;
    r.state_ = std::make_shared<State>();
    r.state_->connection = std::move(connection);
    r.state_->seq = seq;
    r.state_->method = method;
    return r;
}

void Reply::operator()(kvn::ValueArray args) const
{
    // exchange(true) lets only the first invocation through, across every copy sharing this State.
    // A reply that then fails the type check is not retried.
    if (!state_ || state_->sent.exchange(true)) return;
    auto c = state_->connection.lock();
    // The Reply holds the connection weakly; once the connection is gone, the reply is dropped
    // silently.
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

std::shared_ptr<const EncodedCall> EncodedCall::fromFrame(const Interface& remote, const std::string& selector,
    std::optional<std::string> frame, std::size_t maxBytes)
{
    if (!frame) {
        KVN_LOG("Dropped an outgoing {} that cannot be encoded within {} bytes", selector, maxBytes);
        return nullptr;
    }
    // Constructed with new because the constructor is private to make_shared.
    std::shared_ptr<EncodedCall> call(new EncodedCall);
    call->interface_ = &remote;
    call->selector_ = selector;
    // The frame is shared, so every connection sending this call points to the same bytes.
    call->frame_ = std::make_shared<const std::string>(std::move(*frame));
    return call;
}

std::shared_ptr<const EncodedCall> EncodedCall::make(const Interface& remote, const std::string& selector,
    kvn::ValueArray args, std::size_t maxBytes)
{
    const Method* method = remote.find(selector);
    // Only a one-way method that exists, with arguments that fit, is encoded.
    if (!method || method->hasReply || !Interface::fits(method->args, args)) {
        KVN_LOG("{} does not fit the interface it is encoded for; not encoded", selector);
        return nullptr;
    }
    Message m;
    m.selector = selector;
    m.args = std::move(args);
    return fromFrame(remote, selector, encodeFrame(std::move(m), maxBytes), maxBytes);
}

std::shared_ptr<const EncodedCall> EncodedCall::makeWithDictionary(const Interface& remote, const std::string& selector,
    const std::function<void(kvn::BinaryPlistStream&)>& writeMembers, std::size_t maxBytes)
{
    // What the stream can hold is what a dictionary of property-list values may hold.
    const Method* method = remote.find(selector);
    // One argument that accepts a dictionary and whose nested types include every property-list
    // kind.
    if (!method || method->hasReply || method->args.size() != 1 || !(method->args[0].self & kDictionary) ||
        (method->args[0].nested & kPropertyList) != kPropertyList) {
        KVN_LOG("{} does not fit the interface it is encoded for; not encoded", selector);
        return nullptr;
    }
    // writeMembers writes only keys and values; the dictionary's begin and end come from here.
    auto frame = encodeCallFrame(selector, [&](kvn::BinaryPlistStream& stream) {
        stream.beginDictionary();
        writeMembers(stream);
        stream.end();
    }, maxBytes);
    return fromFrame(remote, selector, std::move(frame), maxBytes);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection()
{
    // Says, when the connection goes, how many drops were counted but not logged.
    std::lock_guard lock(droppedMutex_);
    logUnloggedDrops();
}

ConnectionRef Connection::connect(const std::string& socketPath, std::string* error)
{
    // The path must fit a socket address before connecting.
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
    Io::readPeerCredentials(*impl, false);
    // A client accepts incoming messages up to kClientMaxMessage and sends up to the service's
    // kServiceMaxMessage.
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
        // A second resume, or a resume after close, does nothing.
        if (impl_->resumed || impl_->closed) return;
        impl_->resumed = true;
    }
    // A service's connection has been reading ahead since it was accepted.
    if (Io::release(shared_from_this())) return;
    // What the peer sent meanwhile is read at once; readiness is waited for only once it is read.
    asio::post(ioContext(), [c = shared_from_this()] { Io::readAvailable(c); });
}

void Connection::invalidate()
{
    Io::close(shared_from_this());
}

const PeerAdmission& Connection::admission() const
{
    return impl_->admission;
}

std::uint64_t Connection::arrival() const
{
    return impl_->arrival;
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
        // The same checks as EncodedCall::make, made against this connection's remote interface.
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

bool Connection::sendEncoded(const EncodedCall& call)
{
    {
        std::lock_guard lock(impl_->mutex);
        // Compared by pointer: the call must have been encoded for this very Interface object.
        if (impl_->remote != &call.interface()) {
            if (!impl_->loggedMisfit) {
                impl_->loggedMisfit = true;
                KVN_LOG("{} was encoded for another interface than the peer's; not sent (further such calls are "
                        "not logged)", call.selector());
            }
            return false;
        }
        // The frame includes its header, so the limit is the header size plus the peer's message
        // limit.
        if (call.frame()->size() > kFrameHeaderSize + impl_->peerMaxMessage) {
            KVN_LOG("Dropped an outgoing {} larger than the peer accepts ({} bytes)", call.selector(),
                impl_->peerMaxMessage);
            return false;
        }
    }
    return Io::enqueueFrame(shared_from_this(), call.frame());
}

bool Connection::sendWithReply(const std::string& selector, kvn::ValueArray args,
    std::function<void(kvn::ValueArray)> reply)
{
    Message m;
    {
        std::lock_guard lock(impl_->mutex);
        const Method* method = impl_->remote ? impl_->remote->find(selector) : nullptr;
        // The sequence number and pending entry are set under the lock before enqueueing, so a
        // reply that comes back at once finds them.
        if (!method || !method->hasReply || !Interface::fits(method->args, args) || impl_->closed) return false;
        m.seq = impl_->nextSeq++;
        // replyArgs is kept so the reply's arguments can be checked when it arrives.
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

bool Connection::peerHasHungUp()
{
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return true;
        // The socket closes only after `closed` is set under this lock: the descriptor is still ours.
        pollfd p{impl_->socket.native_handle(), POLLRDHUP, 0};
        // A zero-timeout poll: no event, or an error from poll, means the peer has not hung up.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return false;
    }
    // Closed outside the lock, through Io.
    Io::close(shared_from_this());
    return true;
}

bool Connection::shouldLogDroppedCall()
{
    std::lock_guard lock(droppedMutex_);
    const double now = dispatch::monotonicNow();
    // A new period begins with the first drop ever or once kDroppedCallPeriod has passed. For
    // example, 25 drops within 60 s log 10 and count 15, and the next period's first drop logs "15
    // further".
    if (droppedLogged_ == 0 || now - droppedPeriodStart_ >= kDroppedCallPeriod) {
        logUnloggedDrops();
        droppedPeriodStart_ = now;
        droppedLogged_ = 0;
    }
    if (droppedLogged_ < kDroppedCallsLogged) {
        ++droppedLogged_;
        return true;
    }
    ++droppedUnlogged_;
    return false;
}

void Connection::logUnloggedDrops()
{
    // Callers hold droppedMutex_; nothing is logged when no drops went unlogged.
    if (droppedUnlogged_ == 0) return;
    KVN_LOG("Dropped {} further calls of pid {} without a line each (at most {} are logged in {:g} s)", droppedUnlogged_,
        impl_->pid, kDroppedCallsLogged, kDroppedCallPeriod);
    droppedUnlogged_ = 0;
}

pid_t Connection::peerPid() const
{
    return impl_->pid;
}

uid_t Connection::peerUid() const
{
    return impl_->uid;
}

}  // namespace kvn::xpc
