/*
 * Tests the IOKit registry that is simulated from a machine property-list file. Covered are handle
 * and reference counting, registry walks and property searches, and how entries are updated or
 * terminated when the file changes. Also covered are matching notifications delivered through
 * ports and dispatch queues, how unusable files and class cycles are handled, and the user-client
 * and plug-in factories registered for simulated devices. IOKitTest starts from the built-in
 * machine, keeps a copy without its SATA node along with the removed node, and records handle
 * counts, so each test can end by showing it released what it took.
 */
#include "Platform/IOKit/IOCFPlugIn.h"
#include "Platform/IOKit/IOKitDevices.h"
#include "Platform/IOKit/IOKitLib.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Shared/DNMVersions.h"
#include "support/MachineTestSupport.h"
#include "support/RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

using kvn::DNMVersions;

using namespace kvn;
using namespace kvn::testing;

namespace {

class IOKitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // full mirrors the built-in machine; removing SATA gives withoutATA, one disk short, and
        // ata keeps the removed node for tests that add it back.
        Machine::shared().useBuiltIn();
        full = builtInMachine();
        withoutATA = full;
        ata = removeRegistryChild(*builtInPCI(withoutATA), "SATA");
        ASSERT_TRUE(ata.isDictionary());
        // before is recorded after setup, so every handle taken in the test body must be given
        // back for the final comparison.
        before = IOKitGetHandleCounts();
    }
    void use(const Value& machine) { useMachine(machinePath, machine); }
    void portsWithoutAQueueOrReleasedIterators();

    kvn::test::TempDir folder;
    std::string machinePath = folder.file("machine.plist");
    kvn::testing::ScopedMachine machine_;
    Value full, withoutATA, ata;
    IOKitHandleCounts before;
};

std::size_t countMatches(Value matching)
{
    io_iterator_t it = 0;
    // A failed match counts as zero; the iterator is drained and then released, so countMatches
    // leaves no handle behind.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, std::move(matching), &it) != KERN_SUCCESS) return 0;
    std::size_t n = drainNames(it).size();
    IOObjectRelease(it);
    return n;
}

TEST_F(IOKitTest, AnEntryHasOneHandleWhoseReferencesAreCounted)
{
    io_service_t a = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("AppleSmartBattery"));
    io_service_t b = IORegistryEntryFromPath(kIOMainPortDefault,
        "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/SMB0@1F,4/AppleSmartBatteryManager/AppleSmartBattery");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(IOObjectIsEqualTo(a, b));
    // Both lookups give the same handle, retained once per lookup, while the handle count grows by
    // only 1.
    EXPECT_EQ(IOObjectGetUserRetainCount(a), 2u);
    IOKitHandleCounts now = IOKitGetHandleCounts();
    EXPECT_EQ(now.handles, before.handles + 1);
    EXPECT_EQ(now.references, before.references + 2);

    io_name_t className;
    ASSERT_EQ(IOObjectGetClass(a, className), KERN_SUCCESS);
    EXPECT_STREQ(className, "AppleSmartBattery");
    EXPECT_TRUE(IOObjectConformsTo(a, "IOPMPowerSource"));
    EXPECT_TRUE(IOObjectConformsTo(a, "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(a, "IOMedia"));

    EXPECT_EQ(IOObjectRelease(a), KERN_SUCCESS);
    EXPECT_EQ(IOObjectRelease(b), KERN_SUCCESS);
    // After two releases the handle is gone, so a third is refused.
    EXPECT_EQ(IOObjectRelease(b), KERN_INVALID_ARGUMENT);  // already given back
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

TEST_F(IOKitTest, RootAndRecursivePropertySearch)
{
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
    EXPECT_EQ(entryName(root), "Root");
    io_registry_entry_t none = 7;
    // The root has no parent; the call fails and clears the out-argument, which was set to 7
    // beforehand to show that.
    EXPECT_EQ(IORegistryEntryGetParentEntry(root, kIOServicePlane, &none), kIOReturnNoDevice);
    EXPECT_EQ(none, 0u);
    io_string_t path;
    ASSERT_EQ(IORegistryEntryGetPath(root, kIOServicePlane, path), KERN_SUCCESS);
    EXPECT_STREQ(path, "IOService:/");
    EXPECT_FALSE(IOObjectConformsTo(root, "IOService"));  // the root is no service: matching never finds it
    // Since the root does not conform to IOService, matching on the base class finds exactly the
    // services.
    EXPECT_EQ(countMatches(IOServiceMatching("IORegistryEntry")), countMatches(IOServiceMatching("IOService")));

    // The SMART collector's way to a disk's BSD name: the device, then its descendants depth first.
    io_service_t device = IOServiceGetMatchingService(kIOMainPortDefault,
        Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"SMART Capable", true}})}}));
    // A recursive search descends from the device to a descendant holding the BSD name; without
    // the flag only the device itself is searched.
    EXPECT_EQ(IORegistryEntrySearchCFProperty(device, kIOServicePlane, "BSD Name", kIORegistryIterateRecursively),
        Value("disk1"));
    EXPECT_EQ(IORegistryEntrySearchCFProperty(device, kIOServicePlane, "BSD Name", 0), Value());
    // With kIORegistryIterateParents the search goes upward and reaches the platform serial
    // number.
    EXPECT_EQ(IORegistryEntrySearchCFProperty(device, kIOServicePlane, "IOPlatformSerialNumber",
                  kIORegistryIterateRecursively | kIORegistryIterateParents),
        Value("C02ZK4XYMD6T"));
    EXPECT_EQ(IORegistryEntrySearchCFProperty(device, "IODeviceTree", "BSD Name", kIORegistryIterateRecursively), Value());
    io_name_t location;
    EXPECT_EQ(IORegistryEntryGetLocationInPlane(device, kIOServicePlane, location), kIOReturnNotFound);
    IOObjectRelease(device);
    IOObjectRelease(root);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

TEST_F(IOKitTest, EntriesFollowTheMachineFile)
{
    use(full);
    io_service_t battery = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("AppleSmartBattery"));
    io_registry_entry_t media = IORegistryEntryFromPath(kIOMainPortDefault, kBuiltInNVMePath);
    std::uint64_t batteryID = 0, mediaID = 0;
    // IDs are saved to show later that a changed entry keeps its ID and a returning disk gets a
    // new one.
    IORegistryEntryGetRegistryEntryID(battery, &batteryID);
    IORegistryEntryGetRegistryEntryID(media, &mediaID);

    // A changed property changes the entry in place; a removed disk is terminated.
    Value changed = full;
    registryNode(changed, {"MacBookPro16,1", "AppleACPIPlatformExpert", "SMB0", "AppleSmartBatteryManager",
                              "AppleSmartBattery"})
        ->set("CycleCount", 212);
    removeRegistryChild(*builtInPCI(changed), "RP09");
    use(changed);

    EXPECT_EQ(IORegistryEntryCreateCFProperty(battery, "CycleCount", 0), Value(212));
    std::uint64_t id = 0;
    IORegistryEntryGetRegistryEntryID(battery, &id);
    EXPECT_EQ(id, batteryID);
    io_service_t again = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("AppleSmartBattery"));
    EXPECT_EQ(again, battery);
    IOObjectRelease(again);

    io_string_t path;
    io_registry_entry_t parent = 5;
    // The removed media is terminated: path and parent fail and it is out of the plane, though its
    // last properties can still be read.
    EXPECT_EQ(IORegistryEntryGetPath(media, kIOServicePlane, path), kIOReturnNoDevice);
    EXPECT_EQ(IORegistryEntryGetParentEntry(media, kIOServicePlane, &parent), kIOReturnNoDevice);
    EXPECT_EQ(parent, 0u);
    EXPECT_FALSE(IORegistryEntryInPlane(media, kIOServicePlane));
    Value properties;
    ASSERT_EQ(IORegistryEntryCreateCFProperties(media, &properties, 0), KERN_SUCCESS);  // still readable, as it was
    EXPECT_EQ(properties["BSD Name"], Value("disk0"));
    EXPECT_EQ(countMatches(IOBSDNameMatching(kIOMainPortDefault, 0, "disk0")), 0u);
    // With RP09's branch removed, one IOBlockStorageDriver is left and no service matches the BSD
    // name disk0.
    EXPECT_EQ(countMatches(IOServiceMatching("IOBlockStorageDriver")), 1u);

    // The disk comes back as a new entry.
    use(full);
    io_registry_entry_t back = IORegistryEntryFromPath(kIOMainPortDefault, kBuiltInNVMePath);
    ASSERT_NE(back, 0u);
    // The returning disk is a new entry with a new handle and ID; the old handle stays terminated.
    EXPECT_NE(back, media);
    IORegistryEntryGetRegistryEntryID(back, &id);
    EXPECT_NE(id, mediaID);

    for (io_object_t o : {battery, media, back}) IOObjectRelease(o);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

// Records what a notification callback saw: the number of calls, whether any ran off its queue,
// and the names drained. Setting drain to false leaves the iterator unread.
struct Heard {
    kvn::dispatch::QueueRef queue;
    int calls = 0;
    bool offQueue = false;
    bool drain = true;
    std::vector<std::string> names;
};

void heardCallback(void* refCon, io_iterator_t iterator)
{
    auto* heard = static_cast<Heard*>(refCon);
    ++heard->calls;
    // offQueue is set and never cleared, so a single delivery on the wrong queue fails the test.
    if (!heard->queue->isCurrent()) heard->offQueue = true;
    if (!heard->drain) return;
    for (std::string& name : drainNames(iterator)) heard->names.push_back(std::move(name));
}

TEST_F(IOKitTest, NotificationsAreArmedByDrainingTheIterator)
{
    // The ManualScheduler runs queued work only when runPending is called, so each delivery point
    // is explicit.
    kvn::dispatch::ManualScheduler scheduler;
    use(withoutATA);
    Value twoDisks = full;
    Value second = ata;
    second.set("IORegistryEntryLocation", "18");
    // A second copy of the ATA node at location 18 lets one machine change publish two drivers.
    builtInPCI(twoDisks)->mutableDictionary()["IORegistryEntryChildren"].mutableArray().push_back(second);

    Heard heard{kvn::dispatch::makeSerialQueue("iokit.test"), 0, false, true, {}};
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    IONotificationPortSetDispatchQueue(port, heard.queue);
    io_iterator_t published = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOPublishNotification, IOServiceMatching("IOBlockStorageDriver"),
                  heardCallback, &heard, &published),
        kIOReturnSuccess);

    // Not drained yet: a new disk gathers in the iterator, and nothing is called.
    use(full);
    scheduler.runPending();
    EXPECT_EQ(heard.calls, 0);
    // The first drain returns the disk already present together with the one that arrived while
    // the notification was unarmed.
    EXPECT_EQ(drainNames(published), (std::vector<std::string>{"IOBlockStorageDriver", "IOAHCIBlockStorageDriver"}));

    // Drained: one call for a change, even one that brings two disks; removals are not publications.
    use(withoutATA);
    scheduler.runPending();
    // Removing the disk is no publication, so no call follows.
    EXPECT_EQ(heard.calls, 0);
    use(twoDisks);
    scheduler.runPending();
    // Two new disks in one change give a single call whose drain returns both.
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.names, (std::vector<std::string>{"IOAHCIBlockStorageDriver", "IOAHCIBlockStorageDriver"}));

    // A callback that leaves the iterator unread leaves the notification unarmed.
    heard.drain = false;
    use(withoutATA);
    use(full);
    scheduler.runPending();
    // Undrained, one arrival gives one call and leaves the notification unarmed, so the next
    // arrival causes no call.
    EXPECT_EQ(heard.calls, 2);
    use(withoutATA);
    use(full);
    scheduler.runPending();
    EXPECT_EQ(heard.calls, 2);
    EXPECT_EQ(drainNames(published).size(), 2u);  // both arrivals waited in the iterator
    EXPECT_FALSE(heard.offQueue);

    // A delivery already queued when the port goes does not run.
    use(withoutATA);
    use(full);
    // Destroying the port discards the delivery queued by the last change before runPending can
    // run it.
    IONotificationPortDestroy(port);
    scheduler.runPending();
    EXPECT_EQ(heard.calls, 2);

    IOObjectRelease(published);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

// Runs in a fresh copy of the test program: a collector that an earlier test left in this process
// would hold handles to the media published meanwhile.
TEST_F(IOKitTest, PortsWithoutAQueueOrReleasedIteratorsDeliverNothing)
{
    // The threadsafe style re-runs the test program for this test alone, so the child starts
    // without collectors left by earlier tests; its exit code carries any failure back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            portsWithoutAQueueOrReleasedIterators();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A port without a dispatch queue must not call back, and neither may a notification whose
// iterator was released; the quiet port's terminations still gather in its iterator.
void IOKitTest::portsWithoutAQueueOrReleasedIterators()
{
    kvn::dispatch::ManualScheduler scheduler;
    use(withoutATA);
    Heard heard{kvn::dispatch::makeSerialQueue("iokit.test"), 0, false, true, {}};
    IONotificationPortRef quiet = IONotificationPortCreate(kIOMainPortDefault);
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    IONotificationPortSetDispatchQueue(port, heard.queue);
    io_iterator_t onQuiet = 0, released = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(quiet, kIOTerminatedNotification, IOServiceMatching("IOMedia"),
                  heardCallback, &heard, &onQuiet),
        kIOReturnSuccess);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOPublishNotification, IOServiceMatching("IOMedia"),
                  heardCallback, &heard, &released),
        kIOReturnSuccess);
    // Both iterators are drained to arm them, then released is given up while its port still has a
    // queue.
    drainNames(onQuiet);
    drainNames(released);
    IOObjectRelease(released);

    use(full);
    use(withoutATA);
    scheduler.runPending();
    // Neither port calls back: one has no queue and the other's iterator is gone.
    EXPECT_EQ(heard.calls, 0);
    // The terminated media waited in the quiet port's iterator, leaves first.
    EXPECT_EQ(drainNames(onQuiet), (std::vector<std::string>{"Data", "EFI System Partition", "ST1000LM049-2GH172 Media"}));

    // An unknown notification type gives kIOReturnUnsupported, and a matching that is not a
    // dictionary gives kIOReturnBadArgument.
    EXPECT_EQ(IOServiceAddMatchingNotification(port, "IOServiceBusy", IOServiceMatching("IOMedia"), heardCallback,
                  &heard, &released),
        kIOReturnUnsupported);
    EXPECT_EQ(IOServiceAddMatchingNotification(port, kIOPublishNotification, Value("IOMedia"), heardCallback, &heard,
                  &released),
        kIOReturnBadArgument);
    IOObjectRelease(onQuiet);
    IONotificationPortDestroy(quiet);
    IONotificationPortDestroy(port);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

// What the SMART collector does: publish and terminate of block-storage drivers, on the main queue,
// while a test adds a disk to the machine file and takes it away again.
TEST_F(IOKitTest, BlockStorageSubscriberHearsTheMachineFileOnTheMainQueue)
{
    // Both notifications deliver on the real main queue, so calls happen only while the test runs
    // it.
    use(withoutATA);
    Heard published{kvn::dispatch::mainQueue(), 0, false, true, {}};
    Heard terminated{kvn::dispatch::mainQueue(), 0, false, true, {}};
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    IONotificationPortSetDispatchQueue(port, kvn::dispatch::mainQueue());
    io_iterator_t onPublish = 0, onTerminate = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOPublishNotification, IOServiceMatching("IOBlockStorageDriver"),
                  heardCallback, &published, &onPublish),
        kIOReturnSuccess);
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                  IOServiceMatching("IOBlockStorageDriver"), heardCallback, &terminated, &onTerminate),
        kIOReturnSuccess);
    // Draining arms the notifications; the disk already there is not reported through them.
    EXPECT_EQ(drainNames(onPublish), std::vector<std::string>{"IOBlockStorageDriver"});
    EXPECT_EQ(drainNames(onTerminate), std::vector<std::string>{});

    // The file is rewritten in place rather than loaded with use. The test runs the main queue for
    // up to 10 seconds until the publish call arrives, then 0.3 seconds more to catch any
    // duplicate.
    replaceFile(machinePath, xmlPlist(full));
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return published.calls > 0; }, 10));
    kvn::dispatch::runMainFor(0.3);
    EXPECT_EQ(published.calls, 1);
    EXPECT_EQ(published.names, std::vector<std::string>{"IOAHCIBlockStorageDriver"});
    EXPECT_EQ(terminated.calls, 0);

    replaceFile(machinePath, xmlPlist(withoutATA));
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return terminated.calls > 0; }, 10));
    kvn::dispatch::runMainFor(0.3);
    EXPECT_EQ(terminated.calls, 1);
    EXPECT_EQ(terminated.names, std::vector<std::string>{"IOAHCIBlockStorageDriver"});
    EXPECT_EQ(published.calls, 1);
    // Every call ran on the main queue.
    EXPECT_FALSE(published.offQueue || terminated.offQueue);

    IOObjectRelease(onPublish);
    IOObjectRelease(onTerminate);
    IONotificationPortDestroy(port);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

TEST_F(IOKitTest, UnusableMachineFilesGiveALogLineAndAnEmptyRegistry)
{
    // held is taken from the built-in machine before any bad file is loaded.
    io_registry_entry_t held = IORegistryEntryFromPath(kIOMainPortDefault, kBuiltInNVMePath);
    struct Case {
        const char* name;
        const char* bytes;  // nullptr: no file at all
    };
    for (Case c : {Case{"missing", nullptr}, Case{"malformed", "<plist><dict><key>IORegistry</key><dict>"},
             Case{"binary garbage", "bplist00\xff\xff\xff\xff"}}) {
        SCOPED_TRACE(c.name);
        std::string file = folder.file(std::string(c.name) + ".plist");
        // The missing case writes nothing, so useFile finds no file.
        if (c.bytes) writeFile(file, c.bytes);
        LogCapture log;
        Machine::shared().useFile(file);
        // Each unusable file leaves an empty registry: no service matches and the root has no
        // child.
        EXPECT_EQ(countMatches(IOServiceMatching("IOService")), 0u);
        io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault);
        io_registry_entry_t child = 0;
        EXPECT_EQ(IORegistryEntryGetChildEntry(root, kIOServicePlane, &child), kIOReturnNoDevice);
        IOObjectRelease(root);
        // Exactly one log line names the file.
        EXPECT_EQ(log.count(file), 1u);
    }
    // A handle taken before stays usable: its entry is terminated, not gone.
    EXPECT_EQ(IORegistryEntryCreateCFProperty(held, "BSD Name", 0), Value("disk0"));
    IOObjectRelease(held);

    // A node without a class is left out with its children; the rest of the registry stands.
    Value machine = full;
    // A node with a name but no IOObjectClass, holding an IOMedia child.
    builtInPCI(machine)->mutableDictionary()["IORegistryEntryChildren"].mutableArray().push_back(
        Value::dictionary({{"IORegistryEntryName", "Nameless"},
            {"IORegistryEntryChildren", Value::array({Value::dictionary({{"IOObjectClass", "IOMedia"}})})}}));
    LogCapture log;
    use(machine);
    // The nameless node's IOMedia child is dropped with it, leaving the machine's own 6.
    EXPECT_EQ(countMatches(IOServiceMatching("IOMedia")), 6u);
    EXPECT_EQ(log.count("left out"), 1u);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

TEST_F(IOKitTest, ClassTablesWithCyclesAndLongNamesStayBounded)
{
    std::string longName(300, 'n');
    // IOClassHierarchy maps LoopA to LoopB and back, a superclass cycle, and both entries carry a
    // 300-character name.
    Value machine = Value::dictionary({{"IOClassHierarchy", Value::dictionary({{"LoopA", "LoopB"}, {"LoopB", "LoopA"}})},
        {"IORegistry",
            Value::dictionary({{"IOObjectClass", "IORegistryEntry"},
                {"IORegistryEntryChildren",
                    Value::array({Value::dictionary({{"IOObjectClass", "LoopA"}, {"IORegistryEntryName", longName},
                        {"IORegistryEntryChildren",
                            Value::array({Value::dictionary({{"IOObjectClass", "IOService"},
                                {"IORegistryEntryName", longName}}) })}})})}})}});
    use(machine);
    io_registry_entry_t root = IORegistryGetRootEntry(kIOMainPortDefault), loop = 0;
    ASSERT_EQ(IORegistryEntryGetChildEntry(root, kIOServicePlane, &loop), KERN_SUCCESS);
    // Conformance follows the cycle far enough to find LoopB, yet the lookup ends and never
    // reaches IOService.
    EXPECT_TRUE(IOObjectConformsTo(loop, "LoopB"));
    EXPECT_FALSE(IOObjectConformsTo(loop, "IOService"));  // its chain never reaches IOService
    // Not being a service, the entry is not found even when matching on its own superclass.
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("LoopB")), 0u);
    IOObjectRelease(loop);
    IOObjectRelease(root);
    // The cycle's entry is no service, so the deep one is the only service.
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOService"), &it), KERN_SUCCESS);
    io_service_t deep = IOIteratorNext(it);
    EXPECT_EQ(IOIteratorNext(it), 0u);
    io_name_t name;
    ASSERT_EQ(IORegistryEntryGetName(deep, name), KERN_SUCCESS);
    // The 300-character name is cut to fit io_name_t with its terminator.
    EXPECT_EQ(std::strlen(name), sizeof(io_name_t) - 1);
    io_string_t path;
    // Two long names plus the prefix do not fit in io_string_t, so the path call reports
    // kIOReturnNoSpace.
    EXPECT_EQ(IORegistryEntryGetPath(deep, kIOServicePlane, path), kIOReturnNoSpace);
    IOObjectRelease(deep);
    IOObjectRelease(it);

    // Bad handles and missing out-arguments are refused, never dereferenced.
    EXPECT_EQ(IOIteratorNext(0), 0u);
    EXPECT_EQ(IOIteratorNext(0xfffffff0), 0u);
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOService"), nullptr),
        kIOReturnBadArgument);
    EXPECT_EQ(IORegistryEntryGetPath(0xfffffff0, kIOServicePlane, path), KERN_INVALID_ARGUMENT);
    EXPECT_EQ(IORegistryEntryGetParentEntry(0xfffffff0, kIOServicePlane, nullptr), kIOReturnBadArgument);
    // A null class name gives a null matching value, which then matches nothing.
    EXPECT_TRUE(IOServiceMatching(nullptr).isNull());
    EXPECT_EQ(IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(nullptr)), 0u);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

// ---- Devices

struct EchoClient final : IOUserClient {
    // A user client for checking arguments as a device sees them. Selector 0 writes the last n
    // input bytes reversed, n being the smaller of the two sizes, and selector 1 sums the scalar
    // inputs. clientClose counts closes through a shared atomic.
    explicit EchoClient(std::atomic<int>& c) : closes(c) {}
    IOReturn externalMethod(std::uint32_t selector, IOExternalMethodArguments& arguments) override
    {
        if (selector == 0) {  // the input reversed, as much as fits
            std::size_t n = std::min(arguments.structureInput.size(), arguments.structureOutput.size());
            // With 80 bytes in and 10 out, out receives in[79] down to in[70].
            std::reverse_copy(arguments.structureInput.end() - std::ptrdiff_t(n), arguments.structureInput.end(),
                arguments.structureOutput.begin());
            arguments.structureOutputSize = n;
            return kIOReturnSuccess;
        }
        // Selector 1 needs room for one output scalar, otherwise it falls through to unsupported.
        if (selector == 1 && !arguments.scalarOutput.empty()) {  // the sum of the scalars
            std::uint64_t sum = 0;
            for (std::uint64_t v : arguments.scalarInput) sum += v;
            arguments.scalarOutput[0] = sum;
            arguments.scalarOutputCount = 1;
            return kIOReturnSuccess;
        }
        return kIOReturnUnsupported;
    }
    void clientClose() override { ++closes; }
    std::atomic<int>& closes;
};

TEST_F(IOKitTest, UserClientsOfSimulatedDevices)
{
    std::atomic<int> closes{0};
    IOServiceDescription seen;
    // Only type 1 opens; the factory records the service description it was handed so the test can
    // inspect it.
    IOKitDeviceRegistration smc = IOKitRegisterUserClient("AppleSMC",
        [&](const IOServiceDescription& service, std::uint32_t type, std::unique_ptr<IOUserClient>& client) {
            if (type != 1) return kIOReturnBadArgument;
            seen = service;
            client = std::make_unique<EchoClient>(closes);
            return kIOReturnSuccess;
        });
    // The IOService factory refuses with kIOReturnNotPermitted and applies only where no more
    // specific class has a factory.
    IOKitDeviceRegistration generic = IOKitRegisterUserClient("IOService",
        [](const IOServiceDescription&, std::uint32_t, std::unique_ptr<IOUserClient>&) { return kIOReturnNotPermitted; });

    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
    io_connect_t connection = 0;
    // Type 2 is refused by the factory itself.
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 2, &connection), kIOReturnBadArgument);
    ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 1, &connection), kIOReturnSuccess);
    EXPECT_EQ(seen.className, "AppleSMC");
    EXPECT_EQ(seen.path, "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/SMC@0/AppleSMC");
    EXPECT_EQ(seen.properties["IOUserClientClass"], Value("AppleSMCClient"));

    std::uint8_t in[80], out[80] = {};
    for (int i = 0; i < 80; ++i) in[i] = std::uint8_t(i);
    std::size_t outSize = sizeof out;
    ASSERT_EQ(IOConnectCallStructMethod(connection, 0, in, sizeof in, out, &outSize), kIOReturnSuccess);
    EXPECT_EQ(outSize, 80u);
    // Input bytes 0 to 79 reversed: out[0] is 79 and out[79] is 0.
    EXPECT_EQ(out[0], 79);
    EXPECT_EQ(out[79], 0);
    std::uint8_t small[10] = {};
    outSize = sizeof small;
    ASSERT_EQ(IOConnectCallStructMethod(connection, 0, in, sizeof in, small, &outSize), kIOReturnSuccess);
    // A 10-byte output still succeeds and reports 10 bytes written.
    EXPECT_EQ(outSize, 10u);

    std::uint64_t scalars[3] = {1, 2, 3}, result[2] = {};
    std::uint32_t resultCount = 2;
    ASSERT_EQ(IOConnectCallScalarMethod(connection, 1, scalars, 3, result, &resultCount), kIOReturnSuccess);
    EXPECT_EQ(result[0], 6u);
    // 1+2+3 is 6, and the count shrinks from 2 to the single value the client wrote.
    EXPECT_EQ(resultCount, 1u);
    std::uint64_t many[17] = {};
    // Seventeen inputs are refused with kIOReturnBadArgument even though the client would have
    // summed them, so the limit is enforced before the client.
    EXPECT_EQ(IOConnectCallScalarMethod(connection, 1, many, 17, result, &resultCount), kIOReturnBadArgument);
    outSize = 8;
    // A null output or null input buffer is refused the same way.
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, in, sizeof in, nullptr, &outSize), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, nullptr, 4, out, &outSize), kIOReturnBadArgument);

    // The most specific class wins; without any device a service has no user client.
    io_service_t battery = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceNameMatching("AppleSmartBattery"));
    io_connect_t other = 0;
    // No factory names the battery's class, so the IOService one answers.
    EXPECT_EQ(IOServiceOpen(battery, mach_task_self(), 0, &other), kIOReturnNotPermitted);
    generic.cancel();
    // Once cancelled, no factory applies; the open reports kIOReturnUnsupported and other stays 0.
    EXPECT_EQ(IOServiceOpen(battery, mach_task_self(), 0, &other), kIOReturnUnsupported);
    EXPECT_EQ(other, 0u);

    // A connection whose service went answers no more; closing tells the device once.
    Value noSMC = full;
    removeRegistryChild(*registryNode(noSMC, {"MacBookPro16,1", "AppleACPIPlatformExpert"}), "SMC");
    use(noSMC);
    outSize = sizeof out;
    // After SMC's node is removed, the open connection answers kIOReturnNoDevice.
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, in, sizeof in, out, &outSize), kIOReturnNoDevice);
    EXPECT_EQ(IOServiceClose(connection), KERN_SUCCESS);
    EXPECT_EQ(closes.load(), 1);
    // A second close finds no connection.
    EXPECT_EQ(IOServiceClose(connection), KERN_INVALID_ARGUMENT);

    // Releasing an open connection's last reference closes it too.
    use(full);
    io_service_t again = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
    ASSERT_EQ(IOServiceOpen(again, mach_task_self(), 1, &connection), kIOReturnSuccess);
    // Releasing the connection handle closes the client, bringing closes to 2.
    IOObjectRelease(connection);
    EXPECT_EQ(closes.load(), 2);

    for (io_object_t o : {service, battery, again}) IOObjectRelease(o);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

constexpr IOUUID kTestPlugInType = IOUUID::fromString("5D7A2C1E-0B3F-4E2A-9C61-8F4D2E7B1A90");
constexpr IOUUID kTestInterfaceID = IOUUID::fromString("A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF");

class TestDiskInterface : public IOUnknown {
public:
    static constexpr IOUUID kInterfaceID = kTestInterfaceID;
    virtual std::string serial() const = 0;
};

// Answers both the plug-in interface and TestDiskInterface, as the QueryInterface calls below
// show; the serial is taken from the service when the factory runs.
class TestDiskPlugIn final : public IOPlugInObject<IOCFPlugInInterface, TestDiskInterface> {
public:
    explicit TestDiskPlugIn(std::string serial) : serial_(std::move(serial)) {}
    std::string serial() const override { return serial_; }

private:
    std::string serial_;
};

TEST_F(IOKitTest, PlugInsOfSimulatedDevices)
{
    // fromString reads hex digits in order, so the first byte is 0xC2; a string that does not
    // parse gives a default IOUUID.
    EXPECT_EQ(IOUUID::fromString("C244E858-109C-11D4-91D4-0050E4C6426F").bytes[0], 0xC2);
    EXPECT_EQ(IOUUID::fromString("not an identifier"), IOUUID{});
    IOKitDeviceRegistration disks = IOKitRegisterPlugIn(kTestPlugInType, "IONVMeBlockStorageDevice",
        [](const IOServiceDescription& service) {
            return new TestDiskPlugIn(service.properties["Device Characteristics"]["Serial Number"].stringValue());
        });
    io_service_t nvme = IOServiceGetMatchingService(kIOMainPortDefault,
        Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"NVMe SMART Capable", true}})}}));
    io_service_t ataDevice = IOServiceGetMatchingService(kIOMainPortDefault,
        Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"SMART Capable", true}})}}));

    IOCFPlugInInterface* plugIn = nullptr;
    std::int32_t score = -1;
    ASSERT_EQ(IOCreatePlugInInterfaceForService(nvme, kTestPlugInType, kIOCFPlugInInterfaceID, &plugIn, &score),
        kIOReturnSuccess);
    EXPECT_EQ(score, 0);
    EXPECT_EQ(IOKitGetHandleCounts().plugIns, before.plugIns + 1);
    TestDiskInterface* disk = nullptr;
    ASSERT_EQ(plugIn->QueryInterface(kTestInterfaceID, reinterpret_cast<void**>(&disk)), S_OK);
    EXPECT_EQ(disk->serial(), "C0294160B8SMXJ4AK");
    // nothing points at score beforehand, so the failed QueryInterface is seen to clear it.
    void* nothing = &score;
    EXPECT_EQ(plugIn->QueryInterface(IOUUID::fromString("00000000-0000-0000-0000-000000000001"), &nothing),
        E_NOINTERFACE);
    EXPECT_EQ(nothing, nullptr);
    IODestroyPlugInInterface(plugIn);
    EXPECT_EQ(IOKitGetHandleCounts().plugIns, before.plugIns + 1);  // the interface still holds it
    // The last reference goes with the interface's Release, freeing the plug-in.
    disk->Release();
    EXPECT_EQ(IOKitGetHandleCounts().plugIns, before.plugIns);

    // No factory covers the ATA device's class, so creation fails and plugIn is cleared.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(ataDevice, kTestPlugInType, kIOCFPlugInInterfaceID, &plugIn, &score),
        kIOReturnUnsupported);
    EXPECT_EQ(plugIn, nullptr);
    // Asking for an interface type other than the plug-in interface also fails.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(nvme, kTestPlugInType, kTestInterfaceID, &plugIn, &score),
        kIOReturnUnsupported);
    IOObjectRelease(nvme);
    IOObjectRelease(ataDevice);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

TEST_F(IOKitTest, APlugInFactoryThatNamesItsPropertiesIsHandedOnlyThose)
{
    Value seen;
    std::string path = "unset";
    IOKitDeviceRegistration disks = IOKitRegisterPlugIn(kTestPlugInType, "IONVMeBlockStorageDevice",
        [&](const IOServiceDescription& service) -> IOCFPlugInInterface* {
            seen = service.properties;
            path = service.path;
            return nullptr;
        },
        {"NVMe SMART Capable", "No Such Property"});
    io_service_t nvme = IOServiceGetMatchingService(kIOMainPortDefault,
        Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"NVMe SMART Capable", true}})}}));
    IOCFPlugInInterface* plugIn = nullptr;
    // A factory returning nullptr makes creation fail with kIOReturnUnsupported; a null score
    // pointer is accepted.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(nvme, kTestPlugInType, kIOCFPlugInInterfaceID, &plugIn, nullptr),
        kIOReturnUnsupported);
    EXPECT_EQ(seen, Value::dictionary({{"NVMe SMART Capable", Value::boolean(true)}}));
    EXPECT_EQ(path, "");
    IOObjectRelease(nvme);
}

TEST_F(IOKitTest, TheAppleSiliconDesktop)
{
    Machine::shared().useFile(KORVANE_SOURCE_DIR "/Machines/AppleSiliconDesktop.plist");
    // Matches by usage page and usage rather than class; 14 sensors match, and "PMU tcal" is not
    // among them.
    Value temperatures = Value::dictionary({{"PrimaryUsagePage", 0xFF00}, {"PrimaryUsage", 5}});
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, temperatures, &it), KERN_SUCCESS);
    std::vector<std::string> products;
    while (io_service_t service = IOIteratorNext(it)) {
        products.push_back(IORegistryEntryCreateCFProperty(service, "Product", 0).stringValue());
        IOObjectRelease(service);
    }
    IOObjectRelease(it);
    EXPECT_EQ(products.size(), 14u);
    EXPECT_NE(std::find(products.begin(), products.end(), "NAND CH0 temp"), products.end());
    EXPECT_NE(std::find(products.begin(), products.end(), "PMU tdie1"), products.end());
    EXPECT_EQ(std::find(products.begin(), products.end(), "PMU tcal"), products.end());

    io_service_t smc = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSMC"));
    io_name_t className;
    ASSERT_EQ(IOObjectGetClass(smc, className), KERN_SUCCESS);
    // The class reported is the entry's own, a class that still matches AppleSMC.
    EXPECT_STREQ(className, "AppleSMCKeysEndpoint");
    IOObjectRelease(smc);
    EXPECT_EQ(countMatches(IOServiceNameMatching("AppleSmartBattery")), 0u);
    EXPECT_EQ(countMatches(Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"NVMe SMART Capable", true}})}})), 1u);
    // This machine has NVMe SMART but neither ATA SMART nor a battery.
    EXPECT_EQ(countMatches(Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"SMART Capable", true}})}})), 0u);

    io_service_t expert = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOPlatformExpertDevice"));
    EXPECT_EQ(IORegistryEntryCreateCFProperty(expert, "IOPlatformSerialNumber", 0), Value("C07FK1XZQ6NV"));
    // A property the entry lacks reads as null.
    EXPECT_TRUE(IORegistryEntryCreateCFProperty(expert, "board-id", 0).isNull());
    IOObjectRelease(expert);
    DNMVersions versions;
    EXPECT_TRUE(versions.isBigSur());
    // The parentheses around versions.major keep the name from being taken as a function-like
    // macro.
    EXPECT_EQ((versions.major)(), 11);
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

}  // namespace
