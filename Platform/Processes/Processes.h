// The processes of the running system: the platform's process list, task-and-BSD information,
// resource usage, memory figures and executable paths.
//
// Linux publishes every process under /proc. A ProcessHandle keeps the files of one process open
// (those its reads need) and re-reads them with pread, so a pass over every process costs one read
// per file and no path lookup. A descriptor stays bound to the process it was opened for: once that process is gone a
// read through it fails, even when a new process has taken the same pid. Where descriptors run
// short (the process's file limit), a handle opens, reads and closes the file for each read.
//
// Everything read from /proc is untrusted text: a process chooses its own name (any bytes but NUL),
// and the parsers check every field, number and length. Nothing here reads another process's
// command line or environment.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// The kernel's short name of a process: at most 15 bytes for a process, up to 63 for a kernel
// worker thread, any bytes but NUL.
struct ProcessShortName {
    static constexpr std::size_t kCapacity = 64;
    static constexpr std::size_t kCommandWidth = 15;  // a name of exactly this length may be cut

    std::array<char, kCapacity> bytes{};
    std::size_t length = 0;

    std::string_view view() const { return {bytes.data(), length}; }
    bool mayBeTruncated() const { return length == kCommandWidth; }
};

// Identity, state and CPU time of a process (the platform's task-and-BSD information).
struct ProcessTaskInfo {
    int pid = 0;
    int parentPid = 0;
    char state = 0;               // 'R', 'S', 'D', 'Z' (zombie), ...
    std::uint64_t startTime = 0;  // clock ticks after boot; with the pid it identifies the process
    std::uint64_t userTime = 0;   // clock ticks, every thread of the process
    std::uint64_t systemTime = 0;
    // Changes when the process starts another program (exec), and only then; 0 where it cannot be
    // told (a kernel thread, a process without an address space, a reader not allowed to see it).
    std::uint64_t programIdentity = 0;
    ProcessShortName name;

    bool isZombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// The platform's resource-usage record of a process.
struct ProcessRusage {
    std::uint64_t userTime = 0;    // clock ticks
    std::uint64_t systemTime = 0;
    // Bytes the process made the storage layer fetch and send (/proc/<pid>/io "read_bytes" and
    // "write_bytes"); absent where the kernel does not show them to us.
    bool hasDiskIO = false;
    std::uint64_t diskBytesRead = 0;
    std::uint64_t diskBytesWritten = 0;
    // Linux has no count of package idle wake-ups. The closest per-process counter is the number of
    // times the process's main thread gave up the CPU of its own accord ("voluntary_ctxt_switches"
    // of /proc/<pid>/status): each such switch is a sleep that ends in a wake-up. Other threads'
    // switches are not published per process, so a process that sleeps and wakes in worker threads
    // shows fewer wake-ups than it has.
    bool hasIdleWakeups = false;
    std::uint64_t idleWakeups = 0;
};

// Memory of a process, in bytes.
struct ProcessMemoryInfo {
    // Resident set: every page of the process in memory, shared ones included (what ps shows as RSS).
    std::uint64_t residentSize = 0;
    // Footprint: the memory the process alone is charged for, its anonymous resident pages plus
    // what of them went to swap ("RssAnon" + "VmSwap").
    std::uint64_t footprint = 0;
};

// What a resource-usage read fetches beside the CPU time, which comes with the task information.
enum ProcessUsageParts : unsigned {
    ProcessUsageDiskIO = 1u << 0,   // disk bytes (the io file)
    ProcessUsageWakeups = 1u << 1,  // wake-ups (the status file)
    ProcessUsageAll = ProcessUsageDiskIO | ProcessUsageWakeups,
};

enum class ProcessReadResult {
    Ok,
    Gone,    // the process has ended (or was never there)
    Failed,  // the process may be there, but this could not be read (permission, malformed text)
};

// Parsers of /proc text, for the handle and for tests. Each answers false, leaving its output in an
// unspecified state, when the text does not hold what it needs in the expected form.
bool parseProcStat(std::string_view text, ProcessTaskInfo& info);
bool parseProcIO(std::string_view text, std::uint64_t& bytesRead, std::uint64_t& bytesWritten);
// Reads the wake-up count and, when `memory` is given, the memory figures. Answers which were found.
struct ProcStatusFields {
    bool idleWakeups = false;
    bool memory = false;
};
ProcStatusFields parseProcStatus(std::string_view text, std::uint64_t& idleWakeups, ProcessMemoryInfo* memory);
// The last component of an executable path as /proc/<pid>/exe gives it (a trailing " (deleted)"
// dropped); empty when the path has no "/".
std::string_view executableNameFromPath(std::string_view path);

class ProcessHandle;

// A source of processes: the running system, or a folder laid out like /proc (tests).
class ProcessTable {
public:
    // The running system's /proc. Its descriptors may use the process's file limit, which is raised
    // to its hard limit on first use, less a reserve for everything else the process opens.
    static ProcessTable& system();

    // A table over `root` (a folder with one folder per pid holding "stat", "io", "status" and the
    // link "exe"). With `holdDescriptors` false every read opens, reads and closes its file.
    ProcessTable(std::string root, bool holdDescriptors);
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Every pid, in ascending order, into `pids` (its storage is reused). False when the listing
    // fails; `pids` is then empty.
    bool listAllPids(std::vector<int>& pids);

    // The executable of a process as a path, or false when it cannot be read (a kernel thread, a
    // process that has gone, one we may not look at).
    bool executablePath(int pid, std::string& path) const;

    // Clock ticks per second of the CPU-time and start-time counters.
    static double tickFrequency();

    // Descriptors that handles of this table hold now, and how many they may hold.
    std::size_t heldDescriptors() const { return held_.load(); }
    std::size_t descriptorBudget() const { return budget_; }
    void setDescriptorBudget(std::size_t budget) { budget_ = budget; }

private:
    friend class ProcessHandle;
    // Opens "<pid>/<file>", or the folder "<pid>" when `file` is null.
    int openFile(int pid, const char* file) const;
    bool reserveDescriptor();
    void releaseDescriptor() { held_.fetch_sub(1); }

    std::string root_;
    int rootFd_ = -1;
    bool hold_ = true;
    std::size_t budget_ = 0;
    std::atomic<std::size_t> held_{0};
};

// The open files of one process.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle() { close(); }
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Binds the handle to the process that has `pid` now and reads its task information. Gone when
    // there is no such process.
    ProcessReadResult open(ProcessTable& table, int pid, ProcessTaskInfo& info);
    void close();
    int pid() const { return pid_; }

    // Re-reads the task information: state, parent, start time, CPU time, name.
    ProcessReadResult readTaskInfo(ProcessTaskInfo& info);
    // Fills the resource usage: the CPU time of `info` (read just before), the `parts` asked for, and,
    // when `memory` is given, the memory figures. Parts that cannot be read stay absent. Only the
    // files these need are read; a held file that is no longer needed is let go, and one needed again
    // is opened again.
    ProcessReadResult readRusage(const ProcessTaskInfo& info, ProcessRusage& usage, ProcessMemoryInfo* memory,
        bool* memoryRead, unsigned parts = ProcessUsageAll);

private:
    enum File { Stat, IO, Status, FileCount };
    // Reads the whole (small) file into `buffer`; answers the length, or -1 with the result set.
    long readFile(File file, char* buffer, std::size_t size, ProcessReadResult& result);
    // Opens a file of the process by pid; answers the descriptor and whether the handle keeps it, or
    // -1 with the result set.
    int openByPid(File file, bool& held, ProcessReadResult& result);
    void closeFile(File file);

    ProcessTable* table_ = nullptr;
    int pid_ = 0;
    std::array<int, FileCount> fds_{-1, -1, -1};
    std::array<bool, FileCount> unavailable_{};  // the file could not be opened at all (permission)
};

// Whether the process is the platform's service manager, which starts services on their own
// behalf: on Linux the process of pid 1.
bool isServiceManagerProcess(int pid);

// The platform's lookup of the process responsible for another one (the app an XPC service works
// for). Linux has no such function: the lookup answers nullptr, and callers take a process's own
// pid instead.
using ResponsibleProcessFunction = int (*)(int pid);
ResponsibleProcessFunction lookUpResponsibleProcessFunction();

}  // namespace kvn
