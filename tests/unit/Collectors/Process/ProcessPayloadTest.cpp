/*
 * Checks the payloads the process collector builds for its CPU, memory, disk, network and power
 * lists. It covers each payload's keys and type, how each entry's figures are written, ordering
 * and per-kind length limits, ranking by last activity when there is no current traffic, the
 * hierarchy mode that rolls descendants into roots, and the empty footprint list on older systems.
 * Each test adds fake processes through the fixture and calls update so the collector makes items.
 * It then writes figures straight into those items and reads the payloads back.
 */
#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Shared/DNMVersions.h"
#include "support/ProcessCollectorFixture.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <set>

using kvn::DNMVersions;
using kvn::ProcessStatCollectorItem;
using kvn::Value;
using kvn::test::FakeProc;
using kvn::test::FakeProcess;

namespace {

// Keys go into a set, so comparisons ignore dictionary order.
std::set<std::string> keysOf(const Value& dictionary)
{
    std::set<std::string> keys;
    for (const auto& [key, value] : dictionary.dictionaryValue()) keys.insert(key);
    return keys;
}

// Each entry's "key" is its pid as text. The list order is kept, so tests can check ranking.
std::vector<std::string> pidsOf(const Value& list)
{
    std::vector<std::string> pids;
    for (const auto& entry : list.arrayValue()) pids.push_back(entry["key"].stringValue());
    return pids;
}

class ProcessPayloadTest : public kvn::test::ProcessCollectorFixture {
protected:
    // The item is dereferenced without a check, so call this only for pids that were added before
    // an update.
    ProcessStatCollectorItem& item(int pid) { return *collector->processForPid(pid); }
};

}  // namespace

TEST_F(ProcessPayloadTest, EveryPayloadHasItsTypeAndListsEvenWithNoProcess)
{
    struct Case {
        Value payload;
        std::string type;
        std::set<std::string> keys;
    };
    // The timed variants share the type string of the payload they extend. The bool argument
    // varies to show that both modes give empty lists when there are no processes.
    const Case cases[] = {
        {collector->cpuProcesses(false), "1", {"type", "processes"}},
        {collector->memoryProcesses(false), "2", {"type", "processes", "processes-footprint"}},
        {collector->diskActivityProcesses(true), "4", {"type", "read", "write"}},
        {collector->networkProcesses(false), "8", {"type", "download", "upload"}},
        {collector->powerProcesses(true), "16", {"type", "processes"}},
        {collector->diskActivityProcesses2(false), "4", {"type", "read", "write"}},
        {collector->networkProcesses2(false), "8", {"type", "download", "upload"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(keysOf(c.payload), c.keys);
        EXPECT_EQ(c.payload["type"], Value(c.type));
        for (const auto& key : c.keys) {
            if (key == "type") continue;
            // Every list key is present as an empty array, never missing, when no process is
            // listed.
            EXPECT_TRUE(c.payload[key].isArray() && c.payload[key].count() == 0) << key;
        }
    }
}

TEST_F(ProcessPayloadTest, EntriesCarryTheirFiguresInTheirForms)
{
    add(7, 0, "seven");
    collector->update();
    ProcessStatCollectorItem& seven = item(7);
    seven.memory = 1048576.4;
    seven.memoryFootprint = 524288.6;
    seven.diskRead = 1.5;
    seven.diskWrite = 2.25;
    seven.diskReadTime = 1700000000.5;
    seven.networkDownload = 3;
    seven.networkUpload = 4;
    seven.powerScore = 7.126;

    // Text figures as printf writes them, whatever the locale.
    for (double cpu : {0.0, 0.004, 0.005, 12.345, 99.999, 250.0, 123456789.5}) {
        seven.cpu = cpu;
        char expected[64];
        // The expected text comes from the C library's own "%.2f", so rounding must match printf
        // exactly rather than any hand-written value.
        std::snprintf(expected, sizeof expected, "%.2f", cpu);
        Value list = collector->cpuProcesses(false)["processes"];
        ASSERT_EQ(list[0]["key"], Value("7"));
        EXPECT_EQ(list[0]["c"], Value(expected)) << cpu;
    }
    Value entry = collector->cpuProcesses(false)["processes"][0];
    EXPECT_EQ(keysOf(entry), (std::set<std::string>{"key", "name", "c"}));
    EXPECT_EQ(entry["name"], Value("seven"));

    Value memory = collector->memoryProcesses(false);
    // Memory figures are whole-number text: 1048576.4 becomes "1048576" and 524288.6 becomes
    // "524289".
    EXPECT_EQ(memory["processes"][0], Value::dictionary({{"key", "7"}, {"name", "seven"}, {"m", "1048576"}}));
    EXPECT_EQ(memory["processes-footprint"][0], Value::dictionary({{"key", "7"}, {"name", "seven"}, {"m", "524289"}}));

    Value disk = collector->diskActivityProcesses(false);
    Value diskEntry =
        Value::dictionary({{"key", "7"}, {"name", "seven"}, {"r", Value::real(1.5)}, {"w", Value::real(2.25)}});
    EXPECT_EQ(disk["read"][0], diskEntry);
    EXPECT_EQ(disk["write"][0], diskEntry);
    EXPECT_TRUE(disk["read"][0]["r"].isReal());

    Value network = collector->networkProcesses(false);
    EXPECT_EQ(network["upload"][0],
        Value::dictionary({{"key", "7"}, {"name", "seven"}, {"d", Value::real(3)}, {"u", Value::real(4)}}));

    Value power = collector->powerProcesses(false);
    // The power score is text with two decimals, so 7.126 becomes "7.13". The bundle is an empty
    // string for this process.
    EXPECT_EQ(power["processes"][0],
        Value::dictionary({{"key", "7"}, {"name", "seven"}, {"score", "7.13"}, {"bundle", ""}}));

    Value disk2 = collector->diskActivityProcesses2(false);
    // The timed variants carry `t`, the last-activity time, in place of the other direction's
    // figure.
    EXPECT_EQ(disk2["read"][0],
        Value::dictionary(
            {{"key", "7"}, {"name", "seven"}, {"r", Value::real(1.5)}, {"t", Value::real(1700000000.5)}}));
    EXPECT_EQ(keysOf(disk2["write"][0]), (std::set<std::string>{"key", "name", "w", "t"}));
    EXPECT_EQ(keysOf(collector->networkProcesses2(false)["download"][0]),
        (std::set<std::string>{"key", "name", "d", "t"}));
}

TEST_F(ProcessPayloadTest, ListsRunFromTheLargestAndStopAtTheirLimit)
{
    for (int pid = 1; pid <= 25; ++pid) add(pid, 0, "p" + std::to_string(pid));
    collector->update();
    // The value pid % 5 gives five processes each at 4, 3, 2, 1 and 0. The limit of 20 drops the
    // five zeros: pids 5, 10, 15, 20 and 25.
    for (int pid = 1; pid <= 25; ++pid) item(pid).cpu = pid % 5;  // ties in fives
    collector->setSharingProcessCPUCount(20);
    Value list = collector->cpuProcesses(false)["processes"];
    ASSERT_EQ(list.count(), 20u);
    // Largest first; equal figures keep the order they had (here: pid order).
    EXPECT_EQ(pidsOf(list), (std::vector<std::string>{"4", "9", "14", "19", "24", "3", "8", "13", "18", "23", "2", "7",
                                "12", "17", "22", "1", "6", "11", "16", "21"}));
    // The collector's own list keeps that order.
    EXPECT_EQ(collector->processes().front()->pid, 4);

    // A count of 0 and a count of INT_MAX both let all 25 through.
    collector->setSharingProcessCPUCount(0);
    EXPECT_EQ(collector->cpuProcesses(false)["processes"].count(), 25u);
    collector->setSharingProcessPowerCount(INT_MAX);
    EXPECT_EQ(collector->powerProcesses(false)["processes"].count(), 25u);
}

// Each kind of list keeps the length set for it: a length taken from another kind's setting is caught,
// as every kind here has a length of its own and more processes than any of them.
TEST_F(ProcessPayloadTest, EveryKindOfListHonoursItsOwnLength)
{
    for (int pid = 1; pid <= 25; ++pid) add(pid, 0, "p" + std::to_string(pid));
    collector->update();
    collector->setSharingProcessCPUCount(3);
    collector->setSharingProcessMemoryCount(4);
    collector->setSharingProcessDiskActivityCount(5);
    collector->setSharingProcessNetworkCount(6);
    collector->setSharingProcessPowerCount(7);
    // Memory is fetched once, so the footprint check reads the same payload as the memory case.
    const Value memory = collector->memoryProcesses(false);
    const struct {
        const char* what;
        Value list;
        std::size_t length;
    } cases[] = {
        {"cpu", collector->cpuProcesses(false)["processes"], 3},
        {"memory", memory["processes"], 4},
        {"disk read", collector->diskActivityProcesses(false)["read"], 5},
        {"disk write", collector->diskActivityProcesses(false)["write"], 5},
        {"disk read, timed", collector->diskActivityProcesses2(false)["read"], 5},
        {"disk write, timed", collector->diskActivityProcesses2(false)["write"], 5},
        {"download", collector->networkProcesses(false)["download"], 6},
        {"upload", collector->networkProcesses(false)["upload"], 6},
        {"download, timed", collector->networkProcesses2(false)["download"], 6},
        {"upload, timed", collector->networkProcesses2(false)["upload"], 6},
        {"power", collector->powerProcesses(false)["processes"], 7},
    };
    for (const auto& c : cases) EXPECT_EQ(c.list.count(), c.length) << c.what;
    // The footprint list, on systems that send one, is a memory list.
    const std::size_t footprint = memory["processes-footprint"].count();
    EXPECT_TRUE(footprint == 0 || footprint == 4) << footprint;
}

TEST_F(ProcessPayloadTest, WithoutTrafficTheMostRecentlyActiveComeFirst)
{
    for (int pid = 1; pid <= 4; ++pid) add(pid, 0, "p" + std::to_string(pid));
    collector->update();
    item(1).networkDownloadTime = 100;
    item(2).networkDownloadTime = 300;
    item(3).networkDownloadTime = 0;  // never had any
    item(4).networkDownloadTime = 200;
    // With no current download, the order is by last download time from newest down: 300, 200,
    // 100, then 0 last.
    EXPECT_EQ(pidsOf(collector->networkProcesses(false)["download"]), (std::vector<std::string>{"2", "4", "1", "3"}));
    // Current traffic ranks above any past traffic.
    item(3).networkDownload = 0.5;
    // Pid 3's 0.5 of current traffic puts it ahead of every time-ranked entry.
    EXPECT_EQ(pidsOf(collector->networkProcesses(false)["download"]), (std::vector<std::string>{"3", "2", "4", "1"}));

    item(1).diskWriteTime = 5;
    item(2).diskWriteTime = 9;
    // The same rule holds for disk writes: pid 2's time of 9 beats pid 1's time of 5.
    EXPECT_EQ(pidsOf(collector->diskActivityProcesses(false)["write"]).front(), "2");
}

TEST_F(ProcessPayloadTest, TheHierarchyListsRootsWithTheirWholeSubtree)
{
    add(1, 0, "init");
    add(10, 1, "app");
    add(11, 10, "helper");
    add(12, 11, "helper-helper");
    add(20, 1, "alone");
    collector->update();
    item(10).cpu = 1;
    item(11).cpu = 2;
    item(12).cpu = 4;
    item(20).cpu = 5;
    item(12).memory = 1000;

    Value tree = collector->cpuProcesses(true)["processes"];
    // Pid 1's children rank as roots. Pid 10 sums its subtree, 1 + 2 + 4 = 7.00, and pid 20 gives
    // 5.00. Pid 1 comes last, so its own figure leaves those subtrees out.
    EXPECT_EQ(pidsOf(tree), (std::vector<std::string>{"10", "20", "1"}));
    EXPECT_EQ(tree[0]["c"], Value("7.00"));
    EXPECT_EQ(tree[1]["c"], Value("5.00"));
    // Asking for the hierarchy sets this flag, and the flat request below clears it again.
    EXPECT_TRUE(collector->sharingUseHeirachy());
    // Pid 12's 1000 of memory rolls up into its root, pid 10.
    EXPECT_EQ(collector->memoryProcesses(true)["processes"][0],
        Value::dictionary({{"key", "10"}, {"name", "app"}, {"m", "1000"}}));

    Value flat = collector->cpuProcesses(false)["processes"];
    // Flat, each process ranks by its own figure: 5, 4, 2, 1, 0.
    EXPECT_EQ(pidsOf(flat), (std::vector<std::string>{"20", "12", "11", "10", "1"}));
    EXPECT_EQ(flat[3]["c"], Value("1.00"));
    EXPECT_FALSE(collector->sharingUseHeirachy());
}

TEST_F(ProcessPayloadTest, SystemsBeforeTheFootprintListSendItEmpty)
{
    add(1, 0, "init");
    collector->update();
    // The shared versions are saved and restored, so pretending to be an older system does not
    // leak into later tests.
    DNMVersions saved = DNMVersions::sharedVersions();
    DNMVersions::sharedVersions().setIsHighSierra(false);
    Value memory = collector->memoryProcesses(false);
    DNMVersions::sharedVersions() = saved;
    EXPECT_EQ(memory["processes"].count(), 1u);
    EXPECT_EQ(memory["processes-footprint"], Value::array());
}
