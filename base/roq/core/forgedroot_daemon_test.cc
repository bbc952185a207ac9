// Another host's root is proven only on a connection, against real daemons
// in network namespaces of their own:
//   - an outsider (the hub) forges datagrams as a configured server's
//     reserved port: a configuration update, an administrator edit and the
//     removal of a joined host change no file and no table, while the same
//     requests from root of that server over TCP are done;
//   - an outsider forges the master's announcement, from the master's
//     address and a reserved port, carrying a configuration inline to a
//     host that waits for its configuration: the host does not apply it,
//     and takes its configuration from the master over TCP once the master
//     runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/sroqconf.h"
#include "base/roq/load/testsupport/sroqsample.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace forgedroottest {
namespace {

using testutil::encodeWithHeader;
using testutil::NsCluster;
using testutil::RESERVED_PORT;
using testutil::sendFrom;

// From the hub: each request forged as source:port, three times over.
bool forgeFromHub(NsCluster& c, const std::string& source, int sourcePort, int to,
                  const std::vector<char>& request) {
    return NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
               bool ok = true;
               for (int i = 0; i < 3; i++)
                   ok = ok && testutil::sendForgedDatagram(source, sourcePort, c.node(to).addr,
                                                           c.port(), request);
               return ok ? "sent" : "";
           }) == "sent";
}

std::vector<char> joinBody(const std::string& name) {
    std::string n = name, k = "resource", v = "linux";
    char* keys[] = {&k[0]};
    char* values[] = {&v[0]};
    hostAddReq a{&n[0], 1, keys, values};
    return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &a); });
}

bool listed(NsCluster& c, const std::string& host) {
    const testutil::ClientHosts hosts = testutil::clientHosts(c, 0, {host});
    return hosts.err == 0 && hosts.has(host);
}

// rqnode1 is the master, rqnode2 a configured candidate that runs no daemon
// (its root sends from its namespace), rqnode3 joins at run time.
TEST(ForgedRoot, DatagramsAsAServersRootChangeNothingAndTheSameOverTcpAreDone) {
    NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n", 2);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    testutil::startWithJoiningHost(c, 2);
    if (HasFatalFailure())
        return;
    const std::string master = c.node(0).addr;
    // rqnode3 joins, as its daemon does.
    ASSERT_EQ(NsCluster::inNetnsText(c.node(2).ns,
                                     [&] {
                                         return sendFrom(c.node(2).addr, RESERVED_PORT, false,
                                                         false, master, c.port(), ROQ_ADD_HOST,
                                                         joinBody("rqnode3"), 5000);
                                     }),
              std::to_string(ROQE_NO_ERR))
        << c.log(0);
    ASSERT_TRUE(listed(c, "rqnode3")) << c.log(0);

    std::string key = "NQX_MAX_TRY_ADD_HOST", value = "3";
    char* keys[] = {&key[0]};
    char* values[] = {&value[0]};
    confUpdateReq cu{1, keys, values};
    std::string root = "root", nobody = "nobody";
    char* admins[] = {&root[0], &nobody[0]};
    adminUpdateReq au{2, admins};
    std::string victim = "rqnode3";
    char* victimName = &victim[0];
    const struct {
        const char* what;
        const char* fname;  // the handler, as its refusal is logged
        int code;
        std::vector<char> body;
    } requests[] = {
        {"a parameter", "updateConfReq", ROQ_UPDATE_CONF,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &cu); })},
        {"administrators", "updateConfAdmins", ROQ_UPDATE_ADMINS,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_adminUpdateReq(x, &au); })},
        {"a joined host's removal", "removeHostReq", ROQ_REMOVE_HOST,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &victimName); })},
    };

    std::map<std::string, std::string> before;
    testutil::snapshotTree(c.confDir(), &before);
    ASSERT_FALSE(before.empty());
    const size_t logFrom = c.log(0).size();
    const std::string forgedAs = c.node(1).addr;
    int forgedPort = 700;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(forgeFromHub(c, forgedAs, forgedPort++, 0,
                                 testutil::UdpClient::request(r.code, 34, r.body)));
    }
    // Each was served, and refused.
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        const std::string mark = std::string(r.fname) + ": Request from <" + forgedAs;
        EXPECT_GE(NsCluster::waitUntil(
                      5000, [&] { return c.log(0).find(mark, logFrom) != std::string::npos; }),
                  0)
            << c.log(0).substr(logFrom);
    }
    std::map<std::string, std::string> after;
    testutil::snapshotTree(c.confDir(), &after);
    EXPECT_TRUE(after == before);
    EXPECT_TRUE(listed(c, "rqnode3"));
    EXPECT_EQ(c.log(0).find("removed from cluster", logFrom), std::string::npos);

    // Root of rqnode2, on a connection from a reserved port: done.
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(NsCluster::inNetnsText(c.node(1).ns,
                                         [&] {
                                             return sendFrom(c.node(1).addr, RESERVED_PORT, false,
                                                             true, master, c.port(), r.code, r.body,
                                                             5000);
                                         }),
                  std::to_string(ROQE_NO_ERR))
            << c.log(0).substr(logFrom);
    }
    EXPECT_NE(testutil::readFile(c.confDir() + "/nqx.conf").find("NQX_MAX_TRY_ADD_HOST=3"),
              std::string::npos);
    const std::string clusterFile = testutil::readFile(c.confDir() + "/nqx.cluster.ns1");
    EXPECT_NE(clusterFile.find("nobody"), std::string::npos) << clusterFile;
    EXPECT_FALSE(listed(c, "rqnode3"));
    EXPECT_TRUE(c.alive(0));
}

// An announcement as the master sends it to a host that waits for its
// configuration, with the record inline, naming mallory its only
// administrator.
std::vector<char> forgedAnnouncement(int hostNo) {
    sroqtest::Sample s;
    char mallory[8] = "mallory";
    s.adminNames[0] = mallory;
    s.adminIds[0] = 4242;
    masterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "ns1");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", "rqnode1");
    reg.flags = MREG_SEND_CONF | MREG_SLAVE_HDR;
    reg.seqNo = 1;
    masterAnnSROQConf conf = {1, hostNo};
    return encodeWithHeader([&](XDR* x, ZEBHeader* h) {
        return xdr_masterReg(x, &reg, h) && xdr_masterAnnSROQConf(x, &conf, h) &&
               xdr_minSRoqConfData(x, &s.rec, h) && xdr_masterRegExt(x, &reg, h);
    });
}

// rqnode1 is the one candidate, stopped; rqnode2 waits for its
// configuration.
TEST(ForgedRoot, AConfigurationInlineInADatagramIsFetchedOverTcpInstead) {
    NsCluster c(2, testutil::kShortParams, 1,
                "NQX_DEBUG_ROQ=\"LC_COMM\"\nNQX_LOG_MASK=LOG_DEBUG\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(1));
    const std::string notApplied = "minSRoqConfData of a datagram from rqnode1 not applied";
    const std::vector<char> ann =
        testutil::UdpClient::request(ROQ_MASTER_ANN, 34, forgedAnnouncement(2));
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       if (c.log(1).find(notApplied) != std::string::npos)
                                           return true;
                                       forgeFromHub(c, c.node(0).addr, 700, 1, ann);
                                       return false;
                                   }),
              0)
        << c.log(1);
    EXPECT_EQ(c.log(1).find("minSRoqConfData unpacked"), std::string::npos) << c.log(1);
    EXPECT_EQ(c.log(1).find("mallory"), std::string::npos) << c.log(1);

    // The master itself configures it, over TCP.
    ASSERT_TRUE(c.startServing(0));
    EXPECT_GE(NsCluster::waitUntil(testutil::kStartMs + 2048 + 10 * 1000,
                                   [&] {
                                       return c.log(1).find("minSRoqConfData unpacked") !=
                                                  std::string::npos &&
                                              c.masterSeenBy(1) == "rqnode1";
                                   }),
              0)
        << c.logs();
    EXPECT_EQ(c.log(1).find("minSRoqConfData unpacked from the announcement"), std::string::npos);
    EXPECT_TRUE(c.alive(1));
}

}  // namespace
}  // namespace forgedroottest
