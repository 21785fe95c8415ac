/*
 * Checks the Mac sensor collector's queries against a simulated SMC. Each test opens a machine
 * whose SMC keys hold encoded values, then asks the shared collector for fan lists, key validity,
 * configuration values or electric sensors, and compares the results as whole Value trees. The
 * read counter from requests() lets the fan-count test check how many SMC reads a query makes. The
 * platform controller lives for the rest of the process once made, so the FakeSMC test does its
 * platform-dependent checks in a child process.
 */
#include "Shared/Collectors/Sensors/SensorsStatCollectorMac.h"

#include "Shared/Collectors/Sensors/PlatformController.h"
#include "support/SMCTestSupport.h"
#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using kvn::PlatformController;
using kvn::SensorsStatCollectorMac;
using kvn::kSMCCommandReadKey;
using kvn::sensorTypeForKey;

using namespace kvn;
using namespace kvn::testing;

namespace {

// Fixture on SMCTest: open() installs a simulated machine and requests() counts the SMC commands
// sent to it. sensors() gives the one collector that every test here queries.
class SensorQueriesTest : public SMCTest {
protected:
    SensorsStatCollectorMac& sensors() { return *SensorsStatCollectorMac::sharedSensorCollector(); }
};

// Two fans and sensors of every kind the queries tell apart.
Value twoFanKeys()
{
    // FNum of 2 limits fan lookups to fans 0 and 1. Fan 0 has no minimum key while fan 1 has one.
    // TGDD reads -1, Th1H reads 254 and MSLD reads 0, so each validity rule below has a key to
    // hit.
    return Value::dictionary({
        {"FNum", smcKey("ui8 ", "02")},
        {"F0Ac", smcKey("fpe2", "1c10")},  // 1796
        {"F0Mx", smcKey("fpe2", "5a4c")},  // 5779
        {"F1Ac", smcKey("fpe2", "1a94")},  // 1701
        {"F1Mn", smcKey("fpe2", "12c0")},  // 1200
        {"F1Mx", smcKey("fpe2", "6184")},  // 6241
        {"TC0P", smcKey("sp78", "3380")},  // 51.5
        {"TGDD", smcKey("sp78", "ff00")},  // -1
        {"Th1H", smcKey("fp88", "fe00")},  // 254
        {"VC0C", smcKey("sp3c", "0f33")},
        {"IC0R", smcKey("sp87", "0240")},  // 4.5
        {"ID0R", smcKey("si16", "2ee0")},  // 12000
        {"VD0R", smcKey("si16", "fa24")},  // -1500
        {"PSTR", smcKey("flt ", "0000c07f")},  // NaN
        {"CHBV", smcKey("ui16", "30a2")},
        {"MSLD", smcKey("ui8 ", "00")},
        {"ALV0", smcKey("ui16", "0150")},
        {"RPlt", smcKey("ch8*", "6a313532")},  // not decoded: -1
    });
}

// Builds a sensor configuration dictionary from key/value pairs, in the form the list arguments of
// the queries take.
Value config(std::initializer_list<std::pair<const std::string, Value>> entries)
{
    return Value::dictionary(entries);
}

TEST_F(SensorQueriesTest, FansAreListedFanByFanForEachConfigurationNamingThem)
{
    open(machineWithSMCKeys(twoFanKeys()));
    // Its low of 1300 overrides the 1200 in F1Mn in the result.
    Value second = config({{"key", Value("F1Ac")}, {"name", Value("Right")}, {"low", Value::integer(1300)}});
    // The list repeats one configuration and adds a bare string, to show that duplicates are kept
    // and non-dictionaries are skipped.
    Value list = Value::array({second, config({{"key", Value("F2Ac")}, {"name", Value("None")}}),
        config({{"key", Value("F0Ac")}, {"name", Value("Left")}}), second, Value("F0Ac")});

    // Results come fan by fan, 0 then 1, with each fan listed once per configuration naming it.
    // F2Ac is dropped since FNum counts only fans 0 and 1, the bare string gives nothing, and the
    // repeated configuration gives a repeated entry.
    Value fans = sensors().supportedFans(list);
    // Each entry carries type 2, a config holding only the key, and its low and high as reals.
    auto entry = [](const char* key, const char* name, double value, double low, double high) {
        return Value::dictionary({{"key", Value(key)}, {"name", Value(name)}, {"type", Value::integer(2)},
            {"value", Value::real(value)}, {"config", Value::dictionary({{"key", Value(key)}})},
            {"low", Value::real(low)}, {"high", Value::real(high)}});
    };
    // The low of F0 is 0 because neither F0Mn nor its configuration gives one. Its high, like that
    // of F1, comes from the FxMx key.
    EXPECT_EQ(fans, Value::array({entry("F0Ac", "Left", 1796, 0, 5779), entry("F1Ac", "Right", 1701, 1300, 6241),
                        entry("F1Ac", "Right", 1701, 1300, 6241)}));
    // minimumForFan reads FxMn directly, so the absent F0Mn gives -1 here even though the fan list
    // showed 0.
    EXPECT_EQ(sensors().minimumForFan("F1Ac"), 1200.0);
    EXPECT_EQ(sensors().minimumForFan("F0Ac"), -1.0);
}

TEST_F(SensorQueriesTest, FanCountsThatCannotBeBelievedGiveNoFansOrAtMost255)
{
    // One configuration naming fan 0, so at most one fan is ever listed whatever FNum says.
    const Value list = Value::array({config({{"key", Value("F0Ac")}, {"name", Value("Fan")}})});
    struct Case {
        const char* name;
        Value fnum;
        std::size_t fans;
        std::uint64_t fanReads;
    };
    // fanReads is how many per-fan reads the count allows: unusable counts give none, counts past
    // 255 are held to 255, and a fraction is cut down, so 1.5 is one. For huge, that is 1 + 255 +
    // 1 = 257 reads.
    const Case cases[] = {
        {"absent", Value(), 0, 0},
        {"zero", smcKey("ui8 ", "00"), 0, 0},
        {"below one", smcKey("flt ", "0000003f"), 0, 0},  // 0.5
        {"negative", smcKey("si8 ", "fd"), 0, 0},
        {"NaN", smcKey("flt ", "0000c07f"), 0, 0},
        {"infinite", smcKey("flt ", "0000807f"), 1, 255},
        {"huge", smcKey("ui32", "7fffffff"), 1, 255},
        {"fraction", smcKey("flt ", "0000c03f"), 1, 1},  // 1.5 fans is one fan
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the two-fan keys with FNum taken out, so the absent case has no
        // count key at all.
        Value keys = twoFanKeys();
        keys.remove("FNum");
        if (!c.fnum.isNull()) keys.set("FNum", c.fnum);
        open(machineWithSMCKeys(keys));
        EXPECT_EQ(sensors().supportedFans(list).count(), c.fans);
        // FNum, then one read per fan, then the maximum of each listed fan.
        EXPECT_EQ(requests(kSMCCommandReadKey), 1 + c.fanReads + c.fans);
    }
}

TEST_F(SensorQueriesTest, KeyValidity)
{
    open(machineWithSMCKeys(twoFanKeys()));
    // A key is invalid when it reads 254 or -1, and -1 also covers keys that are absent or not
    // decoded. 0 and NaN pass, and keys beginning with TG pass even when absent.
    const std::pair<const char*, bool> cases[] = {
        {"TC0P", true}, {"MSLD", true},   // 0 is a reading
        {"PSTR", true},                   // so is NaN
        {"Th1H", false},                  // 254
        {"RPlt", false}, {"TZZZ", false}, // -1: not decoded, absent
        {"TGDD", true}, {"TGZZ", true},   // TG keys always count
    };
    for (const auto& [key, valid] : cases) {
        EXPECT_EQ(sensors().isKeyValid(key), valid) << key;
    }
    // An absent key reads as -1, the value the validity check rejects.
    EXPECT_EQ(sensors().valueForSensorKey("TZZZ"), -1.0f);
}

TEST_F(SensorQueriesTest, ValueOfAConfiguration)
{
    open(machineWithSMCKeys(twoFanKeys()));
    // Watts worked through: ID0R 12000 and VD0R -1500 become 12 and -1.5, whose product -18 is
    // made 18. For the average, IC0R 4.5 and TC0P 51.5 are above 0. MSLD's 0, TZZZ's -1 and the
    // integer 5 are left out, giving (4.5 + 51.5) / 2 = 28. With nothing above 0 the result is 0.
    const std::pair<Value, float> cases[] = {
        {config({{"key", Value("TC0P")}}), 51.5f},
        {config({{"key", Value("TZZZ")}}), -1.0f},
        {config({{"name", Value("no key")}}), -1.0f},
        // Watts: each factor in thousandths, the product made positive.
        {config({{"key", Value("PC0C")}, {"type", Value("watts")},
             {"multiply", Value::array({Value("ID0R"), Value("VD0R")})}}), 18.0f},
        // A product that is not watts, or not of two keys, falls through.
        {config({{"key", Value("TC0P")}, {"multiply", Value::array({Value("ID0R"), Value("VD0R")})}}), 51.5f},
        {config({{"key", Value("TC0P")}, {"type", Value("watts")},
             {"multiply", Value::array({Value("ID0R"), Value("VD0R"), Value("IC0R")})}}), 51.5f},
        // The mean of the keys that read above 0.
        {config({{"key", Value("TC0P")}, {"average", Value::array({Value("IC0R"), Value("TC0P"), Value("MSLD"),
                                                              Value("TZZZ"), Value::integer(5)})}}), 28.0f},
        {config({{"key", Value("TC0P")}, {"average", Value::array({Value("MSLD"), Value("TZZZ")})}}), 0.0f},
        {config({{"key", Value("TC0P")}, {"average", Value::array()}}), 0.0f},
        {config({{"key", Value("TC0P")}, {"average", Value("IC0R")}}), 51.5f},  // not a list: no average
    };
    for (const auto& [configuration, expected] : cases) {
        EXPECT_EQ(sensors().valueForConfig(configuration), expected) << configuration.description();
    }
}

TEST_F(SensorQueriesTest, ElectricSensorsThatThisMachineHas)
{
    open(machineWithSMCKeys(twoFanKeys()));
    // The low and high of this configuration, 20 and 105.5, are carried into its entry as reals.
    Value temperature = config({{"key", Value("TC0P")}, {"name", Value("CPU Proximity")}, {"low", Value::integer(20)},
        {"high", Value::real(105.5)}});
    // Here high 0 is below low 3, and the expected entry has neither limit.
    Value current = config({{"key", Value("IC0R")}, {"name", Value("CPU")}, {"high", Value::integer(0)},
        {"low", Value::integer(3)}});
    Value watts = config({{"key", Value("ID0R")}, {"name", Value("DC In")}, {"type", Value("watts")},
        {"multiply", Value::array({Value("ID0R"), Value("VD0R")})}});
    // One factor, TZZZ, is absent, so this product is left out of the result.
    Value badWatts = config({{"key", Value("ID0R")}, {"name", Value("Bad")}, {"type", Value("watts")},
        {"multiply", Value::array({Value("ID0R"), Value("TZZZ")})}});
    Value average = config({{"key", Value("TZZZ")}, {"name", Value("Average")},
        {"average", Value::array({Value("TC0P")})}});
    Value typed = config({{"key", Value("CHBV")}, {"name", Value("Battery")}, {"type", Value::integer(5)}});
    Value typedText = config({{"key", Value("ALV0")}, {"name", Value("Light")}, {"type", Value("12 lux")}});
    // Left out of the result: TC0PX with its five-character key, the fan F0Ac, Th1H reading 254,
    // the absent TZZZ, and badWatts. MSLD, which has no name, stays in with an empty name.
    Value list = Value::array({temperature, config({{"key", Value("TC0PX")}, {"name", Value("five")}}),
        config({{"key", Value("F0Ac")}, {"name", Value("fan")}}), config({{"key", Value("Th1H")}}),
        config({{"key", Value("TZZZ")}}), current, watts, badWatts, average, typed, typedText,
        config({{"key", Value("MSLD")}}), config({{"key", Value("VC0C")}, {"name", Value("Core")}})});

    // The type comes from the configuration when given, either as an integer or as the leading
    // number of text like "12 lux". Otherwise it comes from the key's first letter. list[12] is
    // the VC0C configuration.
    Value expected = Value::array({
        Value::dictionary({{"key", Value("TC0P")}, {"name", Value("CPU Proximity")}, {"type", Value::integer(0)},
            {"value", Value::real(51.5)}, {"config", temperature}, {"low", Value::real(20)}, {"high", Value::real(105.5)}}),
        Value::dictionary({{"key", Value("IC0R")}, {"name", Value("CPU")}, {"type", Value::integer(4)},
            {"value", Value::real(4.5)}, {"config", current}}),
        // A product lists its own key's value, and "watts" reads as type 0.
        Value::dictionary({{"key", Value("ID0R")}, {"name", Value("DC In")}, {"type", Value::integer(0)},
            {"value", Value::real(12000)}, {"config", watts}}),
        // An average is not tested: its own key may be absent.
        Value::dictionary({{"key", Value("TZZZ")}, {"name", Value("Average")}, {"type", Value::integer(0)},
            {"value", Value::real(-1)}, {"config", average}}),
        Value::dictionary({{"key", Value("CHBV")}, {"name", Value("Battery")}, {"type", Value::integer(5)},
            {"value", Value::real(12450)}, {"config", typed}}),
        Value::dictionary({{"key", Value("ALV0")}, {"name", Value("Light")}, {"type", Value::integer(12)},
            {"value", Value::real(336)}, {"config", typedText}}),
        Value::dictionary({{"key", Value("MSLD")}, {"name", Value("")}, {"type", Value::integer(9)},
            {"value", Value::real(0)}, {"config", config({{"key", Value("MSLD")}})}}),
        Value::dictionary({{"key", Value("VC0C")}, {"name", Value("Core")}, {"type", Value::integer(3)},
            {"value", Value::real(double(3891.0f / 4096.0f))}, {"config", list[12]}}),
    });
    EXPECT_EQ(sensors().supportedElectricSensors(list), expected);
}

TEST(SensorTypes, FromTheFirstLetterOfTheKey)
{
    // The first letter decides, in upper or lower case. A letter with no type, or an empty key,
    // gives 0.
    const std::pair<const char*, std::int64_t> cases[] = {{"TC0P", 0}, {"tc0p", 0}, {"VC0C", 3}, {"vd0r", 3},
        {"IC0R", 4}, {"PSTR", 5}, {"ALV0", 7}, {"CHBV", 8}, {"MSLD", 9}, {"#KEY", 0}, {"", 0}};
    for (const auto& [key, type] : cases) EXPECT_EQ(sensorTypeForKey(key), type) << key;
}

// On a FakeSMC machine the SMC names the fans and gives their limits. The platform controller that
// tells is kept for the rest of the process once made, so this runs in a child process.
TEST_F(SensorQueriesTest, FakeSMCNamesTheFans)
{
    Value keys = twoFanKeys();
    // F0Mn gives fan 0 the low of 1000 that the expected entry shows.
    keys.set("F0Mn", smcKey("fpe2", "0fa0"));
    keys.set("F0ID", smcKey("{fds", "00 12 20 4c 65 66 74 0a 20 46 61 6e 00"));  // " Left\n Fan"
    // Fan 1, with no printable name, is left out of the FakeSMC fan list even though F1Ac exists.
    keys.set("F1ID", smcKey("{fds", "00 01 20 1f"));                              // nothing printable
    // F2ID claims a size of 4096 while holding two bytes, and still names fan 2 AB. With no F2Mn
    // or F2Mx, that fan's low and high are -1.
    Value oversized = smcKey("{fds", "41 42");
    oversized.set("size", Value::integer(4096));
    keys.set("F2ID", oversized);
    // FNum 3 makes fan 2 a candidate, and F2Ac reading 0 still lists it.
    keys.set("FNum", smcKey("ui8 ", "03"));
    keys.set("F2Ac", smcKey("fpe2", "0000"));
    keys.set("TD0P", smcKey("si8 ", "81"));

    // The child reports only through its exit code, which is 0 when the faux-Mac flag, the fan
    // list and the TD0P reading all match.
    EXPECT_EXIT(
        {
            open(withFakeSMC(machineWithSMCKeys(keys)));
            PlatformController::currentPlatform();
            bool fauxMac = PlatformController::sharedPlatformController()->fauxMac();
            Value fans = sensors().supportedFans(Value::array());
            Value expected = Value::array({
                Value::dictionary({{"key", Value("F0Ac")}, {"name", Value("LeftFan")}, {"type", Value::integer(2)},
                    {"value", Value::real(1796)}, {"config", Value::dictionary({{"key", Value("F0Ac")}})},
                    {"low", Value::real(1000)}, {"high", Value::real(5779)}}),
                Value::dictionary({{"key", Value("F2Ac")}, {"name", Value("AB")}, {"type", Value::integer(2)},
                    {"value", Value::real(0)}, {"config", Value::dictionary({{"key", Value("F2Ac")}})},
                    {"low", Value::real(-1)}, {"high", Value::real(-1)}}),
            });
            // Signed integers read as sign and magnitude.
            bool decoded = sensors().valueForSensorKey("TD0P") == -1.0f;
            std::exit(fauxMac && fans == expected && decoded ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // In this process nothing asked for the platform: a genuine Mac, fans named by the client.
    open(withFakeSMC(machineWithSMCKeys(keys)));
    // Nothing in this process called currentPlatform(), which is what creates the controller in
    // the child, so none exists.
    EXPECT_EQ(PlatformController::sharedPlatformController(), nullptr);
    // Without the controller, fans are not named by the SMC, so an empty list gives no fans.
    EXPECT_EQ(sensors().supportedFans(Value::array()), Value::array());
    // The same si8 byte reads as an ordinary signed value here.
    EXPECT_EQ(sensors().valueForSensorKey("TD0P"), -127.0f);
}

}  // namespace
