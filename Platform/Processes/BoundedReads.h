// Reads of other processes that may wait on those processes, run on reader threads with a bound.
//
// Reading a process's /proc files (stat, io, the exe link and others) takes locks of that process.
// A process inside exec holds its exec lock for as long as the exec takes, and an exec that closes a
// file of a FUSE or NFS server that no longer answers takes as long as that server keeps it. The
// caller of BoundedReads never reads such a file itself: it hands a batch of reads to a reader
// thread and waits. When one read makes no progress for the bound, its reader is left behind (it
// keeps what it reads alive, and ends when the read returns), the item is reported as left behind,
// and the rest of the batch goes on in another reader. At most `maxLeftBehind` readers wait at
// once; past that, what the batch has not reached is not read.
//
// A steady batch costs one hand-over to the reader thread and one back, and allocates nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvn {

// The reads of one batch. The batch lives as long as a reader left behind on one of its items.
class ReadBatch {
public:
    virtual ~ReadBatch() = default;
    // Reads item `index`, on a reader thread. Touches nothing but the item and what the batch owns.
    virtual void read(std::size_t index) = 0;
    // The read of item `index` is left behind (on the waiting thread, before `returned`).
    virtual void leftBehind(std::size_t index) { (void)index; }
    // A read that was left behind has returned (on its reader thread).
    virtual void returned(std::size_t index) { (void)index; }
};

class BoundedReads {
public:
    enum class Outcome : std::uint8_t {
        Pending,
        Read,        // read in time
        LeftBehind,  // its read made no progress for the bound, and may still be waiting
        NotRead,     // not reached: no reader could be had
    };

    BoundedReads(std::chrono::milliseconds bound, std::size_t maxLeftBehind);
    ~BoundedReads();
    BoundedReads(const BoundedReads&) = delete;
    BoundedReads& operator=(const BoundedReads&) = delete;

    // Reads items 0 to `count` - 1 of `batch`, in order, and answers when each has an outcome in
    // `outcomes` (resized to `count`). Callers take turns.
    void run(const std::shared_ptr<ReadBatch>& batch, std::size_t count, std::vector<Outcome>& outcomes);

    // Readers left behind whose reads have not returned yet.
    std::size_t leftBehind() const;

    std::chrono::milliseconds bound() const { return bound_; }

    // What the readers share with the caller.
    struct Reader;
    struct Shared;

private:
    bool startReader(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds bound_;
    const std::size_t maxLeftBehind_;
    std::shared_ptr<Shared> shared_;
    std::thread active_;  // the reader that takes new batches
    std::mutex turn_;
};

}  // namespace kvn
