/*
 * Tests how networkStoreKeys turns a kernel snapshot (links, addresses and default routes), DNS
 * servers and simulated services into the store's Setup: and State: keys. It also tests how
 * simulatedServices reads services from a Value section and reports problems, how parseResolvConf
 * picks name servers, and serviceIDForInterface. The helpers build Link and Address records with
 * just the fields these tests vary; expected service keys are built with sid, so they use the same
 * identifiers the code under test derives from interface names.
 */
#include "Platform/SystemConfiguration/NetworkKeys.h"
#include "Platform/SystemConfiguration/ServiceID.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <net/if_arp.h>

using kvn::Value;
namespace net = kvn::net;

namespace {

// Every link is typed as Ethernet; kind alone tells veth, bridge, sit and ppp apart.
net::Link link(int index, std::string name, unsigned flags, std::string kind = "veth")
{
    net::Link l;
    l.index = index;
    l.name = std::move(name);
    l.flags = flags;
    l.kind = std::move(kind);
    l.type = ARPHRD_ETHER;
    return l;
}

net::Address address(int index, int family, std::string text, unsigned prefix, std::uint32_t flags = IFA_F_PERMANENT)
{
    net::Address a;
    a.index = index;
    a.family = family;
    a.text = std::move(text);
    a.prefixLength = prefix;
    a.flags = flags;
    // dynamic is true exactly when IFA_F_PERMANENT is absent, so the default flags give a static
    // address and 0 gives a dynamic one.
    a.dynamic = !(flags & IFA_F_PERMANENT);
    return a;
}

std::string sid(const char* name)
{
    return kvn::serviceIDForInterface(name);
}

}  // namespace

TEST(NetworkKeysTest, KernelInterfacesBecomeServicesInIndexOrder)
{
    // Administratively up and with carrier; IFF_UP alone means no carrier.
    constexpr unsigned kUp = IFF_UP | IFF_LOWER_UP;
    net::Snapshot s;
    s.links[1] = link(1, "lo", kUp | IFF_LOOPBACK, "");
    s.links[7] = link(7, "veth1", kUp);
    // Up without IFF_LOWER_UP, so its link state reports Active false below.
    s.links[3] = link(3, "veth0", IFF_UP);  // no carrier
    s.links[3].alias = "Uplink";
    s.links[7].address = {0x02, 0x00, 0x5e, 0x00, 0x0a, 0x0b};
    s.links[9] = link(9, "br0", kUp, "bridge");
    s.links[11] = link(11, "sit1", kUp, "sit");
    s.addresses = {address(1, AF_INET, "127.0.0.1", 8), address(7, AF_INET, "198.18.1.1", 24, 0),
        address(7, AF_INET6, "fe80::1", 64), address(7, AF_INET6, "2001:db8::5", 64, IFA_F_TENTATIVE),
        address(7, AF_INET6, "2001:db8::6", 64, IFA_F_DADFAILED | IFA_F_PERMANENT),
        address(3, AF_INET, "198.18.3.1", 30)};
    s.defaultRoutes = {{AF_INET, 3, "198.18.3.2", 200}, {AF_INET, 7, "198.18.1.254", 100}, {AF_INET, 7, "198.18.1.253", 300}};

    auto keys = kvn::networkStoreKeys(s, {"198.18.9.9"}, {});
    // Services follow interface index (3, 7, 9, 11), not insertion order; loopback gets no
    // service.
    EXPECT_EQ(keys["Setup:/Network/Global/IPv4"]["ServiceOrder"],
        Value::array({sid("veth0"), sid("veth1"), sid("br0"), sid("sit1")}));
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid("veth0")]["UserDefinedName"], Value("Uplink"));
    EXPECT_FALSE(keys["Setup:/Network/Service/" + sid("veth1")].contains("UserDefinedName"));
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid("br0") + "/Interface"]["Hardware"], Value("Bridge"));
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid("sit1") + "/Interface"]["Type"], Value("6to4"));
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid("veth1") + "/Interface"],
        Value::dictionary({{"DeviceName", "veth1"}, {"Hardware", "Ethernet"}, {"Type", "Ethernet"}}));
    EXPECT_EQ(keys["State:/Network/Interface/veth0/Link"]["Active"], Value::boolean(false));
    // The link state names the kernel's link, so a link made again or given a new address is a change.
    EXPECT_EQ(keys["State:/Network/Interface/veth1/Link"],
        Value::dictionary({{"Active", Value::boolean(true)}, {"InterfaceIndex", 7}, {"HardwareAddress", "02:00:5e:00:0a:0b"}}));
    EXPECT_FALSE(keys.count("State:/Network/Interface/lo/Link"));

    // A dynamic IPv4 address means DHCP; tentative and failed IPv6 addresses are left out.
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid("veth1") + "/IPv4"]["ConfigMethod"], Value("DHCP"));
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid("veth0") + "/IPv4"]["ConfigMethod"], Value("Manual"));
    const Value& v4 = keys["State:/Network/Service/" + sid("veth1") + "/IPv4"];
    EXPECT_EQ(v4["Addresses"], Value::array({"198.18.1.1"}));
    EXPECT_EQ(v4["SubnetMasks"], Value::array({"255.255.255.0"}));
    EXPECT_EQ(v4["Router"], Value("198.18.1.254"));
    EXPECT_EQ(keys["State:/Network/Service/" + sid("veth0") + "/IPv4"]["SubnetMasks"], Value::array({"255.255.255.252"}));
    // Only fe80::1 remains: the tentative 2001:db8::5 and the DAD-failed 2001:db8::6 are dropped.
    EXPECT_EQ(keys["State:/Network/Service/" + sid("veth1") + "/IPv6"]["Addresses"], Value::array({"fe80::1"}));
    // br0 has no addresses, so it has no IPv4 state key.
    EXPECT_FALSE(keys.count("State:/Network/Service/" + sid("br0") + "/IPv4"));

    // The lowest-metric default route names the primary service; DNS goes to it and to the global key.
    EXPECT_EQ(keys["State:/Network/Global/IPv4"],
        Value::dictionary({{"PrimaryService", sid("veth1")}, {"PrimaryInterface", "veth1"}, {"Router", "198.18.1.254"}}));
    EXPECT_EQ(keys["State:/Network/Global/DNS"]["ServerAddresses"], Value::array({"198.18.9.9"}));
    // The primary service's DNS key is identical to the global one.
    EXPECT_EQ(keys["State:/Network/Service/" + sid("veth1") + "/DNS"], keys["State:/Network/Global/DNS"]);
}

TEST(NetworkKeysTest, SimulatedServicesFollowTheirStatusAndClaimTheirInterface)
{
    // Seven entries, of which only L2TP-1 and VPN-1 are valid; the other five each give one
    // problem: a repeated id, no id, Status as a string, an unknown Type, and an entry that is not
    // a dictionary.
    Value section = Value::array({
        Value::dictionary({{"ServiceID", "L2TP-1"}, {"UserDefinedName", "Office"}, {"Type", "PPP"}, {"SubType", "L2TP"},
            {"Status", 8}, {"ConnectTime", 42}, {"ConnectSpeed", 56000}, {"InterfaceName", "ppp0"},
            {"Addresses", Value::array({"198.18.200.1"})}}),
        Value::dictionary({{"ServiceID", "L2TP-1"}, {"Type", "PPP"}}),              // duplicate
        Value::dictionary({{"Type", "PPP"}}),                                        // no id
        Value::dictionary({{"ServiceID", "X"}, {"Type", "PPP"}, {"Status", "8"}}),  // wrong type
        Value::dictionary({{"ServiceID", "Y"}, {"Type", "Modem"}}),                 // unknown kind
        Value("not a dictionary"),
        Value::dictionary({{"ServiceID", "VPN-1"}, {"Type", "IPSec"}, {"Status", 3}}),
    });
    std::vector<std::string> problems;
    auto services = kvn::simulatedServices(section, &problems);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(problems.size(), 5u);
    // The test expects the service with Status 8 to count as running and the one with Status 3 not
    // to.
    EXPECT_TRUE(services[0].running());
    EXPECT_FALSE(services[1].running());
    EXPECT_EQ(services[0].extendedStatus()["PPP"]["Status"], Value(8));
    // A PPP service's ConnectSpeed is reported under a Modem entry of its extended status.
    EXPECT_EQ(services[0].extendedStatus()["Modem"]["ConnectSpeed"], Value(56000));
    EXPECT_EQ(services[1].extendedStatus()["IPSec"]["Status"], Value(3));
    EXPECT_FALSE(services[1].extendedStatus().contains("PPP"));

    net::Snapshot s;
    s.links[4] = link(4, "ppp0", IFF_UP | IFF_LOWER_UP, "ppp");
    s.links[5] = link(5, "veth0", IFF_UP | IFF_LOWER_UP);
    auto keys = kvn::networkStoreKeys(s, {}, services);
    // Kernel services come first, then simulated ones in section order; ppp0 gets no service of
    // its own because L2TP-1 names it as its InterfaceName.
    EXPECT_EQ(keys["Setup:/Network/Global/IPv4"]["ServiceOrder"], Value::array({sid("veth0"), "L2TP-1", "VPN-1"}));
    EXPECT_EQ(keys["State:/Network/Service/L2TP-1/PPP"]["InterfaceName"], Value("ppp0"));
    EXPECT_EQ(keys["Setup:/Network/Service/L2TP-1/Interface"]["SubType"], Value("L2TP"));
    EXPECT_TRUE(keys.count("Setup:/Network/Service/L2TP-1/PPP"));
    EXPECT_FALSE(keys.count("Setup:/Network/Service/VPN-1/PPP"));
    // VPN-1 is not running, so it has no IPv4 state, yet its IPSec status key still appears.
    EXPECT_FALSE(keys.count("State:/Network/Service/VPN-1/IPv4"));
    // An IPSec service shows its status whether or not it runs or has addresses.
    EXPECT_EQ(keys["State:/Network/Service/VPN-1/IPSec"], Value::dictionary({{"Status", 3}}));

    std::vector<Value> many;
    for (int i = 0; i < 70; ++i) many.push_back(Value::dictionary({{"ServiceID", "S" + std::to_string(i)}, {"Type", "PPP"}}));
    // Seventy valid entries yield only the first 64 services; no problems vector is passed here.
    EXPECT_EQ(kvn::simulatedServices(Value(kvn::ValueArray(many))).size(), 64u);
}

TEST(NetworkKeysTest, AMultipathDefaultRouteIsCarriedByItsFirstNextHop)
{
    constexpr unsigned kUp = IFF_UP | IFF_LOWER_UP;
    net::Snapshot s;
    s.links[2] = link(2, "eth0", kUp);
    s.links[3] = link(3, "eth1", kUp);
    s.addresses = {address(2, AF_INET, "198.18.1.1", 24), address(3, AF_INET, "198.18.2.1", 24)};
    // As the routing parser gives a multipath route: one entry per next hop, in order, same metric.
    s.defaultRoutes = {{AF_INET, 3, "198.18.2.254", 0}, {AF_INET, 2, "198.18.1.254", 0}};
    // Both next hops have metric 0; the first entry, eth1, carries the primary route, while eth0
    // still gets its own router.
    auto keys = kvn::networkStoreKeys(s, {}, {});
    EXPECT_EQ(keys["State:/Network/Global/IPv4"],
        Value::dictionary({{"PrimaryService", sid("eth1")}, {"PrimaryInterface", "eth1"}, {"Router", "198.18.2.254"}}));
    EXPECT_EQ(keys["State:/Network/Service/" + sid("eth0") + "/IPv4"]["Router"], Value("198.18.1.254"));
}

TEST(NetworkKeysTest, ResolvConfTakesOnlyNameServersThatParse)
{
    // Only lines whose first word is exactly nameserver count, with leading spaces or tabs
    // allowed; a trailing comment and a %scope suffix are removed, and an address that does not
    // parse is skipped.
    auto servers = kvn::parseResolvConf(
        "# comment\nsearch example\nnameserver 198.18.0.53\n  nameserver\t2001:db8::53%eth0 # trailing\n"
        "nameserver not-an-address\nnameservers 198.18.0.1\nnameserver 198.18.0.54");
    EXPECT_EQ(servers, (std::vector<std::string>{"198.18.0.53", "2001:db8::53", "198.18.0.54"}));
    // True only for a list that is just the local stub address; an empty list is false.
    EXPECT_TRUE(kvn::onlyResolverStub(kvn::parseResolvConf("nameserver 127.0.0.53\n")));
    EXPECT_FALSE(kvn::onlyResolverStub(servers));
    EXPECT_FALSE(kvn::onlyResolverStub({}));
}

TEST(NetworkKeysTest, ServiceIdentifiersAreStableNameBasedUuids)
{
    EXPECT_EQ(sid("veth0"), sid("veth0"));
    EXPECT_NE(sid("veth0"), sid("veth1"));
    std::string id = sid("en0");
    ASSERT_EQ(id.size(), 36u);
    // In the 36-character text form, index 14 holds the version digit and index 19 the variant
    // digit.
    EXPECT_EQ(id[14], '5');  // version 5
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos);  // RFC variant
}
