// Kernel control sockets: a system socket, the control's id by name, a connection to the control,
// then one message per write and per read.
//
// Only the network-statistics control exists. Its socket is one end of a datagram socket pair; the
// other end is served by a thread of ours that plays the kernel's part from the socket tables (see
// NetworkStatisticsKernel.h). Every call answers -1 with errno set on failure, as the system calls
// it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvn::kctl {

inline constexpr int PF_SYSTEM = 32;
inline constexpr int AF_SYSTEM = 32;
inline constexpr int SYSPROTO_CONTROL = 2;
inline constexpr std::uint16_t AF_SYS_CONTROL = 2;
inline constexpr int kSocketDatagram = 2;  // the system's SOCK_DGRAM
inline constexpr std::size_t MAX_KCTL_NAME = 96;

// The name of the one control this system has.
inline constexpr const char* kNetworkStatisticsControlName = "com.apple.network.statistics";

struct ctl_info {
    std::uint32_t ctl_id = 0;
    char ctl_name[MAX_KCTL_NAME] = {};
};
static_assert(sizeof(ctl_info) == 100);

struct sockaddr_ctl {
    std::uint8_t sc_len = 0;
    std::uint8_t sc_family = 0;
    std::uint16_t ss_sysaddr = 0;
    std::uint32_t sc_id = 0;
    std::uint32_t sc_unit = 0;
    std::uint32_t sc_reserved[5] = {};
};
static_assert(sizeof(sockaddr_ctl) == 32);

// The control-info request: fills `ctl_id` for the NUL-terminated `ctl_name`.
inline constexpr unsigned long CTLIOCGINFO = 0xC0644E03;

// A control socket, not yet connected; only PF_SYSTEM, kSocketDatagram and SYSPROTO_CONTROL make one.
int socket(int domain, int type, int protocol);
// CTLIOCGINFO on a control socket; ENOENT for a name no control has.
int ioctl(int fd, unsigned long request, ctl_info* info);
// Connects the socket to the control named by `address` (its length must be `length`).
int connect(int fd, const sockaddr_ctl* address, std::uint32_t length);

// One message each; `receive` waits until one arrives (without `wait`, answers -1 with EAGAIN when
// none is there), and answers 0 once the socket is shut down and empty. A message longer than
// `capacity` is cut.
long send(int fd, const void* data, std::size_t length);
long receive(int fd, void* buffer, std::size_t capacity, bool wait = true);
// Shuts both directions down: a receive waiting on another thread returns.
int shutdown(int fd);
// Closes the socket and ends the control's side of it.
int close(int fd);

// The text of the last failure on this thread, and whether it was a receive that found nothing.
std::string lastErrorText();
bool wouldBlock();

}  // namespace kvn::kctl
