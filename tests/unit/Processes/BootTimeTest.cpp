// Boot time: parsing /proc/stat, and one stable value per boot id.
#include "Platform/Processes/BootTime.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace {

TEST(BootTimeTest, ParsesTheBtimeLine)
{
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"cpu  1 2 3\ncpu0 1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", 1700000000},
        {"cpu 1\nbtime 1700000001", 1700000001},  // last line without newline
        {"btime 42\n", 42},
        {"cpu 1\nprocesses 9\n", std::nullopt},
        {"btime abc\n", std::nullopt},
        {"btime -5\n", std::nullopt},
        {"btime 0\n", std::nullopt},
        {"btime 12x\n", std::nullopt},
        {"btime 99999999999999999999999\n", std::nullopt},
        {"xbtime 5\nbtime_other 6\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kvn::parseProcStatBootTime(c.text), c.expected) << c.text;
}

class BootTimeRecordTest : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    kvn::BootTimeSources sources()
    {
        return {dir / "stat", dir / "boot_id", dir / "run/korvane/boottime"};
    }

    kvn::test::TempDir dir;
    const std::string idA = "0f6a1c7e-6c1b-4b1e-9d55-3a1f0c2b9e01\n";
    const std::string idB = "5d1e2f3a-0000-4b1e-9d55-3a1f0c2b9e02\n";
};

TEST_F(BootTimeRecordTest, TheFirstReadingOfABootIsKeptAcrossClockSteps)
{
    write("stat", "cpu 1\nbtime 1000\n");
    write("boot_id", idA);
    EXPECT_EQ(kvn::bootTime(sources()), 1000);

    // The wall clock was stepped: btime moved, the boot did not.
    write("stat", "cpu 1\nbtime 1007\n");
    EXPECT_EQ(kvn::bootTime(sources()), 1000);

    // A new boot takes its own reading.
    write("boot_id", idB);
    EXPECT_EQ(kvn::bootTime(sources()), 1007);
    write("stat", "btime 2000\n");
    EXPECT_EQ(kvn::bootTime(sources()), 1007);

    // A damaged record is replaced by a fresh reading.
    write("run/korvane/boottime", "garbage");
    EXPECT_EQ(kvn::bootTime(sources()), 2000);

    // Without a boot id nothing is kept; without a reading the answer is 0.
    write("boot_id", "not-an-id\n");
    write("stat", "btime 3000\n");
    EXPECT_EQ(kvn::bootTime(sources()), 3000);
    write("stat", "cpu 1\n");
    EXPECT_EQ(kvn::bootTime(sources()), 0);
    kvn::BootTimeSources none{dir / "missing", dir / "missing", ""};
    EXPECT_EQ(kvn::bootTime(none), 0);
}

TEST_F(BootTimeRecordTest, TheRunningSystemAgreesWithProcUptime)
{
    kvn::BootTimeSources system{"/proc/stat", "/proc/sys/kernel/random/boot_id", dir / "record"};
    std::int64_t boot = kvn::bootTime(system);
    std::string other = kvn::test::runCommand(
        "python3 -c 'import time; print(time.time() - float(open(\"/proc/uptime\").read().split()[0]))'");
    ASSERT_FALSE(other.empty());
    EXPECT_NEAR(static_cast<double>(boot), std::strtod(other.c_str(), nullptr), 2.0);
    EXPECT_EQ(kvn::bootTime(system), boot);
}

}  // namespace
