// Calls that a daemon's loop makes to another daemon that does not answer
// (stopped with SIGSTOP: its kernel takes the connection, nothing
// answers): the probe of a master still counted alive when another
// candidate claims the role, and the fetch of the configuration by a host
// that has none, after an announcement and in the TCP modes' periodic
// request.  Each goes out from the loop, and a client that pings the
// daemon throughout has every ping answered without a stall until the call
// has failed at its deadline.  Real daemons, each host in a network
// namespace of its own (testutil::NsCluster).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/pinger.h"
#include "base/roq/load/masterann.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

// Named, so that the build's merged sources keep these helpers apart.
namespace peerwait {
namespace {

using testutil::allName;
using testutil::expectEveryPingAnswered;
using testutil::expectNoStall;
using testutil::failOnLogErrors;
using testutil::NsCluster;
using testutil::Pinger;

using testutil::kStartMs;
using testutil::startFirst;

// A master announcement naming node from's host as master, sent from its
// address and a reserved port (as its daemon sends one) to node to's
// daemon.  With slaveHeader, the header a host that is no candidate is
// sent, saying the configuration goes by TCP.
void announce(NsCluster& c, int from, int to, bool slaveHeader) {
    masterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "ns1");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", c.node(from).name.c_str());
    reg.flags = slaveHeader ? MREG_SLAVE_HDR : 0;
    reg.portno = htons(static_cast<uint16_t>(c.port()));
    masterAnnSROQConf conf = {0, to};
    const std::vector<char> body = testutil::encodeWithHeader([&](XDR* x, ZEBHeader* h) {
        return xdr_masterReg(x, &reg, h) && (!slaveHeader || xdr_masterAnnSROQConf(x, &conf, h)) &&
               xdr_masterRegExt(x, &reg, h);
    });
    const std::string sent = NsCluster::inNetnsText(c.node(from).ns, [&]() -> std::string {
        auto client = testutil::UdpClient::reserved(c.node(from).addr.c_str());
        if (client == nullptr)
            return "no reserved port";
        client->send(ROQ_MASTER_ANN, c.node(to).addr.c_str(), static_cast<uint16_t>(c.port()), 34,
                     body);
        return "";
    });
    ASSERT_EQ(sent, "");
}

// Waits until node i's log holds text after from; the milliseconds it
// took, or -1.
long logShows(NsCluster& c, int i, const std::string& text, size_t from, long timeoutMs) {
    return NsCluster::waitUntil(timeoutMs,
                                [&] { return c.log(i).find(text, from) != std::string::npos; });
}

// (1) The master is stopped, and the second candidate's announcement
// reaches the third while it still counts the master alive: the third
// probes the master from its loop before it gives it up (3 s here, the
// wait that the probe on the loop held every request for), and takes the
// second as its master once the probe has failed.
TEST(PeerWaitDaemons, AnAnnouncementWaitsForNoProbeOfAStoppedMaster) {
    // The third counts its master alive for 20 passes.
    NsCluster c(4,
                "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=20\n"
                "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=3\n",
                3);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 3));
    c.allowProbeFailuresOf(0);

    Pinger pinger(c, 3, 2);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(2);
    const size_t from = c.log(2).size();
    ASSERT_EQ(kill(c.node(0).pid, SIGSTOP), 0);
    ASSERT_NO_FATAL_FAILURE(announce(c, 1, 2, false));
    const long probed = logShows(
        c, 2, "no answer from " + c.node(0).addr + " within the probe time-out", from, 20000);
    const long followed =
        NsCluster::waitUntil(10000, [&] { return c.masterSeenBy(2) == "rqnode2"; });
    pinger.stop();
    const std::string log = c.log(2).substr(from);
    c.kill(0);
    EXPECT_GE(probed, 0) << log;
    EXPECT_GE(followed, 0) << log;
    expectEveryPingAnswered(pinger, log);
}

// (2) A host that is no candidate starts while the master is stopped, and
// is told by an announcement to fetch its configuration by TCP: after its
// group's wait it fetches it from its loop, three tries under the client
// calls' time-outs (2 s to connect and 2 s to receive here), and then
// gives up until the master announces itself again.
TEST(PeerWaitDaemons, AFetchOfTheConfigurationWaitsForNoStoppedMaster) {
    NsCluster c(3, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 1));
    c.allowLogError("callMasterTcp error after 2 retry[s]");
    c.allowLogError("callMasterTcp: rd_select_() failed");
    ASSERT_EQ(kill(c.node(0).pid, SIGSTOP), 0);
    ASSERT_TRUE(c.startServing(1));

    Pinger pinger(c, 2, 1);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(1);
    const size_t from = c.log(1).size();
    ASSERT_NO_FATAL_FAILURE(announce(c, 0, 1, true));
    const long waited = logShows(c, 1, "SROQ wait ", from, 5000);
    const long failed = logShows(c, 1, "callMasterTcp error after 2 retry[s]", from, 40000);
    pinger.stop();
    const std::string log = c.log(1).substr(from);
    c.kill(0);
    EXPECT_GE(waited, 0) << log;
    EXPECT_GE(failed, 0) << log;
    expectEveryPingAnswered(pinger, log);
}

// (3) The same host in a TCP mode asks the master candidates for its
// configuration at its periodic passes, by TCP: from its loop too.
TEST(PeerWaitDaemons, InTcpModeTheRequestForTheConfigurationWaitsForNoStoppedMaster) {
    NsCluster c(3, testutil::kShortParams, 1, "NQX_ANNOUNCE_MASTER_TCP_WAITTIME=0\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startFirst(c, 1));
    c.allowLogError("callMasterTcp: rd_select_() failed");
    ASSERT_EQ(kill(c.node(0).pid, SIGSTOP), 0);
    const size_t from = c.log(1).size();
    ASSERT_TRUE(c.startServing(1));

    Pinger pinger(c, 2, 1);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(1);
    const long failed = logShows(
        c, 1, "getMinSRoqConfTCP: callMasterTcp <rqnode1> error after 2 retry[s]", from, 60000);
    pinger.stop();
    const std::string log = c.log(1).substr(from);
    c.kill(0);
    EXPECT_GE(failed, 0) << log;
    expectEveryPingAnswered(pinger, log);
}

}  // namespace
}  // namespace peerwait
