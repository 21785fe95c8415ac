// Who may call a service: at admission, the connecting process must run one of the named executables
// with only trusted code mapped; afterwards every message must come from a process that runs that same
// executable so. The kernel names the writer of every message (SO_PASSCRED, with a process descriptor
// where it has SO_PASSPIDFD), so a socket handed to another program or kept by a forked child that
// became one is caught at its first message, whatever the number of processes on the machine.
#include "Platform/XPC/PeerRequirement.h"

#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"
#include "Platform/XPC/ConnectionInternals.h"
#include "Platform/XPC/PeerVetting.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

// The pid that a process descriptor refers to, from its fdinfo ("Pid:" is -1 once the process has
// ended, 0 when it lies outside our view of processes).
pid_t pidOfPidfd(int pidfd)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    OwnedFd info(::open(path, O_RDONLY | O_CLOEXEC));
    char text[512];
    ssize_t n = info.get() < 0 ? -1 : ::read(info.get(), text, sizeof text);
    if (n <= 0) return -1;
    // The fields follow "pos:", "flags:" and "mnt_id:", so "Pid:" starts a line, never the text.
    const std::string_view fields(text, static_cast<std::size_t>(n));
    std::size_t at = fields.find("\nPid:");
    if (at == std::string_view::npos) return -1;
    at = fields.find_first_not_of(" \t", at + 5);
    long pid = 0;
    if (at == std::string_view::npos) return -1;
    auto [end, ec] = std::from_chars(fields.data() + at, fields.data() + fields.size(), pid);
    return ec == std::errc() && end != fields.data() + at ? static_cast<pid_t>(pid) : -1;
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

// Files found mapped as code, each held open (so that its device and inode name that very file for as
// long as it is known) and looked at again through that descriptor, which costs far less than finding
// it anew. Shared by every connection; the first files looked at are the ones kept.
class MappedFiles {
public:
    static constexpr std::size_t kMaxKept = 512;

    // Whether the mapped file (`device`, `inode`) is known: `trusted` then says whether it is one we
    // trust now.
    bool known(dev_t device, ino_t inode, bool& trusted)
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find({device, inode});
        if (it == files_.end()) return false;
        struct stat st {};
        if (::fstat(it->second.get(), &st) != 0) return false;
        trusted = isTrusted(st);
        return true;
    }

    void keep(dev_t device, ino_t inode, OwnedFd file)
    {
        std::lock_guard lock(mutex_);
        if (files_.size() < kMaxKept) files_.emplace(std::make_pair(device, inode), std::move(file));
    }

    static bool isTrusted(const struct stat& st)
    {
        return S_ISREG(st.st_mode) && kvn::hasTrustedOwnership(st.st_uid, st.st_mode);
    }

private:
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, OwnedFd> files_;
};

MappedFiles& mappedFiles()
{
    static MappedFiles* files = new MappedFiles;  // kept until exit
    return *files;
}

struct MapLine {
    unsigned long start = 0, stop = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[5] = {};
    std::string_view path;
};

// One line of a memory map: "start-end perms offset major:minor inode", spaces, then the path if any.
bool parseMapLine(std::string_view line, MapLine& out)
{
    std::size_t at = 0;
    auto number = [&](int base, char until, unsigned long& value) {
        const char* first = line.data() + at;
        const char* last = line.data() + line.size();
        auto [p, ec] = std::from_chars(first, last, value, base);
        if (ec != std::errc() || p == last || *p != until) return false;
        at = static_cast<std::size_t>(p - line.data()) + 1;
        return true;
    };
    unsigned long offset = 0, major = 0, minor = 0;
    if (!number(16, '-', out.start) || !number(16, ' ', out.stop) || at + 5 > line.size() || line[at + 4] != ' ') {
        return false;
    }
    std::memcpy(out.perms, line.data() + at, 4);
    at += 5;
    if (!number(16, ' ', offset) || !number(16, ':', major) || !number(16, ' ', minor)) return false;
    const char* first = line.data() + at;
    auto [p, ec] = std::from_chars(first, line.data() + line.size(), out.inode, 10);
    if (ec != std::errc()) return false;
    out.major = static_cast<unsigned>(major);
    out.minor = static_cast<unsigned>(minor);
    std::size_t pathAt = line.find_first_not_of(' ', static_cast<std::size_t>(p - line.data()));
    out.path = pathAt == std::string_view::npos ? std::string_view() : line.substr(pathAt);
    return true;
}

// A mapping of a file as executable code.
struct CodeMapping {
    unsigned long start = 0, stop = 0, inode = 0;
    unsigned major = 0, minor = 0;
    std::string path;
};

// The kernel's binary query of a memory map (Linux 6.11 and later), as its interface defines it; the
// system's headers may be older.
struct MapQuery {
    std::uint64_t size;
    std::uint64_t queryFlags;
    std::uint64_t queryAddress;
    std::uint64_t vmaStart;
    std::uint64_t vmaEnd;
    std::uint64_t vmaFlags;
    std::uint64_t vmaPageSize;
    std::uint64_t vmaOffset;
    std::uint64_t inode;
    std::uint32_t devMajor;
    std::uint32_t devMinor;
    std::uint32_t vmaNameSize;
    std::uint32_t buildIdSize;
    std::uint64_t vmaNameAddress;
    std::uint64_t buildIdAddress;
};
static_assert(sizeof(MapQuery) == 104);
constexpr unsigned long kMapQueryRequest = _IOWR('f', 17, MapQuery);
constexpr std::uint64_t kQueryExecutable = 0x04, kQueryCoveringOrNext = 0x10, kQueryFileBacked = 0x20;
// Mappings looked at, at most: a client has a few hundred.
constexpr std::size_t kMaxCodeMappings = 16384;

// Calls `visit` with each mapping of a file as code in the memory map `maps` until it answers false.
// Asks the kernel for exactly those mappings where it can, else reads the map's text. False when the
// map cannot be read or is larger than is looked at.
template <typename Visit>
bool forEachCodeMapping(int maps, const Visit& visit, int& error)
{
    char name[PATH_MAX];
    std::uint64_t address = 0;
    for (std::size_t count = 0; count < kMaxCodeMappings; ++count) {
        MapQuery query {};
        query.size = sizeof query;
        query.queryFlags = kQueryExecutable | kQueryCoveringOrNext | kQueryFileBacked;
        query.queryAddress = address;
        query.vmaNameAddress = reinterpret_cast<std::uintptr_t>(name);
        query.vmaNameSize = sizeof name;
        if (::ioctl(maps, kMapQueryRequest, &query) != 0) {
            if (errno == ENOENT) return true;  // no mapping above
            if (count == 0 && (errno == ENOTTY || errno == EINVAL || errno == E2BIG)) break;  // an older kernel
            error = errno;
            return false;
        }
        CodeMapping m{query.vmaStart, query.vmaEnd, query.inode, query.devMajor, query.devMinor,
            query.vmaNameSize > 0 ? std::string(name, strnlen(name, sizeof name)) : std::string()};
        if (!visit(m)) return true;
        address = query.vmaEnd;
    }
    if (address != 0) return false;  // more mappings than are looked at

    std::string map;
    if (!readMap(maps, map, error)) return false;
    for (std::size_t at = 0; at < map.size();) {
        std::size_t end = map.find('\n', at);
        if (end == std::string::npos) end = map.size();
        MapLine line;
        const bool parsed = parseMapLine(std::string_view(map.data() + at, end - at), line);
        at = end + 1;
        // Code from a file: not the vDSO, not code written in memory.
        if (!parsed || line.perms[2] != 'x' || line.inode == 0) continue;
        if (!visit(CodeMapping{line.start, line.stop, line.inode, line.major, line.minor, std::string(line.path)})) {
            return true;
        }
    }
    return true;
}

// The first file that process `pid` maps as executable code and that root (or this program's user)
// does not own or others may write, as its path; "" when there is none. The file is looked at
// through the mapping itself (map_files), so a path replaced since is not what is judged; without
// the privilege for that, the path is looked at and must still name the mapped file. `unknown` is
// set when a mapped file cannot be looked at (its path is answered) or the map cannot be read ("" is
// answered, `error` says why).
std::string untrustedCode(pid_t pid, int maps, bool& unknown, int& error)
{
    const std::string mapFiles = "/proc/" + std::to_string(pid) + "/map_files/";
    std::set<std::pair<dev_t, ino_t>> seen;
    std::string verdict;
    auto judge = [&](const CodeMapping& m) {
        const dev_t device = makedev(m.major, m.minor);
        if (!seen.insert({device, static_cast<ino_t>(m.inode)}).second) return true;
        char range[64];
        std::snprintf(range, sizeof range, "%lx-%lx", m.start, m.stop);
        const std::string shown = m.path.empty() ? std::string(range) : m.path;
        bool trusted = false;
        if (mappedFiles().known(device, static_cast<ino_t>(m.inode), trusted)) {
            if (!trusted) verdict = shown;
            return trusted;
        }
        OwnedFd file(::open((mapFiles + range).c_str(), O_PATH | O_CLOEXEC));
        const bool throughPath = file.get() < 0 && (errno == EPERM || errno == EACCES) && !m.path.empty() &&
            m.path.front() == '/';
        if (throughPath) file = OwnedFd(::open(m.path.c_str(), O_PATH | O_CLOEXEC));
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0 ||
            (throughPath && (st.st_ino != m.inode || ::major(st.st_dev) != m.major || ::minor(st.st_dev) != m.minor))) {
            unknown = true;
            verdict = shown;
            return false;
        }
        if (!MappedFiles::isTrusted(st)) {
            verdict = shown;
            return false;
        }
        mappedFiles().keep(device, static_cast<ino_t>(m.inode), std::move(file));
        return true;
    };
    if (!forEachCodeMapping(maps, judge, error)) unknown = true;
    return verdict;
}

// Whether process `proc` ("/proc/<pid>") lives in this program's user and pid namespaces. A process
// whose pid namespace belongs to a user namespace of someone's own can be named, in the credentials
// its namespace's other processes send, by any of them (the kernel lets a process that holds
// CAP_SYS_ADMIN over a pid namespace's owner name any pid in it): such names decide nothing, so such
// a process is not looked at further. False, with `error`, when it cannot be established.
bool inOurNamespaces(const std::string& proc, int& error)
{
    for (const char* kind : {"user", "pid"}) {
        const std::string ns = std::string("/ns/") + kind;
        struct stat ours {}, theirs {};
        if (::stat(("/proc/self" + ns).c_str(), &ours) != 0 || ::stat((proc + ns).c_str(), &theirs) != 0) {
            error = errno;
            return false;
        }
        if (ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino) return false;
    }
    return true;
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
    int nsError = 0;
    if (!inOurNamespaces(proc, nsError)) {
        return std::move(refuse(nsError, nsError ? notNamed : "it runs in a user or pid namespace other than the service's"));
    }
    if (::stat((proc + "/exe").c_str(), &v.executable) != 0) return std::move(refuse(errno, notNamed));
    if (!S_ISREG(v.executable.st_mode) || !kvn::hasTrustedOwnership(v.executable.st_uid, v.executable.st_mode) ||
        !accepted(v.executable)) {
        return std::move(refuse(0, notNamed));
    }
    int error = 0;
    bool unknown = false;
    std::string untrusted = untrustedCode(pid, v.maps.get(), unknown, error);
    if (unknown && untrusted.empty()) return std::move(refuse(error, "its memory map cannot be read"));
    // The path is the peer's to choose: it goes into the log escaped.
    const std::string shown = kvn::logging::escaped(std::string_view(untrusted).substr(0, 200));
    if (unknown) return std::move(refuse(0, "the code it maps cannot be established (" + shown + ")"));
    if (!untrusted.empty()) {
        return std::move(refuse(0, "it maps executable code from " + shown + ", a file root does not own or others can write"));
    }
    if (!imageLives(v.maps)) return std::move(refuse(0, notNamed));
    v.passed = true;
    return v;
}

// vet(), run on a vetting thread and waited for until its deadline: a process that cannot be looked
// at in time (one stuck starting a program, say) does not pass, and the thread that waits on it is
// not the caller's. `uid` is the user the look counts against.
template <typename Accepted>
Vetting vetInTime(pid_t pid, uid_t uid, int pidfd, const Accepted& accepted)
{
    Vetting refused;
    // The look may outlive this call: it keeps a descriptor of its own.
    auto own = std::make_shared<OwnedFd>(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    if (own->get() < 0) {
        refused.error = errno;
        return refused;
    }
    auto result = std::make_shared<std::promise<Vetting>>();
    std::future<Vetting> verdict = result->get_future();
    const auto deadline = PeerVetting::Clock::now() + PeerVetting::kDeadline;
    std::string refusedAtOnce = PeerVetting::shared().submit(pid, uid, deadline, [pid, own, accepted, result] {
        result->set_value(vet(pid, own->get(), accepted));
    });
    if (!refusedAtOnce.empty() || verdict.wait_until(deadline) != std::future_status::ready) return refused;
    return verdict.get();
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
bool otherSenderMayCall(AdmittedPeer& peer, Sender& sender, uid_t uid)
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
    Vetting v = vetInTime(sender.pid, uid, sender.pidfd.get(), [device = peer.device, inode = peer.inode](const struct stat& exe) {
        return exe.st_dev == device && exe.st_ino == inode;
    });
    if (!v.passed) return false;
    if (peer.vetted.size() > kMaxVettedProcesses) peer.vetted.erase(peer.vetted.begin() + 1);
    peer.vetted.push_back(VettedProcess{sender.pid, sender.identity, std::move(v.maps)});
    return true;
}

// Whether the admitted process still runs and still runs the admitted executable with only trusted
// code: looked at again once it has exec'd (the same program run anew keeps its connection).
bool admittedProcessMayCall(pid_t pid, uid_t uid, int pidfd, AdmittedPeer& peer)
{
    if (!processStillRuns(pidfd)) return false;
    VettedProcess& admitted = peer.vetted.front();
    if (imageLives(admitted.maps)) return true;
    Vetting v = vetInTime(pid, uid, pidfd, [device = peer.device, inode = peer.inode](const struct stat& exe) {
        return exe.st_dev == device && exe.st_ino == inode;
    });
    if (!v.passed) return false;
    admitted.maps = std::move(v.maps);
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

bool sendersMayCall(Connection::Impl& impl, std::vector<Sender>& senders, pid_t& offender)
{
    if (!impl.admitted) return true;
    AdmittedPeer& peer = *impl.admitted;
    std::lock_guard lock(peer.mutex);
    for (Sender& sender : senders) {
        // The admitted process, alive now, held its pid the whole time: the writer was that process.
        // (Kernels whose connections do not take the listener's naming of writers name none for
        // bytes written before the connection was accepted: those are judged as the admitted
        // process's, as the peer's were before writers were named. A writer outside our view of
        // processes reads as pid 0 too, but comes with a descriptor, and is refused.)
        const bool unnamed = sender.pid == 0 && sender.pidfd.get() < 0;
        const bool mayCall = sender.pid == impl.pid || unnamed
            ? admittedProcessMayCall(impl.pid, impl.uid, impl.pidfd, peer)
            : sender.pid > 0 && otherSenderMayCall(peer, sender, impl.uid);
        if (!mayCall) {
            offender = sender.pid;
            return false;
        }
    }
    return true;
}

}  // namespace kvn::xpc
