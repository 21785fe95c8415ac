#include "Platform/XPC/PeerRequirement.h"

#include "Platform/System/Files.h"
#include "Platform/XPC/ConnectionInternals.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <fstream>
#include <string>

namespace kvn::xpc {

namespace {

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

}  // namespace

bool Connection::peerSatisfies(const PeerRequirement& requirement) const
{
    int pidfd = impl_->pidfd;
    int ownedPidfd = -1;
    if (pidfd < 0 && impl_->pid > 0) {
        // Kernels without the socket's own process descriptor: take one by pid, and accept it only if
        // the socket still names that pid afterwards.
        ownedPidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0));
        pidfd = ownedPidfd;
    }
    if (pidfd < 0) return false;
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0) ::close(fd);
        }
    } closer{ownedPidfd};

    pid_t pid = pidOfPidfd(pidfd);
    if (pid <= 0) return false;
    struct stat exe {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0) return false;
    // The pid named our peer while we looked only if the peer is still alive now.
    if (!processStillRuns(pidfd)) return false;
    if (!S_ISREG(exe.st_mode)) return false;
    if (!kvn::hasTrustedOwnership(exe.st_uid, exe.st_mode)) return false;
    for (const auto& path : requirement.executables) {
        struct stat named {};
        if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &named) != 0) continue;
        if (named.st_dev == exe.st_dev && named.st_ino == exe.st_ino) return true;
    }
    return false;
}

}  // namespace kvn::xpc
