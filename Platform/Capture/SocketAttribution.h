// Which process owns a flow seen on the wire: the socket with the flow's exact addresses and ports,
// else the socket bound to its local address and port, else, when the local address is one of this
// host's (a forwarded packet's is not), the one bound to the port on every address; then the process
// holding that socket.
//
// The socket tables are dumped every half second while capture runs, however many misses refresh
// them in between, and again on a miss (at most
// every 100 ms) that the kernel's lookup of the one TCP flow does not explain; the owners of the new
// sockets such lookups find are looked for together, at most every 100 ms. Owners stay cached 30 s
// after their socket closed, for the packets that follow a close (FIN, TIME_WAIT, late
// retransmissions); a flow that stays unknown after a fresh dump is answered unknown for a second
// before it is looked up again. Every table is bounded. One reader thread uses an object at a time.
#pragma once

#include "Platform/Sockets/Sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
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

class SocketAttribution {
public:
    static constexpr int kUnknown = -1;
    static constexpr int kWait = -2;  // not known yet; ask again after the next refresh
    static constexpr double kRefreshInterval = 0.5;
    static constexpr double kMissRefreshInterval = 0.1;
    static constexpr double kClosedOwnerSeconds = 30;
    static constexpr double kUnknownSeconds = 1;
    static constexpr std::size_t kMaximumFlows = 65536;
    static constexpr std::size_t kRecentOwners = 16;

    explicit SocketAttribution(std::string procRoot = "/proc");

    // The pid owning the flow, kUnknown, or kWait when a refresh is due before it can be told
    // (never with `mayWait` false: then a flow not found is unknown).
    int pidFor(const FlowKey& key, double now, bool mayWait = true);
    // The periodic dump, which looks for owners in every process; answers whether it ran.
    bool maintain(double now);
    // Whether a refresh that a waiting lookup needs may run now.
    bool mayRefresh(double now) const { return now - lastRefresh_ >= kMissRefreshInterval; }
    // This host's addresses, as a thorough refresh last listed them (tests set them).
    void setHostAddresses(std::vector<sockets::Address> addresses);
    // A dump; without `thorough`, new owners are looked for only among recent owners, listener
    // owners and new processes (a miss may not cost a walk of every process).
    void refresh(double now, bool thorough = false);
    void clear();

    std::size_t flowCount() const { return flows_.size(); }
    std::uint64_t refreshes() const { return refreshes_; }

private:
    struct Owner {
        int pid = kUnknown;
        double seen = 0;  // when a dump or a packet last confirmed it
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
    struct Socket {
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };

    // The socket of a flow in the last dump, or nullptr.
    const Socket* socketFor(const FlowKey& key) const;
    bool isHostAddress(const sockets::Address& address) const;
    void listHostAddresses();
    int ownerOf(const Socket& socket, const FlowKey& key);
    void remember(const FlowKey& key, int pid, double now);
    // Finds the owners of the sockets that single-flow lookups found, in one walk.
    void resolveLooked();
    void prune(double now);

    sockets::SocketDumper dumper_;
    sockets::SocketOwners owners_;
    std::vector<sockets::SocketRecord> records_;
    std::unordered_map<FlowKey, Socket, FlowKeyHash> connected_;
    std::unordered_map<BoundKey, Socket, BoundKeyHash> bound_;  // unspecified local address: wildcards
    std::unordered_map<FlowKey, Owner, FlowKeyHash> flows_;
    std::vector<std::uint64_t> liveInodes_;
    std::vector<std::uint64_t> unresolved_;  // inodes no process was found holding (sorted)
    std::vector<int> recentOwners_;           // the latest owners found, newest first: scanned first
    std::unordered_map<FlowKey, Socket, FlowKeyHash> looked_;  // found by a lookup, owner not known yet
    bool needsDump_ = false;                  // a flow waits that no lookup explained
    std::vector<sockets::Address> hostAddresses_;  // sorted
    double lastRefresh_ = -1e9;
    double lastDump_ = -1e9;  // of the periodic dump, which misses' refreshes do not put off
    std::uint64_t refreshes_ = 0;
};

}  // namespace kvn::pcap
