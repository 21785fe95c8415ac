// Packet numbers, the record store and its drain into the process items, and a capture item fed by
// a recorded file.
#include "Platform/Foundation/Value.h"
#include "Shared/Collectors/Traffic/PacketStatCollector.h"

#include "support/ProcessCollectorFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <filesystem>
#include <vector>

using kvn::InterfaceIdentity;
using kvn::PacketNumbers;
using kvn::PacketRecordStore;
using kvn::PacketStatCollector;
using kvn::PacketStatCollectorItem;
using kvn::ProcessStatCollectorItem;
using kvn::get_addrs_ioctl;
using kvn::interfaceRecord;
using kvn::ip_addr_match;
using kvn::mainconnectionstorage;
using kvn::packetNumbers;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet-tap packet: header fields as given, then an Ethernet frame of `etherType` whose IP length
// field (at frame offset 16 for IPv4, 18 for IPv6) reads `ipLength`.
Bytes tapPacket(std::int32_t pid, std::uint32_t flags, std::uint32_t linkType = 1, std::uint16_t etherType = 0x0800,
    std::uint16_t ipLength = 0, std::uint32_t typeNext = 1, std::size_t frameBytes = 60)
{
    kvn::pcap::PacketTapHeader tap;
    tap.pid = pid;
    tap.flags = flags;
    tap.linkType = linkType;
    tap.typeNext = typeNext;
    Bytes b(sizeof tap + frameBytes, 0);
    std::memcpy(b.data(), &tap, sizeof tap);
    std::uint8_t* frame = b.data() + sizeof tap;
    if (frameBytes >= 14) {
        frame[12] = std::uint8_t(etherType >> 8);
        frame[13] = std::uint8_t(etherType);
    }
    const std::size_t at = etherType == 0x86DD ? 18 : 16;
    if (frameBytes >= at + 2) {
        frame[at] = std::uint8_t(ipLength >> 8);
        frame[at + 1] = std::uint8_t(ipLength);
    }
    return b;
}

std::optional<PacketNumbers> numbersOf(const Bytes& packet, std::uint32_t wire = 0)
{
    kvn::pcap::PacketHeader header{0, std::uint32_t(packet.size()), wire ? wire : std::uint32_t(packet.size())};
    return packetNumbers(header, packet.data());
}

mainconnectionstorage record(std::int32_t pid, std::int32_t incoming, double bytes)
{
    mainconnectionstorage r;
    r.empty = 0;
    r.pid = pid;
    r.incoming = incoming;
    r.bytes = bytes;
    return r;
}

TEST(PacketNumbers, CountWhatTheHeadersSay)
{
    const std::uint32_t tap = sizeof(kvn::pcap::PacketTapHeader);
    struct Case {
        const char* what;
        Bytes packet;
        std::uint32_t wire;
        std::int32_t pid, incoming;
        double bytes;
    };
    const Case cases[] = {
        {"IPv4 counts its total length", tapPacket(7, 2, 1, 0x0800, 1500), 0, 7, 0, 1500},
        {"IPv6 counts its payload length", tapPacket(7, 1, 1, 0x86DD, 1440), 0, 7, 1, 1440},
        {"a negative pid counts for pid 0", tapPacket(-1, 1, 1, 0x0800, 100), 0, 0, 1, 100},
        {"both direction bits count as received", tapPacket(7, 3, 1, 0x0800, 100), 0, 7, 1, 100},
        {"no direction bit counts as received", tapPacket(7, 0, 1, 0x0800, 100), 0, 7, 1, 100},
        {"a non-IP frame counts its wire length", tapPacket(7, 2, 1, 0x0806), tap + 60, 7, 0, 60},
        {"another link type counts its wire length", tapPacket(7, 2, 12, 0x0800, 100), tap + 300, 7, 0, 300},
        {"an IPv4 length of 0 counts the wire length", tapPacket(7, 2, 1, 0x0800, 0), tap + 14 + 70000, 7, 0, 70000},
        {"an IPv6 length of 0 counts the wire payload", tapPacket(7, 2, 1, 0x86DD, 0), tap + 14 + 40 + 70000, 7, 0,
            70000},
        {"a frame cut before its length counts its wire length", tapPacket(7, 2, 1, 0x0800, 0, 1, 15), tap + 15, 7, 0,
            15},
        {"a kernel's summary counts the bytes it stands for",
            tapPacket(7, 1, kvn::pcap::kLinkTypeSummary, 0, 0, 1, 0), tap + 3000000000u, 7, 1, 3000000000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<PacketNumbers> numbers = numbersOf(c.packet, c.wire);
        ASSERT_TRUE(numbers);
        EXPECT_EQ(numbers->pid, c.pid);
        EXPECT_EQ(numbers->incoming, c.incoming);
        EXPECT_EQ(numbers->bytes, c.bytes);
    }
}

TEST(PacketNumbers, PacketsWithoutDataOrWithABrokenHeaderCountNothing)
{
    EXPECT_FALSE(numbersOf(tapPacket(7, 1, 1, 0x0800, 100, 0)));  // no packet data follows
    Bytes cut = tapPacket(7, 1);
    cut.resize(40);
    EXPECT_FALSE(numbersOf(cut));
    Bytes lying = tapPacket(7, 1);
    const std::uint32_t tooLong = std::uint32_t(lying.size() + 1);
    std::memcpy(lying.data(), &tooLong, 4);
    EXPECT_FALSE(numbersOf(lying));
    // A wire length below the header's never wraps.
    std::optional<PacketNumbers> numbers = numbersOf(tapPacket(7, 1, 12), 10);
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->bytes, 0);
}

TEST(PacketRecordStore, GrowsInStepsUpToItsCap)
{
    PacketRecordStore store;
    EXPECT_EQ(store.capacity, 1000);
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(store.append(record(5, 1, 1)));
    EXPECT_EQ(store.count, 2500);
    EXPECT_EQ(store.capacity, 3000);
    EXPECT_EQ(store.records[2499].empty, 0);
    EXPECT_EQ(store.records[2500].empty, 1);

    // A full store at its cap: the next record is dropped and counted, and nothing grows.
    store.capacity = store.count = PacketRecordStore::kMaximumCapacity;
    EXPECT_FALSE(store.append(record(5, 1, 1)));
    EXPECT_EQ(store.overflow, 1u);
    EXPECT_EQ(store.capacity, PacketRecordStore::kMaximumCapacity);
}

class PacketDrain : public kvn::test::ProcessCollectorFixture {};

TEST_F(PacketDrain, SumsRecordsIntoTheItemsAsRatesAndDropsUnknownPids)
{
    scheduler.advance(100);
    add(10, 1, "sender");
    add(11, 1, "receiver");
    collector->update();
    auto packets = PacketStatCollector::create();
    // The first drain sets every item's baseline: its bytes give no rate.
    packets->append({record(10, 0, 999)});
    packets->process(*collector);
    EXPECT_EQ(collector->processForPid(10)->networkUpload, 0);

    scheduler.advance(2);
    // 2500 records between two drains: the store grows, and the drain walks them all.
    std::vector<mainconnectionstorage> batch;
    for (int i = 0; i < 2500; ++i) batch.push_back(record(10, 0, 1));
    batch.push_back(record(11, 1, 1000));
    batch.push_back(record(4242, 1, 5000));  // no such process
    packets->append(batch);
    packets->append({record(10, 0, 1500)});
    packets->process(*collector);
    EXPECT_EQ(packets->pstorage().capacity, 3000);
    EXPECT_DOUBLE_EQ(collector->processForPid(10)->networkUpload, 2000);
    EXPECT_DOUBLE_EQ(collector->processForPid(11)->networkDownload, 500);
    EXPECT_GT(collector->processForPid(10)->networkUploadTime, 0);
    EXPECT_EQ(collector->processForPid(10)->networkDownloadTime, 0);
    EXPECT_EQ(packets->pstorage().count, 0);
    EXPECT_EQ(packets->pstorage().records[0].empty, 1);

    // A pass without packets: every rate reads 0 and the last traffic time stays.
    scheduler.advance(2);
    packets->process(*collector);
    EXPECT_EQ(collector->processForPid(10)->networkUpload, 0);
    EXPECT_GT(collector->processForPid(10)->networkUploadTime, 0);
}

// A sender's bytes still on the wire after it has gone (queued, then sent by the kernel) while a new
// process has its pid: the record names the gone process by its start time and is dropped; a record
// of the process that holds the pid now, or one that names no start time, counts.
TEST_F(PacketDrain, BytesOfAGoneProcessAreNotHandedToTheNextHolderOfItsPid)
{
    scheduler.advance(100);
    add(10, 1, "newcomer", 700);
    collector->update();
    auto packets = PacketStatCollector::create();
    packets->process(*collector);
    scheduler.advance(2);
    auto startedAt = [](std::uint64_t start, double bytes) {
        mainconnectionstorage r = record(10, 0, bytes);
        r.startTime = start;
        return r;
    };
    packets->append({startedAt(300, 6000), startedAt(700, 400), startedAt(0, 200)});
    packets->process(*collector);
    EXPECT_DOUBLE_EQ(collector->processForPid(10)->networkUpload, 300);  // (400 + 200) over 2 s
}

// Clearing empties the filled part of the live store; only the cache's clear also zeroes the running
// totals, and neither walks past the first empty record.
TEST(PacketRecordStore, ClearStopsAtTheFirstEmptyRecordAndZeroesTotalsOnlyWhenAsked)
{
    mainconnectionstorage filled = record(5, 0, 10);
    filled.uploadBytes = 7;
    filled.downloadBytes = 9;
    for (bool totals : {false, true}) {
        SCOPED_TRACE(totals ? "cache" : "live store");
        PacketRecordStore store;
        store.records[0] = store.records[1] = filled;
        store.count = 2;
        store.records[3] = filled;  // beyond the first empty record
        store.clear(totals);
        EXPECT_EQ(store.count, 0);
        for (std::size_t i : {0u, 1u}) {
            EXPECT_EQ(store.records[i].empty, 1);
            EXPECT_EQ(store.records[i].uploadBytes, totals ? 0 : 7);
            EXPECT_EQ(store.records[i].downloadBytes, totals ? 0 : 9);
        }
        EXPECT_EQ(store.records[3].empty, 0);
        EXPECT_EQ(store.records[3].uploadBytes, 7);
    }
}

TEST_F(PacketDrain, ClearedRecordsAreNeverDrained)
{
    scheduler.advance(100);
    add(10, 1, "sender");
    collector->update();
    auto packets = PacketStatCollector::create();
    packets->process(*collector);  // the baseline
    scheduler.advance(2);
    packets->append({record(10, 0, 4000), record(10, 1, 4000)});
    packets->clear();
    EXPECT_EQ(packets->pstorage().count, 0);
    EXPECT_EQ(packets->pidcache().count, 0);
    packets->append({record(10, 0, 1000)});
    packets->process(*collector);
    EXPECT_DOUBLE_EQ(collector->processForPid(10)->networkUpload, 500);
    EXPECT_EQ(collector->processForPid(10)->networkDownload, 0);
}

// The cached path adds a record's running totals to the first item of its pid and stamps only the
// directions that carry traffic.
TEST_F(PacketDrain, CachePacketsAddRunningTotalsToTheirProcess)
{
    scheduler.advance(100);
    add(10, 1, "sender");
    add(11, 1, "receiver");
    collector->update();
    auto cached = [](std::int32_t pid, double up, double down) {
        mainconnectionstorage r = record(pid, 0, 12345);  // `bytes` is not read on this path
        r.uploadBytes = up;
        r.downloadBytes = down;
        return r;
    };
    const double before = kvn::currentTime();
    collector->processCachePacket(cached(10, 300, 0));
    collector->processCachePacket(cached(10, 200, 0));
    collector->processCachePacket(cached(11, 0, 800));
    collector->processCachePacket(cached(4242, 1, 1));  // no such process: nothing changes
    const ProcessStatCollectorItem& sender = *collector->processForPid(10);
    const ProcessStatCollectorItem& receiver = *collector->processForPid(11);
    EXPECT_EQ(sender.networkUpload, 500);
    EXPECT_EQ(sender.networkDownload, 0);
    EXPECT_GE(sender.networkUploadTime, before);
    EXPECT_EQ(sender.networkDownloadTime, 0);
    EXPECT_EQ(receiver.networkDownload, 800);
    EXPECT_GE(receiver.networkDownloadTime, before);
    EXPECT_EQ(receiver.networkUploadTime, 0);
}

// A recorded file of tap packets drives a capture item as a live capture would.
TEST(PacketStatCollectorItem, ReadsARecordedCaptureAndHandsBatchesToTheMainQueue)
{
    kvn::test::TempDir dir;
    const std::string path = (std::filesystem::path(dir.path()) / "tap.pcap").string();
    {
        pcap_t* dead = pcap_open_dead(258, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
        ASSERT_NE(dumper, nullptr);
        auto write = [&](const Bytes& packet) {
            pcap_pkthdr header{};
            header.caplen = header.len = std::uint32_t(packet.size());
            pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
        };
        for (int i = 0; i < 3; ++i) write(tapPacket(20, 2, 1, 0x0800, 100));
        write(tapPacket(20, 1, 1, 0x86DD, 60));
        write(tapPacket(21, 1, 1, 0x0800, 40, 0));  // no data: not counted
        pcap_dump_close(dumper);
        pcap_close(dead);
    }
    auto collector = PacketStatCollector::create();
    collector->setCaptureSource([path] { return kvn::pcap::Capture::create(path); });
    collector->startCaputure();
    ASSERT_TRUE(collector->packetItem());
    collector->packetItem()->join();
    kvn::dispatch::drainMain();
    const PacketRecordStore& store = collector->pstorage();
    ASSERT_EQ(store.count, 2);  // one record per process and direction
    double up = 0, down = 0;
    for (int i = 0; i < store.count; ++i) {
        EXPECT_EQ(store.records[std::size_t(i)].pid, 20);
        (store.records[std::size_t(i)].incoming ? down : up) += store.records[std::size_t(i)].bytes;
    }
    EXPECT_EQ(up, 300);
    EXPECT_EQ(down, 60);
    EXPECT_EQ(PacketStatCollectorItem::openCaptures(), 0);
}

}  // namespace

namespace {

// An Ethernet frame: destination hardware address, EtherType, then an IP header whose length field,
// destination address and header length are set, then two ports.
Bytes ethernetFrame(std::uint8_t destinationLast, std::uint16_t etherType, unsigned headerWords, std::uint16_t source,
    std::uint16_t destination, std::uint8_t ipLast = 9)
{
    Bytes f(14, 0);
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, destinationLast};
    std::memcpy(f.data(), mac, 6);
    f[12] = std::uint8_t(etherType >> 8);
    f[13] = std::uint8_t(etherType);
    std::size_t transport;
    if (etherType == 0x0800) {
        f.resize(14 + headerWords * 4, 0);
        f[14] = std::uint8_t(0x40 | headerWords);
        f[16] = 0x05;  // total length 1280
        f[30] = 198, f[31] = 18, f[32] = 0, f[33] = ipLast;
        transport = f.size();
    } else {
        f.resize(54, 0);
        f[18] = 0x04;  // payload length 1024
        f[38] = 0x20, f[39] = 0x01, f[53] = ipLast;
        transport = 54;
    }
    f.resize(transport + 8, 0);
    f[transport] = std::uint8_t(source >> 8), f[transport + 1] = std::uint8_t(source);
    f[transport + 2] = std::uint8_t(destination >> 8), f[transport + 3] = std::uint8_t(destination);
    return f;
}

TEST(InterfaceCapture, ClassifiesFramesByTheInterfacesAddressesAndKeepsTheirPorts)
{
    InterfaceIdentity identity;
    identity.setHardwareAddress("02:00:00:00:00:01");
    ASSERT_TRUE(identity.hasMac);
    identity.ipv4 = {198, 18, 0, 1};
    identity.ipv6 = {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    identity.found = 6;
    struct Case {
        const char* what;
        Bytes frame;
        std::int32_t incoming, local, foreign;
        double bytes;
    };
    const Case cases[] = {
        {"to our hardware address, another IP", ethernetFrame(1, 0x0800, 5, 443, 50000, 77), 1, 50000, 443, 1280},
        {"sent from our port", ethernetFrame(2, 0x0800, 5, 50000, 443), 0, 50000, 443, 1280},
        {"to our IPv4 address through another hardware address", ethernetFrame(2, 0x0800, 5, 443, 50000, 1), 1, 50000,
            443, 1280},
        {"a 24-byte IPv4 header takes its ports after the options", ethernetFrame(2, 0x0800, 6, 53, 40000, 1), 1, 40000,
            53, 1280},
        {"to our IPv6 address", ethernetFrame(2, 0x86DD, 0, 443, 50000, 1), 1, 50000, 443, 1024},
        {"not IP", ethernetFrame(2, 0x0806, 0, 0, 0), 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<mainconnectionstorage> record = interfaceRecord(c.frame.data(), c.frame.size(), identity);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->incoming, c.incoming);
        EXPECT_EQ(record->localPort, c.local);
        EXPECT_EQ(record->foreignPort, c.foreign);
        EXPECT_EQ(record->bytes, c.bytes);
        EXPECT_EQ(record->pid, 0);
    }
    // Frames too short for the headers they name are dropped.
    Bytes cut = ethernetFrame(1, 0x0800, 15, 1, 2);
    EXPECT_FALSE(interfaceRecord(cut.data(), 14 + 40, identity));
    EXPECT_FALSE(interfaceRecord(cut.data(), 20, identity));
    // A hardware address that does not parse matches nothing.
    InterfaceIdentity broken = identity;
    broken.setHardwareAddress("02:00:00:00:00:0g");
    broken.found = 0;
    Bytes mine = ethernetFrame(1, 0x0800, 5, 443, 50000);
    EXPECT_EQ(interfaceRecord(mine.data(), mine.size(), broken)->incoming, 0);
}

TEST(InterfaceCapture, ReadsTheLoopbackAddresses)
{
    std::uint8_t ipv4[4] = {}, ipv6[16] = {};
    const int found = get_addrs_ioctl("lo", ipv4, ipv6);
    ASSERT_TRUE(found & 2);
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_TRUE(ip_addr_match(ipv4, loopback));
    if (found & 4) {
        EXPECT_EQ(ipv6[15], 1);
    }
    EXPECT_EQ(get_addrs_ioctl("no-such-interface", ipv4, ipv6), 0);
}

// A recorded Ethernet file read through an interface item lands in the store with its ports.
TEST(InterfaceCapture, RecordedFramesReachTheStore)
{
    kvn::test::TempDir dir;
    const std::string path = (std::filesystem::path(dir.path()) / "eth.pcap").string();
    {
        pcap_t* dead = pcap_open_dead(1, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
        ASSERT_NE(dumper, nullptr);
        for (const Bytes& frame : {ethernetFrame(1, 0x0800, 5, 443, 50000), ethernetFrame(1, 0x0800, 5, 443, 50000)}) {
            pcap_pkthdr header{};
            header.caplen = header.len = std::uint32_t(frame.size());
            pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
        }
        pcap_dump_close(dumper);
        pcap_close(dead);
    }
    auto collector = PacketStatCollector::create();
    auto item = std::make_shared<PacketStatCollectorItem>(collector);
    InterfaceIdentity identity;
    identity.setHardwareAddress("02:00:00:00:00:01");
    ASSERT_EQ(item->startCaputureWithInterface(kvn::pcap::Capture::create(path), identity), 0);
    item->join();
    kvn::dispatch::drainMain();
    const PacketRecordStore& store = collector->pstorage();
    ASSERT_EQ(store.count, 1);
    EXPECT_EQ(store.records[0].incoming, 1);
    EXPECT_EQ(store.records[0].localPort, 50000);
    EXPECT_EQ(store.records[0].foreignPort, 443);
    EXPECT_EQ(store.records[0].bytes, 2 * 1280);
}

}  // namespace
