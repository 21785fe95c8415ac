// The repeating timer that drives the daemon's process pass, and small helpers for running blocks.
#pragma once

#include "Platform/Dispatch/Dispatch.h"

#include <functional>
#include <memory>

namespace kvn {

// A timer on `queue` that fires first one interval from now and then every interval, with a leeway
// of 0.2 s. Answers nullptr, scheduling nothing, when the timer cannot be created.
kvn::dispatch::TimerRef CreateDispatchTimer(const kvn::dispatch::QueueRef& queue, std::function<void()> block, double interval);

class DNMDispatchTimer {
public:
    DNMDispatchTimer() = default;
    ~DNMDispatchTimer() = default;  // releasing the timer stops it
    DNMDispatchTimer(const DNMDispatchTimer&) = delete;
    DNMDispatchTimer& operator=(const DNMDispatchTimer&) = delete;

    // Starts a timer on the main queue that runs `block` every `interval` seconds, the first time one
    // interval from now. A timer already running is replaced.
    void startTimerWithInterval(double interval, std::function<void()> block);
    // Stops the timer, if one runs; a fire already queued does not run.
    void cancelTimer();
    bool isRunning() const { return _timer != nullptr; }

private:
    kvn::dispatch::TimerRef _timer;
};

// Runs the block at once on the calling thread.
void performBlock(const std::function<void()>& block);
// Runs the block after the delay on the queue the caller is running on (the main queue when the
// caller runs outside any queue).
void performBlockAfterDelay(std::function<void()> block, double delay);

}  // namespace kvn
