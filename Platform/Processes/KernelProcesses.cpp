/*
 * Turns the fixed-size records produced by a BPF task iterator into ProcessSample values. load
 * checks for root and kernel type information, opens the skeleton, writes the CPU count into its
 * read-only data, then loads and attaches it. It proves the result with one read. Each read opens
 * a fresh walk from the link and pulls records through one reusable buffer, carrying cut records
 * between reads. It converts each record and returns the samples sorted and unique by pid. Without
 * BPF support, load and read only fail with a reason. An environment setting can rule the source
 * out.
 */
#include "Platform/Processes/KernelProcesses.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#if KORVANE_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The generated skeleton is C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include "process_iter.skel.h"
#pragma GCC diagnostic pop
#endif

namespace kvn {

namespace {

// The 128-bit product keeps stime times runtime, both nanosecond counts, from overflowing before
// the division.
__extension__ using Wide = unsigned __int128;

// The walk's output is read through this much memory, whatever the number of processes: the
// kernel hands at most its own 32 KiB sequence buffer per read.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// The walk adds up per-CPU counter parts for at most this many CPUs.
constexpr int kMaxCPUs = 1024;

std::uint64_t nsToTicks(std::uint64_t ns)
{
    // nsec_to_clock_t: whole ticks of the user-visible tick rate.
    static const std::uint64_t nsPerTick = [] {
        // Computed once: a tick frequency of 100 gives 10,000,000 ns per tick, so 25 ms becomes 2
        // ticks; a nonpositive frequency falls back to the same 10,000,000.
        double ticks = ProcessTable::tickFrequency();
        return ticks > 0 ? static_cast<std::uint64_t>(1e9 / ticks) : 10000000u;
    }();
    return ns / nsPerTick;
}

std::uint64_t pageBytes()
{
    static const std::uint64_t bytes = [] {
        long size = ::sysconf(_SC_PAGESIZE);
        // Cached once; 4096 is used only when sysconf fails.
        return size > 0 ? static_cast<std::uint64_t>(size) : 4096u;
    }();
    return bytes;
}

std::uint64_t pagesToBytes(std::uint64_t pages)
{
    std::uint64_t bytes = pageBytes();
    // Saturates instead of wrapping: more pages than the maximum divided by the page size give the
    // uint64 maximum.
    return pages > std::numeric_limits<std::uint64_t>::max() / bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                      : pages * bytes;
}

}  // namespace

ProcessRusage ProcessSample::usage() const
{
    ProcessRusage usage;
    usage.userTime = task.userTime;
    usage.systemTime = task.systemTime;
    usage.hasDiskIO = hasDiskIO;
    usage.diskBytesRead = diskBytesRead;
    usage.diskBytesWritten = diskBytesWritten;
    // Idle wakeups are always reported and are taken from the count of voluntary context switches.
    usage.hasIdleWakeups = true;
    usage.idleWakeups = voluntarySwitches;
    return usage;
}

char processStateLetter(std::uint32_t state, std::uint32_t exitState)
{
    // Bits of the states /proc reports, in the order of its letters "RSDTtXZPI".
    constexpr std::uint32_t kReport = 0x7f;
    constexpr std::uint32_t kUninterruptible = 0x2;
    constexpr std::uint32_t kNoLoad = 0x400;
    constexpr std::uint32_t kRtLockWait = 0x1000;
    constexpr std::uint32_t kFrozen = 0x8000;
    constexpr char kLetters[] = "RSDTtXZPI";
    // Example: state 0x2 gives bits 2, whose highest set bit is the second, so the index is 2 and
    // the letter 'D'; state 0 gives index 0, 'R'.
    std::uint32_t bits = (state | exitState) & kReport;
    // The idle case sets 0x80, whose highest bit gives index 8, the letter 'I'.
    if ((state & (kUninterruptible | kNoLoad)) == (kUninterruptible | kNoLoad)) bits = kReport + 1;  // idle
    // Checked after the idle case, so it overrides it and reports 'D'.
    if (state & (kRtLockWait | kFrozen)) bits = kUninterruptible;
    // fls: the index of the highest set bit, counted from 1; 0 for none.
    unsigned index = bits == 0 ? 0 : 32u - static_cast<unsigned>(__builtin_clz(bits));
    return index < sizeof kLetters - 1 ? kLetters[index] : '?';
}

void scaleGroupCPUTime(const korvane_process_record& record, std::uint64_t& userNs, std::uint64_t& systemNs)
{
    const std::uint64_t runtime = record.runtime;
    userNs = record.prev_utime;
    systemNs = record.prev_stime;
    // The runtime has not moved past what was last handed out: the previous figures stand.
    if (record.prev_stime + record.prev_utime >= runtime) return;
    std::uint64_t stime = record.stime;
    const std::uint64_t utime = record.utime;
    if (stime == 0) {
        stime = 0;  // no system ticks yet: all of the runtime counts as user time
    } else if (utime == 0) {
        stime = runtime;
    } else {
        // Splits the runtime in the ratio of stime to stime plus utime: runtime 100, stime 30 and
        // utime 70 give 30 system and 70 user.
        const Wide scaled = static_cast<Wide>(stime) * runtime / (static_cast<Wide>(stime) + utime);
        stime = scaled > runtime ? runtime : static_cast<std::uint64_t>(scaled);
    }
    // Neither figure goes below the previous one; both add up to the runtime.
    if (stime < record.prev_stime) stime = record.prev_stime;
    std::uint64_t user = runtime - stime;
    if (user < record.prev_utime) {
        user = record.prev_utime;
        stime = runtime - user;
    }
    userNs = user;
    systemNs = stime;
}

bool sampleFromRecord(const korvane_process_record& record, ProcessSample& sample)
{
    // Pid 0 and pids that do not fit an int are dropped; a parent pid that does not fit becomes 0.
    if (record.pid == 0 || record.pid > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return false;
    ProcessTaskInfo& task = sample.task;
    task.pid = static_cast<int>(record.pid);
    task.parentPid = record.ppid <= static_cast<std::uint32_t>(std::numeric_limits<int>::max())
        ? static_cast<int>(record.ppid) : 0;
    task.state = processStateLetter(record.state, record.exit_state);
    task.startTime = nsToTicks(record.start_boottime);
    std::uint64_t userNs = 0, systemNs = 0;
    scaleGroupCPUTime(record, userNs, systemNs);
    task.userTime = nsToTicks(userNs);
    task.systemTime = nsToTicks(systemNs);
    task.programIdentity = record.exec_id;
    // comm need not be null-terminated, so its length is bounded by the array and then by
    // kCommandWidth.
    const std::size_t length = ::strnlen(record.comm, sizeof record.comm);
    task.name.length = std::min(length, ProcessShortName::kCommandWidth);
    std::copy_n(record.comm, task.name.length, task.name.bytes.data());

    sample.uid = record.uid;
    sample.kernelThread = (record.flags & KORVANE_RECORD_KTHREAD) != 0;
    sample.hasMemory = (record.flags & KORVANE_RECORD_HAS_MM) != 0;
    sample.memory = {};
    if (sample.hasMemory) {
        sample.memory.residentSize = pagesToBytes(record.rss_pages);
        // A sum that wraps is smaller than anon_pages, so the footprint then saturates to the
        // maximum.
        const std::uint64_t footprint = record.anon_pages + record.swap_pages;
        sample.memory.footprint = footprint < record.anon_pages ? std::numeric_limits<std::uint64_t>::max()
                                                                : pagesToBytes(footprint);
    }
    sample.hasDiskIO = true;
    sample.diskBytesRead = record.read_bytes;
    sample.diskBytesWritten = record.write_bytes;
    sample.voluntarySwitches = record.nvcsw;
    return true;
}

bool KernelProcessSource::allowedBySettings()
{
    const char* setting = std::getenv("KORVANE_PROCESS_SOURCE");
    // Only the exact value "proc" rules the kernel source out; unset or any other value allows it.
    return !(setting && std::strcmp(setting, "proc") == 0);
}

#if KORVANE_HAVE_BPF

struct KernelProcessSource::Program {
    process_iter* skeleton = nullptr;
    bpf_link* link = nullptr;
    ~Program()
    {
        if (link) bpf_link__destroy(link);
        if (skeleton) process_iter__destroy(skeleton);
    }
};

namespace {

// libbpf's own messages (the verifier's log among them) would go to standard error.
int quietLibbpf(enum libbpf_print_level, const char*, va_list)
{
    return 0;
}

}  // namespace

std::unique_ptr<KernelProcessSource> KernelProcessSource::load(const KernelProcessOptions& options, std::string& whyNot)
{
    // A failing check returns nullptr with the reason in whyNot; the partly built source is then
    // destroyed and its Program frees whatever was made.
    if (::geteuid() != 0) {
        whyNot = "not running as root";
        return nullptr;
    }
    const char* btf = options.btfPath.empty() ? "/sys/kernel/btf/vmlinux" : options.btfPath.c_str();
    if (::access(btf, R_OK) != 0) {
        whyNot = std::string("no kernel type information at ") + btf;
        return nullptr;
    }
    libbpf_set_print(quietLibbpf);
    std::unique_ptr<KernelProcessSource> source(new KernelProcessSource);
    source->program_ = std::make_unique<Program>();
    Program& program = *source->program_;
    LIBBPF_OPTS(bpf_object_open_opts, openOptions);
    // A custom type file is only checked for readability above and then handed to libbpf here.
    if (!options.btfPath.empty()) openOptions.btf_custom_path = options.btfPath.c_str();
    program.skeleton = process_iter__open_opts(&openOptions);
    if (!program.skeleton) {
        whyNot = std::string("the task iterator could not be opened: ") + std::strerror(errno);
        return nullptr;
    }
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0 || cpus > kMaxCPUs) {
        whyNot = "cannot count this machine's CPUs";
        return nullptr;
    }
    // Written before process_iter__load, while the skeleton's read-only data can still be set.
    program.skeleton->rodata->possible_cpus = static_cast<__u32>(cpus);
    if (int error = process_iter__load(program.skeleton); error != 0) {
        whyNot = std::string("the task iterator could not be loaded: ") + std::strerror(-error);
        return nullptr;
    }
    program.link = bpf_program__attach_iter(program.skeleton->progs.process_records, nullptr);
    if (!program.link) {
        whyNot = std::string("the task iterator could not be attached: ") + std::strerror(errno);
        return nullptr;
    }
    // Sized once and reused by every read, whatever the number of processes.
    source->buffer_.resize(kReadBufferBytes);
    // A first walk proves the program runs here before anyone relies on it.
    std::vector<ProcessSample> probe;
    std::string error;
    // The probe's samples are discarded; only success matters.
    if (!source->read(probe, error)) {
        whyNot = "the task iterator does not run: " + error;
        return nullptr;
    }
    return source;
}

void KernelProcessSource::detach()
{
    // Destroys the link, then the skeleton; later reads fail with "not loaded".
    program_.reset();
}

bool KernelProcessSource::read(std::vector<ProcessSample>& samples, std::string& error)
{
    samples.clear();
    if (!program_ || !program_->link) {
        error = "not loaded";
        return false;
    }
    // Every call starts a new walk over the tasks from the attached link.
    int fd = bpf_iter_create(bpf_link__fd(program_->link));
    if (fd < 0) {
        // Only running out of file descriptors is marked transient; any later iterator creation
        // that succeeds clears the mark.
        transient_ = errno == EMFILE || errno == ENFILE;
        error = std::string("bpf_iter_create: ") + std::strerror(errno);
        return false;
    }
    transient_ = false;
    constexpr std::size_t kRecord = sizeof(korvane_process_record);
    std::size_t held = 0;  // bytes of a record cut at the end of the previous read
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer_.data() + held, buffer_.size() - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("read: ") + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        std::size_t available = held + static_cast<std::size_t>(n);
        std::size_t offset = 0;
        // Converts each whole record in the buffer, skipping those sampleFromRecord refuses; if
        // held plus n comes to two and a half records, the last half record moves to the front for
        // the next read to complete.
        for (; available - offset >= kRecord; offset += kRecord) {
            korvane_process_record record;
            std::memcpy(&record, buffer_.data() + offset, kRecord);
            ProcessSample sample;
            if (sampleFromRecord(record, sample)) samples.push_back(sample);
        }
        held = available - offset;
        if (held) std::memmove(buffer_.data(), buffer_.data() + offset, held);
    }
    ::close(fd);
    // Leftover bytes at the end of the walk mean a cut record, so the whole walk fails and the
    // samples are emptied.
    if (ok && held != 0) {
        error = "the walk ended inside a record";
        ok = false;
    }
    if (!ok) {
        samples.clear();
        return false;
    }
    // The iterator walks pids in ascending order; a walk that restarts after a pid was freed may not.
    auto byPid = [](const ProcessSample& a, const ProcessSample& b) { return a.task.pid < b.task.pid; };
    // Sorting only when needed leaves the usual ordered walk at one linear check.
    if (!std::is_sorted(samples.begin(), samples.end(), byPid)) std::sort(samples.begin(), samples.end(), byPid);
    auto samePid = [](const ProcessSample& a, const ProcessSample& b) { return a.task.pid == b.task.pid; };
    // Keeps one sample for each pid after sorting.
    samples.erase(std::unique(samples.begin(), samples.end(), samePid), samples.end());
    return true;
}

#else

struct KernelProcessSource::Program {};

std::unique_ptr<KernelProcessSource> KernelProcessSource::load(const KernelProcessOptions&, std::string& whyNot)
{
    // Without BPF support, load and read always fail with this reason, and detach does nothing.
    whyNot = "built without BPF support";
    return nullptr;
}

void KernelProcessSource::detach() {}

bool KernelProcessSource::read(std::vector<ProcessSample>& samples, std::string& error)
{
    samples.clear();
    error = "built without BPF support";
    return false;
}

#endif

// Defined here, where Program is a complete type, so the unique_ptr can destroy it.
KernelProcessSource::~KernelProcessSource() = default;

}  // namespace kvn
