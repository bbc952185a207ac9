// A join answered 1 is on disk when it is answered: the master's edits of
// the host cache file (and of the cluster file, where it records dynamic
// hosts) are written by a thread off the loop, and the answer waits for
// them.  The file holds the host as the answer comes, and still after the
// master is killed (SIGKILL) right after it; a leave answered 1 has taken
// the host's line out by then.  Real daemons in network namespaces; the
// dynamic hosts' requests go from their own addresses and a reserved port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace joindurable {
namespace {

using testutil::joinAsDynamic;
using testutil::leaveAsDynamic;
using testutil::NsCluster;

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

}  // namespace
}  // namespace joindurable
