// Plantwell, the install tool: puts the daemon and its launchd job file in place and loads the job.
//
// It runs beside its two sources (in the shipped layout, the setup app's resources folder) and does
// the whole install from the start on every run, replacing whatever an earlier install left. Every
// step is a program run by absolute path with an argument vector, waited for; the install stops at
// the first step that fails and says which.
#pragma once

#include "Platform/System/Subprocess.h"

#include <functional>
#include <string>
#include <vector>

namespace kvn {

// The programs that the install runs, by absolute path, and the owner it gives the installed files.
struct InstallPrograms {
    std::string mkdir;
    std::string launchctl;
    std::string rm;
    std::string cp;
    std::string chmod;
    std::string chown;
    std::string owner;  // "user:group"
};

// The platform's own programs, with root:wheel as the owner.
InstallPrograms platformInstallPrograms();
// The same roles on Linux: coreutils where Debian puts them, root's group "root" in place of "wheel",
// and our launchctl, which ships in the tool's own folder beside the daemon and the job file.
InstallPrograms linuxInstallPrograms(const std::string& toolFolder);
// The table of the system this tool was built for.
InstallPrograms installProgramsForThisSystem(const std::string& toolFolder);

struct InstallPaths {
    std::string installFolder;     // with its trailing slash
    std::string legacyDaemon;      // the daemon's name in earlier versions, removed when present
    std::string installedDaemon;
    std::string installedJobFile;
    std::string sourceDaemon;
    std::string sourceJobFile;
    // The platform's folders that the install folder and the job file go into, parents first, made
    // when missing (on Linux nobody else makes them); none where the system has its own.
    std::vector<std::string> platformFolders;
};

// The installed paths resolved under the platform root; the sources in `sourceFolder`.
InstallPaths installPaths(const std::string& sourceFolder);

// Runs one program (the argument vector, its absolute path first) and waits for it.
using ProgramRunner = std::function<ProgramOutcome(const std::vector<std::string>& arguments)>;

struct InstallOutcome {
    bool succeeded = false;
    std::string message;  // why the install stopped; empty when it succeeded
};

// Checks the sources (the job file must be a valid job of the installed daemon's label and program,
// the daemon a program this machine can run) and the programs, makes the platform's folders, then
// installs, in this order: create the install folder when
// missing and give it mode 755 and the owner; unload the installed job when its file is present (a job
// that is not loaded, or a job file that is no valid job, is fine); remove the earlier daemon, the
// installed daemon and the installed job file, each when present; copy the daemon and give it mode 755
// and the owner; copy the job file and give it mode 644 and the owner; load the job with -w. Stops at
// the first step that fails. The caller is root and has set a umask that lets no one else write.
InstallOutcome installHelper(const InstallPaths& paths, const InstallPrograms& programs, const ProgramRunner& run);

// The folder that holds the running executable (the real file, links resolved); empty when unknown.
std::string runningExecutableFolder();

}  // namespace kvn
