// No sender takes another host's place, against real daemons in network
// namespaces of their own:
//   - root of a host that joins at run time without saying what kind of
//     host it is becomes a dynamic host, and then may change nothing of
//     the cluster's: administrators, parameters and removals are refused
//     and no file changes;
//   - a floating-host registration from a configured host's address, from
//     the master's own and forged with a candidate's address (and its
//     daemons' port) is refused:
//     the registered-hosts file stays as it was, the hosts keep their
//     place and there is still one master.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace identitytest {
namespace {

using testutil::ANY_PORT;
using testutil::encodeWithHeader;
using testutil::NsCluster;
using testutil::RESERVED_PORT;
using testutil::sendFrom;

void expectSame(const std::map<std::string, std::string>& before,
                const std::map<std::string, std::string>& after) {
    for (const auto& f : before) {
        SCOPED_TRACE(f.first);
        const auto a = after.find(f.first);
        EXPECT_TRUE(a != after.end() && a->second == f.second)
            << (a != after.end() ? a->second : std::string("(gone)"));
    }
    EXPECT_EQ(after.size(), before.size());
}

// A join request of name with the (key, value) pairs.
std::vector<char> joinBody(const std::string& name,
                           std::vector<std::pair<std::string, std::string>> pairs) {
    std::string n = name;
    std::vector<char*> k, v;
    for (auto& p : pairs) {
        k.push_back(&p.first[0]);
        v.push_back(&p.second[0]);
    }
    hostAddReq a{&n[0], static_cast<int32_t>(k.size()), k.data(), v.data()};
    return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &a); });
}

// rqnode1 is the master, rqnode2 a configured server that runs no daemon,
// rqnode3 a name of the dynamic range.  Root of rqnode3 joins, from a
// reserved port as a daemon does, with no "server" pair; then asks, from
// the same kind of port, for the cluster's administrators, a parameter
// and the removal of rqnode2.
TEST(JoinedHost, AJoinWithoutAServerPairMakesAHostThatChangesNothingElse) {
    NsCluster c(3, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.3-9\n", 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    testutil::startWithJoiningHost(c, 2);
    if (HasFatalFailure())
        return;
    auto ask = [&](int code, const std::vector<char>& body) {
        return NsCluster::inNetnsText(c.node(2).ns, [&] {
            return sendFrom(c.node(2).addr, RESERVED_PORT, false, false, c.node(0).addr, c.port(),
                            code, body, 5000);
        });
    };
    ASSERT_EQ(ask(ROQ_ADD_HOST, joinBody("rqnode3", {{"resource", "linux"}})),
              std::to_string(ROQE_NO_ERR))
        << c.log(0);
    // Taken in: the master lists it.
    const testutil::ClientHosts hosts = testutil::clientHosts(c, 0, {"rqnode3"});
    ASSERT_EQ(hosts.err, 0) << c.log(0);
    ASSERT_TRUE(hosts.has("rqnode3"));

    std::map<std::string, std::string> before;
    testutil::snapshotTree(c.confDir(), &before);
    ASSERT_FALSE(before.empty());
    const std::string logBefore = c.log(0);

    std::string admin = "mallory";
    char* admins[] = {&admin[0]};
    adminUpdateReq au{1, admins};
    std::string key = "NQX_MAX_TRY_ADD_HOST", value = "3";
    char* keys[] = {&key[0]};
    char* values[] = {&value[0]};
    confUpdateReq cu{1, keys, values};
    std::string victim = "rqnode2";
    char* victimName = &victim[0];
    const struct {
        const char* what;
        int code;
        std::vector<char> body;
    } requests[] = {
        {"administrators", ROQ_UPDATE_ADMINS,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_adminUpdateReq(x, &au); })},
        {"a parameter", ROQ_UPDATE_CONF,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &cu); })},
        {"a configured host's removal", ROQ_REMOVE_HOST,
         encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &victimName); })},
        {"its own removal", ROQ_REMOVE_HOST,
         [&] {
             std::string self = "rqnode3";
             char* p = &self[0];
             return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); });
         }()},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ask(r.code, r.body), std::to_string(ROQE_PERM_DENIED));
        // Joining again, with any "server" value, does not make it one of
        // the cluster file either.
        EXPECT_EQ(ask(ROQ_ADD_HOST, joinBody("rqnode3", {{"resource", "linux"}, {"server", "1"}})),
                  std::to_string(ROQE_NO_ERR));
    }
    std::map<std::string, std::string> after;
    testutil::snapshotTree(c.confDir(), &after);
    expectSame(before, after);
    const std::string log = c.log(0);
    const std::string added = log.substr(std::min(logBefore.size(), log.size()));
    EXPECT_EQ(added.find("removed from cluster"), std::string::npos) << added;
    const testutil::ClientHosts later = testutil::clientHosts(c, 0, {"rqnode2", "rqnode3"});
    ASSERT_EQ(later.err, 0);
    EXPECT_TRUE(later.has("rqnode2"));
    EXPECT_TRUE(later.has("rqnode3"));
    EXPECT_TRUE(c.alive(0));
}

// A registration of text ("name" or "name:SID"): its body.
std::vector<char> registrationBody(const std::string& text) {
    std::string t = text;
    char* p = &t[0];
    return encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_string(x, &p, 1024); });
}

bool loadsOf(NsCluster& c, int asker, const std::vector<int>& nodes, int clusterSize) {
    const testutil::ClientLoad load = testutil::clientLoad(c, asker, "", clusterSize);
    if (load.err != 0)
        return false;
    for (int i : nodes) {
        const testutil::ClientLoadRow* r = load.row(c.node(i).name);
        if (r == nullptr || (r->status & HOST_STAT_UNAVAIL) != 0)
            return false;
    }
    return true;
}

// rqnode1 and rqnode2 are the candidates, rqnode3 a server; floating
// hosts register.  An ordinary user of rqnode3 registers a floating name
// from rqnode3's address, an ordinary user of the master's host from the
// master's, and an outsider forges a registration as rqnode2 from the
// daemons' port: each is refused, the registered-hosts file never names
// those addresses, every host keeps its place and rqnode1 stays the one
// master.  A host outside the cluster still registers.
TEST(Registration, NeverTakesAKnownHostsAddress) {
    testutil::TempDir share;
    NsCluster c(3, testutil::kShortParams, 2,
                "NQX_REG_FLOAT_HOSTS=y\nNQB_SHAREDIR=" + share.path() + "\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(NsCluster::waitUntil(
                  testutil::kStartMs,
                  [&] {
                      return c.allSee({0, 1, 2}, "rqnode1") && loadsOf(c, 0, {0, 1, 2}, 3);
                  }),
              0)
        << c.logs();
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const std::string file = share.file("reghostscache");
    auto registerFrom = [&](int node, const std::string& name) {
        return NsCluster::inNetnsText(c.node(node).ns, [&] {
            return sendFrom(c.node(node).addr, ANY_PORT, true, false, master, port, ROQ_REG_HOST,
                            registrationBody(name), 5000);
        });
    };
    EXPECT_EQ(registerFrom(2, "rauserfloat.example"), std::to_string(ROQE_REG_STATIC));
    EXPECT_EQ(registerFrom(0, "mastfloat.example"), std::to_string(ROQE_REG_STATIC));
    const std::string forgedAs = c.node(1).addr;
    ASSERT_TRUE(NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
                    bool ok = true;
                    for (int i = 0; i < 3; i++)
                        ok =
                            ok && testutil::sendForgedDatagram(
                                      forgedAs, port, master, port,
                                      testutil::UdpClient::request(
                                          ROQ_REG_HOST, 34, registrationBody("candfloat.example")));
                    return ok ? "sent" : "";
                }) == "sent");
    // An outsider registers under its own address: taken, so the refusals
    // above were not for want of a registration setting.
    const std::string visitor = NsCluster::inNetnsText(c.hub(), [&] {
        return sendFrom(c.hubAddr(), ANY_PORT, true, false, master, port, ROQ_REG_HOST,
                        registrationBody("visitor.example"), 5000);
    });
    EXPECT_EQ(visitor, std::to_string(ROQE_NO_ERR));
    ASSERT_GE(
        NsCluster::waitUntil(
            5000, [&] { return testutil::readFile(file).find("visitor") != std::string::npos; }),
        0);
    const std::string text = testutil::readFile(file);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(text.find(c.node(i).addr + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("float"), std::string::npos) << text;

    // For a while after (ten exchange intervals): every host names rqnode1,
    // its load is taken, rqnode2 never takes over.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(testutil::scaledMs(10 * testutil::kExchMs));
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_GE(NsCluster::waitUntil(
                      2 * testutil::kExchMs,
                      [&] {
                          return c.allSee({0, 1, 2}, "rqnode1") && loadsOf(c, 1, {0, 1, 2}, 3);
                      }),
                  0)
            << c.logs();
    }
    for (int i = 0; i < 3; i++) {
        if (i != 0) {
            EXPECT_EQ(c.log(i).find("This is now the master host"), std::string::npos)
                << c.node(i).name;
        }
        EXPECT_EQ(c.log(0).find("non-NQX host " + c.node(i).addr), std::string::npos);
        EXPECT_TRUE(c.alive(i));
    }
}

}  // namespace
}  // namespace identitytest
