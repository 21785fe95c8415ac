/*
 * Checks how SMARTStatCollectorAttribute turns one IOATASmartAttribute record into text, a raw
 * number and a threshold status. Each test builds records with entry(), sets a format or
 * threshold, calls updateWithAttribute, then reads value(), lastRawValue(), currentValue() and
 * status().
 */
#include "Shared/Collectors/SMART/SMARTStatCollectorAttribute.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

using kvn::SMARTStatCollectorAttribute;
using kvn::smartattribute;

namespace {

// Every record is numbered 9; only the raw bytes, current, worst and flag vary.
kvn::IOATASmartAttribute entry(std::array<std::uint8_t, 6> raw, std::uint8_t current = 100, std::uint8_t worst = 99,
    std::uint16_t flag = 0x0032)
{
    kvn::IOATASmartAttribute e{};
    e.attributeId = 9;
    e.flag = flag;
    e.current = current;
    e.worst = worst;
    for (int i = 0; i < 6; ++i) e.rawvalue[i] = raw[i];
    return e;
}

// The six bytes are little-endian, so the raw value is 0x370014002A, and its 16-bit words from low
// to high are 42, 20 and 55.
constexpr std::array<std::uint8_t, 6> kRaw = {0x2A, 0x00, 0x14, 0x00, 0x37, 0x00};

}  // namespace

TEST(SMARTAttributeTest, FormatsTheRawValue)
{
    struct Case {
        std::int32_t format;
        std::array<std::uint8_t, 6> raw;
        std::string value;
        std::int64_t lastRaw;
    };
    // Formats 3 and 5 put worst (99, 0x63) and current (100, 0x64) below the 48 raw bits, giving
    // 0x370014002A6364. Format 7 shows 0x01A5 = 421 as 42. The last three formats read their raw
    // value in different units: format 9 reads 0x1518 = 5400 as seconds, 10 reads 90 as minutes
    // and 11 reads 180 as half-minutes, and all three give 90 minutes.
    const Case cases[] = {
        {-1, kRaw, "42", 0x370014002A},
        {6, kRaw, "42", 0x370014002A},
        {1, kRaw, "42 0 20 0 55 0", 0x370014002A},
        {2, kRaw, "55 20 42", 0x370014002A},
        {3, kRaw, "15481209621209956", 0x370014002A6364},  // worst and current below the raw value
        {4, kRaw, "0x00370014002a", 0x370014002A},
        {5, kRaw, "0x00370014002a6364", 0x370014002A6364},
        {7, {0xA5, 0x01, 0, 0, 0, 0}, "42", 421},
        {8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "281474976710655", 0xFFFFFFFFFFFF},
        {9, {0x18, 0x15, 0, 0, 0, 0}, "1 hours, 30 minutes", 5400},
        {10, {90, 0, 0, 0, 0, 0}, "1 hours, 30 minutes", 90},
        {11, {180, 0, 0, 0, 0, 0}, "1 hours, 30 minutes", 180},
    };
    for (const Case& c : cases) {
        SMARTStatCollectorAttribute attribute(9);
        attribute.setFormat(c.format);
        attribute.updateWithAttribute(entry(c.raw), 1);
        EXPECT_EQ(attribute.value(), c.value) << "format " << c.format;
        EXPECT_EQ(attribute.lastRawValue(), c.lastRaw) << "format " << c.format;
    }
}

TEST(SMARTAttributeTest, AnUnknownFormatKeepsTheTextButTakesTheRecord)
{
    SMARTStatCollectorAttribute attribute(9);
    attribute.updateWithAttribute(entry(kRaw), 1);
    // Format 12 comes after a good update, so the earlier text "42" is there to be kept.
    attribute.setFormat(12);
    attribute.setThreshold(5);
    attribute.updateWithAttribute(entry({1, 0, 0, 0, 0, 0}, 90, 80, 0x0033), 2);
    EXPECT_EQ(attribute.value(), "42");
    const smartattribute record = attribute.currentValue();
    EXPECT_EQ(record.flag, 0x0033);
    EXPECT_EQ(record.current, 90);
    EXPECT_EQ(record.worst, 80);
    EXPECT_EQ(record.threshold, 5);
    EXPECT_EQ(record.time, 0);  // never filled
}

TEST(SMARTAttributeTest, StatusComparesTheThresholdWithCurrentThenWorst)
{
    SMARTStatCollectorAttribute attribute(5);
    EXPECT_EQ(attribute.status(), 0);  // -1 everywhere at creation
    EXPECT_EQ(attribute.currentValue().current, -1.0);

    struct Case {
        std::uint8_t current, worst;
        std::int32_t threshold;
        std::int32_t status;
    };
    // One attribute goes through every case. Status is 1 when current is below the threshold (90 <
    // 95), 2 when only worst is (80 < 90), and 0 otherwise; a value equal to the threshold does
    // not count as below it.
    for (const Case& c : {Case{90, 80, 95, 1}, Case{100, 80, 90, 2}, Case{100, 100, 90, 0}, Case{90, 90, 90, 0}}) {
        attribute.setThreshold(c.threshold);
        attribute.updateWithAttribute(entry(kRaw, c.current, c.worst), 1);
        EXPECT_EQ(attribute.status(), c.status) << int(c.current) << "/" << int(c.worst) << "/" << c.threshold;
    }
}
