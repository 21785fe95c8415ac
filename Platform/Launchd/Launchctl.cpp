#include "Platform/Launchd/Launchctl.h"

#include "Platform/Foundation/Value.h"
#include "Platform/Launchd/LaunchdJob.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"
#include "Platform/System/Subprocess.h"
#include "Platform/XPC/ServiceProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

namespace kvn {

namespace {

constexpr std::size_t kJournalMaxBytes = 1024 * 1024;
constexpr int kSupervisorWaitMilliseconds = 5000;
// How long a killed program is given to be gone (it may be in an uninterruptible wait).
constexpr int kKillWaitMilliseconds = 5000;
// A program that ends within this long after its start has not started.
constexpr int kFirstSecondMilliseconds = 1000;
constexpr std::size_t kEnabledRecordMaxBytes = 64 * 1024;
constexpr std::string_view kPlatformSettingNames[] = {"KORVANE_ROOT", "KORVANE_MACHINE"};

// A path as one spelling: absolute and without "." or ".." components, so that the path a job was
// loaded by and the path it is unloaded by compare equal.
std::string normalPath(const std::string& path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names in a folder that end in `suffix`, sorted; none when the folder cannot be read.
std::vector<std::string> namesEndingIn(const std::string& folder, std::string_view suffix)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() > suffix.size() && endsWith(name, suffix)) names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether a file that launchctl trusts is safe to trust: a regular file of root or of the caller that
// no one else may write.
std::string untrustedBecause(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (hasTrustedOwnership(st.st_uid, st.st_mode)) return {};
    return (st.st_mode & (S_IWGRP | S_IWOTH)) ? "it is writable by others" : "it belongs to another user";
}

// The platform settings in a child environment.
std::map<std::string, std::string> platformSettingsOf(const std::vector<std::string>& environment)
{
    std::map<std::string, std::string> settings;
    for (const std::string& entry : environment) {
        for (std::string_view name : kPlatformSettingNames) {
            if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
                settings[std::string(name)] = entry.substr(name.size() + 1);
        }
    }
    return settings;
}

// The fixed child environment with the given platform settings in place of the caller's.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& settings)
{
    std::vector<std::string> environment;
    for (const std::string& entry : minimalChildEnvironment()) {
        if (entry.rfind("KORVANE_", 0) != 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
    return environment;
}

// --- small file helpers -------------------------------------------------------------------------

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads at most `limit` bytes of a small file; nullopt when it cannot be opened.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit)
{
    int fd = openNoFollow(path, O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string text(limit, '\0');
    std::size_t total = 0;
    while (total < limit) {
        ssize_t n = ::read(fd, text.data() + total, limit - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(total);
    return text;
}

// Writes a new file beside `path` and renames it over `path`, so that readers see the old or the new
// content, never a part.
bool replaceFile(const std::string& path, std::string_view bytes)
{
    std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    int fd = openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes);
    ok = (::fchmod(fd, 0644) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int pidfd, int signal)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits until the process behind `pidfd` has ended; false when `milliseconds` pass first, or when
// `stopWaiting`, asked every 20 ms, says so.
bool waitForEnd(int pidfd, int milliseconds, const std::function<bool()>& stopWaiting = {})
{
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= milliseconds) return false;
        long slice = milliseconds - elapsed;
        if (stopWaiting) slice = std::min(slice, 20L);
        pollfd p {pidfd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(slice));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (stopWaiting && stopWaiting()) return false;
    }
}

// A pidfd for `pid`, only when it is still the process that started at `startTime`. Opening the
// pidfd first and checking the start time after pins the process: a pid recycled before the check
// fails it, and one that ends after it can no longer be confused with another.
int pidfdForRecordedProcess(pid_t pid, std::uint64_t startTime)
{
    if (pid <= 0) return -1;
    int fd = pidfdOpen(pid);
    if (fd < 0) return -1;
    if (processStartTime(pid) != startTime) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// --- the state folder -----------------------------------------------------------------------------

class LaunchdState {
public:
    bool open(std::string* error)
    {
        folder_ = launchdStateFolder();
        if (!ensureDirectory(folder_, 0755)) {
            if (error) *error = "cannot use the state folder " + folder_;
            return false;
        }
        return true;
    }

    const std::string& folder() const { return folder_; }
    std::string recordPath(const std::string& label) const { return folder_ + "/" + label + ".pid"; }
    // Kept across reboots, like the enabled records: a job disabled stays disabled.
    std::string disabledPath(const std::string& label) const { return launchdDisabledMarkPath(label); }
    std::string jobPathPath(const std::string& label) const { return folder_ + "/" + label + ".job"; }

    // Takes the state lock (released when the descriptor is closed).
    int lock() const
    {
        int fd = openNoFollow(folder_ + "/lock", O_RDWR | O_CREAT, 0600);
        if (fd < 0) return -1;
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                return -1;
            }
        }
        return fd;
    }

    std::optional<LaunchdRecord> readRecord(const std::string& label) const
    {
        auto text = readSmallFile(recordPath(label), 256);
        if (!text) return std::nullopt;
        return parseLaunchdRecord(*text);
    }

    bool writeRecord(const std::string& label, const LaunchdRecord& record) const
    {
        return replaceFile(recordPath(label), formatLaunchdRecord(record));
    }

    bool writeJobPath(const std::string& label, const std::string& jobPath) const
    {
        return replaceFile(jobPathPath(label), jobPath);
    }

    // The label of the running job that was loaded from `jobPath`, when there is one.
    std::optional<std::string> runningJobLoadedFrom(const std::string& jobPath) const
    {
        for (const std::string& name : namesEndingIn(folder_, ".job")) {
            std::string label = name.substr(0, name.size() - 4);
            if (!isValidLaunchdLabel(label) || readSmallFile(jobPathPath(label), 8192) != jobPath) continue;
            auto record = readRecord(label);
            if (!record) continue;
            int fd = pidfdForRecordedProcess(record->pid, record->startTime);
            if (fd < 0) continue;
            ::close(fd);
            return label;
        }
        return std::nullopt;
    }

    // The labels that have a record of a running program (stale records included).
    std::vector<std::string> recordedLabels() const
    {
        std::vector<std::string> labels;
        for (const std::string& name : namesEndingIn(folder_, ".pid")) {
            std::string label = name.substr(0, name.size() - 4);
            if (isValidLaunchdLabel(label)) labels.push_back(label);
        }
        return labels;
    }

    // Removes the record only when it still describes the process that started at `startTime`.
    void removeRecordOf(const std::string& label, pid_t pid, std::uint64_t startTime) const
    {
        auto record = readRecord(label);
        if (record && record->pid == pid && record->startTime == startTime) ::unlink(recordPath(label).c_str());
    }

    void journal(std::string_view event, const std::string& label, pid_t pid, std::string_view detail = {}) const
    {
        std::string path = folder_ + "/journal";
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) >= kJournalMaxBytes) {
            std::string older = path + ".1";
            ::rename(path.c_str(), older.c_str());
        }
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        char stamp[48];
        double seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
        auto [end, ec] = std::to_chars(stamp, stamp + sizeof stamp, seconds, std::chars_format::fixed, 3);
        std::string line = ec == std::errc() ? std::string(stamp, end) : std::to_string(now.tv_sec);
        line.append(" ").append(event).append(" ").append(label).append(" pid=").append(std::to_string(pid));
        if (!detail.empty()) line.append(" ").append(detail);
        line.push_back('\n');
        int fd = openNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0) return;
        writeAll(fd, line);  // one write: lines of concurrent writers never interleave
        ::close(fd);
    }

private:
    std::string folder_;
};

class LockGuard {
public:
    explicit LockGuard(int fd) : fd_(fd) {}
    ~LockGuard() { release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    bool held() const { return fd_ >= 0; }
    void release()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string describeWaitStatus(int status)
{
    if (WIFEXITED(status)) return "status=" + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal=" + std::to_string(WTERMSIG(status));
    return "status=unknown";
}

// --- starting a job -------------------------------------------------------------------------------

// The supervisor: detaches, starts the program, records it, tells the loading process through
// `reportFd` ("ok <pid>" or "error <reason>"), then waits for the program and notes its end.
[[noreturn]] void supervise(const LaunchdJob& job, const LaunchdState& state,
    const std::vector<std::string>& environment, int reportFd)
{
    ::setsid();
    if (::chdir("/") != 0) _exit(1);
    ::umask(022);
    // Standard streams on /dev/null, the report pipe on descriptor 3, nothing else of the caller's.
    int reportCopy = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 10);
    int null = ::open("/dev/null", O_RDWR);
    if (reportCopy < 0 || null < 0) _exit(1);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (::dup3(reportCopy, 3, O_CLOEXEC) < 0) _exit(1);
    ::close_range(4, ~0U, 0);
    reportFd = 3;
    for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_IGN);

    auto report = [&](const std::string& text) {
        writeAll(reportFd, text);
        ::close(reportFd);
    };

    // Everything the child needs is built before the fork: after it, the child only execs.
    std::string executable = rootPath(job.program);
    std::vector<char*> argv;
    for (const std::string& a : job.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);

    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        report(std::string("error cannot start the job: ") + std::strerror(errno));
        _exit(1);
    }
    pid_t child = ::fork();
    if (child < 0) {
        report(std::string("error cannot start the job: ") + std::strerror(errno));
        _exit(1);
    }
    if (child == 0) {
        ::close(execPipe[0]);
        ::setsid();  // each job leads a session of its own
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(executable.c_str(), argv.data(), envp.data());
        int error = errno;
        writeAll(execPipe[1], std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
        _exit(127);
    }
    ::close(execPipe[1]);
    int execError = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (n == static_cast<ssize_t>(sizeof execError)) {
        int ignored;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {}
        report("error cannot start " + executable + ": " + std::strerror(execError));
        _exit(1);
    }

    // The program runs. Until it is reaped it stays at least a zombie, so its start time is readable.
    LaunchdRecord record {child, processStartTime(child).value_or(0), ::getpid(),
                          processStartTime(::getpid()).value_or(0)};
    if (!state.writeRecord(job.label, record)) {
        // A job that could not be recorded could never be unloaded: it does not stay.
        ::kill(child, SIGKILL);
        int ignored;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {}
        report("error cannot write " + state.recordPath(job.label));
        _exit(1);
    }
    state.journal("load", job.label, child);

    // A program that ends at once (it cannot run here, or another copy holds what it needs) has not
    // started. The loading process holds the state lock while it waits for this report, so the
    // bookkeeping is done under its lock.
    int status = 0;
    int childFd = pidfdOpen(child);
    if (childFd >= 0 && waitForEnd(childFd, kFirstSecondMilliseconds)) {
        ::close(childFd);
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        state.removeRecordOf(job.label, child, record.startTime);
        state.journal("exit", job.label, child, describeWaitStatus(status));
        report("error " + executable + " ended within its first second (" + describeWaitStatus(status) + ")");
        _exit(1);
    }
    if (childFd >= 0) ::close(childFd);
    report("ok " + std::to_string(child));

    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    LockGuard lock(state.lock());
    state.removeRecordOf(job.label, child, record.startTime);
    state.journal("exit", job.label, child, describeWaitStatus(status));
    _exit(0);
}

}  // namespace

std::string formatLaunchdRecord(const LaunchdRecord& record)
{
    return std::to_string(record.pid) + " " + std::to_string(record.startTime) + " " +
           std::to_string(record.supervisorPid) + " " + std::to_string(record.supervisorStartTime) + "\n";
}

std::optional<LaunchdRecord> parseLaunchdRecord(std::string_view text)
{
    std::uint64_t fields[4] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != ' ') return std::nullopt;
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, fields[i]);
        if (ec != std::errc() || next == p) return std::nullopt;
        p = next;
    }
    if (p != end && !(p + 1 == end && *p == '\n')) return std::nullopt;
    constexpr std::uint64_t maxPid = 4194304;  // the kernel's largest pid_max
    if (fields[0] == 0 || fields[0] > maxPid || fields[2] == 0 || fields[2] > maxPid) return std::nullopt;
    return LaunchdRecord {static_cast<pid_t>(fields[0]), fields[1], static_cast<pid_t>(fields[2]), fields[3]};
}

std::optional<std::uint64_t> processStartTime(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so fields are counted
    // from the last ')'. The start time is field 22, the 20th after the command.
    std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    int field = 2;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        std::size_t stop = rest.find(' ', pos);
        if (stop == std::string_view::npos) stop = rest.size();
        if (stop == pos) break;
        if (++field == 22) {
            std::uint64_t value = 0;
            auto [next, ec] = std::from_chars(rest.data() + pos, rest.data() + stop, value);
            if (ec != std::errc() || next != rest.data() + stop) return std::nullopt;
            return value;
        }
        pos = stop;
    }
    return std::nullopt;
}

std::string launchdStateFolder() { return rootPath("/run/korvane/launchd"); }

std::string launchdEnabledFolder() { return rootPath("/var/lib/korvane/launchd/enabled"); }

std::string launchdEnabledRecordPath(const std::string& label) { return launchdEnabledFolder() + "/" + label + ".plist"; }

std::string launchdDisabledMarkPath(const std::string& label)
{
    return parentFolder(launchdEnabledFolder()) + "/" + label + ".disabled";
}

std::vector<std::string> launchdPlatformFolders()
{
    return {rootPath("/Library"), rootPath("/Library/Application Support"), rootPath("/Library/LaunchDaemons")};
}

bool ensurePlatformFolders(const std::vector<std::string>& folders, std::string* error)
{
    for (const std::string& folder : folders) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                if (error) *error = "cannot use " + folder + ": " + std::strerror(errno);
                return false;
            }
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                if (error) *error = "cannot create " + folder + ": " + std::strerror(errno);
                return false;
            }
            // Made here: its mode is ours, whatever the umask.
            if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(folder.c_str(), 0755);
            if (::lstat(folder.c_str(), &st) != 0) {
                if (error) *error = "cannot use " + folder + ": " + std::strerror(errno);
                return false;
            }
        }
        std::string why;
        if (S_ISLNK(st.st_mode)) why = folder + " is a symbolic link";
        else if (!S_ISDIR(st.st_mode)) why = folder + " is not a folder";
        else if (!hasTrustedOwnership(st.st_uid, st.st_mode)) {
            why = folder + ((st.st_mode & (S_IWGRP | S_IWOTH)) ? " is writable by group or others" : " belongs to another user");
        }
        if (!why.empty()) {
            if (error) *error = std::move(why);
            return false;
        }
    }
    return true;
}

namespace {

// --- enabled jobs ----------------------------------------------------------------------------------

struct EnabledRecord {
    std::string label;
    std::string jobFile;
    std::map<std::string, std::string> settings;
};

std::string enabledRecordPath(const std::string& label) { return launchdEnabledRecordPath(label); }

bool writeEnabledRecord(const EnabledRecord& record, std::string* error)
{
    if (!ensureDirectory(launchdEnabledFolder(), 0755)) {
        if (error) *error = "cannot use the folder " + launchdEnabledFolder();
        return false;
    }
    Value settings(ValueDictionary{});
    for (const auto& [name, value] : record.settings) settings.set(name, value);
    Value plist = Value::dictionary({{"Label", record.label}, {"JobFile", record.jobFile}, {"PlatformSettings", settings}});
    std::optional<std::string> bytes = encodePlist(plist, PlistFormat::Xml);
    if (!bytes || !replaceFile(enabledRecordPath(record.label), *bytes)) {
        if (error) *error = "cannot write " + enabledRecordPath(record.label);
        return false;
    }
    return true;
}

// Reads the enabled record in `path`; nullopt with the reason in `error` when it cannot be trusted.
std::optional<EnabledRecord> readEnabledRecord(const std::string& path, std::string* error)
{
    int fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) st.st_mode = 0;
    std::string why = untrustedBecause(st);
    if (why.empty() && static_cast<std::size_t>(st.st_size) > kEnabledRecordMaxBytes) why = "it is too large";
    std::string bytes;
    if (why.empty()) {
        bytes.resize(kEnabledRecordMaxBytes);
        std::size_t total = 0;
        for (;;) {
            ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
            if (total == bytes.size()) break;
        }
        bytes.resize(total);
    }
    ::close(fd);
    if (!why.empty()) {
        if (error) *error = std::move(why);
        return std::nullopt;
    }

    std::optional<Value> plist = decodePlist(bytes, kEnabledRecordMaxBytes);
    const Value& label = plist ? (*plist)["Label"] : Value::null();
    const Value& jobFile = plist ? (*plist)["JobFile"] : Value::null();
    const Value& settings = plist ? (*plist)["PlatformSettings"] : Value::null();
    if (!label.isString() || !isValidLaunchdLabel(label.stringValue()) || !jobFile.isString() ||
        jobFile.stringValue().empty() || jobFile.stringValue().front() != '/' || !settings.isDictionary()) {
        if (error) *error = "it is damaged";
        return std::nullopt;
    }
    EnabledRecord record {label.stringValue(), jobFile.stringValue(), {}};
    for (const auto& [name, value] : settings.dictionaryValue()) {
        bool known = std::find(std::begin(kPlatformSettingNames), std::end(kPlatformSettingNames), name) !=
                     std::end(kPlatformSettingNames);
        if (!known || !value.isString() || value.stringValue().find('\0') != std::string::npos) {
            if (error) *error = "it is damaged";
            return std::nullopt;
        }
        record.settings[name] = value.stringValue();
    }
    return record;
}

// --- loading and unloading, under the state lock ---------------------------------------------------

struct StartOutcome {
    LaunchctlOutcome outcome;
    bool alreadyRunning = false;
};

// Starts a job that is not disabled. The state lock must be held.
StartOutcome startJob(const LaunchdState& state, const LaunchdJob& job, const std::string& jobPath,
    const std::vector<std::string>& environment)
{
    if (auto record = state.readRecord(job.label)) {
        int fd = pidfdForRecordedProcess(record->pid, record->startTime);
        if (fd >= 0) {
            ::close(fd);
            return {{kLaunchctlFailed, job.label + ": already loaded (pid " + std::to_string(record->pid) + ")"}, true};
        }
        ::unlink(state.recordPath(job.label).c_str());  // a record left by a job that is gone
    }
    if (!state.writeJobPath(job.label, jobPath)) {
        return {{kLaunchctlFailed, job.label + ": cannot write " + state.jobPathPath(job.label)}};
    }

    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) return {{kLaunchctlFailed, std::string("pipe: ") + std::strerror(errno)}};
    pid_t supervisor = ::fork();
    if (supervisor < 0) {
        ::close(reportPipe[0]);
        ::close(reportPipe[1]);
        return {{kLaunchctlFailed, std::string("fork: ") + std::strerror(errno)}};
    }
    if (supervisor == 0) {
        ::close(reportPipe[0]);
        supervise(job, state, environment, reportPipe[1]);
    }
    ::close(reportPipe[1]);
    std::string reply;
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(reportPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (reply.size() < 4096) reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reportPipe[0]);

    if (reply.rfind("ok ", 0) == 0) return {};
    // The supervisor gave up and ends at once; reap it.
    int ignored;
    while (::waitpid(supervisor, &ignored, 0) < 0 && errno == EINTR) {}
    if (reply.rfind("error ", 0) == 0) return {{kLaunchctlFailed, job.label + ": " + reply.substr(6)}};
    return {{kLaunchctlFailed, job.label + ": the job could not be started"}};
}

// Stops the running job of `label`: SIGTERM, then waits at most `exitTimeout` seconds for it to end.
// Takes the lock that `lock` holds, and releases it while it waits.
LaunchctlOutcome stopJob(const LaunchdState& state, LockGuard& lock, const std::string& label, int exitTimeout)
{
    std::optional<LaunchdRecord> record = state.readRecord(label);
    if (!record) return {kLaunchctlNotLoaded, label + ": not loaded"};
    int pidfd = pidfdForRecordedProcess(record->pid, record->startTime);
    if (pidfd < 0) {
        state.removeRecordOf(label, record->pid, record->startTime);
        return {kLaunchctlNotLoaded, label + ": not loaded"};
    }
    int supervisorFd = pidfdForRecordedProcess(record->supervisorPid, record->supervisorStartTime);

    if (pidfdSignal(pidfd, SIGTERM) != 0 && errno != ESRCH) {
        int e = errno;
        ::close(pidfd);
        if (supervisorFd >= 0) ::close(supervisorFd);
        return {kLaunchctlFailed, label + ": cannot stop pid " + std::to_string(record->pid) + ": " + std::strerror(e)};
    }
    // The supervisor takes the lock to note the end; let it.
    lock.release();

    // A program that does not end within its time-out is killed: a job that ignores SIGTERM can still
    // be unloaded and replaced.
    bool ended = waitForEnd(pidfd, exitTimeout * 1000);
    if (!ended && (pidfdSignal(pidfd, SIGKILL) == 0 || errno == ESRCH)) ended = waitForEnd(pidfd, kKillWaitMilliseconds);
    ::close(pidfd);
    if (!ended) {
        if (supervisorFd >= 0) ::close(supervisorFd);
        return {kLaunchctlFailed, label + ": pid " + std::to_string(record->pid) + " did not end within " +
                                      std::to_string(exitTimeout) + " s of SIGTERM, nor after SIGKILL"};
    }
    if (supervisorFd >= 0) {
        waitForEnd(supervisorFd, kSupervisorWaitMilliseconds);
        ::close(supervisorFd);
    }

    LockGuard relock(state.lock());
    state.removeRecordOf(label, record->pid, record->startTime);
    state.journal("unload", label, record->pid);
    return {};
}

}  // namespace

LaunchctlOutcome loadJob(const std::string& jobPath, bool enable)
{
    std::string error;
    std::optional<LaunchdJob> job = readLaunchdJob(jobPath, &error);
    if (!job) return {kLaunchctlBadJob, jobPath + ": " + error};
    if (!job->runAtLoad) {
        return {kLaunchctlFailed, job->label + ": the job starts only on demand, which this launchd does not do"};
    }

    LaunchdState state;
    if (!state.open(&error)) return {kLaunchctlFailed, error};
    LockGuard lock(state.lock());
    if (!lock.held()) return {kLaunchctlFailed, "cannot lock " + state.folder()};

    std::vector<std::string> environment = minimalChildEnvironment();
    if (enable) {
        if (::unlink(state.disabledPath(job->label).c_str()) != 0 && errno != ENOENT) {
            return {kLaunchctlFailed, job->label + ": cannot clear the disabled mark: " + std::strerror(errno)};
        }
        // Enabled for good, with the settings it is started with, so that a boot starts it the same way.
        if (!writeEnabledRecord({job->label, normalPath(jobPath), platformSettingsOf(environment)}, &error)) {
            return {kLaunchctlFailed, job->label + ": " + error};
        }
    } else if (job->disabled || pathExists(state.disabledPath(job->label))) {
        return {kLaunchctlFailed, job->label + ": the job is disabled (load -w enables it)"};
    }
    return startJob(state, *job, normalPath(jobPath), environment).outcome;
}

LaunchctlOutcome unloadJob(const std::string& jobPath, bool disable)
{
    std::string error;
    LaunchdState state;
    if (!state.open(&error)) return {kLaunchctlFailed, error};
    LockGuard lock(state.lock());
    if (!lock.held()) return {kLaunchctlFailed, "cannot lock " + state.folder()};

    // What launchctl recorded when it loaded this file decides, whatever the file holds now; a file
    // that nothing running was loaded from names its job itself.
    std::string label;
    int exitTimeout = LaunchdJob {}.exitTimeout;
    std::optional<LaunchdJob> job = readLaunchdJob(jobPath, &error);
    if (std::optional<std::string> running = state.runningJobLoadedFrom(normalPath(jobPath))) {
        label = *running;
        if (job && job->label == label) exitTimeout = job->exitTimeout;
    } else if (job) {
        label = job->label;
        exitTimeout = job->exitTimeout;
    } else {
        return {kLaunchctlBadJob, jobPath + ": " + error};
    }

    if (disable) {
        if (!ensureDirectory(parentFolder(state.disabledPath(label)), 0755)) {
            return {kLaunchctlFailed, label + ": cannot use the folder " + parentFolder(state.disabledPath(label))};
        }
        int fd = openNoFollow(state.disabledPath(label), O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return {kLaunchctlFailed, label + ": cannot set the disabled mark: " + std::strerror(errno)};
        ::close(fd);
        if (::unlink(enabledRecordPath(label).c_str()) != 0 && errno != ENOENT) {
            return {kLaunchctlFailed, label + ": cannot remove " + enabledRecordPath(label) + ": " + std::strerror(errno)};
        }
    }
    return stopJob(state, lock, label, exitTimeout);
}

namespace {

// Puts "<path>.old", which an install stopped half-way set aside, back at `path` when nothing is there,
// when it is a regular file of root's (or the caller's) that no one else may write. Reports what it did.
void putBackSetAside(const std::string& path, const LaunchctlReport& report)
{
    const std::string aside = path + ".old";
    struct stat st {};
    if (::lstat(aside.c_str(), &st) != 0 || !untrustedBecause(st).empty()) return;
    // Rename without replacing: whatever appeared at `path` meanwhile is left as it is.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        report(path + ": was missing; put back what an interrupted install set aside (" + aside + ")");
    }
}

}  // namespace

int bootJobs(const LaunchctlReport& report)
{
    std::string error;
    LaunchdState state;
    if (!state.open(&error)) {
        report(error);
        return kLaunchctlFailed;
    }
    const std::string daemonsFolder = rootPath("/Library/LaunchDaemons");
    int status = 0;
    for (const std::string& name : namesEndingIn(launchdEnabledFolder(), ".plist")) {
        std::string path = launchdEnabledFolder() + "/" + name;
        auto skip = [&](const std::string& why) {
            report(path + ": skipped: " + why);
            status = kLaunchctlFailed;
        };
        std::optional<EnabledRecord> record = readEnabledRecord(path, &error);
        if (!record) {
            skip(error);
            continue;
        }
        if (name != record->label + ".plist") {
            skip("it is damaged");
            continue;
        }
        if (parentFolder(record->jobFile) != daemonsFolder) {
            skip("its job file " + record->jobFile + " is not in " + daemonsFolder);
            continue;
        }
        struct stat st {};
        // An install stopped half-way may have left the job file set aside with nothing in its place:
        // that file is the job, and goes back.
        if (::lstat(record->jobFile.c_str(), &st) != 0 && errno == ENOENT) putBackSetAside(record->jobFile, report);
        if (::lstat(record->jobFile.c_str(), &st) != 0) {
            skip("its job file " + record->jobFile + " is gone");
            continue;
        }
        if (std::string why = untrustedBecause(st); !why.empty()) {
            skip("its job file " + record->jobFile + ": " + why);
            continue;
        }
        std::optional<LaunchdJob> job = readLaunchdJob(record->jobFile, &error);
        if (job && job->label != record->label) {
            // The file now holds another job (relabelled): this record is a leftover of the earlier
            // label, not a job that failed to start.
            report(path + ": skipped: its job file " + record->jobFile + " is now the job " + job->label);
            continue;
        }
        if (!job || !job->runAtLoad) {
            skip("its job file " + record->jobFile + " is no longer that job" + (job ? "" : " (" + error + ")"));
            continue;
        }
        std::string program = rootPath(job->program);
        if (::lstat(program.c_str(), &st) != 0 && errno == ENOENT) putBackSetAside(program, report);
        auto root = record->settings.find("KORVANE_ROOT");
        if ((root == record->settings.end() ? std::string("/") : normalPath(root->second)) != normalPath(platformRoot())) {
            skip("it was enabled under another platform root");
            continue;
        }

        LockGuard lock(state.lock());
        if (!lock.held()) {
            report("cannot lock " + state.folder());
            return kLaunchctlFailed;
        }
        StartOutcome started = startJob(state, *job, record->jobFile, environmentWith(record->settings));
        if (started.outcome.status != 0 && !started.alreadyRunning) {
            report(started.outcome.message);
            status = kLaunchctlFailed;
        }
    }
    return status;
}

int shutdownJobs(const LaunchctlReport& report)
{
    std::string error;
    LaunchdState state;
    if (!state.open(&error)) {
        report(error);
        return kLaunchctlFailed;
    }
    int status = 0;
    for (const std::string& label : state.recordedLabels()) {
        LockGuard lock(state.lock());
        if (!lock.held()) {
            report("cannot lock " + state.folder());
            return kLaunchctlFailed;
        }
        // The job's own time-out when its file still describes it.
        int exitTimeout = LaunchdJob {}.exitTimeout;
        if (std::optional<std::string> jobPath = readSmallFile(state.jobPathPath(label), 8192)) {
            std::optional<LaunchdJob> job = readLaunchdJob(*jobPath, &error);
            if (job && job->label == label) exitTimeout = job->exitTimeout;
        }
        LaunchctlOutcome outcome = stopJob(state, lock, label, exitTimeout);
        if (outcome.status != 0 && outcome.status != kLaunchctlNotLoaded) {
            report(outcome.message);
            status = kLaunchctlFailed;
        }
    }
    return status;
}

LaunchdEnabledState readLaunchdEnabledState(const std::string& recordPath, const std::string& markPath)
{
    return {readSmallFile(recordPath, kEnabledRecordMaxBytes), pathExists(markPath)};
}

std::string restoreLaunchdEnabledState(const std::string& recordPath, const std::string& markPath,
    const LaunchdEnabledState& state)
{
    std::string problem;
    if (state.record) {
        if (!replaceFile(recordPath, *state.record)) problem = "cannot put back " + recordPath;
    } else if (::unlink(recordPath.c_str()) != 0 && errno != ENOENT) {
        problem = "cannot remove " + recordPath;
    }
    if (state.disabled) {
        int fd = openNoFollow(markPath, O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) ::close(fd);
        else if (problem.empty()) problem = "cannot put back " + markPath;
    } else if (::unlink(markPath.c_str()) != 0 && errno != ENOENT && problem.empty()) {
        problem = "cannot remove " + markPath;
    }
    return problem;
}

namespace {

constexpr const char* kTrialFolderPrefix = "korvane-trial-";

long millisecondsSince(const timespec& start)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

std::string describeEnd(int status)
{
    ProgramOutcome outcome;
    outcome.exited = WIFEXITED(status);
    outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : 0;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome.description();
}

std::string seconds(long milliseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(milliseconds) / 1000.0);
    return text;
}

// Whether the process behind `pidfd` has ended (it is then readable).
bool hasEnded(int pidfd)
{
    pollfd p {pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Removes a folder's content and the folder, never following a link: each folder is opened without
// following links and emptied through its descriptor.
void removeTree(int parentFd, const char* name)
{
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = ::fdopendir(fd)) {
            std::vector<std::string> names;
            while (dirent* entry = ::readdir(dir)) {
                std::string_view n = entry->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            for (const std::string& n : names) {
                if (::unlinkat(::dirfd(dir), n.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
                    removeTree(::dirfd(dir), n.c_str());
                }
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// A trial folder of ours that no trial holds, opened and locked; -1 otherwise.
int claimTrialFolder(int tmpFd, const char* name)
{
    int fd = ::openat(tmpFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int removeStaleTrialFolders()
{
    // Only root's trials are ours to clean; another user's folders of that name are left alone.
    if (::geteuid() != 0) return 0;
    int tmpFd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmpFd < 0) return 0;
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(tmpFd))) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view n = entry->d_name;
            if (n.size() > std::strlen(kTrialFolderPrefix) && n.rfind(kTrialFolderPrefix, 0) == 0) names.emplace_back(n);
        }
        ::closedir(dir);
    }
    int removed = 0;
    for (const std::string& name : names) {
        int fd = claimTrialFolder(tmpFd, name.c_str());
        if (fd < 0) continue;
        removeTree(tmpFd, name.c_str());
        ::close(fd);
        ++removed;
    }
    ::close(tmpFd);
    return removed;
}

std::string tryProgram(const TrialOptions& options)
{
    removeStaleTrialFolders();
    char folderTemplate[] = "/tmp/korvane-trial-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return std::string("cannot make a temporary root: ") + std::strerror(errno);
    const std::string trialRoot = folderTemplate;
    // Held while the trial runs, so that no other install takes the folder for a stale one.
    int folderLock = ::open(trialRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderLock >= 0) ::flock(folderLock, LOCK_EX);
    auto removeFolder = [&] {
        int tmpFd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tmpFd >= 0) {
            removeTree(tmpFd, trialRoot.c_str() + std::strlen("/tmp/"));
            ::close(tmpFd);
        }
        if (folderLock >= 0) ::close(folderLock);
    };
    if (options.prepareRoot) {
        if (std::string why = options.prepareRoot(trialRoot); !why.empty()) {
            removeFolder();
            return why;
        }
    }

    std::vector<std::string> env;
    for (const std::string& e : options.environment) {
        if (e.rfind("KORVANE_ROOT=", 0) != 0) env.push_back(e);
    }
    env.push_back("KORVANE_ROOT=" + trialRoot);
    // Everything the child needs is built before the fork: after it, the child only execs.
    std::vector<char*> argv {const_cast<char*>(options.program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = ::getpid();

    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        removeFolder();
        return std::string("it could not be started: ") + std::strerror(errno);
    }
    // What it says on standard error (the loader's complaint about a missing library, say) is kept for
    // the reason. Never blocking: a program that says more than the pipe holds loses the rest, and is
    // not held up by it.
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(execPipe[0]);
        ::close(execPipe[1]);
        removeFolder();
        return std::string("it could not be started: ") + std::strerror(errno);
    }
    timespec started {};
    clock_gettime(CLOCK_MONOTONIC, &started);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(execPipe[0]);
        // A group of its own, out of reach of the terminal's signals to ours, and killed with us: if
        // we are killed, so is it.
        ::setpgid(0, 0);
        // What was sent to our group before it had a group of its own is dropped, not acted on.
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) ::signal(sig, SIG_IGN);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) _exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(errorPipe[1], STDERR_FILENO);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(options.program.c_str(), argv.data(), envp.data());
        int error = errno;
        writeAll(execPipe[1], std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
        _exit(127);
    }
    ::close(execPipe[1]);
    ::close(errorPipe[1]);
    if (pid < 0) {
        int error = errno;
        ::close(execPipe[0]);
        ::close(errorPipe[0]);
        removeFolder();
        return std::string("it could not be started: ") + std::strerror(error);
    }
    ::setpgid(pid, pid);  // also here, so that the group exists whichever of us runs first
    int execError = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);

    std::string why;
    int pidfd = pidfdOpen(pid);  // our unreaped child keeps its pid, so the pidfd names it
    auto gone = [&] { return pidfd < 0 || hasEnded(pidfd); };
    // How it ended, read without reaping it: until it is reaped its pid, and so its group, stays ours.
    int status = 0;
    bool ended = false;
    auto peek = [&] {
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
        status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
        ended = true;
    };
    if (n == static_cast<ssize_t>(sizeof execError)) {
        why = std::string("it could not be started: ") + std::strerror(execError);
    } else if (pidfd < 0) {
        why = std::string("it cannot be watched: ") + std::strerror(errno);
    } else {
        xpc::ProbeOutcome probe = xpc::probeService(trialRoot + "/run/korvane/" + options.serviceName, options.selector,
                                                    kStartAnswerMilliseconds, gone);
        if (probe.kind == xpc::ProbeOutcome::Kind::NoAnswer) {
            if (gone()) {
                peek();
                why = "it " + describeEnd(status) + " before it answered a call";
            } else {
                why = "it did not answer a call within " + seconds(kStartAnswerMilliseconds) + " s (" + probe.why + ")";
            }
        } else {
            long left = kTrialSettleMilliseconds - millisecondsSince(started);
            if (left > 0 && waitForEnd(pidfd, static_cast<int>(left))) {
                peek();
                why = "it " + describeEnd(status) + " " + seconds(millisecondsSince(started)) +
                      " s after it started, having answered";
            }
        }
    }
    if (!ended) {
        // Stopped as a job is stopped; a program that will not stop could never be replaced.
        ::kill(-pid, SIGTERM);
        if (!waitForEnd(pidfd, options.exitTimeout * 1000) && why.empty()) {
            why = "it did not end within " + std::to_string(options.exitTimeout) + " s of SIGTERM";
        } else if (why.empty()) {
            peek();
            if (!(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))) {
                why = "it " + describeEnd(status) + " when it was stopped";
            }
        }
    }
    // Nothing it started stays; then it is reaped.
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
    if (pidfd >= 0) ::close(pidfd);
    std::string said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(errorPipe[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);) {
        if (got > 0) said.append(buffer, static_cast<std::size_t>(got));
        if (said.size() > 64 * 1024) said.erase(0, said.size() - 64 * 1024);
    }
    ::close(errorPipe[0]);
    if (!why.empty()) {
        // Its last words, on one line, printable.
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        if (said.size() > 500) said = "..." + said.substr(said.size() - 500);
        for (char& c : said) {
            if (c == '\n') c = ' ';
            else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
        if (!said.empty()) why += " (it said: " + said + ")";
    }
    removeFolder();
    return why;
}

std::string confirmJobServes(const std::string& label, const std::string& serviceName, const std::string& selector)
{
    LaunchdState state;
    std::string error;
    if (!state.open(&error)) return error;
    std::optional<LaunchdRecord> record = state.readRecord(label);
    if (!record) return "it is not running";
    int pidfd = pidfdForRecordedProcess(record->pid, record->startTime);
    if (pidfd < 0) return "it is no longer running";
    auto gone = [&] { return hasEnded(pidfd); };
    std::string why;
    xpc::ProbeOutcome probe = xpc::probeService(rootPath("/run/korvane/" + serviceName), selector,
                                                kStartAnswerMilliseconds, gone);
    if (probe.kind == xpc::ProbeOutcome::Kind::NoAnswer) {
        why = gone() ? "it ended before it answered a call"
                     : "it did not answer a call within " + seconds(kStartAnswerMilliseconds) + " s (" + probe.why + ")";
    } else if (waitForEnd(pidfd, kLoadSettleMilliseconds)) {
        why = "it ended right after it answered";
    }
    ::close(pidfd);
    return why;
}

}  // namespace kvn
