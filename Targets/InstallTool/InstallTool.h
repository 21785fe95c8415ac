// Plantwell, the install tool: puts the daemon and its launchd job file in place and loads the job.
//
// It runs beside its two sources (in the shipped layout, the setup app's resources folder) and does
// the whole install from the start on every run, replacing whatever an earlier install left. Every
// step is a program run by absolute path with an argument vector, waited for; the install stops at
// the first step that fails and says which.
//
// A failed install never costs a working one: everything that can fail before the earlier job is
// unloaded is done first (the sources and programs are checked, the new files are staged beside the
// installed ones, the new daemon is tried once under a temporary root, where it must answer a call and
// keep running, the loader's folders are found writable); after the unload, the installed files are
// kept aside rather than removed, the new job must serve once loaded, and any failure puts the earlier
// files, the loader's enabled record and the running job back as they were.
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
    std::string mv;
    std::string owner;  // "user:group"
    std::string ln = "/bin/ln";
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
    // The loader's folders that loading the job writes, checked before anything is changed.
    std::vector<std::string> launchdFolders;
    // The loader's enabled record of the job and its disabled mark, put back as they were when an
    // install is rolled back.
    std::string enabledRecord;
    std::string disabledMark;

    // Where the new files are staged and the installed ones are kept until the new job runs.
    std::string stagedDaemon() const { return installedDaemon + ".new"; }
    std::string stagedJobFile() const { return installedJobFile + ".new"; }
    static std::string setAside(const std::string& path) { return path + ".old"; }
};

// The installed paths resolved under the platform root; the sources in `sourceFolder`.
InstallPaths installPaths(const std::string& sourceFolder);

// Runs one program (the argument vector, its absolute path first) and waits for it.
using ProgramRunner = std::function<ProgramOutcome(const std::vector<std::string>& arguments)>;

// Starts the daemon at `program` once where it changes nothing (tryProgram) and stops it again, giving it
// `exitTimeout` seconds to end. Empty when it started and served; otherwise why not.
using DaemonTrial = std::function<std::string(const std::string& program, const std::string& serviceName, int exitTimeout)>;
// Whether the job `label`, just loaded, serves (confirmJobServes). Empty when it does; otherwise why not.
using JobCheck = std::function<std::string(const std::string& label, const std::string& serviceName)>;

struct InstallOutcome {
    bool succeeded = false;
    std::string message;  // why the install stopped; empty when it succeeded
};

// Checks the sources (the job file must be a valid job of the installed daemon's label and program,
// the daemon a program this machine can run) and the programs, makes the platform's folders and the
// loader's, then installs, in this order:
//  - create the install folder when missing and give it mode 755 and the owner;
//  - put back an earlier file that a stopped run set aside with nothing in its place, and remove
//    whatever else a stopped run staged or set aside; copy the daemon beside the installed one and
//    give it mode 755 and the owner; copy the job file beside the installed one and give it mode 644
//    and the owner; try the staged daemon once (`trial`), with the job's exit time-out;
//  - unload the installed job when its file is present (a job that is not loaded, or a job file that
//    is no valid job, is fine);
//  - move the earlier daemon of earlier versions aside; keep the installed daemon and job file aside
//    as second names of the same files (hard links), then rename the staged files over them, so that
//    at every instant each installed path holds a complete file; load the job with -w; check that the
//    new job serves (`confirm`); remove what was set aside.
// Stops at the first step that fails. Before the unload, only the staged files are removed; after it,
// the new job is unloaded when it was loaded and the earlier install is put back: its files, the
// enabled record and disabled mark as they were, and its job loaded again when it was running. The
// caller is root and has set a umask that lets no one else write.
InstallOutcome installHelper(const InstallPaths& paths, const InstallPrograms& programs, const ProgramRunner& run,
    const DaemonTrial& trial, const JobCheck& confirm = {});

// The machine the installed daemon is to run on: the caller's KORVANE_MACHINE when it names one;
// otherwise, for an install into the real root "/", this computer ("host"), so that an install run
// through an authority that clears the environment does not install the built-in simulated machine.
// Empty: leave the setting unset.
std::string installMachineSetting(const std::string& platformRoot, const char* callerSetting);

// Takes the install lock of the platform root, "/run/korvane/Plantwell.lock" under it, so that two
// installs never run on one root at once. When another install holds it, `waiting` is called once and
// the lock is waited for. Answers the descriptor that holds the lock, or -1 with `error` saying why.
int takeInstallLock(const std::function<void()>& waiting, std::string* error = nullptr);

// Writes, under the trial root `root`, the client requirement that names `tool` (this install tool's
// executable), so that the daemon tried there admits the tool's call. Empty, or why it could not.
std::string admitInstallTool(const std::string& root, const std::string& tool);

// The folder that holds the running executable (the real file, links resolved); empty when unknown.
std::string runningExecutableFolder();

}  // namespace kvn
