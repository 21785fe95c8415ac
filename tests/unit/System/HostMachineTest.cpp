/*
 * Tests the host mode, in which Machine describes the machine from files under a host root (DMI
 * strings and a machine ID) instead of a stored description. The first test goes through the
 * IOKit-style calls to check the platform expert built from those files. The others call
 * readHostIdentity and hostMachineDescription directly to check how the machine ID becomes a
 * serial number and UUID, how missing or odd files are handled, and that the built-in host part
 * matches the shipped file. The fixture gives each test a fresh host tree and a ScopedMachine.
 */
#include "Platform/System/HostMachine.h"

#include "Platform/IOKit/IOKitLib.h"
#include "Platform/System/Machine.h"
#include "Platform/System/SystemVersion.h"
#include "Platform/System/WindowServer.h"
#include "support/MachineTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using namespace kvn;
using namespace kvn::testing;

namespace {

// A host tree with the files the host machine reads; each argument left empty leaves its file out.
struct HostTree {
    // Root of the fake host filesystem. put appends its path argument to this root, so paths are
    // given starting with '/'.
    kvn::test::TempDir root;

    void put(const std::string& path, std::string_view bytes)
    {
        // Parent directories are created first because writeFile is given the full file path.
        std::filesystem::create_directories(std::filesystem::path(root.path() + path).parent_path());
        writeFile(root.path() + path, bytes);
    }
    void dmi(std::string_view model, std::string_view board, std::string_view vendor)
    {
        put("/sys/class/dmi/id/product_name", model);
        put("/sys/class/dmi/id/board_name", board);
        put("/sys/class/dmi/id/sys_vendor", vendor);
    }
};

// Copies a data Value's bytes into a string so values with a trailing NUL can be compared.
std::string dataString(const Value& value)
{
    const ValueData& bytes = value.dataValue();
    return std::string(bytes.begin(), bytes.end());
}

class HostMachineTest : public ::testing::Test {
protected:
    HostTree host;
    // Members are destroyed in reverse order, so machine_ goes before the host tree it may refer
    // to.
    kvn::testing::ScopedMachine machine_;
};

TEST_F(HostMachineTest, TheRegistryGetsAPlatformExpertFromDMIAndTheMachineID)
{
    // Each DMI value ends in a newline, which is trimmed when read.
    host.dmi("XPS 13 9310\n", "0MRT12\n", "Dell Inc.\n");
    host.put("/etc/machine-id", "4f3a9c0e1b2d4e5f8a7b6c5d4e3f2a1b\n");
    Machine::shared().useHost(host.root.path());

    EXPECT_TRUE(Machine::shared().isHost());
    EXPECT_EQ(Machine::shared().hostRoot(), host.root.path());
    EXPECT_EQ(Machine::shared().sourcePath(), std::nullopt);
    EXPECT_EQ(Machine::shared().modelIdentifier(), Value("XPS 13 9310"));
    EXPECT_EQ(Machine::shared().summary(), "host Dell Inc. XPS 13 9310");

    io_service_t expert = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
    ASSERT_NE(expert, 0u);
    io_name_t name {};
    ASSERT_EQ(IORegistryEntryGetName(expert, name), KERN_SUCCESS);
    EXPECT_STREQ(name, "XPS 13 9310");
    // The serial is the first 12 hex digits of the machine ID in upper case, and the UUID is all
    // 32 digits grouped 8-4-4-4-12.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(expert, "IOPlatformSerialNumber", 0), Value("4F3A9C0E1B2D"));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(expert, "IOPlatformUUID", 0),
        Value("4F3A9C0E-1B2D-4E5F-8A7B-6C5D4E3F2A1B"));
    // These data values carry a trailing NUL, hence the explicit lengths 7, 12 and 10.
    EXPECT_EQ(dataString(IORegistryEntryCreateCFProperty(expert, "board-id", 0)), std::string("0MRT12\0", 7));
    EXPECT_EQ(dataString(IORegistryEntryCreateCFProperty(expert, "model", 0)), std::string("XPS 13 9310\0", 12));
    EXPECT_EQ(dataString(IORegistryEntryCreateCFProperty(expert, "manufacturer", 0)), std::string("Dell Inc.\0", 10));
    IOObjectRelease(expert);

    // The rest is the small built-in host part: a version, a frame rate, and no simulated devices.
    EXPECT_TRUE(ProcessInfo::processInfo().respondsToOperatingSystemVersion());
    EXPECT_GE(ProcessInfo::processInfo().operatingSystemVersion().majorVersion, 10);
    float frameRate = 0;
    ASSERT_EQ(CGSGetPerformanceData(CGSDefaultConnection(), &frameRate, nullptr, nullptr, nullptr), kCGErrorSuccess);
    EXPECT_EQ(frameRate, 60.0f);
    for (const char* device : {"AppleSMC", "IOBlockStorageDevice", "AppleSmartBattery", "IO80211Interface"}) {
        EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(device)), 0u) << device;
    }
    for (const char* section : {"SMCKeys", "SMART", "HIDEvents", "PowerSources", "WiFi"}) {
        EXPECT_TRUE(Machine::shared().section(section).isNull()) << section;
    }

    // Switching back to the built-in machine ends host mode.
    Machine::shared().useBuiltIn();
    EXPECT_FALSE(Machine::shared().isHost());
    EXPECT_EQ(Machine::shared().modelIdentifier(), Value("MacBookPro16,1"));
}

TEST_F(HostMachineTest, MachineIDsAreCheckedAndTheDBusCopyIsTheFallback)
{
    struct Case {
        const char* name;
        const char* etc;   // nullptr: no file
        const char* dbus;  // nullptr: no file
        const char* serial;  // "" when the platform expert must have none
    };
    // The /etc machine ID is used when it is exactly 32 hex digits and not all zero; otherwise the
    // dbus copy is tried. A valid /etc value wins over dbus even if it begins with many zeros.
    const Case cases[] = {
        {"etc, lower-case", "00000000000000000000000000abcdef\n", "11111111111111111111111111111111\n", "000000000000"},
        {"no newline", "0123456789abcdef0123456789abcdef", nullptr, "0123456789AB"},
        {"etc missing", nullptr, "fedcba9876543210fedcba9876543210\n", "FEDCBA987654"},
        {"etc unusable: dbus", "uninitialized\n", "fedcba9876543210fedcba9876543210\n", "FEDCBA987654"},
        {"all zero", "00000000000000000000000000000000\n", nullptr, ""},
        {"too short", "0123456789abcdef0123456789abcde\n", nullptr, ""},
        {"too long", "0123456789abcdef0123456789abcdef0\n", nullptr, ""},
        {"not hex", "0123456789abcdef0123456789abcdeg\n", nullptr, ""},
        {"none", nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostTree tree;
        // The .keep file creates the DMI directory without any DMI value.
        tree.put("/sys/class/dmi/id/.keep", "");
        if (c.etc) tree.put("/etc/machine-id", c.etc);
        if (c.dbus) tree.put("/var/lib/dbus/machine-id", c.dbus);
        HostIdentity identity = readHostIdentity(tree.root.path());
        EXPECT_EQ(identity.serialNumber(), c.serial);
        Value expert = hostMachineDescription(identity)["IORegistry"]["IORegistryEntryChildren"][0];
        // A non-empty serial means the expert must have both keys, with the UUID starting with the
        // serial's first 8 digits.
        if (*c.serial) {
            EXPECT_EQ(expert["IOPlatformSerialNumber"], Value(c.serial));
            EXPECT_EQ(expert["IOPlatformUUID"].stringValue().substr(0, 8), std::string(c.serial).substr(0, 8));
        } else {
            EXPECT_FALSE(expert.contains("IOPlatformSerialNumber"));
            EXPECT_FALSE(expert.contains("IOPlatformUUID"));
        }
    }
}

TEST_F(HostMachineTest, AHostWithoutDMIIsLinuxAndStrangeFilesNeverHangOrLeak)
{
    // No DMI at all (a container, many ARM boards): the model falls back, nothing else is invented.
    HostIdentity bare = readHostIdentity(host.root.path());
    EXPECT_EQ(bare.modelIdentifier(), "Linux");
    Value expert = hostMachineDescription(bare)["IORegistry"]["IORegistryEntryChildren"][0];
    EXPECT_EQ(expert["IOObjectClass"], Value("IOPlatformExpertDevice"));
    EXPECT_EQ(expert["IORegistryEntryName"], Value("Linux"));
    EXPECT_FALSE(expert.contains("board-id"));
    EXPECT_FALSE(expert.contains("manufacturer"));

    // A FIFO is not read (it would block), control bytes are dropped, white space is trimmed, and a
    // long value is cut at the read bound.
    host.dmi("  Laptop\x01 \t9000  \n", "", std::string(1000, 'v'));
    // The board file is replaced by a FIFO with no writer.
    ASSERT_EQ(::unlink((host.root.path() + "/sys/class/dmi/id/board_name").c_str()), 0);
    ASSERT_EQ(::mkfifo((host.root.path() + "/sys/class/dmi/id/board_name").c_str(), 0600), 0);
    HostIdentity odd = readHostIdentity(host.root.path());
    // The outer white space and the final newline are trimmed, leaving two spaces between the
    // words.
    EXPECT_EQ(odd.model, "Laptop  9000");
    EXPECT_EQ(odd.board, "");
    // The 1000-byte vendor is cut to 256 bytes.
    EXPECT_EQ(odd.vendor.size(), 256u);
}

TEST_F(HostMachineTest, BuiltInHostPartIsTheShippedFile)
{
    // The description built into the program must equal the Host.plist in the source tree byte for
    // byte.
    EXPECT_EQ(hostBuiltInDescription(), readFile(KORVANE_SOURCE_DIR "/Machines/Host.plist"));
}

}  // namespace
