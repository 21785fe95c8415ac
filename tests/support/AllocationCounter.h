// Counts the heap allocations that the calling thread makes while a counter is alive, so that a
// test can show that a path allocates nothing. The global operator new that does the counting lives
// in tests/unit/Collectors/AllocationCounter.cpp.
#pragma once

#include <cstddef>

namespace kvn::test {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::size_t count() const;
};

}  // namespace kvn::test
