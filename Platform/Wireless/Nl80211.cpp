/*
 * Talks to the kernel's nl80211 generic netlink family and to rfkill. The constructor resolves the
 * family's number and its mlme multicast group over a request socket. It then opens a second,
 * non-blocking socket joined to that group, used only as a wakeup. Later queries go through
 * dump(), which sends one request and passes each reply message of the family to a callback.
 * firstStation chains an interface dump and a scan dump and adds the rfkill power. Power is read
 * from sysfs and set by writing an rfkill event to the device.
 */
#include "Platform/Wireless/Nl80211.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <linux/rfkill.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

namespace kvn::wireless::nl80211 {

namespace {

constexpr std::size_t kReceiveBuffer = 32 * 1024;

std::optional<std::string> readLine(const std::string& path)
{
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return std::nullopt;
    return line;
}

// The rfkill switch of the interface's radio: its folder under sysfs.
std::optional<std::string> rfkillFolder(const std::string& sysRoot, const std::string& name)
{
    // The name is joined into a sysfs path, so names that would leave or denote the class/net
    // folder are refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    const std::string phy = sysRoot + "/class/net/" + name + "/phy80211";
    for (const std::string& entry : folderEntries(phy)) {
        // The first entry whose name starts with "rfkill" (rfind at position 0 is a prefix test).
        if (entry.rfind("rfkill", 0) == 0) return phy + "/" + entry;
    }
    return std::nullopt;
}

}  // namespace

// ---- Client ----

Client::Client()
{
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (socket_ < 0) return;
    // Bounds every blocking recv on the request socket, including each read of dump().
    timeval timeout{1, 0};  // no answer waits longer than this
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<char> buffer(kReceiveBuffer);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = sequence_++;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = CTRL_CMD_GETFAMILY;
    genl->version = 1;
    // Asks the controller for the family by name; its reply carries the family id and multicast
    // groups.
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    if (::send(socket_, nlh, nlh->nlmsg_len, 0) < 0) return;
    ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int left = static_cast<int>(n);
    // Walks every message of the single read; a later valid controller reply overwrites an earlier
    // one.
    for (; messageFits(reply, static_cast<std::size_t>(left)); reply = mnl_nlmsg_next(reply, &left)) {
        if (reply->nlmsg_type == GENL_ID_CTRL) {
            if (auto family = parseFamily(reply, reply->nlmsg_len)) family_ = *family;
        }
    }
    // Without the family or its mlme group no event socket is opened, and eventFd() stays -1.
    if (!available() || family_.mlmeGroup == 0) return;
    events_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // A failed bind or group join closes the socket so that eventFd() reports -1 rather than a
    // socket that never wakes.
    if (events_ >= 0 && (::bind(events_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
                            || ::setsockopt(events_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &family_.mlmeGroup,
                                   sizeof family_.mlmeGroup) != 0)) {
        ::close(events_);
        events_ = -1;
    }
}

Client::~Client()
{
    for (int fd : {socket_, events_}) {
        if (fd >= 0) ::close(fd);
    }
}

void Client::drainEvents()
{
    char buffer[4096];
    // Discards everything queued until recv would block; the messages only signal that the state
    // should be read again.
    while (events_ >= 0 && ::recv(events_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

bool Client::dump(std::uint8_t command, int index, const std::function<void(const void*, std::size_t)>& each)
{
    if (!available()) return false;
    std::vector<char> buffer(kReceiveBuffer);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = family_.id;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Replies are matched to this sequence, so messages left from an earlier dump cut short are
    // skipped.
    const std::uint32_t sequence = nlh->nlmsg_seq = sequence_++;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = command;
    genl->version = 0;
    // Index 0 adds no filter, so the interface dump lists every interface; the scan dump passes
    // the station's index.
    if (index > 0) mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(index));
    if (::send(socket_, nlh, nlh->nlmsg_len, 0) < 0) return false;
    // At most this many reads for one dump, so that a kernel that never ends it cannot hold us.
    for (int reads = 0; reads < 1024; ++reads) {
        ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
        // A timeout or error fails the dump, though the callback may already have seen some
        // messages.
        if (n <= 0) return false;
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data());
        int left = static_cast<int>(n);
        for (; messageFits(reply, static_cast<std::size_t>(left)); reply = mnl_nlmsg_next(reply, &left)) {
            if (reply->nlmsg_seq != sequence) continue;
            if (reply->nlmsg_type == NLMSG_DONE) return true;
            if (reply->nlmsg_type == NLMSG_ERROR) return false;
            if (reply->nlmsg_type == family_.id) each(reply, reply->nlmsg_len);
        }
    }
    return false;
}

std::optional<InterfaceState> Client::firstStation(const std::string& sysRoot)
{
    std::optional<StationInterface> station;
    dump(NL80211_CMD_GET_INTERFACE, 0, [&](const void* m, std::size_t n) {
        // Keeps the first station record; the dump still runs to its end, so no replies stay
        // queued for the next request.
        if (!station) station = parseInterface(m, n);
    });
    if (!station) return std::nullopt;
    InterfaceState state;
    state.name = station->name;
    // A radio without a readable rfkill switch counts as powered.
    state.power = radioPower(sysRoot, station->name).value_or(true);
    std::optional<std::string> bssid;
    dump(NL80211_CMD_GET_SCAN, station->index, [&](const void* m, std::size_t n) {
        if (!bssid) bssid = parseAssociatedBSSID(m, n);
    });
    // A blocked radio or one with no associated BSS reports no network, even when the interface
    // lists an SSID.
    if (state.power && bssid) {
        state.bssid = std::move(bssid);
        state.ssid = station->ssid;
    }
    return state;
}

std::optional<bool> radioPower(const std::string& sysRoot, const std::string& name)
{
    auto folder = rfkillFolder(sysRoot, name);
    if (!folder) return std::nullopt;
    auto soft = readLine(*folder + "/soft");
    if (!soft) return std::nullopt;
    // Soft block "0" means not blocked, so powered; any other text counts as off.
    return *soft == "0";
}

bool setRadioPower(const std::string& sysRoot, const std::string& name, bool on, const std::string& device)
{
    auto folder = rfkillFolder(sysRoot, name);
    if (!folder) {
        KVN_LOG("The radio of {} cannot be switched: it has no rfkill switch", logging::escaped(name));
        return false;
    }
    auto index = readLine(*folder + "/index");
    char* end = nullptr;
    unsigned long idx = index ? std::strtoul(index->c_str(), &end, 10) : 0;
    // The index must be a whole decimal number fitting the event's 32-bit field; otherwise nothing
    // is written.
    if (!index || end == index->c_str() || *end != '\0' || idx > UINT32_MAX) return false;
    // O_NOFOLLOW makes open fail when the device path is a symbolic link.
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        KVN_LOG("The radio of {} cannot be switched: {}", logging::escaped(name), std::strerror(errno));
        return false;
    }
    rfkill_event event{};
    event.idx = static_cast<std::uint32_t>(idx);
    event.op = RFKILL_OP_CHANGE;
    // Soft block 1 powers the radio off and 0 powers it on; the event names the switch by its
    // index.
    event.soft = on ? 0 : 1;
    // A short write counts as failure.
    bool ok = ::write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    if (!ok) KVN_LOG("The radio of {} cannot be switched: {}", logging::escaped(name), std::strerror(errno));
    ::close(fd);
    return ok;
}

}  // namespace kvn::wireless::nl80211
