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

// The process a connection was admitted for, and the executable file it ran then.
struct AdmittedPeer {
    dev_t device = 0;
    ino_t inode = 0;
    std::string procExe;  // /proc/<pid>/exe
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
    std::optional<AdmittedPeer> admitted;  // set at admission, before the connection is resumed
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
    std::string body;
    bool readPaused = false;
    std::atomic<int> callsInProgress{0};

    ~Impl()
    {
        if (pidfd >= 0) ::close(pidfd);
    }
};

// Work on a connection from the I/O thread; each holds the connection alive while it runs.
struct Io {
    static void readHeader(const ConnectionRef& c);
    static std::shared_ptr<void> inProgressToken(const ConnectionRef& c);
    // On the connection's queue: decodes one frame and serves it.
    static void deliver(const ConnectionRef& c, const std::string& body, std::shared_ptr<void> inProgress);
    static void writeNext(const ConnectionRef& c);
    // Closes the connection, from any thread: what it has not yet served is dropped at once, its
    // socket closes on the I/O thread and the invalidation handler runs on its queue.
    static void close(const ConnectionRef& c, bool runHandlers = true);
    static bool enqueue(const ConnectionRef& c, const Message& message);
    // Queues frame bytes as they are; they are not copied, and must not change afterwards.
    static bool enqueueFrame(const ConnectionRef& c, std::shared_ptr<const std::string> frame);
    static void readPeerCredentials(Connection::Impl& impl);
};

}  // namespace kvn::xpc
