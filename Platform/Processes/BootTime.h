// The moment the running system booted (the platform's kernel boot time).
//
// Linux gives it as the "btime" line of /proc/stat, which the kernel derives from the wall clock:
// when the clock is stepped, btime moves with it. The first value read for a boot is therefore kept,
// keyed by the kernel's boot id, and answered again for the rest of that boot, by this process and
// the ones that follow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvn {

struct BootTimeSources {
    std::string procStat = "/proc/stat";
    std::string bootId = "/proc/sys/kernel/random/boot_id";
    // Where the first reading of each boot is kept; empty keeps nothing.
    std::string record;
};

// The sources of the running system; the record lives under the platform root at
// "/run/korvane/boottime".
BootTimeSources systemBootTimeSources();

// Whole seconds since 1970 from the "btime" line of /proc/stat text; nullopt when the line is
// missing or malformed.
std::optional<std::int64_t> parseProcStatBootTime(std::string_view procStat);

// The boot time in whole seconds since 1970, or 0 when it cannot be read.
std::int64_t bootTime();
std::int64_t bootTime(const BootTimeSources& sources);

}  // namespace kvn
