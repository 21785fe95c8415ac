/*
 * Derives a stable service identifier from an interface name. The fixed namespace bytes, followed
 * by the name's bytes, are hashed with a local SHA-1. The first 16 bytes of the digest are stamped
 * with the UUID version and variant bits and printed as upper-case UUID text. The same name always
 * yields the same text, so nothing has to be stored to keep an interface's identifier.
 */
#include "Platform/SystemConfiguration/ServiceID.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kvn {

namespace {

// The namespace of interface-name service identifiers.
constexpr std::array<std::uint8_t, 16> kInterfaceNamespace = {
    0x5b, 0x6e, 0x2c, 0x1a, 0x93, 0x0d, 0x4f, 0x7e, 0xa1, 0x58, 0x3c, 0x22, 0xd4, 0x90, 0x6b, 0x17};

std::uint32_t rotl(std::uint32_t x, int n)
{
    // Callers pass only 1, 5 and 30, so neither shift is by 32 or more.
    return (x << n) | (x >> (32 - n));
}

std::array<std::uint8_t, 20> sha1(const std::vector<std::uint8_t>& input)
{
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::vector<std::uint8_t> msg = input;
    // The input length in bits, appended big-endian after the padding as SHA-1 requires.
    std::uint64_t bits = std::uint64_t(input.size()) * 8;
    msg.push_back(0x80);
    while (msg.size() % 64 != 56) msg.push_back(0);
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
    for (std::size_t chunk = 0; chunk < msg.size(); chunk += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = std::uint32_t(msg[chunk + 4 * i]) << 24 | std::uint32_t(msg[chunk + 4 * i + 1]) << 16
                | std::uint32_t(msg[chunk + 4 * i + 2]) << 8 | std::uint32_t(msg[chunk + 4 * i + 3]);
        }
        // Expands the 16 big-endian words of each 64-byte block to the 80 words of the rounds.
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
            else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
            else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
            else { f = b ^ c ^ d; k = 0xCA62C1D6; }
            std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d; d = c; c = rotl(b, 30); b = a; a = t;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    }
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i) {
        // Each state word is written high byte first, giving the 20-byte big-endian digest.
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    }
    return out;
}

}  // namespace

std::string serviceIDForInterface(std::string_view interfaceName)
{
    std::vector<std::uint8_t> input(kInterfaceNamespace.begin(), kInterfaceNamespace.end());
    input.insert(input.end(), interfaceName.begin(), interfaceName.end());
    auto digest = sha1(input);
    // Keeps the low nibble and sets the high nibble to 5, the UUID version.
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
    // Sets the top two bits to 10, the UUID variant, keeping the low six.
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    // 32 hex digits and 4 dashes plus the NUL; only the first 16 of the 20 digest bytes are
    // printed.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
        digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8],
        digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

}  // namespace kvn
