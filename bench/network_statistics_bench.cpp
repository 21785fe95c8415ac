// The cost of one network-statistics round (an update that queries every slot, and the counts that
// come back through the control socket) with N loopback TCP pairs open, beside the floor (one dump of
// the socket tables with TCP counters, which the kernel side does once a round) and the peer
// (`ss -tin`, which reads the same counters). Run it in a private network (`unshare -n`) for a table
// of known size; in a shared one every socket of the machine has its slot.
//
//   network_statistics_bench [--pairs 250] [--rounds 20]
//
// Times are processor time of this process (every thread: the update, the reading loop and the
// kernel side) per round; the peer's is its own processor time.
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
    int pairs = 250, rounds = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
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
    const double before = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < rounds; ++i) complete += round(*collector, *processes);
    const double perRound = (cpuSeconds(RUSAGE_SELF) - before) / rounds;

    kvn::sockets::SocketDumper dumper;
    std::vector<kvn::sockets::SocketRecord> records;
    const double floorBefore = cpuSeconds(RUSAGE_SELF);
    for (int i = 0; i < rounds; ++i) dumper.dump(records, true);
    const double floor = (cpuSeconds(RUSAGE_SELF) - floorBefore) / rounds;

    const double peerBefore = cpuSeconds(RUSAGE_CHILDREN);
    for (int i = 0; i < rounds; ++i) {
        if (std::system("ss -tin > /dev/null 2>&1") != 0) break;
    }
    const double peer = (cpuSeconds(RUSAGE_CHILDREN) - peerBefore) / rounds;

    std::printf("sockets in the tables: %zu, slots in use: %zu, rounds answered in full: %d of %d\n", records.size(),
        slotsInUse(*collector), complete, rounds);
    std::printf("round  %8.3f ms CPU\n", perRound * 1e3);
    std::printf("floor  %8.3f ms CPU (one dump with TCP counters)   round/floor %.2f\n", floor * 1e3,
        floor > 0 ? perRound / floor : 0.0);
    std::printf("peer   %8.3f ms CPU (ss -tin)                      round/peer  %.2f\n", peer * 1e3,
        peer > 0 ? perRound / peer : 0.0);
    collector->stop();
    for (int fd : fds) ::close(fd);
    return 0;
}
