// The cluster file's line list: started empty by each LiC_roqInit, lines
// kept as delivered and in order, persistence switched off by enable 0.
#include "liveconf/linelisten.h"

#include <gtest/gtest.h>

#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/roqinit.h"

namespace {

TEST(LineListener, EachStartBeginsAFreshListOfTheLinesAsDelivered) {
    // Lines for a list nobody registered are not kept.
    EXPECT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, "early", 1), 0);
    EXPECT_TRUE(LiC_lineListLines_(LIC_CLUSTER_LINE_LIST).empty());

    ASSERT_EQ(LiC_roqInit("/live", 1, 1, "nqx.cluster.c1"), 0);
    EXPECT_STREQ(LiC_getLivePath(), "/live");
    EXPECT_STREQ(LiC_getObjectConf(LIC_OBJECT_HOST)->fileName.c_str(), "nqx.cluster.c1");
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
    EXPECT_STREQ(LiC_getLivePath(), "");
    EXPECT_EQ(LiC_persistEnabled(), 1);

    // Enable 0 only turns persistence off.
    ASSERT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, "kept", 1), 0);
    ASSERT_EQ(LiC_roqInit("/other", 0, 0, "x"), 0);
    EXPECT_EQ(LiC_persistEnabled(), 0);
    EXPECT_STREQ(LiC_getObjectConf(LIC_OBJECT_HOST)->fileName.c_str(), "zeb.cluster.c1");
    EXPECT_EQ(LiC_lineListLines_(LIC_CLUSTER_LINE_LIST).size(), 1u);
    LiC_resetLineLists_();
}

// The host lines become items to edit only where a live directory is set:
// without one every live request is refused, and nothing would read them.
TEST(LineListener, HostItemsAreKeptOnlyWithALiveDirectory) {
    struct Case {
        const char* liveDir;
        int exists;
    } cases[] = {{"/live", 0}, {nullptr, -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.liveDir ? c.liveDir : "(null)");
        ASSERT_EQ(LiC_roqInit(c.liveDir, 1, 0, "nqx.cluster.c1"), 0);
        for (const char* line : {"Begin Host", "HOSTNAME model type server RESOURCES",
                                 "hx1 X64 NTX64 1 (linux)", "hx2 X64 NTX64 1 ()", "End Host"})
            EXPECT_EQ(LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, line, 1), 0);
        LiC_lineListenerEnd(LIC_CLUSTER_LINE_LIST);
        EXPECT_EQ(LiC_checkObjectExist(LIC_OBJECT_HOST, "hx1"), c.exists);
        EXPECT_EQ(LiC_checkObjectExist(LIC_OBJECT_HOST, "hx2"), c.exists);
        ASSERT_NE(LiC_mapping(), nullptr);
        EXPECT_EQ(LiC_mapping()->itemTable.size(), c.exists == 0 ? 2u : 0u);
        // The lines themselves are kept either way, in order.
        std::vector<licLine> got = LiC_lineListLines_(LIC_CLUSTER_LINE_LIST);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[2].text, "hx1 X64 NTX64 1 (linux)");
        EXPECT_EQ(got[3].text, "hx2 X64 NTX64 1 ()");
    }
    LiC_roqInit(nullptr, 1, 0, "nqx.cluster.c1");
    LiC_resetLineLists_();
}

}  // namespace
