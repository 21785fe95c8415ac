/*
 * Emulates system control sockets with local Unix datagram socket pairs. socket hands out one end
 * and records the other end in a table guarded by a mutex. ioctl resolves the one known control
 * name to its id, and connect then starts a NetworkStatisticsKernel on the recorded end. send and
 * receive work directly on the caller's end, and close tears down both ends. Calls are expected in
 * the order socket, ioctl, connect; connect fails with EISCONN if it is repeated.
 */
#include "Platform/KernelControl/KernelControl.h"

#include "Platform/KernelControl/NetworkStatisticsKernel.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/socket.h>
#include <unistd.h>

namespace kvn::kctl {

namespace {

constexpr std::uint32_t kNetworkStatisticsControlId = 1;

// One control socket: the other end of its pair, and the kernel's side once connected.
struct Control {
    int kernelEnd = -1;
    std::unique_ptr<NetworkStatisticsKernel> kernel;
};

std::mutex controlsMutex;
// Allocated once and never freed, so lookups stay valid during static destruction.
std::unordered_map<int, Control>& controls()
{
    static auto* table = new std::unordered_map<int, Control>();
    return *table;
}

// Sets errno and returns -1, the usual failure convention of the socket calls being emulated.
int fail(int error)
{
    errno = error;
    return -1;
}

}  // namespace

int socket(int domain, int type, int protocol)
{
    if (domain != PF_SYSTEM || type != kSocketDatagram || protocol != SYSPROTO_CONTROL) return fail(EPROTONOSUPPORT);
    int ends[2];
    // Returns -1 with socketpair's own errno when the pair cannot be made.
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    std::lock_guard lock(controlsMutex);
    controls()[ends[0]].kernelEnd = ends[1];
    return ends[0];
}

int ioctl(int fd, unsigned long request, ctl_info* info)
{
    {
        std::lock_guard lock(controlsMutex);
        if (!controls().count(fd)) return fail(ENOTSOCK);
    }
    if (request != CTLIOCGINFO || info == nullptr) return fail(ENOTTY);
    // The name must be NUL-terminated within its buffer before strcmp may read it.
    if (::memchr(info->ctl_name, '\0', sizeof info->ctl_name) == nullptr) return fail(EINVAL);
    if (std::strcmp(info->ctl_name, kNetworkStatisticsControlName) != 0) return fail(ENOENT);
    info->ctl_id = kNetworkStatisticsControlId;
    return 0;
}

int connect(int fd, const sockaddr_ctl* address, std::uint32_t length)
{
    if (address == nullptr || length != sizeof(sockaddr_ctl) || address->sc_len != sizeof(sockaddr_ctl))
        return fail(EINVAL);
    if (address->sc_family != AF_SYSTEM || address->ss_sysaddr != AF_SYS_CONTROL) return fail(EAFNOSUPPORT);
    std::lock_guard lock(controlsMutex);
    auto it = controls().find(fd);
    if (it == controls().end()) return fail(ENOTSOCK);
    if (address->sc_id != kNetworkStatisticsControlId) return fail(ENOENT);
    if (it->second.kernel) return fail(EISCONN);
    // The kernel takes over the recorded end; close later relies on this to decide which end it
    // must close itself.
    it->second.kernel = std::make_unique<NetworkStatisticsKernel>(it->second.kernelEnd, statisticsLayoutOfThisSystem());
    return 0;
}

long send(int fd, const void* data, std::size_t length)
{
    if (fd < 0) return fail(EBADF);
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

long receive(int fd, void* buffer, std::size_t capacity, bool wait)
{
    if (fd < 0) return fail(EBADF);
    for (;;) {
        // A non-blocking receive with no datagram fails with EAGAIN or EWOULDBLOCK, which
        // wouldBlock recognizes.
        const ssize_t n = ::recv(fd, buffer, capacity, wait ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

int shutdown(int fd)
{
    if (fd < 0) return fail(EBADF);
    return ::shutdown(fd, SHUT_RDWR);
}

int close(int fd)
{
    if (fd < 0) return fail(EBADF);
    // The entry is moved out under the lock and destroyed after it is released, so a kernel's
    // teardown does not hold up other calls.
    Control control;
    bool found = false;
    {
        std::lock_guard lock(controlsMutex);
        auto it = controls().find(fd);
        if (it != controls().end()) {
            control = std::move(it->second);
            controls().erase(it);
            found = true;
        }
    }
    if (found) {
        if (control.kernel) control.kernel.reset();  // stops its thread and closes its end
        else ::close(control.kernelEnd);
    }
    // Descriptors that are not in the table are still closed.
    return ::close(fd);
}

std::string lastErrorText()
{
    return std::strerror(errno);
}

// Meaningful only immediately after a failed receive or send, before anything else changes errno.
bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace kvn::kctl
