/*
 * Drives SMARTStatCollector against a simulated machine. smartMachine() describes the disks,
 * useMachine puts them at machinePath, and SimulatedSMART serves each disk's SMART pages while
 * counting calls per disk and operation. The fixture resets the simulation before each test.
 * load() sets the machine, builds a collector with a counting delegate and runs loadDisks, after
 * which disk() and attributeIDs() look up items by key. Tests then change the machine, call
 * updateStats or queue passes, and check the items, the delegate count, the call counts and the
 * IOKit handle counts.
 */
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/IOKit/IOKitLib.h"
#include "Platform/IOKit/SimulatedSMART.h"
#include "Platform/System/Machine.h"
#include "Shared/Collectors/SMART/SMARTStatCollector.h"
#include "support/MachineTestSupport.h"
#include "support/SMARTTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using kvn::SMARTStatCollector;
using kvn::SMARTStatCollectorItem;
using kvn::StatCollector;
using kvn::StatCollectorDelegate;
using kvn::smartattribute;

using namespace kvn;
using namespace kvn::testing;
using iokit::SMARTOperation;

namespace {

// Counts delegate notifications and expects mode 0 on every one. The counter is atomic, so the
// wait predicates can read it without a lock.
class CountingDelegate : public StatCollectorDelegate {
public:
    void collectorUpdatedForMode(StatCollector&, std::int64_t mode) override
    {
        EXPECT_EQ(mode, 0);
        ++updates;
    }
    std::atomic<int> updates{0};
};

// The degrees are stored little-endian in the first two raw bytes, so 296 becomes 0x28, 0x01.
ATAEntry temperatureEntry(std::uint8_t id, std::uint16_t celsius)
{
    return {id, 0x0022, 100, 100, {std::uint8_t(celsius), std::uint8_t(celsius >> 8), 0, 0, 0, 0}};
}

class SMARTCollectorTest : public ::testing::Test {
protected:
    void SetUp() override { iokit::SimulatedSMART::shared().reset(); }
    // The collector is released here, before the delegate, machine and folder members it uses are
    // destroyed.
    void TearDown() override { collector.reset(); }

    void use(const Value& machine) { useMachine(machinePath, machine); }

    // A new collector on the machine, with its disks loaded.
    SMARTStatCollector& load(const Value& machine)
    {
        use(machine);
        collector = std::make_shared<SMARTStatCollector>();
        collector->addDelegate(delegate);
        collector->loadDisks();
        return *collector;
    }

    // A linear search by key that returns nullptr when no disk has that key. attributeIDs
    // dereferences the result, so it needs a key that exists.
    SMARTStatCollector::DiskRef disk(std::string_view key)
    {
        for (const auto& d : collector->disks()) {
            if (d->key() == key) return d;
        }
        return nullptr;
    }

    std::set<std::string> attributeIDs(std::string_view key)
    {
        std::set<std::string> ids;
        for (const auto& [id, attribute] : disk(key)->attributes()) ids.insert(id);
        return ids;
    }

    // Runs the main queue until the collector has told its delegates `n` more times.
    bool waitForUpdates(int n)
    {
        // The target is fixed before the queue runs, so updates counted earlier cannot satisfy the
        // wait. The wait gives up after 5 seconds.
        const int target = delegate->updates + n;
        return kvn::dispatch::runMainUntil([&] { return delegate->updates >= target; }, 5.0);
    }

    test::TempDir folder;
    // Declared after folder, which must already exist because machinePath is built from it.
    std::string machinePath = folder.file("machine.plist");
    ScopedMachine machine_;
    std::shared_ptr<SMARTStatCollector> collector;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
};

}  // namespace

TEST_F(SMARTCollectorTest, NVMeDisksReadTheCompositeTemperatureAndPercentageUsed)
{
    // 0x0136 is 310. The NVMe cases below show the reading is degrees plus 273 (274 gives 1), so
    // 310 gives 37.
    load(smartMachine({nvmeDisk("N1", "disk0", nvmeEntry(0x0136, 3))}));
    auto d = disk("N1");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->nvme());
    EXPECT_EQ(d->nvmeTemperature(), 37);
    EXPECT_EQ(d->nvmeLifetimePercentage(), 3);
    EXPECT_EQ(d->temperature(), "37");
    EXPECT_EQ(d->bsd(), "disk0");
    EXPECT_TRUE(d->attributes().empty());
    // Loading reads each NVMe disk's health once.
    EXPECT_EQ(smartCalls("N1", SMARTOperation::Health), 1u);
    EXPECT_EQ(smartCalls("N1", SMARTOperation::Enable), 0u);  // only ATA disks are enabled
}

TEST_F(SMARTCollectorTest, TemperatureTakes194Then190AndOnlyPlausibleDegrees)
{
    struct Case {
        const char* name;
        TestDisk disk;
        std::optional<std::string> temperature;
    };
    // On ATA disks attribute 194 is used when its reading is plausible, otherwise 190. The refused
    // readings here are 0, 128, 200 and 296 (stored as 0x28 0x01, so the whole value counts, not
    // just its low byte), plus 151 for 194 alone. On NVMe the reading minus 273 must fall between
    // 1 and 150: 274 and 423 pass, while raw 0, 0xFFFF and 424 are refused.
    std::vector<Case> cases = {
        {"194 reads 128, 190 reads 41", ataDisk("A", "d", ataEntry({temperatureEntry(194, 128), temperatureEntry(190, 41)})), "41"},
        {"194 alone", ataDisk("A", "d", ataEntry({temperatureEntry(194, 38)})), "38"},
        {"neither", ataDisk("A", "d", ataEntry({temperatureEntry(9, 38)})), std::nullopt},
        {"190 reads 128", ataDisk("A", "d", ataEntry({temperatureEntry(190, 128)})), std::nullopt},
        {"194 reads 0, 190 reads 41", ataDisk("A", "d", ataEntry({temperatureEntry(194, 0), temperatureEntry(190, 41)})), "41"},
        {"194 reads 200, 190 reads 41", ataDisk("A", "d", ataEntry({temperatureEntry(194, 200), temperatureEntry(190, 41)})), "41"},
        {"194 reads 296, 190 reads 0", ataDisk("A", "d", ataEntry({temperatureEntry(194, 296), temperatureEntry(190, 0)})), std::nullopt},
        {"194 reads 151", ataDisk("A", "d", ataEntry({temperatureEntry(194, 151)})), std::nullopt},
        {"NVMe raw 0", nvmeDisk("A", "d", nvmeEntry(0, 0)), std::nullopt},
        {"NVMe raw FFFF", nvmeDisk("A", "d", nvmeEntry(0xFFFF, 0)), std::nullopt},
        {"NVMe 1 degree", nvmeDisk("A", "d", nvmeEntry(274, 0)), "1"},
        {"NVMe 150 degrees", nvmeDisk("A", "d", nvmeEntry(423, 0)), "150"},
        {"NVMe 151 degrees", nvmeDisk("A", "d", nvmeEntry(424, 0)), std::nullopt},
        {"never read", nvmeDisk("A", "d", Value::dictionary({{"fail", Value::array({"health"})}})), std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case builds a new collector on its own machine. The last case leaves the never-read
        // disk loaded for the check after the loop.
        load(smartMachine({c.disk}));
        ASSERT_TRUE(disk("A")) << c.name;
        EXPECT_EQ(disk("A")->temperature(), c.temperature) << c.name;
    }
    EXPECT_EQ(disk("A")->nvmeTemperature(), 0);  // the failed read left it at its start
}

TEST_F(SMARTCollectorTest, TheFirstReadKeepsAttributes2_190And194OrAllOfThem)
{
    auto entries = [](std::initializer_list<std::uint8_t> ids) {
        std::vector<ATAEntry> list;
        // Each entry's first raw byte is its own number, so every attribute has a distinct value.
        for (std::uint8_t id : ids) list.push_back({id, 0x0032, 100, 99, {id, 0, 0, 0, 0, 0}});
        return list;
    };
    load(smartMachine({ataDisk("A", "disk1", ataEntry(entries({1, 5, 9, 194, 199}))),
        ataDisk("B", "disk2", ataEntry(entries({2, 0, 190}))),
        // A number given twice is one attribute: the later entry wins.
        ataDisk("C", "disk3", ataEntry({{194, 0x22, 40, 40, {30, 0, 0, 0, 0, 0}}, {194, 0x22, 41, 41, {31, 0, 0, 0, 0, 0}}}))}));
    // Of A's attributes only 194 is kept; B keeps 2 and 190 but not 0.
    EXPECT_EQ(attributeIDs("A"), (std::set<std::string>{"194"}));
    EXPECT_EQ(attributeIDs("B"), (std::set<std::string>{"2", "190"}));
    EXPECT_EQ(attributeIDs("C"), (std::set<std::string>{"194"}));
    // The two entries numbered 194 leave one attribute, the later one with raw 31.
    EXPECT_EQ(disk("C")->temperature(), "31");
    const smartattribute record = disk("B")->attributes().at("190")->currentValue();
    EXPECT_EQ(record.current, 100);
    EXPECT_EQ(record.worst, 99);
    // The entry carries no threshold, so the 10 is what the collector read for 190 from elsewhere.
    EXPECT_EQ(record.threshold, 10);
    EXPECT_EQ(record.flag, 0x0032);

    // The first collector is released before the machine is rewritten. setLoadAllAttributes is set
    // before loadDisks, so the very first read keeps every attribute.
    collector.reset();
    use(smartMachine({ataDisk("A", "disk1", ataEntry(entries({1, 5, 9, 194, 199})))}));
    collector = std::make_shared<SMARTStatCollector>();
    collector->setLoadAllAttributes(true);
    collector->loadDisks();
    EXPECT_EQ(attributeIDs("A"), (std::set<std::string>{"1", "5", "9", "194", "199"}));
}

TEST_F(SMARTCollectorTest, BadPagesFailTheReadAndKeepTheLastGoodValues)
{
    const std::vector<ATAEntry> good = {temperatureEntry(194, 38)};
    const std::vector<ATAEntry> hotter = {temperatureEntry(194, 45)};
    Value entry = ataEntry(good);
    load(smartMachine({ataDisk("A", "disk1", entry)}));
    ASSERT_EQ(disk("A")->temperature(), "38");

    struct Case {
        const char* name;
        std::string data;
    };
    // Flipping one bit of the page's last byte spoils its checksum. The other bad pages are the
    // valid hotter page cut short, padded, or ending in a non-hex pair.
    SMARTPage badChecksum = ataDataPage(hotter);
    badChecksum[511] ^= 1;
    const std::string goodHex = hexOf(ataDataPage(hotter));
    const Case cases[] = {
        {"checksum", hexOf(badChecksum)},
        {"not hex", goodHex.substr(0, goodHex.size() - 2) + "zz"},
        {"511 bytes", goodHex.substr(0, goodHex.size() - 3)},
        {"513 bytes", goodHex + "00"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        Value changed = entry;
        changed.set("data", c.data);
        use(smartMachine({ataDisk("A", "disk1", changed)}));
        // Cleared before each pass here, so the ATA disk is read at once instead of waiting out
        // its read interval.
        disk("A")->setLastTemperatureUpdate(std::nullopt);
        collector->updateStats();
        // A refused page leaves the last good reading, 38, in place of 45.
        EXPECT_EQ(disk("A")->temperature(), "38") << c.name;
    }
    // One line per change of a bad page, not per read.
    collector->updateStats();
    disk("A")->setLastTemperatureUpdate(std::nullopt);
    collector->updateStats();
    EXPECT_EQ(log.count("SMART disk A: the data page"), 3u);

    entry.set("data", goodHex);
    use(smartMachine({ataDisk("A", "disk1", entry)}));
    disk("A")->setLastTemperatureUpdate(std::nullopt);
    collector->updateStats();
    // The hotter page is taken as soon as it is valid.
    EXPECT_EQ(disk("A")->temperature(), "45");
}

TEST_F(SMARTCollectorTest, AFailedFirstThresholdsReadIsFinal)
{
    const std::vector<ATAEntry> entries = {temperatureEntry(194, 38)};
    Value broken = ataEntry(entries);
    SMARTPage thresholds = thresholdsFor(entries);
    // Inverting every bit of the last byte spoils the thresholds page's checksum.
    thresholds[511] ^= 0xFF;
    broken.set("thresholds", hexOf(thresholds));
    Value noData = ataEntry(entries);
    // B fails its data read, so its thresholds are never asked for.
    noData.set("fail", Value::array({"data"}));
    load(smartMachine({ataDisk("A", "disk1", broken), ataDisk("B", "disk2", noData)}));
    // The thresholds count as loaded even though the read failed, so they are not tried again.
    EXPECT_TRUE(disk("A")->loadedThresholds());
    EXPECT_TRUE(disk("A")->attributes().empty());
    EXPECT_TRUE(disk("B")->attributes().empty());

    // The pages are good now, yet neither disk gains attributes: A's thresholds were read once and
    // B's never.
    use(smartMachine({ataDisk("A", "disk1", ataEntry(entries)), ataDisk("B", "disk2", ataEntry(entries))}));
    collector->updateStats();
    EXPECT_TRUE(disk("A")->attributes().empty());
    EXPECT_TRUE(disk("B")->attributes().empty());
    EXPECT_EQ(smartCalls("A", SMARTOperation::Thresholds), 1u);
    EXPECT_EQ(smartCalls("B", SMARTOperation::Thresholds), 0u);
}

TEST_F(SMARTCollectorTest, IdentifyGivesModelAndFirmwareOnlyToATADisksWithoutAModel)
{
    const std::vector<ATAEntry> entries = {temperatureEntry(194, 38)};
    SMARTPage latin1 = identifyPage("", "S", "FW 1.0");
    latin1[54] = 0xE9;  // the model's first byte, byte-swapped: not UTF-8
    latin1[55] = 'M';
    // Without a Product Name a disk gets no model from discovery, which is the case where identify
    // is used.
    auto noModel = [](TestDisk disk) {
        disk.characteristics.remove("Product Name");
        disk.characteristics.set("Vendor Name", "TESTCO");
        return disk;
    };
    load(smartMachine({
        noModel(ataDisk("A", "disk1", ataEntry(entries, identifyPage("  WDC WD10JPVX-22JC3T0  ", "S", "01.01A01")))),
        noModel(ataDisk("B", "disk2", ataEntry(entries, identifyPage("WDC WD10JPVX", "S", "01.01A01", false)))),
        noModel(ataDisk("C", "disk3", ataEntry(entries, latin1))),
        noModel(nvmeDisk("D", "disk4", nvmeEntry(310, 1))),
        ataDisk("E", "disk5", ataEntry(entries, identifyPage("OTHER", "S", "X")), "TEST HDD 1000"),
    }));
    // The spaces around the model field are trimmed.
    EXPECT_EQ(disk("A")->model(), "WDC WD10JPVX-22JC3T0");
    EXPECT_EQ(disk("A")->firmware(), "01.01A01");
    EXPECT_EQ(disk("B")->model(), std::nullopt);  // the drive does not say it has SMART
    EXPECT_EQ(disk("B")->firmware(), std::nullopt);
    EXPECT_EQ(disk("C")->model(), std::nullopt);
    EXPECT_EQ(disk("C")->firmware(), "FW 1.0  ");  // the firmware field is not trimmed
    EXPECT_EQ(disk("D")->model(), std::nullopt);
    EXPECT_EQ(disk("E")->model(), "TEST HDD 1000");
    // Neither the NVMe disk nor the ATA disk that already has a model is sent identify.
    EXPECT_EQ(smartCalls("D", SMARTOperation::Identify) + smartCalls("E", SMARTOperation::Identify), 0u);
}

TEST_F(SMARTCollectorTest, DiscoveryNamesAndKeysTheDisks)
{
    auto withCharacteristics = [](TestDisk disk, Value characteristics) {
        disk.characteristics = std::move(characteristics);
        return disk;
    };
    const Value entry = nvmeEntry(310, 1);
    TestDisk usb = withCharacteristics(nvmeDisk("U", "disk6", entry), Value::dictionary({{"Product Name", "USB SSD"}}));
    TestDisk guid = withCharacteristics(nvmeDisk("G", "disk7", entry), Value::dictionary({{"Product Name", "GUID SSD"}}));
    TestDisk dataSerial = withCharacteristics(nvmeDisk("X", "disk8", entry),
        Value::dictionary({{"Product Name", "X"}, {"Serial Number", Value::data("ab", 2)}}));
    Value machine = smartMachine({
        withCharacteristics(nvmeDisk("V", "disk1", entry),
            Value::dictionary({{"Vendor Name", "TESTCO"}, {"Product Name", "FAST 1"}, {"Serial Number", "  V1 \n"}})),
        withCharacteristics(nvmeDisk("S", "disk2", entry),
            Value::dictionary({{"Product Name", "APPLE SSD AP0512N"}, {"Serial Number", "S1"}})),
        withCharacteristics(nvmeDisk("H", "disk3", entry),
            Value::dictionary({{"Vendor Name", "APPLE"}, {"Product Name", "HDD HTS541010A9E662"}, {"Serial Number", "H1"}})),
        withCharacteristics(nvmeDisk("N", "disk4", entry),
            Value::dictionary({{"Vendor Name", Value::integer(7)}, {"Product Name", Value::real(2.5)},
                {"Serial Number", Value::integer(42)}})),
        withCharacteristics(nvmeDisk("P", "disk5", entry),
            Value::dictionary({{"Vendor Name", Value::array()}, {"Product Name", "P"}, {"Serial Number", "P1"}})),
        usb, guid, dataSerial,
        ataDisk("A", "disk9", ataEntry({temperatureEntry(194, 38)})),
    });
    // Serial numbers of bridges above the disks: INQUIRY wins over USB; a numeric GUID is its decimal text.
    Value* controller = &machine.mutableDictionary()["IORegistry"].mutableDictionary()["IORegistryEntryChildren"]
                             .mutableArray()[0].mutableDictionary()["IORegistryEntryChildren"].mutableArray()[0];
    // The first child of IORegistry, and then its first child, is the controller. Its children are
    // the disks in the order listed above, so index 5 is usb and index 6 is guid.
    ValueArray& disks = controller->mutableDictionary()["IORegistryEntryChildren"].mutableArray();
    // Wraps a node in a bridge node that carries the given properties and the node's own location,
    // so the disk sits one level lower.
    auto bridge = [](Value node, Value properties) {
        properties.set("IOObjectClass", "TestBridge");
        properties.set("IORegistryEntryLocation", node["IORegistryEntryLocation"].stringValue());
        properties.set("IORegistryEntryChildren", Value::array({std::move(node)}));
        return properties;
    };
    // usb gets two bridges, with the USB serial inside and the INQUIRY serial outside. The INQUIRY
    // serial, trimmed, becomes its key.
    disks[5] = bridge(bridge(disks[5], Value::dictionary({{"USB Serial Number", "USB-1"}})),
        Value::dictionary({{"INQUIRY Unit Serial Number", " INQ-1 "}}));
    // The GUID is an integer, and its decimal text 1234567890123 becomes the key.
    disks[6] = bridge(disks[6], Value::dictionary({{"GUID", Value::integer(1234567890123)}}));
    load(machine);

    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    for (const auto& d : collector->disks()) seen.emplace_back(d->key(), d->model());
    // Keys are the trimmed serial numbers ("  V1 \n" gives V1), and a model joins vendor and
    // product with a space. The APPLE SSD and APPLE HDD names become Apple SSD and Apple HDD, and
    // numbers become their text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"A", "TEST HDD 1000"},  // the ATA pass comes first
        {"V1", "TESTCO FAST 1"},
        {"S1", "Apple SSD"},
        {"H1", "Apple HDD"},
        {"42", "7 2.5"},
        {"P1", "P"},  // a vendor of the wrong kind counts as absent
        {"INQ-1", "USB SSD"},
        {"1234567890123", "GUID SSD"},
        // a serial number that is data counts as absent: that disk is left out
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(disk("INQ-1")->bsd(), "disk6");
    // itemWithBSD finds a disk by its BSD name; disk8 belonged to the disk that was left out.
    EXPECT_EQ(collector->itemWithBSD("disk2"), disk("S1"));
    EXPECT_EQ(collector->itemWithBSD("disk8"), nullptr);
}

TEST_F(SMARTCollectorTest, ADiskWithBothCapabilitiesKeepsItsATAItem)
{
    TestDisk both = ataDisk("B", "disk1", ataEntry({temperatureEntry(194, 38)}));
    // An NVMe-capable flag on an ATA disk does not turn it into an NVMe item.
    both.extraProperties.set(kIOPropertyNVMeSMARTCapableKey, Value::boolean(true));
    load(smartMachine({both}));
    ASSERT_EQ(collector->disks().size(), 1u);
    EXPECT_FALSE(disk("B")->nvme());
    EXPECT_EQ(disk("B")->temperature(), "38");
}

TEST_F(SMARTCollectorTest, DisksWithoutTheirPlugInStayListedWithoutData)
{
    Value refused = ataEntry({temperatureEntry(194, 38)});
    // R's plug-in refuses to open, so R is listed, opened once and never asked for data.
    refused.set("fail", Value::array({"open"}));
    TestDisk unknown = nvmeDisk("U", "disk2", nvmeEntry(310, 1));
    unknown.extraProperties.set("SimulatedSMART", "elsewhere");  // names no entry
    load(smartMachine({ataDisk("R", "disk1", refused), unknown, nvmeDisk("F", "disk3", nvmeEntry(310, 1))}));
    ASSERT_EQ(collector->disks().size(), 3u);
    EXPECT_EQ(disk("R")->temperature(), std::nullopt);
    EXPECT_EQ(smartCalls("R", SMARTOperation::Open), 1u);
    EXPECT_EQ(smartCalls("R", SMARTOperation::Data), 0u);
    EXPECT_EQ(disk("U")->temperature(), std::nullopt);
    EXPECT_EQ(disk("F")->temperature(), "37");
    // No plug-in stays held after loading, not even F's, which was read.
    EXPECT_EQ(IOKitGetHandleCounts().plugIns, 0u);
}

TEST_F(SMARTCollectorTest, AnEmptyMachineStillTellsTheDelegates)
{
    load(smartMachine({}));
    EXPECT_TRUE(collector->disks().empty());
    EXPECT_EQ(delegate->updates, 1);  // synchronously from loadDisks
    collector->updateStats();
    EXPECT_TRUE(waitForUpdates(1));  // through the main queue
    // With no disks the lowest sample is -1 and the overview holds an empty items array.
    EXPECT_EQ(collector->lowestSampleForStorageType(0), -1);
    EXPECT_EQ(collector->overview(), Value::dictionary({{"items", Value::array()}}));
}

TEST_F(SMARTCollectorTest, PassesReadNVMeDisksEveryTimeAndATADisksEvery300Seconds)
{
    // clock.advance moves time and runPending runs what is queued, so passes happen only inside
    // pass().
    kvn::dispatch::ManualScheduler clock;
    load(smartMachine({ataDisk("A", "disk1", ataEntry({temperatureEntry(194, 38)})),
        nvmeDisk("N", "disk0", nvmeEntry(310, 1))}));
    // Loading already read A's data and status once each.
    EXPECT_EQ(smartCalls("A", SMARTOperation::Data), 1u);
    EXPECT_EQ(smartCalls("A", SMARTOperation::Status), 1u);

    auto pass = [&] {
        EXPECT_TRUE(collector->queueUpdateStats());
        EXPECT_FALSE(collector->queueUpdateStats());  // one pass queued at a time
        clock.runPending();
    };
    pass();  // the disk found by discovery has not been read by a pass yet
    EXPECT_EQ(smartCalls("A", SMARTOperation::Data), 2u);
    EXPECT_EQ(smartCalls("N", SMARTOperation::Health), 2u);
    for (int i = 0; i < 9; ++i) {
        clock.advance(30);
        pass();
    }
    // Nine 30-second steps make 270 s. The NVMe disk is read on every pass (2 + 9 = 11), but the
    // ATA disk waits for 300 s.
    EXPECT_EQ(smartCalls("A", SMARTOperation::Data), 2u);  // 270 s later: not yet
    EXPECT_EQ(smartCalls("N", SMARTOperation::Health), 11u);
    clock.advance(30);
    pass();
    // The tenth step reaches 300 s, so A's data is read again.
    EXPECT_EQ(smartCalls("A", SMARTOperation::Data), 3u);
    EXPECT_EQ(smartCalls("A", SMARTOperation::Status), 1u);  // the status waits 4 hours
    EXPECT_EQ(smartCalls("A", SMARTOperation::Thresholds), 1u);
    // One notification from loadDisks, plus one for each of the 11 passes.
    EXPECT_EQ(delegate->updates, 1 + 11);

    clock.advance(14400);
    pass();
    EXPECT_EQ(smartCalls("A", SMARTOperation::Status), 2u);
}

TEST_F(SMARTCollectorTest, TheOverallStatusIsTheExceededCondition)
{
    Value exceeded = ataEntry({temperatureEntry(194, 38)});
    // F also fails its status read, and that leaves its overall status false.
    exceeded.set("exceeded", Value::boolean(true));
    Value failing = exceeded;
    failing.set("fail", Value::array({"status"}));
    load(smartMachine({ataDisk("E", "disk1", exceeded), ataDisk("F", "disk2", failing),
        ataDisk("G", "disk3", ataEntry({temperatureEntry(194, 38)}))}));
    EXPECT_TRUE(disk("E")->overallStatus());
    EXPECT_FALSE(disk("F")->overallStatus());
    EXPECT_FALSE(disk("G")->overallStatus());
    const Value overview = collector->overview();
    // The overview gives every figure as text. Items follow load order, so item 0 is E.
    EXPECT_EQ(overview["items"][0]["status"], Value("1"));
    EXPECT_EQ(overview["items"][0]["attributes"][0]["id"], Value("194"));
    EXPECT_EQ(overview["items"][0]["attributes"][0]["threshold"], Value("10"));
    EXPECT_EQ(overview["items"][0]["attributes"][0]["value"], Value("38"));
}

TEST_F(SMARTCollectorTest, DiskChangesReloadOnlyOnceTheDisksWereLoaded)
{
    const Value entry = nvmeEntry(310, 1);
    use(smartMachine({nvmeDisk("N", "disk0", entry)}));
    const IOKitHandleCounts start = IOKitGetHandleCounts();
    collector = std::make_shared<SMARTStatCollector>();
    collector->addDelegate(delegate);

    // A disk arrives before anyone asked for the disks: nothing is read.
    use(smartMachine({nvmeDisk("N", "disk0", entry), nvmeDisk("M", "disk1", entry)}));
    // Gives any notification time to arrive; none should, since loadDisks has not run.
    kvn::dispatch::runMainFor(0.2);
    EXPECT_EQ(iokit::SimulatedSMART::shared().callCount(SMARTOperation::Open), 0u);
    EXPECT_EQ(delegate->updates, 0);

    // loadDisks reads both disks, including M, which arrived earlier.
    collector->loadDisks();
    EXPECT_EQ(collector->disks().size(), 2u);
    EXPECT_EQ(smartCalls("M", SMARTOperation::Health), 1u);

    // Unplugged: the terminate notification drops the disk and gives back what it held.
    use(smartMachine({nvmeDisk("N", "disk0", entry)}));
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return collector->disks().size() == 1; }, 5.0));
    EXPECT_EQ(disk("M"), nullptr);
    EXPECT_EQ(IOKitGetHandleCounts().plugIns, 0u);

    // A malformed machine file removes every disk; fixed, they come back and are read once.
    ASSERT_NO_FATAL_FAILURE(replaceFile(machinePath, "not a property list"));
    // After writing the bad file, reload is called by hand so the change is seen.
    Machine::shared().reload();
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return collector->disks().empty(); }, 5.0));
    use(smartMachine({nvmeDisk("N", "disk0", entry)}));
    ASSERT_TRUE(kvn::dispatch::runMainUntil([&] { return collector->disks().size() == 1; }, 5.0));
    kvn::dispatch::runMainFor(0.2);
    // N is read once more when it returns; M is absent from the restored file and stays at one
    // read.
    EXPECT_EQ(smartCalls("N", SMARTOperation::Health), 2u);
    EXPECT_EQ(smartCalls("M", SMARTOperation::Health), 1u);

    collector.reset();
    kvn::dispatch::runMainFor(0.05);
    // Releasing the collector brings every handle count back to where it stood before the
    // collector was made.
    EXPECT_EQ(IOKitGetHandleCounts(), start);
}

TEST_F(SMARTCollectorTest, SequencesAndFrequency)
{
    load(smartMachine({}));
    // Asked as the sampling loop asks: through the base class.
    StatCollector& base = *collector;
    // Only sequences that are multiples of 30, including 0 and -30, ask for an update.
    for (auto [sequence, expected] : {std::pair{0, true}, {30, true}, {60, true}, {-30, true}, {29, false}, {31, false}}) {
        EXPECT_EQ(base.shouldUpdateStateForSequence(sequence), expected) << sequence;
    }
    EXPECT_EQ(collector->updateFrequencyForVersion(3), 30.0);
    EXPECT_EQ(collector->storageType(), 2);
    EXPECT_EQ(collector->config()["itemAttributeKeys"], Value::array({"uuid"}));
}

// Passes on the collector's queue while the main thread reads the disks as the payload builders do,
// and disks come and go.
TEST_F(SMARTCollectorTest, PassesRunWhileDisksAreReadAndChange)
{
    // Between the two machines, A goes, M comes and N's readings change.
    const Value one = smartMachine({ataDisk("A", "disk1", ataEntry({temperatureEntry(194, 38)})),
        nvmeDisk("N", "disk0", nvmeEntry(310, 1))});
    const Value two = smartMachine({nvmeDisk("N", "disk0", nvmeEntry(311, 2)),
        nvmeDisk("M", "disk2", nvmeEntry(312, 3))});
    load(one);
    std::atomic<bool> done{false};
    // Keeps queueing passes; a call is refused while a pass is already queued.
    std::thread passes([&] {
        while (!done) {
            collector->queueUpdateStats();
            std::this_thread::yield();
        }
    });
    int builds = 0;
    for (int round = 0; round < 20; ++round) {
        // Round 0 uses `two`, and the rounds then alternate between the machines.
        use(round % 2 ? one : two);
        kvn::dispatch::runMainFor(0.01);
        // The disk lock is held across the whole walk of the items, as the payload builders hold
        // it.
        std::lock_guard lock(collector->diskLock());
        for (const auto& item : collector->items()) {
            const auto* d = static_cast<const SMARTStatCollectorItem*>(item.get());
            // The sum only shows that the reads happened and found data.
            builds += d->temperature().has_value() + int(d->attributes().size()) + d->nvmeLifetimePercentage();
        }
    }
    done = true;
    // The passing thread is stopped and joined before the collector is released.
    passes.join();
    EXPECT_GT(builds, 0);
    collector.reset();
    kvn::dispatch::runMainFor(0.05);
    EXPECT_EQ(IOKitGetHandleCounts().plugIns, 0u);
}
