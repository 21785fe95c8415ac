// Plantwell: installs the daemon KorvaneHelper and its launchd job file from the folder that holds
// this program, and loads the job. Takes no arguments and reads no input. Prints nothing and exits 0
// when the install is complete and the new daemon serves; otherwise leaves the earlier install as it
// was (running when it ran), says on standard error which step failed, and exits 1. Must run as root.
// One install at a time runs on a platform root: a second one waits for the first, and says so.
//
// Once it holds the install lock, a hang-up (the terminal closed), an interrupt (Ctrl-C) or a stop
// request no longer cuts the run short: the run finishes, or puts the earlier install back, and then
// ends. The programs it runs are out of reach of the terminal's signals too, and nothing it starts
// outlives it.
#include "Targets/InstallTool/InstallTool.h"

#include "Platform/Foundation/Value.h"
#include "Platform/Launchd/Launchctl.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main()
{
    // Children are waited for one by one; an inherited "ignore" would reap them before we could.
    std::signal(SIGCHLD, SIG_DFL);

    // Become root in full: real, effective and saved user ids, then the group, then the effective
    // user id again. Without the rights these fail, and the check below stops the run.
    if (setuid(0) != 0) {}
    if (setgid(0) != 0) {}
    if (seteuid(0) != 0) {}
    if (getuid() != 0 || geteuid() != 0) {
        std::fputs("Plantwell: must be run as root; nothing was changed\n", stderr);
        return 1;
    }
    // The modes of what is created never depend on the caller: nothing is writable by others.
    umask(022);

    std::string toolFolder = kvn::runningExecutableFolder();
    if (toolFolder.empty()) {
        std::fputs("Plantwell: cannot find the folder that holds this program; nothing was changed\n", stderr);
        return 1;
    }

    // Run through an authority that clears the environment, an install into the real system must not
    // fall back to the simulated machine: the daemon is installed for this computer, and the loader
    // records the setting with the job.
    const std::string machine = kvn::installMachineSetting(kvn::platformRoot(), std::getenv("KORVANE_MACHINE"));
    if (!machine.empty()) ::setenv("KORVANE_MACHINE", machine.c_str(), 1);

    std::string error;
    int lock = kvn::takeInstallLock([] {
        std::fputs("Plantwell: another Plantwell is installing on this root; waiting for it to finish\n", stderr);
    }, &error);
    if (lock < 0) {
        std::fprintf(stderr, "Plantwell: %s; nothing was changed\n", error.c_str());
        return 1;
    }

    // From here on the run is not cut short by a signal: it finishes, or puts the earlier install back.
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    // A terminal that is gone must not end the run through a failed write of a message either.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string self = kvn::currentExecutablePath();
    const std::vector<std::string> environment = kvn::minimalChildEnvironment();
    kvn::InstallOutcome outcome = kvn::installHelper(
        kvn::installPaths(toolFolder), kvn::installProgramsForThisSystem(toolFolder),
        [&](const std::vector<std::string>& arguments) { return kvn::runQuietly(arguments, environment); },
        [&](const std::string& program, const std::string& service, int exitTimeout) {
            kvn::TrialOptions trial;
            trial.program = program;
            trial.serviceName = service;
            trial.environment = environment;
            trial.exitTimeout = exitTimeout;
            // Under its own root the new daemon admits this tool, which then asks it for its version.
            trial.prepareRoot = [&self](const std::string& root) { return kvn::admitInstallTool(root, self); };
            return kvn::tryProgram(trial);
        },
        [](const std::string& label, const std::string& service) { return kvn::confirmJobServes(label, service); });
    if (!outcome.succeeded) {
        std::fprintf(stderr, "Plantwell: %s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
