#include "Platform/Foundation/PlistEdit.h"

#include "support/ValuePrinting.h"

#include <gtest/gtest.h>

#include <string>

using kvn::Value;

namespace {

// A dictionary of `count` entries, each its own string, so that its binary form has about 2 * count
// objects: 127 entries sit just under the 256 that one-byte references can reach.
Value dictionaryOf(int count)
{
    Value dictionary = Value::dictionary();
    for (int i = 0; i < count; ++i) dictionary.set("k" + std::to_string(i), "value\x01 " + std::to_string(i));
    return dictionary;
}

TEST(PlistEditTest, ChangesOnlyTheNamedKeys)
{
    struct Case {
        const char* name;
        Value contents;
        kvn::ValueDictionary changes;
    };
    const Value date = Value::date(1714564800.123456);
    const Case cases[] = {
        {"replace", Value::dictionary({{"CurrentSet", "/Sets/A"}, {"When", date}, {"Sets", dictionaryOf(3)}}),
            {{"CurrentSet", Value("/Sets/B")}}},
        {"add", Value::dictionary({{"When", date}}), {{"CurrentSet", Value("/Sets/B")}, {"More", Value::array({1, 2.5})}}},
        {"remove", Value::dictionary({{"CurrentSet", "/Sets/A"}, {"When", date}}), {{"CurrentSet", Value()}}},
        // The new objects need two-byte references: every container is laid out again.
        {"references widen", dictionaryOf(127), {{"k0", Value("changed")}, {"new", Value::dictionary({{"a", 1}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = kvn::encodePlist(c.contents, kvn::PlistFormat::Binary).value();
        std::optional<std::string> after = kvn::editBinaryPlist(before, c.changes);
        ASSERT_TRUE(after.has_value());
        Value expected = c.contents;
        for (const auto& [key, value] : c.changes) {
            if (value.isNull()) expected.remove(key);
            else expected.set(key, value);
        }
        EXPECT_EQ(kvn::decodePlist(*after, 1 << 20), expected);
        EXPECT_EQ(kvn::editBinaryPlist(*after, {}), after);  // laid out as it was: nothing to drop or move
    }
}

TEST(PlistEditTest, RefusesWhatIsNotABinaryDictionary)
{
    const std::string array = kvn::encodePlist(Value::array({1}), kvn::PlistFormat::Binary).value();
    const std::string dictionary = kvn::encodePlist(dictionaryOf(2), kvn::PlistFormat::Binary).value();
    const std::string xml = kvn::encodePlist(dictionaryOf(2), kvn::PlistFormat::Xml).value();
    std::string badReference = dictionary;
    badReference[badReference.size() - 32 + 7] = 8;  // references wider than the objects hold
    for (const std::string& bytes : {array, xml, dictionary.substr(0, dictionary.size() - 1), badReference,
             std::string("bplist00"), std::string()}) {
        EXPECT_FALSE(kvn::editBinaryPlist(bytes, {{"k0", Value("x")}}).has_value());
    }
}

}  // namespace
