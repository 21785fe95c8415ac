// Traffic per process from the kernel's network statistics: the control socket, the replies the
// collector reads (and the ones it skips), rates from counts, and a live TCP pair followed through
// its slots in every message layout, checked against ss.
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/KernelControl/KernelControl.h"
#include "Platform/KernelControl/NetworkStatisticsKernel.h"
#include "Shared/Collectors/Traffic/NetworkStatisticStatCollectorItem.h"
#include "Shared/Collectors/Traffic/NetworkStatisticsStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/DNMVersions.h"
#include "support/ExternalTool.h"
#include "support/MachineTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using kvn::DNMVersions;
using kvn::NetworkStatisticStatCollectorItem;
using kvn::NetworkStatisticsConnection;
using kvn::NetworkStatisticsReply;
using kvn::NetworkStatisticsStatCollector;
using kvn::ProcessConnectionStatCollectorItem;
using kvn::ProcessStatCollector;
using kvn::ProcessStatCollectorItem;

using namespace kvn;

namespace {

// Builds a reply in the layout of 10.12 and later, or of the systems before it.
struct Reply {
    explicit Reply(std::size_t size, std::uint32_t type) : bytes(std::max<std::size_t>(size, 12), 0)
    {
        put(8, type);
        bytes.resize(size);  // a reply may end before its own type
    }
    template <typename T>
    Reply& put(std::size_t offset, T value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    Reply& port(std::size_t offset, std::uint16_t value) { return put(offset, htons(value)); }
    std::optional<NetworkStatisticsReply> parse() const
    {
        return NetworkStatisticsStatCollector::parseReply(bytes.data(), bytes.size());
    }
    std::vector<std::uint8_t> bytes;
};

// The OS version of the machine the test runs on, for the stand-ins and the version flags alike.
class MachineVersion {
public:
    explicit MachineVersion(const Value& version)
    {
        kvn::testing::useMachine(folder_.file("machine.plist"), Value::dictionary({{"OSVersion", version}}));
        DNMVersions::resetSharedVersionsForTesting();
    }

private:
    test::TempDir folder_;
    kvn::testing::ScopedMachine machine_ {[] { DNMVersions::resetSharedVersionsForTesting(); }};
};

Value gestalt(int major, int minor, int bugfix)
{
    return Value::dictionary({{"Gestalt", Value::dictionary({{"sys1", major}, {"sys2", minor}, {"sys3", bugfix}})}});
}

TEST(NetworkStatisticItem, NamesTcpStates)
{
    const std::pair<std::int64_t, const char*> cases[] = {{0, "CLOSED"}, {1, "LISTENING"}, {2, "SYN_SENT"},
        {3, "SYN_RECEIVED"}, {4, "ESTABLISHED"}, {5, "CLOSE_WAIT"}, {6, "FIN_WAIT_1"}, {7, "CLOSING"}, {8, "LAST_ACK"},
        {9, "FIN_WAIT_2"}, {10, "TIME_WAIT"}, {11, ""}, {-1, ""}, {2147483647, ""}};
    for (const auto& [state, text] : cases) {
        NetworkStatisticStatCollectorItem item;
        item.state = state;
        EXPECT_EQ(item.formattedState(), text) << state;
    }
    NetworkStatisticStatCollectorItem fresh;
    EXPECT_EQ(fresh.pid, -1);
    EXPECT_EQ(fresh.interface, -1);
    EXPECT_EQ(fresh.formattedState(), "");
}

TEST(NetworkStatistics, RepliesAreReadWithinTheirBytes)
{
    MachineVersion version("10.15.7");
    struct Case {
        const char* what;
        Reply reply;
        bool read;
    };
    auto description = [](std::size_t size, std::uint32_t provider, std::int32_t pid) {
        Reply reply(size, 10003);
        reply.put(16, std::int64_t(5)).put(32, provider).port(38, 50000).port(66, 443).put(92, 2).put(96, 4);
        if (size >= 164 && provider == 2) reply.put(160, pid);
        if (size >= 120 && provider == 3) reply.put(116, pid);
        return reply;
    };
    const Case cases[] = {
        {"shorter than the type", Reply(11, 10001), false},
        {"added without its reference", Reply(23, 10001), false},
        {"added", Reply(24, 10001).put(16, 2).put(20, -7), true},
        {"removed without its reference", Reply(19, 10002), false},
        {"description of TCP", description(164, 2, 42), true},
        {"description ending before the pid", description(163, 2, 42), false},
        {"description of UDP", description(120, 3, 42), true},
        {"description of another provider", description(164, 4, 42), false},
        {"description without a pid yet", description(164, 2, -1), false},
        {"description ending before the provider", Reply(30, 10003).put(16, std::int64_t(5)), false},
        {"counts", Reply(64, 10004).put(16, std::int64_t(5)).put(40, std::uint64_t(1000)).put(56, std::uint64_t(20)), true},
        {"counts ending inside the sent bytes", Reply(63, 10004).put(16, std::int64_t(5)), false},
        {"another type", Reply(64, 10005), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.parse().has_value(), c.read);
    }
    auto added = cases[2].reply.parse();
    EXPECT_EQ(added->reference, -7);  // signed, widened
    EXPECT_EQ(added->provider, 2);
    auto tcp = cases[4].reply.parse();
    EXPECT_EQ(tcp->sourcePort, 50000);
    EXPECT_EQ(tcp->destinationPort, 443);
    EXPECT_EQ(tcp->ifinterface, 2);
    EXPECT_EQ(tcp->state, 4);
    EXPECT_EQ(tcp->pid, 42);
    EXPECT_EQ(cases[6].reply.parse()->state, 4);  // UDP reads as established
    auto counts = cases[10].reply.parse();
    EXPECT_EQ(counts->received, 1000);
    EXPECT_EQ(counts->sent, 20);
}

TEST(NetworkStatistics, OlderSystemsPlaceTheFieldsElsewhere)
{
    struct Case {
        const char* what;
        Value version;
        std::size_t pidAt;
    };
    const Case cases[] = {{"10.11", "10.11.6", 148}, {"10.10", "10.10.5", 148}, {"10.9", gestalt(10, 9, 5), 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MachineVersion version(c.version);
        Reply description(c.pidAt + 4, 10003);
        description.put(16, std::int32_t(9)).put(20, 2).port(26, 1234).port(54, 80).put(80, 3).put(84, 10);
        description.put(c.pidAt, std::int32_t(77));
        auto read = description.parse();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->reference, 9);
        EXPECT_EQ(read->sourcePort, 1234);
        EXPECT_EQ(read->destinationPort, 80);
        EXPECT_EQ(read->ifinterface, 3);
        EXPECT_EQ(read->state, 10);
        EXPECT_EQ(read->pid, 77);
        Reply counts(52, 10004);
        counts.put(16, std::int32_t(9)).put(28, std::uint64_t(300)).put(44, std::uint64_t(400));
        ASSERT_TRUE(counts.parse());
        EXPECT_EQ(counts.parse()->received, 300);
        EXPECT_EQ(counts.parse()->sent, 400);
        EXPECT_FALSE(Reply(51, 10004).parse());
    }
}

TEST(NetworkStatistics, RatesComeFromCountsBetweenUpdates)
{
    auto processes = std::make_shared<ProcessStatCollector>();
    processes->update(0);
    ASSERT_NE(processes->processForPid(::getpid()), nullptr);
    auto collector = std::make_shared<NetworkStatisticsStatCollector>();  // no socket: requests go nowhere
    NetworkStatisticsConnection* slots = collector->connectionItems();

    auto apply = [&](std::uint32_t type, std::int64_t reference) {
        NetworkStatisticsReply reply;
        reply.type = type;
        reply.reference = reference;
        reply.provider = 2;
        return reply;
    };
    for (std::int64_t reference : {11, 12, 13}) collector->applyReply(apply(10001, reference));
    auto describe = [&](std::int64_t reference, std::int32_t sourcePort) {
        NetworkStatisticsReply reply = apply(10003, reference);
        reply.pid = ::getpid();
        reply.state = 4;
        reply.sourcePort = sourcePort;
        reply.destinationPort = 443;
        collector->applyReply(reply);
    };
    describe(11, 40000);
    describe(13, 0);  // a source without a local port
    // Slot 1 (reference 12) never gets a description.
    auto counts = [&](int index, double received, double sent, double time) {
        slots[index].downloadTotal = received;
        slots[index].uploadTotal = sent;
        slots[index].updateTime = time;
    };

    counts(0, 1000, 500, 100);
    counts(2, 1000, 500, 100);
    collector->updateStats(*processes);
    EXPECT_EQ(slots[0].download, 0);  // the first counts set the baseline
    EXPECT_EQ(slots[0].upload, 0);

    counts(0, 5000, 500, 102);
    counts(2, 5000, 500, 102);
    collector->updateStats(*processes);
    EXPECT_EQ(slots[0].download, 2000);
    EXPECT_EQ(slots[0].upload, 0);
    ProcessStatCollectorItem* self = processes->processForPid(::getpid());
    EXPECT_EQ(self->networkDownload, 2000);  // slot 2 has no local port and adds nothing
    EXPECT_EQ(self->networkUpload, 0);

    // Sent bytes that start after a total of 0 give no rate for that update, then one.
    slots[0].uploadTotalPrevious = 0;
    slots[0].uploadTotal = 0;
    counts(0, 5000, 0, 104);
    collector->updateStats(*processes);
    EXPECT_EQ(slots[0].upload, 0);
    counts(0, 5000, 800, 106);
    collector->updateStats(*processes);
    EXPECT_EQ(slots[0].upload, 0);
    counts(0, 5000, 1000, 108);
    collector->updateStats(*processes);
    EXPECT_EQ(slots[0].upload, 100);
    EXPECT_EQ(self->networkUpload, 100);

    // Without counts since the last update the rates stand; a source never described is asked at
    // most eleven times.
    for (int i = 0; i < 20; ++i) collector->updateStats(*processes);
    EXPECT_EQ(slots[0].upload, 100);
    EXPECT_EQ(slots[1].pid, -1);
    EXPECT_EQ(slots[1].pidAttempts, 10);

    // A removal names a source no slot holds: nothing changes. A removal clears the slot but its ports.
    collector->applyReply(apply(10002, 99));
    EXPECT_EQ(slots[0].empty, 0);
    collector->applyReply(apply(10002, 11));
    EXPECT_EQ(slots[0].empty, 1);
    EXPECT_EQ(slots[0].reference, 0);
    EXPECT_EQ(slots[0].pid, -1);
    EXPECT_EQ(slots[0].sourcePort, 40000);
    collector->applyReply(apply(10001, 14));  // the lowest free slot
    EXPECT_EQ(slots[0].reference, 14);

    // A source announced twice has two slots; removals clear the lower first, then the other.
    collector->applyReply(apply(10001, 20));
    collector->applyReply(apply(10001, 20));
    EXPECT_EQ(slots[3].reference, 20);
    EXPECT_EQ(slots[4].reference, 20);
    collector->applyReply(apply(10002, 20));
    EXPECT_EQ(slots[3].empty, 1);
    EXPECT_EQ(slots[4].empty, 0);
    collector->applyReply(apply(10002, 20));
    EXPECT_EQ(slots[4].empty, 1);
}

TEST(NetworkStatistics, ProcessItemClaimsASlotByItsSocketPorts)
{
    ProcessStatCollectorItem item;
    ProcessConnectionStatCollectorItem socket;
    socket.localPort = 50000;
    socket.foreignPort = 443;
    item.connections.push_back(socket);
    NetworkStatisticsConnection slot;
    slot.download = 10;
    slot.upload = 1;
    slot.sourcePort = 443;
    slot.destinationPort = 50000;
    EXPECT_TRUE(item.processNetworkStatisticsItem(slot));  // either order
    slot.sourcePort = 50000;
    slot.destinationPort = 443;
    EXPECT_TRUE(item.processNetworkStatisticsItem(slot));
    slot.destinationPort = 444;
    EXPECT_FALSE(item.processNetworkStatisticsItem(slot));
    EXPECT_EQ(item.networkDownload, 20);
    EXPECT_EQ(item.networkUpload, 2);
}

TEST(NetworkStatistics, OnlyTheStatisticsControlConnects)
{
    EXPECT_EQ(kctl::socket(kctl::PF_SYSTEM, kctl::kSocketDatagram, 1), -1);
    const int fd = kctl::socket(kctl::PF_SYSTEM, kctl::kSocketDatagram, kctl::SYSPROTO_CONTROL);
    ASSERT_GE(fd, 0);
    kctl::ctl_info info;
    std::strcpy(info.ctl_name, "com.example.nothing");
    EXPECT_EQ(kctl::ioctl(fd, kctl::CTLIOCGINFO, &info), -1);
    EXPECT_EQ(errno, ENOENT);
    std::memset(info.ctl_name, 'x', sizeof info.ctl_name);  // no terminator
    EXPECT_EQ(kctl::ioctl(fd, kctl::CTLIOCGINFO, &info), -1);
    std::strcpy(info.ctl_name, kctl::kNetworkStatisticsControlName);
    ASSERT_EQ(kctl::ioctl(fd, kctl::CTLIOCGINFO, &info), 0);

    kctl::sockaddr_ctl address;
    address.sc_len = sizeof address;
    address.sc_family = kctl::AF_SYSTEM;
    address.ss_sysaddr = kctl::AF_SYS_CONTROL;
    address.sc_id = info.ctl_id + 1;
    EXPECT_EQ(kctl::connect(fd, &address, sizeof address), -1);
    address.sc_id = info.ctl_id;
    EXPECT_EQ(kctl::connect(fd, &address, sizeof address - 1), -1);
    ASSERT_EQ(kctl::connect(fd, &address, sizeof address), 0);
    EXPECT_EQ(kctl::connect(fd, &address, sizeof address), -1);
    EXPECT_EQ(errno, EISCONN);

    // Requests too short for their fields, or naming no source, go unanswered; a good one is
    // answered after them.
    const std::uint8_t tiny[10] = {};
    EXPECT_EQ(kctl::send(fd, tiny, sizeof tiny), 10);
    std::uint8_t query[24] = {};
    const std::uint32_t type = 1004;
    std::memcpy(query + 8, &type, 4);
    EXPECT_EQ(kctl::send(fd, query, 20), 20);  // the reference is 8 bytes on this system
    query[16] = 0x7F;                          // a reference the kernel never gave
    EXPECT_EQ(kctl::send(fd, query, sizeof query), 24);
    std::uint8_t subscribe[56] = {};
    const std::uint32_t add = 1002, udp = 3;
    std::memcpy(subscribe + 8, &add, 4);
    std::memcpy(subscribe + 16, &udp, 4);
    const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // at least one UDP source to announce
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    EXPECT_EQ(kctl::send(fd, subscribe, sizeof subscribe), 56);
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    std::uint8_t reply[2048];
    const long n = kctl::receive(fd, reply, sizeof reply);
    ASSERT_GE(n, 24);
    std::uint32_t replyType;
    std::memcpy(&replyType, reply + 8, 4);
    EXPECT_EQ(replyType, 10001u);
    ::close(held);
    EXPECT_EQ(kctl::close(fd), 0);
}

// ss's counters of the one TCP socket from `local` to `remote` on 127.0.0.1.
struct SsCounters {
    bool found = false;
    double acked = 0;
    double received = 0;
};

SsCounters ssCounters(int local, int remote)
{
    SsCounters out;
    const auto result = test::runCommand("ss -tinH src 127.0.0.1:" + std::to_string(local) + " dst 127.0.0.1:" +
        std::to_string(remote) + " 2>/dev/null");
    if (!result || result->exitStatus != 0 || result->output.empty()) return out;
    out.found = true;
    std::smatch match;
    // ss leaves a counter out while it is 0.
    if (std::regex_search(result->output, match, std::regex(R"(bytes_acked:(\d+))"))) out.acked = std::stod(match[1]);
    if (std::regex_search(result->output, match, std::regex(R"(bytes_received:(\d+))")))
        out.received = std::stod(match[1]);
    return out;
}

int boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void sendAll(int fd, std::size_t bytes)
{
    std::vector<char> data(bytes, 'k');
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::send(fd, data.data() + sent, bytes - sent, 0);
        ASSERT_GT(n, 0);
        sent += std::size_t(n);
    }
}

void receiveAll(int fd, std::size_t bytes)
{
    std::vector<char> data(65536);
    for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::recv(fd, data.data(), std::min(data.size(), bytes - got), 0);
        ASSERT_GT(n, 0);
        got += std::size_t(n);
    }
}

// A connected TCP pair over loopback, with the listener that accepted it; closed when it goes.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    int clientPort = 0, serverPort = 0;

    bool open()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        if (::listen(listener, 1) != 0) return false;
        serverPort = boundPort(listener);
        address.sin_port = htons(std::uint16_t(serverPort));
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        clientPort = boundPort(client);
        return server >= 0;
    }
    void close()
    {
        for (int* fd : {&client, &server, &listener})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
    ~LoopbackPair() { close(); }
};

const NetworkStatisticsConnection* slotWithPorts(NetworkStatisticsStatCollector& collector, int local, int remote)
{
    const NetworkStatisticsConnection* slots = collector.connectionItems();
    for (std::size_t i = 0; i < NetworkStatisticsStatCollector::kConnectionCount; ++i)
        if (!slots[i].empty && slots[i].sourcePort == local && slots[i].destinationPort == remote) return &slots[i];
    return nullptr;
}

// A loopback TCP pair in this process, with known bytes each way: every layout gives each end a slot
// with this pid, its ports, ESTABLISHED and ss's counts; the slots go when the sockets close; after
// stop the socket is gone and standard input untouched.
TEST(NetworkStatistics, FollowsATcpPairLikeSs)
{
    if (!test::toolAvailable("ss")) GTEST_SKIP() << "needs ss";
    struct Case {
        const char* what;
        Value version;
    };
    const Case cases[] = {{"10.15", "10.15.7"}, {"10.11", "10.11.6"}, {"10.10", "10.10.5"}, {"10.9", gestalt(10, 9, 5)}};
    const int standardInputFlags = ::fcntl(0, F_GETFD);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MachineVersion version(c.version);
        auto processes = std::make_shared<ProcessStatCollector>();
        processes->update(0);
        auto collector = std::make_shared<NetworkStatisticsStatCollector>();
        collector->start();
        ASSERT_GE(collector->fd(), 0);

        LoopbackPair pair;
        ASSERT_TRUE(pair.open());
        const int client = pair.client, server = pair.server;
        const int clientPort = pair.clientPort, serverPort = pair.serverPort;
        sendAll(client, 300000);
        receiveAll(server, 300000);
        sendAll(server, 7000);
        receiveAll(client, 7000);

        // Updates query every slot; the counts and descriptions come back through the reading loop,
        // each slot's in its own reply: settled once both ends read what ss reads for them.
        auto settled = [&] {
            collector->updateStats(*processes);
            dispatch::runMainFor(0.05);
            const NetworkStatisticsConnection* mine = slotWithPorts(*collector, clientPort, serverPort);
            const NetworkStatisticsConnection* theirs = slotWithPorts(*collector, serverPort, clientPort);
            const NetworkStatisticsConnection* listening = slotWithPorts(*collector, serverPort, 0);
            if (!mine || !theirs || !listening) return false;
            if (mine->pid != ::getpid() || theirs->pid != ::getpid() || listening->pid != ::getpid()) return false;
            const SsCounters client = ssCounters(clientPort, serverPort), server = ssCounters(serverPort, clientPort);
            return client.found && server.found && mine->uploadTotal == client.acked &&
                mine->downloadTotal == client.received && theirs->uploadTotal == server.acked &&
                theirs->downloadTotal == server.received;
        };
        ASSERT_TRUE(dispatch::runMainUntil(settled, 30));
        const NetworkStatisticsConnection* mine = slotWithPorts(*collector, clientPort, serverPort);
        EXPECT_EQ(mine->state, 4);
        EXPECT_EQ(mine->provider, 2);
        EXPECT_GE(mine->uploadTotal, 300000);  // every byte sent was acknowledged
        EXPECT_EQ(mine->downloadTotal, 7000);
        const NetworkStatisticsConnection* theirs = slotWithPorts(*collector, serverPort, clientPort);
        EXPECT_EQ(theirs->state, 4);
        EXPECT_EQ(theirs->downloadTotal, 300000);
        const NetworkStatisticsConnection* listening = slotWithPorts(*collector, serverPort, 0);
        EXPECT_EQ(listening->state, 1);

        pair.close();
        auto gone = [&] {
            collector->updateStats(*processes);
            dispatch::runMainFor(0.05);
            return !slotWithPorts(*collector, clientPort, serverPort) && !slotWithPorts(*collector, serverPort, clientPort) &&
                !slotWithPorts(*collector, serverPort, 0);
        };
        EXPECT_TRUE(dispatch::runMainUntil(gone, 30));

        collector->stop();
        EXPECT_EQ(collector->fd(), -1);
        EXPECT_EQ(::fcntl(0, F_GETFD), standardInputFlags);
        collector->stop();  // twice is harmless
        EXPECT_EQ(collector->fd(), -1);
        dispatch::drainMain();
    }
}

// The state of a socket as its own kernel has it, in the platform's numbering.
static int tcpStateOf(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return kvn::kctl::platformTcpState(info.tcpi_state);
}

// A connection announced in one state and first described after it moved on (a client that half
// closes right after the monitor starts, a connect that completes just after the tables were read):
// the description gives the state the socket has when it is asked for, not the one the last look
// at the socket tables saw.
TEST(NetworkStatistics, DescribesAConnectionInTheStateItHasWhenAsked)
{
    MachineVersion version("10.15.7");
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    const int client = pair.client, server = pair.server;
    const int clientPort = pair.clientPort, serverPort = pair.serverPort;

    // Both ends are announced while established; nothing has asked for their description yet.
    auto processes = std::make_shared<ProcessStatCollector>();
    auto collector = std::make_shared<NetworkStatisticsStatCollector>();
    collector->start();
    ASSERT_GE(collector->fd(), 0);
    dispatch::runMainFor(0.02);

    // The client half closes: FIN_WAIT_2 on its side, CLOSE_WAIT on the server's, within the round
    // in which the tables were last read.
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    auto moved = [&] { return tcpStateOf(client) == 9 && tcpStateOf(server) == 5; };
    ASSERT_TRUE(dispatch::runMainUntil(moved, 10));

    auto described = [&] {
        collector->updateStats(*processes);
        dispatch::runMainFor(0.02);
        const NetworkStatisticsConnection* mine = slotWithPorts(*collector, clientPort, serverPort);
        const NetworkStatisticsConnection* theirs = slotWithPorts(*collector, serverPort, clientPort);
        return mine && theirs && mine->pid == ::getpid() && theirs->pid == ::getpid();
    };
    ASSERT_TRUE(dispatch::runMainUntil(described, 30));
    EXPECT_EQ(slotWithPorts(*collector, clientPort, serverPort)->state, tcpStateOf(client));
    EXPECT_EQ(slotWithPorts(*collector, serverPort, clientPort)->state, tcpStateOf(server));

    collector->stop();
    dispatch::drainMain();
}

// The reading loop waits in a read; stop wakes it, the loop closes the socket, and a later start
// opens a new one.
TEST(NetworkStatistics, StopWakesTheReadingLoopAndStartsAgain)
{
    auto collector = std::make_shared<NetworkStatisticsStatCollector>();
    EXPECT_EQ(collector->fd(), -1);
    collector->stop();  // before any start
    for (int round = 0; round < 3; ++round) {
        collector->start();
        const int fd = collector->fd();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(collector->enabled());
        const double before = dispatch::monotonicNow();
        collector->stop();
        EXPECT_LT(dispatch::monotonicNow() - before, 5.0);
        EXPECT_EQ(collector->fd(), -1);
        EXPECT_TRUE(collector->cancelled());
        EXPECT_FALSE(collector->enabled());
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the loop
    }
    // Announcements read before a stop but not yet applied stay out of the table after it.
    const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    collector->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the main queue is not served meanwhile
    collector->stop();
    dispatch::drainMain();
    const NetworkStatisticsConnection* slots = collector->connectionItems();
    EXPECT_TRUE(std::all_of(slots, slots + NetworkStatisticsStatCollector::kConnectionCount,
        [](const NetworkStatisticsConnection& slot) { return slot.empty == 1; }));
    ::close(held);

    collector->start();
    collector->start();  // replaces the socket
    EXPECT_GE(collector->fd(), 0);
    collector.reset();  // ends the loop too
    dispatch::drainMain();
}

}  // namespace
