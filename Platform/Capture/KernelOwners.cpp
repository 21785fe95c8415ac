#include "Platform/Capture/KernelOwners.h"

#include "Platform/Capture/Capture.h"
#include "Platform/Processes/Processes.h"
#include "Platform/Sockets/Sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// The mount point of the cgroup v2 hierarchy's root (on hybrid systems /sys/fs/cgroup/unified), or "".
std::string cgroup2Root()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // id parent major:minor root mount-point options ... - type source options
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, numbers, root, point;
        before >> id >> parent >> numbers >> root >> point;
        if (root == "/" && !point.empty()) return point;
    }
    return {};
}

constexpr double kForgetSeconds = 5;

}  // namespace

struct KernelOwners::Programs {
    socket_owners* skeleton = nullptr;
    std::vector<bpf_link*> links;
    int cgroup = -1;
    int sums = -1;
    unsigned cpus = 1;
    std::uint32_t entries = 0;

    ~Programs()
    {
        for (bpf_link* link : links) bpf_link__destroy(link);
        if (skeleton) socket_owners__destroy(skeleton);
        if (cgroup >= 0) ::close(cgroup);
    }
};

namespace {

// A socket's owner as the programs keep it (struct socket_owner in socket_owners.bpf.c).
struct SocketOwner {
    std::int32_t pid;
    std::uint32_t confirmed;
    std::uint64_t cookie;
    std::uint64_t since;
};

// Gives each IPv4 and IPv6 socket that a process holds, and that has no owner yet (it was opened
// before the programs were loaded), that process as its owner; where several hold one, the first
// met (a socket handed to a child after a fork follows the child once it sends). Each socket is
// reached through the holder's own descriptor, so the owner goes to exactly the socket that process
// holds, whatever its network namespace; an owner the programs gave meanwhile is kept. Sockets of
// processes that cannot be reached stay without an owner until used.
void giveOpenSocketsTheirHolders(int owners)
{
    ProcessTable table("/proc", false);
    std::vector<int> pids;
    if (!table.listAllPids(pids)) return;
    const sockets::SocketOwners holders;
    std::vector<std::pair<int, std::uint64_t>> held;  // descriptor, socket inode
    for (int pid : pids) {
        if (!holders.socketsOfPid(pid, held) || held.empty()) continue;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) continue;
        for (const auto& [number, inode] : held) {
            // The socket itself, through the holder's descriptor: whatever that number names now.
            const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, number, 0));
            if (fd < 0) {
                if (errno != ENOSYS) continue;
                ::close(pidfd);
                return;  // the kernel cannot hand descriptors over at all
            }
            int domain = 0;
            socklen_t domainSize = sizeof domain;
            SocketOwner owner{pid, 1, 0, 0};
            socklen_t cookieSize = sizeof owner.cookie;
            if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainSize) == 0 &&
                (domain == AF_INET || domain == AF_INET6) &&
                ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &owner.cookie, &cookieSize) == 0)
                bpf_map_update_elem(owners, &fd, &owner, BPF_NOEXIST);  // an owner given meanwhile stays
            ::close(fd);
        }
        ::close(pidfd);
    }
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
    const std::string root = cgroup2Root();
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
        !attach(bpf_program__attach_cgroup(skeleton->progs.datagram_received4, programs->cgroup), "datagram_received4") ||
        !attach(bpf_program__attach_cgroup(skeleton->progs.datagram_received6, programs->cgroup), "datagram_received6") ||
        !attach(bpf_program__attach_cgroup(skeleton->progs.packet_sent, programs->cgroup), "packet_sent") ||
        !attach(bpf_program__attach_cgroup(skeleton->progs.packet_received, programs->cgroup), "packet_received"))
        return nullptr;
    // Then the sockets that were open before: whatever they carry from now on has an owner.
    if (bpf_map__value_size(skeleton->maps.socket_owners) == sizeof(SocketOwner))
        giveOpenSocketsTheirHolders(bpf_map__fd(skeleton->maps.socket_owners));
    programs->sums = bpf_map__fd(skeleton->maps.owner_sums);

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
    std::uint32_t token = 0;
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
            Seen& before = seen_[keys_[i]];
            OwnerTotals totals;
            totals.pid = keys_[i];
            bool any = false;
            for (int d = 0; d < 2; ++d) {
                // Smaller than before: the kernel dropped the owner's sums and started again.
                totals.bytes[d] = now.bytes[d] >= before.bytes[d] ? now.bytes[d] - before.bytes[d] : now.bytes[d];
                totals.packets[d] =
                    now.packets[d] >= before.packets[d] ? now.packets[d] - before.packets[d] : now.packets[d];
                any = any || totals.bytes[d] || totals.packets[d];
            }
            before = now;
            if (any) out.push_back(totals);
        }
        if (status < 0) break;  // ENOENT: that was the last batch
        first = false;
    }
    forgetGoneOwners(coarseNow());
    return true;
}

void KernelOwners::forgetGoneOwners(double now)
{
    if (now - lastForget_ < kForgetSeconds) return;
    lastForget_ = now;
    for (auto it = seen_.begin(); it != seen_.end();) {
        std::int32_t pid = it->first;
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            bpf_map_delete_elem(programs_->sums, &pid);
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

#endif

KernelOwners::~KernelOwners() = default;

bool KernelOwners::attached()
{
    std::lock_guard lock(sharedMutex);
    return !shared.expired();
}

}  // namespace kvn::pcap
