// The election in one process on real loopback sockets: the master's ageing
// of silent hosts, the passes at which a slave probes, takes over or gives
// its master up, the rank rules of an announcement's receiver, the records
// of announcements and static information at their version gates, and the
// static information reaching the master.
//
// Hosts: cl2 = 127.0.0.2, cl4 = 127.0.0.4, h1 the local host.  A "live"
// host answers a probe's request on its address at the daemon port; a dead
// one refuses the connection at once, or accepts it and never answers.
#include "base/roq/load/election.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "msg/addr.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "platform/senderfilter.h"
#include "tests/support/testutil.h"

namespace {

// A TCP listener on addr:port: the host's daemon answers probes.
class Live {
  public:
    Live(const char* addr, uint16_t port) : fd_(testutil::tcpListener(addr, &port, 64)) {}
    ~Live() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Answers the first request with the bytes given (after reading the
    // request's header and body).
    std::thread answer(std::vector<char> reply) {
        return testutil::answerOnce(fd_, [reply](const char*) { return reply; });
    }
    // The first message that arrives on a connection: header and body,
    // read as the daemon reads it, and the connection closed once it is
    // served (the sender holds it open until then).
    std::vector<char> readOne() {
        int c = testutil::acceptWithin(fd_, 5000);
        if (c < 0)
            return {};
        std::vector<char> got = testutil::readOneMessage(c, 5000);
        close(c);
        return got;
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

using testutil::PeerDaemons;
using testutil::ProbedDaemon;

// A probe's outcome is decided from the monotonic clock: a daemon that
// does not answer within the probe time-out is taken for dead.  The clock
// stands still here, so that a live daemon is never taken for dead on a
// slow machine; a test whose daemon never answers moves the clock past the
// time-out (probeTimedOut).
class Election : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        pfClockSet(1700000000, 5000000);
        roqSettingsForTest_().usePrivPorts = 0;  // the clients send from ports of their own
        testutil::forwardMap()["cl4"] = {"127.0.0.4"};
        testutil::reverseMap()["127.0.0.4"] = "cl4";
        dnsChanged();
        cl4_ = addServer("cl4");
        ASSERT_NE(cl4_, nullptr);
        ranks("cl2 cl4 h1");
        saved_ = {hostInactivityLimit, retryLimit, masterInactivityLimit};
    }
    void TearDown() override {
        roqSettingsForTest_().clusterParams.hostInactivityLimit = saved_[0];
        roqSettingsForTest_().clusterParams.retryLimit = saved_[1];
        roqSettingsForTest_().clusterParams.masterInactivityLimit = saved_[2];
        resetElection_();
        resetMasterRegister_();
        resetMasterAnn_();
        resetLoadVector_();
        UdpDaemonFixture::TearDown();
        pfClockReal();
    }
    // The probes out reach their time-out, as they do when their daemon
    // never answers.
    static void probeTimedOut() { pfClockAdvance(int64_t{probeTimeout} * 1000); }
    // The master list, and each host's number as its rank there; the
    // hosts it names are the candidates.
    void ranks(const char* list) {
        setMasterList(list);
        roqSettingsForTest_().numMasterCandidates = getMasterListCount_();
        roqSettingsForTest_().masterCandidate = 1;
        for (hostNode* h : {known_, cl4_, me_}) {
            h->hostNo = getMasterListIndex_(h->hostName);
            h->masterCandidate = h->hostNo >= 0 ? 1 : 0;
        }
    }
    // This host the second candidate, its election started afresh.
    void secondCandidate() {
        resetElection_();
        roqSettingsForTest_().masterCandidate = 1;
        me_->masterCandidate = 1;
        me_->hostNo = 1;
    }
    // A slave of cl2 through the passes until its probe of cl2 is out.
    void passesUntilAProbe() {
        slaveOf(known_);
        int flags = 0;
        for (int pass = 1; pass <= 20 && relaysOut() == 0; pass++)
            slaveElectionStep(&flags);
        ASSERT_EQ(relaysOut(), 1);
    }
    void slaveOf(hostNode* master) {
        setMasterMe(0);
        cluster_->masterKnown = 1;
        cluster_->masterPtr = master;
        cluster_->masterInactivityCount = 0;
    }
    // An announcement body as a master sends it.
    std::vector<char> announcement(const char* master, int flags, uint32_t seqNo = 0) {
        masterReg reg = {};
        snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "c1");
        snprintf(reg.masterName, sizeof reg.masterName, "%s", master);
        reg.flags = flags;
        reg.seqNo = seqNo;
        reg.checkSum = cluster_->checkSum;
        reg.portno = roqPort;
        std::vector<char> body(512);
        XDR x;
        xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
        EXPECT_TRUE(xdr_masterReg(&x, &reg, nullptr) && xdr_masterRegExt(&x, &reg, nullptr));
        body.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return body;
    }
    // Delivers an announcement from the daemon at fromAddr: the client's
    // port stands for the daemons' port while it is served, so what this
    // daemon sends that host's daemon meanwhile comes back: returned. What
    // it started (a probe of the master, say) is moved on by the loop's
    // relay pass until it is over.
    std::vector<testutil::DgramReply> deliver(const char* fromAddr, const std::vector<char>& body) {
        testutil::UdpClient c(fromAddr);
        serveFrom(c, ROQ_MASTER_ANN, body);
        const uint16_t saved = roqPort;
        setRoqPort(htons(c.port()));
        serveRelaysFor(30000);
        setRoqPort(saved);
        std::vector<testutil::DgramReply> sent;
        while (std::optional<testutil::DgramReply> r = c.reply())
            sent.push_back(*r);
        return sent;
    }

    hostNode* cl4_ = nullptr;
    std::vector<int16_t> saved_;
};

TEST_F(Election, TheMasterAgesSilentHosts) {
    struct Case {
        int h, r;
        std::vector<int> asked;  // passes at which the host is asked for its load
        int unavailableAt;
    } cases[] = {
        {5, 2, {6, 7}, 8},
        {3, 1, {4}, 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.h);
        roqSettingsForTest_().clusterParams.hostInactivityLimit = static_cast<int16_t>(k.h);
        roqSettingsForTest_().clusterParams.retryLimit = static_cast<int16_t>(k.r);
        known_->inactivityCount = 0;
        known_->status[0] = 0;
        known_->infoValid = 1;
        std::vector<int> asked;
        int unavailableAt = 0;
        PeerDaemons peers({"127.0.0.2"});
        ASSERT_TRUE(peers.ok());
        for (int pass = 1; pass <= k.unavailableAt + 3; pass++) {
            masterAgeHosts();
            for (const PeerDaemons::Announcement& a : peers.announcements())
                if (a.master == "h1" && (a.flags & MREG_PROBE))
                    asked.push_back(pass);
            if (unavailableAt == 0 && (known_->status[0] & HOST_STAT_UNAVAIL)) {
                unavailableAt = pass;
                EXPECT_EQ(known_->infoValid, 0) << "its information must come again";
            }
        }
        EXPECT_EQ(asked, k.asked);
        EXPECT_EQ(unavailableAt, k.unavailableAt);
        EXPECT_EQ(me_->inactivityCount, 0) << "the master does not age itself";
    }
    // A count that reaches the top of its range goes on from 100.
    known_->inactivityCount = INT16_MAX - 1;
    masterAgeHosts();
    EXPECT_EQ(known_->inactivityCount, 100);
}

// While a flood from a host's address, from the reserved ports its
// daemon sends from, is held back, or was within the passes that judge its
// silence, the silent host is judged by what a forger cannot send: past
// its limits it is asked for its load over a TCP connection, and kept
// available while that probe is under way and for the passes its daemon
// needs to answer with its load over a connection of its own.  A listener
// that takes the probe proves nothing (any user of the host may listen on
// the daemons' port): without the answer the silence counts once those
// passes are over; a refused probe lets it count the pass after.  A flood
// from the host's ordinary ports (its users') is no reason to hold it.
TEST_F(Election, AFloodedSilentHostIsHeldOnlyForItsDaemonsAnswer) {
    roqSettingsForTest_().clusterParams.hostInactivityLimit = 3;
    roqSettingsForTest_().clusterParams.retryLimit = 1;
    // The daemons send what others must believe from reserved ports.
    const int privPorts = usePrivPorts;
    roqSettingsForTest_().usePrivPorts = 1;
    struct Case {
        const char* what;
        bool listens;
        uint16_t floodLo, floodHi;
        std::vector<int> askedByUdp;
        int unavailableAt;
        size_t askedByTcp;
    };
    const Case cases[] = {
        {"a listener takes the probe, no load comes", true, 1000, 1000, {4}, 8, 1},
        {"nothing takes the probe", false, 1000, 1000, {4}, 6, 0},
        {"the flood is from the host's ordinary ports", true, 1024, 65535, {4}, 5, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        known_->inactivityCount = 0;
        known_->status[0] = 0;
        known_->infoValid = 1;
        PeerDaemons peers({"127.0.0.2"}, k.listens);
        ASSERT_TRUE(peers.ok());
        sockaddr_storage forged = testutil::v4("127.0.0.2");
        reinterpret_cast<sockaddr_in*>(&forged)->sin_port = htons(k.floodLo);
        pfSenderFilterReset_();
        ASSERT_EQ(
            pfSenderFilterAdd(testutil::sa(forged), k.floodLo, k.floodHi, pfMonoMs() + 600000), 2);
        std::vector<int> asked;
        int unavailableAt = 0;
        for (int pass = 1; pass <= 10; pass++) {
            masterAgeHosts();
            serveRelaysFor(5000);
            for (const PeerDaemons::Announcement& a : peers.announcements())
                if (a.master == "h1" && (a.flags & MREG_PROBE))
                    asked.push_back(pass);
            if (unavailableAt == 0 && (known_->status[0] & HOST_STAT_UNAVAIL))
                unavailableAt = pass;
            pfClockAdvance(static_cast<int64_t>(exchIntvl * 1000));
        }
        EXPECT_EQ(asked, k.askedByUdp);
        EXPECT_EQ(unavailableAt, k.unavailableAt);
        size_t byTcp = 0;
        for (std::vector<char> m; !(m = peers.tcpMessage(0, 100)).empty();) {
            ZEBHeader h;
            initZEBHeader_(&h);
            XDR x;
            xdrmem_create(&x, m.data(), static_cast<u_int>(m.size()), XDR_DECODE);
            if (xdr_ZEBHeader(&x, &h) && h.opCode == ROQ_MASTER_ANN)
                byTcp++;
            xdr_destroy(&x);
        }
        EXPECT_EQ(byTcp, k.askedByTcp);
        pfSenderFilterReset_();
        resetTcpProofs_();
    }
    roqSettingsForTest_().usePrivPorts = privPorts;
}

TEST_F(Election, DynamicHostTimeOut) {
    struct Case {
        int timeoutMinutes;
        float exch;
        int count;
        int timedOut;
    } cases[] = {
        {10, 15.0f, 40, 0},
        {10, 15.0f, 41, 1},
        {-1, 15.0f, 100000, 0},
        {10, 5.0f, 121, 1},
    };
    const int savedTimeout = dynHostTimeout;
    for (const Case& k : cases) {
        roqSettingsForTest_().dynHostTimeout = k.timeoutMinutes;
        roqSettingsForTest_().clusterParams.exchIntvl = k.exch;
        EXPECT_EQ(dynHostTimedOut(k.count), k.timedOut) << k.count;
    }
    roqSettingsForTest_().dynHostTimeout = savedTimeout;
    roqSettingsForTest_().clusterParams.exchIntvl = 15.0f;
}

TEST_F(Election, WhenASlaveProbesTakesOverOrGivesUp) {
    struct Case {
        const char* why;
        bool candidate;
        int hostNo;
        bool masterAlive, cl4Alive;
        int tcpWait;
        int passes;
        int firstProbe, firstFlag, takeOver, givenUp, reset;  // pass numbers, 0 never
        bool masterOnlyAccepts = false;
    } cases[] = {
        {"second candidate, master dead", true, 1, false, false, -1, 9, 8, 0, 8, 0, 0},
        {"third candidate, master dead, second alive", true, 2, false, true, -1, 12, 10, 0, 0, 0,
         0},
        {"a slave, master alive", false, 5, true, false, -1, 61, 61, 51, 0, 0, 61},
        {"a slave, master dead", false, 5, false, false, -1, 61, 61, 51, 0, 61, 0},
        {"a slave in TCP mode", false, 5, true, false, 0, 18, 0, 0, 0, 18, 0},
        // A stopped daemon, or another process on its port: the kernel
        // completes the connection, but nothing answers.
        {"second candidate, master only accepts", true, 1, false, false, -1, 9, 8, 0, 8, 0, 0,
         true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        // A dead host's daemon closes the connection at once.
        ProbedDaemon master("127.0.0.2", port_,
                            k.masterAlive         ? ProbedDaemon::kAnswers
                            : k.masterOnlyAccepts ? ProbedDaemon::kHolds
                                                  : ProbedDaemon::kCloses);
        ProbedDaemon second("127.0.0.4", port_,
                            k.cl4Alive ? ProbedDaemon::kAnswers : ProbedDaemon::kCloses);
        ASSERT_TRUE(master.ok() && second.ok());
        resetElection_();
        roqSettingsForTest_().masterCandidate = k.candidate;
        me_->masterCandidate = k.candidate ? 1 : 0;
        me_->hostNo = k.hostNo;
        roqSettingsForTest_().announceTcpWaitTime = k.tcpWait;
        slaveOf(known_);
        int firstProbe = 0, firstFlag = 0, takeOver = 0, givenUp = 0, reset = 0;
        for (int pass = 1; pass <= k.passes; pass++) {
            const int probesBefore = master.probes();
            int flags = 0;
            slaveElectionStep(&flags);
            // A master that only accepts holds the probe to its time-out,
            // once its daemon has taken the probe.
            for (testutil::Deadline d(std::chrono::seconds(10));
                 k.masterOnlyAccepts && relaysOut() != 0 && master.probes() == probesBefore &&
                 !d.passed();
                 poll(nullptr, 0, 2))
                serveRelays();
            if (k.masterOnlyAccepts && master.probes() > probesBefore)
                probeTimedOut();
            // The probe's outcome comes through the loop's relay pass, after
            // the master's daemon took the connection.
            serveRelaysFor(30000);
            if (!firstProbe && master.probes() > probesBefore)
                firstProbe = pass;
            if (!firstFlag && flags == 8)
                firstFlag = pass;
            if (!takeOver && masterMe)
                takeOver = pass;
            if (!givenUp && !cluster_->masterKnown)
                givenUp = pass;
            if (!reset && !masterMe && cluster_->masterInactivityCount == 0)
                reset = pass;
            if (masterMe || !cluster_->masterKnown)
                break;
        }
        EXPECT_EQ(firstProbe, k.firstProbe);
        EXPECT_EQ(firstFlag, k.firstFlag);
        EXPECT_EQ(takeOver, k.takeOver);
        EXPECT_EQ(givenUp, k.givenUp);
        EXPECT_EQ(reset, k.reset);
        if (k.takeOver) {
            EXPECT_EQ(cluster_->masterPtr, me_);
            EXPECT_EQ(known_->status[0] & HOST_STAT_UNAVAIL, HOST_STAT_UNAVAIL);
        }
        setMasterMe(0);
        roqSettingsForTest_().announceTcpWaitTime = -1;
        // Announcements of a take-over went to our own socket: drop them.
        testutil::serveUdpWaiting(0);
    }
}

// In TCP mode a host that is no candidate gives its master up after few
// silent passes; the probe that follows asks that master before any other
// candidate (cl4, first in the list, is dead), so the first probe already
// gives the host its master back.
TEST_F(Election, InTcpModeTheLastMasterIsProbedFirst) {
    ranks("cl4 cl2 h1");
    ProbedDaemon master("127.0.0.2", port_, ProbedDaemon::kAnswers);
    ProbedDaemon dead("127.0.0.4", port_, ProbedDaemon::kCloses);
    ASSERT_TRUE(master.ok() && dead.ok());
    resetElection_();
    roqSettingsForTest_().masterCandidate = 0;
    me_->hostNo = 5;
    roqSettingsForTest_().announceTcpWaitTime = 0;
    slaveOf(known_);
    cluster_->prevMasterPtr = nullptr;
    bool back = false;
    for (int pass = 1; pass <= 100 && !back; pass++) {
        int flags = 0;
        slaveElectionStep(&flags);
        serveRelaysFor(30000);
        // Given up (the master became the previous one) and known again.
        back = cluster_->prevMasterPtr == known_ && cluster_->masterKnown;
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(master.probes(), 1) << "the first probe found the master";
    EXPECT_EQ(dead.probes(), 0);
    EXPECT_EQ(cluster_->masterPtr, known_);
    roqSettingsForTest_().announceTcpWaitTime = -1;
}

// The probe goes out from the loop and its outcome is taken when it comes:
// one probe at a time, and a failure that arrives after the master was
// heard from again (an announcement reset its silent passes) takes
// nothing over.
TEST_F(Election, AProbeFailureAfterTheMasterWasHeardTakesNothingOver) {
    ProbedDaemon mute("127.0.0.2", port_, ProbedDaemon::kHolds);
    ASSERT_TRUE(mute.ok());
    secondCandidate();
    ASSERT_NO_FATAL_FAILURE(passesUntilAProbe());
    // The ping goes out from the loop's relay pass.
    for (int i = 0; i < 2500 && mute.probes() == 0; i++) {
        serveRelays();
        poll(nullptr, 0, 2);
    }
    ASSERT_EQ(mute.probes(), 1) << "the probe did not reach the master";
    int flags = 0;
    slaveElectionStep(&flags);
    EXPECT_EQ(relaysOut(), 1) << "a second probe while the first is out";
    noteMasterAlive(cluster_);
    probeTimedOut();
    serveRelaysFor(30000);
    EXPECT_EQ(relaysOut(), 0);
    // The first probe was held to its time-out: a second would have
    // connected long before.
    EXPECT_EQ(mute.probes(), 1);
    EXPECT_FALSE(masterMe);
    EXPECT_EQ(cluster_->masterPtr, known_);
    EXPECT_TRUE(cluster_->masterKnown);
}

// A probe asks the master's name again off the loop (an announcement,
// which anyone may forge, can start one): with the name service holding
// its answer, the probe goes out at once to the address the master's
// record holds.  The reply, which has the master at another address, is
// put into the name's cache entry when it comes, and the next probe goes
// there.
TEST_F(Election, AProbeAsksTheMastersNameOffTheLoop) {
    ProbedDaemon there("127.0.0.2", port_, ProbedDaemon::kAnswers);
    ProbedDaemon moved("127.0.0.12", port_, ProbedDaemon::kAnswers);
    ASSERT_TRUE(there.ok() && moved.ok());
    secondCandidate();
    const int idleMs = static_cast<int>(testutil::scaledMs(20000));
    testutil::HeldForwardResolver held;
    testutil::forwardMap()["cl2"] = {"127.0.0.12"};
    auto probe = [&](ProbedDaemon& to) {
        ASSERT_NO_FATAL_FAILURE(passesUntilAProbe());
        serveRelaysFor(30000);
        EXPECT_EQ(relaysOut(), 0);
        EXPECT_EQ(to.probes(), 1);
        EXPECT_EQ(cluster_->masterPtr, known_);
    };
    ASSERT_NO_FATAL_FAILURE(probe(there));
    EXPECT_TRUE(testutil::HeldResolver::awaitAsked("cl2", 1, idleMs));
    EXPECT_EQ(testutil::HeldResolver::countOf("cl2"), 1);
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(idleMs));
    takePeerReplies();
    {
        nsResolverGate cacheOnly;
        struct addrinfo* list = ns_getAddrinfoByName_("cl2");
        ASSERT_NE(list, nullptr);
        char text[64] = "";
        sockaddr_ntop(list->ai_addr, text, sizeof text, 0);
        EXPECT_STREQ(text, "127.0.0.12");
        ns_freeAddrinfo_(list);
    }
    ASSERT_NO_FATAL_FAILURE(probe(moved));
    EXPECT_EQ(there.probes(), 1);
    EXPECT_EQ(testutil::HeldResolver::countOf("cl2"), 1);
}

TEST_F(Election, RankRulesOfTheReceiver) {
    struct Case {
        const char* why;
        const char* list;      // the master list: ranks
        bool meMaster;         // else a slave of cl2
        bool cl2Alive;         // cl2 answers probes
        const char* named;     // the announced master
        const char* fromAddr;  // where the announcement comes from
        int flags;
        const char* masterAfter;
        const char* logged;  // a log line that must appear ("" none)
        int sentBack;        // what the announcing daemon gets back (0 not looked at)
        bool probed;         // the master cl2 is probed
    } cases[] = {
        {"a lower candidate claims the role from the master", "cl2 h1 cl4", true, false, "cl4",
         "127.0.0.4", 0, "h1", "Host <cl4> is trying to take over master ROQ from h1, not accepted",
         ROQ_MASTER_ANN, false},
        {"a higher candidate: the master gives in", "cl2 h1 cl4", true, false, "cl2", "127.0.0.2",
         0, "cl2", "Give in master to <cl2>", 0, false},
        {"a slave keeps a live master that ranks higher still", "cl2 cl4 h1", false, true, "cl4",
         "127.0.0.4", 0, "cl2", "Host <cl4> is trying to take over from <cl2>, not accepted",
         ROQ_MASTER_ANN, true},
        {"a slave whose master is dead accepts", "cl2 cl4 h1", false, false, "cl4", "127.0.0.4", 0,
         "cl4", "", 0, true},
        {"a forged announcement from another address", "cl2 h1 cl4", true, false, "cl2",
         "127.0.0.4", 0, "h1", "Announcement naming cl2 as master came from 127.0.0.4", 0, false},
        {"the master asks for static information", "cl2 h1 cl4", false, false, "cl2", "127.0.0.2",
         MREG_SEND_CONF, "cl2", "", ROQ_CONF_INFO, false},
        {"a query is answered with an announcement", "cl2 h1 cl4", false, false, "cl4", "127.0.0.4",
         MREG_QUERY, "cl2", "", ROQ_MASTER_ANN, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        // A dead master's daemon closes the connection at once.
        ProbedDaemon cl2("127.0.0.2", port_,
                         k.cl2Alive ? ProbedDaemon::kAnswers : ProbedDaemon::kCloses);
        ASSERT_TRUE(cl2.ok());
        ranks(k.list);
        if (k.meMaster) {
            slaveOf(me_);
            setMasterMe(1);
        } else {
            slaveOf(known_);
            cluster_->masterInactivityCount = 3;
        }
        const std::vector<testutil::DgramReply> back =
            deliver(k.fromAddr, announcement(k.named, k.flags));
        ASSERT_NE(cluster_->masterPtr, nullptr);
        EXPECT_STREQ(cluster_->masterPtr->hostName, k.masterAfter);
        EXPECT_EQ(masterMe, strcmp(k.masterAfter, "h1") == 0 ? 1 : 0);
        if (*k.logged) {
            EXPECT_TRUE(log_.has(k.logged)) << k.logged;
        }
        if (k.sentBack != 0) {
            bool seen = false;
            for (const testutil::DgramReply& r : back)
                seen = seen || r.hdr.opCode == k.sentBack;
            EXPECT_TRUE(seen) << k.sentBack;
        }
        // The probe, when there is one, is over before the announcement is
        // served.
        EXPECT_EQ(cl2.probes(), k.probed ? 1 : 0);
        // Whatever this daemon sent to a host's daemon port reached its own
        // socket here: drop it before the next case.
        testutil::serveUdpWaiting(0);
    }
}

// An announcement from an address that the named master's cache entry
// does not hold makes that entry current before it is refused, off the
// loop: with the name service holding its answer, the announcement is let
// go at once; once the reply is in, the sender's next one is judged with
// it, the name asked once in all.
TEST_F(Election, AnAnnouncementFromAnotherAddressAsksTheMastersNameOffTheLoop) {
    ranks("cl2 h1 cl4");
    slaveOf(me_);
    setMasterMe(1);
    const int idleMs = static_cast<int>(testutil::scaledMs(20000));
    const char* const ignored = "Announcement naming cl2 as master came from 127.0.0.4";
    testutil::HeldForwardResolver held;
    deliver("127.0.0.4", announcement("cl2", 0));
    EXPECT_EQ(cluster_->masterPtr, me_);
    EXPECT_EQ(masterMe, 1);
    EXPECT_FALSE(log_.has(ignored));
    testutil::HeldResolver::release();
    for (testutil::Deadline judged(std::chrono::seconds(10));
         !judged.passed() && !log_.has(ignored);) {
        ASSERT_TRUE(peerLookupsIdle_(idleMs));
        deliver("127.0.0.4", announcement("cl2", 0));
    }
    EXPECT_TRUE(log_.has(ignored));
    EXPECT_EQ(cluster_->masterPtr, me_);
    EXPECT_EQ(testutil::HeldResolver::countOf("cl2"), 1);
    testutil::serveUdpWaiting(0);
}

// The announcement of a candidate that would take over from a master
// still counted alive is served at once: the probe of the master goes out
// from the loop, and the announcement is decided when its outcome comes.
TEST_F(Election, AnAnnouncementWaitsForTheProbesOutcomeOffTheLoop) {
    Live mute("127.0.0.2", port_);  // accepts, never answers
    ASSERT_TRUE(mute.ok());
    ranks("cl2 cl4 h1");
    slaveOf(known_);
    cluster_->masterInactivityCount = 3;
    testutil::UdpClient c("127.0.0.4");
    serveFrom(c, ROQ_MASTER_ANN, announcement("cl4", 0));
    EXPECT_EQ(relaysOut(), 1);
    ASSERT_NE(cluster_->masterPtr, nullptr);
    EXPECT_STREQ(cluster_->masterPtr->hostName, "cl2");
    probeTimedOut();
    serveRelaysFor(30000);
    EXPECT_EQ(relaysOut(), 0);
    ASSERT_NE(cluster_->masterPtr, nullptr);
    EXPECT_STREQ(cluster_->masterPtr->hostName, "cl4");
    testutil::serveUdpWaiting(0);
}

// The master announces to every candidate at every pass, so a relayed
// announcement lost to the sender check costs nothing: the slave's count
// stays where the master's own announcements keep it.
TEST_F(Election, RelayedAnnouncementsAreDroppedAndTheMastersOwnCount) {
    slaveOf(known_);
    cluster_->masterInactivityCount = 3;
    deliver("127.0.0.4", announcement("cl2", 0));
    EXPECT_EQ(cluster_->masterInactivityCount, 3);
    deliver("127.0.0.2", announcement("cl2", MREG_PROBE, 7));
    EXPECT_EQ(cluster_->masterInactivityCount, 0);
    EXPECT_EQ(loadSendNow, 1);
    EXPECT_EQ(known_->seqNo, 7u);
}

TEST_F(Election, AnnouncementRecordsAtTheirVersionGates) {
    masterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "c1");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", "mh");
    reg.flags = MREG_EROQ_WORDS | MREG_SLAVE_HDR;
    reg.seqNo = 5;
    reg.checkSum = 0xabcd;
    reg.portno = htons(36000);
    uint32_t words[2] = {0x3, 0x80000000u};
    reg.count = 2;
    reg.words = words;
    char conf[] = "K=V";
    reg.confText = conf;
    masterAnnSROQConf slave = {2, 40000};  // numbers past 16 bits travel whole
    std::vector<char> buf(256);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ASSERT_TRUE(xdr_masterReg(&x, &reg, nullptr) && xdr_masterAnnSROQConf(&x, &slave, nullptr) &&
                xdr_masterRegExt(&x, &reg, nullptr));
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    EXPECT_EQ(testutil::hexWords(buf),
              "00000002 63310000 00000002 6d680000 "  // cluster and master names
              "00000090 00000005 0000abcd "           // flags, seqNo, checksum
              "00000002 8ca00000 "                    // the port as 2 opaque bytes
              "00000000 00000002 00000003 80000000 "  // reserved, the words
              "00000002 00009c40 "                    // slave header: flags, hostNo
              "00000003 4b3d5600");                   // the configuration text

    struct Gate {
        int version;
        bool slaveHeader, ext;
    } gates[] = {{7, false, false}, {8, true, false}, {16, true, false}, {17, true, true}};
    for (const Gate& g : gates) {
        SCOPED_TRACE(g.version);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.version = static_cast<uint8_t>(g.version);
        // What a peer of that version sends: the parts it knows.
        std::vector<char> wire(buf.begin(), buf.begin() + 52);
        if (g.slaveHeader)
            wire.insert(wire.end(), buf.begin() + 52, buf.begin() + 60);
        if (g.ext)
            wire.insert(wire.end(), buf.begin() + 60, buf.end());
        masterReg in = {};
        masterAnnSROQConf sc = {};
        XDR d;
        xdrmem_create(&d, wire.data(), static_cast<u_int>(wire.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_masterReg(&d, &in, &hdr));
        ASSERT_TRUE(xdr_masterAnnSROQConf(&d, &sc, &hdr));
        ASSERT_TRUE(xdr_masterRegExt(&d, &in, &hdr));
        EXPECT_EQ(xdr_getpos(&d), wire.size());
        xdr_destroy(&d);
        EXPECT_STREQ(in.masterName, "mh");
        ASSERT_EQ(in.count, 2);
        EXPECT_EQ(in.words[1], 0x80000000u);
        EXPECT_EQ(sc.hostNo, g.slaveHeader ? 40000 : -1);
        EXPECT_EQ(sc.flags, g.slaveHeader ? 2 : 0);
        EXPECT_STREQ(in.confText ? in.confText : "", g.ext ? "K=V" : "");
        XDR f;
        f.x_op = XDR_FREE;
        xdr_masterReg(&f, &in, &hdr);
        xdr_masterRegExt(&f, &in, &hdr);
    }
    // Names have room for the longest the wire carries, and no more.
    std::vector<char> longName = {0, 0, 0, 41};
    longName.resize(4 + 44, 'a');
    masterReg in = {};
    XDR d;
    xdrmem_create(&d, longName.data(), static_cast<u_int>(longName.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_masterReg(&d, &in, nullptr));
    xdr_destroy(&d);
    // A word count beyond the message is refused before anything is taken.
    std::vector<char> tooMany(buf.begin(), buf.begin() + 44);
    tooMany[40] = 0x10;
    xdrmem_create(&d, tooMany.data(), static_cast<u_int>(tooMany.size()), XDR_DECODE);
    EXPECT_FALSE(xdr_masterReg(&d, &in, nullptr));
    EXPECT_EQ(in.words, nullptr);
    xdr_destroy(&d);
}

// The decoder reads the numbers where they lie: a record cut anywhere
// fails, wherever it lies in memory it reads the same, and a port whose
// count is not the usual two bytes is read as the counted bytes it is (or
// refused past two).
TEST_F(Election, StaticInformationDecodesWholeOrNotAtAll) {
    statInfo full = {};
    full.hostNo = 70000;
    full.maxCpus = 16;
    full.maxMem = 65536;
    full.maxSwap = 4096;
    full.maxTmp = 100000;
    full.nDisks = 3;
    full.port = htons(36001);
    full.cpuFactor = 61.5f;
    snprintf(full.hostType, sizeof full.hostType, "%s", "NTX64");
    snprintf(full.hostArch, sizeof full.hostArch, "%s", "EM64T_2400");
    full.procCount1 = 2;
    full.procCount2 = 4;
    full.cores_per_proc = 8;
    full.threads_per_core = 2;
    const auto decode = [](const std::vector<char>& bytes, size_t offset, ZEBHeader* hdr,
                           statInfo* in) {
        std::vector<char> buf(offset + bytes.size() + 1);
        memcpy(buf.data() + offset, bytes.data(), bytes.size());
        memset(in, 0x5a, sizeof *in);
        XDR x;
        xdrmem_create(&x, buf.data() + offset, static_cast<u_int>(bytes.size()), XDR_DECODE);
        const bool ok = xdr_statInfo(&x, in, hdr) != 0;
        const bool whole = xdr_getpos(&x) == bytes.size();
        xdr_destroy(&x);
        return ok && whole;
    };
    for (int version : {8, 15, 18}) {
        SCOPED_TRACE(version);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.version = static_cast<uint8_t>(version);
        std::vector<char> bytes(512);
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_ENCODE);
        statInfo out = full;
        ASSERT_TRUE(xdr_statInfo(&x, &out, &hdr));
        bytes.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        statInfo in;
        for (size_t offset : {0, 1, 3}) {
            ASSERT_TRUE(decode(bytes, offset, &hdr, &in)) << offset;
            EXPECT_EQ(in.hostNo, 70000);
            EXPECT_EQ(in.maxCpus, 16);
            EXPECT_EQ(in.maxMem, 65536);
            EXPECT_EQ(in.nDisks, 3);
            EXPECT_EQ(in.port, htons(36001));
            EXPECT_EQ(in.maxSwap, 4096);
            EXPECT_EQ(in.maxTmp, 100000);
            EXPECT_EQ(in.cpuFactor, 61.5f);
            EXPECT_STREQ(in.hostArch, "EM64T_2400");
            EXPECT_EQ(in.procCount2, version >= 15 ? 4 : 1);
            EXPECT_EQ(in.cores_per_proc, version >= 18 ? 8 : version >= 15 ? 4 : 1);
            EXPECT_EQ(in.threads_per_core, version >= 18 ? 2 : -1);
        }
        for (size_t cut = 0; cut < bytes.size(); cut++) {
            std::vector<char> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
            ZEBHeader h = hdr;
            statInfo partial;
            XDR d;
            xdrmem_create(&d, part.data(), static_cast<u_int>(cut), XDR_DECODE);
            EXPECT_FALSE(xdr_statInfo(&d, &partial, &h)) << "cut at " << cut;
            xdr_destroy(&d);
        }
        // The port's count (word 3): one byte is read as one byte, three
        // are refused.
        std::vector<char> one = bytes;
        const uint32_t count1 = htonl(1);
        memcpy(one.data() + 12, &count1, 4);
        ASSERT_TRUE(decode(one, 0, &hdr, &in));
        const uint16_t port = htons(36001);
        EXPECT_EQ(memcmp(&in.port, &port, 1), 0);
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(&in.port)[1], 0);
        EXPECT_EQ(in.hostNo, 70000);
        EXPECT_EQ(in.threads_per_core, version >= 18 ? 2 : -1);
        std::vector<char> three = bytes;
        const uint32_t count3 = htonl(3);
        memcpy(three.data() + 12, &count3, 4);
        EXPECT_FALSE(decode(three, 0, &hdr, &in));
    }
}

// The texts hold what fits their fields with the terminator: an empty one
// and one of the longest length are taken, one longer is refused, wherever
// the record lies in memory.
TEST_F(Election, StaticInformationTextsAtTheirLimits) {
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    for (size_t typeLen : {size_t{0}, sizeof(statInfo::hostType) - 1}) {
        SCOPED_TRACE(typeLen);
        statInfo out = {};
        out.maxCpus = 1;
        out.port = htons(36000);
        memset(out.hostType, 'T', typeLen);
        memset(out.hostArch, 'A', sizeof out.hostArch - 1);
        std::vector<char> bytes(1024);
        XDR x;
        xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_ENCODE);
        ASSERT_TRUE(xdr_statInfo(&x, &out, &hdr));
        bytes.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        for (bool tooLong : {false, true}) {
            std::vector<char> b = bytes;
            // Word 9 counts the type's characters.
            const uint32_t count =
                htonl(static_cast<uint32_t>(tooLong ? sizeof out.hostType : typeLen));
            memcpy(b.data() + 36, &count, 4);
            for (size_t offset : {0, 2}) {
                std::vector<char> buf(offset + b.size());
                memcpy(buf.data() + offset, b.data(), b.size());
                statInfo in;
                memset(&in, 0x5a, sizeof in);
                xdrmem_create(&x, buf.data() + offset, static_cast<u_int>(b.size()), XDR_DECODE);
                const bool ok = xdr_statInfo(&x, &in, &hdr) != 0;
                xdr_destroy(&x);
                EXPECT_EQ(ok, !tooLong) << offset;
                if (ok) {
                    EXPECT_EQ(std::string(in.hostType), std::string(typeLen, 'T'));
                    EXPECT_EQ(std::string(in.hostArch), std::string(sizeof in.hostArch - 1, 'A'));
                    EXPECT_EQ(in.threads_per_core, out.threads_per_core);
                }
            }
        }
    }
}

TEST_F(Election, StaticInformationByVersion) {
    statInfo full = {};
    full.hostNo = 40000;  // past 16 bits: the number travels whole
    full.maxCpus = 4;
    full.maxMem = 2048;
    full.maxSwap = 1024;
    full.maxTmp = 512;
    full.nDisks = 1;
    full.port = htons(36000);
    full.cpuFactor = 2.5f;
    snprintf(full.hostType, sizeof full.hostType, "%s", "LINUX");
    snprintf(full.hostArch, sizeof full.hostArch, "%s", "x86_PC");
    full.procCount1 = 2;
    full.procCount2 = 8;
    full.cores_per_proc = 6;
    full.threads_per_core = 2;
    struct Row {
        int version;
        float cpuFactor;
        const char* type;
        int procCount1, procCount2, cores, threads;
    } rows[] = {
        {2, 1.0f, "", 2, 1, 1, -1},       {3, 2.5f, "", 2, 1, 1, -1},
        {8, 2.5f, "LINUX", 2, 1, 1, -1},  {14, 2.5f, "LINUX", 2, 1, 1, -1},
        {15, 2.5f, "LINUX", 2, 8, 8, -1}, {18, 2.5f, "LINUX", 2, 8, 6, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.version = static_cast<uint8_t>(r.version);
        std::vector<char> buf(512);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        statInfo out = full;
        ASSERT_TRUE(xdr_statInfo(&x, &out, &hdr));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        statInfo in;
        memset(&in, 0x5a, sizeof in);
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
        ASSERT_TRUE(xdr_statInfo(&x, &in, &hdr));
        EXPECT_EQ(xdr_getpos(&x), buf.size());
        xdr_destroy(&x);
        EXPECT_EQ(in.maxCpus, 4);
        EXPECT_EQ(in.maxTmp, 512);
        EXPECT_EQ(in.port, htons(36000));
        EXPECT_EQ(in.hostNo, 40000);
        EXPECT_EQ(in.cpuFactor, r.cpuFactor);
        EXPECT_STREQ(in.hostType, r.type);
        EXPECT_EQ(in.procCount1, r.procCount1);
        EXPECT_EQ(in.procCount2, r.procCount2);
        EXPECT_EQ(in.cores_per_proc, r.cores);
        EXPECT_EQ(in.threads_per_core, r.threads);
    }
}

TEST_F(Election, StaticInformationReachesTheMaster) {
    // This process as cl2 sends its facts; the bytes are then delivered
    // from cl2's address to the master, this process again.
    testutil::UdpClient catcher("127.0.0.2");
    sockaddr_storage to = testutil::v4("127.0.0.2");
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(catcher.port());
    me_->statInfo.maxCpus = 3;
    me_->statInfo.maxMem = 777;
    snprintf(me_->statInfo.hostType, sizeof me_->statInfo.hostType, "%s", "LINUX");
    snprintf(me_->statInfo.hostArch, sizeof me_->statInfo.hostArch, "%s", "x86_PC");
    sndConfInfo(testutil::sa(to), 0, 0);
    auto sent = catcher.reply();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->hdr.opCode, ROQ_CONF_INFO);
    EXPECT_EQ(sent->hdr.length, static_cast<int>(sent->body.size()));

    known_->infoValid = 0;
    known_->hostNo = 1;
    ranks("h1 cl2 cl4");
    // Not from the daemon there: dropped.
    testutil::UdpClient slave("127.0.0.2");
    const int updates = hostUpdateCounter;
    serveFrom(slave, ROQ_CONF_INFO, sent->body, false);
    EXPECT_EQ(known_->infoValid, 0);
    EXPECT_EQ(hostUpdateCounter, updates);
    serveFrom(slave, ROQ_CONF_INFO, sent->body);
    EXPECT_EQ(known_->infoValid, 1);
    // The change reaches the load reply's counter; a repeat that changes
    // nothing does not.
    EXPECT_EQ(hostUpdateCounter, updates + 1);
    serveFrom(slave, ROQ_CONF_INFO, sent->body);
    EXPECT_EQ(hostUpdateCounter, updates + 1);
    EXPECT_EQ(known_->statInfo.maxCpus, 3);
    EXPECT_EQ(known_->statInfo.maxMem, 777);
    EXPECT_TRUE(known_->hostFlags & 0x200);

    // A candidate's second report changes nothing unless it says its facts
    // changed (update mode 2).
    statInfo s = known_->statInfo;
    s.maxCpus = 9;
    EXPECT_EQ(updHostConf(known_, &s, 0, 34), -1);
    EXPECT_EQ(known_->statInfo.maxCpus, 3);
    EXPECT_EQ(updHostConf(known_, &s, 2, 34), 1);
    EXPECT_EQ(known_->statInfo.maxCpus, 9);
    EXPECT_EQ(updHostConf(known_, &s, 2, 34), 0);
    // Impossible counts are refused and leave the host as it was.
    known_->infoValid = 0;
    s.maxCpus = 0;
    EXPECT_EQ(updHostConf(known_, &s, 0, 34), -1);
    EXPECT_EQ(known_->infoValid, 0);
    EXPECT_TRUE(log_.has("updHostConf: Invalid info received: maxCpus=0, maxMem=777"));
}

TEST_F(Election, StaticInformationGoesByTcpWhenBig) {
    Live master("127.0.0.2", port_);
    ASSERT_TRUE(master.ok());
    sockaddr_storage to = testutil::v4("127.0.0.2");
    const int saved = confInfoTcpThreshold;
    struct Case {
        int threshold;
        int tcpFlag;
    } cases[] = {{20, 0}, {16384, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.threshold);
        roqSettingsForTest_().confInfoTcpThreshold = k.threshold;
        sndConfInfo(testutil::sa(to), 2, k.tcpFlag);
        serveRelaysFor(5000);
        std::vector<char> got = master.readOne();
        ASSERT_GE(got.size(), 16u);
        EXPECT_EQ(static_cast<unsigned char>(got[1]), ROQ_CONF_INFO);
        EXPECT_EQ(got[15], 2) << "the update mode rides in the header";
    }
    roqSettingsForTest_().confInfoTcpThreshold = saved;
}

// A reply record is applied only when the master answered with success
// and sent it.
TEST_F(Election, CallMasterTcpAppliesOnlyARecordThatCame) {
    slaveOf(known_);
    auto reply = [](int code, bool withBody) {
        std::vector<char> body;
        if (withBody) {
            masterInfo info = {};
            snprintf(info.hostName, sizeof info.hostName, "%s", "cl2");
            body.resize(128);
            XDR x;
            xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
            xdr_masterInfo(&x, &info);
            body.resize(xdr_getpos(&x));
            xdr_destroy(&x);
        }
        return testutil::UdpClient::request(code, 34, body);
    };
    struct Case {
        const char* why;
        bool listening;
        int code;
        bool body, wantRecord;
        int result;
        const char* name;  // the record after the call
    } cases[] = {
        {"success with the record", true, ROQE_NO_ERR, true, true, 0, "cl2"},
        {"another code with a body", true, ROQE_WRONG_MASTER, true, true, 3, ""},
        {"success without the record", true, ROQE_NO_ERR, false, true, 3, ""},
        {"only the header wanted", true, ROQE_WRONG_MASTER, false, false, 0, ""},
        {"nobody listens", false, ROQE_NO_ERR, true, true, 1, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        std::unique_ptr<Live> server;
        std::thread t;
        if (k.listening) {
            server = std::make_unique<Live>("127.0.0.2", port_);
            ASSERT_TRUE(server->ok());
            t = server->answer(reply(k.code, k.body));
        }
        masterInfo got = {};
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        const int rc =
            callMasterTcp(ROQ_PING, known_, nullptr, nullptr, k.wantRecord ? &got : nullptr,
                          xdrCoder_<&xdr_masterInfo>, 2, 2, &hdr);
        if (t.joinable())
            t.join();
        EXPECT_EQ(rc, k.result);
        EXPECT_STREQ(got.hostName, k.name);
        if (k.listening && rc != 1) {
            EXPECT_EQ(hdr.opCode, k.code);
        }
    }
}

}  // namespace
