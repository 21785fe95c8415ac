#include "Platform/Launchd/Launchctl.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A folder in /tmp named as trial folders are, made by this test.
std::string makeTrialFolder(const std::string& tag)
{
    std::string name = "/tmp/korvane-trial-" + tag + "XXXXXX";
    if (!::mkdtemp(name.data())) return {};
    return name;
}

// What an earlier install left in /tmp when it was killed during the trial, beside what is not ours to
// remove: the folder of a trial that still runs, a link of that name, and another user's folder of that
// name. Only the first goes, and nothing is removed through a link inside it.
TEST(TrialFoldersTest, OnlyStaleFoldersOfRootsGoAndNoLinkIsFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "trial folders are root's";
    kvn::test::TempDir outside;
    const std::string precious = outside.file("precious");
    std::ofstream(precious) << "keep";

    const std::string stale = makeTrialFolder("stale");
    ASSERT_FALSE(stale.empty());
    fs::create_directories(stale + "/run/korvane");
    std::ofstream(stale + "/run/korvane/file") << "x";
    fs::create_symlink(outside.path(), stale + "/escape");
    fs::create_symlink(precious, stale + "/run/korvane/link");

    const std::string running = makeTrialFolder("running");
    int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const std::string others = makeTrialFolder("others");
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);

    const std::string link = "/tmp/korvane-trial-link" + std::to_string(::getpid());
    fs::create_symlink(outside.path(), link);

    EXPECT_GE(kvn::removeStaleTrialFolders(), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_TRUE(fs::is_directory(running));
    EXPECT_TRUE(fs::is_directory(others));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(precious));
    EXPECT_TRUE(fs::is_directory(outside.path()));

    // Once its trial has ended, the folder is stale too.
    ::close(held);
    kvn::removeStaleTrialFolders();
    EXPECT_FALSE(fs::exists(running));

    fs::remove(link);
    fs::remove_all(others);
}

}  // namespace
