#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Every unit test process gets its own platform root, so that nothing touches the real system.
int main(int argc, char** argv)
{
    std::string root;
    if (!std::getenv("KORVANE_ROOT")) {
        char pattern[] = "/tmp/korvane-unit-XXXXXX";
        if (char* made = ::mkdtemp(pattern)) {
            root = made;
            ::setenv("KORVANE_ROOT", made, 1);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int status = RUN_ALL_TESTS();
    if (!root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return status;
}
