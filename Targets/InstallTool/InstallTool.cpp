#include "Targets/InstallTool/InstallTool.h"

#include "Platform/Launchd/Launchctl.h"
#include "Platform/Launchd/LaunchdJob.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace kvn {

namespace {

constexpr const char* kInstallFolder = "/Library/Application Support/Korvane Helper/";
constexpr const char* kLegacyDaemon = "/Library/Application Support/Korvane Helper/KorvaneHelper";
constexpr const char* kInstalledDaemon = "/Library/Application Support/Korvane Helper/KorvaneHelper2";
constexpr const char* kInstalledJobFile = "/Library/LaunchDaemons/com.dunmere.korvane.helper.mas.plist";
constexpr const char* kSourceDaemonName = "KorvaneHelper";
constexpr const char* kSourceJobFileName = "com.dunmere.korvane.helper.mas.plist";
constexpr const char* kJobLabel = "com.dunmere.korvane.helper.mas";
constexpr const char* kInstallLock = "/run/korvane/Plantwell.lock";
// A daemon that is still running this long after its start has started (the loader's rule too).
constexpr int kTrialMilliseconds = 1000;
// How long a started trial daemon is given to end after SIGTERM.
constexpr int kTrialStopMilliseconds = 20000;

// Whether anything is at `path`; a symbolic link counts, dangling or not, so that it is removed
// rather than written through.
bool present(const std::string& path)
{
    return pathExists(path);
}

std::string checkSource(const std::string& path, const char* what)
{
    FileKind kind = fileStatus(path).kind;
    if (kind == FileKind::Missing || kind == FileKind::Unreadable) return std::string("the ") + what + " " + path + " is missing";
    if (kind != FileKind::Regular) return std::string("the ") + what + " " + path + " is not a regular file";
    return {};
}

// The job file must be the installed daemon's job: once the earlier install is taken down, a job that
// cannot be loaded, or that runs something else, would leave nothing running.
std::string checkSourceJob(const std::string& path, std::optional<LaunchdJob>& job)
{
    std::string error;
    job = readLaunchdJob(path, error);
    if (!job) return "the job file " + path + " is not a valid job: " + error;
    if (job->label != kJobLabel) return "the job file " + path + " is not the job " + kJobLabel;
    if (job->program != kInstalledDaemon) return "the job file " + path + " does not run " + kInstalledDaemon;
    if (!job->runAtLoad) return "the job file " + path + " does not start the daemon at load";
    return {};
}


// Whether a new file can be made in `folder` (made first when missing): a read-only mount or a
// folder refused to us says so here, before anything is changed.
std::string whyNotWritable(const std::string& folder)
{
    if (!ensureDirectory(folder, 0755)) return "cannot use the folder " + folder + ": " + std::strerror(errno);
    std::string probe = folder + "/.Plantwell-probe-" + std::to_string(::getpid());
    int fd = openNoFollow(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return "cannot write in " + folder + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

// The loader's enabled record and disabled mark of the job, as they were before the install.
struct EnabledState {
    std::optional<std::string> record;
    bool disabled = false;
};

std::optional<std::string> readSmall(const std::string& path)
{
    int fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || bytes.size() > 1024 * 1024) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

EnabledState readEnabledState(const InstallPaths& paths)
{
    return {readSmall(paths.enabledRecord), pathExists(paths.disabledMark)};
}

// Puts the record and the mark back as they were; empty, or what could not be put back.
std::string restoreEnabledState(const InstallPaths& paths, const EnabledState& state)
{
    std::string problem;
    if (state.record) {
        std::string temporary = paths.enabledRecord + ".new";
        ::unlink(temporary.c_str());
        int fd = openNoFollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
        bool ok = fd >= 0;
        for (std::string_view rest = *state.record; ok && !rest.empty();) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (fd >= 0) ok = (::close(fd) == 0) && ok;
        if (!ok || ::rename(temporary.c_str(), paths.enabledRecord.c_str()) != 0) {
            ::unlink(temporary.c_str());
            problem = "cannot put back " + paths.enabledRecord;
        }
    } else if (::unlink(paths.enabledRecord.c_str()) != 0 && errno != ENOENT) {
        problem = "cannot remove " + paths.enabledRecord;
    }
    if (state.disabled) {
        int fd = openNoFollow(paths.disabledMark, O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) ::close(fd);
        else if (problem.empty()) problem = "cannot put back " + paths.disabledMark;
    } else if (::unlink(paths.disabledMark.c_str()) != 0 && errno != ENOENT && problem.empty()) {
        problem = "cannot remove " + paths.disabledMark;
    }
    return problem;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the process behind `pidfd` to end, at most `milliseconds`; `tick` is asked between
// short waits whether to stop waiting. True when it ended.
bool waitForEnd(int pidfd, int milliseconds, const std::function<bool()>& stopWaiting = {})
{
    for (int waited = 0; waited < milliseconds; waited += 20) {
        pollfd p {pidfd, POLLIN, 0};
        int r = ::poll(&p, 1, std::min(20, milliseconds - waited));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (stopWaiting && stopWaiting()) return false;
    }
    return false;
}

}  // namespace

InstallPrograms platformInstallPrograms()
{
    return {"/bin/mkdir", "/bin/launchctl", "/bin/rm", "/bin/cp", "/bin/chmod", "/usr/sbin/chown", "/bin/mv", "root:wheel"};
}

InstallPrograms linuxInstallPrograms(const std::string& toolFolder)
{
    std::string folder = toolFolder == "/" ? std::string() : toolFolder;
    return {"/bin/mkdir", folder + "/launchctl", "/bin/rm", "/bin/cp", "/bin/chmod", "/bin/chown", "/bin/mv", "root:root"};
}

InstallPrograms installProgramsForThisSystem(const std::string& toolFolder)
{
#if defined(__APPLE__)
    (void)toolFolder;
    return platformInstallPrograms();
#else
    return linuxInstallPrograms(toolFolder);
#endif
}

InstallPaths installPaths(const std::string& sourceFolder)
{
    std::string folder = sourceFolder == "/" ? std::string() : sourceFolder;
    InstallPaths paths;
    paths.installFolder = rootPath(kInstallFolder);
    paths.legacyDaemon = rootPath(kLegacyDaemon);
    paths.installedDaemon = rootPath(kInstalledDaemon);
    paths.installedJobFile = rootPath(kInstalledJobFile);
    paths.sourceDaemon = folder + "/" + kSourceDaemonName;
    paths.sourceJobFile = folder + "/" + kSourceJobFileName;
#if !defined(__APPLE__)
    paths.platformFolders = launchdPlatformFolders();
    paths.launchdFolders = {launchdStateFolder(), parentFolder(launchdEnabledFolder()), launchdEnabledFolder()};
    paths.enabledRecord = launchdEnabledRecordPath(kJobLabel);
    paths.disabledMark = launchdDisabledMarkPath(kJobLabel);
#endif
    return paths;
}

std::string tryDaemon(const std::string& program, const std::string& serviceName,
    const std::vector<std::string>& environment)
{
    char folderTemplate[] = "/tmp/korvane-trial-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return std::string("cannot make a temporary root: ") + std::strerror(errno);
    const std::string trialRoot = folderTemplate;
    std::vector<std::string> env;
    for (const std::string& e : environment) {
        if (e.rfind("KORVANE_ROOT=", 0) != 0) env.push_back(e);
    }
    env.push_back("KORVANE_ROOT=" + trialRoot);
    std::vector<char*> argv {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    std::string why;
    pid_t pid = -1;
    if (int error = spawnProgram(argv.data(), envp.data(), pid); error != 0) {
        why = std::string("it could not be started: ") + std::strerror(error);
    } else {
        // Our unreaped child keeps its pid, so the pidfd names it.
        int pidfd = pidfdOpen(pid);
        const std::string socket = trialRoot + "/run/korvane/" + serviceName;
        bool listening = false;
        bool ended = pidfd >= 0 && waitForEnd(pidfd, kTrialMilliseconds, [&] {
            listening = !serviceName.empty() && pathExists(socket);
            return listening;
        });
        if (!ended) {
            ::kill(pid, SIGTERM);
            if (pidfd < 0 || !waitForEnd(pidfd, kTrialStopMilliseconds)) ::kill(pid, SIGKILL);
        }
        if (pidfd >= 0) ::close(pidfd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (ended) {
            ProgramOutcome outcome;
            outcome.exited = WIFEXITED(status);
            outcome.exitStatus = outcome.exited ? WEXITSTATUS(status) : 0;
            outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            why = "it " + outcome.description() + " within its first second";
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(trialRoot, ignored);
    return why;
}

InstallOutcome installHelper(const InstallPaths& paths, const InstallPrograms& programs, const ProgramRunner& run,
    const DaemonTrial& trial)
{
    // Everything is checked before anything is changed.
    for (const auto& [path, what] : {std::pair{paths.sourceDaemon, "daemon executable"},
                                     std::pair{paths.sourceJobFile, "job file"}}) {
        std::string problem = checkSource(path, what);
        if (!problem.empty()) return {false, problem};
    }
    std::optional<LaunchdJob> job;
    if (std::string problem = checkSourceJob(paths.sourceJobFile, job); !problem.empty()) return {false, problem};
    if (std::string why = whyNotRunnable(paths.sourceDaemon); !why.empty()) {
        return {false, "the daemon executable " + paths.sourceDaemon + " cannot run here: " + why};
    }
    for (const std::string* program : {&programs.mkdir, &programs.launchctl, &programs.rm, &programs.cp,
                                       &programs.chmod, &programs.chown, &programs.mv}) {
        if (program->empty() || program->front() != '/') {
            return {false, "the program path \"" + *program + "\" is not absolute"};
        }
        std::string why;
        if (!isExecutableFile(*program, &why)) return {false, "cannot run " + *program + ": " + why};
    }

    if (std::string error; !ensurePlatformFolders(paths.platformFolders, error)) return {false, error};
    for (const std::string& folder : paths.launchdFolders) {
        if (std::string why = whyNotWritable(folder); !why.empty()) return {false, why};
    }

    InstallOutcome outcome;
    auto step = [&](const char* what, std::vector<std::string> arguments) {
        ProgramOutcome result = run(arguments);
        if (result.succeeded()) return true;
        outcome.message = std::string(what) + " failed: " + describeArguments(arguments) + " " + result.description();
        return false;
    };
    auto removeIfPresent = [&](const std::string& path) {
        return !present(path) || step("removing what an earlier run left", {programs.rm, "-rf", path});
    };

    auto unchanged = [&] {
        outcome.message += "; the installed files were not changed";
        return outcome;
    };
    if (!present(paths.installFolder) && !step("creating the install folder", {programs.mkdir, paths.installFolder}))
        return unchanged();
    if (!step("setting the mode of the install folder", {programs.chmod, "755", paths.installFolder}) ||
        !step("setting the owner of the install folder", {programs.chown, programs.owner, paths.installFolder}))
        return unchanged();

    // The new files, beside the installed ones; the installed install is not touched yet.
    const std::string stagedDaemon = paths.stagedDaemon();
    const std::string stagedJob = paths.stagedJobFile();
    for (const std::string& leftover : {stagedDaemon, stagedJob, InstallPaths::setAside(paths.legacyDaemon),
                                        InstallPaths::setAside(paths.installedDaemon),
                                        InstallPaths::setAside(paths.installedJobFile)}) {
        if (!removeIfPresent(leftover)) return unchanged();
    }
    auto dropStaged = [&] {
        for (const std::string& staged : {stagedDaemon, stagedJob}) {
            if (present(staged)) run({programs.rm, "-rf", staged});
        }
    };
    bool staged = step("copying the daemon", {programs.cp, "-R", paths.sourceDaemon, stagedDaemon}) &&
                  step("setting the mode of the daemon", {programs.chmod, "755", stagedDaemon}) &&
                  step("setting the owner of the daemon", {programs.chown, programs.owner, stagedDaemon}) &&
                  step("copying the job file", {programs.cp, "-R", paths.sourceJobFile, stagedJob}) &&
                  step("setting the mode of the job file", {programs.chmod, "644", stagedJob}) &&
                  step("setting the owner of the job file", {programs.chown, programs.owner, stagedJob});
    if (staged && trial) {
        if (std::string why = trial(stagedDaemon, job->machServices.empty() ? std::string() : job->machServices.front());
            !why.empty()) {
            outcome.message = "starting the new daemon failed: " + why;
            staged = false;
        }
    }
    if (!staged) {
        dropStaged();
        return unchanged();
    }

    // Unloading succeeds too when nothing was loaded from the installed job file: when the job is not
    // loaded, or when the file is no valid job (it could not have been loaded, and a damaged install
    // must not keep its own repair from running). A job that would not stop fails the step.
    const EnabledState enabledBefore = readEnabledState(paths);
    bool wasRunning = false;
    if (present(paths.installedJobFile)) {
        std::vector<std::string> unload {programs.launchctl, "unload", paths.installedJobFile};
        ProgramOutcome result = run(unload);
        wasRunning = result.succeeded();
        bool notLoaded = result.exited && (result.exitStatus == kLaunchctlNotLoaded || result.exitStatus == kLaunchctlBadJob);
        if (!wasRunning && !notLoaded) {
            outcome.message = "unloading the installed job failed: " + describeArguments(unload) + " " + result.description();
            dropStaged();
            return unchanged();
        }
    }

    // From here on a failure puts the earlier install back. What was moved aside, in order.
    struct Moved {
        std::string path;
        bool setAside;  // the earlier file is at setAside(path)
        bool replaced;  // the new file is at path
    };
    std::vector<Moved> moved;
    auto setAside = [&](const std::string& path) {
        if (!present(path)) return true;
        if (!step("setting the earlier file aside", {programs.mv, "-f", "-T", path, InstallPaths::setAside(path)}))
            return false;
        moved.push_back({path, true, false});
        return true;
    };
    auto putInPlace = [&](const std::string& from, const std::string& to) {
        if (!step("moving the new file into place", {programs.mv, "-f", "-T", from, to})) return false;
        auto entry = std::find_if(moved.begin(), moved.end(), [&](const Moved& m) { return m.path == to; });
        if (entry == moved.end()) moved.push_back({to, false, true});
        else entry->replaced = true;
        return true;
    };
    bool installed = setAside(paths.legacyDaemon) && setAside(paths.installedDaemon) &&
                     setAside(paths.installedJobFile) && putInPlace(stagedDaemon, paths.installedDaemon) &&
                     putInPlace(stagedJob, paths.installedJobFile) &&
                     step("loading the job", {programs.launchctl, "load", "-w", paths.installedJobFile});
    if (installed) {
        // The earlier files are no longer needed; one that stays behind harms nothing.
        for (const Moved& m : moved) {
            if (m.setAside) run({programs.rm, "-rf", InstallPaths::setAside(m.path)});
        }
        outcome.succeeded = true;
        return outcome;
    }

    // Put back what was there, as it was, and start the earlier job again when it was running.
    std::string problem;
    auto putBack = [&](const char* what, std::vector<std::string> arguments) {
        ProgramOutcome result = run(arguments);
        if (!result.succeeded() && problem.empty()) {
            problem = std::string(what) + " failed: " + describeArguments(arguments) + " " + result.description();
        }
    };
    for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
        if (m->setAside) {
            putBack("putting the earlier file back", {programs.mv, "-f", "-T", InstallPaths::setAside(m->path), m->path});
        } else if (m->replaced) {
            putBack("removing the new file", {programs.rm, "-rf", m->path});
        }
    }
    dropStaged();
    if (std::string why = restoreEnabledState(paths, enabledBefore); !why.empty() && problem.empty()) problem = why;
    if (wasRunning && problem.empty()) {
        // With its enabled record back, the job starts as it was enabled, with the same settings.
        if (enabledBefore.record) putBack("loading the earlier job again", {programs.launchctl, "boot"});
        else putBack("loading the earlier job again", {programs.launchctl, "load", paths.installedJobFile});
    }
    outcome.message += problem.empty() ? (present(paths.installedJobFile) ? "; the earlier install was put back"
                                                                          : "; nothing of it was left installed")
                                       : "; putting the earlier install back failed too: " + problem;
    return outcome;
}

std::string installMachineSetting(const std::string& platformRoot, const char* callerSetting)
{
    if (callerSetting && *callerSetting) return callerSetting;
    return platformRoot == "/" ? std::string("host") : std::string();
}

int takeInstallLock(const std::function<void()>& waiting, std::string& error)
{
    const std::string path = rootPath(kInstallLock);
    if (!ensureDirectory(parentFolder(path), 0755)) {
        error = "cannot use the folder " + parentFolder(path) + ": " + std::strerror(errno);
        return -1;
    }
    int fd = openNoFollow(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open the install lock " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) {
        if (waiting) waiting();
        int r;
        while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
        if (r == 0) return fd;
    }
    error = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
}

std::string runningExecutableFolder()
{
    std::string path = currentExecutablePath();
    return path.empty() ? std::string() : parentFolder(path);
}

}  // namespace kvn
