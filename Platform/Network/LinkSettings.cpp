/*
 * Asks an interface's driver for its link speed and duplex through ethtool ioctls on a short-lived
 * datagram socket. The newer link-settings request is tried first as a two-step handshake, then
 * the older settings request. An answer whose speed is zero or unknown counts as no answer.
 */
#include "Platform/Network/LinkSettings.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kvn::net {

namespace {

// Holds an IPv4 datagram socket that serves only as a handle for the ioctl and is closed when the
// object goes.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool request(const std::string& name, void* data) const
    {
        // A name must leave room for the terminating NUL in ifr_name; the zeroed ifreq supplies
        // that NUL after the copy.
        if (fd_ < 0 || name.empty() || name.size() >= IFNAMSIZ) return false;
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, name.data(), name.size());
        ifr.ifr_data = static_cast<char*>(data);
        return ::ioctl(fd_, SIOCETHTOOL, &ifr) == 0;
    }

private:
    int fd_;
};

LinkSettings::Duplex duplexOf(std::uint8_t duplex)
{
    if (duplex == DUPLEX_FULL) return LinkSettings::Duplex::Full;
    if (duplex == DUPLEX_HALF) return LinkSettings::Duplex::Half;
    return LinkSettings::Duplex::Unknown;
}

std::optional<LinkSettings> answer(std::uint32_t speed, std::uint8_t duplex)
{
    // Both 0 and SPEED_UNKNOWN mean the driver has no speed to report, for example while the link
    // is down.
    if (speed == 0 || speed == static_cast<std::uint32_t>(SPEED_UNKNOWN)) return std::nullopt;
    return LinkSettings{speed, duplexOf(duplex)};
}

}  // namespace

std::optional<LinkSettings> readLinkSettings(const std::string& interfaceName)
{
    Socket socket;
    // The link-settings request is a handshake: the first answer says how many mask words follow.
    // The record is followed by three masks of up to 127 words each.
    alignas(ethtool_link_settings) std::uint8_t storage[sizeof(ethtool_link_settings) + 3 * 127 * sizeof(std::uint32_t)] = {};
    auto* settings = reinterpret_cast<ethtool_link_settings*>(storage);
    settings->cmd = ETHTOOL_GLINKSETTINGS;
    // The first request goes out with zero mask words, and the kernel answers with the negated
    // count it needs, e.g. -3 for three words per mask. The second request sends that count back,
    // and only a positive count in its answer means the kernel accepted it.
    if (socket.request(interfaceName, settings) && settings->link_mode_masks_nwords < 0) {
        std::int8_t words = static_cast<std::int8_t>(-settings->link_mode_masks_nwords);
        std::memset(storage, 0, sizeof storage);
        settings->cmd = ETHTOOL_GLINKSETTINGS;
        settings->link_mode_masks_nwords = words;
        if (socket.request(interfaceName, settings) && settings->link_mode_masks_nwords > 0) {
            return answer(settings->speed, settings->duplex);
        }
    }
    // Reached when the handshake fails at either step.
    ethtool_cmd legacy{};
    legacy.cmd = ETHTOOL_GSET;
    if (socket.request(interfaceName, &legacy)) return answer(ethtool_cmd_speed(&legacy), legacy.duplex);
    return std::nullopt;
}

}  // namespace kvn::net
