/*
 * Tests the helper install by giving installHelper three things: a runner that records each
 * argument list, a trial callback for starting the new daemon, and a check callback for whether
 * the loaded job serves. The recorded commands are compared with the list expected() builds from
 * what was on disk when the install started. InstallToolTest builds a root and a source folder
 * under a temporary folder. Each test arranges files there, sets the knobs failAt_, failStatus_,
 * unloadStatus_, trialAnswer_ and checkAnswer_, calls install(), then checks the outcome message,
 * the commands and the files. RollbackTest runs the file commands for real so it can read back
 * what a failure leaves.
 */
#include "Targets/InstallTool/InstallTool.h"

#include "Platform/Launchd/Launchctl.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;

// A root and a source folder in a temporary folder, and a runner that records each command instead
// of running it. The real programs run in the end-to-end tests.
class InstallToolTest : public ::testing::Test {
protected:
    // Builds a whole new tree each time it is called. Tests that loop over cases call TearDown and
    // then SetUp for every case, so each case starts from an untouched root with fresh paths_ and
    // programs_.
    void SetUp() override
    {
        folder_ = std::make_unique<kvn::test::TempDir>();
        base_ = folder_->path();
        std::string root = base_ + "/root";
        // The source folder name holds spaces, parentheses and an ampersand. The install must pass
        // it as one argument, never as words split by a shell.
        std::string source = base_ + "/source (1) & more";
        // No "Library" at all, as on a Linux machine: the install makes the platform's folders.
        fs::create_directories(root);
        fs::create_directories(source);
        // Aggregate order of InstallPaths. The path ending in 2 is the one the job file must run
        // (see the "job of another program" case), so it is the installed daemon and the one
        // before it is the legacy daemon. In platformFolders, tests use index 0 (Library) and
        // index 2 (LaunchDaemons).
        paths_ = {root + "/Library/Application Support/Korvane Helper/",
                  root + "/Library/Application Support/Korvane Helper/KorvaneHelper",
                  root + "/Library/Application Support/Korvane Helper/KorvaneHelper2",
                  root + "/Library/LaunchDaemons/com.dunmere.korvane.helper.mas.plist",
                  source + "/KorvaneHelper",
                  source + "/com.dunmere.korvane.helper.mas.plist",
                  {root + "/Library", root + "/Library/Application Support", root + "/Library/LaunchDaemons"},
                  {root + "/run/korvane/launchd", root + "/var/lib/korvane/launchd",
                   root + "/var/lib/korvane/launchd/enabled"},
                  root + "/var/lib/korvane/launchd/enabled/com.dunmere.korvane.helper.mas.plist",
                  root + "/var/lib/korvane/launchd/com.dunmere.korvane.helper.mas.disabled"};
        // A shell script whose interpreter exists, so the source daemon passes the checks for a
        // runnable program or script.
        write(paths_.sourceDaemon, "#!/bin/sh\nexit 0\n");
        // The executable bits are required; the "daemon not executable" case drops them to 0644.
        fs::permissions(paths_.sourceDaemon, fs::perms(0755));
        // Copies the shipped job file from the source tree, so the label and Program checks run
        // against the real job definition.
        fs::copy_file(KORVANE_SOURCE_DIR "/Targets/Setup/Resources/com.dunmere.korvane.helper.mas.plist",
            paths_.sourceJobFile);
        // Aggregate order of InstallPrograms. expected() writes every launchctl command with
        // /bin/true, the second entry, and passes the last entry to chown as the owner.
        programs_ = {"/bin/mkdir", "/bin/true", "/bin/rm", "/bin/cp", "/bin/chmod", "/bin/chown", "/bin/mv", "root:root"};
    }
    // Dropping folder_ ends the temporary folder's lifetime. Tests call it by hand, right before
    // SetUp, to start a case on a new root.
    void TearDown() override { folder_.reset(); }

    static void write(const std::string& path, std::string_view bytes = "bytes")
    {
        // Opening with trunc replaces the whole file, so a rewrite never leaves bytes of the
        // earlier content behind.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Records each command; with `realFiles_`, runs the file commands for real (launchctl stays a
    // stand-in that answers as told).
    kvn::InstallOutcome install()
    {
        // Each command is recorded first, so commands_.size() is its 1-based position and can be
        // compared with failAt_.
        auto run = [this](const std::vector<std::string>& arguments) {
            commands_.push_back(arguments);
            kvn::ProgramOutcome outcome;
            outcome.exited = true;
            const bool launchctl = arguments.front() == programs_.launchctl;
            // The failing command is never run for real. A failure therefore leaves the disk
            // exactly as the commands before it made it.
            if (realFiles_ && !launchctl && commands_.size() != failAt_) outcome = kvn::runProgram(arguments, {});
            // Only the status changes and exited stays true, so the install sees a program that
            // exited with failStatus_.
            if (commands_.size() == failAt_) outcome.exitStatus = failStatus_;
            // Every unload gets unloadStatus_, whatever failAt_ says, so a test can decide the
            // unload's answer without counting commands.
            if (launchctl && arguments[1] == "unload") outcome.exitStatus = unloadStatus_;
            return outcome;
        };
        // The trial callback gets the staged daemon, a service name and a time to wait for it to
        // exit. The check callback gets the job label and that service. An empty answer lets the
        // install go on; any other text ends up in the failure message.
        return kvn::installHelper(paths_, programs_, run,
            [this](const std::string& program, const std::string& service, int exitTimeout) {
                trials_.push_back({program, service});
                trialTimeouts_.push_back(exitTimeout);
                return trialAnswer_;
            },
            [this](const std::string& label, const std::string& service) {
                checks_.push_back({label, service});
                return checkAnswer_;
            });
    }

    // The commands of an install, given what is present when it starts.
    Commands expected(bool folder, bool jobFile, bool legacy, bool installed) const
    {
        const kvn::InstallPaths& p = paths_;
        const std::string owner = programs_.owner;
        Commands c;
        if (!folder) c.push_back({"/bin/mkdir", p.installFolder});
        c.push_back({"/bin/chmod", "755", p.installFolder});
        c.push_back({"/bin/chown", owner, p.installFolder});
        // The daemon and the job file are each copied to a staged name and given mode and owner
        // before any launchctl command runs. With no install folder, mkdir plus these eight
        // commands make the nine steps that the failure test counts.
        c.push_back({"/bin/cp", "-R", p.sourceDaemon, p.stagedDaemon()});
        c.push_back({"/bin/chmod", "755", p.stagedDaemon()});
        c.push_back({"/bin/chown", owner, p.stagedDaemon()});
        c.push_back({"/bin/cp", "-R", p.sourceJobFile, p.stagedJobFile()});
        c.push_back({"/bin/chmod", "644", p.stagedJobFile()});
        c.push_back({"/bin/chown", owner, p.stagedJobFile()});
        // Unload only happens when a job file is already installed.
        if (jobFile) c.push_back({"/bin/true", "unload", p.installedJobFile});
        std::vector<std::string> aside;
        if (legacy) aside.push_back(p.legacyDaemon);
        if (installed) aside.push_back(p.installedDaemon);
        if (jobFile) aside.push_back(p.installedJobFile);
        // The daemon of earlier versions is moved aside; the installed files keep a second name.
        for (const std::string& path : aside)
            c.push_back({path == p.legacyDaemon ? "/bin/mv" : "/bin/ln", "-f", "-T", path, path + ".old"});
        c.push_back({"/bin/mv", "-f", "-T", p.stagedDaemon(), p.installedDaemon});
        c.push_back({"/bin/mv", "-f", "-T", p.stagedJobFile(), p.installedJobFile});
        // The .old copies are removed only after this load, so a rollback triggered by the load
        // still has them to restore.
        c.push_back({"/bin/true", "load", "-w", p.installedJobFile});
        for (const std::string& path : aside) c.push_back({"/bin/rm", "-rf", path + ".old"});
        return c;
    }

    std::unique_ptr<kvn::test::TempDir> folder_;
    std::string base_;
    kvn::InstallPaths paths_;
    kvn::InstallPrograms programs_;
    Commands commands_;
    std::size_t failAt_ = 0;  // 1-based index of the command that fails; 0 for none
    int failStatus_ = 1;
    // Exit status given to every unload. kLaunchctlNotLoaded and kLaunchctlBadJob let the install
    // go on; kLaunchctlFailed stops it.
    int unloadStatus_ = 0;
    // When true, every command but launchctl is run with runProgram, so files really move.
    bool realFiles_ = false;
    // One (program, service) pair per trial start. trialTimeouts_ holds the matching wait times,
    // in the same order.
    std::vector<std::pair<std::string, std::string>> trials_;
    // Empty by default, so the trial start passes unless a test sets a reason.
    std::string trialAnswer_;
    std::vector<int> trialTimeouts_;
    // One (label, service) pair per served check; checkAnswer_ works like trialAnswer_.
    std::vector<std::pair<std::string, std::string>> checks_;
    std::string checkAnswer_;
};

TEST_F(InstallToolTest, StepsFollowWhatIsPresentWhenTheInstallStarts)
{
    struct Case {
        const char* name;
        bool folder, jobFile, legacy, installed;
    };
    // The four flags are what exists before the install: install folder, installed job file,
    // legacy daemon and installed daemon. The same flags feed expected(), so each case checks its
    // own command list.
    const Case cases[] = {
        {"fresh system", false, false, false, false},
        {"earlier install", true, true, false, true},
        {"earlier install with the legacy daemon", true, true, true, false},
        {"install folder without a job file", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case left. Platform folders made by earlier cases stay, and the
        // mode check below still holds for them.
        fs::remove_all(paths_.installFolder);
        fs::remove(paths_.installedJobFile);
        if (c.folder) fs::create_directory(paths_.installFolder);
        if (c.jobFile) write(paths_.installedJobFile);
        if (c.legacy) write(paths_.legacyDaemon);
        if (c.installed) write(paths_.installedDaemon);
        commands_.clear();

        kvn::InstallOutcome outcome = install();
        EXPECT_TRUE(outcome.succeeded) << outcome.message;
        EXPECT_EQ(commands_, expected(c.folder, c.jobFile, c.legacy, c.installed));
        // The fresh root has no Library at all, so these checks show that the install itself made
        // every platform folder, each as a real folder with mode 0755.
        for (const std::string& folder : paths_.platformFolders) {
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any special bit
            // also fails the check.
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        }
    }
}

TEST_F(InstallToolTest, ALinkWhereAnInstalledFileBelongsIsRemovedNotWrittenThrough)
{
    fs::create_directories(paths_.installFolder);
    fs::create_directories(paths_.platformFolders[2]);
    // A dangling link still counts as an installed job file. The expected list therefore has the
    // unload, and the link itself is linked aside and replaced, exactly as for a regular file.
    fs::create_symlink(base_ + "/nowhere", paths_.installedJobFile);
    fs::create_symlink(paths_.sourceDaemon, paths_.installedDaemon);
    EXPECT_TRUE(install().succeeded);
    EXPECT_EQ(commands_, expected(true, true, false, true));
}

TEST_F(InstallToolTest, StopsAtTheFirstFailedStepBeforeTheUnloadAndSaysWhich)
{
    // The folder is removed each round, so mkdir comes first. Every failure among these nine
    // happens before any launchctl command.
    const std::size_t steps = 9;  // up to the staged job file's owner
    for (std::size_t failing = 1; failing <= steps; ++failing) {
        SCOPED_TRACE(failing);
        fs::remove_all(paths_.installFolder);
        commands_.clear();
        failAt_ = failing;
        failStatus_ = 1;

        kvn::InstallOutcome outcome = install();
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(commands_.size(), failing);
        // The message names the failing program. In round 4 the commands are mkdir, chmod, chown
        // and cp, so it must contain /bin/cp.
        EXPECT_NE(outcome.message.find(commands_.back().front()), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find("exited with status 1"), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find("the installed files were not changed"), std::string::npos) << outcome.message;
        // The trial start only comes after staging, so a staging failure never reaches it.
        EXPECT_TRUE(trials_.empty());
    }
    // A program ended by a signal is a failure too, and the message says so.
    commands_.clear();
    failAt_ = 0;
    // The last round removed the install folder and ran nothing for real, so mkdir is the first
    // command. This runner reports signal 9 with exited left false.
    kvn::InstallOutcome outcome = kvn::installHelper(paths_, programs_, [this](const std::vector<std::string>& a) {
        commands_.push_back(a);
        kvn::ProgramOutcome killed;
        killed.signal = 9;
        return killed;
    }, {});
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(commands_.size(), 1u);
    EXPECT_NE(outcome.message.find("creating the install folder failed"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("signal 9"), std::string::npos) << outcome.message;
}

TEST_F(InstallToolTest, NothingLoadedNeedsNoUnloadButAJobThatWillNotStopStopsTheInstall)
{
    fs::create_directories(paths_.installFolder);
    fs::create_directories(paths_.platformFolders[2]);
    // Writing the job file needs the LaunchDaemons folder (platformFolders[2]), made above.
    write(paths_.installedJobFile);
    write(paths_.installedDaemon);

    // Both statuses mean there is no running job to stop, so the install goes on with the same
    // commands as a normal upgrade.
    for (int status : {kvn::kLaunchctlNotLoaded, kvn::kLaunchctlBadJob}) {
        commands_.clear();
        unloadStatus_ = status;
        EXPECT_TRUE(install().succeeded);
        EXPECT_EQ(commands_, expected(true, true, false, true));
    }

    // A job that would not stop keeps its files: nothing is removed under a running daemon.
    commands_.clear();
    unloadStatus_ = kvn::kLaunchctlFailed;
    kvn::InstallOutcome outcome = install();
    EXPECT_FALSE(outcome.succeeded);
    // The folder exists, so there is no mkdir. Eight staging commands plus the unload make nine,
    // and nothing after the failed unload ran.
    ASSERT_EQ(commands_.size(), 9u);
    EXPECT_EQ(commands_.back()[1], "unload");
    EXPECT_NE(outcome.message.find("unloading the installed job failed"), std::string::npos) << outcome.message;
}

TEST_F(InstallToolTest, ChangesNothingWhenASourceAProgramOrAPlatformFolderIsNotRight)
{
    // Each case starts from a fresh root; its paths are looked up when it runs.
    auto library = [&] { return paths_.platformFolders[0]; };
    auto daemons = [&] { return paths_.platformFolders[2]; };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    };
    // Each case breaks one thing before any command would run. reason is a part of the message
    // that must name what was wrong.
    const Case cases[] = {
        {"missing daemon", [&] { fs::remove(paths_.sourceDaemon); }, "daemon executable"},
        {"missing job file", [&] { fs::remove(paths_.sourceJobFile); }, "job file"},
        {"daemon is a link",
         [&] {
             fs::rename(paths_.sourceDaemon, base_ + "/elsewhere");
             fs::create_symlink(base_ + "/elsewhere", paths_.sourceDaemon);
         },
         "is not a regular file"},
        {"job file is a folder",
         [&] {
             fs::remove(paths_.sourceJobFile);
             fs::create_directory(paths_.sourceJobFile);
         },
         "is not a regular file"},
        {"malformed job file", [&] { write(paths_.sourceJobFile, "<plist><dict><key>Label"); }, "not a property list"},
        {"Label not a string",
         [&] {
             write(paths_.sourceJobFile, "<plist><dict><key>Label</key><integer>7</integer><key>Program</key>"
                                         "<string>/bin/true</string></dict></plist>");
         },
         "no Label"},
        {"random bytes as the job file", [&] { write(paths_.sourceJobFile, std::string("\x93\x00\xffpq\x01", 6)); },
         "not a valid job"},
        {"job of another label",
         [&] {
             // Program names the right daemon, so only the label differs, and the message must
             // give the label the install expects.
             write(paths_.sourceJobFile, "<plist><dict><key>Label</key><string>org.example.other</string><key>Program"
                                         "</key><string>/Library/Application Support/Korvane Helper/KorvaneHelper2"
                                         "</string><key>RunAtLoad</key><true/></dict></plist>");
         },
         "is not the job com.dunmere.korvane.helper.mas"},
        {"job of another program",
         [&] {
             // Right label but a different Program, so the message must give the daemon path the
             // job has to run.
             write(paths_.sourceJobFile, "<plist><dict><key>Label</key><string>com.dunmere.korvane.helper.mas</string>"
                                         "<key>Program</key><string>/bin/sh</string><key>RunAtLoad</key><true/>"
                                         "</dict></plist>");
         },
         "does not run /Library/Application Support/Korvane Helper/KorvaneHelper2"},
        {"daemon not executable", [&] { fs::permissions(paths_.sourceDaemon, fs::perms(0644)); }, "not executable"},
        {"daemon is data", [&] { write(paths_.sourceDaemon, "MZ\x90 not a program"); }, "neither a program nor a script"},
        {"daemon for another machine",
         [&] {
             // An ELF executable whose class and machine are not this program's.
             std::string elf = std::string("\x7f" "ELF", 4) + (sizeof(void*) == 8 ? '\x01' : '\x02') + '\x01' +
                               std::string(10, '\0') + std::string("\x02\x00\xb7\x00", 4) + std::string(44, '\0');
             write(paths_.sourceDaemon, elf);
         },
         "a program for another machine"},
        {"daemon script without interpreter", [&] { write(paths_.sourceDaemon, "#!/nonexistent/python\n"); },
         "interpreter /nonexistent/python cannot be run"},
        {"launchctl missing", [&] { programs_.launchctl = base_ + "/launchctl"; }, "cannot run"},
        {"program not executable", [&] { programs_.cp = paths_.sourceJobFile; }, "cannot run"},
        {"program path relative", [&] { programs_.rm = "rm"; }, "not absolute"},
        {"platform folder is a link", [&] { fs::create_symlink(base_, library()); }, "is a symbolic link"},
        {"platform folder is a file", [&] { write(library()); }, "is not a folder"},
        {"platform folder writable by others",
         [&] {
             fs::create_directories(daemons());
             fs::permissions(daemons(), fs::perms(0777));
         },
         "is writable by group or others"},
        {"platform folder of another user",
         [&] {
             fs::create_directories(daemons());
             // Gives the LaunchDaemons folder to a different user and group id. Only root can do
             // this, and the loop skips the case otherwise.
             ASSERT_EQ(chown(daemons().c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root the chown in the arrange step would fail, so this case only runs as root.
        if (std::string_view(c.name) == "platform folder of another user" && geteuid() != 0) continue;
        // Each case starts from a fresh root, so one case's changes never reach the next.
        TearDown();
        SetUp();
        c.arrange();
        // The platform folder cases make Library themselves. Only when the case did not may the
        // test demand that the install left Library absent.
        const bool libraryMade = fs::exists(fs::symlink_status(library()));
        commands_.clear();
        kvn::InstallOutcome outcome = install();
        EXPECT_FALSE(outcome.succeeded);
        // Every check runs before the first command, so a refusal leaves the commands list empty.
        EXPECT_TRUE(commands_.empty());
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
        if (!libraryMade) {
            EXPECT_FALSE(fs::exists(library())) << "nothing is made before every check passed";
        }
    }
}

// An earlier install on disk, files run for real: what a failure after the unload leaves.
class RollbackTest : public InstallToolTest {
protected:
    void SetUp() override
    {
        InstallToolTest::SetUp();
        // From here on, mkdir, cp, chmod, chown, mv, ln and rm really run on the temporary tree.
        realFiles_ = true;
        // chown to the current user's own ids succeeds without root, so the real chown steps do
        // not fail.
        programs_.owner = std::to_string(getuid()) + ":" + std::to_string(getgid());
        for (const std::string& f : paths_.platformFolders) fs::create_directories(f);
        fs::create_directories(paths_.installFolder);
        // Makes the folder of the enabled record, so earlierInstall can write the record and the
        // disabled mark.
        fs::create_directories(fs::path(paths_.enabledRecord).parent_path());
    }
    void earlierInstall(bool record, bool disabledMark)
    {
        // The "old ..." contents are read back after a failure to prove the earlier files were
        // restored byte for byte.
        write(paths_.installedDaemon, "old daemon");
        write(paths_.installedJobFile, "old job");
        if (record) write(paths_.enabledRecord, "old record");
        if (disabledMark) write(paths_.disabledMark, "");
    }
    static std::optional<std::string> read(const std::string& path)
    {
        // Uses symlink_status, so a dangling link still counts as present. nullopt means nothing
        // exists at the path, which compares differently from an empty file.
        if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What no install leaves behind: staged files and files set aside.
    void expectNoLeftovers() const
    {
        for (const std::string& p : {paths_.stagedDaemon(), paths_.stagedJobFile(), paths_.installedDaemon + ".old",
                                     paths_.installedJobFile + ".old"}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
        }
    }
    std::size_t indexOf(const std::vector<std::string>& command) const
    {
        const Commands all = expected(true, true, false, true);
        // Gives the 1-based position in the upgrade list (folder, job file and installed daemon
        // present, no legacy daemon), matching the runner's count in commands_.size(). A command
        // not in the list gives size()+1.
        return std::size_t(std::find(all.begin(), all.end(), command) - all.begin()) + 1;
    }
};

TEST_F(RollbackTest, AFailureAfterTheUnloadPutsTheEarlierInstallBackAndLoadsItAsItWas)
{
    // Each case starts from a fresh root: its commands are made from the paths when it runs.
    const kvn::InstallPaths& p = paths_;
    using Command = std::function<std::vector<std::string>()>;
    const Command setAside = [&] { return std::vector<std::string>{"/bin/ln", "-f", "-T", p.installedDaemon, p.installedDaemon + ".old"}; };
    const Command moveIn = [&] { return std::vector<std::string>{"/bin/mv", "-f", "-T", p.stagedDaemon(), p.installedDaemon}; };
    const Command load = [&] { return std::vector<std::string>{"/bin/true", "load", "-w", p.installedJobFile}; };
    // boot with no job file is the restart expected when the earlier job had an enabled record.
    const Command boot = [] { return std::vector<std::string>{"/bin/true", "boot"}; };
    const Command loadPlain = [&] { return std::vector<std::string>{"/bin/true", "load", p.installedJobFile}; };
    struct Case {
        const char* name;
        Command failing;
        bool record, disabledMark;
        int unloadStatus;
        Command restart;  // the last command: how the earlier job is started again
    };
    // How the earlier job comes back depends on its state before. With an enabled record it comes
    // back through boot. Running without a record, it comes back through a plain load, which
    // writes no record. Disabled and not loaded, it is not restarted at all.
    const Case cases[] = {
        {"setting the installed daemon aside", setAside, true, false, 0, boot},
        {"moving the new daemon in", moveIn, true, false, 0, boot},
        {"loading the new job", load, true, false, 0, boot},
        {"loading, the earlier job running without a record", load, false, false, 0, loadPlain},
        {"loading, the earlier job disabled and not running", load, true, true, kvn::kLaunchctlNotLoaded, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        earlierInstall(c.record, c.disabledMark);
        commands_.clear();
        unloadStatus_ = c.unloadStatus;
        // Turns the case's command into its position, so the same runner can fail at setting
        // aside, moving in or loading.
        failAt_ = indexOf(c.failing());
        // The loader's load -w rewrites the record and clears the mark before it starts the job.
        const auto recordBefore = read(p.enabledRecord);
        kvn::InstallOutcome outcome = kvn::installHelper(p, programs_,
            [&](const std::vector<std::string>& arguments) {
                commands_.push_back(arguments);
                kvn::ProgramOutcome result;
                result.exited = true;
                // The runner changes the record and the mark even when this load is the failing
                // command. The rollback must then restore both itself.
                if (arguments == load()) {
                    write(p.enabledRecord, "new record");
                    fs::remove(p.disabledMark);
                }
                if (commands_.size() == failAt_) result.exitStatus = 1;
                else if (arguments.front() != "/bin/true") result = kvn::runProgram(arguments, {});
                if (arguments.front() == "/bin/true" && arguments[1] == "unload") result.exitStatus = unloadStatus_;
                return result;
            },
            [](const std::string&, const std::string&, int) { return std::string(); });

        EXPECT_FALSE(outcome.succeeded);
        EXPECT_NE(outcome.message.find("the earlier install was put back"), std::string::npos) << outcome.message;
        EXPECT_EQ(read(p.installedDaemon), "old daemon");
        EXPECT_EQ(read(p.installedJobFile), "old job");
        // recordBefore may be nullopt, so the record must come back absent when it was absent
        // before.
        EXPECT_EQ(read(p.enabledRecord), recordBefore);
        EXPECT_EQ(fs::exists(p.disabledMark), c.disabledMark);
        expectNoLeftovers();
        // With no restart, the last command must not be a launchctl command at all.
        if (!c.restart) EXPECT_NE(commands_.back().front(), "/bin/true") << "the earlier job was not running";
        else EXPECT_EQ(commands_.back(), c.restart());
    }
}

TEST_F(RollbackTest, ADaemonThatDoesNotStartChangesNothingAndAFreshInstallLeavesNothing)
{
    earlierInstall(true, false);
    // A non-empty trial answer fails the install before anything installed is touched.
    trialAnswer_ = "it exited with status 3 within its first second";
    kvn::InstallOutcome outcome = install();
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.message, "starting the new daemon failed: it exited with status 3 within its first second; "
                               "the installed files were not changed");
    ASSERT_EQ(trials_.size(), 1u);
    // The trial runs the staged daemon under the job label with 2 appended, the same service later
    // passed to the served check.
    EXPECT_EQ(trials_[0], std::make_pair(paths_.stagedDaemon(), std::string("com.dunmere.korvane.helper.mas2")));
    // The trial fails before the unload, so no launchctl command runs at all.
    for (const auto& command : commands_) EXPECT_NE(command.front(), "/bin/true") << "nothing is unloaded";
    EXPECT_EQ(read(paths_.installedDaemon), "old daemon");
    EXPECT_EQ(read(paths_.enabledRecord), "old record");
    expectNoLeftovers();

    // No earlier install: a load that fails leaves nothing installed.
    TearDown();
    SetUp();
    commands_.clear();
    trialAnswer_.clear();
    // After SetUp the folder exists and nothing is installed. The list is eight staging commands,
    // two mv commands and the load, so the 11th command, the load, fails.
    failAt_ = expected(true, false, false, false).size();
    outcome = install();
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_NE(outcome.message.find("loading the job failed"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("nothing of it was left installed"), std::string::npos) << outcome.message;
    EXPECT_FALSE(fs::exists(paths_.installedDaemon));
    EXPECT_FALSE(fs::exists(paths_.installedJobFile));
    expectNoLeftovers();
}

TEST_F(RollbackTest, ANewJobThatDoesNotServeOnceLoadedIsUnloadedAndTheEarlierOneStartedAgain)
{
    earlierInstall(true, false);
    realFiles_ = true;
    // The trial passes, but the check after loading fails, so the install has to undo an already
    // loaded job.
    checkAnswer_ = "it ended right after it answered";
    kvn::InstallOutcome outcome = install();
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.message, "the new daemon did not serve once loaded: it ended right after it answered; "
                               "the earlier install was put back");
    ASSERT_EQ(checks_.size(), 1u);
    EXPECT_EQ(checks_[0], std::make_pair(std::string("com.dunmere.korvane.helper.mas"),
                                         std::string("com.dunmere.korvane.helper.mas2")));
    // The job file's own time-out is what the trial gives the new daemon to stop (the shipped job has none).
    EXPECT_EQ(trialTimeouts_, std::vector<int>{20});
    // Loaded, found not to serve, unloaded, and only then the earlier files renamed back over the new ones.
    const auto load = std::find(commands_.begin(), commands_.end(),
        std::vector<std::string>{"/bin/true", "load", "-w", paths_.installedJobFile});
    ASSERT_NE(load, commands_.end());
    // The load must be followed by at least the unload and the two moves back.
    ASSERT_GE(commands_.end() - load, 4);
    EXPECT_EQ(load[1], (std::vector<std::string>{"/bin/true", "unload", paths_.installedJobFile}));
    EXPECT_EQ(load[2], (std::vector<std::string>{"/bin/mv", "-f", "-T", paths_.installedJobFile + ".old", paths_.installedJobFile}));
    EXPECT_EQ(load[3], (std::vector<std::string>{"/bin/mv", "-f", "-T", paths_.installedDaemon + ".old", paths_.installedDaemon}));
    // The earlier install had an enabled record, so the earlier job is started again with boot.
    EXPECT_EQ(commands_.back(), (std::vector<std::string>{"/bin/true", "boot"}));
    EXPECT_EQ(read(paths_.installedDaemon), "old daemon");
    EXPECT_EQ(read(paths_.installedJobFile), "old job");
    EXPECT_EQ(read(paths_.enabledRecord), "old record");
    expectNoLeftovers();
}

TEST_F(RollbackTest, WhatAStoppedRunLeftIsPutBackOrRemovedFirst)
{
    // Stopped after the earlier daemon was set aside and before the new one was moved in; a staged
    // job file and a job file set aside beside the installed one.
    write(paths_.installedDaemon + ".old", "old daemon");
    write(paths_.installedJobFile, "old job");
    write(paths_.installedJobFile + ".old", "older job");
    write(paths_.stagedJobFile(), "half a job");
    kvn::InstallOutcome outcome = install();
    ASSERT_TRUE(outcome.succeeded) << outcome.message;
    // Recovery comes before staging. No daemon is installed, so the set-aside daemon is moved
    // back. The job file is still installed, so its .old copy is removed. The half-staged job file
    // is removed too. Only then does the first cp run.
    const Commands first(commands_.begin(), commands_.begin() + 6);
    EXPECT_EQ(first, (Commands{{"/bin/chmod", "755", paths_.installFolder},
                               {"/bin/chown", programs_.owner, paths_.installFolder},
                               {"/bin/mv", "-f", "-T", paths_.installedDaemon + ".old", paths_.installedDaemon},
                               {"/bin/rm", "-rf", paths_.installedJobFile + ".old"},
                               {"/bin/rm", "-rf", paths_.stagedJobFile()},
                               {"/bin/cp", "-R", paths_.sourceDaemon, paths_.stagedDaemon()}}));
    // The daemon put back was the installed one that the new install then replaced.
    EXPECT_NE(std::find(commands_.begin(), commands_.end(),
                  std::vector<std::string>{"/bin/ln", "-f", "-T", paths_.installedDaemon, paths_.installedDaemon + ".old"}),
        commands_.end());
    // After recovery and a full install, no staged or .old file remains.
    expectNoLeftovers();
}

TEST(InstallMachineTest, TheRealRootInstallsForThisComputerUnlessAMachineIsNamed)
{
    // With the real root, a null or empty setting becomes "host".
    EXPECT_EQ(kvn::installMachineSetting("/", nullptr), "host");
    EXPECT_EQ(kvn::installMachineSetting("/", ""), "host");
    EXPECT_EQ(kvn::installMachineSetting("/", "/etc/korvane/laptop.plist"), "/etc/korvane/laptop.plist");
    // Any other root with no setting gives an empty string, while a named setting is kept as
    // given.
    EXPECT_EQ(kvn::installMachineSetting("/tmp/root", nullptr), "");
    EXPECT_EQ(kvn::installMachineSetting("/tmp/root", "host"), "host");
}

TEST(InstallProgramsTest, TheLinuxTableNamesThisSystemsProgramsAndOurLaunchctl)
{
    kvn::InstallPrograms programs = kvn::linuxInstallPrograms("/opt/setup/Resources");
    // launchctl is taken from the given resources folder, not from the system.
    EXPECT_EQ(programs.launchctl, "/opt/setup/Resources/launchctl");
    // Joining with "/" still gives a single slash.
    EXPECT_EQ(kvn::linuxInstallPrograms("/").launchctl, "/launchctl");
    EXPECT_EQ(programs.owner, "root:root");
    // ln is checked here too: expected() uses /bin/ln, although SetUp's table does not set it.
    for (const std::string* p : {&programs.mkdir, &programs.rm, &programs.cp, &programs.chmod, &programs.chown, &programs.mv, &programs.ln}) {
        EXPECT_EQ(access(p->c_str(), X_OK), 0) << *p;
    }
}

}  // namespace
