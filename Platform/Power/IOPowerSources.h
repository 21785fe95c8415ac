// Power-source information, as the platform's IOKit power-source calls present it: a snapshot of
// every power source the system reports (internal batteries, UPSes), each with a description
// dictionary, and the details of the external power adapter.
//
// The sources come from Platform/Power/PowerSupplies.h: the machine description's "PowerSources" and
// "PowerAdapter" sections, or in host mode this machine's /sys/class/power_supply.
#pragma once

#include "Platform/Foundation/Value.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kvn {

// Keys of a power-source description.
inline constexpr std::string_view kIOPSNameKey = "Name";
inline constexpr std::string_view kIOPSPowerSourceIDKey = "Power Source ID";
inline constexpr std::string_view kIOPSHardwareSerialNumberKey = "Hardware Serial Number";
inline constexpr std::string_view kIOPSTransportTypeKey = "Transport Type";
inline constexpr std::string_view kIOPSTypeKey = "Type";
inline constexpr std::string_view kIOPSPowerSourceStateKey = "Power Source State";
inline constexpr std::string_view kIOPSCurrentCapacityKey = "Current Capacity";
inline constexpr std::string_view kIOPSMaxCapacityKey = "Max Capacity";
inline constexpr std::string_view kIOPSIsPresentKey = "Is Present";
inline constexpr std::string_view kIOPSIsChargingKey = "Is Charging";
inline constexpr std::string_view kIOPSIsChargedKey = "Is Charged";
inline constexpr std::string_view kIOPSTimeToEmptyKey = "Time to Empty";
inline constexpr std::string_view kIOPSTimeToFullChargeKey = "Time to Full Charge";
inline constexpr std::string_view kIOPSVoltageKey = "Voltage";
inline constexpr std::string_view kIOPSCurrentKey = "Current";
inline constexpr std::string_view kIOPSBatteryHealthKey = "BatteryHealth";
inline constexpr std::string_view kIOPSBatteryHealthConditionKey = "BatteryHealthCondition";

// Values of "Transport Type", "Type" and "Power Source State".
inline constexpr std::string_view kIOPSInternalType = "Internal";
inline constexpr std::string_view kIOPSSerialTransportType = "Serial";
inline constexpr std::string_view kIOPSUSBTransportType = "USB";
inline constexpr std::string_view kIOPSNetworkTransportType = "Ethernet";
inline constexpr std::string_view kIOPSInternalBatteryType = "InternalBattery";
inline constexpr std::string_view kIOPSUPSType = "UPS";
inline constexpr std::string_view kIOPSACPowerValue = "AC Power";
inline constexpr std::string_view kIOPSBatteryPowerValue = "Battery Power";
inline constexpr std::string_view kIOPSUPSPowerValue = "UPS Power";

// Keys of the external power adapter's details.
inline constexpr std::string_view kIOPSPowerAdapterWattsKey = "Watts";
inline constexpr std::string_view kIOPSPowerAdapterCurrentKey = "Current";
inline constexpr std::string_view kIOPSPowerAdapterVoltageKey = "Voltage";

// A snapshot of the power sources: their descriptions in the system's order. It never changes once
// taken.
struct IOPSPowerSourcesSnapshot {
    ValueArray descriptions;
};
using IOPSPowerSourcesInfo = std::shared_ptr<const IOPSPowerSourcesSnapshot>;
// One source of a snapshot; valid for as long as the snapshot is kept.
using IOPSPowerSourceRef = const Value*;

// A snapshot taken now. In host mode this reads every supply's attributes once.
IOPSPowerSourcesInfo IOPSCopyPowerSourcesInfo();
// The sources of a snapshot, in order; nullopt for a missing snapshot.
std::optional<std::vector<IOPSPowerSourceRef>> IOPSCopyPowerSourcesList(const IOPSPowerSourcesInfo& info);
// The description of one source of the snapshot; nullptr for a source that is not one of its own.
const Value* IOPSGetPowerSourceDescription(const IOPSPowerSourcesInfo& info, IOPSPowerSourceRef source);
// The details of the external power adapter while one is connected; null otherwise.
Value IOPSCopyExternalPowerAdapterDetails();

}  // namespace kvn
