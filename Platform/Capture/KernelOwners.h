// Per-process traffic counted in the kernel: programs that give each socket its owning process and
// add each packet that passes a socket to its owner's sums (socket_owners.bpf.c). Loaded and attached
// (to the cgroup v2 root, so every socket of the machine is seen) while some capture uses them, and
// detached when the last one lets go; every attachment is a link this process owns, nothing is
// pinned, so nothing of ours stays in the kernel after the process ends, however it ends.
//
// Loading needs root (or the BPF capabilities), kernel type information and a cgroup v2 hierarchy;
// where any is missing `acquire` says why and the caller captures packets instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvn::pcap {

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

    // Appends what each owner sent and received since the previous drain by any capture. False
    // when the kernel's sums cannot be read.
    bool drain(std::vector<OwnerTotals>& out);

private:
    struct Programs;
    KernelOwners() = default;
    void forgetGoneOwners(double now);

    std::unique_ptr<Programs> programs_;
    std::mutex mutex_;
    struct Seen {
        std::uint64_t bytes[2] = {};
        std::uint64_t packets[2] = {};
    };
    std::unordered_map<std::int32_t, Seen> seen_;  // the kernel's running sums at the last drain
    std::vector<std::int32_t> keys_;
    std::vector<std::uint8_t> values_;
    double lastForget_ = 0;
};

}  // namespace kvn::pcap
