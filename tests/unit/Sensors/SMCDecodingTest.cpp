/*
 * Checks decodeSMCData, which turns one SMC read (a type of up to four characters, a data size and
 * the data bytes) into a float, with a flag for FakeSMC machines that changes how some types are
 * read. record builds a read from a type and bytes, and hex prints bytes for failure messages and
 * for the oracle input. A table of fixed examples pins exact results, and a second test covers
 * where the type string ends. The last test writes thousands of reads to a file, runs the Python
 * oracle script on it and compares each decoded value with the matching output line.
 */
#include "Shared/Collectors/Sensors/SMCDecoding.h"

#include "support/ExternalTool.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using kvn::SMCResultData;
using kvn::decodeSMCData;

namespace {

// KORVANE_SOURCE_DIR is joined to the script path at compile time as an adjacent string literal.
const std::string kOracle = KORVANE_SOURCE_DIR "/tests/support/smc_oracle.py";

SMCResultData record(const std::string& type, std::initializer_list<std::uint8_t> bytes, std::uint32_t size = 2)
{
    SMCResultData data;
    data.dataSize = size;
    // At most four characters of the type are copied and no terminator is added, so longer types
    // are cut to four.
    std::memcpy(data.dataType, type.data(), std::min<std::size_t>(type.size(), 4));
    std::size_t i = 0;
    // Bytes fill data.bytes from the start; the size is set apart from them, so a case can supply
    // more bytes than it declares.
    for (std::uint8_t b : bytes) data.bytes[i++] = b;
    return data;
}

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < count; ++i) {
        // Two lowercase hex digits per byte; the 3-character buffer leaves room for the terminator
        // that snprintf writes.
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The examples that define the decoder's behaviour, on a genuine SMC and on a FakeSMC machine.
TEST(SMCDecoding, DefiningExamples)
{
    // si16 FF F6 gives -10 on a genuine SMC but -32758 on FakeSMC, which is 0x7FF6 with the top
    // bit as a minus sign; si8 81 likewise gives -127 or -1. fpe2 82 00 gives -126, while 82 01 is
    // the plain 0x8201 / 4 = 8320.25.
    struct Case {
        const char* type;
        std::initializer_list<std::uint8_t> bytes;
        std::uint32_t size;
        bool fauxMac;
        float expected;
    };
    // Bytes are read big-endian: sp78 2A 80 is 0x2A80 = 10880, and 10880 / 256 = 42.5; fpe2 12 C0
    // is 4800 / 4 = 1200. flt takes its four bytes little-endian, and a size of 1 reads only the
    // first byte.
    const Case cases[] = {
        {"sp78", {0x2A, 0x80}, 2, false, 42.5f},
        {"sp78", {0xFF, 0x00}, 2, false, -1.0f},
        {"sp78", {0x80, 0x00}, 2, false, -128.0f},
        {"fpe2", {0x82, 0x00}, 2, false, -126.0f},
        {"fpe2", {0x82, 0x01}, 2, false, 8320.25f},
        {"fpe2", {0x12, 0xC0}, 2, false, 1200.0f},
        {"sp4b", {0x60, 0x00}, 2, false, 12.0f},
        {"ui16", {0x01, 0x02}, 2, false, 258.0f},
        {"ui32", {0x00, 0x01, 0x00, 0x00}, 4, false, 65536.0f},
        {"ui8 ", {0xFE, 0xFF}, 1, false, 254.0f},
        {"flag", {0x01, 0xFF}, 1, false, 1.0f},
        {"si16", {0xFF, 0xF6}, 2, false, -10.0f},
        {"si16", {0xFF, 0xF6}, 2, true, -32758.0f},
        {"si8 ", {0x81}, 1, false, -127.0f},
        {"si8 ", {0x81}, 1, true, -1.0f},
        {"spe1", {0x80, 0x00}, 2, false, -128.0f},
        {"spe1", {0x80, 0x00}, 2, true, -16384.0f},
        {"spe1", {0x80, 0x00}, 4, true, -128.0f},  // the plain value needs a data size of 2
        {"spzz", {0x01, 0x00}, 2, false, 256.0f},   // unknown fixed point divides by 1
        {"fp00", {0x01, 0x00}, 2, false, 256.0f},
        {"flt ", {0x00, 0x00, 0x28, 0x42}, 4, false, 42.0f},
        {"ch8*", {0x41, 0x42}, 2, false, -1.0f},
        {"", {0x12, 0x34}, 0, false, -1.0f},
    };
    for (const Case& c : cases) {
        // The trace names the type and the platform, since several cases share a type.
        SCOPED_TRACE(std::string(c.type) + (c.fauxMac ? " on FakeSMC" : ""));
        EXPECT_EQ(decodeSMCData(record(c.type, c.bytes, c.size), c.fauxMac), c.expected);
    }
}

TEST(SMCDecoding, TypeStopsAtItsFirstNulAndAtFourCharacters)
{
    SMCResultData data = record("sp78", {0x2A, 0x80});
    data.dataType[2] = '\0';  // "sp": fixed point of an unknown kind
    // 0x2A80 = 10880, taken with no division.
    EXPECT_EQ(decodeSMCData(data, false), 10880.0f);
    data = record("ui16", {0x01, 0x02});
    data.dataType[4] = 'x';  // no terminator: still the four characters
    EXPECT_EQ(decodeSMCData(data, false), 258.0f);
}

// Every type the decoder knows, and some it does not, against Python's struct, with the error codes,
// the extremes of each width and random bytes, on a genuine SMC and on a FakeSMC machine.
TEST(SMCDecoding, AgreesWithPythonStruct)
{
    if (!kvn::test::toolAvailable("python3")) GTEST_SKIP() << "python3 is not installed";

    // Misspelled, upper-case, three-character, unknown and empty types are included so that the
    // comparison also covers the fallbacks.
    std::vector<std::string> types = {"flt ", "ui32", "ui16", "ui8 ", "ui8", "flag", "flg ", "si8 ", "si8",
        "si16", "si32", "sp", "spf0", "sp1f", "sp5A", "sp7g", "spXY", "fp00", "fp0g", "fpf0", "fp1g", "FPE2",
        "SP78", "ch8*", "hex_", "{fds", "flt", "ui64", ""};
    // The two hex digits of each sp suffix add up to 15.
    for (const char* digits : {"e1", "d2", "c3", "b4", "a5", "96", "87", "78", "69", "5a", "4b", "3c", "2d",
             "1e", "0f"}) {
        types.push_back(std::string("sp") + digits);
    }
    // The two hex digits of each fp suffix add up to 16.
    for (const char* digits : {"f1", "e2", "d3", "c4", "b5", "a6", "97", "88", "79", "6a", "5b", "4c", "3d",
             "2e", "1f"}) {
        types.push_back(std::string("fp") + digits);
    }

    std::vector<std::array<std::uint8_t, 4>> heads = {{0x80, 0x00, 0, 0}, {0x81, 0x00, 0, 0}, {0x82, 0x00, 0, 0},
        {0x83, 0x00, 0, 0}, {0x84, 0x00, 0, 0}, {0x85, 0x00, 0, 0}, {0x7F, 0x00, 0, 0}, {0x80, 0x01, 0, 0},
        {0x00, 0x00, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF}, {0x80, 0x00, 0x00, 0x00},
        {0x00, 0x00, 0xC0, 0x7F}, {0x00, 0x00, 0x80, 0xFF}, {0x01, 0x00, 0x80, 0x00}, {0xFF, 0xFF, 0x7F, 0x7F},
        {0x01, 0x00, 0x00, 0x01}};
    // The fixed seed keeps the random heads and filler bytes the same on every run; the same
    // generator goes on into the filler below, so reordering the loops changes the inputs.
    std::mt19937 random(20240501);
    for (int i = 0; i < 40; ++i) {
        heads.push_back({std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())});
    }

    std::vector<SMCResultData> inputs;
    std::vector<bool> fake;
    std::ostringstream lines;
    // 59 types times 57 heads times two sizes times two platforms gives 13452 reads, each written
    // as one line.
    for (const std::string& type : types) {
        for (const auto& head : heads) {
            for (std::uint32_t size : {2u, 4u}) {
                for (bool fauxMac : {false, true}) {
                    SMCResultData data = record(type, {head[0], head[1], head[2], head[3]}, size);
                    // Bytes past the head get random filler, so every data byte of the read is set
                    // and written to the line.
                    for (std::size_t b = 4; b < data.bytes.size(); ++b) data.bytes[b] = std::uint8_t(random());
                    inputs.push_back(data);
                    fake.push_back(fauxMac);
                    // Each line holds the type in hex (or - for an empty type), the size, every
                    // data byte in hex, and 1 or 0 for FakeSMC, as ostream prints a bool.
                    lines << (type.empty() ? "-" : hex(reinterpret_cast<const std::uint8_t*>(type.data()), type.size()))
                          << ' ' << size << ' ' << hex(data.bytes.data(), data.bytes.size()) << ' ' << fauxMac << '\n';
                }
            }
        }
    }

    kvn::test::TempDir folder;
    const std::string input = folder.file("reads.txt");
    ASSERT_TRUE(kvn::test::writeFile(input, lines.str()));
    const auto result = kvn::test::runCommand("python3 " + kvn::test::shellQuoted(kOracle) + " < " +
                                              kvn::test::shellQuoted(input));
    ASSERT_TRUE(result && result->exitStatus == 0);

    std::istringstream expected(result->output);
    std::string line;
    std::size_t checked = 0, mismatches = 0;
    // Output line i answers input i; if the output runs out early, checked stays below inputs.size
    // and the check below fails.
    for (std::size_t i = 0; i < inputs.size() && std::getline(expected, line); ++i, ++checked) {
        const float actual = decodeSMCData(inputs[i], fake[i]);
        // A nan line must match a NaN result, and any other line must parse to exactly the decoded
        // float, so a NaN never agrees with a number.
        const bool agree = line == "nan" ? std::isnan(actual)
                                         : !std::isnan(actual) && actual == std::strtof(line.c_str(), nullptr);
        // Every mismatch is counted, but only the first ten are reported.
        if (!agree && ++mismatches <= 10) {
            ADD_FAILURE() << "type \"" << inputs[i].dataType << "\" bytes " << hex(inputs[i].bytes.data(), 4)
                          << " size " << inputs[i].dataSize << (fake[i] ? " FakeSMC" : "") << ": decoder " << actual
                          << ", struct " << line;
        }
    }
    EXPECT_EQ(checked, inputs.size());
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
