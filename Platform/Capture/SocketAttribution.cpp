#include "Platform/Capture/SocketAttribution.h"

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <netinet/in.h>

namespace kvn::pcap {

namespace {

std::size_t mix(std::size_t seed, std::uint64_t value)
{
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    return seed ^ (static_cast<std::size_t>(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashAddress(std::size_t seed, const sockets::Address& address)
{
    std::uint64_t high, low;
    std::memcpy(&high, address.data(), 8);
    std::memcpy(&low, address.data() + 8, 8);
    return mix(mix(seed, high), low);
}

const sockets::Address kAnyIPv6{};
constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kTcpNewSynReceived = 12;  // a connection request, listed with its listener
sockets::Address anyIPv4()
{
    static constexpr std::uint8_t zero[4] = {};
    return sockets::mappedAddress(zero);
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept
{
    std::size_t seed = hashAddress(hashAddress(0, key.local), key.remote);
    return mix(seed, std::uint64_t(key.localPort) << 24 | std::uint64_t(key.remotePort) << 8 | key.protocol);
}

std::size_t SocketAttribution::BoundKeyHash::operator()(const BoundKey& key) const noexcept
{
    return mix(hashAddress(0, key.local), std::uint64_t(key.port) << 8 | key.protocol);
}

SocketAttribution::SocketAttribution(std::string procRoot, double walkBudget) : owners_(std::move(procRoot), walkBudget) {}

void SocketAttribution::clear()
{
    owners_.clear();
    records_.clear();
    connected_.clear();
    bound_.clear();
    flows_.clear();
    liveInodes_.clear();
    unresolved_.clear();
    active_.clear();
    recentOwners_.clear();
    looked_.clear();
    needsDump_ = false;
    lastRefresh_ = -1e9;
    lastDump_ = -1e9;
}

bool SocketAttribution::maintain(double now)
{
    if (now - lastDump_ < kRefreshInterval) {
        owners_.collect();
        return false;
    }
    refresh(now, true);
    return true;
}

void SocketAttribution::resolveLooked()
{
    std::vector<std::uint64_t> wanted;
    std::uint32_t uid = 0;
    for (const auto& [key, looked] : looked_) {
        if (owners_.holderOf(looked.socket.inode)) continue;
        if (std::binary_search(unresolved_.begin(), unresolved_.end(), looked.socket.inode)) continue;
        if (wanted.empty()) uid = looked.socket.uid;
        wanted.push_back(looked.socket.inode);
    }
    if (wanted.empty()) return;
    // New processes and recent owners first; everybody else (the socket's user's processes first)
    // only as far as needed: a running program opening a connection is none of those.
    owners_.resolve(wanted, recentOwners_, uid, true);
}

void SocketAttribution::verifyActive()
{
    owners_.verify(std::vector<std::uint64_t>(active_.begin(), active_.end()));
    active_.clear();
}

void SocketAttribution::setHostAddresses(std::vector<sockets::Address> addresses)
{
    std::sort(addresses.begin(), addresses.end());
    hostAddresses_ = std::move(addresses);
}

void SocketAttribution::listHostAddresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;  // the previous list stays
    std::vector<sockets::Address> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            addresses.push_back(sockets::mappedAddress(reinterpret_cast<const std::uint8_t*>(&ipv4->sin_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            sockets::Address address;
            std::memcpy(address.data(), &ipv6->sin6_addr, 16);
            addresses.push_back(address);
        }
    }
    ::freeifaddrs(list);
    setHostAddresses(std::move(addresses));
}

bool SocketAttribution::isHostAddress(const sockets::Address& address) const
{
    // Every address of 127.0.0.0/8 reaches this host over loopback.
    if (sockets::isMapped(address) && address[12] == 127) return true;
    return std::binary_search(hostAddresses_.begin(), hostAddresses_.end(), address);
}

bool SocketAttribution::isLive(std::uint64_t inode) const
{
    return std::binary_search(liveInodes_.begin(), liveInodes_.end(), inode) || owners_.holderOf(inode);
}

void SocketAttribution::refresh(double now, bool thorough)
{
    lastRefresh_ = now;
    ++refreshes_;
    if (thorough) lastDump_ = now;
    // A socket passed on and closed by the process that had it is looked for anew.
    if (thorough) verifyActive();
    // Every flow waiting was found by its own lookup: only their owners are wanted.
    if (!thorough && !needsDump_) {
        resolveLooked();
        return;
    }
    needsDump_ = false;
    listHostAddresses();
    if (!dumper_.dump(records_, false, true, true)) {
        resolveLooked();
        return;  // the previous tables stay
    }

    connected_.clear();
    bound_.clear();
    liveInodes_.clear();
    std::vector<std::uint64_t> unknown;
    std::uint32_t uid = 0;
    for (const sockets::SocketRecord& record : records_) {
        if (record.inode == 0) continue;  // held by no process (TIME_WAIT)
        liveInodes_.push_back(record.inode);
        Socket socket{record.inode, record.uid};
        // A ping socket with a peer has no peer port.
        const bool ping = record.protocol == IPPROTO_ICMP || record.protocol == IPPROTO_ICMPV6;
        if (record.remotePort != 0 || (ping && !sockets::isUnspecified(record.remote))) {
            connected_[FlowKey{record.local, record.remote, record.localPort, record.remotePort, record.protocol}] = socket;
        } else {
            std::vector<Socket>& group = bound_[BoundKey{record.local, record.localPort, record.protocol}];
            if (group.size() < 64) group.push_back(socket);
        }
        if (owners_.holderOf(record.inode)) continue;
        if (std::binary_search(unresolved_.begin(), unresolved_.end(), record.inode)) continue;
        if (unknown.empty()) uid = record.uid;
        unknown.push_back(record.inode);
    }
    std::sort(liveInodes_.begin(), liveInodes_.end());
    owners_.retain(liveInodes_);
    std::erase_if(unresolved_, [&](std::uint64_t inode) {
        return !std::binary_search(liveInodes_.begin(), liveInodes_.end(), inode);
    });
    for (const auto& [key, looked] : looked_) {
        if (owners_.holderOf(looked.socket.inode)) continue;
        if (std::binary_search(unresolved_.begin(), unresolved_.end(), looked.socket.inode)) continue;
        unknown.push_back(looked.socket.inode);
    }

    if (!unknown.empty()) {
        // A new socket's owner is most often a new process, a process that owned one lately, or the
        // owner of the listener on the same port.
        std::vector<int> hints = recentOwners_;
        for (const auto& [key, group] : bound_) {
            for (const Socket& socket : group) {
                const int pid = owners_.pidOf(socket.inode);
                if (pid > 0 && hints.size() < 64) hints.push_back(pid);
            }
        }
        owners_.resolve(unknown, hints, uid, thorough || !looked_.empty());
        // Only a walk of every process, to its end, tells that nobody holds a socket.
        if (thorough && owners_.lastWalkComplete()) {
            for (std::uint64_t inode : unknown)
                if (!owners_.holderOf(inode)) unresolved_.push_back(inode);
            std::sort(unresolved_.begin(), unresolved_.end());
            unresolved_.erase(std::unique(unresolved_.begin(), unresolved_.end()), unresolved_.end());
        }
    } else if (thorough) {
        // A process started since the last look may hold sockets already known: given by its parent
        // or its service manager, it is their holder now.
        owners_.scanNewProcesses();
    }
    prune(now);
}

const SocketAttribution::Socket* SocketAttribution::socketFor(const FlowKey& key, bool& exact) const
{
    exact = false;
    if (auto it = connected_.find(key); it != connected_.end()) {
        exact = true;
        return &it->second;
    }
    auto first = [this](const BoundKey& bound) -> const Socket* {
        auto it = bound_.find(bound);
        return it == bound_.end() || it->second.empty() ? nullptr : &it->second.front();
    };
    if (const Socket* socket = first(BoundKey{key.local, key.localPort, key.protocol})) return socket;
    // A socket bound to every address takes only what is addressed to this host.
    if (!isHostAddress(key.local)) return nullptr;
    if (sockets::isMapped(key.local)) {
        if (const Socket* socket = first(BoundKey{anyIPv4(), key.localPort, key.protocol})) return socket;
    }
    // An IPv6 socket on every address also takes IPv4 unless it is IPv6-only.
    return first(BoundKey{kAnyIPv6, key.localPort, key.protocol});
}

Attribution SocketAttribution::ownerKnown(std::uint64_t inode) const
{
    if (const sockets::SocketOwners::Holder* holder = owners_.holderOf(inode)) return {holder->pid, holder->startTime};
    return {kUnknown, 0};
}

Attribution SocketAttribution::ownerOf(const Socket& socket)
{
    Attribution owner = ownerKnown(socket.inode);
    if (owner.pid >= 0 || socket.inode == 0) return owner;
    if (std::binary_search(unresolved_.begin(), unresolved_.end(), socket.inode)) return owner;
    owners_.resolve({socket.inode}, recentOwners_, socket.uid, false);
    return ownerKnown(socket.inode);
}

Attribution SocketAttribution::remember(const FlowKey& key, const Socket& socket, Match match, double now)
{
    if (flows_.size() >= kMaximumFlows && !flows_.count(key)) {
        prune(now);
        if (flows_.size() >= kMaximumFlows) flows_.clear();  // a flood of flows: start over
    }
    const Attribution owner = ownerKnown(socket.inode);
    FlowEntry& entry = flows_[key];
    entry.socket = socket;
    entry.owner = owner;
    entry.seen = now;
    entry.match = owner.pid < 0 ? Match::Unknown : match;
    // A TCP listener's answer is looked up again at the next packet: the connection's own socket
    // takes over as soon as the kernel has it.
    entry.until = now + (entry.match == Match::Unknown ? kUnknownSeconds
                         : key.protocol == kProtocolTCP ? 0 : kBoundSeconds);
    looked_.erase(key);
    if (owner.pid >= 0) active_.insert(socket.inode);
    if (owner.pid > 0 && (recentOwners_.empty() || recentOwners_.front() != owner.pid)) {
        std::erase(recentOwners_, owner.pid);
        recentOwners_.insert(recentOwners_.begin(), owner.pid);
        if (recentOwners_.size() > kRecentOwners) recentOwners_.pop_back();
    }
    return owner;
}

void SocketAttribution::prune(double now)
{
    std::erase_if(flows_, [now](const auto& entry) {
        const FlowEntry& flow = entry.second;
        return now - flow.seen > (flow.match == Match::Unknown ? kUnknownSeconds : kClosedOwnerSeconds);
    });
}

Attribution SocketAttribution::ownerFor(const FlowKey& key, double now, bool mayWait, bool opening)
{
    const Attribution unknown{kUnknown, 0}, wait{kWait, 0};
    if (auto it = flows_.find(key); it != flows_.end() && !opening) {
        FlowEntry& entry = it->second;
        if (entry.match == Match::Exact) {
            const Attribution owner = ownerKnown(entry.socket.inode);
            if (owner.pid >= 0) {
                entry.owner = owner;
                entry.seen = now;
                active_.insert(entry.socket.inode);
                return owner;
            }
            if (!isLive(entry.socket.inode)) {
                // Closed since: the packets that follow a close are its last owner's.
                if (entry.owner.pid >= 0) entry.seen = now;
                return entry.owner;
            }
            // Open, but its holders have let it go: it was passed on. Looked for below.
            if (mayWait) {
                looked_[key] = Looked{entry.socket, Match::Exact};
                return wait;
            }
            ownerOf(entry.socket);
            return remember(key, entry.socket, Match::Exact, now);
        }
        if (now < entry.until) return entry.owner;
    }

    // A socket found by a lookup, waiting for its owner.
    if (auto it = looked_.find(key); it != looked_.end()) {
        const Looked looked = it->second;
        if (!owners_.holderOf(looked.socket.inode)) {
            if (mayWait) return wait;
            ownerOf(looked.socket);
        }
        return remember(key, looked.socket, looked.match, now);
    }

    bool exact = false;
    const Socket* listed = socketFor(key, exact);
    Socket socket;
    Match match = Match::Unknown;
    if (listed && exact) {
        socket = *listed;
        match = Match::Exact;
    } else if (key.protocol == kProtocolTCP || key.protocol == IPPROTO_UDP) {
        // The kernel's lookup of the one flow finds a socket the dump does not list yet, the
        // connection's own before a listener's, and the member of a SO_REUSEPORT group it picks.
        sockets::SocketRecord found;
        const bool tcp = key.protocol == kProtocolTCP;
        const bool looked = tcp ? dumper_.lookupTcp(key.local, key.localPort, key.remote, key.remotePort, found)
                                : dumper_.lookupUdp(key.local, key.localPort, key.remote, key.remotePort, found);
        // A socket on every address takes only what is addressed to this host.
        const bool takes = looked && (found.remotePort != 0 || !sockets::isUnspecified(found.local) || isHostAddress(key.local));
        if (takes && found.inode != 0) {
            socket = Socket{found.inode, found.uid};
            match = found.remotePort != 0 ? Match::Exact : Match::Provisional;
        } else if (tcp && looked && found.remotePort != 0 &&
                   (found.state == sockets::TcpEstablished || found.state == sockets::TcpSynReceived ||
                       found.state == kTcpNewSynReceived)) {
            // A connection no process holds yet (not accepted): it waits for the accept, then it is the
            // listener's that took its handshake (of a SO_REUSEPORT group, the member the kernel picked).
            if (mayWait) return wait;
            auto it = flows_.find(key);
            if (it != flows_.end() && it->second.socket.inode != 0) socket = it->second.socket;
            else if (listed) socket = *listed;
            if (socket.inode != 0) match = Match::Provisional;
        } else if (listed) {
            // A connection not accepted yet (or a lookup that failed): the bound socket's, for now.
            socket = *listed;
            match = Match::Provisional;
        }
    } else if (listed) {
        socket = *listed;
        match = Match::Provisional;
    }

    if (match == Match::Unknown) {
        // A socket too new for the last dump, of a kind the kernel cannot look up alone.
        needsDump_ = true;
        if (!mayRefresh(now)) {
            if (mayWait) return wait;
        } else {
            refresh(now);
            if (const Socket* again = socketFor(key, exact)) {
                socket = *again;
                match = exact ? Match::Exact : Match::Provisional;
            }
        }
        if (match == Match::Unknown) {
            remember(key, Socket{}, Match::Unknown, now);
            return unknown;
        }
    }
    if (!owners_.holderOf(socket.inode) && !std::binary_search(unresolved_.begin(), unresolved_.end(), socket.inode)) {
        // A new socket: its packets wait for the next refresh (at most 100 ms), which looks for the
        // owners of every socket found meanwhile in one walk, among recent owners and new processes
        // first, then everybody.
        if (mayWait) {
            if (looked_.size() >= kMaximumFlows) looked_.clear();
            looked_[key] = Looked{socket, match};
            return wait;
        }
        ownerOf(socket);
    }
    return remember(key, socket, match, now);
}

}  // namespace kvn::pcap
