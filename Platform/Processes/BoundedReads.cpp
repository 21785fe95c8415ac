#include "Platform/Processes/BoundedReads.h"

#include <pthread.h>

#include <system_error>

namespace kvn {

namespace {
constexpr std::size_t kNoItem = static_cast<std::size_t>(-1);
}

struct BoundedReads::Reader {
    std::size_t item = kNoItem;        // the item being read
    bool leftBehind = false;
    std::shared_ptr<ReadBatch> keep;   // the batch of a reader left behind, kept until its read returns
};

struct BoundedReads::Shared {
    std::mutex mutex;
    std::condition_variable work;  // a batch has items to read, or the readers are to stop
    std::condition_variable done;  // every item of the batch has an outcome
    ReadBatch* batch = nullptr;
    std::vector<Outcome>* outcomes = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;      // the first item no reader has taken
    std::size_t resolved = 0;  // items with an outcome
    std::uint64_t progress = 0;  // reads finished, ever
    std::size_t leftBehind = 0;
    Reader* active = nullptr;
    bool stopping = false;
};

namespace {

void readerLoop(std::shared_ptr<BoundedReads::Shared> shared, std::unique_ptr<BoundedReads::Reader> me)
{
    pthread_setname_np(pthread_self(), "korvane-procread");
    BoundedReads::Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&] { return s.stopping || (s.batch && s.next < s.count); });
        if (s.stopping) return;
        ReadBatch* batch = s.batch;
        const std::size_t item = s.next++;
        me->item = item;
        lock.unlock();
        batch->read(item);
        lock.lock();
        if (me->leftBehind) {
            // The caller has gone on without this read; the batch is ours alone to let go.
            std::shared_ptr<ReadBatch> keep = std::move(me->keep);
            --s.leftBehind;
            lock.unlock();
            keep->returned(item);
            return;
        }
        me->item = kNoItem;
        (*s.outcomes)[item] = BoundedReads::Outcome::Read;
        ++s.progress;
        if (++s.resolved == s.count) s.done.notify_one();
    }
}

}  // namespace

BoundedReads::BoundedReads(std::chrono::milliseconds bound, std::size_t maxLeftBehind)
    : bound_(bound), maxLeftBehind_(maxLeftBehind), shared_(std::make_shared<Shared>())
{
}

BoundedReads::~BoundedReads()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->work.notify_all();
    if (active_.joinable()) active_.join();
}

std::size_t BoundedReads::leftBehind() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->leftBehind;
}

bool BoundedReads::startReader(std::unique_lock<std::mutex>&)
{
    Shared& s = *shared_;
    if (s.active) return true;
    if (s.leftBehind >= maxLeftBehind_) return false;
    auto reader = std::make_unique<Reader>();
    Reader* raw = reader.get();
    try {
        active_ = std::thread(readerLoop, shared_, std::move(reader));
    } catch (const std::system_error&) {
        return false;
    }
    s.active = raw;
    return true;
}

void BoundedReads::run(const std::shared_ptr<ReadBatch>& batch, std::size_t count, std::vector<Outcome>& outcomes)
{
    std::lock_guard turn(turn_);
    outcomes.assign(count, Outcome::Pending);
    if (count == 0) return;
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.batch = batch.get();
    s.outcomes = &outcomes;
    s.count = count;
    s.next = 0;
    s.resolved = 0;
    auto notReached = [&] {
        for (std::size_t i = s.next; i < count; ++i) outcomes[i] = Outcome::NotRead;
        s.resolved += count - s.next;
        s.next = count;
    };
    if (startReader(lock)) {
        s.work.notify_one();
    } else {
        notReached();
    }
    // The readers are looked at a few times a bound (a batch that ends sooner is never looked at): a
    // read is left behind once no read has finished for a whole bound.
    const auto look = bound_ / 4 > std::chrono::milliseconds(0) ? bound_ / 4 : bound_;
    std::uint64_t seen = s.progress;
    auto lastProgress = std::chrono::steady_clock::now();
    while (s.resolved < count) {
        if (s.done.wait_for(lock, look, [&] { return s.resolved == count; })) break;
        const auto now = std::chrono::steady_clock::now();
        if (s.progress != seen) {
            seen = s.progress;
            lastProgress = now;
            continue;
        }
        if (now - lastProgress < bound_) continue;
        // No read finished for a whole bound: the active reader waits on its item. It is left behind
        // with the batch, and another reader takes the rest.
        Reader* stuck = s.active;
        if (!stuck || stuck->item == kNoItem) continue;  // not yet running: nothing waits on a process
        lastProgress = now;
        outcomes[stuck->item] = Outcome::LeftBehind;
        batch->leftBehind(stuck->item);
        ++s.resolved;
        stuck->leftBehind = true;
        stuck->keep = batch;
        ++s.leftBehind;
        s.active = nullptr;
        active_.detach();
        if (s.next < count) {
            if (startReader(lock)) {
                s.work.notify_one();
            } else {
                notReached();
            }
        }
    }
    s.batch = nullptr;
    s.outcomes = nullptr;
    s.count = 0;
    s.next = 0;
}

}  // namespace kvn
