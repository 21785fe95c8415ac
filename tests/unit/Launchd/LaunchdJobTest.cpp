/*
 * Checks how launchd job property lists become job records, either read from a file by
 * readLaunchdJob or converted from an already parsed Value by launchdJobFromPlist. Each test
 * checks the fields that are accepted and, for each refusal, a fragment of the error text. Small
 * helpers build XML property lists and write them into a temporary folder, so every bad-job case
 * goes through the same file reading path. A second group checks that formatLaunchdRecord and
 * parseLaunchdRecord round-trip a record and reject anything malformed. It also checks that
 * processStartTime gives one unchanging value for a live process, whatever its command name, and
 * nothing once that process is gone.
 */
#include "Platform/Foundation/Value.h"
#include "Platform/Launchd/Launchctl.h"
#include "Platform/Launchd/LaunchdJob.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A file with `bytes` in the test's temporary folder; answers its path.
std::string writeFile(const kvn::test::TempDir& folder, const std::string& name, const std::string& bytes)
{
    std::string path = folder.file(name);
    // The stream is truncated on open, so writing the same name again replaces the file; the
    // bad-job loop relies on this when it reuses "job.plist" for every case.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string plistXml(const std::string& body)
{
    // Any body can be wrapped, not only a dictionary, which lets a test build a well-formed
    // property list whose top level is an array.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

std::string jobXml(const std::string& keys) { return plistXml("<dict>" + keys + "</dict>"); }

// The smallest job that is accepted: a Label and an absolute Program. The size and truncation
// cases below build on it.
const char* kGoodKeys = "<key>Label</key><string>org.example.job</string>"
                        "<key>Program</key><string>/usr/bin/job</string>";

TEST(LaunchdJobTest, ShippedJobFileStartsTheInstalledDaemonAtLoadOnItsService)
{
    std::string error;
    // KORVANE_SOURCE_DIR is supplied by the build, so this test reads the job file exactly as it
    // is kept in the source tree.
    auto job = kvn::readLaunchdJob(std::string(KORVANE_SOURCE_DIR) +
                                       "/Targets/Setup/Resources/com.dunmere.korvane.helper.mas.plist",
                                   &error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->label, "com.dunmere.korvane.helper.mas");
    EXPECT_EQ(job->program, "/Library/Application Support/Korvane Helper/KorvaneHelper2");
    // Given only Program, the arguments default to a single entry: the program itself.
    EXPECT_EQ(job->arguments, std::vector<std::string>{job->program});
    EXPECT_EQ(job->machServices, std::vector<std::string>{"com.dunmere.korvane.helper.mas2"});
    EXPECT_TRUE(job->runAtLoad);
    EXPECT_FALSE(job->disabled);
    // The daemon keeps its standard error in its log only when no argument mentions "xcode".
    for (std::string a : job->arguments) {
        // The cast to unsigned char keeps std::tolower defined for bytes above 127; lowercasing
        // first makes the search for "xcode" ignore case.
        for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(a.find("xcode"), std::string::npos);
    }
}

TEST(LaunchdJobTest, ProgramAndArgumentsStandInForEachOther)
{
    std::string error;
    auto onlyProgram = kvn::launchdJobFromPlist(
        kvn::Value::dictionary({{"Label", "a"}, {"Program", "/bin/prog"}}), &error);
    ASSERT_TRUE(onlyProgram) << error;
    EXPECT_EQ(onlyProgram->arguments, std::vector<std::string>{"/bin/prog"});

    auto onlyArguments = kvn::launchdJobFromPlist(
        kvn::Value::dictionary({{"Label", "a"}, {"ProgramArguments", kvn::Value::array({"/bin/prog", "-x", ""})}}),
        &error);
    ASSERT_TRUE(onlyArguments) << error;
    EXPECT_EQ(onlyArguments->program, "/bin/prog");
    EXPECT_EQ(onlyArguments->arguments, (std::vector<std::string>{"/bin/prog", "-x", ""}));

    auto both = kvn::launchdJobFromPlist(
        kvn::Value::dictionary({{"Label", "a"}, {"Program", "/bin/real"},
                                {"ProgramArguments", kvn::Value::array({"shown-name", "arg"})},
                                {"ExitTimeOut", 3}, {"UserName", "root"}}),
        &error);
    ASSERT_TRUE(both) << error;
    // When both keys are present, Program is what runs and ProgramArguments is kept unchanged, so
    // its first entry need not be a path; ExitTimeOut 3 and UserName root are both accepted.
    EXPECT_EQ(both->program, "/bin/real");
    EXPECT_EQ(both->arguments, (std::vector<std::string>{"shown-name", "arg"}));
    EXPECT_EQ(both->exitTimeout, 3);
}

TEST(LaunchdJobTest, RefusesBadJobsWithTheReason)
{
    struct Case {
        std::string keys;
        std::string reason;
    };
    const std::string program = "<key>Program</key><string>/usr/bin/job</string>";
    const std::string label = "<key>Label</key><string>org.example.job</string>";
    // A Label that is not a string counts as missing. A Label string with a slash, a leading dot,
    // a space or no characters at all gives "Label must be". A zero or fractional ExitTimeOut is
    // refused, as is any user or group other than root.
    const Case cases[] = {
        {program, "no Label"},
        {"<key>Label</key><integer>5</integer>" + program, "no Label"},
        {"<key>Label</key><string>../../etc/passwd</string>" + program, "Label must be"},
        {"<key>Label</key><string>.hidden</string>" + program, "Label must be"},
        {"<key>Label</key><string></string>" + program, "Label must be"},
        {"<key>Label</key><string>a b</string>" + program, "Label must be"},
        {label, "neither Program nor ProgramArguments"},
        {label + "<key>Program</key><string>usr/bin/job</string>", "must be absolute"},
        {label + "<key>Program</key><string></string>", "Program must be"},
        {label + "<key>ProgramArguments</key><array/>", "ProgramArguments must be"},
        {label + "<key>ProgramArguments</key><array><integer>1</integer></array>", "ProgramArguments must be"},
        {label + "<key>ProgramArguments</key><string>/bin/sh</string>", "ProgramArguments must be"},
        {label + "<key>ProgramArguments</key><array><string>job</string></array>", "must be absolute"},
        {label + program + "<key>RunAtLoad</key><string>yes</string>", "RunAtLoad must be a boolean"},
        {label + program + "<key>Disabled</key><integer>1</integer>", "Disabled must be a boolean"},
        {label + program + "<key>MachServices</key><array/>", "MachServices must be a dictionary"},
        {label + program + "<key>MachServices</key><dict><key>s</key><false/></dict>", "MachServices must be"},
        {label + program + "<key>ExitTimeOut</key><integer>0</integer>", "ExitTimeOut"},
        {label + program + "<key>ExitTimeOut</key><real>2.5</real>", "ExitTimeOut"},
        {label + program + "<key>UserName</key><string>nobody</string>", "UserName other than root"},
        {label + program + "<key>GroupName</key><string>staff</string>", "GroupName other than root"},
    };
    kvn::test::TempDir folder;
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(kvn::readLaunchdJob(writeFile(folder, "job.plist", jobXml(c.keys)), &error)) << c.keys;
        // The reason only has to appear somewhere in the error, so the wording around it can
        // change without breaking these cases.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.keys << " -> " << error;
    }
}

TEST(LaunchdJobTest, RefusesFilesThatAreNotJobFiles)
{
    kvn::test::TempDir folder;
    struct Case {
        std::string path;
        std::string reason;
    };
    // The padding alone is kLaunchdJobFileMaxBytes bytes, so the whole file is surely over the
    // limit even though its keys make a valid job.
    std::string huge = jobXml(std::string(kGoodKeys) + "<key>Pad</key><string>" +
                              std::string(kvn::kLaunchdJobFileMaxBytes, 'x') + "</string>");
    const Case cases[] = {
        {folder.path() + "/missing.plist", "No such file"},
        {folder.path(), "not a regular file"},
        {writeFile(folder, "empty.plist", ""), "not a property list"},
        {writeFile(folder, "garbage.plist", "Label = org.example.job;\n"), "not a property list"},
        {writeFile(folder, "truncated.plist", jobXml(kGoodKeys).substr(0, 80)), "not a property list"},
        {writeFile(folder, "array.plist", plistXml("<array><string>x</string></array>")), "not a dictionary"},
        {writeFile(folder, "huge.plist", huge), "larger than"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(kvn::readLaunchdJob(c.path, &error)) << c.path;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << " -> " << error;
    }

    // The same job in the binary format reads like the XML one.
    auto binary = kvn::encodePlist(kvn::Value::dictionary({{"Label", "org.example.job"}, {"Program", "/usr/bin/job"}}),
                                   kvn::PlistFormat::Binary);
    ASSERT_TRUE(binary);
    std::string error;
    // The binary file has the same .plist name as the XML files, so the format is not chosen by
    // the file extension.
    auto job = kvn::readLaunchdJob(writeFile(folder, "binary.plist", *binary), &error);
    ASSERT_TRUE(job) << error;
    EXPECT_EQ(job->label, "org.example.job");
}

TEST(LaunchdRecordTest, ReadsBackWhatItWritesAndNothingElse)
{
    kvn::LaunchdRecord record {4321, 123456789012ULL, 4320, 123456789000ULL};
    // A record must read back equal to the one that was formatted.
    EXPECT_EQ(kvn::parseLaunchdRecord(kvn::formatLaunchdRecord(record)), record);
    // Rejected: three or five fields; a negative value; zero in the first or third field; a
    // doubled separator or a leading space; two trailing newlines; letters; a first field of
    // 99999999; and a last field beyond the 64-bit unsigned range.
    for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "-1 2 3 4", "0 2 3 4", "1 2 0 4", "1 2 3 4\n\n",
                            "1  2 3 4", "a b c d", "99999999 2 3 4", "1 2 3 99999999999999999999", " 1 2 3 4"}) {
        EXPECT_FALSE(kvn::parseLaunchdRecord(bad)) << '"' << bad << '"';
    }
}

TEST(LaunchdRecordTest, StartTimeSurvivesAwkwardCommandNames)
{
    // go tells the child to rename itself and ready reports that the rename is done. This makes
    // before a reading taken under the old name and after a reading taken under the new one.
    int go[2];
    int ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        char c;
        // The child blocks here until the parent has taken its first reading.
        if (read(go[0], &c, 1) != 1) _exit(1);
        // A command name with spaces and parentheses must not shift the fields.
        prctl(PR_SET_NAME, "x) 9 9 (y", 0, 0, 0);
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // pause keeps the child alive until the SIGKILL below.
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    auto before = kvn::processStartTime(child);
    char c = 1;
    ASSERT_EQ(write(go[1], &c, 1), 1);
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);

    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line((std::istreambuf_iterator<char>(stat)), {});
    // This confirms that the rename really shows in the stat line before the second reading is
    // compared.
    ASSERT_NE(line.find("(x) 9 9 (y)"), std::string::npos) << line;
    auto after = kvn::processStartTime(child);
    auto own = kvn::processStartTime(getpid());
    ASSERT_TRUE(before);
    EXPECT_EQ(after, before);
    ASSERT_TRUE(own);
    // The child was forked after this process started, so its start time cannot be earlier than
    // ours.
    EXPECT_GE(*before, *own);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // After waitpid reaps the child it has no /proc entry left, so no start time is answered; pid
    // 0 has none either.
    EXPECT_FALSE(kvn::processStartTime(child));
    EXPECT_FALSE(kvn::processStartTime(0));
}

}  // namespace
