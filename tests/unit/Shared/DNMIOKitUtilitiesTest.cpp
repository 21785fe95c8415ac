/*
 * Tests DNMIOKitUtilities' registry lookups on the built-in machine description. These include
 * matching iterators by class, name, BSD name and property, lookups by path and id, property
 * reads, parent and child walks, searches up the parents, and the iterator's own edge cases. Each
 * case in the table also checks that the counts of live handles are equal before and after it, so
 * every handle a helper opens must be released within the case. The last test marks one service's
 * properties unreadable and checks that a walk passes over it.
 */
#include "Shared/DNMIOKitUtilities.h"

#include "support/MachineTestSupport.h"
#include "support/RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using kvn::DNMIOKitUtilities;

using namespace kvn;
using namespace kvn::testing;

namespace {

using Ref = DNMIOKitUtilities::Ref;

// The registry names of every service a walk delivers.
Value walkNames(const Ref& it)
{
    // A service without a name is recorded as "?", so every delivered service still counts.
    Value names = Value::array();
    while (it->next()) names.append(it->objectName().value_or("?"));
    return names;
}

// Runs `body` with the handle of the entry at a path, released afterwards.
Value atPath(const char* path, const std::function<Value(io_registry_entry_t)>& body)
{
    // objectAtPath answers 0 when nothing is at the path. Then body is not called, and the string
    // makes the case fail.
    io_registry_entry_t entry = DNMIOKitUtilities::objectAtPath(path);
    Value result = entry ? body(entry) : Value("no entry at path");
    IOObjectRelease(entry);
    return result;
}

Value orNull(const std::optional<Value>& v)
{
    // An absent result becomes a null Value, so it can be compared with Value() like any found
    // one.
    return v.value_or(Value());
}

const char* const kMedia = kBuiltInNVMePath;
const char* const kNVMeDevice = "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/RP09@1D/IOPP/"
                                "SSD0@0/AppleANS2NVMeController/IONVMeBlockStorageDevice@1";
const char* const kWiFi = "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/RP01@1C/ARPT@0/"
                          "AirPort_BrcmNIC/en0";
const char* const kBattery = "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/SMB0@1F,4/AppleSmartBatteryManager/"
                             "AppleSmartBattery";

class DNMIOKitUtilitiesTest : public ::testing::Test {
protected:
    // Every test starts from the built-in machine, so changes made by one test do not carry into
    // the next.
    void SetUp() override { Machine::shared().useBuiltIn(); }
};

// Each helper on the built-in machine, with the live handles counted before and after.
TEST_F(DNMIOKitUtilitiesTest, HelpersOnTheBuiltInMachine)
{
    struct Case {
        const char* name;
        std::function<Value()> run;
        Value expected;
    };
    using D = DNMIOKitUtilities;
    const std::vector<Case> cases = {
        // Matching by class: a subclass matches its superclass.
        {"class IOBlockStorageDriver", [] { return walkNames(D::iteratorWithServiceMatch("IOBlockStorageDriver")); },
            Value::array({"IOAHCIBlockStorageDriver", "IOBlockStorageDriver"})},
        {"class IOBlockStorageDevice", [] { return walkNames(D::iteratorWithServiceMatch("IOBlockStorageDevice")); },
            Value::array({"IOAHCIBlockStorageDevice", "IONVMeBlockStorageDevice"})},
        {"class IONetworkController", [] { return walkNames(D::iteratorWithServiceMatch("IONetworkController")); },
            Value::array({"AirPort_BrcmNIC"})},
        {"class nobody has", [] { return walkNames(D::iteratorWithServiceMatch("FakeSMC")); }, Value::array()},
        // By name: the registry name or the IOName property.
        {"name AppleSmartBattery", [] { return walkNames(D::iteratorWithServiceNameMatch("AppleSmartBattery")); },
            Value::array({"AppleSmartBattery"})},
        {"name by IOName", [] { return walkNames(D::iteratorWithServiceNameMatch("pci14e4,43dc")); },
            Value::array({"ARPT"})},
        // By BSD name.
        {"BSD name disk0", [] { return walkNames(D::iteratorWithBSDNameMatch("disk0")); },
            Value::array({"APPLE SSD AP0512N Media"})},
        {"BSD name disk1s2", [] { return walkNames(D::iteratorWithBSDNameMatch("disk1s2")); }, Value::array({"Data"})},
        {"BSD name en0", [] { return walkNames(D::iteratorWithBSDNameMatch("en0")); }, Value::array({"en0"})},
        // By property.
        {"SMART capable", [] {
             // IOPropertyMatch selects services whose listed properties have the given values.
             return walkNames(D::iteratorWithMatch(
                 Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"SMART Capable", true}})}})));
         }, Value::array({"IOAHCIBlockStorageDevice"})},
        {"NVMe SMART capable", [] {
             return walkNames(D::iteratorWithMatch(
                 Value::dictionary({{"IOPropertyMatch", Value::dictionary({{"NVMe SMART Capable", true}})}})));
         }, Value::array({"IONVMeBlockStorageDevice"})},
        {"whole media by plain property", [] {
             // Keys beside IOProviderClass match as plain properties; both whole media entries
             // qualify.
             return walkNames(D::iteratorWithMatch(Value::dictionary({{"IOProviderClass", "IOMedia"}, {"Whole", true}})));
         }, Value::array({"ST1000LM049-2GH172 Media", "APPLE SSD AP0512N Media"})},
        {"integer property matches a real of the same value", [] {
             // The real 211.0 matches the battery's integer CycleCount of 211.
             return walkNames(D::iteratorWithMatch(Value::dictionary({{"CycleCount", 211.0}})));
         }, Value::array({"AppleSmartBattery"})},
        {"dictionaryWithMatch: platform serial", [] {
             // dictionaryWithMatch answers the properties of the matched service.
             return orNull(D::dictionaryWithMatch(IOServiceMatching("IOPlatformExpertDevice")))["IOPlatformSerialNumber"];
         }, Value("C02ZK4XYMD6T")},
        {"dictionaryWithMatch: nothing", [] { return orNull(D::dictionaryWithMatch(IOServiceMatching("FakeSMC"))); },
            Value()},
        // Paths, names and ids.
        {"path of disk0", [] {
             // next must run before objectPath, which reads the service the walk is on.
             Ref it = D::iteratorWithBSDNameMatch("disk0");
             it->next();
             return Value(it->objectPath().value_or(""));
         }, Value(kMedia)},
        {"object at path round trip", [] {
             return atPath(kMedia, [](io_registry_entry_t e) { return Value(D::pathForObject(e).value_or("")); });
         }, Value(kMedia)},
        {"object at a path that is not there", [] {
             // The handle is compared as an integer; 0 means no entry.
             return Value::integer(D::objectAtPath("IOService:/MacBookPro16,1/NoSuchThing"));
         }, Value::integer(0)},
        {"name at path", [] { return atPath(kWiFi, [](io_registry_entry_t e) { return Value(*D::nameForObject(e)); }); },
            Value("en0")},
        {"id is the entry id and matches it", [] {
             Ref it = D::iteratorWithBSDNameMatch("en0");
             it->next();
             std::uint64_t id = 0;
             // The id from IOKit itself is compared, as a decimal string, with objectID.
             IORegistryEntryGetRegistryEntryID(it->object(), &id);
             bool same = it->objectID() == std::to_string(id);
             // Matching by that id must find the same registry object.
             Ref byID = D::iteratorWithMatch(IORegistryEntryIDMatching(id));
             byID->next();
             return Value(same && IOObjectIsEqualTo(byID->object(), it->object()));
         }, Value(true)},
        {"properties at path", [] { return orNull(D::propertiesFromObjectAtPath(kBattery))["CycleCount"]; },
            Value(211)},
        {"one property", [] {
             return atPath(kBattery, [](io_registry_entry_t e) { return orNull(D::property("DesignCapacity", e)); });
         }, Value(8790)},
        {"one property that is not there", [] {
             return atPath(kBattery, [](io_registry_entry_t e) { return orNull(D::property("NoSuchKey", e)); });
         }, Value()},
        // Parents and children.
        {"parent of en0: link speed", [] {
             // One level up from en0 is the controller, which holds IOLinkSpeed.
             return atPath(kWiFi, [](io_registry_entry_t e) { return orNull(D::dictionaryForParentOfObject(e))["IOLinkSpeed"]; });
         }, Value(866000000)},
        {"parent level 0 is the entry", [] {
             // Level 0 is the entry itself, whose BSD Name is en0.
             return atPath(kWiFi, [](io_registry_entry_t e) { return orNull(D::dictionaryForParentAtIndex(0, e))["BSD Name"]; });
         }, Value("en0")},
        {"parent level 2 of the media", [] {
             return atPath(kMedia, [](io_registry_entry_t e) {
                 return orNull(D::dictionaryForParentAtIndex(2, e))["NVMe SMART Capable"];
             });
         }, Value(true)},
        {"parent beyond the root", [] {
             // 100 levels is past the root, so the answer is 0.
             return atPath(kMedia, [](io_registry_entry_t e) { return Value::integer(D::parentAtIndex(100, e)); });
         }, Value::integer(0)},
        {"parent up to the root", [] {
             return atPath(kWiFi, [](io_registry_entry_t e) {
                 // The root handle is released here, or the handle counts would not balance.
                 io_registry_entry_t root = D::parentAtIndex(8, e);  // en0 is eight levels below the root
                 Value name(D::nameForObject(root).value_or(""));
                 IOObjectRelease(root);
                 return name;
             });
         }, Value("Root")},
        {"child level 2 of the NVMe device", [] {
             return atPath(kNVMeDevice, [](io_registry_entry_t e) {
                 // Two levels below the NVMe device is the whole-disk media disk0.
                 return orNull(D::dictionaryForChildAtIndex(2, e))["BSD Name"];
             });
         }, Value("disk0")},
        {"child beyond the leaves", [] {
             return atPath(kNVMeDevice, [](io_registry_entry_t e) { return Value::integer(D::childAtIndex(9, e)); });
         }, Value::integer(0)},
        {"children of the controller", [] {
             return atPath("IOService:/MacBookPro16,1/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI",
                 [](io_registry_entry_t e) { return walkNames(D::childIteratorFromObject(e)); });
         }, Value::array({"SATA", "RP09", "RP01"})},
        {"children two levels down", [] {
             // A depth of 2 from PCI0 gives the same children as depth 1 from AppleACPIPCI, one
             // level below it.
             return atPath("IOService:/MacBookPro16,1/AppleACPIPlatformExpert/PCI0@0",
                 [](io_registry_entry_t e) { return walkNames(D::childIteratorFromObject(e, 2)); });
         }, Value::array({"SATA", "RP09", "RP01"})},
        {"children at level 0", [] {
             // A depth of 0 answers nullptr instead of an iterator.
             return atPath(kMedia, [](io_registry_entry_t e) { return Value(D::childIteratorFromObject(e, 0) == nullptr); });
         }, Value(true)},
        // Searching the parents.
        {"serial from the parents", [] {
             return atPath(kMedia, [](io_registry_entry_t e) {
                 // The serial is on an ancestor within 20 levels of the media.
                 return orNull(D::searchForKeyInParents("IOPlatformSerialNumber", 20, e));
             });
         }, Value("C02ZK4XYMD6T")},
        {"nearest parent wins", [] {
             return atPath(kMedia, [](io_registry_entry_t e) {
                 // An IOName also exists higher up, but the nearest parent's value is the one
                 // returned.
                 return orNull(D::searchForKeyInParents("IOName", 10, e));
             });
         }, Value("pci106b,2005")},
        {"search limit too short", [] {
             return atPath(kMedia, [](io_registry_entry_t e) {
                 // Three levels up do not reach the entry that holds the serial.
                 return orNull(D::searchForKeyInParents("IOPlatformSerialNumber", 3, e));
             });
         }, Value()},
        {"search does not look at the entry itself", [] {
             // The media's own BSD Name is not looked at; only its parents are searched.
             return atPath(kMedia, [](io_registry_entry_t e) { return orNull(D::searchForKeyInParents("BSD Name", 5, e)); });
         }, Value()},
        {"search limit 0", [] {
             // A limit of 0 searches no parents at all.
             return atPath(kMedia, [](io_registry_entry_t e) { return orNull(D::searchForKeyInParents("IOName", 0, e)); });
         }, Value()},
        {"search past the root stops there", [] {
             // A limit of 1000 stops at the root without finding the key.
             return atPath(kMedia, [](io_registry_entry_t e) { return orNull(D::searchForKeyInParents("NoSuchKey", 1000, e)); });
         }, Value()},
        // The walk's own edges.
        {"BSD name that matches nothing", [] {
             Ref it = D::iteratorWithBSDNameMatch("disk9");
             bool first = it->next().has_value();
             // With no match, next answers nothing and object is 0.
             return Value::array({first, Value::integer(it->object())});
         }, Value::array({false, Value::integer(0)})},
        {"next after the end", [] {
             Ref it = D::iteratorWithServiceNameMatch("AppleSmartBattery");
             bool a = it->next().has_value(), b = it->next().has_value(), c = it->next().has_value();
             // Once past the end, next keeps answering nothing and holds no service.
             return Value::array({a, b, c, Value::integer(it->object())});
         }, Value::array({true, false, false, Value::integer(0)})},
        {"reset walks again", [] {
             Ref it = D::iteratorWithServiceMatch("IOBlockStorageDriver");
             while (it->next()) {}
             // reset restarts the walk from the first match.
             it->reset();
             return walkNames(it);
         }, Value::array({"IOAHCIBlockStorageDriver", "IOBlockStorageDriver"})},
        {"finish lets go of the service", [] {
             Ref it = D::iteratorWithBSDNameMatch("disk0");
             it->next();
             // finish releases the current service, so object reads 0.
             it->finish();
             return Value::integer(it->object());
         }, Value::integer(0)},
        {"nextName with and without IOName", [] {
             // nextName answers a map holding the service's IOName.
             Ref it = D::iteratorWithServiceMatch("IOPCIDevice");
             Value names = Value::array();
             while (auto n = it->nextName()) names.append(*n);
             return names;
         }, Value::array({Value::dictionary({{"IOName", "pci8086,a352"}}), Value::dictionary({{"IOName", "pci-bridge"}}),
                Value::dictionary({{"IOName", "pci106b,2005"}}), Value::dictionary({{"IOName", "pci-bridge"}}),
                Value::dictionary({{"IOName", "pci14e4,43dc"}})})},
        {"nextName without IOName is an empty map", [] {
             Ref it = D::iteratorWithServiceNameMatch("AppleSmartBattery");
             // A service without an IOName gives an empty map, not an absent value.
             return orNull(it->nextName());
         }, Value(ValueDictionary{})},
        {"refused matching: an object whose next answers nothing", [] {
             // A non-dictionary matching gets no IOKit iterator (handle 0), but still yields an
             // object whose next answers nothing.
             Ref it = D::iteratorWithMatch(Value("not a dictionary"));
             return Value::array({Value::integer(it->iterator()), it->next().has_value()});
         }, Value::array({Value::integer(0), false})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are taken around each case, so a leak is charged to the case that made it.
        IOKitHandleCounts before = IOKitGetHandleCounts();
        // The streamed message runs the case a second time, only when the check fails, to print
        // what it produced.
        EXPECT_EQ(c.run(), c.expected) << c.run().description();
        EXPECT_EQ(IOKitGetHandleCounts(), before);
    }
}

TEST_F(DNMIOKitUtilitiesTest, LevelZeroAnswersTheEntryWithAnExtraReference)
{
    // One reference, from objectAtPath itself.
    io_registry_entry_t entry = DNMIOKitUtilities::objectAtPath(kWiFi);
    ASSERT_NE(entry, 0u);
    EXPECT_EQ(IOObjectGetUserRetainCount(entry), 1u);
    io_registry_entry_t same = DNMIOKitUtilities::parentAtIndex(0, entry);
    // A negative child index behaves as level 0 and answers the entry with an extra reference.
    io_registry_entry_t alsoSame = DNMIOKitUtilities::childAtIndex(-3, entry);
    EXPECT_EQ(same, entry);
    EXPECT_EQ(alsoSame, entry);
    // Each of the two level-0 answers added one reference to the entry.
    EXPECT_EQ(IOObjectGetUserRetainCount(entry), 3u);
    IOObjectRelease(same);
    IOObjectRelease(alsoSame);
    EXPECT_EQ(IOObjectGetUserRetainCount(entry), 1u);
    IOObjectRelease(entry);
    EXPECT_EQ(IOObjectGetUserRetainCount(entry), 0u);
}

TEST_F(DNMIOKitUtilitiesTest, AServiceWithUnreadablePropertiesDoesNotEndTheWalk)
{
    kvn::test::TempDir folder;
    // Restores the machine at the end of the test, so the changed machine does not carry into
    // later tests.
    ScopedMachine restore;
    Value machine = builtInMachine();
    // The path of registry names down to the AHCI driver, whose properties become unreadable.
    registryNode(machine, {"MacBookPro16,1", "AppleACPIPlatformExpert", "PCI0", "AppleACPIPCI", "SATA", "AppleAHCI",
                              "PRT0", "IOAHCIBlockStorageDevice", "IOAHCIBlockStorageDriver"})
        ->set("SimulatedUnreadableProperties", true);
    // Writes the changed machine to a file and makes it the current one.
    useMachine(folder.file("machine.plist"), machine);

    IOKitHandleCounts before = IOKitGetHandleCounts();
    {
        Ref it = DNMIOKitUtilities::iteratorWithServiceMatch("IOBlockStorageDriver");
        std::optional<Value> first = it->next();
        ASSERT_TRUE(first.has_value());
        // The AHCI driver matched first but was skipped, so the first service delivered is the
        // plain driver.
        EXPECT_EQ(it->objectName(), "IOBlockStorageDriver");  // the unreadable AHCI driver was passed over
        EXPECT_FALSE(it->next().has_value());
        // Asking for the unreadable service's properties by path answers nothing.
        EXPECT_FALSE(DNMIOKitUtilities::propertiesFromObjectAtPath(
            "IOService:/MacBookPro16,1/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/SATA@17/AppleAHCI/PRT0@0/"
            "IOAHCIBlockStorageDevice/IOAHCIBlockStorageDriver"));
    }
    // The counts are checked after the block closes, so the iterator has been destroyed.
    EXPECT_EQ(IOKitGetHandleCounts(), before);
}

}  // namespace
