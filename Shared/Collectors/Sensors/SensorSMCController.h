// The daemon's client of the System Management Controller: opens the user client of the "AppleSMC"
// service, reads keys (a four-character key names one value: a temperature, a fan speed, a voltage,
// a count) and can write them. Each key's information (data size and type) is asked of the SMC once
// per process and cached; every later read of the key is one call.
//
// Reads never fail: a key the SMC does not have, and any key read while the connection is closed,
// read as data size 0, an empty type and zero bytes (cached as such). A read that fails for a key
// whose information is cached yields zero bytes of its known type.
//
// When the SMC service goes away under an open connection, the connection is dropped and the cache
// forgotten; each later call looks for the service again, and once it is back the connection is
// opened anew and the keys are asked about afresh.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Shared/Collectors/Sensors/SMCTypes.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kvn {

class SensorSMCController {
public:
    // The process's instance, created on first use. After cleanupShared() the next call creates a
    // fresh one (closed, with an empty cache).
    static std::shared_ptr<SensorSMCController> sharedSMC();
    // Cleans up the shared instance, if there is one, and drops it.
    static void cleanupShared();

    // Closed, with an empty key cache; does not open the connection.
    SensorSMCController() = default;
    ~SensorSMCController();
    SensorSMCController(const SensorSMCController&) = delete;
    SensorSMCController& operator=(const SensorSMCController&) = delete;

    // Opens the user client of the first "AppleSMC" service: kIOReturnError when already open
    // (nothing changes), kIOReturnNotFound without such a service, kIOReturnError when the service
    // cannot be opened, else what the user client's open method answers.
    kvn::IOReturn open();
    void openIfNeeded();
    // Closes an open connection.
    void close();
    // Closes the connection without looking at it first.
    void cleanup();

    // Reads `key` into `result` (see readKey).
    void dataForKey(std::string_view key, SMCResultData* result);
    // Reads `key`: its information from the cache, or asked of the SMC once; then its value. Always
    // answers 0. Safe from any thread.
    int readKey(std::string_view key, SMCResultData* result);
    // One call of the key method: an 80-byte record in, an 80-byte record out.
    kvn::IOReturn processInput(const SMCParamStruct* input, SMCParamStruct* output);

    // Writes a number to `key`: a size-4 key takes it as a float, any other its four-fold as a 16-bit
    // fixed-point value (a fan speed), refused with kIOReturnBadArgument when that does not fit.
    // kIOReturnNotFound when the SMC does not have the key, kIOReturnInternalError on another SMC
    // error, else the IOReturn of the write.
    kvn::IOReturn writeValue(std::string_view value, std::string_view key);
    // Writes raw data: a float for size 4, an integer byte for size 1, else (only for a string of
    // exactly four hex digits) two bytes from its hex digits; other strings write zeros, except
    // four characters that are not hex, which are refused with kIOReturnBadArgument.
    kvn::IOReturn writeRawValue(std::string_view value, std::string_view key);

    // The key packed into an integer, its first byte most significant; 0 for a key shorter than four
    // bytes. Bytes beyond the fourth are ignored.
    static std::uint32_t makeUInt32Key(std::string_view key);
    static void float2Bytes(std::span<std::uint8_t, 4> bytes, float value);

    kvn::io_connect_t SMCConnection() const { return connection_.load(); }
    bool debug() const { return debug_.load(); }
    void setDebug(bool debug) { debug_.store(debug); }
    // The cached key information: key → {"size": integer, "type": string}.
    kvn::Value keyCache() const;

    // At most this many keys are cached. The SMC has far fewer; beyond it (only a client asking for
    // made-up keys gets there), new keys are asked about on every read instead of growing the cache.
    static constexpr std::size_t kKeyCacheLimit = 16384;

private:
    struct KeyInfo {
        std::mutex mutex;  // held while the SMC is asked, so that each key is asked about once
        bool known = false;
        std::uint32_t dataSize = 0;
        std::array<char, 5> dataType{};
    };

    void askKeyInformation(std::uint32_t keyCode, std::uint32_t* dataSize, std::array<char, 5>* dataType);
    // After a call found the service gone (or while it stays gone): drops the failed connection and
    // tries to open the service again. True when a connection is open afterwards.
    bool reconnect(kvn::io_connect_t failed);
    void forgetKeys();
    kvn::IOReturn writeRecord(std::string_view key, std::string_view value, bool raw);

    std::atomic<kvn::io_connect_t> connection_{0};
    std::atomic<bool> lost_{false};  // an open connection found its service gone and none is open yet
    std::mutex reconnectMutex_;
    std::atomic<bool> debug_{false};
    // Keyed by the packed key: strings that share their first four bytes are one SMC key.
    mutable std::mutex cacheMutex_;
    std::unordered_map<std::uint32_t, std::shared_ptr<KeyInfo>> keyCache_;
};

}  // namespace kvn
