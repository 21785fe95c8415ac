// The nl80211 messages the client reads, each within its own length.
#include "Platform/Wireless/Nl80211.h"

#include "Platform/Foundation/Utf8.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace kvn::wireless::nl80211 {

namespace {

// The attributes of one message (or nest) by type; a repeated type keeps its first occurrence.
template <std::size_t Max>
struct Attributes {
    // Indexed by attribute type 0 to Max; a null entry means the type was absent.
    std::array<const nlattr*, Max + 1> at{};
};

template <std::size_t Max>
int collect(const nlattr* attr, void* data)
{
    auto* table = static_cast<Attributes<Max>*>(data);
    int type = mnl_attr_get_type(attr);
    // Types above Max, e.g. from a newer kernel, are passed over instead of failing the parse.
    if (type < 0 || static_cast<std::size_t>(type) > Max) return MNL_CB_OK;
    // A repeated type cannot replace an occurrence already recorded.
    if (!table->at[type]) table->at[type] = attr;
    return MNL_CB_OK;
}

// The generic netlink message's attributes, or nullopt when the message does not fit its length.
template <std::size_t Max>
std::optional<Attributes<Max>> attributesOf(const void* message, std::size_t length, std::uint8_t* command = nullptr)
{
    const auto* nlh = static_cast<const nlmsghdr*>(message);
    if (!message || !messageFits(nlh, length)) return std::nullopt;
    // The payload must hold the generic netlink header before attributes are read after it.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(genlmsghdr)) return std::nullopt;
    if (command) *command = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh))->cmd;
    Attributes<Max> table;
    // Attributes start after the genlmsghdr; a parse error rejects the whole message.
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
    // An empty string, or one longer than max, is treated as absent.
    if (text.empty() || text.size() > max) return std::nullopt;
    return text;
}

std::string hexBSSID(const std::uint8_t* b)
{
    char text[18];
    // 17 characters of six lower-case hex pairs and colons, plus the NUL.
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

}  // namespace

bool messageFits(const nlmsghdr* message, std::size_t length)
{
    // Checked here rather than by the library, which reads a length above 2 GiB as negative and
    // reads attributes up to the message's length rounded up to four bytes.
    return length >= sizeof(nlmsghdr) && length <= INT32_MAX && message->nlmsg_len >= sizeof(nlmsghdr)
        && MNL_ALIGN(std::size_t{message->nlmsg_len}) <= length;
}

std::optional<Family> parseFamily(const void* message, std::size_t length)
{
    auto table = attributesOf<CTRL_ATTR_MAX>(message, length);
    // The family id must be a valid 16-bit attribute; without it there is no family.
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
            // The last mlme group with a valid 32-bit id wins; without one, mlmeGroup stays 0.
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
    // Only station interfaces count; e.g. an access-point or monitor interface gives nothing.
    if (mnl_attr_get_u32(at[NL80211_ATTR_IFTYPE]) != NL80211_IFTYPE_STATION) return std::nullopt;
    // 15 characters: the kernel's 16-byte interface name limit less the NUL.
    auto name = stringOf(at[NL80211_ATTR_IFNAME], 15);
    if (!name) return std::nullopt;
    StationInterface station;
    station.index = static_cast<int>(mnl_attr_get_u32(at[NL80211_ATTR_IFINDEX]));
    station.name = *name;
    if (const nlattr* ssid = at[NL80211_ATTR_SSID]) {
        const char* bytes = static_cast<const char*>(mnl_attr_get_payload(ssid));
        std::string_view text(bytes, mnl_attr_get_payload_len(ssid));
        // A network name is at most 32 bytes of UTF-8; anything else has no name.
        if (text.size() <= kMaxSSIDBytes && isValidUtf8(text)) station.ssid = std::string(text);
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
    // Only the BSS the interface is associated with; every other scan result gives nothing.
    if (!isU32(b.at[NL80211_BSS_STATUS]) || mnl_attr_get_u32(b.at[NL80211_BSS_STATUS]) != NL80211_BSS_STATUS_ASSOCIATED) {
        return std::nullopt;
    }
    const nlattr* bssid = b.at[NL80211_BSS_BSSID];
    // A BSSID must be exactly six bytes, the count hexBSSID reads.
    if (!bssid || mnl_attr_get_payload_len(bssid) != 6) return std::nullopt;
    return hexBSSID(static_cast<const std::uint8_t*>(mnl_attr_get_payload(bssid)));
}

}  // namespace kvn::wireless::nl80211
