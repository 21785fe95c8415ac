// The host machine: what KORVANE_MACHINE=host presents in place of a simulated laptop.
//
// Its description is the small built-in Machines/Host.plist (the OS version and the frame rate, which
// Linux has no source for, and no simulated devices), completed from the host itself: the model
// identifier and the platform expert device of the registry ("IOPlatformExpertDevice") with the model,
// board and vendor from DMI (/sys/class/dmi/id) and the serial number and platform UUID from the
// machine id (/etc/machine-id, else /var/lib/dbus/machine-id). A hardware serial number is never read.
// What the host lacks is left out: without DMI the model is "Linux", without a machine id the platform
// expert has no serial number and no UUID.
//
// Every host file is read under a host root ("/" on a real run), so that tests hand in a fixture tree.
#pragma once

#include "Platform/Foundation/Value.h"

#include <string>
#include <string_view>

namespace kvn {

// The KORVANE_MACHINE setting that selects the host machine.
inline constexpr std::string_view kHostMachineSetting = "host";
// The model identifier of a host without DMI.
inline constexpr std::string_view kHostFallbackModel = "Linux";

struct HostIdentity {
    std::string model;      // DMI product name; empty when unknown
    std::string board;      // DMI board name; empty when unknown
    std::string vendor;     // DMI system vendor; empty when unknown
    std::string machineID;  // the 32 hexadecimal digits of the machine id, upper-case; empty when none

    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of the machine id; empty without one.
    std::string platformUUID() const;
    // The machine id's first twelve digits, the length of a platform serial number; empty without one.
    std::string serialNumber() const;
    // The model identifier that the system reports: the DMI model, or "Linux".
    std::string modelIdentifier() const;
};

// Reads the host's identity under `hostRoot` (bounded reads; missing or unreadable files leave their
// field empty).
HostIdentity readHostIdentity(const std::string& hostRoot);

// The host machine's description: Machines/Host.plist completed with `identity`.
Value hostMachineDescription(const HostIdentity& identity);

// The built-in part of the host description (an XML property list).
std::string_view hostBuiltInDescription();

}  // namespace kvn
