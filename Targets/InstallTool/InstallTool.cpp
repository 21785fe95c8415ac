#include "Targets/InstallTool/InstallTool.h"

#include "Platform/Launchd/Launchctl.h"
#include "Platform/Launchd/LaunchdJob.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

#include "Platform/Foundation/Value.h"


#include <algorithm>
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
    job = readLaunchdJob(path, &error);
    if (!job) return "the job file " + path + " is not a valid job: " + error;
    if (job->label != kJobLabel) return "the job file " + path + " is not the job " + kJobLabel;
    if (job->program != kInstalledDaemon) return "the job file " + path + " does not run " + kInstalledDaemon;
    if (!job->runAtLoad) return "the job file " + path + " does not start the daemon at load";
    return {};
}

// What a failed program did, with what it said (its last lines, as one line).
std::string describeFailure(const ProgramOutcome& result)
{
    std::string said = result.output;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    constexpr std::size_t kMaxSaid = 2000;
    if (said.size() > kMaxSaid) said = "..." + said.substr(said.size() - kMaxSaid);
    for (char& c : said) {
        if (c == '\n') c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return said.empty() ? result.description() : result.description() + " (" + said + ")";
}

}  // namespace

InstallPrograms platformInstallPrograms()
{
    return {"/bin/mkdir", "/bin/launchctl", "/bin/rm", "/bin/cp", "/bin/chmod", "/usr/sbin/chown", "/bin/mv", "root:wheel", "/bin/ln"};
}

InstallPrograms linuxInstallPrograms(const std::string& toolFolder)
{
    std::string folder = toolFolder == "/" ? std::string() : toolFolder;
    return {"/bin/mkdir", folder + "/launchctl", "/bin/rm", "/bin/cp", "/bin/chmod", "/bin/chown", "/bin/mv", "root:root", "/bin/ln"};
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

InstallOutcome installHelper(const InstallPaths& paths, const InstallPrograms& programs, const ProgramRunner& run,
    const DaemonTrial& trial, const JobCheck& confirm)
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
                                       &programs.chmod, &programs.chown, &programs.mv, &programs.ln}) {
        if (program->empty() || program->front() != '/') {
            return {false, "the program path \"" + *program + "\" is not absolute"};
        }
        std::string why;
        if (!isExecutableFile(*program, &why)) return {false, "cannot run " + *program + ": " + why};
    }

    if (std::string error; !ensurePlatformFolders(paths.platformFolders, &error)) return {false, error};
    for (const std::string& folder : paths.launchdFolders) {
        if (std::string why = whyFolderNotWritable(folder); !why.empty()) return {false, why};
    }

    InstallOutcome outcome;
    auto step = [&](const char* what, std::vector<std::string> arguments) {
        ProgramOutcome result = run(arguments);
        if (result.succeeded()) return true;
        outcome.message = std::string(what) + " failed: " + describeArguments(arguments) + " " + describeFailure(result);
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
    // A run that was stopped half-way may have left an earlier file set aside with nothing in its place:
    // that file is the install, and goes back first. Anything else a stopped run left goes.
    for (const std::string& installed : {paths.legacyDaemon, paths.installedDaemon, paths.installedJobFile}) {
        const std::string aside = InstallPaths::setAside(installed);
        if (!present(installed) && present(aside) &&
            !step("putting back what an earlier run set aside", {programs.mv, "-f", "-T", aside, installed}))
            return unchanged();
        if (!removeIfPresent(aside)) return unchanged();
    }
    for (const std::string& staged : {stagedDaemon, stagedJob}) {
        if (!removeIfPresent(staged)) return unchanged();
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
    const std::string service = job->machServices.empty() ? std::string() : job->machServices.front();
    if (staged && trial) {
        if (std::string why = trial(stagedDaemon, service, job->exitTimeout); !why.empty()) {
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
    const LaunchdEnabledState enabledBefore = readLaunchdEnabledState(paths.enabledRecord, paths.disabledMark);
    bool wasRunning = false;
    if (present(paths.installedJobFile)) {
        std::vector<std::string> unload {programs.launchctl, "unload", paths.installedJobFile};
        ProgramOutcome result = run(unload);
        wasRunning = result.succeeded();
        bool notLoaded = result.exited && (result.exitStatus == kLaunchctlNotLoaded || result.exitStatus == kLaunchctlBadJob);
        if (!wasRunning && !notLoaded) {
            outcome.message = "unloading the installed job failed: " + describeArguments(unload) + " " + describeFailure(result);
            dropStaged();
            return unchanged();
        }
    }

    // From here on a failure puts the earlier install back. What was moved aside, in order.
    struct Moved {
        std::string path;
        bool setAside;  // the earlier file is at setAside(path)
        bool replaced;  // the new file is at path
        bool linked = false;  // set aside as a second name: until replaced, path still holds the earlier file
    };
    std::vector<Moved> moved;
    // The daemon of earlier versions is no part of the job: it is moved aside. The installed daemon and
    // job file are kept aside under a second name while they stay in place, and the new files are then
    // renamed over them: nothing is ever missing from the job's paths, and what is set aside is there
    // from the start for a boot after a power cut, or for the rollback.
    auto moveAside = [&](const std::string& path) {
        if (!present(path)) return true;
        if (!step("setting the earlier file aside", {programs.mv, "-f", "-T", path, InstallPaths::setAside(path)}))
            return false;
        moved.push_back({path, true, false});
        return true;
    };
    auto keepAside = [&](const std::string& path) {
        if (!present(path)) return true;
        if (!step("keeping the earlier file aside", {programs.ln, "-f", "-T", path, InstallPaths::setAside(path)}))
            return false;
        moved.push_back({path, true, false, true});
        return true;
    };
    auto putInPlace = [&](const std::string& from, const std::string& to) {
        if (!step("moving the new file into place", {programs.mv, "-f", "-T", from, to})) return false;
        auto entry = std::find_if(moved.begin(), moved.end(), [&](const Moved& m) { return m.path == to; });
        if (entry == moved.end()) moved.push_back({to, false, true});
        else entry->replaced = true;
        return true;
    };
    bool loaded = false;
    bool installed = moveAside(paths.legacyDaemon) && keepAside(paths.installedDaemon) &&
                     keepAside(paths.installedJobFile) && putInPlace(stagedDaemon, paths.installedDaemon) &&
                     putInPlace(stagedJob, paths.installedJobFile) &&
                     (loaded = step("loading the job", {programs.launchctl, "load", "-w", paths.installedJobFile}));
    // Loaded is not yet started: the new job must answer a call and keep running.
    if (installed && confirm) {
        if (std::string why = confirm(job->label, service); !why.empty()) {
            outcome.message = "the new daemon did not serve once loaded: " + why;
            installed = false;
        }
    }
    if (installed) {
        // The earlier files are no longer needed; one that stays behind harms nothing.
        for (const Moved& m : moved) {
            if (m.setAside) run({programs.rm, "-rf", InstallPaths::setAside(m.path)});
        }
        outcome.succeeded = true;
        return outcome;
    }

    // Stop the new job when it runs, put back what was there, as it was, and start the earlier job again
    // when it was running.
    std::string problem;
    auto putBack = [&](const char* what, std::vector<std::string> arguments) {
        ProgramOutcome result = run(arguments);
        if (!result.succeeded() && problem.empty()) {
            problem = std::string(what) + " failed: " + describeArguments(arguments) + " " + describeFailure(result);
        }
        return result;
    };
    if (loaded) {
        ProgramOutcome result = run({programs.launchctl, "unload", paths.installedJobFile});
        if (!result.succeeded() && !(result.exited && result.exitStatus == kLaunchctlNotLoaded)) {
            // The new daemon may still run: its files stay, and nothing is started beside it.
            outcome.message += "; stopping the new daemon failed: " + describeFailure(result) +
                               "; the new install was left in place";
            return outcome;
        }
    }
    for (auto m = moved.rbegin(); m != moved.rend(); ++m) {
        if (m->setAside && m->linked && !m->replaced) {
            // Still in place: only its second name goes.
            putBack("removing the second name of the earlier file", {programs.rm, "-f", InstallPaths::setAside(m->path)});
        } else if (m->setAside) {
            putBack("putting the earlier file back", {programs.mv, "-f", "-T", InstallPaths::setAside(m->path), m->path});
        } else if (m->replaced) {
            putBack("removing the new file", {programs.rm, "-rf", m->path});
        }
    }
    dropStaged();
    if (std::string why = restoreLaunchdEnabledState(paths.enabledRecord, paths.disabledMark, enabledBefore);
        !why.empty() && problem.empty())
        problem = why;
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

int takeInstallLock(const std::function<void()>& waiting, std::string* error)
{
    return takeExclusiveLock(rootPath(kInstallLock), waiting, error);
}

std::string admitInstallTool(const std::string& root, const std::string& tool)
{
    if (tool.empty()) return "cannot find this program's own file";
    const std::string folder = root + "/Library/Application Support/Korvane Helper";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return "cannot make " + folder + ": " + error.message();
    Value requirement = Value::dictionary({{"Executables", Value::array({Value(tool)})}});
    std::optional<std::string> bytes = encodePlist(requirement, PlistFormat::Xml);
    const std::string path = folder + "/ClientRequirement.plist";
    return bytes && writeNewFileNoFollow(path, *bytes) ? std::string() : "cannot write " + path;
}

std::string runningExecutableFolder()
{
    std::string path = currentExecutablePath();
    return path.empty() ? std::string() : parentFolder(path);
}

}  // namespace kvn
