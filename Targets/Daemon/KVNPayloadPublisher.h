// The one owner of the encoded payloads that clients receive. Data flows one way: the daemon feeds
// the publisher (it is the payloads' source), the publisher keeps each payload encoded once for all
// the clients of a pass or push round, and the service's connections read it from here. The
// connections reach the daemon's request work and the server's list through the publisher too, so
// that neither the daemon nor the server is known to the connections that they call.
#pragma once

#include "Platform/Foundation/Value.h"
#include "Platform/XPC/Connection.h"
#include "Shared/KVNRequestKeys.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace kvn {
class ProcessListOutput;
}

namespace kvn::daemon {

class KVNXPCServerConnection;

// What the daemon does for the service's connections: it builds each kind of payload and carries out
// the work that clients' requests start. What is not overridden does nothing: a source that builds no
// payload and starts nothing, and fan calls that are accepted and change no fan.
class KVNPayloadSource {
public:
    // The payload of one request bit, built afresh for a client with the given hierarchy flag; null
    // for a kind this source does not build.
    virtual kvn::Value payloadForRequestKey(RequestKey, bool) { return {}; }
    // Kinds whose payload is its "type" and lists of every process: the lists are written entry by
    // entry straight into the message rather than built as a value first.
    virtual bool writesLists(RequestKey) const { return false; }
    virtual void writeLists(RequestKey, bool, kvn::ProcessListOutput&) {}
    virtual void startMonitoringNetworkActivity() {}
    virtual void stopMonitoringNetworkActivity() {}
    virtual void restartProcessTimer() {}
    virtual void initializeSmart() {}
    virtual bool isTerminating() const { return false; }
    virtual void setFanSet(const kvn::Value&) {}
    virtual void setT2FanConfig(const kvn::Value&) {}
    virtual void setT2FanSet(const kvn::Value&) {}
    virtual void startT2Fans() {}
    virtual void stopT2Fans() {}
    virtual void finalizeT2Fans() {}
    virtual void setT2SafetyTemperature(const kvn::Value&) {}

protected:
    ~KVNPayloadSource() = default;
};

// The list of live connections, as a connection needs it: the server's.
class KVNConnectionList {
public:
    // Queues, on the main queue, the removal of the connection object from the list.
    virtual void removeConnection(const KVNXPCServerConnection* connection) = 0;
    // Whether a connection other than `except` holds every bit of `key`.
    virtual bool anyOtherConnectionHolds(std::int64_t key, const KVNXPCServerConnection* except) const = 0;

protected:
    ~KVNConnectionList() = default;
};

class KVNPayloadPublisher {
public:
    static KVNPayloadPublisher& sharedPublisher();

    // The daemon, once created; until then the source builds nothing and starts nothing.
    void setSource(KVNPayloadSource* source);
    KVNPayloadSource& source() const;
    // The server's list, once created; until then no other connection holds anything.
    void setConnectionList(KVNConnectionList* list);
    KVNConnectionList& connectionList() const;

    // The pushed message (daemonResponse:) of a request bit's payload for a hierarchy flag, on the main
    // queue. A process list is built and encoded once per pass and flag, and every client that holds
    // its bit sends the same bytes; the other kinds are kept until forgotten. nullptr for a kind the
    // source does not build.
    kvn::xpc::EncodedCallRef encodedPayload(RequestKey key, bool hierarchy);
    // The next encodedPayload of these kinds builds afresh.
    void forgetEncodedPayloads(std::int64_t keys);

private:
    KVNPayloadPublisher() = default;
    std::atomic<KVNPayloadSource*> source_{nullptr};
    std::atomic<KVNConnectionList*> connectionList_{nullptr};
    // By request bit (its bit index) and hierarchy flag.
    std::array<std::array<kvn::xpc::EncodedCallRef, 2>, 8> encodedPayloads_;
};

}  // namespace kvn::daemon
