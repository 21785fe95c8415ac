/*
 * Checks that a service answers on its Unix socket by sending one Call with `selector` and waiting
 * for the matching Reply, all within one shared deadline of `milliseconds`. Connecting is retried
 * every slice until the socket accepts, the deadline passes, or `gone` reports the process ended.
 * The call is then written and replies are read as length-prefixed frames; frames that are not the
 * Reply to seq 1 are skipped. A close without a reply counts as Refused unless the process's end
 * shows within a short grace period; every other failure leaves Kind unchanged and explains itself
 * in `why`.
 */
#include "Platform/XPC/ServiceProbe.h"

#include "Platform/XPC/Wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvn::xpc {

namespace {

// A reply to a version call is a few dozen bytes; nothing larger is read.
constexpr std::size_t kProbeMaxReply = 64 * 1024;
// No single wait is longer than this, so `gone` and the deadline are checked at least this often.
constexpr int kSliceMilliseconds = 20;
// How long a close without a reply is watched for the process's end before it counts as a refusal.
constexpr int kEndShowsMilliseconds = 200;

// A monotonic clock, so wall-clock changes do not move the deadline; for example, 5 s and
// 250000000 ns give 5250.
long monotonicMilliseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Closes the socket on every return once connecting succeeds; a negative descriptor is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

ProbeOutcome probeService(const std::string& socketPath, const std::string& selector, int milliseconds,
    const std::function<bool()>& gone)
{
    const long deadline = monotonicMilliseconds() + milliseconds;
    // Never negative: 0 once the deadline has passed.
    auto remaining = [&] { return static_cast<int>(std::max(0L, deadline - monotonicMilliseconds())); };
    ProbeOutcome outcome;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the memcpy copies too.
    if (socketPath.size() >= sizeof address.sun_path) {
        outcome.why = "the socket path is too long";
        return outcome;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    Message call;
    call.kind = Message::Kind::Call;
    call.selector = selector;
    call.seq = 1;
    std::optional<std::string> frame = encodeFrame(call, kServiceMaxMessage);
    if (!frame) {
        outcome.why = "the call cannot be encoded";
        return outcome;
    }

    // Connect: the socket appears, and accepts, once the service listens.
    int fd = -1;
    outcome.why = "no socket at " + socketPath;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            outcome.why = std::string("socket: ") + std::strerror(errno);
            return outcome;
        }
        // Each failed attempt closes its socket and starts over with a new one; the last error
        // text is the reason given.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        outcome.why = "connecting to " + socketPath + ": " + std::strerror(errno);
        ::close(fd);
        fd = -1;
        if (gone && gone()) return outcome;
        if (remaining() == 0) return outcome;
        ::poll(nullptr, 0, std::min(kSliceMilliseconds, remaining()));
    }
    Descriptor socket(fd);

    // Send the call, then read the reply: a length header and that many bytes.
    std::size_t sent = 0;
    std::string received;
    // Bytes `received` must hold before the next step: first the header alone, then the header
    // plus the body length.
    std::size_t wanted = kFrameHeaderSize;
    bool headerRead = false;
    for (;;) {
        if (gone && gone()) {
            outcome.why = "the process ended before it answered";
            return outcome;
        }
        int wait = std::min(kSliceMilliseconds, remaining());
        if (wait == 0) {
            // The reason tells whether the whole call went out before time ran out.
            outcome.why = sent < frame->size() ? "the call could not be sent" : "no reply to the call";
            return outcome;
        }
        // Read readiness is always asked for, so a close or a reply is seen even while the call is
        // still being written.
        pollfd p {socket.get(), static_cast<short>(sent < frame->size() ? POLLOUT | POLLIN : POLLIN), 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) {
            outcome.why = std::string("poll: ") + std::strerror(errno);
            return outcome;
        }
        // A timeout or EINTR loops back to check `gone` and the deadline again.
        if (r <= 0) continue;
        if (sent < frame->size() && (p.revents & POLLOUT)) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial write
            // just advances `sent`.
            ssize_t n = ::send(socket.get(), frame->data() + sent, frame->size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The service closed the connection before it took the whole call.
                outcome.kind = ProbeOutcome::Kind::Refused;
                outcome.why.clear();
                return outcome;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            // Reads only up to the end of the current header or frame, so bytes of a following
            // frame stay in the socket.
            std::size_t room = std::min(sizeof buffer, wanted - received.size());
            ssize_t n = ::recv(socket.get(), buffer, room, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                // Closed without a reply: the service decided on the connection and turned it away, or
                // the process ended. Its descriptors close just before its end shows: give it a moment.
                for (int waited = 0; waited < kEndShowsMilliseconds; waited += 10) {
                    if (gone && gone()) {
                        outcome.why = "the process ended before it answered";
                        return outcome;
                    }
                    ::poll(nullptr, 0, 10);
                }
                outcome.kind = ProbeOutcome::Kind::Refused;
                outcome.why.clear();
                return outcome;
            }
            received.append(buffer, static_cast<std::size_t>(n));
            if (received.size() < wanted) continue;
            if (!headerRead) {
                std::uint8_t header[kFrameHeaderSize];
                std::memcpy(header, received.data(), kFrameHeaderSize);
                // Lengths above kProbeMaxReply are rejected here, so `wanted` never grows past the
                // header plus that limit.
                std::optional<std::uint32_t> length = frameLength(header, kProbeMaxReply);
                if (!length) {
                    outcome.why = "the answer is not a message";
                    return outcome;
                }
                headerRead = true;
                wanted = kFrameHeaderSize + *length;
                continue;
            }
            std::optional<Message> reply = decodeMessage(std::string_view(received).substr(kFrameHeaderSize), kProbeMaxReply);
            // Only the Reply to this call's seq 1 counts as an answer.
            if (reply && reply->kind == Message::Kind::Reply && reply->seq == call.seq) {
                outcome.kind = ProbeOutcome::Kind::Answered;
                outcome.why.clear();
                return outcome;
            }
            // A push or anything else before the reply: read on.
            received.clear();
            wanted = kFrameHeaderSize;
            headerRead = false;
        }
    }
}

}  // namespace kvn::xpc
