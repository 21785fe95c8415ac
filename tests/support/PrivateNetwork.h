// Runs a test in a network namespace of its own: the test process starts itself again under
// `unshare -n`, limited to the current test, and the outer run checks that the inner one passed.
//
//   switch (kvn::test::privateNetwork()) {
//   case kvn::test::NetworkRun::Elsewhere: return;
//   case kvn::test::NetworkRun::Unavailable: GTEST_SKIP() << "no network namespace";
//   case kvn::test::NetworkRun::Here: break;
//   }
#pragma once

#include "support/Command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvn::test {

enum class NetworkRun { Here, Elsewhere, Unavailable };

inline NetworkRun privateNetwork()
{
    constexpr const char* kMarker = "KORVANE_TEST_PRIVATE_NETWORK";
    if (std::getenv(kMarker)) return NetworkRun::Here;
    int status = -1;
    runCommand("unshare -n true 2>/dev/null", &status);
    if (status != 0) return NetworkRun::Unavailable;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string output = runCommand(std::string(kMarker) + "=1 unshare -n " + shellQuote(self) +
            " --gtest_filter=" + shellQuote(filter) + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return NetworkRun::Elsewhere;
}

}  // namespace kvn::test
