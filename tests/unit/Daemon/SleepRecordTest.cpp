#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/System/Paths.h"
#include "Shared/Collectors/Uptime/UptimeStatCollectorMac.h"
#include "Targets/Daemon/KorvaneDaemon.h"
#include "support/Command.h"

#include <gtest/gtest.h>

#include <cstdlib>

using kvn::daemon::KorvaneDaemon;
using kvn::kUptimeDatabasePath;

using namespace kvn;

namespace {

double wallClock = 1800000000;

double readWallClock()
{
    return wallClock;
}

std::string sleepRows()
{
    return test::sqlite3Output(rootPath(kUptimeDatabasePath), "select start, end from sleep order by rowid");
}

// The daemon's sleep and wake handlers on a wall clock the test sets: a wake that the clock puts
// before its sleep writes no row, and a wake without a sleep writes none either.
void recordSleeps()
{
    dispatch::ManualScheduler scheduler;  // the daemon's timers wait for it
    setCurrentTimeSourceForTesting(readWallClock);
    KorvaneDaemon& daemon = KorvaneDaemon::sharedDaemon();

    daemon.powerManagerWillSleep();
    EXPECT_EQ(daemon.sleepTime(), 1800000000);
    wallClock -= 100;  // stepped back while asleep
    daemon.powerManagerDidWake();
    EXPECT_EQ(daemon.sleepTime(), 0);
    EXPECT_EQ(sleepRows(), "");

    wallClock = 1800000500;
    daemon.powerManagerWillSleep();
    wallClock += 60.5;
    daemon.powerManagerDidWake();
    daemon.powerManagerDidWake();  // a repeated wake
    EXPECT_EQ(sleepRows(), "1800000500.0|1800000560.5\n");
    setCurrentTimeSourceForTesting(nullptr);
}

}  // namespace

// The daemon is the process's shared one, so the test runs in a fresh copy of the test program.
TEST(DaemonSleepRecord, AWakeThatTheClockPutsBeforeItsSleepWritesNoRow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            recordSleeps();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
