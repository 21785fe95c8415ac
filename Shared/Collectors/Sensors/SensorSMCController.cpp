/*
 * Talks to the AppleSMC service through one shared client. A single io_connect_t is held in an
 * atomic, so readers can use it without a lock. readKey learns each key's size and type once,
 * caches them per key code, then issues the read. processInput sends every request. When the SMC
 * has gone away, it reopens the connection once through reconnect, which a mutex serialises, and
 * then retries. Writes ask the SMC for the key's size each time and encode the value to suit that
 * size.
 */
#include "Shared/Collectors/Sensors/SensorSMCController.h"

#include "Platform/Foundation/StringNumbers.h"
#include "Platform/Logging/Log.h"

#include <cstring>

namespace kvn {


namespace {

std::mutex sharedMutex;
// The one shared controller. sharedMutex guards both its creation and its removal.
std::shared_ptr<SensorSMCController> sharedInstance;

// The first character comes from the most significant byte: 0x54433050 unpacks to "TC0P".
void unpackType(std::uint32_t packed, std::array<char, 5>* type)
{
    for (std::size_t i = 0; i < 4; ++i) (*type)[i] = static_cast<char>((packed >> (24 - 8 * i)) & 0xFF);
    (*type)[4] = '\0';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::shared_ptr<SensorSMCController> SensorSMCController::sharedSMC()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedInstance) sharedInstance = std::make_shared<SensorSMCController>();
    return sharedInstance;
}

// The instance is moved out under the lock but cleaned up outside it. Callers still holding the
// old pointer keep the object alive with its connection zeroed, and the next sharedSMC() builds a
// fresh controller.
void SensorSMCController::cleanupShared()
{
    std::shared_ptr<SensorSMCController> instance;
    {
        std::lock_guard lock(sharedMutex);
        instance = std::move(sharedInstance);
    }
    if (instance) instance->cleanup();
}

SensorSMCController::~SensorSMCController()
{
    close();
}

IOReturn SensorSMCController::open()
{
    // An open connection is never replaced; a second open() fails instead.
    if (connection_.load() != 0) return kIOReturnError;
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
    if (service == IO_OBJECT_NULL) return kIOReturnNotFound;
    io_connect_t connection = 0;
    IOReturn result = IOServiceOpen(service, mach_task_self(), 1, &connection);
    IOObjectRelease(service);
    if (result != kIOReturnSuccess || connection == 0) {
        connection_.store(0);
        return kIOReturnError;
    }
    // The connection is published before the user client's open call, so its result is what open()
    // returns, even when that call fails.
    connection_.store(connection);
    return IOConnectCallMethod(connection, kSMCUserClientOpen, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
        nullptr);
}

void SensorSMCController::openIfNeeded()
{
    if (connection_.load() == 0) open();
}

void SensorSMCController::close()
{
    // The exchange hands a nonzero connection to only one of any concurrent closers, so the
    // connection is closed at most once.
    io_connect_t connection = connection_.exchange(0);
    if (connection == 0) return;
    IOConnectCallMethod(connection, kSMCUserClientClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    IOServiceClose(connection);
}

void SensorSMCController::cleanup()
{
    io_connect_t connection = connection_.exchange(0);
    IOConnectCallMethod(connection, kSMCUserClientClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    IOServiceClose(connection);
}

std::uint32_t SensorSMCController::makeUInt32Key(std::string_view key)
{
    // Keys shorter than four characters give 0, and characters past the fourth are ignored: "TC0P"
    // packs to 0x54433050.
    if (key.size() < 4) return 0;
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < 4; ++i) packed = (packed << 8) | static_cast<unsigned char>(key[i]);
    return packed;
}

void SensorSMCController::float2Bytes(std::span<std::uint8_t, 4> bytes, float value)
{
    // The float's bytes are copied in the host's native order.
    std::memcpy(bytes.data(), &value, sizeof value);
}

IOReturn SensorSMCController::processInput(const SMCParamStruct* input, SMCParamStruct* output)
{
    const io_connect_t connection = connection_.load();
    std::size_t outputSize = sizeof(SMCParamStruct);
    const IOReturn result = IOConnectCallStructMethod(connection, kSMCUserClientKeyMethod, input,
        sizeof(SMCParamStruct), output, &outputSize);
    // A call on no connection counts as gone only after reconnect has marked the SMC lost. Each
    // such call therefore tries to reopen it, and the retry below happens at most once.
    const bool gone = result == kIOReturnNoDevice || (connection == 0 && lost_.load());
    if (!gone || !reconnect(connection)) return result;
    outputSize = sizeof(SMCParamStruct);
    return IOConnectCallStructMethod(connection_.load(), kSMCUserClientKeyMethod, input, sizeof(SMCParamStruct),
        output, &outputSize);
}

bool SensorSMCController::reconnect(io_connect_t failed)
{
    std::lock_guard lock(reconnectMutex_);
    const io_connect_t current = connection_.load();
    // Comparing with the failed connection means that, of many callers failing on the same
    // connection, only the first closes and reopens it. The rest just report whether a connection
    // now exists.
    if (current != failed) return current != 0;  // another caller got there first
    if (failed != 0) {
        connection_.store(0);
        IOServiceClose(failed);
        lost_.store(true);
        forgetKeys();
        KVN_LOG("The SMC has gone: its keys read as absent until it is back");
    }
    // A connection already lost (failed == 0) skips the teardown above and only tries to open
    // again.
    if (open() != kIOReturnSuccess) {
        close();
        return false;
    }
    lost_.store(false);
    forgetKeys();  // what was learnt while it was gone does not describe it
    KVN_LOG("The SMC is back");
    return true;
}

void SensorSMCController::forgetKeys()
{
    std::lock_guard lock(cacheMutex_);
    keyCache_.clear();
}

void SensorSMCController::askKeyInformation(std::uint32_t keyCode, std::uint32_t* dataSize,
    std::array<char, 5>* dataType)
{
    SMCParamStruct input;
    SMCParamStruct output;
    input.keyCode = keyCode;
    input.command = kSMCCommandReadKeyInformation;
    input.keyInfo.dataSize = 2;
    // The result code is not examined: a key the SMC does not have answers size 0 and no type.
    processInput(&input, &output);
    *dataSize = output.keyInfo.dataSize;
    unpackType(output.keyInfo.dataType, dataType);
}

void SensorSMCController::dataForKey(std::string_view key, SMCResultData* result)
{
    readKey(key, result);
}

// Always returns 0. The data comes back in result, and a failed read leaves its bytes zero.
int SensorSMCController::readKey(std::string_view key, SMCResultData* result)
{
    const std::uint32_t keyCode = makeUInt32Key(key);
    if (keyCode == 0 && debug_.load()) KVN_LOG("error converting key - {}", kvn::logging::escaped(key));

    std::shared_ptr<KeyInfo> info;
    {
        std::lock_guard lock(cacheMutex_);
        auto found = keyCache_.find(keyCode);
        if (found != keyCache_.end()) {
            info = found->second;
        } else {
            info = std::make_shared<KeyInfo>();
            // Once the cache holds kKeyCacheLimit entries, new keys get an uncached KeyInfo, so
            // the SMC is asked about them on every read.
            if (keyCache_.size() < kKeyCacheLimit) keyCache_.emplace(keyCode, info);
        }
    }
    std::uint32_t dataSize;
    std::array<char, 5> dataType;
    {
        // Every reader of a new key waits here for the one that asks the SMC.
        std::lock_guard lock(info->mutex);
        if (!info->known) {
            askKeyInformation(keyCode, &info->dataSize, &info->dataType);
            // An absent key is remembered too, as size 0 with an empty type, until forgetKeys()
            // clears the cache.
            info->known = true;
        }
        dataSize = info->dataSize;
        dataType = info->dataType;
    }

    result->dataSize = dataSize;
    std::memcpy(result->dataType, dataType.data(), sizeof result->dataType);
    result->dataType[4] = '\0';

    SMCParamStruct input;
    SMCParamStruct output;
    input.keyCode = keyCode;
    input.command = kSMCCommandReadKey;
    input.keyInfo.dataSize = dataSize;
    // Neither the call's answer nor the result code is examined: a failed read leaves zero bytes.
    processInput(&input, &output);
    // All 32 bytes are copied whatever the data size; decoders read only the bytes their type
    // needs.
    result->bytes = output.bytes;
    return 0;
}

Value SensorSMCController::keyCache() const
{
    std::vector<std::pair<std::uint32_t, std::shared_ptr<KeyInfo>>> entries;
    {
        std::lock_guard lock(cacheMutex_);
        // Entries are copied so that each entry's mutex is taken after cacheMutex_ is released,
        // never while both are held. The result looks like {"TC0P": {"size": 2, "type": "sp78"}}.
        entries.assign(keyCache_.begin(), keyCache_.end());
    }
    Value cache = Value::dictionary();
    for (const auto& [keyCode, info] : entries) {
        std::lock_guard lock(info->mutex);
        if (!info->known) continue;
        std::array<char, 5> name;
        unpackType(keyCode, &name);
        cache.set(std::string(name.data()), Value::dictionary({{"size", Value::integer(info->dataSize)},
                                                 {"type", Value(std::string(info->dataType.data()))}}));
    }
    return cache;
}

IOReturn SensorSMCController::writeValue(std::string_view value, std::string_view key)
{
    return writeRecord(key, value, false);
}

IOReturn SensorSMCController::writeRawValue(std::string_view value, std::string_view key)
{
    return writeRecord(key, value, true);
}

// The key information is asked of the SMC directly, bypassing the cache. An unknown key gives
// kIOReturnNotFound and any other nonzero result code gives kIOReturnInternalError.
IOReturn SensorSMCController::writeRecord(std::string_view key, std::string_view value, bool raw)
{
    SMCParamStruct input;
    SMCParamStruct output;
    input.keyCode = makeUInt32Key(key);
    input.command = kSMCCommandReadKeyInformation;
    processInput(&input, &output);
    if (output.resultCode == kSMCResultKeyNotFound) return kIOReturnNotFound;
    if (output.resultCode != 0) return kIOReturnInternalError;

    const std::uint32_t dataSize = output.keyInfo.dataSize;
    input.command = kSMCCommandWriteKey;
    input.keyCode = makeUInt32Key(key);
    input.keyInfo.dataSize = dataSize;
    if (dataSize == 4) {
        float2Bytes(std::span<std::uint8_t, 4>(input.bytes.data(), 4), static_cast<float>(stringDoubleValue(value)));
    } else if (!raw) {
        // The four-fold value as a 16-bit fixed-point word, the way fan speeds are written.
        const std::int64_t number = stringIntegerValue(value);
        // The upper bound is 0xFFFF / 4 = 16383, so the word cannot overflow: "1500" becomes 6000
        // = 0x1770, written as bytes 0x17 0x70.
        if (number < 0 || number > 0xFFFF / 4) return kIOReturnBadArgument;
        const auto word = static_cast<std::uint16_t>(number * 4);
        input.bytes[0] = static_cast<std::uint8_t>(word >> 8);
        input.bytes[1] = static_cast<std::uint8_t>(word & 0xFF);
    } else if (dataSize == 1) {
        input.bytes[0] = static_cast<std::uint8_t>(stringIntegerValue(value));
    } else if (value.size() == 4) {
        int digits[4];
        for (std::size_t i = 0; i < 4; ++i) {
            digits[i] = hexDigit(value[i]);
            if (digits[i] < 0) return kIOReturnBadArgument;
        }
        // Four hex digits make two bytes, the first most significant: "1A80" gives 0x1A 0x80.
        input.bytes[0] = static_cast<std::uint8_t>(digits[0] << 4 | digits[1]);
        input.bytes[1] = static_cast<std::uint8_t>(digits[2] << 4 | digits[3]);
    }
    // Reset so that the write's answer does not mix with what the key-information request left in
    // output.
    output = SMCParamStruct{};
    return processInput(&input, &output);
}

}  // namespace kvn
