// Network connections of dial-up and VPN services: the connection's extended status and a callback
// when its status changes. Linux has no such services; they come from the machine description's
// "NetworkServices" section, and a rewrite of the description that changes a service's "Status"
// calls the callbacks of its connections.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/System/Machine.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kvn {

class NetworkConnection {
public:
    using Callback = std::function<void(NetworkConnection&, std::int64_t status)>;

    // A connection for the service, or nullptr when the machine describes no such service.
    static std::unique_ptr<NetworkConnection> create(const std::string& serviceID, Callback callback,
        Machine& machine = Machine::shared());
    ~NetworkConnection();
    NetworkConnection(const NetworkConnection&) = delete;
    NetworkConnection& operator=(const NetworkConnection&) = delete;

    const std::string& serviceID() const { return serviceID_; }
    // The extended status ("PPP" or "IPSec", with "Status" and "ConnectTime"; "Modem"; "IPv4"), or
    // null when the service is no longer described.
    Value copyExtendedStatus() const;
    // Status changes call the callback on `queue` from now on; false without a callback.
    bool scheduleWithQueue(dispatch::QueueRef queue);
    void unscheduleFromQueue();

private:
    NetworkConnection(std::string serviceID, Callback callback, Machine& machine);
    struct Shared;
    std::string serviceID_;
    Machine& machine_;
    std::shared_ptr<Shared> shared_;
    Machine::Subscription subscription_;
};

}  // namespace kvn
