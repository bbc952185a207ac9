// A join answered 1 is on disk when it is answered: the master's edits of
// the host cache file (and of the cluster file, where it records dynamic
// hosts) are written by a thread off the loop, and the answer waits for
// them.  The file holds the host as the answer comes, and still after the
// master is killed (SIGKILL) right after it; a leave answered 1 has taken
// the host's line out by then.  A join still waiting for its batch when
// the master re-executes is answered before it goes.  Real daemons in
// network namespaces; the dynamic hosts' requests go from their own
// addresses and a reserved port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace joindurable {
namespace {

using testutil::clientReconfigure;
using testutil::joinAsDynamic;
using testutil::kStartMs;
using testutil::leaveAsDynamic;
using testutil::NsCluster;
using testutil::serverKindSeenBy;

constexpr int kDynA = 1;  // rqnode2
constexpr int kDynB = 2;  // rqnode3

// The names of the host cache file's lines after its keyword line.
std::string cachedNames(const std::string& path) {
    std::istringstream in(testutil::readFile(path));
    std::string line, names;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (words >> first)
            names += (names.empty() ? "" : " ") + first;
    }
    return names;
}

// The cluster file's lines that name host.
bool inClusterFile(NsCluster& c, const std::string& host) {
    std::istringstream in(testutil::readFile(c.confDir() + "/nqx.cluster.ns1"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        if (words >> first && first == host)
            return true;
    }
    return false;
}

class JoinDurable : public ::testing::TestWithParam<bool> {};

TEST_P(JoinDurable, AJoinAnsweredOneIsOnDiskWhenAnsweredAndAfterAKill) {
    const bool clusterFile = GetParam();
    NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.2-9\n", 1,
                std::string("NQX_DYNAMIC_HOST_WAIT_TIME=1\n") +
                    (clusterFile ? "NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n" : ""));
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(kDynA);
    c.makeDynamic(kDynB);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    const std::string cache = work + "/roq/hostcache";
    const std::string a = c.node(kDynA).name, b = c.node(kDynB).name;
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 1));

    ASSERT_EQ(joinAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
    EXPECT_EQ(cachedNames(cache), a);
    EXPECT_EQ(inClusterFile(c, a), clusterFile);

    ASSERT_EQ(leaveAsDynamic(c, kDynA, 0), ROQE_NO_ERR) << c.log(0);
    EXPECT_EQ(cachedNames(cache), "");
    EXPECT_FALSE(inClusterFile(c, a));

    // The master dies at once after the answer: what it answered 1 is in
    // the files all the same.
    ASSERT_EQ(joinAsDynamic(c, kDynB, 0), ROQE_NO_ERR) << c.log(0);
    c.kill(0);
    EXPECT_EQ(cachedNames(cache), b);
    EXPECT_EQ(inClusterFile(c, b), clusterFile);
}

INSTANTIATE_TEST_SUITE_P(Files, JoinDurable, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("ClusterFileToo")
                                            : std::string("HostCacheOnly");
                         });

// A join whose answer still waits for its batch when the master is asked
// to reconfigure, or to stop: the master gives it before it re-executes or
// ends, 1, with the host in the host cache file; a new image knows the
// host.  The writer's least gap between batches is stretched, so that the
// second join's batch waits for its turn after the first's while the
// request is asked (and a reconfiguration checked).
struct HeldAcross {
    const char* what;
    bool stop;
    const char* mark;  // what the master logs before it gives what it holds
};

class JoinAcrossReexec : public ::testing::TestWithParam<HeldAcross> {};

TEST_P(JoinAcrossReexec, AJoinHeldWhenTheMasterReexecutesOrStopsIsAnsweredOne) {
    const HeldAcross& row = GetParam();
    // Root's reconfiguration comes from the library's ordinary ports.
    NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.2-9\n", 1,
                "NQX_DYNAMIC_HOST_WAIT_TIME=1\nNQX_NON_PRIVILEGED_PORTS=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(kDynA);
    c.makeDynamic(kDynB);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    // The reconfiguration's check finds the shared directory it names.
    const std::string share = c.confDir() + "/share";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((share + "/ns1").c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\nNQB_SHAREDIR=" + share + "\n");
    const std::string cache = work + "/roq/hostcache";
    const std::string a = c.node(kDynA).name, b = c.node(kDynB).name;
    const long gapMs = testutil::scaledMs(6000);
    c.setNodeEnv(0, "ROQ_TEST_WRITER_GAP_MS", std::to_string(gapMs));
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 1));

    // The first join's batch starts at once, or a gap after the start's;
    // the second's waits a gap after the first's.
    const long waitMs = 2 * 6000 + 10000;  // scaled where it is waited
    ASSERT_EQ(joinAsDynamic(c, kDynA, 0, waitMs), ROQE_NO_ERR) << c.log(0);
    const size_t from = c.log(0).size();
    std::atomic<int> second{-2};
    std::atomic<bool> restartedFirst{false};
    std::thread joiner([&] {
        second = joinAsDynamic(c, kDynB, 0, waitMs);
        restartedFirst = c.log(0).find(row.mark, from) != std::string::npos;
    });
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable())
                t.join();
        }
    } joinAtEnd{joiner};
    ASSERT_GE(
        NsCluster::waitUntil(
            kStartMs,
            [&] { return c.log(0).find("Received request <22>", from) != std::string::npos; }),
        0)
        << c.log(0).substr(from);
    ASSERT_EQ(row.stop ? clientShutdown(c, 0, "rqnode1") : clientReconfigure(c, 0, "rqnode1"), 0)
        << c.logs();
    joiner.join();
    EXPECT_EQ(second.load(), ROQE_NO_ERR) << c.log(0).substr(from);
    // Else its batch ended before the check did, and the loop answered.
    EXPECT_TRUE(restartedFirst.load())
        << "the second join was answered before the master " << row.what << ": raise the gap";
    EXPECT_EQ(cachedNames(cache), a + " " + b);
    if (row.stop)
        return;
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return serverKindSeenBy(c, 0, b) == 2; }), 0)
        << c.log(0).substr(from);
}

INSTANTIATE_TEST_SUITE_P(Requests, JoinAcrossReexec,
                         ::testing::Values(HeldAcross{"re-executed", false, "Restarting ROQ"},
                                           HeldAcross{"stopped", true, "Roq shutting down"}),
                         [](const ::testing::TestParamInfo<HeldAcross>& p) {
                             return std::string(p.param.stop ? "Stop" : "Reconfiguration");
                         });

}  // namespace
}  // namespace joindurable
