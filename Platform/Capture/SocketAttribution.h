// Which process owns a flow seen on the wire. The socket with the flow's exact addresses and ports
// comes first, from the last dump of the socket tables or, for a flow the dump does not know, from
// the kernel's own lookup of that one flow (TCP and UDP); a TCP listener that takes a connection's
// handshake, or the member of a SO_REUSEPORT group the kernel picks for a UDP pair, answers only
// until the connection's own socket can be found, and is never remembered in its place. A socket
// bound to every address takes only what is addressed to this host (a forwarded packet's local
// address is not one of its). Ping sockets are matched on their echo identifier.
//
// A socket's owner is the process holding it: a pid and its start time, so that bytes of a process
// that has gone are never handed to a later process given the same pid. Of several holders the one
// that started last is credited (the process a socket was handed to, or a service given its
// manager's socket). The holders of the sockets that carried traffic are checked every half second,
// so a socket passed on and closed by its first holder is credited to the one that has it now;
// processes new since the last refresh are read whole, so one given a socket already known is seen
// as its holder too.
//
// The owner of a new socket is looked for from its first packet on: its packets wait (Capture) for
// the next refresh, at most 100 ms later, which looks for every new socket's owner in one walk
// (recent owners and new processes first, then everybody). Owners stay with a flow 30 s after its
// socket closed, for the packets that follow a close (FIN, queued data, late retransmissions); a
// flow that stays unknown after a fresh dump is answered unknown for a second before it is looked up
// again. Every
// table is bounded. One reader thread uses an object at a time; other processes' descriptors are read
// on a thread of their own, which the reader waits for at most kWalkBudget (SocketOwners).
#pragma once

#include "Platform/Sockets/Sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kvn::pcap {

struct FlowKey {
    sockets::Address local{};
    sockets::Address remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    std::uint8_t protocol = 0;

    bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;
};

// A flow's owner: a process (pid and start time), or one of the answers below in `pid`.
struct Attribution {
    int pid = -1;
    std::uint64_t startTime = 0;
};

class SocketAttribution {
public:
    static constexpr int kUnknown = -1;
    static constexpr int kWait = -2;  // not known yet; ask again after the next refresh
    static constexpr double kRefreshInterval = 0.5;
    static constexpr double kMissRefreshInterval = 0.1;
    static constexpr double kClosedOwnerSeconds = 30;
    static constexpr double kUnknownSeconds = 1;
    // A bound UDP socket's answer for a flow stands this long before it is looked up again.
    static constexpr double kBoundSeconds = 1;
    static constexpr std::size_t kMaximumFlows = 65536;
    static constexpr std::size_t kRecentOwners = 16;
    // How long the reader waits for a walk of other processes' descriptors (which goes on without it).
    static constexpr double kWalkBudget = 0.05;

    // `walkBudget`: how long a lookup waits for a walk of other processes' descriptors.
    explicit SocketAttribution(std::string procRoot = "/proc", double walkBudget = kWalkBudget);

    // The owner of the flow: a process, kUnknown, or kWait when a refresh is due before it can be
    // told (never with `mayWait` false: then a flow not found is unknown). `opening` marks a TCP
    // segment that opens a connection (SYN): its socket is looked up afresh, whatever was remembered.
    Attribution ownerFor(const FlowKey& key, double now, bool mayWait = true, bool opening = false);
    int pidFor(const FlowKey& key, double now, bool mayWait = true) { return ownerFor(key, now, mayWait).pid; }
    // The periodic dump, which looks for owners in every process; answers whether it ran.
    bool maintain(double now);
    // Whether a refresh that a waiting lookup needs may run now.
    bool mayRefresh(double now) const { return now - lastRefresh_ >= kMissRefreshInterval; }
    // This host's addresses, as a thorough refresh last listed them (tests set them).
    void setHostAddresses(std::vector<sockets::Address> addresses);
    // A dump; without `thorough`, the owners of new sockets are looked for among new processes,
    // recent owners and then everybody only when those lack them.
    void refresh(double now, bool thorough = false);
    void clear();

    std::size_t flowCount() const { return flows_.size(); }
    std::uint64_t refreshes() const { return refreshes_; }

private:
    struct Socket {
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };
    enum class Match : std::uint8_t {
        Exact,        // the flow's own socket
        Provisional,  // a listener, or a bound socket of several: looked up again after a while
        Unknown,
    };
    struct FlowEntry {
        Socket socket;
        Attribution owner;  // the owner last credited
        double seen = 0;    // when a dump or a packet last confirmed it
        double until = 0;   // a provisional or unknown answer stands until then
        Match match = Match::Unknown;
    };
    struct Looked {
        Socket socket;
        Match match = Match::Exact;
    };
    struct BoundKey {
        sockets::Address local{};
        std::uint16_t port = 0;
        std::uint8_t protocol = 0;
        bool operator==(const BoundKey&) const = default;
    };
    struct BoundKeyHash {
        std::size_t operator()(const BoundKey& key) const noexcept;
    };

    // The socket of a flow in the last dump: its own (`exact`), or a bound one; nullptr for none.
    const Socket* socketFor(const FlowKey& key, bool& exact) const;
    bool isHostAddress(const sockets::Address& address) const;
    void listHostAddresses();
    // The owner of a socket: known, found now among new processes and recent owners, or kUnknown.
    Attribution ownerOf(const Socket& socket);
    Attribution ownerKnown(std::uint64_t inode) const;
    bool isLive(std::uint64_t inode) const;
    Attribution remember(const FlowKey& key, const Socket& socket, Match match, double now);
    // Finds the owners of the sockets that single-flow lookups found, in one walk.
    void resolveLooked();
    // Checks the holders of the sockets that carried traffic since the last check.
    void verifyActive();
    void prune(double now);

    sockets::SocketDumper dumper_;
    sockets::SocketOwners owners_;
    std::vector<sockets::SocketRecord> records_;
    std::unordered_map<FlowKey, Socket, FlowKeyHash> connected_;
    std::unordered_map<BoundKey, std::vector<Socket>, BoundKeyHash> bound_;  // every member of a group
    std::unordered_map<FlowKey, FlowEntry, FlowKeyHash> flows_;
    std::vector<std::uint64_t> liveInodes_;   // sorted
    std::vector<std::uint64_t> unresolved_;  // inodes no process was found holding (sorted)
    std::unordered_set<std::uint64_t> active_;  // inodes credited since their holders were last checked
    std::vector<int> recentOwners_;           // the latest owners found, newest first: scanned first
    std::unordered_map<FlowKey, Looked, FlowKeyHash> looked_;  // found by a lookup, owner not known yet
    bool needsDump_ = false;                  // a flow waits that no lookup explained
    std::vector<sockets::Address> hostAddresses_;  // sorted
    double lastRefresh_ = -1e9;
    double lastDump_ = -1e9;  // of the periodic dump, which misses' refreshes do not put off
    std::uint64_t refreshes_ = 0;
};

}  // namespace kvn::pcap
