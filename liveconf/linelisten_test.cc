// The cluster file's line list: started empty by each LiC_roqInit, lines
// kept as delivered and in order, persistence switched off by enable 0.
#include "liveconf/linelisten.h"

#include <gtest/gtest.h>

#include "liveconf/roqinit.h"

namespace {

TEST(LineListener, EachStartBeginsAFreshListOfTheLinesAsDelivered) {
    // Lines for a list nobody registered are not kept.
    EXPECT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, "early", 1), 0);
    EXPECT_TRUE(LiC_lineListLines_(LIC_CLUSTER_LINE_LIST).empty());

    ASSERT_EQ(LiC_roqInit("/live", 1, 1, "nqx.cluster.c1"), 0);
    EXPECT_STREQ(LiC_liveDir(), "/live");
    EXPECT_STREQ(LiC_clusterFileName(), "nqx.cluster.c1");
    EXPECT_EQ(LiC_liveThreadFlag(), 1);
    for (const char* line : {"Begin Host", "  a \\", "", "\tb\r", "End"})
        EXPECT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, line, 1), 0);
    EXPECT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, "old", 0), 0);
    EXPECT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, nullptr, 1), -1);
    std::vector<licLine> got = LiC_lineListLines_(LIC_CLUSTER_LINE_LIST);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[1].text, "  a \\");
    EXPECT_EQ(got[3].text, "\tb\r");
    EXPECT_EQ(got[5].text, "old");
    EXPECT_EQ(got[5].flag, 0);

    ASSERT_EQ(LiC_roqInit(nullptr, 1, 0, "zeb.cluster.c1"), 0);
    EXPECT_TRUE(LiC_lineListLines_(LIC_CLUSTER_LINE_LIST).empty());
    EXPECT_STREQ(LiC_liveDir(), "");
    EXPECT_EQ(LiC_persistEnabled(), 1);

    // Enable 0 only turns persistence off.
    ASSERT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, "kept", 1), 0);
    ASSERT_EQ(LiC_roqInit("/other", 0, 0, "x"), 0);
    EXPECT_EQ(LiC_persistEnabled(), 0);
    EXPECT_STREQ(LiC_clusterFileName(), "zeb.cluster.c1");
    EXPECT_EQ(LiC_lineListLines_(LIC_CLUSTER_LINE_LIST).size(), 1u);
    LiC_resetLineLists_();
}

}  // namespace
