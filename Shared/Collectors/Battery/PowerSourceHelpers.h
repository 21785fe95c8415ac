// Questions over a power-source snapshot: its internal batteries and UPSes, the active ones, which
// kinds of power the machine can run on, and which one it runs on now.
#pragma once

#include "Platform/Power/IOPowerSources.h"

#include <optional>
#include <string_view>
#include <vector>

namespace kvn {

// The sources whose "Transport Type" is "Internal", in order; nullopt when the list cannot be had or
// none qualifies.
std::optional<std::vector<kvn::IOPSPowerSourceRef>> IOPSCopyInternalBatteriesArray(const kvn::IOPSPowerSourcesInfo& info);
// The same for "Serial", "USB" and "Ethernet".
std::optional<std::vector<kvn::IOPSPowerSourceRef>> IOPSCopyUPSArray(const kvn::IOPSPowerSourcesInfo& info);
// The first of each, or nullptr; valid for as long as the snapshot is kept.
kvn::IOPSPowerSourceRef IOPSGetActiveBattery(const kvn::IOPSPowerSourcesInfo& info);
kvn::IOPSPowerSourceRef IOPSGetActiveUPS(const kvn::IOPSPowerSourcesInfo& info);
// "AC Power" always; "Battery Power" with an active battery; "UPS Power" with an active UPS; false
// for anything else and for a missing snapshot or type.
bool IOPSPowerSourceSupported(const kvn::IOPSPowerSourcesInfo& info, const char* type);
// "AC Power", "Battery Power" or "UPS Power": what the machine runs on now.
std::string_view IOPSGetProvidingPowerSourceType(const kvn::IOPSPowerSourcesInfo& info);

}  // namespace kvn
