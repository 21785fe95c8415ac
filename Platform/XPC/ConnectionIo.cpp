// A connection's socket work on the I/O thread: reading frames and handing them to the connection's
// queue, where they are decoded and served; writing queued frames; closing.
#include "Platform/XPC/ConnectionInternals.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/ResourceLimits.h"

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kvn::xpc {

void Io::readHeader(const ConnectionRef& c)
{
    auto& impl = c->internals();
    asio::async_read(impl.socket, asio::buffer(impl.header), [c](const std::error_code& ec, std::size_t) {
        if (ec) return close(c);
        auto& im = c->internals();
        auto n = frameLength(im.header, im.maxIncoming);
        if (!n) {
            KVN_LOG("Closing connection of pid {}: bad frame length", im.pid);
            return close(c);
        }
        im.body.resize(*n);
        asio::async_read(im.socket, asio::buffer(im.body), [c](const std::error_code& ec2, std::size_t) {
            if (ec2) return close(c);
            auto& i2 = c->internals();
            // Decoding can be slow (a frame of shared references expands a lot): it runs on the
            // connection's own queue, so that it delays only this peer. The frame counts as a call in
            // progress until it has been served.
            i2.queue->async([c, body = std::move(i2.body), inProgress = inProgressToken(c)]() mutable {
                deliver(c, body, std::move(inProgress));
            });
            i2.body = std::string();
            if (i2.callsInProgress.load() >= kMaxCallsInProgress) {
                i2.readPaused = true;
            } else {
                readHeader(c);
            }
        });
    });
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
                    if (!im.closed) readHeader(self);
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

void Io::deliver(const ConnectionRef& c, const std::string& body, std::shared_ptr<void> inProgress)
{
    const ReleaseAfterLargeFrame release{body.size() >= kLargeFrame};
    auto& impl = c->internals();
    {
        // Calls of a peer that is gone are dropped before they run.
        std::lock_guard lock(impl.mutex);
        if (impl.closed) return;
    }
    auto message = decodeMessage(body, impl.maxIncoming);
    if (!message) {
        KVN_LOG("Closing connection of pid {}: malformed message", impl.pid);
        return close(c);
    }
    if (!c->peerUnchanged()) {
        KVN_LOG("Closing connection of pid {}: it no longer runs the executable it was admitted with", impl.pid);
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
    // The write holds its frame, which may be shared with other connections and never changes, until
    // it completes, even when a close empties the queue meanwhile.
    const std::shared_ptr<const std::string>& frame = impl.outgoing.front();
    asio::async_write(impl.socket, asio::buffer(*frame), [c, frame](const std::error_code& ec, std::size_t) {
        if (ec) return close(c);
        {
            auto& im = c->internals();
            std::lock_guard l(im.mutex);
            if (!im.outgoing.empty()) {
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
    }
    // The socket and the frame being written belong to the I/O thread.
    asio::post(ioContext(), [c] {
        auto& im = c->internals();
        std::error_code ec;
        im.socket.shutdown(Socket::shutdown_both, ec);
        im.socket.close(ec);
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

void Io::readPeerCredentials(Connection::Impl& impl)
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
    } else {
        impl.pidfdError = errno;
    }
}

}  // namespace kvn::xpc
