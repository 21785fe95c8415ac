/*
 * Exercises the property-list codec. encodePlist turns a Value into binary or XML bytes, or
 * returns an empty optional when it cannot. decodePlist reads either format back under a byte
 * limit. Parameterised tests run each check in both formats. The binary tests hand-build files
 * with BinaryPlistBuilder or withTrailer, so the reader meets cycles, bad offsets, odd markers,
 * deep nesting and expanding graphs that the writer never produces. BinaryPlistStream must build
 * the same tree one value at a time, and a comma-decimal locale checks that reals are written and
 * read alike under any locale.
 */
#include "Platform/Foundation/Value.h"
#include "Platform/Foundation/BinaryPlistWriter.h"

#include "unit/Foundation/PlistTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <locale.h>

#include "support/ExternalTool.h"
#include "support/ValuePrinting.h"

namespace kvn {
namespace {

using test::BinaryPlistBuilder;

// 16 << 20 is 16,777,216 bytes. It is the input limit passed to every decodePlist call below.
constexpr std::size_t kLimit = 16u << 20;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Every type, with the values that codecs tend to get wrong. Dates are whole seconds, which both
// formats keep.
Value sampleValue()
{
    return Value::dictionary({
        {"integers", Value::array({0, 1, -1, 255, 256, -129, Value::integer(1LL << 31), Value::integer(-(1LL << 31) - 1),
                         Value::integer(std::numeric_limits<std::int64_t>::max()),
                         Value::integer(std::numeric_limits<std::int64_t>::min())})},
        {"reals", Value::array({Value::real(0.0), Value::real(1.0), -2.5, 0.1, 1e300, 5e-324, 1.0 / 3, kNaN, kInf, -kInf})},
        {"booleans", Value::array({true, false})},
        {"strings", Value::array({"", "plain", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 emoji",
                        "a<b>&c ]]> \"'"})},
        {"data", Value::array({Value::data("", 0), Value::data("\x00\x01\xfe\xff", 4)})},
        {"dates", Value::array({Value::date(1714566615), Value::date(-2208988800), Value::date(4102444800),
                      Value::date(978307199), Value::date(0)})},
        {"nested", Value::dictionary({{"empty array", Value::array()}, {"empty dict", Value::dictionary()},
                       {"deeper", Value::array({Value::array({Value::dictionary({{"k", Value::array({1, "two"})}})})})}})},
        {"\xc3\xbcnicode key", "value"},
    });
}

class PlistFormats : public ::testing::TestWithParam<PlistFormat> {};

INSTANTIATE_TEST_SUITE_P(Both, PlistFormats, ::testing::Values(PlistFormat::Binary, PlistFormat::Xml),
    [](const auto& param) { return param.param == PlistFormat::Binary ? "Binary" : "Xml"; });

TEST_P(PlistFormats, RoundTripKeepsEveryTypeAndValue)
{
    // Comparing the canonical text first gives a readable diff when the values differ. The second
    // comparison also checks the Value equality itself.
    const Value sample = sampleValue();
    const auto encoded = encodePlist(sample, GetParam());
    ASSERT_TRUE(encoded);
    const auto decoded = decodePlist(*encoded, kLimit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(test::canonical(*decoded), test::canonical(sample));
    EXPECT_EQ(*decoded, sample);
    // Scalars stand at the top as well as inside containers.
    for (const Value& scalar : {Value(-7), Value(2.5), Value(true), Value("x"), Value::date(86400)}) {
        const auto back = decodePlist(encodePlist(scalar, GetParam()).value_or(""), kLimit);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, scalar);
    }
}

TEST_P(PlistFormats, NullFailsAtTheTopAndBecomesAnEmptyStringInside)
{
    // A null cannot be a plist root, so encoding fails outright. Inside containers, the nulls are
    // written as empty strings instead.
    EXPECT_FALSE(encodePlist(Value(), GetParam()));
    const auto encoded = encodePlist(Value::dictionary({{"a", Value::array({Value(), 1})}, {"n", Value()}}), GetParam());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(decodePlist(*encoded, kLimit), Value::dictionary({{"a", Value::array({"", 1})}, {"n", ""}}));
}

TEST_P(PlistFormats, InvalidUtf8AndNulAreRepairedInStringsAndKeys)
{
    // The explicit length 13 keeps the embedded NUL and "end" after it. The expected form has one
    // U+FFFD for the lone 0xff, one for the cut-off \xc3, three for the encoded surrogate
    // \xed\xa0\x80 (one per byte), and one for the NUL.
    const std::string bad("a\xff" "b\xc3(\xed\xa0\x80z\0end", 13);
    const std::string repaired = "a\xef\xbf\xbd" "b\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd" "end";
    const auto encoded = encodePlist(Value::dictionary({{bad, bad}}), GetParam());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(decodePlist(*encoded, kLimit), Value::dictionary({{repaired, repaired}}));
}

TEST_P(PlistFormats, NestingUpToTheLimitEncodesAndDecodesBeyondItEncodingFails)
{
    // nest(n) yields n containers in all: the empty array at the bottom plus n - 1 dictionaries
    // wrapped around it.
    const auto nest = [](int levels) {
        Value v = Value::array();
        for (int i = 1; i < levels; ++i)
            v = Value::dictionary({{"k", std::move(v)}});
        return v;
    };
    const auto atLimit = encodePlist(nest(kPlistMaxDepth), GetParam());
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(decodePlist(*atLimit, kLimit), nest(kPlistMaxDepth));
    EXPECT_FALSE(encodePlist(nest(kPlistMaxDepth + 1), GetParam()));
}

TEST_P(PlistFormats, EveryTruncationIsRefusedAndCorruptionNeverHurts)
{
    const auto encoded = encodePlist(sampleValue(), GetParam());
    ASSERT_TRUE(encoded);
    // The XML reader does without the closing tags after the root element.
    const std::size_t complete =
        GetParam() == PlistFormat::Binary ? encoded->size() : encoded->rfind("</dict>") + std::strlen("</dict>");
    for (std::size_t n = 0; n < complete; ++n)
        EXPECT_FALSE(decodePlist(std::string_view(encoded->data(), n), kLimit)) << "prefix of " << n << " bytes";
    // Flipped bits anywhere: any answer will do, as long as the process survives it (and the
    // sanitizer build sees no bad access).
    std::string corrupt = *encoded;
    // Each byte is flipped with three masks in turn and restored before the next one, so every
    // decode sees exactly one damaged byte.
    for (std::size_t i = 0; i < corrupt.size(); ++i) {
        for (const unsigned char mask : {0x01, 0x80, 0xFF}) {
            corrupt[i] = static_cast<char>(corrupt[i] ^ mask);
            (void)decodePlist(corrupt, kLimit);
            corrupt[i] = (*encoded)[i];
        }
    }
}

// What the daemon streams its lists with: values handed in one by one read back as the same tree,
// and a stream that does not make one whole value gives nothing rather than a file a reader would
// take differently.
TEST(Plist, StreamedValuesReadBackAndMisuseGivesNothing)
{
    BinaryPlistStream stream;
    stream.beginDictionary();
    stream.key("list");
    stream.beginArray();
    for (int i = 0; i < 3; ++i) {
        stream.beginDictionary();
        stream.key("key");
        stream.string(std::to_string(i));
        stream.key("bad\xff");
        stream.value(Value::array({i, Value()}));
        stream.end();
    }
    stream.end();
    stream.key("r");
    stream.real(0.5);
    stream.key("b");
    stream.boolean(true);
    stream.end();
    const auto file = stream.finish();
    ASSERT_TRUE(file);
    // The key "bad\xff" comes back repaired, and the null inside the streamed array comes back as
    // an empty string, as encodePlist does it.
    Value expected = Value::dictionary({{"list", Value::array()}, {"r", 0.5}, {"b", true}});
    for (int i = 0; i < 3; ++i)
        expected.mutableDictionary()["list"].append(
            Value::dictionary({{"key", std::to_string(i)}, {"bad\xef\xbf\xbd", Value::array({i, ""})}}));
    EXPECT_EQ(decodePlist(*file, kLimit), expected);

    // Each misuse leaves the stream without exactly one complete root value, or with a key where
    // none may stand. finish must then return empty instead of a file.
    const std::function<void(BinaryPlistStream&)> misuses[] = {
        [](BinaryPlistStream&) {},                                         // nothing
        [](BinaryPlistStream& s) { s.integer(1); s.integer(2); },          // two roots
        [](BinaryPlistStream& s) { s.beginArray(); },                      // left open
        [](BinaryPlistStream& s) { s.end(); },                             // nothing to end
        [](BinaryPlistStream& s) { s.beginDictionary(); s.key("k"); s.end(); },       // a key without its value
        [](BinaryPlistStream& s) { s.beginDictionary(); s.integer(1); s.integer(2); s.end(); },  // no key
        [](BinaryPlistStream& s) { s.beginDictionary(); s.beginArray(); s.end(); s.end(); },     // a container as key
        [](BinaryPlistStream& s) { s.beginArray(); s.key("k"); s.end(); },             // a key in an array
        [](BinaryPlistStream& s) {
            // This opens kPlistMaxDepth + 1 arrays, one past the limit at which encodePlist also
            // fails.
            for (int i = 0; i <= kPlistMaxDepth; ++i) s.beginArray();
            for (int i = 0; i <= kPlistMaxDepth; ++i) s.end();
        },
    };
    for (std::size_t i = 0; i < std::size(misuses); ++i) {
        BinaryPlistStream misused;
        misuses[i](misused);
        EXPECT_FALSE(misused.finish()) << "case " << i;
    }
}

TEST(Plist, BinaryDatesKeepExactSeconds)
{
    // Fractions, a date within the second before 2001 (whose sign libplist's own accessors lose), and
    // dates beyond the 32-bit seconds those accessors hold.
    const Value dates = Value::array({Value::date(1700000000.123456), Value::date(978307199.75),
        Value::date(-2208988800.5), Value::date(1e11 + 0.25), Value::date(-1e11)});
    const auto encoded = encodePlist(dates, PlistFormat::Binary);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(decodePlist(*encoded, kLimit), dates);
}

TEST(Plist, RefusesEmptyAndOversizeInput)
{
    const auto encoded = encodePlist(sampleValue(), PlistFormat::Binary);
    ASSERT_TRUE(encoded);
    EXPECT_FALSE(decodePlist("", kLimit));
    // The limit is inclusive. Input exactly its size decodes, and input one byte over the limit is
    // refused.
    EXPECT_FALSE(decodePlist(*encoded, encoded->size() - 1));
    EXPECT_TRUE(decodePlist(*encoded, encoded->size()));
    const auto xml = encodePlist(sampleValue(), PlistFormat::Xml);
    ASSERT_TRUE(xml);
    EXPECT_FALSE(decodePlist(*xml, xml->size() - 1));
    EXPECT_TRUE(decodePlist(*xml, xml->size()));
}

TEST(Plist, RefusesGarbage)
{
    // A header followed by an all-zero 32-byte trailer declares no objects, so there is nothing to
    // read.
    const std::string trailerOnly = "bplist00" + std::string(32, '\0');
    const char* cases[] = {"x", "bplist00", "bplist01", "bplist", "<", "<plist>", "<plist><array></plist>",
        "not a property list at all", "<plist><uid>1</uid></plist>", "\xef\xbb\xbf", "<plist><dict><integer>1</integer></dict></plist>"};
    for (const char* text : cases)
        EXPECT_FALSE(decodePlist(text, kLimit)) << text;
    EXPECT_FALSE(decodePlist(trailerOnly, kLimit));
    EXPECT_FALSE(decodePlist(std::string(4096, '\0'), kLimit));
    EXPECT_FALSE(decodePlist("bplist00" + std::string(4096, '\xff'), kLimit));
}

struct BinaryCase {
    const char* name;
    std::string bytes;
};

// Builds a binary plist from raw object bytes. It adds the 8-byte "bplist00" header in front and a
// 32-byte trailer at the end. The trailer holds six zero bytes, the offset size, the reference
// size, and then the object count, the root index and the offset-table position, each as 8
// big-endian bytes. The caller supplies the offset table at the end of `objects`, with nothing
// checked.
std::string withTrailer(std::string objects, std::uint8_t offsetSize, std::uint8_t refSize, std::uint64_t count,
    std::uint64_t root, std::uint64_t table)
{
    std::string out = "bplist00" + std::move(objects);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    BinaryPlistBuilder::appendBigEndian(out, count, 8);
    BinaryPlistBuilder::appendBigEndian(out, root, 8);
    BinaryPlistBuilder::appendBigEndian(out, table, 8);
    return out;
}

TEST(Plist, RefusesMalformedBinaryStructure)
{
    std::vector<BinaryCase> cases;
    {
        // setReferences can point an array at itself after it was added, which addArray alone
        // cannot express.
        BinaryPlistBuilder b;  // an array that contains itself
        const auto a = b.addArray({});
        b.setReferences(a, {a});
        cases.push_back({"self cycle", b.build(a)});
    }
    {
        BinaryPlistBuilder b;  // a longer cycle through a dictionary
        const auto key = b.addString("k");
        const auto outer = b.addArray({});
        const auto dict = b.addDictionary({key}, {outer});
        b.setReferences(outer, {dict});
        cases.push_back({"cycle through dictionary", b.build(outer)});
    }
    {
        BinaryPlistBuilder b;
        const auto a = b.addArray({});
        b.setReferences(a, {7});
        cases.push_back({"reference out of range", b.build(a)});
    }
    {
        BinaryPlistBuilder b;
        const auto key = b.addInteger(1);
        cases.push_back({"integer key", b.build(b.addDictionary({key}, {b.addInteger(2)}))});
    }
    {
        BinaryPlistBuilder b;
        const auto inner = b.addArray({});
        cases.push_back({"container key", b.build(b.addDictionary({inner}, {b.addInteger(2)}))});
    }
    const auto scalarList = [](std::string object) {
        return withTrailer(object + "\x08", 1, 1, 1, 0, 8 + object.size());
    };
    cases.push_back({"null object", scalarList(std::string(1, '\0'))});
    cases.push_back({"fill byte", scalarList("\x0f")});
    cases.push_back({"set", scalarList("\xc0")});
    cases.push_back({"UID", scalarList(std::string("\x80\x01", 2))});
    cases.push_back({"unassigned marker", scalarList("\x70")});
    cases.push_back({"integer of 32 bytes", scalarList("\x15" + std::string(32, '\0'))});
    // Per their names, these 16-byte integers lie outside int64, which is the same bound that
    // plistlib's large integers hit.
    cases.push_back({"16-byte integer 2^63", scalarList("\x14" + std::string(8, '\0') + "\x80" + std::string(7, '\0'))});
    cases.push_back({"16-byte integer 2^64-1", scalarList("\x14" + std::string(8, '\0') + std::string(8, '\xff'))});
    cases.push_back({"16-byte integer -2^64", scalarList("\x14" + std::string(7, '\xff') + "\xfe" + std::string(8, '\0'))});
    cases.push_back({"string runs into the table", scalarList("\x55" "abc")});
    cases.push_back({"data length overflows", scalarList("\x4f\x13\xff\xff\xff\xff\xff\xff\xff\xff")});
    cases.push_back({"array length overflows", scalarList("\xaf\x13\x7f\xff\xff\xff\xff\xff\xff\xff")});
    cases.push_back({"length marker not an integer", scalarList("\x5f\x22" "abcd")});
    cases.push_back({"half a real", scalarList("\x23\x00\x00")});
    cases.push_back({"UTF-16 lone low surrogate", scalarList(std::string("\x61\xdc\x00", 3))});
    cases.push_back({"UTF-16 high surrogate at the end", scalarList(std::string("\x62\x00\x41\xd8\x00", 5))});
    cases.push_back({"UTF-16 NUL unit", scalarList(std::string("\x62\x00\x41\x00\x00", 5))});
    cases.push_back({"ASCII string with a NUL", scalarList(std::string("\x5d" "version:\0junk", 14))});
    // These cases keep the same two object bytes and change a single trailer field or table entry,
    // so each one isolates one structural check.
    cases.push_back({"offset into the header", withTrailer(std::string("\x09\x02", 2), 1, 1, 1, 0, 9)});
    cases.push_back({"offset past the objects", withTrailer(std::string("\x09\x30", 2), 1, 1, 1, 0, 9)});
    cases.push_back({"root out of range", withTrailer(std::string("\x09\x08", 2), 1, 1, 1, 1, 9)});
    cases.push_back({"no objects", withTrailer(std::string("\x09\x08", 2), 1, 1, 0, 0, 9)});
    cases.push_back({"table past the end", withTrailer(std::string("\x09\x08", 2), 1, 1, 1, 0, 500)});
    cases.push_back({"table too short", withTrailer(std::string("\x09\x08", 2), 1, 1, 2, 0, 9)});
    // An object count of 2^62 claims far more table entries than the input holds.
    cases.push_back({"object count beyond input", withTrailer(std::string("\x09\x08", 2), 1, 1, 1ull << 62, 0, 9)});
    cases.push_back({"offset size 5", withTrailer(std::string("\x09\x00\x00\x00\x00\x08", 6), 5, 1, 1, 0, 9)});
    cases.push_back({"reference size 0", withTrailer(std::string("\x09\x08", 2), 1, 0, 1, 0, 9)});
    for (const BinaryCase& c : cases)
        EXPECT_FALSE(decodePlist(c.bytes, kLimit)) << c.name;

    // The same hand-built shapes decode when they are sound.
    EXPECT_EQ(decodePlist(scalarList("\x09"), kLimit), Value(true));
    // Three-byte offsets are what the library writes for lists past 64 KiB.
    EXPECT_EQ(decodePlist(withTrailer(std::string("\x09\x00\x00\x08", 4), 3, 1, 1, 0, 9), kLimit), Value(true));
    // A 16-byte integer whose upper half is zero (or all ones, on the next line) fits in int64 and
    // is accepted.
    EXPECT_EQ(decodePlist(scalarList("\x14" + std::string(15, '\0') + "\x05"), kLimit), Value(5));
    EXPECT_EQ(decodePlist(scalarList("\x14" + std::string(16, '\xff')), kLimit), Value(-1));
    // A length of 15 or more follows the marker as an integer object, here the three-byte string
    // "abc".
    EXPECT_EQ(decodePlist(scalarList("\x5f\x10\x03" "abc"), kLimit), Value("abc"));
    EXPECT_EQ(decodePlist(scalarList(std::string("\x62\xd8\x3d\xde\x00", 5)), kLimit), Value("\xF0\x9F\x98\x80"));
}

TEST(Plist, DeepBinaryNestingIsRefusedWithoutCrashing)
{
    // nestedBinaryArrays(n) is expected to give n levels. The limit behaves as in XML and JSON: n
    // = kPlistMaxDepth passes and one more fails.
    EXPECT_TRUE(decodePlist(test::nestedBinaryArrays(kPlistMaxDepth), kLimit));
    EXPECT_FALSE(decodePlist(test::nestedBinaryArrays(kPlistMaxDepth + 1), kLimit));
    const std::string deep = test::nestedBinaryArrays(100'000);
    EXPECT_FALSE(decodePlist(deep, kLimit));
    // Depth reached through a shared object that first appeared shallow still counts.
    BinaryPlistBuilder b;
    std::size_t chain = b.addArray({});
    for (int i = 1; i < 20; ++i)
        chain = b.addArray({chain});  // `chain` is 20 deep
    std::size_t wrapper = chain;
    for (int i = 0; i < 20; ++i)
        wrapper = b.addArray({wrapper});  // the same chain again, below 20 more levels
    // Reached directly, chain sits under the root at depth 1 + 20. Through wrapper it lies under
    // 20 more arrays, at 1 + 20 + 20 = 41 levels.
    EXPECT_FALSE(decodePlist(b.build(b.addArray({chain, wrapper})), kLimit));
}

TEST(Plist, ExpandingObjectGraphsAreRefusedQuickly)
{
    // Each level refers twice to the one below: 60 objects that would expand to 2^60 nodes.
    BinaryPlistBuilder nodes;
    std::size_t level = nodes.addString("leaf");
    for (int i = 0; i < 60; ++i)
        level = nodes.addArray({level, level});
    const std::string bomb = nodes.build(level);
    // Keeping the file under 1000 bytes means it is far below kLimit, so the refusal cannot come
    // from input size.
    ASSERT_LT(bomb.size(), 1000u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(decodePlist(bomb, kLimit));
    // The one-second bound checks that the decoder gives up without walking the 2^60 expanded
    // nodes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // Few nodes but many copies of one large data object: 2000 x 100 KB.
    BinaryPlistBuilder bytes;
    const std::size_t blob = bytes.addData(std::string(100'000, 'x'));
    // The file holds the blob once, but expanded, the array would hold 2000 × 100,000 =
    // 200,000,000 bytes. That is about twelve times kLimit.
    EXPECT_FALSE(decodePlist(bytes.build(bytes.addArray(std::vector<std::size_t>(2000, blob))), kLimit));

    // Sharing as honest writers do it (one string object for every repeated string) is fine.
    BinaryPlistBuilder shared;
    const std::size_t key = shared.addString("processName");
    const std::size_t value = shared.addString("launchd");
    std::vector<std::size_t> rows;
    for (int i = 0; i < 1000; ++i)
        rows.push_back(shared.addDictionary({key}, {value}));
    // 1000 dictionaries share one key object and one value object, the kind of sharing an ordinary
    // writer produces, and it must still decode.
    const auto decoded = decodePlist(shared.build(shared.addArray(rows)), kLimit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->count(), 1000u);
    EXPECT_EQ((*decoded)[999]["processName"].stringValue(), "launchd");
}

TEST(Plist, DeepXmlNestingIsRefusedHoweverItIsDressed)
{
    EXPECT_TRUE(decodePlist(test::nestedXmlArrays(kPlistMaxDepth), kLimit));
    EXPECT_FALSE(decodePlist(test::nestedXmlArrays(kPlistMaxDepth + 1), kLimit));
    EXPECT_FALSE(decodePlist(test::nestedXmlArrays(100'000), kLimit));

    // Closing tags that are not markup must not lower the count: each level below opens an array and
    // then shows a "</array>" that the parser ignores.
    const std::string disguises[] = {"<!-- </array> -->", "<![CDATA[</array>]]>", "<?pi </array> ?>",
        "<string a='</array>'>x</string>", "<string><![CDATA[</array>]]></string>"};
    for (const std::string& disguise : disguises) {
        // Each of the kPlistMaxDepth + 1 levels opens an array and then shows a closing tag hidden
        // in a comment, CDATA, a processing instruction or an attribute. Only the real closers,
        // appended afterwards, may end them.
        std::string xml = "<plist>";
        for (int i = 0; i <= kPlistMaxDepth; ++i)
            xml += "<array>" + disguise;
        for (int i = 0; i <= kPlistMaxDepth; ++i)
            xml += "</array>";
        xml += "</plist>";
        EXPECT_FALSE(decodePlist(xml, kLimit)) << disguise;
    }
    // Empty containers in their short form open nothing, however many there are.
    std::string flat = "<plist><array>";
    // The 1000 alternating "<array/>" and "<dict />" elements must each add one empty member
    // without raising the depth.
    for (int i = 0; i < 1000; ++i)
        flat += i % 2 ? "<array/>" : "<dict />";
    flat += "</array></plist>";
    const auto decoded = decodePlist(flat, kLimit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->count(), 1000u);
    // Comments, processing instructions and the usual document type declaration are fine.
    EXPECT_EQ(decodePlist("<?xml version=\"1.0\"?><!-- <array> --><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><array><!-- x -->"
                          "<integer>1</integer></array></plist>",
                  kLimit),
        Value::array({1}));
    // A DOCTYPE with an internal subset that defines an entity is refused, even though the plain
    // public DOCTYPE above is accepted.
    EXPECT_FALSE(decodePlist("<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>", kLimit));
}

TEST(Plist, XmlScalarsAreReadExactlyAsWrittenOrRefused)
{
    // Integers accept surrounding spaces, a leading '+' and a non-negative hex form. A leading
    // zero is refused, as are a negative hex form and anything outside int64. Reals accept nan,
    // inf and infinity with a sign, and overflow to infinity, but refuse a comma and hex floats.
    // Dates must be whole seconds in the full form with a Z, on a real calendar day: 2024-02-29
    // passes because 2024 is a leap year, while 2023-02-29 fails.
    const std::pair<const char*, std::optional<Value>> cases[] = {
        {"<integer>42</integer>", Value(42)},
        {"<integer> -42 </integer>", Value(-42)},
        {"<integer>+7</integer>", Value(7)},
        {"<integer>0</integer>", Value(0)},
        {"<integer>0x1F</integer>", Value(31)},
        {"<integer>-9223372036854775808</integer>", Value::integer(std::numeric_limits<std::int64_t>::min())},
        {"<integer>9223372036854775807</integer>", Value::integer(std::numeric_limits<std::int64_t>::max())},
        {"<integer>9223372036854775808</integer>", std::nullopt},
        {"<integer>18446744073709551615</integer>", std::nullopt},
        {"<integer>-9223372036854775809</integer>", std::nullopt},
        {"<integer>010</integer>", std::nullopt},  // would be read as octal 8
        {"<integer>-0x10</integer>", std::nullopt},
        {"<integer>12abc</integer>", std::nullopt},
        {"<integer>1.5</integer>", std::nullopt},
        {"<integer></integer>", std::nullopt},
        {"<integer/>", std::nullopt},
        {"<integer>1<!-- -->2</integer>", std::nullopt},
        {"<real>1.5</real>", Value(1.5)},
        {"<real>2</real>", Value(2.0)},
        {"<real>-1e-3</real>", Value(-0.001)},
        {"<real>nan</real>", Value(kNaN)},
        {"<real>+infinity</real>", Value(kInf)},
        {"<real>-inf</real>", Value(-kInf)},
        {"<real>1e400</real>", Value(kInf)},
        {"<real>1,5</real>", std::nullopt},
        {"<real>0x1p3</real>", std::nullopt},
        {"<real>abc</real>", std::nullopt},
        {"<real></real>", std::nullopt},
        {"<date>2024-05-01T12:30:15Z</date>", Value::date(1714566615)},
        {"<date>3000-01-01T00:00:00Z</date>", Value::date(32503680000)},
        {"<date>1800-01-01T00:00:00Z</date>", Value::date(-5364662400)},
        {"<date>2024-02-29T00:00:00Z</date>", Value::date(1709164800)},
        {"<date>2023-02-29T00:00:00Z</date>", std::nullopt},
        {"<date>2024-05-01</date>", std::nullopt},
        {"<date>2024-05-01T12:30:15.5Z</date>", std::nullopt},
        {"<date>garbage</date>", std::nullopt},
        {"<date>2024-13-01T00:00:00Z</date>", std::nullopt},
        {"<date>2024-01-01T24:00:00Z</date>", std::nullopt},
    };
    for (const auto& [element, expected] : cases) {
        const std::string xml = std::string("<plist>") + element + "</plist>";
        EXPECT_EQ(decodePlist(xml, kLimit), expected) << element;
    }
}

}  // namespace
}  // namespace kvn

// The C library keeps (and never frees) its copy of LOCPATH when it loads a locale from there;
// the leak checker of the sanitizer build is told to look away while that happens.
extern "C" void __lsan_disable() __attribute__((weak));
// The weak declarations leave both pointers null when no leak checker is linked in, which is why
// each call below is guarded.
extern "C" void __lsan_enable() __attribute__((weak));

namespace kvn {
namespace {

// A locale with a decimal comma, built into a temporary folder; empty when this machine cannot.
class CommaLocale {
public:
    // Each early return leaves locale_ null, and the test then skips instead of failing.
    CommaLocale()
    {
        if (!test::toolAvailable("localedef"))
            return;
        const std::string path = folder_.file("de_DE.UTF-8");
        const auto built = test::runCommand("localedef -i de_DE -f UTF-8 " + test::shellQuoted(path) + " 2>&1");
        if (!built || built->exitStatus != 0)
            return;
        // The previous value is copied into `saved` before setenv runs, because setenv may
        // invalidate the pointer that getenv returned.
        const char* previous = std::getenv("LOCPATH");
        const std::string saved = previous ? previous : "";
        setenv("LOCPATH", folder_.path().c_str(), 1);
        if (__lsan_disable != nullptr)
            __lsan_disable();
        // newlocale searches LOCPATH, so the variable must point at the temporary folder only for
        // the duration of this call. It is restored straight afterwards.
        locale_ = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
        if (__lsan_enable != nullptr)
            __lsan_enable();
        if (previous)
            setenv("LOCPATH", saved.c_str(), 1);
        else
            unsetenv("LOCPATH");
    }
    // The locale must be freed here, while folder_ still exists. Members are destroyed after the
    // destructor body runs.
    ~CommaLocale()
    {
        if (locale_ != nullptr)
            freelocale(locale_);
    }
    locale_t get() const { return locale_; }

private:
    test::TempDir folder_;
    locale_t locale_ = nullptr;
};

TEST(Plist, RealsDoNotDependOnTheLocale)
{
    CommaLocale comma;
    if (comma.get() == nullptr)
        GTEST_SKIP() << "localedef or the de_DE locale source is not installed";
    const locale_t previous = uselocale(comma.get());
    char check[16];
    // The result is kept and asserted only after the restore, showing that the comma locale really
    // was in force for these calls.
    std::snprintf(check, sizeof check, "%.1f", 1.5);
    const Value reals = Value::array({1.5, -0.25, 1e-300, 1234567.875});
    const auto xml = encodePlist(reals, PlistFormat::Xml);
    const auto decodedXml = decodePlist(xml.value_or(""), kLimit);
    const auto decodedFromText = decodePlist("<plist><real>2.75</real></plist>", kLimit);
    const std::string json = toJson(reals);
    const auto fromText = fromJson(json);
    // The previous locale is restored before any ASSERT runs. An ASSERT that fails returns early,
    // which would otherwise leave the thread in the comma locale for later tests.
    uselocale(previous);

    ASSERT_STREQ(check, "1,5");  // the locale is in force for the C library
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<real>1.5</real>"), std::string::npos) << *xml;
    EXPECT_EQ(decodedXml, reals);
    EXPECT_EQ(decodedFromText, Value(2.75));
    // The JSON text must use '.' even under the comma locale. "1,5" would split into two numbers.
    EXPECT_EQ(json, "[1.5,-0.25,1e-300,1234567.875]");
    EXPECT_EQ(fromText, reals);
}

}  // namespace
}  // namespace kvn
