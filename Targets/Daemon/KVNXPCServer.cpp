#include "Targets/Daemon/KVNXPCServer.h"

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/Logging/Log.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/Listener.h"
#include "Targets/Daemon/KVNXPCServerConnection.h"

#include <algorithm>

namespace kvn::daemon {

namespace {
constexpr const char* kRequirementPath = "/Library/Application Support/Korvane Helper/ClientRequirement.plist";
constexpr const char* kDefaultClient = "/Applications/Korvane.app/Contents/MacOS/Korvane";
constexpr std::size_t kRequirementMaxBytes = 64 * 1024;
}  // namespace

KVNXPCServer& KVNXPCServer::sharedXPCServer()
{
    static KVNXPCServer* server = [] {
        auto* created = new KVNXPCServer;  // kept until exit
        // The connections find their list through the publisher.
        KVNPayloadPublisher::sharedPublisher().setConnectionList(created);
        return created;
    }();
    return *server;
}

kvn::xpc::PeerRequirement KVNXPCServer::clientRequirement()
{
    std::string path = kvn::rootPath(kRequirementPath);
    std::string bytes;
    switch (kvn::readTrustedFile(path, kRequirementMaxBytes, bytes)) {
    case kvn::TrustedFileResult::Read: break;
    case kvn::TrustedFileResult::Missing: return {{kvn::rootPath(kDefaultClient)}};
    case kvn::TrustedFileResult::Untrusted:
        KVN_LOG("Client requirement {} is not a trusted file; no client is admitted", path);
        return {};
    case kvn::TrustedFileResult::OutOfDescriptors: {
        kvn::xpc::PeerRequirement none;
        none.outOfDescriptors = true;
        return none;
    }
    }
    auto plist = kvn::decodePlist(bytes, kRequirementMaxBytes);
    kvn::xpc::PeerRequirement requirement;
    for (const auto& entry : (plist ? (*plist)["Executables"] : kvn::Value::null()).arrayValue()) {
        if (entry.isString() && !entry.stringValue().empty() && entry.stringValue().front() == '/') {
            requirement.executables.push_back(entry.stringValue());
        }
    }
    return requirement;
}

bool KVNXPCServer::listenerShouldAcceptNewConnection(const kvn::xpc::ConnectionRef& connection)
{
    // The listener has looked at the peer against clientRequirement() off this queue, bounded in time.
    const kvn::xpc::PeerAdmission& admission = connection->admission();
    if (!admission.admitted) {
        KVN_LOG_REFUSAL(connection->peerUid(), "Refused a client (pid {}, uid {}): {}", connection->peerPid(),
            connection->peerUid(), admission.refusal);
        return false;
    }
    auto object = std::make_shared<KVNXPCServerConnection>(connection);
    {
        // In order of arrival: peers are looked at side by side, and one that arrived earlier may be
        // admitted later.
        std::lock_guard lock(mutex_);
        auto at = std::find_if(connections_.begin(), connections_.end(),
            [&](const auto& c) { return c->arrival() > object->arrival(); });
        connections_.insert(at, object);
    }
    object->start();
    return true;
}

void KVNXPCServer::removeConnection(const KVNXPCServerConnection* connection)
{
    kvn::dispatch::mainQueue()->async([this, connection] {
        std::lock_guard lock(mutex_);
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                               [connection](const auto& c) { return c.get() == connection; }),
            connections_.end());
    });
}

std::vector<std::shared_ptr<KVNXPCServerConnection>> KVNXPCServer::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void KVNXPCServer::setConnections(std::vector<std::shared_ptr<KVNXPCServerConnection>> connections)
{
    std::lock_guard lock(mutex_);
    connections_ = std::move(connections);
}

void KVNXPCServer::pushLists(std::int64_t keys) const
{
    // The process lists are those of the last pass; the other kinds are built afresh for this round.
    KVNPayloadPublisher& publisher = KVNPayloadPublisher::sharedPublisher();
    publisher.forgetEncodedPayloads(keys & ~kProcessRequestKeys);
    const auto all = connections();
    // Every list is ready before the first is queued, so that the clients receive each one at nearly
    // the same moment.
    for (const auto& connection : all) {
        const bool hierarchy = connection->useHierachy() != 0;
        forEachRequestKey(keys & connection->updateMask(), [&](RequestKey key) { publisher.encodedPayload(key, hierarchy); });
    }
    for (const auto& connection : all) connection->sendEncodedLists(keys);
}

bool KVNXPCServer::anyOtherConnectionHolds(std::int64_t key, const KVNXPCServerConnection* except) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(), [&](const auto& c) {
        return c.get() != except && (c->updateMask() & key) == key;
    });
}

}  // namespace kvn::daemon
