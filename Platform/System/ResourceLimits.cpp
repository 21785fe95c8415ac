#include "Platform/System/ResourceLimits.h"

#include "Platform/Dispatch/Dispatch.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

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

namespace {

// This process's resident bytes (/proc/self/statm); 0 when they cannot be read.
std::size_t residentBytes()
{
    static const long pageSize = ::sysconf(_SC_PAGESIZE);
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long pages = 0, resident = 0;
    if (std::sscanf(text, "%lu %lu", &pages, &resident) != 2) return 0;
    return resident * static_cast<std::size_t>(pageSize);
}

}  // namespace

bool releaseFreeMemoryIfGrown(std::size_t bytes)
{
    // What the last release left resident: memory in use and what the allocator could not give back.
    static std::atomic<std::size_t> residentAfterRelease{0};
    const std::size_t resident = residentBytes();
    if (resident == 0) return false;
    const std::size_t floor = residentAfterRelease.load();
    if (resident < floor) {
        residentAfterRelease.store(resident);
        return false;
    }
    if (resident - floor <= bytes) return false;
    ::malloc_trim(0);
    residentAfterRelease.store(residentBytes());
    return true;
}

}  // namespace kvn
