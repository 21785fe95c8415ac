// What Linux itself says about this machine's processors, memory and network hardware: the facts
// that the platform's sysctls and profiler give. Read afresh on every call, from /sys, /proc and the
// interface list; the files are read under a hardware root ("/" by default), which tests point at a
// fixture tree.
#pragma once

#include "Platform/Foundation/Value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::hardware {

// The folder that stands for "/" for the files below; "" or "/" restores the real one.
void setRootForTesting(std::string root);

struct ProcessorCounts {
    std::int64_t logical = 0;   // online processors
    std::int64_t physical = 0;  // distinct (package, core) pairs among them
    std::int64_t packages = 0;  // distinct packages among them
};
// From /sys/devices/system/cpu: "online" and each online processor's topology. Zero counts when the
// files cannot be read.
ProcessorCounts processorCounts();
// The first "model name" of /proc/cpuinfo, at most 127 bytes; empty when there is none.
std::string processorName();
// The first processor's base frequency (cpufreq "base_frequency"), else its maximum
// ("cpuinfo_max_freq"), in Hz.
std::optional<std::int64_t> processorFrequency();
// MemTotal of /proc/meminfo, in bytes.
std::optional<std::uint64_t> physicalMemory();
// The six-byte hardware address of the interface (its link-layer address from getifaddrs).
std::optional<std::array<std::uint8_t, 6>> interfaceHardwareAddress(std::string_view name);

// The memory devices (SMBIOS type 17) of /sys/firmware/dmi/tables/DMI under `hostRoot`, one
// dictionary each:
// {"_name": locator, "dimm_bank": bank locator, "dimm_size": "8 GB" or "empty", "dimm_type",
// "dimm_speed": "3200 MT/s", "dimm_manufacturer", "dimm_part_number", "dimm_status": "ok" or "empty"}.
// Serial numbers are never read. Empty when the table cannot be read.
Value memoryDevices(const std::string& hostRoot);
// The same from the bytes of an SMBIOS structure table.
Value memoryDevicesFromTable(std::string_view table);

}  // namespace kvn::hardware
