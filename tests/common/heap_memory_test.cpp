#include "common/heap_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace brivane {
namespace {

constexpr long long MEGABYTE = 1LL << 20;

// A long run judges the program's memory by this figure: it must count small blocks and the large
// ones the allocator maps on their own, and drop by what is freed even while the allocator keeps
// it (AddressSanitizer's quarantine, glibc's free lists).
TEST(HeapMemoryTest, CountsWhatIsHeldAndNotWhatWasFreed)
{
    const long long before = heap_bytes_in_use();
    if (before < 0) {
        GTEST_SKIP() << "this allocator does not tell";
    }
    constexpr std::size_t LARGE_BYTES = 16U << 20U;
    constexpr int SMALL_BLOCKS = 4096;
    constexpr std::size_t SMALL_BYTES = 1024;
    {
        std::vector<std::unique_ptr<char[]>> blocks;
        blocks.reserve(SMALL_BLOCKS + 1);
        blocks.push_back(std::make_unique<char[]>(LARGE_BYTES));
        for (int i = 0; i < SMALL_BLOCKS; ++i) {
            blocks.push_back(std::make_unique<char[]>(SMALL_BYTES));
        }
        const long long held = heap_bytes_in_use() - before;
        EXPECT_GE(held, static_cast<long long>(LARGE_BYTES + SMALL_BLOCKS * SMALL_BYTES));
        EXPECT_LT(held, static_cast<long long>(LARGE_BYTES + SMALL_BLOCKS * SMALL_BYTES) + 2 * MEGABYTE);
        // Read, so that no allocation can be left out as unused.
        volatile char first = blocks.front()[LARGE_BYTES - 1];
        volatile char last = blocks.back()[SMALL_BYTES - 1];
        EXPECT_EQ(first + last, 0);
    }
    EXPECT_LT(heap_bytes_in_use() - before, MEGABYTE);
}

} // namespace
} // namespace brivane
