/*
 * Runs network actions on three dedicated serial queues, one per Kind, so two actions of the same
 * kind never overlap. submit joins a request to a waiting run with the same target when there is
 * one. Otherwise it appends a new run and queues one runNext block for it. runNext takes the
 * oldest run, does the work of at most one of its requests, and calls done for every request in
 * it.
 */
#include "Targets/Daemon/KVNNetworkActions.h"

#include <algorithm>

namespace kvn::daemon {

KVNNetworkActions& KVNNetworkActions::shared()
{
    static KVNNetworkActions* actions = new KVNNetworkActions;  // kept until exit
    return *actions;
}

KVNNetworkActions::KVNNetworkActions()
{
    lanes_[static_cast<std::size_t>(Kind::ConfigurationRefresh)].queue =
        kvn::dispatch::makeDedicatedSerialQueue("com.dunmere.korvane.network-refresh");
    lanes_[static_cast<std::size_t>(Kind::NetworkSet)].queue =
        kvn::dispatch::makeDedicatedSerialQueue("com.dunmere.korvane.network-set");
    lanes_[static_cast<std::size_t>(Kind::WiFiPower)].queue =
        kvn::dispatch::makeDedicatedSerialQueue("com.dunmere.korvane.wifi-power");
}

void KVNNetworkActions::submit(Request request)
{
    Lane& lane = lanes_[static_cast<std::size_t>(request.kind)];
    {
        std::lock_guard lock(lane.mutex);
        // A request without a target never joins another; it always gets a run of its own.
        if (request.target) {
            auto joined = std::find_if(lane.waiting.begin(), lane.waiting.end(),
                [&](const Run& run) { return run.target == request.target; });
            if (joined != lane.waiting.end()) {
                joined->requests.push_back(std::move(request));
                // Joining queues no block, which keeps exactly one runNext block per waiting run.
                return;
            }
        }
        Run run;
        run.target = request.target;
        run.requests.push_back(std::move(request));
        lane.waiting.push_back(std::move(run));
    }
    // Captures the lane by reference, which relies on the shared instance never being destroyed.
    lane.queue->async([&lane] { runNext(lane); });
}

std::size_t KVNNetworkActions::waitingRuns(Kind kind)
{
    Lane& lane = lanes_[static_cast<std::size_t>(kind)];
    std::lock_guard lock(lane.mutex);
    return lane.waiting.size();
}

void KVNNetworkActions::runNext(Lane& lane)
{
    Run run;
    {
        std::lock_guard lock(lane.mutex);
        if (lane.waiting.empty()) return;
        run = std::move(lane.waiting.front());
        lane.waiting.pop_front();
    }
    // The latest request whose client is still there decides what runs; a run of clients that have
    // all gone does not run.
    auto chosen = std::find_if(run.requests.rbegin(), run.requests.rend(),
        [](const Request& r) { return !r.wanted || r.wanted(); });
    // Example: in a run of requests A, B and C, where C's client has gone and B's wanted returns
    // true, only B's work runs.
    if (chosen != run.requests.rend() && chosen->work) chosen->work();
    // done is called for every request in the run, whether or not its work ran.
    for (Request& request : run.requests) {
        if (request.done) request.done();
    }
}

}  // namespace kvn::daemon
