// A name service that never answers, against a real master in a network
// namespace of its own: the daemon's resolvers are replaced by ones that
// never return (a test build's seam), so that a look-up made on the loop
// would hold it for good.  Senders the cluster does not know, from twenty
// addresses, have their names asked off the loop and stay unknown; a user
// of the master's host pings from twenty loopback addresses, another host
// pings, and root queries the load: every one of them is answered, before
// and after, and the master asked the name service about none of the
// loopback addresses.  A select naming hosts the cluster does not know
// holds none of them either.  Root of an outside host asking to join under a
// name the name service is to give is answered meanwhile.  In TCP mode, an
// outsider's refused connection holds no one else's answer either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/header.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace namewaittest {
namespace {

using testutil::NsCluster;
using testutil::UdpClient;

constexpr char kAskedOffTheLoop[] = "is asked of the name service off the loop";

// One request from c and its answer's code within waitMs (scaled): 0 when
// none came.
int askOnce(UdpClient& c, int code, const std::string& to, int port,
            const std::vector<char>& body = {}, long waitMs = 5000) {
    c.send(code, to.c_str(), static_cast<uint16_t>(port), 34, body);
    for (testutil::Deadline d{std::chrono::milliseconds(waitMs)}; !d.passed();) {
        if (std::optional<testutil::DgramReply> r = c.reply()) {
            if (r->hdr.refCode == UdpClient::kRequestRef)
                return r->hdr.opCode;
            continue;
        }
        usleep(1000);
    }
    return 0;
}

// What a namespace child hands back of its answers' codes: "ok" when every
// one was want, else those that were not, by their place.
std::string codesOf(const std::vector<int>& codes, int want) {
    std::string bad;
    for (size_t i = 0; i < codes.size(); i++)
        if (codes[i] != want)
            bad += " #" + std::to_string(i) + "=" + std::to_string(codes[i]);
    return bad.empty() ? "ok" : "answers" + bad;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Both daemons started with resolvers that never return (a test build's
// seam), until both see rqnode1 as the master.
void startSilent(NsCluster& c) {
    setenv("ROQ_TEST_SILENT_RESOLVER", "1", 1);
    const bool started = c.startServing(0) && c.startServing(1);
    unsetenv("ROQ_TEST_SILENT_RESOLVER");
    ASSERT_TRUE(started) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(30000,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1");
                                   }),
              0)
        << c.logs();
}

// n pings of the master from rqnode2, each from a new socket: "ok" when
// every one was answered.
std::string pingsFromTheOtherHost(NsCluster& c, int n) {
    const std::string master = c.node(0).addr;
    const int port = c.port();
    return NsCluster::inNetnsText(c.node(1).ns, [&]() -> std::string {
        std::vector<int> codes;
        for (int i = 0; i < n; i++) {
            UdpClient u(c.node(1).addr.c_str());
            if (!u.bound())
                return "cannot bind " + c.node(1).addr;
            codes.push_back(askOnce(u, ROQ_PING, master, port));
        }
        return codesOf(codes, ROQE_NO_ERR);
    });
}

// n load queries of root on the master's host, each from a reserved port:
// "ok" when every one was answered.
std::string rootLoadQueries(NsCluster& c, int n) {
    const std::string master = c.node(0).addr;
    const int port = c.port();
    testutil::DecisionAsk load;
    load.names = {c.node(0).name};
    const std::vector<char> loadBody = testutil::decisionBody(load);
    return NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
        std::vector<int> codes;
        for (int i = 0; i < n; i++) {
            std::unique_ptr<UdpClient> u = UdpClient::reserved(master.c_str());
            if (!u)
                return std::string("no reserved port was free");
            codes.push_back(askOnce(*u, ROQ_LOAD_REQ, master, port, loadBody));
        }
        return codesOf(codes, ROQE_NO_ERR);
    });
}

TEST(NameWait, ANameServiceThatNeverAnswersHoldsNoSendersAnswer) {
    NsCluster c(2, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // The hub, which asks, is no host of the cluster: its name is asked off
    // the loop, and the master answers it meanwhile.
    ASSERT_NO_FATAL_FAILURE(startSilent(c));
    const std::string master = c.node(0).addr;
    const int port = c.port();

    // Twenty more senders the cluster does not know, from the hub.
    std::vector<std::string> outsiders;
    for (int i = 0; i < 20; i++) {
        outsiders.push_back(c.hubAddr().substr(0, c.hubAddr().rfind('.') + 1) +
                            std::to_string(200 + i));
        ASSERT_TRUE(testutil::runCommand("ip -n " + c.hub() + " addr add " + outsiders.back() +
                                         "/24 dev rqbr"));
    }
    const auto outsidersPing = [&] {
        return NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
            std::vector<int> codes;
            for (const std::string& from : outsiders) {
                UdpClient u(from.c_str());
                if (!u.bound())
                    return "cannot bind " + from;
                codes.push_back(askOnce(u, ROQ_PING, master, port));
            }
            return codesOf(codes, ROQE_BAD_HOST);
        });
    };
    // A user of the master's host, from twenty loopback addresses.
    const auto userPings = [&] {
        return NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
            std::vector<int> codes;
            for (int i = 0; i < 20; i++) {
                const std::string from = "127.0.0." + std::to_string(10 + i);
                auto u = UdpClient::ownedBy(65534, 65534, from.c_str());
                if (!u)
                    return "cannot make nobody's socket on " + from;
                codes.push_back(askOnce(*u, ROQ_PING, "127.0.0.1", port));
            }
            return codesOf(codes, ROQE_NO_ERR);
        });
    };
    // The other host's pings.
    const auto hostPings = [&] { return pingsFromTheOtherHost(c, 20); };
    // Root's load queries on the master's host, each from a reserved port.
    const auto rootQueries = [&] { return rootLoadQueries(c, 20); };

    EXPECT_EQ(outsidersPing(), "ok");
    // Their questions are out and never come back.
    ASSERT_GE(NsCluster::waitUntil(10000, [&] { return count(c.log(0), kAskedOffTheLoop) >= 2; }),
              0)
        << c.log(0);
    // Root of the hub connects from a reserved port, as another cluster's
    // master would, and sends its cluster's information: its name too is
    // asked off the loop, and the connection is closed meanwhile.
    EXPECT_EQ(NsCluster::inNetnsText(c.hub(),
                                     [&] {
                                         return testutil::sendFrom(
                                             c.hubAddr(), testutil::RESERVED_PORT, false, true,
                                             master, port, ROQ_CLUST_INFO, {}, 10000);
                                     }),
              "0");
    // Root of the hub asks to join under a name only the name service
    // gives: the join is answered at once as one whose name cannot be had
    // yet, which its host tries again, not refused (a refusal ends a
    // joining daemon).
    const std::vector<char> join = testutil::encodeWithHeader([](XDR* x, ZEBHeader*) {
        std::string n = "rqjoiner";
        hostAddReq a{&n[0], 0, nullptr, nullptr};
        return xdr_hostAddReq(x, &a);
    });
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(NsCluster::inNetnsText(c.hub(),
                                         [&] {
                                             return testutil::sendFrom(
                                                 c.hubAddr(), testutil::RESERVED_PORT, false, false,
                                                 master, port, ROQ_ADD_HOST, join, 10000);
                                         }),
                  std::to_string(ROQE_BAD_HOST))
            << i;
    EXPECT_NE(c.log(0).find("to add host <rqjoiner>: its names are asked of the name service"),
              std::string::npos)
        << c.log(0);
    EXPECT_EQ(userPings(), "ok");
    EXPECT_EQ(hostPings(), "ok");
    EXPECT_EQ(rootQueries(), "ok");
    // Asked again, the outsiders are still answered at once: their
    // questions are out, and none is asked twice.
    const size_t asked = count(c.log(0), kAskedOffTheLoop);
    EXPECT_EQ(outsidersPing(), "ok");
    EXPECT_EQ(hostPings(), "ok");
    EXPECT_EQ(count(c.log(0), kAskedOffTheLoop), asked);

    const std::string log = c.log(0);
    EXPECT_EQ(log.find("of <127."), std::string::npos) << "a loopback sender was looked up";
    EXPECT_NE(log.find("the name of <" + outsiders.front() + "> " + kAskedOffTheLoop),
              std::string::npos)
        << log;
    // The questions out at once are bounded for all senders together.
    EXPECT_LE(asked, 8u) << log;
    EXPECT_TRUE(c.alive(0));
}

// A placement request from the other host whose select names 40 hosts
// the cluster does not know, while the name service never answers: the
// names are asked off the loop, the request is answered at once as one to
// make again, and the other host's pings and root's load queries are all
// answered meanwhile.
TEST(NameWait, ASelectNamingHostsTheClusterDoesNotKnowHoldsNoAnswer) {
    NsCluster c(2, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startSilent(c));
    const std::string master = c.node(0).addr;
    const int port = c.port();

    std::string select;
    for (int i = 0; i < 40; i++)
        select += std::string(select.empty() ? "" : " || ") + "hname=='far" + std::to_string(i) +
                  ".example'";
    testutil::DecisionAsk place;
    place.names = {c.node(1).name};
    place.resReq = "select[" + select + "]";
    const std::vector<char> placeBody = testutil::decisionBody(place);
    const auto placement = [&] {
        return NsCluster::inNetnsText(c.node(1).ns, [&]() -> std::string {
            UdpClient u(c.node(1).addr.c_str());
            if (!u.bound())
                return "cannot bind " + c.node(1).addr;
            return codesOf({askOnce(u, ROQ_PLACEMENT, master, port, placeBody)}, ROQE_BAD_HOST);
        });
    };
    const auto rootQueries = [&] { return rootLoadQueries(c, 10); };

    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(placement(), "ok") << c.log(0);
        EXPECT_EQ(pingsFromTheOtherHost(c, 10), "ok");
        EXPECT_EQ(rootQueries(), "ok");
    }
    EXPECT_NE(c.log(0).find("host names of its select are asked of the name service"),
              std::string::npos)
        << c.log(0);
    EXPECT_TRUE(c.alive(0));
}

// In TCP mode, root of an outside host connects from a reserved port (an
// ordinary one is closed at once) and asks what only the cluster's hosts
// may ask: the connection is closed, and the line that says so names the
// address while the name service is silent; meanwhile the other host is
// answered.
TEST(NameWait, AnOutsidersConnectionInTcpModeHoldsNoOneElsesAnswer) {
    NsCluster c(2, testutil::kShortParams, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startSilent(c));
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const auto hostPings = [&] { return pingsFromTheOtherHost(c, 5); };
    EXPECT_EQ(hostPings(), "ok");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(NsCluster::inNetnsText(c.hub(),
                                         [&] {
                                             return testutil::sendFrom(
                                                 c.hubAddr(), testutil::RESERVED_PORT, false, true,
                                                 master, port, ROQ_PING, {}, 10000);
                                         }),
                  "0")
            << "the outsider's connection is closed unanswered";
    EXPECT_EQ(hostPings(), "ok");
    const std::string line =
        "Request <" + std::to_string(ROQ_PING) + "> from non-NQX host <" + c.hubAddr() + ">";
    EXPECT_NE(c.log(0).find(line), std::string::npos) << c.log(0);
    EXPECT_TRUE(c.alive(0));
}

// A host outside the cluster, from another network, is refused as one
// when the setting asks for it, and answered as a host without a name
// otherwise; the master's own loopback addresses are never refused.
TEST(NameWait, HostsOutsideTheClusterAreRefusedAndTheLoopbackNetworkIsNot) {
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "refusing hosts outside the cluster" : "the default");
        NsCluster c(1, testutil::kShortParams,
                    reject ? "NQX_REJECT_NONNQXHOST=y\n" : std::string());
        if (!c.ok())
            ROQ_SKIP_OR_FAIL() << c.why();
        ASSERT_TRUE(c.startServing(0)) << c.logs();
        ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
            << c.logs();
        const std::string master = c.node(0).addr;
        const int port = c.port();
        const int outside = reject ? ROQE_NON_NQX_HOST : ROQE_BAD_HOST;
        EXPECT_EQ(
            NsCluster::inNetnsText(c.hub(),
                                   [&]() -> std::string {
                                       UdpClient u(c.hubAddr().c_str());
                                       std::vector<int> codes;
                                       for (int i = 0; i < 3; i++)
                                           codes.push_back(askOnce(u, ROQ_PING, master, port));
                                       return codesOf(codes, outside);
                                   }),
            "ok");
        EXPECT_EQ(
            NsCluster::inNetnsText(c.node(0).ns,
                                   [&]() -> std::string {
                                       std::vector<int> codes;
                                       for (const char* from : {"127.0.0.3", "127.0.0.9"}) {
                                           UdpClient u(from);
                                           codes.push_back(askOnce(u, ROQ_PING, "127.0.0.1", port));
                                       }
                                       return codesOf(codes, ROQE_NO_ERR);
                                   }),
            "ok");
    }
}

}  // namespace
}  // namespace namewaittest
