/*
 * Tests the sensor item's percentage and recorded-limit rules, the ordering of items in a plain
 * sensor collector, and the Mac sensor collector running against a simulated SMC. Items are filled
 * by setters and then told to recompute, so each case sets every input before calling
 * updatePercentage or updateLimits. The collector tests build items from client entries with
 * processSensors, then reread them with updateStatsForSequence. The limits test also sends results
 * through the history database, whose queue must be run and committed before its tables can be
 * read back.
 */
#include "Shared/Collectors/Sensors/SensorStatCollectorItemMac.h"

#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"
#include "Shared/Database/HistoryDatabaseItem.h"
#include "support/SMCTestSupport.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <limits>

using kvn::HistoryDatabaseController;
using kvn::HistoryDatabaseItemRef;
using kvn::SQLiteConnection;
using kvn::SensorStatCollectorItem;
using kvn::SensorStatCollectorItemMac;
using kvn::SensorsStatCollector;
using kvn::SensorsStatCollectorMac;
using kvn::StatCollector;
using kvn::databaseItemWithPath;

using namespace kvn;
using namespace kvn::testing;

namespace {

TEST(SensorItem, PercentageSitsBetweenTheFixedOrTheRecordedLimits)
{
    // One row per check: the fixed low and high, the recorded lowest and highest, the value, and
    // the expected percentage.
    struct Case {
        float low, high, lowest, highest, value, percentage;
    };
    // Worked examples: recorded 20..60 with value 30 gives (30-20)/(60-20) = 0.25. Inverted 80..40
    // with 60 gives (60-80)/(40-80) = 0.5. Inverted 80..20 with 90 gives (90-80)/(20-80), a
    // negative ratio that reads 0. A low of -5 puts the recorded 0..30 in force, so 15 reads 0.5.
    const Case cases[] = {
        {0, 100, -1, 0, 50, 0.5f},    // fixed limits
        {0, 100, -1, 0, 150, 1},      // above: 1
        {20, 100, -1, 0, 10, 0},      // below: 0
        {0, 0, 20, 60, 30, 0.25f},    // recorded limits
        {0, 0, 40, 40, 40, 0},        // on recorded limits that meet: 0/0 has no answer
        {0, 0, 40, 40, 50, 1},        // above them: full
        {0, 0, 20, 60, 0, 0},         // a value of 0
        {50, 50, -1, 0, 60, 1},       // fixed limits that meet: above reads full,
        {50, 50, -1, 0, 40, 0},       // below empty,
        {50, 50, -1, 0, 50, 0},       // on them 0/0
        {80, 40, -1, 0, 60, 0.5f},    // inverted fixed limits give their ratio
        {80, 20, -1, 0, 90, 0},       // and beyond the first of them a negative one: 0
        {0, 0, 80, 40, 60, 0.5f},     // recorded lowest above the highest likewise
        {-5, 10, 0, 30, 15, 0.5f},    // a low below 0 is no fixed limit
    };
    for (const Case& c : cases) {
        // A fresh item per case, so no recorded limit carries over from an earlier row.
        SensorStatCollectorItem item;
        item.setLow(c.low);
        item.setHigh(c.high);
        item.setLowestRecordedValue(c.lowest);
        item.setHighestRecordedValue(c.highest);
        item.setValue(c.value);
        item.updatePercentage();
        // The streamed inputs identify the failing row, since the loop has no index.
        EXPECT_EQ(item.percentage(), c.percentage) << c.low << " " << c.high << " " << c.lowest << " " << c.highest
                                                   << " " << c.value;
    }
}

TEST(SensorItem, RecordedLimitsWidenOnlyAndTheLowestOnlyByAValueAbove0)
{
    // One item serves all the steps, so each step checks the limits left by the steps before it.
    SensorStatCollectorItem item;
    struct Step {
        float value, lowest, highest;
        bool changed;
    };
    // A value below the lowest lowers it (30 after 40). A value inside the range changes nothing
    // and reports no change. A value of -1 stands for a key that was not read.
    const Step steps[] = {
        {40, 40, 40, true},  // the first positive value is both
        {45, 40, 45, true},
        {42, 40, 45, false},
        {-1, 40, 45, false},  // an absent key moves nothing
        {30, 30, 45, true},
    };
    for (const Step& step : steps) {
        item.setValue(step.value);
        item.updateLimits();
        EXPECT_EQ(item.lowestRecordedValue(), step.lowest) << step.value;
        EXPECT_EQ(item.highestRecordedValue(), step.highest) << step.value;
        EXPECT_EQ(item.recordedValueChanged(), step.changed) << step.value;
    }
}

TEST(SensorItem, SortsByTypeThenByNameWithoutRegardToCase)
{
    // Type 0 items come before type 2 items whatever their names. Within a type, "alpha" < "Beta"
    // < "Zeta" holds only when case is ignored.
    std::vector<std::pair<std::string, std::int64_t>> made = {{"fan b", 2}, {"Zeta", 0}, {"alpha", 0}, {"Fan A", 2}, {"Beta", 0}};
    auto sorting = std::make_shared<SensorsStatCollector>();
    for (const auto& [name, type] : made) {
        // newItemWithKey returns the base item type, so the result is cast to reach the sensor
        // setters.
        auto item = std::dynamic_pointer_cast<SensorStatCollectorItem>(sorting->newItemWithKey(name));
        item->setName(name);
        item->setType(type);
    }
    sorting->sort();
    std::vector<std::string> names;
    for (const auto& item : sorting->items()) names.push_back(std::dynamic_pointer_cast<SensorStatCollectorItem>(item)->name());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "Zeta", "Fan A", "fan b"}));
    // The description joins name, key and type; the key equals the name here because the name was
    // also used as the key.
    EXPECT_EQ(std::dynamic_pointer_cast<SensorStatCollectorItem>(sorting->items()[0])->description(),
        "Sensor - alpha, key - alpha, type - 0");
}

class SensorCollectorTest : public SMCTest {
protected:
    void SetUp() override
    {
        SMCTest::SetUp();
        // The shared collector is discarded before the simulated machine opens, so the
        // sharedSensorCollector call below builds a collector for these three keys rather than
        // reusing an earlier test's.
        SensorsStatCollectorMac::cleanupShared();
        open(machineWithSMCKeys(Value::dictionary({
            {"TC0P", smcKey("sp78", "3380")},  // 51.5
            {"ID0R", smcKey("si16", "2ee0")},  // 12000
            {"VD0R", smcKey("si16", "fa24")},  // -1500
        })));
        collector = SensorsStatCollectorMac::sharedSensorCollector();
    }
    void TearDown() override
    {
        // An empty path means no database was opened; otherwise the database is closed by its path
        // before the shared collector is dropped.
        if (!collector->dbpath().empty()) {
            HistoryDatabaseController::sharedHistoryDatabaseController().closeDatabase(collector->dbpath());
        }
        SensorsStatCollectorMac::cleanupShared();
        SMCTest::TearDown();
    }
    // Sends one client entry through processSensors and looks up the new item by the entry's
    // "key". The cast yields null if the collector made another item type.
    std::shared_ptr<SensorStatCollectorItemMac> add(const Value& entry)
    {
        collector->processSensors(Value::array({entry}));
        return std::dynamic_pointer_cast<SensorStatCollectorItemMac>(collector->itemWithKey(entry["key"]));
    }
    std::shared_ptr<SensorsStatCollectorMac> collector;
};

TEST_F(SensorCollectorTest, UpdatesReadEveryItemOnEvenStepsAndKeepTheQueryScalingForWatts)
{
    // A watts entry whose value is the product of the two keys set up in SetUp.
    auto watts = add(Value::dictionary({{"key", Value("PDTR")}, {"name", Value("DC In")}, {"type", Value::integer(0)},
        {"config", Value::dictionary({{"key", Value("PDTR")}, {"type", Value("watts")},
                       {"multiply", Value::array({Value("ID0R"), Value("VD0R")})}})}}));
    auto plain = add(Value::dictionary({{"key", Value("TC0P")}, {"name", Value("CPU")}, {"type", Value::integer(0)},
        {"config", Value::dictionary({{"key", Value("TC0P")}})}}));
    // An entry with an empty config and no type; its value is set by hand, and the update is
    // expected to leave it alone.
    auto kept = add(Value::dictionary({{"key", Value("TKEP")}, {"name", Value("Kept")}, {"config", Value::dictionary()}}));
    kept->setSubType(1);
    kept->setValue(7);
    EXPECT_EQ(watts->value(), 18.0f);  // |12 x -1.5|, as clients receive it
    EXPECT_EQ(watts->alternateKey(), "82846880");

    // Updates run only on even sequence numbers: 0 runs, 1 does not.
    EXPECT_TRUE(collector->shouldUpdateStateForSequence(0));
    EXPECT_FALSE(collector->shouldUpdateStateForSequence(1));
    int finished = 0;
    collector->setUpdaterFinishBlock([&finished](StatCollector&) { ++finished; });
    // One pass rereads every SMC-backed item and then calls the finish block once.
    collector->updateStatsForSequence(0);
    EXPECT_EQ(watts->value(), 18.0f);  // the update keeps the scaling
    EXPECT_EQ(plain->value(), 51.5f);
    // The first positive reading also becomes the lowest recorded value.
    EXPECT_EQ(plain->lowestRecordedValue(), 51.5f);
    EXPECT_EQ(kept->value(), 7.0f);
    EXPECT_EQ(finished, 1);

    // An updater block takes the whole pass.
    plain->setValue(0);
    // An updater block replaces the built-in pass: the zero set on plain survives, and the finish
    // block is not called again.
    collector->setUpdaterBlock([](StatCollector&, std::int64_t, double) {});
    collector->updateStatsForSequence(2);
    EXPECT_EQ(plain->value(), 0.0f);
    EXPECT_EQ(finished, 1);

    // Items are found by their alternate key too.
    EXPECT_EQ(collector->itemWithKey(Value("80486784")), plain);
    EXPECT_EQ(collector->itemWithKey(Value::integer(80486784)), plain);
    EXPECT_EQ(collector->itemWithKey(Value("nothing")), nullptr);
}

TEST_F(SensorCollectorTest, LimitsComeFromTheLimitsTableOrTheHistoryAndAreWrittenBack)
{
    collector->setDbpath(folder.file("sensors.db"));
    // The database must be prepared before its tables can be checked and filled.
    collector->prepareDatabase(false);
    HistoryDatabaseItemRef database = databaseItemWithPath(collector->dbpath());
    database->queryDatabase([this](SQLiteConnection& db) {
        // Creates the tables, sensor_limits and day_sensorhistory among them, before any rows are
        // inserted.
        collector->checkIfTablesExist(2, db, false);
        db.executeUpdate("insert into sensor_limits (uuid, low, high) values ('TC0P', 0, 80)");
        // A text low and a NULL high; neither counts as a limit, so TTXT keeps the defaults -1 and
        // 0.
        db.executeUpdate("insert into sensor_limits (uuid, low, high) values ('TTXT', 'x', NULL)");
        db.executeUpdate("insert into day_sensorhistory (sample, time, uuid, value) values (1, 1, 'THIS', 61.5)");
        // The text value is skipped, so 61.5 is THIS's highest.
        db.executeUpdate("insert into day_sensorhistory (sample, time, uuid, value) values (2, 2, 'THIS', 'hot')");
    });
    auto entry = [](const char* key) {
        return Value::dictionary({{"key", Value(key)}, {"name", Value(key)}, {"config", Value::dictionary({{"key", Value(key)}})}});
    };
    auto stored = add(entry("TC0P"));
    EXPECT_EQ(stored->lowestRecordedValue(), -1.0f);  // a stored low of 0 is none
    EXPECT_EQ(stored->highestRecordedValue(), 80.0f);
    auto text = add(entry("TTXT"));
    EXPECT_EQ(text->lowestRecordedValue(), -1.0f);
    EXPECT_EQ(text->highestRecordedValue(), 0.0f);
    auto history = add(entry("THIS"));
    EXPECT_EQ(history->highestRecordedValue(), 61.5f);

    // The update reads TC0P at 51.5, which becomes its lowest. The limits write is only queued, so
    // runDatabaseQueue and commitSync must run before the query below can see it.
    collector->updateStatsForSequence(0);
    collector->runDatabaseQueue();
    database->commitSync();
    std::vector<Value> rows;
    database->queryDatabase([&rows](SQLiteConnection& db) {
        rows = db.executeQuery("SELECT uuid, low, high FROM sensor_limits ORDER BY uuid");
    });
    // One row each for TC0P, THIS and TTXT, in uuid order.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], Value::dictionary({{"uuid", Value("TC0P")}, {"low", Value::real(51.5)}, {"high", Value::real(80)}}));
    EXPECT_EQ(rows[1]["uuid"], Value("THIS"));
    EXPECT_EQ(rows[1]["high"].doubleValue(), 61.5);  // the absent key read -1 and moved nothing
}

}  // namespace
