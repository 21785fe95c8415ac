// A process's socket list from the kernel's tables, the addresses it keeps, and the packet claim by
// ports.
#include "Platform/Sockets/Sockets.h"
#include "Shared/Collectors/Traffic/PacketStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollectorItem.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using kvn::ProcessConnectionStatCollectorItem;
using kvn::ProcessStatCollectorItem;
using kvn::mainconnectionstorage;

namespace {

// The address comes from inet_pton's 16-byte parse. The result is not checked, so unparsable text
// leaves all zeros.
kvn::sockets::Address v6(const char* text)
{
    kvn::sockets::Address a{};
    ::inet_pton(AF_INET6, text, a.data());
    return a;
}

// The value is returned in network byte order, the same form connectionOf stores, so the two
// compare directly.
std::uint32_t v4(const char* text)
{
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(ProcessConnections, KeepAddressesAsIPv4Values)
{
    struct Case {
        const char* what;
        std::uint8_t family;
        const char* local;
        const char* remote;
        std::uint16_t remotePort;
        std::uint32_t localIP, foreignIP;
        std::int64_t foreignPort;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "::ffff:10.0.0.1", "::ffff:10.0.0.2", 443, v4("10.0.0.1"), v4("10.0.0.2"), 443},
        {"IPv6 listener on every address", AF_INET6, "::", "::", 0, 0, 0, 0},
        {"dual-stack socket with an IPv4 peer", AF_INET6, "::ffff:10.0.0.1", "::ffff:10.0.0.2", 80, v4("10.0.0.1"),
            v4("10.0.0.2"), 80},
        {"IPv6 peer: the first four bytes of each", AF_INET6, "2001:db8::1", "2001:db9::2", 80, v4("32.1.13.184"),
            v4("32.1.13.185"), 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvn::sockets::SocketRecord socket;
        socket.family = c.family;
        socket.local = v6(c.local);
        socket.remote = v6(c.remote);
        socket.localPort = 5000;
        socket.remotePort = c.remotePort;
        // The local port is fixed at 5000 in every case, which checks that ports pass through
        // whatever the family.
        ProcessConnectionStatCollectorItem connection = ProcessStatCollectorItem::connectionOf(socket);
        EXPECT_EQ(connection.localIP, c.localIP);
        EXPECT_EQ(connection.foreignIP, c.foreignIP);
        EXPECT_EQ(connection.localPort, 5000);
        EXPECT_EQ(connection.foreignPort, c.foreignPort);
    }
}

TEST(ProcessConnections, ListsThisProcessesSocketsAndForgetsClosedOnes)
{
    ProcessStatCollectorItem item;
    item.pid = ::getpid();
    int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    // Binding the zeroed address with port 0 lets the kernel choose a free port, which getsockname
    // then reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
    // ntohs turns the port into host order, the form compared against localPort.
    const std::int64_t port = ntohs(any.sin6_port);

    auto mine = [&] {
        return std::find_if(item.connections.begin(), item.connections.end(),
            [&](const ProcessConnectionStatCollectorItem& c) { return c.localPort == port; });
    };
    // fetchConnections reads the kernel's socket tables for item.pid, which is this test process.
    item.fetchConnections();
    ASSERT_NE(mine(), item.connections.end());
    // A listener has no peer, so its foreign address and port are both 0.
    EXPECT_EQ(mine()->foreignIP, 0u);
    EXPECT_EQ(mine()->foreignPort, 0);
    const std::size_t count = item.connections.size();
    item.fetchConnections();  // unchanged: the same list, every socket seen
    EXPECT_EQ(item.connections.size(), count);
    EXPECT_TRUE(std::all_of(item.connections.begin(), item.connections.end(),
        [](const ProcessConnectionStatCollectorItem& c) { return c.exists; }));

    ::close(listener);
    // After close, the entry stays in the list with `exists` false. Only clearConnections removes
    // it.
    item.fetchConnections();
    ASSERT_NE(mine(), item.connections.end());
    EXPECT_FALSE(mine()->exists);
    item.clearConnections();
    EXPECT_EQ(mine(), item.connections.end());
}

TEST(ProcessConnections, ClaimPacketsByPortsInEitherOrder)
{
    ProcessStatCollectorItem item;
    ProcessConnectionStatCollectorItem connection;
    connection.localPort = 50000;
    connection.foreignPort = 443;
    item.connections.push_back(connection);
    auto packet = [](std::int32_t local, std::int32_t foreign, std::int32_t incoming, double bytes) {
        mainconnectionstorage p;
        p.localPort = local;
        p.foreignPort = foreign;
        p.incoming = incoming;
        p.bytes = bytes;
        return p;
    };
    // Packets are matched to the connection on its local and foreign ports.
    EXPECT_TRUE(item.processPacket(packet(50000, 443, 1, 100)));  // received on the socket's own ports
    EXPECT_TRUE(item.processPacket(packet(50000, 443, 0, 10)));   // sent
    // With the ports reversed, the direction flips, so this outgoing packet counts as download:
    // 100 + 1000 = 1100.
    EXPECT_TRUE(item.processPacket(packet(443, 50000, 0, 1000)));  // ports the other way round
    // Port 50001 matches no connection, so the packet is refused and its 5 bytes go nowhere.
    EXPECT_FALSE(item.processPacket(packet(443, 50001, 1, 5)));
    EXPECT_EQ(item.networkDownload, 1100);
    EXPECT_EQ(item.networkUpload, 10);
}

}  // namespace
