/*
 * Decodes one SMC key read into a float, with the key's four type characters choosing how. A
 * fixed-point type's divisor comes from a fixed table of the types whose bits fill a 16-bit word.
 * Two helpers assemble big-endian bytes and replace the SMC's error codes with negative values.
 * The fauxMac flag changes only how signed values are read.
 */
#include "Shared/Collectors/Sensors/SMCDecoding.h"

#include <bit>
#include <cstring>

namespace kvn {

namespace {

// The fixed-point types the SMC uses, and their divisors.
struct FixedPointType {
    const char* name;
    // Two to the number of fraction bits: "sp78" has 8 fraction bits, so 256; "fpe2" has 2, so 4.
    float divisor;
};

constexpr FixedPointType kFixedPointTypes[] = {
    {"spe1", 2}, {"spd2", 4}, {"spc3", 8}, {"spb4", 16}, {"spa5", 32}, {"sp96", 64}, {"sp87", 128},
    {"sp78", 256}, {"sp69", 512}, {"sp5a", 1024}, {"sp4b", 2048}, {"sp3c", 4096}, {"sp2d", 8192},
    {"sp1e", 16384}, {"sp0f", 32768},
    {"fpf1", 2}, {"fpe2", 4}, {"fpd3", 8}, {"fpc4", 16}, {"fpb5", 32}, {"fpa6", 64}, {"fp97", 128},
    {"fp88", 256}, {"fp79", 512}, {"fp6a", 1024}, {"fp5b", 2048}, {"fp4c", 4096}, {"fp3d", 8192},
    {"fp2e", 16384}, {"fp1f", 32768},
};

// Assembles the first count bytes with byte 0 most significant: bytes 0x1A 0x80 with count 2 give
// 0x1A80 = 6784.
std::uint32_t bigEndian(const SMCResultData& data, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | data.bytes[i];
    return value;
}

// The SMC reports a failed fixed-point reading as 0x80..0x84 followed by a zero byte.
float screened(const SMCResultData& data, float plain)
{
    // Bytes 0x82 0x00 give -128 + 2 = -126, whatever the type's divisor.
    if (data.bytes[1] == 0 && data.bytes[0] >= 0x80 && data.bytes[0] <= 0x84) return -128.0f + (data.bytes[0] - 0x80);
    return plain;
}

}  // namespace

float smcFixedPointDivisor(std::string_view dataType)
{
    // A linear match on the exact type string; "sp" or "fp" types outside the table, such as
    // "sp7f", fall through to divisor 1.
    for (const FixedPointType& type : kFixedPointTypes) {
        if (dataType == type.name) return type.divisor;
    }
    return 1;
}

float decodeSMCData(const SMCResultData& data, bool fauxMac)
{
    // The type ends at its first NUL, and never runs past its four characters.
    const std::string_view type(data.dataType, ::strnlen(data.dataType, 4));
    // -1 stays the result for any type that no branch below recognises.
    float result = -1;

    if (type.starts_with("sp")) {
        // The word is read as signed: "sp78" with 0x1A 0x80 gives 6784 / 256 = 26.5, and 0xFF 0x00
        // gives -256 / 256 = -1.
        const auto raw = static_cast<std::int16_t>(bigEndian(data, 2));
        const float plain = static_cast<float>(raw) / smcFixedPointDivisor(type);
        result = fauxMac && data.dataSize == 2 ? plain : screened(data, plain);
    }
    if (type.starts_with("fp")) {
        const auto raw = static_cast<std::uint16_t>(bigEndian(data, 2));
        // Unsigned: "fpe2" with 0x17 0x70 gives 6000 / 4 = 1500. Bytes 0x80 0x00 still read -128
        // here, not 32768 / 4.
        result = screened(data, static_cast<float>(raw) / smcFixedPointDivisor(type));
    }

    if (type == "flt ") {
        // Byte 0 is least significant: bytes 00 00 C8 41 give bits 0x41C80000, which is 25.0.
        const std::uint32_t bits = std::uint32_t{data.bytes[0]} | std::uint32_t{data.bytes[1]} << 8 |
                                   std::uint32_t{data.bytes[2]} << 16 | std::uint32_t{data.bytes[3]} << 24;
        result = std::bit_cast<float>(bits);
    } else if (type == "ui32") {
        result = static_cast<float>(bigEndian(data, 4));
    } else if (type == "ui16") {
        result = static_cast<float>(bigEndian(data, 2));
    } else if (type.starts_with("flag") || type.starts_with("ui8")) {
        result = data.bytes[0];
    } else if (type.starts_with("si8")) {
        const std::uint8_t raw = data.bytes[0];
        // Byte 0x85 reads -5 on a FakeSMC machine (sign and magnitude) and -123 otherwise (two's
        // complement).
        result = fauxMac && (raw & 0x80) ? -static_cast<float>(raw & 0x7F) : static_cast<std::int8_t>(raw);
    } else if (type == "si16") {
        const auto raw = static_cast<std::uint16_t>(bigEndian(data, 2));
        result = fauxMac && (raw & 0x8000) ? -static_cast<float>(raw & 0x7FFF) : static_cast<std::int16_t>(raw);
    } else if (type == "si32") {
        const std::uint32_t raw = bigEndian(data, 4);
        result = fauxMac && (raw & 0x80000000u) ? -static_cast<float>(raw & 0x7FFFFFFFu)
                                                : static_cast<float>(static_cast<std::int32_t>(raw));
    }
    return result;
}

}  // namespace kvn
