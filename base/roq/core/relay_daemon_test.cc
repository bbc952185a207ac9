// Requests a daemon passes on to another daemon (a slave's configuration
// request, the validation of a requester it does not know, the master's
// password-reload notice after a removal or a user's store) while that
// daemon is stopped: the one passing it on keeps answering everyone else,
// the relayed request gets its error answer once its deadline has passed,
// and the peer's stop holds nothing else.  Three daemons in network
// namespaces: rqnode1 the master, rqnode2 the other candidate, rqnode3 a
// slave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "cred/aesconf.h"
#include "msg/auth.h"
#include "msg/header.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/daemonproc.h"
#include "tests/support/nscluster.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"
#include "util/errors.h"

namespace {

using testutil::NsCluster;
using testutil::UdpClient;

int64_t monoMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::vector<char> confBody(const char* file) {
    nqxConfFile req = {};
    snprintf(req.filename, sizeof req.filename, "%s", file);
    req.count = -1;
    return testutil::encodeWithHeader(
        [&](XDR* x, ZEBHeader* h) { return xdr_nqxConfFile(x, &req, h); });
}

std::vector<char> removeBody(const char* user) {
    std::string name = user, b0(64, '\0'), b1(64, '\0');
    passwdReq req{&name[0], &b0[0], &b1[0]};
    nqxAuth a = testutil::rootClaim();
    return testutil::encodeWithHeader(
        [&](XDR* x, ZEBHeader* h) { return xdr_passwdReq(x, &req) && xdr_nqxAuth(x, &a, h); });
}

// The body of a password store (31) of user's text.
std::vector<char> storeBody(const char* user, const char* password) {
    char* text = encryptPassword(password);
    std::string name = user, b0(64, '\0'), b1(64, '\0');
    if (text != nullptr) {
        b0.replace(0, strlen(text), text);
        b1.replace(0, strlen(text), text);
    }
    free(text);
    passwdReq req{&name[0], &b0[0], &b1[0]};
    return testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_passwdReq(x, &req); });
}

// Whose socket a relayed request comes from: a datagram from any port, or
// from a reserved port (root of a cluster host), or a connection of
// nobody, a user of that host.
enum RelaySender { FROM_ANY_PORT, FROM_RESERVED_PORT, FROM_USER };

class RelayDaemons : public ::testing::Test {
  protected:
    // The bytes waiting unread in the receive buffers of the UDP sockets
    // on port in the network namespace ns, as its kernel counts them; -1
    // when it has no such socket or they cannot be read.
    static long unreadDatagramBytes(const std::string& ns, int port) {
        const std::string text = NsCluster::inNetnsText(ns, [&]() -> std::string {
            const testutil::UdpPortQueues q = testutil::udpPortQueues("/proc/self/net", port);
            return q.found ? std::to_string(q.unread) : "-1";
        });
        return text.empty() ? -1 : std::stol(text);
    }

    // One request from a port of addr in ns (whose, as sender says) to
    // the daemon at to, and pings from pingAddr in pingNs to it, one every
    // 100 ms until the request is answered and the stall is over, all from
    // one child that makes no thread (each socket belongs to the namespace
    // it was made in).  The first line is "<sent ms> <reply code>" on the
    // monotonic clock (-1: none within 15 s); then, for each answered ping,
    // "<sent ms> <stall over>", where the stall is over once log() holds
    // more than `before` lines with text.  The pings end with the stall, not
    // after a span of the test's: a span that grows with a slow machine kept
    // the peer stopped for longer than the master waits before it declares
    // the peer unavailable, and a peer declared so is told nothing more.
    static std::string exchange(const std::string& ns, const std::string& addr, RelaySender sender,
                                const std::string& pingNs, const std::string& pingAddr,
                                const std::string& to, int port, int code,
                                const std::vector<char>& body,
                                const std::function<std::string()>& log, const std::string& text,
                                size_t before) {
        return NsCluster::inNetnsText(ns, [&]() -> std::string {
            // A user's own request is believed on a connection only.
            std::unique_ptr<UdpClient> u = sender == FROM_RESERVED_PORT
                                               ? UdpClient::reserved(addr.c_str())
                                               : std::make_unique<UdpClient>(addr.c_str());
            const sockaddr_storage daemon =
                testutil::socketEnd(AF_INET, to, static_cast<uint16_t>(port));
            const int conn = sender == FROM_USER ? testutil::socketOwnedBy(
                                                       65534, SOCK_STREAM,
                                                       testutil::socketEnd(AF_INET, addr, 0), false)
                                                 : -1;
            if (sender == FROM_USER &&
                (conn < 0 || connect(conn, reinterpret_cast<const sockaddr*>(&daemon),
                                     sizeof(sockaddr_in)) != 0))
                return "no connection";
            const int nsFd = open(("/run/netns/" + pingNs).c_str(), O_RDONLY | O_CLOEXEC);
            if (u == nullptr || !u->bound() || nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
                return "no port";
            close(nsFd);
            UdpClient pinger(pingAddr.c_str());
            const int64_t sent = monoMs();
            std::vector<char> got;  // what came on the connection
            if (conn >= 0) {
                const std::vector<char> msg = UdpClient::request(code, 34, body);
                if (::send(conn, msg.data(), msg.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(msg.size()))
                    return "not sent";
            } else {
                u->send(code, to.c_str(), static_cast<uint16_t>(port), 34, body);
            }
            const auto connectionAnswer = [&]() -> int {
                char b[1024];
                for (ssize_t n; (n = recv(conn, b, sizeof b, MSG_DONTWAIT)) > 0;)
                    got.insert(got.end(), b, b + n);
                return testutil::headerCode(got);
            };
            int answer = -1;
            std::string pings;
            int64_t pingSent = -1;
            const testutil::Deadline all{std::chrono::seconds(15)};
            bool over = false;
            while (!all.passed() && (answer == -1 || !over)) {
                if (pingSent < 0 || monoMs() - pingSent >= 100) {
                    over = over || testutil::countOf(log(), text) > before;
                    pingSent = monoMs();
                    pinger.send(ROQ_PING, to.c_str(), static_cast<uint16_t>(port));
                }
                if (conn >= 0)
                    answer = connectionAnswer();
                else if (auto r = u->reply())
                    answer = r->hdr.opCode;
                if (pinger.reply()) {
                    over = over || testutil::countOf(log(), text) > before;
                    pings += std::to_string(pingSent) + " " + (over ? "1" : "0") + "\n";
                }
                usleep(2000);
            }
            if (conn >= 0)
                close(conn);
            return std::to_string(sent) + " " + std::to_string(answer) + "\n" + pings;
        });
    }
};

TEST_F(RelayDaemons, AStoppedPeerHoldsOnlyWhatWaitsForIt) {
    // Long intervals: no daemon gives up the stopped master, or the
    // stopped candidate, while a row runs.
    NsCluster c(3, "EXINTERVAL=5\nHOST_INACTIVITY_LIMIT=10\nMASTER_INACTIVITY_LIMIT=10\n", 2);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // The hub is a named host outside the cluster; its second and third
    // addresses have no name.
    const std::string hubPrefix = c.hubAddr().substr(0, c.hubAddr().rfind('.') + 1);
    const std::string nameless = hubPrefix + "253", otherNameless = hubPrefix + "252";
    {
        const std::string hosts = testutil::readFile(c.confDir() + "/hosts");
        testutil::writeFile(c.confDir() + "/hosts", hosts + c.hubAddr() + " rqoutside\n");
    }
    for (const std::string& a : {nameless, otherNameless})
        ASSERT_TRUE(testutil::runCommand("ip -n " + c.hub() + " addr add " + a + "/24 dev rqbr"));
    // The removal and the store are saved, and the file's change told to
    // the candidates.  Passwords are checked by the test PAM module, in a
    // mount namespace of each daemon's own: "right" is every account's.
    testutil::writeFile(c.confDir() + "/passwd.nqxuser", "");
    testutil::TempDir pam;
    testutil::writeTestPamService(pam.path(), "pass=right");
    c.setNodeSetup("mount --bind " + pam.path() + " /etc/pam.d");
    // The slave listens before the master takes over: the take-over's
    // announcement is the one that reaches every host at once.  A slave
    // that missed it hears from the master only once per cycle of the
    // announcements, (HOST_INACTIVITY_LIMIT - 1) exchange intervals: 45 s
    // here.
    ASSERT_TRUE(c.startServing(2)) << c.logs();
    ASSERT_TRUE(c.startServing(0)) << c.logs();
    ASSERT_TRUE(c.startServing(1)) << c.logs();
    ASSERT_GE(NsCluster::waitUntil(40000,
                                   [&] {
                                       return c.allSee({0, 1, 2}, "rqnode1");
                                   }),
              0)
        << c.logs();
    c.allowStartProbeFailures();
    // The master tells only the candidates it has heard from.
    ASSERT_GE(
        NsCluster::waitUntil(
            30000,
            [&] { return testutil::countOf(c.log(0), "load update from host <rqnode2>") > 0; }),
        0)
        << c.log(0);

    struct Row {
        const char* what;
        int stopped;         // the node whose daemon is stopped
        int from;            // the host of the relayed request's sender (-1 the hub)
        RelaySender sender;  // its socket
        int to;              // the daemon that relays
        int code;
        std::vector<char> body;
        int answer;       // the reply code the sender gets
        const char* end;  // the relaying daemon's line once the peer's deadline passed
        int pinger;       // a host of the cluster pinging the relaying daemon meanwhile
    } rows[] = {
        {"a configuration request at a slave, the master stopped", 0, 1, FROM_ANY_PORT, 2,
         ROQ_GET_CONF, confBody("nqx.conf"), ROQE_MASTER_UNKNOWN, "getConfReq: no answer from", 1},
        {"a request from an unknown host at a slave, the master stopped",
         0,
         -1,
         FROM_ANY_PORT,
         2,
         ROQ_GET_MASTINFO,
         {},
         ROQE_MASTER_UNKNOWN,
         "validateHostbyAddr: no answer from",
         1},
        {"a password removal by root of the master's host, a candidate stopped", 1, 0,
         FROM_RESERVED_PORT, 0, ROQ_REMOVE_PASSWD, removeBody("nosuch"), -2,
         "notifyPasswdReload: no answer from", 2},
        {"a user of the master's host storing its own password, a candidate stopped", 1, 0,
         FROM_USER, 0, ROQ_SET_PASSWD, storeBody("nobody", "right"), ROQE_NO_ERR,
         "notifyPasswdReload: no answer from", 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = testutil::countOf(c.log(r.to), r.end);
        ASSERT_EQ(::kill(c.node(r.stopped).pid, SIGSTOP), 0);
        const std::string ns = r.from < 0 ? c.hub() : c.node(r.from).ns;
        const std::string addr = r.from < 0 ? c.hubAddr() : c.node(r.from).addr;
        // Pinged until the relay's deadline passed: the client calls'
        // time-outs of the cluster's nqx.conf, 2 s + 2 s.
        std::istringstream out(exchange(
            ns, addr, r.sender, c.node(r.pinger).ns, c.node(r.pinger).addr, c.node(r.to).addr,
            c.port(), r.code, r.body, [&] { return c.log(r.to); }, r.end, before));
        int64_t sent = 0;
        int code = 0;
        out >> sent >> code;
        std::vector<std::pair<int64_t, bool>> answered;
        int64_t pingSent;
        int over;
        while (out >> pingSent >> over)
            answered.emplace_back(pingSent, over != 0);
        // The peer was waited for until the deadline, and no longer.
        EXPECT_GE(NsCluster::waitUntil(
                      15000, [&] { return testutil::countOf(c.log(r.to), r.end) > before; }),
                  0)
            << c.log(r.to);
        ::kill(c.node(r.stopped).pid, SIGCONT);
        if (r.answer == -2)
            EXPECT_TRUE(code == ROQE_NO_ERR || code == ROQE_NO_PASSWD_USER) << code;
        else
            EXPECT_EQ(code, r.answer);
        // The other client was answered while the relaying daemon still
        // waited for the stopped peer.
        int during = 0;
        for (const auto& a : answered)
            during += a.first >= sent && !a.second ? 1 : 0;
        EXPECT_GE(during, 3) << "pings answered while the peer was waited for";
    }

    // Requesters without a name are refused without asking the master,
    // and their refusals write a bounded log.
    {
        const size_t before = testutil::countOf(c.log(2), "Invalid hostAddr");
        NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
            UdpClient u(nameless.c_str());
            for (int i = 0; i < 300; i++)
                u.send(ROQ_GET_MASTINFO, c.node(2).addr.c_str(), static_cast<uint16_t>(c.port()));
            return "";
        });
        // The marker goes once the daemon has read every datagram of the
        // flood, from an address of its own: a flood fills the socket's
        // buffer and its sender's turn, and what comes while they are full
        // is dropped, as it should be.
        EXPECT_GE(NsCluster::waitUntil(
                      15000, [&] { return unreadDatagramBytes(c.node(2).ns, c.port()) == 0; }),
                  0);
        const std::string last = NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
            UdpClient u(otherNameless.c_str());
            u.send(ROQ_GET_MASTINFO, c.node(2).addr.c_str(), static_cast<uint16_t>(c.port()));
            for (testutil::Deadline d{std::chrono::seconds(5)}; !d.passed(); usleep(5000))
                if (auto r = u.reply())
                    return std::to_string(r->hdr.opCode);
            return "none";
        });
        EXPECT_EQ(last, std::to_string(ROQE_BAD_HOST));
        EXPECT_LE(testutil::countOf(c.log(2), "Invalid hostAddr") - before, 2u);
    }
}

// Requests held for another cluster's answer, that cluster's master
// stopped: each is answered from what this master knows once the client's
// own wait is nearly over, and its connection and slot are given up.
TEST(RelayClusters, RequestsHeldForAStoppedClusterAreAnswered) {
    NsCluster c({1, 1},
                "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
                "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n"
                "CLUSTER_CACHE_INTERVAL=1\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_TRUE(c.start(1));
    ASSERT_GE(
        NsCluster::waitUntil(30000,
                             [&] {
                                 return testutil::countOf(c.log(0), "type=HINFO, From=ns2") > 0 &&
                                        testutil::countOf(c.log(1), "type=HINFO, From=ns1") > 0;
                             }),
        0)
        << c.logs();
    ASSERT_EQ(::kill(c.node(1).pid, SIGSTOP), 0);
    const std::string addr = c.node(0).addr;
    const int port = c.port();
    // Ten requests at once naming ns2, each on a connection of its own:
    // how many were answered.
    const auto batch = [&] {
        return NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
            const std::vector<char> msg = testutil::hostInfoRequest({"rqnode1", "ns2"});
            std::vector<int> fds;
            for (int i = 0; i < 10; i++) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(port));
                inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
                if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                    send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(msg.size()))
                    return "not sent";
                fds.push_back(fd);
            }
            // A master that held them for ever would answer none.
            int answered = 0;
            const testutil::Deadline d{std::chrono::seconds(20)};
            for (const int fd : fds) {
                size_t got = 0;
                char buf[4096];
                while (!d.passed()) {
                    const ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (k > 0) {
                        got += static_cast<size_t>(k);
                        continue;
                    }
                    if (k == 0)
                        break;
                    usleep(10000);
                }
                answered += got >= 16 ? 1 : 0;
                close(fd);
            }
            return std::to_string(answered);
        });
    };
    // ns2's host information goes stale twice its cache interval after
    // its last answer: from then on requests naming it are held.
    const size_t before = testutil::countOf(c.log(0), "answered from what is known");
    bool held = false;
    for (testutil::Deadline d{std::chrono::seconds(20)}; !held && !d.passed();) {
        EXPECT_EQ(batch(), "10") << c.log(0);
        held = testutil::countOf(c.log(0), "answered from what is known") - before >= 10;
    }
    ::kill(c.node(1).pid, SIGCONT);
    EXPECT_TRUE(held) << c.log(0);
}

}  // namespace
