// The daemon's service: admits clients, keeps the list of live client connections, and holds the
// client requirement that a connecting process must satisfy.
#pragma once

#include "Platform/XPC/Connection.h"
#include "Targets/Daemon/KVNPayloadPublisher.h"

#include <memory>
#include <mutex>
#include <vector>

namespace kvn::daemon {

class KVNXPCServerConnection;

class KVNXPCServer final : public KVNConnectionList {
public:
    static KVNXPCServer& sharedXPCServer();

    // Admission, on the listener's queue: answers false (and creates nothing) unless the peer runs
    // one of the executables that the client requirement names.
    bool listenerShouldAcceptNewConnection(const kvn::xpc::ConnectionRef& connection);
    // Queues, on the main queue, the removal of the connection object from the list.
    void removeConnection(const KVNXPCServerConnection* connection) override;

    // A consistent copy of the live connections, in order of arrival.
    std::vector<std::shared_ptr<KVNXPCServerConnection>> connections() const;
    void setConnections(std::vector<std::shared_ptr<KVNXPCServerConnection>> connections);

    // Sends every connection, in list order, each list of `keys` that it holds. Each list is built
    // and encoded once for all of them (once per hierarchy flag for the process lists), and every
    // connection queues the same bytes without waiting for any other. Main queue.
    void pushLists(std::int64_t keys) const;

    // Whether a connection other than `except` holds every bit of `key`.
    bool anyOtherConnectionHolds(std::int64_t key, const KVNXPCServerConnection* except) const override;

    // The client requirement: <root>/Library/Application Support/Korvane Helper/ClientRequirement.plist,
    // key "Executables" (absolute paths). Without that file, the product's menu-bar app is required. A
    // file that others could have written is ignored, and then no client is admitted.
    static kvn::xpc::PeerRequirement clientRequirement();

private:
    KVNXPCServer() = default;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<KVNXPCServerConnection>> connections_;
};

}  // namespace kvn::daemon
