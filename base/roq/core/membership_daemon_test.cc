// Which dynamic hosts belong to the cluster is the master's record, shared
// by every candidate: a join answered 1 is listed by whichever candidate
// takes over, whether the cluster file records dynamic hosts or not; a
// leave is the master's to answer; and a removal notice that reaches a
// candidate only after the host joined again leaves the host in the
// cluster.  Real daemons, each host in a network namespace of its own
// (testutil::NsCluster); the dynamic hosts' requests go from their own
// addresses and a reserved port as their daemons send them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace membership {
namespace {

using testutil::allName;
using testutil::clientHosts;
using testutil::joinAsDynamic;
using testutil::leaveAsDynamic;
using testutil::NsCluster;
using testutil::serverKindSeenBy;
using testutil::startFirst;

using testutil::failoverBoundMs;
using testutil::kExchMs;
using testutil::kStartMs;

using Hosts = std::set<std::string>;

constexpr long kReportMs = 10 * kExchMs;

// Three master candidates (rqnode1-3); the nodes after them are dynamic
// hosts, which join from their addresses without daemons of their own.
constexpr int kCandidates = 3;
constexpr int kDynA = 3;  // rqnode4
constexpr int kDynB = 4;  // rqnode5

const char kRange[] = "NQX_HOST_ADDR_RANGE=10.210.*.4-9\n";
const char kSwitchOn[] = "NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n";
const char kKeep[] = "NQX_DYNAMIC_HOST_KEEP=y\n";

// The number of nodes of the running test's cluster.
int nodes = 0;

// A cluster of the candidates and dynamic hosts, dynamic hosts kept out of
// the cluster file's Host section, with a shared work directory for the
// host cache file.
struct Cluster {
    NsCluster c;
    explicit Cluster(int dynamicHosts, const std::string& confExtra)
        : c(kCandidates + dynamicHosts, std::string(testutil::kShortParams) + kRange, kCandidates,
            "NQX_DYNAMIC_HOST_WAIT_TIME=1\n" + confExtra) {
        nodes = kCandidates + dynamicHosts;
    }
    bool prepare() {
        if (!c.ok())
            return false;
        for (int i = kCandidates; i < nodes; i++)
            c.makeDynamic(i);
        const std::string work = c.confDir() + "/work";
        EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
        c.addConfLines("ZEB_WORKDIR=" + work + "\n");
        return true;
    }
};

std::string name(NsCluster& c, int i) {
    return c.node(i).name;
}

// The dynamic hosts of the cluster that a host-information request from
// node asker lists (its master answers); {"error"} when the request fails.
Hosts dynamicListed(NsCluster& c, int asker) {
    const testutil::ClientHosts listed = clientHosts(c, asker, {});
    if (listed.err != 0)
        return {"error " + std::to_string(listed.err)};
    Hosts out;
    for (int i = kCandidates; i < nodes; i++)
        if (listed.has(name(c, i)))
            out.insert(name(c, i));
    return out;
}

// The hosts of the shared cluster file's Host section, of the dynamic ones.
Hosts dynamicInClusterFile(NsCluster& c) {
    std::istringstream in(testutil::readFile(c.confDir() + "/nqx.cluster.ns1"));
    Hosts out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        for (int i = kCandidates; i < nodes; i++)
            if (first == name(c, i))
                out.insert(first);
    }
    return out;
}

std::string text(const Hosts& h) {
    std::string s = "[";
    for (const std::string& n : h)
        s += (s.size() > 1 ? " " : "") + n;
    return s + "]";
}

// Waits until node asker's master lists exactly want.
void expectListed(NsCluster& c, int asker, const Hosts& want, const char* when) {
    Hosts got;
    const long at =
        NsCluster::waitUntil(kReportMs, [&] { return (got = dynamicListed(c, asker)) == want; });
    EXPECT_GE(at, 0) << when << ": " << name(c, asker) << "'s master lists " << text(got)
                     << ", not " << text(want) << "\n"
                     << c.log(asker);
}

// The master (node dead) is killed; node next, the first candidate left,
// takes over and every candidate left names it.
void killMasterAndWaitFor(NsCluster& c, int dead, int next) {
    c.kill(dead);
    c.allowProbeFailuresOf(dead);
    c.allowLogError("probeMasterTcp");
    std::vector<int> left;
    for (int i = next; i < kCandidates; i++)
        left.push_back(i);
    ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(next),
                                   [&] { return allName(c, left, name(c, next)); }),
              0)
        << c.log(next);
}

bool availableAtMaster(NsCluster& c, const std::string& host) {
    return testutil::reportsTo(c, 0, host);
}

// The first candidate starts and the dynamic host joins it; the other
// candidates start then and read the host from the shared files, so that
// every candidate knows it, and the master holds them available.
void startOthersAfterAJoin(NsCluster& c) {
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 1));
    ASSERT_EQ(joinAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
    for (int i = 1; i < kCandidates; i++)
        ASSERT_TRUE(c.startServing(i)) << name(c, i);
    ASSERT_GE(
        NsCluster::waitUntil(
            kReportMs,
            [&] { return availableAtMaster(c, "rqnode2") && availableAtMaster(c, "rqnode3"); }),
        0)
        << c.logs();
    c.allowStartProbeFailures();
}

// (1) The joins and leaves of two dynamic hosts, answered 1 by the master,
// with and without the cluster file recording dynamic hosts; then the
// master dies.  The candidate that takes over ran throughout and never
// read a file the joins wrote at its start: it lists exactly the hosts
// last joined, and answers their leaves 1.
struct History {
    const char* what;
    bool clusterFile;  // NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y
    bool leaveAndJoinAgain;
};

class TakeOver : public ::testing::TestWithParam<History> {};

TEST_P(TakeOver, TheNewMasterListsExactlyTheHostsLastJoined) {
    const History& h = GetParam();
    Cluster k(2, h.clusterFile ? kSwitchOn : "");
    NsCluster& c = k.c;
    if (!k.prepare())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startFirst(c, kCandidates));

    ASSERT_EQ(joinAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
    ASSERT_EQ(joinAsDynamic(c, kDynB, 0), ROQE_NO_ERR) << c.log(0);
    Hosts last = {name(c, kDynA), name(c, kDynB)};
    if (h.leaveAndJoinAgain) {
        ASSERT_EQ(leaveAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
        ASSERT_EQ(leaveAsDynamic(c, kDynB, 0), ROQE_NO_ERR) << c.log(0);
        ASSERT_EQ(joinAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
        last = {name(c, kDynA)};
    }
    expectListed(c, 0, last, "before the take-over");
    if (h.clusterFile) {
        EXPECT_EQ(text(dynamicInClusterFile(c)), text(last));
    }

    ASSERT_NO_FATAL_FAILURE(killMasterAndWaitFor(c, 0, 1));
    expectListed(c, 1, last, "after the take-over");
    for (int dyn : {kDynA, kDynB}) {
        if (last.count(name(c, dyn)) != 0) {
            EXPECT_EQ(leaveAsDynamic(c, dyn, 1), ROQE_NO_ERR) << name(c, dyn) << "\n" << c.log(1);
        }
    }
    expectListed(c, 1, {}, "after their leaves");
    if (h.clusterFile) {
        EXPECT_EQ(text(dynamicInClusterFile(c)), "[]");
    }
}

INSTANTIATE_TEST_SUITE_P(
    MembershipDaemons, TakeOver,
    ::testing::Values(History{"HostCacheOnly_AJoin", false, false},
                      History{"HostCacheOnly_AJoinALeaveAndAJoinAgain", false, true},
                      History{"ClusterFileToo_AJoin", true, false},
                      History{"ClusterFileToo_AJoinALeaveAndAJoinAgain", true, true}),
    [](const ::testing::TestParamInfo<History>& i) { return std::string(i.param.what); });

// (2) A leave sent to a candidate that is not the master and knows the
// host (it read it at its start): whatever that candidate answers, every
// candidate, each in its turn as master, lists the host as the answer says
// (listed unless the answer is 1), and the last of them answers the host's
// leave 1 when it still lists it.
struct AskedCandidate {
    const char* what;
    int to;
    bool clusterFile;
};

class LeaveAtACandidate : public ::testing::TestWithParam<AskedCandidate> {};

TEST_P(LeaveAtACandidate, EveryCandidatesListAgreesWithTheAnswer) {
    const AskedCandidate& a = GetParam();
    Cluster k(1, a.clusterFile ? kSwitchOn : "");
    NsCluster& c = k.c;
    if (!k.prepare())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startOthersAfterAJoin(c));

    const int answer = leaveAsDynamic(c, kDynA, a.to);
    ASSERT_NE(answer, 0) << "no answer\n" << c.log(a.to);
    ASSERT_NE(answer, -1);
    const Hosts want = answer == ROQE_NO_ERR ? Hosts{} : Hosts{name(c, kDynA)};
    SCOPED_TRACE("answered " + std::to_string(answer));
    for (int master = 0; master < kCandidates; master++) {
        if (master > 0) {
            ASSERT_NO_FATAL_FAILURE(killMasterAndWaitFor(c, master - 1, master));
        }
        expectListed(c, master, want, ("as " + name(c, master) + " is master").c_str());
        if (a.clusterFile) {
            EXPECT_EQ(text(dynamicInClusterFile(c)), text(want));
        }
    }
    if (!want.empty()) {
        EXPECT_EQ(leaveAsDynamic(c, kDynA, kCandidates - 1), ROQE_NO_ERR) << c.log(kCandidates - 1);
        expectListed(c, kCandidates - 1, {}, "after the leave at the master");
    }
}

INSTANTIATE_TEST_SUITE_P(
    MembershipDaemons, LeaveAtACandidate,
    ::testing::Values(AskedCandidate{"TheNextCandidate", 1, false},
                      AskedCandidate{"TheLastCandidate_ClusterFileToo", 2, true}),
    [](const ::testing::TestParamInfo<AskedCandidate>& i) { return std::string(i.param.what); });

// (3) Removed hosts kept marked and the cluster file recording dynamic
// hosts.  A candidate is stopped (SIGSTOP: its socket takes the master's
// removal notice and nothing answers) while the host leaves and joins
// again; continued, it serves the notice, which is older than the join:
// the host stays, in its table and in the shared cluster file.  The
// others die, it takes over: it lists the host, and the cluster file has
// the host's line.
TEST(MembershipDaemons, AStoppedCandidateThatTakesOverListsTheHostThatJoinedAgain) {
    Cluster k(1, std::string(kSwitchOn) + kKeep);
    NsCluster& c = k.c;
    if (!k.prepare())
        ROQ_SKIP_OR_FAIL() << c.why();
    constexpr int kStopped = 2;
    const std::string dyn = name(c, kDynA);
    ASSERT_NO_FATAL_FAILURE(startOthersAfterAJoin(c));
    c.allowProbeFailuresOf(kStopped);

    const size_t from = c.log(kStopped).size();
    ASSERT_EQ(kill(c.node(kStopped).pid, SIGSTOP), 0);
    ASSERT_EQ(leaveAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
    ASSERT_EQ(joinAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
    EXPECT_EQ(serverKindSeenBy(c, 0, dyn), 2);
    EXPECT_EQ(text(dynamicInClusterFile(c)), text({dyn}));
    ASSERT_EQ(kill(c.node(kStopped).pid, SIGCONT), 0);
    // The stopped candidate saw nothing for a while: it may probe.
    c.allowLogError("probeMasterTcp");
    EXPECT_GE(NsCluster::waitUntil(kReportMs,
                                   [&] {
                                       return c.log(kStopped).find(
                                                  "notice of the removal of host " + dyn, from) !=
                                              std::string::npos;
                                   }),
              0)
        << c.log(kStopped).substr(from);
    EXPECT_NE(c.log(kStopped).find("is older than its join", from), std::string::npos)
        << c.log(kStopped).substr(from);
    EXPECT_EQ(text(dynamicInClusterFile(c)), text({dyn}));

    c.kill(0);
    c.allowProbeFailuresOf(0);
    ASSERT_NO_FATAL_FAILURE(killMasterAndWaitFor(c, 1, kStopped));
    EXPECT_EQ(serverKindSeenBy(c, kStopped, dyn), 2) << c.log(kStopped);
    EXPECT_EQ(text(dynamicInClusterFile(c)), text({dyn}));
    EXPECT_EQ(leaveAsDynamic(c, kDynA, kStopped), ROQE_NO_ERR) << c.log(kStopped);
    EXPECT_EQ(text(dynamicInClusterFile(c)), "[]");
}

}  // namespace
}  // namespace membership
