/*
 * Talks to the kernel's network-statistics control socket and keeps a fixed table of its sources
 * built from the replies. `start` opens the socket, sends one subscribe request per provider and
 * starts a reader thread; the thread parses raw replies with `parseReply` and hands them in
 * batches to the main queue. There `applyReply` fills, describes, counts or frees table slots,
 * found by reference through `slotOfReference_`. `updateStats` then turns each slot's byte totals
 * into rates, asks the kernel for fresh counts and for missing descriptions, and adds the rates to
 * the process collector's items. `stop` bumps `generation_` so batches still queued are dropped,
 * clears the table and joins the thread, which closes the socket.
 */
#include "Shared/Collectors/Traffic/NetworkStatisticsStatCollector.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/KernelControl/KernelControl.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"
#include "Shared/DNMVersions.h"

#include <cstdio>
#include <cstring>

namespace kvn {

namespace {

// Request types sent to the control; the 100xx values are the reply types `parseReply` reads, and
// 2 and 3 are the provider numbers put in requests and checked in descriptions.
constexpr std::uint32_t kAddAllSources = 1002;
constexpr std::uint32_t kQuerySource = 1004;
constexpr std::uint32_t kGetSourceDescription = 1005;
constexpr std::uint32_t kSourceAdded = 10001;
constexpr std::uint32_t kSourceRemoved = 10002;
constexpr std::uint32_t kSourceDescription = 10003;
constexpr std::uint32_t kSourceCounts = 10004;
constexpr std::int32_t kProviderTCP = 2;
constexpr std::int32_t kProviderUDP = 3;
// Description requests a source gets at most, after the first.
constexpr std::int32_t kMaximumPidAttempts = 9;

enum class Layout { Current, Yosemite, Older };

// Picks the byte layout for requests and replies from the running system's version; every offset
// choice below branches on it.
Layout layoutOfThisSystem()
{
    const DNMVersions& versions = DNMVersions::sharedVersions();
    if (versions.isSierra()) return Layout::Current;
    if (versions.isElCapitan() || versions.isYosemite()) return Layout::Yosemite;
    return Layout::Older;
}

// Reads a T at any byte offset through memcpy, so unaligned fields in a reply need no aligned
// access; the bytes are taken in host order.
template <typename T>
T read(const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Ports arrive in network order.
std::int32_t readPort(const std::uint8_t* bytes, std::size_t offset)
{
    // Big-endian: bytes 0x01 0xBB give 0x01 << 8 | 0xBB = 443.
    return std::int32_t(bytes[offset]) << 8 | std::int32_t(bytes[offset + 1]);
}

template <typename T>
void write(std::vector<std::uint8_t>& bytes, std::size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A zero-filled request with the 8-byte context at 0 and the 4-byte type at 8; callers add fields
// from offset 16 on, so `size` must cover them.
std::vector<std::uint8_t> request(std::size_t size, std::uint64_t context, std::uint32_t type)
{
    std::vector<std::uint8_t> bytes(size, 0);
    write(bytes, 0, context);
    write(bytes, 8, type);
    return bytes;
}

}  // namespace

// The shared_ptr is built once under call_once and never freed, so every caller gets the same
// instance and it lives until the process ends.
std::shared_ptr<NetworkStatisticsStatCollector> NetworkStatisticsStatCollector::sharedNetworkStatisticsStatCollector()
{
    static std::once_flag once;
    static std::shared_ptr<NetworkStatisticsStatCollector>* shared = nullptr;
    std::call_once(once, [] { shared = new std::shared_ptr(std::make_shared<NetworkStatisticsStatCollector>()); });
    return *shared;
}

NetworkStatisticsStatCollector::NetworkStatisticsStatCollector() : StatCollector("NetworkStatisticsStatCollector", 0)
{
    // Clears all 65536 slots so each starts free, then resets the counters the clears may have
    // moved.
    for (std::size_t i = 0; i < kConnectionCount; ++i) clearConnectionAtIndex(static_cast<int>(i));
    used_ = 0;
    firstFree_ = 0;
    repeatedReferences_ = 0;
}

NetworkStatisticsStatCollector::~NetworkStatisticsStatCollector()
{
    // Joins the reading thread before the members go away; the thread captures `this`.
    endReading();
}

// Resolves the control's id by name with CTLIOCGINFO and connects a datagram socket to unit 0 of
// it; a name too long for `ctl_name`, or a failing socket, ioctl or connect, closes what was
// opened and gives -1.
int NetworkStatisticsStatCollector::createSocket()
{
    kvn::kctl::ctl_info info;
    const std::size_t nameLength = std::strlen(kvn::kctl::kNetworkStatisticsControlName);
    if (nameLength >= sizeof info.ctl_name) return -1;
    std::memcpy(info.ctl_name, kvn::kctl::kNetworkStatisticsControlName, nameLength);

    const int fd = kvn::kctl::socket(kvn::kctl::PF_SYSTEM, kvn::kctl::kSocketDatagram, kvn::kctl::SYSPROTO_CONTROL);
    if (fd < 0) return -1;
    if (kvn::kctl::ioctl(fd, kvn::kctl::CTLIOCGINFO, &info) != 0) {
        kvn::kctl::close(fd);
        return -1;
    }
    kvn::kctl::sockaddr_ctl address;
    address.sc_len = sizeof address;
    address.sc_family = kvn::kctl::AF_SYSTEM;
    address.ss_sysaddr = kvn::kctl::AF_SYS_CONTROL;
    address.sc_id = info.ctl_id;
    address.sc_unit = 0;
    if (kvn::kctl::connect(fd, &address, sizeof address) != 0) {
        std::fprintf(stderr, "connect(AF_SYS_CONTROL): %s\n", kvn::kctl::lastErrorText().c_str());
        kvn::kctl::close(fd);
        return -1;
    }
    return fd;
}

void NetworkStatisticsStatCollector::start()
{
    if (fd_.load() >= 0 || reader_.joinable()) stop();  // a second start replaces the socket
    setEnabled(true);
    // A failed `createSocket` stores -1: the sends below then do nothing and `startReading`
    // returns without a thread.
    fd_.store(createSocket());
    const Layout layout = layoutOfThisSystem();
    // Subscribe request sizes: 20 bytes by default, 28 on the system the El Capitan check names,
    // 56 on the Current layout, whose request also carries a 64-bit field at offset 20.
    std::size_t size = 20;
    if (layout == Layout::Current) size = 56;
    else if (DNMVersions::sharedVersions().isElCapitan()) size = 28;
    // One add-all request per provider, UDP first, with the provider as context and again at 16;
    // they go out before the thread starts, so replies wait in the socket until it reads.
    for (std::int32_t provider : {kProviderUDP, kProviderTCP}) {
        std::vector<std::uint8_t> bytes = request(size, std::uint64_t(provider), kAddAllSources);
        write(bytes, 16, std::uint32_t(provider));
        if (layout == Layout::Current) write(bytes, 20, std::uint64_t(0x200000));
        sendRequest(bytes);
    }
    // Cleared after `stop` has joined any old loop and before the new loop first tests it.
    cancelled_.store(false);
    startReading();
}

void NetworkStatisticsStatCollector::stop()
{
    setEnabled(false);
    // Queued batches carry the generation they were read under; bumping it makes each of them
    // return without touching the table.
    ++generation_;
    // Only slots below `used_` can be filled, so clearing them empties the table and the reference
    // map.
    for (std::size_t i = 0; i < used_; ++i) clearConnectionAtIndex(static_cast<int>(i));
    used_ = 0;
    firstFree_ = 0;
    repeatedReferences_ = 0;
    endReading();
}

void NetworkStatisticsStatCollector::endReading()
{
    // Set first, so the loop leaves once its waiting read returns instead of reading again.
    cancelled_.store(true);
    {
        std::lock_guard lock(sendMutex_);
        // The loop's waiting read returns; the loop closes the socket. Never 0: that is standard input.
        const int fd = fd_.exchange(-1);
        if (fd >= 0) kvn::kctl::shutdown(fd);
    }
    // Waits for the loop, which shuts down, unindexes and closes the descriptor itself.
    if (reader_.joinable()) reader_.join();
}

void NetworkStatisticsStatCollector::startReading()
{
    const int fd = fd_.load();
    // Without a socket there is nothing to read; a loop already started keeps reading.
    if (fd < 0 || reader_.joinable()) return;
    // The thread gets the descriptor by value, a weak pointer, so batches arriving after the
    // collector is gone do nothing, and the generation at start.
    reader_ = std::thread([this, fd, weak = weak_from_this(), generation = generation_] { readLoop(fd, weak, generation); });
}

void NetworkStatisticsStatCollector::readLoop(int fd, const std::weak_ptr<StatCollector>& weak, std::uint64_t generation)
{
    std::array<std::uint8_t, kReadSize> buffer;
    bool ended = false;
    while (!ended && !cancelled_.load()) {
        // One message, waiting for it, then those already there: one hop to the main queue for all.
        std::vector<NetworkStatisticsReply> replies;
        for (std::size_t i = 0; i < kRepliesPerHop && !cancelled_.load(); ++i) {
            // Only the first receive of a batch waits; later ones return at once, and a
            // would-block result ends the batch.
            const long n = kvn::kctl::receive(fd, buffer.data(), buffer.size(), i == 0);
            if (n < 0 && i > 0 && kvn::kctl::wouldBlock()) break;
            if (n <= 0) {  // shut down, or failed: the loop ends rather than spin
                ended = true;
                break;
            }
            // Replies `parseReply` rejects are dropped here, so a batch can stay empty and then no
            // hop is made.
            if (auto reply = parseReply(buffer.data(), std::size_t(n))) replies.push_back(*reply);
        }
        if (replies.empty()) continue;
        // The batch moves into the main-queue task; the weak pointer and generation are checked
        // there, where `generation_` is changed.
        kvn::dispatch::mainQueue()->async([weak, generation, replies = std::move(replies)] {
            auto self = weak.lock();
            if (!self) return;
            auto& collector = static_cast<NetworkStatisticsStatCollector&>(*self);
            if (collector.generation_ != generation) return;  // replies of a socket since stopped
            for (const NetworkStatisticsReply& reply : replies) collector.applyReply(reply);
        });
    }
    // A request written after this would reach a closed descriptor: take it away first.
    kvn::kctl::shutdown(fd);
    {
        std::lock_guard lock(sendMutex_);
        // Clears `fd_` only if it still holds this loop's descriptor, under `sendMutex_`, so no
        // `sendRequest` sits between its load and its send when the close follows.
        int expected = fd;
        fd_.compare_exchange_strong(expected, -1);
    }
    kvn::kctl::close(fd);
}

std::optional<NetworkStatisticsReply> NetworkStatisticsStatCollector::parseReply(const std::uint8_t* bytes, std::size_t length)
{
    // Every reply has at least the 8-byte context and the 4-byte type at 8.
    if (bytes == nullptr || length < 12) return std::nullopt;
    NetworkStatisticsReply reply;
    reply.type = read<std::uint32_t>(bytes, 8);
    const Layout layout = layoutOfThisSystem();
    const bool current = layout == Layout::Current;
    auto has = [&](std::size_t offset, std::size_t width) { return length >= offset + width; };
    // References are 8 bytes at 16 on the Current layout and 4 bytes, sign-extended, on the
    // others.
    auto reference = [&]() -> std::int64_t {
        return current ? read<std::int64_t>(bytes, 16) : std::int64_t(read<std::int32_t>(bytes, 16));
    };
    const std::size_t referenceWidth = current ? 8 : 4;

    switch (reply.type) {
    case kSourceAdded:
        // Every system: the provider at 16, a 4-byte reference at 20.
        if (!has(20, 4)) return std::nullopt;
        reply.provider = read<std::int32_t>(bytes, 16);
        reply.reference = read<std::int32_t>(bytes, 20);
        return reply;
    // Removals read a 4-byte reference at 16 on every layout.
    case kSourceRemoved:
        if (!has(16, 4)) return std::nullopt;
        reply.reference = read<std::int32_t>(bytes, 16);
        return reply;
    case kSourceDescription: {
        // On the Current layout every description field sits 12 bytes later: provider 32 against
        // 20, local port 38 against 26, remote 66 against 54, interface 92 against 80, state 96
        // against 84.
        const std::size_t providerAt = current ? 32 : 20;
        if (!has(16, referenceWidth) || !has(providerAt, 4)) return std::nullopt;
        reply.reference = reference();
        reply.provider = read<std::int32_t>(bytes, providerAt);
        if (reply.provider != kProviderTCP && reply.provider != kProviderUDP) return std::nullopt;
        const std::size_t localAt = current ? 38 : 26;
        const std::size_t remoteAt = current ? 66 : 54;
        const std::size_t interfaceAt = current ? 92 : 80;
        const std::size_t stateAt = current ? 96 : 84;
        std::size_t pidAt;
        // The pid offset depends on the provider too: for TCP 160, 148 or 128 by layout, for UDP
        // 116 or 104.
        if (reply.provider == kProviderTCP) pidAt = current ? 160 : layout == Layout::Yosemite ? 148 : 128;
        else pidAt = current ? 116 : 104;
        // The ports lie below the interface field, so its check covers their two bytes each (66 +
        // 2 ≤ 92 + 4).
        if (!has(pidAt, 4) || !has(stateAt, 4) || !has(interfaceAt, 4)) return std::nullopt;
        reply.sourcePort = readPort(bytes, localAt);
        reply.destinationPort = readPort(bytes, remoteAt);
        reply.ifinterface = read<std::int32_t>(bytes, interfaceAt);
        // UDP sources have no TCP state and get 4, which the item's `formattedState` names
        // "ESTABLISHED".
        reply.state = reply.provider == kProviderTCP ? read<std::int32_t>(bytes, stateAt) : 4;
        reply.pid = read<std::int32_t>(bytes, pidAt);
        // Rejecting a negative pid leaves the slot's pid at -1, so `updateStats` keeps asking for
        // a description.
        if (reply.pid < 0) return std::nullopt;
        return reply;
    }
    case kSourceCounts: {
        const std::size_t receivedAt = current ? 40 : 28;
        const std::size_t sentAt = current ? 56 : 44;
        // `sentAt` lies past `receivedAt`, so one check covers both counters.
        if (!has(16, referenceWidth) || !has(sentAt, 8)) return std::nullopt;
        reply.reference = reference();
        reply.received = double(read<std::uint64_t>(bytes, receivedAt));
        reply.sent = double(read<std::uint64_t>(bytes, sentAt));
        return reply;
    }
    default:
        return std::nullopt;
    }
}

void NetworkStatisticsStatCollector::applyReply(const NetworkStatisticsReply& reply)
{
    switch (reply.type) {
    case kSourceAdded:
        // The scan starts at `firstFree_`, since no free slot lies below it. Example: slots 0 to 2
        // in use, 3 free, `firstFree_` 3: slot 3 takes the source, `used_` becomes 4, `firstFree_`
        // 4.
        for (std::size_t i = firstFree_; i < kConnectionCount; ++i) {
            NetworkStatisticsConnection& slot = connections_[i];
            if (!slot.empty) continue;
            slot.empty = 0;
            slot.reference = reply.reference;
            slot.provider = reply.provider;
            used_ = std::max(used_, i + 1);
            firstFree_ = i + 1;
            auto [indexed, fresh] = slotOfReference_.try_emplace(reply.reference, i);
            if (!fresh) {  // announced twice: lookups find the lower slot
                ++repeatedReferences_;
                indexed->second = std::min(indexed->second, i);
            }
            return;
        }
        // With no free slot from `firstFree_` on, it stays at the end, so later additions skip the
        // scan until a clear lowers it.
        firstFree_ = kConnectionCount;
        return;  // the table is full: the source is dropped
    case kSourceRemoved:
        clearConnectionWithRef(reply.reference);
        return;
    case kSourceDescription:
        // Descriptions and counts for a reference not in the map are ignored.
        if (NetworkStatisticsConnection* slot = slotWithRef(reply.reference)) {
            slot->ifinterface = reply.ifinterface;
            slot->pid = reply.pid;
            slot->state = reply.state;
            slot->sourcePort = reply.sourcePort;
            slot->destinationPort = reply.destinationPort;
        }
        return;
    case kSourceCounts:
        if (NetworkStatisticsConnection* slot = slotWithRef(reply.reference)) {
            slot->downloadTotal = reply.received;
            slot->uploadTotal = reply.sent;
            // Stamps the main-queue arrival time; `updateStats` divides by the difference of two
            // such stamps.
            slot->updateTime = kvn::currentTime();
        }
        return;
    default:
        return;
    }
}

void NetworkStatisticsStatCollector::updateStats()
{
    updateStats(*ProcessStatCollector::sharedProcesses());
}

void NetworkStatisticsStatCollector::updateStats(ProcessStatCollector& processes)
{
    // Process figures are summed with += below, so they are zeroed first on every pass.
    processes.clearBandwidth();
    for (std::size_t i = 0; i < used_; ++i) {
        NetworkStatisticsConnection& slot = connections_[i];
        if (slot.empty) continue;
        // After the first counts reply the previous time is taken from the current one, giving
        // interval 0 and no rate yet. Example: totals 1000 at t = 10 then 4000 at t = 12 give
        // (4000 - 1000) / 2 = 1500 bytes per second.
        if (slot.updateTime != 0 && slot.updateTimePrevious == 0) slot.updateTimePrevious = slot.updateTime;
        const double interval = slot.updateTime - slot.updateTimePrevious;
        // With no new counts reply since the last pass the interval is 0, and `download` and
        // `upload` keep their last values.
        if (interval > 0) {
            if (slot.downloadTotal != 0) {
                // A zero previous total means none was recorded yet; taking the current total
                // makes the first rate 0 rather than the whole total.
                if (slot.downloadTotalPrevious == 0) slot.downloadTotalPrevious = slot.downloadTotal;
                slot.download = (slot.downloadTotal - slot.downloadTotalPrevious) / interval;
            }
            if (slot.uploadTotal != 0) {
                if (slot.uploadTotalPrevious == 0) slot.uploadTotalPrevious = slot.uploadTotal;
                slot.upload = (slot.uploadTotal - slot.uploadTotalPrevious) / interval;
            }
        }
        // Stored on every pass, so the next rate covers only the next interval.
        slot.downloadTotalPrevious = slot.downloadTotal;
        slot.uploadTotalPrevious = slot.uploadTotal;
        slot.updateTimePrevious = slot.updateTime;

        // Fresh counts are asked for on every pass; the reply lands through `applyReply` and is
        // used on the following pass.
        sendSourceRequest(kQuerySource, slot);
        if (slot.pid < 0) {
            // `pidAttempts` starts at -1 and rises by one per request, so requests go out at each
            // value from -1 to 9; past that the slot gets no more description requests.
            if (slot.pidAttempts <= kMaximumPidAttempts) {
                ++slot.pidAttempts;
                sendSourceRequest(kGetSourceDescription, slot);
            }
            continue;
        }
        // Only slots with both ports known are credited, and a pid the process collector lacks is
        // skipped.
        if (slot.sourcePort > 0 && slot.destinationPort > 0) {
            ProcessStatCollectorItem* item = processes.processForPid(slot.pid);
            if (!item) continue;
            item->networkDownload += slot.download;
            item->networkUpload += slot.upload;
            const double now = kvn::currentTime();
            if (slot.download > 0) item->networkDownloadTime = now;
            if (slot.upload > 0) item->networkUploadTime = now;
        }
    }
    // The delegates are copied first, so one that changes the list during its callback does not
    // disturb the loop.
    for (const StatCollectorDelegateRef& delegate : std::vector<StatCollectorDelegateRef>(delegates()))
        delegate->collectorUpdatedForMode(*this, 0);
}

void NetworkStatisticsStatCollector::sendSourceRequest(std::uint32_t type, const NetworkStatisticsConnection& slot)
{
    const bool current = layoutOfThisSystem() == Layout::Current;
    // Per-source requests: 24 bytes with the 64-bit reference at 16 on the Current layout, else 20
    // bytes with its low 32 bits.
    std::vector<std::uint8_t> bytes = request(current ? 24 : 20, std::uint64_t(slot.provider), type);
    if (current) write(bytes, 16, slot.reference);
    else write(bytes, 16, std::uint32_t(std::uint64_t(slot.reference)));
    sendRequest(bytes);
}

void NetworkStatisticsStatCollector::sendRequest(const std::vector<std::uint8_t>& bytes)
{
    // Loading and sending under `sendMutex_` keeps the reading loop from closing this descriptor
    // in between.
    std::lock_guard lock(sendMutex_);
    const int fd = fd_.load();
    if (fd >= 0) kvn::kctl::send(fd, bytes.data(), bytes.size());
}

NetworkStatisticsConnection* NetworkStatisticsStatCollector::slotWithRef(std::int64_t reference)
{
    auto found = slotOfReference_.find(reference);
    // The slot lies in the fixed table inside the collector; for a reference announced twice it is
    // the lowest one in use.
    return found == slotOfReference_.end() ? nullptr : &connections_[found->second];
}

void NetworkStatisticsStatCollector::clearConnectionAtIndex(int index)
{
    // Indexes outside the table are ignored.
    if (index < 0 || std::size_t(index) >= kConnectionCount) return;
    NetworkStatisticsConnection& slot = connections_[std::size_t(index)];
    if (!slot.empty) {
        auto indexed = slotOfReference_.find(slot.reference);
        // The map entry goes only when it names this slot; when other slots may hold the same
        // reference, `reindex` indexes the next one.
        if (indexed != slotOfReference_.end() && indexed->second == std::size_t(index)) {
            slotOfReference_.erase(indexed);
            if (repeatedReferences_ > 0) reindex(slot.reference, std::size_t(index));
        }
        // Keeps `firstFree_` at or below every free slot.
        firstFree_ = std::min(firstFree_, std::size_t(index));
    }
    // The ports stay as they were.
    const std::int32_t sourcePort = slot.sourcePort;
    const std::int32_t destinationPort = slot.destinationPort;
    // Every other field goes back to its default: free, pid -1, `pidAttempts` -1, totals and rates
    // 0.
    slot = NetworkStatisticsConnection();
    slot.sourcePort = sourcePort;
    slot.destinationPort = destinationPort;
}

void NetworkStatisticsStatCollector::reindex(std::int64_t reference, std::size_t cleared)
{
    // Searching up from slot 0 makes the new index the lowest slot left; each match found takes
    // one from `repeatedReferences_`.
    for (std::size_t i = 0; i < used_; ++i) {
        if (i != cleared && !connections_[i].empty && connections_[i].reference == reference) {
            slotOfReference_.emplace(reference, i);
            --repeatedReferences_;
            return;
        }
    }
}

void NetworkStatisticsStatCollector::clearConnectionWithRef(std::int64_t reference)
{
    // Free slots hold reference 0 and clearing them changes nothing: only slots in use matter.
    auto found = slotOfReference_.find(reference);
    if (found != slotOfReference_.end()) clearConnectionAtIndex(static_cast<int>(found->second));
}

void NetworkStatisticsStatCollector::recalculateHighestRef()
{
    // Walks down from `highestRef_` - 1 to the first slot in use and keeps its index; 0 when none
    // is found, as when `highestRef_` is 0 or below.
    std::int32_t highest = 0;
    for (std::int32_t i = highestRef_ - 1; i >= 0; --i) {
        if (!connections_[std::size_t(i)].empty) {
            highest = i;
            break;
        }
    }
    highestRef_ = highest;
}

}  // namespace kvn
