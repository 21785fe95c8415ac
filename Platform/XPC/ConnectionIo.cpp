// A connection's socket work on the I/O thread: reading frames and handing them to the connection's
// queue, where they are decoded and served; writing queued frames; closing.
#include "Platform/XPC/ConnectionInternals.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/ResourceLimits.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace kvn::xpc {

namespace {

std::atomic<std::size_t> framesBudgetInUse{0};
std::atomic<std::uint64_t> framesBudgetReleases{0};  // how often budgeted bytes were let go

// Connections whose next bytes wait for the budget: their bytes stay in their sockets meanwhile. They
// are read again whenever a budgeted frame lets its bytes go. A peer that hangs up meanwhile can never
// complete its frame: the connection is closed, so that what it holds goes even when every frame
// that holds the budget waits for more of it.
struct BudgetWaiters {
    std::mutex mutex;
    std::vector<std::weak_ptr<Connection>> connections;
    bool wakePending = false;
    bool logged = false;     // the wait was logged; again once nobody waits
    bool sweeping = false;   // a look for peers that hung up is scheduled
};

BudgetWaiters& budgetWaiters()
{
    static BudgetWaiters* waiters = new BudgetWaiters;  // kept until exit
    return *waiters;
}

constexpr auto kHangUpSweep = std::chrono::milliseconds(500);

// On the I/O thread: closes the waiting connections whose peers have hung up, and looks again later
// while any waits.
void sweepHungUp()
{
    auto& w = budgetWaiters();
    std::vector<std::weak_ptr<Connection>> waiting;
    {
        std::lock_guard lock(w.mutex);
        waiting = w.connections;
    }
    for (const auto& weak : waiting) {
        auto c = weak.lock();
        if (!c) continue;
        struct pollfd p {c->internals().socket.native_handle(), POLLRDHUP, 0};
        if (p.fd < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))) {
            Io::close(c);
        }
    }
    std::lock_guard lock(w.mutex);
    std::erase_if(w.connections, [](const std::weak_ptr<Connection>& weak) {
        auto c = weak.lock();
        return !c || !c->isValid();
    });
    if (w.connections.empty()) {
        w.sweeping = false;
        w.logged = false;
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ioContext(), kHangUpSweep);
    timer->async_wait([timer](const std::error_code&) { sweepHungUp(); });
}

// Queues connection `c` for the budget; answers whether this wait is the first since nobody waited.
bool waitForBudget(const ConnectionRef& c)
{
    auto& w = budgetWaiters();
    std::lock_guard lock(w.mutex);
    w.connections.push_back(c);
    if (!std::exchange(w.sweeping, true)) {
        auto timer = std::make_shared<asio::steady_timer>(ioContext(), kHangUpSweep);
        timer->async_wait([timer](const std::error_code&) { sweepHungUp(); });
    }
    return !std::exchange(w.logged, true);
}

// Reads again, on the I/O thread, from every connection that waits for the budget.
void budgetFreed()
{
    auto& w = budgetWaiters();
    {
        std::lock_guard lock(w.mutex);
        if (w.connections.empty() || std::exchange(w.wakePending, true)) return;
    }
    asio::post(ioContext(), [] {
        auto& waiters = budgetWaiters();
        std::vector<std::weak_ptr<Connection>> waiting;
        {
            std::lock_guard lock(waiters.mutex);
            waiting.swap(waiters.connections);
            waiters.wakePending = false;
        }
        for (const auto& weak : waiting) {
            if (auto c = weak.lock()) Io::readAvailable(c);
        }
    });
}

// Reads at most this many times from one peer before the other peers' turn.
constexpr int kReadsPerTurn = 64;
// Processes that may write one frame together; a client writes each frame from one process.
constexpr std::size_t kMaxSendersPerFrame = 4;

// The sender the kernel named with the bytes of one read, and descriptors passed with them, which
// are closed: a service takes none.
Sender senderOf(msghdr& header)
{
    Sender sender;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg; cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET) continue;
        const std::size_t length = cmsg->cmsg_len - CMSG_LEN(0);
        if (cmsg->cmsg_type == SCM_CREDENTIALS && length >= sizeof(ucred)) {
            ucred cred {};
            std::memcpy(&cred, CMSG_DATA(cmsg), sizeof cred);
            sender.pid = cred.pid;
        } else if (cmsg->cmsg_type == SCM_PIDFD && length >= sizeof(int)) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
            sender.pidfd = OwnedFd(fd);
        } else if (cmsg->cmsg_type == SCM_RIGHTS) {
            for (std::size_t at = 0; at + sizeof(int) <= length; at += sizeof(int)) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(cmsg) + at, sizeof fd);
                if (fd >= 0) ::close(fd);
            }
        }
    }
    sender.identity = processIdentity(sender.pidfd.get());
    return sender;
}

// Notes who wrote bytes of the frame being read; false when too many processes wrote it.
bool noteSender(std::vector<Sender>& senders, Sender sender)
{
    for (const auto& known : senders) {
        if (known.pid == sender.pid && known.identity == sender.identity) return true;
    }
    if (senders.size() >= kMaxSendersPerFrame) return false;
    senders.push_back(std::move(sender));
    return true;
}

}  // namespace

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept
{
    if (this != &other) {
        clear();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        charged_ = std::exchange(other.charged_, 0);
    }
    return *this;
}

bool FrameBuffer::grow(std::size_t total, bool budgeted)
{
    if (capacity_ >= total) return true;
    const std::size_t capacity = std::min(total, std::max(kSmallFrame, 2 * capacity_));
    const std::size_t charge = budgeted && capacity > kSmallFrame ? capacity : 0;
    if (charge > charged_) {
        const std::size_t more = charge - charged_;
        if (framesBudgetInUse.fetch_add(more) + more > kFramesBudget) {
            framesBudgetInUse.fetch_sub(more);
            return false;
        }
    }
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
    charged_ = charge;
    return true;
}

void FrameBuffer::clear()
{
    if (charged_) {
        framesBudgetInUse.fetch_sub(charged_);
        framesBudgetReleases.fetch_add(1);
        budgetFreed();
    }
    bytes_.reset();
    size_ = capacity_ = charged_ = 0;
}

std::size_t FrameBuffer::budgetInUse()
{
    return framesBudgetInUse.load();
}

void Io::readMore(const ConnectionRef& c)
{
    c->internals().socket.async_wait(Socket::wait_read, [c](const std::error_code& ec) {
        if (ec) return close(c);
        readAvailable(c);
    });
}

void Io::hold(const ConnectionRef& c)
{
    auto& im = c->internals();
    im.queue->suspend();
    im.held.store(true);
    readMore(c);
}

bool Io::release(const ConnectionRef& c)
{
    auto& im = c->internals();
    if (!im.held.exchange(false)) return false;
    im.queue->resume();
    // Reading goes on where the hold stopped it; otherwise a wait for more is already set.
    asio::post(ioContext(), [c] {
        auto& self = c->internals();
        if (std::exchange(self.readHeld, false)) readAvailable(c);
    });
    return true;
}

void Io::readAvailable(const ConnectionRef& c)
{
    auto& im = c->internals();
    // While the connection is held, reading stops after one small frame, before a larger one, and at
    // the first failure, and is taken up again once the connection is resumed: it is closed only once
    // its delegate has decided about it and its handlers are in place.
    const auto stopWhileHeld = [&im] { im.readHeld = true; };
    const int fd = im.socket.native_handle();
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        const bool held = im.held.load();
        if (im.tooManyWriters) {
            if (held) return stopWhileHeld();
            KVN_LOG("Closing connection of pid {}: one message was written by more than {} processes", im.pid,
                kMaxSendersPerFrame);
            return close(c);
        }
        if (im.frameLength == 0 && im.headerBytes == kFrameHeaderSize) {
            auto length = frameLength(im.header, held ? kSmallFrame : im.maxIncoming);
            if (!length && held) return stopWhileHeld();
            if (!length) {
                KVN_LOG("Closing connection of pid {}: bad frame length", im.pid);
                return close(c);
            }
            im.frameLength = *length;
        }
        // Never past the frame being read: what follows it waits in the socket, so a peer with
        // enough calls in progress is simply not read from.
        iovec into {};
        if (im.frameLength == 0) {
            into = {im.header + im.headerBytes, kFrameHeaderSize - im.headerBytes};
        } else {
            FrameBuffer& body = im.frame.body;
            const std::uint64_t releases = framesBudgetReleases.load();
            if (body.room() == 0 && !body.grow(im.frameLength, im.budgeted)) {
                const bool first = waitForBudget(c);
                // Bytes let go between the refusal and the wait wake nobody else: look again.
                if (framesBudgetReleases.load() != releases) budgetFreed();
                if (first) {
                    KVN_LOG("Reading from pid {} waits: the messages of all clients in progress hold {} bytes, the "
                            "most they may hold together (further waits are not logged until none waits)",
                        im.pid, FrameBuffer::budgetInUse());
                }
                return;
            }
            into = {body.end(), std::min(body.room(), im.frameLength - body.size())};
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(4 * sizeof(int))];
        msghdr header {};
        header.msg_iov = &into;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readMore(c);
        if (n <= 0) return held ? stopWhileHeld() : close(c);
        Sender sender = senderOf(header);
        if (im.namesSenders && !noteSender(im.frame.senders, std::move(sender))) {
            im.tooManyWriters = true;
            continue;
        }
        const auto got = static_cast<std::size_t>(n);
        if (im.frameLength == 0) {
            im.headerBytes += got;
            continue;
        }
        im.frame.body.commit(got);
        if (im.frame.body.size() < im.frameLength) continue;

        // Decoding can be slow (a frame of shared references expands a lot): it runs on the
        // connection's own queue, so that it delays only this peer. The frame counts as a call in
        // progress until it has been served.
        im.queue->async([c, frame = std::make_shared<Frame>(std::move(im.frame)), inProgress = inProgressToken(c)]() mutable {
            deliver(c, std::move(*frame), std::move(inProgress));
        });
        im.frame = Frame{};
        im.headerBytes = 0;
        im.frameLength = 0;
        if (held) return stopWhileHeld();
        if (im.callsInProgress.load() >= kMaxCallsInProgress) {
            im.readPaused = true;
            return;
        }
    }
    asio::post(ioContext(), [c] { readAvailable(c); });
}

std::shared_ptr<void> Io::inProgressToken(const ConnectionRef& c)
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
                    if (!im.closed) readMore(self);
                }
            });
        }
    });
}

namespace {

// A frame this large may decode to a tree of many megabytes.
constexpr std::size_t kLargeFrame = 64 * 1024;

// Asks for the allocator's free memory to go back to the system once a large frame is done with.
struct ReleaseAfterLargeFrame {
    bool large;
    ~ReleaseAfterLargeFrame()
    {
        if (large) kvn::releaseFreeMemorySoon();
    }
};

}  // namespace

void Io::deliver(const ConnectionRef& c, Frame frame, std::shared_ptr<void> inProgress)
{
    const std::string_view body = frame.body.view();
    const ReleaseAfterLargeFrame release{body.size() >= kLargeFrame};
    auto& impl = c->internals();
    {
        // Calls of a peer that is gone are dropped before they run.
        std::lock_guard lock(impl.mutex);
        if (impl.closed) return;
    }
    pid_t offender = -1;
    if (!sendersMayCall(impl, frame.senders, offender)) {
        if (offender == impl.pid) {
            KVN_LOG("Closing connection of pid {}: it no longer runs the executable it was admitted with", impl.pid);
        } else {
            KVN_LOG("Closing connection of pid {}: it no longer runs the executable it was admitted with "
                    "(a message came from pid {})", impl.pid, offender);
        }
        return close(c);
    }
    frame.senders.clear();
    auto message = decodeMessage(body, impl.maxIncoming);
    frame.body.clear();
    if (!message) {
        KVN_LOG("Closing connection of pid {}: malformed message", impl.pid);
        return close(c);
    }
    std::unique_lock lock(impl.mutex);
    if (impl.closed) return;
    if (message->kind == Message::Kind::Reply) {
        auto it = impl.pending.find(*message->seq);
        if (it == impl.pending.end()) {
            if (c->shouldLogDroppedCall()) KVN_LOG("Dropped a reply with unknown sequence {} from pid {}", *message->seq, impl.pid);
            return;
        }
        PendingReply pending = std::move(it->second);
        impl.pending.erase(it);
        lock.unlock();
        if (!Interface::fits(pending.specs, message->args)) {
            if (c->shouldLogDroppedCall()) KVN_LOG("Dropped a reply whose arguments do not fit, from pid {}", impl.pid);
            return;
        }
        pending.callback(std::move(message->args));
        return;
    }

    if (!impl.exported) return;
    const auto check = impl.exported->checkCall(message->selector, message->seq.has_value(), message->args);
    const Method* method = check.method;
    switch (check.result) {
    case Interface::CallCheck::Result::Accepted: break;
    case Interface::CallCheck::Result::UnknownSelector:
        if (c->shouldLogDroppedCall()) {
            KVN_LOG("Dropped a call of unknown selector \"{}\" from pid {}",
                kvn::logging::escaped(std::string_view(message->selector).substr(0, 100)), impl.pid);
        }
        return;
    case Interface::CallCheck::Result::DoesNotFit:
        if (c->shouldLogDroppedCall()) KVN_LOG("Dropped a call of {} whose arguments do not fit, from pid {}", method->selector, impl.pid);
        return;
    case Interface::CallCheck::Result::Oversized:
        if (c->shouldLogDroppedCall()) {
            KVN_LOG("Dropped a call of {} from pid {}: argument {} holds {} elements, more than {}", method->selector,
                impl.pid, check.argument + 1, message->args[check.argument].count(), method->args[check.argument].maxElements);
        }
        return;
    }
    auto handler = impl.handler;
    lock.unlock();
    if (!handler) return;

    IncomingCall call;
    call.method = method;
    call.args = std::move(message->args);
    if (method->hasReply) call.reply = Reply::make(c, *message->seq, method);
    call.inProgress = std::move(inProgress);
    handler(call);
}

void Io::writeNext(const ConnectionRef& c)
{
    auto& impl = c->internals();
    std::lock_guard lock(impl.mutex);
    if (impl.closed || impl.outgoing.empty()) {
        impl.writing = false;
        return;
    }
    // What is queued goes in one write (a pass's lists for this client, say): one system call and one
    // wake-up of the peer rather than one a frame. The write holds its frames, which may be shared
    // with other connections and never change, until it completes, even when a close empties the
    // queue meanwhile.
    constexpr std::size_t kFramesAWrite = 16;
    auto frames = std::make_shared<std::vector<std::shared_ptr<const std::string>>>();
    std::vector<asio::const_buffer> buffers;
    for (std::size_t i = 0; i < impl.outgoing.size() && i < kFramesAWrite; ++i) {
        frames->push_back(impl.outgoing[i]);
        buffers.push_back(asio::buffer(*impl.outgoing[i]));
    }
    asio::async_write(impl.socket, buffers, [c, frames](const std::error_code& ec, std::size_t) {
        if (ec) return close(c);
        {
            auto& im = c->internals();
            std::lock_guard l(im.mutex);
            for (std::size_t i = 0; i < frames->size() && !im.outgoing.empty(); ++i) {
                im.queuedBytes -= im.outgoing.front()->size();
                im.outgoing.pop_front();
            }
        }
        writeNext(c);
    });
}

void Io::close(const ConnectionRef& c, bool runHandlers)
{
    auto& impl = c->internals();
    std::function<void()> invalidation;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.closed) return;
        impl.closed = true;
        impl.pending.clear();
        invalidation = std::move(impl.invalidationHandler);
        impl.invalidationHandler = nullptr;
        impl.interruptionHandler = nullptr;
        impl.quota.reset();
    }
    // The socket and the frame being written belong to the I/O thread.
    asio::post(ioContext(), [c] {
        auto& im = c->internals();
        std::error_code ec;
        im.socket.shutdown(Socket::shutdown_both, ec);
        im.socket.close(ec);
        im.frame = Frame{};
        std::lock_guard lock(im.mutex);
        im.outgoing.clear();
        im.queuedBytes = 0;
    });
    // The handler runs after every call already delivered; then the exported object goes, which
    // breaks the cycle between the connection and the object it exports.
    impl.queue->async([c, invalidation = std::move(invalidation), runHandlers] {
        if (runHandlers && invalidation) invalidation();
        std::lock_guard lock(c->internals().mutex);
        c->internals().handler = nullptr;
    });
    // Frames read ahead for a connection never resumed are dropped now, as it is closed.
    release(c);
}

bool Io::enqueue(const ConnectionRef& c, const Message& message)
{
    auto& impl = c->internals();
    auto frame = encodeFrame(message, impl.peerMaxMessage);
    if (!frame) {
        KVN_LOG("Dropped an outgoing message that cannot be encoded within {} bytes", impl.peerMaxMessage);
        return false;
    }
    return enqueueFrame(c, std::make_shared<const std::string>(std::move(*frame)));
}

bool Io::enqueueFrame(const ConnectionRef& c, std::shared_ptr<const std::string> frame)
{
    auto& impl = c->internals();
    bool startWriting = false, closeLater = false;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.closed) return false;
        // The cap bounds what waits behind the message being written: one message within the wire
        // limit may always wait, however large, so a large reply reaches a peer that reads it.
        std::size_t waiting = impl.queuedBytes - (impl.outgoing.empty() ? 0 : impl.outgoing.front()->size());
        if (waiting > 0 && waiting + frame->size() > impl.maxQueued) {
            KVN_LOG("Closing connection of pid {}: it stopped reading", impl.pid);
            closeLater = true;
        } else {
            impl.queuedBytes += frame->size();
            impl.outgoing.push_back(std::move(frame));
            startWriting = !std::exchange(impl.writing, true);
        }
    }
    if (closeLater) {
        close(c);
        return false;
    }
    if (startWriting) asio::post(ioContext(), [c] { writeNext(c); });
    return true;
}

void Io::nameSenders(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
}

void Io::readPeerCredentials(Connection::Impl& impl, bool serviceSide)
{
    int fd = impl.socket.native_handle();
    if (serviceSide) {
        nameSenders(fd);
        impl.namesSenders = true;
    }
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        impl.pid = cred.pid;
        impl.uid = cred.uid;
    }
    // Only a service judges its peer by its process descriptor.
    if (!serviceSide) return;
    int pidfd = -1;
    len = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        impl.pidfd = pidfd;
    } else {
        impl.pidfdError = errno;
    }
}

}  // namespace kvn::xpc
