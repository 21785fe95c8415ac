/*
 * Reads a captured packet layer by layer. parseCooked decodes the Linux cooked header (SLL or
 * SLL2) and reports how many bytes precede the network header. parseNetwork reads the IPv4 or IPv6
 * header behind it, skips IPv6 extension headers, and passes the transport bytes to ports, which
 * fills the flow's ports, TCP flags or echo identifier. Each step checks the bytes left in the
 * capture before it reads.
 */
#include "Platform/Capture/PacketParsing.h"

#include <cstring>

#include <netinet/in.h>

namespace kvn::pcap {

namespace {

// Network byte order: bytes 0x01 0xBB give 443.
std::uint16_t big16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t big32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

constexpr std::size_t kSLLHeader = 16;
constexpr std::size_t kSLL2Header = 20;
constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kIPv6Header = 40;
// The IPv6 extension headers a packet may carry before its transport header; at most this many
// are followed.
constexpr int kMaximumExtensions = 8;

// False when the protocol has no ports here or too few bytes were captured. Only ICMP echo counts:
// a request (type 8, or 128 for ICMPv6) puts its identifier in sourcePort, a reply (0 or 129) in
// destinationPort, so both directions name the ping socket's side.
bool ports(const std::uint8_t* transport, std::size_t available, Flow& flow)
{
    if (flow.protocol == IPPROTO_ICMP || flow.protocol == IPPROTO_ICMPV6) {
        // Echo requests and replies: type, code, checksum, identifier, sequence.
        if (available < 8) return false;
        const std::uint8_t type = transport[0];
        const bool v4 = flow.protocol == IPPROTO_ICMP;
        const std::uint16_t identifier = big16(transport + 4);
        if (type == (v4 ? 8 : 128)) {
            flow.sourcePort = identifier;
            flow.echo = EchoSide::Source;
            return true;
        }
        if (type == (v4 ? 0 : 129)) {
            flow.destinationPort = identifier;
            flow.echo = EchoSide::Destination;
            return true;
        }
        return false;
    }
    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) return false;
    if (available < 4) return false;
    flow.sourcePort = big16(transport);
    flow.destinationPort = big16(transport + 2);
    // The flags byte is byte 13 of the TCP header; a capture cut before it still yields ports,
    // with tcpFlags left 0.
    if (flow.protocol == IPPROTO_TCP && available >= 14) flow.tcpFlags = transport[13];
    return true;
}

}  // namespace

bool parseCooked(const std::uint8_t* data, std::size_t captured, int linkType, CookedPacket& out)
{
    // SLL2 layout: protocol at 0, interface index at 4, hardware type at 8, packet type at 10.
    if (linkType == kLinkTypeLinuxSLL2) {
        if (captured < kSLL2Header) return false;
        out.protocol = big16(data);
        out.interfaceIndex = static_cast<int>(big32(data + 4));
        out.hardwareType = big16(data + 8);
        out.packetType = data[10];
        out.headerLength = kSLL2Header;
        return true;
    }
    // SLL layout: packet type in bytes 0 and 1, hardware type at 2, protocol at 14; SLL has no
    // interface index.
    if (linkType == kLinkTypeLinuxSLL) {
        if (captured < kSLLHeader) return false;
        out.packetType = static_cast<std::uint8_t>(big16(data));
        out.hardwareType = big16(data + 2);
        out.protocol = big16(data + 14);
        out.interfaceIndex = 0;
        out.headerLength = kSLLHeader;
        return true;
    }
    return false;
}

NetworkParse parseNetwork(const std::uint8_t* data, std::size_t captured, std::uint16_t protocol, Flow& flow)
{
    if (protocol == kEtherTypeIPv4) {
        if (captured < kIPv4Header || (data[0] >> 4) != 4) return NetworkParse::Malformed;
        // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        const std::size_t headerLength = std::size_t(data[0] & 0x0F) * 4;
        if (headerLength < kIPv4Header || headerLength > captured) return NetworkParse::Malformed;
        const std::size_t total = big16(data + 2);
        // A total of 0 stands for a segmentation-offloaded packet above 64 KiB.
        if (total != 0 && total < headerLength) return NetworkParse::Malformed;
        flow.protocol = data[9];
        flow.source = sockets::mappedAddress(data + 12);
        flow.destination = sockets::mappedAddress(data + 16);
        // A later fragment carries no transport header.
        if ((big16(data + 6) & 0x1FFF) != 0) return NetworkParse::NoFlow;
        return ports(data + headerLength, captured - headerLength, flow) ? NetworkParse::Flow : NetworkParse::NoFlow;
    }
    if (protocol == kEtherTypeIPv6) {
        if (captured < kIPv6Header || (data[0] >> 4) != 6) return NetworkParse::Malformed;
        std::memcpy(flow.source.data(), data + 8, 16);
        std::memcpy(flow.destination.data(), data + 24, 16);
        std::uint8_t next = data[6];
        std::size_t offset = kIPv6Header;
        // Runs kMaximumExtensions + 1 times, so eight extension headers can be skipped and the
        // ninth pass must reach the transport header.
        for (int i = 0; i <= kMaximumExtensions; ++i) {
            switch (next) {
            case IPPROTO_HOPOPTS:
            case IPPROTO_ROUTING:
            case IPPROTO_DSTOPTS: {
                // Each step adds at most captured - offset, so offset never passes captured and
                // this subtraction cannot wrap.
                if (captured - offset < 2) return NetworkParse::NoFlow;
                // Counted in 8-byte units beyond the first: a length byte of 0 gives 8 bytes, 1
                // gives 16.
                const std::size_t length = (std::size_t(data[offset + 1]) + 1) * 8;
                next = data[offset];
                if (length > captured - offset) return NetworkParse::NoFlow;
                offset += length;
                break;
            }
            case IPPROTO_AH: {
                if (captured - offset < 2) return NetworkParse::NoFlow;
                // AH counts 4-byte units minus 2: a length byte of 4 gives (4 + 2) * 4 = 24 bytes.
                const std::size_t length = (std::size_t(data[offset + 1]) + 2) * 4;
                next = data[offset];
                if (length > captured - offset) return NetworkParse::NoFlow;
                offset += length;
                break;
            }
            case IPPROTO_FRAGMENT: {
                if (captured - offset < 8) return NetworkParse::NoFlow;
                if ((big16(data + offset + 2) & 0xFFF8) != 0) return NetworkParse::NoFlow;  // a later fragment
                next = data[offset];
                offset += 8;
                break;
            }
            default:
                flow.protocol = next;
                return ports(data + offset, captured - offset, flow) ? NetworkParse::Flow : NetworkParse::NoFlow;
            }
        }
        // More extension headers than are followed: the transport header is not reached.
        return NetworkParse::NoFlow;
    }
    return NetworkParse::NoFlow;
}

}  // namespace kvn::pcap
