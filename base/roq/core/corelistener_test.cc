// The listener through which the layers below reach the core: the role
// changes of the election and a host record that goes reach it in the order
// the election takes them, and the core's own listener makes the dispatch
// forget a removed host.
#include "base/roq/core/corelistener.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/roq/conf/dynhost.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/placereq.h"

namespace {

// Records the events of the role and the host records, and nothing of the
// core runs.
struct Recorder : coreListener {
    std::vector<std::string> events;
    void takingMasterRole(int startup) override {
        events.push_back("taking " + std::to_string(startup) + (masterMe ? " as master" : ""));
    }
    void becameMaster() override { events.push_back(masterMe ? "became master" : "became?"); }
    void gaveMasterRoleUp() override { events.push_back("gave up"); }
    void masterPass() override { events.push_back("pass"); }
    void hostRemoved(hostNode* host) override {
        events.push_back(std::string("removed ") + (host != nullptr ? host->hostName : "?"));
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
             initNewMaster(1);
         },
         {"taking 1", "became master"}},
        {"taking the role over from another master",
         [](hostNode*) {
             setMasterMe(0);
             initNewMaster(0);
         },
         {"taking 0", "became master"}},
        {"an exchange pass of the master",
         [](hostNode*) {
             setMasterMe(1);
             sendLoad();
         },
         {"pass"}},
        {"a host record that goes",
         [](hostNode* other) { forgetHostRefs(other); },
         {"removed cl2"}},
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
    reqHostPtr = known_;
    forgetHostRefs(known_);
    EXPECT_EQ(udpReqSenderHost, nullptr);
    EXPECT_EQ(reqHostPtr, nullptr);
}

}  // namespace
