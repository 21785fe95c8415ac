/*
 * Tests reading SMART data from host disks through Linux ioctls. TestDrives is installed as the
 * block-device access; it answers SG_IO and NVMe admin requests by decoding their command blocks
 * and replying with pages recorded from the shipped machine. Each HostSMARTTest builds /sys/block
 * and /dev entries under a temporary host directory and points the shared Machine at it. It then
 * loads a SMARTStatCollector and reads its items and the drive counters to see which commands
 * reached which drive. TearDown drops the collector before uninstalling the access and checks that
 * no descriptor is left open. Other tests call the host command helpers directly, and a
 * compile-time check compares the health-log layout with libnvme's when its header exists.
 */
#include "Platform/IOKit/HostSMART.h"

#include "Platform/IOKit/IOKitLib.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/SMART/SMARTStatCollector.h"
#include "support/MachineTestSupport.h"
#include "support/SMARTTestSupport.h"

#include <gtest/gtest.h>

#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#if __has_include(<nvme/types.h>)
#include <nvme/types.h>

using kvn::SMARTStatCollector;
using kvn::SMARTStatCollectorItem;
// Defined only when libnvme's types header can be included; it gates the layout static_asserts and
// the layout test.
#define KORVANE_HAVE_LIBNVME_TYPES 1
#endif

using namespace kvn;
using namespace kvn::testing;
using iokit::ATACommand;
using iokit::SMARTPage;

namespace {

// Drives behind an injected ioctl: each decodes the command blocks it is sent, as a drive behind
// its driver's translation would, and answers with recorded pages.
struct TestDrive {
    // An NVMe drive refuses every SG_IO command and answers only admin commands; an ATA drive
    // fails admin commands with -1.
    bool nvme = false;
    std::optional<SMARTPage> identify;  // none: IDENTIFY is refused (not an ATA drive)
    // Pages returned for the data, thresholds and NVMe health requests.
    SMARTPage data{}, thresholds{}, health{};
    // Picks which register pair the return-status answer carries, which the caller reads back as
    // threshold exceeded.
    bool exceeded = false;
    bool fixedSense = false;  // the return status in fixed-format sense data
    bool failIoctl = false;   // the ioctl itself fails
    // Copies only 256 of the 512 bytes and reports the rest as residual.
    bool shortTransfer = false;
    std::uint16_t nvmeStatus = 0;  // a failed Get Log Page answers its status
};

// Each entry point takes mutex_, so the open table and counters stay consistent under concurrent
// calls.
class TestDrives : public iokit::BlockDeviceAccess {
public:
    std::map<std::string, TestDrive> drives;  // by device path
    bool isPrivileged = true;

    int open(const std::string& path) override
    {
        std::lock_guard lock(mutex_);
        // A path with no registered drive fails like a missing device node, returning -1 without
        // counting an open.
        if (!drives.contains(path)) return -1;
        // Descriptors count up from 1000 and are never reused within one object, so a stale or
        // doubly closed descriptor is caught by close or ioctl.
        const int fd = nextFd_++;
        open_[fd] = path;
        ++opens;
        return fd;
    }
    void close(int fd) override
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(open_.erase(fd), 1u) << "closed twice or never opened: " << fd;
    }
    bool privileged() const override { return isPrivileged; }

    int ioctl(int fd, unsigned long request, void* argument) override
    {
        std::lock_guard lock(mutex_);
        auto found = open_.find(fd);
        EXPECT_NE(found, open_.end()) << "ioctl on a closed descriptor";
        if (found == open_.end()) return -1;
        // The drive is looked up by path on each call, so a test that replaces drives[path] after
        // opening sees the new behaviour on the same descriptor.
        TestDrive& drive = drives[found->second];
        ++ioctls;
        // A failing drive still counts the request in ioctls before returning -1.
        if (drive.failIoctl) return -1;
        if (request == SG_IO) return scsi(drive, *static_cast<sg_io_hdr_t*>(argument));
        if (request == NVME_IOCTL_ADMIN_CMD) return admin(drive, *static_cast<nvme_admin_cmd*>(argument));
        ADD_FAILURE() << "unexpected request " << request;
        return -1;
    }

    std::size_t openCount() const
    {
        std::lock_guard lock(mutex_);
        return open_.size();
    }

    // opens counts successful opens; ioctls counts every request made on an open descriptor.
    int opens = 0;
    int ioctls = 0;
    std::vector<std::string> settingsChanged;  // SMART subcommands that would change a drive

private:
    // A check condition: ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE.
    static int refuse(sg_io_hdr_t& io)
    {
        static const std::uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
        io.status = 0x02;
        io.masked_status = 0x01;
        io.driver_status = 0x08;
        // The sense length is clamped to mx_sb_len so the copy never exceeds the buffer the caller
        // offered.
        io.sb_len_wr = std::min<unsigned char>(io.mx_sb_len, sizeof sense);
        std::memcpy(io.sbp, sense, io.sb_len_wr);
        return 0;
    }

    int scsi(TestDrive& drive, sg_io_hdr_t& io)
    {
        EXPECT_EQ(io.interface_id, 'S');
        EXPECT_EQ(io.cmd_len, 16);
        EXPECT_GT(io.timeout, 0u);
        const std::uint8_t* cdb = io.cmdp;
        // Only a command whose first byte is 0x85 is understood; anything else, and any SG_IO to
        // an NVMe drive, is refused.
        if (drive.nvme || cdb[0] != 0x85) return refuse(io);
        // Bits 1 to 4 of byte 1 hold the protocol, which must be 4 for the data-in reads and 3 for
        // the status command.
        const int protocol = cdb[1] >> 1 & 0x0F;
        const std::uint8_t feature = cdb[4], mid = cdb[10], high = cdb[12], command = cdb[14];
        auto dataIn = [&](const SMARTPage& page) {
            // PIO data-in of one 512-byte block, length in the count field.
            EXPECT_EQ(protocol, 4);
            EXPECT_EQ(cdb[2], 0x0E);
            EXPECT_EQ(cdb[6], 1);
            EXPECT_EQ(io.dxfer_direction, SG_DXFER_FROM_DEV);
            EXPECT_EQ(io.dxfer_len, 512u);
            const std::size_t n = drive.shortTransfer ? 256 : 512;
            std::memcpy(io.dxferp, page.data(), n);
            // With a short transfer resid is 256, so the caller can tell that less than a page
            // came back.
            io.resid = int(512 - n);
            io.status = 0;
            return 0;
        };
        // 0xEC returns the identify page; a drive without one refuses, and the collector then does
        // not list it (the usbStick case).
        if (command == 0xEC) return drive.identify ? dataIn(*drive.identify) : refuse(io);
        // Every other accepted command needs 0xB0 with 0x4F and 0xC2 in the mid and high
        // registers, and only drives with an identify page accept it.
        if (command != 0xB0 || mid != 0x4F || high != 0xC2 || !drive.identify) return refuse(io);
        switch (feature) {
        case 0xD0: return dataIn(drive.data);
        case 0xD1: return dataIn(drive.thresholds);
        case 0xDA: {
            EXPECT_EQ(protocol, 3);
            EXPECT_EQ(cdb[2] & 0x20, 0x20);  // the registers are asked for
            EXPECT_EQ(io.dxfer_direction, SG_DXFER_NONE);
            // The status answer is a check condition whose sense carries the registers, in
            // descriptor or fixed format, so the reader must dig them out of either layout.
            const std::uint8_t answerMid = drive.exceeded ? 0xF4 : 0x4F, answerHigh = drive.exceeded ? 0x2C : 0xC2;
            std::vector<std::uint8_t> sense;
            if (drive.fixedSense) {
                sense = {0xF0, 0, 0x01, 0x00, 0x50, 0x00, 0x00, 10, 0x00, 0x00, answerMid, answerHigh, 0x00, 0x1D};
            } else {
                sense = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    answerMid, 0x00, answerHigh, 0x00, 0x50};
            }
            io.status = 0x02;
            io.driver_status = 0x08;
            io.sb_len_wr = std::min<unsigned char>(io.mx_sb_len, sense.size());
            std::memcpy(io.sbp, sense.data(), io.sb_len_wr);
            return 0;
        }
        default:
            // Any other feature is recorded before being refused, so tests can show that no such
            // subcommand was ever sent.
            settingsChanged.push_back(std::to_string(feature));
            return refuse(io);
        }
    }

    static int admin(TestDrive& drive, nvme_admin_cmd& command)
    {
        if (!drive.nvme) return -1;
        EXPECT_EQ(command.opcode, 0x02);
        EXPECT_EQ(command.nsid, 0xFFFFFFFFu);
        EXPECT_EQ(command.cdw10, 0x007F0002u);  // 128 dwords of log 02h
        EXPECT_EQ(command.data_len, 512u);
        // A non-zero status becomes the ioctl's return value and nothing is copied into the
        // caller's buffer.
        if (drive.nvmeStatus) return drive.nvmeStatus;
        std::memcpy(reinterpret_cast<void*>(command.addr), drive.health.data(), 512);
        return 0;
    }

    mutable std::mutex mutex_;
    std::map<int, std::string> open_;
    int nextFd_ = 1000;
};

// The pages shipped with the built-in machine, as recorded from its drives.
SMARTPage shippedPage(std::string_view disk, std::string_view page)
{
    // Decodes the built-in machine description and takes the hex string at SMART, then disk, then
    // page; an entry that is missing or does not parse gives a zeroed page.
    std::optional<Value> machine = decodePlist(Machine::builtInDescription(), kMachineFileMaxBytes);
    return iokit::smartHexPage((*machine)["SMART"][disk][page].stringValue()).value_or(SMARTPage{});
}

class HostSMARTTest : public ::testing::Test {
protected:
    void SetUp() override { iokit::setBlockDeviceAccess(drives); }
    void TearDown() override
    {
        // The collector goes first so its descriptors are closed before the access is uninstalled
        // and the open count is checked.
        collector.reset();
        iokit::setBlockDeviceAccess(nullptr);
        EXPECT_EQ(drives->openCount(), 0u);
    }

    void put(const std::string& path, std::string_view bytes = {})
    {
        // Paths are rooted at the temporary host directory, with parent folders created as needed;
        // an empty byte string makes an empty file such as a device node.
        std::filesystem::create_directories(std::filesystem::path(host.path() + path).parent_path());
        writeFile(host.path() + path, bytes);
    }

    // A disk under /sys/block with its device node, and the drive behind it.
    void addDisk(const std::string& name, TestDrive drive)
    {
        // The size file makes the name a block device, and the /dev node gives the path that
        // TestDrives keys on.
        put("/sys/block/" + name + "/size", "1000215216\n");
        put("/dev/" + name);
        drives->drives[host.path() + "/dev/" + name] = std::move(drive);
    }

    TestDrive ataDrive()
    {
        TestDrive d;
        d.identify = shippedPage("WGS3M4TQ", "identify");
        d.data = shippedPage("WGS3M4TQ", "data");
        d.thresholds = shippedPage("WGS3M4TQ", "thresholds");
        return d;
    }

    TestDrive nvmeDrive()
    {
        TestDrive d;
        d.nvme = true;
        d.health = shippedPage("C0294160B8SMXJ4AK", "health");
        return d;
    }

    SMARTStatCollector& load()
    {
        // useHost points the shared Machine at the temporary host directory before the collector
        // is made, so loadDisks scans it.
        Machine::shared().useHost(host.path());
        collector = std::make_shared<SMARTStatCollector>();
        collector->loadDisks();
        return *collector;
    }

    test::TempDir host;
    ScopedMachine machine_;
    std::shared_ptr<TestDrives> drives = std::make_shared<TestDrives>();
    std::shared_ptr<SMARTStatCollector> collector;
};

}  // namespace

TEST_F(HostSMARTTest, HostDisksAreReadThroughTheirOwnCommands)
{
    addDisk("sda", ataDrive());
    TestDrive exceeded = ataDrive();
    // sdb gets its own identify page, so its serial and model become its key and name; exceeded
    // with fixed-format sense makes its overall status true.
    exceeded.identify = identifyPage("TEST HDD 2000", "ZX81", "FW2");
    exceeded.exceeded = true;
    exceeded.fixedSense = true;
    addDisk("sdb", exceeded);
    // A default TestDrive has no identify page, so IDENTIFY is refused and the disk is not listed.
    TestDrive usbStick;  // answers no IDENTIFY
    addDisk("sdc", usbStick);
    addDisk("nvme0n1", nvmeDrive());
    put("/sys/block/nvme0n1/device/model", "APPLE SSD AP0512Q  \n");
    put("/sys/block/nvme0n1/device/serial", "C0294160B8SMXJ4AK\n");
    put("/sys/block/nvme0n1/device/firmware_rev", "1161.100\n");
    put("/sys/block/nvme1n1/size", "0\n");  // no serial number: not listed
    // These names carry only a size file and are not disk kinds the reader accepts, so none of
    // them reaches a drive.
    for (const char* other : {"vda", "loop0", "zram0", "nvme0c0n1", "sr0"}) put(std::string("/sys/block/") + other + "/size");
    // Handle counts are taken before loading so the end of the test can show that the collector
    // gave back everything it took.
    const IOKitHandleCounts start = IOKitGetHandleCounts();

    load();
    std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> found;
    {
        // items is read under diskLock.
        std::lock_guard lock(collector->diskLock());
        for (const auto& item : collector->items()) {
            const auto& d = static_cast<const SMARTStatCollectorItem&>(*item);
            found.emplace_back(d.key(), d.bsd().value_or(""), d.model().value_or(""), d.temperature().value_or(""),
                d.overallStatus());
        }
    }
    // Both ATA disks report 38 because sdb reuses sda's data page; the last field is true only for
    // the exceeded drive.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> expected = {
        {"WGS3M4TQ", "sda", "ST1000LM049-2GH172", "38", false},
        {"ZX81", "sdb", "TEST HDD 2000", "38", true},
        {"C0294160B8SMXJ4AK", "nvme0n1", "Apple SSD", "37", false},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(collector->itemWithBSD("nvme0n1")->nvmeLifetimePercentage(), 3);
    EXPECT_TRUE(drives->settingsChanged.empty());  // enable and autosave never reach a drive

    // A pass reads them again; every device opened is closed and every plug-in released.
    const int before = drives->ioctls;
    // updateStats sends commands again, so ioctls grows, yet no descriptor stays open after the
    // pass.
    collector->updateStats();
    EXPECT_GT(drives->ioctls, before);
    EXPECT_EQ(drives->openCount(), 0u);
    collector.reset();
    Machine::shared().useBuiltIn();
    EXPECT_EQ(IOKitGetHandleCounts(), start);
}

TEST_F(HostSMARTTest, WithoutPrivilegeNoCommandReachesADrive)
{
    addDisk("sda", ataDrive());
    addDisk("nvme0n1", nvmeDrive());
    put("/sys/block/nvme0n1/device/serial", "C0294160B8SMXJ4AK\n");
    drives->isPrivileged = false;
    // Without privilege the collector opens nothing, so opens and ioctls both stay 0.
    load();
    // The NVMe disk is known from sysfs and stays listed without data; the ATA disk cannot be told.
    ASSERT_EQ(collector->disks().size(), 1u);
    EXPECT_EQ(collector->disks()[0]->key(), "C0294160B8SMXJ4AK");
    EXPECT_EQ(collector->disks()[0]->temperature(), std::nullopt);
    EXPECT_EQ(drives->opens, 0);
    EXPECT_EQ(drives->ioctls, 0);
}

TEST_F(HostSMARTTest, SimulatedMachinesNeverOpenHostDevices)
{
    // A machine file whose node names a host device is still a simulated disk.
    addDisk("sda", ataDrive());
    // The disk's extra properties name sda as a host block device, but it comes from a machine
    // file and must stay simulated.
    TestDisk disk = ataDisk("A", "sda", Value());
    disk.extraProperties.set(std::string(iokit::kHostBlockDeviceKey), "sda");
    disk.extraProperties.set("SimulatedSMART", "none");
    // A machine file is loaded instead of the host, so no device access should happen even though
    // /dev/sda exists.
    useMachine(host.file("machine.plist"), smartMachine({disk}));
    collector = std::make_shared<SMARTStatCollector>();
    collector->loadDisks();
    EXPECT_EQ(collector->disks().size(), 1u);
    EXPECT_EQ(drives->opens, 0);
}

TEST_F(HostSMARTTest, AnswersThatAreNotAPageOrAStatusFailTheRead)
{
    const std::string path = host.path() + "/dev/sda";
    struct Case {
        const char* what;
        void (*change)(TestDrive&);
        ATACommand command;
        bool succeeds;
        bool exceeded;
    };
    const Case cases[] = {
        {"data", [](TestDrive&) {}, ATACommand::SMARTReadData, true, false},
        {"thresholds", [](TestDrive&) {}, ATACommand::SMARTReadThresholds, true, false},
        {"status in descriptor sense", [](TestDrive&) {}, ATACommand::SMARTReturnStatus, true, false},
        {"exceeded in descriptor sense", [](TestDrive& d) { d.exceeded = true; }, ATACommand::SMARTReturnStatus, true, true},
        {"exceeded in fixed sense", [](TestDrive& d) { d.exceeded = d.fixedSense = true; }, ATACommand::SMARTReturnStatus, true, true},
        {"failed ioctl", [](TestDrive& d) { d.failIoctl = true; }, ATACommand::SMARTReadData, false, false},
        {"short transfer", [](TestDrive& d) { d.shortTransfer = true; }, ATACommand::SMARTReadData, false, false},
        {"refused command", [](TestDrive& d) { d.identify.reset(); }, ATACommand::SMARTReadData, false, false},
        {"status refused", [](TestDrive& d) { d.identify.reset(); }, ATACommand::SMARTReturnStatus, false, false},
    };
    for (const Case& c : cases) {
        TestDrive drive = ataDrive();
        c.change(drive);
        // Each case replaces the drive at the same path and opens a fresh descriptor, which is
        // closed before the checks.
        drives->drives[path] = drive;
        const int fd = drives->open(path);
        SMARTPage page{};
        // Filling the page with 0xEE makes any write by a failed read visible.
        page.fill(0xEE);
        // exceeded starts at the opposite of the expected answer, so a success that never writes
        // it fails the check.
        bool exceeded = !c.exceeded;
        const IOReturn result = iokit::hostATACommand(*drives, fd, c.command, &page, &exceeded);
        drives->close(fd);
        EXPECT_EQ(result == kIOReturnSuccess, c.succeeds) << c.what;
        if (!c.succeeds) {
            EXPECT_EQ(page[0], 0xEE) << c.what << ": a failed read leaves the page alone";
        } else if (c.command == ATACommand::SMARTReturnStatus) {
            EXPECT_EQ(exceeded, c.exceeded) << c.what;
        } else {
            EXPECT_EQ(page, c.command == ATACommand::SMARTReadData ? drive.data : drive.thresholds) << c.what;
        }
    }

    // Sense data that carries no registers, or registers with neither answer, is no status.
    const std::vector<std::vector<std::uint8_t>> noStatus = {
        {},
        {0x72, 0, 0, 0, 0, 0, 0, 0},
        {0x72, 0, 0, 0, 0, 0, 0, 4, 0x02, 2, 0, 0},  // another descriptor
        {0x72, 0, 0, 0, 0, 0, 0, 200, 0x09, 12, 0, 0, 0, 0, 0, 0, 0, 0x4F, 0, 0xC2},  // cut short
        {0x70, 0, 0, 0, 0x51, 0, 0, 10, 0, 0, 0x4F, 0xC2},  // the error bit is set
        {0x70, 0, 0, 0, 0x50, 0, 0, 10, 0, 0, 0x12, 0x34},
    };
    // Each malformed or unanswered sense gives nullopt; streaming the size identifies the failing
    // case.
    for (const auto& sense : noStatus) EXPECT_EQ(iokit::ataExceededFromSense(sense), std::nullopt) << sense.size();
}

TEST_F(HostSMARTTest, TheNVMeHealthLogComesFromGetLogPage)
{
    const std::string path = host.path() + "/dev/nvme0n1";
    TestDrive drive = nvmeDrive();
    drives->drives[path] = drive;
    int fd = drives->open(path);
    SMARTPage page{};
    EXPECT_EQ(iokit::hostNVMeHealthLog(*drives, fd, &page), kIOReturnSuccess);
    EXPECT_EQ(page, drive.health);
    drives->drives[path].nvmeStatus = 0x4002;  // invalid field
    SMARTPage untouched{};
    // A status answer fails the read, and the page stays as zeroed as it was passed in.
    EXPECT_NE(iokit::hostNVMeHealthLog(*drives, fd, &untouched), kIOReturnSuccess);
    EXPECT_EQ(untouched, SMARTPage{});
    drives->close(fd);

    // Only whole-disk names count: sd followed by letters and nvme<n>n<m>. Partitions, controller
    // paths, bare controllers, other prefixes and a name with a path prefix give None.
    for (auto [name, kind] : std::initializer_list<std::pair<const char*, iokit::HostDiskKind>>{
             {"sda", iokit::HostDiskKind::ATA}, {"sdaa", iokit::HostDiskKind::ATA}, {"nvme0n1", iokit::HostDiskKind::NVMe},
             {"nvme12n3", iokit::HostDiskKind::NVMe}, {"nvme0n1p1", iokit::HostDiskKind::None},
             {"nvme0c0n1", iokit::HostDiskKind::None}, {"nvme0", iokit::HostDiskKind::None},
             {"sda1", iokit::HostDiskKind::None}, {"sd", iokit::HostDiskKind::None}, {"vda", iokit::HostDiskKind::None},
             {"../sda", iokit::HostDiskKind::None}}) {
        EXPECT_EQ(iokit::hostDiskKind(name), kind) << name;
    }
}

#ifdef KORVANE_HAVE_LIBNVME_TYPES
// The log's layout as our reader sees it, field by field against libnvme's.
static_assert(sizeof(NVMeSMARTHealthLog) == sizeof(nvme_smart_log));
// Each listed field must sit at the same offset as libnvme's, so a layout drift breaks the build
// rather than only a test.
static_assert(offsetof(NVMeSMARTHealthLog, criticalWarning) == offsetof(nvme_smart_log, critical_warning));
static_assert(offsetof(NVMeSMARTHealthLog, compositeTemperature) == offsetof(nvme_smart_log, temperature));
static_assert(offsetof(NVMeSMARTHealthLog, availableSpare) == offsetof(nvme_smart_log, avail_spare));
static_assert(offsetof(NVMeSMARTHealthLog, availableSpareThreshold) == offsetof(nvme_smart_log, spare_thresh));
static_assert(offsetof(NVMeSMARTHealthLog, percentageUsed) == offsetof(nvme_smart_log, percent_used));
static_assert(offsetof(NVMeSMARTHealthLog, dataUnitsRead) == offsetof(nvme_smart_log, data_units_read));
static_assert(offsetof(NVMeSMARTHealthLog, powerOnHours) == offsetof(nvme_smart_log, power_on_hours));
static_assert(offsetof(NVMeSMARTHealthLog, mediaErrors) == offsetof(nvme_smart_log, media_errors));
static_assert(offsetof(NVMeSMARTHealthLog, warningTemperatureTime) == offsetof(nvme_smart_log, warning_temp_time));
static_assert(offsetof(NVMeSMARTHealthLog, temperatureSensors) == offsetof(nvme_smart_log, temp_sensor));
static_assert(offsetof(NVMeSMARTHealthLog, thermalTotalTime2) == offsetof(nvme_smart_log, thm_temp2_total_time));
#endif

TEST(NVMeHealthLogLayout, MatchesLibnvme)
{
#ifndef KORVANE_HAVE_LIBNVME_TYPES
    // Without the header the test is skipped rather than passed.
    GTEST_SKIP() << "libnvme-dev is not installed; its layout cannot be compared";
#else
    const SMARTPage page = shippedPage("C0294160B8SMXJ4AK", "health");
    NVMeSMARTHealthLog ours;
    nvme_smart_log theirs;
    // Both structures are filled from the same recorded page, so matching fields show that the
    // same bytes are read the same way.
    std::memcpy(&ours, page.data(), sizeof ours);
    std::memcpy(&theirs, page.data(), sizeof theirs);
    // The composite temperature is two bytes, combined low byte first.
    EXPECT_EQ(ours.compositeTemperature[0] | ours.compositeTemperature[1] << 8,
        theirs.temperature[0] | theirs.temperature[1] << 8);
    EXPECT_EQ(ours.percentageUsed, theirs.percent_used);
    // Power-on hours are compared as raw bytes over the 16 the field spans.
    EXPECT_EQ(std::memcmp(ours.powerOnHours, theirs.power_on_hours, 16), 0);
#endif
}
