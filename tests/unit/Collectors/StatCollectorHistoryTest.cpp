/*
 * Tests how a collector keeps history across its time ranges: table names per range and prefix,
 * store sizes, the first step and five-minute start of a range, catch-up after a pause, averaged
 * item rows, trimming, reloading rows from SQLite, the one-second sampling loop, threshold
 * windows, history requests and the selection key. Fixtures replace the current time source,
 * either with a global they set directly or with a ManualScheduler plus an offset, and restore the
 * real source in TearDown. Database writes go through a queue, so each read first runs that queue
 * (runDatabaseQueue or runPending) before querying.
 */
#include "Shared/Collectors/StatCollector.h"

#include "Shared/Collectors/Sensors/SensorStatCollectorItem.h"
#include "Shared/Collectors/Sensors/SensorsStatCollector.h"
#include "Shared/Collectors/Uptime/UptimeStatCollector.h"
#include "Shared/Database/HistoryDatabaseItem.h"
#include "support/TempDir.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>

using kvn::HistoryDatabaseController;
using kvn::HistoryDatabaseItemRef;
using kvn::NSInt;
using kvn::SQLiteConnection;
using kvn::SensorStatCollectorItem;
using kvn::SensorsStatCollector;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::StatCollectorItem;
using kvn::StatCollectorItemRef;
using kvn::ThresholdSide;
using kvn::UptimeStatCollector;
using kvn::Value;
using kvn::databaseItemWithPath;
using kvn::kHistoryRangeCount;

namespace {

// Wall-clock time the tests set.
double fakeNow = 0;
// Installed as the time source in SetUp, so every time the collector reads is whatever the test
// last put in fakeNow.
double fakeTime()
{
    return fakeNow;
}

// A collector with sensor items and the sensor history configuration, writing to its own file.
class HistoryTest : public ::testing::Test {
protected:
    // Order matters: the fake clock is installed before the collector exists, history stores are
    // loaded before the database is prepared, and the tables of every range from 1 to
    // kHistoryRangeCount exist before any item is added. F0Ac gets type 2 and TC0P type 0.
    void SetUp() override
    {
        fakeNow = 1'700'000'000;
        kvn::setCurrentTimeSourceForTesting(&fakeTime);
        collector = std::make_shared<SensorsStatCollector>();
        collector->setDbpath(folder.file("history.db"));
        collector->loadHistoryStorages();
        collector->prepareDatabase(false);
        database()->queryDatabase([this](SQLiteConnection& db) {
            for (std::int64_t range = 1; range <= kHistoryRangeCount; ++range) collector->checkIfTablesExist(range, db, false);
        });
        for (const char* key : {"TC0P", "F0Ac"}) {
            auto item = std::dynamic_pointer_cast<SensorStatCollectorItem>(collector->newItemWithKey(key));
            item->setType(std::string_view(key) == "F0Ac" ? 2 : 0);
        }
    }
    void TearDown() override
    {
        // Closing by path lets the next test open a fresh file; clearing the time source keeps the
        // fake clock from reaching other tests.
        HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(collector->dbpath());
        kvn::setCurrentTimeSourceForTesting(nullptr);
    }

    HistoryDatabaseItemRef database() { return databaseItemWithPath(collector->dbpath()); }
    // Runs the collector's queued database work first, so rows written by earlier calls are
    // visible to the query.
    std::vector<Value> rows(const std::string& sql)
    {
        collector->runDatabaseQueue();
        std::vector<Value> result;
        database()->queryDatabase([&](SQLiteConnection& db) { result = db.executeQuery(sql); });
        return result;
    }
    // The table string may carry a WHERE clause after the name, since it is appended to the query
    // as is.
    std::int64_t count(const std::string& table) { return rows("SELECT count(*) AS n FROM " + table)[0]["n"].integerValue(); }

    kvn::test::TempDir folder;
    std::shared_ptr<SensorsStatCollector> collector;
};

// Range indexes 1 to 7 take the prefixes hour_ to year_, 8 takes none, and 0, 9 and -1 have no
// table. Storage type 2 gives an id table and an item table, type 1 only the sample table, and a
// prefix with a space and a semicolon gives no names.
TEST(HistoryTableNames, FollowTheRangePrefixTheCollectorsPrefixAndItsStorageType)
{
    struct Case {
        const char* prefix;
        std::int64_t storageType;
        std::int64_t index;
        std::optional<std::string> samples;
        std::optional<std::string> items;
    };
    const Case cases[] = {
        {"network", 2, 1, "hour_networkidhistory", "hour_networkhistory"},
        {"network", 2, 7, "year_networkidhistory", "year_networkhistory"},
        {"network", 2, 8, "networkidhistory", "networkhistory"},
        {"network", 2, 0, std::nullopt, std::nullopt},
        {"network", 2, 9, std::nullopt, std::nullopt},
        {"network", 2, -1, std::nullopt, std::nullopt},
        {"battery", 1, 2, "day_batteryhistory", std::nullopt},
        {"bad name; drop", 2, 1, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto collector = std::make_shared<StatCollector>();
        collector->setDbTablePrefix(c.prefix);
        collector->setStorageType(c.storageType);
        EXPECT_EQ(collector->tableAtIndex(c.index), c.samples) << c.prefix << " " << c.index;
        EXPECT_EQ(collector->itemTableAtIndex(c.index), c.items) << c.prefix << " " << c.index;
    }
    EXPECT_EQ(std::make_shared<UptimeStatCollector>()->tableAtIndex(1), std::nullopt);
}

// Before loadHistoryStorages an item has only the live store; after it, the item made earlier and
// the one made later get the same sizes, so loading resizes existing items too.
TEST(HistoryStores, LoggingSizesEachStoreForTheWidestRangeAveragingIt)
{
    auto collector = std::make_shared<SensorsStatCollector>();
    auto before = collector->newItemWithKey("A");
    EXPECT_EQ(before->sampleIndex(1).maximumSamples, 0);  // only the live store until then
    collector->loadHistoryStorages();
    auto after = collector->newItemWithKey("B");
    for (const auto& item : {before, after}) {
        EXPECT_EQ(item->sampleIndex(0).maximumSamples, 6);
        EXPECT_EQ(item->sampleIndex(1).maximumSamples, 168);
        EXPECT_EQ(item->sampleIndex(2).maximumSamples, 365);
        EXPECT_EQ(item->sampleIndex(5).maximumSamples, 1);
    }
    EXPECT_EQ(collector->sampleIndex(2).maximumSamples, 365);
    EXPECT_EQ(collector->sampleIndex(0).sampleID, 1.0);  // the running number survives
}

// Trace: at 1'700'000'000.25 the range time rounds up to 1'700'000'001 and the next time lies one
// 6 s step later at 1'700'000'007, and an empty row with sample 0 is written.
TEST_F(HistoryTest, StartingARangeWritesAnEmptySampleAndTheLongTermRangeStartsOnFiveMinutes)
{
    fakeNow = 1'700'000'000.25;
    collector->checkNextTimeAtIndex(1);
    EXPECT_EQ(collector->sampleIndex(1).nextTime, 1'700'000'007.0);
    EXPECT_EQ(collector->sampleIndex(1).time, 1'700'000'001.0);
    const auto written = rows("SELECT * FROM hour_sensoridhistory");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["sample"].doubleValue(), 0);
    EXPECT_EQ(written[0]["empty"].integerValue(), 1);

    // 12:03:30 and 12:04:30 of a day: the next five minutes, or the ones after when that is less
    // than a minute away.
    const double noon = 1'700'006'400;  // a multiple of 300
    // Trace: noon + 210 is 90 s before noon + 300, so that is next; noon + 270 is only 30 s before
    // it, so the step after, noon + 600, is taken.
    for (auto [now, next] : {std::pair{noon + 210, noon + 300}, std::pair{noon + 270, noon + 600}}) {
        auto longTerm = std::make_shared<SensorsStatCollector>();
        fakeNow = now;
        longTerm->checkNextTimeAtIndex(8);
        EXPECT_EQ(longTerm->sampleIndex(8).nextTime, next);
    }
}

// Hour steps are 6 s apart; setting the clock to nextTime + (pause - 1) * 6 + 0.5 makes exactly
// pause steps due. The id always advances by the whole pause, but at most 602 rows are written,
// and the time stays on the 6 s grid from the start.
TEST_F(HistoryTest, CatchingUpWritesTheLastStepsOnlyAndCountsTheRestPast)
{
    collector->checkNextTimeAtIndex(1);
    const double start = collector->sampleIndex(1).time;
    struct Case {
        double pause;  // in intervals
        std::int64_t rows;
    };
    // A pause of 1000 steps writes the last 602; ten years of steps cost no more.
    for (const Case& c : {Case{1000, 602}, Case{10.0 * 365 * 86400 / 6, 602}, Case{3, 3}}) {
        const double from = collector->sampleIndex(1).sampleID;
        const double nextTime = collector->sampleIndex(1).nextTime;
        // Each case starts from an empty table, so the count shows only the rows that case wrote.
        database()->queryDatabase([](SQLiteConnection& db) { db.executeUpdate("DELETE FROM hour_sensoridhistory"); });
        fakeNow = nextTime + (c.pause - 1) * 6 + 0.5;
        collector->fillGapsAtIndex(1);
        EXPECT_EQ(collector->sampleIndex(1).sampleID - from, c.pause) << c.pause;
        EXPECT_EQ(count("hour_sensoridhistory"), c.rows) << c.pause;
        EXPECT_GE(collector->sampleIndex(1).nextTime, fakeNow);
        EXPECT_EQ(std::fmod(collector->sampleIndex(1).time - start, 6.0), 0.0);
    }
    const auto newest = rows("SELECT sample, time FROM hour_sensoridhistory ORDER BY sample DESC LIMIT 1");
    EXPECT_EQ(newest[0]["sample"].doubleValue(), collector->sampleIndex(1).sampleID);
    EXPECT_EQ(newest[0]["time"].doubleValue(), collector->sampleIndex(1).time);
}

// Trace: readings 41, 43 and 45 at seconds 1, 3 and 5 average to (41 + 43 + 45) / 3 = 43 for the
// step.
TEST_F(HistoryTest, ItemRowsAverageTheItemsSamplesOfTheStep)
{
    collector->checkNextTimeAtIndex(1);
    const double time = collector->sampleIndex(1).time;
    auto item = std::dynamic_pointer_cast<SensorStatCollectorItem>(collector->itemWithKey(Value("TC0P")));
    for (int second : {1, 3, 5}) {
        fakeNow = time + second;
        item->addValue(static_cast<float>(40 + second), second);
    }
    fakeNow = time + 6.5;
    collector->fillGapsAtIndex(1);
    const auto written = rows("SELECT * FROM hour_sensorhistory");
    ASSERT_EQ(written.size(), 1u) << "the fan has no samples: no row";
    EXPECT_EQ(written[0]["uuid"], Value("TC0P"));
    EXPECT_EQ(written[0]["value"].doubleValue(), 43.0);
    EXPECT_EQ(written[0]["type"].integerValue(), 0);
    // Sample 1 is the step after the empty sample 0 that checkNextTimeAtIndex wrote.
    EXPECT_EQ(written[0]["sample"].doubleValue(), 1.0);
    // The item keeps the step in its own range store.
    EXPECT_EQ(item->sampleAtIndex(0, 1).values[0], 43.0);
}

// Rows for samples 0 to 700 are inserted directly; with 100 the read answers samples 0 through
// 100, 101 rows in ascending order.
TEST_F(HistoryTest, TrimmingKeepsTheLast603SamplesAndReadsAnswerInAscendingOrder)
{
    database()->queryDatabase([](SQLiteConnection& db) {
        db.beginExclusiveTransaction();
        for (int sample = 0; sample <= 700; ++sample) {
            db.executeUpdate("insert into hour_sensoridhistory (empty, sample, time) values (0, ?, ?)",
                {Value::integer(sample), Value::real(sample * 6.0)});
        }
        db.commit();
    });
    const std::optional<std::string> table = collector->tableAtIndex(1);
    const Value window = collector->samplesFromTable(table, 100);
    ASSERT_EQ(window.count(), 101u);
    EXPECT_EQ(window[0]["sample"].doubleValue(), 0);
    EXPECT_EQ(window[100]["sample"].doubleValue(), 100);

    // Trace: trimming keeps samples from id - 602 up, so id 601 keeps all 701 rows, while id 700
    // keeps 98 to 700, which is 603 rows.
    collector->setID(601, 1);
    collector->removeOldSamplesAtIndex(1);
    EXPECT_EQ(count("hour_sensoridhistory"), 701);
    collector->setID(700, 1);
    collector->removeOldSamplesAtIndex(1);
    EXPECT_EQ(count("hour_sensoridhistory"), 603);
    const Value newest = collector->samplesFromTable(table);
    ASSERT_EQ(newest.count(), 603u);
    EXPECT_EQ(newest[0]["sample"].doubleValue(), 98);
    EXPECT_EQ(newest[602]["sample"].doubleValue(), 700);
    // With no table name the read answers null instead of rows.
    EXPECT_TRUE(collector->samplesFromTable(std::nullopt).isNull());
}

// Trace: the row with a text sample is skipped, so the newest usable row is sample 4 at fakeNow -
// 60, and the next time is one 6 s step after it.
TEST_F(HistoryTest, ReloadingSkipsForeignRowsAndDropsATimeADayAhead)
{
    auto insert = [this](Value sample, Value time) {
        database()->queryDatabase([&](SQLiteConnection& db) {
            db.executeUpdate("insert into hour_sensoridhistory (empty, sample, time) values (0, ?, ?)", {sample, time});
        });
    };
    insert(Value::integer(4), Value::real(fakeNow - 60));
    insert(Value("five"), Value::real(fakeNow - 54));  // not a number: skipped
    collector->loadPreviousSamplesAtIndex(1);
    EXPECT_EQ(collector->sampleIndex(1).sampleID, 4);
    EXPECT_EQ(collector->sampleIndex(1).nextTime, fakeNow - 54);

    // Rows written while the clock ran more than a day ahead go; the range goes on after the newest
    // row that remains, or starts again when none does.
    auto reloaded = [this] {
        auto fresh = std::make_shared<SensorsStatCollector>();
        fresh->setDbpath(collector->dbpath());
        fresh->loadHistoryStorages();
        fresh->loadPreviousSamplesAtIndex(1);
        return fresh;
    };
    // A time 86400 + 60 s ahead is more than a day ahead, so reloading deletes that row and
    // resumes after sample 4.
    insert(Value::integer(9), Value::real(fakeNow + 86400 + 60));
    auto fresh = reloaded();
    EXPECT_EQ(fresh->sampleIndex(1).sampleID, 4);
    EXPECT_EQ(fresh->sampleIndex(1).nextTime, fakeNow - 54);
    EXPECT_EQ(count("hour_sensoridhistory WHERE sample = 9"), 0);

    // With only the row that is a day ahead left, reloading deletes it and leaves time 0, so the
    // range starts again on its next check.
    database()->queryDatabase([](SQLiteConnection& db) { db.executeUpdate("DELETE FROM hour_sensoridhistory"); });
    insert(Value::integer(9), Value::real(fakeNow + 86400 + 60));
    fresh = reloaded();
    EXPECT_EQ(fresh->sampleIndex(1).time, 0);  // so the range starts again
    EXPECT_EQ(count("hour_sensoridhistory"), 0);
}

// The first row lacks "empty" and "items" and is not written; the second is complete as an id row,
// but its one item carries only uuid and value, so no item row is written.
TEST_F(HistoryTest, ARowMissingAKeyIsNotWritten)
{
    collector->insertSampleIntoTableAtIndex(Value::dictionary({{"sample", Value::real(3)}, {"time", Value::real(1)}}), 1);
    collector->insertSampleIntoTableAtIndex(
        Value::dictionary({{"sample", Value::real(4)}, {"time", Value::real(2)}, {"empty", Value::integer(0)},
            {"items", Value::array({Value::dictionary({{"uuid", Value("TC0P")}, {"value", Value::real(1)}})})}}),
        1);
    EXPECT_EQ(count("hour_sensoridhistory"), 1);
    EXPECT_EQ(count("hour_sensorhistory"), 0);
}

// On a ManualScheduler each second of advance runs one step: five seconds give five step-block
// calls, sequences 0 to 4, and a live id of 1 + 5 = 6.
TEST(SamplingLoop, StepsEverySecondAndAsksTheDelegatesFirst)
{
    struct Delegate : StatCollectorDelegate {
        std::optional<bool> answer;
        std::optional<bool> collectorShouldUpdateStateForSequence(StatCollector&, std::int64_t) override { return answer; }
    };
    struct Counting : StatCollector {
        std::vector<std::int64_t> sequences;
        void updateStatsForSequence(std::int64_t sequence) override { sequences.push_back(sequence); }
    };
    kvn::dispatch::ManualScheduler clock;
    // The time-source lambda captures nothing, so it reaches the scheduler through this static
    // pointer.
    static kvn::dispatch::ManualScheduler* current = nullptr;
    current = &clock;
    kvn::setCurrentTimeSourceForTesting([] { return 1'700'000'000.5 + current->now(); });

    auto collector = std::make_shared<Counting>();
    int steps = 0;
    collector->setLoggingStepBlock([&steps](StatCollector&) { ++steps; });
    collector->startLogging();
    clock.advance(5.0);
    EXPECT_EQ(steps, 5);
    EXPECT_EQ(collector->sequences, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(collector->sampleIndex(0).sampleID, 6.0);

    auto delegate = std::make_shared<Delegate>();
    collector->addDelegate(delegate);
    // A delegate that answers nullopt yields false; once it answers true the collector returns
    // true.
    EXPECT_FALSE(collector->shouldUpdateStateForSequence(5));  // a delegate that does not answer
    delegate->answer = true;
    EXPECT_TRUE(collector->shouldUpdateStateForSequence(5));

    // After cleanup the scheduled steps stop, so three more seconds leave the count at 5.
    collector->cleanup();
    clock.advance(3.0);
    EXPECT_EQ(steps, 5);
    kvn::setCurrentTimeSourceForTesting(nullptr);
}

// The history loop as its owner runs it, on virtual time: every step, and the database work it queues,
// runs when its second comes. `pause` moves the wall clock without running anything, as a machine
// that slept or a process that was not running.
class HistoryLoggingTest : public ::testing::Test {
protected:
    // Items that read 40, 41, 42, ... one value a step.
    struct Collector : SensorsStatCollector {
        // Starts at 40 and goes up by one each step, so the n-th step reads 39 + n for every item.
        float next = 40;
        void updateStatsForSequence(std::int64_t) override
        {
            for (const StatCollectorItemRef& item : items()) {
                std::static_pointer_cast<SensorStatCollectorItem>(item)->addValue(next, sampleIndex(0).sampleID);
            }
            next += 1;
        }
    };

    // Static so the plain function virtualNow can read them; offset moves the wall clock without
    // running scheduled work.
    static inline kvn::dispatch::ManualScheduler* clock = nullptr;
    static inline double offset = 0;
    static double virtualNow() { return 1'700'000'000.25 + offset + clock->now(); }

    // Offset is reset here because tests shift it and it is static, shared by every test.
    void SetUp() override
    {
        scheduler = std::make_unique<kvn::dispatch::ManualScheduler>();
        clock = scheduler.get();
        offset = 0;
        kvn::setCurrentTimeSourceForTesting(&virtualNow);
    }
    // The collector stops before its database is closed, and the clock pointer is cleared before
    // the time source is restored.
    void TearDown() override
    {
        if (collector) collector->cleanup();
        HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(path());
        scheduler.reset();
        clock = nullptr;
        kvn::setCurrentTimeSourceForTesting(nullptr);
    }

    std::string path() { return folder.file("history.db"); }
    // Any earlier collector is cleaned up first so two loops never write the same file; the
    // callback adds the two items.
    void start()
    {
        if (collector) collector->cleanup();
        collector = std::make_shared<Collector>();
        ASSERT_TRUE(collector->startHistoryLogging(path(), [this] {
            for (const char* key : {"TC0P", "TG0P"}) collector->newItemWithKey(key);
        }));
    }
    std::vector<Value> rows(const std::string& sql)
    {
        scheduler->runPending();
        std::vector<Value> result;
        databaseItemWithPath(path())->queryDatabase([&](SQLiteConnection& db) { result = db.executeQuery(sql); });
        return result;
    }
    // The sample numbers a table holds, in order.
    std::vector<double> samples(const std::string& table)
    {
        std::vector<double> numbers;
        for (const Value& row : rows("SELECT DISTINCT sample FROM " + table + " ORDER BY sample")) {
            numbers.push_back(row["sample"].doubleValue());
        }
        return numbers;
    }
    static std::vector<double> consecutive(double from, double to)
    {
        std::vector<double> numbers;
        for (double n = from; n <= to; ++n) numbers.push_back(n);
        return numbers;
    }

    kvn::test::TempDir folder;
    std::unique_ptr<kvn::dispatch::ManualScheduler> scheduler;
    std::shared_ptr<Collector> collector;
};

// Trace: 6000 s is 1000 hour steps, so one second of the loop advances the id by 1000 and leaves
// after - 601 to after, 602 rows; sixty more seconds add 10 steps and the trim holds 603. Each
// sample has one item row per item, hence two.
TEST_F(HistoryLoggingTest, APauseIsCaughtUpWithItsLast602StepsAndEveryRangeKeepsItsLast603Samples)
{
    start();
    scheduler->advance(30);
    const double before = collector->sampleIndex(1).sampleID;
    EXPECT_EQ(samples("hour_sensoridhistory"), consecutive(0, before));

    // A pause of 1000 hour steps: one step of the loop writes the last 602 of them and trims the rest.
    offset += 6000;
    scheduler->advance(1);
    const double after = collector->sampleIndex(1).sampleID;
    EXPECT_EQ(after - before, 1000);
    EXPECT_EQ(samples("hour_sensoridhistory"), consecutive(after - 601, after));
    // From then on every step of the range adds its row and the trim keeps 603.
    scheduler->advance(60);
    const double now = collector->sampleIndex(1).sampleID;
    EXPECT_EQ(now - after, 10);
    EXPECT_EQ(samples("hour_sensoridhistory"), consecutive(now - 602, now));
    const auto newest = rows("SELECT time FROM hour_sensoridhistory ORDER BY sample DESC LIMIT 1");
    EXPECT_LE(newest[0]["time"].doubleValue(), virtualNow());
    EXPECT_GT(newest[0]["time"].doubleValue(), virtualNow() - 7);
    // The items' rows of a step carry what the items read during it.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM hour_sensorhistory WHERE sample = " + std::to_string(now))[0]["n"],
        Value::integer(2));

    // Ten years away costs each range no more than the rows it keeps.
    offset += 10.0 * 365 * 86400;
    scheduler->advance(1);
    for (const char* prefix : {"hour_", "day_", "week_", "month_", "threemonth_", "sixmonth_", "year_"}) {
        const std::vector<double> kept = samples(std::string(prefix) + "sensoridhistory");
        ASSERT_EQ(kept.size(), 602u) << prefix;
        EXPECT_EQ(kept.back() - kept.front(), 601) << prefix;
    }
}

// Sixty seconds away is ten hour steps, so the restarted range numbers on from the table's end and
// its id reaches at least first + 10, with no gap in the table.
TEST_F(HistoryLoggingTest, ARestartContinuesTheNumberingAndDropsATimeMoreThanADayAhead)
{
    start();
    scheduler->advance(60);
    const double first = collector->sampleIndex(1).sampleID;

    // Restarted a minute later: the ranges go on where the tables end, the minute caught up.
    collector->cleanup();
    offset += 60;
    start();
    scheduler->advance(1);
    EXPECT_EQ(samples("hour_sensoridhistory"), consecutive(0, collector->sampleIndex(1).sampleID));
    EXPECT_GE(collector->sampleIndex(1).sampleID, first + 10);

    // Restarted with the clock two days earlier: every row lies more than a day ahead, so they go and
    // every range starts again from now, numbering from 0 with nothing in its way.
    collector->cleanup();
    // Two days earlier puts every stored row more than a day ahead, so reloading drops them all
    // and each range restarts at id 0 with a time no later than now + 1.
    offset -= 2 * 86400;
    start();
    for (std::int64_t range = 1; range <= kHistoryRangeCount; ++range) {
        EXPECT_EQ(collector->sampleIndex(range).sampleID, 0) << range;
        EXPECT_LE(collector->sampleIndex(range).time, virtualNow() + 1) << range;
    }
    scheduler->advance(30);
    EXPECT_EQ(samples("hour_sensoridhistory"), consecutive(0, collector->sampleIndex(1).sampleID));
    EXPECT_GE(collector->sampleIndex(1).sampleID, 4);
    EXPECT_LE(rows("SELECT max(time) AS t FROM hour_sensoridhistory")[0]["t"].doubleValue(), virtualNow());
    EXPECT_LE(rows("SELECT max(time) AS t FROM day_sensoridhistory")[0]["t"].doubleValue(), virtualNow() + 1);
}

// Value indexes {0} test the first value only; readings start at 40 and the newest is 0.25 s old.
// After one step only slot 0 holds a reading, and that is not enough to answer for the window.
TEST_F(HistoryLoggingTest, ThresholdTestsAnswerForTheSamplesOfTheWindowOnceTheStoreCoversIt)
{
    start();
    const StatCollectorItemRef item = collector->itemWithKey(Value("TC0P"));
    const std::int64_t value[] = {0};

    // The first readings: slot 0 is recent, but the store holds nothing from before the window yet.
    scheduler->advance(1);
    EXPECT_FALSE(item->indexesBelowValueForTime(value, 41, 0.5));
    scheduler->advance(1);
    EXPECT_TRUE(item->indexesBelowValueForTime(value, 42, 0.5));
    EXPECT_FALSE(item->indexesBelowValueForTime(value, 42, 3)) << "a window longer than the readings so far";

    // Ten readings, 40 to 49, one a second; the newest 0.25 s ago. The store keeps the last six.
    scheduler->advance(8);
    struct Case {
        ThresholdSide side;
        double threshold;
        double window;
        bool expected;
    };
    const Case cases[] = {
        {ThresholdSide::below, 50, 2.5, true},   // 49, 48, 47
        {ThresholdSide::below, 49, 2.5, false},  // 49 is not below 49
        {ThresholdSide::above, 47, 2.5, true},   // reaching it is enough
        {ThresholdSide::above, 48, 2.5, false},  // 47 two seconds ago
        {ThresholdSide::above, 49, -1, true},    // a negative window tests slot 0 only
        {ThresholdSide::below, 49, -1, false},
        {ThresholdSide::below, 50, 0, false},    // no reading inside an empty window
        {ThresholdSide::below, 50, 100, true},   // every slot inside the window passed
        {ThresholdSide::above, 45, 100, false},  // 44 six seconds ago
    };
    for (const Case& c : cases) {
        const bool answer = c.side == ThresholdSide::below ? item->indexesBelowValueForTime(value, c.threshold, c.window)
                                                           : item->indexesAboveValueForTime(value, c.threshold, c.window);
        EXPECT_EQ(answer, c.expected) << (c.side == ThresholdSide::below ? "below " : "above ") << c.threshold << " over "
                                      << c.window << " s";
    }

    // After a sleep, readings from before it are not recent ones.
    offset += 60;
    EXPECT_FALSE(item->indexesAboveValueForTime(value, 0, 2.5));
    EXPECT_TRUE(item->indexesAboveValueForTime(value, 0, 100));
}

// Step n adds a = n and b = 10, so the sums for samples 1 to 5 are 11 to 15; the checks below show
// the 1.5 s window holds the sums 14 and 15.
TEST_F(HistoryLoggingTest, ACollectorsThresholdTestsSumTheNamedValuesOfEachSample)
{
    // A collector with two values a sample: n and 10, n counting up from 1 at each step.
    struct Pair : StatCollector {
        Pair() : StatCollector("Pair", 2)
        {
            config().set("addSampleMap", Value::dictionary({{"a", NSInt(0)}, {"b", NSInt(1)}}));
        }
        double n = 0;
        void updateStatsForSequence(std::int64_t) override
        {
            n += 1;
            addSample(Value::dictionary({{"a", Value::real(n)}, {"b", Value::real(10)}, {"time", Value::real(kvn::currentTime())}}), 0);
        }
    };
    auto pair = std::make_shared<Pair>();
    pair->loadHistoryStorages();
    pair->startLogging();
    scheduler->advance(5);  // samples 1 to 5: sums 11 to 15

    const std::int64_t both[] = {0, 1};
    // Only index 0 counts here, so the window holds 4 and 5: below 6 and at least 4 both pass.
    const std::int64_t firstAndBeyond[] = {0, 2, -1};  // indexes past the values count nothing
    EXPECT_TRUE(pair->indexesBelowValueForTime(both, 16, 1.5));
    EXPECT_FALSE(pair->indexesBelowValueForTime(both, 15, 1.5));
    EXPECT_TRUE(pair->indexesAboveValueForTime(both, 14, 1.5));
    EXPECT_FALSE(pair->indexesAboveValueForTime(both, 15, 1.5));
    EXPECT_TRUE(pair->indexesBelowValueForTime(firstAndBeyond, 6, 1.5));
    EXPECT_TRUE(pair->indexesAboveValueForTime(firstAndBeyond, 4, 1.5));
    pair->cleanup();

    // A collector that never took a sample has nothing in any window.
    auto idle = std::make_shared<Pair>();
    EXPECT_FALSE(idle->indexesBelowValueForTime(both, 1e9, 10));
    EXPECT_FALSE(idle->indexesAboveValueForTime(both, -1e9, 10));
}

// Items present at start are loaded with the tables, so a history request for one does not mark it
// as loading.
TEST_F(HistoryLoggingTest, AnItemsHistoryOnRequestMarksOnlyItemsWithoutHistory)
{
    start();
    scheduler->advance(3);
    bool replied = false;
    auto reply = [&replied] { replied = true; };
    // The items present at start were loaded with the tables.
    const StatCollectorItemRef loaded = collector->itemWithKey(Value("TC0P"));
    ASSERT_TRUE(loaded->loadedHistory());
    collector->loadPreviousSamplesForItem(loaded, reply);
    EXPECT_FALSE(loaded->loadingHistory());

    // A sensor that appears later has no history yet.
    const StatCollectorItemRef later = collector->newItemWithKey("TH0P");
    // The full request marks the later item as loading; the plain request and the null item add
    // nothing, and no reply arrives within the next three seconds.
    collector->loadPreviousSamplesForItemFull(later, reply);
    EXPECT_TRUE(later->loadingHistory());
    collector->loadPreviousSamplesForItem(later, reply);
    collector->loadPreviousSamplesForItem(nullptr, reply);
    scheduler->advance(3);
    EXPECT_TRUE(later->loadingHistory());
    EXPECT_FALSE(later->loadedHistory());
    EXPECT_FALSE(replied);

    // The notice that an item's history was loaded reaches every delegate in order.
    struct Recorder : StatCollectorDelegate {
        std::vector<std::string>* log = nullptr;
        std::string name;
        void collectorLoadedValueForItem(StatCollector&, StatCollectorItem& item) override { log->push_back(name + ":" + item.key()); }
    };
    std::vector<std::string> log;
    auto first = std::make_shared<Recorder>();
    first->log = &log;
    first->name = "first";
    auto second = std::make_shared<Recorder>();
    second->log = &log;
    second->name = "second";
    collector->addDelegate(first);
    collector->addDelegate(std::make_shared<StatCollectorDelegate>());  // one that does not listen
    collector->addDelegate(second);
    collector->itemLoadedValues(*later);
    EXPECT_EQ(log, (std::vector<std::string>{"first:TH0P", "second:TH0P"}));
}

// The key joins selected keys with a bar: adding one already present and removing one that is
// absent change nothing, and removing the last leaves an empty string.
TEST(SelectionKey, HoldsEachSelectedKeyOnceJoinedByABar)
{
    struct Step {
        bool add;
        const char* key;
        const char* after;
    };
    const std::vector<std::vector<Step>> runs = {
        {{true, "a", "a"}, {true, "b", "a|b"}, {true, "a", "a|b"}, {false, "a", "b"}, {false, "b", ""}},
        {{false, "a", ""}, {true, "c", "c"}, {false, "x", "c"}, {true, "d", "c|d"}, {true, "e", "c|d|e"}, {false, "d", "c|e"}},
    };
    for (const std::vector<Step>& run : runs) {
        auto collector = std::make_shared<StatCollector>();
        for (const Step& step : run) {
            if (step.add) {
                collector->addSelectionKeyItem(step.key);
            } else {
                collector->removeSelectionKeyItem(step.key);
            }
            EXPECT_EQ(collector->selectionKey(), step.after) << (step.add ? "add " : "remove ") << step.key;
        }
    }
    // A key stored with repeats loses every copy of a removed key.
    auto collector = std::make_shared<StatCollector>();
    // Trace: adding b finds it already present and changes nothing; removing a takes out both
    // copies, leaving only b.
    collector->setSelectionKey("a|b|a");
    collector->addSelectionKeyItem("b");
    EXPECT_EQ(collector->selectionKey(), "a|b|a");
    collector->removeSelectionKeyItem("a");
    EXPECT_EQ(collector->selectionKey(), "b");
}

}  // namespace
