// Per-process traffic counted in the kernel: programs that give each socket its owning process and
// add each packet that passes a socket, once the socket's cgroup programs have let it through, to its
// owner's sums (socket_owners.bpf.c). Loaded and attached (to the cgroup v2 root, so every socket of
// the machine is seen, and to the kernel functions that receive, accept and filter) while some
// capture uses them, and detached when the last one lets go; every attachment is a link this process
// owns, nothing is pinned, so nothing of ours stays in the kernel after the process ends, however it
// ends. Sockets opened before are given their holders by a walk in the kernel, on a thread of its own
// so that no caller waits for it.
//
// Loading needs root (or the BPF capabilities), kernel type information (with the identity of each
// process's pid) and a cgroup v2 hierarchy; where any is missing `acquire` says why and the caller
// captures packets instead.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kvn::pcap {

// An owning process as the programs name it (struct owner in socket_owners.bpf.c): its pid in this
// process's pid namespace, and the kernel's identity of the process (the inode number of its pid's
// file, as fstat of a pidfd tells it), which no later process with the same pid shares.
struct Owner {
    std::int32_t pid = -1;
    std::uint32_t unused = 0;
    std::uint64_t process = 0;
};

// Bytes and packets of one owner since the previous drain. pid -1: owner not known.
struct OwnerTotals {
    std::int32_t pid = -1;
    std::uint64_t bytes[2] = {};  // [0] sent, [1] received
    std::uint64_t packets[2] = {};
};

class KernelOwners {
public:
    // The programs in use, loaded and attached when nobody used them; nullptr with `why` set when
    // they cannot be. Every capture that uses them holds the answer, so that a capture replacing
    // another continues the same sums and the same sockets' owners.
    static std::shared_ptr<KernelOwners> acquire(std::string& why);
    // Whether programs of this process are attached now.
    static bool attached();
    ~KernelOwners();
    KernelOwners(const KernelOwners&) = delete;
    KernelOwners& operator=(const KernelOwners&) = delete;

    // Appends what each owner sent and received since the previous drain by any capture. What a
    // process that has gone sent or received since is dropped: its pid may name another process now.
    // False when the kernel's sums cannot be read.
    bool drain(std::vector<OwnerTotals>& out);

private:
    struct Programs;
    KernelOwners() = default;
    void forgetGoneOwners(double now);
    // Whether `owner` is a process that runs now (a pidfd of it kept meanwhile).
    bool running(const Owner& owner);

    std::unique_ptr<Programs> programs_;
    std::mutex mutex_;
    struct Seen {
        std::uint64_t bytes[2] = {};
        std::uint64_t packets[2] = {};
    };
    using Key = std::pair<std::int32_t, std::uint64_t>;
    std::map<Key, Seen> seen_;  // the kernel's running sums at the last drain
    std::map<Key, int> pidfds_;  // of the owners seen running
    std::vector<Owner> keys_;
    std::vector<std::uint8_t> values_;
    double lastForget_ = 0;
};

}  // namespace kvn::pcap
