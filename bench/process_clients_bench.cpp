// What the daemon's process pushes cost: the real daemon under a temporary root with N extra
// sleeping processes, once reading processes from the kernel's task iterator and once from /proc
// (KORVANE_PROCESS_SOURCE=proc), both running at once.
//   Idle and one client (holding request bits 1, 2, 4 and 16): in repeated windows of regular
//   passes, each daemon's CPU time (user plus system, every thread) beside `top -b -d 2` over the
//   same window; the medians and spread of the ratios over the windows.
//   Clients: 1, 10, 50 and 200 clients of the kernel-source daemon, in rounds that alternate the
//   counts (all clients stay connected; a count is a number of them holding the request bits), each
//   count's CPU time per pass and the span of a pass's delivery, from the first byte any client
//   receives to the last frame of the last client; medians and spread over the rounds.
// The clients read every byte, as a client of the daemon would, but decode nothing, so that what is
// measured is the daemon's sending, not this program's reading.
//
//   Memory: each daemon's resident memory with 0, 1,000 and 3,000 extra sleeping processes, with one
//   client holding request bits 1, 2, 4 and 16, per process on the machine, beside top -b -d 2 and a loop that reads every
//   process's figures from /proc every 2 s the way a psutil-based monitor does, all in the same run.
//   The kernel's memory behind the /proc daemon's held descriptors is not resident memory of the
//   daemon: it is printed beside it (slab memory of open files, from the descriptor count).
//
//   process_clients_bench [--sleepers 1000] [--passes 3] [--repetitions 5] [--clients 1,10,50,200]
//                         [--memory-sleepers 0,1000,3000]
#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Wire.h"
#include "bench/BenchArguments.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kService = "com.dunmere.korvane.helper.mas2";

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fail(const std::string& what)
{
    std::fprintf(stderr, "process_clients_bench: %s\n", what.c_str());
    std::exit(1);
}

// Grows or shrinks `pids` to `n` sleeping children.
void keepSleepers(std::vector<pid_t>& pids, long n)
{
    while (static_cast<long>(pids.size()) > n) {
        ::kill(pids.back(), SIGKILL);
        ::waitpid(pids.back(), nullptr, 0);
        pids.pop_back();
    }
    while (static_cast<long>(pids.size()) < n) {
        pid_t child = ::fork();
        if (child < 0) fail("fork failed");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A sleeper must not hold the clients' sockets open: the daemon would keep serving a
            // client this program has closed.
            ::close_range(3, ~0U, 0);
            for (;;) ::pause();
        }
        pids.push_back(child);
    }
}

// Resident KiB of a process ("VmRSS"), and how many descriptors it holds.
long residentKiB(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

long descriptorCount(pid_t pid)
{
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// A monitor as psutil-based tools are written: every 2 s, one object per process kept between
// rounds, filled from the process's stat, status and io files.
constexpr const char* kMonitorLoop = R"PY(
import os, time
class Proc:
    __slots__ = ('pid', 'name', 'ppid', 'times', 'rss', 'io')
    def __init__(self, pid): self.pid = pid
procs = {}
while True:
    seen = set()
    for entry in os.listdir('/proc'):
        if not entry.isdigit(): continue
        pid = int(entry)
        p = procs.get(pid) or Proc(pid)
        try:
            with open('/proc/%d/stat' % pid) as f: stat = f.read()
            fields = stat[stat.rindex(')') + 2:].split()
            p.name = stat[stat.index('(') + 1:stat.rindex(')')]
            p.ppid = int(fields[1]); p.times = (int(fields[11]), int(fields[12]))
            with open('/proc/%d/status' % pid) as f:
                for line in f:
                    if line.startswith('VmRSS:'): p.rss = int(line.split()[1])
            try:
                with open('/proc/%d/io' % pid) as f: p.io = f.read()
            except OSError: p.io = None
        except (OSError, ValueError): continue
        procs[pid] = p
        seen.add(pid)
    for pid in list(procs):
        if pid not in seen: del procs[pid]
    time.sleep(2)
)PY";

pid_t spawnLogged(std::vector<const char*> argv)
{
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// CPU seconds of a process, all its live threads, to the nanosecond: the scheduler's runtime of each
// thread (/proc/<pid>/task/<tid>/schedstat) rather than the 10 ms ticks of /proc/<pid>/stat, which an
// idle daemon's few milliseconds a pass would drown in.
double cpuSeconds(pid_t pid)
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        unsigned long long runtime = 0;
        if (f >> runtime) total += static_cast<double>(runtime) / 1e9;
    }
    return total;
}

std::string selfExecutable()
{
    return std::filesystem::canonical("/proc/self/exe").string();
}

// One client: a socket to the service that reads whole frames and notes when each one is complete.
struct Client {
    int fd = -1;
    std::uint8_t header[4] = {};
    std::size_t headerHave = 0;
    std::size_t bodyLeft = 0;
    std::vector<double> frames;  // completion times
    std::vector<double> starts;  // times the first byte of each frame arrived
};

class Clients {
public:
    Clients(const std::string& socketPath, int count) : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        for (int i = 0; i < count; ++i) {
            auto c = std::make_unique<Client>();
            c->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
            if (::connect(c->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                fail("cannot connect to " + socketPath);
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c.get();
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &event);
            clients_.push_back(std::move(c));
        }
        reader_ = std::thread([this] { read(); });
    }

    ~Clients()
    {
        stop_ = true;
        reader_.join();
        for (auto& c : clients_) ::close(c->fd);
        ::close(epoll_);
    }

    // Sends the call from the first `count` clients (all when negative).
    void call(const std::string& selector, kvn::ValueArray args, long count = -1)
    {
        kvn::xpc::Message message;
        message.selector = selector;
        message.args = std::move(args);
        auto frame = kvn::xpc::encodeFrame(message, kvn::xpc::kServiceMaxMessage);
        const std::size_t n = count < 0 ? clients_.size() : std::min(clients_.size(), static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < n; ++i) {
            auto& c = clients_[i];
            if (::write(c->fd, frame->data(), frame->size()) != static_cast<ssize_t>(frame->size())) {
                fail("a client could not send");
            }
        }
    }

    // Every client's completion times of frames since `since`; with `starts`, the times their first
    // bytes arrived.
    std::vector<std::vector<double>> framesSince(double since, bool starts = false)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<double>> all;
        for (auto& c : clients_) {
            std::vector<double> times;
            for (double t : starts ? c->starts : c->frames) {
                if (t >= since) times.push_back(t);
            }
            all.push_back(std::move(times));
        }
        return all;
    }
    std::size_t size() const { return clients_.size(); }

private:
    void read()
    {
        std::vector<char> buffer(1 << 20);
        epoll_event events[64];
        while (!stop_) {
            int n = ::epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                auto* c = static_cast<Client*>(events[i].data.ptr);
                ssize_t got = ::read(c->fd, buffer.data(), buffer.size());
                if (got <= 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
                    continue;
                }
                double t = now();
                std::lock_guard lock(mutex_);
                consume(*c, reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(got), t);
            }
        }
    }

    static void consume(Client& c, const std::uint8_t* data, std::size_t size, double t)
    {
        while (size > 0) {
            if (c.bodyLeft == 0) {
                if (c.headerHave == 0) c.starts.push_back(t);
                std::size_t take = std::min(size, 4 - c.headerHave);
                std::memcpy(c.header + c.headerHave, data, take);
                c.headerHave += take;
                data += take;
                size -= take;
                if (c.headerHave == 4) {
                    c.bodyLeft = (std::size_t{c.header[0]} << 24) | (std::size_t{c.header[1]} << 16) |
                        (std::size_t{c.header[2]} << 8) | c.header[3];
                    c.headerHave = 0;
                }
                continue;
            }
            std::size_t take = std::min(size, c.bodyLeft);
            c.bodyLeft -= take;
            data += take;
            size -= take;
            if (c.bodyLeft == 0) c.frames.push_back(t);
        }
    }

    int epoll_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
};

struct Daemon {
    pid_t pid = -1;
    std::string root;
    std::string socket;

    Daemon(const std::string& program, const std::string& extraEnvironment)
    {
        char folder[] = "/tmp/korvane-bench-XXXXXX";
        if (!::mkdtemp(folder)) fail("mkdtemp failed");
        root = folder;
        ::chmod(root.c_str(), 0755);
        std::string requirementFolder = root + "/Library/Application Support/Korvane Helper";
        std::filesystem::create_directories(requirementFolder);
        for (std::filesystem::path p = requirementFolder; p != root; p = p.parent_path()) ::chmod(p.c_str(), 0755);
        kvn::Value list = kvn::Value::array();
        list.append(selfExecutable());
        auto plist = kvn::encodePlist(kvn::Value::dictionary({{"Executables", list}}), kvn::PlistFormat::Xml);
        std::ofstream(requirementFolder + "/ClientRequirement.plist") << *plist;
        ::chmod((requirementFolder + "/ClientRequirement.plist").c_str(), 0644);
        socket = root + "/run/korvane/" + kService;

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "KORVANE_", 8) != 0) env.emplace_back(*e);
        }
        env.push_back("KORVANE_ROOT=" + root);
        if (!extraEnvironment.empty()) env.push_back(extraEnvironment);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = program;
        char* argv[] = {arg0.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) fail("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) ::usleep(50000);
        if (!std::filesystem::exists(socket)) fail("the daemon did not open its service");
    }

    ~Daemon()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(root);
    }
};

// Groups receipt times into passes: a pause of more than half a second starts a new pass.
std::vector<std::pair<double, double>> passWindows(const std::vector<std::vector<double>>& frames)
{
    std::vector<double> all;
    for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    std::sort(all.begin(), all.end());
    std::vector<std::pair<double, double>> windows;
    for (double t : all) {
        if (windows.empty() || t - windows.back().second > 0.5) {
            windows.emplace_back(t, t);
        } else {
            windows.back().second = t;
        }
    }
    return windows;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(std::vector<double> v, double scale, const char* unit)
{
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    char text[160];
    std::snprintf(text, sizeof text, "%.3f%s (middle half %.3f..%.3f, all %.3f..%.3f, %zu windows)", median(v) * scale,
        unit, v[n / 4] * scale, v[(3 * n - 1) / 4] * scale, v.front() * scale, v.back() * scale, n);
    return text;
}

// Runs `top -b -d 2` for `seconds` (rounded to its 2-second steps); answers its CPU seconds.
pid_t startTop(double seconds)
{
    std::string count = std::to_string(static_cast<long>(seconds / 2) + 1);
    char* topArgv[] = {const_cast<char*>("top"), const_cast<char*>("-b"), const_cast<char*>("-d"),
        const_cast<char*>("2"), const_cast<char*>("-n"), count.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t top = -1;
    if (posix_spawnp(&top, "top", &actions, nullptr, topArgv, environ) != 0) top = -1;
    posix_spawn_file_actions_destroy(&actions);
    return top;
}

double waitTop(pid_t top)
{
    if (top <= 0) return -1;
    int status = 0;
    struct rusage usage {};
    ::wait4(top, &status, 0, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Waits until each of the first `count` clients has received a frame since `since`.
void awaitFirstLists(Clients& clients, long count, double since)
{
    for (int i = 0; i < 3000; ++i) {
        auto received = clients.framesSince(since);
        bool all = true;
        for (long k = 0; k < count && k < static_cast<long>(received.size()); ++k) all = all && !received[k].empty();
        if (all) return;
        ::usleep(20000);
    }
}

// Waits for a pause in the deliveries: the start of a window of whole passes.
void awaitQuiet(Clients& clients)
{
    double mark = now();
    while (now() - mark < 2.5) {
        auto windows = passWindows(clients.framesSince(mark));
        if (!windows.empty() && now() - windows.back().second > 0.6) return;
        ::usleep(20000);
    }
}

void startRequests(Clients& clients, long count)
{
    for (std::int64_t key : {1, 2, 4, 16}) {
        clients.call("startRequestWithKey:interval:", {kvn::Value::integer(key), kvn::Value::integer(2)}, count);
    }
}

void stopRequests(Clients& clients, long count)
{
    for (std::int64_t key : {1, 2, 4, 16}) clients.call("stopRequestWithKey:", {kvn::Value::integer(key)}, count);
}

// The delivery span of each pass in the window: first byte any client received to the last frame
// completed.
std::vector<double> deliverySpans(Clients& clients, double begin)
{
    auto frames = clients.framesSince(begin);
    auto starts = clients.framesSince(begin, true);
    std::vector<double> spans;
    for (const auto& [from, to] : passWindows(frames)) {
        double firstByte = 1e18;
        for (const auto& s : starts) {
            for (double t : s) {
                if (t >= from - 0.5 && t <= to) firstByte = std::min(firstByte, t);
            }
        }
        if (firstByte <= to) spans.push_back(to - firstByte);
    }
    return spans;
}

}  // namespace

int main(int argc, char** argv)
{
    long sleeperCount = 1000;
    long passes = 3;
    long repetitions = 5;
    std::vector<long> counts = {1, 10, 50, 200};
    std::vector<long> memorySleepers = {0, 1000, 3000};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sleepers" && i + 1 < argc) {
            sleeperCount = std::atol(argv[++i]);
        } else if (arg == "--passes" && i + 1 < argc) {
            passes = std::max(1L, std::atol(argv[++i]));
        } else if (arg == "--repetitions" && i + 1 < argc) {
            repetitions = std::max(1L, std::atol(argv[++i]));
        } else if (arg == "--clients" && i + 1 < argc) {
            counts = kvn::bench::parseList(argv[++i]);
        } else if (arg == "--memory-sleepers" && i + 1 < argc) {
            memorySleepers = kvn::bench::parseList(argv[++i]);
            if (memorySleepers.size() == 1 && memorySleepers[0] == 0) memorySleepers.clear();
        } else {
            fail("unknown argument " + arg);
        }
    }
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::string program = (std::filesystem::path(selfExecutable()).parent_path() / "KorvaneHelper").string();
    std::vector<pid_t> sleepers;
    Daemon kernel(program, "");
    Daemon proc(program, "KORVANE_PROCESS_SOURCE=proc");

    if (!memorySleepers.empty()) {
        std::printf("Resident memory with one client holding bits 1, 2, 4 and 16, daemons %d (kernel source) and %d "
                    "(/proc):\n", kernel.pid, proc.pid);
        // Resident memory of both daemons, top and the monitor loop as processes are added, each
        // daemon with one client holding every process list (1, 2, 4 and 16).
        Clients kernelClient(kernel.socket, 1), procClient(proc.socket, 1);
        startRequests(kernelClient, 1);
        startRequests(procClient, 1);
        pid_t top = spawnLogged({"top", "-b", "-d", "2"});
        pid_t monitor = spawnLogged({"python3", "-c", kMonitorLoop});
        struct Reading {
            long processes;
            long kernel, proc, top, monitor, procDescriptors;
        };
        std::vector<Reading> readings;
        for (long n : memorySleepers) {
            keepSleepers(sleepers, n);
            ::sleep(8);  // a few passes of each
            std::vector<long> k, p, t, m;
            for (int i = 0; i < 3; ++i) {
                k.push_back(residentKiB(kernel.pid));
                p.push_back(residentKiB(proc.pid));
                t.push_back(residentKiB(top));
                m.push_back(residentKiB(monitor));
                ::sleep(2);
            }
            auto mid = [](std::vector<long> v) {
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            };
            long machine = 0;
            for (const auto& e : std::filesystem::directory_iterator("/proc")) {
                machine += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) ? 1 : 0;
            }
            readings.push_back({machine, mid(k), mid(p), mid(t), mid(m), descriptorCount(proc.pid)});
            std::printf("  %5ld extra sleepers, %5ld processes: resident KiB: kernel-source daemon %ld, /proc daemon %ld "
                        "(%ld descriptors), top %ld, monitor loop %ld\n",
                n, machine, mid(k), mid(p), descriptorCount(proc.pid), mid(t), mid(m));
            std::fflush(stdout);
        }
        std::printf("Resident memory per process on the machine (target <= 2 KiB for the daemon):\n");
        for (std::size_t i = 1; i < readings.size(); ++i) {
            const Reading& a = readings[i - 1];
            const Reading& b = readings[i];
            const double added = static_cast<double>(b.processes - a.processes);
            if (added <= 0) continue;
            auto per = [&](long before, long after) { return static_cast<double>(after - before) / added; };
            // An open /proc file costs the kernel a file, a dentry and a proc inode: about 0.9 KiB.
            std::printf("  %ld -> %ld processes: kernel-source daemon %.2f KiB, /proc daemon %.2f KiB (+ about %.2f KiB "
                        "of kernel memory for its %.1f more descriptors a process), top %.2f KiB, monitor loop %.2f KiB\n",
                a.processes, b.processes, per(a.kernel, b.kernel), per(a.proc, b.proc),
                0.9 * static_cast<double>(b.procDescriptors - a.procDescriptors) / added,
                static_cast<double>(b.procDescriptors - a.procDescriptors) / added, per(a.top, b.top),
                per(a.monitor, b.monitor));
        }
        for (pid_t p : {top, monitor}) {
            if (p <= 0) continue;
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        std::fflush(stdout);
    }
    keepSleepers(sleepers, sleeperCount);
    const double window = 2.0 * static_cast<double>(passes);
    std::printf("Daemons %d (kernel source) and %d (/proc), %ld extra sleeping processes, windows of %.0f s "
                "(%ld regular passes), %ld repetitions\n",
        kernel.pid, proc.pid, sleeperCount, window, passes, repetitions);
    std::fflush(stdout);
    ::sleep(5);  // the first passes create every item

    // Idle and one client: both daemons and top over the same windows.
    // One client each here: admitting a crowd costs the daemon far more than its passes, and would
    // be measured instead of them.
    Clients kernelClients(kernel.socket, 1);
    Clients procClients(proc.socket, 1);
    for (int withClient = 0; withClient < 2; ++withClient) {
        if (withClient) {
            double asked = now();
            startRequests(kernelClients, 1);
            startRequests(procClients, 1);
            awaitFirstLists(kernelClients, 1, asked);
            awaitFirstLists(procClients, 1, asked);
            ::sleep(3);  // the start requests' passes are over
        }
        std::vector<double> kernelCPU, procCPU, topCPU, kernelToTop, procToTop, kernelToProc;
        for (long r = 0; r < repetitions; ++r) {
            if (withClient) awaitQuiet(kernelClients);
            double k0 = cpuSeconds(kernel.pid), p0 = cpuSeconds(proc.pid);
            const double begin = now();
            pid_t top = startTop(window);
            double topSeconds = waitTop(top);
            const double elapsed = now() - begin;
            double k = (cpuSeconds(kernel.pid) - k0) / elapsed, p = (cpuSeconds(proc.pid) - p0) / elapsed;
            kernelCPU.push_back(k);
            procCPU.push_back(p);
            if (p > 0) kernelToProc.push_back(k / p);
            if (topSeconds > 0) {
                double t = topSeconds / elapsed;
                topCPU.push_back(t);
                kernelToTop.push_back(k / t);
                procToTop.push_back(p / t);
            }
        }
        std::printf("\n%s (CPU as a share of one core):\n", withClient ? "One client holding bits 1, 2, 4 and 16" : "No client");
        std::printf("  kernel-source daemon %s\n  /proc daemon         %s\n  top -b -d 2          %s\n",
            spread(kernelCPU, 100, "%").c_str(), spread(procCPU, 100, "%").c_str(), spread(topCPU, 100, "%").c_str());
        std::printf("  kernel / top %s\n  /proc / top  %s\n  kernel / /proc %s (target <= 0.50)\n",
            spread(kernelToTop, 1, "").c_str(), spread(procToTop, 1, "").c_str(), spread(kernelToProc, 1, "").c_str());
        std::fflush(stdout);
        if (withClient) {
            stopRequests(kernelClients, 1);
            stopRequests(procClients, 1);
        }
    }

    // Client counts, alternating from round to round (the order rotates). The crowd is admitted once,
    // before the rounds.
    const long maxClients = counts.empty() ? 1 : std::max(1L, *std::max_element(counts.begin(), counts.end()));
    Clients crowd(kernel.socket, static_cast<int>(counts.empty() ? 0 : maxClients));
    // Until the daemon has let them all in (its CPU settles).
    for (int i = 0; i < 120; ++i) {
        const double before = cpuSeconds(kernel.pid);
        ::sleep(1);
        if (cpuSeconds(kernel.pid) - before < 0.1) break;
    }
    std::map<long, std::vector<double>> cpuPerPass, spans;
    for (long r = 0; r < repetitions && !counts.empty(); ++r) {
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const long n = counts[(static_cast<std::size_t>(r) + k) % counts.size()];
            const double asked = now();
            startRequests(crowd, n);
            awaitFirstLists(crowd, n, asked);
            std::printf("%4ld clients: every one held its first lists %.2f s after they asked (target <= 2)\n", n,
                now() - asked);
            ::sleep(3);  // the start requests' passes are over; regular passes follow every 2 s
            awaitQuiet(crowd);
            const double begin = now();
            const double cpuBegin = cpuSeconds(kernel.pid);
            ::usleep(static_cast<useconds_t>(window * 1e6));
            for (int i = 0; i < 100; ++i) {
                auto windows = passWindows(crowd.framesSince(begin));
                if (static_cast<long>(windows.size()) >= passes && now() - windows.back().second > 0.3) break;
                ::usleep(20000);
            }
            const double cpuEnd = cpuSeconds(kernel.pid);
            auto passSpans = deliverySpans(crowd, begin);
            if (!passSpans.empty()) cpuPerPass[n].push_back((cpuEnd - cpuBegin) / static_cast<double>(passSpans.size()));
            spans[n].push_back(median(passSpans));
            stopRequests(crowd, n);
            ::usleep(300000);
        }
    }
    if (!counts.empty()) {
        std::printf("\nClients of the kernel-source daemon, %ld rounds alternating the counts:\n", repetitions);
        for (long n : counts) {
            std::printf("  %4ld clients: CPU a pass %s\n               first byte to last frame of a pass %s\n", n,
                spread(cpuPerPass[n], 1000, " ms").c_str(), spread(spans[n], 1000, " ms").c_str());
        }
        auto ratio = [&](long a, long b) {
            std::vector<double> out;
            for (std::size_t i = 0; i < cpuPerPass[a].size() && i < cpuPerPass[b].size(); ++i) {
                if (cpuPerPass[b][i] > 0) out.push_back(cpuPerPass[a][i] / cpuPerPass[b][i]);
            }
            return out;
        };
        if (cpuPerPass.count(50) && cpuPerPass.count(1)) {
            std::printf("  50 / 1 client, CPU a pass: %s (target <= 1.50)\n", spread(ratio(50, 1), 1, "").c_str());
        }
        if (cpuPerPass.count(200) && cpuPerPass.count(1)) {
            std::printf("  200 / 1 client, CPU a pass: %s (target <= 2.50)\n", spread(ratio(200, 1), 1, "").c_str());
        }
    }

    for (pid_t p : sleepers) ::kill(p, SIGKILL);
    for (pid_t p : sleepers) ::waitpid(p, nullptr, 0);
    return 0;
}
