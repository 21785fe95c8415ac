// Speed and duplex of an Ethernet link, as its driver reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvn::net {

struct LinkSettings {
    std::uint32_t speedMbps = 0;  // 0: unknown
    enum class Duplex { Unknown, Half, Full } duplex = Duplex::Unknown;
};

// The driver's link settings (the link-settings request, else the older settings request), or
// nullopt when the driver answers neither or reports no speed.
std::optional<LinkSettings> readLinkSettings(const std::string& interfaceName);

}  // namespace kvn::net
