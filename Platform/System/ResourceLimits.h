// Limits of the running process that a long-lived service sets for itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvn {

// Raises the soft limit of open descriptors to the hard one (a process pass alone holds three per
// process); answers the soft limit in force afterwards.
std::uint64_t raiseDescriptorLimit();

// Bounds the allocator to `arenas` arenas: threads beyond that many share one.
void boundAllocatorArenas(int arenas);

// Hands the memory that the allocator holds free, in every thread's arena, back to the system about
// a second from now; calls in the meantime share that one release. For after work that allocated
// much and has let it go.
void releaseFreeMemorySoon();

// Hands the allocator's free memory back to the system now when this process's resident memory has
// grown by more than `bytes` since the last such release (or since it was last found lower); answers
// whether it did. For right after a burst of short-lived allocations, whose memory would otherwise
// stay with the process until the next release. Free memory that is no longer resident (given back
// before, or never touched) does not count: a heap left fragmented by a busy spell is not walked
// and given back again and again while nothing new is resident.
bool releaseFreeMemoryIfGrown(std::size_t bytes);

}  // namespace kvn
