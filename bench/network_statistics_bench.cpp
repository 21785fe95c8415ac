// The cost of one network-statistics round (an update that queries every slot, and the counts that
// come back through the control socket) with N loopback TCP pairs open, beside the floor (one dump of
// the socket tables with TCP counters, which the kernel side does once a round) and the peer
// (`ss -tin`, which reads the same counters). Run it in a private network (`unshare -n`) for a table
// of known size; in a shared one every socket of the machine has its slot.
//
//   network_statistics_bench [--pairs 250] [--rounds 20] [--repetitions 9]
//
// Times are processor time of this process (every thread: the update, the reading loop and the
// kernel side) per round; the peer's is its own processor time. The three are measured in
// alternating repetitions of --rounds each, the order rotating; printed: each one's median over the
// repetitions with the lowest and highest, and the ratios of the medians.
#include "BenchStatistics.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Sockets/Sockets.h"
#include "Shared/Collectors/Traffic/NetworkStatisticsStatCollector.h"
#include "Shared/Collectors/Process/ProcessStatCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kvn::NetworkStatisticsConnection;
using kvn::NetworkStatisticsStatCollector;
using kvn::ProcessStatCollector;

namespace {

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<int> openPairs(int pairs)
{
    std::vector<int> fds;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    fds.push_back(listener);
    for (int i = 0; i < pairs; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const char byte = 'k';
        (void)::send(client, &byte, 1, 0);
        fds.push_back(client);
        fds.push_back(server);
    }
    return fds;
}

std::size_t slotsInUse(NetworkStatisticsStatCollector& collector)
{
    std::size_t count = 0;
    const NetworkStatisticsConnection* slots = collector.connectionItems();
    for (std::size_t i = 0; i < NetworkStatisticsStatCollector::kConnectionCount; ++i) count += slots[i].empty == 0;
    return count;
}

// One update, served until every slot in use has counts newer than the update.
bool round(NetworkStatisticsStatCollector& collector, ProcessStatCollector& processes)
{
    const double start = kvn::currentTime();
    collector.updateStats(processes);
    auto answered = [&] {
        const NetworkStatisticsConnection* slots = collector.connectionItems();
        for (std::size_t i = 0; i < NetworkStatisticsStatCollector::kConnectionCount; ++i)
            if (!slots[i].empty && slots[i].updateTime < start) return false;
        return true;
    };
    // Looked at every 2 ms, so that the look costs the round little.
    for (int i = 0; i < 5000; ++i) {
        kvn::dispatch::runMainFor(0.002);
        if (answered()) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int pairs = 250, rounds = 20, repetitions = 9;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::vector<int> fds = openPairs(pairs);
    auto processes = std::make_shared<ProcessStatCollector>();
    processes->update(0);
    auto collector = std::make_shared<NetworkStatisticsStatCollector>();
    collector->start();
    // Let the announcements, then the first descriptions and counts, arrive.
    const std::size_t expected = std::size_t(2 * pairs + 1);
    if (!kvn::dispatch::runMainUntil([&] { return slotsInUse(*collector) >= expected; }, 30)) {
        std::fprintf(stderr, "only %zu of %zu sockets were announced\n", slotsInUse(*collector), expected);
        return 1;
    }
    for (int i = 0; i < 3; ++i) round(*collector, *processes);

    int complete = 0;
    bool peerRan = true;
    kvn::sockets::SocketDumper dumper;
    std::vector<kvn::sockets::SocketRecord> records;
    // CPU seconds per round of each measure, one figure a repetition.
    std::vector<double> times[3];
    auto measure = [&](int which) {
        const int who = which == 2 ? RUSAGE_CHILDREN : RUSAGE_SELF;
        const double before = cpuSeconds(who);
        for (int i = 0; i < rounds; ++i) {
            if (which == 0) complete += round(*collector, *processes);
            else if (which == 1) dumper.dump(records, true);
            else peerRan = peerRan && std::system("ss -tin > /dev/null 2>&1") == 0;
        }
        times[which].push_back((cpuSeconds(who) - before) / rounds);
    };
    for (int r = 0; r < repetitions; ++r) {
        for (int k = 0; k < 3; ++k) measure((r + k) % 3);
    }

    using kvn::bench::spreadText;
    std::printf("sockets in the tables: %zu, slots in use: %zu, rounds answered in full: %d of %d\n", records.size(),
        slotsInUse(*collector), complete, rounds * repetitions);
    std::printf("CPU time per round, median (lowest..highest) of %d alternating repetitions of %d rounds:\n", repetitions,
        rounds);
    std::printf("  round  %s\n", spreadText(times[0], 1e3, " ms").c_str());
    std::printf("  floor  %s (one dump with TCP counters)\n", spreadText(times[1], 1e3, " ms").c_str());
    if (peerRan) std::printf("  peer   %s (ss -tin)\n", spreadText(times[2], 1e3, " ms").c_str());
    else std::printf("  peer   ss -tin failed\n");
    std::printf("Ratios of the medians: round/floor %.2f", kvn::bench::ratio(times[0], times[1]));
    if (peerRan) std::printf(", round/peer %.2f", kvn::bench::ratio(times[0], times[2]));
    std::printf("\n");
    collector->stop();
    for (int fd : fds) ::close(fd);
    return 0;
}
