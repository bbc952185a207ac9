// A second host installed as the README says, in network namespaces: the
// first host is the master candidate, the second a server that is not.
// The hosts file must give each host its own address on every host; the
// sample's loopback line, kept for the first host on the second, is named
// by the second host's check and start, and with the README's lines the
// second host joins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/clusterchecks.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace {

using testutil::NsCluster;

TEST(SecondHost, ALoopbackLineIsNamedAndTheReadmesLinesJoin) {
    NsCluster c(2, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // The second host's own copy of the hosts file: the first host's line
    // as the sample had it, its own with its address.
    testutil::TempDir own;
    const std::string ownHosts = own.file("hosts");
    const std::string hosts = c.confDir() + "/hosts";
    testutil::writeFile(ownHosts, "127.0.0.1 rqnode1\n" + c.node(1).addr + " rqnode2\n");
    const std::string named = hosts + "(1): \"127.0.0.1 rqnode1\" gives rqnode1 a loopback address";

    // The check, on the second host, its file mounted over the shared one.
    const std::string out = own.file("check.out");
    pid_t pid = -1;
    ASSERT_EQ(testutil::spawnWithOutput(
                  &pid,
                  {"/usr/bin/ip", "netns", "exec", c.node(1).ns, "unshare", "--uts", "--mount",
                   "--propagation", "private", "/bin/sh", "-c",
                   "hostname \"$0\" && mount --bind \"$3\" \"$4\" && exec \"$1\" -C -d \"$2\"",
                   c.node(1).name, testutil::binary(), c.confDir(), ownHosts, hosts},
                  testutil::childEnvironment({{"NQX_RUNDIR", c.runDir(1)}}, {"VIRTUAL_HOSTNAME"}),
                  out, out, O_TRUNC),
              0);
    int status = 0;
    ASSERT_TRUE(testutil::waitChild(pid, &status, std::chrono::seconds(120)));
    const std::string said = testutil::readFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 248) << status << "\n" << said;
    EXPECT_NE(said.find(named), std::string::npos) << said;
    EXPECT_NE(said.find("Give each host its own address there"), std::string::npos) << said;

    // The start of the second host says the same.
    ASSERT_TRUE(c.startServing(0)) << c.logs();
    c.setNodeSetup("if [ \"$0\" = rqnode2 ]; then mount --bind " + ownHosts + " " + hosts + "; fi");
    ASSERT_TRUE(c.start(1));
    EXPECT_GE(
        NsCluster::waitUntil(30000, [&] { return c.logs().find(named) != std::string::npos; }), 0)
        << c.logs();
    c.stop(1);

    // With each host's own address, as the README shows, it joins.
    c.setNodeSetup("");
    ASSERT_TRUE(c.start(1));
    EXPECT_GE(NsCluster::waitUntil(2 * testutil::kStartMs,
                                   [&] { return testutil::reportsTo(c, 0, "rqnode2"); }),
              0)
        << c.logs();
    EXPECT_EQ(c.masterSeenBy(1), "rqnode1") << c.logs();
}

}  // namespace
