#include "Platform/Dispatch/Dispatch.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvn::dispatch {

// ---------------------------------------------------------------------------------------------
// What the calling thread holds: the queue whose block it runs, and every queue that waits on it
// through sync calls. A sync call onto any of them could never finish.

namespace {

thread_local Queue* tlsCurrent = nullptr;
thread_local std::vector<const Queue*> tlsHeld;

bool threadHolds(const Queue* q)
{
    return std::find(tlsHeld.begin(), tlsHeld.end(), q) != tlsHeld.end();
}

// Marks the calling thread as running `q` (plus the queues of a waiting sync caller) for a scope.
class RunScope {
public:
    RunScope(Queue* q, const std::vector<const Queue*>* inherited = nullptr)
        : savedCurrent_(tlsCurrent), savedSize_(tlsHeld.size())
    {
        tlsCurrent = q;
        tlsHeld.push_back(q);
        if (inherited) tlsHeld.insert(tlsHeld.end(), inherited->begin(), inherited->end());
    }
    ~RunScope()
    {
        tlsHeld.resize(savedSize_);
        tlsCurrent = savedCurrent_;
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    Queue* savedCurrent_;
    std::size_t savedSize_;
};

bool onProcessMainThread()
{
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Virtual time.

struct ManualScheduler::Impl {
    struct Task {
        QueueRef queue;
        Block block;
    };
    mutable std::mutex mutex;
    double now = 1000.0;  // any positive origin; code under test sees only differences
    std::uint64_t sequence = 0;
    std::map<std::pair<double, std::uint64_t>, Task> tasks;

    void enqueue(double due, QueueRef q, Block block)
    {
        std::lock_guard lock(mutex);
        tasks.emplace(std::make_pair(std::max(due, now), sequence++), Task{std::move(q), std::move(block)});
    }
    double currentTime() const
    {
        std::lock_guard lock(mutex);
        return now;
    }
};

unsigned workerThreadCount()
{
    return std::max(4u, std::thread::hardware_concurrency());
}

// ---------------------------------------------------------------------------------------------
// The real runtime: the main thread's io_context, the worker pool, and one thread for timers and
// signals. Created on first use and kept until exit.

namespace {

struct Runtime {
    asio::io_context mainIo;
    asio::executor_work_guard<asio::io_context::executor_type> mainGuard{mainIo.get_executor()};
    asio::thread_pool pool{workerThreadCount()};
    asio::io_context timerIo;
    asio::executor_work_guard<asio::io_context::executor_type> timerGuard{timerIo.get_executor()};
    std::thread timerThread{[this] { timerIo.run(); }};
    std::atomic<ManualScheduler::Impl*> manual{nullptr};
    // When the timer thread is due to wake (armed timers and delayed blocks), so that a timer with
    // leeway can fire together with another.
    std::mutex wakesMutex;
    std::multiset<double> wakes;
    std::mutex wakeupMutex;
    std::function<void()> mainWakeup;
};

Runtime& runtime()
{
    static Runtime* rt = new Runtime;  // never destroyed: threads may still run while the process exits
    return *rt;
}

void wakeMain()
{
    Runtime& rt = runtime();
    std::lock_guard lock(rt.wakeupMutex);
    if (rt.mainWakeup) rt.mainWakeup();
}

ManualScheduler::Impl* manual()
{
    return runtime().manual.load(std::memory_order_acquire);
}

// The instant at which a fire due at `deadline` wakes the timer thread. A fire may move up to its
// leeway later: it joins the first wake already planned within that window, or else takes the
// roundest instant of the window (the multiple of the largest power of two of seconds that has one
// there), where the fires of other timers due about the same time land too. The instant is kept
// until forgetWake.
double planWake(double deadline, double leeway)
{
    Runtime& rt = runtime();
    double at = deadline;
    if (leeway > 0 && deadline > 0) {
        for (double grid = std::exp2(std::floor(std::log2(deadline + leeway))); grid >= leeway / 64; grid /= 2) {
            double point = std::ceil(deadline / grid) * grid;
            if (point <= deadline + leeway) {
                at = point;
                break;
            }
        }
    }
    std::lock_guard lock(rt.wakesMutex);
    auto planned = rt.wakes.lower_bound(deadline);
    if (planned != rt.wakes.end() && *planned <= at) at = *planned;
    rt.wakes.insert(at);
    return at;
}

void forgetWake(double at)
{
    Runtime& rt = runtime();
    std::lock_guard lock(rt.wakesMutex);
    if (auto it = rt.wakes.find(at); it != rt.wakes.end()) rt.wakes.erase(it);
}

std::chrono::steady_clock::time_point steadyTime(double seconds)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queues.

// The thread of a dedicated serial queue. The thread holds it too, and ends once the queue has gone
// and its last block has run.
struct OwnThread {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
};

struct Queue::State {
    mutable std::mutex mutex;
    std::deque<Block> pending;  // serial queues: blocks not yet started
    bool draining = false;      // serial queues: a worker (or a sync caller) owns the queue
    int suspended = 0;          // serial queues: suspends not yet resumed
    std::deque<Block> held;     // serial queues under a manual scheduler: blocks due while suspended
    std::shared_ptr<OwnThread> ownThread;  // dedicated serial queues
    std::unordered_map<const void*, void*> specific;

    ~State()
    {
        if (ownThread) ownThread->guard.reset();
    }
};

struct Internals {
    static constexpr int kBatch = 64;  // blocks a serial queue runs before giving its worker back

    static void scheduleDrain(const QueueRef& q)
    {
        if (const auto& own = q->state_->ownThread) {
            asio::post(own->io, [q] { drain(q); });
        } else {
            asio::post(runtime().pool, [q] { drain(q); });
        }
    }

    static void drain(const QueueRef& q)
    {
        Queue::State& st = *q->state_;
        for (int i = 0; i < kBatch; ++i) {
            Block block;
            {
                std::lock_guard lock(st.mutex);
                if (st.pending.empty() || st.suspended > 0) {
                    st.draining = false;
                    return;
                }
                block = std::move(st.pending.front());
                st.pending.pop_front();
            }
            RunScope scope(q.get());
            block();
        }
        scheduleDrain(q);
    }

    static void realAsync(Queue& q, Block block)
    {
        switch (q.kind()) {
        case Queue::Kind::Main:
            asio::post(runtime().mainIo, [qr = q.shared_from_this(), block = std::move(block)] {
                RunScope scope(qr.get());
                block();
            });
            wakeMain();
            break;
        case Queue::Kind::Concurrent:
            asio::post(runtime().pool, [qr = q.shared_from_this(), block = std::move(block)] {
                RunScope scope(qr.get());
                block();
            });
            break;
        case Queue::Kind::Serial: {
            bool start = false;
            {
                std::lock_guard lock(q.state_->mutex);
                q.state_->pending.push_back(std::move(block));
                start = q.state_->suspended == 0 && !std::exchange(q.state_->draining, true);
            }
            if (start) scheduleDrain(q.shared_from_this());
            break;
        }
        }
    }

    // Runs `block` on `q` from another thread and waits for it; the block sees the caller's held
    // queues as its own, so that a sync call back onto any of them is refused instead of hanging.
    static void postAndWait(Queue& q, const Block& block)
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::vector<const Queue*> inherited = tlsHeld;
        Block wrapper = [&] {
            {
                RunScope scope(&q, &inherited);
                block();
            }
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        };
        if (q.kind() == Queue::Kind::Main) {
            asio::post(runtime().mainIo, wrapper);
            wakeMain();
        } else {
            realAsync(q, wrapper);
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }

    static Block heldWhileSuspended(Queue& q, Block block);
    static void setOwnThread(Queue& q, std::shared_ptr<OwnThread> own) { q.state_->ownThread = std::move(own); }

    static bool realSync(Queue& q, const Block& block)
    {
        switch (q.kind()) {
        case Queue::Kind::Concurrent: {
            RunScope scope(&q);
            block();
            return true;
        }
        case Queue::Kind::Main:
            if (onProcessMainThread()) {
                // The main thread is not serving a block right now (it would hold the queue), so
                // nothing else can run on the main queue meanwhile.
                RunScope scope(&q);
                block();
            } else {
                postAndWait(q, block);
            }
            return true;
        case Queue::Kind::Serial: {
            Queue::State& st = *q.state_;
            std::unique_lock lock(st.mutex);
            if (!st.draining && st.pending.empty() && st.suspended == 0) {
                // Idle: take the queue and run the block on this thread.
                st.draining = true;
                lock.unlock();
                {
                    RunScope scope(&q);
                    block();
                }
                lock.lock();
                if (st.pending.empty()) {
                    st.draining = false;
                } else {
                    lock.unlock();
                    scheduleDrain(q.shared_from_this());
                }
                return true;
            }
            lock.unlock();
            postAndWait(q, block);
            return true;
        }
        }
        return false;
    }
};

Queue::Queue(std::string label, Kind kind) : label_(std::move(label)), kind_(kind), state_(std::make_unique<State>())
{
}

Queue::~Queue() = default;

// Under a manual scheduler a serial queue's block that comes due while the queue is suspended waits
// with the others held so, and they are due again, in order, when the queue is resumed.
Block Internals::heldWhileSuspended(Queue& q, Block block)
{
    if (q.kind() != Queue::Kind::Serial) return block;
    return [weak = std::weak_ptr<Queue>(q.shared_from_this()), block = std::move(block)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->state_->mutex);
            if (self->state_->suspended > 0) {
                self->state_->held.push_back(std::move(block));
                return;
            }
        }
        block();
    };
}

void Queue::async(Block block)
{
    if (auto* m = manual()) {
        m->enqueue(m->currentTime(), shared_from_this(), Internals::heldWhileSuspended(*this, std::move(block)));
        return;
    }
    Internals::realAsync(*this, std::move(block));
}

void Queue::after(double seconds, Block block)
{
    if (!(seconds > 0)) seconds = 0;
    if (auto* m = manual()) {
        m->enqueue(m->currentTime() + seconds, shared_from_this(), Internals::heldWhileSuspended(*this, std::move(block)));
        return;
    }
    double at = planWake(monotonicNow() + seconds, 0);
    auto timer = std::make_shared<asio::steady_timer>(runtime().timerIo, steadyTime(at));
    timer->async_wait([timer, at, q = shared_from_this(), block = std::move(block)](const std::error_code& ec) mutable {
        forgetWake(at);
        if (!ec) q->async(std::move(block));
    });
}

bool Queue::sync(const Block& block)
{
    if (kind_ != Kind::Concurrent && threadHolds(this)) return false;
    if (manual()) {
        RunScope scope(this);
        block();
        return true;
    }
    return Internals::realSync(*this, block);
}

bool Queue::isCurrent() const
{
    return threadHolds(this);
}

void Queue::suspend()
{
    if (kind_ != Kind::Serial) return;
    std::lock_guard lock(state_->mutex);
    ++state_->suspended;
}

void Queue::resume()
{
    if (kind_ != Kind::Serial) return;
    std::deque<Block> held;
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->suspended == 0 || --state_->suspended > 0) return;
        held.swap(state_->held);
        start = !state_->pending.empty() && !std::exchange(state_->draining, true);
    }
    if (auto* m = manual()) {
        for (Block& block : held) m->enqueue(m->currentTime(), shared_from_this(), Internals::heldWhileSuspended(*this, std::move(block)));
    }
    if (start) Internals::scheduleDrain(shared_from_this());
}

void Queue::setSpecific(const void* key, void* value)
{
    std::lock_guard lock(state_->mutex);
    if (value) {
        state_->specific[key] = value;
    } else {
        state_->specific.erase(key);
    }
}

void* Queue::getSpecific(const void* key) const
{
    std::lock_guard lock(state_->mutex);
    auto it = state_->specific.find(key);
    return it == state_->specific.end() ? nullptr : it->second;
}

namespace {
struct NamedQueue : Queue {
    NamedQueue(std::string label, Kind kind) : Queue(std::move(label), kind) {}
};
}  // namespace

QueueRef mainQueue()
{
    static QueueRef q = std::make_shared<NamedQueue>("com.apple.main-thread", Queue::Kind::Main);
    return q;
}

QueueRef globalQueue()
{
    static QueueRef q = std::make_shared<NamedQueue>("com.apple.root.default-qos", Queue::Kind::Concurrent);
    return q;
}

QueueRef makeSerialQueue(std::string label)
{
    return std::make_shared<NamedQueue>(std::move(label), Queue::Kind::Serial);
}

QueueRef makeDedicatedSerialQueue(std::string label)
{
    auto q = std::make_shared<NamedQueue>(std::move(label), Queue::Kind::Serial);
    auto own = std::make_shared<OwnThread>();
    std::thread([own] { own->io.run(); }).detach();
    Internals::setOwnThread(*q, std::move(own));
    return q;
}

void* getSpecific(const void* key)
{
    return tlsCurrent ? tlsCurrent->getSpecific(key) : nullptr;
}

Queue* currentQueue()
{
    return tlsCurrent;
}

double monotonicNow()
{
    if (auto* m = manual()) return m->currentTime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Timers.

struct Timer::Core : std::enable_shared_from_this<Timer::Core> {
    QueueRef queue;
    double interval = 0;
    double leeway = 0;
    Block handler;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> firePending{false};  // a fire is queued and has not run yet
    std::mutex mutex;
    std::unique_ptr<asio::steady_timer> realTimer;

    void arm(double deadline)
    {
        if (cancelled) return;
        std::weak_ptr<Core> weak = shared_from_this();
        if (auto* m = manual()) {
            m->enqueue(deadline, queue, [weak, deadline] {
                auto self = weak.lock();
                if (!self || self->cancelled) return;
                self->arm(deadline + self->interval);
                self->handler();
            });
            return;
        }
        std::lock_guard lock(mutex);
        if (!realTimer) realTimer = std::make_unique<asio::steady_timer>(runtime().timerIo);
        // The schedule follows the deadlines; only the wake-up moves within the leeway.
        double at = planWake(deadline, leeway);
        realTimer->expires_at(steadyTime(at));
        realTimer->async_wait([weak, deadline, at](const std::error_code& ec) {
            forgetWake(at);
            auto self = weak.lock();
            if (ec || !self || self->cancelled) return;
            // A fire still waiting for its queue absorbs this one, as the platform coalesces fires.
            if (!self->firePending.exchange(true)) {
                self->queue->async([weak] {
                    auto inner = weak.lock();
                    if (!inner) return;
                    inner->firePending = false;
                    if (!inner->cancelled) inner->handler();
                });
            }
            double next = deadline + self->interval;
            double now = monotonicNow();
            if (next < now) next = now + self->interval;
            self->arm(next);
        });
    }

    void cancel()
    {
        cancelled = true;
        std::lock_guard lock(mutex);
        if (realTimer) {
            // The timer thread owns the asio timer's handlers; cancel there to avoid racing it.
            asio::post(runtime().timerIo, [t = std::shared_ptr<asio::steady_timer>(std::move(realTimer))] { t->cancel(); });
        }
    }
};

std::shared_ptr<Timer> Timer::create(QueueRef queue, double start, double interval, double leeway, Block handler)
{
    if (!queue || !handler || !(interval > 0)) return nullptr;
    auto core = std::make_shared<Core>();
    core->queue = std::move(queue);
    core->interval = interval;
    core->leeway = std::isfinite(leeway) && leeway > 0 ? std::min(leeway, interval) : 0;
    core->handler = std::move(handler);
    core->arm(monotonicNow() + std::max(0.0, start));
    return std::shared_ptr<Timer>(new Timer(std::move(core)));
}

Timer::~Timer()
{
    cancel();
}

void Timer::cancel()
{
    if (core_) core_->cancel();
}

bool Timer::isCancelled() const
{
    return !core_ || core_->cancelled;
}

// ---------------------------------------------------------------------------------------------
// Signal sources.

struct SignalSource::Impl {
    int signo = 0;
    QueueRef queue;
    Block handler;
    std::shared_ptr<asio::signal_set> set;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    static void wait(std::shared_ptr<asio::signal_set> set, QueueRef queue, std::shared_ptr<Block> handler,
        std::shared_ptr<std::atomic<bool>> cancelled)
    {
        set->async_wait([set, queue, handler, cancelled](const std::error_code& ec, int) {
            if (ec || *cancelled) return;
            queue->async([handler, cancelled] {
                if (!*cancelled) (*handler)();
            });
            wait(set, queue, handler, cancelled);
        });
    }
};

std::shared_ptr<SignalSource> SignalSource::create(int signo, QueueRef queue, Block handler)
{
    if (!queue || !handler) return nullptr;
    auto source = std::shared_ptr<SignalSource>(new SignalSource);
    source->impl_ = std::make_unique<Impl>();
    auto& impl = *source->impl_;
    impl.signo = signo;
    impl.queue = queue;
    impl.set = std::make_shared<asio::signal_set>(runtime().timerIo);
    std::error_code ec;
    impl.set->add(signo, ec);
    if (ec) return nullptr;
    Impl::wait(impl.set, queue, std::make_shared<Block>(std::move(handler)), impl.cancelled);
    return source;
}

SignalSource::~SignalSource()
{
    cancel();
}

void SignalSource::cancel()
{
    if (!impl_ || *impl_->cancelled) return;
    *impl_->cancelled = true;
    int signo = impl_->signo;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    asio::post(runtime().timerIo, [set = impl_->set, signo, &m, &cv, &done] {
        std::error_code ec;
        set->clear(ec);
        set->cancel(ec);
        std::signal(signo, SIG_IGN);
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
}

// ---------------------------------------------------------------------------------------------
// The main thread.

void runMain()
{
    auto& io = runtime().mainIo;
    io.restart();
    io.run();
}

bool runMainUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    auto& io = runtime().mainIo;
    auto deadline = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return done();
        if (io.stopped()) io.restart();
        io.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20)));
    }
    return true;
}

void runMainFor(double seconds)
{
    runMainUntil([] { return false; }, seconds);
}

void stopMain()
{
    runtime().mainIo.stop();
}

void setMainQueueWakeup(std::function<void()> wakeup)
{
    Runtime& rt = runtime();
    std::lock_guard lock(rt.wakeupMutex);
    rt.mainWakeup = std::move(wakeup);
}

std::size_t drainMain()
{
    auto& io = runtime().mainIo;
    if (io.stopped()) io.restart();
    return io.poll();
}

// ---------------------------------------------------------------------------------------------
// Manual scheduler.

ManualScheduler::ManualScheduler() : impl_(std::make_unique<Impl>())
{
    runtime().manual.store(impl_.get(), std::memory_order_release);
}

ManualScheduler::~ManualScheduler()
{
    runtime().manual.store(nullptr, std::memory_order_release);
    std::lock_guard lock(impl_->mutex);
    impl_->tasks.clear();
}

double ManualScheduler::now() const
{
    return impl_->currentTime();
}

void ManualScheduler::advance(double seconds)
{
    double target = impl_->currentTime() + std::max(0.0, seconds);
    for (;;) {
        Impl::Task task;
        {
            std::lock_guard lock(impl_->mutex);
            auto it = impl_->tasks.begin();
            if (it == impl_->tasks.end() || it->first.first > target) break;
            impl_->now = std::max(impl_->now, it->first.first);
            task = std::move(it->second);
            impl_->tasks.erase(it);
        }
        RunScope scope(task.queue.get());
        task.block();
    }
    std::lock_guard lock(impl_->mutex);
    impl_->now = std::max(impl_->now, target);
}

std::size_t ManualScheduler::pendingCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->tasks.size();
}

}  // namespace kvn::dispatch
