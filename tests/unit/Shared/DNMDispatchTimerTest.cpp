/*
 * Tests DNMDispatchTimer's repeating fires, its restart and cancel, and the performBlock helpers.
 * Most tests run on a ManualScheduler, where advance runs the due work in time order. One test
 * uses the real main queue and checks its timings within loose bounds.
 */
#include "Shared/DNMDispatchTimer.h"

#include <gtest/gtest.h>

#include <vector>

using kvn::DNMDispatchTimer;
using kvn::performBlock;
using kvn::performBlockAfterDelay;

namespace {

// Times come from sums of double intervals, so each one is compared within 1e-9.
void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "fire " << i;
}

TEST(DNMDispatchTimerTest, FiresEveryIntervalAndRestartInsideHandlerReplacesSchedule)
{
    kvn::dispatch::ManualScheduler clock;
    double t0 = clock.now();
    DNMDispatchTimer timer;
    std::vector<double> fires;

    // advance(6.0) runs the fire due at exactly 6.0, giving three fires.
    timer.startTimerWithInterval(2.0, [&] { fires.push_back(clock.now() - t0); });
    clock.advance(6.0);
    expectTimes(fires, {2.0, 4.0, 6.0});

    // Restarted with 0.6 s, whose handler restarts it at 2.0 s: one fire at 0.6, then every 2 s.
    fires.clear();
    t0 = clock.now();
    std::function<void()> regular = [&] { fires.push_back(clock.now() - t0); };
    timer.cancelTimer();
    // The handler cancels and restarts the timer from inside itself, so the new 2 s schedule
    // counts from 0.6: it fires at 2.6 and 4.6, and advancing to 4.7 stops before 6.6.
    timer.startTimerWithInterval(0.6, [&] {
        fires.push_back(clock.now() - t0);
        timer.cancelTimer();
        timer.startTimerWithInterval(2.0, regular);
    });
    clock.advance(4.7);
    expectTimes(fires, {0.6, 2.6, 4.6});
}

TEST(DNMDispatchTimerTest, CancelStopsQueuedFireAndIdleCancelDoesNothing)
{
    kvn::dispatch::ManualScheduler clock;
    DNMDispatchTimer timer;
    timer.cancelTimer();  // idle: nothing happens
    EXPECT_FALSE(timer.isRunning());

    int fired = 0;
    timer.startTimerWithInterval(2.0, [&] { ++fired; });
    // Something queued on the main queue at the same moment as the fire cancels the timer first.
    kvn::dispatch::mainQueue()->after(2.0 - 1e-9, [&] { timer.cancelTimer(); });
    clock.advance(10);
    EXPECT_EQ(fired, 0);
    // No pending work is left, so the cancel removed the queued fire too.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(DNMDispatchTimerTest, RealMainQueueRestartAtShorterInterval)
{
    DNMDispatchTimer timer;
    std::vector<double> fires;
    double t0 = kvn::dispatch::monotonicNow();
    timer.startTimerWithInterval(2.0, [&] { fires.push_back(-1); });
    // A second start without a cancel replaces the 2 s schedule; a -1 entry in fires would fail
    // the lower bounds below.
    timer.startTimerWithInterval(0.06, [&] { fires.push_back(kvn::dispatch::monotonicNow() - t0); });
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return fires.size() >= 2; }, 2.0));
    timer.cancelTimer();
    // 5 ms of slack below the interval, and up to 200 ms above it for a loaded machine.
    EXPECT_GE(fires[0], 0.06 - 0.005);
    EXPECT_LE(fires[0], 0.06 + 0.2);
    EXPECT_GE(fires[1], 0.12 - 0.005);
}

TEST(PerformBlockTest, RunsNowOrAfterDelayOnTheCallersQueue)
{
    kvn::dispatch::ManualScheduler clock;
    int now = 0, later = 0;
    performBlock([&] { ++now; });
    EXPECT_EQ(now, 1);
    performBlockAfterDelay([&] { ++later; }, 1.5);
    // 1.4 s is short of the 1.5 s delay; the next 0.1 s reaches it.
    clock.advance(1.4);
    EXPECT_EQ(later, 0);
    clock.advance(0.1);
    EXPECT_EQ(later, 1);
}

}  // namespace
