#include "util/nodepool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace {

struct PoolRec {
    char bytes[40];
};

// Records are distinct, aligned, writable without overlap across several
// blocks, and a freed record is the next one handed out.
TEST(NodePool, RecordsAcrossBlocksAreDistinctAndFreedOnesAreReused) {
    nodePool pool(sizeof(PoolRec));
    EXPECT_EQ(pool.nodeSize() % alignof(std::max_align_t), 0u);
    EXPECT_GE(pool.nodeSize(), sizeof(PoolRec));
    // Enough records for the first blocks and part of a 2 MB one.
    const size_t n = (4u << 20) / pool.nodeSize();
    std::vector<PoolRec*> recs;
    std::set<PoolRec*> seen;
    for (size_t i = 0; i < n; i++) {
        auto* r = static_cast<PoolRec*>(pool.take());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(r) % alignof(std::max_align_t), 0u);
        ASSERT_TRUE(seen.insert(r).second);
        memset(r->bytes, static_cast<int>(i & 0x7f), sizeof r->bytes);
        recs.push_back(r);
    }
    EXPECT_GE(pool.blockBytes(), n * pool.nodeSize());
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(recs[i]->bytes[sizeof(PoolRec) - 1], static_cast<char>(i & 0x7f)) << i;
    const size_t blocks = pool.blockBytes();
    pool.give(recs[5]);
    pool.give(recs[9]);
    EXPECT_EQ(pool.take(), recs[9]);
    EXPECT_EQ(pool.take(), recs[5]);
    EXPECT_EQ(pool.blockBytes(), blocks);
    for (PoolRec* r : recs)
        pool.give(r);
    pool.give(nullptr);
}

// A pool asked for a smaller alignment than the widest packs its records at
// that alignment, never below a pointer's (the free list lives in the
// records), and the type pools of the allocator use their type's own.
TEST(NodePool, RecordsTakeTheAskedAlignment) {
    struct Case {
        size_t size, align, want;
    };
    const Case cases[] = {
        {88, 8, 88}, {81, 8, 88}, {40, 16, 48},
        {1, 1, 8},   {3, 2, 8},   {88, alignof(std::max_align_t), 96},
    };
    for (const Case& c : cases) {
        nodePool pool(c.size, c.align);
        EXPECT_EQ(pool.nodeSize(), c.want) << c.size << "/" << c.align;
        std::set<char*> seen;
        std::vector<char*> recs;
        // Across a block boundary, each record writable in full.
        const size_t n = nodePool::kBlock / pool.nodeSize() + 10;
        for (size_t i = 0; i < n; i++) {
            auto* r = static_cast<char*>(pool.take());
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(r) % std::max(c.align, alignof(void*)), 0u);
            ASSERT_TRUE(seen.insert(r).second);
            memset(r, static_cast<int>(i & 0x7f), c.size);
            recs.push_back(r);
        }
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(recs[i][c.size - 1], static_cast<char>(i & 0x7f)) << i;
        for (char* r : recs)
            pool.give(r);
    }
    struct Packed {
        char bytes[88];
        void* link;
    };
    EXPECT_EQ(nodeAllocator<Packed>::pool().nodeSize(), sizeof(Packed));
}

// Lists on the pool allocator behave as standard lists: splicing between
// them, nesting, and freeing and building again.
struct Elem;
using ElemList = std::list<Elem, nodeAllocator<Elem>>;
struct Elem {
    std::string text;
    ElemList sub;
};

std::string flat(const ElemList& l) {
    std::string out;
    for (const Elem& e : l)
        out += e.text.empty() ? "(" + flat(e.sub) + ")" : e.text;
    return out;
}

TEST(NodePool, ListsSpliceNestAndRebuild) {
    for (int round = 0; round < 2; round++) {
        ElemList a, b;
        for (int i = 0; i < 1000; i++)
            a.push_back({std::to_string(i % 10), {}});
        Elem group;
        group.sub.push_back({"x", {}});
        group.sub.push_back({std::string(100, 'y'), {}});
        b.push_back(group);
        b.splice(b.begin(), a, a.begin(), std::next(a.begin(), 3));
        EXPECT_EQ(flat(b), "012(x" + std::string(100, 'y') + ")");
        EXPECT_EQ(a.size(), 997u);
        ElemList c = b;
        a.swap(c);
        EXPECT_EQ(flat(a), flat(b));
        EXPECT_EQ(c.size(), 997u);
    }
}

}  // namespace
