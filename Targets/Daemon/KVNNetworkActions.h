// The network actions that clients order (a configuration refresh, a network set made current, Wi-Fi
// power switched) block: a set's commit syncs files under a lock that every writer shares, and a
// refresh waits up to a second on the system bus. Each kind runs on a thread of its own, one action at
// a time, so that none holds the threads on which the clients' other calls are answered. A request
// made while another of the same kind and target waits to run joins it, and one run answers both.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <array>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvn::daemon {

class KVNNetworkActions {
public:
    enum class Kind { ConfigurationRefresh, NetworkSet, WiFiPower };

    struct Request {
        Kind kind = Kind::ConfigurationRefresh;
        // Requests of one kind and target that wait together run once, with the work of the latest
        // one still wanted. Without a target a request never joins another.
        std::optional<std::string> target;
        std::function<void()> work;
        // False once the client that asked has gone: a run that nobody wants any more is dropped.
        std::function<bool()> wanted;
        // Called once, after the run that answers the request, or when the run is dropped.
        std::function<void()> done;
    };

    static KVNNetworkActions& shared();

    void submit(Request request);

    // How many runs of a kind wait (not counting the one running).
    std::size_t waitingRuns(Kind kind);

private:
    KVNNetworkActions();

    struct Run {
        std::optional<std::string> target;
        std::vector<Request> requests;  // in arrival order
    };
    struct Lane {
        kvn::dispatch::QueueRef queue;
        std::mutex mutex;
        std::list<Run> waiting;
    };
    static void runNext(Lane& lane);

    std::array<Lane, 3> lanes_;
};

}  // namespace kvn::daemon
