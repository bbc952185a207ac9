// What two masters answered during a split holds once they meet and after
// every restart: a leave answered at one side and a join answered at the
// other, or a join again with another resource, is what every candidate
// lists, resources included.  And a candidate that takes over lists the
// dynamic hosts a start would list from the shared record, the cluster
// file's lines among them, though a late removal notice took the host out
// of its own table.  Real daemons, each host in a network namespace of its
// own (testutil::NsCluster); the split is made of blackhole routes between
// the two candidates alone, so that the joining host reaches both sides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace splitjoin {
namespace {

using testutil::askFromReserved;
using testutil::failoverBoundMs;
using testutil::kExchMs;
using testutil::kStartMs;
using testutil::NsCluster;

constexpr long kReportMs = 10 * kExchMs;
const std::string kRange = "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n";

// name -> "flags resources" as ROQ_GET_ALLHOSTS names them; "?" with the
// reason when no whole reply came.
using HostList = std::map<std::string, std::string>;

// Node i's daemon's own list, asked on a connection from a reserved port
// of its own host, which every daemon knows.
HostList hostsOf(NsCluster& c, int i) {
    const std::string text = testutil::ownHostListText(c, i);
    HostList list;
    if (text.empty() || text[0] == '?') {
        list["?"] = text;
        return list;
    }
    std::istringstream lines(text);
    std::string name, flags;
    while (lines >> name >> flags)
        list[name] = flags;
    return list;
}

std::string show(const HostList& l) {
    std::string s;
    for (const auto& [name, what] : l)
        s += name + "(" + what + ") ";
    return s;
}

// What node i lists of host: "flags,resources", or "" when it lists none.
std::string entryOf(NsCluster& c, int i, const std::string& host) {
    const HostList l = hostsOf(c, i);
    auto it = l.find(host);
    return it == l.end() ? "" : it->second;
}

// Node dyn's join, as its daemon sends it, with one resource more when
// resource is not empty: the answer's code.
int joinWith(NsCluster& c, int dyn, int to, const std::string& resource) {
    std::string name = c.node(dyn).name;
    std::string k0 = "model", k1 = "type", k2 = "server", k3 = "resource";
    std::string v0 = "X64", v1 = "NTX64", v2 = "1", v3 = resource;
    char* keys[] = {&k0[0], &k1[0], &k2[0], &k3[0]};
    char* values[] = {&v0[0], &v1[0], &v2[0], &v3[0]};
    hostAddReq req = {&name[0], resource.empty() ? 3 : 4, keys, values};
    return askFromReserved(
        c, dyn, to, ROQ_ADD_HOST,
        testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &req); }));
}

// The two candidates cannot reach each other; every other host reaches
// both (cut false: healed).
bool split(NsCluster& c, int a, int b, bool cut) {
    const std::string op = cut ? " route add blackhole " : " route del blackhole ";
    return testutil::runCommand("ip -n " + c.node(a).ns + op + c.node(b).addr + "/32") &&
           testutil::runCommand("ip -n " + c.node(b).ns + op + c.node(a).addr + "/32");
}

// A resource "fs" the joins may ask for, in the shared file every daemon
// reads at its start.
void addFsResource(NsCluster& c) {
    const std::string path = c.confDir() + "/nqx.shared";
    std::string text = testutil::readFile(path);
    const std::string linux = "linux Boolean - - (Linux)\n";
    const size_t at = text.find(linux);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + linux.size(), "fs Boolean - - (FileServer)\n");
    testutil::writeFile(path, text);
}

const char kSwitchOn[] = "NQX_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n";

struct Row {
    const char* what;
    bool switchOn;
    int leaveAt;  // -1: no leave
    int joinAt;
    const char* resource;  // the join's resource, "" for none
};

class SplitMasters : public ::testing::TestWithParam<Row> {};

// Nodes: two candidates (0 master, 1), node 2 joins at run time.  The host
// joins at node 0; the candidates are split and node 1 takes over; the row's
// leave and join are answered 1 at one side each; then the split heals, and
// later every daemon restarts.
TEST_P(SplitMasters, EveryCandidateListsWhatTheLastAnswerSaid) {
    const Row& k = GetParam();
    constexpr int kA = 0, kB = 1, kDyn = 2;
    NsCluster c(3, std::string(testutil::kShortParams) + kRange, 2,
                std::string("NQX_DYNAMIC_HOST_WAIT_TIME=1\n") + (k.switchOn ? kSwitchOn : ""));
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(kDyn);
    // One share directory for both candidates: the host cache file is
    // the record both read.
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    ASSERT_NO_FATAL_FAILURE(addFsResource(c));
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 2));
    c.allowProbeFailuresOf(kA);
    c.allowProbeFailuresOf(kB);
    c.allowLogError("probeMasterTcp");
    c.allowLogError("Failed to send request");
    c.allowLogError("failed, Invalid argument");
    c.allowLogError("failed, Network is unreachable");
    ASSERT_EQ(joinWith(c, kDyn, kA, ""), ROQE_NO_ERR) << c.log(kA);
    const std::string dyn = c.node(kDyn).name;
    ASSERT_EQ(entryOf(c, kA, dyn), "8") << show(hostsOf(c, kA));

    ASSERT_TRUE(split(c, kA, kB, true));
    ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(1),
                                   [&] { return c.masterSeenBy(kB) == "rqnode2"; }),
              0)
        << c.log(kB);
    ASSERT_EQ(c.masterSeenBy(kA), "rqnode1");
    ASSERT_EQ(entryOf(c, kB, dyn), "8") << show(hostsOf(c, kB)) << "\n" << c.log(kB);
    if (k.leaveAt >= 0) {
        ASSERT_EQ(testutil::leaveAsDynamic(c, kDyn, k.leaveAt), ROQE_NO_ERR) << c.log(k.leaveAt);
    }
    // The join comes in a later second of the clock than the first.
    const time_t before = time(nullptr);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return time(nullptr) > before; }), 0);
    ASSERT_EQ(joinWith(c, kDyn, k.joinAt, k.resource), ROQE_NO_ERR) << c.log(k.joinAt);
    const std::string want = std::string("8") + (*k.resource != '\0' ? "," : "") + k.resource;
    ASSERT_EQ(entryOf(c, k.joinAt, dyn), want) << show(hostsOf(c, k.joinAt));

    ASSERT_TRUE(split(c, kA, kB, false));
    ASSERT_GE(
        NsCluster::waitUntil(
            kStartMs + failoverBoundMs(1),
            [&] { return c.masterSeenBy(kA) == "rqnode1" && c.masterSeenBy(kB) == "rqnode1"; }),
        0)
        << c.logs();
    for (int i : {kA, kB}) {
        EXPECT_GE(NsCluster::waitUntil(kReportMs, [&] { return entryOf(c, i, dyn) == want; }), 0)
            << c.node(i).name << " lists " << show(hostsOf(c, i)) << "\n"
            << c.log(i);
    }
    // Still so once the other candidate reports to the master again.
    ASSERT_GE(
        NsCluster::waitUntil(kReportMs, [&] { return testutil::reportsTo(c, kA, "rqnode2"); }), 0);
    for (int i : {kA, kB}) {
        EXPECT_EQ(entryOf(c, i, dyn), want) << c.node(i).name << ": " << show(hostsOf(c, i));
    }

    // Every daemon restarts: each reads the record anew.
    c.stop(kA);
    c.stop(kB);
    ASSERT_TRUE(c.startServing(kA));
    ASSERT_TRUE(c.startServing(kB));
    ASSERT_GE(
        NsCluster::waitUntil(
            kStartMs,
            [&] { return c.masterSeenBy(kA) == "rqnode1" && c.masterSeenBy(kB) == "rqnode1"; }),
        0)
        << c.logs();
    for (int i : {kA, kB}) {
        EXPECT_EQ(entryOf(c, i, dyn), want)
            << c.node(i).name << " after the restart lists " << show(hostsOf(c, i)) << "\n"
            << c.log(i);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SplitDaemons, SplitMasters,
    ::testing::Values(Row{"LeaveThereJoinHere_HostCacheOnly", false, 1, 0, ""},
                      Row{"LeaveThereJoinHere_ClusterFileToo", true, 1, 0, ""},
                      Row{"LeaveHereJoinThere_HostCacheOnly", false, 0, 1, ""},
                      Row{"LeaveHereJoinThere_ClusterFileToo", true, 0, 1, ""},
                      Row{"RejoinThereWithAnotherResource_HostCacheOnly", false, -1, 1, "fs"},
                      Row{"RejoinThereWithAnotherResource_ClusterFileToo", true, -1, 1, "fs"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.what); });

// Three candidates, each with a share directory of its own (its host cache
// file its own), dynamic hosts kept in the shared cluster file.  The third
// candidate, stopped while the host leaves and joins again, serves the
// late removal notice once it runs; the other two end, and the third, at
// its first answer as master, lists the host the cluster file holds.  On
// the way, a candidate not the master answers the host's request for host
// information with the wrong-master answer.
TEST(SplitDaemons, ATakeOverListsWhatTheClusterFileHolds) {
    constexpr int kThird = 2, kDyn = 3;
    NsCluster c(4, std::string(testutil::kShortParams) + kRange, 3,
                std::string("NQX_DYNAMIC_HOST_WAIT_TIME=1\n") + kSwitchOn);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(kDyn);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(mkdir((work + "." + c.node(i).name).c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    // Each daemon sees its own directory there.
    c.setNodeSetup("mount --bind \"" + work + ".$0\" \"" + work + "\"");
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 2));
    ASSERT_EQ(joinWith(c, kDyn, 0, ""), ROQE_NO_ERR) << c.log(0);
    // The third starts now and reads the host from the cluster file.
    ASSERT_TRUE(c.startServing(kThird));
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return testutil::reportsTo(c, 0, "rqnode3"); }),
              0)
        << c.logs();
    const std::string dyn = c.node(kDyn).name;
    ASSERT_EQ(entryOf(c, kThird, dyn), "8") << show(hostsOf(c, kThird));
    // The host asks the second candidate, which never heard of it, for
    // host information over a connection: the wrong-master answer, as to
    // every request only the master serves, never a closed connection.
    const std::string asked = NsCluster::inNetnsText(c.node(kDyn).ns, [&] {
        return testutil::sendFrom(c.node(kDyn).addr, testutil::RESERVED_PORT, false, true,
                                  c.node(1).addr, c.port(), ROQ_GET_HOSTINFO, {}, 5000);
    });
    EXPECT_EQ(atoi(asked.c_str()), ROQE_WRONG_MASTER) << asked << "\n" << c.log(1);
    for (int i = 0; i < 3; i++)
        c.allowProbeFailuresOf(i);
    c.allowLogError("probeMasterTcp");
    c.allowLogError("Failed to send request");

    ASSERT_EQ(kill(c.node(kThird).pid, SIGSTOP), 0);
    ASSERT_EQ(testutil::leaveAsDynamic(c, kDyn, 0), ROQE_NO_ERR) << c.log(0);
    const time_t left = time(nullptr);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return time(nullptr) > left; }), 0);
    ASSERT_EQ(joinWith(c, kDyn, 0, ""), ROQE_NO_ERR) << c.log(0);
    ASSERT_EQ(kill(c.node(kThird).pid, SIGCONT), 0);
    // The late notice is served: the third's own table loses the host.
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return entryOf(c, kThird, dyn).empty(); }), 0)
        << show(hostsOf(c, kThird)) << "\n"
        << c.log(kThird);

    c.kill(0);
    c.kill(1);
    ASSERT_GE(NsCluster::waitUntil(kStartMs + failoverBoundMs(2),
                                   [&] { return c.masterSeenBy(kThird) == "rqnode3"; }),
              0)
        << c.log(kThird);
    EXPECT_EQ(entryOf(c, kThird, dyn), "8") << show(hostsOf(c, kThird)) << "\n" << c.log(kThird);
}

}  // namespace
}  // namespace splitjoin
