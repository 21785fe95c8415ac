// Fuzz target for what the capture reads off the wire and out of the kernel: a cooked packet of
// either link type through the parsers that frame it, and a buffer of socket-diagnostics replies.
// Whatever the bytes, parsing stays inside them and never crashes.
#include "Platform/Capture/PacketParsing.h"
#include "Platform/Sockets/Sockets.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    if (selector & 0x80) {
        std::vector<kvn::sockets::SocketRecord> records;
        std::size_t malformed = 0;
        bool failed = false;
        kvn::sockets::parseDiagReplies(data, size, selector & 1 ? IPPROTO_TCP : IPPROTO_UDP, records, malformed, failed);
        return 0;
    }
    const int linkType = selector & 1 ? kvn::pcap::kLinkTypeLinuxSLL2 : kvn::pcap::kLinkTypeLinuxSLL;
    kvn::pcap::CookedPacket cooked;
    if (!kvn::pcap::parseCooked(data, size, linkType, cooked)) return 0;
    kvn::pcap::Flow flow;
    (void)kvn::pcap::parseNetwork(data + cooked.headerLength, size - cooked.headerLength, cooked.protocol, flow);
    return 0;
}
