/*
 * Reads packets or per-owner sums from one of three sources: kernel sums via KernelOwners, a
 * libpcap handle on a live device or a recorded file, or bytes handed to feed() with no handle.
 * With the packet-tap option on, a cooked packet goes through handle, emit and settle into ready_,
 * waiting first in pending_ while its owner is still unknown. next() and nextSummary hand one
 * ready item per call through handReady. Frames are recycled through spare_ to avoid allocation.
 * The required order is create, options, activate, then next() from one thread; breakLoop sets
 * broken_ and writes the eventfd so a blocked poll returns.
 */
#include "Platform/Capture/Capture.h"

#include "Platform/Logging/Log.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kvn::pcap {

namespace {

// Packets that wait for their owner: at most this many, then the oldest goes unattributed.
constexpr std::size_t kMaximumPending = 4096;
// Upper bound on frames kept for reuse; surplus frames are freed when replaced.
constexpr std::size_t kMaximumSpare = 256;
constexpr int kLinkTypePacketTap = 258;  // recorded packet-tap files

// Example: tv_sec 10 and tv_usec 500000 give 10.5.
double secondsOf(const timeval& time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

}  // namespace

double coarseNow()
{
    timespec time;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

std::unique_ptr<Capture> Capture::create(std::string_view device, std::string* error)
{
    // "all" tries the kernel counters first and falls through to libpcap's "any" device when they
    // cannot be had; `why` is only logged.
    if (device == "all") {
        std::string why;
        if (std::shared_ptr<KernelOwners> owners = KernelOwners::acquire(why)) {
            std::unique_ptr<Capture> capture(new Capture);
            capture->kernel_ = std::move(owners);
            capture->device_ = std::string(device);
            capture->wantTap_ = true;
            // Made here because activate() returns early for a kernel capture, yet breakLoop and
            // nextSummary's poll still need this descriptor.
            capture->wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (capture->wakeup_ < 0) {
                if (error) *error = std::strerror(errno);
                return nullptr;
            }
            KVN_LOG("Capture: every packet's owner counted by the kernel");
            return capture;
        }
        KVN_LOG("Capture: packets of every interface, owners from the socket tables ({})", why);
    }
    std::string name(device == "all" ? "any" : device);
    char text[PCAP_ERRBUF_SIZE] = {};
    ::pcap* handle = nullptr;
    // A path of a recorded file reads that file.
    if (!name.empty() && name.front() == '/') handle = ::pcap_open_offline(name.c_str(), text);
    else handle = ::pcap_create(name.c_str(), text);
    if (!handle) {
        if (error) *error = text;
        return nullptr;
    }
    std::unique_ptr<Capture> capture(new Capture);
    capture->handle_ = handle;
    capture->device_ = std::string(device);
    // A recorded file needs no activation; its link type is known at once and is treated as the
    // cooked type.
    if (!name.empty() && name.front() == '/') {
        capture->offline_ = true;
        capture->activated_ = true;
        capture->cookedLinkType_ = ::pcap_datalink(handle);
    }
    return capture;
}

// With no handle, next() only drains what feed() queued and then answers kReadError.
std::unique_ptr<Capture> Capture::forPackets(int cookedLinkType, std::string procRoot)
{
    std::unique_ptr<Capture> capture(new Capture);
    capture->cookedLinkType_ = cookedLinkType;
    capture->wantTap_ = true;
    capture->activated_ = true;
    capture->procRoot_ = std::move(procRoot);
    // Recorded packets wait for their owners as long as a walk takes.
    capture->attribution_ = std::make_unique<SocketAttribution>(capture->procRoot_, 5.0);
    return capture;
}

Capture::~Capture()
{
    if (handle_) ::pcap_close(handle_);
    if (wakeup_ >= 0) ::close(wakeup_);
}

int Capture::setTimeout(int milliseconds)
{
    timeout_ = milliseconds;
    // For a kernel capture the timeout only sets the summary interval in nextSummary; nothing is
    // passed to libpcap.
    if (kernel_) return activated_ ? -1 : 0;
    return handle_ && !activated_ ? ::pcap_set_timeout(handle_, milliseconds) : -1;
}

int Capture::setSnaplen(int bytes)
{
    return handle_ && !activated_ ? ::pcap_set_snaplen(handle_, bytes) : -1;
}

int Capture::setBufferSize(int bytes)
{
    return handle_ && !activated_ ? ::pcap_set_buffer_size(handle_, bytes) : -1;
}

int Capture::setWantPacketTap(int on)
{
    // A recorded file is already activated but may still switch the tap on; a file that is already
    // packet-tap (258) keeps the tap off, as it needs no further framing.
    if (activated_ && handle_) {
        // A recorded file: the option turns its cooked packets into tap packets.
        wantTap_ = on != 0 && cookedLinkType_ != kLinkTypePacketTap;
        if (wantTap_ && !attribution_) attribution_ = std::make_unique<SocketAttribution>(procRoot_);
        return 0;
    }
    if (activated_) return -1;
    wantTap_ = on != 0;
    return 0;
}

int Capture::activate()
{
    if (kernel_) {
        activated_ = true;
        return 0;
    }
    if (!handle_) return -1;
    if (activated_) return 0;
    // Positive statuses are libpcap warnings and still activate; only negative ones fail.
    int status = ::pcap_activate(handle_);
    if (status < 0) {
        error_ = ::pcap_geterr(handle_);
        if (error_.empty()) error_ = ::pcap_statustostr(status);
        return status;
    }
    activated_ = true;
    // The reader waits itself, so that a quiet capture still times out and a stop wakes it.
    char text[PCAP_ERRBUF_SIZE] = {};
    selectable_ = ::pcap_get_selectable_fd(handle_);
    wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Non-blocking mode lets next() do its own poll on both the capture and the eventfd; libpcap's
    // blocking read could not be woken by breakLoop.
    if (selectable_ < 0 || wakeup_ < 0 || ::pcap_setnonblock(handle_, 1, text) < 0) {
        error_ = text[0] ? text : "no descriptor to wait on";
        return -1;
    }
    // Runs before cookedLinkType_ is read, so the result reflects whether SLL2 was accepted.
    if (device_ == "all") ::pcap_set_datalink(handle_, kLinkTypeLinuxSLL2);  // where refused, SLL stays
    cookedLinkType_ = ::pcap_datalink(handle_);
    // An accept-all filter of the snap length, so that the kernel cuts each packet before it takes
    // room in the ring: without one a 64-KiB segment fills its slot whole.
    bpf_program program{};
    if (::pcap_compile(handle_, &program, "", 1, PCAP_NETMASK_UNKNOWN) == 0) {
        ::pcap_setfilter(handle_, &program);
        ::pcap_freecode(&program);
    }
    if (wantTap_) {
        // Only the two cooked link types can be re-framed; any other type keeps the tap off and
        // hands frames unchanged.
        if (cookedLinkType_ != kLinkTypeLinuxSLL2 && cookedLinkType_ != kLinkTypeLinuxSLL) wantTap_ = false;
        else attribution_ = std::make_unique<SocketAttribution>(procRoot_);
    }
    return 0;
}

int Capture::linkType() const
{
    return wantTap_ ? kLinkTypeEthernet : cookedLinkType_;
}

void Capture::breakLoop()
{
    // The flag is set before the write, so a reader woken by the eventfd always sees broken_ set.
    broken_.store(true);
    if (wakeup_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeup_, &one, sizeof one);
    }
}

CaptureStatistics Capture::statistics()
{
    if (handle_ && activated_ && !offline_) {
        pcap_stat stat{};
        // Only the drop count is taken from libpcap; the other statistics are counted here as
        // packets are handed out.
        if (::pcap_stats(handle_, &stat) == 0) statistics_.drops = stat.ps_drop;
    }
    return statistics_;
}

bool Capture::handReady(PacketHeader& header, const std::uint8_t*& data)
{
    if (ready_.empty()) return false;
    // The frame handed out by the previous call is recycled here, which is why data only lives
    // until the next call; frames that never allocated are not kept.
    if (current_.frame.capacity() && spare_.size() < kMaximumSpare) spare_.push_back(std::move(current_));
    current_ = std::move(ready_.front());
    ready_.pop_front();
    header = current_.header;
    data = current_.frame.data();
    return true;
}

int Capture::nextSummary(PacketHeader& header, const std::uint8_t*& data)
{
    // Example: a timeout of 0 drains every 0.2 s, and one of 500 ms drains every 0.5 s.
    const double interval = (timeout_ > 0 ? timeout_ : 200) / 1000.0;
    bool waited = false;
    for (;;) {
        if (handReady(header, data)) return 1;
        if (broken_.load()) return kReadBroken;
        const double now = coarseNow();
        if (now >= nextDrain_) {
            nextDrain_ = now + interval;
            queueSummaries();
            if (!ready_.empty()) continue;
        }
        // Each call polls at most once, so a quiet capture returns 0 after about one interval.
        if (waited) return 0;
        pollfd wakeup{wakeup_, POLLIN, 0};
        // Example: 0.1234 s to the next drain polls for ceil(123.4) = 124 ms, and never less than
        // 1 ms so it cannot spin.
        const int ready = ::poll(&wakeup, 1, std::max(1, int(std::ceil((nextDrain_ - now) * 1000))));
        if (ready < 0 && errno != EINTR) return kReadError;
        if (wakeup.revents) return kReadBroken;
        waited = true;
    }
}

void Capture::queueSummaries()
{
    totals_.clear();
    // On failure error_ is set and nothing is queued; the caller sees a timeout, and the next
    // interval tries again.
    if (!kernel_->drain(totals_)) {
        error_ = "the kernel's sums cannot be read";
        return;
    }
    timespec wall;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const double timestamp = double(wall.tv_sec) + double(wall.tv_nsec) / 1e9;
    // Each summary's wire length must fit its 32-bit field, with the header.
    constexpr std::uint64_t kMostPerSummary = std::uint64_t(1) << 30;
    for (const OwnerTotals& totals : totals_) {
        for (int direction = 0; direction < 2; ++direction) {
            std::uint64_t bytes = totals.bytes[direction];
            // Packets with zero bytes still produce one summary of length 64, because the do-while
            // runs once.
            if (!bytes && !totals.packets[direction]) continue;
            statistics_.packets += totals.packets[direction];
            statistics_.bytes += bytes;
            if (totals.pid >= 0) statistics_.attributedBytes += bytes;
            PacketTapHeader tap;
            tap.linkType = kLinkTypeSummary;
            tap.flags = direction == 0 ? kTapOutbound : kTapInbound;
            tap.pid = totals.pid < 0 ? -1 : totals.pid;
            do {
                const std::uint64_t part = std::min(bytes, kMostPerSummary);
                Ready summary;
                if (!spare_.empty()) {
                    summary.frame = std::move(spare_.back().frame);
                    spare_.pop_back();
                }
                summary.frame.resize(sizeof tap);
                std::memcpy(summary.frame.data(), &tap, sizeof tap);
                summary.header.timestamp = timestamp;
                summary.header.captured = sizeof tap;
                summary.header.length = static_cast<std::uint32_t>(sizeof tap + part);
                ready_.push_back(std::move(summary));
                bytes -= part;
            } while (bytes);
        }
    }
}

int Capture::next(PacketHeader& header, const std::uint8_t*& data)
{
    if (kernel_) return nextSummary(header, data);
    bool waited = false;
    for (;;) {
        if (handReady(header, data)) return 1;
        if (broken_.load()) return kReadBroken;
        if (!handle_) {
            releasePending();
            if (!ready_.empty()) continue;
            return kReadError;  // a packet source without a capture ends when it is drained
        }
        // Pending packets are retried when maintain() reports true; otherwise, while packets wait
        // and mayRefresh allows, a refresh is forced and they are retried.
        if (attribution_) {
            const double time = coarseNow();
            if (attribution_->maintain(time)) releasePending();
            else if (!pending_.empty() && attribution_->mayRefresh(time)) {
                attribution_->refresh(time);
                releasePending();
            }
            if (!ready_.empty()) continue;
        }
        pcap_pkthdr* raw = nullptr;
        const u_char* bytes = nullptr;
        // 1 means a packet, 0 means none available yet in non-blocking mode, and a negative value
        // means an error, a break, or the end of a recorded file.
        int status = ::pcap_next_ex(handle_, &raw, &bytes);
        if (status == 1) {
            PacketHeader read{secondsOf(raw->ts), raw->caplen, raw->len};
            if (!wantTap_) {
                header = read;
                // Points into libpcap's buffer, which stays valid until the next pcap_next_ex.
                data = bytes;
                return 1;
            }
            handle(read, bytes);
            continue;
        }
        if (status == 0) {
            if (waited || selectable_ < 0) return 0;
            pollfd fds[2] = {{selectable_, POLLIN, 0}, {wakeup_, POLLIN, 0}};
            // A timeout of 0 waits without limit until a packet arrives or breakLoop writes.
            const int ready = ::poll(fds, 2, timeout_ > 0 ? timeout_ : -1);
            if (ready < 0 && errno != EINTR) return kReadError;
            if (fds[1].revents) return kReadBroken;
            if (fds[0].revents & (POLLERR | POLLNVAL)) return kReadError;
            waited = true;
            continue;
        }
        // A recorded file's end also reports PCAP_ERROR_BREAK, so only a live capture treats it as
        // broken.
        if (status == PCAP_ERROR_BREAK && !offline_) return kReadBroken;
        if (status == PCAP_ERROR) error_ = ::pcap_geterr(handle_);
        // The end of the capture (or of a recorded file): what still waits is handed first.
        releasePending();
        if (!ready_.empty()) continue;
        return kReadError;
    }
}

void Capture::feed(const PacketHeader& header, const std::uint8_t* data)
{
    handle(header, data);
}

void Capture::handle(const PacketHeader& header, const std::uint8_t* data)
{
    CookedPacket cooked;
    // The length check keeps the subtraction below from wrapping.
    if (!parseCooked(data, header.captured, cookedLinkType_, cooked) || header.length < cooked.headerLength) {
        ++statistics_.malformed;
        return;
    }
    const std::uint8_t* network = data + cooked.headerLength;
    // Example: a 74-byte capture behind a 20-byte cooked header leaves 54 network bytes.
    const std::size_t captured = header.captured - cooked.headerLength;
    PacketHeader rest = header;
    rest.captured = static_cast<std::uint32_t>(captured);
    rest.length = static_cast<std::uint32_t>(header.length - cooked.headerLength);

    Flow flow;
    NetworkParse parse = parseNetwork(network, captured, cooked.protocol, flow);
    if (parse == NetworkParse::Malformed) {
        ++statistics_.malformed;
        return;
    }
    const Flow* known = parse == NetworkParse::Flow ? &flow : nullptr;
    // The kernel shows a loopback packet once, so it is emitted for both ends, each with its own
    // local side.
    if (cooked.hardwareType == kHardwareTypeLoopback) {
        emit(rest, cooked, network, captured, kTapOutbound, known, true);
        emit(rest, cooked, network, captured, kTapInbound, known, false);
    } else if (cooked.packetType == kPacketOutgoing) {
        emit(rest, cooked, network, captured, kTapOutbound, known, true);
    } else {
        emit(rest, cooked, network, captured, kTapInbound, known, false);
    }
}

void Capture::emit(const PacketHeader& header, const CookedPacket& cooked, const std::uint8_t* network,
    std::size_t captured, std::uint32_t flags, const Flow* flow, bool localIsSource)
{
    Pending packet;
    packet.header = header;
    packet.flags = flags;
    if (!spare_.empty()) {
        packet.frame = std::move(spare_.back().frame);
        spare_.pop_back();
    }
    // Zero hardware addresses, then the cooked header's protocol.
    const std::uint8_t ethernet[kEthernetHeader] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        static_cast<std::uint8_t>(cooked.protocol >> 8), static_cast<std::uint8_t>(cooked.protocol)};
    // The tap header's room is zeroed here and written in settle, once the owner is known.
    packet.frame.assign(sizeof(PacketTapHeader), 0);
    packet.frame.insert(packet.frame.end(), ethernet, ethernet + kEthernetHeader);
    packet.frame.insert(packet.frame.end(), network, network + captured);

    Attribution owner;
    // A ping socket's echo is its own at one end only; the other end is the kernel's.
    if (flow && flow->echo != EchoSide::None && (flow->echo == EchoSide::Source) != localIsSource) flow = nullptr;
    if (flow && attribution_) {
        FlowKey& key = packet.key;
        key.protocol = flow->protocol;
        key.local = localIsSource ? flow->source : flow->destination;
        key.remote = localIsSource ? flow->destination : flow->source;
        key.localPort = localIsSource ? flow->sourcePort : flow->destinationPort;
        key.remotePort = localIsSource ? flow->destinationPort : flow->sourcePort;
        owner = attribution_->ownerFor(key, coarseNow(), true, (flow->tcpFlags & kTcpSyn) != 0);
        if (owner.pid == SocketAttribution::kWait) {
            // When the queue is full, the oldest packet is settled with an empty Attribution so
            // that order is kept and memory stays bounded.
            if (pending_.size() >= kMaximumPending) {
                settle(pending_.front(), Attribution{});
                pending_.pop_front();
            }
            pending_.push_back(std::move(packet));
            return;
        }
    }
    settle(packet, owner);
}

void Capture::settle(Pending& packet, const Attribution& owner)
{
    PacketTapHeader tap;
    tap.flags = packet.flags;
    tap.pid = owner.pid < 0 ? -1 : owner.pid;
    // A start time is only meaningful next to a known pid; otherwise both stay at their unknown
    // values.
    tap.startTime = owner.pid < 0 ? 0 : owner.startTime;
    std::memcpy(packet.frame.data(), &tap, sizeof tap);
    // Example: 54 captured network bytes become 54 + 64 + 14 = 132 bytes handed out.
    const std::uint32_t framing = sizeof(PacketTapHeader) + kEthernetHeader;
    ++statistics_.packets;
    // Statistics count each packet once when it is settled, using the network-onward length from
    // handle.
    statistics_.bytes += packet.header.length;
    if (owner.pid >= 0) statistics_.attributedBytes += packet.header.length;
    Ready ready;
    ready.header = packet.header;
    ready.header.captured += framing;
    ready.header.length += framing;
    ready.frame = std::move(packet.frame);
    ready_.push_back(std::move(ready));
}

void Capture::releasePending()
{
    const double time = coarseNow();
    while (!pending_.empty()) {
        Pending& packet = pending_.front();
        // Every packet waiting is settled here with whatever this lookup answers; none goes back
        // to waiting.
        const Attribution owner = attribution_ ? attribution_->ownerFor(packet.key, time, false) : Attribution{};
        settle(packet, owner);
        pending_.pop_front();
    }
}

}  // namespace kvn::pcap
