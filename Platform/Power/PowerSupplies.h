// Where the power stand-ins take their facts from, and how they tell the rest of the platform.
//
// Two sources, never both and never mixed:
// - the machine description: "PowerSources" (an array of power-source descriptions; absent or empty
//   means no power source), "PowerAdapter" (the adapter's details while one is plugged) and
//   "Asleep" (a boolean); a rewrite of the description is a change;
// - the host machine (KORVANE_MACHINE=host): the supplies of /sys/class/power_supply, one read of each
//   supply's uevent file per reading, with kernel uevents of the power_supply subsystem as changes
//   (a burst is read once). The smart-battery and accessory services of the registry are made from
//   the same reading.
//
// Each reading that differs from the one before is published: the registry's host services, the
// dynamic store's power keys (Platform/Power/PowerStoreFeeder.h) and sleep and wake of the simulated
// machine (Platform/Power/IOPMLib.h).
#pragma once

#include "Platform/Foundation/Value.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::power {

inline constexpr std::string_view kMachineAsleepKey = "Asleep";
inline constexpr std::string_view kPowerSourcesStoreKey = "State:/IOKit/PowerSources";
inline constexpr std::string_view kPowerAdapterStoreKey = "State:/IOKit/PowerAdapter";

// Bounds on what is read from sysfs.
inline constexpr std::size_t kMaxSupplies = 64;
inline constexpr std::size_t kMaxUeventBytes = 16 * 1024;
inline constexpr std::size_t kMaxAttributeBytes = 256;

// What the power stand-ins present at one moment.
struct PowerState {
    ValueArray sources;        // power-source descriptions, in order
    Value adapter;             // the adapter's details; null when none is plugged
    ValueArray registryNodes;  // host mode: smart-battery and accessory services, registry-dump shaped
    bool asleep = false;       // the simulated machine's "Asleep"
    bool operator==(const PowerState&) const = default;
};

// One supply of /sys/class/power_supply: its folder name and the POWER_SUPPLY_ attributes of its
// uevent file (prefix removed, values trimmed; values that are too long or not UTF-8 left out).
struct Supply {
    std::string name;
    std::map<std::string, std::string, std::less<>> attributes;
    // How the supply's device is connected, as a power source's "Transport Type": "USB" when its
    // device hangs on a USB bus, else "Serial".
    std::string transport = "Serial";
};

// Reads <sysRoot>/class/power_supply: at most kMaxSupplies supplies, in name order. A supply whose
// uevent file cannot be read, or is larger than kMaxUeventBytes, is left out.
std::vector<Supply> readSupplies(const std::string& sysRoot);
// The uevent file's text as attributes (the part after "POWER_SUPPLY_" of each such line).
std::map<std::string, std::string, std::less<>> parseUeventAttributes(std::string_view text);
// What the supplies present: internal batteries and UPSes as sources, adapter details and registry
// services.
PowerState powerStateFromSupplies(const std::vector<Supply>& supplies);
// What a machine description presents. `problems` (when given) receives one line per section that is
// not of the shape it should have.
PowerState powerStateFromMachine(const Value& description, std::vector<std::string>* problems = nullptr);

class PowerSupplies {
public:
    // Told on the thread that publishes, in the order of the readings.
    using Observer = std::function<void(const PowerState& previous, const PowerState& current)>;

    // The process's source. It follows the machine (Platform/System/Machine.h): the host's sysfs
    // under the host root (with kernel uevents followed for this computer's own /sys), else the
    // description.
    static PowerSupplies& shared();

    bool usesSysfs() const;

    // A reading taken now (sysfs is read), published when it differs from the last one.
    PowerState read();
    // The last reading, without reading anything.
    PowerState current() const;
    // The adapter details of the last reading.
    Value adapter() const;

    // Registers an observer of published changes; answers a token for removeObserver.
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

    PowerSupplies(const PowerSupplies&) = delete;
    PowerSupplies& operator=(const PowerSupplies&) = delete;

private:
    PowerSupplies();
    ~PowerSupplies() = delete;  // lives until the process ends
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvn::power
