#include "Platform/Capture/KernelOwners.h"

#include "Platform/Capture/Capture.h"
#include "Platform/Logging/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if KORVANE_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The generated skeleton is C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#include "socket_owners.skel.h"
#pragma GCC diagnostic pop
#endif

namespace kvn::pcap {

namespace {

std::mutex sharedMutex;
std::weak_ptr<KernelOwners> shared;

}  // namespace

#if KORVANE_HAVE_BPF

namespace {

// The kernel's type information; KORVANE_KERNEL_BTF names another file (tests point it at a missing
// one to see the fallback).
std::string kernelTypesPath()
{
    const char* path = std::getenv("KORVANE_KERNEL_BTF");
    return path && *path ? path : "/sys/kernel/btf/vmlinux";
}

// A mount point as mountinfo writes it: space, tab, newline and backslash as octal escapes.
std::string unescapeMountPoint(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](std::size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '7'; };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Whether `outer` is `inner` or a directory above it.
bool coversPath(const std::string& outer, const std::string& inner)
{
    if (outer == "/" || outer == inner) return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// The mount point of the cgroup v2 hierarchy's root that this process sees (on hybrid systems
// /sys/fs/cgroup/unified, unless a cgroup v2 mount laid over /sys/fs/cgroup hides it), or "".
std::string cgroup2Root(const std::string& mountinfo)
{
    // id parent major:minor root mount-point options ... - type source options
    struct Mount {
        std::string point;
        bool cgroup2Root = false;
    };
    std::vector<Mount> mounts;
    std::ifstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line) && mounts.size() < 100000) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, numbers, root, point;
        before >> id >> parent >> numbers >> root >> point;
        if (point.empty()) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        mounts.push_back({unescapeMountPoint(point), type == "cgroup2" && root == "/"});
    }
    // A mount made later on the same point or on a directory above it hides it: the hierarchy's root
    // is one still seen at its path (those first), and that answers as a cgroup v2 root.
    const auto isRoot = [](const std::string& point) {
        struct statfs filesystem {};
        return ::statfs(point.c_str(), &filesystem) == 0 && filesystem.f_type == CGROUP2_SUPER_MAGIC &&
            ::access((point + "/cgroup.type").c_str(), F_OK) != 0;  // a child cgroup has one
    };
    for (const bool visibleOnly : {true, false}) {
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            if (!mounts[i].cgroup2Root) continue;
            bool hidden = false;
            for (std::size_t later = i + 1; later < mounts.size() && !hidden; ++later)
                hidden = coversPath(mounts[later].point, mounts[i].point);
            if (hidden == visibleOnly) continue;
            if (isRoot(mounts[i].point)) return mounts[i].point;
        }
    }
    return {};
}

constexpr double kForgetSeconds = 5;
// Pidfds kept of running owners: at most a quarter of the descriptors this process may open, and
// 8192; owners beyond are looked at afresh at each drain.
std::size_t mostPidfds()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
    return std::min<std::size_t>(8192, limit.rlim_cur / 4);
}

}  // namespace

struct KernelOwners::Programs {
    socket_owners* skeleton = nullptr;
    std::vector<bpf_link*> links;
    int cgroup = -1;
    int sums = -1;
    unsigned cpus = 1;
    std::uint32_t entries = 0;
    std::thread walk;
    std::atomic<bool> stopping{false};

    ~Programs()
    {
        stopping.store(true);
        if (walk.joinable()) walk.join();
        for (bpf_link* link : links) bpf_link__destroy(link);
        if (skeleton) socket_owners__destroy(skeleton);
        if (cgroup >= 0) ::close(cgroup);
    }
};

namespace {

// Runs one walk (an iterator program) to its end in the calling thread's network namespace; false
// when it cannot run or is cut short. The walks write nothing; the kernel ends a read after a million
// objects with EAGAIN, and the next read goes on from there.
bool runWalk(bpf_link* link, const std::atomic<bool>& stopping)
{
    const int walk = bpf_iter_create(bpf_link__fd(link));
    if (walk < 0) return false;
    char buffer[64];
    bool complete = false;
    for (int reads = 0; reads < 10000 && !stopping.load(); ++reads) {
        const ssize_t got = ::read(walk, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        complete = got == 0;
        break;
    }
    ::close(walk);
    return complete;
}

std::uint64_t networkNamespaceOfThisThread()
{
    struct stat network {};
    return ::stat("/proc/thread-self/ns/net", &network) == 0 ? network.st_ino : 0;
}

// Gives each IPv4 and IPv6 socket a process holds, and that has no owner yet (it was opened before
// the programs were loaded), that process as its owner. The kernel walks every process's descriptor
// table, then in each network namespace those sockets live in (this thread joins each in turn) every
// TCP and UDP socket. The walks take no lock a process can hold for long (a process stuck part-way
// through starting a program does not stop them), and they look at each socket without taking a
// descriptor of it, so nothing of the socket changes. Runs on a thread of its own, which ends with
// it; it stops early when the programs are let go meanwhile.
void giveOpenSocketsTheirHolders(socket_owners* skeleton, const std::atomic<bool>& stopping)
{
    const auto started = std::chrono::steady_clock::now();
    bpf_link* holders = bpf_program__attach_iter(skeleton->progs.find_socket_holders, nullptr);
    bpf_link* tcp = bpf_program__attach_iter(skeleton->progs.give_tcp_holders, nullptr);
    bpf_link* udp = bpf_program__attach_iter(skeleton->progs.give_udp_holders, nullptr);
    bool complete = holders && tcp && udp && runWalk(holders, stopping);
    std::size_t entered = 0;
    if (complete) {
        // Each namespace's sockets, this thread's own first.
        const std::uint64_t own = networkNamespaceOfThisThread();
        std::vector<std::pair<std::uint32_t, std::int32_t>> spaces;
        const int map = bpf_map__fd(skeleton->maps.namespaces);
        std::uint32_t key = 0, next = 0;
        bool first = true;
        while (spaces.size() < 4096 && bpf_map_get_next_key(map, first ? nullptr : &key, &next) == 0) {
            first = false;
            key = next;
            std::int32_t pid = 0;
            if (bpf_map_lookup_elem(map, &key, &pid) == 0) spaces.emplace_back(key, pid);
        }
        std::stable_partition(spaces.begin(), spaces.end(), [own](const auto& space) { return space.first == own; });
        for (const auto& [space, pid] : spaces) {
            if (stopping.load()) break;
            if (space != networkNamespaceOfThisThread()) {
                // Through a process in it; one that ended or moved meanwhile leaves it out.
                const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                if (pidfd < 0) continue;
                const bool joined = ::setns(pidfd, CLONE_NEWNET) == 0;
                ::close(pidfd);
                if (!joined || networkNamespaceOfThisThread() != space) continue;
            }
            ++entered;
            complete = runWalk(tcp, stopping) && runWalk(udp, stopping) && complete;
        }
    }
    for (bpf_link* link : {holders, tcp, udp})
        if (link) bpf_link__destroy(link);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    KVN_LOG("Capture: {} sockets opened before counting given their holders, {} network namespaces, in {} ms{}",
        skeleton->bss->sockets_given, entered, took.count(), complete ? "" : " (walk cut short)");
}

int quietLibbpf(enum libbpf_print_level, const char*, va_list)
{
    return 0;
}

std::string failure(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error < 0 ? -error : error);
}

}  // namespace

std::shared_ptr<KernelOwners> KernelOwners::acquire(std::string& why)
{
    std::lock_guard lock(sharedMutex);
    if (auto owners = shared.lock()) return owners;

    const std::string types = kernelTypesPath();
    if (::access(types.c_str(), R_OK) != 0) {
        why = "no kernel type information at " + types;
        return nullptr;
    }
    const std::string root = cgroup2Root("/proc/self/mountinfo");
    if (root.empty()) {
        why = "no cgroup v2 hierarchy";
        return nullptr;
    }
    struct stat pidNamespace {};
    if (::stat("/proc/self/ns/pid", &pidNamespace) != 0) {
        why = failure("no pid namespace to name owners in", errno);
        return nullptr;
    }

    libbpf_set_print(quietLibbpf);
    auto programs = std::make_unique<Programs>();
    LIBBPF_OPTS(bpf_object_open_opts, options, .btf_custom_path = std::getenv("KORVANE_KERNEL_BTF") ? types.c_str() : nullptr);
    programs->skeleton = socket_owners__open_opts(&options);
    if (!programs->skeleton) {
        why = failure("opening the programs failed", errno);
        return nullptr;
    }
    socket_owners* skeleton = programs->skeleton;
    skeleton->rodata->pid_namespace_device = pidNamespace.st_dev;
    skeleton->rodata->pid_namespace_inode = pidNamespace.st_ino;
    // About 1 MiB of sums whatever the number of CPUs, and room for at least 1024 owners.
    const int cpus = libbpf_num_possible_cpus();
    programs->cpus = cpus > 0 ? unsigned(cpus) : 1;
    programs->entries = std::max(1024u, std::min(8192u, 32768u / programs->cpus));
    bpf_map__set_max_entries(skeleton->maps.owner_sums, programs->entries);
    // Kernels before the receive tracepoint: a socket read by a process other than its maker and
    // never sent on is credited to its maker.
    const bool receives = libbpf_find_vmlinux_btf_id("sock_recv_length", BPF_TRACE_RAW_TP) > 0;
    if (!receives) {
        bpf_program__set_autoload(skeleton->progs.socket_read, false);
        KVN_LOG("Capture: this kernel does not report receives; a socket's reader is known when it sends");
    }
    if (bpf_map__key_size(skeleton->maps.owner_sums) != sizeof(Owner)) {
        why = "the programs were built for another layout";
        return nullptr;
    }
    if (int error = socket_owners__load(skeleton)) {
        why = failure("the kernel refused the programs", error);
        return nullptr;
    }
    programs->cgroup = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (programs->cgroup < 0) {
        why = failure(("cannot open " + root).c_str(), errno);
        return nullptr;
    }
    auto attach = [&](bpf_link* link, const char* name) {
        if (!link) {
            why = failure((std::string("attaching ") + name + " failed").c_str(), errno);
            return false;
        }
        programs->links.push_back(link);
        return true;
    };
    // Owners first, so that every packet counted afterwards can find one.
    if (!attach(bpf_program__attach_cgroup(skeleton->progs.socket_created, programs->cgroup), "socket_created") ||
        !attach(bpf_program__attach_cgroup(skeleton->progs.socket_released, programs->cgroup), "socket_released") ||
        (receives && !attach(bpf_program__attach_trace(skeleton->progs.socket_read), "socket_read")) ||
        !attach(bpf_program__attach_cgroup(skeleton->progs.packet_sent, programs->cgroup), "packet_sent") ||
        !attach(bpf_program__attach_cgroup(skeleton->progs.packet_received, programs->cgroup), "packet_received"))
        return nullptr;
    programs->sums = bpf_map__fd(skeleton->maps.owner_sums);
    // Then the sockets that were open before, on a thread of its own: counting runs meanwhile, their
    // packets for nobody until the walk or a process's use gives them an owner.
    Programs* started = programs.get();
    programs->walk = std::thread([started] { giveOpenSocketsTheirHolders(started->skeleton, started->stopping); });

    std::shared_ptr<KernelOwners> owners(new KernelOwners);
    owners->programs_ = std::move(programs);
    owners->lastForget_ = coarseNow();
    shared = owners;
    return owners;
}

bool KernelOwners::drain(std::vector<OwnerTotals>& out)
{
    std::lock_guard lock(mutex_);
    Programs& programs = *programs_;
    const std::size_t valueSize = sizeof(Seen) * programs.cpus;  // one 8-byte-aligned copy per CPU
    keys_.resize(programs.entries);
    values_.resize(valueSize * programs.entries);
    Owner token;
    bool first = true;
    for (;;) {
        std::uint32_t count = programs.entries;
        const int status = bpf_map_lookup_batch(
            programs.sums, first ? nullptr : &token, &token, keys_.data(), values_.data(), &count, nullptr);
        const int error = status < 0 ? errno : 0;
        if (status < 0 && error != ENOENT) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            Seen now;
            const std::uint8_t* value = values_.data() + i * valueSize;
            for (unsigned cpu = 0; cpu < programs.cpus; ++cpu) {
                Seen one;
                std::memcpy(&one, value + cpu * sizeof(Seen), sizeof one);
                for (int d = 0; d < 2; ++d) {
                    now.bytes[d] += one.bytes[d];
                    now.packets[d] += one.packets[d];
                }
            }
            const Owner& owner = keys_[i];
            Seen& before = seen_[{owner.pid, owner.process}];
            OwnerTotals totals;
            totals.pid = owner.pid;
            bool any = false;
            for (int d = 0; d < 2; ++d) {
                // Smaller than before: the kernel dropped the owner's sums and started again.
                totals.bytes[d] = now.bytes[d] >= before.bytes[d] ? now.bytes[d] - before.bytes[d] : now.bytes[d];
                totals.packets[d] =
                    now.packets[d] >= before.packets[d] ? now.packets[d] - before.packets[d] : now.packets[d];
                any = any || totals.bytes[d] || totals.packets[d];
            }
            before = now;
            // A process that has gone owns nothing any more: what its sockets carry after it (data
            // it left queued) is nobody's, least of all a newcomer's given the same pid.
            if (any && owner.pid > 0 && !running(owner)) continue;
            if (any) out.push_back(totals);
        }
        if (status < 0) break;  // ENOENT: that was the last batch
        first = false;
    }
    forgetGoneOwners(coarseNow());
    return true;
}

bool KernelOwners::running(const Owner& owner)
{
    // A pidfd reads as ready once its process has ended.
    const auto ended = [](int pidfd) {
        pollfd ready{pidfd, POLLIN, 0};
        return ::poll(&ready, 1, 0) != 0;
    };
    const Key key{owner.pid, owner.process};
    if (auto found = pidfds_.find(key); found != pidfds_.end()) return !ended(found->second);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner.pid, 0));
    if (pidfd < 0) return errno != ESRCH;  // out of descriptors: it cannot be told, so it counts
    struct stat identity {};
    // Without an identity (a kernel that gives pids no files) the pid alone tells.
    if ((owner.process && (::fstat(pidfd, &identity) != 0 || identity.st_ino != owner.process)) || ended(pidfd)) {
        ::close(pidfd);
        return false;  // gone, or the pid names another process now
    }
    static const std::size_t most = mostPidfds();
    if (pidfds_.size() < most) pidfds_.emplace(key, pidfd);
    else ::close(pidfd);
    return true;
}

void KernelOwners::forgetGoneOwners(double now)
{
    if (now - lastForget_ < kForgetSeconds) return;
    lastForget_ = now;
    for (auto it = seen_.begin(); it != seen_.end();) {
        const Owner owner{it->first.first, 0, it->first.second};
        if (owner.pid > 0 && !running(owner)) {
            bpf_map_delete_elem(programs_->sums, &owner);
            if (auto fd = pidfds_.find(it->first); fd != pidfds_.end()) {
                ::close(fd->second);
                pidfds_.erase(fd);
            }
            it = seen_.erase(it);
        } else {
            ++it;
        }
    }
}

#else

struct KernelOwners::Programs {};

std::shared_ptr<KernelOwners> KernelOwners::acquire(std::string& why)
{
    why = "built without BPF programs";
    return nullptr;
}

bool KernelOwners::drain(std::vector<OwnerTotals>&)
{
    return false;
}

void KernelOwners::forgetGoneOwners(double) {}

bool KernelOwners::running(const Owner&)
{
    return false;
}

#endif

KernelOwners::~KernelOwners()
{
    for (const auto& [key, pidfd] : pidfds_) ::close(pidfd);
}

bool KernelOwners::attached()
{
    std::lock_guard lock(sharedMutex);
    return !shared.expired();
}

}  // namespace kvn::pcap
