/*
 * Checks the Value variant type. Asking a value for a kind it does not hold must give a neutral
 * answer. Numbers convert between boolean, integer and floating point and saturate at the 64-bit
 * limits. Constructors and factories keep kinds apart, and set, append and the mutable accessors
 * turn a value into whatever container they need. Equality is deep, and description prints each
 * kind compactly. The clock test swaps the function behind currentTime, so it must reinstall
 * nullptr before it ends.
 */
#include "Platform/Foundation/Value.h"

#include <gtest/gtest.h>

#include "support/ValuePrinting.h"

#include <cmath>
#include <limits>

namespace kvn {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// kNaN also marks NumberCase::asDouble, which is checked with std::isnan because NaN never
// compares equal under EXPECT_EQ.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One value of every type, for the questions that must be answered neutrally by all other types.
std::vector<Value> oneOfEachType()
{
    // Every kind but null carries a non-zero or non-empty payload, so a neutral answer cannot come
    // from an empty container or a zero number by chance.
    return {Value(), Value::boolean(true), Value::integer(7), Value::real(2.5), Value("text"),
        Value::data("\x01\x02", 2), Value::date(1700000000), Value::array({1, 2}),
        Value::dictionary({{"key", 1}})};
}

TEST(Value, QuestionsToTheWrongTypeGetNeutralAnswers)
{
    for (const Value& v : oneOfEachType()) {
        SCOPED_TRACE(v.description());
        // Booleans, integers and reals all count as numbers (see the conversion table), so only
        // the other kinds must read as false and zero.
        if (!v.isNumber()) {
            EXPECT_FALSE(v.boolValue());
            EXPECT_EQ(v.integerValue(), 0);
            EXPECT_EQ(v.doubleValue(), 0.0);
            EXPECT_EQ(v.floatValue(), 0.0f);
        }
        if (!v.isString()) {
            EXPECT_TRUE(v.stringValue().empty());
        }
        if (!v.isData()) {
            EXPECT_TRUE(v.dataValue().empty());
        }
        if (!v.isDate()) {
            EXPECT_EQ(v.dateValue(), 0.0);
        }
        if (!v.isArray()) {
            EXPECT_TRUE(v.arrayValue().empty());
            // Both the int and std::size_t subscripts are tried so each overload is covered on
            // non-arrays.
            EXPECT_TRUE(v[0].isNull());
            EXPECT_TRUE(v[std::size_t{0}].isNull());
        }
        if (!v.isDictionary()) {
            EXPECT_TRUE(v.dictionaryValue().empty());
            EXPECT_TRUE(v["key"].isNull());
            EXPECT_FALSE(v.contains("key"));
        }
        if (!v.isArray() && !v.isDictionary()) {
            EXPECT_EQ(v.count(), 0u);
        }
        // Chained lookups through missing elements stay null instead of failing.
        EXPECT_TRUE(v["missing"][3]["deeper"].isNull());
        // A failed lookup returns a reference to the one shared Value::null(), not a temporary,
        // which is what lets the chain above keep indexing without failing.
        EXPECT_EQ(&v["missing"], &Value::null());
    }
}

TEST(Value, ElementAccessOutOfRangeOrMissingIsNull)
{
    const Value array = Value::array({"a", "b"});
    EXPECT_EQ(array[1].stringValue(), "b");
    EXPECT_TRUE(array[2].isNull());
    // -1 through the int subscript must not wrap to a huge index; the size_t maximum is checked on
    // the next line.
    EXPECT_TRUE(array[-1].isNull());
    EXPECT_TRUE(array[std::numeric_limits<std::size_t>::max()].isNull());

    const Value dictionary = Value::dictionary({{"present", Value()}, {"n", 3}});
    EXPECT_TRUE(dictionary.contains("present"));  // a stored null is still a member
    EXPECT_FALSE(dictionary.contains("absent"));
    EXPECT_EQ(dictionary["n"].integerValue(), 3);
    EXPECT_TRUE(dictionary["absent"].isNull());
    // The stored null counts, so the dictionary holds 2 members.
    EXPECT_EQ(dictionary.count(), 2u);
}

struct NumberCase {
    const char* name;
    Value value;
    bool asBool;
    std::int64_t asInteger;
    double asDouble;  // NaN means "is NaN"
};

TEST(Value, NumbersConvertToEveryOtherKind)
{
    // Integer max reads as double 2^63 because 2^63-1 has no exact double and rounds up. Real 2^63
    // is just past kMax and saturates to it, while 9223372036854774784 (2^63-1024, the next double
    // down) converts exactly. Reals truncate toward zero, so 2.9 gives 2 and -2.9 gives -2.
    // Infinities saturate, and NaN reads as 0 and false.
    const NumberCase cases[] = {
        {"true", Value::boolean(true), true, 1, 1.0},
        {"false", Value::boolean(false), false, 0, 0.0},
        {"integer", Value::integer(-42), true, -42, -42.0},
        {"zero", Value::integer(0), false, 0, 0.0},
        {"integer max", Value::integer(kMax), true, kMax, 9223372036854775808.0},
        {"integer min", Value::integer(kMin), true, kMin, -9223372036854775808.0},
        {"real truncates up", Value::real(2.9), true, 2, 2.9},
        {"real truncates down", Value::real(-2.9), true, -2, -2.9},
        {"half", Value::real(0.5), true, 0, 0.5},
        {"negative zero", Value::real(-0.0), false, 0, 0.0},
        {"2^63 saturates", Value::real(9223372036854775808.0), true, kMax, 9223372036854775808.0},
        {"largest below 2^63", Value::real(9223372036854774784.0), true, 9223372036854774784, 9223372036854774784.0},
        {"-2^63 is exact", Value::real(-9223372036854775808.0), true, kMin, -9223372036854775808.0},
        {"huge saturates", Value::real(1e300), true, kMax, 1e300},
        {"tiny negative saturates", Value::real(-1e300), true, kMin, -1e300},
        {"infinity", Value::real(kInf), true, kMax, kInf},
        {"minus infinity", Value::real(-kInf), true, kMin, -kInf},
        {"NaN reads 0", Value::real(kNaN), false, 0, kNaN},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.value.isNumber());
        EXPECT_EQ(c.value.boolValue(), c.asBool);
        EXPECT_EQ(c.value.integerValue(), c.asInteger);
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(c.value.doubleValue()));
            EXPECT_TRUE(std::isnan(c.value.floatValue()));
        } else {
            EXPECT_EQ(c.value.doubleValue(), c.asDouble);
            // The float expectation is the double narrowed with the same cast, so cases like
            // 1e300, which has no finite float, are compared on equal terms.
            EXPECT_EQ(c.value.floatValue(), static_cast<float>(c.asDouble));
        }
    }
}

TEST(Value, ConstructorsKeepIntegerRealAndBooleanApart)
{
    EXPECT_TRUE(Value(1).isInteger());
    EXPECT_TRUE(Value(1L).isInteger());
    EXPECT_TRUE(Value(1LL).isInteger());
    EXPECT_TRUE(Value(1u).isInteger());
    EXPECT_TRUE(Value(1.0).isReal());
    EXPECT_TRUE(Value(true).isBoolean());
    // A null const char* still builds a string, not a null value.
    EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isString());
    EXPECT_NE(Value::integer(1), Value::real(1.0));
    EXPECT_NE(Value::integer(1), Value::boolean(true));
    // Same number of seconds, different kinds: a date is never equal to a real.
    EXPECT_NE(Value::real(1700000000), Value::date(1700000000));
    // A null data pointer with a non-zero length gives empty data.
    EXPECT_EQ(Value::data(nullptr, 5).dataValue().size(), 0u);
}

TEST(Value, SetAndAppendConvertNullAndReplaceOtherTypesAndReturnTheStoredElement)
{
    Value v;
    // set on a null value turns it into a dictionary and returns a reference to the stored
    // element, so the appends below land inside v.
    Value& list = v.set("list", Value::array());
    list.append(1);
    // append returns the new element, so the chained append(3) targets the string "two", which
    // becomes [3]; the list ends as [1, [3]].
    list.append("two").append(3);  // appending to a string replaces it with an array
    EXPECT_EQ(v, Value::dictionary({{"list", Value::array({1, Value::array({3})})}}));

    Value number = 5;
    // A number is replaced by a dictionary on set, just as null is.
    number.set("k", true);
    EXPECT_EQ(number, Value::dictionary({{"k", true}}));
    number.set("k", false);  // replaces
    EXPECT_EQ(number["k"], Value::boolean(false));
    EXPECT_TRUE(number.remove("k"));
    EXPECT_FALSE(number.remove("k"));
    EXPECT_FALSE(Value("s").remove("k"));

    Value text = "x";
    // mutableArray and mutableDictionary also discard contents of another kind: the string becomes
    // [1], then that array becomes {"a": 2}.
    text.mutableArray().push_back(Value(1));
    EXPECT_EQ(text, Value::array({1}));
    text.mutableDictionary()["a"] = Value(2);
    EXPECT_EQ(text, Value::dictionary({{"a", 2}}));
}

TEST(Value, EqualityIsDeepAndTreatsIdenticalNaNsAsEqual)
{
    const auto make = [](double real) {
        return Value::dictionary({{"a", Value::array({Value::real(real), Value::date(real), "s"})}});
    };
    // Identical NaNs compare equal here, unlike double ==, and 0.0 equals -0.0, in both the real
    // and the date slot.
    EXPECT_EQ(make(kNaN), make(kNaN));
    EXPECT_EQ(make(0.0), make(-0.0));
    EXPECT_NE(make(1.0), make(2.0));
    EXPECT_NE(Value::array({1, 2}), Value::array({1}));
    EXPECT_NE(Value::dictionary({{"a", 1}}), Value::dictionary({{"b", 1}}));
    EXPECT_EQ(Value(), Value::null());
}

TEST(Value, DescriptionIsCompactAndReadable)
{
    Value v = Value::dictionary({{"b", Value::array({1, 2.5, true, Value()})}, {"a", "x\"y"},
        {"d", Value::data("\x00\xff", 2)}, {"t", Value::date(1714566615.5)}, {"n", Value::real(kNaN)}});
    // Keys come out sorted whatever the order given. Strings are quoted with escapes and data is
    // lower-case hex in angle brackets. NaN prints as nan, and dates print in UTC with a fraction
    // only when there is one.
    EXPECT_EQ(v.description(),
        R"({"a": "x\"y", "b": [1, 2.5, true, null], "d": <00ff>, "n": nan, "t": 2024-05-01T12:30:15.500000Z})");
    // One second before the epoch prints as a plain calendar time, so negative timestamps are
    // handled.
    EXPECT_EQ(Value::date(-1).description(), "1969-12-31T23:59:59Z");
    std::string expected = "<";
    for (int i = 0; i < 32; ++i)
        expected += "61";
    // Data longer than 32 bytes prints only its first 32, as "61" for each 'a', followed by the
    // total length.
    EXPECT_EQ(Value::data(std::string(40, 'a').data(), 40).description(), expected + "... 40 bytes>");
}

double fixedTime()
{
    return 1234.5;
}

TEST(Value, CurrentTimeFollowsTheInstalledSource)
{
    const double before = currentTime();
    EXPECT_GT(before, 1.6e9);  // after 2020
    // While a source is installed currentTime returns exactly what it gives; passing nullptr
    // restores the real clock, checked by the later reading being no earlier than the first and
    // within a minute of it.
    setCurrentTimeSourceForTesting(&fixedTime);
    EXPECT_EQ(currentTime(), 1234.5);
    setCurrentTimeSourceForTesting(nullptr);
    EXPECT_GE(currentTime(), before);
    EXPECT_LT(currentTime() - before, 60.0);
}

}  // namespace
}  // namespace kvn
