// The SMART plug-ins of disks: the ATA SMART and NVMe SMART interfaces (Platform/IOKit/IOSMARTLib.h)
// over a source of pages. The simulated source serves any service, whatever its class, that has
// "SMART Capable" (ATA) or "NVMe SMART Capable" (NVMe) true and whose string property
// "SimulatedSMART" names an entry of the machine description's "SMART" section; for any other
// service creating the plug-in fails. Each entry (Machines/README.md):
//
//   <key>WGS3M4TQ</key>
//   <dict>
//     <key>identify</key>   <string>hex</string>   ATA: the 512-byte IDENTIFY DEVICE data
//     <key>data</key>       <string>hex</string>   ATA: the 512-byte SMART data
//     <key>thresholds</key> <string>hex</string>   ATA: the 512-byte SMART thresholds
//     <key>health</key>     <string>hex</string>   NVMe: the 512-byte SMART / Health log (02h)
//     <key>exceeded</key>   <false/>               ATA: the return status (default false)
//     <key>fail</key>       <array><string>data</string></array>
//                                                  operations that fail: "open" (creating the
//                                                  plug-in), "enable", "autosave", "status", "data",
//                                                  "thresholds", "identify", "health"
//     <key>latency</key>    <integer>20</integer>  milliseconds each call takes (at most 1000)
//   </dict>
//
// Pages are hex, white space allowed, exactly 512 bytes: anything else fails that read, with one
// log line per disk and change. The entry is looked up in the current machine at every call, so a
// rewritten machine file changes the answers; the device counts the calls of each disk and
// operation, so that tests can see what was read.
#pragma once

#include "Platform/IOKit/IOKitDevices.h"
#include "Platform/IOKit/IOSMARTLib.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::iokit {

enum class SMARTOperation : std::size_t { Open, Enable, Autosave, Status, Data, Thresholds, Identify, Health };
inline constexpr std::size_t kSMARTOperationCount = 8;
std::string_view smartOperationName(SMARTOperation operation);

using SMARTPage = std::array<std::uint8_t, kSMARTPageSize>;

// Where a plug-in's answers come from: a simulated entry, or a real drive in host mode. Calls may
// come from several threads at once.
class SMARTSource {
public:
    virtual ~SMARTSource() = default;
    // One operation: Enable and Autosave take `enable`; Status sets `exceeded`; the page operations
    // fill `page`.
    virtual IOReturn perform(SMARTOperation operation, bool enable, SMARTPage* page, bool* exceeded) = 0;
};

// Plug-in objects over a source, with one reference for the caller.
IOCFPlugInInterface* makeATASMARTPlugIn(std::shared_ptr<SMARTSource> source);
IOCFPlugInInterface* makeNVMeSMARTPlugIn(std::shared_ptr<SMARTSource> source);

class SimulatedSMART {
public:
    static SimulatedSMART& shared();

    // Calls of a disk (an entry name) and operation since the last reset, failed ones included.
    std::uint64_t callCount(std::string_view disk, SMARTOperation operation) const;
    // Calls of an operation over every disk.
    std::uint64_t callCount(SMARTOperation operation) const;
    void reset();

    // One operation on the named entry of the current machine.
    IOReturn perform(const std::string& disk, SMARTOperation operation, bool enable, SMARTPage* page, bool* exceeded);

private:
    void count(const std::string& disk, SMARTOperation operation);
    // Logs a page that cannot be served, once until it changes.
    void reportBadPage(const std::string& disk, SMARTOperation operation, std::string_view text);
    void clearBadPage(const std::string& disk, SMARTOperation operation);

    mutable std::mutex mutex_;
    std::map<std::string, std::array<std::uint64_t, kSMARTOperationCount>, std::less<>> counts_;
    std::map<std::pair<std::string, std::size_t>, std::size_t> badPages_;  // hash of the text logged
};

// The plug-in factories of the simulated device (registered for every service class).
IOCFPlugInInterface* makeSimulatedATASMARTPlugIn(const IOServiceDescription& service);
IOCFPlugInInterface* makeSimulatedNVMeSMARTPlugIn(const IOServiceDescription& service);

// The bytes of a page in hex (white space allowed); nullopt when it is not hex or not 512 bytes.
std::optional<SMARTPage> smartHexPage(std::string_view hex);

}  // namespace kvn::iokit
