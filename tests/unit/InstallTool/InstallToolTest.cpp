#include "Targets/InstallTool/InstallTool.h"

#include "Platform/Launchd/Launchctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;

// A root and a source folder in a temporary folder, and a runner that records each command instead
// of running it. The real programs run in the end-to-end tests.
class InstallToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "install-test-XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        std::string root = base_ + "/root";
        std::string source = base_ + "/source (1) & more";
        // No "Library" at all, as on a Linux machine: the install makes the platform's folders.
        fs::create_directories(root);
        fs::create_directories(source);
        paths_ = {root + "/Library/Application Support/Korvane Helper/",
                  root + "/Library/Application Support/Korvane Helper/KorvaneHelper",
                  root + "/Library/Application Support/Korvane Helper/KorvaneHelper2",
                  root + "/Library/LaunchDaemons/com.dunmere.korvane.helper.mas.plist",
                  source + "/KorvaneHelper",
                  source + "/com.dunmere.korvane.helper.mas.plist",
                  {root + "/Library", root + "/Library/Application Support", root + "/Library/LaunchDaemons"}};
        write(paths_.sourceDaemon, "#!/bin/sh\nexit 0\n");
        fs::permissions(paths_.sourceDaemon, fs::perms(0755));
        fs::copy_file(KORVANE_SOURCE_DIR "/Targets/Setup/Resources/com.dunmere.korvane.helper.mas.plist",
            paths_.sourceJobFile);
        programs_ = {"/bin/mkdir", "/bin/true", "/bin/rm", "/bin/cp", "/bin/chmod", "/bin/chown", "root:root"};
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const std::string& path, std::string_view bytes = "bytes")
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    kvn::InstallOutcome install()
    {
        return kvn::installHelper(paths_, programs_, [this](const std::vector<std::string>& arguments) {
            commands_.push_back(arguments);
            kvn::ProgramOutcome outcome;
            outcome.exited = true;
            if (commands_.size() == failAt_) outcome.exitStatus = failStatus_;
            if (arguments.size() > 1 && arguments[1] == "unload") outcome.exitStatus = unloadStatus_;
            return outcome;
        });
    }

    // The commands of an install, given what is present when it starts.
    Commands expected(bool folder, bool jobFile, bool legacy, bool installed) const
    {
        const kvn::InstallPaths& p = paths_;
        Commands c;
        if (!folder) c.push_back({"/bin/mkdir", p.installFolder});
        c.push_back({"/bin/chmod", "755", p.installFolder});
        c.push_back({"/bin/chown", "root:root", p.installFolder});
        if (jobFile) c.push_back({"/bin/true", "unload", p.installedJobFile});
        if (legacy) c.push_back({"/bin/rm", "-rf", p.legacyDaemon});
        if (installed) c.push_back({"/bin/rm", "-rf", p.installedDaemon});
        if (jobFile) c.push_back({"/bin/rm", "-rf", p.installedJobFile});
        c.push_back({"/bin/cp", "-R", p.sourceDaemon, p.installedDaemon});
        c.push_back({"/bin/chmod", "755", p.installedDaemon});
        c.push_back({"/bin/chown", "root:root", p.installedDaemon});
        c.push_back({"/bin/cp", "-R", p.sourceJobFile, p.installedJobFile});
        c.push_back({"/bin/chmod", "644", p.installedJobFile});
        c.push_back({"/bin/chown", "root:root", p.installedJobFile});
        c.push_back({"/bin/true", "load", "-w", p.installedJobFile});
        return c;
    }

    std::string base_;
    kvn::InstallPaths paths_;
    kvn::InstallPrograms programs_;
    Commands commands_;
    std::size_t failAt_ = 0;  // 1-based index of the command that fails; 0 for none
    int failStatus_ = 1;
    int unloadStatus_ = 0;
};

TEST_F(InstallToolTest, StepsFollowWhatIsPresentWhenTheInstallStarts)
{
    struct Case {
        const char* name;
        bool folder, jobFile, legacy, installed;
    };
    const Case cases[] = {
        {"fresh system", false, false, false, false},
        {"earlier install", true, true, false, true},
        {"earlier install with the legacy daemon", true, true, true, false},
        {"install folder without a job file", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
        for (const std::string& folder : paths_.platformFolders) {
            struct stat st {};
            ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
        }
    }
}

TEST_F(InstallToolTest, ALinkWhereAnInstalledFileBelongsIsRemovedNotWrittenThrough)
{
    fs::create_directories(paths_.installFolder);
    fs::create_directories(paths_.platformFolders[2]);
    fs::create_symlink(base_ + "/nowhere", paths_.installedJobFile);
    fs::create_symlink(paths_.sourceDaemon, paths_.installedDaemon);
    EXPECT_TRUE(install().succeeded);
    EXPECT_EQ(commands_, expected(true, true, false, true));
}

TEST_F(InstallToolTest, StopsAtTheFirstFailedStepAndSaysWhich)
{
    const std::size_t steps = expected(false, false, false, false).size();
    for (std::size_t failing = 1; failing <= steps; ++failing) {
        SCOPED_TRACE(failing);
        fs::remove_all(paths_.installFolder);
        commands_.clear();
        failAt_ = failing;
        failStatus_ = 1;

        kvn::InstallOutcome outcome = install();
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(commands_.size(), failing);
        EXPECT_NE(outcome.message.find(commands_.back().front()), std::string::npos) << outcome.message;
        EXPECT_NE(outcome.message.find("exited with status 1"), std::string::npos) << outcome.message;
    }
    // A program ended by a signal is a failure too, and the message says so.
    commands_.clear();
    failAt_ = 0;
    kvn::InstallOutcome outcome = kvn::installHelper(paths_, programs_, [this](const std::vector<std::string>& a) {
        commands_.push_back(a);
        kvn::ProgramOutcome killed;
        killed.signal = 9;
        return killed;
    });
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(commands_.size(), 1u);
    EXPECT_NE(outcome.message.find("creating the install folder failed"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("signal 9"), std::string::npos) << outcome.message;
}

TEST_F(InstallToolTest, NothingLoadedNeedsNoUnloadButAJobThatWillNotStopStopsTheInstall)
{
    fs::create_directories(paths_.installFolder);
    fs::create_directories(paths_.platformFolders[2]);
    write(paths_.installedJobFile);
    write(paths_.installedDaemon);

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
    ASSERT_EQ(commands_.size(), 3u);
    EXPECT_EQ(commands_.back()[1], "unload");
    EXPECT_NE(outcome.message.find("unloading the installed job failed"), std::string::npos) << outcome.message;
}

TEST_F(InstallToolTest, ChangesNothingWhenASourceOrAProgramIsNotThere)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    };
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
             write(paths_.sourceJobFile, "<plist><dict><key>Label</key><string>org.example.other</string><key>Program"
                                         "</key><string>/Library/Application Support/Korvane Helper/KorvaneHelper2"
                                         "</string><key>RunAtLoad</key><true/></dict></plist>");
         },
         "is not the job com.dunmere.korvane.helper.mas"},
        {"job of another program",
         [&] {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange();
        commands_.clear();
        kvn::InstallOutcome outcome = install();
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_TRUE(commands_.empty());
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
        EXPECT_FALSE(fs::exists(paths_.platformFolders.front())) << "nothing is made before every check passed";
    }
}

TEST_F(InstallToolTest, PlatformFoldersThatCannotBeTrustedStopTheInstallBeforeItsSteps)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;
    };
    // Each case starts from a fresh root; the folders are looked up when it runs.
    auto library = [&] { return paths_.platformFolders[0]; };
    auto daemons = [&] { return paths_.platformFolders[2]; };
    const Case cases[] = {
        {"a link", [&] { fs::create_symlink(base_, library()); }, "is a symbolic link"},
        {"a file", [&] { write(library()); }, "is not a folder"},
        {"writable by others",
         [&] {
             fs::create_directories(daemons());
             fs::permissions(daemons(), fs::perms(0777));
         },
         "is writable by group or others"},
        {"another user's", [&] {
             fs::create_directories(daemons());
             ASSERT_EQ(chown(daemons().c_str(), 65534, 65534), 0);
         },
         "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another user's" && geteuid() != 0) continue;
        TearDown();
        SetUp();
        c.arrange();
        commands_.clear();
        kvn::InstallOutcome outcome = install();
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_TRUE(commands_.empty());
        EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    }
}

TEST(InstallProgramsTest, TheLinuxTableNamesThisSystemsProgramsAndOurLaunchctl)
{
    kvn::InstallPrograms programs = kvn::linuxInstallPrograms("/opt/setup/Resources");
    EXPECT_EQ(programs.launchctl, "/opt/setup/Resources/launchctl");
    EXPECT_EQ(kvn::linuxInstallPrograms("/").launchctl, "/launchctl");
    EXPECT_EQ(programs.owner, "root:root");
    for (const std::string* p : {&programs.mkdir, &programs.rm, &programs.cp, &programs.chmod, &programs.chown}) {
        EXPECT_EQ(access(p->c_str(), X_OK), 0) << *p;
    }
}

}  // namespace
