/*
 * Tests the preference store against the domain it persists to. The helpers below read and write
 * that domain directly, around the store's cache, both to check what the store wrote and to stand
 * in for writes made elsewhere. The tests cover: cached reads that also remember a key's absence;
 * writes that pass straight through; the machine digest that decides whether machine-specific keys
 * survive; typed reads of strings and containers; colour strings; and the one-time conversion of
 * comma-separated mode lists into arrays of keyed entries.
 */
#include "Shared/Preferences/KVNPreferences.h"

#include "Platform/Preferences/CFPreferences.h"
#include "support/MachineTestSupport.h"
#include "support/PreferencesTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using kvn::Color;
using kvn::KVNBoolForKey;
using kvn::KVNDoubleForKey;
using kvn::KVNFloatForKey;
using kvn::KVNIntegerForKey;
using kvn::KVNObjectForKey;
using kvn::KVNPreferences;
using kvn::KVNSetIntegerForKey;
using kvn::MD5;
using kvn::colorFromString;
using kvn::kKVNPreferencesDomain;
using kvn::stringFromColor;

using namespace kvn;

namespace {

constexpr std::string_view kDomain = kKVNPreferencesDomain;

// Reads the persisted value directly, so a test sees what reached the domain rather than what the
// store has cached.
Value stored(std::string_view key) { return CFPreferencesCopyAppValue(key, kDomain); }
// Stands in for a write made elsewhere. The ASSERT inside this void helper only returns from the
// helper, so a failed write is reported but the calling test keeps running.
void storeOutside(std::string_view key, const Value& v) { ASSERT_TRUE(CFPreferencesSetAppValue(key, v, kDomain)); }

// Every test in this fixture holds a ScopedMachine for its whole run. The tests at 200 and 360
// replace the machine before they build a store.
class KVNPreferencesTest : public test::PreferencesStoreTest {
protected:
    kvn::testing::ScopedMachine machine_;
};

TEST_F(KVNPreferencesTest, CachedReadsRememberValuesAndAbsenceUntilReset)
{
    KVNPreferences store;
    // Absent everywhere: null, and the absence is remembered.
    EXPECT_TRUE(store.objectForKey("NoSuchKey", true).isNull());
    // The cached absence from the read above still hides this outside write.
    storeOutside("NoSuchKey", 7);
    EXPECT_TRUE(store.objectForKey("NoSuchKey", true).isNull());
    EXPECT_EQ(store.objectForKey("NoSuchKey", false), Value(7));  // uncached read leaves the cache alone
    EXPECT_TRUE(store.objectForKey("NoSuchKey", true).isNull());
    // Resetting forgets this one key only, so the next cached read fetches the 7.
    store.resetValueForKey("NoSuchKey");
    EXPECT_EQ(store.objectForKey("NoSuchKey", true), Value(7));

    // A default until something is stored; another process's write is seen after clearCache.
    EXPECT_EQ(store.objectForKey("CPU_ProcessCount", true), Value(5));
    // The default 5 is now cached, so the stored 9 stays hidden until clearCache empties the whole
    // cache.
    storeOutside("CPU_ProcessCount", 9);
    EXPECT_EQ(store.objectForKey("CPU_ProcessCount", true), Value(5));
    store.clearCache();
    EXPECT_EQ(store.objectForKey("CPU_ProcessCount", true), Value(9));

    // Own writes go straight through and drop the key from the cache; null removes.
    store.setInteger(3, "CPU_ProcessCount");
    // The write reaches the domain at once. The cached read that follows returns 3, not the cached
    // 9, because the write dropped the key from the cache.
    EXPECT_EQ(stored("CPU_ProcessCount"), Value(3));
    EXPECT_EQ(store.objectForKey("CPU_ProcessCount", true), Value(3));
    // A null value removes the stored key, so the cached read falls back to the default 5 again.
    store.setObject(Value(), "CPU_ProcessCount");
    EXPECT_TRUE(stored("CPU_ProcessCount").isNull());
    EXPECT_EQ(store.objectForKey("CPU_ProcessCount", true), Value(5));
    store.setBool(true, "B");
    store.setFloat(0.5f, "F");
    // setFloat stores a real; 0.5f widens to exactly 0.5.
    EXPECT_TRUE(stored("B").isBoolean());
    EXPECT_EQ(stored("F"), Value::real(0.5));

    // An empty key reads as null, like any key with no value and no default.
    EXPECT_TRUE(store.objectForKey("", true).isNull());
}

TEST_F(KVNPreferencesTest, MachineIdentityResetsMachineSpecificKeysOnAnotherMachineOnly)
{
    // MD5 gives the same digest for a literal and for a std::string of the same text.
    const std::string digest = *MD5("C02ZK4XYMD6T");
    EXPECT_EQ(digest, *MD5(std::string("C02ZK4XYMD6T")));
    // An empty input still yields a digest, not an empty optional.
    EXPECT_EQ(*MD5(""), "d41d8cd98f00b204e9800998ecf8427e");

    struct Case {
        const char* name;
        Value storedId;  // null: none stored
        bool keysRemain;
        Value idAfter;
    };
    // Only a stored string equal to this machine's digest, or no stored identity at all, keeps the
    // machine-specific keys. Every case ends with the digest stored, and CPU_ProcessCount is kept
    // throughout.
    const Case cases[] = {
        {"same machine", Value(digest), true, Value(digest)},
        {"another machine", Value("0123"), false, Value(digest)},
        {"not a string", Value(42), false, Value(digest)},
        {"nothing stored", Value(), true, Value(digest)},
    };
    for (const auto& c : cases) {
        // Each case starts over: removing the Library folder under the test home clears the
        // previous case's values before its own outside writes.
        std::filesystem::remove_all(home.path() + "/Library");
        if (!c.storedId.isNull()) storeOutside("_mac_id", c.storedId);
        storeOutside("Network_PrimaryInterface", "en0");
        storeOutside("Sensors_MenubarItems", Value::array({Value::dictionary({{"key", "TC0P"}})}));
        storeOutside("CPU_ProcessCount", 8);
        KVNPreferences store;
        EXPECT_EQ(stored("_mac_id"), c.idAfter) << c.name;
        EXPECT_EQ(!stored("Network_PrimaryInterface").isNull(), c.keysRemain) << c.name;
        EXPECT_EQ(!stored("Sensors_MenubarItems").isNull(), c.keysRemain) << c.name;
        EXPECT_EQ(stored("CPU_ProcessCount"), Value(8)) << c.name;
    }
}

// With no serial number, the store neither rewrites _mac_id nor removes keys tied to the machine.
// The defaults are still built, with 5 status items.
TEST_F(KVNPreferencesTest, NoSerialNumberWritesAndRemovesNothingOfTheIdentity)
{
    test::TempDir folder;
    kvn::testing::useMachine(folder.file("m.plist"), Value::dictionary({{"OSVersion", "10.15.7"}}));
    storeOutside("_mac_id", "0123");
    storeOutside("Network_PrimaryInterface", "en0");
    KVNPreferences store;
    EXPECT_FALSE(store.serial().has_value());
    EXPECT_EQ(stored("_mac_id"), Value("0123"));
    EXPECT_EQ(stored("Network_PrimaryInterface"), Value("en0"));
    EXPECT_FALSE(store.isLaptop());
    EXPECT_EQ(store.defaults()["StatusItems-Order"].count(), 5u);
}

TEST_F(KVNPreferencesTest, TypedReadsConvertStringsAndAnswerTheDefaultsReadingForContainers)
{
    // Uses the shared instance because the KVN*ForKey free functions read through it.
    KVNPreferences& store = *KVNPreferences::sharedPreferences();
    struct Case {
        const char* key;
        Value value;  // null: nothing stored
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
    };
    // Strings convert from their leading number: " 2.75 " gives integer 2 and double 2.75. Arrays
    // and dictionaries answer as the default would. A real truncates toward zero for the integer
    // (-3.9 gives -3). NaN reads as NO and 0.
    const Case cases[] = {
        {"CPU_ProcessCount", Value(), true, 5, 5},                      // the default
        {"CPU_ProcessCount", Value(12), true, 12, 12},
        {"CPU_ProcessCount", Value(" 2.75 "), true, 2, 2.75},          // a string converts
        {"CPU_ProcessCount", Value("7 apples"), true, 7, 7},           // from its leading number
        {"CPU_ProcessCount", Value("NO"), false, 0, 0},                // not the default's YES and 5
        {"CPU_ProcessCount", Value::array({1, 2}), true, 5, 5},        // an array: the default
        {"CPU_ProcessCount", Value::dictionary({{"a", 1}}), true, 5, 5},
        {"MenubarGraphOpacity", Value(), true, 0, 0.5},
        {"Unknown_Key", Value::array({1}), false, 0, 0},                // no default: 0 and NO
        {"Unknown_Key", Value::real(-3.9), true, -3, -3.9},
        {"Unknown_Key", Value::real(NAN), false, 0, NAN},
    };
    for (const auto& c : cases) {
        // Storing a null value removes the key, so the row reads the default.
        store.setObject(c.value, c.key);
        SCOPED_TRACE(std::string(c.key) + " " + c.value.description());
        EXPECT_EQ(KVNBoolForKey(c.key), c.asBool);
        EXPECT_EQ(KVNIntegerForKey(c.key), c.asInteger);
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(KVNDoubleForKey(c.key)));
            EXPECT_TRUE(std::isnan(KVNFloatForKey(c.key)));
        } else {
            EXPECT_DOUBLE_EQ(KVNDoubleForKey(c.key), c.asDouble);
            EXPECT_FLOAT_EQ(KVNFloatForKey(c.key), float(c.asDouble));
        }
    }
    KVNPreferences::cleanup();
    EXPECT_EQ(KVNPreferences::sharedPreferences(), nullptr);
    EXPECT_TRUE(KVNObjectForKey("CPU_ProcessCount").isNull());
    EXPECT_EQ(KVNIntegerForKey("CPU_ProcessCount"), 0);
    KVNSetIntegerForKey("CPU_ProcessCount", 4);  // does nothing
    EXPECT_EQ(stored("CPU_ProcessCount"), Value::dictionary({{"a", 1}}));
}

TEST_F(KVNPreferencesTest, ColourStringsRoundTripWithTwoDecimals)
{
    // A colour string must split into exactly four parts on single spaces. A part that is not a
    // number reads 0, each part is clamped to the range 0 to 1, and output keeps two decimals, so
    // 2 becomes 1.00 and -1 becomes 0.00.
    const std::pair<Value, std::optional<std::string>> cases[] = {
        {Value("1 0 0 1"), "1.00 0.00 0.00 1.00"},
        {Value("0.22 0.22 0.22 1.0"), "0.22 0.22 0.22 1.00"},
        {Value("0.705 x 2 -1"), "0.70 0.00 1.00 0.00"},  // a part that is no number reads 0; clamped
        {Value("1 0 0"), std::nullopt},
        {Value("1  0 0 1"), std::nullopt},  // two spaces make an empty part: five parts
        {Value("1 0 0 1 "), std::nullopt},
        {Value(5), std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        auto color = colorFromString(input);
        EXPECT_EQ(color ? std::optional(stringFromColor(*color)) : std::nullopt, expected) << input.description();
    }
    // A NaN component prints as 0.00, and 2 clamps to 1.00.
    EXPECT_EQ(stringFromColor(Color::deviceRGB(NAN, 2, 0.705, 1)), "0.00 1.00 0.70 1.00");
}

TEST_F(KVNPreferencesTest, DefaultsHoldTheMadeColoursAsTheirStringsAndEveryColourParses)
{
    KVNPreferences store;
    Value defaults = store.defaults();
    // The defaults table holds 264 entries. Colours built as objects are stored in it as their
    // strings.
    EXPECT_EQ(defaults.count(), 264u);
    const std::pair<const char*, Color> made[] = {
        {"CPU_MenubarGraphUser", Color::deviceRGB(0.098, 0.58, 0.941, 1.0)},
        {"CPU_MenubarGraphSystem", Color::deviceRGB(1.0, 0.164, 0.164, 1.0)},
        {"Memory_MenubarGraphCompressed", Color::deviceRGB(0.627, 0.411, 0.921, 1.0)},
        {"Memory_MenubarGraphInactive", Color::deviceRGB(0.8, 0.8, 0.8, 1.0)},
        {"Network_StatusConnected", Color::deviceRGB(0.431, 0.705, 0.0, 1.0)},
        {"Network_StatusNoAddress", Color::deviceRGB(1.0, 0.831, 0.16, 1.0)},
        {"Network_StatusNoInternet", Color::deviceRGB(0.956, 0.623, 0.145, 1.0)},
    };
    for (const auto& [key, color] : made) EXPECT_EQ(defaults[key], Value(stringFromColor(color))) << key;
    // Two decimals: 0.431 prints as 0.43 and 0.705 as 0.70.
    EXPECT_EQ(defaults["Network_StatusConnected"], Value("0.43 0.70 0.00 1.00"));
    int colours = 0;
    for (const auto& [key, value] : defaults.dictionaryValue()) {
        // Any default string containing a space is taken as a colour and must parse; 133 such
        // strings are expected.
        if (value.isString() && value.stringValue().find(' ') != std::string::npos) {
            EXPECT_TRUE(colorFromString(value).has_value()) << key;
            ++colours;
        }
    }
    EXPECT_EQ(colours, 133);
    // Two builds of the table have new UUIDs.
    std::string first = defaults["Notifications-Items"][0]["uuid"].stringValue();
    // Rebuilding the defaults gives new notification UUIDs, 36 characters each.
    store.loadDefaults();
    EXPECT_NE(store.defaults()["Notifications-Items"][0]["uuid"].stringValue(), first);
    EXPECT_EQ(first.size(), 36u);
}

TEST_F(KVNPreferencesTest, ColoursFollowTheStoredStringElseTheAppearance)
{
    KVNPreferences store;
    store.setObject(5, "Odd_Color");
    // A stored value that is not a colour string reads as black.
    EXPECT_EQ(store.colorForKey("Odd_Color"), Color::blackColor());
    EXPECT_EQ(stringFromColor(store.colorForKey("CPU_MenubarGraphUser")), "0.10 0.58 0.94 1.00");
    // A change of colour elsewhere is not seen until the key is reset.
    storeOutside("CPU_MenubarGraphUser", "1 1 1 1");
    EXPECT_EQ(stringFromColor(store.colorForKey("CPU_MenubarGraphUser")), "0.10 0.58 0.94 1.00");
    store.resetValueForKey("CPU_MenubarGraphUser");
    EXPECT_EQ(store.colorForKey("CPU_MenubarGraphUser"), Color::whiteColor());

    // The expected colour for index 5 and for index -1 is black.
    EXPECT_EQ(store.dropdownGraphFillColor(5), Color::blackColor());
    EXPECT_EQ(store.dropdownGraphStrokeColor(-1), Color::blackColor());
    // The regular offset is 0 at size 7, -2 at 13 and 0 at 17; the condensed offset at 16 is 4.
    EXPECT_EQ(KVNPreferences::verticalOffsetForFontSize(7), 0);
    EXPECT_EQ(KVNPreferences::verticalOffsetForFontSize(13), -2);
    EXPECT_EQ(KVNPreferences::verticalOffsetForFontSize(17), 0);
    EXPECT_EQ(KVNPreferences::verticalOffsetForCondensedFontSize(16), 4);
}

TEST_F(KVNPreferencesTest, ModeListsInTheOldFormAreConvertedOnce)
{
    // An old string is split on every comma, empty parts included: "" gives one empty key and ",,"
    // gives three. Each part becomes an entry with its own distinct uuid.
    const std::pair<Value, std::vector<std::string>> cases[] = {
        {Value("100,6"), {"100", "6"}},
        {Value("100"), {"100"}},
        {Value(""), {""}},
        {Value(",,"), {"", "", ""}},
    };
    for (const auto& [old, keys] : cases) {
        storeOutside("CPU_MenubarMode", old);
        KVNPreferences store;
        Value list = stored("CPU_MenubarMode");
        ASSERT_EQ(list.count(), keys.size()) << old.description();
        std::set<std::string> uuids;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(list[i]["key"], Value(keys[i]));
            uuids.insert(list[i]["uuid"].stringValue());
        }
        EXPECT_EQ(uuids.size(), keys.size());
        // A second store finds the list already converted, so it leaves it as it is.
        KVNPreferences again;
        EXPECT_EQ(stored("CPU_MenubarMode"), list);
        EXPECT_EQ(again.menubarModesForKey("CPU_MenubarMode"), list);
    }
    // A list still in the old form reads as no modes.
    KVNPreferences store;
    // This string is written after the store was built, so it is never converted, and reading it
    // gives an empty array of modes.
    storeOutside("Memory_MenubarMode", "1,2");
    EXPECT_EQ(store.menubarModesForKey("Memory_MenubarMode"), Value::array());
}

}  // namespace

namespace {

TEST_F(KVNPreferencesTest, OnTheHostTheMachineIdentifiesTheDomain)
{
    test::TempDir hostRoot;
    std::filesystem::create_directories(hostRoot.path() + "/etc");
    kvn::testing::writeFile(hostRoot.file("etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
    // The host's machine-id becomes part of the serial, and the stored identity is the MD5 digest
    // of that serial.
    Machine::shared().useHost(hostRoot.path());
    KVNPreferences store;
    ASSERT_TRUE(store.serial().has_value());
    EXPECT_NE(store.serial()->find("0123456789"), std::string::npos);
    EXPECT_EQ(stored("_mac_id"), Value(*MD5(*store.serial())));
}

}  // namespace
