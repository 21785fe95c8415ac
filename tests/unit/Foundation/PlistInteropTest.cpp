// Our property lists against tools nobody here wrote: Python's plistlib and libplist's plistutil.
#include "Platform/Foundation/Value.h"
#include "Platform/Logging/Log.h"

#include "unit/Foundation/PlistTestSupport.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <limits>
#include <memory>
#include <sstream>

#include "support/ExternalTool.h"
#include "support/ValuePrinting.h"

namespace kvn {
namespace {

constexpr std::size_t kLimit = 16u << 20;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const std::string kProbe = std::string(KORVANE_SOURCE_DIR) + "/tests/support/plist_probe.py";

// What we encode, and what a reader must find in it: nulls inside containers read as empty strings
// and strings that are not UTF-8 arrive repaired.
struct Sample {
    Value encoded;
    Value expected;
};

Sample sample()
{
    Value v = Value::dictionary({
        {"integers", Value::array({0, 1, -1, 255, 256, -129, Value::integer(1LL << 31), Value::integer(-(1LL << 31) - 1),
                         Value::integer(std::numeric_limits<std::int64_t>::max()),
                         Value::integer(std::numeric_limits<std::int64_t>::min())})},
        {"reals", Value::array({Value::real(0.0), Value::real(1.0), -2.5, 0.1, 1e300, 5e-324, 1.0 / 3, kNaN, kInf, -kInf})},
        {"booleans", Value::array({true, false})},
        {"strings", Value::array({"", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 emoji", "a<b>&c ]]>"})},
        {"data", Value::array({Value::data("", 0), Value::data("\x00\x01\xfe\xff", 4)})},
        {"dates", Value::array({Value::date(1714566615), Value::date(-2208988800), Value::date(4102444800),
                      Value::date(978307199)})},
        {"nested", Value::dictionary({{"empty array", Value::array()}, {"empty dict", Value::dictionary()},
                       {"deeper", Value::array({Value::array({Value::dictionary({{"k", Value::array({1, "two"})}})})})}})},
        {"\xc3\xbcnicode key", "value"},
    });
    Sample s{v, v};
    s.encoded.set("null inside", Value::array({Value(), 1}));
    s.expected.set("null inside", Value::array({"", 1}));
    s.encoded.set("bad\xff", "a\xff" "b");
    s.expected.set("bad\xef\xbf\xbd", "a\xef\xbf\xbd" "b");
    return s;
}

class PlistInterop : public ::testing::TestWithParam<PlistFormat> {
protected:
    void SetUp() override
    {
        if (!test::toolAvailable("python3"))
            GTEST_SKIP() << "python3 is not installed";
    }

    // What plistlib reads from `bytes`, in the canonical form.
    std::string readWithPlistlib(const std::string& bytes)
    {
        const std::string path = folder_.file("ours.plist");
        EXPECT_TRUE(test::writeFile(path, bytes));
        const auto result = test::runCommand("python3 " + test::shellQuoted(kProbe) + " read " + test::shellQuoted(path));
        EXPECT_TRUE(result && result->exitStatus == 0) << "plistlib could not read " << path;
        return result ? result->output : std::string();
    }

    test::TempDir folder_;
};

INSTANTIATE_TEST_SUITE_P(Both, PlistInterop, ::testing::Values(PlistFormat::Binary, PlistFormat::Xml),
    [](const auto& param) { return param.param == PlistFormat::Binary ? "Binary" : "Xml"; });

TEST_P(PlistInterop, PlistlibReadsWhatWeEncodeWithTheSameTypes)
{
    const Sample s = sample();
    const auto encoded = encodePlist(s.encoded, GetParam());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(readWithPlistlib(*encoded), test::canonical(s.expected) + "\n");
}

TEST_P(PlistInterop, WeDecodeWhatPlistlibWritesWithTheSameTypes)
{
    const std::string path = folder_.file(GetParam() == PlistFormat::Binary ? "python.bin" : "python.xml");
    const auto written = test::runCommand("python3 " + test::shellQuoted(kProbe) + " write " +
        (GetParam() == PlistFormat::Binary ? "binary " : "xml ") + test::shellQuoted(path));
    ASSERT_TRUE(written && written->exitStatus == 0);
    const auto decoded = decodePlist(test::readFile(path), kLimit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(test::canonical(*decoded) + "\n", written->output);
}

TEST_F(PlistInterop, PlistlibReadsExactBinaryDates)
{
    const Value dates = Value::array({Value::date(1700000000.123456), Value::date(978307199.75),
        Value::date(-2208988800.5), Value::date(253402300799)});  // the last second of year 9999
    const auto encoded = encodePlist(dates, PlistFormat::Binary);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(readWithPlistlib(*encoded), test::canonical(dates) + "\n");
}

// The size of a pass's process lists and beyond: past 255 and 65,535 objects references and offsets
// widen, lengths from 15 on follow their marker, and each key and repeated value is written once.
TEST_F(PlistInterop, LargeListsWithSharedKeysReadTheSameEverywhere)
{
    const std::string sharedKey = "a key every entry carries";
    Value list = Value::array();
    for (int i = 0; i < 25000; ++i) {
        list.append(Value::dictionary({{"key", std::to_string(i)}, {sharedKey, i % 3 == 0},
            {"name", i % 2 ? "kernel worker thread" : "caf\xc3\xa9 \xf0\x9f\x98\x80 a name past fifteen"},
            {"c", Value::real(i * 0.5)}, {"n", Value::integer(static_cast<std::int64_t>(i) * 100003 - 70000)}}));
    }
    Value arrays = Value::array();  // 14, 15 and 16 members: the marker's last length, the first that follows it
    for (int n = 14; n <= 16; ++n) {
        Value& members = arrays.append(Value::array());
        for (int i = 0; i < n; ++i)
            members.append(i);
    }
    const std::string bytes(15, '\x7f');
    const Value value = Value::dictionary({{"processes", std::move(list)}, {"arrays", std::move(arrays)},
        {"data", Value::data(bytes.data(), bytes.size())}, {"fifteen letters", "fifteen letters"},
        {"long", std::string(1000, 'x')}});

    const auto encoded = encodePlist(value, PlistFormat::Binary);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(readWithPlistlib(*encoded), test::canonical(value) + "\n");
    EXPECT_EQ(decodePlist(*encoded, kLimit), value);
    std::size_t copies = 0;
    for (std::size_t at = encoded->find(sharedKey); at != std::string::npos; at = encoded->find(sharedKey, at + 1))
        ++copies;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(static_cast<unsigned char>((*encoded)[encoded->size() - 32 + 7]), 4) << "references of four bytes";
}

TEST_F(PlistInterop, IntegersBeyondSignedSixtyFourBitsFromPlistlibAreRefused)
{
    // plistlib writes 2^63 and above as unsigned 128-bit integers, which a 64-bit value cannot hold.
    for (const char* format : {"FMT_BINARY", "FMT_XML"}) {
        for (const char* number : {"2**63", "2**64 - 1"}) {
            const std::string path = folder_.file("big.plist");
            const auto written = test::runCommand("python3 -c 'import plistlib,sys; open(sys.argv[1], \"wb\").write("
                                                  "plistlib.dumps([1, " + std::string(number) + "], fmt=plistlib." +
                format + "))' " + test::shellQuoted(path));
            ASSERT_TRUE(written && written->exitStatus == 0);
            EXPECT_FALSE(decodePlist(test::readFile(path), kLimit)) << format << " " << number;
        }
    }
}

TEST(PlistUtil, ConvertsOurBinaryToXmlAndBackWithoutLoss)
{
    if (!test::toolAvailable("plistutil"))
        GTEST_SKIP() << "plistutil is not installed";
    test::TempDir folder;
    const Sample s = sample();
    const auto binary = encodePlist(s.encoded, PlistFormat::Binary);
    ASSERT_TRUE(binary);
    const std::string ours = folder.file("ours.bin"), xml = folder.file("converted.xml"), back = folder.file("back.bin");
    ASSERT_TRUE(test::writeFile(ours, *binary));
    const auto toXml = test::runCommand("plistutil -i " + test::shellQuoted(ours) + " -o " + test::shellQuoted(xml) + " -f xml");
    ASSERT_TRUE(toXml && toXml->exitStatus == 0);
    EXPECT_EQ(decodePlist(test::readFile(xml), kLimit), s.expected);
    const auto toBinary =
        test::runCommand("plistutil -i " + test::shellQuoted(xml) + " -o " + test::shellQuoted(back) + " -f bin");
    ASSERT_TRUE(toBinary && toBinary->exitStatus == 0);
    EXPECT_EQ(decodePlist(test::readFile(back), kLimit), s.expected);
}

// A dictionary read from a device or a file whose keys differ only in bytes that are not UTF-8 (or
// in NUL): once repaired they read alike. Each such key stays one key in the file, with the value of
// the first in the dictionary's order, in both formats, and a log line says what was left out.
// plistutil shows every pair a file holds; plistlib keeps the last pair of a key it meets twice.
TEST_P(PlistInterop, KeysThatRepairMakesEqualStayOneKeyWithTheFirstValue)
{
    if (!test::toolAvailable("plistutil"))
        GTEST_SKIP() << "plistutil is not installed";
    const std::string replacement = "\xef\xbf\xbd";
    Value value = Value::dictionary({{"name" + replacement, 1}, {"name\xfe", 2}, {"name\xff", 3},
        {"inner", Value::dictionary({{std::string("k\0", 2), "first"}, {"k" + replacement, "second"}, {"k\x80", "third"}})},
        {"list", Value::array({Value::dictionary({{"x\xc0", true}, {"x\xc1", false}})})}});
    Value expected = Value::dictionary({{"name" + replacement, 1},
        {"inner", Value::dictionary({{"k" + replacement, "first"}})},
        {"list", Value::array({Value::dictionary({{"x" + replacement, true}})})}});
    // Enough other keys beside the first three that the writer's check for large dictionaries runs.
    for (int i = 0; i < 10; ++i) {
        value.set("other " + std::to_string(i), i);
        expected.set("other " + std::to_string(i), i);
    }

    std::ostringstream logged;
    auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
    logging::setProcessLogger(logger);
    const auto encoded = encodePlist(value, GetParam());
    logging::setProcessLogger(nullptr);
    ASSERT_TRUE(encoded);

    EXPECT_EQ(readWithPlistlib(*encoded), test::canonical(expected) + "\n");
    const std::string path = folder_.file("repaired.plist");
    ASSERT_TRUE(test::writeFile(path, *encoded));
    const auto xml = test::runCommand("plistutil -i " + test::shellQuoted(path) + " -f xml -o -");
    ASSERT_TRUE(xml && xml->exitStatus == 0);
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = xml->output.find(text); at != std::string::npos; at = xml->output.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("<key>"), 15u) << xml->output;
    EXPECT_EQ(count("<key>name" + replacement + "</key>"), 1u) << xml->output;
    EXPECT_EQ(decodePlist(*encoded, kLimit), expected);
    EXPECT_NE(logged.str().find("without 5 values"), std::string::npos) << logged.str();
    EXPECT_NE(logged.str().find("the first key's value is kept"), std::string::npos) << logged.str();
}

}  // namespace
}  // namespace kvn
