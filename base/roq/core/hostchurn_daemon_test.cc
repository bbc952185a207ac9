// Hosts that come and go while the daemons run: a dynamic host that leaves
// and joins again, removals, joins and the election's probe while another
// candidate does not answer, and what the master keeps of a host between
// its removal and its next join.  Real daemons, each host in a network
// namespace of its own (testutil::NsCluster); requests go over real
// sockets from the hosts' own addresses, from a reserved port as their
// daemons send them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/pinger.h"
#include "msg/hostquery.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace hostchurn {
namespace {

using testutil::allName;
using testutil::askFromReserved;
using testutil::clientLoad;
using testutil::clientMaster;
using testutil::clientReconfigure;
using testutil::expectNoStall;
using testutil::failOnLogErrors;
using testutil::NsCluster;
using testutil::Pinger;
using testutil::reportsTo;
using testutil::serverKindSeenBy;

using testutil::kExchMs;
using testutil::kStartMs;
using testutil::startFirst;

constexpr long kReportMs = 10 * kExchMs;

// The range dynamic hosts join from: every node from the third on.
const std::string kRange = "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n";

// The shared work directory, where the master keeps its host cache file.
void giveAWorkDir(NsCluster& c) {
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
}

// The third host dynamic, a work directory given, and the first n started
// as startFirst does.
void startWithDynamicHost(NsCluster& c, int n) {
    c.makeDynamic(2);
    ASSERT_NO_FATAL_FAILURE(giveAWorkDir(c));
    ASSERT_NO_FATAL_FAILURE(startFirst(c, n));
}

// The join request of node i's host as its daemon sends it: its own name.
int joinFrom(NsCluster& c, int i) {
    return testutil::joinAsDynamic(c, i, 0);
}

// An administrator's removal of host (root on the master's host), sent to
// the master alone: the library's call may reach another candidate too.
int removeAtMaster(NsCluster& c, const std::string& host) {
    std::string name = host;
    char* p = &name[0];
    return askFromReserved(
        c, 0, 0, ROQ_DYN_REMOVE_HOST,
        testutil::authThen([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); }));
}

// (1) A dynamic host that joined and was removed joins again, three times
// over: each join and each removal answered 1, and the master lists the
// host after each join and not after each removal.
TEST(HostChurnDaemons, ADynamicHostLeavesAndJoinsAgainThreeTimes) {
    NsCluster c(3, std::string(testutil::kShortParams) + kRange, 2,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startWithDynamicHost(c, 1));
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t from = c.log(0).size();
        ASSERT_EQ(joinFrom(c, 2), ROQE_NO_ERR) << c.log(0).substr(from);
        if (round == 1) {
            // The other candidate starts now and reads the host from the
            // master's host cache file: it knows it too, and the master
            // tells it of the removal once it holds it available.
            ASSERT_TRUE(c.startServing(1));
            ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return reportsTo(c, 0, "rqnode2"); }),
                      0)
                << c.logs();
        }
        EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), 2);
        ASSERT_EQ(removeAtMaster(c, "rqnode3"), ROQE_NO_ERR) << c.logs();
        EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), -NQE_BAD_HOST);
        if (round == 1) {
            EXPECT_GE(NsCluster::waitUntil(5000,
                                           [&] {
                                               return c.log(0).find(
                                                          "Informed host rqnode2 of "
                                                          "removed host rqnode3",
                                                          from) != std::string::npos;
                                           }),
                      0)
                << c.log(0).substr(from);
        }
    }
}

// (2) A removal while another master candidate is stopped (SIGSTOP: its
// sockets take what comes and nothing answers): the master tells the
// stopped candidate of the removal from its loop, and a client that pings
// the master throughout has each ping answered without a stall, until the
// notice to the stopped candidate has failed at its deadline.
TEST(HostChurnDaemons, ARemovalWaitsForNoStoppedCandidate) {
    // The master declares the stopped candidate unavailable only after
    // many passes, and so still tells it of the removal.
    NsCluster c(4,
                "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=20\n"
                "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n" +
                    kRange,
                2, "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startWithDynamicHost(c, 2));
    ASSERT_EQ(joinFrom(c, 2), ROQE_NO_ERR) << c.log(0);
    // The master tells only the candidates it holds available.
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return reportsTo(c, 0, "rqnode2"); }), 0)
        << c.logs();

    Pinger pinger(c, 3);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0);
    const size_t from = c.log(0).size();
    ASSERT_EQ(kill(c.node(1).pid, SIGSTOP), 0);
    const int removed = removeAtMaster(c, "rqnode3");
    const long failedAt = NsCluster::waitUntil(20000, [&] {
        return c.log(0).find("Failed to inform host rqnode2 that host rqnode3", from) !=
               std::string::npos;
    });
    pinger.stop();
    ASSERT_EQ(kill(c.node(1).pid, SIGCONT), 0);
    EXPECT_EQ(removed, ROQE_NO_ERR);
    EXPECT_GE(failedAt, 0) << c.log(0).substr(from);
    EXPECT_GT(pinger.answered(), 10);
    EXPECT_EQ(pinger.answered(), pinger.sent());
    EXPECT_GE(pinger.worstMs(), 0) << "the pinger could not start";
    expectNoStall(pinger, "");
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), -NQE_BAD_HOST);
    // The stopped candidate's loop saw nothing for a while: it may probe.
    c.allowProbeFailuresOf(0);
}

// (3) A load request (over TCP, where a request may wait for other
// clusters) that names a host of another cluster as host@cluster
// after that cluster's cache interval (0 s here, so no wait is needed but
// the second's turn) is answered with the values the other master holds
// now: the host's tmp index after a file filled its temporary directory.
TEST(HostChurnDaemons, AHostNamedWithItsClusterGetsFreshLoad) {
    NsCluster c({1, 1}, std::string(testutil::kShortParams) + "CLUSTER_CACHE_INTERVAL=0\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    const std::string tmpOf = c.confDir() + "/tmp.";
    c.setNodeSetup("d=" + tmpOf +
                   "$0 && mkdir -p $d && mount -t tmpfs -o size=100m tmpfs $d && export TMPDIR=$d");
    failOnLogErrors(c);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(
        NsCluster::waitUntil(
            kStartMs, [&] { return allName(c, {0}, "rqnode1") && allName(c, {1}, "rqnode2"); }),
        0)
        << c.logs();
    c.allowStartProbeFailures();
    // Both sides lose the other's channel as the harness stops them.
    c.allowLogError("clusterIO: Lost connection with cluster <ns1>");
    c.allowLogError("clusterIO: Lost connection with cluster <ns2>");
    c.allowLogError("rcvClustInfo: Shutting down connection to cluster <ns1>");
    c.allowLogError("processMsg: Invalid opCode <10> from client");

    const std::vector<std::string> named = {"rqnode2@ns2"};
    auto tmpSeen = [&](int asker, const std::vector<std::string>& among) {
        return clientLoad(c, asker, "", 10, 0, among, true).value("rqnode2", "tmp");
    };
    float before = NAN;
    ASSERT_GE(NsCluster::waitUntil(2 * kReportMs,
                                   [&] {
                                       before = tmpSeen(0, named);
                                       return before > 90;
                                   }),
              0)
        << c.logs();
    const auto askedAt = std::chrono::steady_clock::now();

    // 40 MB of the host's 100 go to a file; its own master sees it at its
    // next samples.
    {
        std::ofstream fill("/proc/" + std::to_string(c.node(1).pid) + "/root" + tmpOf +
                           "rqnode2/fill");
        ASSERT_TRUE(fill.good());
        const std::string mb(1 << 20, 'x');
        for (int k = 0; k < 40; k++)
            fill << mb;
        ASSERT_TRUE(fill.good());
    }
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return tmpSeen(1, {}) < 70; }), 0) << c.logs();
    // The cache interval counts whole seconds: a second turned since the
    // last answer.
    std::this_thread::sleep_until(askedAt + std::chrono::milliseconds(1100));
    const float after = tmpSeen(0, named);
    EXPECT_LT(after, 70) << "before " << before << "\n" << c.logs();
}

// The switches that keep a removed host in the table marked and that keep
// dynamic hosts in the cluster file.
const char kKeepInFile[] =
    "NQX_DYNAMIC_HOST_KEEP=y\nNQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n"
    "NQX_DYNAMIC_HOST_WAIT_TIME=1\n";

// (4) With both switches on, a dynamic host that joins twice keeps the
// line that marks it dynamic: the master, started again, reads it as a
// dynamic host from the cluster file.
TEST(HostChurnDaemons, ARejoinedHostIsStillDynamicAfterTheMastersRestart) {
    NsCluster c(3, std::string(testutil::kShortParams) + kRange, 1, kKeepInFile);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startWithDynamicHost(c, 1));
    ASSERT_EQ(joinFrom(c, 2), ROQE_NO_ERR) << c.log(0);
    ASSERT_EQ(joinFrom(c, 2), ROQE_NO_ERR) << c.log(0);
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), 2);

    c.stop(0);
    ASSERT_TRUE(c.startServing(0));
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return allName(c, {0}, "rqnode1"); }), 0)
        << c.logs();
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), 2)
        << testutil::readFile(c.confDir() + "/nqx.cluster.ns1");
}

// (5) With both switches on, an administrator removes a dynamic host
// whose daemon still runs: the master keeps it marked removed when its
// next load report arrives, out of the host information and the loads,
// until it joins again.
TEST(HostChurnDaemons, ARemovedHostThatStillReportsStaysRemoved) {
    NsCluster c(3, std::string(testutil::kShortParams) + kRange, 1, kKeepInFile);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startWithDynamicHost(c, 1));
    // Until the master's configuration reaches it, the host runs on the
    // built-in intervals: it asks to join one built-in sample interval
    // (5 s) after its start, and reports once the master announced itself.
    ASSERT_TRUE(c.start(2));
    auto reports = [&] { return reportsTo(c, 0, "rqnode3"); };
    ASSERT_GE(NsCluster::waitUntil(5000 + kReportMs, reports), 0) << c.logs();
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), 2);

    const size_t from = c.log(0).size();
    ASSERT_EQ(removeAtMaster(c, "rqnode3"), ROQE_NO_ERR) << c.log(0).substr(from);
    size_t removedAt = std::string::npos;
    ASSERT_GE(NsCluster::waitUntil(2 * kReportMs,
                                   [&] {
                                       const std::string log = c.log(0);
                                       removedAt = log.find("Received request <54>", from);
                                       return removedAt != std::string::npos &&
                                              log.find("Received load update from host <rqnode3>",
                                                       removedAt) != std::string::npos;
                                   }),
              0)
        << c.log(0).substr(from);
    EXPECT_FALSE(reports());
    EXPECT_EQ(clientLoad(c, 0, "", 4).row("rqnode3"), nullptr);
    EXPECT_NE(serverKindSeenBy(c, 0, "rqnode3"), 2);
    // Its next join takes it back.
    ASSERT_EQ(joinFrom(c, 2), ROQE_NO_ERR) << c.log(0).substr(from);
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode3"), 2);
}

// (6) An administrator removes a host that the cluster file configures
// (its daemon runs on): the master lets it go, and it stays out of the
// host information and the loads when it next reports; the next
// reconfiguration of the master, which reads the cluster file again,
// brings it back.
TEST(HostChurnDaemons, ARemovedConfiguredHostComesBackAtTheNextReconfiguration) {
    // Root's requests come from the library's ordinary ports.
    NsCluster c(2, testutil::kShortParams, 1, "NQX_NON_PRIVILEGED_PORTS=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // A reconfiguration first checks the configuration, which names the
    // shared directory.
    const std::string share = c.confDir() + "/share";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((share + "/ns1").c_str(), 0755), 0);
    c.addConfLines("NQB_SHAREDIR=" + share + "\n");
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 2));
    auto reports = [&] { return reportsTo(c, 0, "rqnode2"); };
    ASSERT_GE(NsCluster::waitUntil(kReportMs, reports), 0) << c.logs();
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode2"), 1);

    ASSERT_EQ(removeAtMaster(c, "rqnode2"), ROQE_NO_ERR) << c.log(0);
    // The host's next report after the removal (it logs each it sends);
    // the master has it before the requests sent after it.
    const size_t from = c.log(1).size();
    ASSERT_GE(NsCluster::waitUntil(
                  2 * kReportMs,
                  [&] { return c.log(1).find("sendLoad: sending to", from) != std::string::npos; }),
              0)
        << c.log(1).substr(from);
    EXPECT_EQ(clientLoad(c, 0, "", 4).row("rqnode2"), nullptr);
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode2"), -NQE_BAD_HOST);

    ASSERT_EQ(clientReconfigure(c, 0, "rqnode1"), 0) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return reports(); }), 0) << c.logs();
    EXPECT_EQ(serverKindSeenBy(c, 0, "rqnode2"), 1);
}

// (2b) A dynamic host asks to join while the first master candidate is
// stopped: the host's daemon asks it from its loop, and a client that
// pings that daemon throughout has each ping answered without a stall,
// until the request to the stopped candidate has failed at its deadline.
TEST(HostChurnDaemons, AJoinWaitsForNoStoppedCandidate) {
    NsCluster c(4, std::string(testutil::kShortParams) + kRange, 2,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startWithDynamicHost(c, 2));
    // The other candidate takes over while the first is stopped, and the
    // joining host probes the stopped one.
    for (int i = 0; i < 3; i++)
        c.allowProbeFailuresOf(i);
    c.allowLogError("probeMasterTcp");

    // The host asks to join at its first periodic pass, one built-in
    // sample interval (5 s) after its start.
    ASSERT_TRUE(c.startServing(2));
    Pinger pinger(c, 3, 2);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(2);
    ASSERT_EQ(kill(c.node(0).pid, SIGSTOP), 0);
    const long failedAt = NsCluster::waitUntil(30000, [&] {
        return c.log(2).find("Failed to add host rqnode3 to the cluster; master host rqnode1") !=
               std::string::npos;
    });
    pinger.stop();
    ASSERT_EQ(kill(c.node(0).pid, SIGCONT), 0);
    EXPECT_GE(failedAt, 0) << c.log(2);
    EXPECT_GT(pinger.answered(), 10);
    EXPECT_EQ(pinger.answered(), pinger.sent());
    EXPECT_GE(pinger.worstMs(), 0) << "the pinger could not start";
    expectNoStall(pinger, c.log(2));
}

// (2c) The master is stopped, and so are the candidates ranked above the
// candidate under test: it probes the master from its loop and then, all
// at once, the candidates above it, and a client that pings it throughout
// has each ping answered within 100 ms, until the probes have failed at
// their time-out (3 s here, the wait each probe on the loop held every
// request for) and it has taken over.
TEST(HostChurnDaemons, ProbesOfStoppedCandidatesHoldNoRequest) {
    struct Case {
        const char* why;
        int candidates;  // nodes 0 .. candidates-1; the last takes over
    } cases[] = {
        {"the second candidate: the master's probe", 2},
        {"the third candidate: the master's probe, then the second's", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        const int mine = k.candidates - 1;
        NsCluster c(k.candidates + 1,
                    "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
                    "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=3\n",
                    k.candidates);
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        ASSERT_NO_FATAL_FAILURE(startFirst(c, k.candidates));
        for (int i = 0; i < mine; i++)
            c.allowProbeFailuresOf(i);

        Pinger pinger(c, k.candidates, mine);
        ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0)
            << c.log(mine);
        const size_t from = c.log(mine).size();
        for (int i = 0; i < mine; i++)
            ASSERT_EQ(kill(c.node(i).pid, SIGSTOP), 0);
        const long tookOver = NsCluster::waitUntil(40000, [&] {
            return c.log(mine).find("This is now the master host.", from) != std::string::npos;
        });
        pinger.stop();
        const std::string log = c.log(mine).substr(from);
        for (int i = 0; i < mine; i++)
            c.kill(i);
        printf("%s: worst ping %ld ms, %ld answered\n", k.why, pinger.worstMs(), pinger.answered());
        EXPECT_GE(tookOver, 0) << log;
        for (int i = 0; i < mine; i++)
            EXPECT_NE(log.find("no answer from " + c.node(i).addr + " within the probe time-out"),
                      std::string::npos)
                << c.node(i).name << "\n"
                << log;
        EXPECT_GT(pinger.answered(), 10);
        EXPECT_EQ(pinger.answered(), pinger.sent());
        EXPECT_GE(pinger.worstMs(), 0) << "the pinger could not start";
        expectNoStall(pinger, log);
    }
}

}  // namespace
}  // namespace hostchurn
