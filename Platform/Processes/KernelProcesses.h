// The process pass from the kernel itself: a BPF task iterator (process_iter.bpf.c) walks the
// thread-group leaders once and hands every process's figures in fixed binary records, read through
// a bounded buffer with a few read() calls for the whole machine. No text is formatted or parsed.
//
// The figures are those /proc shows, computed as the /proc code computes them:
// - CPU time: the group's user and system time (ended threads' totals plus every live thread's),
//   scaled to the scheduler's runtime and kept from going backwards against the group's last
//   scaled figures, in clock ticks (/proc/<pid>/stat fields 14 and 15).
// - start time in clock ticks since boot (field 22); the reader's time namespace offset is not added.
// - resident set, anonymous resident and swap from the address space's counters ("VmRSS",
//   "RssAnon", "VmSwap"): each counter's central value plus every CPU's part, as /proc/<pid>/status
//   adds them up. (Where the CPUs' offsets cannot be found, the central values alone, as
//   /proc/<pid>/stat shows them: up to 32 pages per counter and CPU below.)
// - storage-layer bytes of the group (/proc/<pid>/io "read_bytes", "write_bytes").
// - voluntary context switches of the main thread ("voluntary_ctxt_switches").
// - the program's identity: the count of execs the kernel keeps for the process.
// - the name: the kernel's 15-byte name. /proc gives kernel threads their full name (workqueue
//   workers with the work they run); a caller that needs it asks /proc once (nameNeedsProc).
//
// Loading needs root (or CAP_BPF with CAP_PERFMON) and the kernel's type information (BTF). Nothing
// stays in the kernel when the source is destroyed or the process ends: the program, its link and
// every iterator are descriptors this process owns; nothing is pinned.
#pragma once

#include "Platform/Processes/ProcessRecord.h"
#include "Platform/Processes/Processes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvn {

// One process of a kernel pass, as the /proc reader would have read it.
struct ProcessSample {
    ProcessTaskInfo task;
    unsigned uid = 0;
    bool kernelThread = false;
    bool hasMemory = false;
    ProcessMemoryInfo memory;
    bool hasDiskIO = true;
    std::uint64_t diskBytesRead = 0;
    std::uint64_t diskBytesWritten = 0;
    std::uint64_t voluntarySwitches = 0;

    // Resource usage as ProcessHandle::readRusage fills it.
    ProcessRusage usage() const;
    // /proc names kernel threads otherwise: their full name, workqueue workers with their work.
    bool nameNeedsProc() const { return kernelThread; }
};

// The state letter /proc shows for a task's state bits (get_task_state).
char processStateLetter(std::uint32_t state, std::uint32_t exitState);
// The group's user and system time as /proc shows them, in ns: runtime split in the ratio of the
// tick-sampled times, never below the group's previous scaled figures (cputime_adjust).
void scaleGroupCPUTime(const korvane_process_record& record, std::uint64_t& userNs, std::uint64_t& systemNs);
// A record into a sample; false when it is malformed (no pid).
bool sampleFromRecord(const korvane_process_record& record, ProcessSample& sample);

struct KernelProcessOptions {
    // Kernel type information to load against; empty: the running kernel's own.
    std::string btfPath;
};

class KernelProcessSource {
public:
    // Loads and attaches the program. Null, with `whyNot` saying why, when it cannot (not root, no
    // BTF, a kernel without task iterators).
    static std::unique_ptr<KernelProcessSource> load(const KernelProcessOptions& options, std::string& whyNot);
    ~KernelProcessSource();
    KernelProcessSource(const KernelProcessSource&) = delete;
    KernelProcessSource& operator=(const KernelProcessSource&) = delete;

    // One walk of every process, in ascending pid order, into `samples` (its storage reused). False
    // when the walk failed (`samples` then holds nothing usable); `error` says why. Some kernels never
    // show the reader's pid namespace's init (pid 1) to the walk, though /proc lists it: callers
    // that must see every process read pid 1 from /proc when the walk left it out.
    bool read(std::vector<ProcessSample>& samples, std::string& error);

    // Whether the last failed walk failed for want of a descriptor (the process's or the system's
    // limit), not through the program: a later walk may well succeed.
    bool lastFailureWasTransient() const { return transient_; }

    // Takes the program out of the kernel: every later walk fails. (How tests make a walk fail.)
    void detach();

    // The settings of the running system: "KORVANE_PROCESS_SOURCE=proc" forbids the kernel source.
    static bool allowedBySettings();

private:
    KernelProcessSource() = default;
    struct Program;
    std::unique_ptr<Program> program_;
    std::vector<char> buffer_;
    bool transient_ = false;
};

}  // namespace kvn
