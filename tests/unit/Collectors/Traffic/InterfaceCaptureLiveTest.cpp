// The per-interface capture, the interface addresses and a process's socket list on live links:
// each test runs in a network namespace of its own, the far end of a veth pair in a second one.
#include "Shared/Collectors/Traffic/PacketStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollectorItem.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Sockets/Sockets.h"
#include "support/Command.h"
#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using kvn::PacketRecordStore;
using kvn::PacketStatCollector;
using kvn::PacketStatCollectorItem;
using kvn::ProcessConnectionStatCollectorItem;
using kvn::ProcessStatCollectorItem;
using kvn::get_addrs_ioctl;
using kvn::ip6_addr_match;
using kvn::mainconnectionstorage;

// Passed to posix_spawnp so the spawned unshare process inherits this process's environment.
extern char** environ;

namespace {

using kvn::test::NetworkRun;

// Runs a shell command with stderr folded into the captured output. A nonzero exit records a
// non-fatal failure showing the command and its output, and the returned flag lets callers wrap
// the call in ASSERT_TRUE to stop the test.
bool sh(const std::string& command)
{
    int status = -1;
    const std::string output = kvn::test::runCommand(command + " 2>&1", &status);
    if (status != 0) ADD_FAILURE() << command << ": " << output;
    return status == 0;
}

// Polls the condition every 20 milliseconds until it holds or the deadline passes. The condition
// is evaluated before the deadline is checked, so it runs at least once even with a zero timeout.
bool waitFor(const std::function<bool()>& condition, double seconds = 15)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Turns dotted IPv4 text into an address in network byte order, the form s_addr and the listed
// tuples hold; text that does not parse leaves zero.
std::uint32_t v4(const char* text)
{
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

TEST(InterfaceAddresses, FirstIPv4AndAnIPv6BeyondLinkAndSiteLocal)
{
    // Elsewhere returns with no checks and Unavailable skips; only Here goes on to create the
    // links.
    switch (kvn::test::privateNetwork()) {
    case NetworkRun::Elsewhere: return;
    case NetworkRun::Unavailable: GTEST_SKIP() << "no network namespace";
    case NetworkRun::Here: break;
    }
    ASSERT_TRUE(sh("ip link add kvn2 type veth peer name kvn3"));
    // kvn2 gets two IPv4 addresses, a link-local and a global IPv6 one, and kvn3 gets one IPv4
    // address with only link-local and site-local IPv6 ones. nodad makes the IPv6 addresses usable
    // at once, without duplicate detection.
    for (const char* command : {"ip addr add 198.18.1.1/24 dev kvn2", "ip addr add 198.18.1.2/24 dev kvn2",
             "ip addr add fe80::1/64 dev kvn2 nodad", "ip addr add 2001:db8::1/64 dev kvn2 nodad",
             "ip addr add 198.18.2.1/24 dev kvn3", "ip addr add fe80::1/64 dev kvn3 nodad",
             "ip addr add fec0::7/64 dev kvn3 nodad"})
        ASSERT_TRUE(sh(command));

    std::uint8_t ipv4[4] = {}, ipv6[16] = {};
    // The result is 2 + 4 when an IPv4 and a usable IPv6 address were both found, and 2, as kvn3
    // shows, when only IPv4 was.
    ASSERT_EQ(get_addrs_ioctl("kvn2", ipv4, ipv6), 2 + 4);
    EXPECT_EQ(std::memcmp(ipv4, "\xC6\x12\x01\x01", 4), 0) << "the first IPv4 address";
    in6_addr expected{};
    ::inet_pton(AF_INET6, "2001:db8::1", &expected);
    EXPECT_TRUE(ip6_addr_match(ipv6, expected.s6_addr)) << "not the link-local one";

    // Only link-local and site-local IPv6 addresses: no IPv6 address at all.
    std::uint8_t other4[4] = {}, other6[16] = {};
    EXPECT_EQ(get_addrs_ioctl("kvn3", other4, other6), 2);
    EXPECT_EQ(std::memcmp(other4, "\xC6\x12\x02\x01", 4), 0);
}

// A second network namespace, held by a sleeping process, with the far end of a veth pair.
class FarEnd {
public:
    // unshare -n runs sleep in a fresh network namespace, which the sleeper holds for up to 600
    // seconds. A failed spawn leaves pid_ at -1, so ready() fails.
    FarEnd()
    {
        const char* argv[] = {"unshare", "-n", "sleep", "600", nullptr};
        if (::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    }
    // Closes the namespace handle, then kills and reaps the sleeper, so neither it nor the held
    // namespace outlives the test.
    ~FarEnd()
    {
        if (namespace_ >= 0) ::close(namespace_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until the sleeper has its own namespace.
    bool ready()
    {
        if (pid_ <= 0) return false;
        // Reads a symlink's target, or an empty string on failure; two namespace links with equal
        // targets name one namespace.
        auto link = [](const std::string& path) {
            char target[128] = {};
            return ::readlink(path.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
        };
        const std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
        // Right after spawning, the child may still share this namespace, so the wait is for a
        // link that is readable and differs from this process's own. The descriptor opened next
        // lets socketThere join it with setns.
        if (!waitFor([&] { return link(path) != link("/proc/self/ns/net") && !link(path).empty(); })) return false;
        namespace_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return namespace_ >= 0;
    }
    // A command prefix that runs what follows inside the far namespace; callers append the command
    // right after its trailing space.
    std::string enter() const { return "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net "; }
    int pid() const { return pid_; }

    // A socket made in the far namespace (it stays there whatever thread uses it).
    int socketThere(int family, int type) const
    {
        int fd = -1;
        // setns switches only the calling thread, so a throwaway thread joins the far namespace
        // while the test thread stays where it was. The socket keeps the namespace it was created
        // in, and on failure fd stays -1.
        std::thread([&] {
            if (::setns(namespace_, CLONE_NEWNET) == 0) fd = ::socket(family, type | SOCK_CLOEXEC, 0);
        }).join();
        return fd;
    }

private:
    pid_t pid_ = -1;
    int namespace_ = -1;
};

// Sent and received IPv4 bytes of the frames on a link, told apart by the hardware source address,
// read through libpcap directly.
struct LinkTally {
    // Byte counts are IPv4 total lengths, so they leave out the 14-byte Ethernet header, matching
    // sentOn.
    double sent = 0, received = 0;
    std::size_t packets = 0, optionsSent = 0, sentTCP = 0;
    std::set<std::pair<int, int>> sentPorts;  // (source, destination) of sent TCP segments
};

void tally(pcap_t* handle, const std::uint8_t ours[6], LinkTally& out)
{
    pcap_pkthdr* header;
    const u_char* frame;
    // The handle is non-blocking, so pcap_next_ex returns 0 once nothing is pending and the loop
    // ends. Every frame counts in packets, even those skipped below.
    while (::pcap_next_ex(handle, &header, &frame) == 1) {
        ++out.packets;
        // Frames shorter than an Ethernet header plus a minimal 20-byte IPv4 header (14 + 20 =
        // 34), or whose EtherType is not 0x0800, add no bytes.
        if (header->caplen < 34 || frame[12] != 0x08 || frame[13] != 0x00) continue;
        // The IPv4 total length field sits at frame offsets 16 and 17, and the source hardware
        // address at offset 6 decides the direction.
        const double length = frame[16] << 8 | frame[17];
        const bool sent = std::memcmp(frame + 6, ours, 6) == 0;
        (sent ? out.sent : out.received) += length;
        // The header length nibble counts 32-bit words: 5 gives 20 bytes, and 6 gives the 24 bytes
        // of a header with 4 option bytes.
        const unsigned headerBytes = (frame[14] & 0x0F) * 4u;
        // Only sent TCP segments go on, and only if their four port bytes were captured; offset 23
        // is the IPv4 protocol field (14 + 9).
        if (!sent || frame[23] != IPPROTO_TCP || header->caplen < 14 + headerBytes + 4) continue;
        ++out.sentTCP;
        if (headerBytes == 24) ++out.optionsSent;
        const std::uint8_t* tcp = frame + 14 + headerBytes;
        out.sentPorts.emplace(tcp[0] << 8 | tcp[1], tcp[2] << 8 | tcp[3]);
    }
}

// (IP bytes, packets) sent on a link of this namespace: its frames carry a 14-byte header each.
std::pair<double, double> sentOn(const std::string& link)
{
    // Each /proc/net/dev line names the link before a colon. After the colon come eight receive
    // counters, then transmit bytes (index 8) and transmit packets (index 9).
    std::ifstream file("/proc/self/net/dev");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != link) continue;
        std::istringstream fields(line.substr(colon + 1));
        double values[10] = {};
        for (double& v : values) fields >> v;
        // Subtracting one Ethernet header per packet turns link bytes into IP bytes: 100 packets
        // totalling 15,400 bytes give 14,000.
        return {values[8] - 14 * values[9], values[9]};
    }
    return {0, 0};
}

using Listed = std::tuple<std::uint32_t, std::int64_t, std::uint32_t, std::int64_t>;

// This process's TCP and UDP sockets as `ss -tuanp` lists them, kept as the socket list keeps them.
std::set<Listed> listedBySS()
{
    std::set<Listed> out;
    // -t -u -a -n -p list all TCP and UDP sockets numerically with their owning processes, and -H
    // drops the header line.
    const std::string listing = kvn::test::runCommand("ss -tuanpH");
    const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
    std::istringstream lines(listing);
    std::string line;
    auto endpoint = [](const std::string& text, kvn::sockets::Address& address, std::uint16_t& port, bool& ipv6) {
        // The last colon splits the host from the port, so IPv6 hosts keep their colons, and a *
        // port stands for 0.
        const std::size_t colon = text.rfind(':');
        std::string host = text.substr(0, colon);
        const std::string portText = text.substr(colon + 1);
        port = portText == "*" ? 0 : static_cast<std::uint16_t>(std::stoi(portText));
        address = {};
        if (host == "*") {
            ipv6 = true;  // a dual-stack socket on every address
            return;
        }
        if (host.front() == '[') {
            ipv6 = true;
            // Strips the brackets and any %interface suffix before the IPv6 text is parsed.
            host = host.substr(1, host.find_first_of("]%") - 1);
            ::inet_pton(AF_INET6, host.c_str(), address.data());
            return;
        }
        ipv6 = false;
        std::uint8_t bytes[4] = {};
        ::inet_pton(AF_INET, host.c_str(), bytes);
        // IPv4 hosts go in through mappedAddress, and the family stays AF_INET.
        address = kvn::sockets::mappedAddress(bytes);
    };
    while (std::getline(lines, line)) {
        if (line.find(mine) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string netid, state, receiveQueue, sendQueue, local, peer;
        fields >> netid >> state >> receiveQueue >> sendQueue >> local >> peer;
        kvn::sockets::SocketRecord socket;
        bool ipv6 = false, peerIPv6 = false;
        endpoint(local, socket.local, socket.localPort, ipv6);
        endpoint(peer, socket.remote, socket.remotePort, peerIPv6);
        // The local side alone picks the family. connectionOf then turns each socket into the same
        // (local IP, local port, foreign IP, foreign port) tuple the test builds from the
        // process's connections.
        socket.family = ipv6 ? AF_INET6 : AF_INET;
        const ProcessConnectionStatCollectorItem c = ProcessStatCollectorItem::connectionOf(socket);
        out.emplace(c.localIP, c.localPort, c.foreignIP, c.foreignPort);
    }
    return out;
}

void fill(int fd, std::size_t bytes)
{
    static const std::vector<char> block(1 << 16, 'x');
    while (bytes > 0) {
        // Sends in chunks of up to 64 KiB until the count is met, since send may take fewer bytes.
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and a failing
        // ASSERT_GT returns from the helper.
        const ssize_t n = ::send(fd, block.data(), std::min(bytes, block.size()), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes -= std::size_t(n);
    }
}

void consume(int fd, std::size_t bytes)
{
    std::vector<char> buffer(1 << 16);
    while (bytes > 0) {
        // Receives until exactly the requested bytes have arrived, since recv may return fewer;
        // zero from a closed peer, or an error, fails the assertion and returns.
        const ssize_t n = ::recv(fd, buffer.data(), std::min(bytes, buffer.size()), 0);
        ASSERT_GT(n, 0);
        bytes -= std::size_t(n);
    }
}

// TCP over a veth pair to another namespace, this end sending with IP options (a 24-byte IPv4
// header): the interface's records carry the flow's ports from this machine's side, sent and
// received apart, with the bytes libpcap sees on the link; the process's socket list is what `ss`
// lists for it, and its sockets claim exactly the link's traffic.
TEST(InterfaceCapture, LiveVethPortsDirectionOptionsAndTheSocketClaim)
{
    switch (kvn::test::privateNetwork()) {
    case NetworkRun::Elsewhere: return;
    case NetworkRun::Unavailable: GTEST_SKIP() << "no network namespace";
    case NetworkRun::Here: break;
    }
    // The far namespace must be ready before kvn1 can be moved into it by the sleeper's pid.
    FarEnd far;
    ASSERT_TRUE(far.ready());
    const std::string there = far.enter();
    // kvn0 stays here with a fixed hardware address and IPv6 off, and kvn1 moves to the far
    // namespace. Permanent neighbour entries and disabled IPv6 keep address resolution and IPv6
    // frames off the link.
    for (const std::string& command : {
             std::string("ip link set lo up"),
             std::string("ip link add kvn0 address 02:00:00:00:00:01 type veth peer name kvn1 address 02:00:00:00:00:02"),
             "ip link set kvn1 netns " + std::to_string(far.pid()),
             std::string("sysctl -q -w net.ipv6.conf.kvn0.disable_ipv6=1"),
             std::string("ip addr add 198.18.0.1/24 dev kvn0"),
             std::string("ip link set kvn0 up"),
             // Known neighbours: no address resolution on the link.
             std::string("ip neigh replace 198.18.0.2 lladdr 02:00:00:00:00:02 dev kvn0 nud permanent"),
             there + "sysctl -q -w net.ipv6.conf.kvn1.disable_ipv6=1",
             there + "ip addr add 198.18.0.2/24 dev kvn1",
             there + "ip link set kvn1 up",
             there + "ip neigh replace 198.18.0.1 lladdr 02:00:00:00:00:01 dev kvn1 nud permanent",
         })
        ASSERT_TRUE(sh(command));

    auto collector = PacketStatCollector::create();
    auto item = std::make_shared<PacketStatCollectorItem>(collector);
    // 0 is success and an unknown link gives -1; the second argument is kvn0's own hardware
    // address.
    ASSERT_EQ(item->startCaputureWithInterface("kvn0", "02:00:00:00:00:01"), 0);
    EXPECT_EQ(item->startCaputureWithInterface("no-such-link", "02:00:00:00:00:01"), -1);
    char error[PCAP_ERRBUF_SIZE] = {};
    // An independent libpcap capture on the same link is the reference: 128-byte snapshots hold
    // every header tally reads, it is not promiscuous and has a 50 ms read timeout.
    pcap_t* oracle = ::pcap_open_live("kvn0", 128, 0, 50, error);
    ASSERT_NE(oracle, nullptr) << error;
    ASSERT_EQ(::pcap_setnonblock(oracle, 1, error), 0) << error;
    // Transmit counters taken before any traffic, compared after the transfer with libpcap's sent
    // bytes.
    const auto before = sentOn("kvn0");

    // The far end listens; this end connects with IP options on every segment.
    int listener = far.socketThere(AF_INET, SOCK_STREAM);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = v4("198.18.0.2");
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Binding to port 0 let the kernel pick a port; getsockname writes it back into address, which
    // connect below then uses.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int farPort = ntohs(address.sin_port);

    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Three no-ops and an end marker fill 4 option bytes, so every IPv4 header this socket sends
    // is 24 bytes long.
    const std::uint8_t options[4] = {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_END};
    ASSERT_EQ(::setsockopt(client, IPPROTO_IP, IP_OPTIONS, options, sizeof options), 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // connect returned after the handshake, so accept finds a pending connection; server lives in
    // the far namespace like its listener.
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    sockaddr_in self{};
    length = sizeof self;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&self), &length);
    const int ourPort = ntohs(self.sin_port);

    // Other sockets of this process in this namespace, for the listing.
    int wildcard = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A wildcard IPv6 listener and a bound UDP socket give the listing two more entries of this
    // process besides client.
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(wildcard, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(wildcard, 1), 0);
    int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = v4("198.18.0.1");
    ASSERT_EQ(::bind(datagram, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    // Both directions run at once, each side draining what the other sends, so neither fill waits
    // on an undrained peer: 256 KiB go out and 64 KiB come back.
    std::thread farSide([&] {
        consume(server, 256 << 10);
        fill(server, 64 << 10);
    });
    fill(client, 256 << 10);
    consume(client, 64 << 10);
    farSide.join();

    // The link goes quiet (the last acknowledgements included), then the capture has it all.
    const std::uint8_t ours[6] = {0x02, 0, 0, 0, 0, 0x01};
    LinkTally link;
    std::size_t seen = 0;
    // The link counts as quiet when two tallies 300 ms apart see the same nonzero packet total;
    // each round tallies further frames into link.
    ASSERT_TRUE(waitFor([&] {
        tally(oracle, ours, link);
        const bool quiet = link.packets == seen && seen > 0;
        seen = link.packets;
        if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return quiet;
    }));
    ::pcap_close(oracle);
    const auto after = sentOn("kvn0");
    // libpcap's sent IPv4 bytes must equal the counter delta once 14 bytes per frame are taken
    // off.
    EXPECT_EQ(link.sent, after.first - before.first) << "libpcap and the link's counters disagree";
    ASSERT_GT(link.sentTCP, 10u);
    EXPECT_EQ(link.optionsSent, link.sentTCP) << "every sent segment carries a 24-byte IPv4 header";
    EXPECT_EQ(link.sentPorts, (std::set<std::pair<int, int>>{{ourPort, farPort}}));

    // Runs pending main-queue work, then sums the collector's records by direction; the wait below
    // lasts until these totals reach libpcap's.
    auto recorded = [&] {
        kvn::dispatch::drainMain();
        double sent = 0, received = 0;
        const PacketRecordStore& store = collector->pstorage();
        for (std::int32_t i = 0; i < store.count; ++i) {
            const mainconnectionstorage& r = store.records[std::size_t(i)];
            (r.incoming ? received : sent) += r.bytes;
        }
        return std::make_pair(sent, received);
    };
    EXPECT_TRUE(waitFor([&] { return recorded() == std::make_pair(link.sent, link.received); }))
        << "recorded " << recorded().first << " sent, " << recorded().second << " received; the link "
        << link.sent << ", " << link.received;
    const PacketRecordStore& store = collector->pstorage();
    for (std::int32_t i = 0; i < store.count; ++i) {
        const mainconnectionstorage& r = store.records[std::size_t(i)];
        SCOPED_TRACE(i);
        // Records from the interface capture carry pid 0 and name this machine's port as local in
        // both directions.
        EXPECT_EQ(r.pid, 0);
        EXPECT_EQ(r.localPort, ourPort) << "this machine's port, received or sent";
        EXPECT_EQ(r.foreignPort, farPort);
    }

    // The socket list is what ss lists for this process here (the far end's sockets live elsewhere).
    ProcessStatCollectorItem process;
    // fetchConnections reads the sockets of the process with this pid; the result is compared with
    // ss as a set of tuples.
    process.pid = ::getpid();
    process.fetchConnections();
    std::set<Listed> listed;
    for (const ProcessConnectionStatCollectorItem& c : process.connections)
        listed.emplace(c.localIP, c.localPort, c.foreignIP, c.foreignPort);
    EXPECT_EQ(listed, listedBySS());
    EXPECT_TRUE(listed.count(Listed{v4("198.18.0.1"), ourPort, v4("198.18.0.2"), farPort}));
    // The three are client, wildcard and datagram; server and listener were made in the far
    // namespace and do not appear.
    EXPECT_EQ(listed.size(), 3u);

    // Its sockets claim every record, each in its direction.
    for (std::int32_t i = 0; i < store.count; ++i) EXPECT_TRUE(process.processPacket(store.records[std::size_t(i)]));
    // Each record must be claimed by a socket of this process, and the claimed bytes, added by
    // direction, must equal the link's sent and received totals.
    EXPECT_EQ(process.networkUpload, link.sent);
    EXPECT_EQ(process.networkDownload, link.received);

    // stop ends the capture and join waits for it to finish before the sockets are closed.
    item->stop();
    item->join();
    for (int fd : {client, server, listener, wildcard, datagram}) ::close(fd);
}

}  // namespace
