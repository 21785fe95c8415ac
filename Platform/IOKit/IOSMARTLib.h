// The SMART plug-in interfaces of disks: ATA SMART (the drive's SMART commands and its IDENTIFY
// DEVICE data) and NVMe SMART (the SMART / Health Information log). A process reaches them through
// IOCreatePlugInInterfaceForService with the user-client type of the kind of disk, then queries the
// plug-in for the interface (Platform/IOKit/IOCFPlugIn.h).
//
// Every page is 512 bytes, exactly as the device returns it.
#pragma once

#include "Platform/IOKit/IOCFPlugIn.h"

#include <cstddef>
#include <cstdint>

namespace kvn {

inline constexpr IOUUID kIOATASMARTUserClientTypeID = IOUUID::fromString("24514B7A-2804-11D6-8A02-003065704866");
inline constexpr IOUUID kIOATASMARTInterfaceID = IOUUID::fromString("08ABE21C-20D4-11D6-8DF6-0003935A76B2");
inline constexpr IOUUID kIONVMeSMARTUserClientTypeID = IOUUID::fromString("AA0FA6F9-C2D6-457F-B10B-59A13253292F");
inline constexpr IOUUID kIONVMeSMARTInterfaceID = IOUUID::fromString("CCD1DB19-FD9A-4DAF-BF95-12454B230AB6");

// Registry properties that say a disk offers the plug-ins.
inline constexpr const char* kIOPropertySMARTCapableKey = "SMART Capable";
inline constexpr const char* kIOPropertyNVMeSMARTCapableKey = "NVMe SMART Capable";

inline constexpr std::size_t kSMARTPageSize = 512;

// The SMART data (a 2-byte revision, then 30 attribute entries of 12 bytes) and the thresholds data
// (a 2-byte revision, then 30 entries of attribute number, threshold and 10 reserved bytes); the
// last byte of each is its checksum.
struct ATASMARTData {
    std::uint8_t bytes[kSMARTPageSize];
};
using ATASMARTDataThresholds = ATASMARTData;

// One attribute entry of the SMART data, as the drive lays it out (12 bytes, packed).
struct __attribute__((packed)) IOATASmartAttribute {
    std::uint8_t attributeId;
    std::uint16_t flag;  // little-endian
    std::uint8_t current;
    std::uint8_t worst;
    std::uint8_t rawvalue[6];  // least significant byte first
    std::uint8_t reserved;
};
static_assert(sizeof(IOATASmartAttribute) == 12);

inline constexpr std::size_t kSMARTAttributeCount = 30;
inline constexpr std::size_t kSMARTAttributeOffset = 2;  // after the revision
inline constexpr std::size_t kSMARTEntrySize = 12;

// The NVMe SMART / Health Information log page (log identifier 02h).
struct NVMeSMARTData {
    std::uint8_t bytes[kSMARTPageSize];
};

// The fields of that page, as NVMe drives lay them out (little-endian; the
// 16-byte counters are 128-bit numbers).
struct __attribute__((packed)) NVMeSMARTHealthLog {
    std::uint8_t criticalWarning;
    std::uint8_t compositeTemperature[2];  // kelvin
    std::uint8_t availableSpare;           // percent
    std::uint8_t availableSpareThreshold;  // percent
    std::uint8_t percentageUsed;
    std::uint8_t enduranceGroupCriticalWarning;
    std::uint8_t reserved7[25];
    std::uint8_t dataUnitsRead[16];  // thousands of 512-byte units
    std::uint8_t dataUnitsWritten[16];
    std::uint8_t hostReadCommands[16];
    std::uint8_t hostWriteCommands[16];
    std::uint8_t controllerBusyTime[16];  // minutes
    std::uint8_t powerCycles[16];
    std::uint8_t powerOnHours[16];
    std::uint8_t unsafeShutdowns[16];
    std::uint8_t mediaErrors[16];
    std::uint8_t errorLogEntries[16];
    std::uint32_t warningTemperatureTime;  // minutes
    std::uint32_t criticalTemperatureTime;
    std::uint16_t temperatureSensors[8];  // kelvin, 0 when not implemented
    std::uint32_t thermalTransitionCount1;
    std::uint32_t thermalTransitionCount2;
    std::uint32_t thermalTotalTime1;
    std::uint32_t thermalTotalTime2;
    std::uint8_t reserved232[280];
};
static_assert(sizeof(NVMeSMARTHealthLog) == kSMARTPageSize);

class IOATASMARTInterface : public IOUnknown {
public:
    static constexpr IOUUID kInterfaceID = kIOATASMARTInterfaceID;

    virtual IOReturn SMARTEnableDisableOperations(bool enable) = 0;
    virtual IOReturn SMARTEnableDisableAutosave(bool enable) = 0;
    // Whether a threshold has been exceeded.
    virtual IOReturn SMARTReturnStatus(bool* exceededCondition) = 0;
    virtual IOReturn SMARTReadData(ATASMARTData* data) = 0;
    // kIOReturnSuccess when the checksum of a SMART data or thresholds page is right.
    virtual IOReturn SMARTValidateReadData(const ATASMARTData* data) = 0;
    virtual IOReturn SMARTReadDataThresholds(ATASMARTDataThresholds* data) = 0;
    // Up to `inSize` bytes (at most 512) of IDENTIFY DEVICE data; `outSize` says how many came.
    virtual IOReturn GetATAIdentifyData(void* buffer, std::uint32_t inSize, std::uint32_t* outSize) = 0;
};

class IONVMeSMARTInterface : public IOUnknown {
public:
    static constexpr IOUUID kInterfaceID = kIONVMeSMARTInterfaceID;

    virtual IOReturn SMARTReadData(NVMeSMARTData* data) = 0;
};

// The checksum rule of ATA SMART pages: all 512 bytes add up to 0 modulo 256.
constexpr bool ataSMARTChecksumValid(const std::uint8_t* page)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kSMARTPageSize; ++i) sum = static_cast<std::uint8_t>(sum + page[i]);
    return sum == 0;
}

}  // namespace kvn
