// What the SMC client exchanges with the SMC's user client, and what one key read yields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvn {

// The record of the SMC user client's key method (selector 2): 80 bytes each way, native byte order.
// Requests carry zeros everywhere except the key, the command and (for reads) the data size.
struct SMCVersion {
    std::array<std::uint8_t, 4> parts{};
    std::uint16_t number = 0;
};

struct SMCPLimitData {
    std::array<std::uint16_t, 2> words{};
    std::array<std::uint32_t, 3> limits{};
};

struct SMCKeyInfoData {
    std::uint32_t dataSize = 0;
    std::uint32_t dataType = 0;  // four characters, the first in the most significant byte
    std::uint8_t attributes = 0;
};

struct SMCParamStruct {
    std::uint32_t keyCode = 0;  // four characters, the first in the most significant byte
    SMCVersion version;
    SMCPLimitData limits;
    SMCKeyInfoData keyInfo;
    std::uint8_t resultCode = 0;  // 0 success, 132 key not found
    std::uint8_t statusCode = 0;
    std::uint8_t command = 0;
    std::uint32_t param = 0;
    std::array<std::uint8_t, 32> bytes{};
};

static_assert(sizeof(SMCParamStruct) == 80);
static_assert(offsetof(SMCParamStruct, version) == 4);
static_assert(offsetof(SMCParamStruct, limits) == 12);
static_assert(offsetof(SMCParamStruct, keyInfo) == 28);
static_assert(offsetof(SMCParamStruct, keyInfo.dataType) == 32);
static_assert(offsetof(SMCParamStruct, keyInfo.attributes) == 36);
static_assert(offsetof(SMCParamStruct, resultCode) == 40);
static_assert(offsetof(SMCParamStruct, statusCode) == 41);
static_assert(offsetof(SMCParamStruct, command) == 42);
static_assert(offsetof(SMCParamStruct, param) == 44);
static_assert(offsetof(SMCParamStruct, bytes) == 48);

// Selectors of the SMC user client, and the commands of its key method.
inline constexpr std::uint32_t kSMCUserClientOpen = 0;
inline constexpr std::uint32_t kSMCUserClientClose = 1;
inline constexpr std::uint32_t kSMCUserClientKeyMethod = 2;
inline constexpr std::uint8_t kSMCCommandReadKey = 5;
inline constexpr std::uint8_t kSMCCommandWriteKey = 6;
inline constexpr std::uint8_t kSMCCommandReadKeyInformation = 9;
inline constexpr std::uint8_t kSMCResultKeyNotFound = 132;

// One key read: its data size, its four type characters (NUL-terminated; empty for a key the SMC
// does not have) and the 32 data bytes as the SMC returned them. The data size is the SMC's word and
// may exceed the 32 bytes held here; readers cap it with dataLength().
struct SMCResultData {
    std::uint32_t dataSize = 0;
    char dataType[5] = {};
    std::array<std::uint8_t, 32> bytes{};

    std::size_t dataLength() const { return dataSize < bytes.size() ? dataSize : bytes.size(); }
};

}  // namespace kvn
