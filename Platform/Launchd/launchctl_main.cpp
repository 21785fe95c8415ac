// launchctl: loads and unloads launchd jobs.
//
//   launchctl load [-w] JOB...     start each job's program and record it; -w clears the disabled mark
//   launchctl unload [-w] JOB...   stop each job's program with SIGTERM and wait for it (killing it once
//                                  its ExitTimeOut has passed); -w sets the mark
//   launchctl boot                 start every enabled job (at system start-up)
//   launchctl shutdown             stop every running job, leaving it enabled (at system shutdown)
//
// JOB is the path of a job file. Exit status: 0 when every job was handled, 1 on a failure, 2 for a
// bad command line, 3 when a job to unload was not loaded, 4 for a job file that is not a valid job.
// `load` fails when the program ends within its first second.
// What is loaded, and a journal of what was done, live in "/run/korvane/launchd" under the platform
// root (KORVANE_ROOT).
#include "Platform/Launchd/Launchctl.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: launchctl load [-w] JOB...\n"
               "       launchctl unload [-w] JOB...\n"
               "       launchctl boot\n"
               "       launchctl shutdown\n",
               stderr);
    return kvn::kLaunchctlUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    std::string_view command = argv[1];
    if (command == "boot" || command == "shutdown") {
        if (argc != 2) return usage();
        auto report = [](const std::string& line) { std::fprintf(stderr, "launchctl: %s\n", line.c_str()); };
        return command == "boot" ? kvn::bootJobs(report) : kvn::shutdownJobs(report);
    }
    if (command != "load" && command != "unload") return usage();

    bool writeOverride = false;
    std::vector<std::string> jobs;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "-w" && jobs.empty()) writeOverride = true;
        else if (!a.empty() && a.front() == '-' && jobs.empty()) return usage();
        else jobs.emplace_back(a);
    }
    if (jobs.empty()) return usage();

    int status = 0;
    for (const std::string& job : jobs) {
        kvn::LaunchctlOutcome outcome =
            command == "load" ? kvn::loadJob(job, writeOverride) : kvn::unloadJob(job, writeOverride);
        if (outcome.status != 0) {
            std::fprintf(stderr, "launchctl: %s\n", outcome.message.c_str());
            if (status == 0) status = outcome.status;
        }
    }
    return status;
}
