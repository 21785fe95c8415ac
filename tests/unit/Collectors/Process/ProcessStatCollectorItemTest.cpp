#include "Shared/Collectors/Process/ProcessStatCollectorItem.h"

#include "Platform/Dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kvn::PowerScoreHistory;
using kvn::ProcessStatCollectorItem;

namespace {

// Drives one item through passes as the collector does: the pass's clocks, then the updates.
class ItemPasses {
public:
    explicit ItemPasses(double tbfrequency = 100) { item.tbfrequency = tbfrequency; }

    void pass(double clock, std::uint64_t cpuTicks, std::uint64_t read = 0, std::uint64_t written = 0,
        std::uint64_t wakeups = 0)
    {
        item.updateTime = 1700000000 + clock;
        item.updateClock = clock;
        item.exists = true;
        kvn::ProcessRusage usage;
        usage.userTime = cpuTicks;
        usage.hasDiskIO = true;
        usage.diskBytesRead = read;
        usage.diskBytesWritten = written;
        usage.hasIdleWakeups = true;
        usage.idleWakeups = wakeups;
        item.updateCPUWithRusage(usage);
        item.updateIOWithRusage(usage);
        item.updatePowerWithRusage(usage);
        item.updateTimePrevious = item.updateTime;
        item.sequence += 1;
    }

    ProcessStatCollectorItem item;
};

bool finiteAndNotNegative(double v)
{
    return std::isfinite(v) && v >= 0;
}

}  // namespace

TEST(ProcessItemSampling, FirstPassTakesBaselinesOnly)
{
    ItemPasses p;
    p.pass(1000, 5000, 1 << 20, 1 << 20, 900);
    EXPECT_EQ(p.item.cpu, 0);
    EXPECT_EQ(p.item.diskRead, 0);
    EXPECT_EQ(p.item.diskWrite, 0);
    EXPECT_EQ(p.item.power, 0);
    EXPECT_EQ(p.item.powerScore, 0);
    EXPECT_EQ(p.item.sequence, 1);
}

TEST(ProcessItemSampling, OneSecondOfCPUInTwoSecondsIsFiftyPercentAtAnyTickRate)
{
    for (double frequency : {100.0, 24000000.0, 1000000000.0}) {
        SCOPED_TRACE(frequency);
        ItemPasses p(frequency);
        p.pass(10, 0);
        p.pass(12, static_cast<std::uint64_t>(frequency));
        EXPECT_DOUBLE_EQ(p.item.cpu, 50);
        // Two busy cores over two seconds read 200.
        p.pass(14, static_cast<std::uint64_t>(frequency * 5));
        EXPECT_DOUBLE_EQ(p.item.cpu, 200);
    }
}

TEST(ProcessItemSampling, PassesMillisecondsApartKeepTheFigureAndMeasureAcrossBoth)
{
    // 100 ticks a second: one tick in 3 ms would read 333 %.
    ItemPasses p(100);
    p.pass(10, 0);
    p.pass(12, 100);
    EXPECT_DOUBLE_EQ(p.item.cpu, 50);
    p.pass(12.003, 101);
    EXPECT_DOUBLE_EQ(p.item.cpu, 50);
    // The next pass measures from the last measured one: 101 ticks over 2 s.
    p.pass(14, 201);
    EXPECT_DOUBLE_EQ(p.item.cpu, 50.5);
    EXPECT_TRUE(finiteAndNotNegative(p.item.power));
}

TEST(ProcessItemSampling, PassesInABurstKeepTheEnergyWindowAndFigure)
{
    // A process at 90 % of a core, 100 ticks a second; six start requests 80 ms apart run a pass each.
    ItemPasses p(100);
    p.pass(100, 0);
    p.pass(102, 180);
    EXPECT_DOUBLE_EQ(p.item.power, 90);
    double clock = 102;
    std::uint64_t ticks = 180;
    for (int i = 0; i < 6; ++i) {
        clock += 0.08;
        ticks += 7;  // 90 % of 80 ms, in whole ticks
        p.pass(clock, ticks);
        if (clock - 102 < ProcessStatCollectorItem::kMinimumCPUWindow) {
            EXPECT_DOUBLE_EQ(p.item.cpu, 90);
            EXPECT_DOUBLE_EQ(p.item.power, 90);
        }
        EXPECT_LT(p.item.power, 100) << "pass " << i;
        EXPECT_LT(p.item.powerScore, 100) << "pass " << i;
    }
    // The half-minute average never saw a figure of the burst above what the process used.
    for (std::size_t i = 0; i < ProcessStatCollectorItem::kPowerAverageEntries; ++i) {
        const PowerScoreHistory& entry = p.item.powerHistoryAt(i);
        if (entry.empty == 0) {
            EXPECT_LT(entry.score, 100) << i;
        }
    }
}

TEST(ProcessItemSampling, EnergyCountsWakeupsAndAveragesTheNonTrivialFigures)
{
    ItemPasses p;
    p.pass(100, 0, 0, 0, 0);
    p.pass(102, 0, 0, 0, 10);  // 10 wake-ups in 2 s: 0.25, too small to count
    EXPECT_DOUBLE_EQ(p.item.power, 0.25);
    EXPECT_EQ(p.item.powerScore, 0);
    p.pass(104, 0, 0, 0, 110);  // 100 wake-ups: 2.5
    EXPECT_DOUBLE_EQ(p.item.power, 2.5);
    EXPECT_DOUBLE_EQ(p.item.powerScore, 2.5);
    p.pass(106, 100, 0, 0, 110);  // 1 s of CPU in 2 s: 50
    EXPECT_DOUBLE_EQ(p.item.power, 50);
    EXPECT_DOUBLE_EQ(p.item.powerScore, (2.5 + 50) / 2);
    // Figures older than 31 s leave the average.
    p.pass(137.5, 100, 0, 0, 110 + 6300);  // 6300 wake-ups in 31.5 s: 10
    EXPECT_DOUBLE_EQ(p.item.power, 10);
    EXPECT_DOUBLE_EQ(p.item.powerScore, 10);
}

TEST(ProcessItemSampling, EnergyAverageReadsAtMostThirtyPasses)
{
    ItemPasses p;
    std::uint64_t ticks = 0;
    p.pass(0, ticks);
    // 30 passes half a second apart, each busy all the time (100), then one busy half the time.
    for (int i = 1; i <= 30; ++i) p.pass(i * 0.5, ticks += 50);
    EXPECT_DOUBLE_EQ(p.item.powerScore, 100);
    p.pass(15.5, ticks += 25);  // 50
    EXPECT_DOUBLE_EQ(p.item.powerScore, (29 * 100 + 50) / 30.0);
}

TEST(ProcessItemSampling, DiskRatesFromTheSecondPass)
{
    ItemPasses p;
    p.pass(50, 0, 1 << 30, 0);  // whatever the process did before it was first seen gives no rate
    EXPECT_EQ(p.item.diskRead, 0);
    p.pass(52, 0, 1 << 30, 8192);  // the first writes of a process that had written nothing count
    EXPECT_DOUBLE_EQ(p.item.diskWrite, 4096);
    EXPECT_DOUBLE_EQ(p.item.diskWriteTime, 1700000052);
    EXPECT_EQ(p.item.diskRead, 0);
    EXPECT_EQ(p.item.diskReadTime, 0);
    p.pass(54, 0, (1 << 30) + 1000, 8192);
    EXPECT_DOUBLE_EQ(p.item.diskRead, 500);
    EXPECT_EQ(p.item.diskWrite, 0);
    EXPECT_DOUBLE_EQ(p.item.diskWriteTime, 1700000052);  // the last time with writes
    EXPECT_DOUBLE_EQ(p.item.diskReadTime, 1700000054);

    // Counters that cannot be read leave the figures; the next reading measures across the gap.
    p.item.updateClock = 56;
    kvn::ProcessRusage unreadable;
    p.item.updateIOWithRusage(unreadable);
    EXPECT_DOUBLE_EQ(p.item.diskRead, 500);
    p.pass(58, 0, (1 << 30) + 1000 + 4000, 8192);
    EXPECT_DOUBLE_EQ(p.item.diskRead, 1000);
}

TEST(ProcessItemSampling, CountersThatGoBackOrClocksThatStandStillGiveNoNegativeOrEndlessFigure)
{
    ItemPasses p;
    p.pass(10, 1000, 1 << 30, 1 << 30, 5000);
    p.pass(12, 1100, 1 << 30, 1 << 30, 5000);
    p.pass(14, 10, 100, 100, 3);  // every counter smaller than before
    for (double v : {p.item.cpu, p.item.diskRead, p.item.diskWrite, p.item.power, p.item.powerScore}) {
        EXPECT_TRUE(finiteAndNotNegative(v));
    }
    EXPECT_EQ(p.item.cpu, 0);
    EXPECT_EQ(p.item.power, 0);
    EXPECT_EQ(p.item.diskRead, 0);

    // The same clock twice: CPU over one second, energy 0, disk rates kept.
    p.pass(16, 110);
    double diskRead = p.item.diskRead;
    p.pass(16, 210);
    EXPECT_DOUBLE_EQ(p.item.cpu, 100);
    EXPECT_EQ(p.item.power, 0);
    EXPECT_EQ(p.item.diskRead, diskRead);

    // Counters at their very ends.
    ItemPasses huge;
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    huge.pass(1, top, top, top, top);
    huge.pass(3, top, top, top, top);
    kvn::ProcessRusage both;
    both.userTime = top;
    both.systemTime = top;
    huge.item.updateCPUWithRusage(both);
    for (double v : {huge.item.cpu, huge.item.diskRead, huge.item.power, huge.item.powerScore}) {
        EXPECT_TRUE(finiteAndNotNegative(v));
    }
}

TEST(ProcessItemSampling, MemoryIsZeroWhenItCannotBeRead)
{
    ProcessStatCollectorItem item;
    kvn::ProcessMemoryInfo info{4096 * 10, 4096 * 3};
    item.updateMemoryWithTaskInfo(&info);
    EXPECT_EQ(item.memory, 40960);
    EXPECT_EQ(item.memoryFootprint, 12288);
    item.updateMemoryWithTaskInfo(nullptr);
    EXPECT_EQ(item.memory, 0);
    EXPECT_EQ(item.memoryFootprint, 0);
}

TEST(ProcessItemSampling, TheEnergyHistoryKeepsWhatTheAverageReadsAndTheItemStaysSmall)
{
    ItemPasses p;
    for (int i = 0; i < 305; ++i) p.pass(i, static_cast<std::uint64_t>(i) * 100);
    constexpr std::size_t last = ProcessStatCollectorItem::kPowerAverageEntries - 1;
    EXPECT_EQ(p.item.powerHistoryAt(0).empty, 0);
    EXPECT_DOUBLE_EQ(p.item.powerHistoryAt(0).time, 304);
    EXPECT_DOUBLE_EQ(p.item.powerHistoryAt(last).time, 304 - static_cast<double>(last));
    EXPECT_DOUBLE_EQ(p.item.powerScore, 100);
    // Thousands of processes are kept at once.
    EXPECT_LE(sizeof(ProcessStatCollectorItem), 2048u);
}

TEST(ProcessItemSampling, FiguresMeasuredAgainAfterAGapStartFromNewBaselines)
{
    ItemPasses p;
    p.pass(100, 0, 1000, 1000, 0);
    p.pass(102, 100, 3000, 1000, 100);  // 1 s of CPU and 100 wake-ups in 2 s
    EXPECT_DOUBLE_EQ(p.item.diskRead, 1000);
    EXPECT_DOUBLE_EQ(p.item.power, 52.5);
    EXPECT_GT(p.item.powerScore, 50);

    // Disk and energy went unmeasured for a minute while their counters ran on; the first pass that
    // measures them again takes baselines, and the next measures from there.
    p.item.restartDiskBaseline();
    p.item.restartPowerBaseline();
    p.pass(162, 200, 900000, 1000, 5000);
    EXPECT_EQ(p.item.diskRead, 0);
    EXPECT_EQ(p.item.power, 0);
    EXPECT_EQ(p.item.powerScore, 0);
    p.pass(164, 300, 902000, 1000, 5100);
    EXPECT_DOUBLE_EQ(p.item.diskRead, 1000);
    EXPECT_DOUBLE_EQ(p.item.power, 52.5);
    EXPECT_DOUBLE_EQ(p.item.powerScore, 52.5);
}

TEST(ProcessItemSampling, PacketBytesBecomeRatesFromTheSecondBatch)
{
    kvn::dispatch::ManualScheduler scheduler;
    scheduler.advance(100);
    ProcessStatCollectorItem item;
    item.networkDownload = 5000;
    item.networkUpload = 1000;
    item.updatePCapBandwidth();  // the first batch is dropped
    EXPECT_EQ(item.networkDownload, 0);
    EXPECT_EQ(item.networkUpload, 0);

    scheduler.advance(2);
    item.networkDownload = 5000;
    item.networkUpload = 1000;
    item.updatePCapBandwidth();
    EXPECT_DOUBLE_EQ(item.networkDownload, 2500);
    EXPECT_DOUBLE_EQ(item.networkUpload, 500);

    item.networkDownload = 5000;  // no time since the previous batch
    item.updatePCapBandwidth();
    EXPECT_EQ(item.networkDownload, 0);
}

TEST(ProcessItemTree, WalksAndTotalsDeepTrees)
{
    constexpr int kDepth = 1000;
    std::vector<std::unique_ptr<ProcessStatCollectorItem>> chain;
    for (int i = 0; i < kDepth; ++i) {
        chain.push_back(std::make_unique<ProcessStatCollectorItem>());
        chain.back()->pid = i + 1;
        chain.back()->cpu = 1;
        if (i > 0) chain[i - 1]->children.push_back(chain.back().get());
    }
    EXPECT_EQ(chain[0]->processCount(), kDepth - 1);
    EXPECT_EQ(chain[0]->processForPid(kDepth), chain.back().get());
    EXPECT_EQ(chain[0]->processForPid(kDepth + 1), nullptr);
    EXPECT_DOUBLE_EQ(chain[0]->totalCPUUsage(true), kDepth);
    EXPECT_DOUBLE_EQ(chain[0]->totalCPUUsage(false), 1);
    chain.back()->exists = true;
    chain[0]->invalidateProcesses();
    EXPECT_FALSE(chain.back()->exists);
}
