#include "Platform/Power/PowerStoreFeeder.h"
#include "Platform/Power/PowerSupplies.h"
#include "Platform/Power/UeventMonitor.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/System/Machine.h"

#include "support/MachineTestSupport.h"
#include "support/TempDir.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

using namespace kvn;
using namespace kvn::power;

namespace {

// A sysfs tree with supplies of the test's choosing.
class SysfsTree {
public:
    // Writes one supply's uevent at class/power_supply/<name>, creating folders as needed.
    void add(const std::string& name, const std::string& uevent)
    {
        std::filesystem::path folder = std::filesystem::path(dir.path()) / "class/power_supply" / name;
        std::filesystem::create_directories(folder);
        kvn::testing::writeFile((folder / "uevent").string(), uevent);
    }
    // A supply whose class entry links to its device's folder, as the kernel's are.
    void addDevice(const std::string& name, const std::string& device, const std::string& uevent)
    {
        const std::filesystem::path root(dir.path());
        const std::filesystem::path folder = root / "devices" / device / "power_supply" / name;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(root / "class/power_supply");
        kvn::testing::writeFile((folder / "uevent").string(), uevent);
        // The class entry is a symlink that resolves to a path under devices, from which the UPS
        // test below gets USB or Serial.
        std::filesystem::create_directory_symlink(folder, root / "class/power_supply" / name);
    }
    // Each call reads the tree afresh.
    PowerState read() const { return powerStateFromSupplies(readSupplies(dir.path())); }
    test::TempDir dir;
};

// Points into state.sources, so it is valid only while that state lives; null when no source has
// that Name.
const Value* sourceNamed(const PowerState& state, const char* name)
{
    for (const Value& s : state.sources) {
        if (s["Name"] == Value(name)) return &s;
    }
    return nullptr;
}

TEST(SysfsPowerSupplies, BatteriesAdapterBayAndAccessoriesFromOneReadEach)
{
    SysfsTree tree;
    tree.add("AC", "POWER_SUPPLY_NAME=AC\nPOWER_SUPPLY_TYPE=Mains\nPOWER_SUPPLY_ONLINE=0\n");
    tree.add("BAT0",
        "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\nPOWER_SUPPLY_PRESENT=1\n"
        "POWER_SUPPLY_CAPACITY=74\nPOWER_SUPPLY_ENERGY_FULL_DESIGN=57000000\nPOWER_SUPPLY_ENERGY_FULL=51300000\n"
        "POWER_SUPPLY_ENERGY_NOW=37962000\nPOWER_SUPPLY_POWER_NOW=7300000\nPOWER_SUPPLY_VOLTAGE_NOW=12470000\n"
        "POWER_SUPPLY_CYCLE_COUNT=211\nPOWER_SUPPLY_SERIAL_NUMBER=  4711  \nPOWER_SUPPLY_MODEL_NAME=5B10W13930\n"
        "POWER_SUPPLY_MANUFACTURE_YEAR=2020\nPOWER_SUPPLY_MANUFACTURE_MONTH=2\nPOWER_SUPPLY_MANUFACTURE_DAY=3\n");
    tree.add("BAT1",
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\nPOWER_SUPPLY_CAPACITY=junk\n"
        "POWER_SUPPLY_CHARGE_FULL=4000000\nPOWER_SUPPLY_CHARGE_NOW=1000000\nPOWER_SUPPLY_CURRENT_NOW=-2000000\n"
        "POWER_SUPPLY_SERIAL_NUMBER=\nPOWER_SUPPLY_CYCLE_COUNT=99999999999999999999\n");
    tree.add("BAT2", "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_PRESENT=0\n");  // an empty bay
    // Device-scope supplies are accessories: they become registry nodes, not power sources.
    tree.add("hid-dc:2c:26:aa:bb:cc-battery",
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_SCOPE=Device\nPOWER_SUPPLY_CAPACITY=55\nPOWER_SUPPLY_MODEL_NAME=Mouse\n"
        "POWER_SUPPLY_SERIAL_NUMBER=dc:2c:26:aa:bb:cc\n");
    tree.add("hidpp_battery_0",
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_SCOPE=Device\nPOWER_SUPPLY_CAPACITY=65\nPOWER_SUPPLY_MODEL_NAME=K380\n"
        "POWER_SUPPLY_SERIAL_NUMBER=4242\n");
    // BIG's file exceeds kMaxUeventBytes and is left out completely, as neither a source nor a
    // node.
    tree.add("BIG", std::string("POWER_SUPPLY_TYPE=Battery\n") + std::string(kMaxUeventBytes, 'x'));

    PowerState state = tree.read();
    EXPECT_TRUE(state.adapter.isNull());  // the adapter is offline
    // Two sources, BAT0 and BAT1. BAT2 is not present, AC is not a battery, and the device-scope
    // supplies and BIG are not sources.
    ASSERT_EQ(state.sources.size(), 2u);
    const Value* bat0 = sourceNamed(state, "BAT0");
    const Value* bat1 = sourceNamed(state, "BAT1");
    ASSERT_TRUE(bat0 && bat1);
    // An adapter exists and none is online: both run on battery.
    EXPECT_EQ((*bat0)["Power Source State"], Value("Battery Power"));
    EXPECT_EQ((*bat0)["Transport Type"], Value("Internal"));
    // The spaces around the serial are trimmed.
    EXPECT_EQ((*bat0)["Hardware Serial Number"], Value("4711"));
    EXPECT_EQ((*bat0)["Current Capacity"], Value(74));
    // 37962000 / 7300000 = 5.2 hours, which is 312 minutes.
    EXPECT_EQ((*bat0)["Time to Empty"], Value(312));  // 37.962 Wh at 7.3 W
    // BAT1's capacity cannot be parsed, so it comes from CHARGE_NOW over CHARGE_FULL: 1000000 /
    // 4000000 = 25 %. Its 1000000 / 2000000 = 0.5 h gives 30 minutes, with the negative current
    // taken by its size.
    EXPECT_EQ((*bat1)["Current Capacity"], Value(25));  // junk capacity: now over full
    EXPECT_EQ((*bat1)["Time to Empty"], Value(30));     // 1 Ah at 2 A
    // An empty serial is left out rather than kept as an empty string.
    EXPECT_FALSE(bat1->contains("Hardware Serial Number"));

    // Four nodes: both batteries and both accessories.
    ASSERT_EQ(state.registryNodes.size(), 4u);
    std::map<std::string, Value> nodes;
    for (const Value& n : state.registryNodes) nodes[n["IORegistryEntryLocation"].stringValue()] = n;
    EXPECT_EQ(nodes["BAT0"]["IOObjectClass"], Value("AppleSmartBattery"));
    // Capacities are divided by 1000: 57000000 becomes 57000 and 51300000 becomes 51300.
    EXPECT_EQ(nodes["BAT0"]["DesignCapacity"], Value(57000));
    EXPECT_EQ(nodes["BAT0"]["MaxCapacity"], Value(51300));
    EXPECT_EQ(nodes["BAT0"]["CycleCount"], Value(211));
    // Packed as (year - 1980) << 9 | month << 5 | day: 40 << 9 | 2 << 5 | 3 = 20480 + 64 + 3 =
    // 20547.
    EXPECT_EQ(nodes["BAT0"]["ManufactureDate"], Value(20547));
    // Milliamps from power over voltage: 7300000 / 12470000 ≈ 0.585 A, negative while discharging.
    EXPECT_EQ(nodes["BAT0"]["Amperage"], Value(-585));
    EXPECT_FALSE(nodes["BAT1"].contains("CycleCount"));  // overflow
    // A CURRENT_NOW of -2000000 reads -2000.
    EXPECT_EQ(nodes["BAT1"]["Amperage"], Value(-2000));
    EXPECT_EQ(nodes["hid-dc:2c:26:aa:bb:cc-battery"]["IOObjectClass"], Value("AppleDeviceManagementHIDEventService"));
    EXPECT_EQ(nodes["hid-dc:2c:26:aa:bb:cc-battery"]["BatteryPercent"], Value(55));
    EXPECT_EQ(nodes["hidpp_battery_0"]["IOObjectClass"], Value("com_Logitech_DiskJockeyDevice"));
    // The Logitech node's serial is stored as a string.
    EXPECT_EQ(nodes["hidpp_battery_0"]["Serial Number"], Value("4242"));
}

TEST(SysfsPowerSupplies, PowerSourceStateFollowsSystemAdaptersElseTheBatteryStatus)
{
    const std::string charging = "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Charging\nPOWER_SUPPLY_CAPACITY=50\n"
                                 "POWER_SUPPLY_CHARGE_FULL=4000000\nPOWER_SUPPLY_CHARGE_NOW=2000000\n"
                                 "POWER_SUPPLY_CURRENT_NOW=1000000\n";
    const std::string discharging = "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> supplies;
        const char* state;
        bool adapter;
    };
    // An online Mains or USB supply of system scope is the adapter and makes the state AC Power. A
    // device-scope charger is ignored. With no adapter, the battery's Charging or Discharging
    // status decides.
    const Case cases[] = {
        {"mains online", {{"ADP1", "POWER_SUPPLY_TYPE=Mains\nPOWER_SUPPLY_ONLINE=1\n"}, {"BAT0", charging}}, "AC Power", true},
        {"USB online", {{"ucsi", "POWER_SUPPLY_TYPE=USB\nPOWER_SUPPLY_ONLINE=1\nPOWER_SUPPLY_VOLTAGE_NOW=20000000\n"
                                 "POWER_SUPPLY_CURRENT_MAX=3250000\n"}, {"BAT0", discharging}}, "AC Power", true},
        {"device-scope charger only", {{"dock", "POWER_SUPPLY_TYPE=Mains\nPOWER_SUPPLY_SCOPE=Device\nPOWER_SUPPLY_ONLINE=1\n"},
                                          {"BAT0", discharging}}, "Battery Power", false},
        {"no adapter, charging", {{"BAT0", charging}}, "AC Power", false},
        {"no adapter, discharging", {{"BAT0", discharging}}, "Battery Power", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree;
        for (const auto& [name, text] : c.supplies) tree.add(name, text);
        PowerState state = tree.read();
        ASSERT_EQ(state.sources.size(), 1u);
        EXPECT_EQ(state.sources[0]["Power Source State"], Value(c.state));
        EXPECT_EQ(!state.adapter.isNull(), c.adapter);
    }

    SysfsTree usb;
    usb.add("ucsi", "POWER_SUPPLY_TYPE=USB\nPOWER_SUPPLY_ONLINE=1\nPOWER_SUPPLY_VOLTAGE_NOW=20000000\nPOWER_SUPPLY_CURRENT_MAX=3250000\n");
    usb.add("BAT0", charging);
    PowerState state = usb.read();
    // Watts from the USB supply: 20 V × 3.25 A = 65 W.
    EXPECT_EQ(state.adapter["Watts"], Value(65));
    EXPECT_EQ(state.sources[0]["Is Charging"], Value::boolean(true));
    // (4000000 - 2000000) / 1000000 = 2 hours, which is 120 minutes.
    EXPECT_EQ(state.sources[0]["Time to Full Charge"], Value(120));
}

TEST(SysfsPowerSupplies, AUpsIsAPowerSourceOfItsOwnTransportAndLeavesTheLaptopsStateAlone)
{
    SysfsTree tree;
    tree.addDevice("AC", "platform/ACPI0003:00", "POWER_SUPPLY_TYPE=Mains\nPOWER_SUPPLY_ONLINE=1\n");
    tree.addDevice("BAT0", "platform/PNP0C0A:00",
        "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Full\nPOWER_SUPPLY_PRESENT=1\nPOWER_SUPPLY_CAPACITY=100\n");
    tree.addDevice("hid-ups", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:051D:0002.0001",
        "POWER_SUPPLY_TYPE=UPS\nPOWER_SUPPLY_STATUS=Discharging\nPOWER_SUPPLY_PRESENT=1\nPOWER_SUPPLY_CAPACITY=83\n"
        "POWER_SUPPLY_TIME_TO_EMPTY_NOW=1500\nPOWER_SUPPLY_SERIAL_NUMBER=3B1234X\n");
    tree.addDevice("serial-ups", "platform/serial8250/tty/ttyS0",
        "POWER_SUPPLY_TYPE=UPS\nPOWER_SUPPLY_STATUS=Charging\nPOWER_SUPPLY_CAPACITY=40\n");
    tree.addDevice("gone-ups", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0", "POWER_SUPPLY_TYPE=UPS\nPOWER_SUPPLY_PRESENT=0\n");
    const PowerState state = tree.read();

    // Three sources: BAT0 and the two present UPSes; gone-ups is not present.
    ASSERT_EQ(state.sources.size(), 3u) << Value(state.sources).description();
    const Value* laptop = sourceNamed(state, "BAT0");
    ASSERT_TRUE(laptop);
    EXPECT_EQ((*laptop)["Power Source State"], Value("AC Power")) << "the UPS on battery is not the laptop's adapter";
    struct Case {
        const char* name;
        const char* transport;
        const char* sourceState;
        std::int64_t capacity;
        bool charging;
        std::int64_t minutesToEmpty;
    };
    // The transport comes from the device path: a usb path gives USB, a serial8250 tty path gives
    // Serial. hid-ups has 1500 seconds to empty, which is 25 minutes; serial-ups is charging, so
    // it reads AC Power and 0 minutes.
    for (const Case& c : {Case{"hid-ups", "USB", "Battery Power", 83, false, 25}, Case{"serial-ups", "Serial", "AC Power", 40, true, 0}}) {
        const Value* ups = sourceNamed(state, c.name);
        ASSERT_TRUE(ups) << c.name;
        EXPECT_EQ((*ups)["Type"], Value("UPS")) << c.name;
        EXPECT_EQ((*ups)["Transport Type"], Value(c.transport)) << c.name;
        EXPECT_EQ((*ups)["Power Source State"], Value(c.sourceState)) << c.name;
        EXPECT_EQ((*ups)["Current Capacity"], Value::integer(c.capacity)) << c.name;
        EXPECT_EQ((*ups)["Is Charging"], Value::boolean(c.charging)) << c.name;
        EXPECT_EQ((*ups)["Time to Empty"], Value::integer(c.minutesToEmpty)) << c.name;
    }
    EXPECT_EQ((*sourceNamed(state, "hid-ups"))["Hardware Serial Number"], Value("3B1234X"));
    // The UPS is no smart battery of the registry.
    EXPECT_EQ(state.registryNodes.size(), 1u);
}

TEST(SysfsPowerSupplies, AttributesThatCannotBeTrustedAreLeftOut)
{
    // Only NAME and STATUS survive. The model name of two non-ASCII bytes is dropped, as are the
    // serial one byte over kMaxAttributeBytes, POWER_SUPPLY_ with nothing after the prefix,
    // DEVTYPE without the prefix and the last line without '='. STATUS keeps Full once the spaces
    // and the carriage return are trimmed. Kept keys lose their POWER_SUPPLY_ prefix.
    auto attributes = parseUeventAttributes(std::string("POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_MODEL_NAME=\xff\xfe\n")
        + "POWER_SUPPLY_SERIAL_NUMBER=" + std::string(kMaxAttributeBytes + 1, '7') + "\nPOWER_SUPPLY_=x\n"
        + "DEVTYPE=power_supply\nPOWER_SUPPLY_STATUS=  Full \r\nPOWER_SUPPLY_CAPACITY");
    std::map<std::string, std::string, std::less<>> expected = {{"NAME", "BAT0"}, {"STATUS", "Full"}};
    EXPECT_EQ(attributes, expected);

    SysfsTree tree;
    tree.add("BAT0", "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\nPOWER_SUPPLY_ENERGY_NOW=5\n"
                     "POWER_SUPPLY_ENERGY_FULL=0\nPOWER_SUPPLY_POWER_NOW=0\nPOWER_SUPPLY_CAPACITY=1.5\n");
    // 1.5 is not a whole number, so there is no capacity. ENERGY_FULL 0 gives no fallback from
    // ENERGY_NOW, and POWER_NOW 0 gives time -1 instead of a division by zero.
    PowerState state = tree.read();
    ASSERT_EQ(state.sources.size(), 1u);
    EXPECT_FALSE(state.sources[0].contains("Current Capacity"));  // a fraction, and a zero divisor
    EXPECT_EQ(state.sources[0]["Time to Empty"], Value(-1));

    // A root without class/power_supply yields an empty list.
    EXPECT_TRUE(readSupplies(tree.dir / "missing").empty());
}

TEST(Uevents, OnlyCompleteKernelEventsOfPowerSuppliesCount)
{
    // The lengths are given explicitly because the payloads hold NUL separators that would end a C
    // string.
    const std::string power("change@/devices/LNXSYSTM:00/ACPI0003:00/power_supply/AC\0ACTION=change\0"
                            "SUBSYSTEM=power_supply\0POWER_SUPPLY_ONLINE=0\0",
        93);
    const std::string other("add@/devices/virtual/net/lo\0ACTION=add\0SUBSYSTEM=net\0", 51);
    const std::string libudev("libudev\0\xfe\xed\xca\xfe SUBSYSTEM=power_supply", 34);
    const std::string lookalike("change@/x\0SUBSYSTEM=power_supply_extra\0", 39);
    // The third argument is the sender's netlink port, 0 being the kernel's.
    EXPECT_TRUE(isPowerSupplyUevent(power.data(), power.size(), 0));
    EXPECT_FALSE(isPowerSupplyUevent(power.data(), power.size(), 4242));  // from a process, not the kernel
    EXPECT_FALSE(isPowerSupplyUevent(other.data(), other.size(), 0));
    // A libudev-tagged message is rejected even though it names power_supply.
    EXPECT_FALSE(isPowerSupplyUevent(libudev.data(), libudev.size(), 0));
    // SUBSYSTEM must match exactly, not by prefix.
    EXPECT_FALSE(isPowerSupplyUevent(lookalike.data(), lookalike.size(), 0));
    EXPECT_FALSE(isPowerSupplyUevent(power.data(), 0, 0));
    EXPECT_FALSE(isPowerSupplyUevent(power.data(), 20, 0));  // cut short before its fields
    // 9000 extra bytes push the message past the size limit.
    std::string oversized = power + std::string(9000, 'x');
    EXPECT_FALSE(isPowerSupplyUevent(oversized.data(), oversized.size(), 0));  // longer than any kernel event
    // The same rules for another subsystem: the block events that bring disks.
    const std::string disk("add@/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sdb\0"
                           "ACTION=add\0SUBSYSTEM=block\0DEVTYPE=disk\0",
        118);
    // The same filter, with block as the subsystem.
    EXPECT_TRUE(isSubsystemUevent(disk.data(), disk.size(), 0, "block"));
    EXPECT_FALSE(isSubsystemUevent(disk.data(), disk.size(), 4242, "block"));
    EXPECT_FALSE(isSubsystemUevent(power.data(), power.size(), 0, "block"));
    EXPECT_FALSE(isPowerSupplyUevent(disk.data(), disk.size(), 0));
}

TEST(Uevents, AProcessPosingAsTheKernelIsNotHeard)
{
    std::atomic<int> changes{0};
    // The callback only counts how often the monitor reports a change.
    UeventMonitor monitor([&] { ++changes; });
    if (!monitor.listening()) GTEST_SKIP() << "no uevent socket here";
    // A user-space netlink socket; messages from it carry this process's port, not the kernel's 0.
    int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // Addressed straight to the monitor's port.
    to.nl_pid = monitor.port();
    const std::string forged("change@/x\0SUBSYSTEM=power_supply\0", 33);
    ssize_t sent = ::sendto(sender, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(sender);
    if (sent < 0) GTEST_SKIP() << "this process may not send netlink messages";
    ::usleep(400 * 1000);  // longer than a burst takes to settle
    // The forged message has a kernel-like body but comes from a process, so the counter stays at
    // 0.
    EXPECT_EQ(changes.load(), 0);
}

// Real kernel events, asked for by writing "change" to a device's uevent file: /dev/null's, which no
// rule of this system reacts to. A burst of twenty is told once (a little more only when another run
// of this test triggers its own burst at the same moment).
TEST(Uevents, ABurstOfKernelEventsIsToldOnce)
{
    std::atomic<int> told{0};
    // Listens for the mem subsystem, the class of /sys/class/mem/null.
    UeventMonitor monitor([&] { ++told; }, "mem");
    if (!monitor.listening()) GTEST_SKIP() << "no uevent socket here";
    int trigger = ::open("/sys/class/mem/null/uevent", O_WRONLY | O_CLOEXEC);
    if (trigger < 0) GTEST_SKIP() << "this process may not ask the kernel for events";
    int written = 0;
    // Counts only complete six-byte writes, so a short or failed write fails the assertion below.
    for (int i = 0; i < 20; ++i) written += ::write(trigger, "change", 6) == 6 ? 1 : 0;
    ::close(trigger);
    ASSERT_EQ(written, 20);
    // Waits up to ten seconds for the first callback, then 1.5 s more so that extra callbacks from
    // the same burst arrive before counting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (told.load() == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10 * 1000);
    ::usleep(1500 * 1000);  // longer than the longest burst
    EXPECT_GE(told.load(), 1);
    EXPECT_LE(told.load(), 3);
}

}  // namespace

namespace {

// The host machine's supplies reach the power sources and the registry, and leave them again.
TEST(HostPowerSupplies, TheHostsBatteriesAreSourcesAndSmartBatteryServices)
{
    SysfsTree tree;
    // The host root gets a sys folder, so here the supplies live at sys/class/power_supply, unlike
    // SysfsTree's own layout.
    std::filesystem::create_directories(tree.dir / "sys");
    auto add = [&](const std::string& name, const std::string& uevent) {
        std::filesystem::path folder = std::filesystem::path(tree.dir / "sys/class/power_supply") / name;
        std::filesystem::create_directories(folder);
        kvn::testing::writeFile((folder / "uevent").string(), uevent);
    };
    add("BAT0", "POWER_SUPPLY_TYPE=Battery\nPOWER_SUPPLY_STATUS=Discharging\nPOWER_SUPPLY_CAPACITY=60\n"
                "POWER_SUPPLY_CHARGE_FULL_DESIGN=5000000\nPOWER_SUPPLY_CHARGE_FULL=4500000\nPOWER_SUPPLY_CYCLE_COUNT=7\n");
    kvn::testing::ScopedMachine machine;
    // useHost switches to reading sysfs under this root.
    Machine::shared().useHost(tree.dir.path());
    // The read also publishes a smart-battery service, found below by name with CycleCount 7 and
    // the platform expert as its parent.
    PowerState state = PowerSupplies::shared().read();
    ASSERT_EQ(state.sources.size(), 1u);
    io_service_t battery = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("AppleSmartBattery"));
    ASSERT_NE(battery, 0u);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(battery, "CycleCount", 0), Value(7));
    io_registry_entry_t parent = 0;
    ASSERT_EQ(IORegistryEntryGetParentEntry(battery, kIOServicePlane, &parent), KERN_SUCCESS);
    io_name_t className = {};
    IOObjectGetClass(parent, className);
    EXPECT_STREQ(className, "IOPlatformExpertDevice");
    IOObjectRelease(parent);
    IOObjectRelease(battery);

    // Removing the supply and reading again removes both its source and its registry service.
    std::filesystem::remove_all(tree.dir / "sys/class/power_supply/BAT0");
    EXPECT_TRUE(PowerSupplies::shared().read().sources.empty());
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("AppleSmartBattery")), 0u);

    // Back on the built-in machine, sysfs is no longer used and the laptop's one battery returns.
    Machine::shared().useBuiltIn();
    EXPECT_FALSE(PowerSupplies::shared().usesSysfs());
    EXPECT_EQ(PowerSupplies::shared().current().sources.size(), 1u);  // the built-in laptop's battery
}

}  // namespace

namespace {

// The description's power sections: what is not of its shape reads as absent or neutral, and each
// wrong section is named once.
TEST(MachinePowerSections, WrongShapesReadAsNeutralValuesAndAreNamedOnce)
{
    const Value battery = Value::dictionary({{"Name", "B"}, {"Transport Type", "Internal"}});
    const Value adapter = Value::dictionary({{"Watts", 96}});
    struct Case {
        const char* name;
        Value description;
        std::size_t sources;
        bool adapter, asleep;
        std::size_t problems;
    };
    auto machine = [](std::initializer_list<std::pair<const std::string, Value>> entries) { return Value::dictionary(entries); };
    // Each wrongly shaped section adds one problem and reads as absent: PowerSources not an array,
    // an adapter not a dictionary, Asleep not a boolean. Non-dictionary entries inside
    // PowerSources are dropped with one problem for them all, keeping the one dictionary. A
    // description that is not a dictionary yields nothing and reports nothing.
    const Case cases[] = {
        {"well formed", machine({{"PowerSources", Value::array({battery})}, {"PowerAdapter", adapter}, {"Asleep", Value::boolean(true)}}),
            1, true, true, 0},
        {"no sections", machine({}), 0, false, false, 0},
        {"not a description at all", Value("junk"), 0, false, false, 0},
        {"sources not an array", machine({{"PowerSources", battery}}), 0, false, false, 1},
        {"entries not dictionaries", machine({{"PowerSources", Value::array({Value(1), battery, Value("x"), Value::real(NAN)})}}),
            1, false, false, 1},
        {"adapter not a dictionary", machine({{"PowerAdapter", Value::array({adapter})}}), 0, false, false, 1},
        {"asleep not a boolean", machine({{"Asleep", Value(1)}}), 0, false, false, 1},
        {"everything wrong", machine({{"PowerSources", "x"}, {"PowerAdapter", 96}, {"Asleep", "yes"}}), 0, false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> problems;
        PowerState state = powerStateFromMachine(c.description, &problems);
        EXPECT_EQ(state.sources.size(), c.sources);
        EXPECT_EQ(!state.adapter.isNull(), c.adapter);
        EXPECT_EQ(state.asleep, c.asleep);
        // No case here yields registry nodes from a description.
        EXPECT_TRUE(state.registryNodes.empty());
        EXPECT_EQ(problems.size(), c.problems);
    }
}

}  // namespace

namespace {

// The dynamic store's power keys follow the machine: the sources always, the adapter while plugged.
TEST(PowerStoreFeeder, ThePowerKeysFollowRewritesOfTheMachine)
{
    test::TempDir dir;
    kvn::testing::ScopedMachine restore;
    Value machine = kvn::testing::builtInMachine();
    machine.set("PowerAdapter", Value::dictionary({{"Watts", 96}}));
    kvn::testing::useMachine(dir / "machine.plist", machine);
    DynamicStore store;
    // Creating the feeder writes the current adapter and sources into the store at once; 74 is the
    // built-in machine's battery charge.
    auto feeder = makePowerStoreFeeder(store);
    EXPECT_EQ(store.copyValue(std::string(kPowerAdapterStoreKey))["Watts"], Value(96));
    EXPECT_EQ(store.copyValue(std::string(kPowerSourcesStoreKey))[0]["Current Capacity"], Value(74));

    machine.remove("PowerAdapter");
    machine.set("PowerSources", Value::array());
    // Rewriting the machine file is enough: with no further call, the adapter key is cleared and
    // the sources become an empty array.
    kvn::testing::useMachine(dir / "machine.plist", machine);
    EXPECT_TRUE(store.copyValue(std::string(kPowerAdapterStoreKey)).isNull());
    EXPECT_EQ(store.copyValue(std::string(kPowerSourcesStoreKey)), Value::array());
    // The feeder is released while the store it writes to still exists.
    feeder.reset();
}

}  // namespace
