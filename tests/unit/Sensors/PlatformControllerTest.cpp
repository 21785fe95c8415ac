/*
 * Checks how the platform layer reads the host. Processor, frequency and memory figures come from
 * a fake /sys and /proc tree, memory slots come from a raw SMBIOS table that is also checked
 * against dmidecode, and model, serial, board and laptop status come from DMI files and the
 * machine id. Tree writes files under a temporary root, and hardware::setRootForTesting or
 * Machine::useHost then points the code at that root. Further cases check which controller class a
 * model identifier picks, each in its own child process, and the fan names, serial dates and
 * default sensor keys of PlatformMac.
 */
#include "Shared/Collectors/Sensors/PlatformController.h"

#include "Platform/System/HostHardware.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/Sensors/SensorsARMController.h"
#include "support/Command.h"
#include "support/MachineTestSupport.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

using kvn::MacBookPro16_1;
using kvn::Macmini9_1;
using kvn::PlatformController;
using kvn::PlatformMac;
using kvn::SensorsARMController;

using namespace kvn;
using namespace kvn::testing;

namespace {

// Fixture filesystem rooted in a temporary folder; put takes a path starting with a slash, creates
// its parent folders under the root and writes the bytes there.
struct Tree {
    kvn::test::TempDir root;
    void put(const std::string& path, std::string_view bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
        writeFile(root.path() + path, bytes);
    }
};

// One SMBIOS memory device: 40 bytes of fields, then its strings.
std::string memoryDevice(std::uint16_t handle, std::uint16_t megabytes, std::uint8_t type, std::uint16_t speed,
    std::initializer_list<const char*> strings)
{
    // The record is SMBIOS structure type 17 with a 0x28-byte formatted area; fields not set stay
    // zero, and words are stored low byte first.
    std::string record(0x28, '\0');
    auto word = [&record](std::size_t at, std::uint16_t value) {
        record[at] = static_cast<char>(value & 0xFF);
        record[at + 1] = static_cast<char>(value >> 8);
    };
    record[0] = 17;
    record[1] = 0x28;
    word(2, handle);
    word(4, 0xFFFE);
    word(6, 0xFFFE);
    word(8, 64);
    word(0x0A, 64);
    word(0x0C, megabytes);
    record[0x0E] = 0x09;
    // String fields are 1-based indexes into the strings after the formatted area: locator 1, bank
    // 2, then manufacturer 3 at 0x17 and part number 4 at 0x1A, in the order of the strings
    // argument.
    record[0x10] = 1;
    record[0x11] = 2;
    // The memory type byte; the expectations read 26 as DDR4 and 24 as DDR3.
    record[0x12] = static_cast<char>(type);
    word(0x13, 0x80);
    word(0x15, speed);
    record[0x17] = 3;
    record[0x1A] = 4;
    word(0x20, speed);
    // Each string ends in a NUL, and one more NUL closes the string set.
    for (const char* text : strings) record += std::string(text) + '\0';
    return record + '\0';
}

TEST(HostHardware, ProcessorCountsNameFrequencyAndMemoryFromAFixtureTree)
{
    Tree tree;
    // The online list 0-3,6 names five processors: 0, 1, 2, 3 and 6.
    tree.put("/sys/devices/system/cpu/online", "0-3,6\n");
    // Two packages; processors 0 and 1 share a core.
    const std::map<int, std::pair<int, int>> topology = {{0, {0, 0}}, {1, {0, 0}}, {2, {0, 1}}, {3, {1, 0}}, {6, {1, 4}}};
    // The distinct (package, core) pairs are (0,0), (0,1), (1,0) and (1,4), giving four physical
    // cores; there are two package ids, so cpuCount is 2.
    for (const auto& [cpu, place] : topology) {
        const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        tree.put(folder + "physical_package_id", std::to_string(place.first) + "\n");
        tree.put(folder + "core_id", std::to_string(place.second) + "\n");
    }
    tree.put("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: Test\nmodel name\t: Test CPU @ 2.40GHz\n\nprocessor\t: 1\n");
    tree.put("/proc/meminfo", "MemTotal:       16318480 kB\nMemFree:         1000 kB\n");
    tree.put("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4700000\n");
    tree.put("/sys/devices/system/cpu/cpu0/cpufreq/base_frequency", "2400000\n");
    // Every path below is read relative to the tree until the root is set back to / at the end of
    // the test.
    hardware::setRootForTesting(tree.root.path());

    PlatformMac mac;
    EXPECT_EQ(mac.cpuCoreCount(), 5);
    EXPECT_EQ(mac.cpuPhysicalCoreCount(), 4);
    EXPECT_EQ(mac.cpuCount(), 2);
    EXPECT_EQ(mac.cpu(), "Test CPU @ 2.40GHz");
    // The base frequency of 2400000 kHz becomes 2400 MHz; memory is MemTotal in bytes, 16318480 kB
    // times 1024 = 16710123520.
    EXPECT_EQ(mac.cpuSpeed(), "2400");
    EXPECT_EQ(mac.memory(), "16710123520");

    // Counts above 64 are not believed; a list that does not parse counts nothing.
    for (const auto& [online, count] : {std::pair{"0-64\n", 0}, std::pair{"0-63\n", 64}, std::pair{"3-1\n", 0},
             std::pair{"x\n", 0}}) {
        tree.put("/sys/devices/system/cpu/online", online);
        EXPECT_EQ(mac.cpuCoreCount(), count) << online;
    }
    // Without base_frequency the speed falls back to cpuinfo_max_freq, and without either file it
    // is an empty string.
    std::filesystem::remove(tree.root.path() + "/sys/devices/system/cpu/cpu0/cpufreq/base_frequency");
    EXPECT_EQ(mac.cpuSpeed(), "4700");
    std::filesystem::remove_all(tree.root.path() + "/sys/devices/system/cpu/cpu0/cpufreq");
    EXPECT_EQ(mac.cpuSpeed(), "");
    hardware::setRootForTesting("/");
}

TEST(HostHardware, MemoryDevicesReadAsDmidecodeReadsThem)
{
    // Two devices, the second with zero size and speed and only two strings, then an end-of-table
    // structure of type 127 and length 4 with its own two NULs.
    const std::string table = memoryDevice(0x11, 8192, 26, 2667, {"DIMM 0", "BANK 0", "Samsung", "M471A1K43DB1"}) +
                              memoryDevice(0x12, 0, 2, 0, {"DIMM 1", "BANK 1"}) +
                              std::string("\x7f\x04\xff\xfe\0\0", 6);
    const Value devices = hardware::memoryDevicesFromTable(table);
    ASSERT_EQ(devices.count(), 2u);
    // Size 8192 MB shows as 8 GB, type 26 as DDR4 and speed 2667 in MT/s; the string indexes pick
    // the locator, bank, manufacturer and part number.
    EXPECT_EQ(devices[0], Value::dictionary({{"_name", Value("DIMM 0")}, {"dimm_bank", Value("BANK 0")},
                              {"dimm_size", Value("8 GB")}, {"dimm_type", Value("DDR4")}, {"dimm_speed", Value("2667 MT/s")},
                              {"dimm_manufacturer", Value("Samsung")}, {"dimm_part_number", Value("M471A1K43DB1")},
                              {"dimm_status", Value("ok")}}));
    // A zero-size slot is reported as empty rather than dropped.
    EXPECT_EQ(devices[1]["dimm_status"], Value("empty"));
    // A table cut short ends the list where it breaks.
    EXPECT_EQ(hardware::memoryDevicesFromTable(table.substr(0, 50)).count(), 0u);

    // The parser checks above run whether or not dmidecode is installed; only the comparison is
    // skipped.
    if (std::system("command -v dmidecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "dmidecode is not installed";
    // The same table behind an SMBIOS 3 entry point, as dmidecode reads a dump.
    std::string entry = std::string("_SM3_") + std::string(1, '\0') + "\x18\x03\x03\x00\x01\x00" + std::string(12, '\0');
    entry.resize(0x18);
    entry[0x0C] = static_cast<char>(table.size());
    entry[0x0D] = static_cast<char>(table.size() >> 8);
    entry[0x10] = 32;
    unsigned sum = 0;
    for (char c : entry) sum += static_cast<unsigned char>(c);
    // Offset 5 is still zero while summing, so this value makes all 24 bytes add to 0 modulo 256;
    // a sum of 0x1A3 leaves 0xA3 and gives 0x5D.
    entry[5] = static_cast<char>((256 - sum % 256) % 256);
    kvn::test::TempDir folder;
    // The entry is padded to 32 bytes, so the table sits at the address written at 0x10.
    writeFile(folder.file("dump.bin"), entry + std::string(32 - entry.size(), '\0') + table);
    std::istringstream lines(kvn::test::runCommand("dmidecode -q --from-dump " + kvn::test::shellQuote(folder.file("dump.bin")) + " -t 17"));
    std::map<std::string, std::string> first;
    for (std::string line; std::getline(lines, line);) {
        // A blank line ends the first structure's output, so only the first memory device's fields
        // are collected.
        if (line.empty()) break;
        const std::size_t colon = line.find(": ");
        // For a line made of a tab and then Size: 8 GB, the first non-tab is at index 1 and the
        // colon at index 5, so the key is the four characters Size; this length works only for a
        // single leading tab.
        if (colon != std::string::npos) first[line.substr(line.find_first_not_of('\t'), colon - 1)] = line.substr(colon + 2);
    }
    EXPECT_EQ(first["Size"], devices[0]["dimm_size"].stringValue());
    EXPECT_EQ(first["Locator"], devices[0]["_name"].stringValue());
    EXPECT_EQ(first["Bank Locator"], devices[0]["dimm_bank"].stringValue());
    EXPECT_EQ(first["Type"], devices[0]["dimm_type"].stringValue());
    EXPECT_EQ(first["Speed"], devices[0]["dimm_speed"].stringValue());
    EXPECT_EQ(first["Manufacturer"], devices[0]["dimm_manufacturer"].stringValue());
    EXPECT_EQ(first["Part Number"], devices[0]["dimm_part_number"].stringValue());
}

class HostPlatformTest : public ::testing::Test {
protected:
    Tree host;
    // Members are destroyed in reverse order, so machine_ goes before host and its teardown runs
    // while the fixture tree still exists.
    kvn::testing::ScopedMachine machine_;
};

TEST_F(HostPlatformTest, IdentificationReadsTheHostsPlatformExpertAndFirmware)
{
    host.put("/sys/class/dmi/id/product_name", "MacBookPro11,1\n");
    host.put("/sys/class/dmi/id/board_name", "Mac-189A3D4F975D5FFC\n");
    host.put("/sys/class/dmi/id/sys_vendor", "Apple Inc.\n");
    host.put("/etc/machine-id", "4f3a9c0e1b2d4e5f8a7b6c5d4e3f2a1b\n");
    host.put("/sys/firmware/dmi/tables/DMI", memoryDevice(0x11, 4096, 24, 1600, {"DIMM0", "BANK 0", "Hynix", "HMT"}));
    // The same mac object is queried again after switching to the bare tree below, so these
    // accessors must read the current host each time rather than at construction.
    Machine::shared().useHost(host.root.path());

    PlatformMac mac;
    EXPECT_EQ(mac.identifier(), "MacBookPro11,1");
    EXPECT_TRUE(PlatformController::isLaptop());
    // The expected serial is the first twelve characters of the machine id, upper-cased.
    EXPECT_EQ(mac.serial(), "4F3A9C0E1B2D");  // the machine id, never a hardware serial
    EXPECT_EQ(mac.boardID(), "Mac-189A3D4F975D5FFC");
    mac.fetchMemoryInfo();
    ASSERT_EQ(mac.memorySlotInfo().count(), 1u);
    EXPECT_EQ(mac.memorySlotInfo()[0]["dimm_size"], Value("4 GB"));
    // The single DMI device reports 4096 MB as 4 GB and type 24 as DDR3.
    EXPECT_EQ(mac.memorySlotInfo()[0]["dimm_type"], Value("DDR3"));
    // No HID services on the host: the five averages at 0.
    const Value sensors = SensorsARMController::sharedARM().sensors();
    EXPECT_EQ(sensors.count(), 5u);

    // Without DMI, machine id and firmware table, there is nothing to tell.
    Tree bare;
    // The host changes without building a new PlatformMac, so the serial, board, laptop and memory
    // results must come from the bare tree.
    Machine::shared().useHost(bare.root.path());
    EXPECT_EQ(mac.serial(), std::nullopt);
    EXPECT_EQ(mac.boardID(), "");
    EXPECT_FALSE(PlatformController::isLaptop());
    mac.fetchMemoryInfo();
    EXPECT_EQ(mac.memorySlotInfo(), Value::array());
}

TEST(PlatformClass, TheModelNamesTheClassAndAFakeSMCMachineIsAPlainMac)
{
    struct Case {
        const char* model;
        bool fakeSMC;
        const char* className;
    };
    const Case cases[] = {
        {"MacBookPro16,1", false, "MacBookPro16_1"},
        {"Macmini9,1", false, "Macmini9_1"},
        {"MacPro7,1", false, "PlatformMac"},
        {"MacBookPro16,1", true, "PlatformMac"},
    };
    // Each case runs in a death-test child process, so the controller made in one case cannot
    // carry over into the next.
    for (const Case& c : cases) {
        // The controller is made once per process: each case in a child.
        EXPECT_EXIT(
            {
                kvn::test::TempDir folder;
                Value machine = builtInMachine();
                machine.set("ModelIdentifier", Value(c.model));
                if (c.fakeSMC) {
                    // A registry child whose IOObjectClass is FakeSMC must select PlatformMac even
                    // for a model with its own class, and must set sharedFauxMac.
                    machine.mutableDictionary()["IORegistry"].mutableDictionary()["IORegistryEntryChildren"].append(
                        Value::dictionary({{"IOObjectClass", Value("FakeSMC")}}));
                }
                useMachine(folder.file("machine.plist"), machine);
                const bool before = PlatformController::sharedPlatformController() == nullptr;
                PlatformMac& platform = PlatformController::currentPlatform();
                const bool fauxMac = PlatformController::sharedFauxMac();
                std::exit(before && platform.className() == c.className && fauxMac == c.fakeSMC ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.model;
    }
}

TEST(PlatformMacTest, FanNamesSerialDatesAndDefaultSensors)
{
    EXPECT_EQ(PlatformMac::nameForFan("PS1OUT"), "Power Supply 2 Outlet");
    EXPECT_EQ(PlatformMac::nameForFan("Leftside"), "Left Fan");
    // A name with no known mapping comes back unchanged.
    EXPECT_EQ(PlatformMac::nameForFan("Somewhere"), "Somewhere");

    struct Case {
        const char* serial;
        std::int64_t year, week;
    };
    for (const Case& c : {Case{"C02C5ABCDEFG", 10, 5}, Case{"C02D5ABCDEFG", 10, 32}, Case{"C02YYABCDEFG", 18, 54},
             Case{"W88070ABCDE", 8, 7}, Case{"C02Z5ABCDEFG", 0, 0}, Case{"VMware-System", 0, 0}, Case{"C02C5", 0, 0}}) {
        // Year and week start at 0, so the 0, 0 cases pass whether decodeSerial writes zeros or
        // leaves the values untouched.
        std::int64_t year = 0;
        std::int64_t week = 0;
        PlatformMac::decodeSerial(c.serial, year, week);
        EXPECT_EQ(std::pair(year, week), std::pair(c.year, c.week)) << c.serial;
    }
    // A plain PlatformMac has no default sensor keys, while the two models each name one.
    EXPECT_EQ(Macmini9_1().defaultSensorKeys(), Value::array({Value("Tp01")}));
    EXPECT_EQ(MacBookPro16_1().defaultSensorKeys(), Value::array({Value("TC0P")}));
    EXPECT_EQ(PlatformMac().defaultSensorKeys(), Value::array());
}

}  // namespace
