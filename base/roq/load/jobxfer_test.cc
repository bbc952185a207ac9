// Job-transfer notices over a real datagram, the choice of reporters of
// shared instances, and the watch over the local servers at the start of
// every load exchange.
#include "base/roq/load/jobxfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/sharedres.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "msg/masterlist.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "platform/clock.h"

namespace {

class JobTransfer : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        resetLoadVector_();
        usePrivPorts = 0;  // the clients send from ports of their own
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
    loadSendNow = 0;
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
        masterMe = 0;
        cluster_->masterKnown = k.masterKnown;
        cluster_->masterPtr = k.masterIsSender ? known_ : me_;
        cluster_->masterInactivityCount = 5;
        usePrivPorts = k.privilegedOnly;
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
    auto m = log_.messages();
    EXPECT_EQ(std::count_if(m.begin(), m.end(),
                            [](const std::string& s) {
                                return s.find("jobxferReq(): job-transfer notice from <") !=
                                       std::string::npos;
                            }),
              1);
    pfClockReal();
}

// Reporters of shared instances.  The records are built here (newest
// first, as the instance store keeps them) so that each case chooses which
// hosts have valid information.
class EroqReporters : public testutil::UdpDaemonFixture {
  protected:
    void TearDown() override {
        sharedResInstList = saved_;
        setRoq(RQP_NQX_WQ_NETWORK_NUM, nullptr);
        UdpDaemonFixture::TearDown();
    }
    // Instances numbered 0.. in list order.
    void instances(std::vector<std::pair<const char*, std::vector<hostNode*>>> list) {
        recs_.clear();
        hosts_.clear();
        recs_.resize(list.size());
        hosts_.resize(list.size());
        for (size_t i = 0; i < list.size(); i++) {
            hosts_[i] = list[i].second;
            recs_[i].resName = const_cast<char*>(list[i].first);
            recs_[i].nHosts = static_cast<int>(hosts_[i].size());
            recs_[i].hosts = hosts_[i].data();
            recs_[i].next = i + 1 < list.size() ? &recs_[i + 1] : nullptr;
        }
        sharedResInstList = recs_.empty() ? nullptr : &recs_[0];
    }
    hostNode* server(const char* name) {
        testutil::forwardMap()[name] = {"127.0.0." + std::to_string(20 + forwardCount_++)};
        dnsChanged();
        hostNode* h = addServer(name);
        EXPECT_NE(h, nullptr);
        h->infoValid = 0;
        h->callEroq = 0;
        return h;
    }
    static std::vector<int> bits(const hostNode* h) {
        std::vector<int> out;
        for (int w = 0; w < h->instanceWordsUsed; w++)
            for (int b = 0; b < 32; b++)
                if (h->instanceBits[w] & (1u << b))
                    out.push_back(32 * w + b);
        return out;
    }

    int forwardCount_ = 0;
    sharedResInstRec* saved_ = sharedResInstList;
    std::vector<sharedResInstRec> recs_;
    std::vector<std::vector<hostNode*>> hosts_;
};

TEST_F(EroqReporters, TheFirstHostWithValidInformationReports) {
    hostNode* a = server("ra");
    hostNode* b = server("rb");
    hostNode* c = server("rc");
    c->infoValid = 1;
    std::vector<std::pair<const char*, std::vector<hostNode*>>> list = {
        {"lic", {a, b, c}},  // 0: the third host, the first two have no information
        {"lic", {a}},        // 1: nobody reports
    };
    for (int i = 2; i < 40; i++)
        list.push_back({"scratch", {c}});  // 2..39: past the first word
    instances(list);
    announceEroqInstance();
    EXPECT_EQ(a->callEroq, 0);
    EXPECT_EQ(b->callEroq, 0);
    EXPECT_EQ(c->callEroq, 1);
    std::vector<int> want = {0};
    for (int i = 2; i < 40; i++)
        want.push_back(i);
    EXPECT_EQ(bits(c), want);
    EXPECT_EQ(c->instanceWordsUsed, 2);

    // Once a has information it reports instance 1 too; c keeps its marks.
    a->infoValid = 1;
    announceEroqInstance();
    EXPECT_EQ(bits(a), (std::vector<int>{0, 1}));
    EXPECT_EQ(bits(c), want);
}

TEST_F(EroqReporters, NetworkInstancesAreLeftOutWithoutMovingTheNumbers) {
    hostNode* a = server("ra");
    a->infoValid = 1;
    struct Case {
        const char* why;
        const char* num;
        std::vector<int> want;
    } cases[] = {
        {"not set", nullptr, {0, 1, 2, 3}},
        {"set", "2", {0, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        setRoq(RQP_NQX_WQ_NETWORK_NUM, k.num);
        if (a->instanceBits != nullptr)
            std::fill(a->instanceBits, a->instanceBits + a->instanceWords, 0u);
        a->instanceWordsUsed = 0;
        instances({{"lic", {a}}, {"wqnsd", {a}}, {"wq_network", {a}}, {"lic2", {a}}});
        announceEroqInstance();
        EXPECT_EQ(bits(a), k.want);
    }
}

TEST_F(EroqReporters, TheWordsAreCopiedIntoTheAnnouncement) {
    hostNode* a = server("ra");
    a->infoValid = 1;
    instances({{"lic", {a}}, {"lic", {a}}});
    masterReg reg = {};
    ASSERT_EQ(copyEroqWords(&reg, a), 0);
    EXPECT_EQ(reg.count, a->instanceWordsUsed);
    free(reg.words);
    announceEroqInstance();
    ASSERT_EQ(copyEroqWords(&reg, a), 0);
    ASSERT_EQ(reg.count, 1);
    EXPECT_EQ(reg.words[0], 0x3u);
    EXPECT_NE(reg.words, a->instanceBits);
    free(reg.words);
}

// The watch over the local servers, on a clock the test sets.
class LocalServers : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        resetLoadVector_();
        pfClockSet(100000, 1000);
    }
    void TearDown() override {
        pfClockReal();
        hpcExtensions = 0;
        exchRoundLimit = 9;
        resetKservices_();
        resetLoadVector_();
        UdpDaemonFixture::TearDown();
    }
};

TEST_F(LocalServers, StatusBitsFollowTheReports) {
    struct Case {
        const char* why;
        int passesBefore;  // passes already counted
        int hpc;
        long rxdAgo, sbdAgo, sbd2Ago;
        bool resDown, sorvDown, bit40Cleared;
    } cases[] = {
        {"all fresh", 0, 0, 1, 1, 1, false, false, false},
        {"the ninth pass is still within the limit", 8, 0, 1, 1, 1, false, false, false},
        {"the tenth pass is past it", 9, 0, 1, 1, 1, true, false, false},
        {"old execution report counts only with HCLOSE_BY_RXD", 0, 0, 30, 1, 1, false, false,
         false},
        {"HCLOSE_BY_RXD and 21 s since the report", 0, HPC_NQB_HCLOSE_BY_RXD, 21, 1, 1, true, false,
         false},
        {"HCLOSE_BY_RXD and 20 s since the report", 0, HPC_NQB_HCLOSE_BY_RXD, 20, 1, 1, false,
         false, false},
        {"batch server silent, second report fresh", 0, 0, 1, 61, 1, false, true, false},
        {"both batch reports old", 0, 0, 1, 61, 61, false, true, true},
        {"only the second report old", 0, 0, 1, 60, 61, false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        me_->status[0] = 0x40000000u;
        rexCounter = k.passesBefore;
        hpcExtensions = k.hpc;
        const time_t now = pfTime();
        rexHeartbeatTime = now - k.rxdAgo;
        sbdHeartbeatTime = now - k.sbdAgo;
        sbdReportHeartbeatTime = now - k.sbd2Ago;
        checkLocalServers();
        EXPECT_EQ((me_->status[0] & HOST_STAT_RESDOWN) != 0, k.resDown);
        EXPECT_EQ((me_->status[0] & HOST_STAT_SORVDOWN) != 0, k.sorvDown);
        EXPECT_EQ((me_->status[0] & 0x40000000u) == 0, k.bit40Cleared);
    }
}

TEST_F(LocalServers, ShortExchangeIntervalsRaiseTheLimitAndSendLoadRunsTheWatch) {
    exchRoundLimit = 36;  // what a 5 s exchange interval gives
    rexHeartbeatTime = sbdHeartbeatTime = sbdReportHeartbeatTime = pfTime();
    me_->status[0] = 0;
    for (int pass = 0; pass < 36; pass++)
        sendLoad();
    EXPECT_EQ(me_->status[0] & HOST_STAT_RESDOWN, 0u);
    sendLoad();
    EXPECT_NE(me_->status[0] & HOST_STAT_RESDOWN, 0u);
}

}  // namespace
