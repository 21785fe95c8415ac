// A connection's socket work on the I/O thread: reading frames and handing calls and replies to the
// connection's queue, writing queued frames, closing.
#include "Platform/XPC/ConnectionInternals.h"

#include "Platform/Logging/Log.h"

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

bool Io::handleBody(const ConnectionRef& c)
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
        if (ec) return closeOnIo(c);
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

void Io::closeOnIo(const ConnectionRef& c, bool runHandlers)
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
        impl.outgoing.push_back(std::move(frame));
        startWriting = !std::exchange(impl.writing, true);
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
    }
}

}  // namespace kvn::xpc
