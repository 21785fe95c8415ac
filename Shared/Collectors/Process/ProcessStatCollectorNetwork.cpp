// Traffic per process by sockets: each process's socket list, the packet records matched against
// it by port, and the running totals of the cached path.

#include "Platform/Foundation/Value.h"
#include "Platform/Sockets/Sockets.h"
#include "Shared/Collectors/Traffic/PacketStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace kvn {


namespace {

// Copies the address's first four bytes in memory order, with no byte swap, so two IPv6 addresses
// that share their leading four bytes give the same value.
std::uint32_t firstWord(const kvn::sockets::Address& address)
{
    std::uint32_t value;
    std::memcpy(&value, address.data(), 4);
    return value;
}

// Reads bytes 12 to 15, the word that connectionOf takes for IPv4 sockets and for IPv4-mapped IPv6
// sockets.
std::uint32_t lastWord(const kvn::sockets::Address& address)
{
    std::uint32_t value;
    std::memcpy(&value, address.data() + 12, 4);
    return value;
}

}  // namespace

// The sockets of the machine by inode, from one dump.
struct ProcessSocketIndex {
    // Records with inode 0 are left out, and emplace keeps the first record when two records share
    // an inode.
    std::unordered_map<std::uint64_t, kvn::sockets::SocketRecord> byInode;

    // The map is cleared only after a successful dump, so a failed load returns false and leaves
    // the earlier contents in place.
    bool load()
    {
        kvn::sockets::SocketDumper dumper;
        std::vector<kvn::sockets::SocketRecord> records;
        if (!dumper.dump(records)) return false;
        byInode.clear();
        for (const auto& record : records)
            if (record.inode != 0) byInode.emplace(record.inode, record);
        return true;
    }
};

// Matches on ports only, and the first socket that matches claims the packet. Example: socket
// 5000→443 and packet local 443, foreign 5000 is the reversed case, so incoming == 0 adds to
// download. A packet 5000→443 is the same orientation, and incoming == 0 then adds to upload.
bool ProcessStatCollectorItem::processPacket(const mainconnectionstorage& packet)
{
    for (const ProcessConnectionStatCollectorItem& connection : connections) {
        if (connection.localPort == packet.foreignPort && connection.foreignPort == packet.localPort) {
            (packet.incoming == 0 ? networkDownload : networkUpload) += packet.bytes;
            return true;
        }
        if (connection.foreignPort == packet.foreignPort && connection.localPort == packet.localPort) {
            (packet.incoming == 0 ? networkUpload : networkDownload) += packet.bytes;
            return true;
        }
    }
    return false;
}

// Keeps only the sockets that the last fetchConnections or updateConnections marked as existing,
// so it must run after one of them.
void ProcessStatCollectorItem::clearConnections()
{
    std::erase_if(connections, [](const ProcessConnectionStatCollectorItem& c) { return !c.exists; });
}

ProcessConnectionStatCollectorItem ProcessStatCollectorItem::connectionOf(const kvn::sockets::SocketRecord& socket)
{
    ProcessConnectionStatCollectorItem connection;
    connection.localPort = socket.localPort;
    connection.foreignPort = socket.remotePort;
    if (socket.isIPv4()) {
        connection.localIP = lastWord(socket.local);
        connection.foreignIP = lastWord(socket.remote);
        return connection;
    }
    static constexpr std::uint8_t zero[12] = {};
    // A remote side is absent only when all 16 bytes and the port are zero; a socket in that state
    // has its foreign address and port stored as 0.
    const bool foreignAbsent = std::memcmp(socket.remote.data(), zero, 12) == 0 && lastWord(socket.remote) == 0 &&
        socket.remotePort == 0;
    if (foreignAbsent) {
        connection.foreignIP = 0;
        connection.foreignPort = 0;
    }
    if (kvn::sockets::isMapped(socket.local)) {
        connection.localIP = lastWord(socket.local);
        connection.foreignIP = foreignAbsent ? 0 : lastWord(socket.remote);
    } else if (foreignAbsent) {
        connection.localIP = firstWord(socket.local);
    } else if (kvn::sockets::isMapped(socket.remote)) {
        connection.localIP = lastWord(socket.local);
        connection.foreignIP = lastWord(socket.remote);
    } else {
        connection.localIP = firstWord(socket.local);
        connection.foreignIP = firstWord(socket.remote);
    }
    return connection;
}

// Every socket is marked gone first. If the dump or the descriptor lookup fails, the method
// returns with the list still fully marked gone, and the next clearConnections empties it.
void ProcessStatCollectorItem::fetchConnections(const ProcessSocketIndex* index)
{
    for (ProcessConnectionStatCollectorItem& connection : connections) connection.exists = false;
    ProcessSocketIndex own;
    if (!index) {
        if (!own.load()) return;
        index = &own;
    }
    std::vector<std::pair<int, std::uint64_t>> descriptors;
    if (!kvn::sockets::SocketOwners().socketsOfPid(pid, descriptors)) return;
    for (const auto& [fd, inode] : descriptors) {
        auto it = index->byInode.find(inode);
        if (it == index->byInode.end()) continue;  // not an IPv4 or IPv6 socket of this namespace
        const ProcessConnectionStatCollectorItem found = connectionOf(it->second);
        // A socket counts as seen only when all four fields match. A second descriptor for the
        // same socket finds the entry the first one appended, so no duplicate is added.
        bool seen = false;
        for (ProcessConnectionStatCollectorItem& connection : connections) {
            if (connection.localPort == found.localPort && connection.foreignPort == found.foreignPort &&
                connection.localIP == found.localIP && connection.foreignIP == found.foreignIP) {
                connection.exists = true;
                seen = true;
            }
        }
        if (seen) continue;
        connections.push_back(found);
        connections.back().exists = true;
    }
}

// Items are asked in the order of processes_, and the first item that claims the packet gives its
// pid; the result is 0 when no item claims it.
int ProcessStatCollector::processPacket(const mainconnectionstorage& packet)
{
    for (auto& item : processes_) {
        if (item->processPacket(packet)) return item->pid;
    }
    return 0;
}

void ProcessStatCollector::processCachePacket(const mainconnectionstorage& packet)
{
    for (auto& item : processes_) {
        if (item->pid != packet.pid) continue;
        item->networkDownload += packet.downloadBytes;
        item->networkUpload += packet.uploadBytes;
        // The times are wall-clock. They are stamped whenever the running total is positive, so a
        // packet that adds no download bytes still refreshes networkDownloadTime once earlier
        // bytes have accumulated.
        const double now = kvn::currentTime();
        if (item->networkDownload > 0) item->networkDownloadTime = now;
        if (item->networkUpload > 0) item->networkUploadTime = now;
        return;
    }
}

void ProcessStatCollector::clearConnections()
{
    for (auto& item : processes_) item->clearConnections();
}

void ProcessStatCollector::updateConnections()
{
    // A single dump serves every process. If it fails, all sockets are marked gone instead of each
    // item trying a dump of its own.
    ProcessSocketIndex index;
    if (!index.load()) {
        for (auto& item : processes_)
            for (auto& connection : item->connections) connection.exists = false;
        return;
    }
    for (auto& item : processes_) item->fetchConnections(&index);
}

}  // namespace kvn
