// The uptime collector and the uptime database, checked with the sqlite3 tool.
#include "Shared/Collectors/Uptime/UptimeStatCollectorMac.h"
#include "support/Command.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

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

    kvn::test::TempDir dir;
    std::string path = dir / "Korvane 6/uptime.db";
};

TEST_F(UptimeTest, BootsShutdownsAndSleepsOfOneBoot)
{
    HistoryDatabaseItemRef db = databaseItemWithPath(path);
    prepareUptimeDatabase(db);
    EXPECT_EQ(sqlite3Output(path, ".schema"),
        "CREATE TABLE uptime (boot double NOT NULL DEFAULT 0, shutdown double NOT NULL DEFAULT 0);\n"
        "CREATE TABLE sleep (start double NOT NULL DEFAULT 0, end double NOT NULL DEFAULT 0);\n");

    saveUptimeBootTime(db, 1700000000);
    EXPECT_EQ(sqlite3Output(path, "select boot, shutdown from uptime"), "1700000000.0|0.0\n");

    // A restart within the same boot finds its row; preparing again touches nothing.
    prepareUptimeDatabase(db);
    saveUptimeBootTime(db, 1700000000);
    EXPECT_EQ(sqlite3Output(path, "select count(*) from uptime"), "1\n");

    // Two sleeps, then the shutdown: the row keeps the last time written.
    saveUptimeShutdownTime(db, 1700000000, 1700000100.25);
    saveUptimeSleep(db, 1700000100.25, 1700000200.5);
    saveUptimeShutdownTime(db, 1700000000, 1700000300);
    saveUptimeSleep(db, 1700000300, 1700000400);
    saveUptimeShutdownTime(db, 1700000000, 1700000500.75);
    EXPECT_EQ(sqlite3Output(path, "select boot, shutdown from uptime"), "1700000000.0|1700000500.75\n");
    EXPECT_EQ(sqlite3Output(path, "select start, end from sleep order by rowid"),
        "1700000100.25|1700000200.5\n1700000300.0|1700000400.0\n");

    // A boot time that could not be read writes nothing; a shutdown without its row changes nothing.
    saveUptimeBootTime(db, 0);
    saveUptimeShutdownTime(db, 0, 1700000600);
    saveUptimeShutdownTime(db, -1, 1700000600);
    saveUptimeShutdownTime(db, 1600000000, 1700000600);
    EXPECT_EQ(sqlite3Output(path, "select boot, shutdown from uptime"), "1700000000.0|1700000500.75\n");

    // A later boot gets its own row.
    saveUptimeBootTime(db, 1700100000);
    EXPECT_EQ(sqlite3Output(path, "select count(*) from uptime"), "2\n");
    EXPECT_EQ(sqlite3Output(path, "PRAGMA integrity_check"), "ok\n");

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
    EXPECT_EQ(sqlite3Output(path, ".schema"),
        "CREATE TABLE uptime (boot double, shutdown double, note text);\n"
        "CREATE TABLE sleep (start double NOT NULL DEFAULT 0, end double NOT NULL DEFAULT 0);\n");
    EXPECT_EQ(sqlite3Output(path, "select * from uptime"), "5.0|6.0|x\n");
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
