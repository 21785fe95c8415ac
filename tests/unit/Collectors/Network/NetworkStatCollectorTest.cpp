/*
 * Unit tests drive NetworkStatCollectorMac through a Fixture that supplies a hand-fed
 * DynamicStore, a published interface table, a counter reader, a link-settings lookup and the
 * shared Machine, with time moved by a ManualScheduler. Tests either publish store keys and drain
 * the scheduler, then check the collector's items and fields, or set counters and call updateStats
 * to check rates and totals. The table must be published before start, and start must come before
 * any publish or updateStats, because the collector is built in start. Tests that need VPN status
 * install a machine description from a temporary plist and hold a ScopedMachine for their scope.
 */
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include "support/AllocationCounter.h"
#include "support/MachineTestSupport.h"

#include "Platform/Notifications/NotificationCenter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <net/if_arp.h>

using kvn::NetworkStatCollector;
using kvn::NetworkStatCollectorItemMac;
using kvn::NetworkStatCollectorMac;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::Value;
using kvn::statsample;
namespace net = kvn::net;

namespace {

// A collector over a hand-fed store, interface table and counters, on virtual time.
struct Fixture {
    // Work the collector schedules waits here until runPending; advance moves the monotonic time
    // that rates are measured against.
    kvn::dispatch::ManualScheduler clock;
    kvn::DynamicStore store;
    net::InterfaceTable table;
    std::vector<net::LinkCounters> counters;
    // When set, readCounters still copies the counters but reports failure.
    bool countersFail = false;
    // Link speed and duplex per interface name; a name not present gives no settings at all.
    std::map<std::string, net::LinkSettings> settings;
    std::shared_ptr<NetworkStatCollectorMac> collector;

    void start()
    {
        NetworkStatCollectorMac::Sources p;
        p.store = &store;
        p.table = &table;
        // The shared Machine, so a description installed with useMachine supplies VPN service
        // statuses.
        p.machine = &kvn::Machine::shared();
        p.readCounters = [this](std::vector<net::LinkCounters>& out) {
            out = counters;
            return !countersFail;
        };
        p.linkSettings = [this](const std::string& name) -> std::optional<net::LinkSettings> {
            auto it = settings.find(name);
            if (it == settings.end()) return std::nullopt;
            return it->second;
        };
        collector = std::make_shared<NetworkStatCollectorMac>(std::move(p));
    }
    // Publishes keys (replacing every earlier key) and lets the collector handle the change.
    void publish(std::map<std::string, Value> keys)
    {
        // Any current key absent from keys is deleted in the same setValues call, so stale
        // services from an earlier publish drop out.
        std::vector<std::string> removed;
        for (const auto& k : store.copyKeyList(".*")) {
            if (!keys.count(k)) removed.push_back(k);
        }
        store.setValues(std::move(keys), std::move(removed));
        // The collector's handling of the store change runs here; until then items are unchanged.
        clock.runPending();
    }
    std::shared_ptr<NetworkStatCollectorItemMac> item(const std::string& key)
    {
        // Null when no item has this key or the item is not the Mac item type.
        return std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(collector->itemWithKey(Value(key)));
    }
    // Item keys in the collector's own order, which the scan tests expect to follow ServiceOrder.
    std::vector<std::string> keys()
    {
        std::vector<std::string> k;
        for (const auto& i : collector->items()) k.push_back(i->key());
        return k;
    }
};

Value dict(std::initializer_list<std::pair<const std::string, Value>> items = {})
{
    return Value::dictionary(items);
}

// An Ethernet service on `bsd`, up, with one IPv4 address.
void ethernet(std::map<std::string, Value>& keys, const std::string& id, const std::string& bsd, bool active = true,
    const char* address = "198.18.0.1")
{
    // Type and Hardware are both Ethernet, so an unnamed service's name is Ethernet followed by
    // the device name.
    keys["Setup:/Network/Service/" + id + "/Interface"] = dict({{"DeviceName", bsd}, {"Hardware", "Ethernet"}, {"Type", "Ethernet"}});
    keys["State:/Network/Interface/" + bsd + "/Link"] = dict({{"Active", Value::boolean(active)}});
    // A null address leaves the IPv4 state key out, which is how the no-address service is built.
    if (address) keys["State:/Network/Service/" + id + "/IPv4"] = dict({{"Addresses", Value::array({address})}});
}

Value machineWithServices(Value services)
{
    // Starts from the built-in machine description and swaps in the given NetworkServices list.
    Value machine = kvn::testing::builtInMachine();
    machine.set("NetworkServices", std::move(services));
    return machine;
}

Value pppService(const char* id, int status, const char* subType = "L2TP")
{
    // Status is the raw PPP status, mapped by statusFromPPPStatus: 8 becomes 100, 7 becomes 2, 5
    // becomes 3; ConnectTime 30 is read back as connectiontime.
    return dict({{"ServiceID", id}, {"Type", "PPP"}, {"SubType", subType}, {"Status", status}, {"ConnectTime", 30},
        {"InterfaceName", "ppp0"}});
}

}  // namespace

TEST(NetworkStatCollectorTest, ScanListsServicesThatAreUpInServiceOrder)
{
    kvn::test::TempDir dir;
    kvn::testing::ScopedMachine restore;
    // PPP-UP and PPTP have status 8 and PPP-DOWN 7; IPSEC has status 6, which
    // statusFromIPSecStatus maps to 100.
    kvn::testing::useMachine(dir.path() + "/m.plist",
        machineWithServices(Value::array({pppService("PPP-UP", 8), pppService("PPP-DOWN", 7), pppService("PPTP", 8, "PPTP"),
            dict({{"ServiceID", "IPSEC"}, {"Type", "IPSec"}, {"Status", 6}, {"InterfaceName", "utun1"}})})));
    Fixture f;
    f.start();

    std::map<std::string, Value> keys;
    ethernet(keys, "A", "veth0");
    // A user-defined name replaces the hardware-and-device default, giving Uplink.
    keys["Setup:/Network/Service/A"] = dict({{"UserDefinedName", "Uplink"}});
    keys["Setup:/Network/Service/A/IPv4"] = dict({{"ConfigMethod", "DHCP"}, {"Router", "198.18.0.254"}});
    keys["State:/Network/Service/A/IPv4"] = dict({{"Addresses", Value::array({"198.18.0.1"})},
        {"SubnetMasks", Value::array({"255.255.255.0"})}, {"Router", "198.18.0.253"}});
    keys["State:/Network/Service/A/IPv6"] = dict({{"Addresses", Value::array({"fe80::1"})}, {"Router", "::1"}});
    keys["State:/Network/Service/A/DNS"] = dict({{"ServerAddresses", Value::array({"198.18.0.53", "2001:db8::53", "::1"})}});
    keys["Setup:/Network/Service/A/DNS"] = dict({{"ServerAddresses", Value::array({"::1", "198.18.9.9"})}});
    // INACTIVE's link is not active and NOADDRESS has no IPv4 key; neither is listed, and neither
    // is NOIFACE, which has no interface entry.
    ethernet(keys, "INACTIVE", "veth1", false);
    ethernet(keys, "NOADDRESS", "veth2", true, nullptr);
    ethernet(keys, "B", "veth3");
    keys["Setup:/Network/Service/NOIFACE"] = dict();
    for (const char* id : {"PPP-UP", "PPP-DOWN", "PPTP"}) {
        keys[std::string("Setup:/Network/Service/") + id + "/Interface"] = dict({{"Type", "PPP"}, {"SubType", id == std::string("PPTP") ? "PPTP" : "L2TP"}});
        keys[std::string("Setup:/Network/Service/") + id + "/PPP"] = dict();
        keys[std::string("State:/Network/Service/") + id + "/PPP"] = dict({{"InterfaceName", "ppp0"}});
    }
    keys["Setup:/Network/Service/IPSEC/Interface"] = dict({{"Type", "IPSec"}});
    // SIT's IPv6 state names its interface and SIT is listed; SIT2's does not, and SIT2 is left
    // out.
    keys["Setup:/Network/Service/SIT/Interface"] = dict({{"DeviceName", "sit1"}, {"Type", "6to4"}});
    keys["State:/Network/Service/SIT/IPv6"] = dict({{"Addresses", Value::array({"2002:c612::1"})}, {"InterfaceName", "sit1"}});
    keys["Setup:/Network/Service/SIT2/Interface"] = dict({{"DeviceName", "sit2"}, {"Type", "6to4"}});
    keys["State:/Network/Service/SIT2/IPv6"] = dict({{"Addresses", Value::array({"2002:c612::2"})}});
    // B appears twice and PPP-DOWN maps to status 2; the expected list keeps B at its first place
    // and numbers the six survivors 0 to 5.
    keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder",
        Value::array({"NOIFACE", "B", "INACTIVE", "A", "B", "NOADDRESS", "PPP-DOWN", "PPP-UP", "PPTP", "IPSEC", "SIT", "SIT2"})}});
    f.publish(keys);

    // Skipped services leave no gap in the positions; a repeated identifier is listed once.
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"B", "A", "PPP-UP", "PPTP", "IPSEC", "SIT"}));
    struct Row {
        const char* key;
        const char* bsd;
        const char* hardware;
        std::int64_t status;
        bool ppp;
        std::int32_t index;
        const char* name;
    };
    // PPP and IPSec services get VPN hardware and the ppp flag; every unnamed item is named from
    // hardware and device.
    const Row rows[] = {
        {"B", "veth3", "Ethernet", 100, false, 0, "Ethernet - veth3"},
        {"A", "veth0", "Ethernet", 100, false, 1, "Uplink"},
        {"PPP-UP", "ppp0", "VPN", 100, true, 2, "VPN - ppp0"},
        {"PPTP", "ppp0", "VPN", 100, true, 3, "VPN - ppp0"},
        {"IPSEC", "utun1", "VPN", 100, true, 4, "VPN - utun1"},
        {"SIT", "sit1", "6to4", 100, false, 5, "6to4 - sit1"},
    };
    for (const auto& r : rows) {
        auto item = f.item(r.key);
        ASSERT_TRUE(item) << r.key;
        EXPECT_EQ(item->bsd, r.bsd) << r.key;
        EXPECT_EQ(item->hardware, r.hardware) << r.key;
        EXPECT_EQ(item->connectionstatus, r.status) << r.key;
        EXPECT_EQ(item->ppp, r.ppp) << r.key;
        EXPECT_EQ(item->index, r.index) << r.key;
        EXPECT_EQ(item->name, r.name) << r.key;
    }
    auto a = f.item("A");
    EXPECT_TRUE(a->dhcp);
    // Setup values win over state values; "::1" is never a router or DNS server.
    EXPECT_EQ(a->routerIPV4, "198.18.0.254");
    EXPECT_EQ(a->routerIPV6, "");
    EXPECT_EQ(a->dnsIPV4, std::vector<std::string>{"198.18.9.9"});
    EXPECT_EQ(a->dnsIPV6, std::vector<std::string>{"2001:db8::53"});
    EXPECT_EQ(a->subnet, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(f.item("PPP-UP")->connectiontime, 30);
    // A service key maps to its item's name; an unknown key comes back unchanged.
    EXPECT_EQ(f.collector->nameForInterface("A"), "Uplink");
    EXPECT_EQ(f.collector->nameForInterface("nobody"), "nobody");
    EXPECT_EQ(f.collector->SCInterfaces.size(), 6u);

    // A service that stops being up loses its item; a missing service order changes nothing.
    ethernet(keys, "A", "veth0", false);
    f.publish(keys);
    EXPECT_EQ(f.keys(), (std::vector<std::string>{"B", "PPP-UP", "PPTP", "IPSEC", "SIT"}));
    keys.erase("Setup:/Network/Global/IPv4");
    // changeID counts handled scans; removing ServiceOrder still counts one, keeps the five items
    // and empties SCInterfaces.
    double scans = f.collector->changeID;
    f.publish(keys);
    EXPECT_EQ(f.collector->changeID, scans + 1);
    EXPECT_EQ(f.keys().size(), 5u);
    EXPECT_TRUE(f.collector->SCInterfaces.empty());
}

TEST(NetworkStatCollectorTest, StatusTablesAndTheNetworkStatusRule)
{
    // Raw PPP status to collector status; 8 is connected (100), and unlisted values such as 14 and
    // -1 give -1.
    const std::pair<std::int64_t, std::int64_t> ppp[] = {{0, 0}, {1, 1}, {4, 1}, {5, 3}, {6, 1}, {7, 2}, {8, 100}, {9, 4},
        {12, 4}, {13, 1}, {14, -1}, {-1, -1}};
    for (auto [in, out] : ppp) EXPECT_EQ(NetworkStatCollector::statusFromPPPStatus(in), out) << in;
    // IPSec: 6 is connected (100), 1 and 5 give 1, and the other listed values, the negative one
    // included, give 0.
    const std::pair<std::int64_t, std::int64_t> ipsec[] = {{0, 0}, {1, 1}, {5, 1}, {6, 100}, {7, 0}, {-3, 0}};
    for (auto [in, out] : ipsec) EXPECT_EQ(NetworkStatCollector::statusFromIPSecStatus(in), out) << in;

    Fixture f;
    f.start();
    // No items at all gives 0.
    EXPECT_EQ(f.collector->networkStatusFor(), 0);
    // The new item takes part in networkStatusFor, as the following checks show.
    auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(f.collector->newItemWithKey("X"));
    item->connectionstatus = 100;
    item->ipv4 = {"169.254.3.4"};
    item->ipv6 = {"fe80::1"};
    EXPECT_EQ(f.collector->networkStatusFor(), 1);
    item->ipv4.push_back("198.18.0.7");
    EXPECT_EQ(f.collector->networkStatusFor(), 2);
    // Status 3 is not connected, so the routable address no longer counts and the result drops to
    // 1.
    item->connectionstatus = 3;
    EXPECT_EQ(f.collector->networkStatusFor(), 1);
    EXPECT_FALSE(item->isConnected());
    std::string other = "Y";
    // Asking about key Y, which matches no item, gives 0.
    EXPECT_EQ(f.collector->networkStatusFor(&other), 0);
    EXPECT_EQ(f.collector->networkStatus, 0);
}

TEST(NetworkStatCollectorTest, OnlyRelevantChangesRescanAndAreAnnounced)
{
    Fixture f;
    f.start();
    int announced = 0;
    auto token = kvn::NotificationCenter::defaultCenter().addObserver("STAT_COLLECTION_NETWORK_SETUP_CHANGED", nullptr,
        [&](const kvn::Notification&) { ++announced; });
    const double scans = f.collector->changeID;

    // A SleepProxyServers key alone and a call with no key list both leave changeID, session and
    // the announcement count untouched.
    f.collector->networkStateChanged(std::vector<std::string>{"State:/Network/Interface/en0/SleepProxyServers"});
    f.collector->networkStateChanged(std::nullopt);
    f.clock.runPending();
    EXPECT_EQ(f.collector->changeID, scans);
    EXPECT_EQ(f.collector->session(), 0);
    EXPECT_EQ(announced, 0);

    // A burst of store changes is one handled change.
    std::map<std::string, Value> keys;
    ethernet(keys, "A", "veth0");
    keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value::array({"A"})}});
    // Two store writes before one drain: the scan runs once, session becomes 1 and one
    // setup-changed notification is posted.
    f.store.setValues(keys);
    f.store.setValues({{"State:/Network/Interface/en0/SleepProxyServers", Value(1)}});
    f.clock.runPending();
    EXPECT_EQ(f.collector->changeID, scans + 1);
    EXPECT_EQ(f.collector->session(), 1);
    EXPECT_EQ(f.collector->networkStatus, 2);
    EXPECT_EQ(announced, 1);
    // The observer captures announced by reference, so it must be removed before the local goes
    // out of scope.
    kvn::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(NetworkStatCollectorTest, RatesFollowCountersOnMonotonicTime)
{
    Fixture f;
    f.start();
    auto item = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(f.collector->newItemWithKey("X"));
    auto sample = [&] { return item->storageForType(0)[0]; };

    // The first sample has no earlier one, so its rate is 0; it records lastTime as the baseline.
    item->addSampleWithDownload(10000, 5000, 1.0, 1);
    EXPECT_EQ(sample().values[0], 0);
    EXPECT_NE(item->lastTime, 0);
    f.clock.advance(2.0);
    // Two seconds of monotonic time: download (12000-10000)/2 = 1000, upload (9000-5000)/2 = 2000;
    // values[2] is the download total and time is the passed 2.0.
    item->addSampleWithDownload(12000, 9000, 2.0, 2);
    EXPECT_DOUBLE_EQ(sample().values[0], 1000);
    EXPECT_DOUBLE_EQ(sample().values[1], 2000);
    EXPECT_EQ(sample().values[2], 12000);
    EXPECT_EQ(sample().time, 2.0);

    // A wall-clock step changes nothing: the interval is the monotonic one.
    kvn::setCurrentTimeSourceForTesting([] { return 4.0e9; });
    f.clock.advance(2.0);
    item->addSampleWithDownload(14000, 9000, 3.0, 3);
    // Reset before the checks so later code reads the real wall clock.
    kvn::setCurrentTimeSourceForTesting(nullptr);
    EXPECT_DOUBLE_EQ(sample().values[0], 1000);

    // A counter that went back gives 0, and the next sample measures from there.
    f.clock.advance(2.0);
    // 1000 is below the last 14000, so the rate is 0 and 1000 becomes the baseline: the next
    // sample gives (3000-1000)/2 = 1000.
    item->addSampleWithDownload(1000, 9000, 4.0, 4);
    EXPECT_EQ(sample().values[0], 0);
    f.clock.advance(2.0);
    item->addSampleWithDownload(3000, 9000, 5.0, 5);
    EXPECT_DOUBLE_EQ(sample().values[0], 1000);
    // Peaks are the largest rates seen: 1000 down and 2000 up from the second sample.
    EXPECT_DOUBLE_EQ(item->peakDownload, 1000);
    EXPECT_DOUBLE_EQ(item->peakUpload, 2000);
}

TEST(NetworkStatCollectorTest, CounterPassFeedsEveryServiceOfAnUpInterface)
{
    Fixture f;
    auto snapshot = std::make_shared<net::Snapshot>();
    auto link = [&](int index, const char* name, unsigned flags) {
        net::Link l;
        l.index = index;
        l.name = name;
        l.flags = flags;
        snapshot->links[index] = l;
    };
    // lo is up but loopback, veth0 is up with carrier, veth1 is down.
    link(1, "lo", IFF_UP | IFF_LOOPBACK);
    link(2, "veth0", IFF_UP | IFF_LOWER_UP);
    link(3, "veth1", 0);
    f.table.publish(snapshot);
    f.start();
    std::map<std::string, Value> keys;
    ethernet(keys, "A", "veth0");
    ethernet(keys, "A2", "veth0");
    ethernet(keys, "D", "veth1");
    ethernet(keys, "L", "lo");
    // Listing follows the store: D on the down veth1 and L on lo still get items.
    keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value::array({"A", "A2", "D", "L"})}});
    f.publish(keys);
    ASSERT_EQ(f.keys().size(), 4u);

    int updates = 0;
    struct Counter : StatCollectorDelegate {
        int* n;
        explicit Counter(int* c) : n(c) {}
        // Counts only updates for mode 0.
        void collectorUpdatedForMode(StatCollector&, std::int64_t mode) override { *n += mode == 0; }
    };
    f.collector->addDelegate(std::make_shared<Counter>(&updates));
    f.counters = {{1, 500, 500}, {2, 1000, 2000}, {3, 700, 700}};
    f.collector->updateStats();
    f.clock.advance(2.0);
    // Two seconds later veth0 moved 2000 down and 4000 up: rates 1000 and 2000, upload total 6000,
    // the same for both services on veth0.
    f.counters = {{1, 900, 900}, {2, 3000, 6000}, {3, 900, 900}};
    f.collector->updateStats();
    for (const char* key : {"A", "A2"}) {
        statsample s = f.item(key)->storageForType(0)[0];
        EXPECT_DOUBLE_EQ(s.values[0], 1000) << key;
        EXPECT_DOUBLE_EQ(s.values[1], 2000) << key;
        EXPECT_EQ(f.item(key)->totalUpload(), 6000) << key;
    }
    // D's link is down and L's is loopback, so neither gets counters.
    for (const char* key : {"D", "L"}) EXPECT_EQ(f.item(key)->totalDownload(), 0) << key;
    {
        kvn::test::AllocationCounter allocations;
        // A third pass over the same counters must not allocate.
        f.collector->updateStats();
        EXPECT_EQ(allocations.count(), 0u) << "a steady pass allocates nothing";
    }
    // The collector's own rate reads 0 after the unchanged pass.
    EXPECT_EQ(f.collector->storageForType(0)[0].values[0], 0);
    // One mode-0 update per successful pass.
    EXPECT_EQ(updates, 3);

    // A failed read ends the pass: no sample, no message.
    f.countersFail = true;
    // readCounters fails: no update message, totals keep 6000 and statsOverview is null.
    f.collector->updateStats();
    EXPECT_EQ(updates, 3);
    EXPECT_EQ(f.item("A")->totalUpload(), 6000);
    EXPECT_EQ(f.collector->statsOverview(), Value());
    f.countersFail = false;
    // With reads succeeding again, statsOverview has one entry without another updateStats call.
    EXPECT_EQ(f.collector->statsOverview().count(), 1u);
}

TEST(NetworkStatCollectorTest, ALinkMadeAgainUnderItsNameIsFollowedByItsIndexOnEveryPass)
{
    Fixture f;
    // Publishes a table holding only tun0, at the given index, replacing the previous one.
    auto table = [&](int index) {
        auto snapshot = std::make_shared<net::Snapshot>();
        net::Link l;
        l.index = index;
        l.name = "tun0";
        l.flags = IFF_UP | IFF_LOWER_UP;
        snapshot->links[index] = l;
        f.table.publish(snapshot);
    };
    table(2);
    f.start();
    std::map<std::string, Value> keys;
    ethernet(keys, "T", "tun0");
    keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value::array({"T"})}});
    f.publish(keys);
    // Recorded to show that the link changes below cause no rescan.
    const std::uint64_t scans = static_cast<std::uint64_t>(f.collector->changeID);
    // Turns on the per-link bandwidth window read back through bandwidthItems by link name.
    f.collector->bandwidthMonitoringEnabled = true;
    // Feeds one counter row for the index, runs a pass and then moves time 2 seconds, so passes
    // are 2 seconds apart.
    auto pass = [&](int index, double down) {
        f.counters = {{index, static_cast<std::uint64_t>(down), 0}};
        f.collector->updateStats();
        f.clock.advance(2.0);
        return f.item("T")->storageForType(0)[0];
    };
    auto windowBytes = [&] { return f.collector->bandwidthItems.at("tun0").download(); };

    pass(2, 1000);
    // (5000-1000)/2 = 2000 per second; the window holds the 4000 bytes moved since the first pass.
    EXPECT_DOUBLE_EQ(pass(2, 5000).values[0], 2000);
    EXPECT_DOUBLE_EQ(windowBytes(), 4000);

    // Deleted and made again between two passes: a new index, and no change the store shows. The
    // pass takes the kernel's newer table; the item's total is the new link's count, with a new
    // baseline for its rate, and the window counts the new link from 0.
    table(7);
    // Index 7 with 300: total 300, rate 0 for the new baseline, window 4000+300 = 4300.
    statsample s = pass(7, 300);
    EXPECT_EQ(s.values[2], 300);
    EXPECT_EQ(s.values[0], 0);
    EXPECT_DOUBLE_EQ(windowBytes(), 4300);
    // (2300-300)/2 = 1000, and the window grows by 2000 to 6300.
    EXPECT_DOUBLE_EQ(pass(7, 2300).values[0], 1000);
    EXPECT_DOUBLE_EQ(windowBytes(), 6300);

    // Counters of a link the table does not know yet count nowhere until it does, then from 0.
    s = pass(9, 50);
    EXPECT_EQ(s.values[2], 0);
    EXPECT_DOUBLE_EQ(windowBytes(), 6300);
    table(9);
    // Once index 9 is published, all 80 bytes count: total 80, window 6380.
    EXPECT_EQ(pass(9, 80).values[2], 80);
    EXPECT_DOUBLE_EQ(windowBytes(), 6380);
    EXPECT_EQ(static_cast<std::uint64_t>(f.collector->changeID), scans);
}

TEST(NetworkStatCollectorTest, LinkDetailsComeFromTheLinkTableAndTheDriver)
{
    Fixture f;
    auto snapshot = std::make_shared<net::Snapshot>();
    net::Link eth;
    eth.index = 2;
    eth.name = "veth0";
    eth.flags = IFF_UP | IFF_LOWER_UP;
    // Six bytes, shown as 00:1C:42:0A:0B:0C in upper-case hex.
    eth.address = {0, 28, 66, 10, 11, 12};
    net::Link vlan = eth;
    vlan.index = 5;
    vlan.name = "veth0.100long";
    vlan.kind = "vlan";
    // A vlan link whose parent is index 2 maps veth0.100long to veth0 in vlanMap and parentBSD.
    vlan.parentIndex = 2;
    // Three bytes, so V's mac stays empty.
    vlan.address = {1, 2, 3};
    snapshot->links = {{2, eth}, {5, vlan}};
    net::Address linkLocal;
    linkLocal.index = 2;
    linkLocal.family = AF_INET6;
    linkLocal.text = "fe80::21c:42ff:fe0a:b0c";
    // The flags map is keyed by address text: this permanent link-local address gets its flags and
    // scope 2, the global one scope 0.
    linkLocal.flags = IFA_F_PERMANENT;
    net::Address global = linkLocal;
    global.text = "2001:db8::1";
    global.flags = 0;
    snapshot->addresses = {linkLocal, global};
    f.table.publish(snapshot);
    // 10000 full duplex becomes MediaSubType 10000baseT with full-duplex and linkSpeed 10000; V's
    // interface has no entry, so its speed is 0.
    f.settings["veth0"] = {10000, net::LinkSettings::Duplex::Full};
    f.start();
    std::map<std::string, Value> keys;
    ethernet(keys, "A", "veth0");
    ethernet(keys, "A2", "veth0");
    ethernet(keys, "V", "veth0.100long");
    keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value::array({"A", "A2", "V"})}});
    f.publish(keys);

    EXPECT_EQ(f.collector->vlanMap, (std::map<std::string, std::string>{{"veth0.100long", "veth0"}}));
    EXPECT_EQ(f.item("V")->parentBSD, "veth0");
    EXPECT_EQ(f.collector->ipf6AddressFlags["fe80::21c:42ff:fe0a:b0c"],
        dict({{"flags", Value::integer(IFA_F_PERMANENT)}, {"scope", 2}}));
    EXPECT_EQ(f.collector->ipf6AddressFlags["2001:db8::1"]["scope"], Value(0));
    EXPECT_EQ(f.item("A")->mac, "00:1C:42:0A:0B:0C");
    EXPECT_EQ(f.item("V")->mac, "");  // not a six-byte address
    EXPECT_EQ(f.item("A")->activeMediaOptions,
        dict({{"MediaSubType", "10000baseT"}, {"MediaOptions", Value::array({"full-duplex"})}}));
    // A2 shares veth0 with A but is expected to carry no media options.
    EXPECT_TRUE(f.item("A2")->activeMediaOptions.isNull());
    EXPECT_EQ(f.item("A")->linkSpeed, 10000);
    EXPECT_EQ(f.item("V")->linkSpeed, 0);
}

TEST(NetworkStatCollectorTest, ADialUpServiceLoadsItsConnectionOnce)
{
    kvn::test::TempDir dir;
    const std::string path = dir.path() + "/m.plist";
    kvn::testing::ScopedMachine restore;
    kvn::testing::useMachine(path, machineWithServices(Value::array({pppService("PPP-UP", 8)})));
    Fixture f;
    f.start();
    std::map<std::string, Value> keys;
    keys["Setup:/Network/Service/PPP-UP/Interface"] = dict({{"Type", "PPP"}, {"SubType", "L2TP"}});
    keys["Setup:/Network/Service/PPP-UP/PPP"] = dict();
    keys["State:/Network/Service/PPP-UP/PPP"] = dict({{"InterfaceName", "ppp0"}});
    keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value::array({"PPP-UP"})}});
    f.publish(keys);
    auto item = f.item("PPP-UP");
    ASSERT_TRUE(item);
    // Kept to check that republishing the service's state does not replace the connection.
    const kvn::NetworkConnection* first = item->connection().get();
    ASSERT_NE(first, nullptr);
    keys["State:/Network/Service/PPP-UP/PPP"] = dict({{"InterfaceName", "ppp0"}, {"Status", 8}});
    f.publish(keys);
    EXPECT_EQ(item->connection().get(), first);

    // Status 8 gives bsd ppp0 and status 100.
    item->updateVPNStatus();
    EXPECT_EQ(item->bsd, "ppp0");
    EXPECT_EQ(item->connectionstatus, 100);

    // The service drops to "connecting": the status callback runs, and the next scan, which the
    // store's own notification starts, removes the item; a late callback finds nothing to do.
    kvn::testing::replaceFile(path, kvn::testing::xmlPlist(machineWithServices(Value::array({pppService("PPP-UP", 5)}))));
    kvn::Machine::shared().reload();
    f.clock.runPending();
    // A later call finds status 5, which maps to 3, and clears bsd.
    item->updateVPNStatus();
    EXPECT_EQ(item->bsd, "");
    EXPECT_EQ(item->connectionstatus, 3);
    keys.erase("State:/Network/Service/PPP-UP/PPP");
    // Without its PPP state key the next scan drops the item, leaving no items.
    f.publish(keys);
    EXPECT_TRUE(f.keys().empty());
}
