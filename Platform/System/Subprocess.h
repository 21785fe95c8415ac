// Running another program and waiting for it: always by absolute path, with an argument vector and an
// explicit environment, never through a shell and never by a search of PATH.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace kvn {

struct ProgramOutcome {
    int startError = 0;   // errno when the program could not be started, else 0
    bool exited = false;  // it ended through exit with `exitStatus`...
    int exitStatus = 0;
    int signal = 0;       // ...or was ended by this signal

    bool succeeded() const { return startError == 0 && exited && exitStatus == 0; }
    // "exited with status 1", "was ended by signal 9", "could not be started: No such file or directory".
    std::string description() const;
};

// Runs the program at `arguments[0]`, which must be an absolute path, with `arguments` as its argument
// vector and `environment` ("NAME=value" entries) as its whole environment, and waits for it to end.
// The child shares the caller's standard streams and identity, and starts with every signal at its
// default disposition and none blocked.
ProgramOutcome runProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

// Starts the program at `argv[0]` (an absolute path, never looked up in PATH) with the null-terminated
// `argv` and `envp`, every signal at its default disposition and none blocked, without waiting for it.
// Answers 0 with the child's pid in `pid`, or the error that kept it from starting. `standardError`, when
// not -1, becomes the child's standard error; otherwise it shares the caller's.
int spawnProgram(char* const argv[], char* const envp[], pid_t& pid, int standardError = -1);

// The fixed, minimal environment of the programs that the platform starts: a standard PATH and the C
// locale, plus the platform settings KORVANE_ROOT and KORVANE_MACHINE of the calling process when they
// are set. Nothing else of the caller's environment is passed on.
std::vector<std::string> minimalChildEnvironment();

// A rendering of an argument vector for messages, each argument quoted when it needs it.
std::string describeArguments(const std::vector<std::string>& arguments);

}  // namespace kvn
