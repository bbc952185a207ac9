// The load-index table: the built-in entries, a second build, growth, and
// the name rule of the swap index.
#include "base/roq/core/loadindex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

struct LoadIndex : ::testing::Test {
    void TearDown() override { resetLiTable_(); }
};

TEST_F(LoadIndex, FreshTableHoldsTheBuiltIns) {
    initLiStruct();
    ASSERT_NE(liTable, nullptr);
    EXPECT_EQ(liTableSize, 16);
    struct Row {
        const char* name;
        int increasing;
        float scaleA, scaleB, jobLoad, jobLoadLimit, exchThreshold, orderThreshold;
    } rows[NBUILTINDEX] = {
        {"R15S", 1, 0.3f, 0.1f, 0.2f, 0.4f, 0.25f, 0.1f},
        {"R1M", 1, 0.15f, 0.1f, 0.2f, 0.4f, 0.25f, 0.1f},
        {"R15M", 1, 0.15f, 0.1f, 0.2f, 0.4f, 0.25f, 0.1f},
        {"UT", 1, 1.0f, 1.0f, 0.1f, 0.2f, 0.15f, 0.1f},
        {"PG", 1, 2.5f, 1.5f, 0.8f, 1.5f, 1.0f, 5.0f},
        {"IO", 1, 80, 40, 15, 25, 25, 5.0f},
        {"LS", 1, 3, 3, 0, 0, 0, 1.0f},
        {"IT", 0, 6000, 6000, 0, 0, 1.0f, 5.0f},
        {"TMP", 0, 2, 2, -0.2f, -0.5f, 1.0f, 2.0f},
        {"SMP", 0, 10, 10, -0.5f, -1.5f, 1.0f, 2.0f},
        {"MEM", 0, 9000, 9000, -0.5f, -1.0f, 1.0f, 3.0f},
    };
    for (int i = 0; i < NBUILTINDEX; i++) {
        const liStruct& e = liTable[i];
        const Row& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(e.name, r.name);
        EXPECT_EQ(e.increasing, r.increasing);
        EXPECT_FLOAT_EQ(e.scaleA, r.scaleA);
        EXPECT_FLOAT_EQ(e.scaleB, r.scaleB);
        EXPECT_FLOAT_EQ(e.jobLoad, r.jobLoad);
        EXPECT_FLOAT_EQ(e.jobLoadLimit, r.jobLoadLimit);
        EXPECT_FLOAT_EQ(e.valueSent, 0);
        EXPECT_FLOAT_EQ(e.exchThreshold, r.exchThreshold);
        EXPECT_FLOAT_EQ(e.orderThreshold, r.orderThreshold);
        EXPECT_FLOAT_EQ(e.busyThreshold, 0);
        EXPECT_FLOAT_EQ(e.currentValue, 0);
    }
    for (int i = NBUILTINDEX; i < liTableSize; i++)
        EXPECT_EQ(liTable[i].name, nullptr);
}

TEST_F(LoadIndex, ASecondBuildKeepsTheTableAndTheLocalValues) {
    initLiStruct();
    liStruct* table = liTable;
    liTable[R1M].busyThreshold = 3.5f;
    liTable[MEM].currentValue = 1024;
    liTable[R1M].exchThreshold = 9;
    liTable[NBUILTINDEX].name = strdup("site");
    initLiStruct();
    EXPECT_EQ(liTable, table);
    EXPECT_FLOAT_EQ(liTable[R1M].busyThreshold, 3.5f);
    EXPECT_FLOAT_EQ(liTable[MEM].currentValue, 1024);
    EXPECT_FLOAT_EQ(liTable[R1M].exchThreshold, 0.25f);
    EXPECT_STREQ(liTable[NBUILTINDEX].name, "site");
}

TEST_F(LoadIndex, GrowthDoublesAndKeepsEntries) {
    initLiStruct();
    liTable[15].name = strdup("last");
    long bytes = 0;
    ASSERT_EQ(liTableGrow(&bytes), 0);
    EXPECT_EQ(bytes, 32 * 48);
    EXPECT_EQ(liTableSize, 32);
    EXPECT_STREQ(liTable[SWP].name, "SMP");
    EXPECT_STREQ(liTable[15].name, "last");
    for (int i = 16; i < 32; i++) {
        EXPECT_EQ(liTable[i].name, nullptr);
        EXPECT_FLOAT_EQ(liTable[i].scaleA, 0);
    }
}

TEST_F(LoadIndex, SwapIndexAnswersToSwp) {
    initLiStruct();
    struct Case {
        int pos;
        const char* name;
        int anyCase;
        int want;
    } cases[] = {
        {SWP, "SMP", 0, 1}, {SWP, "swp", 0, 1}, {SWP, "swp", 1, 1},  {SWP, "SWP", 1, 1},
        {SWP, "SWP", 0, 0}, {SWP, "smp", 1, 1}, {SWP, "swap", 1, 0}, {MEM, "swp", 1, 0},
        {TMP, "TMP", 0, 1}, {TMP, "tmp", 0, 0}, {TMP, "tmp", 1, 1},  {SWP, nullptr, 1, 0},
        {-1, "R15S", 0, 0}, {99, "R15S", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(liNameMatches(c.pos, c.name, c.anyCase), c.want)
            << c.pos << " " << (c.name ? c.name : "(null)") << " " << c.anyCase;
    // A site index that happens to sit at position 9 of some other table
    // keeps its own name only.
    free(liTable[SWP].name);
    liTable[SWP].name = strdup("other");
    EXPECT_EQ(liNameMatches(SWP, "swp", 1), 0);
}

TEST(LoadIndexNone, NoTableMatchesNothing) {
    EXPECT_EQ(liTable, nullptr);
    EXPECT_EQ(liNameMatches(0, "R15S", 1), 0);
}

}  // namespace
