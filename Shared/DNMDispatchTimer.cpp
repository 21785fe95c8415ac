/*
 * Wraps one repeating timer on the main queue and adds helpers that run a block at once or later
 * on the caller's queue. Starting the timer again cancels the one it had before replacing it, so
 * each object has at most one timer firing.
 */
#include "Shared/DNMDispatchTimer.h"

namespace kvn {

namespace {
constexpr double kTimerLeeway = 0.2;
}

kvn::dispatch::TimerRef CreateDispatchTimer(const kvn::dispatch::QueueRef& queue, std::function<void()> block, double interval)
{
    return kvn::dispatch::Timer::create(queue, interval, interval, kTimerLeeway, std::move(block));
}

void DNMDispatchTimer::startTimerWithInterval(double interval, std::function<void()> block)
{
    // The old timer is cancelled explicitly, so none of its fires still waiting on the queue run
    // after the replacement starts.
    if (_timer) _timer->cancel();
    _timer = CreateDispatchTimer(kvn::dispatch::mainQueue(), std::move(block), interval);
}

void DNMDispatchTimer::cancelTimer()
{
    if (!_timer) return;
    _timer->cancel();
    _timer.reset();
}

void performBlock(const std::function<void()>& block)
{
    if (block) block();
}

void performBlockAfterDelay(std::function<void()> block, double delay)
{
    // An empty block schedules nothing.
    if (!block) return;
    kvn::dispatch::Queue* current = kvn::dispatch::currentQueue();
    kvn::dispatch::QueueRef queue = current ? current->shared_from_this() : kvn::dispatch::mainQueue();
    queue->after(delay, std::move(block));
}

}  // namespace kvn
