// The choice of reporters of shared instances, and the watch over the
// local servers at the start of every load exchange.
#include "base/roq/load/jobxfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "msg/masterlist.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "platform/clock.h"

namespace {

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
        roqSettingsForTest_().hpcExtensions = 0;
        roqSettingsForTest_().clusterParams.exchRoundLimit = 9;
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
        setRexCounter(k.passesBefore);
        roqSettingsForTest_().hpcExtensions = k.hpc;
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
    roqSettingsForTest_().clusterParams.exchRoundLimit = 36;  // what a 5 s exchange interval gives
    rexHeartbeatTime = sbdHeartbeatTime = sbdReportHeartbeatTime = pfTime();
    me_->status[0] = 0;
    for (int pass = 0; pass < 36; pass++)
        sendLoad();
    EXPECT_EQ(me_->status[0] & HOST_STAT_RESDOWN, 0u);
    sendLoad();
    EXPECT_NE(me_->status[0] & HOST_STAT_RESDOWN, 0u);
}

}  // namespace
