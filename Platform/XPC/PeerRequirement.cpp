#include "Platform/XPC/PeerRequirement.h"

#include "Platform/System/Files.h"
#include "Platform/XPC/ConnectionInternals.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace kvn::xpc {

namespace {

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

// The pid that a process descriptor refers to, from its fdinfo.
pid_t pidOfPidfd(int pidfd)
{
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                return static_cast<pid_t>(std::stol(line.substr(4)));
            } catch (...) {
                return -1;
            }
        }
    }
    return -1;
}

bool processStillRuns(int pidfd)
{
    struct pollfd p {pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // a process descriptor turns readable when the process exits
}

// A socket-diagnostics socket of the network namespace that process `pid` lives in. The kernel
// files the server's end of a Unix connection under the connecting process's namespace, so a
// client started in another namespace is described only there. Made on a thread of its own, which
// enters that namespace and ends; the daemon's own threads stay where they are.
int diagnosticsSocketBeside(pid_t pid, int& error)
{
    struct stat ours {}, theirs {};
    const std::string theirPath = "/proc/" + std::to_string(pid) + "/ns/net";
    if (::stat("/proc/self/ns/net", &ours) != 0 || ::stat(theirPath.c_str(), &theirs) != 0 ||
        (ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino)) {
        int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) error = errno;
        return fd;
    }
    int fd = -1;
    std::thread([&] {
        Descriptor ns{::open(theirPath.c_str(), O_RDONLY | O_CLOEXEC)};
        if (ns.fd < 0 || ::setns(ns.fd, CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) error = errno;
    }).join();
    return fd;
}

// The inode of the socket at the other end of the connected Unix socket `fd` of process `peer`'s
// connection, asked of the kernel's socket diagnostics; 0 when it cannot be established (`error`
// says why).
unsigned peerSocketInode(int fd, pid_t peer, int& error)
{
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        error = errno;
        return 0;
    }
    Descriptor diag{diagnosticsSocketBeside(peer, error)};
    if (diag.fd < 0) return 0;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query {};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    query.request.udiag_cookie[0] = query.request.udiag_cookie[1] = ~0u;  // no cookie: look up by inode
    query.request.udiag_show = UDIAG_SHOW_PEER;
    if (::send(diag.fd, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query)) {
        error = errno;
        return 0;
    }
    alignas(nlmsghdr) char answer[1024];
    ssize_t n = ::recv(diag.fd, answer, sizeof answer, 0);
    if (n <= 0) {
        error = n < 0 ? errno : EIO;
        return 0;
    }
    // One answer: a header, then an error or the socket's description followed by its attributes.
    nlmsghdr header {};
    if (static_cast<std::size_t>(n) < sizeof header) return 0;
    std::memcpy(&header, answer, sizeof header);
    const std::size_t total = std::min<std::size_t>(header.nlmsg_len, static_cast<std::size_t>(n));
    const std::size_t payload = NLMSG_ALIGN(sizeof header);
    if (header.nlmsg_type == NLMSG_ERROR && total >= payload + sizeof(nlmsgerr)) {
        nlmsgerr failure {};
        std::memcpy(&failure, answer + payload, sizeof failure);
        error = -failure.error;
        return 0;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return 0;
    for (std::size_t at = payload + NLMSG_ALIGN(sizeof(unix_diag_msg)); at + sizeof(rtattr) <= total;) {
        rtattr attribute {};
        std::memcpy(&attribute, answer + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > total) break;
        if (attribute.rta_type == UNIX_DIAG_PEER && attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
            std::uint32_t peerInode = 0;
            std::memcpy(&peerInode, answer + at + RTA_LENGTH(0), sizeof peerInode);
            return peerInode;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    return 0;
}

// A process other than `owner` and this one that holds the socket of inode `inode`: its pid, 0
// when there is none, -1 when the processes could not be walked (`error` says why).
pid_t otherHolderOf(unsigned inode, pid_t owner, int& error)
{
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        error = errno;
        return -1;
    }
    const pid_t self = ::getpid();
    pid_t holder = 0;
    while (holder == 0) {
        errno = 0;
        dirent* entry = ::readdir(proc);
        if (!entry) break;
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == owner || pid == self) continue;
        int folder = ::openat(::dirfd(proc), (std::string(entry->d_name) + "/fd").c_str(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            // Gone meanwhile, or not ours to look at (only a daemon run as root sees every process).
            if (outOfDescriptors(errno)) {
                error = errno;
                holder = -1;
            }
            continue;
        }
        DIR* fds = ::fdopendir(folder);
        if (!fds) {
            ::close(folder);
            continue;
        }
        while (dirent* fd = ::readdir(fds)) {
            char link[64];
            ssize_t n = ::readlinkat(folder, fd->d_name, link, sizeof link);
            if (n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0) {
                holder = static_cast<pid_t>(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holder;
}

}  // namespace

PeerAdmission Connection::admitPeer(const PeerRequirement& requirement)
{
    auto refuse = [](int error, std::string why) {
        return PeerAdmission{false, outOfDescriptors(error) ? "out of descriptors" : std::move(why)};
    };
    const std::string notNamed = "it does not satisfy the client requirement";
    if (requirement.outOfDescriptors) return refuse(EMFILE, notNamed);
    Impl& impl = *impl_;
    int error = 0;
    if (impl.pidfd < 0 && impl.pid > 0) {
        // Kernels without the socket's own process descriptor: take one by pid; it names the peer
        // only if that process is still alive once its executable has been looked at.
        impl.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl.pid, 0));
        if (impl.pidfd < 0) error = errno;
    } else if (impl.pidfd < 0) {
        error = impl.pidfdError;
    }
    if (impl.pidfd < 0) return refuse(error, notNamed);
    pid_t pid = pidOfPidfd(impl.pidfd);
    if (pid <= 0) return refuse(errno, notNamed);
    const std::string exePath = "/proc/" + std::to_string(pid) + "/exe";
    struct stat exe {};
    if (::stat(exePath.c_str(), &exe) != 0) return refuse(errno, notNamed);
    // The pid named our peer while we looked only if the peer is still alive now.
    if (!processStillRuns(impl.pidfd)) return refuse(0, notNamed);
    if (!S_ISREG(exe.st_mode) || !kvn::hasTrustedOwnership(exe.st_uid, exe.st_mode)) return refuse(0, notNamed);
    bool named = false;
    for (const auto& path : requirement.executables) {
        struct stat st {};
        if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) continue;
        named = named || (st.st_dev == exe.st_dev && st.st_ino == exe.st_ino);
    }
    if (!named) return refuse(0, notNamed);

    // A process that is not named could keep the socket and let the named one be checked for it
    // (a fork before an exec): every holder of the socket must be the process we checked.
    unsigned peerInode = peerSocketInode(impl.socket.native_handle(), pid, error);
    if (peerInode == 0) return refuse(error, "who holds its socket cannot be established");
    pid_t holder = otherHolderOf(peerInode, pid, error);
    if (holder < 0) return refuse(error, "who holds its socket cannot be established");
    if (holder > 0) return refuse(0, "another process (pid " + std::to_string(holder) + ") holds its socket");

    impl.admitted = AdmittedPeer{exe.st_dev, exe.st_ino, exePath};
    return {true, {}};
}

// The process descriptor pins the admitted process: while it has not exited, the pid still names
// that very process (same start), so the executable behind the pid is the one it runs now.
bool Connection::peerUnchanged() const
{
    const Impl& impl = *impl_;
    if (!impl.admitted) return true;
    struct stat exe {};
    return ::stat(impl.admitted->procExe.c_str(), &exe) == 0 && exe.st_dev == impl.admitted->device &&
        exe.st_ino == impl.admitted->inode && processStillRuns(impl.pidfd);
}

}  // namespace kvn::xpc
