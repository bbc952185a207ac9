// Free heap pages handed back: once asked, and from the slack watch only
// when enough has been freed since it last looked.
#include "platform/heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testhooks.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_TEST_SANITIZED 1
#endif
#endif

namespace {

#ifndef HEAP_TEST_SANITIZED
long heapTestResidentKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// Frees bytes of touched blocks in the middle of the heap: a block kept
// after them holds the top, so the allocator keeps the pages resident.
struct FreedInTheMiddle {
    explicit FreedInTheMiddle(size_t bytes) {
        const size_t block = 8 * 1024;
        for (size_t i = 0; i < bytes / block; i++) {
            void* p = malloc(block);
            memset(p, 1, block);
            blocks.push_back(p);
        }
        pin = malloc(64);
        for (void* p : blocks)
            free(p);
    }
    ~FreedInTheMiddle() { free(pin); }
    std::vector<void*> blocks;
    void* pin = nullptr;
};
#endif

TEST(Heap, FreedPagesGoBackOnceTheProcessHasGrown) {
#ifdef HEAP_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#else
    const size_t mb = 1024 * 1024;
    heapResetMark_();
    heapGiveBack();
    {
        FreedInTheMiddle freed(48 * mb);
        const long before = heapTestResidentKb();
        EXPECT_TRUE(heapGiveBackIfGrown(32 * mb));
        EXPECT_LE(heapTestResidentKb(), before - 32 * 1024) << "the free pages stayed resident";
        // Nothing has grown since: nothing is done again.
        EXPECT_FALSE(heapGiveBackIfGrown(8 * mb));
    }
    {
        // The same free blocks used and freed again are resident again.
        FreedInTheMiddle freed(48 * mb);
        EXPECT_FALSE(heapGiveBackIfGrown(256 * mb));
        EXPECT_TRUE(heapGiveBackIfGrown(32 * mb));
    }
    {
        // Live memory: the mark moves, and the next look finds no growth.
        std::vector<char> live(48 * mb, 1);
        EXPECT_TRUE(heapGiveBackIfGrown(32 * mb));
        EXPECT_FALSE(heapGiveBackIfGrown(32 * mb));
    }
    heapResetMark_();
#endif
}

// A pool's mapped blocks are its own to give back: they are resident at
// once, zeroed, and no growth of the heap, so they never cause a trim.
TEST(Heap, MappedBlocksAreNoGrowthOfTheHeap) {
    const size_t mb = 1024 * 1024;
    heapResetMark_();
    heapGiveBack();
    const size_t before = heapMappedBytes();
    const size_t bytes = 48 * mb + 1;  // rounded up to whole pages
    auto* block = static_cast<unsigned char*>(heapMapBlock(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_GE(heapMappedBytes() - before, bytes);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[bytes - 1], 0);
    block[bytes - 1] = 1;
    EXPECT_GE(heapResidentBytes(), 48 * mb);
    EXPECT_FALSE(heapGiveBackIfGrown(32 * mb));
    heapUnmapBlock(block, bytes);
    EXPECT_EQ(heapMappedBytes(), before);
    heapResetMark_();
}

}  // namespace
