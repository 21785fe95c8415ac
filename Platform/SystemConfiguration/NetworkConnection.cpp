/*
 * Gives a dial-up or VPN service of the machine description a connection object. Creating it and
 * reading its status look the service up by identifier in the current description, and scheduling
 * subscribes to description changes on a queue. A small shared block holds the callback and a
 * pointer back to the connection. Queued callbacks keep only a weak reference to that block, and
 * the destructor clears the pointer, so a change delivered after the connection is gone calls
 * nothing.
 */
#include "Platform/SystemConfiguration/NetworkConnection.h"

#include "Platform/SystemConfiguration/NetworkKeys.h"

#include <optional>

namespace kvn {

namespace {

// A linear search that returns the first service with the identifier; simulatedServices has
// already dropped repeated identifiers.
std::optional<SimulatedService> describedService(const Value& description, const std::string& serviceID)
{
    for (auto& s : simulatedServices(description["NetworkServices"])) {
        if (s.serviceID == serviceID) return s;
    }
    return std::nullopt;
}

}  // namespace

// What queued status callbacks hold: they may run after the connection is gone.
struct NetworkConnection::Shared {
    NetworkConnection* owner = nullptr;
    Callback callback;
};

std::unique_ptr<NetworkConnection> NetworkConnection::create(const std::string& serviceID, Callback callback, Machine& machine)
{
    auto description = machine.current();
    // Also null when the machine has no current description at all.
    if (!description || !describedService(*description, serviceID)) return nullptr;
    return std::unique_ptr<NetworkConnection>(new NetworkConnection(serviceID, std::move(callback), machine));
}

NetworkConnection::NetworkConnection(std::string serviceID, Callback callback, Machine& machine)
    : serviceID_(std::move(serviceID)), machine_(machine), shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
    shared_->callback = std::move(callback);
}

NetworkConnection::~NetworkConnection()
{
    unscheduleFromQueue();
    // Cancelling cannot recall a callback that is already queued; clearing the owner makes such a
    // callback return without calling.
    shared_->owner = nullptr;
}

Value NetworkConnection::copyExtendedStatus() const
{
    auto description = machine_.current();
    if (!description) return {};
    auto service = describedService(*description, serviceID_);
    return service ? service->extendedStatus() : Value();
}

bool NetworkConnection::scheduleWithQueue(dispatch::QueueRef queue)
{
    if (!shared_->callback || !queue) return false;
    std::weak_ptr<Shared> weak = shared_;
    subscription_ = machine_.subscribe(std::move(queue), [weak, id = serviceID_](const Value& previous, const Value& current) {
        auto before = describedService(previous, id);
        auto after = describedService(current, id);
        // Only a change of status calls back. A service that has disappeared is silent, and one
        // that newly appears (no `before`) counts as a change.
        if (!after || (before && before->status == after->status)) return;
        auto shared = weak.lock();
        if (!shared || !shared->owner) return;
        shared->callback(*shared->owner, after->status);
    });
    return true;
}

void NetworkConnection::unscheduleFromQueue()
{
    subscription_.cancel();
}

}  // namespace kvn
