// A dynamic host's removal holds on every master candidate, whichever
// takes over later: one whose link was down, or that was stopped until
// the master marked it unavailable, as the host left.  Real daemons, each
// host in a network namespace of its own (testutil::NsCluster); the
// dynamic host's requests go from its own address and a reserved port as
// its daemon sends them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/sendfrom.h"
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
namespace removal {
namespace {

using testutil::allName;
using testutil::askFromReserved;
using testutil::clientLoad;
using testutil::NsCluster;
using testutil::serverKindSeenBy;
using testutil::startFirst;

using testutil::failoverBoundMs;
using testutil::kExchMs;
using testutil::kStartMs;

constexpr long kReportMs = 10 * kExchMs;

// Three candidates; the fourth node is the dynamic host, which joins from
// its address without a daemon of its own.
constexpr int kCandidates = 3;
constexpr int kCut = 2;  // the candidate that misses the notice
constexpr int kDyn = 3;
const char kDynName[] = "rqnode4";

// Removed hosts stay marked in the table, and dynamic hosts are kept in
// the cluster file, so that the master's removal takes the host's line
// out of the shared file before any candidate hears of it.
const char kKeepInFile[] =
    "NQX_DYNAMIC_HOST_KEEP=y\nNQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n"
    "NQX_DYNAMIC_HOST_WAIT_TIME=1\n";

// The dynamic host's join, to the master (node 0).
int join(NsCluster& c) {
    return testutil::joinAsDynamic(c, kDyn, 0);
}

// The dynamic host leaves: its own removal request, to node to, on a
// connection from a reserved port (a datagram's source proves nothing).
int leave(NsCluster& c, int to) {
    return testutil::leaveAsDynamic(c, kDyn, to);
}

// The master's load request marks host unavailable (or leaves it out).
bool unavailableAtMaster(NsCluster& c, const std::string& host) {
    const testutil::ClientLoad load = clientLoad(c, 0, "", 8);
    const testutil::ClientLoadRow* r = load.row(host);
    return load.err == 0 && (r == nullptr || (r->status & HOST_STAT_UNAVAIL) != 0);
}
bool availableAtMaster(NsCluster& c, const std::string& host) {
    return testutil::reportsTo(c, 0, host);
}

bool logged(NsCluster& c, int i, const std::string& text, size_t from) {
    return c.log(i).find(text, from) != std::string::npos;
}

// The candidate that missed the notice takes over once the others are
// gone: the removed host is absent there, and its second leave is done.
void takeOverAndCheck(NsCluster& c) {
    c.kill(0);
    c.kill(1);
    c.allowProbeFailuresOf(0);
    c.allowProbeFailuresOf(1);
    c.allowLogError("probeMasterTcp");
    ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(2),
                                   [&] { return allName(c, {kCut}, "rqnode3"); }),
              0)
        << c.log(kCut);
    const int kind = serverKindSeenBy(c, kCut, kDynName);
    EXPECT_LT(kind, 0) << "the new master lists the removed host\n" << c.log(kCut);
    EXPECT_EQ(leave(c, kCut), ROQE_NO_ERR) << c.log(kCut);
    EXPECT_LT(serverKindSeenBy(c, kCut, kDynName), 0);
}

TEST(RemovalDaemons, ARemovalHoldsOnACandidateThatMissedItsNotice) {
    enum How { kLinkDown, kStoppedUnavailable, kTakesOverFirst };
    struct Case {
        const char* why;
        How how;
    } cases[] = {
        {"its link down as the host left: told again once heard from", kLinkDown},
        {"stopped until marked unavailable: told once heard from", kStoppedUnavailable},
        {"its link down, and it takes over before it is told: the shared files", kTakesOverFirst},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        NsCluster c(kCandidates + 1,
                    std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.4-9\n",
                    kCandidates, kKeepInFile);
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        c.makeDynamic(kDyn);
        const std::string work = c.confDir() + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        c.addConfLines("ZEB_WORKDIR=" + work + "\n");
        ASSERT_NO_FATAL_FAILURE(startFirst(c, 1));
        ASSERT_EQ(join(c), ROQE_NO_ERR) << c.log(0);
        // The other candidates start now and read the host from the
        // cluster file: they know it too.
        for (int i = 1; i < kCandidates; i++)
            ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
        ASSERT_GE(
            NsCluster::waitUntil(
                kReportMs,
                [&] { return availableAtMaster(c, "rqnode2") && availableAtMaster(c, "rqnode3"); }),
            0)
            << c.logs();
        c.allowStartProbeFailures();
        c.allowProbeFailuresOf(kCut);
        EXPECT_EQ(serverKindSeenBy(c, 0, kDynName), 2);

        const size_t from = c.log(0).size();
        const std::string told =
            std::string("Informed host rqnode3 of removed host ") + kDynName + ".";
        if (k.how == kStoppedUnavailable) {
            ASSERT_EQ(kill(c.node(kCut).pid, SIGSTOP), 0);
            ASSERT_GE(
                NsCluster::waitUntil(kReportMs, [&] { return unavailableAtMaster(c, "rqnode3"); }),
                0)
                << c.log(0).substr(from);
            ASSERT_EQ(leave(c, 0), ROQE_NO_ERR) << c.log(0).substr(from);
            EXPECT_FALSE(logged(c, 0, told, from));
            ASSERT_EQ(kill(c.node(kCut).pid, SIGCONT), 0);
            // The stopped candidate saw nothing for a while: it may probe.
            c.allowLogError("probeMasterTcp");
        } else {
            ASSERT_TRUE(c.cut(kCut));
            ASSERT_EQ(leave(c, 0), ROQE_NO_ERR) << c.log(0).substr(from);
            if (k.how == kTakesOverFirst) {
                // No candidate that heard of the removal is left to tell
                // it.
                c.kill(0);
                c.kill(1);
                ASSERT_TRUE(c.rejoin(kCut));
                ASSERT_NO_FATAL_FAILURE(takeOverAndCheck(c));
                EXPECT_TRUE(logged(
                    c, kCut,
                    std::string("host ") + kDynName + " left the cluster under the previous master",
                    0))
                    << c.log(kCut);
                continue;
            }
            // The notice goes on a connection, whose handshake is tried
            // again: it gets through once the link is back, or fails at
            // its deadline and is sent again once the candidate is heard
            // from.
            ASSERT_TRUE(c.rejoin(kCut));
        }
        EXPECT_EQ(serverKindSeenBy(c, 0, kDynName), -NQE_BAD_HOST);
        ASSERT_GE(NsCluster::waitUntil(2 * kReportMs, [&] { return logged(c, 0, told, from); }), 0)
            << c.log(0).substr(from);
        ASSERT_NO_FATAL_FAILURE(takeOverAndCheck(c));
    }
}

}  // namespace
}  // namespace removal
