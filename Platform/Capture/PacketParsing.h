// Reading Linux's cooked capture headers and the IP and transport headers behind them. Every read
// stays inside the captured bytes: a packet too short for a step is refused (malformed) or left
// without a flow (not attributable), never read past.
#pragma once

#include "Platform/Sockets/Sockets.h"

#include <cstddef>
#include <cstdint>

namespace kvn::pcap {

// libpcap's link types of the cooked "any" device.
constexpr int kLinkTypeLinuxSLL = 113;
constexpr int kLinkTypeLinuxSLL2 = 276;

constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr std::uint16_t kHardwareTypeLoopback = 772;  // ARPHRD_LOOPBACK
constexpr std::uint8_t kPacketOutgoing = 4;           // PACKET_OUTGOING

struct CookedPacket {
    std::uint16_t protocol = 0;      // EtherType, host order
    std::uint16_t hardwareType = 0;  // ARPHRD_*
    std::uint8_t packetType = 0;     // PACKET_*
    int interfaceIndex = 0;          // 0 where the header does not carry it (SLL)
    std::size_t headerLength = 0;    // bytes before the network header
};

// The cooked header of a packet of `linkType`; false when the bytes are too short or the type unknown.
bool parseCooked(const std::uint8_t* data, std::size_t captured, int linkType, CookedPacket& out);

// A ping socket's echo request is its own, the reply to it likewise; the other end of each is the
// kernel's. The echo identifier stands as the ping socket's port.
enum class EchoSide : std::uint8_t { None, Source, Destination };

struct Flow {
    std::uint8_t protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP, IPPROTO_ICMP or IPPROTO_ICMPV6
    sockets::Address source{};
    sockets::Address destination{};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint8_t tcpFlags = 0;       // of a TCP segment whose flags were captured, else 0
    EchoSide echo = EchoSide::None;  // ICMP: which end holds the ping socket
};
constexpr std::uint8_t kTcpSyn = 0x02;

enum class NetworkParse {
    Malformed,   // the IP header itself is broken or cut: the packet is dropped
    NoFlow,      // a sound IP packet whose owner cannot be told (other protocol, later fragment, cut ports)
    Flow,        // `flow` is filled
};

// The flow of the IP packet at `data` (`captured` bytes of it present) with EtherType `protocol`.
NetworkParse parseNetwork(const std::uint8_t* data, std::size_t captured, std::uint16_t protocol, Flow& flow);

}  // namespace kvn::pcap
