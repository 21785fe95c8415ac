#include "Platform/Authorization/Authorization.h"

#include "Platform/System/Paths.h"
#include "Platform/System/Subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvn {

namespace {

std::mutex configurationMutex;
std::optional<AuthorityConfiguration> testConfiguration;

AuthorityConfiguration configurationFromEnvironment()
{
    AuthorityConfiguration configuration;
    const char* setting = std::getenv("KORVANE_AUTHORIZATION");
    std::string value = setting ? setting : "";
    if (value.empty() || value == "pkexec") configuration.kind = AuthorityKind::Pkexec;
    else if (value == "grant") configuration.kind = AuthorityKind::Grant;
    else if (value == "refuse") configuration.kind = AuthorityKind::Refuse;
    else configuration.kind = AuthorityKind::Unknown;
    configuration.platformRoot = platformRoot();
    return configuration;
}

// Owned by root and writable by no one else; a symbolic link never passes, since its target is what
// would run or be copied.
std::string unsafeEntry(const std::string& path, bool mustBeFolder)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (mustBeFolder && !S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != 0) return path + " does not belong to root";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by others than root";
    return {};
}

int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The first line of `text` that holds more than blanks, without its line end.
std::string firstLine(const std::string& text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
        start = end + 1;
    }
    return {};
}

// How pkexec's status 127 reads, from what it wrote (in the C locale the child environment sets).
OSStatus pkexecRefusal(const std::string& said)
{
    if (said.find("No authentication agent found") != std::string::npos) return errAuthorizationInteractionNotAllowed;
    if (said.find("Error getting authority") != std::string::npos ||
        said.find("Error checking for authorization") != std::string::npos)
        return errAuthorizationInternal;
    if (said.find("Not authorized") != std::string::npos) return errAuthorizationDenied;
    return errAuthorizationToolExecuteFailure;
}

}  // namespace

AuthorityConfiguration authorityConfiguration()
{
    std::lock_guard lock(configurationMutex);
    if (testConfiguration) return *testConfiguration;
    static const AuthorityConfiguration fromEnvironment = configurationFromEnvironment();
    return fromEnvironment;
}

void setAuthorityConfigurationForTesting(std::optional<AuthorityConfiguration> configuration)
{
    std::lock_guard lock(configurationMutex);
    testConfiguration = std::move(configuration);
}

OSStatus AuthorizationCreate(const AuthorizationRights* rights, std::uint32_t flags, AuthorizationRef* authorization)
{
    (void)rights;
    (void)flags;
    if (!authorization) return errAuthorizationInvalidRef;
    authorization->reset();
    AuthorityConfiguration authority = authorityConfiguration();
    switch (authority.kind) {
    case AuthorityKind::Refuse:
        return errAuthorizationCanceled;
    case AuthorityKind::Unknown:
        return errAuthorizationDenied;
    case AuthorityKind::Pkexec:
        // pkexec clears the environment, so the tool would install into the real system whatever
        // root this process works under.
        if (authority.platformRoot != "/") return errAuthorizationDenied;
        break;
    case AuthorityKind::Grant:
        break;
    }
    *authorization = std::make_shared<const Authorization>(std::move(authority));
    return errAuthorizationSuccess;
}

std::string unsafeToolLocation(const std::string& tool)
{
    if (tool.empty() || tool.front() != '/') return "\"" + tool + "\" is not an absolute path";
    if (std::string problem = unsafeEntry(tool, false); !problem.empty()) return problem;
    const std::string folder = parentFolder(tool);
    if (DIR* dir = opendir(folder.c_str())) {
        std::string problem;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            problem = unsafeEntry(folder == "/" ? "/" + name : folder + "/" + name, false);
            if (!problem.empty()) break;
        }
        closedir(dir);
        if (!problem.empty()) return problem;
    } else {
        return folder + ": " + std::strerror(errno);
    }
    for (std::string f = folder;; f = parentFolder(f)) {
        if (std::string problem = unsafeEntry(f, true); !problem.empty()) return problem;
        if (f == "/") break;
    }
    return {};
}

OSStatus AuthorizationExecuteWithPrivileges(const AuthorizationRef& authorization, const std::string& path,
    std::uint32_t options, const std::vector<std::string>& arguments, PrivilegedChild* child)
{
    (void)options;
    if (!authorization || !child) return errAuthorizationInvalidRef;
    const AuthorityConfiguration& authority = authorization->authority();
    if (path.empty() || path.front() != '/') {
        child->problem = "\"" + path + "\" is not an absolute path";
        child->failedProgram = path;
        return errAuthorizationToolExecuteFailure;
    }

    std::vector<std::string> argv;
    if (authority.kind == AuthorityKind::Pkexec) {
        // Whoever can change the tool or what it installs would run as root: no rights are asked for.
        if (std::string problem = unsafeToolLocation(path); !problem.empty()) {
            child->problem = problem;
            return errAuthorizationToolEnvironmentError;
        }
        argv.push_back(authority.pkexecPath);
    } else if (authority.kind != AuthorityKind::Grant) {
        return errAuthorizationDenied;
    }
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<std::string> environment = minimalChildEnvironment();

    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::vector<char*> ev;
    for (const std::string& e : environment) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    // The child must stay for us to reap, whatever the caller had set.
    struct sigaction previous {};
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, &previous);

    // The child's standard error; our end is not inherited and never blocks the main loop.
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        child->problem = std::string("no pipe for the tool's messages: ") + std::strerror(errno);
        sigaction(SIGCHLD, &previous, nullptr);
        return errAuthorizationToolExecuteFailure;
    }
    fcntl(errorPipe[0], F_SETFL, fcntl(errorPipe[0], F_GETFL) | O_NONBLOCK);

    pid_t pid = -1;
    int error = spawnProgram(av.data(), ev.data(), pid, errorPipe[1]);
    ::close(errorPipe[1]);
    if (error != 0) {
        ::close(errorPipe[0]);
        sigaction(SIGCHLD, &previous, nullptr);
        child->problem = argv.front() + ": " + std::strerror(error);
        child->failedProgram = argv.front();
        return errAuthorizationToolExecuteFailure;
    }
    // Our unreaped child keeps its pid, so the pidfd cannot name another process.
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        child->problem = std::string("cannot wait for ") + argv.front() + ": " + std::strerror(errno);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        ::close(errorPipe[0]);
        sigaction(SIGCHLD, &previous, nullptr);
        return errAuthorizationToolExecuteFailure;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    child->errorFd = errorPipe[0];
    child->kind = authority.kind;
    child->program = argv.front();
    child->tool = path;
    child->previousSigchld = previous;
    return errAuthorizationSuccess;
}

bool AuthorizationReadChildOutput(PrivilegedChild& child)
{
    if (child.errorFd < 0) return false;
    // A bounded amount per call, so that a tool that writes without end cannot hold the caller.
    for (int round = 0; round < 16; ++round) {
        char buffer[4096];
        ssize_t n = ::read(child.errorFd, buffer, sizeof buffer);
        if (n > 0) {
            std::size_t written = 0;
            while (written < std::size_t(n)) {
                ssize_t w = ::write(STDERR_FILENO, buffer + written, std::size_t(n) - written);
                if (w <= 0 && errno != EINTR) break;
                if (w > 0) written += std::size_t(w);
            }
            child.errorOutput.append(buffer, std::size_t(n));
            if (child.errorOutput.size() > kPrivilegedOutputKept)
                child.errorOutput.erase(0, child.errorOutput.size() - kPrivilegedOutputKept);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

PrivilegedOutcome AuthorizationReapChild(PrivilegedChild& child)
{
    PrivilegedOutcome outcome;
    if (child.pidfd < 0) {
        outcome.status = errAuthorizationInvalidRef;
        return outcome;
    }
    // Until the child has ended, what it writes is read, so that a full pipe cannot stop it.
    bool reading = child.errorFd >= 0;
    for (;;) {
        pollfd fds[2] = {{child.pidfd, POLLIN, 0}, {child.errorFd, POLLIN, 0}};
        int ready = ::poll(fds, reading ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (reading && fds[1].revents) reading = AuthorizationReadChildOutput(child);
        if (fds[0].revents) break;
    }
    siginfo_t info {};
    int result;
    do {
        result = waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED);
    } while (result < 0 && errno == EINTR);
    ::close(child.pidfd);
    child.pidfd = -1;
    sigaction(SIGCHLD, &child.previousSigchld, nullptr);
    // What the child wrote before it ended is in the pipe now; a program it left running may still
    // hold the pipe, so this reads what is there and stops.
    if (reading) AuthorizationReadChildOutput(child);
    if (child.errorFd >= 0) ::close(child.errorFd);
    child.errorFd = -1;
    outcome.errorOutput = child.errorOutput;

    if (result < 0) {
        outcome.tool.startError = errno;
        outcome.status = errAuthorizationToolExecuteFailure;
        return outcome;
    }
    if (info.si_code == CLD_EXITED) {
        outcome.tool.exited = true;
        outcome.tool.exitStatus = info.si_status;
    } else {
        outcome.tool.signal = info.si_status;
    }
    if (child.kind == AuthorityKind::Pkexec && outcome.tool.exited &&
        (outcome.tool.exitStatus == 126 || outcome.tool.exitStatus == 127)) {
        outcome.message = firstLine(child.errorOutput);
        outcome.status = outcome.tool.exitStatus == 126 ? errAuthorizationCanceled : pkexecRefusal(child.errorOutput);
        // pkexec could not run the tool ("Cannot run program ..."), or failed in a way of its own.
        if (outcome.status == errAuthorizationToolExecuteFailure)
            outcome.failedProgram = outcome.message.starts_with("Cannot run program") ? child.tool : child.program;
    }
    return outcome;
}

}  // namespace kvn
