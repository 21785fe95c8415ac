/*
 * Turns packet-capture reads into per-process byte counts. A PacketStatCollectorItem runs one
 * capture on its own thread. Each packet becomes records, through packetNumbers for packet-tap
 * captures or interfaceRecord for one Ethernet interface; the records are summed into a batch by
 * process, direction and ports, and the batch is posted to the main queue. There, append adds the
 * batch to the PacketRecordStore, and process drains the store into the process collector's items.
 * updateCollectors starts a new item before stopping the running one, and keeps the old one in
 * replaced_ until the next update joins it.
 */
#include "Shared/Collectors/Traffic/PacketStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Logging/Log.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Sockets/Sockets.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kvn {

namespace {

constexpr const char* kNetworkSetupChanged = "STAT_COLLECTION_NETWORK_SETUP_CHANGED";
// A batch holds at most this many records before it is handed over early.
constexpr std::size_t kMaximumBatch = 4096;

std::uint16_t big16(const std::uint8_t* p)
{
    // Reads two bytes big-endian: {0x08, 0x00} gives 0x0800.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record store

PacketRecordStore::PacketRecordStore() : capacity(kGrowth), records(std::size_t(kGrowth)) {}

// Growth example with kGrowth 1000 and a cap of 1,000,000: a full store at 999,000 grows to
// 1,000,000, and the next full append is refused. Only packet fields are copied, so a reused slot
// keeps its uploadBytes, downloadBytes and addresses.
bool PacketRecordStore::append(const mainconnectionstorage& record)
{
    if (count == capacity) {
        if (capacity + kGrowth > kMaximumCapacity) {
            ++overflow;
            return false;
        }
        capacity += kGrowth;
        records.resize(std::size_t(capacity));
    }
    mainconnectionstorage& slot = records[std::size_t(count)];
    // Slots fill from 0 without gaps; clear and process stop at the first slot still marked empty.
    slot.empty = 0;
    slot.pid = record.pid;
    slot.incoming = record.incoming;
    slot.bytes = record.bytes;
    slot.localPort = record.localPort;
    slot.foreignPort = record.foreignPort;
    slot.startTime = record.startTime;
    ++count;
    return true;
}

// Walks only the filled prefix, so the cost follows the records written since the last drain, not
// the capacity.
void PacketRecordStore::clear(bool totals)
{
    for (mainconnectionstorage& record : records) {
        if (record.empty) break;
        record.empty = 1;
        if (totals) {
            record.uploadBytes = 0;
            record.downloadBytes = 0;
        }
    }
    count = 0;
}

// ---------------------------------------------------------------------------------------------
// One packet's numbers

std::optional<PacketNumbers> packetNumbers(const kvn::pcap::PacketHeader& header, const std::uint8_t* data)
{
    kvn::pcap::PacketTapHeader tap;
    if (header.captured < sizeof tap) return std::nullopt;
    // The tap header is copied out with memcpy because data has no alignment guarantee. Its
    // declared length must lie between its own size and the captured size before the frame past it
    // is read.
    std::memcpy(&tap, data, sizeof tap);
    const std::uint32_t tapLength = tap.length;
    if (tapLength < sizeof tap || tapLength > header.captured) return std::nullopt;
    if (tap.typeNext == 0) return std::nullopt;  // no packet data follows

    PacketNumbers numbers;
    // A negative pid means no process was named: it becomes pid 0 with start time 0, which passes
    // the drain's start-time check.
    numbers.pid = tap.pid < 0 ? 0 : tap.pid;
    numbers.startTime = tap.pid < 0 ? 0 : tap.startTime;
    // Only a packet flagged outbound and not inbound counts as sent; one flagged both ways or
    // neither counts as received.
    numbers.incoming = (tap.flags & (kvn::pcap::kTapInbound | kvn::pcap::kTapOutbound)) == kvn::pcap::kTapOutbound ? 0 : 1;
    // What the packet had on the wire, past the tap header; a shorter packet counts nothing.
    const std::uint32_t wire = header.length > tapLength ? header.length - tapLength : 0;
    numbers.bytes = wire;

    if (tap.linkType != kvn::pcap::kLinkTypeEthernet) return numbers;
    const std::uint8_t* frame = data + tapLength;
    const std::size_t captured = header.captured - tapLength;
    if (captured < 14) return numbers;
    const std::uint16_t etherType = big16(frame + 12);
    std::size_t lengthOffset;
    // IPv6's payload length sits at 14 + 4 = 18 and excludes its 40-byte header; IPv4's total
    // length sits at 14 + 2 = 16 and includes it.
    if (etherType == 0x86DD) lengthOffset = 18;
    else if (etherType == 0x0800) lengthOffset = 16;
    else return numbers;
    if (captured < lengthOffset + 2) return numbers;
    // The zero-length fallback follows those meanings: a 70000-byte wire length gives 69986 for
    // IPv4 and 69946 for IPv6, and anything not longer than the headers gives 0.
    const std::uint16_t ipLength = big16(frame + lengthOffset);
    // A length of 0 marks a segmentation-offloaded packet above 64 KiB: its wire length tells.
    if (ipLength != 0) numbers.bytes = ipLength;
    else numbers.bytes = wire > 14 + (etherType == 0x86DD ? 40u : 0u) ? wire - 14 - (etherType == 0x86DD ? 40u : 0u) : 0;
    return numbers;
}

// ---------------------------------------------------------------------------------------------
// One interface's frames

int get_addrs_ioctl(const char* name, std::uint8_t ipv4[4], std::uint8_t ipv6[16])
{
    kvn::sockets::InterfaceAddresses addresses;
    int error = 0;
    // On failure both arrays stay untouched and the answer is 0.
    if (!kvn::sockets::interfaceAddresses(name, addresses, error)) {
        std::fprintf(stderr, "Unable to get IP address for interface: %s\n", name);
        std::fprintf(stderr, "getifaddrs(): %s\n", std::strerror(error));
        return 0;
    }
    if (addresses.ipv4) std::memcpy(ipv4, addresses.ipv4->data(), 4);
    if (addresses.ipv6) std::memcpy(ipv6, addresses.ipv6->data(), 16);
    return (addresses.ipv4 ? 2 : 0) + (addresses.ipv6 ? 4 : 0);
}

// Each comparer reads a fixed width (4, 16 or 6 bytes), which both pointers must supply.
bool ip_addr_match(const std::uint8_t* a, const std::uint8_t* b)
{
    return std::memcmp(a, b, 4) == 0;
}

bool ip6_addr_match(const std::uint8_t* a, const std::uint8_t* b)
{
    return std::memcmp(a, b, 16) == 0;
}

bool mac_addr_match(const std::uint8_t* a, const std::uint8_t* b)
{
    return std::memcmp(a, b, 6) == 0;
}

void InterfaceIdentity::setHardwareAddress(std::string_view text)
{
    // Cleared first, so any early return leaves it false even if some mac bytes were already
    // written. Seventeen characters are six hex pairs and five colons.
    hasMac = false;
    if (text.size() != 17) return;
    for (std::size_t i = 0; i < 6; ++i) {
        // Pair i starts at i*3 with its colon at i*3-1; "0a:1B:..." gives mac[0] = 10 and mac[1] =
        // 27.
        if (i > 0 && text[i * 3 - 1] != ':') return;
        unsigned value = 0;
        for (char c : text.substr(i * 3, 2)) {
            unsigned digit;
            if (c >= '0' && c <= '9') digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
            else return;
            value = value * 16 + digit;
        }
        mac[i] = static_cast<std::uint8_t>(value);
    }
    hasMac = true;
}

std::optional<mainconnectionstorage> interfaceRecord(
    const std::uint8_t* frame, std::size_t captured, const InterfaceIdentity& identity)
{
    if (captured < 14) return std::nullopt;
    mainconnectionstorage record;
    record.empty = 0;
    record.pid = 0;
    // A destination MAC (bytes 0–5) equal to the interface's own marks the frame received,
    // whatever its IP addresses.
    const bool toUs = identity.hasMac && mac_addr_match(frame, identity.mac.data());
    const std::uint16_t etherType = big16(frame + 12);
    std::size_t transport;
    if (etherType == 0x0800) {
        if (captured < 34) return std::nullopt;
        // The destination address sits at 14 + 16 = 30 and is compared only when an IPv4 address
        // was found. The header length is the low nibble of byte 14 in 32-bit words, so IHL 5 puts
        // the ports at 34.
        record.incoming = toUs || ((identity.found & 2) && ip_addr_match(frame + 30, identity.ipv4.data()));
        record.bytes = big16(frame + 16);
        transport = 14 + std::size_t(frame[14] & 0x0F) * 4;
    } else if (etherType == 0x86DD) {
        if (captured < 54) return std::nullopt;
        // The destination sits at 14 + 24 = 38; the ports are read right after the fixed 40-byte
        // header, at 54.
        record.incoming = toUs || ((identity.found & 4) && ip6_addr_match(frame + 38, identity.ipv6.data()));
        record.bytes = big16(frame + 18);
        transport = 54;
    } else {
        // Any other EtherType counts as received, with bytes and ports left at 0.
        record.incoming = 1;
        return record;
    }
    if (transport + 4 > captured) return std::nullopt;
    const std::int32_t source = big16(frame + transport), destination = big16(frame + transport + 2);
    // The local port is the destination for received frames and the source for sent ones.
    record.localPort = record.incoming ? destination : source;
    record.foreignPort = record.incoming ? source : destination;
    return record;
}

// ---------------------------------------------------------------------------------------------
// A capture item

std::atomic<int> PacketStatCollectorItem::openCaptures_{0};

// The collector is held weakly, so a running loop never keeps it alive; batches posted after it is
// gone are dropped.
PacketStatCollectorItem::PacketStatCollectorItem(std::weak_ptr<PacketStatCollector> collector)
    : collector_(std::move(collector))
{
}

PacketStatCollectorItem::~PacketStatCollectorItem()
{
    // Without stop the loop leaves only on a read error, and join would keep waiting.
    stop();
    join();
}

int PacketStatCollectorItem::startCaputure()
{
    std::string error;
    std::unique_ptr<kvn::pcap::Capture> capture = kvn::pcap::Capture::create("all", &error);
    if (!capture) {
        KVN_LOG("error creating pcap '{}'", error);
        return -1;
    }
    capture->setTimeout(kTimeoutMilliseconds);
    capture->setWantPacketTap(1);
    capture->setSnaplen(kSnapLength);
    capture->setBufferSize(kBufferBytes);
    if (capture->activate() < 0) {
        // The loop ends at its first read; the failure is worth a line of its own.
        KVN_LOG("error activating pcap '{}'", capture->error());
    }
    return startCaputure(std::move(capture));
}

int PacketStatCollectorItem::startCaputure(std::unique_ptr<kvn::pcap::Capture> capture)
{
    // Each packet adds at most one record with ports left 0, so sums differ only by process, start
    // time and direction.
    return startLoop(std::move(capture), [](const kvn::pcap::PacketHeader& header, const std::uint8_t* data,
                                             std::vector<mainconnectionstorage>& batch) {
        std::optional<PacketNumbers> numbers = packetNumbers(header, data);
        if (!numbers) return;
        mainconnectionstorage record;
        record.empty = 0;
        record.pid = numbers->pid;
        record.startTime = numbers->startTime;
        record.incoming = numbers->incoming;
        record.bytes = numbers->bytes;
        batch.push_back(record);
    });
}

int PacketStatCollectorItem::startCaputureWithInterface(const std::string& bsd, const std::string& mac)
{
    std::string error;
    std::unique_ptr<kvn::pcap::Capture> capture = kvn::pcap::Capture::create(bsd, &error);
    if (capture) {
        // 72 bytes cover the Ethernet, IP and port fields interfaceRecord reads. A failed
        // activation drops the capture, so it is reported as not opened.
        capture->setSnaplen(72);
        capture->setTimeout(500);
        if (capture->activate() < 0) capture.reset();
    }
    if (!capture) {
        std::fprintf(stderr, "Unable to start listening on interface %s -2\n", bsd.c_str());
        KVN_LOG("Unable to start listening on interface {} -2", bsd);
        return -1;
    }
    InterfaceIdentity identity;
    identity.setHardwareAddress(mac);
    // found is 0 when the addresses cannot be read; then only the MAC marks frames received.
    identity.found = get_addrs_ioctl(bsd.c_str(), identity.ipv4.data(), identity.ipv6.data());
    return startCaputureWithInterface(std::move(capture), identity);
}

int PacketStatCollectorItem::startCaputureWithInterface(
    std::unique_ptr<kvn::pcap::Capture> capture, const InterfaceIdentity& identity)
{
    // interfaceRecord assumes Ethernet, so other link types are refused before any thread starts.
    if (!capture || capture->linkType() != kvn::pcap::kLinkTypeEthernet) return -1;
    // The identity is copied into the loop's function, so it outlives the caller's copy.
    return startLoop(std::move(capture), [identity](const kvn::pcap::PacketHeader& header, const std::uint8_t* data,
                                             std::vector<mainconnectionstorage>& batch) {
        if (std::optional<mainconnectionstorage> record = interfaceRecord(data, header.captured, identity))
            batch.push_back(*record);
    });
}

int PacketStatCollectorItem::startLoop(std::unique_ptr<kvn::pcap::Capture> capture, Frame frame)
{
    // An item runs at most one loop. live_ is published before the thread starts, so a stop right
    // after this call already reaches breakLoop.
    if (!capture || thread_.joinable()) return -1;
    // Released at the end of readLoop, so the count includes loops still closing.
    openCaptures_.fetch_add(1);
    {
        std::lock_guard lock(liveMutex_);
        live_ = capture.get();
    }
    thread_ = std::thread([this, capture = std::move(capture), frame = std::move(frame)]() mutable {
        readLoop(std::move(capture), frame);
    });
    return 0;
}

void PacketStatCollectorItem::stop()
{
    // Set first so the loop leaves at the check after its current read returns. The mutex keeps
    // readLoop from destroying the capture while breakLoop runs.
    finished_.store(true);
    std::lock_guard lock(liveMutex_);
    if (live_) live_->breakLoop();
}

void PacketStatCollectorItem::join()
{
    // Joining the current thread would throw, so that case is skipped.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PacketStatCollectorItem::readLoop(std::unique_ptr<kvn::pcap::Capture> capture, const Frame& frame)
{
    // Records of one batch, summed by process, direction and ports.
    std::vector<mainconnectionstorage> batch, packet;
    double batchStart = kvn::pcap::coarseNow();
    auto handOver = [&] {
        if (batch.empty()) return;
        // If the collector no longer exists, the batch is dropped. batch is reset afterwards
        // because a moved-from vector's contents are unspecified.
        kvn::dispatch::mainQueue()->async([collector = collector_, records = std::move(batch)] {
            if (auto strong = collector.lock()) strong->append(records);
        });
        batch = {};
    };

    kvn::pcap::PacketHeader header;
    const std::uint8_t* data = nullptr;
    for (;;) {
        const int status = capture->next(header, data);
        // A packet read in the same call as a stop is discarded. Status 1 is a packet; other
        // statuses, such as a time-out, only reach the hand-over check.
        if (status < 0 || finished_.load()) break;
        if (status == 1) {
            packet.clear();
            frame(header, data, packet);
            for (const mainconnectionstorage& record : packet) {
                // Linear search; the hand-over at kMaximumBatch distinct sums bounds it at 4096.
                auto it = std::find_if(batch.begin(), batch.end(), [&](const mainconnectionstorage& sum) {
                    return sum.pid == record.pid && sum.startTime == record.startTime && sum.incoming == record.incoming &&
                        sum.localPort == record.localPort && sum.foreignPort == record.foreignPort;
                });
                if (it != batch.end()) it->bytes += record.bytes;
                else batch.push_back(record);
            }
        }
        const double now = kvn::pcap::coarseNow();
        // Checked after time-outs too, so a quiet capture still hands its sums over within about
        // one read time-out of the 0.1 s mark.
        if (now - batchStart >= kBatchSeconds || batch.size() >= kMaximumBatch) {
            handOver();
            batchStart = now;
        }
    }
    handOver();
    const kvn::pcap::CaptureStatistics statistics = capture->statistics();
    KVN_LOG("Capture ended: {} packets, {} bytes, {} bytes attributed, {} dropped, {} malformed", statistics.packets,
        statistics.bytes, statistics.attributedBytes, statistics.drops, statistics.malformed);
    {
        // Cleared before the capture is destroyed, so stop can no longer reach it.
        std::lock_guard lock(liveMutex_);
        live_ = nullptr;
        finalStatistics_ = statistics;
    }
    capture.reset();
    openCaptures_.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------------
// The collector

const std::shared_ptr<PacketStatCollector>& PacketStatCollector::sharedPacketCollector()
{
    // Kept until exit: its capture thread may still be closing when the process ends.
    static const auto* shared = new std::shared_ptr<PacketStatCollector>(create());
    return *shared;
}

std::shared_ptr<PacketStatCollector> PacketStatCollector::create()
{
    // The constructor is private, so every collector is owned by a shared_ptr, as weak_from_this
    // in updateCollectors requires.
    return std::shared_ptr<PacketStatCollector>(new PacketStatCollector);
}

PacketStatCollector::PacketStatCollector()
{
    observer_ = kvn::NotificationCenter::defaultCenter().addObserver(kNetworkSetupChanged, nullptr,
        [](const kvn::Notification&) {});
}

PacketStatCollector::~PacketStatCollector()
{
    kvn::NotificationCenter::defaultCenter().removeObserver(observer_);
    // Loops are only stopped here. Each item joins its thread in its own destructor, once the last
    // reference goes.
    if (packetItem_) packetItem_->stop();
    for (auto& [name, item] : collectors_) item->stop();
}

void PacketStatCollector::startCaputure()
{
    enabled_ = true;
    updateCollectors();
}

// The join blocks the main queue until the old loop ends, normally within one read time-out of the
// stop it got at the previous update.
void PacketStatCollector::updateCollectors()
{
    // The capture replaced before this one has had a whole start to close.
    if (replaced_) replaced_->join();
    replaced_.reset();
    // The new capture opens before the running one stops, so that where the kernel counts, the
    // programs and the sockets' owners carry over instead of being loaded afresh.
    auto item = std::make_shared<PacketStatCollectorItem>(weak_from_this());
    if (captureSource_) {
        std::unique_ptr<kvn::pcap::Capture> capture = captureSource_();
        // If the source answers null, the new item has no loop, yet it still replaces the running
        // one below.
        if (capture) item->startCaputure(std::move(capture));
    } else {
        item->startCaputure();
    }
    if (packetItem_) {
        packetItem_->stop();
        // Kept rather than destroyed, so its destructor's join does not block this call.
        replaced_ = std::move(packetItem_);
    }
    packetItem_ = std::move(item);
}

void PacketStatCollector::stopCapture()
{
    if (packetItem_) packetItem_->stop();
    enabled_ = false;
    for (auto& [name, item] : collectors_) item->stop();
    // Items no longer referenced elsewhere are destroyed here and join their just-stopped loops.
    // packetItem_ is only stopped and stays in place.
    collectors_.clear();
}

void PacketStatCollector::append(const std::vector<mainconnectionstorage>& records)
{
    for (const mainconnectionstorage& record : records) {
        // A refused record is dropped and counted in the store's overflow, but only the first
        // refusal is logged.
        if (pstorage_.append(record) || overflowLogged_) continue;
        overflowLogged_ = true;
        KVN_LOG("The packet store is full at {} records; further packets are dropped until it is drained",
            pstorage_.capacity);
    }
}

void PacketStatCollector::process()
{
    process(*ProcessStatCollector::sharedProcesses());
}

void PacketStatCollector::process(ProcessStatCollector& processes)
{
    processes.clearBandwidth();
    // count is reset before the walk, so batches appended later fill again from slot 0. Bandwidth
    // is recomputed by updatePCapBandwidth after every record is added.
    pstorage_.count = 0;
    const double now = kvn::currentTime();
    for (mainconnectionstorage& record : pstorage_.records) {
        if (record.empty) break;
        record.empty = 1;
        ProcessStatCollectorItem* item = processes.processForPid(record.pid);
        // Records of pids without an item are consumed and dropped.
        if (!item) continue;
        // The bytes of a process that has gone are dropped, never handed to a later one of its pid.
        if (record.startTime != 0 && item->startTime != record.startTime) continue;
        // A process new since the previous drain made its traffic within that drain's interval,
        // which its rate is taken over; without one it would have no interval and read 0.
        if (item->lastUpdateNetwork == 0 && lastDrain_ > 0) item->lastUpdateNetwork = lastDrain_;
        // Only incoming 1 counts as download; any other value counts as upload.
        if (record.incoming == 1) {
            item->networkDownload += record.bytes;
            item->networkDownloadTime = now;
        } else {
            item->networkUpload += record.bytes;
            item->networkUploadTime = now;
        }
    }
    processes.updatePCapBandwidth();
    // On the monotonic clock; the next drain gives processes that are new by then this point as
    // the start of their interval.
    lastDrain_ = kvn::dispatch::monotonicNow();
}

void PacketStatCollector::clear()
{
    // The packet store keeps its running totals; in the pid cache they are zeroed too.
    pstorage_.clear(false);
    pidcache_.clear(true);
}

}  // namespace kvn
