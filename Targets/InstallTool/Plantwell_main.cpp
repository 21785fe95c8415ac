// Plantwell: installs the daemon KorvaneHelper and its launchd job file from the folder that holds
// this program, and loads the job. Takes no arguments and reads no input. Prints nothing and exits 0
// when the install is complete; otherwise changes nothing more, says on standard error which step
// failed, and exits 1. Must run as root.
#include "Targets/InstallTool/InstallTool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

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

    const std::vector<std::string> environment = kvn::minimalChildEnvironment();
    kvn::InstallOutcome outcome = kvn::installHelper(
        kvn::installPaths(toolFolder), kvn::installProgramsForThisSystem(toolFolder),
        [&](const std::vector<std::string>& arguments) { return kvn::runProgram(arguments, environment); });
    if (!outcome.succeeded) {
        std::fprintf(stderr, "Plantwell: %s\n", outcome.message.c_str());
        return 1;
    }
    return 0;
}
