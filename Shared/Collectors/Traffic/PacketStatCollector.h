// Per-process traffic from packet capture. The packet collector owns one capture of every interface
// with the packet-tap header (the owning process and the direction of each packet) and a flat store
// of packet records; every process pass that serves network lists drains the store into the
// process items, which turn the sums into rates.
//
// A capture item reads on a thread of its own. It sums each read batch (at most 100 ms of packets)
// into one record per process and direction and hands the batch to the main queue, where the store
// grows in steps of 1000 records up to a cap. Starting a capture replaces the running one; at most
// two captures are open at once (the one being replaced closes within its current read).
#pragma once

#include "Platform/Capture/Capture.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvn {

class ProcessStatCollector;

// One packet record.
struct mainconnectionstorage {
    std::int32_t empty = 1;  // 1: the slot holds no packet, and ends the filled part
    std::int32_t pid = 0;
    double spare = 0;
    std::int32_t incoming = 0;  // 1 received, 0 sent
    double bytes = 0;
    double uploadBytes = 0;    // running totals, read by the process collector's cache path
    double downloadBytes = 0;
    std::uint32_t localAddress = 0;  // IPv4, network order
    std::uint32_t foreignAddress = 0;
    std::int32_t localPort = 0;
    std::int32_t foreignPort = 0;
    // With the pid it names the process (clock ticks after boot); 0 where the capture does not say.
    // A record whose pid now belongs to a process of another start time is dropped at the drain.
    std::uint64_t startTime = 0;
};

// A flat store of records, reused from its first record after each drain; it grows by 1000 records
// when full and never shrinks, up to kMaximumCapacity, past which appends are dropped and counted.
struct PacketRecordStore {
    static constexpr std::int32_t kGrowth = 1000;
    static constexpr std::int32_t kMaximumCapacity = 1000 * kGrowth;

    PacketRecordStore();
    // False when the store is at its cap (the record is dropped).
    bool append(const mainconnectionstorage& record);
    // Marks the filled records empty; `totals` also zeroes the running totals.
    void clear(bool totals);

    std::int32_t count = 0;
    std::int32_t capacity = 0;
    std::vector<mainconnectionstorage> records;
    std::uint64_t overflow = 0;
};

// What a packet counts for: its process, its direction and its bytes.
struct PacketNumbers {
    std::int32_t pid = 0;
    std::uint64_t startTime = 0;
    std::int32_t incoming = 1;
    double bytes = 0;
};

// The numbers of one packet-tap packet; nullopt when no packet data follows its header or the
// header does not fit in the captured bytes.
std::optional<PacketNumbers> packetNumbers(const kvn::pcap::PacketHeader& header, const std::uint8_t* data);

// The addresses of one interface: the first IPv4 address, the last IPv6 address outside the
// link-local and site-local ranges; answers 2 when an IPv4 address was found plus 4 for IPv6.
int get_addrs_ioctl(const char* name, std::uint8_t ipv4[4], std::uint8_t ipv6[16]);
bool ip_addr_match(const std::uint8_t* a, const std::uint8_t* b);
bool ip6_addr_match(const std::uint8_t* a, const std::uint8_t* b);
bool mac_addr_match(const std::uint8_t* a, const std::uint8_t* b);

// What a per-interface capture compares frames with.
struct InterfaceIdentity {
    std::array<std::uint8_t, 6> mac{};
    bool hasMac = false;  // a hardware-address text that does not parse matches nothing
    std::array<std::uint8_t, 4> ipv4{};
    std::array<std::uint8_t, 16> ipv6{};
    int found = 0;  // as get_addrs_ioctl answers

    // "aa:bb:cc:dd:ee:ff", in either case.
    void setHardwareAddress(std::string_view text);
};

// One Ethernet frame of an interface as a record: received or sent, its IP length and its ports
// as seen from this machine; nullopt when the frame is too short for the headers it names.
std::optional<mainconnectionstorage> interfaceRecord(
    const std::uint8_t* frame, std::size_t captured, const InterfaceIdentity& identity);

class PacketStatCollector;

class PacketStatCollectorItem : public std::enable_shared_from_this<PacketStatCollectorItem> {
public:
    // How often a read loop hands its sums to the main queue.
    static constexpr double kBatchSeconds = 0.1;
    static constexpr int kTimeoutMilliseconds = 200;
    static constexpr int kSnapLength = 256;
    static constexpr int kBufferBytes = 8 << 20;

    explicit PacketStatCollectorItem(std::weak_ptr<PacketStatCollector> collector);
    ~PacketStatCollectorItem();
    PacketStatCollectorItem(const PacketStatCollectorItem&) = delete;
    PacketStatCollectorItem& operator=(const PacketStatCollectorItem&) = delete;

    // Opens the capture of every interface and starts its read loop: 0, or -1 when the capture
    // cannot be created.
    int startCaputure();
    // Starts the read loop on a capture made elsewhere (a recorded file).
    int startCaputure(std::unique_ptr<kvn::pcap::Capture> capture);
    // Captures the Ethernet frames of one interface (its BSD name and hardware address text): 0, or
    // -1 when it cannot be opened or is not Ethernet.
    int startCaputureWithInterface(const std::string& bsd, const std::string& mac);
    int startCaputureWithInterface(std::unique_ptr<kvn::pcap::Capture> capture, const InterfaceIdentity& identity);
    // The loop ends at its next packet or time-out; a waiting read is woken.
    void stop();
    // Waits until the loop has closed its capture.
    void join();
    void processPackets() {}

    bool exists() const { return exists_; }
    void setExists(bool value) { exists_ = value; }
    bool finished() const { return finished_.load(); }
    void setFinished(bool value) { finished_.store(value); }

    // The figures of the capture when its loop ended (zero before).
    kvn::pcap::CaptureStatistics finalStatistics() const
    {
        std::lock_guard lock(liveMutex_);
        return finalStatistics_;
    }

    // Captures open in this process right now.
    static int openCaptures() { return openCaptures_.load(); }

private:
    using Frame = std::function<void(const kvn::pcap::PacketHeader&, const std::uint8_t*, std::vector<mainconnectionstorage>&)>;
    int startLoop(std::unique_ptr<kvn::pcap::Capture> capture, Frame frame);
    void readLoop(std::unique_ptr<kvn::pcap::Capture> capture, const Frame& frame);

    std::weak_ptr<PacketStatCollector> collector_;
    bool exists_ = false;
    std::atomic<bool> finished_{false};
    std::thread thread_;
    mutable std::mutex liveMutex_;
    kvn::pcap::CaptureStatistics finalStatistics_;
    kvn::pcap::Capture* live_ = nullptr;  // the capture the loop reads, for stop
    static std::atomic<int> openCaptures_;
};

class PacketStatCollector : public std::enable_shared_from_this<PacketStatCollector> {
public:
    static const std::shared_ptr<PacketStatCollector>& sharedPacketCollector();
    static std::shared_ptr<PacketStatCollector> create();
    ~PacketStatCollector();
    PacketStatCollector(const PacketStatCollector&) = delete;
    PacketStatCollector& operator=(const PacketStatCollector&) = delete;

    // Main queue.
    void startCaputure();
    void updateCollectors();
    void stopCapture();
    // Drains the store into the shared process collector, or into `processes`.
    void process();
    void process(ProcessStatCollector& processes);
    void clear();
    void networkSetupChanged() {}
    // A read loop's batch (main queue).
    void append(const std::vector<mainconnectionstorage>& records);

    PacketRecordStore& pstorage() { return pstorage_; }
    const PacketRecordStore& pidcache() const { return pidcache_; }
    bool enabled() const { return enabled_; }
    void setEnabled(bool value) { enabled_ = value; }
    const std::map<std::string, std::shared_ptr<PacketStatCollectorItem>>& collectors() const { return collectors_; }
    const std::shared_ptr<PacketStatCollectorItem>& packetItem() const { return packetItem_; }
    double lastPacket() const { return lastPacket_; }
    void setLastPacket(double value) { lastPacket_ = value; }

    // Where new captures come from: by default the capture of every interface.
    using CaptureSource = std::function<std::unique_ptr<kvn::pcap::Capture>()>;
    void setCaptureSource(CaptureSource source) { captureSource_ = std::move(source); }

private:
    PacketStatCollector();

    PacketRecordStore pidcache_;
    PacketRecordStore pstorage_;
    bool enabled_ = false;
    std::map<std::string, std::shared_ptr<PacketStatCollectorItem>> collectors_;
    std::shared_ptr<PacketStatCollectorItem> packetItem_;
    std::shared_ptr<PacketStatCollectorItem> replaced_;  // the previous capture, closing
    double lastPacket_ = 0;
    double lastDrain_ = 0;  // monotonic
    bool overflowLogged_ = false;
    std::uint64_t observer_ = 0;
    CaptureSource captureSource_;
};

}  // namespace kvn
