/*
 * Tests the battery item on its own. Each test builds a fresh BatteryStatCollectorItemMac and
 * feeds it power-source descriptions through processIOPS or registry properties through
 * processSmart. It then checks the source, state, time, charge, health, cycles, names and dates
 * the item derives. The fixture swaps in a fixed clock so that the stamps written on a source
 * change can be compared exactly. One test moves a manual scheduler across the delay that follows
 * a switch. The table-driven tests use SCOPED_TRACE so that a failing row names itself.
 */
#include "Shared/Collectors/Battery/BatteryStatCollectorItemMac.h"

#include "Platform/Dispatch/Dispatch.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

using kvn::BatteryStatCollectorItemMac;

using namespace kvn;

namespace {

// Fixed clock for the fixture, so a stamp written on a source change equals this value exactly and
// can be checked with EXPECT_EQ.
double fixedNow()
{
    return 1700000000.5;
}

class BatteryItemTest : public ::testing::Test {
protected:
    // SetUp runs before each test body, so every item a test builds already reads fixedNow.
    // TearDown hands nullptr back so the fixed clock does not outlive the test.
    void SetUp() override { setCurrentTimeSourceForTesting(fixedNow); }
    void TearDown() override { setCurrentTimeSourceForTesting(nullptr); }
};

// Seconds since the epoch at local midnight on the given date. The value-initialised tm leaves
// hour, minute and second at zero, tm_year counts from 1900 and tm_mon from 0.
double localDay(int year, int month, int day)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // -1 lets mktime decide whether daylight saving applies on that date, so the result is local
    // midnight in either season.
    t.tm_isdst = -1;
    return static_cast<double>(std::mktime(&t));
}

TEST_F(BatteryItemTest, DescriptionsGiveSourceStateAndRemainingTime)
{
    // type is passed to setType before the update; source, state and time are the readings
    // expected after one processIOPS call.
    struct Case {
        const char* name;
        Value description;
        std::int64_t type;
        std::int64_t source;
        std::int64_t state;
        std::int64_t time;
    };
    auto d = [](std::initializer_list<std::pair<const std::string, Value>> entries) { return Value::dictionary(entries); };
    // Reading down the table: a charged battery's time is -2 when Time to Full Charge is present
    // and -3 when it is absent. A negative estimate, 65535, or a value too large to fit reads -1.
    // A type-1 item at 100 % capacity reads state 0 whether on AC or on battery, yet keeps its
    // time. A non-string Power Source State reads source 0 and state 2.
    const Case cases[] = {
        {"charged", d({{"Power Source State", "AC Power"}, {"Is Charged", 1}, {"Time to Full Charge", 0}, {"Current Capacity", 100}}), 0, 1, 0, -2},
        {"charged without a full-charge estimate", d({{"Power Source State", "AC Power"}, {"Is Charged", 1}, {"Current Capacity", 100}}), 0, 1, 0, -3},
        {"optimized charging", d({{"Power Source State", "AC Power"}, {"Is Charging", 0}, {"Optimized Battery Charging Engaged", 1}, {"Time to Full Charge", -1}}), 0, 1, 5, -1},
        {"not charging on AC", d({{"Power Source State", "AC Power"}, {"Is Charging", false}, {"Time to Full Charge", 0}}), 0, 1, 3, -1},
        {"charging", d({{"Power Source State", "AC Power"}, {"Is Charging", true}, {"Time to Full Charge", 95}}), 0, 1, 1, 95},
        {"charging, still estimating", d({{"Power Source State", "AC Power"}, {"Is Charging", true}, {"Time to Full Charge", -1}}), 0, 1, 1, -1},
        {"on battery", d({{"Power Source State", "Battery Power"}, {"Time to Empty", 312}}), 0, 0, 2, 312},
        {"on battery, estimating", d({{"Power Source State", "Battery Power"}, {"Time to Empty", -1}}), 0, 0, 2, -1},
        {"gauge's unknown", d({{"Power Source State", "Battery Power"}, {"Time to Empty", 65535}}), 0, 0, 2, -1},
        {"huge time", d({{"Power Source State", "Battery Power"}, {"Time to Empty", Value::real(1e300)}}), 0, 0, 2, -1},
        {"UPS full on AC", d({{"Power Source State", "AC Power"}, {"Is Charging", true}, {"Time to Full Charge", 5}, {"Current Capacity", 100}}), 1, 1, 0, 5},
        {"UPS discharging at 100 %", d({{"Power Source State", "Battery Power"}, {"Time to Empty", 40}, {"Current Capacity", 100}}), 1, 0, 0, 40},
        {"state of another type", d({{"Power Source State", 7}, {"Time to Empty", 9}}), 0, 0, 2, 9},
    };
    // A fresh item per row keeps the rows independent; since this is each item's first update, the
    // delay checked last is not armed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatteryStatCollectorItemMac item;
        item.setType(c.type);
        item.processIOPS(c.description);
        EXPECT_EQ(item.source(), c.source);
        EXPECT_EQ(item.state(), c.state);
        EXPECT_EQ(item.time(), c.time);
        EXPECT_EQ(item.sourceTime(), fixedNow());  // every case changes the source from -1
        EXPECT_FALSE(item.delay());
    }
}

TEST_F(BatteryItemTest, NoPowerSourceStateKeepsTheTimeAndReadsUnknownSource)
{
    BatteryStatCollectorItemMac item;
    item.processIOPS(Value::dictionary({{"Power Source State", "Battery Power"}, {"Time to Empty", 312}}));
    // This update lacks Power Source State, so source drops back to -1 and state to 0, while the
    // 312 minutes from the previous update stay in place.
    item.processIOPS(Value::dictionary({{"Current Capacity", 50}}));
    EXPECT_EQ(item.source(), -1);
    EXPECT_EQ(item.state(), 0);
    EXPECT_EQ(item.time(), 312);
}

TEST_F(BatteryItemTest, ChargeIsClampedAndNamesAndConditionsFollowTheWords)
{
    // Current Capacity is clamped to 0..100: 104 reads 100, -3 reads 0, NaN reads 0 and 1e300
    // reads 100. The string "74" is not taken as a number and reads 0.
    const std::pair<Value, float> charges[] = {{Value(104), 100}, {Value(-3), 0}, {Value::real(NAN), 0},
        {Value::real(1e300), 100}, {Value("74"), 0}, {Value(74), 74}};
    for (const auto& [capacity, expected] : charges) {
        BatteryStatCollectorItemMac item;
        item.processIOPS(Value::dictionary({{"Current Capacity", capacity}}));
        EXPECT_EQ(item.percentage(), expected) << capacity.description();
    }

    BatteryStatCollectorItemMac ups;
    ups.setType(1);
    // The leading space of " Back-UPS" is trimmed from the name, and BatteryHealth Fair gives
    // condition 2.
    ups.processIOPS(Value::dictionary({{"Name", " Back-UPS"}, {"BatteryHealth", "Fair"}}));
    EXPECT_EQ(ups.name(), "Back-UPS");
    EXPECT_EQ(ups.condition(), 2);
    // BatteryHealthCondition outranks BatteryHealth in the same update: with Excellent beside it,
    // the condition is 5.
    ups.processIOPS(Value::dictionary({{"BatteryHealth", "Excellent"}, {"BatteryHealthCondition", "Permanent Battery Failure"}}));
    EXPECT_EQ(ups.condition(), 5);
    // A later update carrying only BatteryHealth does not lower the condition that
    // BatteryHealthCondition set.
    ups.processIOPS(Value::dictionary({{"BatteryHealth", "Excellent"}}));
    EXPECT_EQ(ups.condition(), 5);

    // A type-0 item shows Battery instead of the InternalBattery-0 name its description gives.
    BatteryStatCollectorItemMac internal;
    internal.setType(0);
    internal.processIOPS(Value::dictionary({{"Name", "InternalBattery-0"}}));
    EXPECT_EQ(internal.name(), "Battery");
}

TEST_F(BatteryItemTest, SmartBatteryGivesHealthCyclesAndTheManufactureDate)
{
    struct Case {
        const char* name;
        Value design, maximum, cycles;
        float health;
        std::int64_t expectedCycles;
    };
    // Health is MaxCapacity over DesignCapacity as a percentage, capped at 100. For example, 4500
    // / 5000 gives 90 and 5200 / 5000 caps at 100. A zero or missing design capacity reads 100,
    // and a negative full charge reads 0. Cycles read -1 for 65535, for a negative count or when
    // absent, but 0 stays 0.
    const Case cases[] = {
        {"worn", Value(5000), Value(4500), Value(211), 90, 211},
        {"above design", Value(5000), Value(5200), Value(212), 100, 212},
        {"both zero", Value(0), Value(0), Value(0), 100, 0},
        {"no design", Value(0), Value(4000), Value(65535), 100, -1},
        {"negative full charge", Value(5000), Value(-100), Value(-4), 0, -1},
        {"absent", Value(), Value(), Value(), 100, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatteryStatCollectorItemMac item;
        // Amperage and Voltage are present in every row, so amperage can be checked whichever
        // capacity keys a row leaves out. processSmart names the item Internal Battery in each
        // row.
        Value properties = Value::dictionary({{"Amperage", -1340}, {"Voltage", 12470}});
        if (!c.design.isNull()) properties.set("DesignCapacity", c.design);
        if (!c.maximum.isNull()) properties.set("MaxCapacity", c.maximum);
        if (!c.cycles.isNull()) properties.set("CycleCount", c.cycles);
        item.processSmart(properties);
        EXPECT_FLOAT_EQ(item.health(), c.health);
        EXPECT_EQ(item.cycles(), c.expectedCycles);
        EXPECT_EQ(item.amperage(), -1340);
        EXPECT_EQ(item.name(), "Internal Battery");
    }

    // 20547: year bits 40, month 2, day 3; the digits "280517" (lowest byte first) replace it.
    const std::int64_t digits = 0x373135303832;
    // Each entry pairs smart-battery properties with the local time the manufacture date must
    // give, where 0 means no date was taken. The day sits in the low five bits, the month in the
    // four above it and the year from bit 9, so month 13, day 0 and 30 February all read 0.
    const struct {
        Value properties;
        double made;
    } dates[] = {
        {Value::dictionary({{"ManufactureDate", 20547}}), localDay(2020, 2, 3)},
        {Value::dictionary({{"ManufactureDate", 20547}, {"BatteryData", Value::dictionary({{"ManufactureDate", digits}})}}),
            localDay(2020, 5, 17)},
        {Value::dictionary({{"ManufactureDate", (40 << 9) | (13 << 5) | 3}}), 0},      // month 13
        {Value::dictionary({{"ManufactureDate", (40 << 9) | (2 << 5) | 0}}), 0},       // day 0
        {Value::dictionary({{"ManufactureDate", (40 << 9) | (2 << 5) | 30}}), 0},      // 30 February
        {Value::dictionary({{"ManufactureDate", 20547}, {"BatteryData", Value::dictionary({{"ManufactureDate", 0x3731353038FF}})}}),
            localDay(2020, 2, 3)},  // a byte that is no digit leaves the first date
    };
    // A fresh item per entry, because a date once taken is kept, as the check below shows.
    for (const auto& date : dates) {
        BatteryStatCollectorItemMac item;
        item.processSmart(date.properties);
        EXPECT_EQ(item.manufactureTime(), date.made) << date.properties.description();
    }

    // The date is taken once.
    BatteryStatCollectorItemMac item;
    // 20548 is the day after 20547; this second call must not replace the date from the first.
    item.processSmart(Value::dictionary({{"ManufactureDate", 20547}}));
    item.processSmart(Value::dictionary({{"ManufactureDate", 20548}}));
    EXPECT_EQ(item.manufactureTime(), localDay(2020, 2, 3));
}

TEST_F(BatteryItemTest, ASourceChangeStampsTheTimeUnlessTheSourceTimeIsExternal)
{
    // The first update moves source from -1 to 1, which stamps fixedNow.
    BatteryStatCollectorItemMac item;
    item.processIOPS(Value::dictionary({{"Power Source State", "AC Power"}, {"Is Charging", true}}));
    EXPECT_EQ(item.sourceTime(), fixedNow());
    // Overwrites the stamp with a marker, so the next update shows whether it stamps again.
    item.setSourceTime(5);
    item.processIOPS(Value::dictionary({{"Power Source State", "AC Power"}, {"Is Charging", false}}));
    EXPECT_EQ(item.sourceTime(), 5);  // only the state changed

    BatteryStatCollectorItemMac external;
    // With external source time set, the source still changes from -1 to 0, but sourceTime keeps
    // its initial 0.
    external.setExternalSourceTime(true);
    external.processIOPS(Value::dictionary({{"Power Source State", "Battery Power"}}));
    EXPECT_EQ(external.source(), 0);
    EXPECT_EQ(external.sourceTime(), 0);
}

TEST_F(BatteryItemTest, AfterTheFirstUpdateASwitchHoldsTheTimeUnknownForTenSeconds)
{
    kvn::dispatch::ManualScheduler scheduler;
    BatteryStatCollectorItemMac item;
    const Value onBattery = Value::dictionary({{"Power Source State", "Battery Power"}, {"Time to Empty", 300}});
    const Value charging = Value::dictionary({{"Power Source State", "AC Power"}, {"Is Charging", true}, {"Time to Full Charge", 50}});
    item.processIOPS(onBattery);
    EXPECT_EQ(item.time(), 300);  // the first update never arms the delay

    // After setFirstUpdate(false), the switch from battery to AC arms the delay, and the time
    // reads -1 while the delay lasts.
    item.setFirstUpdate(false);
    item.processIOPS(charging);
    EXPECT_TRUE(item.delay());
    EXPECT_EQ(item.time(), -1);
    // Timeline: the switch at 0 s arms the delay; the switch back at 6 s restarts it; at 12 s it
    // is 6 s old and still holds; at 16.5 s it is 10.5 s old, so it clears and the 300 minutes
    // show.
    scheduler.advance(6);
    item.processIOPS(onBattery);  // a second switch starts the ten seconds again
    scheduler.advance(6);
    item.processIOPS(onBattery);
    EXPECT_EQ(item.time(), -1);
    // These 4.5 s pass the ten-second mark counted from the second switch, not from the first.
    scheduler.advance(4.5);
    item.processIOPS(onBattery);
    EXPECT_FALSE(item.delay());
    EXPECT_EQ(item.time(), 300);
}

}  // namespace
