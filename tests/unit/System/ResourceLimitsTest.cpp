#include "Platform/System/ResourceLimits.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

long residentKiB()
{
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : -1;
}

}  // namespace

// A burst of small short-lived blocks (a pass's lists) freed around blocks that stay (what the pass
// keeps): the allocator cannot shrink its heap past a kept block, so the memory between them stays
// resident until it is handed back explicitly.
TEST(ResourceLimitsTest, FreedBurstAroundLiveBlocksIsHandedBack)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
    constexpr std::size_t kBlocks = 1 << 18;  // 64 MiB of 256-byte blocks
    constexpr std::size_t kKeepEvery = 128;   // one kept block in every 32 KiB
    std::vector<std::unique_ptr<char[]>> burst;
    burst.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        burst.emplace_back(new char[256]);
        std::memset(burst.back().get(), static_cast<int>(i), 256);
    }
    const long loaded = residentKiB();
    std::vector<std::unique_ptr<char[]>> kept;
    for (std::size_t i = 0; i < kBlocks; i += kKeepEvery) kept.push_back(std::move(burst[i]));
    burst.clear();
    burst.shrink_to_fit();
    const long freed = residentKiB();
    // Far more than 1 MiB is free now, so it goes back; nothing is left over for a second call.
    EXPECT_TRUE(kvn::releaseFreeMemoryAbove(1u << 20));
    const long released = residentKiB();
    EXPECT_FALSE(kvn::releaseFreeMemoryAbove(std::size_t{1} << 40));
    EXPECT_GT(freed - released, 48 * 1024) << "resident " << loaded << " -> " << freed << " -> " << released << " KiB";
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i][255], static_cast<char>(i * kKeepEvery));
}
