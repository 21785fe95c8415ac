// The kernel's routing netlink, as the rest of the system reads interfaces: the link table (index,
// name, flags, kind, parent, hardware address, alias), the addresses of each link, the default
// routes, and the 64-bit byte counters of every link.
//
// Only messages the kernel sent (port 0) with the expected sequence are taken; every length is
// checked before use, and a malformed message is skipped (and logged once per socket). Interface
// names that are not UTF-8 are left out everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvn::net {

struct Link {
    int index = 0;
    std::string name;
    unsigned flags = 0;         // IFF_* of the link (IFF_UP, IFF_LOWER_UP, IFF_LOOPBACK, ...)
    std::string kind;           // the driver's link kind ("veth", "vlan", "bridge", "sit"); empty for hardware
    int parentIndex = 0;        // IFLA_LINK: the link a VLAN, macvlan or tunnel sits on; 0 for none
    unsigned short type = 0;    // ARPHRD_* of the link
    std::vector<std::uint8_t> address;
    std::string alias;

    bool isUp() const;
    bool isLoopback() const;
};

struct Address {
    int index = 0;
    int family = 0;             // AF_INET or AF_INET6
    std::string text;           // without any "%scope"
    unsigned prefixLength = 0;
    std::uint32_t flags = 0;    // IFA_FLAGS: Linux's IFA_F_* bits (not the other platform's in6 flags)
    unsigned scope = 0;         // RT_SCOPE_*
    bool dynamic = false;       // a finite valid lifetime: handed out by DHCP or autoconfiguration

    bool isIPv6() const;
};

struct Route {
    int family = 0;
    int outputIndex = 0;
    std::string gateway;        // empty for a route without a gateway
    std::uint32_t metric = 0;
};

// One consistent reading of the tables.
struct Snapshot {
    std::map<int, Link> links;
    std::vector<Address> addresses;
    // Default routes only, IPv4 and IPv6; a multipath route gives one entry per next hop that is
    // not dead, in the kernel's order, each with the route's metric.
    std::vector<Route> defaultRoutes;

    const Link* linkByName(const std::string& name) const;
};

// Byte counters of one link.
struct LinkCounters {
    int index = 0;
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
};

// What a link's flags (LinkRecord::flags, LinkState::flags) say of it.
bool linkIsUp(unsigned flags);
bool linkIsLoopback(unsigned flags);

// A link as the kernel announces it: its name, flags and byte counters at that moment. `removed` marks
// the kernel's last word on a link that left the namespace (deleted, or moved to another namespace),
// whose counters are the link's final ones there.
struct LinkState {
    int index = 0;
    std::string name;
    unsigned flags = 0;
    bool removed = false;
    bool hasCounters = false;   // the message carried the 64-bit counters
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;

    bool isUp() const;
    bool isLoopback() const;
};

class RouteSocket {
public:
    // Multicast groups to join: link, IPv4 and IPv6 address and route changes.
    static constexpr unsigned kWatchGroups = 0x1u | 0x10u | 0x40u | 0x100u | 0x400u;
    // Link changes only.
    static constexpr unsigned kLinkGroup = 0x1u;

    // A socket joined to `groups` (0: none, for requests only). Check isOpen().
    explicit RouteSocket(unsigned groups = 0);
    ~RouteSocket();
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;

    bool isOpen() const;
    int fd() const;

    // Dumps links, addresses and routes into `out`; false when a request failed.
    bool dump(Snapshot& out);

    // Reads every message queued on the socket without waiting. Answers how many were read; sets
    // `overrun` when the kernel dropped messages for lack of room (the tables must be dumped again).
    std::size_t drainEvents(bool& overrun);

    // One request for every link's 64-bit byte counters. `out` is reused: once it has room for every
    // link and the receive buffer is large enough, a call allocates nothing. False when the request failed.
    bool readCounters(std::vector<LinkCounters>& out);
    // One reading of every link with its name, flags and counters. False when the request failed.
    bool readLinkStates(std::vector<LinkState>& out);
    // Reads every link change queued on the socket (joined to kLinkGroup) without waiting, in the
    // kernel's order, into `out` (cleared first). Sets `overrun` when the kernel dropped changes for
    // lack of room: the links must then be read again.
    void readLinkChanges(std::vector<LinkState>& out, bool& overrun);

    // The same request without parsing: the cheapest read of the counters (for comparison).
    bool readCountersUnparsed(std::size_t& bytes);

    // Parsers, public for tests that hand them hostile messages. Each walks a buffer of messages
    // and answers false on the first that does not fit its lengths.
    static bool parseLinks(const void* buffer, std::size_t length, Snapshot& out);
    static bool parseAddresses(const void* buffer, std::size_t length, Snapshot& out);
    static bool parseRoutes(const void* buffer, std::size_t length, Snapshot& out);
    // Link announcements (new and removed links) of the whole-namespace kind; others are passed over.
    static bool parseLinkStates(const void* buffer, std::size_t length, std::vector<LinkState>& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether `name` is valid UTF-8 (Linux takes any bytes but '/' and NUL in a name).
bool isUtf8Name(const std::string& name);

}  // namespace kvn::net
