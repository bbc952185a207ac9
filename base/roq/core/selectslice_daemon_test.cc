// The real daemon, master of a cluster of many hosts, judges a select in
// slices between other requests: a ping that comes while a load request
// over every host is under way is answered before that request, which is
// then answered whole.  The slice is set to one host (a test build's seam),
// so what is served between two slices is decided by the hosts walked,
// never by a measured time.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"

namespace {

constexpr int kManyHosts = 60;

class SelectSliceDaemon : public testutil::RealDaemon {
  protected:
    void SetUp() override {
        RealDaemon::SetUp();
        // Servers sh0 .. sh59 beside dhost1 and dhost2, on loopback
        // addresses of their own: none runs a daemon, which leaves them
        // unavailable but walked by every select all the same.
        std::string hosts, servers;
        for (int i = 0; i < kManyHosts; i++) {
            const std::string name = "sh" + std::to_string(i);
            hosts += "127.0.1." + std::to_string(i + 1) + " " + name + "\n";
            servers += name + " X64 NTX64 1 (linux)\n";
        }
        writeFiles(hosts);
        testutil::writeFile(conf_.file("nqx.cluster.d1"),
                            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                            "Begin Host\nHOSTNAME model type server RESOURCES\n"
                            "dhost1 X64 NTX64 1 (linux)\ndhost2 X64 NTX64 1 (linux)\n" +
                                servers + "End Host\n");
    }
};

// The number of hosts a load reply lists; -1 when it does not decode.
int loadReplyHosts(const testutil::DgramReply& r) {
    int n = -1;
    testutil::xdrDecode(r.body, [&](XDR* x) {
        loadReply rep = {};
        ZEBHeader h = r.hdr;
        if (!xdr_loadReply(x, &rep, &h))
            return false;
        n = rep.nHosts;
        x->x_op = XDR_FREE;
        xdr_loadReply(x, &rep, &h);
        return true;
    });
    return n;
}

// A load request that walks all 62 hosts, then a ping, from one client:
// both wait in the daemon's socket before it reads either.  Judged whole,
// the load request would be answered first; judged a host a slice, the
// ping is answered in the pass that reads it, before the select's 62
// slices end.
TEST_F(SelectSliceDaemon, APingIsAnsweredWhileACostlySelectIsOutstanding) {
    ASSERT_NO_FATAL_FAILURE(start("dhost1", {{"ROQ_TEST_SELECT_SLICE_HOSTS", "1"}}));
    testutil::DecisionAsk ask;
    ask.names = {"dhost1"};
    ask.numHosts = 1000;
    ask.resReq = "select[type==any || mem>0] order[r1m]";
    const std::vector<char> body = testutil::decisionBody(ask);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        testutil::UdpClient c("127.0.0.1");
        ASSERT_EQ(kill(pid_, SIGSTOP), 0);
        c.send(ROQ_LOAD_REQ, "127.0.0.1", static_cast<uint16_t>(port_), 34, body);
        c.send(ROQ_PING, "127.0.0.1", static_cast<uint16_t>(port_), 34, {});
        ASSERT_EQ(kill(pid_, SIGCONT), 0);
        const auto first = awaitReply(c, 10000);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->hdr.opCode, ROQE_NO_ERR);
        // The ping's answer (which is no load reply) comes first.
        EXPECT_EQ(loadReplyHosts(*first), -1) << "the load request was answered before the ping";
        const auto second = awaitReply(c, 10000);
        ASSERT_TRUE(second.has_value());
        ASSERT_EQ(second->hdr.opCode, ROQE_NO_ERR);
        EXPECT_GE(loadReplyHosts(*second), 1);
    }
    EXPECT_TRUE(alive());
}

}  // namespace
