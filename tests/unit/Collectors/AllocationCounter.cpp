/*
 * Replaces the global new and delete operators so that every allocation made on a thread while an
 * AllocationCounter exists on that thread is counted. The flag and the tally are thread_local, so
 * other threads' allocations never change the count. The constructor resets the tally and turns
 * counting on, the destructor turns it off, and count() reads the tally in between.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size)
{
    if (counting) ++allocations;
    // malloc(0) may return null, which would wrongly throw bad_alloc for a zero-byte request, so
    // one byte is asked for instead.
    if (size == 0) size = 1;
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace kvn::test {

AllocationCounter::AllocationCounter()
{
    // Resetting here means count() reports only allocations since this counter was made.
    allocations = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter()
{
    counting = false;
}

std::size_t AllocationCounter::count() const
{
    return allocations;
}

}  // namespace kvn::test

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (counting) ++allocations;
    return std::malloc(size ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (counting) ++allocations;
    return std::malloc(size ? size : 1);
}

// Every replaced new takes its memory from malloc, so each delete form gives it back with free.
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
