// What the connection and listener files share: the I/O thread, a connection's state, and the
// work done on the I/O thread. Not for use outside Platform/XPC.
#pragma once

#include "Platform/XPC/Connection.h"
#include "Platform/XPC/Wire.h"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn::xpc {

using Socket = asio::local::stream_protocol::socket;

// One thread does every connection's socket work; the calls themselves run on dispatch queues.
asio::io_context& ioContext();
// The label of a new connection's queue, numbered in order of creation.
std::string nextConnectionQueueLabel();

// A Unix socket's path must fit its address, NUL included; a longer one cannot be bound or reached.
inline bool fitsSocketAddress(const std::string& path)
{
    return path.size() < sizeof(sockaddr_un::sun_path);
}

inline std::string tooLongForSocket(const std::string& path)
{
    return path + ": longer than a socket path may be (" + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
           " bytes); choose a shorter root";
}

inline constexpr int kMaxCallsInProgress = 8;            // per peer, before its messages wait in the socket
inline constexpr std::size_t kDefaultMaxQueued = 4u << 20;  // outgoing bytes per peer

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

// A descriptor closed with its owner.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The process that wrote bytes of a frame, as the kernel named it with them.
struct Sender {
    pid_t pid = -1;
    OwnedFd pidfd;              // where the kernel passes the sender's process descriptor
    std::uint64_t identity = 0;  // that descriptor's inode: one process for the whole boot (0: unknown)
};

// A process found running the admitted executable with only trusted code mapped. Its memory map,
// opened then, reads nothing once that image is gone (an exec or an exit), so while it reads, the
// verdict stands without looking again.
struct VettedProcess {
    pid_t pid = -1;
    std::uint64_t identity = 0;
    OwnedFd maps;
};

// The executable a connection was admitted with, and the processes found to run it.
struct AdmittedPeer {
    dev_t device = 0;
    ino_t inode = 0;
    std::mutex mutex;
    std::vector<VettedProcess> vetted;  // the admitted process first
};

// The body of a frame as it arrives: it grows with the bytes, never to the announced length at
// once. On the service side a body above kSmallFrame holds its share of kFramesBudget, the bytes all
// peers' frames may hold together until they are served; a small one never waits for the budget, so
// a new client is served while others hold large frames half-sent.
inline constexpr std::size_t kSmallFrame = 4096;
inline constexpr std::size_t kFramesBudget = 32u << 20;

class FrameBuffer {
public:
    FrameBuffer() = default;
    FrameBuffer(FrameBuffer&& other) noexcept { *this = std::move(other); }
    FrameBuffer& operator=(FrameBuffer&& other) noexcept;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() { clear(); }

    // Makes room for more of a frame of `total` bytes (at least one byte, at most double what is
    // held). False when a budgeted body would take the budget past its bound.
    bool grow(std::size_t total, bool budgeted);
    char* end() { return bytes_.get() + size_; }
    std::size_t room() const { return capacity_ - size_; }
    void commit(std::size_t n) { size_ += n; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {bytes_.get(), size_}; }
    void clear();
    // What frames in progress hold of the budget now, across the process.
    static std::size_t budgetInUse();

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t charged_ = 0;
};

// One whole frame and the processes that wrote it.
struct Frame {
    FrameBuffer body;
    std::vector<Sender> senders;
};

struct Connection::Impl {
    explicit Impl(Socket s) : socket(std::move(s)) {}

    Socket socket;  // used on the I/O thread only
    dispatch::QueueRef queue =
        dispatch::makeSerialQueue(nextConnectionQueueLabel());
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    int pidfd = -1;
    int pidfdError = 0;                   // why the socket gave no process descriptor
    std::unique_ptr<AdmittedPeer> admitted;  // set at admission, before the connection is resumed
    PeerAdmission admission;               // the listener's look at the peer, before its delegate is asked
    std::uint64_t arrival = 0;             // when the listener accepted it, in order
    bool budgeted = false;                 // a service's connection: its frames count in kFramesBudget
    bool namesSenders = false;             // a service's connection: the kernel names each writer
    // A service's connection until it is resumed or closed: its queue is suspended and at most one
    // small frame is read ahead, so that the first call is ready the moment it is admitted.
    std::atomic<bool> held{false};
    std::shared_ptr<void> quota;           // its place among its process's and user's connections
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
    // Frames waiting to be written; a frame may be shared with other connections.
    std::deque<std::shared_ptr<const std::string>> outgoing;
    std::size_t queuedBytes = 0;
    bool writing = false;
    std::int64_t nextSeq = 1;
    std::map<std::int64_t, PendingReply> pending;
    bool loggedMisfit = false;  // a call of ours that did not fit the remote interface was logged

    // Reading state, I/O thread only.
    std::uint8_t header[kFrameHeaderSize] = {};
    std::size_t headerBytes = 0;
    std::size_t frameLength = 0;  // announced by the header; 0 while it is incomplete
    Frame frame;
    bool readPaused = false;
    bool readHeld = false;       // reading stopped while held: resuming starts it again
    bool tooManyWriters = false;  // the frame being read came from more processes than are followed
    std::atomic<int> callsInProgress{0};

    ~Impl()
    {
        if (pidfd >= 0) ::close(pidfd);
    }
};

// Work on a connection from the I/O thread; each holds the connection alive while it runs.
struct Io {
    // Waits for the peer's bytes and reads them as they come.
    static void readMore(const ConnectionRef& c);
    static void readAvailable(const ConnectionRef& c);
    // A held connection reads ahead from now on; resuming or closing it releases what it read.
    static void hold(const ConnectionRef& c);
    // Ends the hold, if any: the queue runs and reading goes on. True when the connection was held.
    static bool release(const ConnectionRef& c);
    static std::shared_ptr<void> inProgressToken(const ConnectionRef& c);
    // On the connection's queue: checks who wrote one frame, decodes it and serves it.
    static void deliver(const ConnectionRef& c, Frame frame, std::shared_ptr<void> inProgress);
    static void writeNext(const ConnectionRef& c);
    // Closes the connection, from any thread: what it has not yet served is dropped at once, its
    // socket closes on the I/O thread and the invalidation handler runs on its queue.
    static void close(const ConnectionRef& c, bool runHandlers = true);
    static bool enqueue(const ConnectionRef& c, const Message& message);
    // Queues frame bytes as they are; they are not copied, and must not change afterwards.
    static bool enqueueFrame(const ConnectionRef& c, std::shared_ptr<const std::string> frame);
    // The peer's pid and user, its process descriptor, and on a service's side the kernel's naming
    // of the sender of every message.
    static void readPeerCredentials(Connection::Impl& impl, bool serviceSide);
    // Has the kernel name, with every read from socket `fd`, the process that wrote those bytes (and
    // pass a descriptor of it where it can); it then never merges two writers' bytes into one read.
    static void nameSenders(int fd);
};

// The identity of the process a descriptor refers to, the same for that process's whole life and
// never given to another during the boot; 0 where the kernel offers none.
std::uint64_t processIdentity(int pidfd);

// Whether every process that wrote a frame runs the executable the connection was admitted with,
// and only code it may trust; `offender` names one that does not. True for a connection never
// admitted (a client's own). On the connection's queue.
bool sendersMayCall(Connection::Impl& impl, std::vector<Sender>& senders, pid_t& offender);

}  // namespace kvn::xpc
