// One client of the daemon's service: answers its calls, keeps its request bits and pushes its
// payloads.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Connection.h"
#include "Targets/Daemon/KVNNetworkActions.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kvn::daemon {

class KVNXPCServerConnection : public std::enable_shared_from_this<KVNXPCServerConnection> {
public:
    explicit KVNXPCServerConnection(kvn::xpc::ConnectionRef connection);
    // When its connection was accepted, in order (the server keeps its list in that order).
    std::uint64_t arrival() const { return arrival_; }

    // Exports the daemon's interface, installs the interruption and invalidation handlers and
    // resumes the connection.
    void start();

    // Request-bit bookkeeping. addMask and removeMask run on the main queue. The process collector
    // measures for the union of every client's bits below 32: a bit leaves it when the last client
    // that held it lets it go.
    void addMask(std::int64_t key);
    void removeMask(std::int64_t key);
    // Queues on the main queue the removal of every request bit.
    void removeMasks();

    // Sends the dictionary to the client through daemonResponse:; does nothing once the client is gone.
    void sendData(const kvn::Value& payload);
    // Sends each list of `keys` that this client holds, in the order of the request-key table, each
    // in the form of this client's hierarchy flag: the process lists of the last pass, the other kinds
    // built afresh. Main queue.
    void sendLists(std::int64_t keys);
    // The same, taking every kind as the publisher holds it encoded (KVNPayloadPublisher), so
    // that clients of one push round share the bytes. Main queue.
    void sendEncodedLists(std::int64_t keys);

    std::int64_t updateMask() const { return updateMask_.load(); }
    void setUpdateMask(std::int64_t mask) { updateMask_.store(mask); }
    std::int64_t useHierachy() const { return useHierachy_.load(); }
    std::int64_t processInterval() const { return processInterval_.load(); }
    double lastProcessTime() const { return lastProcessTime_.load(); }
    bool processesRequireUpdate() const { return processesRequireUpdate_.load(); }
    kvn::xpc::ConnectionRef connection() const;

    // The daemon's interface.
    void infoForPids(const kvn::Value& pids, const kvn::xpc::Reply& reply);
    void version(const kvn::xpc::Reply& reply);
    void fps(const kvn::xpc::Reply& reply);
    void exists(const kvn::xpc::Reply& reply);
    void enableHierachy();
    void disableHierachy();
    void startRequestWithKey(std::int64_t key, std::int64_t interval);
    void stopRequestWithKey(std::int64_t key);
    // The SMART calls: each starts the disks' reading once and sends this client the list at once.
    void smartTemps();
    void startSMARTStatus();
    void startSMARTTemps();
    void stopSMARTStatus();
    void stopSMARTTemps();
    void setFanSet(const kvn::Value& set);
    void setT2FanConfig(const kvn::Value& config, const kvn::xpc::Reply& reply);
    void setT2FanSet(const kvn::Value& set);
    void stopT2Fans(const kvn::xpc::Reply& reply);
    void startT2Fans(const kvn::xpc::Reply& reply);
    void finalizeT2Fans(const kvn::xpc::Reply& reply);
    void setT2SafetyTemperature(const kvn::Value& temperature);
    // Network actions, run where they are called: a configuration refresh of every link of that name,
    // Wi-Fi power switched, and the network set made current (an existing set's identifier only).
    // A client's calls of them run on the actions' own threads (KVNNetworkActions).
    void refreshDHCP(const kvn::Value& bsd);
    void toggleAirPortPower();
    void setNetworkSet(const kvn::Value& setID);
    void sensors(const kvn::Value& configurations, const kvn::xpc::Reply& reply);
    void armSensors(const kvn::Value& configurations, const kvn::xpc::Reply& reply);
    void supportedSensors(const kvn::Value& configurations, const kvn::xpc::Reply& reply);
    void supportedFans(const kvn::Value& configurations, const kvn::xpc::Reply& reply);

    // Whether the SMC has the key (outside the daemon's interface; nothing calls it).
    bool isSensorKeyValid(std::string_view key);

private:
    struct RefreshTarget {
        std::string name;
        int index = 0;
    };
    // The link a refresh names, or nullopt (logged) when the argument names none.
    std::optional<RefreshTarget> refreshTarget(const kvn::Value& bsd);
    static void makeNetworkSetCurrent(const std::string& id, const std::weak_ptr<kvn::xpc::Connection>& requester);
    // Hands a network action to its kind's thread; this client's further calls wait until it has run.
    void networkAction(kvn::xpc::IncomingCall& call, KVNNetworkActions::Kind kind, std::optional<std::string> target,
        std::function<void()> work);
    void handleCall(kvn::xpc::IncomingCall& call);
    void connectionEnded();
    // Runs `work` on the main queue, after the calls of this client that went there before.
    void onMain(kvn::xpc::IncomingCall& call, std::function<void()> work);

    mutable std::mutex mutex_;
    kvn::xpc::ConnectionRef connection_;
    std::uint64_t arrival_ = 0;
    std::atomic<std::int64_t> updateMask_{0};
    std::atomic<std::int64_t> useHierachy_{0};
    std::atomic<std::int64_t> processInterval_{0};
    std::atomic<double> lastProcessTime_{0};
    std::atomic<bool> processesRequireUpdate_{false};
};

}  // namespace kvn::daemon
