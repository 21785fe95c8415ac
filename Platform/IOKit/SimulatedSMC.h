// The simulated System Management Controller: the device behind the "AppleSMC" service's user
// client. Its key method takes one 80-byte record and answers one, as the SMC does:
//
//   offset  size  field
//   0       4     key, four characters packed first-in-most-significant-byte (native byte order)
//   28      4     data size
//   32      4     data type, four characters packed like the key
//   40      1     result code set by the SMC: 0 success, 132 key not found
//   42      1     command: 9 key information, 5 read, 6 write
//   48      32    the key's data
//
// (the other bytes are zero in requests and answers). The keys come from the machine description's
// "SMCKeys" section, read at every call, so that a rewritten machine file changes the readings:
//
//   <key>TC0P</key>                     the four-character key
//   <dict>
//     <key>type</key>   <string>sp78</string>      data type, up to four characters
//     <key>bytes</key>  <string>2a 80</string>     the data, in hex (spaces allowed; at most 32 bytes)
//     <key>series</key> <array><string>2a80</string>...</array>
//                                                  values served in turn, one per read, starting over
//                                                  after the last (instead of "bytes")
//     <key>size</key>   <integer>2</integer>       the data size the SMC reports (default: the
//                                                  length of the data); may claim more than 32
//     <key>result</key> <integer>133</integer>     every command on the key answers this result code
//                                                  and no data (a failing key)
//     <key>fail</key>   <string>read</string>      the call itself fails for "info", "read", "write"
//                                                  or "all" commands, with nothing answered
//     <key>latency</key><integer>20</integer>      milliseconds every command on the key takes (at
//                                                  most 1000), as a slow SMC would
//   </dict>
//
// A key missing from the section, or whose entry is not well formed (a type longer than four
// characters, data that is not hex or longer than 32 bytes), answers result 132. A write stores the
// written bytes for the key until the process ends; they win over the description. The device counts
// the requests of each command, so that tests can see how often a client asks.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOKitDevices.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvn::iokit {

inline constexpr std::size_t kSMCRecordSize = 80;

class SimulatedSMC {
public:
    enum class Status {
        Success,      // the record was answered
        BadArgument,  // the input or output is not an 80-byte record
        Unsupported,  // a command the SMC does not know
        Failed,       // an injected failure of the call
    };

    // The device shared by every connection of the process.
    static SimulatedSMC& shared();

    // Answers one key-method record. `keys` is the machine's "SMCKeys" section. Safe from any thread.
    Status handle(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, const Value& keys);

    // Logs, once for each description it is given, what of its "SMCKeys" section the SMC leaves out.
    void reviewKeys(const std::shared_ptr<const Value>& machine);

    // Requests of a command (9 key information, 5 read, 6 write) received since the last reset, for
    // `key` (a key the machine has) or, when empty, for every key.
    std::uint64_t requestCount(std::uint8_t command, std::string_view key = {}) const;
    // Forgets the counts, the positions in series and the written values.
    void reset();

private:
    struct Counts {
        std::uint64_t information = 0;
        std::uint64_t reads = 0;
        std::uint64_t writes = 0;
        void count(std::uint8_t command);
        std::uint64_t of(std::uint8_t command) const;
    };
    struct KeyState {
        Counts counts;
        std::uint64_t served = 0;  // reads answered, for the position in a series
        bool written = false;
        std::string writtenBytes;
    };

    mutable std::mutex mutex_;
    std::map<std::string, KeyState, std::less<>> keys_;
    Counts total_;
    std::weak_ptr<const Value> reviewed_;
};

// The user client of "AppleSMC" services: selector 0 opens it, selector 1 closes it (neither takes
// arguments), selector 2 is the key method, an 80-byte record in and out, answered by the shared
// device from the current machine. The key method answers kIOReturnNotOpen before selector 0.
IOReturn makeSMCUserClient(const IOServiceDescription& service, std::uint32_t type,
    std::unique_ptr<IOUserClient>& client);

// The key's name from its packed form: four characters, the first from the most significant byte.
std::string smcKeyName(std::uint32_t packed);
// The bytes of a hex string ("2a80", "2a 80"); nullopt when it is not hex or holds more than
// `maxBytes` bytes.
std::optional<std::string> smcHexBytes(std::string_view hex, std::size_t maxBytes = 32);

}  // namespace kvn::iokit
