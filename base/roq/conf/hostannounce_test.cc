// The removal announcement against fake daemons that listen on each master
// candidate's 127.0.0.x address at the one daemon port: every candidate
// but the local host and those marked unavailable hears of the removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/testsupport/fakeroq.h"
#include "tests/support/logcapture.h"
#include "util/params.h"

namespace {

using fakeroq::Answer;
using fakeroq::Daemon;
using fakeroq::Request;

std::vector<Answer> answerOk(const Request&) {
    return {Answer::ok()};
}

// A local cluster of server records for the candidates, the local host
// first.
class Candidates {
  public:
    explicit Candidates(std::initializer_list<const char*> names) {
        initLiStruct();
        initResTable();
        hostNode* tail = nullptr;
        for (const char* n : names) {
            hostNode* h = initHostNode();
            h->hostName = strdup(n);
            h->status[0] = 0;
            (tail ? tail->nextPtr : cluster_.hostList) = h;
            tail = h;
        }
        cluster_.hostListTail = tail;
        setMyClusterForTest_(&cluster_);
        setMyHostForTest_(cluster_.hostList);
    }
    ~Candidates() {
        setMyClusterForTest_(nullptr);
        setMyHostForTest_(nullptr);
        freeHostNodes(cluster_.hostList, 1);
        resetResTable_();
        resetLiTable_();
    }
    hostNode* find(const char* name) { return findHostNodeInList(cluster_.hostList, name); }

  private:
    clusterNode cluster_{};
};

void setMasterList(const char* list) {
    for (int row : {NQP_ZEB_MASTER_LIST, NQP_NQX_MASTER_LIST})
        testutil::setParam(row, list);
}

TEST(AnnounceHostRemove, EveryReachableOtherCandidateHearsOfTheRemoval) {
    testutil::LogCapture log;
    int port = fakeroq::privateLoopbackPort();
    std::string seen;
    Daemon local("127.0.0.2", port, answerOk);
    Daemon b("127.0.0.3", port, [&](const Request& r) {
        seen.assign(r.body.begin(), r.body.end());
        return answerOk(r);
    });
    Daemon unavailable("127.0.0.4", port, answerOk);
    // hostd has no daemon: its failure is reported and the others go on.
    fakeroq::Cluster cluster(port);
    ASSERT_EQ(0, cluster.status());
    Candidates hosts{"hosta", "hostb", "hostc", "hostd"};
    hosts.find("hostc")->status[0] = HOST_STAT_UNAVAIL;
    setMasterList("hosta hostb hostc hostd");

    announceHostRemove("hostz", 1700000000);
    EXPECT_EQ(local.count(ROQ_REMOVE_HOST), 0);
    EXPECT_EQ(b.count(ROQ_REMOVE_HOST), 1);
    EXPECT_EQ(unavailable.count(ROQ_REMOVE_HOST), 0);
    // The notice carries the removed record's join time behind the name.
    hostRemoveNotice notice = {nullptr, 0};
    XDR x;
    xdrmem_create(&x, &seen[0], static_cast<u_int>(seen.size()), XDR_DECODE);
    EXPECT_EQ(1, xdr_hostRemoveNotice(&x, &notice));
    xdr_destroy(&x);
    EXPECT_STREQ(notice.hostName, "hostz");
    EXPECT_EQ(notice.joinTime, 1700000000);
    free(notice.hostName);
    EXPECT_TRUE(log.has("announceHostRemove: Informed host hostb of removed host hostz."));
    EXPECT_TRUE(
        log.has("announceHostRemove: Failed to inform host hostd that host hostz was "
                "removed from the cluster."));
    EXPECT_FALSE(log.has("inform host hostc"));
    EXPECT_FALSE(log.has("inform host hosta"));
    setMasterList(nullptr);
}

TEST(AnnounceHostRemove, NothingIsSentWithoutANameOrAMasterList) {
    testutil::LogCapture log;
    int port = fakeroq::privateLoopbackPort();
    Daemon b("127.0.0.3", port, answerOk);
    fakeroq::Cluster cluster(port);
    Candidates hosts{"hosta", "hostb"};
    setMasterList("hosta hostb");
    announceHostRemove("", 1);
    announceHostRemove(nullptr, 1);
    EXPECT_TRUE(log.has("announceHostRemove: No host name specified. leaving ..."));
    setMasterList(nullptr);
    announceHostRemove("hostz", 1);
    EXPECT_TRUE(log.has("announceHostRemove: ZEB_MASTER_LIST not defined. leaving ..."));
    EXPECT_EQ(b.count(ROQ_REMOVE_HOST), 0);
}

}  // namespace
