#include "Platform/Authorization/Authorization.h"

#include "Platform/System/Paths.h"
#include "Platform/System/Subprocess.h"

#include <dirent.h>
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
    if (path.empty() || path.front() != '/') return errAuthorizationToolExecuteFailure;

    std::vector<std::string> argv;
    if (authority.kind == AuthorityKind::Pkexec) {
        if (!unsafeToolLocation(path).empty()) return errAuthorizationDenied;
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

    pid_t pid = -1;
    int error = spawnProgram(av.data(), ev.data(), pid);
    if (error != 0) {
        sigaction(SIGCHLD, &previous, nullptr);
        return errAuthorizationToolExecuteFailure;
    }
    // Our unreaped child keeps its pid, so the pidfd cannot name another process.
    int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        sigaction(SIGCHLD, &previous, nullptr);
        return errAuthorizationToolExecuteFailure;
    }
    child->pid = pid;
    child->pidfd = pidfd;
    child->kind = authority.kind;
    child->previousSigchld = previous;
    return errAuthorizationSuccess;
}

PrivilegedOutcome AuthorizationReapChild(PrivilegedChild& child)
{
    PrivilegedOutcome outcome;
    if (child.pidfd < 0) {
        outcome.status = errAuthorizationInvalidRef;
        return outcome;
    }
    siginfo_t info {};
    int result;
    do {
        result = waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED);
    } while (result < 0 && errno == EINTR);
    ::close(child.pidfd);
    child.pidfd = -1;
    sigaction(SIGCHLD, &child.previousSigchld, nullptr);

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
    if (child.kind == AuthorityKind::Pkexec && outcome.tool.exited) {
        if (outcome.tool.exitStatus == 126) outcome.status = errAuthorizationCanceled;
        else if (outcome.tool.exitStatus == 127) outcome.status = errAuthorizationDenied;
    }
    return outcome;
}

}  // namespace kvn
