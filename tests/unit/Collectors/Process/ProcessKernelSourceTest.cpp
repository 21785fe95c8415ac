#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include "support/MachineTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kvn::ProcessStatCollector;
using kvn::ProcessStatCollectorItem;
using kvn::RequestKeyCPUProcesses;
using kvn::RequestKeyDiskProcesses;
using kvn::RequestKeyMemoryProcesses;

extern char** environ;

namespace {

// A shell that spins until it is killed.
class Spinner {
public:
    Spinner()
    {
        const char* argv[] = {"sh", "-c", "while :; do :; done", nullptr};
        if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Until it has run sh, the child bears this program's name (and a pass would name it so).
        for (int i = 0; i < 500; ++i) {
            std::string comm;
            std::getline(std::ifstream("/proc/" + std::to_string(pid_) + "/comm"), comm);
            if (comm == "sh") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Spinner()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Where the process's stack begins ("startstack" of /proc/<pid>/stat), 0 when unreadable: an
// exec gives the process a new address space and, with address-space randomisation, a new stack.
std::uint64_t stackStart(int pid)
{
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 28 && fields >> field; ++index) {
        if (index == 28) return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

// The live processes /proc lists, in pid order; zombies are not live. A process is its pid with its
// start time; its stack start tells one program it ran from the next.
struct LiveProcess {
    int pid;
    std::uint64_t startTime;
    std::uint64_t stack;
    auto operator<=>(const LiveProcess&) const = default;
};

std::vector<LiveProcess> liveProcesses()
{
    std::vector<LiveProcess> live;
    std::vector<int> pids;
    if (!kvn::ProcessTable::system().listAllPids(pids)) return live;
    for (int pid : pids) {
        kvn::ProcessHandle handle;
        kvn::ProcessTaskInfo info;
        if (handle.open(kvn::ProcessTable::system(), pid, info) != kvn::ProcessReadResult::Ok || info.isZombie()) continue;
        live.push_back({pid, info.startTime, stackStart(pid)});
    }
    return live;
}

constexpr std::int64_t kMask = RequestKeyCPUProcesses | RequestKeyMemoryProcesses | RequestKeyDiskProcesses;

void pause(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// The daemon reads processes from the kernel, then the kernel's walk fails in the middle of its
// life: the same pass goes on from /proc, the items live on with their figures, the log says so once,
// and the kernel is not tried again.
TEST(ProcessKernelSource, AWalkThatFailsMidRunHandsOverToProcForGood)
{
    std::string whyNot;
    auto source = kvn::KernelProcessSource::load({}, whyNot);
    if (!source) GTEST_SKIP() << "kernel source unavailable: " << whyNot;
    kvn::testing::LogCapture log;
    Spinner spinner;
    ASSERT_GT(spinner.pid(), 0);
    auto collector = std::make_shared<ProcessStatCollector>(kvn::ProcessTable::system(), std::move(source));
    collector->update(kMask);
    pause(300);
    // Every process that lives throughout the pass has its item, whether or not the kernel's walk
    // showed it. A pid that changed hands during the pass (pids wrap within seconds on a busy
    // machine) was two processes, neither of them there throughout. Nor was a process that ran a new
    // program meanwhile: when a thread other than the main one does, the main thread ends first and
    // the process reads as a zombie until the new program takes over, and a zombie is no item.
    const std::vector<LiveProcess> before = liveProcesses();
    collector->update(kMask);
    const std::vector<LiveProcess> after = liveProcesses();
    std::vector<LiveProcess> throughout;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(throughout));
    ASSERT_TRUE(std::any_of(throughout.begin(), throughout.end(), [](const auto& p) { return p.pid == ::getpid(); }));
    for (const LiveProcess& process : throughout) {
        const ProcessStatCollectorItem* live = collector->processForPid(process.pid);
        EXPECT_NE(live, nullptr) << process.pid;
        if (live) {
            EXPECT_EQ(live->startTime, process.startTime) << process.pid;  // its own item, not a former owner's
        }
    }
    ProcessStatCollectorItem* item = collector->processForPid(spinner.pid());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->name, "sh");
    EXPECT_GT(item->cpu, 10.0);
    EXPECT_GT(item->memory, 0.0);
    ASSERT_NE(collector->processForPid(::getpid()), nullptr);

    collector->kernelSource()->detach();
    pause(300);
    collector->update(kMask);
    EXPECT_EQ(collector->kernelSource(), nullptr);
    EXPECT_EQ(collector->processForPid(spinner.pid()), item);  // the same item, measured from /proc
    EXPECT_GT(item->cpu, 10.0);
    EXPECT_GT(item->memory, 0.0);
    pause(300);
    collector->update(kMask);
    EXPECT_EQ(collector->processForPid(spinner.pid()), item);
    EXPECT_GT(item->cpu, 10.0);
    EXPECT_NE(collector->processForPid(::getpid()), nullptr);
    EXPECT_EQ(log.count("The kernel's task iterator failed"), 1u);
}

// The daemon runs out of descriptors for a moment (a crowd of clients): that pass cannot open the
// kernel's iterator, but the kernel stays the source, and the next pass reads it again.
TEST(ProcessKernelSource, APassWithoutADescriptorToSpareKeepsTheKernelSource)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime tests whether memory is readable through a pipe: with no descriptor to
    // spare its own checks fail, and it reports the logger's objects as broken.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    std::string whyNot;
    auto source = kvn::KernelProcessSource::load({}, whyNot);
    if (!source) GTEST_SKIP() << "kernel source unavailable: " << whyNot;
    kvn::testing::LogCapture log;
    auto collector = std::make_shared<ProcessStatCollector>(kvn::ProcessTable::system(), std::move(source));
    collector->update(kMask);
    ASSERT_NE(collector->processForPid(::getpid()), nullptr);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor fits below the limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    collector->update(kMask);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_NE(collector->kernelSource(), nullptr);
    EXPECT_EQ(log.count("The kernel's task iterator could not be opened"), 1u);
    EXPECT_EQ(log.count("from /proc from now on"), 0u);
    collector->update(kMask);
    EXPECT_NE(collector->processForPid(::getpid()), nullptr);
    EXPECT_NE(collector->processForPid(1), nullptr);
}

// Where the kernel source cannot load (type information missing or unusable, not root) or the
// settings forbid it, the collector reads /proc and one log line says why.
TEST(ProcessKernelSource, WithoutTheKernelSourceProcServesAndTheLogSaysWhy)
{
    kvn::test::TempDir folder;
    const std::string notBTF = folder.path() + "/vmlinux";
    std::ofstream(notBTF) << "not kernel type information";
    struct Case {
        std::string btf;
        const char* why;
    };
    const Case cases[] = {
        {folder.path() + "/missing", "no kernel type information at"},
        {notBTF, "could not be"},
    };
    for (const auto& c : cases) {
        std::string whyNot;
        auto source = kvn::KernelProcessSource::load({c.btf}, whyNot);
        EXPECT_EQ(source, nullptr) << c.btf;
        EXPECT_NE(whyNot.find(::geteuid() == 0 ? c.why : "not running as root"), std::string::npos) << whyNot;
    }

    if (::geteuid() == 0) {
        // The same daemon started by another user.
        pid_t child = ::fork();
        if (child == 0) {
            if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            std::string whyNot;
            auto source = kvn::KernelProcessSource::load({}, whyNot);
            ::_exit(!source && whyNot == "not running as root" ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    kvn::testing::LogCapture log;
    ::setenv("KORVANE_PROCESS_SOURCE", "proc", 1);
    auto collector = std::make_shared<ProcessStatCollector>();
    ::unsetenv("KORVANE_PROCESS_SOURCE");
    EXPECT_EQ(collector->kernelSource(), nullptr);
    EXPECT_EQ(log.count("Processes are read from /proc: the setting KORVANE_PROCESS_SOURCE=proc"), 1u);
    collector->update(kMask);
    EXPECT_NE(collector->processForPid(::getpid()), nullptr);
}
