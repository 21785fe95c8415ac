/*
 * Reads a job file, at most kLaunchdJobFileMaxBytes of it, decodes it as a property list and
 * checks each understood key into a LaunchdJob; separately it judges whether a file is a program
 * this machine can run. readLaunchdJob hands the decoded list to launchdJobFromPlist, which stops
 * at the first bad key and leaves its reason in `error`. whyNotRunnable compares a file's first
 * bytes with those of the running executable itself, or checks a script's interpreter.
 */
#include "Platform/Launchd/LaunchdJob.h"

#include "Platform/Foundation/Value.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kvn {

namespace {

// Besides being a non-empty string, it must hold no NUL byte.
bool usableString(const Value& v)
{
    return v.isString() && !v.stringValue().empty() && v.stringValue().find('\0') == std::string::npos;
}

// An absent key counts as false; only a present key of another type fails, so nullopt always means
// "invalid", never "false".
std::optional<bool> optionalBoolean(const Value& plist, std::string_view key, std::string* error)
{
    const Value& v = plist[key];
    if (v.isNull()) return false;
    if (!v.isBoolean()) {
        if (error) *error = std::string(key) + " must be a boolean";
        return std::nullopt;
    }
    return v.boolValue();
}

// The first bytes of a regular file, opened without following a link unless asked; empty when it
// cannot be read.
std::string readHead(const std::string& path, std::size_t length, struct stat* st, bool followLink = false)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO; without followLink a symbolic link at
    // `path` fails to open, giving an empty head with `st` left as the caller set it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return {};
    std::string head;
    if (fstat(fd, st) == 0 && S_ISREG(st->st_mode)) {
        head.resize(length);
        ssize_t n;
        do {
            // One read from offset 0, retried only on EINTR; a short file gives a shorter head and
            // a failed read an empty one.
            n = ::pread(fd, head.data(), head.size(), 0);
        } while (n < 0 && errno == EINTR);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    return head;
}

// ELF identification: class and byte order (bytes 4 and 5), object type (16-17), machine (18-19).
constexpr std::size_t kElfHeadBytes = 20;

// Both heads must hold at least kElfHeadBytes bytes, or compare throws; bytes 4-5 and 18-19 must
// match.
bool sameMachine(const std::string& head, const std::string& ours)
{
    return head.compare(4, 2, ours, 4, 2) == 0 && head.compare(18, 2, ours, 18, 2) == 0;
}

bool isExecutableType(const std::string& head)
{
    // ET_EXEC (2) or ET_DYN (3), in the file's own byte order.
    unsigned type = head[5] == 1 ? static_cast<unsigned char>(head[16]) | static_cast<unsigned char>(head[17]) << 8
                                 : static_cast<unsigned char>(head[17]) | static_cast<unsigned char>(head[16]) << 8;
    return type == 2 || type == 3;
}

}  // namespace

std::string whyNotRunnable(const std::string& path)
{
    struct stat st {};
    // `st` starts zeroed, so a file that cannot be opened (missing, or a link) has st_mode 0 and
    // is reported as not a regular file.
    std::string head = readHead(path, 256, &st);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    // Any one of the three execute bits is enough.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return "it is not executable";
    if (head.size() >= kElfHeadBytes && head.compare(0, 4, "\x7f" "ELF") == 0) {
        // Read once per process, following the /proc/self/exe link, and kept in the static.
        static const std::string ours = [] {
            struct stat self {};
            return readHead("/proc/self/exe", kElfHeadBytes, &self, true);
        }();
        // When the own head cannot be read, every ELF file is reported as for another machine.
        if (ours.size() < kElfHeadBytes || !sameMachine(head, ours)) return "it is a program for another machine";
        if (!isExecutableType(head)) return "it is an ELF object that cannot be run";
        return {};
    }
    if (head.compare(0, 2, "#!") == 0) {
        // Blanks after "#!" are skipped and the name ends at a blank or newline: "#!/bin/sh -e\n"
        // gives "/bin/sh"; a line with no such end within the first 256 bytes is refused.
        std::size_t start = head.find_first_not_of(" \t", 2);
        std::size_t end = start == std::string::npos ? std::string::npos : head.find_first_of(" \t\n", start);
        if (start == std::string::npos || end == std::string::npos) return "its #! line names no interpreter";
        std::string interpreter = head.substr(start, end - start);
        struct stat ist {};
        // A relative name is refused; stat follows links, and access checks execute permission for
        // the process's real user.
        if (interpreter.front() != '/' || ::stat(interpreter.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode) ||
            ::access(interpreter.c_str(), X_OK) != 0) {
            return "its interpreter " + interpreter + " cannot be run";
        }
        return {};
    }
    // This also covers an ELF magic in a head shorter than kElfHeadBytes.
    return "it is neither a program nor a script";
}

bool isValidLaunchdLabel(std::string_view label)
{
    // '/' is not among the allowed characters and a leading '.' is refused, so "." and ".." cannot
    // occur and a label always names a single file.
    if (label.empty() || label.size() > 255 || label.front() == '.') return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<LaunchdJob> launchdJobFromPlist(const Value& plist, std::string* error)
{
    if (!plist.isDictionary()) {
        if (error) *error = "the job is not a dictionary";
        return std::nullopt;
    }
    LaunchdJob job;

    const Value& label = plist["Label"];
    // An absent Label and one of another type give the same reason.
    if (!label.isString()) {
        if (error) *error = "the job has no Label";
        return std::nullopt;
    }
    if (!isValidLaunchdLabel(label.stringValue())) {
        if (error) *error = "the Label must be letters, digits, '.', '-' and '_', not starting with '.'";
        return std::nullopt;
    }
    job.label = label.stringValue();

    const Value& program = plist["Program"];
    const Value& arguments = plist["ProgramArguments"];
    // A present Program must be a usable string; arguments may be empty strings, only NUL is
    // refused.
    if (!program.isNull() && !usableString(program)) {
        if (error) *error = "Program must be a non-empty string";
        return std::nullopt;
    }
    if (!arguments.isNull()) {
        if (!arguments.isArray() || arguments.count() == 0) {
            if (error) *error = "ProgramArguments must be a non-empty array of strings";
            return std::nullopt;
        }
        for (const Value& a : arguments.arrayValue()) {
            if (!a.isString() || a.stringValue().find('\0') != std::string::npos) {
                if (error) *error = "ProgramArguments must be a non-empty array of strings";
                return std::nullopt;
            }
            job.arguments.push_back(a.stringValue());
        }
    }
    if (program.isNull() && arguments.isNull()) {
        if (error) *error = "the job has neither Program nor ProgramArguments";
        return std::nullopt;
    }
    // Program wins over the first argument: Program "/bin/a" with ProgramArguments ["x", "-v"]
    // gives program "/bin/a" and those arguments; ProgramArguments alone makes its first element
    // the program, and Program alone gives arguments ["/bin/a"].
    job.program = program.isNull() ? job.arguments.front() : program.stringValue();
    if (job.arguments.empty()) job.arguments.push_back(job.program);
    // This catches an empty first argument as well as a relative path.
    if (job.program.empty() || job.program.front() != '/') {
        if (error) *error = "the program path must be absolute";
        return std::nullopt;
    }

    // Both keys are looked up before either is tested, so when both are bad `error` ends up
    // holding Disabled's reason.
    auto runAtLoad = optionalBoolean(plist, "RunAtLoad", error);
    auto disabled = optionalBoolean(plist, "Disabled", error);
    if (!runAtLoad || !disabled) return std::nullopt;
    job.runAtLoad = *runAtLoad;
    job.disabled = *disabled;

    const Value& services = plist["MachServices"];
    if (!services.isNull()) {
        if (!services.isDictionary()) {
            if (error) *error = "MachServices must be a dictionary";
            return std::nullopt;
        }
        for (const auto& [name, value] : services.dictionaryValue()) {
            // A name with the value false is refused, not skipped; only the names are kept.
            if (name.empty() || !((value.isBoolean() && value.boolValue()) || value.isDictionary())) {
                if (error) *error = "each entry of MachServices must be true or a dictionary";
                return std::nullopt;
            }
            job.machServices.push_back(name);
        }
    }

    const Value& timeout = plist["ExitTimeOut"];
    if (!timeout.isNull()) {
        // An absent key keeps the default of 20 seconds.
        if (!timeout.isInteger() || timeout.integerValue() < 1 || timeout.integerValue() > 3600) {
            if (error) *error = "ExitTimeOut must be an integer from 1 to 3600";
            return std::nullopt;
        }
        job.exitTimeout = static_cast<int>(timeout.integerValue());
    }

    // Our launchd runs every job as root: a job that asks for a lesser identity is refused rather
    // than run with more rights than it asked for.
    for (const char* key : {"UserName", "GroupName"}) {
        const Value& v = plist[key];
        // "wheel" is accepted for either key.
        if (!v.isNull() && !(v.isString() && (v.stringValue() == "root" || v.stringValue() == "wheel"))) {
            if (error) *error = std::string(key) + " other than root is not supported";
            return std::nullopt;
        }
    }
    return job;
}

std::optional<LaunchdJob> readLaunchdJob(const std::string& path, std::string* error)
{
    // Unlike readHead this follows a link; checking the open descriptor with fstat means the
    // checked file is the one read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (error) *error = "not a regular file";
        return std::nullopt;
    }
    // Refused from the size before any byte is read.
    if (static_cast<std::size_t>(st.st_size) > kLaunchdJobFileMaxBytes) {
        ::close(fd);
        if (error) *error = "the job file is larger than " + std::to_string(kLaunchdJobFileMaxBytes) + " bytes";
        return std::nullopt;
    }
    std::string bytes;
    // Reading at most one byte past the limit bounds the read even when the file grows after
    // fstat.
    bytes.resize(kLaunchdJobFileMaxBytes + 1);
    std::size_t total = 0;
    while (total < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(total);

    // Any reason from here on comes from launchdJobFromPlist.
    std::optional<Value> plist = decodePlist(bytes, kLaunchdJobFileMaxBytes);
    if (!plist) {
        if (error) *error = "not a property list";
        return std::nullopt;
    }
    return launchdJobFromPlist(*plist, error);
}

}  // namespace kvn
