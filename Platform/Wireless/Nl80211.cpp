#include "Platform/Wireless/Nl80211.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <linux/rfkill.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

namespace kvn::wireless::nl80211 {

namespace {

constexpr std::size_t kReceiveBuffer = 32 * 1024;

// The attributes of one message (or nest) by type; a repeated type keeps its first occurrence.
template <std::size_t Max>
struct Attributes {
    std::array<const nlattr*, Max + 1> at{};
};

template <std::size_t Max>
int collect(const nlattr* attr, void* data)
{
    auto* table = static_cast<Attributes<Max>*>(data);
    int type = mnl_attr_get_type(attr);
    if (type < 0 || static_cast<std::size_t>(type) > Max) return MNL_CB_OK;
    if (!table->at[type]) table->at[type] = attr;
    return MNL_CB_OK;
}

// The generic netlink message's attributes, or nullopt when the message does not fit its length.
template <std::size_t Max>
std::optional<Attributes<Max>> attributesOf(const void* message, std::size_t length, std::uint8_t* command = nullptr)
{
    const auto* nlh = static_cast<const nlmsghdr*>(message);
    if (!message || length > INT32_MAX || !mnl_nlmsg_ok(nlh, static_cast<int>(length))) return std::nullopt;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return std::nullopt;
    if (command) *command = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh))->cmd;
    Attributes<Max> table;
    if (mnl_attr_parse(nlh, sizeof(genlmsghdr), collect<Max>, &table) < 0) return std::nullopt;
    return table;
}

bool isU32(const nlattr* attr)
{
    return attr && mnl_attr_validate(attr, MNL_TYPE_U32) == 0;
}

bool isU16(const nlattr* attr)
{
    return attr && mnl_attr_validate(attr, MNL_TYPE_U16) == 0;
}

// A NUL-terminated string attribute of at most `max` characters.
std::optional<std::string> stringOf(const nlattr* attr, std::size_t max)
{
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) != 0) return std::nullopt;
    std::string text(mnl_attr_get_str(attr));
    if (text.empty() || text.size() > max) return std::nullopt;
    return text;
}

std::string hexBSSID(const std::uint8_t* b)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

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
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    const std::string phy = sysRoot + "/class/net/" + name + "/phy80211";
    for (const std::string& entry : folderEntries(phy)) {
        if (entry.rfind("rfkill", 0) == 0) return phy + "/" + entry;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Family> parseFamily(const void* message, std::size_t length)
{
    auto table = attributesOf<CTRL_ATTR_MAX>(message, length);
    if (!table || !isU16(table->at[CTRL_ATTR_FAMILY_ID])) return std::nullopt;
    Family family;
    family.id = mnl_attr_get_u16(table->at[CTRL_ATTR_FAMILY_ID]);
    if (const nlattr* groups = table->at[CTRL_ATTR_MCAST_GROUPS]; groups && mnl_attr_validate(groups, MNL_TYPE_NESTED) == 0) {
        const char* end = static_cast<const char*>(mnl_attr_get_payload(groups)) + mnl_attr_get_payload_len(groups);
        for (auto* group = static_cast<const nlattr*>(mnl_attr_get_payload(groups));
             mnl_attr_ok(group, static_cast<int>(end - reinterpret_cast<const char*>(group))); group = mnl_attr_next(group)) {
            Attributes<CTRL_ATTR_MCAST_GRP_MAX> g;
            if (mnl_attr_parse_nested(group, collect<CTRL_ATTR_MCAST_GRP_MAX>, &g) < 0) continue;
            auto name = stringOf(g.at[CTRL_ATTR_MCAST_GRP_NAME], GENL_NAMSIZ);
            if (name == NL80211_MULTICAST_GROUP_MLME && isU32(g.at[CTRL_ATTR_MCAST_GRP_ID])) {
                family.mlmeGroup = mnl_attr_get_u32(g.at[CTRL_ATTR_MCAST_GRP_ID]);
            }
        }
    }
    return family;
}

std::optional<StationInterface> parseInterface(const void* message, std::size_t length)
{
    auto table = attributesOf<NL80211_ATTR_MAX>(message, length);
    if (!table) return std::nullopt;
    const auto& at = table->at;
    if (!isU32(at[NL80211_ATTR_IFINDEX]) || !isU32(at[NL80211_ATTR_IFTYPE])) return std::nullopt;
    if (mnl_attr_get_u32(at[NL80211_ATTR_IFTYPE]) != NL80211_IFTYPE_STATION) return std::nullopt;
    auto name = stringOf(at[NL80211_ATTR_IFNAME], 15);
    if (!name) return std::nullopt;
    StationInterface station;
    station.index = static_cast<int>(mnl_attr_get_u32(at[NL80211_ATTR_IFINDEX]));
    station.name = *name;
    if (const nlattr* ssid = at[NL80211_ATTR_SSID]) {
        const char* bytes = static_cast<const char*>(mnl_attr_get_payload(ssid));
        station.ssid = validSSID(std::string_view(bytes, mnl_attr_get_payload_len(ssid)));
    }
    return station;
}

std::optional<std::string> parseAssociatedBSSID(const void* message, std::size_t length)
{
    auto table = attributesOf<NL80211_ATTR_MAX>(message, length);
    if (!table) return std::nullopt;
    const nlattr* bss = table->at[NL80211_ATTR_BSS];
    if (!bss || mnl_attr_validate(bss, MNL_TYPE_NESTED) != 0) return std::nullopt;
    Attributes<NL80211_BSS_MAX> b;
    if (mnl_attr_parse_nested(bss, collect<NL80211_BSS_MAX>, &b) < 0) return std::nullopt;
    if (!isU32(b.at[NL80211_BSS_STATUS]) || mnl_attr_get_u32(b.at[NL80211_BSS_STATUS]) != NL80211_BSS_STATUS_ASSOCIATED) {
        return std::nullopt;
    }
    const nlattr* bssid = b.at[NL80211_BSS_BSSID];
    if (!bssid || mnl_attr_get_payload_len(bssid) != 6) return std::nullopt;
    return hexBSSID(static_cast<const std::uint8_t*>(mnl_attr_get_payload(bssid)));
}

// ---- Client ----

Client::Client()
{
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (socket_ < 0) return;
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
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    if (::send(socket_, nlh, nlh->nlmsg_len, 0) < 0) return;
    ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data());
    int left = static_cast<int>(n);
    for (; mnl_nlmsg_ok(reply, left); reply = mnl_nlmsg_next(reply, &left)) {
        if (reply->nlmsg_type == GENL_ID_CTRL) {
            if (auto family = parseFamily(reply, reply->nlmsg_len)) family_ = *family;
        }
    }
    if (!available() || family_.mlmeGroup == 0) return;
    events_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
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
    const std::uint32_t sequence = nlh->nlmsg_seq = sequence_++;
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = command;
    genl->version = 0;
    if (index > 0) mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(index));
    if (::send(socket_, nlh, nlh->nlmsg_len, 0) < 0) return false;
    // At most this many reads for one dump, so that a kernel that never ends it cannot hold us.
    for (int reads = 0; reads < 1024; ++reads) {
        ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
        if (n <= 0) return false;
        const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.data());
        int left = static_cast<int>(n);
        for (; mnl_nlmsg_ok(reply, left); reply = mnl_nlmsg_next(reply, &left)) {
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
        if (!station) station = parseInterface(m, n);
    });
    if (!station) return std::nullopt;
    InterfaceState state;
    state.name = station->name;
    state.power = radioPower(sysRoot, station->name).value_or(true);
    std::optional<std::string> bssid;
    dump(NL80211_CMD_GET_SCAN, station->index, [&](const void* m, std::size_t n) {
        if (!bssid) bssid = parseAssociatedBSSID(m, n);
    });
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
    return *soft == "0";
}

bool setRadioPower(const std::string& sysRoot, const std::string& name, bool on, const std::string& device)
{
    auto folder = rfkillFolder(sysRoot, name);
    if (!folder) return false;
    auto index = readLine(*folder + "/index");
    char* end = nullptr;
    unsigned long idx = index ? std::strtoul(index->c_str(), &end, 10) : 0;
    if (!index || end == index->c_str() || *end != '\0' || idx > UINT32_MAX) return false;
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        KVN_LOG("The radio of {} cannot be switched: {}", name, std::strerror(errno));
        return false;
    }
    rfkill_event event{};
    event.idx = static_cast<std::uint32_t>(idx);
    event.op = RFKILL_OP_CHANGE;
    event.soft = on ? 0 : 1;
    bool ok = ::write(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    ::close(fd);
    return ok;
}

}  // namespace kvn::wireless::nl80211
