// A site load index that becomes a shared resource leaves the load-index
// table; every host's per-index arrays close the gap the same way.
#include "base/roq/conf/hostindex.h"

#include <gtest/gtest.h>
#include <strings.h>

#include "base/roq/conf/testsupport/resfixture.h"
#include "base/roq/core/loadindex.h"

namespace {

using testutil::ResFixture;

TEST_F(ResFixture, SharedSiteIndexLeavesEveryHostsArrays) {
    hostNode* a = addHostOf("hosta");
    hostNode* b = addHostOf("hostb");
    hostNode* client = addHostOf("hostc", 0);
    ASSERT_TRUE(a && b && client);
    const int dyn2 = findResTableNo("dyn2");
    const int dyn3 = findResTableNo("dyn3");
    const int oldNumIndx = allInfo.numIndx;
    ASSERT_EQ(dyn3, dyn2 + 1);
    ASSERT_EQ(dyn3, oldNumIndx - 1);
    for (hostNode* h : {a, b, client}) {
        for (int i = 0; i < oldNumIndx; i++) {
            h->busyThreshold[i] = static_cast<float>(i);
            h->loadIndex[i] = static_cast<float>(100 + i);
            h->rawLoadIndex[i] = static_cast<float>(200 + i);
        }
    }

    ASSERT_EQ(mapRow("dyn2", "[hosta hostb]"), 0);
    ASSERT_TRUE(flagsOf("dyn2") & RESF_SHARED);
    adjIndx();

    EXPECT_EQ(allInfo.numIndx, oldNumIndx - 1);
    EXPECT_STREQ(allInfo.resTable[allInfo.nRes - 1].name, "dyn2");
    EXPECT_EQ(strcasecmp(liTable[dyn2].name, "dyn3"), 0);
    for (hostNode* h : {a, b, client}) {
        SCOPED_TRACE(h->hostName);
        for (int i = 0; i < dyn2; i++)
            EXPECT_EQ(h->busyThreshold[i], static_cast<float>(i));
        EXPECT_EQ(h->busyThreshold[dyn2], static_cast<float>(dyn3));
        EXPECT_EQ(h->loadIndex[dyn2], static_cast<float>(100 + dyn3));
        EXPECT_EQ(h->rawLoadIndex[dyn2], static_cast<float>(200 + dyn3));
    }
}

TEST(HostIndexGap, WithoutLocalClusterOrOutOfRangeNothingHappens) {
    closeHostIndexGap(0, 11);
    closeHostIndexGap(-1, 11);
    closeHostIndexGap(11, 11);
    SUCCEED();
}

}  // namespace
