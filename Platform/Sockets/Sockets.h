// The kernel's socket tables, as the rest of the system reads them: every TCP and UDP socket of this
// network namespace (IPv4 and IPv6) with its addresses, state, owner uid, inode and cookie, dumped
// through the socket-diagnostics netlink family (UDP from /proc/net/udp{,6} where that family lacks
// it), and the processes that hold each socket, from the links in /proc/<pid>/fd.
//
// Addresses are kept as 16 bytes, IPv4 as v4-mapped IPv6, so a dual-stack socket and an IPv4 packet
// compare alike. Every netlink reply and every table line is checked before use; one that does not
// parse is skipped.
#pragma once

#include "Platform/Processes/Processes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct inet_diag_req_v2;

namespace kvn::sockets {

using Address = std::array<std::uint8_t, 16>;

// The v4-mapped form of an IPv4 address given in network order.
Address mappedAddress(const std::uint8_t* ipv4);
bool isMapped(const Address& address);
bool isUnspecified(const Address& address);  // :: or ::ffff:0.0.0.0

// Linux's TCP states (TCP_ESTABLISHED = 1 ... TCP_CLOSING = 11); UDP sockets read 7 (closed) when
// unconnected and 1 when connected.
enum TcpState : std::uint8_t {
    TcpEstablished = 1,
    TcpSynSent = 2,
    TcpSynReceived = 3,
    TcpFinWait1 = 4,
    TcpFinWait2 = 5,
    TcpTimeWait = 6,
    TcpClose = 7,
    TcpCloseWait = 8,
    TcpLastAck = 9,
    TcpListen = 10,
    TcpClosing = 11,
};

// The first IPv4 address of interface `name` and an IPv6 address of it beyond link-local and
// site-local (the last listed before both were found), as the kernel lists them now. Answers false,
// with `error` set, when the list cannot be had.
struct InterfaceAddresses {
    std::optional<std::array<std::uint8_t, 4>> ipv4;
    std::optional<std::array<std::uint8_t, 16>> ipv6;
};
bool interfaceAddresses(const std::string& name, InterfaceAddresses& out, int& error);

struct SocketRecord {
    std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    std::uint8_t family = 0;    // AF_INET or AF_INET6, as the socket was made
    std::uint8_t state = 0;
    Address local{};
    Address remote{};
    std::uint16_t localPort = 0;  // host order
    std::uint16_t remotePort = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;   // 0 for a socket no process holds (TIME_WAIT, a closed orphan)
    std::uint64_t cookie = 0;  // the kernel's identity of the socket for its whole life
    int interfaceIndex = 0;    // the bound interface; 0 for none
    // TCP only, with counters asked for: bytes received and bytes the peer acknowledged.
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesAcked = 0;

    // Made as an IPv4 socket (its addresses are then the last word of `local` and `remote`).
    bool isIPv4() const;
};

// Parses one buffer of socket-diagnostics replies of `protocol` into `out`. Answers false when the
// buffer held the end of the dump (or an error), true when more may follow. Malformed messages are
// skipped and counted in `malformed`.
bool parseDiagReplies(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
    std::vector<SocketRecord>& out, std::size_t& malformed, bool& failed);

// Parses /proc/net/udp or /proc/net/udp6 text; lines that do not parse are skipped.
void parseProcNetTable(std::string_view text, std::uint8_t protocol, bool ipv6, std::vector<SocketRecord>& out);

// A netlink socket for dumps. Not thread-safe: one user at a time.
class SocketDumper {
public:
    SocketDumper();
    ~SocketDumper();
    SocketDumper(const SocketDumper&) = delete;
    SocketDumper& operator=(const SocketDumper&) = delete;

    // Every TCP and UDP socket, IPv4 and IPv6, replacing `out`'s content. With `tcpCounters` the TCP
    // records carry their byte counters; with `heldOnly` TCP sockets that no process can hold
    // (TIME_WAIT, connection requests not yet accepted) are left out; with `ping` the ping sockets
    // follow (protocol IPPROTO_ICMP or IPPROTO_ICMPV6, the echo identifier as local port). False
    // (and `out` empty) when nothing could be read.
    bool dump(std::vector<SocketRecord>& out, bool tcpCounters = false, bool heldOnly = false, bool ping = false);

    // The TCP socket of one flow, by the kernel's own lookup rather than a dump: the connected
    // socket with these addresses and ports, else the listener that would take the flow. False when
    // there is none (or the lookup cannot be made).
    bool lookupTcp(const Address& local, std::uint16_t localPort, const Address& remote, std::uint16_t remotePort,
        SocketRecord& out);
    // The UDP socket that a datagram from `remote` to `local` reaches, by the kernel's own lookup (a
    // connected socket, else a bound one; in a SO_REUSEPORT group the member the kernel picks for
    // this pair). False when there is none (or the lookup cannot be made).
    bool lookupUdp(const Address& local, std::uint16_t localPort, const Address& remote, std::uint16_t remotePort,
        SocketRecord& out);

private:
    bool lookupOne(std::uint8_t protocol, const Address& source, std::uint16_t sourcePort, const Address& destination,
        std::uint16_t destinationPort, SocketRecord& out);
    // Sends one request of the socket-diagnostics family with a new sequence number.
    bool send(const inet_diag_req_v2& request, std::uint16_t flags);
    bool dumpFamily(std::uint8_t family, std::uint8_t protocol, std::uint32_t states, bool tcpCounters,
        std::vector<SocketRecord>& out);
    bool readProcNet(std::uint8_t protocol, bool ipv6, std::vector<SocketRecord>& out);

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
    bool udpDiagMissing_ = false;
    std::vector<std::uint8_t> buffer_;
    std::string procRoot_ = "/proc";
};

// The socket inode that a /proc/<pid>/fd link names ("socket:[12345]"), or 0.
std::uint64_t socketInodeFromLink(std::string_view link);

// Which process holds which socket inode, from /proc/<pid>/fd. A lookup of inodes not yet known
// scans processes in a useful order (given pids first, then processes not scanned before, then
// those of a given uid, then the rest) and stops as soon as every wanted inode is found. A process
// is a pid and its start time, read through the same /proc/<pid> folder as its descriptors, so a
// holder is never a later process given the same pid.
//
// Another process's /proc files can hold their reader as long as that process wants (one stuck part
// way through starting a program, its files on a server that never answers): every walk runs on a
// thread of the object's own, and a call waits for it at most its budget. A walk that takes longer
// goes on; what it finds is taken in by the next calls, and a walk that never ends holds only that
// thread (later walks queue behind it, the oldest dropped), never the caller.
class SocketOwners {
public:
    struct Holder {
        int pid = -1;
        std::uint64_t startTime = 0;  // clock ticks after boot
        int fd = -1;
    };
    static constexpr std::size_t kMaximumHolders = 8;

    explicit SocketOwners(std::string procRoot = "/proc", double waitBudget = 2.0);
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // The pid holding `inode`, or -1 when none is known.
    int pidOf(std::uint64_t inode) const;
    // The holder credited with `inode`'s traffic, or nullptr: of several, the one that started last
    // (a socket is passed on from the process that made it, a service manager, an acceptor, a parent
    // that forked, to the one that serves it).
    const Holder* holderOf(std::uint64_t inode) const;
    // Finds the holders of `wanted` (inodes not yet known); `hintPids` are scanned first and
    // processes owned by `uid` before the others. Without `thorough` only the hints and processes
    // not scanned before are looked at. Answers how many were found within the budget;
    // `lastWalkComplete` tells whether the walk ended within it.
    std::size_t resolve(const std::vector<std::uint64_t>& wanted, const std::vector<int>& hintPids, std::uint32_t uid,
        bool thorough = true);
    bool lastWalkComplete() const { return lastComplete_; }
    // Scans every process not scanned before whole, adding it as a further holder of the inodes
    // already known that it holds too (a child given its parent's sockets, a service given its
    // manager's). Answers false when the processes cannot be listed.
    bool scanNewProcesses();
    // Checks that each holder of these inodes still holds them; a holder that let its socket go is
    // forgotten.
    void verify(const std::vector<std::uint64_t>& inodes);
    // Takes in what walks that outlived their call's budget have found since.
    void collect();
    // Forgets every inode not in `live` (sorted).
    void retain(const std::vector<std::uint64_t>& liveSorted);
    std::size_t size() const { return owners_.size(); }
    void clear();

    // The socket inodes one process holds, as fd → inode; false when its descriptors cannot be read.
    // Read on the caller's thread.
    bool socketsOfPid(int pid, std::vector<std::pair<int, std::uint64_t>>& out) const;

    struct Walk;
    struct Walker;

private:
    // Hands `walk` to the walking thread and waits at most the budget; answers whether it ended.
    bool run(Walk walk);
    void take(const Walk& walk);
    void addHolder(std::uint64_t inode, const Holder& holder);
    bool listPids();

    std::string procRoot_;
    double waitBudget_;
    std::shared_ptr<Walker> walker_;
    std::vector<int> avoided_;  // sorted: processes whose files held a walk, passed over since
    static constexpr double kStuckSeconds = 1;
    static constexpr std::size_t kMaximumAvoided = 8;  // threads left held; past it, no more walks
    bool lastComplete_ = true;
    std::optional<ProcessTable> processes_;  // lists the pids; opened by the first full scan
    std::vector<int> pids_;   // the latest listing, its storage reused
    std::unordered_map<std::uint64_t, std::vector<Holder>> owners_;
    std::unordered_map<int, bool> scannedPids_;  // pids seen by an earlier scan
};

}  // namespace kvn::sockets
