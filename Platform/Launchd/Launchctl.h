// Our launchd: loads and unloads the jobs that job files describe.
//
// A loaded job's program runs detached: in a session of its own, standard input, output and error on
// /dev/null, the working folder "/", umask 022, every signal at its default, and the fixed minimal
// environment with the platform settings of the loading process (minimalChildEnvironment). A small
// supervisor process, the program's parent, waits for it and notes how it ended. Our launchd does not
// start jobs on demand or restart them.
//
// What is loaded is kept in the state folder "/run/korvane/launchd" under the platform root:
//   <label>.pid       the running job: "<pid> <start time> <supervisor pid> <supervisor start time>",
//                     start times in clock ticks since boot, so that a recycled pid is never signalled
//   journal           one line per event, oldest first:
//                     "<seconds since 1970> <event> <label> pid=<pid>[ status=<n>| signal=<n>]", where
//                     the event is "load" (the program runs), "exit" (it ended; written by the
//                     supervisor) or "unload" (unload saw it end). Rolled to journal.1 at 1 MiB.
//   <label>.job       the path of the job file the running job was loaded from, so that `unload` of
//                     that path finds the job by this record whatever the file holds by then
//   lock              serialises load, unload and the supervisor's bookkeeping
// The run-time folder is emptied by a reboot. What must outlast one lives in "/var/lib/korvane/launchd"
// under the platform root:
//   enabled/<label>.plist  the job is enabled (`load -w` writes it, `unload -w` removes it): "Label",
//                          "JobFile" (the path it was loaded from) and "PlatformSettings" (the
//                          KORVANE_ROOT and KORVANE_MACHINE it was started with). `launchctl boot`
//                          starts every enabled job whose file lies in "/Library/LaunchDaemons".
//   <label>.disabled       the disabled mark: set by `unload -w`, cleared by `load -w`
//
// A program that ends within its first second has not started: `load` reports it as a failure (and
// the journal holds its "load" and "exit").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

// Exit statuses of launchctl.
inline constexpr int kLaunchctlFailed = 1;     // start failure, job did not end, disabled, already loaded, ...
inline constexpr int kLaunchctlUsage = 2;      // bad command line
inline constexpr int kLaunchctlNotLoaded = 3;  // unload of a job that is not loaded
inline constexpr int kLaunchctlBadJob = 4;     // a job file that cannot be read or is not a valid job

struct LaunchdRecord {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    pid_t supervisorPid = 0;
    std::uint64_t supervisorStartTime = 0;
    bool operator==(const LaunchdRecord&) const = default;
};

std::string formatLaunchdRecord(const LaunchdRecord& record);
// Parses what formatLaunchdRecord wrote; nullopt for anything else.
std::optional<LaunchdRecord> parseLaunchdRecord(std::string_view text);

// The start time of a process in clock ticks since boot, when it exists (zombies included).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// "/run/korvane/launchd" under the platform root.
std::string launchdStateFolder();
// "/var/lib/korvane/launchd/enabled" under the platform root.
std::string launchdEnabledFolder();
// The enabled record and the disabled mark of the job `label`.
std::string launchdEnabledRecordPath(const std::string& label);
std::string launchdDisabledMarkPath(const std::string& label);
// The platform's folders that jobs and their programs are installed into, under the platform root:
// "/Library", "/Library/Application Support" and "/Library/LaunchDaemons".
std::vector<std::string> launchdPlatformFolders();
// Creates the folders that are missing (root's, mode 755), parents first. Refuses, creating nothing
// further, a folder that is a symbolic link or not a folder, or that is writable by group or others or
// owned by someone other than root and the caller. On a failure answers false with `error` saying why.
bool ensurePlatformFolders(const std::vector<std::string>& folders, std::string* error = nullptr);

struct LaunchctlOutcome {
    int status = 0;        // 0 or one of the exit statuses above
    std::string message;   // what went wrong, for standard error; empty on success
};

// `launchctl load [-w] JOB`: starts the job's program and records it. With `enable` (-w) the disabled
// mark is cleared and the job's own Disabled key is overridden. Must be called from a single-threaded
// process: it forks the supervisor, which goes on running this code.
LaunchctlOutcome loadJob(const std::string& jobPath, bool enable);
// `launchctl unload [-w] JOB`: sends SIGTERM to the job's program and waits, at most the job's
// ExitTimeOut, for it to end, then kills it. With `disable` (-w) the disabled mark is set.
// The job is found by what launchctl recorded when it loaded that file (its pid and start time), so a
// job file damaged or replaced since still unloads its job.
LaunchctlOutcome unloadJob(const std::string& jobPath, bool disable);

// Reports one line for standard error.
using LaunchctlReport = std::function<void(const std::string& line)>;
// `launchctl boot`: starts every enabled job, each with the platform settings it was enabled with. A
// record that is damaged, names a job file that is gone or lies elsewhere, or that (or whose job file)
// is writable by others, is skipped with one line; the others still start. A record whose job file now
// holds another label (the job was relabelled) is skipped with one line without failing the boot. A
// job file or program that is missing while an install left it set aside ("<path>.old") is put back
// first, with one line. A job that already runs is left as it is. Answers 0 when every enabled job
// runs, else kLaunchctlFailed. Single-threaded caller.
int bootJobs(const LaunchctlReport& report);
// `launchctl shutdown`: unloads every running job, by its record, leaving it enabled. Answers 0 when
// all ended, else kLaunchctlFailed.
int shutdownJobs(const LaunchctlReport& report);

// A job's enabled record (its bytes, when there is one) and whether its disabled mark is set, as an
// installer keeps them to put them back when it rolls back.
struct LaunchdEnabledState {
    std::optional<std::string> record;
    bool disabled = false;
};
LaunchdEnabledState readLaunchdEnabledState(const std::string& recordPath, const std::string& markPath);
// Puts the record and the mark back as they were; empty, or what could not be put back.
std::string restoreLaunchdEnabledState(const std::string& recordPath, const std::string& markPath,
    const LaunchdEnabledState& state);

// Where a trial runs and what it must show before its program counts as started.
struct TrialOptions {
    std::string program;
    std::string serviceName;               // the program serves it; a call to it must be answered
    std::string selector = "version:";     // the call
    std::vector<std::string> environment;  // its platform root is replaced by the trial's
    int exitTimeout = 20;                  // seconds the stopped program is given to end
    // Puts what the program needs under the trial root before it starts (empty, or why it could not).
    std::function<std::string(const std::string& root)> prepareRoot;
};

// How long a started program has to answer its first call, and how long after its start it must still
// run to count as started.
inline constexpr int kStartAnswerMilliseconds = 10000;
inline constexpr int kTrialSettleMilliseconds = 4000;
inline constexpr int kLoadSettleMilliseconds = 1000;

// Starts the program once, as a job's program starts but in a process group of its own, killed when
// the caller ends, with nothing of the caller's open (standard streams on /dev/null), under a temporary
// platform root of its own ("/tmp/korvane-trial-*", locked while in use and removed afterwards; such
// folders that earlier callers left when they were killed are removed first). It counts as started
// when it answers the call on its service socket within kStartAnswerMilliseconds (or takes the
// connection and turns it away unanswered, which its admission does to callers it does not know), still
// runs kTrialSettleMilliseconds after its start, and then ends within `exitTimeout` of SIGTERM. Empty
// when it did; otherwise why not ("it exited with status 3 before it answered a call"). Whatever it
// left running in its group is killed.
std::string tryProgram(const TrialOptions& options);

// Removes the trial folders in /tmp that no trial holds any longer: only folders (never links) of root's
// named "korvane-trial-*". Answers how many.
int removeStaleTrialFolders();

// Whether the job `label`, just loaded, serves: it answers the call `selector` on its service socket
// (under the platform root) within kStartAnswerMilliseconds, or turns the connection away unanswered, and
// still runs kLoadSettleMilliseconds later. Empty when it does; otherwise why not.
std::string confirmJobServes(const std::string& label, const std::string& serviceName,
    const std::string& selector = "version:");

}  // namespace kvn
