// The cluster as its users see it: real daemons, each host in its own
// network namespace (testutil::NsCluster), driven and observed only through
// the library's query calls made on the hosts themselves (nsclient.h) -
// the master's name, host information, load requests, placement requests,
// the reconfiguration request and the removal of a dynamic host.  The
// harness only starts, kills and cuts hosts.
// Every scenario fails when any host logs an error it caused.
//
// Intervals (cluster file): the short ones of shortintervals.h.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "msg/header.h"
#include "tests/support/nsclient.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"

namespace {

using testutil::allName;
using testutil::clientHosts;
using testutil::ClientLoad;
using testutil::clientLoad;
using testutil::clientMaster;
using testutil::clientPlace;
using testutil::clientReconfigure;
using testutil::clientRemoveHost;
using testutil::failOnLogErrors;
using testutil::NsCluster;

using testutil::failoverBoundMs;
using testutil::kExchMs;
using testutil::kH;
using testutil::kM;
using testutil::kProbeMs;
using testutil::kR;
using testutil::kStartMs;

const char* const kParams = testutil::kShortParams;
// A slave reports at its first exchange pass after it knows the master;
// allow a few passes for the phase of its timer and lost datagrams.
constexpr long kReportMs = 10 * kExchMs;

std::vector<int> upTo(int n) {
    std::vector<int> all;
    for (int i = 0; i < n; i++)
        all.push_back(i);
    return all;
}

// The cluster's shared directory with the cluster's own, where the master
// keeps its host cache: a reconfiguration first checks the configuration,
// and a check reports what a configuration without them gives.
void giveAShareDir(NsCluster& c) {
    const std::string share = c.confDir() + "/share";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((share + "/ns1").c_str(), 0755), 0);
    c.addConfLines("NQB_SHAREDIR=" + share + "\n");
}

// The load table node i gets for every host of the cluster.
ClientLoad loadTable(NsCluster& c, int i, int hosts) {
    return clientLoad(c, i, "", hosts);
}

bool available(const ClientLoad& load, const std::string& host) {
    const testutil::ClientLoadRow* r = load.row(host);
    return r != nullptr && (r->status & HOST_STAT_UNAVAIL) == 0;
}

bool unavailable(const ClientLoad& load, const std::string& host) {
    const testutil::ClientLoadRow* r = load.row(host);
    return r != nullptr && (r->status & HOST_STAT_UNAVAIL) != 0;
}

// The load of every host of hosts, asked from node i, shows it available.
bool loadsFrom(NsCluster& c, int i, const std::vector<int>& hosts, int clusterSize) {
    const ClientLoad load = loadTable(c, i, clusterSize);
    if (load.err != 0)
        return false;
    for (int h : hosts)
        if (!available(load, c.node(h).name))
            return false;
    return true;
}

// Starts every node and waits until each names the first as master and
// the master has every host's load.
// Waits until the first n nodes name rqnode1 and node asker's load request
// lists all n.
void agreeOnRqnode1(NsCluster& c, int n, int asker) {
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return allName(c, upTo(n), "rqnode1"); }), 0)
        << c.logs();
    ASSERT_GE(NsCluster::waitUntil(kReportMs, [&] { return loadsFrom(c, asker, upTo(n), n); }), 0)
        << c.logs();
}

void startAll(NsCluster& c, int n) {
    failOnLogErrors(c);
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_NO_FATAL_FAILURE(agreeOnRqnode1(c, n, n - 1));
    c.allowStartProbeFailures();
}

// (1) Three candidates and two hosts that are no candidates agree on one
// master, and a load request from any of them lists every host with
// values a kernel can give.
TEST(ClusterDaemons, ThreeCandidatesAndTwoOtherHostsAgreeAndTheMasterHasEveryLoad) {
    NsCluster c(5, kParams, 3);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startAll(c, 5));

    for (int from = 0; from < 5; from++) {
        SCOPED_TRACE(c.node(from).name);
        const ClientLoad load = loadTable(c, from, 5);
        ASSERT_EQ(load.err, 0);
        ASSERT_EQ(load.rows.size(), 5u);
        ASSERT_GE(load.indices.size(), 11u);
        for (int h = 0; h < 5; h++) {
            const std::string host = c.node(h).name;
            SCOPED_TRACE(host);
            ASSERT_TRUE(available(load, host));
            struct Range {
                const char* index;
                float low, high;
            } ranges[] = {
                {"r15s", 0, 1000}, {"r1m", 0, 1000}, {"r15m", 0, 1000}, {"ut", 0, 1},
                {"pg", 0, 1e9},    {"io", 0, 1e9},   {"ls", 0, 1e6},    {"it", 0, 1e9},
                {"tmp", 0, 1e9},   {"swp", 0, 1e9},  {"mem", 1, 1e9},
            };
            for (const Range& r : ranges) {
                const float v = load.value(host, r.index);
                EXPECT_TRUE(v >= r.low && v <= r.high) << r.index << " = " << v;
            }
        }
    }
}

// (2) kill -9 of the master: the next candidate is named by every host
// that is left within the bound the intervals give, load requests are
// answered again, and the old master, started again, takes the role back.
TEST(ClusterDaemons, KillNineOfTheMasterAndItsReturn) {
    NsCluster c(3, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));

    const long bound = failoverBoundMs(1);
    c.allowProbeFailuresOf(0);
    c.kill(0);
    const long failover = NsCluster::waitUntil(bound, [&] {
        return allName(c, {1, 2}, "rqnode2");
    });
    printf("failover seen by the clients: %ld ms (bound %ld ms)\n", failover, bound);
    ASSERT_GE(failover, 0) << c.logs();

    ASSERT_GE(NsCluster::waitUntil(kReportMs,
                                   [&] {
                                       const ClientLoad load = loadTable(c, 2, 3);
                                       return load.err == 0 && available(load, "rqnode2") &&
                                              available(load, "rqnode3") &&
                                              !available(load, "rqnode1");
                                   }),
              0)
        << c.logs();

    ASSERT_TRUE(c.start(0));
    ASSERT_NO_FATAL_FAILURE(agreeOnRqnode1(c, 3, 1));
}

// The host table node i's library gets for every host of its cluster.
bool listed(NsCluster& c, int i, const std::string& host) {
    const testutil::ClientHosts h = clientHosts(c, i, {});
    return h.err == 0 && h.has(host);
}
bool notListed(NsCluster& c, int i, const std::string& host) {
    const testutil::ClientHosts h = clientHosts(c, i, {});
    return h.err == 0 && !h.has(host) && !h.hosts.empty();
}

// (3) rqnode3 is in no cluster file: started while the cluster runs, it
// joins from inside the dynamic-host address range and shows in host and
// load replies.  The master keeps it in the host cache file of the shared
// work directory, so the candidate that takes over after a kill -9 of the
// master lists it again, and the host reports there.  An administrator's
// removal takes it out of the lists and of the file: the first candidate,
// started again, does not bring it back.
TEST(ClusterDaemons, ADynamicHostJoinsSurvivesAFailoverAndIsRemoved) {
    NsCluster c(3, std::string(kParams) + "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n", 2,
                "NQX_NON_PRIVILEGED_PORTS=y\nNQX_DYNAMIC_HOST_WAIT_TIME=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.makeDynamic(2);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    failOnLogErrors(c);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(NsCluster::waitUntil(kStartMs,
                                   [&] {
                                       return allName(c, {0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    c.allowStartProbeFailures();
    ASSERT_TRUE(notListed(c, 0, "rqnode3")) << "not configured";

    // Until the master's configuration reaches it, the host runs on the
    // built-in intervals: it asks to join at its first periodic pass, one
    // built-in sample interval (5 s) after its start.  The master
    // announces itself to it at once, and it reports at its next pass.
    ASSERT_TRUE(c.start(2));
    ASSERT_GE(NsCluster::waitUntil(5000 + kReportMs,
                                   [&] {
                                       return allName(c, {2}, "rqnode1") &&
                                              listed(c, 0, "rqnode3") && listed(c, 2, "rqnode3") &&
                                              loadsFrom(c, 1, {0, 1, 2}, 3);
                                   }),
              0)
        << c.logs();

    // The master dies while the host's link is down, so that the next
    // candidate can know the host only from the file.
    for (int i = 0; i < 3; i++)
        c.allowProbeFailuresOf(i);
    ASSERT_TRUE(c.cut(2));
    c.kill(0);
    ASSERT_GE(NsCluster::waitUntil(failoverBoundMs(1), [&] { return allName(c, {1}, "rqnode2"); }),
              0)
        << c.logs();
    EXPECT_TRUE(listed(c, 1, "rqnode3")) << c.log(1);
    // Back on the network, the host finds the new master and reports.
    ASSERT_TRUE(c.rejoin(2));
    ASSERT_GE(NsCluster::waitUntil(kReportMs + (2 * kM + kH + 4) * kExchMs + 4 * kProbeMs,
                                   [&] {
                                       return allName(c, {1, 2}, "rqnode2") &&
                                              listed(c, 2, "rqnode3") && loadsFrom(c, 2, {1, 2}, 3);
                                   }),
              0)
        << c.logs();

    // The host is shut down first, as an administrator would, then removed.
    c.stop(2);
    ASSERT_EQ(clientRemoveHost(c, 1, "rqnode3"), 0) << c.logs();
    EXPECT_TRUE(notListed(c, 1, "rqnode3"));
    const ClientLoad after = loadTable(c, 1, 3);
    ASSERT_EQ(after.err, 0);
    EXPECT_EQ(after.row("rqnode3"), nullptr);

    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(kStartMs,
                                   [&] {
                                       return allName(c, {0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
    EXPECT_TRUE(notListed(c, 0, "rqnode3"));
    EXPECT_TRUE(notListed(c, 1, "rqnode3"));
}

// (4) Each host's temporary directory is a file system of its own size, so
// the tmp index the daemons measure differs by host: a placement with a
// select and an order goes to the host the load request says is best.
TEST(ClusterDaemons, PlacementFollowsTheLoads) {
    NsCluster c(3, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.setNodeSetup("d=" + c.confDir() +
                   "/tmp.$0 && mkdir -p $d && case $0 in rqnode1) s=40;; rqnode2) s=160;; "
                   "*) s=100;; esac && mount -t tmpfs -o size=${s}m tmpfs $d && export TMPDIR=$d");
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));

    const std::string select = "select[tmp>70] order[tmp]";
    // The master may hear of the sizes one exchange after the hosts came up.
    ClientLoad load;
    ASSERT_GE(NsCluster::waitUntil(kReportMs,
                                   [&] {
                                       load = clientLoad(c, 0, select, 3);
                                       return load.err == 0 && load.rows.size() == 2;
                                   }),
              0)
        << c.logs();
    const float tmp2 = load.value("rqnode2", "tmp"), tmp3 = load.value("rqnode3", "tmp");
    EXPECT_NEAR(tmp2, 160, 8);
    EXPECT_NEAR(tmp3, 100, 5);
    EXPECT_EQ(load.rows[0].host, "rqnode2") << "best first";

    for (int from = 0; from < 3; from++) {
        SCOPED_TRACE(c.node(from).name);
        const testutil::ClientPlacement one = clientPlace(c, from, select, 1);
        ASSERT_EQ(one.err, 0);
        ASSERT_EQ(one.hosts.size(), 1u);
        EXPECT_EQ(one.hosts[0].first, "rqnode2");
    }
    // The reversed order prefers the smaller of the two.
    const testutil::ClientPlacement least = clientPlace(c, 1, "select[tmp>70] order[-tmp]", 1);
    ASSERT_EQ(least.err, 0);
    ASSERT_EQ(least.hosts.size(), 1u);
    EXPECT_EQ(least.hosts[0].first, "rqnode3");
    // No host passes this one.
    const testutil::ClientPlacement none = clientPlace(c, 2, "select[tmp>1000]", 1);
    EXPECT_NE(none.err, 0);
    EXPECT_TRUE(none.hosts.empty());
}

// (5) The master reconfigured by an administrator's request re-executes in
// place: the same process serves again and the cluster agrees on it.
TEST(ClusterDaemons, ReconfigurationOfTheMasterKeepsItsProcessAndTheAgreement) {
    // Root's requests come from the library's ordinary ports.
    NsCluster c(3, kParams, "NQX_NON_PRIVILEGED_PORTS=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(giveAShareDir(c));
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));
    const pid_t pid = c.node(0).pid;
    const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    ASSERT_EQ(testutil::readFile(environ).find("NQX_ROQ_LOCK="), std::string::npos);

    ASSERT_EQ(clientReconfigure(c, 1, "rqnode1"), 0) << c.logs();
    // The re-executed image carries the host's lock state in its
    // environment: that tells it is the new image.
    ASSERT_GE(
        NsCluster::waitUntil(
            kStartMs,
            [&] { return testutil::readFile(environ).find("NQX_ROQ_LOCK=") != std::string::npos; }),
        0)
        << c.logs();
    EXPECT_TRUE(c.alive(0));
    EXPECT_EQ(c.node(0).pid, pid);
    ASSERT_NO_FATAL_FAILURE(agreeOnRqnode1(c, 3, 2));
    EXPECT_TRUE(c.alive(0));
}

// (5b) In TCP mode with reserved ports required from other hosts (the
// default): the daemons' own connections leave from reserved ports, so
// they still agree and the master has every load; root of another host,
// whose library sends from a reserved port, reconfigures the master.
TEST(ClusterDaemons, TcpModeWithReservedPortsKeepsTheAgreementAndBelievesRoot) {
    NsCluster c(3, kParams, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(giveAShareDir(c));
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));
    const pid_t pid = c.node(0).pid;
    const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
    ASSERT_EQ(clientReconfigure(c, 1, "rqnode1"), 0) << c.logs();
    ASSERT_GE(
        NsCluster::waitUntil(
            kStartMs,
            [&] { return testutil::readFile(environ).find("NQX_ROQ_LOCK=") != std::string::npos; }),
        0)
        << c.logs();
    EXPECT_EQ(c.node(0).pid, pid);
    ASSERT_NO_FATAL_FAILURE(agreeOnRqnode1(c, 3, 2));
}

// A cluster whose parameter file turns strict checking on: every daemon
// and every client speaks the six-word header, and they agree and answer
// as a cluster in the normal mode does, over datagrams and in TCP mode
// (where hosts that are no candidates take their configuration from the
// master), a long requirement included.
TEST(ClusterDaemons, StrictCheckingClusterAgreesAndAnswersItsClients) {
    const struct {
        const char* what;
        int candidates;
        const char* conf;
    } rows[] = {
        {"datagrams, three candidates", 3, "NQX_STRICT_CHECKING=y\n"},
        {"TCP mode, one candidate", 1, "NQX_STRICT_CHECKING=y\nNQX_CALL_ROQ_WITH_TCP=y\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        NsCluster c(3, kParams, r.candidates, r.conf);
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        ASSERT_NO_FATAL_FAILURE(startAll(c, 3));
        // The client that asks runs in strict mode, so the daemons do.
        EXPECT_EQ(c.onNode(2, [] { return std::to_string(isStrictComm_()); }), "1");
        const ClientLoad load = loadTable(c, 2, 3);
        ASSERT_EQ(load.err, 0);
        EXPECT_EQ(load.rows.size(), 3u);
        // A requirement of 600 characters, beyond the plain field's 512,
        // reaches the master whole: a cut one would not parse.
        std::string longReq = "select[";
        while (longReq.size() < 580)
            longReq += "mem>=0 && ";
        longReq += "r15s>=0]";
        longReq.resize(600, ' ');
        const ClientLoad selected = clientLoad(c, 2, longReq, 3);
        ASSERT_EQ(selected.err, 0);
        EXPECT_EQ(selected.rows.size(), 3u);
    }
}

// (6) Two clusters, ns1 (two candidates) and ns2 (one host): once each
// has a master, the masters exchange their hosts and loads, and a
// host-information or load request naming the other cluster, made on any
// host, lists its hosts.
TEST(ClusterDaemons, TwoClustersShowEachOthersHostsAndLoadToTheirClients) {
    NsCluster c({2, 1}, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    failOnLogErrors(c);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(
        NsCluster::waitUntil(kStartMs,
                             [&] {
                                 return allName(c, {0, 1}, "rqnode1") && allName(c, {2}, "rqnode3");
                             }),
        0)
        << c.logs();
    c.allowStartProbeFailures();
    // The masters find each other from the shared file's servers, open
    // their channel and exchange descriptions and hosts within a few
    // exchange passes; the first request naming a cluster may be the one
    // that asks it.
    const long bound = 2 * kReportMs;
    testutil::ClientHosts other;
    ASSERT_GE(NsCluster::waitUntil(bound,
                                   [&] {
                                       other = clientHosts(c, 1, {"ns2"});
                                       return other.err == 0 && other.has("rqnode3");
                                   }),
              0)
        << other.err << "\n"
        << c.logs();
    EXPECT_FALSE(other.has("rqnode1")) << "only the other cluster's hosts";
    ASSERT_GE(NsCluster::waitUntil(bound,
                                   [&] {
                                       other = clientHosts(c, 2, {"ns1"});
                                       return other.err == 0 && other.has("rqnode1") &&
                                              other.has("rqnode2");
                                   }),
              0)
        << other.err << "\n"
        << c.logs();
    // The master's own client sees them too.
    EXPECT_TRUE(clientHosts(c, 0, {"ns2"}).has("rqnode3"));
    // A host of the other cluster by its own name, plain or qualified by
    // its cluster, on either side.
    struct Named {
        int asker;
        const char* name;
        const char* host;
    };
    for (const Named& n : {Named{1, "rqnode3", "rqnode3"}, Named{1, "rqnode3@ns2", "rqnode3"},
                           Named{0, "rqnode3@ns2", "rqnode3"}, Named{2, "rqnode2", "rqnode2"},
                           Named{2, "rqnode1@ns1", "rqnode1"}}) {
        SCOPED_TRACE(n.name);
        testutil::ClientHosts named;
        ASSERT_GE(NsCluster::waitUntil(bound,
                                       [&] {
                                           named = clientHosts(c, n.asker, {n.name});
                                           return named.err == 0 && named.has(n.host);
                                       }),
                  0)
            << named.err << "\n"
            << c.logs();
        EXPECT_EQ(named.hosts.size(), 1u) << "only the host named";
    }
    // And their load, which the masters exchange as they do the hosts.
    testutil::ClientLoad load;
    ASSERT_GE(NsCluster::waitUntil(bound,
                                   [&] {
                                       load = clientLoad(c, 1, "", 10, 0, {"ns2"});
                                       return load.err == 0 && load.row("rqnode3") != nullptr;
                                   }),
              0)
        << load.err << "\n"
        << c.logs();
    EXPECT_EQ(load.row("rqnode1"), nullptr) << "only the other cluster's hosts";
    ASSERT_GE(NsCluster::waitUntil(bound,
                                   [&] {
                                       load = clientLoad(c, 2, "", 10, 0, {"ns1"});
                                       return load.err == 0 && load.row("rqnode1") != nullptr &&
                                              load.row("rqnode2") != nullptr;
                                   }),
              0)
        << load.err << "\n"
        << c.logs();
    // The harness stops ns1's hosts first; ns2's master logs the loss.
    c.allowLogError("clusterIO: Lost connection with cluster <ns1>");
    // When both masters connect at once, the higher-numbered cluster's
    // master closes its older channel, and says so at the error level; or
    // the other master's ping on its older channel reaches a peer that
    // serves that channel as a client's, which refuses the code and closes
    // it.  Either way one channel is left and the exchange goes on.
    c.allowLogError("rcvClustInfo: Shutting down connection to cluster <ns1>");
    c.allowLogError("processMsg: Invalid opCode <10> from client");
    c.allowLogError("clusterIO: Lost connection with cluster <ns2>");
}

// (7) A host whose link is down for longer than the inactivity limit is
// shown unavailable by the master's load replies, and available again,
// under the same master, once its link is back.
TEST(ClusterDaemons, APartitionedHostIsUnavailableAndComesBack) {
    NsCluster c(3, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startAll(c, 3));

    for (int i = 0; i < 3; i++)
        c.allowProbeFailuresOf(i);
    ASSERT_TRUE(c.cut(2));
    // The master counts H + R + 1 silent passes before it declares the
    // host unavailable; one more pass for its timer's phase.
    const long bound = (kH + kR + 2) * kExchMs;
    const long seen = NsCluster::waitUntil(bound, [&] {
        const ClientLoad load = loadTable(c, 1, 3);
        return load.err == 0 && unavailable(load, "rqnode3") && available(load, "rqnode1");
    });
    ASSERT_GE(seen, 0) << c.logs();
    EXPECT_EQ(clientMaster(c, 1), "rqnode1") << "the others keep their master";

    ASSERT_TRUE(c.rejoin(2));
    ASSERT_GE(NsCluster::waitUntil(
                  kReportMs + (2 * kM + kH + 4) * kExchMs + 4 * kProbeMs,
                  [&] {
                      return allName(c, {0, 1, 2}, "rqnode1") && loadsFrom(c, 0, {0, 1, 2}, 3);
                  }),
              0)
        << c.logs();
}

// (8) Two candidates whose cluster files differ: the master and the other
// candidate each warn of the other and name the cluster file they read,
// both checksums and what to change.
TEST(ClusterDaemons, CandidatesWithDifferentClusterFilesNameTheFileAndTheFix) {
    NsCluster c(2, kParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    const std::string file = c.confDir() + "/nqx.cluster.ns1";
    const std::string other = c.confDir() + "/other.cluster";
    std::string text = testutil::readFile(file);
    const std::string poll = "EROQ_POLL_INTERVAL=0.5";
    ASSERT_NE(text.find(poll), std::string::npos) << text;
    text.replace(text.find(poll), poll.size(), "EROQ_POLL_INTERVAL=0.6");
    testutil::writeFile(other, text);
    ASSERT_TRUE(c.startServing(0)) << c.logs();
    // Only rqnode2 sees the other file in the cluster file's place.
    c.setNodeSetup("mount --bind " + other + " " + file);
    ASSERT_TRUE(c.startServing(1)) << c.logs();
    const std::string fix = "give every master candidate the same cluster file";
    EXPECT_GE(NsCluster::waitUntil(kStartMs + kReportMs,
                                   [&] {
                                       return c.log(1).find(fix) != std::string::npos &&
                                              c.log(0).find(fix) != std::string::npos;
                                   }),
              0)
        << c.logs();
    const std::string candidate = c.log(1), master = c.log(0);
    EXPECT_NE(candidate.find("Sender (rqnode1) may have different config."), std::string::npos);
    EXPECT_NE(candidate.find("rqnode1 sends configuration checksum "), std::string::npos);
    EXPECT_NE(candidate.find("; this host read " + file + ", checksum "), std::string::npos)
        << candidate;
    EXPECT_NE(master.find("Sender <" + c.node(1).addr + "> may have different configuration."),
              std::string::npos)
        << master;
    EXPECT_NE(master.find("rqnode2 sends configuration checksum "), std::string::npos) << master;
    EXPECT_NE(master.find("; this host read " + file + ", checksum "), std::string::npos) << master;
}

}  // namespace
