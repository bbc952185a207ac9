// The listener through which the layers below reach the core: the role
// changes of the election, a host record that goes, a TCP channel that
// closes and the news of a remote cluster reach it in the order they are
// taken, and the core's own listener makes the dispatch forget a removed
// host and every part of the core forget a closed channel.
#include "base/roq/core/corelistener.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/dynhost.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/placereq.h"
#include "base/roq/serve/tcpconn.h"

namespace {

// Records the events of the role and the host records, and nothing of the
// core runs.
struct Recorder : coreListener {
    std::vector<std::string> events;
    void takingMasterRole(masterRoleTaken how) override {
        events.push_back(
            std::string(how == masterRoleTaken::atStart ? "taking at start" : "taking over") +
            (masterMe ? " as master" : ""));
    }
    void becameMaster() override { events.push_back(masterMe ? "became master" : "became?"); }
    void gaveMasterRoleUp() override { events.push_back("gave up"); }
    void masterPass() override { events.push_back("pass"); }
    void hostRemoved(hostNode* host) override {
        events.push_back(std::string("removed ") + (host != nullptr ? host->hostName : "?"));
    }
    void channelClosed(int chan) override { events.push_back("closed " + std::to_string(chan)); }
    void remoteClusterAnswered(int clusterNo, int event) override {
        events.push_back("cluster " + std::to_string(clusterNo) + " event " +
                         std::to_string(event));
    }
};

class CoreListener : public testutil::UdpDaemonFixture {
  protected:
    void TearDown() override {
        registerCoreListener();
        UdpDaemonFixture::TearDown();
    }
};

TEST_F(CoreListener, EventsOfTheLayersBelowReachTheListenerInOrder) {
    struct Case {
        const char* what;
        std::function<void(hostNode* other)> run;
        std::vector<std::string> want;
    } cases[] = {
        // The role is taken before the announcement and reported once made.
        {"taking the role as the daemon starts",
         [](hostNode*) {
             setMasterMe(0);
             initNewMaster(masterRoleTaken::atStart);
         },
         {"taking at start", "became master"}},
        {"taking the role over from another master",
         [](hostNode*) {
             setMasterMe(0);
             initNewMaster(masterRoleTaken::takeOver);
         },
         {"taking over", "became master"}},
        {"an exchange pass of the master",
         [](hostNode*) {
             setMasterMe(1);
             sendLoad();
         },
         {"pass"}},
        {"a host record that goes",
         [](hostNode* other) { forgetHostRefs(other); },
         {"removed cl2"}},
        {"a TCP channel that closes", [](hostNode*) { closeChannel(7); }, {"closed 7"}},
        // The held requests go on while the slot is empty and before the
        // cluster's bit arrays are cleared.
        {"a remote cluster's channel that the core forgets",
         [](hostNode*) {
             clusterNode remote = {};
             remote.clusterNo = 3;
             clusterMap[9] = &remote;
             clusterChannelClosed(9);
             clusterMap[9] = nullptr;
         },
         {"cluster 3 event 1"}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        setCoreListener(&recorder);
        c.run(known_);
        setCoreListener(nullptr);
        EXPECT_EQ(recorder.events, c.want) << c.what;
    }
}

TEST_F(CoreListener, TheCoreForgetsARemovedHostInItsDispatch) {
    registerCoreListener();
    udpReqSenderHost = known_;
    setRequestingHost(known_);
    forgetHostRefs(known_);
    EXPECT_EQ(udpReqSenderHost, nullptr);
    EXPECT_EQ(reqHostPtr, nullptr);
}

// The core passes a host record that goes on to load collection, which
// keeps the local cluster's master: a cluster never points at a freed
// master or previous master.
TEST_F(CoreListener, ARemovedHostLeavesNoMasterBehind) {
    registerCoreListener();
    struct Case {
        const char* what;
        hostNode* master;
        hostNode* prev;
        hostNode* wantMaster;
        hostNode* wantPrev;
        int wantKnown;
    };
    const Case cases[] = {
        {"the master goes", known_, me_, nullptr, me_, 0},
        {"the previous master goes", me_, known_, me_, nullptr, 1},
        {"the master and the previous master go", known_, known_, nullptr, nullptr, 0},
        {"another host goes", me_, me_, me_, me_, 1},
    };
    clusterNode* c = myClusterPtr;
    ASSERT_NE(c, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c->masterPtr = k.master;
        c->prevMasterPtr = k.prev;
        c->masterKnown = 1;
        forgetHostRefs(known_);
        EXPECT_EQ(c->masterPtr, k.wantMaster);
        EXPECT_EQ(c->prevMasterPtr, k.wantPrev);
        EXPECT_EQ(c->masterKnown, k.wantKnown);
    }
    c->masterPtr = c->prevMasterPtr = nullptr;
    c->masterKnown = 0;
}

TEST_F(CoreListener, TheCoreForgetsAClosedChannel) {
    registerCoreListener();
    setClientRecord(5, std::make_unique<clientNode>().release());
    clusterNode remote = {};
    remote.clusterNo = 2;
    remote.masterChannel = 6;
    remote.masterKnown = 1;
    remote.status = CLUST_STAT_EXCHANGE | CLUST_STAT_CONN;
    clusterMap[6] = &remote;
    EXPECT_EQ(closeChannel(5), 0);
    EXPECT_EQ(closeChannel(6), 0);
    EXPECT_EQ(clientMap[5], nullptr);
    EXPECT_EQ(clusterMap[6], nullptr);
    EXPECT_EQ(remote.masterChannel, -1);
    EXPECT_EQ(remote.masterKnown, 0);
    EXPECT_EQ(remote.status & CLUST_STAT_CONN, 0u);
}

}  // namespace
