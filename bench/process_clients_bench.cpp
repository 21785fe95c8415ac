// What the daemon's process pushes cost as clients are added: the real daemon under a temporary root,
// N extra sleeping processes, and 0, 1, 10, 50 and 200 admitted clients that each hold request bits
// 1, 2, 4 and 16. For each count, over the same number of regular passes:
//   the daemon's CPU time per pass (user plus system, every thread);
//   the spread of one pass's receipts: from the first client that has the whole pass's lists to the
//   last (median and largest over the passes), and the same for the first list of the pass.
// With no client, `top -b -d 2` runs beside the daemon over the same time, and the two CPU times
// are compared. The clients read every byte, as a client of the daemon would, but decode nothing, so
// that what is measured is the daemon's sending, not this program's reading.
//
//   process_clients_bench [--sleepers 1000] [--passes 8] [--clients 1,10,50,200]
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

std::vector<pid_t> spawnSleepers(long n)
{
    std::vector<pid_t> pids;
    for (long i = 0; i < n; ++i) {
        pid_t child = ::fork();
        if (child < 0) fail("fork failed");
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        pids.push_back(child);
    }
    return pids;
}

// CPU seconds (user plus system) of a process, all its threads, from /proc/<pid>/stat.
double cpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        fields.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (fields.size() < 13) return 0;  // state is field 3, utime 14, stime 15
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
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

    void call(const std::string& selector, kvn::ValueArray args)
    {
        kvn::xpc::Message message;
        message.selector = selector;
        message.args = std::move(args);
        auto frame = kvn::xpc::encodeFrame(message, kvn::xpc::kServiceMaxMessage);
        for (auto& c : clients_) {
            if (::write(c->fd, frame->data(), frame->size()) != static_cast<ssize_t>(frame->size())) {
                fail("a client could not send");
            }
        }
    }

    // Every client's completion times of frames since `since`.
    std::vector<std::vector<double>> framesSince(double since)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<double>> all;
        for (auto& c : clients_) {
            std::vector<double> times;
            for (double t : c->frames) {
                if (t >= since) times.push_back(t);
            }
            all.push_back(std::move(times));
        }
        return all;
    }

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

    explicit Daemon(const std::string& program)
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

struct Result {
    int clients = 0;
    double cpuPerPass = 0;  // seconds
    int passes = 0;
    double spreadMedian = 0, spreadMax = 0;            // whole lists, seconds
    double firstSpreadMedian = 0, firstSpreadMax = 0;  // first list
};

}  // namespace

int main(int argc, char** argv)
{
    long sleeperCount = 1000;
    long passes = 8;
    std::vector<long> counts = {1, 10, 50, 200};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--sleepers" && i + 1 < argc) {
            sleeperCount = std::atol(argv[++i]);
        } else if (arg == "--passes" && i + 1 < argc) {
            passes = std::max(2L, std::atol(argv[++i]));
        } else if (arg == "--clients" && i + 1 < argc) {
            counts = kvn::bench::parseList(argv[++i]);
        } else {
            fail("unknown argument " + arg);
        }
    }
    struct rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::string program = (std::filesystem::path(selfExecutable()).parent_path() / "KorvaneHelper").string();
    std::vector<pid_t> sleepers = spawnSleepers(sleeperCount);
    Daemon daemon(program);
    std::printf("Daemon %d, %ld extra sleeping processes, %ld regular passes per measurement\n", daemon.pid,
        sleeperCount, passes);

    // No client, beside top over the same time.
    ::sleep(3);  // the first passes create every item
    double window = 2.0 * static_cast<double>(passes);
    std::string count = std::to_string(passes + 1);
    char* topArgv[] = {const_cast<char*>("top"), const_cast<char*>("-b"), const_cast<char*>("-d"),
        const_cast<char*>("2"), const_cast<char*>("-n"), count.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    double daemonBefore = cpuSeconds(daemon.pid);
    double started = now();
    pid_t top = -1;
    double topCPU = -1;
    if (posix_spawnp(&top, "top", &actions, nullptr, topArgv, environ) == 0) {
        int status = 0;
        struct rusage usage {};
        ::wait4(top, &status, 0, &usage);
        topCPU = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    posix_spawn_file_actions_destroy(&actions);
    double elapsed = now() - started;
    double idleCPU = cpuSeconds(daemon.pid) - daemonBefore;
    std::printf("\nNo client, %.1f s: daemon %.3f s of CPU (%.2f%% of a core, %.1f ms a pass)", elapsed, idleCPU,
        100 * idleCPU / elapsed, 1000 * idleCPU / (elapsed / 2.0));
    if (topCPU >= 0) {
        std::printf(", top -b -d 2 %.3f s: daemon/top %.2f (target <= 0.50)\n", topCPU,
            topCPU > 0 ? idleCPU / topCPU : 0.0);
    } else {
        std::printf(", top could not run\n");
    }
    (void)window;

    std::vector<Result> results;
    for (long n : counts) {
        Result result;
        result.clients = static_cast<int>(n);
        {
            Clients clients(daemon.socket, static_cast<int>(n));
            for (std::int64_t key : {1, 2, 4, 16}) {
                clients.call("startRequestWithKey:interval:", {kvn::Value::integer(key), kvn::Value::integer(2)});
            }
            // Begin once every client has had its first lists; how long that took is printed.
            const double asked = now();
            for (int i = 0; i < 3000; ++i) {
                auto received = clients.framesSince(asked);
                if (std::all_of(received.begin(), received.end(), [](const auto& f) { return !f.empty(); })) break;
                ::usleep(20000);
            }
            std::printf("%4ld clients: every one held its first lists %.2f s after they asked (target <= 2)\n", n,
                now() - asked);
            ::sleep(4);  // the start requests' passes are over; regular passes follow every 2 s
            // Begin just after a pass, so that the window holds whole passes.
            double mark = now();
            while (now() - mark < 2.5) {
                auto recent = clients.framesSince(mark);
                auto windows = passWindows(recent);
                if (!windows.empty() && now() - windows.back().second > 0.6) break;
                ::usleep(20000);
            }
            double begin = now();
            double cpuBegin = cpuSeconds(daemon.pid);
            ::usleep(static_cast<useconds_t>(2.0 * static_cast<double>(passes) * 1e6));
            // End just after the last pass of the window has been received.
            for (int i = 0; i < 100; ++i) {
                auto windows = passWindows(clients.framesSince(begin));
                if (static_cast<long>(windows.size()) >= passes && now() - windows.back().second > 0.3) break;
                ::usleep(20000);
            }
            double cpuEnd = cpuSeconds(daemon.pid);
            auto frames = clients.framesSince(begin);
            auto windows = passWindows(frames);
            result.passes = static_cast<int>(windows.size());
            result.cpuPerPass = result.passes > 0 ? (cpuEnd - cpuBegin) / result.passes : 0;
            std::vector<double> spreads, firstSpreads;
            for (const auto& [from, to] : windows) {
                double firstDone = 1e18, lastDone = 0, firstFirst = 1e18, lastFirst = 0;
                for (const auto& f : frames) {
                    double first = 0, last = 0;
                    for (double t : f) {
                        if (t < from || t > to) continue;
                        if (first == 0) first = t;
                        last = t;
                    }
                    if (last == 0) continue;
                    firstDone = std::min(firstDone, last);
                    lastDone = std::max(lastDone, last);
                    firstFirst = std::min(firstFirst, first);
                    lastFirst = std::max(lastFirst, first);
                }
                spreads.push_back(lastDone - firstDone);
                firstSpreads.push_back(lastFirst - firstFirst);
            }
            result.spreadMedian = median(spreads);
            result.spreadMax = spreads.empty() ? 0 : *std::max_element(spreads.begin(), spreads.end());
            result.firstSpreadMedian = median(firstSpreads);
            result.firstSpreadMax =
                firstSpreads.empty() ? 0 : *std::max_element(firstSpreads.begin(), firstSpreads.end());
        }
        results.push_back(result);
        std::printf("%4d clients: %d passes, %.1f ms of daemon CPU a pass; spread of whole lists median %.1f ms, "
                    "largest %.1f ms; of first lists median %.1f ms, largest %.1f ms\n",
            result.clients, result.passes, 1000 * result.cpuPerPass, 1000 * result.spreadMedian,
            1000 * result.spreadMax, 1000 * result.firstSpreadMedian, 1000 * result.firstSpreadMax);
        std::fflush(stdout);
        ::sleep(1);  // the daemon lets the connections go
    }

    auto of = [&](int n) -> const Result* {
        for (const Result& r : results) {
            if (r.clients == n) return &r;
        }
        return nullptr;
    };
    std::printf("\nTargets:\n");
    if (const Result *one = of(1), *fifty = of(50); one && fifty && one->cpuPerPass > 0) {
        std::printf("  50 clients / 1 client, CPU per pass: %.2f (target <= 1.50)\n", fifty->cpuPerPass / one->cpuPerPass);
    }
    if (const Result *one = of(1), *many = of(200); one && many && one->cpuPerPass > 0) {
        std::printf("  200 clients / 1 client, CPU per pass: %.2f (target <= 2.50)\n", many->cpuPerPass / one->cpuPerPass);
    }
    if (const Result* fifty = of(50)) {
        std::printf("  50 clients, first to last receipt of a pass's lists: median %.1f ms, largest %.1f ms "
                    "(target <= 20 ms)\n",
            1000 * fifty->spreadMedian, 1000 * fifty->spreadMax);
    }
    if (topCPU > 0) std::printf("  no client, daemon / top -b -d 2: %.2f (target <= 0.50)\n", idleCPU / topCPU);

    for (pid_t p : sleepers) ::kill(p, SIGKILL);
    for (pid_t p : sleepers) ::waitpid(p, nullptr, 0);
    return 0;
}
