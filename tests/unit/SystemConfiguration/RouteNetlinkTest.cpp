/*
 * Builds rtnetlink messages the way the kernel lays them out and feeds them to the `RouteSocket`
 * parsers for links, addresses, routes and link announcements. The tests check that well-formed
 * records are kept and malformed ones are refused. `Messages` writes each message at the end of
 * the bytes already used. A message is grown with attributes until `finish` adds its length, so
 * each message must be finished before the next is begun. The parsers fill a `Snapshot`, or a
 * vector of `LinkState`s. Their result is false when anything was malformed, even though the good
 * records are still kept.
 */
#include "Platform/Network/RouteNetlink.h"

#include <gtest/gtest.h>

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace net = kvn::net;

namespace {

// Builds messages the way the kernel lays them out, one after another in one buffer.
class Messages {
public:
    // libmnl zeroes the `ifinfomsg`, so `ifi_family` is 0 unless a test sets it afterwards.
    nlmsghdr* link(int index, const char* name, unsigned flags)
    {
        nlmsghdr* nlh = put(RTM_NEWLINK);
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifi->ifi_index = index;
        ifi->ifi_flags = flags;
        if (name) mnl_attr_put_strz(nlh, IFLA_IFNAME, name);
        return nlh;
    }
    // Every address is IPv6 with prefix 64. `IFA_FLAGS` carries all 32 bits of flags.
    nlmsghdr* address(int index, const char* text, std::uint32_t flags)
    {
        nlmsghdr* nlh = put(RTM_NEWADDR);
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_INET6;
        ifa->ifa_index = static_cast<unsigned>(index);
        ifa->ifa_prefixlen = 64;
        in6_addr a{};
        inet_pton(AF_INET6, text, &a);
        mnl_attr_put(nlh, IFA_ADDRESS, sizeof a, &a);
        mnl_attr_put_u32(nlh, IFA_FLAGS, flags);
        return nlh;
    }
    // `nlmsg_len` is always a multiple of 4 after libmnl's puts, so the next message starts
    // aligned. Calling `put` before `finish` writes over the message in progress.
    void finish(nlmsghdr* nlh) { used_ += nlh->nlmsg_len; }
    const char* data() const { return buffer_.data(); }
    std::size_t size() const { return used_; }

private:
    nlmsghdr* put(std::uint16_t type)
    {
        // The new header goes at the first unused byte, and libmnl zeroes it.
        nlmsghdr* nlh = mnl_nlmsg_put_header(buffer_.data() + used_);
        nlh->nlmsg_type = type;
        return nlh;
    }
    // The buffer is zero-filled, so any field a builder leaves unset reads as 0.
    alignas(8) std::vector<char> buffer_ = std::vector<char>(8192, 0);
    std::size_t used_ = 0;
};

}  // namespace

TEST(RouteNetlinkTest, ParsesWellFormedMessagesAndSkipsHostileOnes)
{
    Messages m;
    nlmsghdr* good = m.link(2, "veth0", IFF_UP);
    mnl_attr_put_u32(good, IFLA_LINK, 7);
    m.finish(good);
    // 0xff and 0xfe can never appear in UTF-8.
    m.finish(m.link(3, "bad\xff\xfename", IFF_UP));  // not UTF-8: left out
    m.finish(m.link(4, nullptr, IFF_UP));            // no name: malformed
    // A name attribute without its terminating NUL inside its length.
    nlmsghdr* unterminated = m.link(5, nullptr, 0);
    // The 4 bytes fill the whole attribute, leaving no NUL inside its length.
    mnl_attr_put(unterminated, IFLA_IFNAME, 4, "abcd");
    m.finish(unterminated);
    m.finish(m.link(6, "veth1", 0));

    net::Snapshot s;
    // The result is false because of the three malformed links, yet veth0 and veth1 are still
    // kept. A size of 2 with entries at 2 and 6 means `links` is keyed by interface index.
    EXPECT_FALSE(net::RouteSocket::parseLinks(m.data(), m.size(), s));
    ASSERT_EQ(s.links.size(), 2u);
    EXPECT_EQ(s.links[2].name, "veth0");
    EXPECT_EQ(s.links[2].parentIndex, 7);
    EXPECT_EQ(s.links[6].name, "veth1");

    // Truncated buffers: every cut is refused without reading past it.
    for (std::size_t cut = 1; cut < m.size(); cut += 7) {
        // Copying exactly `cut` bytes puts any read past the cut outside the allocation. Steps of
        // 7 land cuts at many different offsets within headers and attributes.
        std::vector<char> copy(m.data(), m.data() + cut);
        net::Snapshot partial;
        net::RouteSocket::parseLinks(copy.data(), copy.size(), partial);
        // The result is not checked; a cut may only ever yield fewer links.
        EXPECT_LE(partial.links.size(), 2u);
    }

    // An attribute that claims more than its message holds.
    Messages overlong;
    nlmsghdr* nlh = overlong.link(9, "veth9", 0);
    // The first attribute after the `ifinfomsg` is the name "veth9". Its length is raised to 200,
    // far past the end of the message.
    auto* last = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(nlh) + sizeof(nlmsghdr) + NLMSG_ALIGN(sizeof(ifinfomsg)));
    last->nla_len = 200;
    overlong.finish(nlh);
    net::Snapshot none;
    // With the only message broken, nothing is kept.
    EXPECT_FALSE(net::RouteSocket::parseLinks(overlong.data(), overlong.size(), none));
    EXPECT_TRUE(none.links.empty());
}

TEST(RouteNetlinkTest, AddressesKeepLinuxFlagsAndPlainText)
{
    Messages m;
    // The two addresses differ in `IFA_F_PERMANENT`: the address with it is not dynamic, the one
    // without it is. The flags are kept as the raw Linux bits.
    m.finish(m.address(2, "fe80::1", IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE));
    m.finish(m.address(2, "2001:db8::7", IFA_F_TENTATIVE));
    net::Snapshot s;
    EXPECT_TRUE(net::RouteSocket::parseAddresses(m.data(), m.size(), s));
    ASSERT_EQ(s.addresses.size(), 2u);
    EXPECT_EQ(s.addresses[0].text, "fe80::1");
    EXPECT_EQ(s.addresses[0].flags, IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE);
    EXPECT_FALSE(s.addresses[0].dynamic);
    EXPECT_TRUE(s.addresses[1].dynamic);
    EXPECT_EQ(s.addresses[1].prefixLength, 64u);
}

TEST(RouteNetlinkTest, AMultipathRouteGivesItsLiveNextHopsInOrderAndAHopThatOverrunsIsRefused)
{
    struct Hop {
        int index;
        const char* gateway;
        unsigned char flags;
    };
    // Each hop is an `rtnexthop` written at the tail, followed by its gateway attribute. Its
    // length is measured from the hop to the tail, plus `overrun`. With no overrun that is 8 + 8 =
    // 16 bytes; with 64 it is 80.
    auto route = [](std::vector<char>& buffer, const std::vector<Hop>& hops, std::uint16_t overrun) {
        nlmsghdr* nlh = mnl_nlmsg_put_header(buffer.data());
        nlh->nlmsg_type = RTM_NEWROUTE;
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = AF_INET;
        rtm->rtm_table = RT_TABLE_MAIN;
        rtm->rtm_type = RTN_UNICAST;
        mnl_attr_put_u32(nlh, RTA_PRIORITY, 50);
        nlattr* nest = mnl_attr_nest_start(nlh, RTA_MULTIPATH);
        for (const Hop& h : hops) {
            auto* hop = static_cast<rtnexthop*>(mnl_nlmsg_get_payload_tail(nlh));
            // `nlmsg_len` is advanced before the attribute is put, so the gateway lands after the
            // hop header instead of over it.
            nlh->nlmsg_len += RTNH_ALIGN(sizeof(rtnexthop));
            hop->rtnh_ifindex = h.index;
            hop->rtnh_flags = h.flags;
            in_addr a{};
            inet_pton(AF_INET, h.gateway, &a);
            mnl_attr_put(nlh, RTA_GATEWAY, sizeof a, &a);
            hop->rtnh_len = static_cast<unsigned short>(
                static_cast<char*>(mnl_nlmsg_get_payload_tail(nlh)) - reinterpret_cast<char*>(hop) + overrun);
        }
        // Closing the nest makes `RTA_MULTIPATH` span all the hops.
        mnl_attr_nest_end(nlh, nest);
        return nlh->nlmsg_len;
    };

    std::vector<char> buffer(1024, 0);
    // `rtm_dst_len` is left at 0 and there is no `RTA_DST`, so the route covers every destination
    // and is listed among the default routes. The middle hop is marked dead, leaving hops 4 and 6
    // in their order, each with the route's priority 50 as its metric.
    std::size_t length = route(buffer, {{4, "198.18.4.1", 0}, {5, "198.18.5.1", RTNH_F_DEAD}, {6, "198.18.6.1", 0}}, 0);
    net::Snapshot s;
    EXPECT_TRUE(net::RouteSocket::parseRoutes(buffer.data(), length, s));
    ASSERT_EQ(s.defaultRoutes.size(), 2u);
    EXPECT_EQ(s.defaultRoutes[0].outputIndex, 4);
    EXPECT_EQ(s.defaultRoutes[0].gateway, "198.18.4.1");
    EXPECT_EQ(s.defaultRoutes[0].metric, 50u);
    EXPECT_EQ(s.defaultRoutes[1].outputIndex, 6);
    EXPECT_EQ(s.defaultRoutes[1].gateway, "198.18.6.1");

    // The route is rebuilt at the same start. Zeroing leaves nothing of the three-hop route past
    // the new end.
    std::fill(buffer.begin(), buffer.end(), 0);
    // The single hop claims 80 bytes while its nest holds only 16, so the whole route is refused.
    length = route(buffer, {{4, "198.18.4.1", 0}}, 64);  // the hop claims more than its route holds
    net::Snapshot hostile;
    EXPECT_FALSE(net::RouteSocket::parseRoutes(buffer.data(), length, hostile));
    EXPECT_TRUE(hostile.defaultRoutes.empty());
}

// Link announcements as the link group carries them: a removal with the link's final counters, a
// bridge's port message of the same type (not a link leaving), a wireless event without a name, and
// counters cut short.
TEST(RouteNetlinkTest, LinkAnnouncementsGiveNameFlagsAndCountersAndPassOverOtherKinds)
{
    // `length` can cut the counters short. Sixteen bytes cover only the first two fields, the
    // packet counts, and stop before the byte counts.
    auto withCounters = [](nlmsghdr* nlh, std::uint64_t rx, std::uint64_t tx, std::size_t length = sizeof(rtnl_link_stats64)) {
        rtnl_link_stats64 stats{};
        stats.rx_bytes = rx;
        stats.tx_bytes = tx;
        mnl_attr_put(nlh, IFLA_STATS64, length, &stats);
        return nlh;
    };
    Messages m;
    m.finish(withCounters(m.link(2, "veth0", IFF_UP), 1000, 20));
    // 5,000,000,000 is above 2^32, so it survives only as a 64-bit counter.
    nlmsghdr* removed = withCounters(m.link(3, "veth1", 0), 5'000'000'000ull, 7);
    removed->nlmsg_type = RTM_DELLINK;
    m.finish(removed);
    nlmsghdr* port = withCounters(m.link(4, "veth2", 0), 1, 1);
    port->nlmsg_type = RTM_DELLINK;
    // The payload starts with the `ifinfomsg`. Setting its family to `AF_BRIDGE` makes this a
    // bridge port message, and it is expected to be passed over.
    static_cast<ifinfomsg*>(mnl_nlmsg_get_payload(port))->ifi_family = AF_BRIDGE;
    m.finish(port);
    m.finish(m.link(5, nullptr, IFF_UP));   // a wireless event: no name, nothing to follow
    m.finish(m.link(6, "veth3", IFF_UP));   // no counters

    std::vector<net::LinkState> states;
    // The result is true even though the port message and the nameless one give no state: passing
    // over them is not an error. The three states are veth0, veth1 and index 6.
    EXPECT_TRUE(net::RouteSocket::parseLinkStates(m.data(), m.size(), states));
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].name, "veth0");
    EXPECT_TRUE(states[0].isUp());
    EXPECT_FALSE(states[0].removed);
    EXPECT_EQ(states[0].rxBytes, 1000u);
    EXPECT_EQ(states[0].txBytes, 20u);
    EXPECT_TRUE(states[1].removed);
    EXPECT_EQ(states[1].rxBytes, 5'000'000'000ull);
    EXPECT_TRUE(states[1].hasCounters);
    EXPECT_EQ(states[2].index, 6);
    EXPECT_FALSE(states[2].hasCounters);

    Messages cut;
    // The 16-byte counters stop before the byte counts, so the announcement is refused and nothing
    // is kept.
    cut.finish(withCounters(cut.link(7, "veth4", IFF_UP), 1, 1, 16));
    states.clear();
    EXPECT_FALSE(net::RouteSocket::parseLinkStates(cut.data(), cut.size(), states));
    EXPECT_TRUE(states.empty());
}
