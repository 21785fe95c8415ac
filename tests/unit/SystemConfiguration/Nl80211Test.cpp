// nl80211 messages built with libmnl, whose layout of attributes (four-byte alignment, zeroed padding,
// NUL-terminated strings) is the kernel's own, and the rfkill switch on a sysfs fixture. One message of
// each kind read also carries, in the kernel's order, the attributes a recent kernel sends around the ones
// read. None is a recording: no kernel here has cfg80211 to record from.
#include "Platform/Wireless/Nl80211.h"

#include "support/MachineTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <linux/rfkill.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <functional>
#include <vector>

namespace nl = kvn::wireless::nl80211;

namespace {

// One generic netlink message, filled by `fill`.
std::vector<char> message(std::uint16_t type, std::uint8_t command, const std::function<void(nlmsghdr*)>& fill)
{
    // The 4096 bytes are the only room `fill` has, and every message built in this file stays well
    // within them. `mnl_nlmsg_put_header` zeroes the header and sets `nlmsg_len` to the header's
    // size.
    std::vector<char> buffer(4096);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
    nlh->nlmsg_type = type;
    // The generic netlink header goes straight after the netlink header. libmnl zeroes it and adds
    // its aligned size to `nlmsg_len`, so its version and reserved fields are 0 and only `cmd` is
    // set.
    auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    genl->cmd = command;
    fill(nlh);
    // This trims the buffer to exactly the bytes `fill` wrote, so `size()` equals `nlmsg_len`. The
    // tests depend on that: passing `size() - 1` is then one byte short of what the header claims.
    buffer.resize(nlh->nlmsg_len);
    return buffer;
}

std::vector<char> interfaceMessage(std::uint32_t type, const char* name, std::string_view ssid)
{
    // The interface index is always 4, which the station cases check. The name is left out when
    // null and the SSID when empty, so the cases can test both being absent.
    return message(30, NL80211_CMD_NEW_INTERFACE, [&](nlmsghdr* nlh) {
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 4);
        if (name) mnl_attr_put_strz(nlh, NL80211_ATTR_IFNAME, name);
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFTYPE, type);
        // The SSID goes in as raw bytes of its own length, with no terminator, unlike the name.
        if (!ssid.empty()) mnl_attr_put(nlh, NL80211_ATTR_SSID, ssid.size(), ssid.data());
    });
}

// The BSSID is taken as a vector of any length, so a five-byte address can be built as well as a
// six-byte one. The BSSID and status sit inside the nested BSS attribute.
std::vector<char> scanMessage(std::uint32_t status, std::vector<std::uint8_t> bssid)
{
    return message(30, NL80211_CMD_NEW_SCAN_RESULTS, [&](nlmsghdr* nlh) {
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 4);
        nlattr* nest = mnl_attr_nest_start(nlh, NL80211_ATTR_BSS);
        mnl_attr_put(nlh, NL80211_BSS_BSSID, bssid.size(), bssid.data());
        mnl_attr_put_u32(nlh, NL80211_BSS_STATUS, status);
        mnl_attr_nest_end(nlh, nest);
    });
}

}  // namespace

TEST(Nl80211Test, TheFamilyAndItsMlmeGroupAreFound)
{
    // A controller reply naming the family, its 16-bit id and its multicast groups. Each group is
    // a nest of an id and a name.
    auto m = message(GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, [](nlmsghdr* nlh) {
        mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, "nl80211");
        mnl_attr_put_u16(nlh, CTRL_ATTR_FAMILY_ID, 0x1c);
        nlattr* groups = mnl_attr_nest_start(nlh, CTRL_ATTR_MCAST_GROUPS);
        int n = 1;
        // The groups are nested under types 1, 2 and 3, with "mlme" last. The expected 7 therefore
        // cannot come from the first group or from any group other than the one named "mlme".
        for (auto [id, name] : {std::pair{5u, "config"}, std::pair{6u, "scan"}, std::pair{7u, "mlme"}}) {
            nlattr* group = mnl_attr_nest_start(nlh, n++);
            mnl_attr_put_u32(nlh, CTRL_ATTR_MCAST_GRP_ID, id);
            mnl_attr_put_strz(nlh, CTRL_ATTR_MCAST_GRP_NAME, name);
            mnl_attr_nest_end(nlh, group);
        }
        mnl_attr_nest_end(nlh, groups);
    });
    auto family = nl::parseFamily(m.data(), m.size());
    ASSERT_TRUE(family);
    EXPECT_EQ(family->id, 0x1c);
    EXPECT_EQ(family->mlmeGroup, 7u);
    // The header claims one byte more than the length given here, and that alone is enough for the
    // whole message to be refused.
    EXPECT_FALSE(nl::parseFamily(m.data(), m.size() - 1)) << "a message longer than what was read";
}

TEST(Nl80211Test, StationInterfacesAreReadWithinTheirBounds)
{
    // 33 bytes, one more than the 32 allowed for an SSID.
    const std::string tooLong(33, 's');
    struct Case {
        const char* what;
        std::vector<char> bytes;
        bool station;
        std::optional<std::string> ssid;
    };
    // A bad SSID drops only the SSID and the station is still read. A missing or over-long name,
    // or a type other than station, drops the whole interface. The 17-character name does not fit
    // in IFNAMSIZ (16, counting the NUL).
    std::vector<Case> cases = {
        {"joined station", interfaceMessage(NL80211_IFTYPE_STATION, "wlan0", "Home"), true, "Home"},
        {"station without SSID", interfaceMessage(NL80211_IFTYPE_STATION, "wlan0", ""), true, std::nullopt},
        {"SSID over 32 bytes", interfaceMessage(NL80211_IFTYPE_STATION, "wlan0", tooLong), true, std::nullopt},
        {"SSID not UTF-8", interfaceMessage(NL80211_IFTYPE_STATION, "wlan0", "\xc3\x28"), true, std::nullopt},
        {"access point", interfaceMessage(NL80211_IFTYPE_AP, "wlan0", "Home"), false, std::nullopt},
        {"no name", interfaceMessage(NL80211_IFTYPE_STATION, nullptr, "Home"), false, std::nullopt},
        {"name too long", interfaceMessage(NL80211_IFTYPE_STATION, "wlan0123456789abc", "Home"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto station = nl::parseInterface(c.bytes.data(), c.bytes.size());
        // This is an ASSERT so that a missing station stops the case before the optional is
        // dereferenced.
        ASSERT_EQ(station.has_value(), c.station) << c.what;
        if (!station) continue;
        EXPECT_EQ(station->index, 4) << c.what;
        EXPECT_EQ(station->name, "wlan0") << c.what;
        EXPECT_EQ(station->ssid, c.ssid) << c.what;
    }
    // An attribute that claims more bytes than the message holds is never read past the message.
    auto bytes = interfaceMessage(NL80211_IFTYPE_STATION, "wlan0", "Home");
    auto* nlh = reinterpret_cast<nlmsghdr*>(bytes.data());
    // The SSID "Home" is the last attribute: a 4-byte header plus 4 bytes of payload, aligned to
    // 8. Its length field is raised to 200 while only those 8 bytes remain.
    auto* last = reinterpret_cast<nlattr*>(bytes.data() + bytes.size() - MNL_ALIGN(sizeof(nlattr) + 4));
    last->nla_len = 200;
    auto cut = nl::parseInterface(nlh, bytes.size());
    // The index and name before the broken attribute are still read. Only the SSID is lost.
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->ssid, std::nullopt);
    // 8 bytes is less than the 16-byte `nlmsghdr`.
    EXPECT_FALSE(nl::parseInterface(bytes.data(), 8)) << "shorter than a header";
    // A message length above 2 GiB, which the library alone would take for a negative number.
    nlh->nlmsg_len = 0x80000000u;
    EXPECT_FALSE(nl::parseInterface(nlh, bytes.size()));
    EXPECT_FALSE(nl::parseFamily(nlh, bytes.size()));
}

TEST(Nl80211Test, OnlyTheAssociatedAccessPointCounts)
{
    // The bytes are written in mixed case and expected back as lower-case hex pairs joined by
    // colons.
    auto associated = scanMessage(NL80211_BSS_STATUS_ASSOCIATED, {0xA4, 0x83, 0xE7, 0x01, 0x02, 0xFF});
    EXPECT_EQ(nl::parseAssociatedBSSID(associated.data(), associated.size()), "a4:83:e7:01:02:ff");
    // A BSS that is only authenticated is not the joined one.
    auto seen = scanMessage(NL80211_BSS_STATUS_AUTHENTICATED, {1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(nl::parseAssociatedBSSID(seen.data(), seen.size()));
    // Five bytes is one short of a MAC address.
    auto shortAddress = scanMessage(NL80211_BSS_STATUS_ASSOCIATED, {1, 2, 3, 4, 5});
    EXPECT_FALSE(nl::parseAssociatedBSSID(shortAddress.data(), shortAddress.size()));
}

TEST(Nl80211Test, WhatIsReadIsFoundAmongEverythingAKernelSends)
{
    // A dump's interface record of a joined station: after the 64-bit device id, the 6-byte address
    // (padded to 8), a one-byte flag, the channel and the power comes the SSID, then nested queue figures.
    const std::uint8_t address[] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
    // A 13-byte SSID with a two-byte UTF-8 character. It is valid UTF-8 and within 32 bytes, so it
    // is expected back unchanged.
    const std::string ssid = "Caf\xc3\xa9 du Nord";
    auto interface = message(0x23, NL80211_CMD_NEW_INTERFACE, [&](nlmsghdr* nlh) {
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 7);
        mnl_attr_put_strz(nlh, NL80211_ATTR_IFNAME, "wlp2s0");
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY, 0);
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
        mnl_attr_put_u64(nlh, NL80211_ATTR_WDEV, 0x1);
        mnl_attr_put(nlh, NL80211_ATTR_MAC, sizeof address, address);
        mnl_attr_put_u32(nlh, NL80211_ATTR_GENERATION, 5);
        mnl_attr_put_u8(nlh, NL80211_ATTR_4ADDR, 0);
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY_FREQ, 2412);
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY_FREQ_OFFSET, 0);
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY_CHANNEL_TYPE, NL80211_CHAN_HT20);
        mnl_attr_put_u32(nlh, NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_20);
        mnl_attr_put_u32(nlh, NL80211_ATTR_CENTER_FREQ1, 2412);
        mnl_attr_put_u32(nlh, NL80211_ATTR_WIPHY_TX_POWER_LEVEL, 2000);
        mnl_attr_put(nlh, NL80211_ATTR_SSID, ssid.size(), ssid.data());
        nlattr* txq = mnl_attr_nest_start(nlh, NL80211_ATTR_TXQ_STATS);
        mnl_attr_put_u32(nlh, NL80211_TXQ_STATS_BACKLOG_BYTES, 0);
        mnl_attr_put_u32(nlh, NL80211_TXQ_STATS_BACKLOG_PACKETS, 0);
        mnl_attr_put_u32(nlh, NL80211_TXQ_STATS_FLOWS, 3);
        mnl_attr_nest_end(nlh, txq);
    });
    // The SSID is found after a dozen other attributes and before the nested queue figures.
    auto station = nl::parseInterface(interface.data(), interface.size());
    ASSERT_TRUE(station);
    EXPECT_EQ(station->index, 7);
    EXPECT_EQ(station->name, "wlp2s0");
    EXPECT_EQ(station->ssid, ssid);

    // A scan result of the joined access point: its status comes last in the BSS, after the 64-bit
    // timestamps, the elements, the 16-bit interval and capability, and the nested chain signals.
    const std::uint8_t bssid[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The leading `std::string("\x00", 1)` is needed because a bare "\x00" literal would make an
    // empty string. The next byte is the SSID's length, 13.
    std::string elements = std::string("\x00", 1) + static_cast<char>(ssid.size()) + ssid +
                           std::string("\x01\x04\x82\x84\x8b\x96", 6);
    auto scan = message(0x23, NL80211_CMD_NEW_SCAN_RESULTS, [&](nlmsghdr* nlh) {
        mnl_attr_put_u32(nlh, NL80211_ATTR_GENERATION, 9);
        mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, 7);
        mnl_attr_put_u64(nlh, NL80211_ATTR_WDEV, 0x1);
        nlattr* bss = mnl_attr_nest_start(nlh, NL80211_ATTR_BSS);
        mnl_attr_put(nlh, NL80211_BSS_BSSID, sizeof bssid, bssid);
        mnl_attr_put_u64(nlh, NL80211_BSS_TSF, 123456789);
        mnl_attr_put(nlh, NL80211_BSS_INFORMATION_ELEMENTS, elements.size(), elements.data());
        mnl_attr_put_u16(nlh, NL80211_BSS_BEACON_INTERVAL, 100);
        mnl_attr_put_u16(nlh, NL80211_BSS_CAPABILITY, 0x0421);
        mnl_attr_put_u32(nlh, NL80211_BSS_FREQUENCY, 2412);
        mnl_attr_put_u32(nlh, NL80211_BSS_FREQUENCY_OFFSET, 0);
        mnl_attr_put_u32(nlh, NL80211_BSS_SEEN_MS_AGO, 40);
        mnl_attr_put_u64(nlh, NL80211_BSS_LAST_SEEN_BOOTTIME, 987654321000);
        nlattr* chains = mnl_attr_nest_start(nlh, NL80211_BSS_CHAIN_SIGNAL);
        // The chain signal is a nested u8 of type 0. −30 is stored as the byte 226.
        mnl_attr_put_u8(nlh, 0, static_cast<std::uint8_t>(-30));
        mnl_attr_nest_end(nlh, chains);
        // −3000 is stored as its 32-bit two's-complement value.
        mnl_attr_put_u32(nlh, NL80211_BSS_SIGNAL_MBM, static_cast<std::uint32_t>(-3000));
        mnl_attr_put_u32(nlh, NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
        mnl_attr_nest_end(nlh, bss);
    });
    // The status is read only after every other BSS attribute has been stepped over.
    EXPECT_EQ(nl::parseAssociatedBSSID(scan.data(), scan.size()), "02:00:00:00:00:00");
}

TEST(Nl80211Test, TheRadioIsSwitchedThroughItsRfkillSoftBlock)
{
    // A fixture sysfs tree in which wlan0's radio has rfkill switch 3 with its soft block set.
    kvn::test::TempDir dir;
    const std::string rfkill = dir.path() + "/class/net/wlan0/phy80211/rfkill3";
    std::filesystem::create_directories(rfkill);
    std::ofstream(rfkill + "/soft") << "1\n";
    std::ofstream(rfkill + "/index") << "3\n";
    // A soft block of 1 reads as the radio being off.
    EXPECT_EQ(nl::radioPower(dir.path(), "wlan0"), false);
    EXPECT_EQ(nl::radioPower(dir.path(), "wlan9"), std::nullopt);
    // A name that climbs out of the net directory is refused, even though the path it names
    // exists.
    EXPECT_EQ(nl::radioPower(dir.path(), "../wlan0"), std::nullopt);

    // An empty regular file stands in for the rfkill device, so what `setRadioPower` writes can be
    // read back.
    const std::string device = dir.file("rfkill-device");
    std::ofstream(device).close();
    ASSERT_TRUE(nl::setRadioPower(dir.path(), "wlan0", true, device));
    std::ifstream in(device, std::ios::binary);
    std::vector<char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Exactly one `rfkill_event` is written: the switch index from the `index` file, a change
    // operation, and a soft block of 0 to turn the radio on.
    ASSERT_EQ(written.size(), sizeof(rfkill_event));
    rfkill_event event;
    std::memcpy(&event, written.data(), sizeof event);
    EXPECT_EQ(event.idx, 3u);
    EXPECT_EQ(event.op, RFKILL_OP_CHANGE);
    EXPECT_EQ(event.soft, 0);
    // A radio without a switch, or a device that takes no event, is a failure said in the log.
    kvn::testing::LogCapture log;
    EXPECT_FALSE(nl::setRadioPower(dir.path(), "wlan9", true, device));
    EXPECT_EQ(log.count("The radio of wlan9 cannot be switched: it has no rfkill switch"), 1u);
    // Every write to `/dev/full` fails with ENOSPC, so the event cannot be delivered.
    EXPECT_FALSE(nl::setRadioPower(dir.path(), "wlan0", false, "/dev/full"));
    EXPECT_EQ(log.count("The radio of wlan0 cannot be switched"), 1u);
}
