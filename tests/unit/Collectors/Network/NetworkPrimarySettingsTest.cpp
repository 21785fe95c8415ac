// The primary interface settings and the Wi-Fi identity, over a hand-fed store.
#include "Shared/Collectors/Network/NetworkStatCollectorMac.h"

#include <gtest/gtest.h>

#include <utility>

#include <linux/if.h>

using kvn::NetworkStatCollectorDelegate;
using kvn::NetworkStatCollectorMac;
using kvn::NetworkWifiIdentity;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::Value;
namespace net = kvn::net;

namespace {

// Wraps Value::dictionary so key lists read inline; with no arguments it yields a dictionary with
// no entries.
Value dict(std::initializer_list<std::pair<const std::string, Value>> items = {})
{
    return Value::dictionary(items);
}

// Counts what the collector tells its network delegates.
struct Told : StatCollectorDelegate, NetworkStatCollectorDelegate {
    // One tag per delegate call, in call order, so a test can compare the exact sequence of
    // messages from one change, such as primary, ip4, router.
    std::vector<std::string> messages;
    void collectorWifiNetworkChanged(StatCollector&) override { messages.push_back("wifi"); }
    void collectorPrimaryInterfaceChanged(StatCollector&) override { messages.push_back("primary"); }
    void collectorPrimaryIP4Changed(StatCollector&) override { messages.push_back("ip4"); }
    void collectorPrimaryIP6Changed(StatCollector&) override { messages.push_back("ip6"); }
    void collectorRouterChanged(StatCollector&) override { messages.push_back("router"); }
    void collectorDNSChanged(StatCollector&) override { messages.push_back("dns"); }
    // Hands back everything recorded and leaves the list empty, so each check sees only the
    // messages sent since the previous take.
    std::vector<std::string> take() { return std::exchange(messages, {}); }
};

// Owns every source the collector reads: the store, the link table, the counter list and the Wi-Fi
// answer. The constructor publishes the links, start builds the collector, and tests then edit
// keys and publish.
struct Fixture {
    // Scheduled work runs only when the test drains it; publish calls runPending so the collector
    // handles a store change before the checks.
    kvn::dispatch::ManualScheduler clock;
    kvn::DynamicStore store;
    net::InterfaceTable table;
    std::vector<net::LinkCounters> counters;
    // What the Wi-Fi lookup returns for any interface name; empty stands for no Wi-Fi at all.
    std::optional<kvn::wireless::InterfaceState> wifi;
    // Every interface name the collector asked the Wi-Fi lookup about, in order, used to check
    // which services were queried.
    std::vector<std::string> wifiAsked;
    std::shared_ptr<NetworkStatCollectorMac> collector;
    std::shared_ptr<Told> told = std::make_shared<Told>();
    // The whole intended store contents; publish writes them and deletes any store key missing
    // here.
    std::map<std::string, Value> keys;

    Fixture()
    {
        auto snapshot = std::make_shared<net::Snapshot>();
        // Indexes 2 to 5 name veth0, veth1, wlan0 and wlan1; counters in the tests use 2 and 3, so
        // they land on veth0 and veth1.
        for (auto [index, name] : {std::pair{2, "veth0"}, std::pair{3, "veth1"}, std::pair{4, "wlan0"}, std::pair{5, "wlan1"}}) {
            net::Link l;
            l.index = index;
            l.name = name;
            l.flags = IFF_UP | IFF_LOWER_UP;
            snapshot->links[index] = l;
        }
        table.publish(snapshot);
    }
    // Builds the collector from lambdas capturing this, so counters and wifi set later are what
    // the next read sees; call it once, after any keys meant to be present at start.
    void start()
    {
        NetworkStatCollectorMac::Sources p;
        p.store = &store;
        p.table = &table;
        p.readCounters = [this](std::vector<net::LinkCounters>& out) {
            out = counters;
            return true;
        };
        p.wifiInterface = [this](const std::string& bsd) {
            wifiAsked.push_back(bsd);
            return wifi;
        };
        collector = std::make_shared<NetworkStatCollectorMac>(std::move(p));
        collector->addDelegate(told);
    }
    // Writes the three keys that make a service listed: its setup interface with device and
    // hardware, an active link, and its IPv4 addresses; the default hardware gives names like
    // Ethernet - veth0.
    void service(const std::string& id, const std::string& bsd, std::vector<std::string> v4, const char* hardware = "Ethernet")
    {
        keys["Setup:/Network/Service/" + id + "/Interface"] = dict({{"DeviceName", bsd}, {"Hardware", hardware}});
        keys["State:/Network/Interface/" + bsd + "/Link"] = dict({{"Active", Value::boolean(true)}});
        kvn::ValueArray a;
        for (auto& s : v4) a.emplace_back(s);
        keys["State:/Network/Service/" + id + "/IPv4"] = dict({{"Addresses", Value(std::move(a))}});
    }
    // Sets the global IPv4 state naming the primary service and interface; a null router leaves
    // the Router entry out.
    void primary(const char* id, const char* bsd, const char* router)
    {
        Value g = dict({{"PrimaryService", id}, {"PrimaryInterface", bsd}});
        if (router) g.set("Router", router);
        keys["State:/Network/Global/IPv4"] = g;
    }
    // Publishes the keys, replacing every earlier one, and lets the collector handle the change.
    void publish(std::vector<std::string> order)
    {
        kvn::ValueArray o;
        for (auto& s : order) o.emplace_back(s);
        // ServiceOrder is rewritten on every publish, so each call passes the full order it wants.
        keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value(std::move(o))}});
        std::vector<std::string> removed;
        // Every current store key not in keys is removed in the same setValues call as the writes.
        for (const auto& k : store.copyKeyList(".*")) {
            if (!keys.count(k)) removed.push_back(k);
        }
        store.setValues(keys, std::move(removed));
        clock.runPending();
    }
    // Publishes as the store does when the Wi-Fi interface's identity or power changed.
    void publishWifi(std::vector<std::string> order)
    {
        // Power Status is 0 when no Wi-Fi is given, and BSSID is written only while joined, so a
        // change of either alters this key.
        Value airport = dict({{"Power Status", Value::integer(wifi && wifi->power)}});
        if (wifi && wifi->bssid) airport.set("BSSID", *wifi->bssid);
        keys["State:/Network/Interface/wlan0/AirPort"] = airport;
        publish(std::move(order));
    }
    const Value& settings() { return collector->primaryInterfaceSettings; }
};

}  // namespace

TEST(NetworkPrimarySettingsTest, ThePrimaryServiceFollowsTheGlobalStateAndIsToldOnlyWhenItMoves)
{
    Fixture f;
    f.service("A", "veth0", {"198.18.1.1"});
    f.service("B", "veth1", {"198.18.2.1"});
    f.primary("A", "veth0", "198.18.1.254");
    f.keys["State:/Network/Global/DNS"] = dict({{"ServerAddresses", Value::array({"198.18.0.53"})}});
    // Keys are set before start, so the collector's first read already sees service A as primary
    // and, as checked below, tells its delegates nothing.
    f.store.setValues(f.keys);
    f.keys["Setup:/Network/Global/IPv4"] = dict({{"ServiceOrder", Value::array({"A", "B"})}});
    f.store.setValues(f.keys);
    f.start();
    EXPECT_EQ(f.settings()["service"].stringValue(), "A");
    EXPECT_EQ(f.settings()["interface"].stringValue(), "veth0");
    EXPECT_EQ(f.settings()["name"].stringValue(), "Ethernet - veth0");
    EXPECT_EQ(f.settings()["addresses"], Value::array({"198.18.1.1"}));
    EXPECT_EQ(f.settings()["router"], Value::array({"198.18.1.254"}));
    EXPECT_EQ(f.settings()["dns"], Value::array({Value::array({"198.18.0.53"})}));
    EXPECT_TRUE(f.told->take().empty()) << "the first update tells nothing";

    // The primary interface's counters fill the collector's own sample.
    f.counters = {{2, 1000, 2000}, {3, 50, 60}};
    // Index 2 is veth0, the primary interface, so the collector's own sample takes its 1000 and
    // 2000; veth1's counters do not show there.
    f.collector->updateStats();
    EXPECT_EQ(f.collector->storageForType(0)[0].values[0], 1000);
    EXPECT_EQ(f.collector->storageForType(0)[0].values[1], 2000);

    // A lower-metric default route through veth1: service and interface follow, the sample is cleared.
    f.primary("B", "veth1", "198.18.2.254");
    // B becomes primary with a new router and address, so three messages come in this order; DNS
    // is unchanged and is not told.
    f.publish({"A", "B"});
    EXPECT_EQ(f.settings()["service"].stringValue(), "B");
    EXPECT_EQ(f.settings()["interface"].stringValue(), "veth1");
    EXPECT_EQ(f.settings()["ipv4"], Value::array({"198.18.2.1"}));
    EXPECT_EQ(f.collector->storageForType(0)[0].values[0], 0);
    EXPECT_EQ(f.told->take(), (std::vector<std::string>{"primary", "ip4", "router"}));
    // The next pass reads veth1, index 3, so the sample shows 50.
    f.collector->updateStats();
    EXPECT_EQ(f.collector->storageForType(0)[0].values[0], 50);

    // No network: the global state is empty and the last values stay.
    f.keys.erase("State:/Network/Global/IPv4");
    f.keys.erase("State:/Network/Global/DNS");
    // With the global IPv4 and DNS keys gone, the settings keep service B, its router and the old
    // server, and no delegate hears anything.
    f.publish({"A", "B"});
    EXPECT_EQ(f.settings()["service"].stringValue(), "B");
    EXPECT_EQ(f.settings()["router"], Value::array({"198.18.2.254"}));
    EXPECT_EQ(f.settings()["dns"], Value::array({Value::array({"198.18.0.53"})}));
    EXPECT_TRUE(f.told->take().empty());

    // New name servers are told.
    f.keys["State:/Network/Global/DNS"] = dict({{"ServerAddresses", Value::array({"198.18.0.54"})}});
    // Only the server list differs from what was last kept, so dns is the only message.
    f.publish({"A", "B"});
    EXPECT_EQ(f.told->take(), (std::vector<std::string>{"dns"}));
}

TEST(NetworkPrimarySettingsTest, TheFirstWifiServiceCarriesTheIdentity)
{
    Fixture f;
    f.start();
    f.service("E", "veth0", {"198.18.1.1"});
    f.service("W", "wlan0", {"198.18.3.1"}, "AirPort");
    // Both AirPort and airport mark a Wi-Fi service; W2 comes after W in the order.
    f.service("W2", "wlan1", {"198.18.4.1"}, "airport");
    // wlan0, powered on, joined to access point aa:bb:cc:dd:ee:01 on network Home.
    f.wifi = kvn::wireless::InterfaceState{"wlan0", true, "aa:bb:cc:dd:ee:01", "Home"};
    f.publishWifi({"E", "W", "W2"});
    EXPECT_EQ(f.wifiAsked, (std::vector<std::string>{"wlan0"})) << "only Wi-Fi services are asked, and only the first";
    ASSERT_EQ(f.collector->wifiMap.size(), 1u);
    EXPECT_EQ(f.collector->wifiMap["wlan0"], (NetworkWifiIdentity{"aa:bb:cc:dd:ee:01", "Home"}));
    EXPECT_EQ(f.settings()["wifi-bssid"].stringValue(), "aa:bb:cc:dd:ee:01");
    EXPECT_TRUE(f.told->take().empty());

    // Roaming within the network is told.
    f.wifi->bssid = "aa:bb:cc:dd:ee:02";
    // Only the BSSID differs, so the AirPort key changes and one wifi message follows.
    f.publishWifi({"E", "W", "W2"});
    EXPECT_EQ(f.told->take(), (std::vector<std::string>{"wifi"}));
    EXPECT_EQ(f.collector->wifiMap["wlan0"].bssid, "aa:bb:cc:dd:ee:02");

    // On but not joined: an empty identity, and the last access point stays in the settings.
    f.wifi->bssid.reset();
    f.wifi->ssid.reset();
    // Powered with no BSSID or SSID: publishWifi writes Power Status 1 and drops the BSSID entry.
    f.publishWifi({"E", "W", "W2"});
    EXPECT_EQ(f.collector->wifiMap["wlan0"], NetworkWifiIdentity{});
    EXPECT_EQ(f.settings()["wifi-bssid"].stringValue(), "aa:bb:cc:dd:ee:02");
    EXPECT_TRUE(f.told->take().empty());

    // No Wi-Fi at all: every Wi-Fi service gets an empty identity.
    f.wifi.reset();
    // publishWifi now writes Power Status 0; both W and W2 get empty identities, so the map holds
    // wlan0 and wlan1.
    f.publishWifi({"E", "W", "W2"});
    EXPECT_EQ(f.collector->wifiMap.size(), 2u);
    EXPECT_EQ(f.collector->wifiMap["wlan1"], NetworkWifiIdentity{});
}
