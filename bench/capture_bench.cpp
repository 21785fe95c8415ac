// The cost of per-process traffic capture under a local flood, beside
//   the floor:  tcpdump -i any -s 256 -w /dev/null (the same snap length, no owner lookup);
//   the peer:   tcpdump -i any -w /dev/null (whole packets).
// All three capture the same traffic at once. It runs in a network namespace of its own (root
// needed) over a TCP pair on loopback, sender and receiver in processes of their own:
//   bulk         64-KiB writes paced to 200 MB/s;
//   small        1448-byte writes with TCP_NODELAY, as fast as they go, on --flows connections;
//   connections  200 connections a second, each sending 64 KiB and open 0.5 s;
//   short        200 connections a second, each sending 64 KiB and closed at once (open < 10 ms).
// Each repetition measures a quiet window, a flood window and a quiet window of the same length; a
// capture's cost is its CPU in the flood window minus the mean of the quiet ones around it, so the
// machine's drift cancels instead of turning the difference negative at small rates. The capture's
// CPU is this process's and, where the kernel counts, the run time of the BPF programs it holds,
// which run in the senders' and the receiver's context (shown also apart); the tcpdumps' work in
// the kernel runs there too and is not counted. For each scenario: the median of the repetitions
// and their spread (min..max) of the capture's cost beside the floor's and the peer's, the ratios of
// those medians, the share of loopback bytes credited to the senders and the receiver (both
// directions, against lo's counters), the kernel's drops, and the resident memory at the start and
// the end and its peak. Where the kernel counts (root, kernel type information, cgroup v2), the
// capture is the kernel's sums; otherwise packets are captured.
//
//   capture_bench [--seconds 10] [--repeat 3] [--flows 4] [--scenario bulk|small|connections|short]
//   capture_bench --generate SCENARIO [--seconds 20] [--flows 4] [--delay 0]
//       only the traffic, in the caller's namespace, starting --delay seconds after the pids are
//       printed; the sender stays as long again after it (for capture_daemon_bench.py)
#include "BenchStatistics.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Shared/Collectors/Traffic/PacketStatCollector.h"

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kvn::PacketRecordStore;
using kvn::PacketStatCollector;
using kvn::mainconnectionstorage;

extern char** environ;

namespace {

double monotonic()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double selfCPU()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds the kernel has run the BPF programs this process holds. The capture's counting programs run
// in the context of the processes that send and receive, so this process's CPU time leaves them out;
// the kernel counts their run time while a statistics descriptor is held (see holdProgramStatistics).
double heldProgramSeconds()
{
    std::map<std::uint64_t, std::uint64_t> runTimes;  // by program id
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo", error)) {
        std::ifstream info(entry.path());
        std::uint64_t id = 0, nanoseconds = 0;
        bool program = false;
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("prog_id:", 0) == 0) id = std::strtoull(line.c_str() + 8, nullptr, 10);
            if (line.rfind("run_time_ns:", 0) == 0) {
                nanoseconds = std::strtoull(line.c_str() + 12, nullptr, 10);
                program = true;
            }
        }
        if (program && id) runTimes[id] = nanoseconds;
    }
    std::uint64_t total = 0;
    for (const auto& [id, nanoseconds] : runTimes) total += nanoseconds;
    return double(total) / 1e9;
}

// Has the kernel count the run time of BPF programs for as long as the process lives; false where it
// cannot (then the programs' time reads 0).
bool holdProgramStatistics()
{
    bpf_attr attr{};
    attr.enable_stats.type = BPF_STATS_RUN_TIME;
    return ::syscall(__NR_bpf, BPF_ENABLE_STATS, &attr, sizeof attr) >= 0;
}

double processCPU(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

double residentMiB()
{
    std::ifstream file("/proc/self/status");
    std::string line;
    while (std::getline(file, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// (IP bytes, packets) sent on lo: its frames carry a 14-byte header each.
std::pair<double, double> loopbackCounters()
{
    std::ifstream file("/proc/net/dev");
    std::string line;
    while (std::getline(file, line)) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != "lo") continue;
        std::istringstream fields(line.substr(colon + 1));
        double values[10] = {};
        for (double& v : values) fields >> v;
        return {values[8] - 14 * values[9], values[9]};
    }
    return {0, 0};
}

pid_t spawn(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void drain(int fd)
{
    static thread_local std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// The receiver: accepts and drains every connection until killed.
[[noreturn]] void receive(int listener)
{
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(drain, fd).detach();
    }
}

int connectTo(std::uint16_t port, bool noDelay)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    if (noDelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// How long a sender stays after its traffic: a process's last bytes are listed only while it lives.
double gLinger = 0;

[[noreturn]] void finish()
{
    ::usleep(useconds_t(gLinger * 1e6));
    ::_exit(0);
}

// Small segments: `flows` connections with TCP_NODELAY, each written 1448 bytes at a time by a thread
// of its own in a tight loop (one connection alone stays well under 100k packets a second here).
[[noreturn]] void sendSmall(std::uint16_t port, double seconds, int flows)
{
    const double end = monotonic() + seconds;
    std::vector<std::thread> threads;
    for (int i = 0; i < flows; ++i) {
        threads.emplace_back([port, end] {
            static const std::vector<char> block(1448, 'x');
            int fd = connectTo(port, true);
            if (fd < 0) return;
            for (int n = 0;; ++n) {
                if ((n & 255) == 0 && monotonic() >= end) break;
                if (!sendAll(fd, block.data(), block.size())) break;
            }
            ::close(fd);
        });
    }
    for (std::thread& thread : threads) thread.join();
    finish();
}

// The sender of one scenario, for `seconds`.
[[noreturn]] void send(const std::string& scenario, std::uint16_t port, double seconds, int flows)
{
    static std::vector<char> block(1 << 16, 'x');
    const double start = monotonic(), end = start + seconds;
    if (scenario == "small") sendSmall(port, seconds, flows);
    if (scenario == "bulk") {
        int fd = connectTo(port, false);
        double sent = 0;
        while (monotonic() < end) {
            if (!sendAll(fd, block.data(), block.size())) break;
            sent += double(block.size());
            // 200 MB/s.
            if (sent > (monotonic() - start) * 200e6) ::usleep(1000);
        }
        ::close(fd);
        finish();
    }
    const double open = scenario == "connections" ? 0.5 : 0;
    std::vector<std::pair<double, int>> live;
    double next = start;
    while (monotonic() < end) {
        next += 1.0 / 200;
        int fd = connectTo(port, false);
        if (fd >= 0) {
            sendAll(fd, block.data(), block.size());
            if (open > 0) live.emplace_back(monotonic() + open, fd);
            else ::close(fd);
        }
        const double now = monotonic();
        std::erase_if(live, [now](const auto& entry) {
            if (entry.first > now) return false;
            ::close(entry.second);
            return true;
        });
        if (next > now) ::usleep(useconds_t((next - now) * 1e6));
    }
    for (auto& entry : live) ::close(entry.second);
    finish();
}

struct Result {
    std::vector<double> cpu, floorCPU, peerCPU;  // per repetition
    std::vector<double> programCPU;              // the part of `cpu` spent in the kernel's programs
    double credited = 0, packetsPerSecond = 0;
    std::uint64_t drops = 0;
    double rssStart = 0, rssEnd = 0, rssPeak = 0;
};

// A listener on loopback; its port.
int listenOnLoopback(std::uint16_t& port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1024);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Only the traffic of a scenario, for a capture measured elsewhere (the daemon): prints the pids of
// the receiver and the sender, then waits for the sender, whose traffic starts after `delay`.
int generate(const std::string& scenario, double seconds, int flows, double delay)
{
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    pid_t receiver = ::fork();
    if (receiver == 0) receive(listener);
    ::close(listener);
    gLinger = delay;
    pid_t sender = ::fork();
    if (sender == 0) {
        ::usleep(useconds_t(delay * 1e6));
        send(scenario, port, seconds, flows);
    }
    std::printf("receiver %d sender %d\n", int(receiver), int(sender));
    std::fflush(stdout);
    ::waitpid(sender, nullptr, 0);
    ::kill(receiver, SIGTERM);
    ::waitpid(receiver, nullptr, 0);
    return 0;
}

Result run(const std::string& scenario, double seconds, int flows, int repeat)
{
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    pid_t receiver = ::fork();
    if (receiver == 0) receive(listener);
    ::close(listener);

    auto collector = PacketStatCollector::create();
    collector->startCaputure();
    pid_t floor = spawn({"tcpdump", "-i", "any", "-s", "256", "-w", "/dev/null"});
    pid_t peer = spawn({"tcpdump", "-i", "any", "-w", "/dev/null"});
    kvn::dispatch::runMainFor(1.0);  // every capture up

    Result result;
    result.rssStart = residentMiB();
    // The capture (this process and its programs in the kernel), the floor, the peer, the programs alone.
    using Sample = std::array<double, 4>;
    auto sample = [&] {
        const double programs = heldProgramSeconds();
        return Sample{selfCPU() + programs, processCPU(floor), processCPU(peer), programs};
    };
    auto rates = [](const Sample& a, const Sample& b, double elapsed) {
        Sample r;
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = (b[i] - a[i]) / elapsed;
        return r;
    };
    auto quiet = [&] {
        const auto a = sample();
        const double start = monotonic();
        kvn::dispatch::runMainFor(seconds);
        return rates(a, sample(), monotonic() - start);
    };

    const auto lo0 = loopbackCounters();
    std::vector<pid_t> senders;
    double floodSeconds = 0, floodPackets = 0;
    Sample before = quiet();
    for (int r = 0; r < repeat; ++r) {
        const auto a = sample();
        const double packets0 = loopbackCounters().second;
        const double start = monotonic();
        pid_t sender = ::fork();
        if (sender == 0) send(scenario, port, seconds, flows);
        senders.push_back(sender);
        while (::waitpid(sender, nullptr, WNOHANG) == 0) {
            kvn::dispatch::runMainFor(0.5);
            result.rssPeak = std::max(result.rssPeak, residentMiB());
        }
        const double elapsed = monotonic() - start;
        const auto flood = rates(a, sample(), elapsed);
        floodSeconds += elapsed;
        floodPackets += loopbackCounters().second - packets0;
        const auto after = quiet();
        result.cpu.push_back(flood[0] - (before[0] + after[0]) / 2);
        result.floorCPU.push_back(flood[1] - (before[1] + after[1]) / 2);
        result.peerCPU.push_back(flood[2] - (before[2] + after[2]) / 2);
        result.programCPU.push_back(flood[3] - (before[3] + after[3]) / 2);
        before = after;
    }
    const auto lo1 = loopbackCounters();

    collector->stopCapture();
    collector->packetItem()->join();
    kvn::dispatch::runMainFor(0.2);
    result.rssEnd = residentMiB();
    result.drops = collector->packetItem()->finalStatistics().drops;
    result.packetsPerSecond = floodPackets / floodSeconds;
    double credited = 0;
    const PacketRecordStore& store = collector->pstorage();
    for (std::int32_t i = 0; i < store.count; ++i) {
        const mainconnectionstorage& record = store.records[std::size_t(i)];
        if (record.pid == receiver || std::find(senders.begin(), senders.end(), record.pid) != senders.end())
            credited += record.bytes;
    }
    // Each loopback packet counts once for its sender and once for its receiver.
    const double onWire = lo1.first - lo0.first;
    result.credited = onWire > 0 ? credited / (2 * onWire) : 0;

    for (pid_t pid : {floor, peer, receiver}) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return result;
}

}  // namespace

// "median (min..max)" of shares of one core, as percentages.
std::string spread(const std::vector<double>& values)
{
    return kvn::bench::spreadText(values, 100, "", 1);
}

int main(int argc, char** argv)
{
    double seconds = 10;
    int repeat = 3;
    int flows = 4;
    std::vector<std::string> scenarios = {"bulk", "small", "connections", "short"};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--flows") == 0) flows = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--scenario") == 0) scenarios = {argv[i + 1]};
    }
    double delay = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--delay") == 0) delay = std::atof(argv[i + 1]);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--generate") == 0) return generate(argv[i + 1], seconds, flows, delay);
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "capture_bench needs root: a network namespace of its own\n");
        return 1;
    }
    const bool programStatistics = holdProgramStatistics();
    std::printf("CPU %% of one core, flood minus the quiet windows around it: median (min..max) of %d\n", repeat);
    if (!programStatistics) std::printf("(the kernel does not count the run time of BPF programs here: in kernel reads 0)\n");
    std::printf("%-12s %20s %20s %20s %20s %13s %9s %8s %7s %22s\n", "scenario", "capture", "of which in kernel", "floor",
        "peer", "/floor /peer", "packets/s", "credited", "drops", "rss MiB start/end/peak");
    for (const std::string& scenario : scenarios) {
        Result r = run(scenario, seconds, flows, repeat);
        std::printf("%-12s %20s %20s %20s %20s %6s %6s %9.0f %7.2f%% %7llu %8.1f/%.1f/%.1f\n", scenario.c_str(),
            spread(r.cpu).c_str(), spread(r.programCPU).c_str(), spread(r.floorCPU).c_str(), spread(r.peerCPU).c_str(),
            kvn::bench::ratioText(r.cpu, r.floorCPU).c_str(), kvn::bench::ratioText(r.cpu, r.peerCPU).c_str(), r.packetsPerSecond,
            100 * r.credited, static_cast<unsigned long long>(r.drops), r.rssStart, r.rssEnd, r.rssPeak);
        std::fflush(stdout);
    }
    return 0;
}
