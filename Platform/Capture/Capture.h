// Packet capture in the shape the collectors are written against: create a capture on a device,
// set its options, activate it, read the next packet, close it.
//
// The device "all" captures every interface (libpcap's "any" device, cooked headers). With the
// packet-tap option on, each packet comes behind a packet-tap header that names the owning process
// and the direction, and its frame is presented as Ethernet: a 14-byte header (zero addresses, the
// cooked header's protocol) and the captured network bytes. Sent cooked packets are outbound, all
// others inbound; a loopback packet, which the kernel shows once, is handed twice: outbound for the
// sending socket and inbound for the receiving one.
//
// Where the kernel can count for us (KernelOwners: root, kernel type information, cgroup v2), the
// device "all" reads no packets at all: the kernel adds each packet that passes a socket of this
// machine to the sums of the socket's owning process, and every read interval the capture hands one
// summary per owner and direction: a packet-tap header with the owner and the direction, no frame,
// and as wire length the bytes of all the packets it stands for (IPv4 total lengths, IPv6 payload
// lengths). Otherwise it captures libpcap's "any" device and finds owners in the kernel's socket
// tables (SocketAttribution); traffic of other network namespaces then stays unattributed (pid -1).
// Which of the two runs is logged when the capture is created.
//
// Any other device name opens that interface alone, its frames as the interface delivers them.
//
// One thread reads a capture; `breakLoop` may be called from any thread and wakes a waiting read.
#pragma once

#include "Platform/Capture/KernelOwners.h"
#include "Platform/Capture/PacketParsing.h"
#include "Platform/Capture/SocketAttribution.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pcap;

namespace kvn::pcap {

constexpr int kLinkTypeEthernet = 1;
constexpr int kLinkTypeSummary = 0x10000;  // behind the tap header: no frame, the wire length is a sum
constexpr std::uint32_t kTapInbound = 1;
constexpr std::uint32_t kTapOutbound = 2;
constexpr int kReadError = -1;
constexpr int kReadBroken = -2;  // breakLoop was called

// The packet-tap header, in host byte order.
struct PacketTapHeader {
    std::uint32_t length = sizeof(PacketTapHeader);  // of this header: the frame follows it
    std::uint32_t typeNext = 1;                      // 0: no packet data follows
    std::uint32_t linkType = kLinkTypeEthernet;       // of the frame that follows
    char interfaceName[24] = {};
    std::uint32_t flags = 0;                          // kTapInbound, kTapOutbound
    std::uint32_t protocolFamily = 0;
    std::uint32_t framePreLength = 0;
    std::uint32_t framePostLength = 0;
    std::int32_t pid = -1;                            // the owning process, -1 when unknown
    std::uint64_t startTime = 0;  // with the pid it names the process (clock ticks after boot); 0 unknown
};
static_assert(sizeof(PacketTapHeader) == 64);
static_assert(offsetof(PacketTapHeader, length) == 0 && offsetof(PacketTapHeader, typeNext) == 4 &&
    offsetof(PacketTapHeader, linkType) == 8 && offsetof(PacketTapHeader, flags) == 36 &&
    offsetof(PacketTapHeader, pid) == 52 && offsetof(PacketTapHeader, startTime) == 56);

// Monotonic seconds from the coarse clock: cheap enough to read once a packet.
double coarseNow();

constexpr std::size_t kEthernetHeader = 14;

struct PacketHeader {
    double timestamp = 0;       // seconds since 1970
    std::uint32_t captured = 0;  // bytes present at the data pointer
    std::uint32_t length = 0;    // bytes the packet had on the wire, in the same framing
};

struct CaptureStatistics {
    std::uint64_t packets = 0;         // handed to the reader (a loopback packet counts twice), or counted by the kernel
    std::uint64_t bytes = 0;           // their wire lengths, network header onwards
    std::uint64_t attributedBytes = 0; // of those, bytes with a known owner
    std::uint64_t malformed = 0;       // dropped: too short for their headers
    std::uint64_t drops = 0;           // the kernel's count of packets the ring had no room for
};

class Capture {
public:
    // A capture on `device`; nullptr with `error` set when it cannot be created.
    static std::unique_ptr<Capture> create(std::string_view device, std::string* error = nullptr);
    // Whether the kernel counts for this capture (no packets are read).
    bool countedByKernel() const { return kernel_ != nullptr; }
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Options, before activation; each answers 0, or a negative value once activated.
    int setTimeout(int milliseconds);
    int setSnaplen(int bytes);
    int setWantPacketTap(int on);
    int setBufferSize(int bytes);
    // 0 when the capture runs; a negative value with error() set when it does not.
    int activate();
    const std::string& error() const { return error_; }
    // The link type of what next() hands: Ethernet behind the packet-tap header, else the device's.
    int linkType() const;

    // The next packet: 1 with `header` and `data` set, 0 on a time-out, kReadError, or kReadBroken.
    // The data stays valid until the next call.
    int next(PacketHeader& header, const std::uint8_t*& data);
    void breakLoop();
    CaptureStatistics statistics();

    // The same framing from a recorded packet, without a live capture (tests, fixtures).
    static std::unique_ptr<Capture> forPackets(int cookedLinkType, std::string procRoot = "/proc");
    void feed(const PacketHeader& header, const std::uint8_t* data);

private:
    Capture() = default;
    struct Pending {
        PacketHeader header;
        FlowKey key;
        std::uint32_t flags = 0;
        std::vector<std::uint8_t> frame;
    };
    struct Ready {
        PacketHeader header;
        std::vector<std::uint8_t> frame;
    };

    // Turns one cooked packet into tap packets on the ready queue.
    void handle(const PacketHeader& header, const std::uint8_t* data);
    void emit(const PacketHeader& header, const CookedPacket& cooked, const std::uint8_t* network, std::size_t captured,
        std::uint32_t flags, const Flow* flow, bool localIsSource);
    void settle(Pending& pending, const Attribution& owner);
    void releasePending();
    int nextSummary(PacketHeader& header, const std::uint8_t*& data);
    void queueSummaries();
    bool handReady(PacketHeader& header, const std::uint8_t*& data);

    ::pcap* handle_ = nullptr;
    std::string device_;
    std::string error_;
    bool wantTap_ = false;
    bool activated_ = false;
    bool offline_ = false;  // a recorded file
    int timeout_ = 0;
    int selectable_ = -1;
    int wakeup_ = -1;  // written by breakLoop
    int cookedLinkType_ = 0;
    std::unique_ptr<SocketAttribution> attribution_;
    std::shared_ptr<KernelOwners> kernel_;
    std::vector<OwnerTotals> totals_;
    double nextDrain_ = 0;
    std::string procRoot_ = "/proc";
    std::deque<Ready> ready_;
    std::deque<Pending> pending_;
    std::vector<Ready> spare_;  // frames reused, so steady traffic allocates nothing
    Ready current_;
    CaptureStatistics statistics_;
    std::atomic<bool> broken_{false};
};

}  // namespace kvn::pcap
