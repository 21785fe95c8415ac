// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kvn::test {

class TempDir {
public:
    TempDir()
    {
        // Under the test process's own platform root when there is one: the test program removes that
        // at exit, which also catches folders of death-test children that end without destructors.
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (const char* root = std::getenv("KORVANE_ROOT"); root && *root && std::string(root) != "/") {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(root) / "tmp", ec);
            if (!ec) base = std::filesystem::path(root) / "tmp";
        }
        std::string pattern = (base / "korvane-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string path_;
};

}  // namespace kvn::test
