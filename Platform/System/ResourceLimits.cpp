#include "Platform/System/ResourceLimits.h"

#include "Platform/Dispatch/Dispatch.h"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>

namespace kvn {

std::uint64_t raiseDescriptorLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

void boundAllocatorArenas(int arenas)
{
    ::mallopt(M_ARENA_MAX, arenas);
}

void releaseFreeMemorySoon()
{
    static std::atomic<bool> scheduled{false};
    if (scheduled.exchange(true)) return;
    dispatch::globalQueue()->after(1.0, [] {
        // Cleared first: memory let go while the release runs schedules the next one.
        scheduled.store(false);
        ::malloc_trim(0);
    });
}

bool releaseFreeMemoryAbove(std::size_t bytes)
{
    // Free bytes in every arena's chunks, the top ones included; the allocator already gives back
    // the blocks it mapped on their own.
    if (::mallinfo2().fordblks <= bytes) return false;
    ::malloc_trim(0);
    return true;
}

}  // namespace kvn
