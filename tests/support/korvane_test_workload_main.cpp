// korvane-test-workload: a process whose CPU, memory and disk use the end-to-end tests control. It
// reads one command per line on standard input and answers "ok ..." on standard output:
//   spin N           N threads spin until "rest"
//   rest             the spinning threads stop
//   touch MIB        allocates MIB more mebibytes and touches every page
//   write PATH MIB   writes MIB mebibytes to PATH and waits until they are on disk
//   child-spin       starts a child process with one spinning thread; answers its pid
//   pid              answers the workload's own pid
//   exit             ends (and ends the children)
// Its name is longer than the kernel's 15-byte short name on purpose.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> spinning{false};
std::vector<std::thread> spinners;
std::vector<std::unique_ptr<char[]>> blocks;
std::vector<pid_t> children;

void spin()
{
    volatile unsigned long counter = 0;
    while (spinning.load(std::memory_order_relaxed)) counter = counter + 1;
}

void rest()
{
    spinning = false;
    for (auto& t : spinners) t.join();
    spinners.clear();
}

bool writeFile(const std::string& path, long mebibytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20, 'k');
    for (long i = 0; i < mebibytes; ++i) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            ::close(fd);
            return false;
        }
    }
    bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

}  // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::string answer = "ok";
        if (command == "spin") {
            int n = 0;
            words >> n;
            rest();
            spinning = true;
            for (int i = 0; i < n; ++i) spinners.emplace_back(spin);
        } else if (command == "rest") {
            rest();
        } else if (command == "touch") {
            long mebibytes = 0;
            words >> mebibytes;
            std::size_t bytes = static_cast<std::size_t>(mebibytes) << 20;
            auto block = std::make_unique<char[]>(bytes);
            std::memset(block.get(), 1, bytes);
            blocks.push_back(std::move(block));
        } else if (command == "write") {
            std::string path;
            long mebibytes = 0;
            words >> path >> mebibytes;
            if (!writeFile(path, mebibytes)) answer = "error";
        } else if (command == "child-spin") {
            pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                spinning = true;
                spin();
                ::_exit(0);
            }
            children.push_back(child);
            answer += " " + std::to_string(child);
        } else if (command == "pid") {
            answer += " " + std::to_string(::getpid());
        } else if (command == "exit") {
            break;
        } else {
            answer = "error";
        }
        std::cout << answer << std::endl;
    }
    rest();
    for (pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}
