// Job-transfer notices over a real datagram, through the daemon's dispatch
// to placement's handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/startvars.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/placereq.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "platform/clock.h"

namespace {

class JobTransfer : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        resetLoadVector_();
        roqSettingsForTest_().usePrivPorts = 0;  // the clients send from ports of their own
        known_->statInfo.maxCpus = 1;
        known_->statInfo.cores_per_proc = 1;
        for (int i = 0; i < allInfo.numIndx; i++) {
            known_->loadIndex[i] = 1.0f;
            known_->rawLoadIndex[i] = 1.0f;
        }
        known_->status[0] = 0;
        known_->adjustTime = 0;
    }
    void TearDown() override {
        resetLoadVector_();
        UdpDaemonFixture::TearDown();
    }
    static std::vector<char> notice(std::vector<placeReplyEnt> ents, const char* resReq) {
        jobXfer x = {};
        x.count = static_cast<int32_t>(ents.size());
        x.resReq = const_cast<char*>(resReq);
        x.placeInfo = ents.data();
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        std::vector<char> body(1024);
        XDR enc;
        xdrmem_create(&enc, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
        EXPECT_TRUE(xdr_jobXfer(&enc, &x, &hdr));
        body.resize(xdr_getpos(&enc));
        xdr_destroy(&enc);
        return body;
    }
};

TEST_F(JobTransfer, RaisesTheLoadOfNamedHostsAndSkipsUnknownOnes) {
    placeReplyEnt a = {}, b = {};
    snprintf(a.hostName, sizeof a.hostName, "%s", "nosuch");
    a.count = 1;
    snprintf(b.hostName, sizeof b.hostName, "%s", "cl2");
    b.count = 2;
    testutil::UdpClient c("127.0.0.2");
    setLoadSendNowForTest_(0);
    serveFrom(c, ROQ_JOB_XFER, notice({a, b}, ""));
    EXPECT_TRUE(log_.has("jobxferReq(): nosuch not found in jobxferReq"));
    EXPECT_EQ(known_->numInstances, 2);
    EXPECT_GT(known_->rawLoadIndex[R1M], 1.0f);  // the placement's extra load
    EXPECT_EQ(loadSendNow, 1);
    EXPECT_FALSE(c.reply().has_value());  // a notice is never answered
}

TEST_F(JobTransfer, FromTheMastersAddressResetsTheInactivityCount) {
    struct Case {
        const char* why;
        bool masterKnown;
        bool masterIsSender;
        bool privilegedOnly;
        int countAfter;
        bool applied;
    } cases[] = {
        {"from the master", true, true, false, 0, true},
        {"master is another host", true, false, false, 5, true},
        {"no master known", false, true, false, 5, true},
        {"privileged ports required", true, true, true, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        setMasterMe(0);
        cluster_->masterKnown = k.masterKnown;
        cluster_->masterPtr = k.masterIsSender ? known_ : me_;
        cluster_->masterInactivityCount = 5;
        roqSettingsForTest_().usePrivPorts = k.privilegedOnly;
        known_->numInstances = -1;
        placeReplyEnt e = {};
        snprintf(e.hostName, sizeof e.hostName, "%s", "cl2");
        e.count = 3;
        testutil::UdpClient c("127.0.0.2");
        serveFrom(c, ROQ_JOB_XFER, notice({e}, ""));
        EXPECT_EQ(cluster_->masterInactivityCount, k.countAfter);
        EXPECT_EQ(known_->numInstances, k.applied ? 3 : -1);
    }
}

TEST_F(JobTransfer, AnUndecodableNoticeIsLogged) {
    testutil::UdpClient c("127.0.0.2");
    serveFrom(c, ROQ_JOB_XFER, {0, 0, 0, 9});
    EXPECT_TRUE(log_.has("jobxferReq(): xdr_jobXfer() failed."));
}

// Only a daemon of the cluster tells the master of its placements: a
// notice from another port of a cluster host, from a user's socket on the
// daemons' port, or from a host outside the cluster changes no load and
// is dropped, counted and logged at most once a minute.
TEST_F(JobTransfer, OnlyFromTheDaemonsPortOfAClusterHost) {
    placeReplyEnt e = {};
    snprintf(e.hostName, sizeof e.hostName, "%s", "cl2");
    e.count = 3;
    const std::vector<char> body = notice({e}, "");
    struct Case {
        const char* what;
        const char* from;
        bool daemonsPort, user, applied;
    } cases[] = {
        {"another port of a cluster host", "127.0.0.2", false, false, false},
        {"a user's socket on the daemons' port", "127.0.0.2", true, true, false},
        {"a host outside the cluster", "127.0.0.3", true, false, false},
        {"the daemon of a cluster host", "127.0.0.2", true, false, true},
    };
    // A minute after any earlier drop, so that the first is logged.
    pfClockSet(pfTime() + 3600, pfMonoMs());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        known_->numInstances = -1;
        std::unique_ptr<testutil::UdpClient> c =
            k.user ? testutil::UdpClient::ownedBy(65534, 65534, k.from)
                   : std::make_unique<testutil::UdpClient>(k.from);
        ASSERT_TRUE(c && c->bound());
        serveFrom(*c, ROQ_JOB_XFER, body, k.daemonsPort);
        EXPECT_EQ(known_->numInstances, k.applied ? 3 : -1);
    }
    EXPECT_EQ(log_.count("jobxferReq(): job-transfer notice from <"), 1);
    pfClockReal();
}

}  // namespace
