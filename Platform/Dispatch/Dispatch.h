// Queues, timers and signal sources: the dispatch facility the daemon is written against.
//
// The main queue is served by the main thread (runMain). Serial queues and the global concurrent
// queue share one pool of worker threads. Every operation also runs under a manual scheduler with
// virtual time (ManualScheduler), so that code with 2-second, 30-second and 10-minute schedules is
// tested without waiting: while one is installed, every queue's work runs on the thread that
// advances it, in due-time order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kvn::dispatch {

using Block = std::function<void()>;

class Queue : public std::enable_shared_from_this<Queue> {
public:
    enum class Kind { Main, Serial, Concurrent };

    virtual ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }

    // Runs the block on this queue, after every block submitted to it before.
    void async(Block block);
    // Runs the block on this queue once `seconds` have passed.
    void after(double seconds, Block block);
    // Runs the block on this queue and waits for it. A call onto a serial or main queue that the
    // calling thread already holds (directly, or through sync calls that led here from it) would
    // never finish: it is refused, the block does not run, and the answer is false.
    [[nodiscard]] bool sync(const Block& block);
    // True while the calling thread runs a block of this queue, or waits in a sync call made from one.
    bool isCurrent() const;

    // Serial queues: while suspended (as many resumes as suspends), blocks wait and none starts; the
    // block running when the queue is suspended finishes. Other queues ignore both.
    void suspend();
    void resume();

    // Queue-specific data: a value stored under a key on this queue.
    void setSpecific(const void* key, void* value);
    void* getSpecific(const void* key) const;

protected:
    Queue(std::string label, Kind kind);

private:
    friend struct Internals;
    std::string label_;
    Kind kind_;
    struct State;
    std::unique_ptr<State> state_;
};

using QueueRef = std::shared_ptr<Queue>;

// The queue served by the main thread.
QueueRef mainQueue();
// The global concurrent queue (the worker pool itself).
QueueRef globalQueue();
// A new serial queue: its blocks run one at a time, in submission order, on the worker pool.
QueueRef makeSerialQueue(std::string label);
// A serial queue whose blocks run on a thread of its own, for work that blocks (a file sync, a call
// that waits on a bus): while it waits, it holds none of the worker threads that other queues need.
QueueRef makeDedicatedSerialQueue(std::string label);

// The value stored under `key` on the queue that the calling thread currently runs, or nullptr.
void* getSpecific(const void* key);
// The queue whose block the calling thread is running, or nullptr.
Queue* currentQueue();

// Once-only initialisation.
using OnceFlag = std::once_flag;
template <typename F>
void once(OnceFlag& flag, F&& fn)
{
    std::call_once(flag, std::forward<F>(fn));
}

// Monotonic time in seconds (virtual while a manual scheduler is installed).
double monotonicNow();

// How many threads run the global queues' blocks.
unsigned workerThreadCount();

// A repeating timer: first fire `start` seconds from now, then every `interval` seconds, each fire
// possibly up to `leeway` late, so that timers due about the same time wake the process once. Cancelling stops it before its next fire; a fire already queued
// when the cancel happens does not run. Releasing the last reference cancels it.
class Timer {
public:
    static std::shared_ptr<Timer> create(QueueRef queue, double start, double interval, double leeway,
        Block handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    bool isCancelled() const;

    struct Core;

private:
    explicit Timer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};
using TimerRef = std::shared_ptr<Timer>;

// A signal source: once created, the signal no longer has its default action and each delivery
// runs the handler on the queue. Releasing the source leaves the signal ignored.
class SignalSource {
public:
    static std::shared_ptr<SignalSource> create(int signo, QueueRef queue, Block handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;
    void cancel();

private:
    SignalSource() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
using SignalSourceRef = std::shared_ptr<SignalSource>;

// Serves the main queue on the calling thread until stopMain() is called (never, in the daemon).
void runMain();
// Serves the main queue until `done` answers true or `timeoutSeconds` pass; answers done().
bool runMainUntil(const std::function<bool()>& done, double timeoutSeconds);
// Serves the main queue for the given time.
void runMainFor(double seconds);
void stopMain();
// Serving the main queue from another event loop (a GUI toolkit's): `wakeup` is called, from any
// thread, after each block submitted to the main queue, and the loop then calls drainMain() on the
// main thread. An empty function stops the calls.
void setMainQueueWakeup(std::function<void()> wakeup);
// Runs the main-queue blocks that are ready now, without waiting; answers how many ran.
std::size_t drainMain();

// Virtual time for tests. While installed, every queue's blocks, delayed blocks and timers run only
// when the test advances the scheduler, on the test's thread, in due-time order (ties in submission
// order). Install it before creating the objects under test; uninstalling drops pending work.
class ManualScheduler {
public:
    ManualScheduler();
    ~ManualScheduler();
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    double now() const;
    // Runs everything due within the next `seconds`, moving virtual time forward as it goes.
    void advance(double seconds);
    // Runs everything due now, including what that work submits for now.
    void runPending() { advance(0); }
    std::size_t pendingCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvn::dispatch
