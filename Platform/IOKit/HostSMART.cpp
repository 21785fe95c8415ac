/*
 * Probes the host's own disks for SMART data and presents them as registry nodes and plug-ins.
 * hostDiskNodes lists /sys/block under the host root and keeps names that look like whole sd or
 * NVMe disks. It identifies NVMe controllers from sysfs and sd disks through an ATA IDENTIFY
 * DEVICE sent with SG_IO, then builds a device, driver and media node for each disk. makeHost
 * later reads the device name back from such a node, opens /dev/<name> and wraps the descriptor in
 * a HostSource, which turns plug-in operations into ATA pass-through commands or the NVMe health
 * log. All opens, ioctls and closes go through one replaceable BlockDeviceAccess object held
 * behind a mutex.
 */
#include "Platform/IOKit/HostSMART.h"

#include "Platform/Foundation/Utf8.h"
#include "Platform/System/Machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kvn::iokit {

namespace {

// ATA PASS-THROUGH (16) and the ATA commands it carries.
constexpr std::uint8_t kATAPassThrough16 = 0x85;
constexpr std::uint8_t kProtocolNonData = 3;
constexpr std::uint8_t kProtocolPIODataIn = 4;
constexpr std::uint8_t kATAIdentifyDevice = 0xEC;
constexpr std::uint8_t kATASMART = 0xB0;
constexpr std::uint8_t kSMARTReadData = 0xD0;
constexpr std::uint8_t kSMARTReadThresholds = 0xD1;
constexpr std::uint8_t kSMARTReturnStatus = 0xDA;
// The SMART commands' signature in LBA mid and high; the return status answers it, or its
// complement when a threshold has been exceeded.
constexpr std::uint8_t kSMARTLBAMid = 0x4F;
constexpr std::uint8_t kSMARTLBAHigh = 0xC2;
constexpr std::uint8_t kExceededLBAMid = 0xF4;
constexpr std::uint8_t kExceededLBAHigh = 0x2C;
// Bit 0 of the ATA status register. When it is set the command failed, and the LBA registers carry
// no answer.
constexpr std::uint8_t kATAStatusError = 0x01;
// Descriptor code of the ATA Status Return descriptor in descriptor-format sense data.
constexpr std::uint8_t kATAStatusReturnDescriptor = 0x09;

// NVMe admin Get Log Page of the SMART / Health Information log, for every namespace.
constexpr std::uint8_t kNVMeGetLogPage = 0x02;
constexpr std::uint8_t kNVMeHealthLogID = 0x02;
constexpr std::uint32_t kNVMeAllNamespaces = 0xFFFFFFFF;

constexpr unsigned kCommandTimeoutMs = 5000;
// Buffer size for sense data; only the part the driver reports writing is parsed.
constexpr std::size_t kSenseBytes = 32;
// Longest sysfs attribute accepted. sysfsText reads one byte more, to tell a longer file from one
// that fits.
constexpr std::size_t kMaxAttributeBytes = 256;
// At most this many disk names are kept from the sysfs scan; later matches are ignored.
constexpr std::size_t kMaxDisks = 256;

// IDENTIFY DEVICE (byte offsets): serial number, firmware revision, model number, and word 82
// bit 0, SMART supported.
constexpr std::size_t kIdentifySerial = 20, kIdentifySerialBytes = 20;
constexpr std::size_t kIdentifyFirmware = 46, kIdentifyFirmwareBytes = 8;
constexpr std::size_t kIdentifyModel = 54, kIdentifyModelBytes = 40;
constexpr std::size_t kIdentifyCommandSets = 164;

// Guards the process-wide access object, which setBlockDeviceAccess replaces and blockDeviceAccess
// copies.
std::mutex accessMutex;
std::shared_ptr<BlockDeviceAccess>& currentAccess()
{
    static auto* access = new std::shared_ptr<BlockDeviceAccess>(std::make_shared<BlockDeviceAccess>());
    return *access;  // kept until exit: plug-ins may outlive statics
}

bool allDigits(std::string_view text)
{
    // An empty string is not all digits, so a name like "nvmen1" is refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // Whitespace-only text gives an empty string.
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// A sysfs attribute, trimmed; empty when missing, unreadable, too long or not UTF-8 text.
std::string sysfsText(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO at that path; fstat then admits only
    // regular files.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    char buffer[kMaxAttributeBytes + 1];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A single read, retried only when a signal interrupts it.
        do n = ::read(fd, buffer, sizeof buffer);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    // A result longer than kMaxAttributeBytes means the file is too long. Both that case and an
    // empty or failed read give empty text.
    if (n <= 0 || std::size_t(n) > kMaxAttributeBytes) return {};
    std::string_view text(buffer, std::size_t(n));
    // An embedded NUL or invalid UTF-8 rejects the whole value rather than repairing it.
    if (text.find('\0') != std::string_view::npos || !isValidUtf8(text)) return {};
    return trimmed(text);
}

// An ATA string of IDENTIFY: byte pairs swapped, trimmed; empty when not UTF-8.
std::string identifyText(const SMARTPage& page, std::size_t offset, std::size_t length)
{
    std::string text(length, '\0');
    // ATA stores two characters per 16-bit word with the first character in the high byte, so page
    // bytes 'B','A' become "AB".
    for (std::size_t i = 0; i + 1 < length; i += 2) {
        text[i] = static_cast<char>(page[offset + i + 1]);
        text[i + 1] = static_cast<char>(page[offset + i]);
    }
    // Cuts the text at its first NUL before validating; padding spaces go with the trim.
    text.resize(strnlen(text.c_str(), text.size()));
    if (!isValidUtf8(text)) return {};
    return trimmed(text);
}

std::string devicePath(const std::string& hostRoot, std::string_view name)
{
    // Example: root "/" gives /dev/sda, and root /mnt/host gives /mnt/host/dev/sda.
    return (hostRoot == "/" ? std::string() : hostRoot) + "/dev/" + std::string(name);
}

Value characteristics(const std::string& product, const std::string& serial, const std::string& revision)
{
    Value c = Value::dictionary();
    if (!product.empty()) c.set("Product Name", product);
    // The serial is always stored; hostDiskNodes skips disks whose serial came back empty.
    c.set("Serial Number", serial);
    if (!revision.empty()) c.set("Product Revision Level", revision);
    return c;
}

Value diskNode(std::string_view name, bool nvme, Value deviceCharacteristics, const std::string& product)
{
    // The tree is device, then block storage driver, then whole-disk media, each a child of the
    // one before. The media is named after the product, or after the device name when the model is
    // empty.
    Value media = Value::dictionary({{"IOObjectClass", "IOMedia"},
        {"IORegistryEntryName", (product.empty() ? std::string(name) : product) + " Media"},
        {"BSD Name", std::string(name)}, {"Whole", Value::boolean(true)}});
    Value driver = Value::dictionary({{"IOObjectClass", "IOBlockStorageDriver"},
        {"IORegistryEntryChildren", Value::array({std::move(media)})}});
    // The host-device key records the device name, which makeHost reads back to open the disk. The
    // capability key differs between NVMe and ATA, so each plug-in maker accepts only its own
    // kind.
    return Value::dictionary({
        {"IOObjectClass", nvme ? "IONVMeBlockStorageDevice" : "IOAHCIBlockStorageDevice"},
        {"IORegistryEntryLocation", std::string(name)},
        {nvme ? kIOPropertyNVMeSMARTCapableKey : kIOPropertySMARTCapableKey, Value::boolean(true)},
        {std::string(kHostBlockDeviceKey), std::string(name)},
        {"Device Characteristics", std::move(deviceCharacteristics)},
        {"IORegistryEntryChildren", Value::array({std::move(driver)})},
    });
}

// An open host device: the file descriptor lives as long as the plug-in that reads it.
class HostSource final : public SMARTSource {
public:
    // Takes over fd, which must come from the same access object that will close it.
    HostSource(std::shared_ptr<BlockDeviceAccess> access, int fd, bool nvme)
        : access_(std::move(access)), fd_(fd), nvme_(nvme)
    {
    }
    // Closes through the access object kept at construction, even if setBlockDeviceAccess has
    // installed another one since.
    ~HostSource() override { access_->close(fd_); }

    // The bool argument is ignored. A SMART status answer goes out through `exceeded` and every
    // other read through `page`, matching what hostATACommand requires for each command.
    IOReturn perform(SMARTOperation operation, bool, SMARTPage* page, bool* exceeded) override
    {
        if (nvme_) {
            // An NVMe drive offers only the health log; every other operation is unsupported.
            if (operation != SMARTOperation::Health) return kIOReturnUnsupported;
            return hostNVMeHealthLog(*access_, fd_, page);
        }
        switch (operation) {
        case SMARTOperation::Status: return hostATACommand(*access_, fd_, ATACommand::SMARTReturnStatus, nullptr, exceeded);
        case SMARTOperation::Data: return hostATACommand(*access_, fd_, ATACommand::SMARTReadData, page, nullptr);
        case SMARTOperation::Thresholds: return hostATACommand(*access_, fd_, ATACommand::SMARTReadThresholds, page, nullptr);
        case SMARTOperation::Identify: return hostATACommand(*access_, fd_, ATACommand::Identify, page, nullptr);
        // These change the drive's persistent settings: never sent.
        case SMARTOperation::Enable:
        case SMARTOperation::Autosave: return kIOReturnNotPermitted;
        default: return kIOReturnUnsupported;
        }
    }

private:
    std::shared_ptr<BlockDeviceAccess> access_;
    int fd_;
    bool nvme_;
};

IOCFPlugInInterface* makeHost(const IOServiceDescription& service, const char* capability, bool nvme)
{
    const Value& capable = service.properties[capability];
    const Value& device = service.properties[kHostBlockDeviceKey];
    // The capability must be a true boolean and the device name a string; anything else gives no
    // plug-in.
    if (!capable.isBoolean() || !capable.boolValue() || !device.isString()) return nullptr;
    const std::string& name = device.stringValue();
    const HostDiskKind kind = hostDiskKind(name);
    // The name must classify as the kind this maker serves. An ATA maker therefore never opens an
    // NVMe name, and the reverse.
    if (kind != (nvme ? HostDiskKind::NVMe : HostDiskKind::ATA)) return nullptr;
    // Only the host machine's own nodes name devices.
    const Machine& machine = Machine::shared();
    if (!machine.isHost()) return nullptr;
    std::shared_ptr<BlockDeviceAccess> access = blockDeviceAccess();
    // Only an effective root user gets past this check.
    if (!access->privileged()) return nullptr;
    const int fd = access->open(devicePath(machine.hostRoot(), name));
    if (fd < 0) return nullptr;
    // From here the descriptor belongs to the source, which closes it when destroyed.
    auto source = std::make_shared<HostSource>(std::move(access), fd, nvme);
    return nvme ? makeNVMeSMARTPlugIn(std::move(source)) : makeATASMARTPlugIn(std::move(source));
}

}  // namespace

int BlockDeviceAccess::open(const std::string& path)
{
    // Non-blocking, so that opening never waits for media; a block device and nothing else.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    // Anything but a block device is closed again and reported as -1.
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int BlockDeviceAccess::ioctl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

void BlockDeviceAccess::close(int fd)
{
    // Negative descriptors are ignored, so closing after a failed open does nothing.
    if (fd >= 0) ::close(fd);
}

bool BlockDeviceAccess::privileged() const
{
    // Effective user id 0 counts as privileged; nothing else is consulted.
    return ::geteuid() == 0;
}

void setBlockDeviceAccess(std::shared_ptr<BlockDeviceAccess> access)
{
    std::lock_guard lock(accessMutex);
    // A null argument restores the default access object, which calls the system directly.
    currentAccess() = access ? std::move(access) : std::make_shared<BlockDeviceAccess>();
}

std::shared_ptr<BlockDeviceAccess> blockDeviceAccess()
{
    std::lock_guard lock(accessMutex);
    // Returns a copy of the shared pointer, so the caller's object stays alive even if another
    // thread replaces it.
    return currentAccess();
}

HostDiskKind hostDiskKind(std::string_view name)
{
    // Names longer than 32 characters are refused before any pattern test.
    if (name.size() > 32) return HostDiskKind::None;
    // "sd" followed by one or more lowercase letters qualifies: sda and sdab do, while sda1 and
    // plain sd do not.
    if (name.size() > 2 && name.starts_with("sd")
        && std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        return HostDiskKind::ATA;
    }
    // nvme<controller>n<namespace>, not a partition (p<n>) nor a path (c<n>).
    if (name.starts_with("nvme")) {
        std::string_view rest = name.substr(4);
        const std::size_t n = rest.find('n');
        // Example: nvme0n1 leaves 0n1, which splits at its first n into 0 and 1, both digits.
        // nvme0n1p2 fails on 1p2, nvme0c0n1 fails on 0c0, and nvme0 has no n at all.
        if (n != std::string_view::npos && allDigits(rest.substr(0, n)) && allDigits(rest.substr(n + 1))) {
            return HostDiskKind::NVMe;
        }
    }
    return HostDiskKind::None;
}

std::array<std::uint8_t, 16> ataPassThroughCommand(ATACommand command)
{
    // Bytes not set below stay zero, so Identify leaves the feature and LBA bytes empty.
    std::array<std::uint8_t, 16> cdb{};
    cdb[0] = kATAPassThrough16;
    if (command == ATACommand::SMARTReturnStatus) {
        // The protocol number sits in bits 1 to 4 of byte 1, hence the shift.
        cdb[1] = kProtocolNonData << 1;
        cdb[2] = 0x20;  // CK_COND: the registers come back in the sense data
    } else {
        cdb[1] = kProtocolPIODataIn << 1;
        cdb[2] = 0x0E;  // T_DIR from the device, BYT_BLOK, T_LENGTH in the count field
        cdb[6] = 1;     // one 512-byte block
    }
    if (command == ATACommand::Identify) {
        cdb[14] = kATAIdentifyDevice;
        return cdb;
    }
    // Byte 4 takes the SMART subcommand, bytes 10 and 12 the signature in LBA mid and high, and
    // byte 14 the ATA command.
    cdb[4] = command == ATACommand::SMARTReadData ? kSMARTReadData
        : command == ATACommand::SMARTReadThresholds ? kSMARTReadThresholds
                                                     : kSMARTReturnStatus;
    cdb[10] = kSMARTLBAMid;
    cdb[12] = kSMARTLBAHigh;
    cdb[14] = kATASMART;
    return cdb;
}

std::optional<bool> ataExceededFromSense(std::span<const std::uint8_t> sense)
{
    // Fewer than 8 bytes cannot hold a sense header, so there is no answer.
    if (sense.size() < 8) return std::nullopt;
    std::uint8_t mid = 0, high = 0, status = 0;
    const std::uint8_t format = sense[0] & 0x7F;
    if (format == 0x72) {
        // Descriptor format: find the ATA Status Return descriptor.
        const std::size_t end = std::min<std::size_t>(sense.size(), 8 + std::size_t(sense[7]));
        std::size_t at = 8;
        bool found = false;
        while (at + 2 <= end) {
            // Each descriptor is two header bytes plus the length in its second byte; a descriptor
            // that does not match is skipped by that length.
            const std::size_t length = 2 + std::size_t(sense[at + 1]);
            // Example: a status descriptor at offset 8 gives LBA mid at 17, LBA high at 19 and
            // status at 21.
            if (sense[at] == kATAStatusReturnDescriptor && length >= 14 && at + 14 <= end) {
                mid = sense[at + 9];
                high = sense[at + 11];
                status = sense[at + 13];
                found = true;
                break;
            }
            at += length;
        }
        if (!found) return std::nullopt;
    } else if (format == 0x70 && sense.size() >= 12) {
        // Fixed format: the status in the information field, LBA in the command-specific field.
        status = sense[4];
        mid = sense[10];
        high = sense[11];
    } else {
        return std::nullopt;
    }
    // A failed command carries no signature, so its registers are not interpreted.
    if (status & kATAStatusError) return std::nullopt;
    // An unchanged signature means no threshold was exceeded and its complement means one was; any
    // other pair gives no answer.
    if (mid == kSMARTLBAMid && high == kSMARTLBAHigh) return false;
    if (mid == kExceededLBAMid && high == kExceededLBAHigh) return true;
    return std::nullopt;
}

IOReturn hostATACommand(BlockDeviceAccess& access, int fd, ATACommand command, SMARTPage* page, bool* exceeded)
{
    const bool status = command == ATACommand::SMARTReturnStatus;
    // The status command needs `exceeded` and every read needs `page`; the other pointer is
    // ignored.
    if (status ? !exceeded : !page) return kIOReturnBadArgument;
    std::array<std::uint8_t, 16> cdb = ataPassThroughCommand(command);
    std::array<std::uint8_t, kSenseBytes> sense{};
    // Data lands in a local page and is copied out only on success, so `page` is left untouched on
    // every error.
    SMARTPage data{};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = cdb.size();
    io.cmdp = cdb.data();
    io.mx_sb_len = sense.size();
    io.sbp = sense.data();
    io.timeout = kCommandTimeoutMs;
    if (status) {
        io.dxfer_direction = SG_DXFER_NONE;
    } else {
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxferp = data.data();
        io.dxfer_len = data.size();
    }
    // A failure of the ioctl itself or of the host adapter is an error for every command.
    if (access.ioctl(fd, SG_IO, &io) != 0) return kIOReturnError;
    if (io.host_status != 0) return kIOReturnError;
    // Only the bytes the driver says it wrote, clamped to the buffer, are parsed.
    const std::span<const std::uint8_t> written(sense.data(), std::min<std::size_t>(io.sb_len_wr, sense.size()));
    if (status) {
        // The registers come back as a check condition with sense data.
        std::optional<bool> answer = ataExceededFromSense(written);
        // Sense data with no recognizable answer, or with the error bit set, becomes
        // kIOReturnError and leaves `*exceeded` unchanged. The SCSI status is not checked on this
        // path.
        if (!answer) return kIOReturnError;
        *exceeded = *answer;
        return kIOReturnSuccess;
    }
    // For a data read, any SCSI status or a short transfer (resid not 0) is an error.
    if (io.status != 0 || io.resid != 0) return kIOReturnError;
    // A drive that refuses the command may still report good SCSI status with an error in its
    // registers.
    if (!written.empty() && (written[0] & 0x7F) == 0x72) {
        // Steps through descriptors by each one's own length while 14 bytes remain. Only a status
        // return descriptor with the error bit set fails the read.
        for (std::size_t at = 8; at + 14 <= written.size(); at += 2 + written[at + 1]) {
            if (written[at] == kATAStatusReturnDescriptor && (written[at + 13] & kATAStatusError)) return kIOReturnError;
        }
    }
    *page = data;
    return kIOReturnSuccess;
}

IOReturn hostNVMeHealthLog(BlockDeviceAccess& access, int fd, SMARTPage* page)
{
    if (!page) return kIOReturnBadArgument;
    SMARTPage data{};
    nvme_admin_cmd command{};
    command.opcode = kNVMeGetLogPage;
    command.nsid = kNVMeAllNamespaces;
    // The kernel writes the log straight into the local page through this address.
    command.addr = reinterpret_cast<std::uintptr_t>(data.data());
    command.data_len = data.size();
    // The number of dwords less one, and the log.
    command.cdw10 = std::uint32_t(data.size() / 4 - 1) << 16 | kNVMeHealthLogID;
    command.timeout_ms = kCommandTimeoutMs;
    // Answers 0, a negative error, or the NVMe status of a failed command.
    if (access.ioctl(fd, NVME_IOCTL_ADMIN_CMD, &command) != 0) return kIOReturnError;
    *page = data;
    return kIOReturnSuccess;
}

ValueArray hostDiskNodes(const std::string& hostRoot, BlockDeviceAccess& access)
{
    // Root "/" becomes empty, so paths do not start with //.
    const std::string root = hostRoot == "/" ? std::string() : hostRoot;
    const std::string folder = root + "/sys/block";
    std::vector<std::string> names;
    // A missing or unreadable /sys/block gives an empty node list, not an error.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (names.size() < kMaxDisks && hostDiskKind(entry->d_name) != HostDiskKind::None) names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    // Sorted so that the node order does not depend on directory order.
    std::sort(names.begin(), names.end());
    ValueArray nodes;
    const bool privileged = access.privileged();
    for (const std::string& name : names) {
        if (hostDiskKind(name) == HostDiskKind::NVMe) {
            // The controller's identity, as the kernel read it.
            const std::string device = folder + "/" + name + "/device/";
            const std::string serial = sysfsText(device + "serial");
            // An NVMe controller with no readable serial is left out. This path reads only sysfs
            // and needs no privilege.
            if (serial.empty()) continue;
            const std::string model = sysfsText(device + "model");
            nodes.push_back(diskNode(name, true, characteristics(model, serial, sysfsText(device + "firmware_rev")), model));
            continue;
        }
        // An "sd" disk is an ATA drive when it answers IDENTIFY DEVICE and supports SMART.
        if (!privileged) continue;
        const int fd = access.open(devicePath(hostRoot, name));
        if (fd < 0) continue;
        SMARTPage identify{};
        const IOReturn result = hostATACommand(access, fd, ATACommand::Identify, &identify, nullptr);
        // The descriptor is closed right after IDENTIFY; plug-ins open the device again later
        // through makeHost.
        access.close(fd);
        // A failed IDENTIFY, or bit 0 of word 82 (byte 164) clear, skips the disk.
        if (result != kIOReturnSuccess || !(identify[kIdentifyCommandSets] & 1)) continue;
        const std::string serial = identifyText(identify, kIdentifySerial, kIdentifySerialBytes);
        if (serial.empty()) continue;
        const std::string model = identifyText(identify, kIdentifyModel, kIdentifyModelBytes);
        nodes.push_back(diskNode(name, false,
            characteristics(model, serial, identifyText(identify, kIdentifyFirmware, kIdentifyFirmwareBytes)), model));
    }
    return nodes;
}

IOCFPlugInInterface* makeHostATASMARTPlugIn(const IOServiceDescription& service)
{
    // The two makers differ only in the capability key they require and the kind of plug-in they
    // build.
    return makeHost(service, kIOPropertySMARTCapableKey, false);
}

IOCFPlugInInterface* makeHostNVMeSMARTPlugIn(const IOServiceDescription& service)
{
    return makeHost(service, kIOPropertyNVMeSMARTCapableKey, true);
}

}  // namespace kvn::iokit
