// Fuzz target for the wireless messages read from the kernel: whatever bytes arrive, each reader
// answers a value or nothing, within the message's length, and never crashes.
#include "Platform/Wireless/Nl80211.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A copy of exactly `size` bytes on the heap, so that any read past it shows.
    std::vector<std::uint8_t> exact(data, data + size);
    namespace nl = kvn::wireless::nl80211;
    (void)nl::parseFamily(exact.data(), exact.size());
    (void)nl::parseInterface(exact.data(), exact.size());
    (void)nl::parseAssociatedBSSID(exact.data(), exact.size());
    return 0;
}
