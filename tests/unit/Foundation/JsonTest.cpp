/*
 * Checks the JSON codec both ways. toJson renders a Value as one line, with dictionary keys sorted
 * and integers kept apart from reals. fromJson parses text into an optional Value, which stays
 * empty on any syntax error, on a number out of range, or on nesting deeper than kPlistMaxDepth.
 * Round trips pair the two calls, and the expected strings pin the exact rendering of special
 * reals, of bytes that are not UTF-8, of data and of dates.
 */
#include "Platform/Foundation/Value.h"

#include <gtest/gtest.h>

#include "support/ValuePrinting.h"

#include <cmath>
#include <limits>

namespace kvn {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Json, RendersOneSortedLineWithTypedNumbers)
{
    // Keys are given out of order so that the expected text shows the sort, both at the top level
    // (z comes last) and inside the nested dictionary.
    const Value v = Value::dictionary({
        {"z", Value::array({1, -2, Value::real(2.0), 0.1, 1e21, 5e-324, Value::real(-0.0)})},
        {"a", Value::dictionary({{"nested", Value()}, {"b", true}, {"a", false}})},
        {"data", Value::data("\x00\x01\xfe\xff\x10", 5)},
        {"date", Value::date(1700000000.5)},
        {"text", "quote\" back\\ \n\t\x01 caf\xc3\xa9 bad\xff"},
        {"special", Value::array({kNaN, kInf, -kInf})},
        {"extremes", Value::array({Value::integer(std::numeric_limits<std::int64_t>::min()),
                         Value::real(std::numeric_limits<double>::max())})},
    });
    EXPECT_EQ(toJson(v),
        R"({"a":{"a":false,"b":true,"nested":null},"data":"AAH+/xA=","date":1700000000.5,)"
        R"("extremes":[-9223372036854775808,1.7976931348623157e+308],"special":["nan","inf","-inf"],)"
        R"("text":"quote\" back\\ \n\t\u0001 café bad�","z":[1,-2,2.0,0.1,1e+21,5e-324,-0.0]})");
}

// Three input bytes make four characters. One or two bytes left over make a final group padded
// with two or one '=', so lengths 0 to 4 reach every case.
TEST(Json, Base64CoversEveryPaddingLength)
{
    EXPECT_EQ(toJson(Value::data("", 0)), R"("")");
    EXPECT_EQ(toJson(Value::data("f", 1)), R"("Zg==")");
    EXPECT_EQ(toJson(Value::data("fo", 2)), R"("Zm8=")");
    EXPECT_EQ(toJson(Value::data("foo", 3)), R"("Zm9v")");
    EXPECT_EQ(toJson(Value::data("foob", 4)), R"("Zm9vYg==")");
}

TEST(Json, RoundTripsEveryJsonType)
{
    // Only types that JSON holds natively are used. Data and dates render as a string and a
    // number, so they would parse back as those types and not as themselves.
    const Value v = Value::dictionary({
        {"integers", Value::array({0, -1, Value::integer(std::numeric_limits<std::int64_t>::max()),
                         Value::integer(std::numeric_limits<std::int64_t>::min())})},
        {"reals", Value::array({0.1, -2.5e-300, 1e300, Value::real(3.0), 123456789.123456789, 4.9e-324})},
        {"text", Value::array({"", "caf\xc3\xa9 \xf0\x9f\x98\x80", std::string("nul\0inside", 10), "\x7f\x1f"})},
        {"other", Value::array({true, false, Value(), Value::array(), Value::dictionary()})},
    });
    const auto back = fromJson(toJson(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v) << toJson(*back);
}

TEST(Json, ParsesValidText)
{
    // The cases show several parsing rules. "-0" is the integer 0. 2^63 does not fit in int64, so
    // it becomes a real. An unpaired surrogate or a raw invalid byte turns into U+FFFD. With a
    // duplicate key, the last value wins (b is 2).
    const std::pair<const char*, Value> cases[] = {
        {" 42 ", Value::integer(42)},
        {"-0", Value::integer(0)},
        {"-9223372036854775808", Value::integer(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", Value::real(9223372036854775808.0)},  // beyond 64 bits: a real
        {"1.0", Value::real(1.0)},
        {"1e2", Value::real(100.0)},
        {"-1.5E-2", Value::real(-0.015)},
        {"\"\\u00e9\\ud83d\\ude00\"", Value("\xc3\xa9\xf0\x9f\x98\x80")},
        {"\"\\ud800x\"", Value("\xef\xbf\xbdx")},            // unpaired high surrogate
        {"\"\\udc00\"", Value("\xef\xbf\xbd")},              // unpaired low surrogate
        {"\"\\ud800\\u0041\"", Value("\xef\xbf\xbd" "A")},   // high surrogate then a plain escape
        {"\"\\u0000\"", Value(std::string(1, '\0'))},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Value("\"\\/\b\f\n\r\t")},
        {"\"raw \xff byte\"", Value("raw \xef\xbf\xbd byte")},
        {"{\"b\":1,\"a\":[true,false,null],\"b\":2}", Value::dictionary({{"a", Value::array({true, false, Value()})},
                                                           {"b", 2}})},
        {"[]", Value::array()},
        {"{}", Value::dictionary()},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = fromJson(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, expected) << toJson(*parsed);
    }
}

TEST(Json, RefusesInvalidText)
{
    // Leading zeros, a bare '.', a '+' sign, trailing commas and trailing text are all refused.
    // 1e400 is refused here as well, whereas an XML plist <real>1e400 reads as infinity.
    const char* cases[] = {"", "   ", "[1,]", "{\"a\":1,}", "[1 2]", "01", "1.", ".5", "+1", "-", "1e", "1e+",
        "[1] x", "{} {}", "nul", "tru", "\"\\x\"", "\"a\nb\"", "\"unterminated", "\"\\u12\"", "\"\\ud800\\u12\"",
        "{1:2}", "{\"a\" 1}", "[", "{", "1e400", "-1e400", "NaN", "Infinity", "'single'"};
    for (const char* text : cases)
        EXPECT_FALSE(fromJson(text)) << text;
}

TEST(Json, NestingIsBoundedAtTheLimit)
{
    const auto nested = [](int levels, char open, char close, const std::string& inner) {
        return std::string(levels, open) + inner + std::string(levels, close);
    };
    // kPlistMaxDepth brackets are accepted and one more is refused, so the limit counts each open
    // container, including the outermost one.
    EXPECT_TRUE(fromJson(nested(kPlistMaxDepth, '[', ']', "")));
    EXPECT_FALSE(fromJson(nested(kPlistMaxDepth + 1, '[', ']', "")));
    std::string objects;
    for (int i = 0; i < kPlistMaxDepth; ++i)
        objects += "{\"k\":";
    EXPECT_TRUE(fromJson(objects + "1" + std::string(kPlistMaxDepth, '}')));
    // The same objects wrapped in one array go one level past the limit.
    EXPECT_FALSE(fromJson("[" + objects + "1" + std::string(kPlistMaxDepth, '}') + "]"));
    // Far deeper input is refused without exhausting the stack.
    EXPECT_FALSE(fromJson(nested(1'000'000, '[', ']', "")));
    // Unclosed input that is only brackets must also fail on depth, before the parser reaches the
    // missing closers.
    EXPECT_FALSE(fromJson(std::string(1'000'000, '[')));
}

}  // namespace
}  // namespace kvn
