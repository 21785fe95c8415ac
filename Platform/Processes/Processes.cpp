#include "Platform/Processes/Processes.h"

#include "Platform/System/ResourceLimits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kvn {

namespace {

// Descriptors left for everything else the process opens when handles hold their files.
constexpr std::size_t kDescriptorReserve = 1024;

// Stack buffers for one file each; /proc/<pid>/stat is a few hundred bytes, io about a hundred and
// status a kilobyte or two. A status longer than its buffer (a process in thousands of groups) is
// read as far as it goes.
constexpr std::size_t kStatBytes = 2048;
constexpr std::size_t kIOBytes = 512;
constexpr std::size_t kStatusBytes = 8192;

constexpr const char* kFileNames[] = {"stat", "io", "status"};

bool parseUnsigned(std::string_view text, std::uint64_t& value)
{
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parsePid(std::string_view text, int& pid)
{
    std::uint64_t value = 0;
    if (!parseUnsigned(text, value) || value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    pid = static_cast<int>(value);
    return true;
}

// "<pid>/<file>" into `path`; false when it does not fit.
bool pidPath(char* path, std::size_t size, int pid, const char* file)
{
    int n = file ? std::snprintf(path, size, "%d/%s", pid, file) : std::snprintf(path, size, "%d", pid);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

ProcessReadResult resultOfErrno(int error)
{
    return (error == ESRCH || error == ENOENT) ? ProcessReadResult::Gone : ProcessReadResult::Failed;
}

// The value of a "Key:\t  123 kB" or "key: 123" line, in the line's own unit.
bool lineValue(std::string_view line, std::string_view key, std::uint64_t& value)
{
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0) return false;
    const char* p = line.data() + key.size();
    const char* const end = line.data() + line.size();
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    const char* digits = p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    if (!parseUnsigned({digits, static_cast<std::size_t>(p - digits)}, value)) return false;
    std::string_view unit(p, static_cast<std::size_t>(end - p));
    if (unit.empty()) return true;
    if (unit == " kB") {
        if (value > std::numeric_limits<std::uint64_t>::max() / 1024) return false;
        value *= 1024;
        return true;
    }
    return false;
}

template <typename F>
void forEachLine(std::string_view text, F&& f)
{
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!f(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Calls `f` with each line of `text` that starts with the letter `first`, until `f` answers false.
// memchr hops over everything between candidates, so a text of fifty lines of which a few are
// wanted costs a few calls.
template <typename F>
void forEachLineStartingWith(std::string_view text, char first, F&& f)
{
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p != end;) {
        const auto* found = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(end - p)));
        if (!found) return;
        p = found + 1;
        if (found != begin && found[-1] != '\n') continue;
        const auto* lineEnd = static_cast<const char*>(std::memchr(found, '\n', static_cast<std::size_t>(end - found)));
        if (!lineEnd) lineEnd = end;
        if (!f(std::string_view(found, static_cast<std::size_t>(lineEnd - found)))) return;
        p = lineEnd;
    }
}

std::size_t descriptorBudgetOfProcess()
{
    const std::uint64_t soft = raiseDescriptorLimit();
    if (soft == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max() / 2;
    return soft > kDescriptorReserve ? static_cast<std::size_t>(soft) - kDescriptorReserve : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsers

bool parseProcStat(std::string_view text, ProcessTaskInfo& info)
{
    // "<pid> (<name>) <state> <ppid> ..."; the name may hold any byte but NUL, ")" and newlines
    // included, so it ends at the last ")" of the text: every field after it is a number.
    std::size_t open = text.find(" (");
    const void* lastClose = ::memrchr(text.data(), ')', text.size());
    if (open == std::string_view::npos || !lastClose) return false;
    std::size_t close = static_cast<std::size_t>(static_cast<const char*>(lastClose) - text.data());
    if (close < open + 2) return false;
    if (!parsePid(text.substr(0, open), info.pid)) return false;

    std::string_view name = text.substr(open + 2, close - open - 2);
    info.name.length = std::min(name.size(), ProcessShortName::kCapacity);
    std::copy_n(name.data(), info.name.length, info.name.bytes.data());

    // Fields counted as proc(5) counts them: the state is field 3, the start time field 22. Fields
    // end at a space or the line's end; a field that is not there is empty.
    const char* p = text.data() + close + 1;
    const char* const end = text.data() + text.size();
    auto nextField = [&p, end]() {
        while (p != end && *p == ' ') ++p;
        const char* begin = p;
        while (p != end && *p != ' ' && *p != '\n') ++p;
        return std::string_view(begin, static_cast<std::size_t>(p - begin));
    };
    auto skipFields = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (nextField().empty()) return false;
        }
        return true;
    };
    std::string_view state = nextField();
    if (state.size() != 1) return false;
    info.state = state.front();
    if (!(parsePid(nextField(), info.parentPid) && skipFields(9)     // fields 5 to 13
        && parseUnsigned(nextField(), info.userTime) && parseUnsigned(nextField(), info.systemTime)
        && skipFields(6)                                               // fields 16 to 21
        && parseUnsigned(nextField(), info.startTime))) {
        return false;
    }
    // Where exec put the program's code and the stack (fields 26 to 28) tell one program from the
    // next. The kernel shows them to a reader allowed to look (else 1, 1 and 0), and 0 for a process
    // without an address space; older kernels end the line earlier.
    std::uint64_t codeStart = 0, codeEnd = 0, stackStart = 0;
    info.programIdentity = 0;
    if (skipFields(3) && parseUnsigned(nextField(), codeStart) && parseUnsigned(nextField(), codeEnd) &&
        parseUnsigned(nextField(), stackStart) && stackStart != 0) {
        info.programIdentity = codeStart ^ (codeEnd << 21 | codeEnd >> 43) ^ (stackStart << 42 | stackStart >> 22);
    }
    return true;
}

bool parseProcIO(std::string_view text, std::uint64_t& bytesRead, std::uint64_t& bytesWritten)
{
    bool haveRead = false, haveWritten = false;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty()) return true;
        if (line.front() == 'r') {
            if (!haveRead && lineValue(line, "read_bytes:", bytesRead)) haveRead = true;
        } else if (line.front() == 'w') {
            if (!haveWritten && lineValue(line, "write_bytes:", bytesWritten)) haveWritten = true;
        }
        return !(haveRead && haveWritten);
    });
    return haveRead && haveWritten;
}

ProcStatusFields parseProcStatus(std::string_view text, std::uint64_t& idleWakeups, ProcessMemoryInfo* memory)
{
    ProcStatusFields found;
    std::uint64_t resident = 0, anonymous = 0, swapped = 0;
    bool haveResident = false, haveAnonymous = false, haveSwapped = false;
    // Keys are matched at line starts only. The kernel escapes newlines in the one line that carries
    // text a process chooses ("Name:"), so no line can be forged. Where a key comes twice, the first
    // holds.
    if (memory) {
        forEachLineStartingWith(text, 'V', [&](std::string_view line) {
            if (!haveResident && lineValue(line, "VmRSS:", resident)) haveResident = true;
            else if (!haveSwapped && lineValue(line, "VmSwap:", swapped)) haveSwapped = true;
            return !(haveResident && haveSwapped);
        });
        forEachLineStartingWith(text, 'R', [&](std::string_view line) {
            haveAnonymous = lineValue(line, "RssAnon:", anonymous);
            return !haveAnonymous;
        });
    }
    forEachLineStartingWith(text, 'v', [&](std::string_view line) {
        found.idleWakeups = lineValue(line, "voluntary_ctxt_switches:", idleWakeups);
        return !found.idleWakeups;
    });
    if (memory && haveResident && haveAnonymous) {
        memory->residentSize = resident;
        // Swap is absent from kernels built without it.
        memory->footprint = anonymous + (haveSwapped ? swapped : 0);
        if (memory->footprint < anonymous) memory->footprint = std::numeric_limits<std::uint64_t>::max();
        found.memory = true;
    }
    return found;
}

std::string_view executableNameFromPath(std::string_view path)
{
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
        path.remove_suffix(kDeleted.size());
    }
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return path.substr(slash + 1);
}

// ---------------------------------------------------------------------------------------------
// ProcessTable

ProcessTable& ProcessTable::system()
{
    static ProcessTable* table = [] {
        auto* t = new ProcessTable("/proc", true);  // kept until exit
        t->budget_ = descriptorBudgetOfProcess();
        return t;
    }();
    return *table;
}

ProcessTable::ProcessTable(std::string root, bool holdDescriptors)
    : root_(std::move(root)), hold_(holdDescriptors), budget_(holdDescriptors ? 4096 : 0)
{
    rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcessTable::~ProcessTable()
{
    if (rootFd_ >= 0) ::close(rootFd_);
}

bool ProcessTable::listAllPids(std::vector<int>& pids)
{
    pids.clear();
    if (rootFd_ < 0 || ::lseek(rootFd_, 0, SEEK_SET) != 0) return false;
    alignas(8) char buffer[32768];
    for (;;) {
        long n = ::syscall(SYS_getdents64, rootFd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            pids.clear();
            return false;
        }
        if (n == 0) break;
        for (long offset = 0; offset < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name (NUL-terminated).
            unsigned short reclen = 0;
            std::memcpy(&reclen, buffer + offset + 16, sizeof reclen);
            if (reclen == 0 || offset + reclen > n) break;
            const char* name = buffer + offset + 19;
            std::size_t length = ::strnlen(name, static_cast<std::size_t>(reclen) - 19);
            int pid = 0;
            if (parsePid({name, length}, pid) && pid > 0) pids.push_back(pid);
            offset += reclen;
        }
    }
    // The kernel lists pids in ascending order; a folder standing in for /proc may not.
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
    return true;
}

bool ProcessTable::executablePath(int pid, std::string& path) const
{
    char relative[32];
    if (rootFd_ < 0 || !pidPath(relative, sizeof relative, pid, "exe")) return false;
    char buffer[4096];
    ssize_t n = ::readlinkat(rootFd_, relative, buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;  // none, or cut short
    path.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

double ProcessTable::tickFrequency()
{
    static const double ticks = [] {
        long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<double>(t) : 100.0;
    }();
    return ticks;
}

int ProcessTable::openFile(int pid, const char* file) const
{
    char relative[32];
    if (rootFd_ < 0 || !pidPath(relative, sizeof relative, pid, file)) {
        errno = ENOENT;
        return -1;
    }
    return ::openat(rootFd_, relative, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (file ? 0 : O_DIRECTORY));
}

bool ProcessTable::reserveDescriptor()
{
    if (!hold_) return false;
    std::size_t current = held_.load();
    while (current < budget_) {
        if (held_.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// ProcessHandle

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : table_(other.table_), pid_(other.pid_), fds_(other.fds_), unavailable_(other.unavailable_)
{
    other.fds_.fill(-1);
    other.table_ = nullptr;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        close();
        table_ = other.table_;
        pid_ = other.pid_;
        fds_ = other.fds_;
        unavailable_ = other.unavailable_;
        other.fds_.fill(-1);
        other.table_ = nullptr;
    }
    return *this;
}

void ProcessHandle::close()
{
    for (int& fd : fds_) {
        if (fd >= 0) {
            ::close(fd);
            if (table_) table_->releaseDescriptor();
            fd = -1;
        }
    }
}

ProcessReadResult ProcessHandle::open(ProcessTable& table, int pid, ProcessTaskInfo& info)
{
    close();
    table_ = &table;
    pid_ = pid;
    unavailable_.fill(false);
    // The stat file binds the handle to the process that has the pid now; the other files are opened
    // when a read first needs them (openByPid).
    if (table.reserveDescriptor()) {
        fds_[Stat] = table.openFile(pid, kFileNames[Stat]);
        if (fds_[Stat] < 0) {
            int error = errno;
            table.releaseDescriptor();
            return resultOfErrno(error);
        }
    }
    return readTaskInfo(info);
}

void ProcessHandle::closeFile(File file)
{
    if (fds_[file] < 0) return;
    ::close(fds_[file]);
    if (table_) table_->releaseDescriptor();
    fds_[file] = -1;
}

int ProcessHandle::openByPid(File file, bool& held, ProcessReadResult& result)
{
    held = false;
    int fd = table_->openFile(pid_, kFileNames[file]);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) unavailable_[file] = true;
        result = resultOfErrno(errno);
        return -1;
    }
    // The file belongs to the handle's process only if that process still has the pid once the file
    // is open: its held stat file, which no other process can take over, tells.
    if (file != Stat && fds_[Stat] >= 0) {
        char byte;
        ssize_t n;
        do {
            n = ::pread(fds_[Stat], &byte, 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            ::close(fd);
            result = ProcessReadResult::Gone;
            return -1;
        }
    }
    if (table_->reserveDescriptor()) {
        fds_[file] = fd;
        held = true;
    }
    result = ProcessReadResult::Ok;
    return fd;
}

long ProcessHandle::readFile(File file, char* buffer, std::size_t size, ProcessReadResult& result)
{
    if (!table_) {
        result = ProcessReadResult::Gone;
        return -1;
    }
    if (unavailable_[file]) {
        result = ProcessReadResult::Failed;
        return -1;
    }
    int fd = fds_[file];
    bool transient = false;
    if (fd < 0) {
        bool held = false;
        fd = openByPid(file, held, result);
        if (fd < 0) return -1;
        transient = !held;
    }
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    int error = errno;
    if (transient) ::close(fd);
    if (n < 0) {
        result = resultOfErrno(error);
        return -1;
    }
    result = ProcessReadResult::Ok;
    return static_cast<long>(n);
}

ProcessReadResult ProcessHandle::readTaskInfo(ProcessTaskInfo& info)
{
    char buffer[kStatBytes];
    ProcessReadResult result;
    long n = readFile(Stat, buffer, sizeof buffer, result);
    if (n < 0) return result;
    if (n == 0) return ProcessReadResult::Gone;  // a process being torn down shows an empty file
    if (!parseProcStat({buffer, static_cast<std::size_t>(n)}, info) || info.pid != pid_) {
        return ProcessReadResult::Failed;
    }
    return ProcessReadResult::Ok;
}

ProcessReadResult ProcessHandle::readRusage(const ProcessTaskInfo& info, ProcessRusage& usage,
    ProcessMemoryInfo* memory, bool* memoryRead, unsigned parts)
{
    usage = ProcessRusage{};
    usage.userTime = info.userTime;
    usage.systemTime = info.systemTime;
    if (memoryRead) *memoryRead = false;

    const bool wantIO = (parts & ProcessUsageDiskIO) != 0;
    const bool wantStatus = (parts & ProcessUsageWakeups) != 0 || memory != nullptr;
    if (!wantIO) closeFile(IO);
    if (!wantStatus) closeFile(Status);

    ProcessReadResult result;
    if (wantIO) {
        char buffer[kIOBytes];
        long n = readFile(IO, buffer, sizeof buffer, result);
        if (result == ProcessReadResult::Gone) return result;
        if (n > 0) {
            usage.hasDiskIO =
                parseProcIO({buffer, static_cast<std::size_t>(n)}, usage.diskBytesRead, usage.diskBytesWritten);
        }
    }
    if (wantStatus) {
        char buffer[kStatusBytes];
        long n = readFile(Status, buffer, sizeof buffer, result);
        if (result == ProcessReadResult::Gone) return result;
        if (n > 0) {
            ProcStatusFields found = parseProcStatus({buffer, static_cast<std::size_t>(n)}, usage.idleWakeups, memory);
            usage.hasIdleWakeups = found.idleWakeups;
            if (memoryRead) *memoryRead = found.memory;
        }
    }
    return ProcessReadResult::Ok;
}

// ---------------------------------------------------------------------------------------------

bool isServiceManagerProcess(int pid)
{
    return pid == 1;
}

ResponsibleProcessFunction lookUpResponsibleProcessFunction()
{
    return nullptr;
}

}  // namespace kvn
