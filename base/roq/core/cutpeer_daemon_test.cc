// Messages by TCP that a daemon's loop sends to another daemon whose host
// is cut off (its link taken down: a connect is answered by nothing until
// its time-out): the master's announcements to the candidates in the TCP
// modes, and a host's load to its master.  Each is connected and written
// from the loop, and a client that pings the sending daemon throughout has
// every ping answered without a stall until the connects have failed.
// Real daemons, each host in a network namespace of its own
// (testutil::NsCluster).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/pinger.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace cutpeer {
namespace {

using testutil::allName;
using testutil::expectEveryPingAnswered;
using testutil::expectNoStall;
using testutil::failOnLogErrors;
using testutil::NsCluster;
using testutil::Pinger;

using testutil::kStartMs;
using testutil::startFirst;

const char kTcpMode[] = "NQX_ANNOUNCE_MASTER_TCP_WAITTIME=0\n";

// The host of node i runs no daemon: the master's announcements to it by
// TCP are refused, and it logs each.
void allowRefusedAnnouncements(NsCluster& c, int i) {
    c.allowProbeFailuresOf(i);
    c.allowLogError("Failed to send request 2 to ROQ on " + c.node(i).name);
}

// Node i's daemon stops and its host is cut off: what the others send it
// is dropped on the way, and they log each send that failed.
void stopAndCut(NsCluster& c, int i) {
    c.allowProbeFailuresOf(i);
    c.allowLogError("Failed to send request 1 to ROQ on " + c.node(i).name);
    c.allowLogError("Failed to send request 2 to ROQ on " + c.node(i).name);
    ASSERT_EQ(kill(c.node(i).pid, SIGSTOP), 0);
    ASSERT_TRUE(c.cut(i));
}

// (1) In a TCP mode the master announces itself to each candidate over TCP
// at every pass (with a second for each connect) until the candidate has
// been silent for 5 passes: with two candidates cut off, a pass that waited
// on their connects held every request for 2 s.
TEST(CutPeerDaemons, TcpAnnouncementsWaitForNoCandidateCutOff) {
    NsCluster c(4, testutil::kShortParams, 3, kTcpMode);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 3));
    allowRefusedAnnouncements(c, 3);

    Pinger pinger(c, 3, 0);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(0);
    const size_t from = c.log(0).size();
    ASSERT_NO_FATAL_FAILURE(stopAndCut(c, 1));
    ASSERT_NO_FATAL_FAILURE(stopAndCut(c, 2));
    // Two failed connects to each: two passes' announcements.
    auto failures = [&](int i) {
        const std::string failed = "announceToHostTcp: chanConnectExt_(" + c.node(i).addr + ")";
        const std::string log = c.log(0);
        int n = 0;
        for (size_t at = log.find(failed, from); at != std::string::npos;
             at = log.find(failed, at + 1))
            n++;
        return n;
    };
    const long failed =
        NsCluster::waitUntil(20000, [&] { return failures(1) >= 2 && failures(2) >= 2; });
    pinger.stop();
    const std::string log = c.log(0).substr(from);
    c.kill(1);
    c.kill(2);
    EXPECT_GE(failed, 0) << log;
    expectEveryPingAnswered(pinger, log);
}

// (2) In a TCP mode a host sends its load to the master over TCP at every
// pass (within the client calls' 2 s to connect here): with the master cut
// off, the second candidate's passes go on without waiting for those
// connects, until it gives the master up and takes over.
TEST(CutPeerDaemons, LoadByTcpWaitsForNoMasterCutOff) {
    NsCluster c(3, testutil::kShortParams, 2, kTcpMode);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 2));
    allowRefusedAnnouncements(c, 2);

    Pinger pinger(c, 2, 1);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(1);
    const size_t from = c.log(1).size();
    ASSERT_NO_FATAL_FAILURE(stopAndCut(c, 0));
    const long tookOver = NsCluster::waitUntil(60000, [&] {
        return c.log(1).find("This is now the master host.", from) != std::string::npos;
    });
    pinger.stop();
    const std::string log = c.log(1).substr(from);
    c.kill(0);
    EXPECT_GE(tookOver, 0) << log;
    EXPECT_NE(log.find("sendLoad: sending to rqnode1"), std::string::npos) << log;
    expectEveryPingAnswered(pinger, log);
}

}  // namespace
}  // namespace cutpeer
