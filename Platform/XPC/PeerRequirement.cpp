// Who may call a service: at admission, the connecting process must run one of the named executables
// with only trusted code mapped; afterwards every message must come from a process that runs that same
// executable so. The kernel names the writer of every message (SO_PASSCRED, with a process descriptor
// where it has SO_PASSPIDFD), so a socket handed to another program or kept by a forked child that
// became one is caught at its first message, whatever the number of processes on the machine.
#include "Platform/XPC/PeerRequirement.h"

#include "Platform/System/Files.h"
#include "Platform/XPC/ConnectionInternals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace kvn::xpc {

namespace {

// A memory map larger than this is not read; a client's holds a few hundred lines.
constexpr std::size_t kMaxMapBytes = 1u << 20;
// Processes besides the admitted one whose verdict a connection keeps.
constexpr std::size_t kMaxVettedProcesses = 8;
constexpr unsigned long kPidfsMagic = 0x50494446;

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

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

// Whether the process image whose memory map `maps` was opened on is still the one that runs: once
// the process has exec'd or exited, the map reads nothing.
bool imageLives(const OwnedFd& maps)
{
    char first = 0;
    return maps.get() >= 0 && ::pread(maps.get(), &first, 1, 0) == 1;
}

// The memory map's text, up to kMaxMapBytes; false when it cannot be read or is larger.
bool readMap(int maps, std::string& text, int& error)
{
    text.clear();
    char chunk[16384];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(maps, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) return !text.empty();
        if (text.size() + static_cast<std::size_t>(n) > kMaxMapBytes) return false;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

// The first file that process `pid` maps as executable code and that root (or this program's user)
// does not own or others may write, as its path; "" when there is none. The file is looked at
// through the mapping itself (map_files), so a path replaced since is not what is judged; without
// the privilege for that, the path is looked at and must still name the mapped file. `unknown` is
// set when a mapped file cannot be looked at.
std::string untrustedCode(pid_t pid, const std::string& map, bool& unknown)
{
    const std::string mapFiles = "/proc/" + std::to_string(pid) + "/map_files/";
    std::set<std::pair<dev_t, ino_t>> seen;
    for (std::size_t at = 0; at < map.size();) {
        std::size_t end = map.find('\n', at);
        if (end == std::string::npos) end = map.size();
        const std::string line = map.substr(at, end - at);
        at = end + 1;
        unsigned long start = 0, stop = 0, offset = 0, inode = 0;
        unsigned major = 0, minor = 0;
        char perms[5] = {};
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %x:%x %lu %n", &start, &stop, perms, &offset, &major, &minor,
                &inode, &pathAt) < 7) {
            continue;
        }
        if (perms[2] != 'x' || inode == 0) continue;  // not code, or not from a file (the vDSO, say)
        if (!seen.insert({makedev(major, minor), static_cast<ino_t>(inode)}).second) continue;
        std::string path = pathAt > 0 ? line.substr(static_cast<std::size_t>(pathAt)) : std::string();
        char range[64];
        std::snprintf(range, sizeof range, "%lx-%lx", start, stop);
        struct stat file {};
        if (::stat((mapFiles + range).c_str(), &file) != 0) {
            const bool refused = errno == EPERM || errno == EACCES;
            if (!refused || path.empty() || path.front() != '/' || ::stat(path.c_str(), &file) != 0 ||
                file.st_ino != inode || major != ::major(file.st_dev) || minor != ::minor(file.st_dev)) {
                unknown = true;
                return path.empty() ? std::string(range) : path;
            }
        }
        if (!S_ISREG(file.st_mode) || !kvn::hasTrustedOwnership(file.st_uid, file.st_mode)) {
            return path.empty() ? std::string(range) : path;
        }
    }
    return {};
}

struct Vetting {
    bool passed = false;
    std::string refusal;
    int error = 0;
    struct stat executable {};
    OwnedFd maps;
};

// Looks at process `pid`, known by its descriptor `pidfd`: the executable file it runs must be a
// regular file we trust that `accepted` takes, and every file it maps as code must be one we trust.
// Its memory map is opened first and must still read at the end: that pins what was looked at to one
// process image, so an exec meanwhile refuses.
template <typename Accepted>
Vetting vet(pid_t pid, int pidfd, const Accepted& accepted)
{
    const std::string notNamed = "it does not satisfy the client requirement";
    Vetting v;
    auto refuse = [&](int error, std::string why) -> Vetting& {
        v.error = error;
        v.refusal = std::move(why);
        v.maps.reset();
        return v;
    };
    const std::string proc = "/proc/" + std::to_string(pid);
    v.maps = OwnedFd(::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
    if (v.maps.get() < 0) return std::move(refuse(errno, notNamed));
    // The pid named our peer when its map was opened only if the peer still runs now.
    if (!processStillRuns(pidfd)) return std::move(refuse(0, notNamed));
    if (::stat((proc + "/exe").c_str(), &v.executable) != 0) return std::move(refuse(errno, notNamed));
    if (!S_ISREG(v.executable.st_mode) || !kvn::hasTrustedOwnership(v.executable.st_uid, v.executable.st_mode) ||
        !accepted(v.executable)) {
        return std::move(refuse(0, notNamed));
    }
    std::string map;
    int error = 0;
    if (!readMap(v.maps.get(), map, error)) return std::move(refuse(error, "its memory map cannot be read"));
    bool unknown = false;
    std::string untrusted = untrustedCode(pid, map, unknown);
    if (unknown) return std::move(refuse(0, "the code it maps cannot be established (" + untrusted.substr(0, 200) + ")"));
    if (!untrusted.empty()) {
        return std::move(refuse(0, "it maps executable code from " + untrusted.substr(0, 200) +
            ", a file root does not own or others can write"));
    }
    if (!imageLives(v.maps)) return std::move(refuse(0, notNamed));
    v.passed = true;
    return v;
}

bool onPidfs(int pidfd)
{
    static const bool pidfs = [pidfd] {
        struct statfs fs {};
        return ::fstatfs(pidfd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kPidfsMagic;
    }();
    return pidfs;
}

// Whether `sender`, a process other than the admitted one, runs the admitted executable with only
// trusted code; its verdict is kept while its image lasts.
bool otherSenderMayCall(AdmittedPeer& peer, Sender& sender)
{
    for (std::size_t i = 1; i < peer.vetted.size(); ++i) {
        VettedProcess& known = peer.vetted[i];
        if (known.pid == sender.pid && known.identity == sender.identity) {
            if (imageLives(known.maps)) return true;
            peer.vetted.erase(peer.vetted.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Only the process's own descriptor tells it apart from a later one given the same pid.
    if (sender.pidfd.get() < 0 || sender.identity == 0) return false;
    Vetting v = vet(sender.pid, sender.pidfd.get(), [&](const struct stat& exe) {
        return exe.st_dev == peer.device && exe.st_ino == peer.inode;
    });
    if (!v.passed) return false;
    if (peer.vetted.size() > kMaxVettedProcesses) peer.vetted.erase(peer.vetted.begin() + 1);
    peer.vetted.push_back(VettedProcess{sender.pid, sender.identity, std::move(v.maps)});
    return true;
}

}  // namespace

std::uint64_t processIdentity(int pidfd)
{
    struct stat st {};
    if (pidfd < 0 || !onPidfs(pidfd) || ::fstat(pidfd, &st) != 0) return 0;
    return st.st_ino;
}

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
    Vetting v = vet(pid, impl.pidfd, [&](const struct stat& exe) {
        for (const auto& path : requirement.executables) {
            struct stat st {};
            if (!path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && st.st_dev == exe.st_dev &&
                st.st_ino == exe.st_ino) {
                return true;
            }
        }
        return false;
    });
    if (!v.passed) return refuse(v.error, std::move(v.refusal));
    auto admitted = std::make_unique<AdmittedPeer>();
    admitted->device = v.executable.st_dev;
    admitted->inode = v.executable.st_ino;
    admitted->vetted.push_back(VettedProcess{pid, processIdentity(impl.pidfd), std::move(v.maps)});
    impl.admitted = std::move(admitted);
    return {true, {}};
}

// The process descriptor pins the admitted process: while it has not exited, the pid still names
// that very process, and its map opened at admission still reads while that image runs.
bool Connection::peerUnchanged() const
{
    const Impl& impl = *impl_;
    if (!impl.admitted) return true;
    std::lock_guard lock(impl.admitted->mutex);
    return processStillRuns(impl.pidfd) && imageLives(impl.admitted->vetted.front().maps);
}

bool sendersMayCall(Connection::Impl& impl, std::vector<Sender>& senders, pid_t& offender)
{
    if (!impl.admitted) return true;
    AdmittedPeer& peer = *impl.admitted;
    std::lock_guard lock(peer.mutex);
    for (Sender& sender : senders) {
        // The admitted process, alive now, held its pid the whole time: the writer was that process.
        // (Kernels whose connections do not take the listener's naming of writers name none for
        // bytes written before the connection was accepted: those are judged as the admitted
        // process's, as the peer's were before writers were named.)
        const bool mayCall = sender.pid == impl.pid || sender.pid == 0
            ? processStillRuns(impl.pidfd) && imageLives(peer.vetted.front().maps)
            : sender.pid > 0 && otherSenderMayCall(peer, sender);
        if (!mayCall) {
            offender = sender.pid;
            return false;
        }
    }
    return true;
}

}  // namespace kvn::xpc
