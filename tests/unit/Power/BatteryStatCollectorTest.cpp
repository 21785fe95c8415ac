/*
 * Tests the battery collector over whole machines. Each test writes a machine description with
 * chosen power sources and registry services, builds a collector whose delegate counts callbacks,
 * and calls updateStats to turn sources and services into keyed items. One test points the
 * collector at a history database and counts the rows it writes. Another turns accessory scanning
 * on to read wireless devices from the registry. The last test checks the free helper functions
 * that answer questions about a power-source snapshot.
 */
#include "Shared/Collectors/Battery/BatteryStatCollectorMac.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Power/PowerSupplies.h"
#include "Shared/Collectors/Battery/PowerSourceHelpers.h"
#include "Shared/Database/HistoryDatabaseItem.h"
#include "support/MachineTestSupport.h"
#include "support/RegistryTestSupport.h"
#include "support/TempDir.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <map>

using kvn::BatteryStatCollectorItemMac;
using kvn::BatteryStatCollectorMac;
using kvn::HistoryDatabaseItemRef;
using kvn::IOPSCopyInternalBatteriesArray;
using kvn::IOPSGetActiveBattery;
using kvn::IOPSGetProvidingPowerSourceType;
using kvn::IOPSPowerSourceSupported;
using kvn::SQLiteConnection;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::databaseItemWithPath;

using namespace kvn;
using namespace kvn::testing;

namespace {

Value dict(std::initializer_list<std::pair<const std::string, Value>> entries)
{
    return Value::dictionary(entries);
}

// An internal source description. With a null serial, the item's key falls back to the trimmed
// name, as the first test checks.
Value internalBattery(const char* name, const char* serial, const char* state, int charge)
{
    Value d = dict({{"Name", name}, {"Transport Type", "Internal"}, {"Power Source State", state},
        {"Current Capacity", charge}, {"Time to Empty", 300}, {"Time to Full Charge", 0}});
    if (serial) d.set("Hardware Serial Number", serial);
    return d;
}

// A USB source that has neither serial nor name, so Power Source ID 77 becomes its key.
Value ups(const char* state)
{
    return dict({{"Power Source ID", 77}, {"Transport Type", "USB"}, {"Power Source State", state},
        {"Current Capacity", 100}});
}

// Counts delegate callbacks: children for changes to the item set, updates for each refresh.
class Counting : public StatCollectorDelegate {
public:
    void collectorChildrenChanged(StatCollector&) override { ++children; }
    void collectorUpdatedForMode(StatCollector&, std::int64_t) override { ++updates; }
    int children = 0;
    int updates = 0;
};

// A machine of the test's own: the built-in one with these power sources and extra registry
// services under the platform expert.
class BatteryCollectorTest : public ::testing::Test {
protected:
    kvn::testing::ScopedMachine machine_;

    // Replaces the built-in machine's PowerSources, appends each extra service as a child of the
    // platform node, and makes the result current. Calling it again mid-test rewrites the machine
    // that the next updateStats reads.
    void use(Value sources, ValueArray services = {})
    {
        Value machine = builtInMachine();
        machine.set("PowerSources", std::move(sources));
        Value* platform = registryNode(machine, {"MacBookPro16,1"});
        for (Value& service : services) platform->mutableDictionary()["IORegistryEntryChildren"].append(std::move(service));
        useMachine(dir / "machine.plist", machine);
    }

    // Bluetooth scanning stays off unless asked for, so most tests see only power sources. The
    // delegate is added after setup, so its counts start at the first updateStats.
    std::shared_ptr<BatteryStatCollectorMac> collector(bool scans = false)
    {
        auto c = std::make_shared<BatteryStatCollectorMac>();
        c->setup();
        c->setDisableAllBluetooth(!scans);
        c->addDelegate(counts);
        return c;
    }

    // Items by key; dynamic_pointer_cast gives null for any item that is not a
    // BatteryStatCollectorItemMac.
    std::map<std::string, std::shared_ptr<BatteryStatCollectorItemMac>> byKey(const BatteryStatCollectorMac& c)
    {
        std::map<std::string, std::shared_ptr<BatteryStatCollectorItemMac>> items;
        for (const auto& item : c.items()) items[item->key()] = std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(item);
        return items;
    }

    test::TempDir dir;
    std::shared_ptr<Counting> counts = std::make_shared<Counting>();
};

TEST_F(BatteryCollectorTest, ItemsAreKeyedBySerialThenNameThenIdAndTypedByTransport)
{
    // Five entries: a name-only internal source, the UPS, a USB entry with an empty serial, a
    // blank name and no id, an internal source with serial SER-2, and a non-dictionary that is
    // ignored.
    use(Value::array({internalBattery(" InternalBattery-0", nullptr, "AC Power", 80), ups("AC Power"),
        dict({{"Hardware Serial Number", ""}, {"Name", " "}, {"Transport Type", "USB"}}),  // no key: skipped
        internalBattery("Second", "SER-2", "Battery Power", 40), Value("not a dictionary")}));
    auto c = collector();
    c->updateStats();

    auto items = byKey(*c);
    ASSERT_EQ(items.size(), 3u);
    ASSERT_TRUE(items.count("InternalBattery-0") && items.count("77") && items.count("SER-2"));
    EXPECT_EQ(items["InternalBattery-0"]->type(), 0);
    EXPECT_EQ(items["77"]->type(), 1);
    EXPECT_EQ(items["77"]->cycles(), -1);  // the smart battery is never applied to a UPS
    // The registry's one smart battery goes to every internal source.
    EXPECT_EQ(items["SER-2"]->cycles(), 211);
    // internalBattery() returns the first internal item, not SER-2.
    EXPECT_EQ(c->internalBattery(), items["InternalBattery-0"]);
    // The first refresh reports one change of children and one update.
    EXPECT_EQ(counts->children, 1);
    EXPECT_EQ(counts->updates, 1);

    c->updateStats();  // nothing changed
    EXPECT_EQ(counts->children, 1);
    // An unchanged item set sends no children callback but still an update.
    EXPECT_EQ(counts->updates, 2);

    // Both internal sources go away and the UPS, now on battery, is left; it becomes the primary
    // battery.
    use(Value::array({ups("Battery Power")}));
    c->updateStats();
    EXPECT_EQ(c->items().size(), 1u);
    EXPECT_EQ(counts->children, 2);
    EXPECT_EQ(c->primaryBattery()->key(), "77");
    EXPECT_FALSE(c->hasInteralBattery());
}

TEST_F(BatteryCollectorTest, ADesktopHasNoItemsAndStillTellsItsDelegates)
{
    // An empty PowerSources array, as on a machine without a battery.
    use(Value::array());
    auto c = collector();
    c->updateStats();
    EXPECT_TRUE(c->items().empty());
    EXPECT_EQ(counts->updates, 1);
    EXPECT_EQ(c->primaryBattery(), nullptr);

    // A sampling loop measures on every sixth step, whatever the delegates say.
    StatCollector& base = *c;
    // 12 is a multiple of six; 7 is not.
    EXPECT_TRUE(base.shouldUpdateStateForSequence(12));
    EXPECT_FALSE(base.shouldUpdateStateForSequence(7));
}

TEST_F(BatteryCollectorTest, ChangeLogsGetARowOnlyWhenAValueChanges)
{
    use(Value::array({internalBattery("InternalBattery-0", "SER-1", "Battery Power", 70)}));
    auto c = collector();
    c->setDbpath(dir / "battery.db");
    // prepareDatabase works on the path set just before it.
    c->prepareDatabase(false);
    HistoryDatabaseItemRef db = databaseItemWithPath(c->dbpath());
    // Returns every row of a table by running a select through the database item's connection.
    auto rows = [&](const char* table) {
        std::vector<Value> result;
        db->queryDatabase([&](SQLiteConnection& s) { result = s.executeQuery(std::string("select * from ") + table); });
        return result;
    };
    // The last logged count (212) equals the smart battery's after this machine's change.
    db->queryDatabase([](SQLiteConnection& s) {
        s.executeUpdate("insert into battery_cycles (time, uuid, cycles) values (1, 'SER-1', 211)");
    });

    c->updateStats();
    EXPECT_EQ(rows("battery_cycles").size(), 1u);   // 211 logged, 211 read
    EXPECT_EQ(rows("battery_sources").size(), 1u);  // -1 to 0 at the first refresh
    ASSERT_EQ(rows("battery_health").size(), 1u);
    // Health is 8314 over 8790 as a percentage, about 94.58.
    EXPECT_NEAR(rows("battery_health")[0]["health"].doubleValue(), 8314.0 / 8790.0 * 100.0, 1e-3);

    // A second refresh with the same count adds no cycles row.
    c->updateStats();
    EXPECT_EQ(rows("battery_cycles").size(), 1u);

    // Copies the current machine, raises the smart battery's CycleCount to 212 at its registry
    // path, and writes it back, so the next refresh reads the new count.
    Value machine = *Machine::shared().current();
    registryNode(machine, {"MacBookPro16,1", "AppleACPIPlatformExpert", "SMB0", "AppleSmartBatteryManager",
                              "AppleSmartBattery"})
        ->set("CycleCount", 212);
    useMachine(dir / "machine.plist", machine);
    c->updateStats();
    auto cycles = rows("battery_cycles");
    ASSERT_EQ(cycles.size(), 2u);
    // The new row carries the count, with the source's serial as its uuid.
    EXPECT_EQ(cycles[1]["cycles"].integerValue(), 212);
    EXPECT_EQ(cycles[1]["uuid"].stringValue(), "SER-1");

    // A new collector reads the last logged count and writes no cycles row for the same count.
    auto again = collector();
    again->setDbpath(c->dbpath());
    again->updateStats();
    EXPECT_EQ(rows("battery_cycles").size(), 2u);
    // The sources table still gains a row, because the new collector starts again from source -1.
    EXPECT_EQ(rows("battery_sources").size(), 2u);
}

TEST_F(BatteryCollectorTest, AccessoryScansNameKeyAndClampTheirDevices)
{
    auto service = [](const char* className, std::initializer_list<std::pair<const std::string, Value>> props,
                       const char* location) {
        Value node = Value::dictionary(props);
        node.set("IOObjectClass", className);
        node.set("IORegistryEntryLocation", location);
        return node;
    };
    // ProductIDs 777 and 780 give a mouse and a keyboard. The keyboard's 150 % is clamped to 100,
    // and its SerialNumber KB-1 becomes its key. Services without a serial get keys of class name
    // and a running number. The AppleHSBluetoothDevice service adds no entry of its own, and the
    // Logitech device reporting level 0 is missing from the result.
    use(Value::array(), {
        service("IOAppleBluetoothHIDDriver", {{"ProductID", 777}, {"BatteryPercent", 55}}, "1"),
        service("IOAppleBluetoothHIDDriver", {{"ProductID", 780}, {"BatteryPercent", 150}, {"SerialNumber", "KB-1"}}, "2"),
        service("BNBMouseDevice", {{"BatteryPercent", 20}}, "3"),
        service("BNBMouseDevice", {{"BatteryPercent", 30}}, "4"),
        service("AppleDeviceManagementHIDEventService", {{"BatteryPercent", 10}}, "5"),  // no name: no entry
        service("AppleHSBluetoothDevice", {{"DeviceAddress", "KB-1"}, {"HIDDefaultBehavior", "Keyboard"}}, "6"),
        service("com_Logitech_DiskJockeyDevice", {{"Serial Number", "LG-1"}, {"Device Name", "MX"}, {"Battery Level", 0}}, "7"),
        service("com_Logitech_DiskJockeyDevice", {{"Serial Number", 4242}, {"Device Name", "K380"}, {"Battery Level", 65},
            {"HIDDefaultBehavior", "KEYBOARD"}}, "8"),
    });
    // The built-in machine's own mouse is there too.
    auto c = collector(true);
    c->updateStats();
    auto items = byKey(*c);
    std::map<std::string, std::tuple<std::string, float, std::int64_t, std::int64_t>> seen;
    // Each item is reduced to name, charge, type and subtype, so the whole result is compared in
    // one expectation.
    for (const auto& [key, item] : items) seen[key] = {item->name(), item->percentage(), item->type(), item->subtype()};
    using T = std::tuple<std::string, float, std::int64_t, std::int64_t>;
    // Apple wireless devices read type 2 and the Logitech one type 3. Mice read subtype 3 and
    // keyboards 4. The integer serial 4242 becomes the string key "4242".
    const std::map<std::string, T> expected = {
        {"IOAppleBluetoothHIDDriver-1", T{"Apple Wireless Mouse", 55.0f, 2, 3}},
        {"KB-1", T{"Apple Wireless Keyboard", 100.0f, 2, 4}},
        {"BNBMouseDevice-1", T{"Apple Wireless Mouse", 20.0f, 2, 3}},
        {"BNBMouseDevice-2", T{"Apple Wireless Mouse", 30.0f, 2, 3}},
        {"3C-A6-F6-21-9B-4E", T{"Wireless Mouse", 55.0f, 2, 3}},
        {"4242", T{"K380", 65.0f, 3, 4}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_GT(c->lastBluetoothTime(), 0);

    // Children-changed goes to the main queue; between scans the accessories live on.
    EXPECT_TRUE(kvn::dispatch::runMainUntil([&] { return counts->children == 2; }, 10));
    c->updateStats();
    // The same six items remain after this refresh.
    EXPECT_EQ(c->items().size(), expected.size());

    auto classic = collector(true);
    // Turning classic Bluetooth off drops every Apple wireless service, including the built-in
    // machine's mouse.
    classic->setUseClassicBluetooth(false);
    classic->updateStats();
    EXPECT_EQ(classic->items().size(), 1u);  // the Logitech device only

    // With scanning disabled, no accessory is read and no scan time is recorded.
    auto daemonLike = collector(false);
    daemonLike->updateStats();
    EXPECT_TRUE(daemonLike->items().empty());
    EXPECT_EQ(daemonLike->lastBluetoothTime(), 0);
}

TEST(PowerSourceHelpers, ProvidingTypeAndSupportFollowBatteriesAndUPSes)
{
    // Wraps the sources in the shared const snapshot that the helpers take.
    auto snapshot = [](ValueArray sources) {
        return std::make_shared<const IOPSPowerSourcesSnapshot>(IOPSPowerSourcesSnapshot{std::move(sources)});
    };
    struct Case {
        const char* name;
        ValueArray sources;
        std::string_view providing;
        bool battery, ups;
    };
    // The providing type is UPS Power whenever a UPS is on its own battery, even beside a laptop
    // on AC. Otherwise it follows the internal battery, and with none it is AC Power. Battery
    // Power is supported only with an internal source. UPS Power is supported with any
    // non-internal source, even one without a state.
    const Case cases[] = {
        {"desktop", {}, "AC Power", false, false},
        {"laptop on battery", {internalBattery("B", "S", "Battery Power", 50)}, "Battery Power", true, false},
        {"laptop on AC", {internalBattery("B", "S", "AC Power", 50)}, "AC Power", true, false},
        {"laptop on AC, UPS on its battery", {internalBattery("B", "S", "AC Power", 50), ups("Battery Power")}, "UPS Power", true, true},
        {"desktop, UPS on its battery", {ups("Battery Power")}, "UPS Power", false, true},
        {"desktop, UPS on AC", {ups("AC Power")}, "AC Power", false, true},
        {"desktop, UPS without a state", {dict({{"Transport Type", "Serial"}})}, "AC Power", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = snapshot(c.sources);
        EXPECT_EQ(IOPSGetProvidingPowerSourceType(info), c.providing);
        EXPECT_TRUE(IOPSPowerSourceSupported(info, "AC Power"));
        EXPECT_EQ(IOPSPowerSourceSupported(info, "Battery Power"), c.battery);
        EXPECT_EQ(IOPSPowerSourceSupported(info, "UPS Power"), c.ups);
        EXPECT_FALSE(IOPSPowerSourceSupported(info, "Solar Power"));
        EXPECT_FALSE(IOPSPowerSourceSupported(info, nullptr));
        EXPECT_EQ(IOPSGetActiveBattery(info) != nullptr, c.battery);
        EXPECT_EQ(IOPSCopyInternalBatteriesArray(info).has_value(), c.battery);
    }
    // A null snapshot supports nothing.
    EXPECT_FALSE(IOPSPowerSourceSupported(nullptr, "AC Power"));

    // With two internal batteries, the first in the array is the active one.
    auto two = snapshot({internalBattery("First", "1", "AC Power", 1), internalBattery("Second", "2", "AC Power", 2)});
    const Value* active = IOPSGetActiveBattery(two);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ((*IOPSGetPowerSourceDescription(two, active))["Name"], Value("First"));
    // A Value from outside the snapshot has no description there.
    Value stranger;
    EXPECT_EQ(IOPSGetPowerSourceDescription(two, &stranger), nullptr);
}

}  // namespace
