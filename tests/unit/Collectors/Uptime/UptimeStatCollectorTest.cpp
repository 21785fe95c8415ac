// The uptime collector and the uptime database, checked with the sqlite3 tool.
#include "Shared/Collectors/Uptime/UptimeStatCollectorMac.h"
#include "support/Command.h"
#include "support/MachineTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using kvn::HistoryDatabaseController;
using kvn::HistoryDatabaseItemRef;
using kvn::SQLiteConnection;
using kvn::UptimeStatCollectorMac;
using kvn::databaseItemWithPath;
using kvn::finishUptimeWrites;
using kvn::kUptimeMaxWaitingRows;
using kvn::kUptimeRetrySeconds;
using kvn::prepareUptimeDatabase;
using kvn::saveUptimeBootTime;
using kvn::saveUptimeShutdownTime;
using kvn::saveUptimeSleep;
using kvn::test::sqlite3Output;

namespace {

class UptimeTest : public ::testing::Test {
protected:
    ~UptimeTest() override
    {
        for (const std::string& p : {path, dir / "history.db", dir / "long.db"}) {
            HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(p);
        }
    }

    // The file as the sqlite3 tool reads it once the queued uptime writes are done.
    std::string written(const std::string& sql)
    {
        EXPECT_TRUE(finishUptimeWrites(databaseItemWithPath(path)));
        return sqlite3Output(path, sql);
    }

    kvn::test::TempDir dir;
    std::string path = dir / "Korvane 6/uptime.db";
};

TEST_F(UptimeTest, BootsShutdownsAndSleepsOfOneBoot)
{
    HistoryDatabaseItemRef db = databaseItemWithPath(path);
    prepareUptimeDatabase(db);
    EXPECT_EQ(written( ".schema"),
        "CREATE TABLE uptime (boot double NOT NULL DEFAULT 0, shutdown double NOT NULL DEFAULT 0);\n"
        "CREATE TABLE sleep (start double NOT NULL DEFAULT 0, end double NOT NULL DEFAULT 0);\n");

    saveUptimeBootTime(db, 1700000000);
    EXPECT_EQ(written( "select boot, shutdown from uptime"), "1700000000.0|0.0\n");

    // A restart within the same boot finds its row; preparing again touches nothing.
    prepareUptimeDatabase(db);
    saveUptimeBootTime(db, 1700000000);
    EXPECT_EQ(written( "select count(*) from uptime"), "1\n");

    // Two sleeps, then the shutdown: the row keeps the last time written.
    saveUptimeShutdownTime(db, 1700000000, 1700000100.25);
    saveUptimeSleep(db, 1700000100.25, 1700000200.5);
    saveUptimeShutdownTime(db, 1700000000, 1700000300);
    saveUptimeSleep(db, 1700000300, 1700000400);
    saveUptimeShutdownTime(db, 1700000000, 1700000500.75);
    EXPECT_EQ(written( "select boot, shutdown from uptime"), "1700000000.0|1700000500.75\n");
    EXPECT_EQ(written( "select start, end from sleep order by rowid"),
        "1700000100.25|1700000200.5\n1700000300.0|1700000400.0\n");

    // A boot time that could not be read writes nothing; a shutdown without its row changes nothing.
    saveUptimeBootTime(db, 0);
    saveUptimeShutdownTime(db, 0, 1700000600);
    saveUptimeShutdownTime(db, -1, 1700000600);
    saveUptimeShutdownTime(db, 1600000000, 1700000600);
    EXPECT_EQ(written( "select boot, shutdown from uptime"), "1700000000.0|1700000500.75\n");

    // A later boot gets its own row.
    saveUptimeBootTime(db, 1700100000);
    EXPECT_EQ(written( "select count(*) from uptime"), "2\n");
    EXPECT_EQ(written( "PRAGMA integrity_check"), "ok\n");

    // Nothing happens without a database.
    prepareUptimeDatabase(nullptr);
    saveUptimeBootTime(nullptr, 1);
    saveUptimeSleep(nullptr, 1, 2);
}

TEST_F(UptimeTest, ExistingTablesStayAsTheyAre)
{
    kvn::test::runCommand("mkdir -p " + kvn::test::shellQuote(dir / "Korvane 6"));
    sqlite3Output(path, "create table uptime (boot double, shutdown double, note text); insert into uptime values (5, 6, 'x')");
    prepareUptimeDatabase(databaseItemWithPath(path));
    EXPECT_EQ(written( ".schema"),
        "CREATE TABLE uptime (boot double, shutdown double, note text);\n"
        "CREATE TABLE sleep (start double NOT NULL DEFAULT 0, end double NOT NULL DEFAULT 0);\n");
    EXPECT_EQ(written( "select * from uptime"), "5.0|6.0|x\n");
}

TEST_F(UptimeTest, RowsWaitInOrderWhileAnotherConnectionHoldsTheFileAndLandOnceItLetsGo)
{
    kvn::testing::LogCapture log;
    kvn::dispatch::ManualScheduler scheduler;
    HistoryDatabaseItemRef db = databaseItemWithPath(path);
    db->queryDatabase([](SQLiteConnection& c) { c.setBusyTimeout(100); });
    prepareUptimeDatabase(db);
    saveUptimeBootTime(db, 1700000000);
    scheduler.runPending();

    SQLiteConnection holder(path);
    ASSERT_TRUE(holder.open());
    ASSERT_TRUE(holder.beginExclusiveTransaction());
    // A sleep and a wake while the file is held: the calls return at once, their rows wait.
    saveUptimeShutdownTime(db, 1700000000, 1700000100.5);
    saveUptimeSleep(db, 1700000100.5, 1700000200.25);
    saveUptimeShutdownTime(db, 1700000000, 1700000300);  // only the newest shutdown time counts
    scheduler.advance(kUptimeRetrySeconds * 3);
    EXPECT_EQ(log.count("is locked by another process"), 2u) << "one line for each waiting row";
    EXPECT_FALSE(finishUptimeWrites(db));
    EXPECT_EQ(log.count("uptime rows are not written"), 1u);

    // Sleeps beyond the rows kept drop the oldest ones.
    for (std::size_t n = 0; n < kUptimeMaxWaitingRows + 2; ++n) saveUptimeSleep(db, 1700001000.0 + n, 1700001000.5 + n);
    scheduler.runPending();
    EXPECT_EQ(log.count("is dropped"), 3u + 1) << "the three oldest and the wake's row";

    // The lock goes: the next try writes every waiting row, in order, in one transaction.
    ASSERT_TRUE(holder.commit());
    scheduler.advance(kUptimeRetrySeconds);
    EXPECT_EQ(sqlite3Output(path, "select boot, shutdown from uptime"), "1700000000.0|1700000300.0\n");
    EXPECT_EQ(sqlite3Output(path, "select count(*), min(start), max(end) from sleep"),
        std::to_string(kUptimeMaxWaitingRows - 1) + "|1700001003.0|" + std::to_string(1700001000 + kUptimeMaxWaitingRows + 1) + ".5\n");
    EXPECT_EQ(log.count("is locked by another process"), 2u + kUptimeMaxWaitingRows + 2);
    EXPECT_TRUE(finishUptimeWrites(db));
}

TEST_F(UptimeTest, TheCollectorReadsTheBootTimeOnce)
{
    UptimeStatCollectorMac collector([] { return std::int64_t{1700000000}; });
    EXPECT_EQ(collector.boottime(), 1700000000.0);
    EXPECT_EQ(collector.uptime(), -1);
    EXPECT_TRUE(collector.config()["xmlNoSamples"].boolValue());
    EXPECT_EQ(collector.newItemWithKey("x"), nullptr);

    UptimeStatCollectorMac failing([] { return std::int64_t{-1}; });
    EXPECT_EQ(failing.boottime(), 0);
}

TEST_F(UptimeTest, TheCollectorsOwnBoottimesTable)
{
    UptimeStatCollectorMac collector([] { return std::int64_t{1700000000}; });
    // Without history paths there is nothing to prepare or add to.
    EXPECT_FALSE(collector.prepareDatabase(false));
    EXPECT_TRUE(collector.prepareDatabase(true));
    collector.addToDatabase();

    collector.setDbpath(dir / "history.db");
    collector.setDbpathLong(dir / "long.db");
    EXPECT_TRUE(collector.prepareDatabase(false));
    EXPECT_FALSE(collector.prepareDatabase(false));  // the tables exist now
    collector.addToDatabase();
    collector.addToDatabase();
    for (const char* name : {"history.db", "long.db"}) {
        EXPECT_EQ(sqlite3Output(dir / name, ".schema"), "CREATE TABLE boottimes (time double NOT NULL);\n");
        EXPECT_EQ(sqlite3Output(dir / name, "select time from boottimes"), "1700000000.0\n");
    }
}

}  // namespace
