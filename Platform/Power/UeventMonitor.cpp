/*
 * Follows kernel uevents over a netlink socket and calls back once per settled burst of events
 * from one subsystem. The constructor binds the socket to the kernel's broadcast group, records
 * the port the kernel assigned, and starts a thread running run. The destructor wakes that thread
 * through an eventfd, joins it and closes both descriptors. run drains the socket without
 * blocking, keeps whole kernel messages whose SUBSYSTEM field matches, and calls changed_ on its
 * own thread once the burst settles. isSubsystemUevent does that check for any subsystem, and
 * isPowerSupplyUevent fixes it to power_supply.
 */
#include "Platform/Power/UeventMonitor.h"

#include "Platform/Logging/Log.h"

#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace kvn::power {

namespace {

constexpr std::size_t kMaxMessageBytes = 8192;
// A burst is read once no event came for this long, or at the latest this long after its first event.
constexpr auto kSettleQuiet = std::chrono::milliseconds(100);
constexpr auto kSettleLongest = std::chrono::milliseconds(1000);

}  // namespace

bool isPowerSupplyUevent(const char* data, std::size_t length, std::uint32_t senderPort)
{
    return isSubsystemUevent(data, length, senderPort, "power_supply");
}

bool isSubsystemUevent(const char* data, std::size_t length, std::uint32_t senderPort, std::string_view subsystem)
{
    // Sender port 0 is the kernel; messages from user processes carry a nonzero port and are
    // refused, as are empty ones and ones over kMaxMessageBytes.
    if (senderPort != 0 || !data || length == 0 || length > kMaxMessageBytes) return false;
    std::string_view message(data, length);
    // "ACTION@DEVPATH", then NUL-separated KEY=VALUE fields.
    std::size_t headerEnd = message.find('\0');
    if (headerEnd == std::string_view::npos) return false;
    // The header must contain '@', as in "change@/devices/...". The NUL-separated fields follow
    // it.
    if (message.substr(0, headerEnd).find('@') == std::string_view::npos) return false;
    message.remove_prefix(headerEnd + 1);
    while (!message.empty()) {
        std::size_t end = message.find('\0');
        std::string_view field = message.substr(0, end);
        // substr(10) skips "SUBSYSTEM=". The rest must equal the subsystem exactly, so a longer
        // name that merely starts with it does not match.
        if (field.starts_with("SUBSYSTEM=") && field.substr(10) == subsystem) return true;
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
    return false;
}

UeventMonitor::UeventMonitor(std::function<void()> changed, std::string subsystem)
    : changed_(std::move(changed)), subsystem_(std::move(subsystem))
{
    socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    // When the socket cannot be made, no thread starts and the monitor never calls back. The
    // destructor then finds no joinable thread.
    if (socket_ < 0) {
        KVN_LOG_ERROR("Changes of {} devices are not followed: {}", subsystem_, std::strerror(errno));
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's uevent group
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        KVN_LOG_ERROR("Changes of {} devices are not followed: {}", subsystem_, std::strerror(errno));
        ::close(socket_);
        socket_ = -1;
        return;
    }
    port_ = address.nl_pid;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

UeventMonitor::~UeventMonitor()
{
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (socket_ >= 0) ::close(socket_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void UeventMonitor::run()
{
    pthread_setname_np(pthread_self(), "korvane-uevent");
    using Clock = std::chrono::steady_clock;
    bool pending = false;
    Clock::time_point first, settleAt;
    char buffer[kMaxMessageBytes];
    for (;;) {
        int timeout = -1;  // nothing pending: sleep until the kernel or the destructor has something
        if (pending) {
            // The timeout is the time left until settleAt, clamped at 0, so a deadline that has
            // passed polls without waiting.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settleAt - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        // A readable wake descriptor means the destructor asked to stop. The thread returns even
        // with a burst pending, without calling changed_.
        if (ready > 0 && fds[1].revents) return;
        if (ready > 0 && fds[0].revents) {
            for (;;) {
                sockaddr_nl sender{};
                iovec io{buffer, sizeof buffer};
                msghdr message{};
                message.msg_name = &sender;
                message.msg_namelen = sizeof sender;
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                // The inner loop drains every queued message. The error that ends a non-blocking
                // drain (no more data) reaches the break below.
                ssize_t n = ::recvmsg(socket_, &message, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    // The kernel dropped events for want of room: one of them may have been ours.
                    if (errno == ENOBUFS) {
                        if (!pending) first = Clock::now();
                        pending = true;
                        settleAt = std::min(Clock::now() + kSettleQuiet, first + kSettleLongest);
                        continue;
                    }
                    break;
                }
                // A truncated message is dropped because its fields may be cut off, and so is one
                // whose sender address is not a full sockaddr_nl.
                if (message.msg_flags & MSG_TRUNC) continue;
                if (message.msg_namelen != sizeof sender) continue;
                if (!isSubsystemUevent(buffer, static_cast<std::size_t>(n), sender.nl_pid, subsystem_)) continue;
                auto now = Clock::now();
                if (!pending) first = now;
                pending = true;
                // Each matching event pushes the deadline to 100 ms after it, never past 1000 ms
                // after the burst's first event. Events every 50 ms from 0 ms keep settleAt capped
                // at 1000 ms, so changed_ runs at about 1000 ms even while events continue.
                settleAt = std::min(now + kSettleQuiet, first + kSettleLongest);
            }
        }
        // Checked after every poll return, whether from a timeout or after draining, so a burst
        // settles even while unrelated messages keep arriving.
        if (pending && Clock::now() >= settleAt) {
            pending = false;
            changed_();
        }
    }
}

}  // namespace kvn::power
