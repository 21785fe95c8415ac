/*
 * Starts other programs by absolute path through posix_spawn and reports how they ended.
 * runProgram checks the path and builds the null-terminated pointer arrays that spawnProgram hands
 * to posix_spawn. It then waits for the child and folds the wait status into a ProgramOutcome,
 * which description() renders for messages. minimalChildEnvironment builds the usual environment
 * for such a child, and describeArguments quotes an argument vector for logs.
 */
#include "Platform/System/Subprocess.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace kvn {

std::string ProgramOutcome::description() const
{
    // A start failure is checked first: such an outcome has neither exited nor signal set, so it
    // would otherwise read as "was ended by signal 0".
    if (startError != 0) return std::string("could not be started: ") + std::strerror(startError);
    if (exited) return "exited with status " + std::to_string(exitStatus);
    return "was ended by signal " + std::to_string(signal);
}

int spawnProgram(char* const argv[], char* const envp[], pid_t& pid, int standardError)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only a non-negative descriptor is duplicated onto the child's standard error; with the
    // default -1 no action is added and the child inherits the caller's.
    if (standardError >= 0) posix_spawn_file_actions_adddup2(&actions, standardError, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Without these settings the child would inherit the caller's ignored signals and blocked
    // mask; the flags below are what make posix_spawn apply them.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // posix_spawn, not posix_spawnp: the path is taken as it is, never looked up in PATH.
    int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
    // Both objects are destroyed whatever posix_spawn answered; its returned error, not errno, is
    // the result.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

ProgramOutcome runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    ProgramOutcome outcome;
    // An empty vector, an empty first argument or a relative path is refused with EINVAL before
    // anything starts, so argv[0] always exists below.
    if (arguments.empty() || arguments.front().empty() || arguments.front().front() != '/') {
        outcome.startError = EINVAL;
        return outcome;
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int error = spawnProgram(argv.data(), envp.data(), pid);
    if (error != 0) {
        outcome.startError = error;
        return outcome;
    }

    int status = 0;
    pid_t waited;
    // waitpid is retried when a signal interrupts it; any other failure is reported through
    // startError.
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        outcome.startError = errno;
        return outcome;
    }
    // An exit fills exited and exitStatus, and a killing signal fills only signal.
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

std::vector<std::string> minimalChildEnvironment()
{
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C"};
    for (const char* name : {"KORVANE_ROOT", "KORVANE_MACHINE"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

std::string describeArguments(const std::vector<std::string>& arguments)
{
    std::string out;
    for (const std::string& a : arguments) {
        if (!out.empty()) out += ' ';
        // An argument made only of these characters is written bare. An empty one, or one with any
        // other character, is single-quoted: a b'c becomes 'a b'\''c'.
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-_./:=+,@%") == std::string::npos;
        if (plain) {
            out += a;
            continue;
        }
        out += '\'';
        for (char c : a) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += '\'';
    }
    return out;
}

}  // namespace kvn
