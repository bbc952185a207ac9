// The load-index table: the built-in entries, a second build, growth, and
// the name rule of the swap index.
#include "base/roq/conf/loadindex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindexstore.h"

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
    const liStruct* table = liTable;
    const float busy[] = {0, 3.5f};
    storeLiBusyThresholds(busy, 2);
    storeLiCurrentValue(MEM, 1024);
    storeLiExchThreshold(R1M, 9);
    liTableForTest_()[NBUILTINDEX].name = strdup("site");
    initLiStruct();
    EXPECT_EQ(liTable, table);
    EXPECT_FLOAT_EQ(liTable[R1M].busyThreshold, 3.5f);
    EXPECT_FLOAT_EQ(liTable[MEM].currentValue, 1024);
    EXPECT_FLOAT_EQ(liTable[R1M].exchThreshold, 0.25f);
    EXPECT_STREQ(liTable[NBUILTINDEX].name, "site");
}

TEST_F(LoadIndex, GrowthDoublesAndKeepsEntries) {
    initLiStruct();
    liTableForTest_()[15].name = strdup("last");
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
    free(liTableForTest_()[SWP].name);
    liTableForTest_()[SWP].name = strdup("other");
    EXPECT_EQ(liNameMatches(SWP, "swp", 1), 0);
}

TEST(LoadIndexNone, NoTableMatchesNothing) {
    EXPECT_EQ(liTable, nullptr);
    EXPECT_EQ(liNameMatches(0, "R15S", 1), 0);
}

}  // namespace

// Growth to the configured number of indices and the lookup by name (of
// "tlu" too), on a cluster read from a shared file.
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "base/roq/conf/testsupport/tlufixture.h"
#include "platform/clock.h"

namespace {

TEST_F(LoadIndex, GrowthGivesSiteIndicesTheirParametersAndDirection) {
    initLiStruct();
    initResTable();
    ASSERT_EQ(appendLoadIndex("test", "util", 1), 0);
    ASSERT_EQ(appendLoadIndex("test", "freemb", 0), 0);
    const float busy[] = {0, 2.5f};
    storeLiBusyThresholds(busy, 2);
    initMiscLiStruct();
    ASSERT_EQ(liTableSize, 13);
    ASSERT_NE(extraLoad, nullptr);
    for (int i = 0; i < 13; i++)
        EXPECT_FLOAT_EQ(extraLoad[i], 0) << i;
    struct Row {
        int pos;
        const char* name;
        int increasing;
    } rows[] = {{11, "util", 1}, {12, "freemb", 0}};
    for (const Row& r : rows) {
        const liStruct& e = liTable[r.pos];
        EXPECT_STREQ(e.name, r.name);
        EXPECT_EQ(e.increasing, r.increasing);
        EXPECT_FLOAT_EQ(e.scaleA, 9000);
        EXPECT_FLOAT_EQ(e.scaleB, 9000);
        EXPECT_FLOAT_EQ(e.jobLoad, 0);
        EXPECT_FLOAT_EQ(e.jobLoadLimit, 0);
        EXPECT_FLOAT_EQ(e.valueSent, 0);
        EXPECT_FLOAT_EQ(e.exchThreshold, 0.0001f);
        EXPECT_FLOAT_EQ(e.orderThreshold, 0.0001f);
    }
    // The built-ins keep their values, local ones included.
    EXPECT_STREQ(liTable[MEM].name, "MEM");
    EXPECT_FLOAT_EQ(liTable[IO].scaleA, 80);
    EXPECT_FLOAT_EQ(liTable[R1M].busyThreshold, 2.5f);
    resetResTable_();
}

TEST_F(LoadIndex, GrowthWithoutSiteIndicesOnlySizesTheTable) {
    initLiStruct();
    initResTable();
    initMiscLiStruct();
    EXPECT_EQ(liTableSize, NBUILTINDEX);
    EXPECT_STREQ(liTable[SWP].name, "SMP");
    EXPECT_FLOAT_EQ(liTable[MEM].orderThreshold, 3.0f);
    resetResTable_();
}

TEST_F(LoadIndex, LookupByNameWithoutAClusterUsesTheTable) {
    initLiStruct();
    initResTable();
    struct Case {
        const char* name;
        int want;
    } cases[] = {{"r15m", 2}, {"R15M", 2}, {"Mem", 10},  {"swp", 9},
                 {"SMP", 9},  {"ut", 3},   {"nope", -1}, {"", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(findIndexNameNo(c.name), c.want) << c.name;
    EXPECT_EQ(findIndexNameNo(nullptr), -1);
    resetResTable_();
}

using TluIndex = testutil::TluFixture;

TEST_F(TluIndex, LookupIgnoresCaseInTheClusterNames) {
    start(true);
    int tlu = findIndexNameNo("tlu");
    ASSERT_GE(tlu, NBUILTINDEX);
    EXPECT_EQ(findIndexNameNo("TLU"), tlu);
    EXPECT_EQ(findIndexNameNo("R1m"), R1M);
    EXPECT_EQ(findIndexNameNo("swp"), SWP);
    EXPECT_EQ(findIndexNameNo("linux"), -1);
    EXPECT_EQ(lookUpTluIndex(), tlu);
    EXPECT_EQ(tluIndex, tlu);
}

// The run-time stores write only the entries they are given, never past the
// table (or the extra-load array), and do nothing while there is none.
TEST_F(LoadIndex, StoresStayWithinTheTable) {
    const float values[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    storeLiValuesSent(values, 20);  // no table yet
    storeLiCurrentValue(0, 1);
    storeLiExchThreshold(0, 1);
    storeExtraLoad(0, 1);
    EXPECT_EQ(liTable, nullptr);
    EXPECT_EQ(extraLoad, nullptr);

    initLiStruct();
    storeLiValuesSent(values, 3);
    EXPECT_FLOAT_EQ(liTable[R15M].valueSent, 3);
    EXPECT_FLOAT_EQ(liTable[UT].valueSent, 0);
    storeLiValuesSent(values, 20);  // 16 entries: the rest is not the table's
    storeLiBusyThresholds(values, 20);
    EXPECT_FLOAT_EQ(liTable[15].valueSent, 16);
    EXPECT_FLOAT_EQ(liTable[15].busyThreshold, 16);
    struct Case {
        int pos;
        bool inside;
    } cases[] = {{-1, false}, {0, true}, {15, true}, {16, false}};
    for (const Case& c : cases) {
        storeLiCurrentValue(c.pos, 42);
        storeLiExchThreshold(c.pos, 43);
        if (c.inside) {
            EXPECT_FLOAT_EQ(liTable[c.pos].currentValue, 42) << c.pos;
            EXPECT_FLOAT_EQ(liTable[c.pos].exchThreshold, 43) << c.pos;
        }
    }

    // The extra load has numIndx entries, fewer than the table had before
    // initMiscLiStruct sized it.
    initResTable();
    initMiscLiStruct();
    ASSERT_NE(extraLoad, nullptr);
    storeExtraLoad(R1M, 0.5f);
    storeExtraLoad(NBUILTINDEX, 9);
    storeExtraLoad(-1, 9);
    EXPECT_FLOAT_EQ(extraLoad[R1M], 0.5f);
    for (int i = 0; i < NBUILTINDEX; i++) {
        if (i != R1M) {
            EXPECT_FLOAT_EQ(extraLoad[i], 0) << i;
        }
    }
    resetResTable_();
}

// The cluster's index names are copies of the table's, "" past its end,
// with a null after the last; a second copy replaces the first whole.
TEST_F(LoadIndex, ClusterIndexNamesCopyTheTable) {
    clusterNode c = {};
    ASSERT_EQ(copyIndexNamesToCluster(&c, 3), 0);  // no table yet
    ASSERT_NE(c.indexNames, nullptr);
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(c.indexNames[i], "") << i;
    EXPECT_EQ(c.indexNames[3], nullptr);

    initLiStruct();
    struct Case {
        int n;
        std::vector<std::string> want;
    } cases[] = {
        {0, {}},
        {2, {"R15S", "R1M"}},
        {17,
         {"R15S", "R1M", "R15M", "UT", "PG", "IO", "LS", "IT", "TMP", "SMP", "MEM", "", "", "", "",
          "", ""}},
        {-1, {}},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(copyIndexNamesToCluster(&c, k.n), 0);
        std::vector<std::string> got;
        for (char** p = c.indexNames; *p != nullptr; p++)
            got.emplace_back(*p);
        EXPECT_EQ(got, k.want) << k.n;
    }
    free(c.indexNames);
}

}  // namespace
