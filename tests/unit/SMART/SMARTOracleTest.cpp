// ATA pages decoded by the collector against skdump --load of the same pages (libatasmart's
// decoder): current, worst, threshold and raw value of every attribute, and the health.
#include "Platform/IOKit/SimulatedSMART.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/SMART/SMARTStatCollector.h"
#include "support/ExternalTool.h"
#include "support/MachineTestSupport.h"
#include "support/SMARTTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

using kvn::SMARTStatCollector;
using kvn::smartattribute;

using namespace kvn;
using namespace kvn::testing;

namespace {

// One attribute in a common shape for both decoders; the defaulted equality compares all four
// fields, so a difference in any one of current, worst, threshold or raw fails that attribute.
struct Decoded {
    int current = -1, worst = -1, threshold = -1;
    std::string raw;  // the six raw bytes in hex, in the drive's order
    bool operator==(const Decoded&) const = default;
};

// Frames data as the 4-character tag, then a 4-byte big-endian length, then the data itself; for
// 512 bytes of data the length bytes are 00 00 02 00.
std::string record(const char* tag, const std::string& data)
{
    std::string r(tag, 4);
    for (int shift = 24; shift >= 0; shift -= 8) r.push_back(static_cast<char>(data.size() >> shift & 0xFF));
    return r + data;
}

// A hex string that does not decode adds a non-fatal failure naming the key and yields an empty
// page, so the rest of the test still runs.
std::string pageBytes(const Value& entry, const char* key)
{
    auto page = iokit::smartHexPage(entry[key].stringValue());
    EXPECT_TRUE(page) << key;
    return page ? std::string(reinterpret_cast<const char*>(page->data()), page->size()) : std::string();
}

// What skdump makes of the entry's pages: attributes by number, and whether the disk is healthy.
std::map<int, Decoded> skdump(const Value& entry, bool* good)
{
    test::TempDir folder;
    // The blob holds identify, status, data and thresholds records in that order; the status
    // record is four bytes whose last byte is 0 when the entry says a threshold is exceeded and 1
    // otherwise.
    const std::string blob = record("IDFY", pageBytes(entry, "identify"))
        + record("SMST", std::string("\0\0\0", 3) + char(entry["exceeded"].boolValue() ? 0 : 1))
        + record("SMDT", pageBytes(entry, "data")) + record("SMTH", pageBytes(entry, "thresholds"));
    EXPECT_TRUE(test::writeFile(folder / "blob", blob));
    auto result = test::runCommand("skdump --load=" + test::shellQuoted(folder / "blob"));
    EXPECT_TRUE(result && result->exitStatus == 0);
    std::map<int, Decoded> attributes;
    // A failed run leaves *good as the caller set it and returns no attributes, which the caller's
    // non-empty check then reports.
    if (!result) return attributes;
    *good = result->output.find("SMART Disk Health Good: yes") != std::string::npos;
    // Matches attribute rows: the number, a name, then current, worst and threshold as decimals,
    // and later a 0x-prefixed 12-digit lowercase hex raw value; headers and other lines that do
    // not fit are skipped.
    const std::regex row(R"(^\s*(\d+) \S+\s+(\d+)\s+(\d+)\s+(\d+)\s.*\s0x([0-9a-f]{12})\s)");
    std::istringstream lines(result->output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        // A repeated attribute number keeps the last matching row.
        attributes[std::stoi(m[1])] = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), m[5]};
    }
    return attributes;
}

// What the collector makes of the same pages, keeping every attribute; the raw value comes from
// format 4 (the 48-bit number in hex), turned back into the drive's byte order.
std::map<int, Decoded> collected(SMARTStatCollector& collector, const std::string& key, bool* exceeded)
{
    std::map<int, Decoded> attributes;
    SMARTStatCollector::DiskRef disk;
    // If no disk has this key, the empty map goes back and *exceeded stays as the caller set it.
    for (const auto& d : collector.disks()) {
        if (d->key() == key) disk = d;
    }
    if (!disk) return attributes;
    {
        std::lock_guard lock(collector.diskLock());
        // Format 4 and the cleared temperature time are set under the disk lock, before
        // updateStats runs.
        for (const auto& [id, attribute] : disk->attributes()) attribute->setFormat(4);
        disk->setLastTemperatureUpdate(std::nullopt);
    }
    collector.updateStats();
    std::lock_guard lock(collector.diskLock());
    *exceeded = disk->overallStatus();
    for (const auto& [id, attribute] : disk->attributes()) {
        const smartattribute r = attribute->currentValue();
        const std::string hex = attribute->value().value_or("").substr(2);  // "0x" and 12 digits
        std::string raw;
        // Reverses the byte pairs into the drive's order: raw bytes FF FE 01 80 7F 00 give the
        // value 0x007f8001feff, and reading pairs from offset 10 down to 0 gives back
        // fffe01807f00, the form skdump's row shows.
        for (int i = 10; i >= 0; i -= 2) raw += hex.substr(i, 2);
        attributes[std::stoi(id)] = {int(r.current), int(r.worst), int(r.threshold), raw};
    }
    return attributes;
}

}  // namespace

TEST(SMARTOracleTest, ShippedAndGeneratedATAPagesDecodeAsSkdumpDecodesThem)
{
    if (!test::toolAvailable("skdump")) GTEST_SKIP() << "skdump (libatasmart-bin) is not installed";
    iokit::SimulatedSMART::shared().reset();
    const Value shipped = builtInMachine();
    const Value shippedEntry = shipped["SMART"]["WGS3M4TQ"];
    ASSERT_TRUE(shippedEntry.isDictionary());

    // A drive near its end: values at and under their thresholds, full raw bytes, exceeded status.
    const std::vector<ATAEntry> worn = {
        {5, 0x0033, 3, 1, {0xFF, 0xFE, 0x01, 0x80, 0x7F, 0x00}},
        {9, 0x0032, 1, 1, {0x10, 0x27, 0x00, 0x00, 0x00, 0x00}},
        {190, 0x0022, 45, 30, {0x37, 0x00, 0x12, 0x3C, 0x00, 0x00}},
        {194, 0x0022, 55, 40, {0x37, 0x00, 0x00, 0x00, 0x12, 0x00}},
        {197, 0x0012, 99, 99, {0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    // In the worn pages attribute 5 sits at current 3 under its threshold of 10, attributes 9, 194
    // and 197 have a zero threshold, and exceeded is true.
    Value wornEntry = Value::dictionary({{"data", hexOf(ataDataPage(worn))},
        {"thresholds", hexOf(thresholdsPage({{5, 10}, {9, 0}, {190, 40}, {194, 0}, {197, 0}}))},
        {"identify", hexOf(identifyPage("TEST WORN 500", "W1", "1.0"))}, {"exceeded", Value::boolean(true)}});

    test::TempDir folder;
    ScopedMachine restore;
    useMachine(folder / "machine.plist",
        smartMachine({ataDisk("SHIPPED", "disk1", shippedEntry), ataDisk("WORN", "disk2", wornEntry)}));
    auto collector = std::make_shared<SMARTStatCollector>();
    // All attributes are loaded so that the collector keeps every attribute skdump lists, which
    // the size comparison needs.
    collector->setLoadAllAttributes(true);
    collector->loadDisks();

    // Each disk is checked against the very entry the machine was given, so skdump and the
    // collector decode identical bytes.
    for (const auto& [key, entry] : {std::pair<std::string, Value>{"SHIPPED", shippedEntry}, {"WORN", wornEntry}}) {
        bool good = false, exceeded = true;
        const std::map<int, Decoded> expected = skdump(entry, &good);
        const std::map<int, Decoded> ours = collected(*collector, key, &exceeded);
        EXPECT_FALSE(expected.empty()) << key;
        EXPECT_EQ(ours.size(), expected.size()) << key;
        for (const auto& [id, decoded] : expected) {
            auto found = ours.find(id);
            // ASSERT ends the whole test at the first attribute the collector lacks.
            ASSERT_NE(found, ours.end()) << key << " attribute " << id;
            EXPECT_EQ(found->second, decoded) << key << " attribute " << id << ": " << found->second.raw << " vs "
                                              << decoded.raw;
        }
        // The collector's status must be true exactly when skdump does not print the Good: yes
        // health line.
        EXPECT_EQ(exceeded, !good) << key;
    }
}
