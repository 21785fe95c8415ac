// Packet numbers, the record store and its drain into the process items, and a capture item fed by
// a recorded file.
#include "Shared/Collectors/PacketStatCollector.h"

#include "support/ProcessCollectorFixture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet-tap packet: header fields as given, then an Ethernet frame of `etherType` whose IP length
// field (at frame offset 16 for IPv4, 18 for IPv6) reads `ipLength`.
Bytes tapPacket(std::int32_t pid, std::uint32_t flags, std::uint32_t linkType = 1, std::uint16_t etherType = 0x0800,
    std::uint16_t ipLength = 0, std::uint32_t typeNext = 1, std::size_t frameBytes = 60)
{
    // The tap header is copied in as raw bytes, so the buffer has exactly the layout that
    // packetNumbers reads, with the frame starting right after it.
    kvn::pcap::PacketTapHeader tap;
    tap.pid = pid;
    tap.flags = flags;
    tap.linkType = linkType;
    tap.typeNext = typeNext;
    // The buffer starts zero-filled, so any frame byte not written below reads as 0. This is how
    // an ipLength of 0 and a frame too short for its EtherType (under 14 bytes) come out.
    Bytes b(sizeof tap + frameBytes, 0);
    std::memcpy(b.data(), &tap, sizeof tap);
    std::uint8_t* frame = b.data() + sizeof tap;
    if (frameBytes >= 14) {
        frame[12] = std::uint8_t(etherType >> 8);
        frame[13] = std::uint8_t(etherType);
    }
    // The Ethernet header is 14 bytes. The IPv6 payload length sits 4 bytes into the IPv6 header
    // (14 + 4 = 18), and the IPv4 total length sits 2 bytes in (14 + 2 = 16). Any other etherType
    // is also written at 16.
    const std::size_t at = etherType == 0x86DD ? 18 : 16;
    // When the frame cannot hold both length bytes, the field stays zero. With frameBytes 15 and
    // the field at 16, nothing is written, which the "cut before its length" case depends on.
    if (frameBytes >= at + 2) {
        frame[at] = std::uint8_t(ipLength >> 8);
        frame[at + 1] = std::uint8_t(ipLength);
    }
    return b;
}

std::optional<PacketNumbers> numbersOf(const Bytes& packet, std::uint32_t wire = 0)
{
    // The captured length is always the whole buffer. A wire of 0 sets the wire length to that
    // same size, so cases passing 0 describe packets that were not truncated.
    kvn::pcap::PacketHeader header{0, std::uint32_t(packet.size()), wire ? wire : std::uint32_t(packet.size())};
    return packetNumbers(header, packet.data());
}

// The record clears `empty`, because the store marks unused slots with empty = 1, as the store
// test checks just past `count`.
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
    // Wire lengths in the cases include the tap header, so `tap + 60` for the 60-byte non-IP frame
    // yields 60 counted bytes.
    const std::uint32_t tap = sizeof(kvn::pcap::PacketTapHeader);
    struct Case {
        const char* what;
        Bytes packet;
        std::uint32_t wire;
        std::int32_t pid, incoming;
        double bytes;
    };
    // Flag 2 gives incoming 0 and flag 1 gives incoming 1, while 3 and 0 both read as received.
    // The zero-length fallbacks subtract the tap header and 14 Ethernet bytes for IPv4, plus 40
    // more for IPv6: tap + 14 + 40 + 70000 counts 70000.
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
    // A typeNext of 0 makes the packet yield no numbers at all, not a zero count.
    EXPECT_FALSE(numbersOf(tapPacket(7, 1, 1, 0x0800, 100, 0)));  // no packet data follows
    Bytes cut = tapPacket(7, 1);
    cut.resize(40);
    EXPECT_FALSE(numbersOf(cut));
    Bytes lying = tapPacket(7, 1);
    const std::uint32_t tooLong = std::uint32_t(lying.size() + 1);
    // The first four bytes are overwritten with a value one past the buffer's size, so the header
    // claims more bytes than were captured and the packet is rejected.
    std::memcpy(lying.data(), &tooLong, 4);
    EXPECT_FALSE(numbersOf(lying));
    // A wire length below the header's never wraps.
    std::optional<PacketNumbers> numbers = numbersOf(tapPacket(7, 1, 12), 10);
    // Link type 12 takes the wire-length path. A wire length of 10 is below the tap header's size,
    // so the subtraction is clamped to 0 instead of wrapping to a huge unsigned value.
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->bytes, 0);
}

TEST(PacketRecordStore, GrowsInStepsUpToItsCap)
{
    PacketRecordStore store;
    EXPECT_EQ(store.capacity, 1000);
    // The store starts at 1000 slots and grows by 1000 at a time, so 2500 appends leave a capacity
    // of 3000.
    for (int i = 0; i < 2500; ++i) ASSERT_TRUE(store.append(record(5, 1, 1)));
    EXPECT_EQ(store.count, 2500);
    EXPECT_EQ(store.capacity, 3000);
    EXPECT_EQ(store.records[2499].empty, 0);
    // The first slot past `count` keeps empty = 1, which marks where the valid records end.
    EXPECT_EQ(store.records[2500].empty, 1);

    while (store.count < PacketRecordStore::kMaximumCapacity) store.append(record(5, 1, 1));
    // Once the store is full at kMaximumCapacity, append refuses the record, bumps `overflow` and
    // leaves the capacity unchanged.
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
    // update creates the items for pids 10 and 11, so the drain has items to add records into.
    collector->update();
    auto packets = PacketStatCollector::create();
    // The first drain sets every item's baseline: its bytes give no rate.
    packets->append({record(10, 0, 999)});
    packets->process(*collector);
    EXPECT_EQ(collector->processForPid(10)->networkUpload, 0);

    // The 2 seconds between drains is the divisor for the rates checked below.
    scheduler.advance(2);
    // 2500 records between two drains: the store grows, and the drain walks them all.
    std::vector<mainconnectionstorage> batch;
    for (int i = 0; i < 2500; ++i) batch.push_back(record(10, 0, 1));
    batch.push_back(record(11, 1, 1000));
    // Pid 4242 has no item, so its 5000 bytes are dropped rather than added anywhere.
    batch.push_back(record(4242, 1, 5000));  // no such process
    packets->append(batch);
    packets->append({record(10, 0, 1500)});
    packets->process(*collector);
    EXPECT_EQ(packets->pstorage().capacity, 3000);
    // Pid 10 sent 2500 × 1 + 1500 = 4000 bytes in 2 seconds, giving 2000.
    EXPECT_DOUBLE_EQ(collector->processForPid(10)->networkUpload, 2000);
    // Pid 11 received 1000 bytes in 2 seconds, giving 500.
    EXPECT_DOUBLE_EQ(collector->processForPid(11)->networkDownload, 500);
    EXPECT_GT(collector->processForPid(10)->networkUploadTime, 0);
    EXPECT_EQ(collector->processForPid(10)->networkDownloadTime, 0);
    // Draining empties the store: the count returns to 0 and slot 0 is marked empty again.
    EXPECT_EQ(packets->pstorage().count, 0);
    EXPECT_EQ(packets->pstorage().records[0].empty, 1);

    // A pass without packets: every rate reads 0 and the last traffic time stays.
    scheduler.advance(2);
    packets->process(*collector);
    EXPECT_EQ(collector->processForPid(10)->networkUpload, 0);
    EXPECT_GT(collector->processForPid(10)->networkUploadTime, 0);
}

// A recorded file of tap packets drives a capture item as a live capture would.
TEST(PacketStatCollectorItem, ReadsARecordedCaptureAndHandsBatchesToTheMainQueue)
{
    kvn::test::TempDir dir;
    const std::string path = (std::filesystem::path(dir.path()) / "tap.pcap").string();
    {
        // A dead handle exists only to give pcap_dump_open a link type and snapshot length for
        // writing the file.
        pcap_t* dead = pcap_open_dead(258, 65535);
        pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
        ASSERT_NE(dumper, nullptr);
        auto write = [&](const Bytes& packet) {
            pcap_pkthdr header{};
            // Captured and wire lengths are both the full packet, so numbersOf-style counting sees
            // untruncated frames.
            header.caplen = header.len = std::uint32_t(packet.size());
            pcap_dump(reinterpret_cast<u_char*>(dumper), &header, packet.data());
        };
        // Three sent IPv4 packets of length 100 make up the 300 bytes of upload. The IPv6 packet
        // gives the 60 bytes of download.
        for (int i = 0; i < 3; ++i) write(tapPacket(20, 2, 1, 0x0800, 100));
        write(tapPacket(20, 1, 1, 0x86DD, 60));
        write(tapPacket(21, 1, 1, 0x0800, 40, 0));  // no data: not counted
        pcap_dump_close(dumper);
        pcap_close(dead);
    }
    auto collector = PacketStatCollector::create();
    // The capture source is a factory the item calls to open its capture, here reading the file
    // instead of a live interface.
    collector->setCaptureSource([path] {
        std::string error;
        return kvn::pcap::Capture::create(path, error);
    });
    collector->startCaputure();
    ASSERT_TRUE(collector->packetItem());
    // join waits for the item's reading to finish. drainMain then runs the batches it queued on
    // the main queue, and only those fill the store.
    collector->packetItem()->join();
    kvn::dispatch::drainMain();
    const PacketRecordStore& store = collector->pstorage();
    // The five packets collapse to two records: pid 20 sent and pid 20 received. Pid 21's packet
    // has no data and is never counted.
    ASSERT_EQ(store.count, 2);  // one record per process and direction
    double up = 0, down = 0;
    for (int i = 0; i < store.count; ++i) {
        EXPECT_EQ(store.records[std::size_t(i)].pid, 20);
        (store.records[std::size_t(i)].incoming ? down : up) += store.records[std::size_t(i)].bytes;
    }
    EXPECT_EQ(up, 300);
    EXPECT_EQ(down, 60);
    // The item has closed its capture by the time it ends, so no capture stays open.
    EXPECT_EQ(PacketStatCollectorItem::openCaptures(), 0);
}

}  // namespace
