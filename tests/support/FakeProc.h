// A folder laid out like /proc, for tests of the process collector: one folder per pid with "stat",
// "io" and "status" files as the kernel writes them, and an "exe" link.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace kvn::test {

struct FakeProcess {
    int pid = 0;
    int parentPid = 0;
    std::string name;  // the kernel's short name, written raw between the parentheses
    char state = 'S';
    unsigned long long startTime = 100;
    unsigned long long userTicks = 0;
    unsigned long long systemTicks = 0;
    bool hasIO = true;  // false: the file is there but cannot be read
    unsigned long long bytesRead = 0;
    unsigned long long bytesWritten = 0;
    unsigned long long residentKiB = 1024;
    unsigned long long anonymousKiB = 512;
    unsigned long long swapKiB = 0;
    unsigned long long wakeups = 0;
    std::string exe;  // the link's target; empty: no link (a kernel thread)
    // Where exec put the program's code and stack (stat fields 26 to 28); 1, 1 and 0 are what a reader
    // not allowed to see them gets.
    struct Layout {
        unsigned long long codeStart = 1, codeEnd = 1, stackStart = 0;
    } programLayout;
};

class FakeProc {
public:
    explicit FakeProc(std::filesystem::path root) : root_(std::move(root))
    {
        std::filesystem::create_directories(root_);
    }

    const std::filesystem::path& root() const { return root_; }

    // Adds the process, or rewrites its files.
    void write(const FakeProcess& p)
    {
        processes_[p.pid] = p;
        std::filesystem::path folder = root_ / std::to_string(p.pid);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "stat", std::ios::trunc | std::ios::binary)
            << p.pid << " (" << p.name << ") " << p.state << ' ' << p.parentPid << " 1 1 0 -1 4194560 100 0 0 0 "
            << p.userTicks << ' ' << p.systemTicks << " 0 0 20 0 1 0 " << p.startTime
            << " 1000000 256 18446744073709551615 " << p.programLayout.codeStart << ' ' << p.programLayout.codeEnd << ' '
            << p.programLayout.stackStart << " 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
        std::error_code ec;
        // Rewritten in place, as the kernel's files are, so that descriptors held on them read anew.
        if (!p.hasIO || std::filesystem::is_directory(folder / "io", ec)) std::filesystem::remove_all(folder / "io", ec);
        if (p.hasIO) {
            std::ofstream(folder / "io", std::ios::trunc) << "rchar: 0\nwchar: 0\nsyscr: 0\nsyscw: 0\nread_bytes: "
                                                          << p.bytesRead << "\nwrite_bytes: " << p.bytesWritten
                                                          << "\ncancelled_write_bytes: 0\n";
        } else {
            std::filesystem::create_directory(folder / "io");  // there, but cannot be read
        }
        std::ofstream(folder / "status", std::ios::trunc)
            << "Name:\t" << p.name << "\nState:\t" << p.state << " (sleeping)\nPid:\t" << p.pid << "\nPPid:\t"
            << p.parentPid << "\nVmRSS:\t" << p.residentKiB << " kB\nRssAnon:\t" << p.anonymousKiB
            << " kB\nRssFile:\t0 kB\nVmSwap:\t" << p.swapKiB << " kB\nThreads:\t1\nvoluntary_ctxt_switches:\t"
            << p.wakeups << "\nnonvoluntary_ctxt_switches:\t0\n";
        std::filesystem::path link = folder / "exe";
        std::filesystem::remove(link, ec);
        if (!p.exe.empty()) ::symlink(p.exe.c_str(), link.c_str());
    }

    FakeProcess& operator[](int pid) { return processes_.at(pid); }
    void rewrite(int pid) { write(processes_.at(pid)); }

    // The process is gone (reaped).
    void remove(int pid)
    {
        processes_.erase(pid);
        std::filesystem::remove_all(root_ / std::to_string(pid));
    }

private:
    std::filesystem::path root_;
    std::map<int, FakeProcess> processes_;
};

}  // namespace kvn::test
