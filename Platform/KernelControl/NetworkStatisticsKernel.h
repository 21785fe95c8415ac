// The kernel's side of the network-statistics control, played by a thread over one end of the control
// socket's pair.
//
// Sources are the TCP and UDP sockets of this network namespace that a process holds, as the socket
// tables list them. An add-all-sources request for a provider (2 TCP, 3 UDP) announces each of its
// sources; later dumps (one per round of queries, and one a second while nothing asks) announce the
// new ones and the gone ones. References are our own numbers below 2^31, one per socket for its life.
// A query answers the socket's counts (TCP: bytes received, bytes the peer acknowledged; UDP keeps
// none per socket, so 0); a description request answers its ports, bound interface, owning pid (-1
// while unknown) and TCP state in the platform's numbering, the state as the socket has it then.
//
// Messages are written in the layouts of the machine's OS version. Requests are read within the
// bytes received: one too short for its fields, or of a type not served, is ignored.
#pragma once

#include "Platform/Sockets/Sockets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvn::kctl {

// The message layouts of the systems the control has had: 10.12 on, 10.10 and 10.11, and before.
enum class StatisticsLayout { Current, Yosemite, Older };
StatisticsLayout statisticsLayoutOfThisSystem();

inline constexpr std::uint32_t kAddAllSources = 1002;
inline constexpr std::uint32_t kQuerySource = 1004;
inline constexpr std::uint32_t kGetSourceDescription = 1005;
inline constexpr std::uint32_t kSourceAdded = 10001;
inline constexpr std::uint32_t kSourceRemoved = 10002;
inline constexpr std::uint32_t kSourceDescription = 10003;
inline constexpr std::uint32_t kSourceCounts = 10004;
inline constexpr std::uint32_t kProviderTCP = 2;
inline constexpr std::uint32_t kProviderUDP = 3;

// A Linux TCP state in the platform's numbering (CLOSED 0, LISTEN 1, SYN_SENT 2, SYN_RECEIVED 3,
// ESTABLISHED 4, CLOSE_WAIT 5, FIN_WAIT_1 6, CLOSING 7, LAST_ACK 8, FIN_WAIT_2 9, TIME_WAIT 10).
int platformTcpState(std::uint8_t linuxState);

class NetworkStatisticsKernel {
public:
    // Serves `fd` (it owns it from now on) on a thread of its own.
    NetworkStatisticsKernel(int fd, StatisticsLayout layout);
    // Stops the thread, waits for it and closes the socket.
    ~NetworkStatisticsKernel();
    NetworkStatisticsKernel(const NetworkStatisticsKernel&) = delete;
    NetworkStatisticsKernel& operator=(const NetworkStatisticsKernel&) = delete;

private:
    struct Source {
        std::uint32_t reference = 0;
        std::uint32_t provider = 0;
        std::uint64_t context = 0;  // of the subscription that announced it
        sockets::SocketRecord record;
    };

    void run();
    // Handles the requests waiting; false once the socket is shut down or failed.
    bool drain(std::vector<std::uint8_t>& buffer, bool hungUp);
    void handle(const std::uint8_t* message, std::size_t length);
    // Dumps the socket tables; announces the sources gone and the sources new since the last dump.
    void refresh();
    std::uint32_t newReference();
    Source* sourceOf(std::uint32_t reference);
    // Brings a TCP source's state up to date from the kernel's lookup of its flow.
    void lookUpState(Source& source);
    void sendAdded(const Source& source);
    void sendRemoved(const Source& source);
    void sendDescription(std::uint64_t context, const Source& source);
    void sendCounts(std::uint64_t context, const Source& source);
    // Writes one message, waiting while the other end's queue is full; false once it cannot.
    bool deliver(const std::vector<std::uint8_t>& message);

    int fd_;
    StatisticsLayout layout_;
    std::atomic<bool> stopping_{false};
    bool ended_ = false;
    bool subscribed_[2] = {false, false};  // TCP, UDP
    std::uint64_t subscriptionContext_[2] = {0, 0};
    double lastDump_ = 0;
    std::uint32_t nextReference_ = 1;
    std::unordered_map<std::uint64_t, Source> sources_;         // by socket identity
    std::unordered_map<std::uint32_t, std::uint64_t> identities_;  // by reference
    sockets::SocketDumper dumper_;
    sockets::SocketOwners owners_;
    std::vector<sockets::SocketRecord> records_;
    std::thread thread_;
};

}  // namespace kvn::kctl
