// A launchd job file: the property list that tells our launchd which program to start and how.
//
// Keys understood: "Label" (required), "Program" and/or "ProgramArguments" (the program's path is
// absolute, as the system spells it; it is resolved under the platform root when the job starts),
// "RunAtLoad", "Disabled", "MachServices", "ExitTimeOut", and "UserName"/"GroupName",
// which may only name root. Other keys are ignored, as launchd does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvn {

class Value;

struct LaunchdJob {
    std::string label;
    std::string program;                // absolute system path of the executable
    std::vector<std::string> arguments; // the argument vector, the program's own path first
    std::vector<std::string> machServices;
    bool runAtLoad = false;
    bool disabled = false;
    int exitTimeout = 20;               // seconds a stopped job is given to end
};

// Job files are small; anything larger is refused unread.
inline constexpr std::size_t kLaunchdJobFileMaxBytes = 256 * 1024;

// Reads and checks a job file. On failure answers nullopt and puts the reason in `error`.
std::optional<LaunchdJob> readLaunchdJob(const std::string& path, std::string* error = nullptr);
// Checks a decoded job property list.
std::optional<LaunchdJob> launchdJobFromPlist(const Value& plist, std::string* error = nullptr);

// Whether the file at `path` is a program this machine can run: a regular executable file that is an
// executable ELF object of this machine's class, byte order and architecture, or a script whose "#!"
// line names an absolute interpreter that can be run. Empty when it is; otherwise why not.
std::string whyNotRunnable(const std::string& path);

// A label names the job's files in launchd's state folder: letters, digits, '.', '-' and '_', not
// starting with '.', at most 255 characters.
bool isValidLaunchdLabel(std::string_view label);

}  // namespace kvn
