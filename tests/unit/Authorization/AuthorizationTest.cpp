/*
 * Drives the Authorization functions end to end with real child processes. Each test installs an
 * authority configuration through AuthorityScope, creates an AuthorizationRef and runs a small
 * shell script as the tool through runAndReap. It then checks the start status, how the tool
 * exited or was signalled, its captured standard error, and files the script wrote about its own
 * arguments and environment. The Grant cases look at the environment and at how the wait reaps.
 * The PkexecAuthority fixture points the authority at a generated script, so each pkexec exit
 * status and error text can be mapped to an OSStatus without polkit.
 */
#include "Platform/Authorization/Authorization.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TempDir.h"

namespace kvn {
namespace {

// Hands in an authority for one test and restores the platform setting afterwards.
class AuthorityScope {
public:
    // Installs the configuration for the scope's lifetime. The destructor passes std::nullopt, so
    // later tests fall back to the platform setting even when an ASSERT returns early.
    explicit AuthorityScope(AuthorityConfiguration configuration)
    {
        setAuthorityConfigurationForTesting(std::move(configuration));
    }
    ~AuthorityScope() { setAuthorityConfigurationForTesting(std::nullopt); }
};

// Returns the whole file as text. When the file cannot be opened, nothing is inserted and the
// result is an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary ofstream is flushed and closed at the end of its statement, before chmod, so the
// script is complete before anything runs it. Mode 0755 leaves it writable only by its owner,
// which the location check in PkexecAuthority looks at.
void writeScript(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// Starts the tool with flag 0 and no arguments, then waits for it through AuthorizationReapChild.
// When the start fails there is no child to reap, so it returns an outcome that carries only the
// start status. `started` lets a test tell a refused start apart from a tool that ran and failed.
PrivilegedOutcome runAndReap(const AuthorizationRef& authorization, const std::string& tool, OSStatus* started = nullptr)
{
    PrivilegedChild child;
    OSStatus status = AuthorizationExecuteWithPrivileges(authorization, tool, 0, {}, &child);
    if (started) *started = status;
    if (status != errAuthorizationSuccess) {
        PrivilegedOutcome refused;
        refused.status = status;
        return refused;
    }
    return AuthorizationReapChild(child);
}

// Refuse answers canceled and Unknown answers denied, and neither leaves a usable AuthorizationRef
// behind.
TEST(Authorization, TheRefusingDoubleAndUnknownAuthoritiesRunNothing)
{
    const AuthorizationRights rights{{kAuthorizationRightExecute, {}, 0}};
    for (auto [kind, expected] : {std::pair{AuthorityKind::Refuse, errAuthorizationCanceled},
                                  std::pair{AuthorityKind::Unknown, errAuthorizationDenied}}) {
        AuthorityScope scope({kind, "/bin/false", "/"});
        AuthorizationRef authorization;
        EXPECT_EQ(AuthorizationCreate(&rights, 0x13, &authorization), expected);
        EXPECT_FALSE(authorization);
    }
    // pkexec clears the environment, so it is refused under any other platform root.
    AuthorityScope scope({AuthorityKind::Pkexec, "/bin/false", "/tmp/elsewhere"});
    AuthorizationRef authorization;
    EXPECT_EQ(AuthorizationCreate(&rights, 0x13, &authorization), errAuthorizationDenied);
}

// The script records $0 and its arguments, then its sorted environment, writes one line on
// standard error and exits 3. The test checks that each of these reaches the outcome or the file.
TEST(Authorization, GrantRunsTheToolAsTheCallerWithTheMinimalEnvironment)
{
    test::TempDir dir;
    const std::string out = dir.file("out");
    writeScript(dir.file("tool"), "printf '%s\\n' \"$0\" \"$@\" > '" + out + "'\nenv | sort >> '" + out +
                                      "'\necho 'Plantwell: the reason' >&2\nexit 3\n");
    // Set only in this process, just before the run, so finding it in the file would mean the tool
    // inherited the caller's environment.
    setenv("KORVANE_TEST_SECRET", "must not pass", 1);
    AuthorityScope scope({AuthorityKind::Grant, "/nonexistent", "/"});
    AuthorizationRef authorization;
    ASSERT_EQ(AuthorizationCreate(nullptr, 0, &authorization), errAuthorizationSuccess);
    PrivilegedOutcome outcome = runAndReap(authorization, dir.file("tool"));
    unsetenv("KORVANE_TEST_SECRET");
    EXPECT_EQ(outcome.status, errAuthorizationSuccess);
    EXPECT_TRUE(outcome.tool.exited);
    EXPECT_EQ(outcome.tool.exitStatus, 3);
    EXPECT_EQ(outcome.errorOutput, "Plantwell: the reason\n");
    const std::string text = readFile(out);
    // The first recorded line is $0, so the tool was started by its own path with nothing put in
    // front of it.
    EXPECT_EQ(text.substr(0, text.find('\n')), dir.file("tool"));
    // Only the fixed PATH and the presence of KORVANE_ROOT are checked; other variables may be
    // there as well.
    EXPECT_NE(text.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), std::string::npos) << text;
    EXPECT_NE(text.find("KORVANE_ROOT="), std::string::npos) << text;
    EXPECT_EQ(text.find("KORVANE_TEST_SECRET"), std::string::npos) << text;
}

// A tool that leaves a program running that holds its standard error (as a daemon it started might):
// the run ends when the tool ends, with what the tool wrote.
TEST(Authorization, TheRunEndsWithTheToolWhileAnotherHoldsItsStandardError)
{
    test::TempDir dir;
    const std::string left = dir.file("left");
    // $! is the pid of the backgrounded sleep. It is written to `left` so the test can check that
    // the process outlived the run, and then kill it.
    writeScript(dir.file("tool"), "echo 'Plantwell: started a helper' >&2\n/bin/sleep 60 &\necho $! > '" + left +
                                      "'\nexit 1\n");
    AuthorityScope scope({AuthorityKind::Grant, "/nonexistent", "/"});
    AuthorizationRef authorization;
    ASSERT_EQ(AuthorizationCreate(nullptr, 0, &authorization), errAuthorizationSuccess);
    const auto start = std::chrono::steady_clock::now();
    PrivilegedOutcome outcome = runAndReap(authorization, dir.file("tool"));
    const auto took = std::chrono::steady_clock::now() - start;
    // If `left` was never written, readFile gives an empty string, atoi gives 0, and ASSERT_GT
    // stops the test before the kill calls.
    const pid_t sleeper = pid_t(std::atoi(readFile(left).c_str()));
    ASSERT_GT(sleeper, 0);
    // Signal 0 only checks that the process exists.
    EXPECT_EQ(kill(sleeper, 0), 0) << "the helper the tool left should still run";
    kill(sleeper, SIGKILL);
    // The sleeper keeps standard error open for 60 s. Ending well under 30 s shows the run stopped
    // when the tool exited, not when the pipe closed.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_EQ(outcome.tool.exitStatus, 1);
    EXPECT_EQ(outcome.errorOutput, "Plantwell: started a helper\n");
}

TEST(Authorization, TheWaitReapsOnlyItsChildAndKeepsTheCallersSigchld)
{
    test::TempDir dir;
    writeScript(dir.file("killed"), "kill -9 $$\n");
    AuthorityScope scope({AuthorityKind::Grant, "/nonexistent", "/"});
    AuthorizationRef authorization;
    ASSERT_EQ(AuthorizationCreate(nullptr, 0, &authorization), errAuthorizationSuccess);

    // Another child of ours that has ended: the wait must leave it for its owner.
    pid_t other = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(posix_spawn(&other, "/bin/true", nullptr, nullptr, argv, environ), 0);
    siginfo_t ended {};
    // WNOWAIT waits for the exit but leaves the child unreaped. A wait for any child inside the
    // run would therefore take this one.
    ASSERT_EQ(waitid(P_PID, id_t(other), &ended, WEXITED | WNOWAIT), 0);  // ended, not reaped

    // A caller that ignores SIGCHLD still learns how the tool ended, and finds it ignored afterwards.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    // Ignoring SIGCHLD makes children that end afterwards reap themselves. The run must still
    // report how the tool ended and must leave this disposition in place.
    sigaction(SIGCHLD, &ignore, &saved);
    PrivilegedOutcome outcome = runAndReap(authorization, dir.file("killed"));
    struct sigaction after {};
    // Reads the disposition the run left, then puts back the one saved before the test.
    sigaction(SIGCHLD, nullptr, &after);
    sigaction(SIGCHLD, &saved, nullptr);

    EXPECT_FALSE(outcome.tool.exited);
    // The script kills its own shell with SIGKILL, so a signal is reported instead of an exit
    // status.
    EXPECT_EQ(outcome.tool.signal, SIGKILL);
    EXPECT_FALSE(outcome.tool.succeeded());
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    // `other` had ended before SIGCHLD was ignored, so it is still ours to reap.
    int status = 0;
    // waitpid returns `other` only if it was still waiting to be reaped, so this shows the run did
    // not take it.
    EXPECT_EQ(waitpid(other, &status, 0), other);

    OSStatus started = 0;
    // A tool path that does not exist fails at the start, and runAndReap returns without reaping
    // anything.
    outcome = runAndReap(authorization, dir.file("missing"), &started);
    EXPECT_EQ(started, errAuthorizationToolExecuteFailure);
}

// pkexec itself cannot run in a test (it needs a polkit agent); a stand-in takes its place and shows
// what it was handed and how each of its exit statuses reads.
class PkexecAuthority : public ::testing::Test {
protected:
    // Makes a folder under the build directory with a harmless tool inside, then asks
    // unsafeToolLocation whether that place would be accepted. A non-empty answer names the
    // problem and skips the test. standIns_ is created only after this check, in its own folder,
    // so the pkexec scripts never sit beside the tool.
    void SetUp() override
    {
        // The tool must sit in folders that only root can write: the build folder, not /tmp.
        std::string pattern = std::string(KORVANE_BINARY_DIR) + "/authority-XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer in place, which is why pattern.data() is
        // passed and pattern is then copied.
        ASSERT_TRUE(mkdtemp(pattern.data()));
        folder_ = pattern;
        chmod(folder_.c_str(), 0755);
        writeScript(folder_ + "/Plantwell", "exit 0\n");
        if (std::string problem = unsafeToolLocation(folder_ + "/Plantwell"); !problem.empty()) {
            GTEST_SKIP() << "the build folder is not root's alone: " << problem;
        }
        standIns_ = std::make_unique<test::TempDir>();
    }
    // folder_ stays empty if SetUp stopped before mkdtemp succeeded, and then nothing is removed.
    // The error_code overload keeps a failed removal from throwing.
    void TearDown() override
    {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }

    // A pkexec stand-in that notes its arguments and environment, writes `said` on standard error as
    // pkexec does, then exits with `status`.
    std::string standIn(int status, const std::string& said = {})
    {
        // Each script is named by its status, but all of them write the same argv and env files,
        // so each run overwrites the record of the one before. `said` is placed inside printf's
        // single-quoted format, so its \n escapes become newlines and it must hold no single
        // quote.
        const std::string path = standIns_->file("pkexec-" + std::to_string(status));
        writeScript(path, "printf '%s\\n' \"$@\" > '" + standIns_->file("argv") + "'\nenv | sort > '" +
                              standIns_->file("env") + "'\nprintf '" + said + "' >&2\nexit " +
                              std::to_string(status) + "\n");
        return path;
    }

    std::string folder_;
    // Stays null when SetUp skips the test.
    std::unique_ptr<test::TempDir> standIns_;
};

TEST_F(PkexecAuthority, HandsPkexecTheToolAloneAndReadsItsStatus)
{
    const std::string tool = folder_ + "/Plantwell";
    // pkexec's statuses with what pkexec writes in each situation (its words in the C locale).
    struct Case {
        const char* situation;
        int exit;
        std::string said;
        OSStatus status;
        std::string message;
        bool pkexecFailed;
    };
    // The \\n here are backslash-n in the script, which printf turns into newlines. For "not
    // authorized", pkexec writes three lines, but the expected message keeps only the first:
    // "Error executing command as another user: Not authorized".
    const Case cases[] = {
        {"installed", 0, "", errAuthorizationSuccess, "", false},
        {"the tool failed", 1, "Plantwell: loading the new job failed\\n", errAuthorizationSuccess, "", false},
        {"dialog dismissed", 126, "Error executing command as another user: Request dismissed\\n",
            errAuthorizationCanceled, "Error executing command as another user: Request dismissed", false},
        {"not authorized", 127, "Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n",
            errAuthorizationDenied, "Error executing command as another user: Not authorized", false},
        {"no agent", 127, "Error executing command as another user: No authentication agent found.\\n",
            errAuthorizationInteractionNotAllowed, "Error executing command as another user: No authentication agent found.", false},
        {"no polkit authority", 127,
            "Error getting authority: Error initializing authority: Could not connect: No such file or directory\\n",
            errAuthorizationInternal,
            "Error getting authority: Error initializing authority: Could not connect: No such file or directory", false},
        {"the tool cannot run", 127, "Cannot run program " + tool + ": Permission denied\\n",
            errAuthorizationToolExecuteFailure, "Cannot run program " + tool + ": Permission denied", false},
        {"pkexec broken", 127, "pkexec must be setuid root\\n", errAuthorizationToolExecuteFailure,
            "pkexec must be setuid root", true},
    };
    for (const Case& c : cases) {
        const std::string pkexec = standIn(c.exit, c.said);
        AuthorityScope scope({AuthorityKind::Pkexec, pkexec, "/"});
        AuthorizationRef authorization;
        ASSERT_EQ(AuthorizationCreate(nullptr, 0x13, &authorization), errAuthorizationSuccess);
        PrivilegedOutcome outcome = runAndReap(authorization, tool);
        EXPECT_EQ(outcome.status, c.status) << c.situation;
        EXPECT_EQ(outcome.tool.exitStatus, c.exit) << c.situation;
        EXPECT_EQ(outcome.message, c.message) << c.situation;
        // Only start failures name a program. "pkexec broken" must name pkexec, and "the tool
        // cannot run" must name the tool, even though both exit 127.
        if (c.status == errAuthorizationToolExecuteFailure) {
            EXPECT_EQ(outcome.failedProgram, c.pkexecFailed ? pkexec : tool) << c.situation;
        }
        // pkexec is handed the tool path as its only argument, with no options before it.
        EXPECT_EQ(readFile(standIns_->file("argv")), tool + "\n");
        const std::string env = readFile(standIns_->file("env"));
        // LC_ALL=C keeps pkexec's messages in the wording the cases match. The missing HOME shows
        // that the caller's environment was not passed through.
        EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos) << env;
        EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
    }
}

// With pkexec missing, the start fails before any child exists. Both descriptors stay -1, and
// problem joins the path with the system's error text.
TEST_F(PkexecAuthority, AMissingPkexecIsNamedAsWhatCouldNotStart)
{
    const std::string missing = standIns_->file("no-pkexec-here");
    AuthorityScope scope({AuthorityKind::Pkexec, missing, "/"});
    AuthorizationRef authorization;
    ASSERT_EQ(AuthorizationCreate(nullptr, 0x13, &authorization), errAuthorizationSuccess);
    PrivilegedChild child;
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(authorization, folder_ + "/Plantwell", 0, {}, &child),
        errAuthorizationToolExecuteFailure);
    EXPECT_EQ(child.failedProgram, missing);
    EXPECT_EQ(child.problem, missing + ": No such file or directory");
    EXPECT_EQ(child.pidfd, -1);
    EXPECT_EQ(child.errorFd, -1);
}

// Each case breaks one condition on the tool, a file beside it or its folder, and expects the
// start to fail with errAuthorizationToolEnvironmentError without pkexec having run. mend runs
// before the expectations, so a failing case does not spoil the next one.
TEST_F(PkexecAuthority, RefusesAToolThatOthersCouldReplace)
{
    const std::string tool = folder_ + "/Plantwell";
    const std::string launchctl = folder_ + "/launchctl";
    writeScript(launchctl, "exit 0\n");
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const Case cases[] = {
        {"tool writable by others", [&] { chmod(tool.c_str(), 0757); }, [&] { chmod(tool.c_str(), 0755); }},
        {"sibling writable by the group", [&] { chmod(launchctl.c_str(), 0775); }, [&] { chmod(launchctl.c_str(), 0755); }},
        {"folder writable by others", [&] { chmod(folder_.c_str(), 0777); }, [&] { chmod(folder_.c_str(), 0755); }},
        {"sibling owned by another user", [&] { (void)!chown(launchctl.c_str(), 65534, 65534); },
            [&] { (void)!chown(launchctl.c_str(), 0, 0); }},
        {"a symbolic link beside the tool", [&] { (void)!symlink("/tmp", (folder_ + "/link").c_str()); },
            [&] { unlink((folder_ + "/link").c_str()); }},
    };
    // Giving a file back to root needs root, so the whole test is skipped for other users.
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    AuthorityScope scope({AuthorityKind::Pkexec, standIn(0), "/"});
    for (const Case& c : cases) {
        // Removes the previous run's record, so a missing file afterwards shows that this run's
        // pkexec never started.
        std::filesystem::remove(standIns_->file("argv"));
        c.spoil();
        AuthorizationRef authorization;
        ASSERT_EQ(AuthorizationCreate(nullptr, 0x13, &authorization), errAuthorizationSuccess);
        OSStatus started = 0;
        // Only the start status matters here; the outcome is discarded.
        runAndReap(authorization, tool, &started);
        c.mend();
        EXPECT_EQ(started, errAuthorizationToolEnvironmentError) << c.name;
        EXPECT_FALSE(std::filesystem::exists(standIns_->file("argv"))) << c.name << ": pkexec ran";
    }
    // Mended, it runs.
    AuthorizationRef authorization;
    ASSERT_EQ(AuthorizationCreate(nullptr, 0x13, &authorization), errAuthorizationSuccess);
    // With every condition restored, the same tool starts, and pkexec's exit 0 reads as success.
    EXPECT_EQ(runAndReap(authorization, tool).status, errAuthorizationSuccess);
}

}  // namespace
}  // namespace kvn
