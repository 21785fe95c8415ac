/*
 * Reads the machine description's WiFi section into an `InterfaceState`, and drives a `WiFiClient`
 * over it. The client shows the interface only while the presence callback reports it, and
 * `togglePower` flips the power and notifies observers. Turning the power off hides the BSSID and
 * SSID. `addAirPortKeys` marks an interface's existing service as wireless and publishes its
 * identity under a State key.
 */
#include "Platform/Wireless/WiFiClient.h"

#include "Platform/SystemConfiguration/NetworkKeys.h"
#include "Platform/SystemConfiguration/ServiceID.h"

#include "support/MachineTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using kvn::Value;
using kvn::wireless::InterfaceState;

namespace {

// Builds a dictionary `Value`, standing in for one WiFi section.
Value section(std::initializer_list<std::pair<const std::string, Value>> items)
{
    return Value::dictionary(items);
}

}  // namespace

TEST(WiFiClientTest, SectionsAreReadStrictly)
{
    using kvn::wireless::interfaceFromSection;
    const std::string longName(33, 'n');
    struct Case {
        const char* what;
        Value section;
        std::optional<InterfaceState> expected;
    };
    // A bad BSSID, SSID or Power value drops only that field, and power off hides the BSSID and
    // SSID. An SSID without a BSSID is dropped as well. Only a missing interface, a name with a
    // slash, or a section that is not a dictionary yields nothing.
    const std::vector<Case> cases = {
        {"joined, BSSID lower-cased", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "AA:bb:CC:dd:EE:0f"}, {"SSID", "Home"}}),
            InterfaceState{"en0", true, "aa:bb:cc:dd:ee:0f", "Home"}},
        {"joined without a name", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee:ff"}}),
            InterfaceState{"en0", true, "aa:bb:cc:dd:ee:ff", std::nullopt}},
        {"off", section({{"Interface", "en1"}, {"Power", false}, {"BSSID", "aa:bb:cc:dd:ee:ff"}, {"SSID", "Home"}}),
            InterfaceState{"en1", false, std::nullopt, std::nullopt}},
        {"no BSSID", section({{"Interface", "en0"}, {"Power", true}, {"SSID", "Home"}}), InterfaceState{"en0", true, {}, {}}},
        {"five pairs", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee"}}), InterfaceState{"en0", true, {}, {}}},
        {"not hex", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee:gg"}}), InterfaceState{"en0", true, {}, {}}},
        {"BSSID a number", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", 5}}), InterfaceState{"en0", true, {}, {}}},
        {"SSID over 32 bytes", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee:ff"}, {"SSID", longName}}),
            InterfaceState{"en0", true, {}, {}}},
        {"SSID not UTF-8", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee:ff"}, {"SSID", "\xff\xfe"}}),
            InterfaceState{"en0", true, {}, {}}},
        {"SSID a number", section({{"Interface", "en0"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee:ff"}, {"SSID", 3}}),
            InterfaceState{"en0", true, {}, {}}},
        {"Power a string", section({{"Interface", "en0"}, {"Power", "yes"}, {"BSSID", "aa:bb:cc:dd:ee:ff"}}),
            InterfaceState{"en0", false, {}, {}}},
        {"no interface", section({{"Power", true}}), std::nullopt},
        {"interface with a slash", section({{"Interface", "../x"}}), std::nullopt},
        {"not a dictionary", Value::array({"en0"}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(interfaceFromSection(c.section, false), c.expected) << c.what;
}

TEST(WiFiClientTest, TheMachinesInterfaceCountsOnlyWhenTheKernelHasItAndTwoTogglesRestoreThePower)
{
    kvn::test::TempDir dir;
    Value machine = kvn::testing::builtInMachine();
    machine.set("WiFi", section({{"Interface", "veth7"}, {"Power", true}, {"BSSID", "aa:bb:cc:dd:ee:ff"}, {"SSID", "Home"}}));
    kvn::testing::ScopedMachine restore;
    kvn::testing::useMachine(dir.file("m.plist"), machine);
    bool present = false;
    // The interface counts only while `present` is true and the name is veth7. Until then
    // `interface()` is empty and toggling fails.
    kvn::wireless::WiFiClient client(kvn::Machine::shared(), [&](const std::string& name) { return present && name == "veth7"; });
    EXPECT_EQ(client.interface(), std::nullopt);
    EXPECT_FALSE(client.togglePower());
    present = true;
    ASSERT_TRUE(client.interface());
    EXPECT_EQ(client.interface()->bssid, "aa:bb:cc:dd:ee:ff");

    std::atomic<int> heard{0};
    auto id = client.addPowerObserver([&] { ++heard; });
    // Two clients toggling at once: each flip reads and writes under one lock.
    std::thread other([&] { client.togglePower(); });
    client.togglePower();
    other.join();
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(client.interface(), (InterfaceState{"veth7", true, "aa:bb:cc:dd:ee:ff", "Home"}));
    client.togglePower();
    EXPECT_EQ(client.interface(), (InterfaceState{"veth7", false, std::nullopt, std::nullopt}));
    // Only the toggle at 523 reaches the observer, bringing it to 3. The toggle after removal is
    // not heard.
    client.removePowerObserver(id);
    client.togglePower();
    EXPECT_EQ(heard, 3);
}

TEST(WiFiClientTest, TheStoreNamesTheWifiServiceAndPublishesItsIdentity)
{
    const std::string sid = kvn::serviceIDForInterface("wlan0");
    std::map<std::string, Value> keys;
    keys["Setup:/Network/Service/" + sid + "/Interface"] =
        Value::dictionary({{"DeviceName", "wlan0"}, {"Hardware", "Ethernet"}, {"Type", "Ethernet"}});
    // The service's Hardware and Type are overwritten, and the State key carries a Power Status of
    // 1 for power on.
    kvn::addAirPortKeys(keys, InterfaceState{"wlan0", true, "aa:bb:cc:dd:ee:ff", "Home"});
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid + "/Interface"]["Hardware"].stringValue(), "AirPort");
    EXPECT_EQ(keys["Setup:/Network/Service/" + sid + "/Interface"]["Type"].stringValue(), "IEEE80211");
    EXPECT_EQ(keys["State:/Network/Interface/wlan0/AirPort"],
        Value::dictionary({{"BSSID", "aa:bb:cc:dd:ee:ff"}, {"SSID_STR", "Home"}, {"Power Status", Value::integer(1)}}));
    // An interface without a service adds nothing.
    kvn::addAirPortKeys(keys, InterfaceState{"wlan9", false, {}, {}});
    EXPECT_FALSE(keys.count("State:/Network/Interface/wlan9/AirPort"));
}
