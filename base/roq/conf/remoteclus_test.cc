// The RemoteClusters section: the status bits, cache intervals and
// authentication methods it gives the cluster records, and the sections it
// refuses.
#include "base/roq/conf/remoteclus.h"

#include <gtest/gtest.h>

#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/testsupport/clusterfixture.h"

namespace {

class RemoteClusters : public testutil::ClusterFixture {
  protected:
    void SetUp() override {
        ClusterFixture::SetUp();
        readFixtureShared(true);
        c1_ = findClusterByName(clusterNodeList, "c1");
        c2_ = findClusterByName(clusterNodeList, "c2");
        ASSERT_TRUE(c1_ && c2_);
        setMyClusterForTest_(c1_);
        write("uauth.krb", "#!/bin/sh\n");
        setNq(NQP_NQX_SERVERDIR, dir_.path().c_str());
    }
    void TearDown() override {
        setNq(NQP_NQX_SERVERDIR, nullptr);
        ClusterFixture::TearDown();
    }
    int read(const std::string& text) {
        return overSection(
            text, [](FILE* fp, const char*, int* lineNum) { return doclusters(fp, "f", lineNum); });
    }
    static uint32_t bits(const clusterNode* c) {
        return c->status &
               (CLUST_STAT_EXCHANGE | CLUST_STAT_EQUIV | CLUST_STAT_ACCEPT | CLUST_STAT_INFO_FLAG8);
    }
    clusterNode* c1_ = nullptr;
    clusterNode* c2_ = nullptr;
};

TEST_F(RemoteClusters, RowsSetTheClusterRecords) {
    const uint32_t listed = CLUST_STAT_EXCHANGE | CLUST_STAT_ACCEPT | CLUST_STAT_INFO_FLAG8;
    struct Case {
        const char* row;
        uint32_t bits;
        int cacheInterval;
        const char* auth;  // null: none
    } cases[] = {
        {"c2 - - - -", listed, 60, ""},
        {"c2 Y 120 y krb", listed | CLUST_STAT_EQUIV, 120, "krb"},
        {"c2 n -5 N -", listed & ~CLUST_STAT_ACCEPT, 60, ""},
        {"c2 - 0 - nokey", listed, 0, nullptr},          // no program uauth.nokey
        {"c2 - - - ../uauth.krb", listed, 60, nullptr},  // never outside the directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        c2_->status = CLUST_STAT_CREATED;
        c2_->cacheInterval = 60;
        confCheckResult = 0;
        ASSERT_EQ(read(std::string("CLUSTERNAME EQUIV CACHE_INTERVAL RECV_FROM AUTH\n") + c.row +
                       "\nEnd RemoteClusters\n"),
                  0);
        EXPECT_EQ(bits(c2_), c.bits);
        EXPECT_EQ(c2_->cacheInterval, c.cacheInterval);
        if (c.auth) {
            ASSERT_NE(c2_->authMethod, nullptr);
            EXPECT_STREQ(c2_->authMethod, c.auth);
        } else {
            EXPECT_EQ(c2_->authMethod, nullptr);
            EXPECT_EQ(confCheckResult, -2);
        }
        EXPECT_EQ(c2_->localAuthMethod, nullptr);  // only the local cluster's own
    }
    EXPECT_TRUE(
        log_.has("doclusters(): Uauth <nokey> corresponding to method <nokey> missing: "
                 "ignoring"));
}

TEST_F(RemoteClusters, LocalMethodUnlistedClustersAndUnknownNames) {
    c2_->status |= CLUST_STAT_EXCHANGE;
    ASSERT_EQ(read("CLUSTERNAME AUTH\nc1 krb\nnope krb\nEnd RemoteClusters\n"), 0);
    EXPECT_STREQ(c1_->authMethod, "krb");
    EXPECT_STREQ(c1_->localAuthMethod, "krb");
    EXPECT_EQ(c2_->status & CLUST_STAT_EXCHANGE, 0u);  // not listed any more
    EXPECT_TRUE(log_.has("doclusters(): f(4): Invalid cluster name nope, ignoring"));
    EXPECT_EQ(confCheckResult, -2);

    confCheckResult = 0;
    ASSERT_EQ(read("CLUSTERNAME CACHE_INTERVAL\nc2 soon\nEnd RemoteClusters\n"), 0);
    EXPECT_EQ(c2_->cacheInterval, 60);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("Invalid CACHE_INTERVAL <soon> for cluster c2"));
    EXPECT_EQ(read("End RemoteClusters\nCLUSTERNAME\nc2\n"), 0);  // an empty section
}

TEST_F(RemoteClusters, RefusedSections) {
    struct Case {
        const char* text;
        const char* message;
        const char* after;  // a line past the section, which must stay unread
    } cases[] = {
        {"", "f(1): Premature EOF in section remotecluster", nullptr},
        {"CLUSTERNAME\nc2\n", "f(3): Premature EOF in section remotecluster", nullptr},
        {"CLUSTERNAME = c2\nEnd RemoteClusters\n",
         "f(2): horizontal format for section remoteclusters not implemented yet", "tail"},
        {"CLUSTERNAME COLOR\nc2 red\nEnd RemoteClusters\n",
         "f(2): keyword line format error for section remotecluters, ignoring section", "tail"},
        {"EQUIV\ny\nEnd RemoteClusters\n",
         "f(2): key CLUSTERNAME is missing in section remoteclusters, ignoring section", "tail"},
        {"CLUSTERNAME EQUIV\nc2\nEnd RemoteClusters\n",
         "f(3): values do not match keys for section remotecluters, ignoring section", "tail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        if (c.after)
            text += std::string(c.after) + "\n";
        std::string path = write("section", text);
        FILE* fp = fopen(path.c_str(), "r");
        int lineNum = 1;
        EXPECT_EQ(doclusters(fp, "f", &lineNum), -1);
        char buf[64] = "";
        if (c.after) {
            // The section was skipped to its End line, no further.
            ASSERT_NE(fgets(buf, sizeof buf, fp), nullptr);
            EXPECT_STREQ(buf, "tail\n");
        }
        fclose(fp);
        EXPECT_TRUE(log_.has(std::string("doclusters(): ") + c.message)) << c.message;
    }
}

}  // namespace
