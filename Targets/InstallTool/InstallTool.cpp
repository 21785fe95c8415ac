#include "Targets/InstallTool/InstallTool.h"

#include "Platform/Launchd/Launchctl.h"
#include "Platform/Launchd/LaunchdJob.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

namespace kvn {

namespace {

constexpr const char* kInstallFolder = "/Library/Application Support/Korvane Helper/";
constexpr const char* kLegacyDaemon = "/Library/Application Support/Korvane Helper/KorvaneHelper";
constexpr const char* kInstalledDaemon = "/Library/Application Support/Korvane Helper/KorvaneHelper2";
constexpr const char* kInstalledJobFile = "/Library/LaunchDaemons/com.dunmere.korvane.helper.mas.plist";
constexpr const char* kSourceDaemonName = "KorvaneHelper";
constexpr const char* kSourceJobFileName = "com.dunmere.korvane.helper.mas.plist";
constexpr const char* kJobLabel = "com.dunmere.korvane.helper.mas";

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
std::string checkSourceJob(const std::string& path)
{
    std::string error;
    std::optional<LaunchdJob> job = readLaunchdJob(path, error);
    if (!job) return "the job file " + path + " is not a valid job: " + error;
    if (job->label != kJobLabel) return "the job file " + path + " is not the job " + kJobLabel;
    if (job->program != kInstalledDaemon) return "the job file " + path + " does not run " + kInstalledDaemon;
    if (!job->runAtLoad) return "the job file " + path + " does not start the daemon at load";
    return {};
}

}  // namespace

InstallPrograms platformInstallPrograms()
{
    return {"/bin/mkdir", "/bin/launchctl", "/bin/rm", "/bin/cp", "/bin/chmod", "/usr/sbin/chown", "root:wheel"};
}

InstallPrograms linuxInstallPrograms(const std::string& toolFolder)
{
    std::string folder = toolFolder == "/" ? std::string() : toolFolder;
    return {"/bin/mkdir", folder + "/launchctl", "/bin/rm", "/bin/cp", "/bin/chmod", "/bin/chown", "root:root"};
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
    return {rootPath(kInstallFolder),          rootPath(kLegacyDaemon),
            rootPath(kInstalledDaemon),        rootPath(kInstalledJobFile),
            folder + "/" + kSourceDaemonName,  folder + "/" + kSourceJobFileName,
#if defined(__APPLE__)
            {}};
#else
            launchdPlatformFolders()};
#endif
}

InstallOutcome installHelper(const InstallPaths& paths, const InstallPrograms& programs, const ProgramRunner& run)
{
    // Everything is checked before anything is changed.
    for (const auto& [path, what] : {std::pair{paths.sourceDaemon, "daemon executable"},
                                     std::pair{paths.sourceJobFile, "job file"}}) {
        std::string problem = checkSource(path, what);
        if (!problem.empty()) return {false, problem};
    }
    if (std::string problem = checkSourceJob(paths.sourceJobFile); !problem.empty()) return {false, problem};
    if (std::string why = whyNotRunnable(paths.sourceDaemon); !why.empty()) {
        return {false, "the daemon executable " + paths.sourceDaemon + " cannot run here: " + why};
    }
    for (const std::string* program : {&programs.mkdir, &programs.launchctl, &programs.rm, &programs.cp,
                                       &programs.chmod, &programs.chown}) {
        if (program->empty() || program->front() != '/') {
            return {false, "the program path \"" + *program + "\" is not absolute"};
        }
        std::string why;
        if (!isExecutableFile(*program, &why)) return {false, "cannot run " + *program + ": " + why};
    }

    if (std::string error; !ensurePlatformFolders(paths.platformFolders, error)) return {false, error};

    InstallOutcome outcome;
    // Unloading succeeds too when nothing was loaded from the installed job file: when the job is not
    // loaded, or when the file is no valid job (it could not have been loaded, and a damaged install
    // must not keep its own repair from running). A job that would not stop fails the step.
    auto step = [&](const char* what, std::vector<std::string> arguments, bool isUnload = false) {
        ProgramOutcome result = run(arguments);
        if (result.succeeded()) return true;
        if (isUnload && result.exited &&
            (result.exitStatus == kLaunchctlNotLoaded || result.exitStatus == kLaunchctlBadJob))
            return true;
        outcome.message = std::string(what) + " failed: " + describeArguments(arguments) + " " + result.description();
        return false;
    };

    if (!present(paths.installFolder) && !step("creating the install folder", {programs.mkdir, paths.installFolder}))
        return outcome;
    if (!step("setting the mode of the install folder", {programs.chmod, "755", paths.installFolder}) ||
        !step("setting the owner of the install folder", {programs.chown, programs.owner, paths.installFolder}))
        return outcome;
    if (present(paths.installedJobFile) &&
        !step("unloading the installed job", {programs.launchctl, "unload", paths.installedJobFile}, true))
        return outcome;
    if (present(paths.legacyDaemon) &&
        !step("removing the earlier daemon", {programs.rm, "-rf", paths.legacyDaemon}))
        return outcome;
    if (present(paths.installedDaemon) &&
        !step("removing the installed daemon", {programs.rm, "-rf", paths.installedDaemon}))
        return outcome;
    if (present(paths.installedJobFile) &&
        !step("removing the installed job file", {programs.rm, "-rf", paths.installedJobFile}))
        return outcome;
    if (!step("copying the daemon", {programs.cp, "-R", paths.sourceDaemon, paths.installedDaemon}) ||
        !step("setting the mode of the daemon", {programs.chmod, "755", paths.installedDaemon}) ||
        !step("setting the owner of the daemon", {programs.chown, programs.owner, paths.installedDaemon}))
        return outcome;
    if (!step("copying the job file", {programs.cp, "-R", paths.sourceJobFile, paths.installedJobFile}) ||
        !step("setting the mode of the job file", {programs.chmod, "644", paths.installedJobFile}) ||
        !step("setting the owner of the job file", {programs.chown, programs.owner, paths.installedJobFile}))
        return outcome;
    if (!step("loading the job", {programs.launchctl, "load", "-w", paths.installedJobFile}))
        return outcome;
    outcome.succeeded = true;
    return outcome;
}

std::string runningExecutableFolder()
{
    std::string path = currentExecutablePath();
    return path.empty() ? std::string() : parentFolder(path);
}

}  // namespace kvn
