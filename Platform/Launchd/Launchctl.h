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
//   <label>.disabled  the disabled mark: set by `unload -w`, cleared by `load -w`
//   journal           one line per event, oldest first:
//                     "<seconds since 1970> <event> <label> pid=<pid>[ status=<n>| signal=<n>]", where
//                     the event is "load" (the program runs), "exit" (it ended; written by the
//                     supervisor) or "unload" (unload saw it end). Rolled to journal.1 at 1 MiB.
//   lock              serialises load, unload and the supervisor's bookkeeping
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

struct LaunchctlOutcome {
    int status = 0;        // 0 or one of the exit statuses above
    std::string message;   // what went wrong, for standard error; empty on success
};

// `launchctl load [-w] JOB`: starts the job's program and records it. With `enable` (-w) the disabled
// mark is cleared and the job's own Disabled key is overridden. Must be called from a single-threaded
// process: it forks the supervisor, which goes on running this code.
LaunchctlOutcome loadJob(const std::string& jobPath, bool enable);
// `launchctl unload [-w] JOB`: sends SIGTERM to the job's program and waits, at most the job's
// ExitTimeOut, for it to end. With `disable` (-w) the disabled mark is set.
LaunchctlOutcome unloadJob(const std::string& jobPath, bool disable);

}  // namespace kvn
