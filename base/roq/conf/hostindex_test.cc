// A site load index that becomes a shared resource leaves the load-index
// table; every host's per-index arrays close the gap the same way.
#include "base/roq/conf/hostindex.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <vector>

#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/testsupport/resfixture.h"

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

class HostIndexGap : public ResFixture {};

TEST_F(HostIndexGap, WithoutLocalClusterOrOutOfRangeNothingHappens) {
    hostNode* a = addHostOf("hosta");
    hostNode* client = addHostOf("hostc", 0);
    ASSERT_TRUE(a && client);
    const int n = allInfo.numIndx;
    ASSERT_GE(n, 2);
    auto snapshot = [&] {
        std::vector<float> v;
        for (hostNode* h : {a, client}) {
            for (int i = 0; i < n; i++) {
                v.push_back(h->busyThreshold[i]);
                v.push_back(h->loadIndex[i]);
                v.push_back(h->rawLoadIndex[i]);
            }
            if (h->status != nullptr)
                for (int i = 0; i <= n / 32 + 1; i++)
                    v.push_back(static_cast<float>(h->status[i]));
        }
        return v;
    };
    for (hostNode* h : {a, client}) {
        for (int i = 0; i < n; i++) {
            h->busyThreshold[i] = static_cast<float>(i);
            h->loadIndex[i] = static_cast<float>(100 + i);
            h->rawLoadIndex[i] = static_cast<float>(200 + i);
        }
        if (h->status != nullptr)
            h->status[1] = 0x5u;
    }
    const std::vector<float> before = snapshot();
    closeHostIndexGap(-1, n);
    closeHostIndexGap(n, n);
    closeHostIndexGap(n + 5, n);
    EXPECT_EQ(snapshot(), before);
    clusterNode* saved = myClusterPtr;
    setMyClusterForTest_(nullptr);
    closeHostIndexGap(0, n);
    setMyClusterForTest_(saved);
    EXPECT_EQ(snapshot(), before);
    // In range, with the local cluster, the gap does close: the checks
    // above can fail.
    closeHostIndexGap(0, n);
    EXPECT_NE(snapshot(), before);
    EXPECT_EQ(a->loadIndex[0], 101.0f);
}

}  // namespace
