// The periodic work with the clock frozen and moved by the test: what one
// pass calls on the master and elsewhere, the i/o report every ninth pass,
// the dynamic host's joins and automatic shut-down, the configuration
// requests of a daemon without configuration, the master lost after a
// configuration by TCP, and the run-window check.
#include "base/roq/core/periodic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/testsupport/hostentseam.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/timer.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/testhooks.h"
#include "msg/reqcode.h"
#include "platform/clock.h"

namespace {

using testutil::UdpDaemonFixture;

class Periodic : public UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        pfClockSet(kStart, 1000000);
        setStartTime(kStart);
    }
    void TearDown() override {
        pfClockReal();
        roqSettingsForTest_().harvestHost = 0;
        resetDesktopWindow_();
        UdpDaemonFixture::TearDown();
    }
    // One pass, and what it sent other daemons is over (the loop's relay
    // pass), then the clock moves on by seconds.
    void pass(int seconds = 1) {
        int flag = 0;
        periodic(&flag);
        serveRelaysFor(30000);
        pfClockAdvance(static_cast<int64_t>(seconds) * 1000);
    }
    // The joins tried so far: without a master list each ends at once with
    // its message.
    size_t joins() const {
        size_t n = 0;
        for (const std::string& m : log_.messages())
            n += m.find("addDynamicHost: NULL ") != std::string::npos ? 1 : 0;
        return n;
    }
    // The master announcements among what peers received, other than the
    // requests for the configuration (queries).
    static size_t announcementsOfMine(testutil::PeerDaemons& peers) {
        size_t n = 0;
        for (const testutil::PeerDaemons::Announcement& a : peers.announcements())
            n += a.master == "h1" && !(a.flags & MREG_QUERY) ? 1 : 0;
        return n;
    }
    // A second candidate, cl4 = 127.0.0.4.
    void addCl4() {
        testutil::forwardMap()["cl4"] = {"127.0.0.4"};
        testutil::reverseMap()["127.0.0.4"] = "cl4";
        dnsChanged();
        ASSERT_NE(addServer("cl4"), nullptr);
    }
    static constexpr time_t kStart = 1700000000;
};

TEST_F(Periodic, WhatOnePassCalls) {
    struct Row {
        const char* what;
        int master, candidate, configured, desktopMode, desktopState;
        bool readLoad, announce, desktopCheck;
    };
    // A master announces to every candidate at every pass.
    known_->masterCandidate = 1;
    testutil::PeerDaemons peers({"127.0.0.2"});
    ASSERT_TRUE(peers.ok());
    const Row rows[] = {
        {"master", 1, 1, 1, 0, 0, true, true, false},
        {"slave candidate", 0, 1, 1, 0, 0, true, false, false},
        {"not configured", 0, 1, 0, 0, 0, false, false, false},
        {"desktop window closed", 0, 1, 1, 1, 2, false, false, true},
        {"desktop window closed, master", 1, 1, 1, 1, 2, true, true, true},
        {"desktop window open", 0, 1, 1, 1, 1, true, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setMasterMe(r.master);
        roqSettingsForTest_().masterCandidate = r.candidate;
        setRoqConfigured(r.configured);
        setDesktopWindow_(r.desktopMode, r.desktopState);
        me_->lastLoadTime = 0;
        const bool windowSeen = log_.has("Desktop Window");
        pass();
        EXPECT_EQ(me_->lastLoadTime != 0, r.readLoad);
        EXPECT_EQ(announcementsOfMine(peers) > 0, r.announce);
        // The first check of a window logs its state.
        if (r.desktopCheck)
            EXPECT_TRUE(log_.has(r.desktopState == 2
                                     ? "checkDesktopWindow: Closing Desktop Window"
                                     : "checkDesktopWindow: Opening Desktop Window"));
        else
            EXPECT_EQ(log_.has("Desktop Window"), windowSeen);
    }
}

TEST_F(Periodic, ReportsTheIoCountersEveryNinthPass) {
    clearIoCounts();
    for (int i = 0; i < 3; i++)
        countRecv(ROQ_PING);
    for (int i = 0; i < 8; i++)
        pass();
    EXPECT_EQ(recvCount[ROQ_PING], 3);
    EXPECT_EQ(ioCounterTick, 8);
    pass();
    EXPECT_EQ(recvCount[ROQ_PING], 0);
    EXPECT_EQ(ioCounterTick, 0);
}

TEST_F(Periodic, TheTimerIsArmedOneSampleIntervalAhead) {
    roqSettingsForTest_().clusterParams.sampleIntvl = 5.0f;
    int flag = 0;
    periodic(&flag);
    pfClockAdvance(4000);
    EXPECT_FALSE(timerDue());
    pfClockAdvance(1000);
    EXPECT_TRUE(timerDue());
}

TEST_F(Periodic, HarvestingHostSamplesEverySecond) {
    roqSettingsForTest_().harvestHost = 1;
    roqSettingsForTest_().clusterParams.sampleIntvl = 5.0f;
    pass();
    EXPECT_FLOAT_EQ(sampleIntvl, 1.0f);
    EXPECT_TRUE(log_.has("periodic: change sampleIntvl from 5.000000 to 1.000000 in harvesting"));
}

TEST_F(Periodic, DynamicHostExitsAtItsThirdFailedJoin) {
    roqSettingsForTest_().masterCandidate = 0;
    roqSettingsForTest_().maxTryAddHost = 3;
    roqSettingsForTest_().dynWaitTime[0] = 0;
    roqSettingsForTest_().dynWaitTime[1] = 0;
    setStartTime(kStart - 100);
    pass();
    pass();
    EXPECT_EQ(joins(), 2u);
    EXPECT_EQ(dynAddRetries, 3);
    EXPECT_EQ(dynWaitIndex, 1);
    EXPECT_EXIT(pass(), ::testing::ExitedWithCode(255), "");
}

TEST_F(Periodic, DynamicHostWaitsBeforeItsFirstJoin) {
    roqSettingsForTest_().masterCandidate = 0;
    roqSettingsForTest_().dynWaitTime[0] = 10;
    roqSettingsForTest_().dynWaitTime[1] = 60;
    // Due once more than the first wait has passed since the start.
    for (int i = 0; i <= 10; i++)
        pass();
    EXPECT_EQ(joins(), 0u);
    pass();
    EXPECT_EQ(joins(), 1u);
    // A known master ends the attempts.
    cluster_->masterKnown = 1;
    pass(100);
    pass();
    EXPECT_EQ(joins(), 1u);
    EXPECT_EQ(dynAddRetries, 0);
}

TEST_F(Periodic, RefusedHostStopsItsDelayAfterTheFirstRefusal) {
    roqSettingsForTest_().masterCandidate = 0;
    roqSettingsForTest_().autoShutdown = 1;
    roqSettingsForTest_().shutdownDelay = 50;
    refusedSince = kStart - 149;
    pass();  // 149 s after the refusal
    EXPECT_EQ(dynAddRetries, 0);
    EXPECT_EXIT(pass(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Periodic, ConfigurationRequestsWithTcpWaitTime) {
    ASSERT_NO_FATAL_FAILURE(addCl4());
    setMasterList("cl2 cl4");
    roqSettingsForTest_().numMasterCandidates = 2;
    roqSettingsForTest_().masterCandidate = 1;
    setMasterMe(0);
    setRoqConfigured(0);
    roqSettingsForTest_().announceTcpWaitTime = 30;
    testutil::PeerDaemons peers({"127.0.0.2", "127.0.0.4"}, true);
    ASSERT_TRUE(peers.ok());
    std::vector<time_t> when;
    std::vector<std::string> asked;
    for (int i = 0; i < 400; i++) {
        pass();
        for (const testutil::PeerDaemons::Announcement& a : peers.announcements()) {
            EXPECT_NE(a.flags & MREG_QUERY, 0) << a.to;
            when.push_back(pfTime() - 1);
            asked.push_back(a.to);
        }
    }
    ASSERT_GE(when.size(), 9u);
    for (size_t i = 1; i < when.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_GE(when[i] - when[i - 1], 31);
        EXPECT_LE(when[i] - when[i - 1], 40);
        EXPECT_NE(asked[i], asked[i - 1]);  // the candidates in turn
    }
    EXPECT_EQ(asked[0], "127.0.0.2");
    EXPECT_EQ(asked[1], "127.0.0.4");
    // Each candidate asked got this host's static information by TCP with
    // every request.
    for (size_t host = 0; host < 2; host++) {
        const std::string addr = host == 0 ? "127.0.0.2" : "127.0.0.4";
        SCOPED_TRACE(addr);
        const size_t n = static_cast<size_t>(std::count(asked.begin(), asked.end(), addr));
        for (size_t i = 0; i < n; i++) {
            std::vector<char> got = peers.tcpMessage(host, 5000);
            ASSERT_GE(got.size(), 16u) << i;
            EXPECT_EQ(static_cast<unsigned char>(got[1]), ROQ_CONF_INFO);
        }
        EXPECT_TRUE(peers.tcpMessage(host, 0).empty());
    }
    EXPECT_EQ(confRequestedTcp, 1);
}

TEST_F(Periodic, ConfigurationRequestsWithoutTcpWaitAfter1500Seconds) {
    ASSERT_NO_FATAL_FAILURE(addCl4());
    setMasterList("cl2 cl4");
    roqSettingsForTest_().numMasterCandidates = 2;
    roqSettingsForTest_().masterCandidate = 0;
    setMasterMe(0);
    setRoqConfigured(0);
    testutil::PeerDaemons peers({"127.0.0.2", "127.0.0.4"}, true);
    ASSERT_TRUE(peers.ok());
    for (int i = 0; i < 1500; i++)
        pass();
    EXPECT_TRUE(peers.announcements().empty());
    for (int i = 0; i < 12; i++)
        pass();
    // lastConfRequest does not move: from now on one request per pass.
    EXPECT_GE(peers.announcements().size(), 2u);
    // Nothing goes by TCP: neither this host's static information nor a
    // request for the slaves' configuration.
    EXPECT_TRUE(peers.tcpMessage(0, 0).empty());
    EXPECT_TRUE(peers.tcpMessage(1, 0).empty());
    EXPECT_FALSE(log_.has("callMasterTcp")) << testing::PrintToString(log_.messages());
    EXPECT_EQ(confRequestedTcp, 0);
}

TEST_F(Periodic, MasterLostAfterConfigurationByTcp) {
    // The master is gone: its daemon closes a probe's connection at once.
    testutil::ProbedDaemon gone("127.0.0.2", port_, testutil::ProbedDaemon::kCloses);
    ASSERT_TRUE(gone.ok());
    setConfRequestedTcp(1);
    setMasterMe(0);
    cluster_->masterKnown = 0;
    cluster_->prevMasterPtr = known_;

    roqSettingsForTest_().masterCandidate = 1;
    pass(10);
    serveRelaysFor(30000);
    EXPECT_EQ(gone.probes(), 1) << "the last master is probed"
                                << testing::PrintToString(log_.messages());
    EXPECT_EQ(roqConfigured, 1);

    roqSettingsForTest_().masterCandidate = 0;
    pass();
    serveRelaysFor(30000);
    EXPECT_EQ(gone.probes(), 1);
    EXPECT_EQ(roqConfigured, 0);
    EXPECT_EQ(lastConfRequest, kStart + 10);

    // With the master known again nothing is probed.
    setRoqConfigured(1);
    roqSettingsForTest_().masterCandidate = 1;
    cluster_->masterKnown = 1;
    cluster_->masterPtr = known_;
    pass();
    serveRelaysFor(30000);
    EXPECT_EQ(gone.probes(), 1);
    cluster_->prevMasterPtr = nullptr;
    cluster_->masterPtr = nullptr;
}

TEST_F(Periodic, RunWindowCheckedAtMostEveryMinute) {
    // A due check time that every evaluation moves on: it stays 1 exactly
    // while the window is not evaluated.
    me_->runWindow.nextChange = 1;
    pass(61);
    EXPECT_EQ(me_->runWindow.nextChange, 1);
    pass(30);
    EXPECT_NE(me_->runWindow.nextChange, 1);
    me_->runWindow.nextChange = 1;
    pass(31);
    EXPECT_EQ(me_->runWindow.nextChange, 1);
    pass();
    EXPECT_NE(me_->runWindow.nextChange, 1);
}

TEST_F(Periodic, RefreshesTheHostEntryCacheInDhcpMode) {
    std::vector<std::string> asked;
    ASSERT_TRUE(testutil::dhcpCacheWithRecorder("dhcphost", &asked));
    pass();
    testutil::resetDhcpCache();
    EXPECT_EQ(asked, (std::vector<std::string>{"(probe)/86400", "dhcphost/86400"}));
}

}  // namespace
