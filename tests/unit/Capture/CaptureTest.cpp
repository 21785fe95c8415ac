// The capture's framing of cooked packets: malformed packets, direction, loopback handed twice, the
// tap header and the synthetic Ethernet header, and the owner of a real socket of this process.
#include "Platform/Capture/Capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kvn::pcap::Capture;
using kvn::pcap::PacketHeader;
using kvn::pcap::PacketTapHeader;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t at, unsigned v)
{
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}

// An SLL2 header: protocol, interface 2, hardware type, packet type.
Bytes sll2(unsigned protocol, unsigned hardwareType, unsigned packetType)
{
    Bytes b(20, 0);
    put16(b, 0, protocol);
    b[7] = 2;
    put16(b, 8, hardwareType);
    b[10] = std::uint8_t(packetType);
    b[11] = 6;
    return b;
}

// An IPv4 header of `headerWords` words with `total` length, then a UDP or TCP header.
Bytes ipv4(unsigned total, unsigned headerWords = 5, unsigned protocol = IPPROTO_UDP, unsigned fragment = 0,
    unsigned sport = 40000, unsigned dport = 53, std::size_t transportBytes = 8)
{
    Bytes b(headerWords * 4 + transportBytes, 0);
    b[0] = std::uint8_t(0x40 | headerWords);
    put16(b, 2, total);
    put16(b, 6, fragment);
    b[9] = std::uint8_t(protocol);
    const std::uint8_t source[4] = {10, 0, 0, 1}, destination[4] = {10, 0, 0, 2};
    std::memcpy(&b[12], source, 4);
    std::memcpy(&b[16], destination, 4);
    if (transportBytes >= 4) {
        put16(b, headerWords * 4, sport);
        put16(b, headerWords * 4 + 2, dport);
    }
    return b;
}

Bytes ipv6(unsigned payload, std::vector<std::uint8_t> chain, std::size_t extraBytes, unsigned next)
{
    Bytes b(40, 0);
    b[0] = 0x60;
    put16(b, 4, payload);
    b[6] = chain.empty() ? std::uint8_t(next) : chain[0];
    b[23] = 1;
    b[39] = 2;
    b.resize(40 + extraBytes, 0);
    return b;
}

Bytes join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Handed {
    PacketTapHeader tap;
    Bytes frame;
    PacketHeader header;
};

std::vector<Handed> feed(Capture& capture, const Bytes& packet, std::uint32_t wire = 0)
{
    PacketHeader header{0, std::uint32_t(packet.size()), wire ? wire : std::uint32_t(packet.size())};
    capture.feed(header, packet.data());
    std::vector<Handed> out;
    const std::uint8_t* data = nullptr;
    while (capture.next(header, data) == 1) {
        Handed h;
        std::memcpy(&h.tap, data, sizeof h.tap);
        h.frame.assign(data + sizeof h.tap, data + header.captured);
        h.header = header;
        out.push_back(std::move(h));
    }
    return out;
}

TEST(Capture, MalformedPacketsAreDroppedAndUnattributableOnesCarryNoOwner)
{
    const unsigned IPv4 = 0x0800, IPv6 = 0x86DD;
    struct Case {
        const char* what;
        Bytes packet;
        bool dropped;
    };
    Bytes ext = ipv6(40, {IPPROTO_DSTOPTS}, 4, 0);  // a destination-options header cut after 4 bytes
    Bytes fragment6 = ipv6(16, {IPPROTO_FRAGMENT}, 16, 0);
    fragment6[40] = IPPROTO_UDP;
    Bytes longHeader = ipv4(60, 15);
    longHeader.resize(30);
    put16(fragment6, 42, 0x0100);  // offset 32: a later fragment
    const Case cases[] = {
        {"shorter than the cooked header", Bytes(12, 0), true},
        {"IPv4 header length below 5", join(sll2(IPv4, 1, 0), ipv4(28, 4)), true},
        {"IPv4 total length below the header", join(sll2(IPv4, 1, 0), ipv4(12)), true},
        {"IPv4 header longer than the bytes", join(sll2(IPv4, 1, 0), longHeader), true},
        {"IPv6 header cut", join(sll2(IPv6, 1, 0), Bytes(30, 0x60)), true},
        {"IPv4 ports past the bytes", join(sll2(IPv4, 1, 0), ipv4(28, 5, IPPROTO_UDP, 0, 1, 2, 2)), false},
        {"IPv4 later fragment", join(sll2(IPv4, 1, 0), ipv4(28, 5, IPPROTO_UDP, 0x0010)), false},
        {"IPv6 extension chain past the bytes", join(sll2(IPv6, 1, 0), ext), false},
        {"IPv6 later fragment", join(sll2(IPv6, 1, 0), fragment6), false},
        {"not IP", join(sll2(0x0806, 1, 0), Bytes(28, 0)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto capture = Capture::forPackets(kvn::pcap::kLinkTypeLinuxSLL2);
        std::vector<Handed> handed = feed(*capture, c.packet);
        if (c.dropped) {
            EXPECT_TRUE(handed.empty());
            EXPECT_EQ(capture->statistics().malformed, 1u);
        } else {
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_EQ(handed[0].tap.pid, -1);
            EXPECT_EQ(capture->statistics().malformed, 0u);
        }
    }
}

TEST(Capture, FramesAsEthernetBehindTheTapHeaderWithTheDirectionOfTheCookedPacket)
{
    auto capture = Capture::forPackets(kvn::pcap::kLinkTypeLinuxSLL2);
    EXPECT_EQ(capture->linkType(), kvn::pcap::kLinkTypeEthernet);
    const Bytes ip = ipv4(128);
    // Snapped to its headers; the wire length is the whole packet.
    std::vector<Handed> sent = feed(*capture, join(sll2(0x0800, 1, 4), ip), 20 + 128);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tap.length, sizeof(PacketTapHeader));
    EXPECT_EQ(sent[0].tap.typeNext, 1u);
    EXPECT_EQ(sent[0].tap.linkType, 1u);
    EXPECT_EQ(sent[0].tap.flags, kvn::pcap::kTapOutbound);
    ASSERT_EQ(sent[0].frame.size(), 14 + ip.size());
    EXPECT_EQ(Bytes(sent[0].frame.begin(), sent[0].frame.begin() + 12), Bytes(12, 0));
    EXPECT_EQ(sent[0].frame[12], 0x08);
    EXPECT_EQ(sent[0].frame[13], 0x00);
    EXPECT_EQ(Bytes(sent[0].frame.begin() + 14, sent[0].frame.end()), ip);
    EXPECT_EQ(sent[0].header.length, sizeof(PacketTapHeader) + 14 + 128);

    for (unsigned type : {0u, 1u, 2u, 3u}) {
        std::vector<Handed> received = feed(*capture, join(sll2(0x0800, 1, type), ip));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].tap.flags, kvn::pcap::kTapInbound) << type;
    }
    // The older cooked header carries the same.
    auto sll = Capture::forPackets(kvn::pcap::kLinkTypeLinuxSLL);
    Bytes header(16, 0);
    put16(header, 0, 4);
    put16(header, 2, 1);
    put16(header, 14, 0x0800);
    std::vector<Handed> old = feed(*sll, join(header, ip));
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].tap.flags, kvn::pcap::kTapOutbound);
}

// A loopback packet is shown once; it is handed for the sender, then for the receiver.
TEST(Capture, LoopbackPacketIsHandedOutboundThenInbound)
{
    auto capture = Capture::forPackets(kvn::pcap::kLinkTypeLinuxSLL2);
    std::vector<Handed> handed = feed(*capture, join(sll2(0x0800, 772, 0), ipv4(36)), 20 + 36);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].tap.flags, kvn::pcap::kTapOutbound);
    EXPECT_EQ(handed[1].tap.flags, kvn::pcap::kTapInbound);
    const auto statistics = capture->statistics();
    EXPECT_EQ(statistics.packets, 2u);
    EXPECT_EQ(statistics.bytes, 2u * 36);
}

// A UDP exchange over this machine's loopback, owned by this test process at both ends.
TEST(Capture, AttributesBothEndsOfALocalFlowToTheProcessHoldingTheSockets)
{
    int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in from{};
    length = sizeof from;
    ASSERT_EQ(::getsockname(sender, reinterpret_cast<sockaddr*>(&from), &length), 0);

    Bytes ip = ipv4(36, 5, IPPROTO_UDP, 0, ntohs(from.sin_port), ntohs(address.sin_port));
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&ip[12], loopback, 4);
    std::memcpy(&ip[16], loopback, 4);
    auto capture = Capture::forPackets(kvn::pcap::kLinkTypeLinuxSLL2);
    std::vector<Handed> handed = feed(*capture, join(sll2(0x0800, 772, 0), ip), 20 + 36);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].tap.pid, ::getpid());  // the sender's connected socket, exactly
    EXPECT_EQ(handed[1].tap.pid, ::getpid());  // the receiver's socket, by its bound address
    EXPECT_EQ(capture->statistics().attributedBytes, 2u * 36);

    // A flow nobody here holds stays unknown.
    std::memcpy(&ip[16], loopback, 4);
    put16(ip, 22, 9);
    std::vector<Handed> stray = feed(*capture, join(sll2(0x0800, 1, 0), ip));
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0].tap.pid, -1);

    // A TCP connection opened after the capture's last look at the socket tables: the kernel's
    // lookup of the flow finds each end.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    length = sizeof from;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&from), &length), 0);
    Bytes segment = ipv4(40, 5, IPPROTO_TCP, 0, ntohs(from.sin_port), ntohs(address.sin_port), 20);
    std::memcpy(&segment[12], loopback, 4);
    std::memcpy(&segment[16], loopback, 4);
    std::vector<Handed> tcp = feed(*capture, join(sll2(0x0800, 772, 0), segment));
    ASSERT_EQ(tcp.size(), 2u);
    EXPECT_EQ(tcp[0].tap.pid, ::getpid());
    EXPECT_EQ(tcp[1].tap.pid, ::getpid());
    for (int fd : {sender, receiver, listener, client, server}) ::close(fd);
}

// A packet forwarded through this host to a port that a local process listens on, on every address,
// is not that process's; one addressed to this host is.
TEST(Capture, AListenerOnEveryAddressTakesOnlyWhatIsAddressedToThisHost)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto capture = Capture::forPackets(kvn::pcap::kLinkTypeLinuxSLL2);
    const struct {
        std::uint8_t destination[4];
        int pid;
    } cases[] = {
        {{198, 51, 100, 7}, -1},        // between two other hosts
        {{127, 0, 0, 1}, ::getpid()},  // to this host
    };
    for (const auto& c : cases) {
        Bytes syn = ipv4(40, 5, IPPROTO_TCP, 0, 40000, ntohs(address.sin_port), 20);
        const std::uint8_t source[4] = {198, 51, 100, 9};
        std::memcpy(&syn[12], source, 4);
        std::memcpy(&syn[16], c.destination, 4);
        std::vector<Handed> handed = feed(*capture, join(sll2(0x0800, 1, 0), syn));
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].tap.pid, c.pid) << int(c.destination[0]);
    }
    ::close(listener);
}

// Refreshes after misses (a query a time from a fresh socket) come more often than the periodic
// dump; they must not put it off, or owners found only by a walk of every process are never found.
TEST(Capture, MissesDoNotPutOffThePeriodicDump)
{
    kvn::pcap::SocketAttribution attribution;
    EXPECT_TRUE(attribution.maintain(100.0));
    attribution.refresh(100.25);
    EXPECT_TRUE(attribution.maintain(100.5));
    attribution.refresh(100.75);
    EXPECT_FALSE(attribution.maintain(100.8));
    EXPECT_TRUE(attribution.maintain(101.0));
}

}  // namespace

namespace {

// Ping sockets: an echo request is its sender's (the identifier stands as its port), a reply its
// receiver's; other ICMP messages name no socket.
TEST(Capture, EchoRequestsAndRepliesNameThePingSocketsEnd)
{
    using kvn::pcap::EchoSide;
    struct Case {
        const char* what;
        bool v6;
        std::uint8_t type;
        kvn::pcap::NetworkParse parse;
        EchoSide side;
        std::uint16_t sourcePort, destinationPort;
    } cases[] = {
        {"IPv4 request", false, 8, kvn::pcap::NetworkParse::Flow, EchoSide::Source, 0x1234, 0},
        {"IPv4 reply", false, 0, kvn::pcap::NetworkParse::Flow, EchoSide::Destination, 0, 0x1234},
        {"IPv4 unreachable", false, 3, kvn::pcap::NetworkParse::NoFlow, EchoSide::None, 0, 0},
        {"IPv6 request", true, 128, kvn::pcap::NetworkParse::Flow, EchoSide::Source, 0x1234, 0},
        {"IPv6 reply", true, 129, kvn::pcap::NetworkParse::Flow, EchoSide::Destination, 0, 0x1234},
        {"IPv6 neighbour solicitation", true, 135, kvn::pcap::NetworkParse::NoFlow, EchoSide::None, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes packet = c.v6 ? ipv6(16, {}, 16, IPPROTO_ICMPV6) : ipv4(36, 5, IPPROTO_ICMP, 0, 0, 0, 16);
        const std::size_t at = c.v6 ? 40 : 20;
        packet[at] = c.type;
        put16(packet, at + 4, 0x1234);  // identifier
        put16(packet, at + 6, 7);       // sequence
        kvn::pcap::Flow flow;
        EXPECT_EQ(kvn::pcap::parseNetwork(packet.data(), packet.size(), c.v6 ? 0x86DD : 0x0800, flow), c.parse);
        if (c.parse != kvn::pcap::NetworkParse::Flow) continue;
        EXPECT_EQ(flow.echo, c.side);
        EXPECT_EQ(flow.sourcePort, c.sourcePort);
        EXPECT_EQ(flow.destinationPort, c.destinationPort);
    }
}

}  // namespace
