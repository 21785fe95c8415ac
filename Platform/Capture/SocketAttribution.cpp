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

SocketAttribution::SocketAttribution(std::string procRoot) : owners_(std::move(procRoot)) {}

void SocketAttribution::clear()
{
    owners_.clear();
    records_.clear();
    connected_.clear();
    bound_.clear();
    flows_.clear();
    liveInodes_.clear();
    unresolved_.clear();
    recentOwners_.clear();
    looked_.clear();
    needsDump_ = false;
    lastRefresh_ = -1e9;
    lastDump_ = -1e9;
}

bool SocketAttribution::maintain(double now)
{
    if (now - lastDump_ < kRefreshInterval) return false;
    refresh(now, true);
    return true;
}

void SocketAttribution::resolveLooked()
{
    std::vector<std::uint64_t> wanted;
    std::uint32_t uid = 0;
    for (const auto& [key, socket] : looked_) {
        if (owners_.pidOf(socket.inode) >= 0) continue;
        if (std::binary_search(unresolved_.begin(), unresolved_.end(), socket.inode)) continue;
        if (wanted.empty()) uid = socket.uid;
        wanted.push_back(socket.inode);
    }
    if (wanted.empty()) return;
    owners_.resolve(wanted, recentOwners_, uid, false);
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

void SocketAttribution::refresh(double now, bool thorough)
{
    lastRefresh_ = now;
    ++refreshes_;
    if (thorough) lastDump_ = now;
    // Every flow waiting was found by its own lookup: only their owners are wanted.
    if (!thorough && !needsDump_) {
        resolveLooked();
        return;
    }
    needsDump_ = false;
    listHostAddresses();
    // The dump lists the sockets that lookups found too, and their owners are looked for with the
    // other new ones in one walk below; only when the dump fails are they looked for on their own.
    if (!dumper_.dump(records_, false, true)) {
        resolveLooked();
        return;  // the previous tables stay
    }

    connected_.clear();
    bound_.clear();
    liveInodes_.clear();
    std::vector<std::uint64_t> unknown;
    std::vector<int> hints;
    std::uint32_t uid = 0;
    for (const sockets::SocketRecord& record : records_) {
        if (record.inode == 0) continue;  // held by no process (TIME_WAIT)
        liveInodes_.push_back(record.inode);
        Socket socket{record.inode, record.uid};
        if (record.remotePort != 0) {
            connected_[FlowKey{record.local, record.remote, record.localPort, record.remotePort, record.protocol}] = socket;
        } else {
            bound_[BoundKey{record.local, record.localPort, record.protocol}] = socket;
        }
        if (owners_.pidOf(record.inode) >= 0) continue;
        if (std::binary_search(unresolved_.begin(), unresolved_.end(), record.inode)) continue;
        if (unknown.empty()) uid = record.uid;
        unknown.push_back(record.inode);
    }
    std::sort(liveInodes_.begin(), liveInodes_.end());
    owners_.retain(liveInodes_);
    std::erase_if(unresolved_, [&](std::uint64_t inode) {
        return !std::binary_search(liveInodes_.begin(), liveInodes_.end(), inode);
    });

    if (!unknown.empty()) {
        // A new socket's owner is most often a process that owned one lately, or the owner of the
        // listener on the same port.
        hints = recentOwners_;
        for (const sockets::SocketRecord& record : records_) {
            if (record.remotePort != 0 || record.inode == 0) continue;
            int pid = owners_.pidOf(record.inode);
            if (pid > 0 && hints.size() < 64) hints.push_back(pid);
        }
        owners_.resolve(unknown, hints, uid, thorough);
        // Only a walk of every process tells that nobody holds a socket.
        if (thorough) {
            for (std::uint64_t inode : unknown)
                if (owners_.pidOf(inode) < 0) unresolved_.push_back(inode);
            std::sort(unresolved_.begin(), unresolved_.end());
        }
    }

    // Connections are remembered while they are open, so their last packets still find the owner
    // after the socket has gone.
    for (const auto& [key, socket] : connected_) {
        int pid = owners_.pidOf(socket.inode);
        if (pid >= 0) remember(key, pid, now);
    }
    prune(now);
}

const SocketAttribution::Socket* SocketAttribution::socketFor(const FlowKey& key) const
{
    if (auto it = connected_.find(key); it != connected_.end()) return &it->second;
    if (auto it = bound_.find(BoundKey{key.local, key.localPort, key.protocol}); it != bound_.end()) return &it->second;
    // A socket bound to every address takes only what is addressed to this host.
    if (!isHostAddress(key.local)) return nullptr;
    const bool ipv4 = sockets::isMapped(key.local);
    if (ipv4) {
        if (auto it = bound_.find(BoundKey{anyIPv4(), key.localPort, key.protocol}); it != bound_.end()) return &it->second;
    }
    // An IPv6 socket on every address also takes IPv4 unless it is IPv6-only.
    if (auto it = bound_.find(BoundKey{kAnyIPv6, key.localPort, key.protocol}); it != bound_.end()) return &it->second;
    return nullptr;
}

int SocketAttribution::ownerOf(const Socket& socket, const FlowKey&)
{
    int pid = owners_.pidOf(socket.inode);
    if (pid >= 0) return pid;
    if (std::binary_search(unresolved_.begin(), unresolved_.end(), socket.inode)) return kUnknown;
    owners_.resolve({socket.inode}, recentOwners_, socket.uid, false);
    return owners_.pidOf(socket.inode);
}

void SocketAttribution::remember(const FlowKey& key, int pid, double now)
{
    if (flows_.size() >= kMaximumFlows && !flows_.count(key)) {
        prune(now);
        if (flows_.size() >= kMaximumFlows) flows_.clear();  // a flood of flows: start over
    }
    flows_[key] = Owner{pid, now};
    looked_.erase(key);
    if (pid > 0 && (recentOwners_.empty() || recentOwners_.front() != pid)) {
        std::erase(recentOwners_, pid);
        recentOwners_.insert(recentOwners_.begin(), pid);
        if (recentOwners_.size() > kRecentOwners) recentOwners_.pop_back();
    }
}

void SocketAttribution::prune(double now)
{
    std::erase_if(flows_, [now](const auto& entry) {
        const Owner& owner = entry.second;
        return now - owner.seen > (owner.pid == kUnknown ? kUnknownSeconds : kClosedOwnerSeconds);
    });
}

int SocketAttribution::pidFor(const FlowKey& key, double now, bool mayWait)
{
    if (auto it = flows_.find(key); it != flows_.end()) {
        Owner& owner = it->second;
        if (owner.pid != kUnknown) {
            owner.seen = now;
            return owner.pid;
        }
        if (now - owner.seen <= kUnknownSeconds) return kUnknown;
    }
    if (const Socket* socket = socketFor(key)) {
        int pid = ownerOf(*socket, key);
        remember(key, pid, now);
        return pid;
    }
    // A new TCP connection: the kernel finds its socket at once, where a dump would walk every socket
    // of the machine. Its owner is looked for with the other new sockets of the next refresh, in one
    // walk of the descriptors. (UDP lookups differ by family in what they take for the source; they
    // wait for the dump.)
    if (auto it = looked_.find(key); it != looked_.end()) {
        const Socket socket = it->second;
        if (owners_.pidOf(socket.inode) < 0 && mayWait) return kWait;
        looked_.erase(it);
        const int pid = ownerOf(socket, key);
        remember(key, pid, now);
        return pid;
    }
    sockets::SocketRecord found;
    // The kernel's lookup falls back to a listener on every address, which takes only what is
    // addressed to this host.
    if (key.protocol == kProtocolTCP && dumper_.lookupTcp(key.local, key.localPort, key.remote, key.remotePort, found) &&
        found.inode != 0 && (found.remotePort != 0 || isHostAddress(key.local))) {
        const Socket socket{found.inode, found.uid};
        if (const int pid = owners_.pidOf(socket.inode); pid >= 0 || !mayWait) {
            remember(key, pid >= 0 ? pid : ownerOf(socket, key), now);
            return flows_[key].pid;
        }
        if (looked_.size() >= kMaximumFlows) looked_.clear();
        looked_[key] = socket;
        return kWait;
    }
    needsDump_ = true;
    if (!mayRefresh(now)) {
        if (mayWait) return kWait;
    } else {
        refresh(now);
    }
    int pid = kUnknown;
    if (const Socket* socket = socketFor(key)) pid = ownerOf(*socket, key);
    remember(key, pid, now);
    return pid;
}

}  // namespace kvn::pcap
