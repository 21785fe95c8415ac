// Traffic per process from the kernel's network-statistics control, without packet capture: the
// kernel announces every TCP and UDP source (socket), describes it (owning pid, ports, interface,
// state) and answers its byte counts when asked. The collector keeps one slot per source in a fixed
// table inside itself, turns the counts into rates and adds them to the process collector's items.
//
// The daemon neither creates nor starts this collector; packet capture serves its process lists.
//
// Threads: the reading loop runs on a thread of its own and touches only the socket and the
// cancelled flag; every change to the slot table, `start`, `stop` and `updateStats` happen on the
// main queue. Replies are read within the bytes received: one too short for the fields it names
// is skipped.
#pragma once

#include "Shared/Collectors/StatCollector.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvn {

class ProcessStatCollector;

// One slot of the table.
struct NetworkStatisticsConnection {
    std::int32_t empty = 1;  // 1: free
    std::int64_t reference = 0;
    std::int32_t provider = 0;  // 2 TCP, 3 UDP
    std::int32_t ifinterface = 0;
    std::int32_t pid = -1;  // negative until a description gives it
    std::int32_t pidAttempts = -1;
    std::int32_t state = -1;  // TCP state in the platform's numbering; 4 for UDP
    std::int32_t sourcePort = 0;  // host order
    std::int32_t destinationPort = 0;
    double updateTime = 0;  // seconds since 1970 of the last counts reply
    double updateTimePrevious = 0;
    double downloadTotal = 0;
    double uploadTotal = 0;
    double downloadTotalPrevious = 0;
    double uploadTotalPrevious = 0;
    double download = 0;  // bytes per second
    double upload = 0;
};

// The fields one kernel reply carries, as this system's layouts place them.
struct NetworkStatisticsReply {
    std::uint32_t type = 0;  // 10001 added, 10002 removed, 10003 description, 10004 counts
    std::int64_t reference = 0;
    std::int32_t provider = 0;
    std::int32_t ifinterface = 0;
    std::int32_t pid = -1;
    std::int32_t state = 0;
    std::int32_t sourcePort = 0;
    std::int32_t destinationPort = 0;
    double received = 0;
    double sent = 0;
};

class NetworkStatisticsStatCollector : public StatCollector {
public:
    static constexpr std::size_t kConnectionCount = 65536;
    static constexpr std::size_t kReadSize = 2048;
    // Replies the reading loop hands to the main queue at once, at most.
    static constexpr std::size_t kRepliesPerHop = 256;

    static std::shared_ptr<NetworkStatisticsStatCollector> sharedNetworkStatisticsStatCollector();

    // Every slot cleared; no socket yet. Owned through std::shared_ptr (the reading loop's replies
    // reach the collector only while it lives).
    NetworkStatisticsStatCollector();
    ~NetworkStatisticsStatCollector() override;

    // The connected control socket, or -1.
    int createSocket();
    // Opens the socket, subscribes to every UDP, then TCP, source and starts reading.
    void start();
    // Clears every slot, ends the reading loop and lets it close the socket; `fd` becomes -1.
    void stop();
    void startReading();
    // One update of the rates and of the shared process collector's figures, or of `processes`'.
    void updateStats() override;
    void updateStats(ProcessStatCollector& processes);

    void clearConnectionAtIndex(int index);
    void clearConnectionWithRef(std::int64_t reference);
    void recalculateHighestRef();
    NetworkStatisticsConnection* connectionItems() { return connections_.data(); }

    std::int32_t highestRef() const { return highestRef_; }
    int fd() const { return fd_.load(); }
    bool cancelled() const { return cancelled_.load(); }
    void setCancelled(bool value) { cancelled_.store(value); }

    // The fields of one reply; nullopt for a type not read here, a reply too short for its fields, a
    // description of another provider or without a pid.
    static std::optional<NetworkStatisticsReply> parseReply(const std::uint8_t* bytes, std::size_t length);
    // A reply applied to the table (main queue).
    void applyReply(const NetworkStatisticsReply& reply);

private:
    void readLoop(int fd, const std::weak_ptr<StatCollector>& weak, std::uint64_t generation);
    // Sets `cancelled`, shuts the socket down and waits for the loop to close it.
    void endReading();
    // Writes one request; nothing when there is no socket.
    void sendRequest(const std::vector<std::uint8_t>& request);
    void sendSourceRequest(std::uint32_t type, const NetworkStatisticsConnection& slot);
    NetworkStatisticsConnection* slotWithRef(std::int64_t reference);
    // After the indexed slot of `reference` was cleared: the next slot in use holding it, if any.
    void reindex(std::int64_t reference, std::size_t cleared);

    std::array<NetworkStatisticsConnection, kConnectionCount> connections_;
    std::int32_t highestRef_ = 0;
    std::atomic<int> fd_{-1};
    std::mutex sendMutex_;  // a request is never written to a descriptor the loop has closed
    std::atomic<bool> cancelled_{false};
    // One past the highest slot ever filled since the last clearing of all: passes stop there. No
    // free slot lies below `firstFree_`. The slot in use of each reference (the lowest, should the
    // kernel announce one twice).
    std::size_t used_ = 0;
    std::size_t firstFree_ = 0;
    std::unordered_map<std::int64_t, std::size_t> slotOfReference_;
    std::size_t repeatedReferences_ = 0;  // slots in use whose reference another slot in use has
    std::thread reader_;
    // Counts stops (main queue): replies read before a stop are not applied after it.
    std::uint64_t generation_ = 0;
};

}  // namespace kvn
