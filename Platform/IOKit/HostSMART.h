// Host mode: this computer's own disks in the registry, read through their own SMART commands.
//
// Every whole disk under <host root>/sys/block that offers SMART becomes a storage node under the
// platform expert device, shaped as the simulated disks are: an "sd" disk that answers ATA IDENTIFY
// DEVICE (through the SCSI-to-ATA translation of its driver) and says it supports SMART, and every
// NVMe namespace ("nvme<c>n<n>"). The node carries the capability ("SMART Capable" or
// "NVMe SMART Capable"), the device's "Device Characteristics" (product name, serial number,
// revision), a block-storage driver and a whole-disk media object with the "BSD Name".
//
// The plug-ins of such a node send the drive read-only commands only, as root, and only to a node
// of its kind: ATA PASS-THROUGH (16) through SG_IO for IDENTIFY DEVICE, SMART READ DATA, SMART READ
// THRESHOLDS and SMART RETURN STATUS; the NVMe admin Get Log Page for the SMART / Health log (02h,
// every namespace). Enabling SMART or its autosave changes the drive's persistent settings and
// never reaches a real drive.
//
// The device calls go through a BlockDeviceAccess, which tests replace with a drive of their own.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/IOKit/IOKitDevices.h"
#include "Platform/IOKit/SimulatedSMART.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvn::iokit {

// The registry property of a host disk's node that names its device under /dev.
inline constexpr std::string_view kHostBlockDeviceKey = "HostBlockDevice";

// How the host plug-ins reach a block device: the system's calls, or a test's drive.
class BlockDeviceAccess {
public:
    virtual ~BlockDeviceAccess() = default;
    // Opens a device node read-only; -1 when it cannot (the system's refuses anything but a block
    // device).
    virtual int open(const std::string& path);
    virtual int ioctl(int fd, unsigned long request, void* argument);
    virtual void close(int fd);
    // Whether this process may send commands to drives (root).
    virtual bool privileged() const;
};

// The access that the host plug-ins and the disk discovery use; null restores the system's.
void setBlockDeviceAccess(std::shared_ptr<BlockDeviceAccess> access);
std::shared_ptr<BlockDeviceAccess> blockDeviceAccess();

// Whether a name under /sys/block is a disk that the host plug-ins serve, and of which kind.
enum class HostDiskKind { None, ATA, NVMe };
HostDiskKind hostDiskKind(std::string_view name);

// The ATA commands that the host sends, all read-only.
enum class ATACommand { Identify, SMARTReadData, SMARTReadThresholds, SMARTReturnStatus };

// The ATA PASS-THROUGH (16) command block of a command.
std::array<std::uint8_t, 16> ataPassThroughCommand(ATACommand command);

// The SMART return status in sense data that carries the ATA registers (descriptor or fixed
// format): true when a threshold has been exceeded; nullopt when the sense has no registers or
// they hold neither answer.
std::optional<bool> ataExceededFromSense(std::span<const std::uint8_t> sense);

// One ATA command on an open device: IDENTIFY and the two SMART reads fill `page`, the return
// status sets `exceeded`.
IOReturn hostATACommand(BlockDeviceAccess& access, int fd, ATACommand command, SMARTPage* page, bool* exceeded);
// The NVMe SMART / Health Information log of an open NVMe device.
IOReturn hostNVMeHealthLog(BlockDeviceAccess& access, int fd, SMARTPage* page);

// The registry nodes of the host's SMART disks under `hostRoot` (their devices under
// <hostRoot>/dev), in name order. ATA disks are identified by IDENTIFY DEVICE, so without the
// privilege to send it none is listed.
ValueArray hostDiskNodes(const std::string& hostRoot, BlockDeviceAccess& access);

// The plug-in factories of the host disks: nullptr for any other service.
IOCFPlugInInterface* makeHostATASMARTPlugIn(const IOServiceDescription& service);
IOCFPlugInInterface* makeHostNVMeSMARTPlugIn(const IOServiceDescription& service);

}  // namespace kvn::iokit
