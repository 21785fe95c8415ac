// The socket tables: the kernel's dump of this process's own sockets, their owners from
// /proc/<pid>/fd, and the text and netlink forms that do not parse.
#include "Platform/Sockets/Sockets.h"

#include "support/FakeProc.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using kvn::sockets::SocketRecord;

// Owns the three descriptors of one loopback TCP connection and closes whichever are non-negative
// when it goes out of scope. A descriptor set to -1 through std::exchange has already been closed
// by hand.
struct Pair {
    int listener = -1, client = -1, accepted = -1;
    // port is the listener's port and clientPort the client's ephemeral port, both in host order.
    std::uint16_t port = 0, clientPort = 0;
    ~Pair()
    {
        for (int fd : {listener, client, accepted})
            if (fd >= 0) ::close(fd);
    }
};

// A TCP connection over IPv6 loopback, or over IPv4 to a dual-stack listener.
void connectPair(Pair& pair, bool ipv4Client)
{
    pair.listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    // The zeroed sockaddr_in6 binds to the unspecified address with port 0, so the kernel picks a
    // free port and getsockname reads it back into any.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(pair.listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(pair.listener, 4), 0);
    socklen_t length = sizeof any;
    ::getsockname(pair.listener, reinterpret_cast<sockaddr*>(&any), &length);
    pair.port = ntohs(any.sin6_port);
    // An IPv4 client reaches the IPv6 listener only because the listener is bound to the
    // unspecified address. The accepted end then sees its peer as an IPv4-mapped address.
    if (ipv4Client) {
        pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(pair.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        sockaddr_in from{};
        length = sizeof from;
        ::getsockname(pair.client, reinterpret_cast<sockaddr*>(&from), &length);
        pair.clientPort = ntohs(from.sin_port);
    } else {
        pair.client = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(pair.port);
        to.sin6_addr = in6addr_loopback;
        ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        sockaddr_in6 from{};
        length = sizeof from;
        ::getsockname(pair.client, reinterpret_cast<sockaddr*>(&from), &length);
        pair.clientPort = ntohs(from.sin6_port);
    }
    // accept runs after connect has returned, so the queued connection is already waiting for it.
    pair.accepted = ::accept(pair.listener, nullptr, nullptr);
    ASSERT_GE(pair.accepted, 0);
}

// Returns the first TCP record with these local and remote ports, or nullptr. A remote port of 0
// selects the listener, which has no peer.
const SocketRecord* find(const std::vector<SocketRecord>& records, std::uint16_t local, std::uint16_t remote)
{
    auto it = std::find_if(records.begin(), records.end(), [&](const SocketRecord& r) {
        return r.protocol == IPPROTO_TCP && r.localPort == local && r.remotePort == remote;
    });
    return it == records.end() ? nullptr : &*it;
}

TEST(Sockets, DumpsThisProcessesConnectionsWithTheirOwner)
{
    for (bool ipv4 : {false, true}) {
        SCOPED_TRACE(ipv4 ? "IPv4 client, dual-stack listener" : "IPv6");
        Pair pair;
        connectPair(pair, ipv4);
        // Exactly 1000 bytes are sent and received in full with MSG_WAITALL, so the byte counters
        // in the dump have known values.
        const char payload[1000] = {};
        ASSERT_EQ(::send(pair.client, payload, sizeof payload, 0), ssize_t(sizeof payload));
        char sink[1000];
        ASSERT_EQ(::recv(pair.accepted, sink, sizeof sink, MSG_WAITALL), ssize_t(sizeof sink));

        // The peer's acknowledgement may trail the data a little.
        kvn::sockets::SocketDumper dumper;
        std::vector<SocketRecord> records;
        const SocketRecord *client = nullptr, *server = nullptr, *listener = nullptr;
        // Polls up to 500 times, 10 ms apart (about 5 s), until the client's record shows 1001
        // bytes acknowledged: the 1000 payload bytes plus one for the SYN.
        for (int attempt = 0; attempt < 500; ++attempt) {
            ASSERT_TRUE(dumper.dump(records, true));
            client = find(records, pair.clientPort, pair.port);
            server = find(records, pair.port, pair.clientPort);
            listener = find(records, pair.port, 0);
            if (client && client->bytesAcked == 1001) break;
            ::usleep(10000);
        }
        ASSERT_TRUE(client && server && listener);
        EXPECT_EQ(client->state, kvn::sockets::TcpEstablished);
        EXPECT_EQ(listener->state, kvn::sockets::TcpListen);
        EXPECT_EQ(client->uid, ::getuid());
        EXPECT_TRUE(kvn::sockets::isUnspecified(listener->local));
        EXPECT_EQ(kvn::sockets::isMapped(client->local), ipv4);
        EXPECT_EQ(kvn::sockets::isMapped(server->remote), ipv4);  // the dual-stack end sees a mapped peer
        EXPECT_EQ(client->bytesAcked, 1001u);  // the SYN counts, as ss shows it
        EXPECT_EQ(server->bytesReceived, 1000u);
        EXPECT_NE(client->cookie, server->cookie);

        // The kernel's lookup of one flow, from either end, finds the socket the dump lists for it;
        // a flow no connection has yet finds the listener that would take it.
        struct Lookup {
            const char* what;
            const SocketRecord* from;
            std::uint16_t remotePort;
            std::uint64_t inode;
        };
        // The third lookup uses clientPort ^ 1, which differs from the real client port only in
        // its lowest bit (for example 40001 becomes 40000), so its four-tuple matches no
        // connection.
        const Lookup lookups[] = {{"the client's end", client, pair.port, client->inode},
            {"the accepted end", server, pair.clientPort, server->inode},
            {"a flow to the listener", server, std::uint16_t(pair.clientPort ^ 1), listener->inode}};
        for (const Lookup& l : lookups) {
            SCOPED_TRACE(l.what);
            SocketRecord found;
            // Each lookup takes the local address, local port and remote address from the given
            // end's record, with the remote port from the table.
            ASSERT_TRUE(dumper.lookupTcp(l.from->local, l.from->localPort, l.from->remote, l.remotePort, found));
            EXPECT_EQ(found.inode, l.inode);
        }
        SocketRecord none;
        // From the client's address, a local port that has no socket and remote port 1 match
        // neither a connection nor a listener, so the lookup fails.
        EXPECT_FALSE(dumper.lookupTcp(client->local, std::uint16_t(pair.clientPort ^ 1), client->remote, 1, none));

        kvn::sockets::SocketOwners owners;
        // The pid list hints at where to look. The result is the number of the given inodes
        // attributed to a process: both here.
        EXPECT_EQ(owners.resolve({client->inode, server->inode}, {::getpid()}, ::getuid()), 2u);
        EXPECT_EQ(owners.pidOf(client->inode), ::getpid());
        EXPECT_EQ(owners.pidOf(server->inode), ::getpid());
        std::vector<std::pair<int, std::uint64_t>> mine;
        // socketsOfPid gives (descriptor, inode) pairs, so the client's descriptor must appear
        // paired with the client record's inode.
        ASSERT_TRUE(owners.socketsOfPid(::getpid(), mine));
        EXPECT_NE(std::find(mine.begin(), mine.end(), std::make_pair(pair.client, client->inode)), mine.end());
        // Found without a hint too, scanning the processes.
        kvn::sockets::SocketOwners fresh;
        // With an empty pid list the one inode is still attributed, through the process scan.
        EXPECT_EQ(fresh.resolve({listener->inode}, {}, ::getuid()), 1u);
        EXPECT_EQ(fresh.pidOf(listener->inode), ::getpid());

        // The end that closes first waits in TIME_WAIT, held by no process: listed, but not among
        // the sockets a process can hold.
        const std::uint16_t clientPort = pair.clientPort;
        ::close(std::exchange(pair.client, -1));
        ::close(std::exchange(pair.accepted, -1));
        const SocketRecord* waiting = nullptr;
        // Polls up to 500 times, 10 ms apart, for the client's four-tuple in TIME_WAIT. A record
        // still in another closing state counts as not found yet.
        for (int attempt = 0; attempt < 500 && !waiting; ++attempt) {
            ASSERT_TRUE(dumper.dump(records));
            waiting = find(records, clientPort, pair.port);
            if (waiting && waiting->state != kvn::sockets::TcpTimeWait) waiting = nullptr;
            if (!waiting) ::usleep(10000);
        }
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->inode, 0u);
        // The dump made with the third argument set leaves out the inode-less TIME_WAIT entry,
        // while the listener, still open, is listed.
        ASSERT_TRUE(dumper.dump(records, false, true));
        EXPECT_EQ(find(records, clientPort, pair.port), nullptr);
        EXPECT_NE(find(records, pair.port, 0), nullptr) << "the listener stays";
    }
}

TEST(Sockets, TablesThatDoNotParseAreSkippedLineByLine)
{
    // Only row 1 is well formed: row 2 has a non-hex digit in its address, row 3 a five-digit
    // port, row 4 ends after the state field, and row 5 has a non-numeric uid.
    const char* text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "  1: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 4242 2\n"
        "  2: 0100007G:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 4243 2\n"
        "  3: 0100007F:10035 00000000:0000 07 00000000:00000000 00:00000000 00000000  101        0 4244 2\n"
        "  4: 0100007F:0036 00000000:0000 07\n"
        "  5: 0100007F:0037 0200007F:1F90 01 00000000:00000000 00:00000000 00000000 x101        0 4245 2\n";
    std::vector<SocketRecord> records;
    kvn::sockets::parseProcNetTable(text, IPPROTO_UDP, false, records);
    ASSERT_EQ(records.size(), 1u);
    // Ports are hex, so 0035 is 53. The IPv4 address 0100007F is in the kernel's byte order and is
    // stored as IPv4-mapped 127.0.0.1.
    EXPECT_EQ(records[0].localPort, 53);
    EXPECT_EQ(records[0].uid, 101u);
    EXPECT_EQ(records[0].inode, 4242u);
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(records[0].local, kvn::sockets::mappedAddress(loopback));

    // Only socket:[digits] yields an inode. An empty or non-decimal number, another link type, a
    // missing bracket or a value too large for 64 bits gives 0.
    EXPECT_EQ(kvn::sockets::socketInodeFromLink("socket:[12345]"), 12345u);
    for (const char* link : {"socket:[]", "socket:[12a]", "pipe:[5]", "socket:[5", "socket:[99999999999999999999999]"})
        EXPECT_EQ(kvn::sockets::socketInodeFromLink(link), 0u) << link;
}

TEST(Sockets, NetlinkRepliesThatDoNotFitAreSkipped)
{
    // Two messages: one that declares only 8 payload bytes, then an NLMSG_DONE header at the
    // aligned offset NLMSG_SPACE(8).
    std::vector<std::uint8_t> buffer(NLMSG_SPACE(8) + NLMSG_HDRLEN, 0);
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(8);  // far too short for a socket record
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    std::memcpy(buffer.data(), &header, sizeof header);
    nlmsghdr done{};
    done.nlmsg_len = NLMSG_HDRLEN;
    done.nlmsg_type = NLMSG_DONE;
    std::memcpy(buffer.data() + NLMSG_SPACE(8), &done, sizeof done);
    std::vector<SocketRecord> records;
    std::size_t malformed = 0;
    bool failed = false;
    // The short message is counted as malformed and skipped, nothing is recorded, and failed stays
    // unset.
    EXPECT_FALSE(kvn::sockets::parseDiagReplies(buffer.data(), buffer.size(), IPPROTO_TCP, records, malformed, failed));
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(malformed, 1u);
    EXPECT_FALSE(failed);

    // A length past the buffer ends the parse.
    header.nlmsg_len = 4096;
    std::memcpy(buffer.data(), &header, sizeof header);
    // Reset so the count checked belongs to this call alone.
    malformed = 0;
    EXPECT_FALSE(kvn::sockets::parseDiagReplies(buffer.data(), buffer.size(), IPPROTO_TCP, records, malformed, failed));
    EXPECT_EQ(malformed, 1u);
}

}  // namespace

namespace {

// A SO_REUSEPORT group of UDP sockets: the kernel's lookup of a pair names the member that really
// receives that pair's datagrams, for senders on many ports, over IPv4 and IPv6.
TEST(Sockets, TheLookupOfADatagramPairNamesTheGroupMemberThatReceivesIt)
{
    // With every sender on its own ephemeral port, the group should spread the datagrams, and the
    // test requires that more than one member receives.
    constexpr int kMembers = 4, kSenders = 16;
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        sockaddr_storage storage{};
        socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        kvn::sockets::Address local{};
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // local is the same loopback address in the dumper's form: IPv4 stored as IPv4-mapped,
            // IPv6 as its 16 bytes.
            local = kvn::sockets::mappedAddress(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr));
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            std::memcpy(local.data(), &in6addr_loopback, 16);
        }
        auto* address = reinterpret_cast<sockaddr*>(&storage);
        auto portOf = [&](const sockaddr_storage& s) {
            return ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&s)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port);
        };
        int members[kMembers];
        for (int& member : members) {
            // Non-blocking, so the polling recv returns at once from a member that has no
            // datagram.
            member = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            const int on = 1;
            ASSERT_EQ(::setsockopt(member, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
            ASSERT_EQ(::bind(member, address, size), 0);
            socklen_t length = size;
            ::getsockname(member, address, &length);
        }
        kvn::sockets::SocketDumper dumper;
        std::vector<std::uint64_t> seen;
        for (int i = 0; i < kSenders; ++i) {
            int sender = ::socket(family, SOCK_DGRAM, 0);
            // connect fixes the sender's ephemeral port, which getsockname then reads into from as
            // the datagram's source.
            ASSERT_EQ(::connect(sender, address, size), 0);
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            ::getsockname(sender, reinterpret_cast<sockaddr*>(&from), &length);
            ASSERT_EQ(::send(sender, "x", 1, 0), 1);
            std::uint64_t receiver = 0;
            // Polls the members up to 1000 times, 1 ms apart, and records the inode (st_ino from
            // fstat) of whichever one took the byte.
            for (int attempt = 0; attempt < 1000 && !receiver; ++attempt) {
                for (int member : members) {
                    char byte;
                    if (::recv(member, &byte, 1, 0) == 1) {
                        struct stat info;
                        ::fstat(member, &info);
                        receiver = info.st_ino;
                    }
                }
                if (!receiver) ::usleep(1000);
            }
            ASSERT_NE(receiver, 0u);
            SocketRecord found;
            // The lookup is made from the receiving side: the group's address and port as local,
            // and the sender's address and port as remote. It must name the member that actually
            // received.
            ASSERT_TRUE(dumper.lookupUdp(local, portOf(storage), local, portOf(from), found));
            EXPECT_EQ(found.inode, receiver) << "sender " << i;
            if (std::find(seen.begin(), seen.end(), receiver) == seen.end()) seen.push_back(receiver);
            ::close(sender);
        }
        // Fails if every sender reached the same member, since the lookup would then not be tested
        // across members.
        EXPECT_GT(seen.size(), 1u) << "every sender reached one member";
        for (int member : members) ::close(member);
    }
}

}  // namespace

namespace {

// A process whose files hold their reader (one stuck part way through starting a program, its
// files on a server that never answers) holds only the walk that met it: every call returns within
// its budget, the process is passed over once it has held a walk a second, and the socket another
// process holds is found by the walks after it. (Its stat file is a FIFO without a writer here,
// whose open waits as long as nobody writes.)
TEST(Sockets, AProcessWhoseFilesHoldTheirReaderHoldsOnlyTheWalkThatMetIt)
{
    kvn::test::TempDir dir;
    const std::filesystem::path root(dir.path());
    // FakeProc lays out a fake proc tree under root: pid 100 is the stuck process and pid 200
    // holds the socket.
    kvn::test::FakeProc proc(root);
    kvn::test::FakeProcess stuck, holder;
    stuck.pid = 100;
    holder.pid = 200;
    holder.startTime = 4242;
    proc.write(stuck);
    proc.write(holder);
    const std::string stuckStat = (root / "100" / "stat").string();
    ASSERT_EQ(::unlink(stuckStat.c_str()), 0);
    ASSERT_EQ(::mkfifo(stuckStat.c_str(), 0600), 0);
    std::filesystem::create_directories(root / "200" / "fd");
    // Descriptor 3 of pid 200 links to socket inode 777, the inode resolve searches for.
    ASSERT_EQ(::symlink("socket:[777]", (root / "200" / "fd" / "3").c_str()), 0);

    {
        // Reads the fake tree at root instead of the real proc.
        kvn::sockets::SocketOwners owners(root.string(), 0.05);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Retries for up to 10 s, 100 ms apart, always hinting the stuck pid 100. The loop ends
        // once pidOf stops returning a negative value.
        while (owners.pidOf(777) < 0 && std::chrono::steady_clock::now() < deadline) {
            const auto start = std::chrono::steady_clock::now();
            owners.resolve({777}, {100}, 0);
            // Each call must return within 500 ms even though the walk it starts may meet the
            // blocked FIFO.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
            ::usleep(100 * 1000);
        }
        ASSERT_EQ(owners.pidOf(777), 200);
        // holderOf also keeps the holder's start time from its fake stat and the descriptor number
        // that held the link.
        EXPECT_EQ(owners.holderOf(777)->startTime, 4242u);
        EXPECT_EQ(owners.holderOf(777)->fd, 3);
    }
    // The held walk's thread is let go.
    const int writer = ::open(stuckStat.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
}

}  // namespace
