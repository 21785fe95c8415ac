// Connections between a service and its clients over a Unix stream socket, shaped like the
// platform's XPC connections: an exported interface and object that answer the peer's calls on the
// connection's own serial queue, a remote interface for calling the peer, reply blocks, and
// interruption and invalidation handlers.
//
// A service listens (Listener.h) on <platform root>/run/korvane/<service name>. A bad frame (empty, too large,
// not a property list, nested too deep, not a call or reply) closes that connection; a call whose
// selector is unknown or whose arguments do not fit the exported interface is dropped and logged,
// and the connection stays. Outgoing bytes queued for a peer are capped: a peer that stops reading
// is treated as gone.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Interface.h"
#include "Platform/XPC/PeerRequirement.h"
#include "Platform/XPC/Wire.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kvn::xpc {

class Connection;
using ConnectionRef = std::shared_ptr<Connection>;

// The reply block of one incoming call: sends its arguments back to the caller, once.
class Reply {
public:
    Reply() = default;
    explicit operator bool() const { return static_cast<bool>(state_); }
    void operator()(kvn::ValueArray args) const;

    struct State;
    static Reply make(std::weak_ptr<Connection> connection, std::int64_t seq, const Method* method);

private:
    std::shared_ptr<State> state_;
};

struct IncomingCall {
    const Method* method = nullptr;
    kvn::ValueArray args;
    Reply reply;                      // empty for methods without a reply block
    // Holding this keeps the call counted as in progress; while too many of one peer's calls are in
    // progress, its further messages wait in the socket. Capture it into work that the call hops
    // elsewhere (to the main queue, say).
    std::shared_ptr<void> inProgress;
};

// A one-way call of a remote interface, encoded once: every connection with that remote interface
// sends the very same bytes, so a message for many peers costs one encoding and no copies.
class EncodedCall {
public:
    // Nullptr when the call does not fit `remote` or cannot be encoded within `maxBytes`.
    static std::shared_ptr<const EncodedCall> make(const Interface& remote, const std::string& selector,
        kvn::ValueArray args, std::size_t maxBytes = kClientMaxMessage);
    // The same for a call whose one argument is a dictionary of property-list values, its keys and
    // values written by `writeMembers` straight into the message (a payload too large to build as a
    // value first). Nullptr also when what it writes makes no dictionary.
    static std::shared_ptr<const EncodedCall> makeWithDictionary(const Interface& remote, const std::string& selector,
        const std::function<void(kvn::BinaryPlistStream&)>& writeMembers, std::size_t maxBytes = kClientMaxMessage);

    const Interface& interface() const { return *interface_; }
    const std::string& selector() const { return selector_; }
    // Header and body, as they go on the wire.
    const std::shared_ptr<const std::string>& frame() const { return frame_; }

private:
    EncodedCall() = default;
    static std::shared_ptr<const EncodedCall> fromFrame(const Interface& remote, const std::string& selector,
        std::optional<std::string> frame, std::size_t maxBytes);
    const Interface* interface_ = nullptr;
    std::string selector_;
    std::shared_ptr<const std::string> frame_;
};
using EncodedCallRef = std::shared_ptr<const EncodedCall>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to a service's socket (clients). On failure answers nullptr and says why in `error`.
    static ConnectionRef connect(const std::string& socketPath, std::string* error = nullptr);

    void setExportedInterface(const Interface* interface);
    // Runs, on the connection's queue, for every call of the exported interface that fits.
    void setExportedObject(std::function<void(IncomingCall&)> handler);
    void setRemoteInterface(const Interface* interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // Limits: the largest message accepted from the peer, and the bytes that may wait to be sent.
    void setLimits(std::size_t maxIncomingMessage, std::size_t maxQueuedOutgoing);

    // Starts delivering the peer's messages.
    void resume();
    // Closes the connection; the invalidation handler runs once, after the calls already delivered.
    void invalidate();
    bool isValid() const;

    // Calls a method of the remote interface, one-way. Answers false when the connection is gone or
    // the call does not fit the remote interface.
    bool send(const std::string& selector, kvn::ValueArray args);
    // Queues a call encoded beforehand. Answers false when the connection is gone, or its remote
    // interface is not the one the call was encoded for, or the call is larger than the peer accepts.
    bool sendEncoded(const EncodedCall& call);
    // Calls a method with a reply block; the reply runs on the connection's queue, at most once.
    bool sendWithReply(const std::string& selector, kvn::ValueArray args, std::function<void(kvn::ValueArray)> reply);

    dispatch::QueueRef queue() const;
    // Whether the peer has hung up, known at once even while its messages wait unread; a connection
    // found so is closed, and what it has not yet served is dropped.
    bool peerHasHungUp();
    // Dropped calls are logged with a bound per connection, so that a client's flood of bad calls
    // cannot roll earlier lines out of the log: the first kDroppedCallsLogged of each
    // kDroppedCallPeriod seconds in full (when this answers true), the rest counted, and the count
    // said in one line when the next period's first drop comes, or when the connection goes.
    bool shouldLogDroppedCall();
    static constexpr int kDroppedCallsLogged = 10;
    static constexpr double kDroppedCallPeriod = 60.0;
    pid_t peerPid() const;
    uid_t peerUid() const;
    // Admission: whether the connected process runs one of the required executables with only
    // trusted code mapped, established race-free through a descriptor of the peer process itself.
    // Anything that cannot be established refuses. Call it before resume(): an admitted connection
    // then serves each incoming message only when the process that wrote it (as the kernel names it)
    // runs that same executable file so; once one does not, the connection closes with one log line.
    // Looking at another process can wait for as long as that process holds its exec lock: a listener
    // with a peer requirement calls this on a vetting thread, bounded in time (PeerVetting.h), and
    // every later look at a writer runs there too.
    PeerAdmission admitPeer(const PeerRequirement& requirement);
    // The outcome of the look that a listener with a peer requirement took before asking its delegate
    // (Listener::setPeerRequirement): why the peer is refused, or that it is admitted.
    const PeerAdmission& admission() const;
    // The order in which a service's connections arrived (accepted first, lower), across its listeners;
    // peers are looked at side by side, so they may be admitted in another order. 0 for a client's own.
    std::uint64_t arrival() const;

    Impl& internals() const { return *impl_; }

private:
    void logUnloggedDrops();

    std::unique_ptr<Impl> impl_;
    std::mutex droppedMutex_;
    double droppedPeriodStart_ = 0;
    int droppedLogged_ = 0;
    std::uint64_t droppedUnlogged_ = 0;
};

}  // namespace kvn::xpc
