/*
 * Tests runProgram, which starts a program from an argument vector and an explicit environment and
 * reports how it ended through a ProgramOutcome (succeeded and description). It also tests
 * minimalChildEnvironment, which builds the fixed environment given to children. outputOf captures
 * a child's standard output by pointing descriptor 1 at a temporary file for the duration of the
 * call, because the child inherits that descriptor. SavedVariable restores environment variables
 * that a test changes, because other tests in the same process read them.
 */
#include "Platform/System/Subprocess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs a program with its standard output sent to a file, and answers what it printed.
std::string outputOf(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
{
    // The process id in the name keeps concurrently running test processes from sharing one
    // capture file.
    std::string path = (fs::temp_directory_path() / ("subprocess-test-" + std::to_string(getpid()))).string();
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = dup(STDOUT_FILENO);
    // Flushing first sends the parent's pending output to the real standard output instead of the
    // capture file.
    fflush(stdout);
    dup2(file, STDOUT_FILENO);
    kvn::ProgramOutcome outcome = kvn::runProgram(arguments, environment);
    // The saved descriptor is put back before any expectation prints, so gtest output is not
    // captured.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    EXPECT_TRUE(outcome.succeeded()) << outcome.description();
    std::ifstream in(path, std::ios::binary);
    // Read in binary and into a std::string so the NUL separators written by the child are kept.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(path);
    return text;
}

TEST(SubprocessTest, ReportsHowTheProgramEnded)
{
    struct Case {
        std::vector<std::string> arguments;
        bool succeeded;
        std::string description;
    };
    // The cases show that the first argument is used as a path as given: a bare name fails even
    // though that program exists in /bin, and an empty vector fails the same way.
    const Case cases[] = {
        {{"/bin/true"}, true, "exited with status 0"},
        {{"/bin/false"}, false, "exited with status 1"},
        {{"/bin/sh", "-c", "exit 7"}, false, "exited with status 7"},
        {{"/bin/sh", "-c", "kill -TERM $$"}, false, "was ended by signal 15"},
        {{"/nonexistent/program"}, false, "could not be started: No such file or directory"},
        {{"/etc/passwd"}, false, "could not be started: Permission denied"},
        // Never looked up in PATH, although /bin/true exists.
        {{"true"}, false, "could not be started: Invalid argument"},
        {{}, false, "could not be started: Invalid argument"},
    };
    for (const Case& c : cases) {
        kvn::ProgramOutcome outcome = kvn::runProgram(c.arguments, {});
        EXPECT_EQ(outcome.succeeded(), c.succeeded) << kvn::describeArguments(c.arguments);
        EXPECT_EQ(outcome.description(), c.description) << kvn::describeArguments(c.arguments);
    }
}

TEST(SubprocessTest, ArgumentsArriveIntactAndTheEnvironmentIsExactlyTheOneGiven)
{
    // Shell metacharacters, quotes, an empty string and a newline; any shell interpretation along
    // the way would change at least one of them.
    const std::vector<std::string> awkward = {"two words", "$(id)", "`id`", "'single'", "\"double\"", "a&b;c|d",
                                              "*", "", "line\nbreak", "back\\slash", "(parens)", "~"};
    // The child writes its arguments joined by NUL bytes, the one byte that no argument here
    // contains.
    std::vector<std::string> arguments = {"/usr/bin/python3", "-c",
                                          "import sys; sys.stdout.write('\\0'.join(sys.argv[1:]))"};
    arguments.insert(arguments.end(), awkward.begin(), awkward.end());
    std::string printed = outputOf(arguments, {"LC_ALL=C"});
    std::vector<std::string> received;
    std::size_t start = 0;
    // Splits on NUL; the last piece is taken when find returns npos, because substr(start, npos -
    // start) runs to the end. For example "a\0\0b" gives "a", "" and "b", which is how the empty
    // argument survives.
    for (;;) {
        std::size_t nul = printed.find('\0', start);
        received.push_back(printed.substr(start, nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    EXPECT_EQ(received, awkward);

    // The output holds exactly the two variables given, so nothing from the parent's environment
    // leaks through.
    EXPECT_EQ(outputOf({"/usr/bin/env"}, {"ONE=1", "TWO=a b"}), "ONE=1\nTWO=a b\n");
}

// Puts the variable back as it was when the scope ends: the process's other tests run under it.
class SavedVariable {
public:
    // Only the pointer to name is kept, so it must outlive the object; callers pass string
    // literals.
    explicit SavedVariable(const char* name) : name_(name)
    {
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedVariable()
    {
        // Restores the old value if there was one and removes the variable if there was not.
        if (value_) setenv(name_, value_->c_str(), 1);
        else unsetenv(name_);
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

TEST(SubprocessTest, ChildrenGetAFixedEnvironmentWithThePlatformSettingsOnly)
{
    SavedVariable root("KORVANE_ROOT"), machine("KORVANE_MACHINE"), libraries("LD_LIBRARY_PATH");
    setenv("KORVANE_ROOT", "/tmp/some root", 1);
    unsetenv("KORVANE_MACHINE");
    // A library path set in the parent must not reach children.
    setenv("LD_LIBRARY_PATH", "/tmp/untrusted", 1);
    std::vector<std::string> environment = kvn::minimalChildEnvironment();
    std::sort(environment.begin(), environment.end());
    // Sorted so the comparison ignores order; with KORVANE_MACHINE unset, exactly these three
    // entries are expected.
    EXPECT_EQ(environment, (std::vector<std::string>{"KORVANE_ROOT=/tmp/some root", "LC_ALL=C",
                                                     "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));

    setenv("KORVANE_MACHINE", "/tmp/machine.plist", 1);
    environment = kvn::minimalChildEnvironment();
    // Once it is set in the parent, KORVANE_MACHINE is passed on as well.
    EXPECT_NE(std::find(environment.begin(), environment.end(), "KORVANE_MACHINE=/tmp/machine.plist"),
              environment.end());
}

TEST(SubprocessTest, SignalsTheCallerIgnoresAreDefaultAgainInTheChild)
{
    // Dispositions set to ignore survive exec, so unless runProgram resets them the child's own
    // kill would be ignored and it would exit with status 3.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGTERM, &ignore, &previous);
    kvn::ProgramOutcome outcome = kvn::runProgram({"/bin/sh", "-c", "kill -TERM $$; exit 3"}, {});
    // The parent's disposition is restored before the check, so a failure does not leave SIGTERM
    // ignored for later tests.
    sigaction(SIGTERM, &previous, nullptr);
    EXPECT_EQ(outcome.description(), "was ended by signal 15");
}

}  // namespace
