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
// resident until it is handed back explicitly. Once handed back, that free memory is no longer
// resident: it is not given back again until a later burst has made it resident anew (an idle
// daemon after a busy spell would otherwise walk its whole heap after every pass).
TEST(ResourceLimitsTest, FreedBurstAroundLiveBlocksIsHandedBackOnceEachTimeItIsResident)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#endif
    constexpr std::size_t kBlocks = 1 << 18;  // 64 MiB of 256-byte blocks
    constexpr std::size_t kKeepEvery = 128;   // one kept block in every 32 KiB
    constexpr std::size_t kGrowth = std::size_t{16} << 20;
    auto burst = [] {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(kBlocks);
        for (std::size_t i = 0; i < kBlocks; ++i) {
            blocks.emplace_back(new char[256]);
            std::memset(blocks.back().get(), static_cast<int>(i), 256);
        }
        return blocks;
    };
    auto blocks = burst();
    const long loaded = residentKiB();
    std::vector<std::unique_ptr<char[]>> kept;
    for (std::size_t i = 0; i < kBlocks; i += kKeepEvery) kept.push_back(std::move(blocks[i]));
    blocks.clear();
    blocks.shrink_to_fit();
    const long freed = residentKiB();
    EXPECT_TRUE(kvn::releaseFreeMemoryIfGrown(kGrowth));
    const long released = residentKiB();
    EXPECT_GT(freed - released, 48 * 1024) << "resident " << loaded << " -> " << freed << " -> " << released << " KiB";
    // About 56 MiB is still free between the kept blocks, but none of it is resident.
    EXPECT_FALSE(kvn::releaseFreeMemoryIfGrown(kGrowth));

    // The next burst fills the same space and makes it resident again: it goes back once more.
    blocks = burst();
    blocks.clear();
    blocks.shrink_to_fit();
    const long again = residentKiB();
    EXPECT_TRUE(kvn::releaseFreeMemoryIfGrown(kGrowth));
    EXPECT_GT(again - residentKiB(), 48 * 1024);
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i][255], static_cast<char>(i * kKeepEvery));
}
