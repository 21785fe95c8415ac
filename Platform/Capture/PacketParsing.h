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

struct Flow {
    std::uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    sockets::Address source{};
    sockets::Address destination{};
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
};

enum class NetworkParse {
    Malformed,   // the IP header itself is broken or cut: the packet is dropped
    NoFlow,      // a sound IP packet whose owner cannot be told (other protocol, later fragment, cut ports)
    Flow,        // `flow` is filled
};

// The flow of the IP packet at `data` (`captured` bytes of it present) with EtherType `protocol`.
NetworkParse parseNetwork(const std::uint8_t* data, std::size_t captured, std::uint16_t protocol, Flow& flow);

}  // namespace kvn::pcap
