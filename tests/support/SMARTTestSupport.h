// Helpers for tests of the SMART plug-ins and the SMART collector: small pages built the way drives
// lay them out, and test machines whose registry holds the disks of a test's choosing.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOSMARTLib.h"
#include "Platform/IOKit/SimulatedSMART.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvn::testing {

using iokit::SMARTPage;

// One attribute of an ATA SMART data page; `flag` is stored low byte first and `raw` is copied
// byte for byte in the order given.
struct ATAEntry {
    std::uint8_t id = 0;
    std::uint16_t flag = 0;
    std::uint8_t current = 0;
    std::uint8_t worst = 0;
    std::array<std::uint8_t, 6> raw{};
};

// Sets the last byte so that all 512 bytes sum to zero modulo 256: if bytes 0 to 510 add up to
// 0x0A, byte 511 becomes 0xF6 and the total wraps to 0x100, that is 0.
inline SMARTPage withChecksum(SMARTPage page)
{
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + page[i]);
    page[511] = static_cast<std::uint8_t>(-sum);
    return page;
}

// Each entry takes 12 bytes from offset 2; only 11 are written, so the twelfth stays zero. Entries
// after the thirtieth are dropped, which keeps the last slot (bytes 350 to 361) clear of the
// checksum byte.
inline SMARTPage ataDataPage(const std::vector<ATAEntry>& entries)
{
    SMARTPage page{};
    page[0] = 0x0A;
    for (std::size_t i = 0; i < entries.size() && i < 30; ++i) {
        std::uint8_t* at = page.data() + 2 + 12 * i;
        const ATAEntry& e = entries[i];
        at[0] = e.id;
        at[1] = static_cast<std::uint8_t>(e.flag);
        at[2] = static_cast<std::uint8_t>(e.flag >> 8);
        at[3] = e.current;
        at[4] = e.worst;
        for (int b = 0; b < 6; ++b) at[5 + b] = e.raw[b];
    }
    return withChecksum(page);
}

// Thresholds for the entries of a data page, position by position.
inline SMARTPage thresholdsPage(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& thresholds)
{
    // Uses the same slot layout as the data page, so the threshold at position i lines up with
    // entry i there.
    SMARTPage page{};
    page[0] = 0x0A;
    for (std::size_t i = 0; i < thresholds.size() && i < 30; ++i) {
        page[2 + 12 * i] = thresholds[i].first;
        page[3 + 12 * i] = thresholds[i].second;
    }
    return withChecksum(page);
}

// Gives every entry the same threshold, keyed by the entry's id in the entry's own position.
inline SMARTPage thresholdsFor(const std::vector<ATAEntry>& entries, std::uint8_t threshold = 0)
{
    std::vector<std::pair<std::uint8_t, std::uint8_t>> list;
    for (const ATAEntry& e : entries) list.emplace_back(e.id, threshold);
    return thresholdsPage(list);
}

// An ATA string field: space padded, each pair of characters swapped.
inline void putATAString(SMARTPage& page, std::size_t offset, const std::string& text, std::size_t length)
{
    // Text longer than `length` is cut off. An odd `length` would read past the padded text, so
    // callers pass even lengths: "AB" with length 4 becomes "AB  " and is stored as 'B','A',' ','
    // '.
    std::string padded = text;
    padded.resize(length, ' ');
    for (std::size_t i = 0; i < length; i += 2) {
        page[offset + i] = static_cast<std::uint8_t>(padded[i + 1]);
        page[offset + i + 1] = static_cast<std::uint8_t>(padded[i]);
    }
}

// The three fields go at fixed byte offsets with fixed widths (serial 20, firmware 8, model 40);
// longer strings are truncated.
inline SMARTPage identifyPage(const std::string& model, const std::string& serial, const std::string& firmware,
    bool smartSupported = true)
{
    SMARTPage page{};
    page[0] = 0x40;
    putATAString(page, 20, serial, 20);
    putATAString(page, 46, firmware, 8);
    putATAString(page, 54, model, 40);
    // The two values differ only in bit 0, which `smartSupported` turns on or off.
    page[164] = smartSupported ? 0x6B : 0x6A;
    page[165] = 0x74;
    page[510] = 0xA5;
    return withChecksum(page);
}

// The temperature is stored low byte first in bytes 1 and 2. Unlike the ATA pages, this page gets
// no checksum.
inline SMARTPage nvmeHealthPage(std::uint16_t kelvin, std::uint8_t percentageUsed)
{
    SMARTPage page{};
    page[1] = static_cast<std::uint8_t>(kelvin);
    page[2] = static_cast<std::uint8_t>(kelvin >> 8);
    page[3] = 100;
    page[4] = 10;
    page[5] = percentageUsed;
    return page;
}

// Writes two lowercase hex digits per byte and a newline after every 32 bytes, so a 512-byte page
// gives 16 lines.
inline std::string hexOf(const SMARTPage& page)
{
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < page.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%02x", page[i]);
        text += pair;
        if (i % 32 == 31) text += '\n';
    }
    return text;
}

// A "SMART" section entry of an ATA disk.
inline Value ataEntry(const std::vector<ATAEntry>& entries, const SMARTPage& identify = identifyPage("TEST HDD", "S", "F1"))
{
    // Every threshold here is 10, whatever the entries hold.
    return Value::dictionary({{"data", hexOf(ataDataPage(entries))},
        {"thresholds", hexOf(thresholdsFor(entries, 10))}, {"identify", hexOf(identify)}});
}

inline Value nvmeEntry(std::uint16_t kelvin, std::uint8_t percentageUsed)
{
    return Value::dictionary({{"health", hexOf(nvmeHealthPage(kelvin, percentageUsed))}});
}

// One disk of a test machine: its registry node (a block-storage device with a driver and a whole
// media object) and its entry in the "SMART" section.
struct TestDisk {
    // Also used to key the disk's entry in the "SMART" section and as the default "SimulatedSMART"
    // value.
    std::string name;  // the entry's name and the node's location
    bool nvme = false;
    Value characteristics;  // "Device Characteristics"
    // Becomes the "BSD Name" of the whole-disk media node.
    std::string bsd;
    Value entry;  // the "SMART" section's entry; null for none
    // The node is built on top of these, so keys that diskNode sets itself replace any given here,
    // except "SimulatedSMART".
    Value extraProperties = Value::dictionary();
};

inline TestDisk ataDisk(const std::string& serial, const std::string& bsd, Value entry,
    const std::string& product = "TEST HDD 1000")
{
    // The serial doubles as the disk's name, and extraProperties keeps its empty default.
    return {serial, false, Value::dictionary({{"Product Name", product}, {"Serial Number", serial}}), bsd,
        std::move(entry)};
}

inline TestDisk nvmeDisk(const std::string& serial, const std::string& bsd, Value entry,
    const std::string& product = "TEST SSD 512")
{
    return {serial, true, Value::dictionary({{"Product Name", product}, {"Serial Number", serial}}), bsd,
        std::move(entry)};
}

inline Value diskNode(const TestDisk& disk)
{
    // Gives a chain of device node, then driver, then one whole media object named "<name> Media".
    Value media = Value::dictionary({{"IOObjectClass", "IOMedia"}, {"IORegistryEntryName", disk.name + " Media"},
        {"BSD Name", disk.bsd}, {"Whole", Value::boolean(true)}});
    Value driver = Value::dictionary({{"IOObjectClass", "IOBlockStorageDriver"},
        {"IORegistryEntryChildren", Value::array({media})}});
    Value node = disk.extraProperties;
    node.set("IOObjectClass", disk.nvme ? "IONVMeBlockStorageDevice" : "IOAHCIBlockStorageDevice");
    node.set("IORegistryEntryLocation", disk.name);
    node.set(disk.nvme ? kIOPropertyNVMeSMARTCapableKey : kIOPropertySMARTCapableKey, Value::boolean(true));
    // A caller's own "SimulatedSMART" value is kept; otherwise the node points at the disk's own
    // name.
    if (!node.contains("SimulatedSMART")) node.set("SimulatedSMART", disk.name);
    if (!disk.characteristics.isNull()) node.set("Device Characteristics", disk.characteristics);
    node.set("IORegistryEntryChildren", Value::array({driver}));
    return node;
}

// A machine of the disks, under a controller below the platform expert.
inline Value smartMachine(const std::vector<TestDisk>& disks)
{
    // All disks hang as siblings under one controller, in the order given.
    Value controller = Value::dictionary({{"IOObjectClass", "TestStorageController"},
        {"IORegistryEntryChildren", Value::array()}});
    Value section = Value::dictionary();
    for (const TestDisk& disk : disks) {
        controller.mutableDictionary()["IORegistryEntryChildren"].append(diskNode(disk));
        // A disk with a null entry still gets its registry node but nothing in the "SMART"
        // section.
        if (!disk.entry.isNull()) section.set(disk.name, disk.entry);
    }
    Value platform = Value::dictionary({{"IOObjectClass", "IOPlatformExpertDevice"},
        {"IORegistryEntryName", "TestMachine"}, {"IORegistryEntryChildren", Value::array({controller})}});
    // "IOClassHierarchy" maps each class named here to its parent class, up to IOService.
    return Value::dictionary({
        {"IOClassHierarchy", Value::dictionary({{"IOBlockStorageDriver", "IOStorage"}, {"IOMedia", "IOStorage"},
                                 {"IOStorage", "IOService"}})},
        {"IORegistry", Value::dictionary({{"IOObjectClass", "IORegistryEntry"}, {"IORegistryEntryName", "Root"},
                           {"IORegistryEntryChildren", Value::array({platform})}})},
        {"SMART", section},
    });
}

// Reads counts from the process-wide simulator, so they include calls made earlier in the same
// process.
inline std::uint64_t smartCalls(const std::string& disk, iokit::SMARTOperation operation)
{
    return iokit::SimulatedSMART::shared().callCount(disk, operation);
}

}  // namespace kvn::testing
