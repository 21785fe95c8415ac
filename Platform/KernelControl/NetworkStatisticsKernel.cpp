/*
 * Plays the kernel's side of the network-statistics control on a thread of its own, over one end
 * of a datagram socket pair. The thread waits in run, then drain reads every waiting request and
 * handle answers each one from the last socket-table dump. refresh keeps two maps in step:
 * sources_ maps socket identity to Source, and identities_ maps reference to identity. It
 * announces removed sources first, then added ones. Replies are laid out by the Offsets of the
 * layout chosen at construction. stopping_ is the only field the destructor shares with the
 * thread; once ended_ is set by a failed send, every loop stops.
 */
#include "Platform/KernelControl/NetworkStatisticsKernel.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/System/SystemVersion.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvn::kctl {

namespace {

// Sockets are looked at again at least this often while a client is subscribed, and at most once per
// round of queries.
constexpr int kIdleDumpMilliseconds = 1000;
// A query arriving at least 0.1 s after the last dump triggers a new dump, so a burst of queries
// within 50 ms costs one dump.
constexpr double kRoundSeconds = 0.1;
// A larger datagram is cut to this size by recv, and handle reads only within the bytes kept.
constexpr std::size_t kMaximumRequest = 2048;
// References run from 1 to 2^31-1; handle drops any request naming 0 or a value at or above this
// limit.
constexpr std::uint32_t kReferenceLimit = 0x80000000u;

// Where the fields sit in each layout.
struct Offsets {
    std::size_t referenceWidth;  // of the references in descriptions, counts, queries and removals
    std::size_t descriptionProvider;
    // The pid offset also fixes the description's length, which is the pid offset plus 4.
    std::size_t localPort, remotePort, interfaceIndex, tcpState, tcpPid, udpPid;
    // The counts message ends 8 bytes after countsSent.
    std::size_t countsReceived, countsSent;
};

// Any value other than Current or Yosemite falls through to the older layout.
const Offsets& offsetsOf(StatisticsLayout layout)
{
    // With 8-byte references at 16, each later field sits 12 bytes further than in the 4-byte
    // layouts, for example provider 32 against 20. The older layout differs from Yosemite only in
    // the TCP pid, at 128 against 148.
    static constexpr Offsets current{8, 32, 38, 66, 92, 96, 160, 116, 40, 56};
    static constexpr Offsets yosemite{4, 20, 26, 54, 80, 84, 148, 104, 28, 44};
    static constexpr Offsets older{4, 20, 26, 54, 80, 84, 128, 104, 28, 44};
    switch (layout) {
    case StatisticsLayout::Current: return current;
    case StatisticsLayout::Yosemite: return yosemite;
    case StatisticsLayout::Older: break;
    }
    return older;
}

// A message in the machine's byte order; ports in network order.
class Message {
public:
    // Starts zero-filled with the 16-byte header of context at 0 and type at 8, so any field left
    // unset reads 0. Callers must keep offset plus the value's size within `size`.
    Message(std::size_t size, std::uint64_t context, std::uint32_t type) : bytes_(size, 0)
    {
        put(0, context);
        put(8, type);
    }
    template <typename T>
    void put(std::size_t offset, T value)
    {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    void putPort(std::size_t offset, std::uint16_t port) { put(offset, htons(port)); }
    void putReference(std::size_t offset, std::size_t width, std::uint32_t reference)
    {
        // A width of 8 widens the 32-bit reference; any other width writes 4 bytes.
        if (width == 8) put(offset, std::uint64_t(reference));
        else put(offset, reference);
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// memcpy lets fields sit at any alignment; the caller checks the length before reading.
template <typename T>
T read(const std::uint8_t* message, std::size_t offset)
{
    T value;
    std::memcpy(&value, message + offset, sizeof value);
    return value;
}

// For example, inode 12345 with no cookie gives 2^63 + 12345.
std::uint64_t identityOf(const sockets::SocketRecord& record)
{
    // The cookie names a socket for its whole life; sockets read from /proc/net have none, and go
    // by inode (never 0 here) in a range no cookie reaches.
    return record.cookie != 0 ? record.cookie : (record.inode | (std::uint64_t(1) << 63));
}

// Indexes subscribed_ and subscriptionContext_: 0 for TCP, 1 for UDP, -1 for anything else.
int providerIndex(std::uint32_t provider)
{
    return provider == kProviderTCP ? 0 : provider == kProviderUDP ? 1 : -1;
}

}  // namespace

// Prefers the OS version call and falls back to Gestalt. A part that cannot be read stays 0, which
// selects Older. For example, 10.11 fails atLeastTen(12) but passes atLeastTen(10), giving
// Yosemite; 11.0 passes through major > 10, giving Current.
StatisticsLayout statisticsLayoutOfThisSystem()
{
    std::int64_t major = 0, minor = 0;
    ProcessInfo& info = ProcessInfo::processInfo();
    if (info.respondsToOperatingSystemVersion()) {
        OperatingSystemVersion version = info.operatingSystemVersion();
        major = version.majorVersion;
        minor = version.minorVersion;
    } else {
        std::int32_t value = 0;
        if (Gestalt(gestaltSystemVersionMajor, &value) == noErr) major = value;
        value = 0;
        if (Gestalt(gestaltSystemVersionMinor, &value) == noErr) minor = value;
    }
    auto atLeastTen = [&](std::int64_t release) { return major == 10 ? minor >= release : major > 10; };
    if (atLeastTen(12)) return StatisticsLayout::Current;
    if (atLeastTen(10)) return StatisticsLayout::Yosemite;
    return StatisticsLayout::Older;
}

int platformTcpState(std::uint8_t linuxState)
{
    using namespace sockets;
    switch (linuxState) {
    case TcpClose: return 0;
    case TcpListen: return 1;
    case TcpSynSent: return 2;
    case TcpSynReceived: return 3;
    case TcpEstablished: return 4;
    case TcpCloseWait: return 5;
    case TcpFinWait1: return 6;
    case TcpClosing: return 7;
    case TcpLastAck: return 8;
    case TcpFinWait2: return 9;
    case TcpTimeWait: return 10;
    // Unknown Linux states report as CLOSED.
    default: return 0;
    }
}

NetworkStatisticsKernel::NetworkStatisticsKernel(int fd, StatisticsLayout layout) : fd_(fd), layout_(layout)
{
    // The thread starts in the body, after every member is initialized.
    thread_ = std::thread([this] { run(); });
}

NetworkStatisticsKernel::~NetworkStatisticsKernel()
{
    // stopping_ is set before the shutdown, so the thread sees it as soon as poll returns.
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes the thread's wait
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void NetworkStatisticsKernel::run()
{
    std::vector<std::uint8_t> buffer(kMaximumRequest);
    while (!stopping_.load() && !ended_) {
        const bool subscribed = subscribed_[0] || subscribed_[1];
        // With no subscription the wait has no time limit. Otherwise it ends a second after the
        // last dump; for example, a dump 0.4 s ago gives 600 ms, and an overdue dump gives 0.
        int timeout = -1;
        if (subscribed) {
            const double due = lastDump_ + kIdleDumpMilliseconds / 1000.0 - dispatch::monotonicNow();
            timeout = std::max(0, static_cast<int>(due * 1000));
        }
        pollfd wait{fd_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, timeout);
        if (stopping_.load()) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A timeout can only happen while subscribed; it is the idle dump.
        if (ready == 0) {
            refresh();
            continue;
        }
        // The hang-up flag lets drain tell a closed peer's zero-byte read from an empty datagram.
        if (!drain(buffer, (wait.revents & (POLLHUP | POLLERR)) != 0)) break;
    }
}

bool NetworkStatisticsKernel::drain(std::vector<std::uint8_t>& buffer, bool hungUp)
{
    // Every request waiting, before the next wait: a round of queries arrives at once.
    while (!stopping_.load() && !ended_) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // An empty queue returns true, so run waits again; any other error ends the thread.
        if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0) {
            if (hungUp) return false;
            continue;  // an empty message
        }
        handle(buffer.data(), static_cast<std::size_t>(n));
    }
    return false;
}

void NetworkStatisticsKernel::handle(const std::uint8_t* message, std::size_t length)
{
    // Every request needs the 16-byte header, and add-all-sources also needs the 4-byte provider
    // at 16.
    if (length < 16) return;
    const auto context = read<std::uint64_t>(message, 0);
    const auto type = read<std::uint32_t>(message, 8);
    if (type == kAddAllSources) {
        if (length < 20) return;
        const int index = providerIndex(read<std::uint32_t>(message, 16));
        if (index < 0) return;
        // Subscribing again replaces the context for future sources; sources already announced
        // keep their own.
        subscribed_[index] = true;
        subscriptionContext_[index] = context;
        refresh();
        return;
    }
    if (type != kQuerySource && type != kGetSourceDescription) return;
    const std::size_t width = offsetsOf(layout_).referenceWidth;
    if (length < 16 + width) return;
    const std::uint64_t reference =
        width == 8 ? read<std::uint64_t>(message, 16) : read<std::uint32_t>(message, 16);
    if (reference == 0 || reference >= kReferenceLimit) return;
    // The first query of a round brings the sources up to date before it is answered.
    if (type == kQuerySource && dispatch::monotonicNow() - lastDump_ >= kRoundSeconds) refresh();
    // The source may have been dropped by the refresh just made; then nothing is answered.
    Source* source = sourceOf(static_cast<std::uint32_t>(reference));
    if (!source) return;
    if (type == kQuerySource) {
        sendCounts(context, *source);
        return;
    }
    // Only descriptions look the state up afresh; counts come from the last dump.
    lookUpState(*source);
    sendDescription(context, *source);
}

void NetworkStatisticsKernel::lookUpState(Source& source)
{
    // The last dump may be most of a second old and have caught a connection mid-handshake: the
    // state a description gives is the kernel's own answer now, for this very socket.
    if (source.provider != kProviderTCP) return;
    const sockets::SocketRecord& known = source.record;
    sockets::SocketRecord now;
    if (!dumper_.lookupTcp(known.local, known.localPort, known.remote, known.remotePort, now)) return;
    // The flow lookup can find a newer socket on the same four-tuple, so the inode must match, and
    // so must the cookie when one is known; otherwise the dumped state stays.
    if (now.inode != known.inode || (known.cookie != 0 && now.cookie != known.cookie)) return;  // another socket
    source.record.state = now.state;
    source.record.interfaceIndex = now.interfaceIndex;
}

void NetworkStatisticsKernel::refresh()
{
    // Set before the dump, so a failed dump still waits a full round before the next attempt.
    lastDump_ = dispatch::monotonicNow();
    if (!dumper_.dump(records_, true)) return;  // the previous table stands

    std::unordered_map<std::uint64_t, bool> live;
    std::vector<std::uint64_t> freshInodes;
    std::vector<std::uint64_t> added;
    for (const sockets::SocketRecord& record : records_) {
        if (record.inode == 0) continue;  // no process holds it
        // Any protocol other than TCP is counted as UDP.
        const std::uint32_t provider = record.protocol == IPPROTO_TCP ? kProviderTCP : kProviderUDP;
        const int index = providerIndex(provider);
        if (!subscribed_[index]) continue;
        const std::uint64_t identity = identityOf(record);
        // When one dump lists an identity twice, only its first record is used.
        if (!live.emplace(identity, true).second) continue;
        auto found = sources_.find(identity);
        if (found != sources_.end()) {
            // A known socket takes the new record but keeps its reference.
            found->second.record = record;
            continue;
        }
        Source source;
        source.reference = newReference();
        source.provider = provider;
        source.context = subscriptionContext_[index];
        source.record = record;
        identities_[source.reference] = identity;
        sources_.emplace(identity, source);
        added.push_back(identity);
        freshInodes.push_back(record.inode);
    }

    std::vector<std::uint64_t> gone;
    // Removals are gathered first, because erasing inside this loop would break the iteration.
    for (const auto& [identity, source] : sources_)
        if (!live.count(identity)) gone.push_back(identity);
    for (std::uint64_t identity : gone) {
        auto it = sources_.find(identity);
        sendRemoved(it->second);
        identities_.erase(it->second.reference);
        sources_.erase(it);
    }

    // Owners of new sockets are resolved before they are announced, so a description asked for
    // right after an announcement can carry a pid.
    if (!freshInodes.empty()) owners_.resolve(freshInodes, {}, 0);
    std::vector<std::uint64_t> inodes;
    inodes.reserve(sources_.size());
    for (const auto& [identity, source] : sources_) inodes.push_back(source.record.inode);
    // retain is handed the tracked inodes in ascending order.
    std::sort(inodes.begin(), inodes.end());
    owners_.retain(inodes);

    for (std::uint64_t identity : added) {
        auto it = sources_.find(identity);
        if (it != sources_.end()) sendAdded(it->second);
    }
}

std::uint32_t NetworkStatisticsKernel::newReference()
{
    // Numbers go round below 2^31, passing over those still in use.
    for (;;) {
        const std::uint32_t reference = nextReference_;
        // The counter wraps from 2^31-1 back to 1, skipping 0. The loop ends as long as some
        // number below the limit is free.
        nextReference_ = nextReference_ + 1 >= kReferenceLimit ? 1 : nextReference_ + 1;
        if (!identities_.count(reference)) return reference;
    }
}

NetworkStatisticsKernel::Source* NetworkStatisticsKernel::sourceOf(std::uint32_t reference)
{
    auto identity = identities_.find(reference);
    if (identity == identities_.end()) return nullptr;
    auto source = sources_.find(identity->second);
    return source == sources_.end() ? nullptr : &source->second;
}

void NetworkStatisticsKernel::sendAdded(const Source& source)
{
    // Every system reads the provider at 16 and a 4-byte reference at 20.
    Message message(24, source.context, kSourceAdded);
    message.put(16, source.provider);
    message.put(20, source.reference);
    deliver(message.bytes());
}

void NetworkStatisticsKernel::sendRemoved(const Source& source)
{
    const std::size_t width = offsetsOf(layout_).referenceWidth;
    // 20 bytes with 4-byte references, 24 with 8-byte ones.
    Message message(16 + width, source.context, kSourceRemoved);
    message.putReference(16, width, source.reference);
    deliver(message.bytes());
}

void NetworkStatisticsKernel::sendDescription(std::uint64_t context, const Source& source)
{
    const Offsets& at = offsetsOf(layout_);
    const bool tcp = source.provider == kProviderTCP;
    const std::size_t pidOffset = tcp ? at.tcpPid : at.udpPid;
    // For example, the Current layout gives 164 bytes for TCP and 120 for UDP. Fields past the pid
    // are not sent.
    Message message(pidOffset + 4, context, kSourceDescription);
    message.putReference(16, at.referenceWidth, source.reference);
    message.put(at.descriptionProvider, source.provider);
    message.putPort(at.localPort, source.record.localPort);
    message.putPort(at.remotePort, source.record.remotePort);
    message.put(at.interfaceIndex, std::uint32_t(source.record.interfaceIndex));
    if (tcp) message.put(at.tcpState, std::uint32_t(platformTcpState(source.record.state)));
    int pid = owners_.pidOf(source.record.inode);
    if (pid < 0) {
        // Processes that appeared since the last look may hold it.
        owners_.resolve({source.record.inode}, {}, source.record.uid, false);
        pid = owners_.pidOf(source.record.inode);
    }
    message.put(pidOffset, std::int32_t(pid));
    deliver(message.bytes());
}

void NetworkStatisticsKernel::sendCounts(std::uint64_t context, const Source& source)
{
    const Offsets& at = offsetsOf(layout_);
    // 64 bytes in the Current layout, 52 otherwise. UDP sources always send zeros.
    Message message(at.countsSent + 8, context, kSourceCounts);
    message.putReference(16, at.referenceWidth, source.reference);
    const bool tcp = source.provider == kProviderTCP;
    message.put(at.countsReceived, tcp ? source.record.bytesReceived : std::uint64_t(0));
    message.put(at.countsSent, tcp ? source.record.bytesAcked : std::uint64_t(0));
    deliver(message.bytes());
}

bool NetworkStatisticsKernel::deliver(const std::vector<std::uint8_t>& message)
{
    // A full queue makes it wait in poll for room and then retry. Any other error or a hang-up
    // sets ended_, which also ends the loops in drain and run.
    while (!ended_ && !stopping_.load()) {
        if (::send(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;  // the client's end is gone or shut down
        pollfd wait{fd_, POLLOUT, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) break;
        if (wait.revents & (POLLHUP | POLLERR)) break;
    }
    ended_ = true;
    return false;
}

}  // namespace kvn::kctl
