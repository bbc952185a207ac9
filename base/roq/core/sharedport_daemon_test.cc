// Senders on the master's own host that share what the kernel tells apart
// by: a datagram port that root's socket holds with SO_REUSEADDR, which
// any user may bind too, and the host's addresses, which all its users
// send from.  Against a real master in a network namespace of its own:
//   - an ordinary user binds root's port (from the IPv6 wildcard beside
//     root's IPv4 wildcard, and from the IPv4 wildcard beside root's socket
//     on the host's address) and sends a lock, a move of the log to files
//     it names and a shutdown: each is refused, and the daemon is as it
//     was;
//   - an ordinary user floods refused lock requests while root locks and
//     unlocks from a reserved port of the same address: every answer to
//     root is a success;
//   - a host whose kernel lets users bind ports below 1024: the daemon
//     says so at start, and root's datagrams from a reserved port prove
//     nothing there, while its connections still do.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/lockbody.h"
#include "base/roq/core/testsupport/userflood.h"
#include "msg/header.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace sharedporttest {
namespace {

using testutil::NsCluster;

constexpr uid_t kNobody = 65534;
constexpr uint16_t kMarkRef = 7777;

// A move of the daemon's log to files named `name` in its log directory.
std::vector<char> logMoveBody(const char* name) {
    debugReq d = {};
    d.opCode = 1;
    d.level = 1;
    d.logClass = 0;
    snprintf(d.logFileName, sizeof d.logFileName, "%s", name);
    std::string host = "", target = "";
    d.hostName = &host[0];
    d.targetHost = &target[0];
    return testutil::encodeWithHeader([&](XDR* x, ZEBHeader* h) { return xdr_debugReq(x, &d, h); });
}

// The reply's header: opCode and refCode; false when undecodable.
bool replyHeader(const char* buf, ssize_t n, ZEBHeader* h) {
    std::vector<char> b(buf, buf + n);
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    initZEBHeader_(h);
    const bool ok = xdr_ZEBHeader(&x, h) != 0;
    xdr_destroy(&x);
    return ok;
}

sockaddr_storage daemonEnd(int family, const std::string& addr, int port) {
    if (family == AF_INET)
        return testutil::socketEnd(AF_INET, addr, static_cast<uint16_t>(port));
    return testutil::socketEnd(AF_INET6, "::ffff:" + addr, static_cast<uint16_t>(port));
}

socklen_t lenOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// How root's port is shared.
struct Sharing {
    const char* what;
    int rootFamily;
    bool rootOnHostAddr;  // else the wildcard
    int userFamily;       // the user's socket: always the wildcard
};

const Sharing kSharings[] = {
    {"root's IPv4 wildcard, the user's IPv6 wildcard", AF_INET, false, AF_INET6},
    {"root's socket on the host's address, the user's IPv4 wildcard", AF_INET, true, AF_INET},
};

// Run in the master's namespace: root binds a free port with
// SO_REUSEADDR, an ordinary user binds it too, and the user sends the
// request and then a marker (a master-information request) from it.  The
// answers, to whichever of the two sockets the kernel hands them, until
// the marker's: "codes c1 c2 ... mark", or what went wrong.
std::string sendFromSharedPort(const Sharing& s, const std::string& host, int port, int code,
                               const std::vector<char>& body) {
    const int rootFd = testutil::socketOwnedBy(
        0, SOCK_DGRAM, testutil::socketEnd(s.rootFamily, s.rootOnHostAddr ? host : "", 0), true);
    if (rootFd < 0)
        return "root's socket: " + std::string(strerror(errno));
    const uint16_t shared = testutil::boundPort(rootFd);
    const int userFd = testutil::socketOwnedBy(kNobody, SOCK_DGRAM,
                                               testutil::socketEnd(s.userFamily, "", shared), true);
    if (userFd < 0)
        return "the user could not bind root's port";
    const sockaddr_storage to = daemonEnd(s.userFamily, host, port);
    const std::vector<char> req = testutil::UdpClient::request(code, 34, body);
    const std::vector<char> mark =
        testutil::UdpClient::request(ROQ_GET_MASTINFO1, 34, {}, kMarkRef);
    sendto(userFd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), lenOf(to));
    sendto(userFd, mark.data(), mark.size(), 0, reinterpret_cast<const sockaddr*>(&to), lenOf(to));
    std::string out = "codes";
    for (testutil::Deadline d(std::chrono::seconds(20)); !d.passed();) {
        pollfd p[2] = {{rootFd, POLLIN, 0}, {userFd, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0)
            continue;
        for (const pollfd& one : p) {
            if (!(one.revents & POLLIN))
                continue;
            char buf[65536];
            const ssize_t n = recv(one.fd, buf, sizeof buf, 0);
            ZEBHeader h;
            if (n <= 0 || !replyHeader(buf, n, &h))
                continue;
            if (h.refCode == kMarkRef) {
                close(rootFd);
                close(userFd);
                return out + " mark";
            }
            out += " " + std::to_string(h.opCode);
        }
    }
    close(rootFd);
    close(userFd);
    return out + " (no answer to the marker)";
}

// Root of the master's host asks from a reserved port of the host's
// address: the reply's code, -1 for none within 10 s.
int rootAsks(const std::string& host, int port, int code, const std::vector<char>& body) {
    auto c = testutil::UdpClient::reserved(host.c_str());
    if (!c)
        return -1;
    c->send(code, host.c_str(), static_cast<uint16_t>(port), 34, body);
    for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed();) {
        if (auto r = c->reply())
            return r->hdr.opCode;
        usleep(1000);
    }
    return -1;
}

class SharedPort : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster_ = std::make_unique<NsCluster>(1, testutil::kShortParams);
        if (!cluster_->ok())
            ROQ_SKIP_OR_FAIL() << cluster_->why();
        NsCluster& c = *cluster_;
        ASSERT_TRUE(c.start(0));
        ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
            << c.logs();
    }
    // fn's text, run in the master's namespace.
    std::string onMaster(const std::function<std::string()>& fn) {
        return NsCluster::inNetnsText(cluster_->node(0).ns, fn);
    }
    int rootCode(int code, const std::vector<char>& body) {
        const std::string host = cluster_->node(0).addr;
        const int port = cluster_->port();
        const std::string text =
            onMaster([&] { return std::to_string(rootAsks(host, port, code, body)); });
        return text.empty() ? -2 : std::stoi(text);
    }
    // The names in the log directory.
    std::vector<std::string> logFiles() const {
        std::vector<std::string> names;
        const std::string run = cluster_->runDir(0);
        const std::string dir = run.substr(0, run.rfind('/'));
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    std::unique_ptr<NsCluster> cluster_;
};

TEST_F(SharedPort, AUserOnRootsPortIsNotRoot) {
    NsCluster& c = *cluster_;
    const std::string host = c.node(0).addr;
    const pid_t pid = c.node(0).pid;
    struct Request {
        const char* what;
        int code;
        std::vector<char> body;
    };
    const Request requests[] = {
        {"lock", ROQ_LOCK_HOST, testutil::rootLockBody(1)},
        {"log move", ROQ_DEBUGREQ, logMoveBody("usernamed")},
        {"shutdown", ROQ_SHUTDOWN, testutil::authThen([](XDR*, ZEBHeader*) { return 1; })},
    };
    for (const Sharing& s : kSharings) {
        for (const Request& r : requests) {
            SCOPED_TRACE(std::string(r.what) + ", " + s.what);
            const std::string got =
                onMaster([&] { return sendFromSharedPort(s, host, c.port(), r.code, r.body); });
            ASSERT_EQ(got.rfind(" mark"), got.size() - 5) << got;
            // Silence, or a refusal; never a success.
            for (size_t at = got.find(' '); at + 1 < got.size() - 5; at = got.find(' ', at + 1)) {
                const int code = std::stoi(got.substr(at + 1));
                EXPECT_EQ(code, ROQE_PERM_DENIED) << got;
            }
            EXPECT_TRUE(c.alive(0));
            EXPECT_EQ(c.node(0).pid, pid);
            for (const std::string& f : logFiles())
                EXPECT_EQ(f.find("usernamed"), std::string::npos) << f;
        }
    }
    // No lock took: unlocking finds nothing to lift; and root's own lock,
    // from a reserved port, still does.
    EXPECT_EQ(rootCode(ROQ_LOCK_HOST, testutil::rootLockBody(0)), ROQE_NOT_LOCKED);
    EXPECT_EQ(rootCode(ROQ_LOCK_HOST, testutil::rootLockBody(1)), ROQE_NO_ERR);
    EXPECT_EQ(rootCode(ROQ_LOCK_HOST, testutil::rootLockBody(0)), ROQE_NO_ERR);
    EXPECT_EQ(c.masterSeenBy(0), "rqnode1");
}

// A user's refused requests spend the user's allowance alone: root of the
// same host, from the same address, keeps its own.
TEST_F(SharedPort, AUsersFloodOfRefusalsLeavesRootsAllowance) {
    NsCluster& c = *cluster_;
    const std::string host = c.node(0).addr;
    const int port = c.port();
    const std::string got = onMaster([&]() -> std::string {
        testutil::UserFlood flooder([&](const std::function<void()>& underWay) {
            // Refused lock requests from a few sockets of the host's
            // address, about a thousand a second.
            std::vector<std::unique_ptr<testutil::UdpClient>> socks;
            for (int i = 0; i < 4; i++)
                socks.push_back(std::make_unique<testutil::UdpClient>(host.c_str()));
            const std::vector<char> lock =
                testutil::UdpClient::request(ROQ_LOCK_HOST, 34, testutil::rootLockBody(1));
            // The first hundred spend more than an allowance that the
            // address shares would hold.
            for (long n = 0;; n++) {
                if (n == 100)
                    underWay();
                socks[static_cast<size_t>(n) % socks.size()]->sendRaw(lock, host.c_str(),
                                                                      static_cast<uint16_t>(port));
                usleep(1000);
            }
        });
        const bool flooding = flooder.underWay();
        std::string out;
        if (!flooding)
            out = "the user did not flood";
        // Twenty rounds: forty requests, within root's own burst.
        for (int i = 0; flooding && i < 20; i++) {
            const int locked = rootAsks(host, port, ROQ_LOCK_HOST, testutil::rootLockBody(1));
            const int unlocked = rootAsks(host, port, ROQ_LOCK_HOST, testutil::rootLockBody(0));
            if (locked != ROQE_NO_ERR || unlocked != ROQE_NO_ERR)
                out += "round " + std::to_string(i) + ": " + std::to_string(locked) + " " +
                       std::to_string(unlocked) + "; ";
        }
        return out.empty() ? "ok" : out;
    });
    EXPECT_EQ(got, "ok");
    EXPECT_TRUE(c.alive(0));
}

// The lock request's reply code over a fresh connection from a reserved
// port of addr, the first free one from `from` down (a port whose last
// connection to the daemon waits out TIME_WAIT cannot connect there
// again); -1 when none comes within 10 s.
int tcpLock(const std::string& addr, int port, int operation, uint16_t from) {
    int fd = -1;
    for (uint16_t p = from; fd < 0 && p >= 600; p--)
        fd = testutil::socketOwnedBy(0, SOCK_STREAM, testutil::socketEnd(AF_INET, addr, p), true);
    const sockaddr_storage to = testutil::socketEnd(AF_INET, addr, static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0)
        return -1;
    const std::vector<char> msg =
        testutil::UdpClient::request(ROQ_LOCK_HOST, 34, testutil::rootLockBody(operation));
    (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    std::vector<char> in;
    int code = -1;
    for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed() && code < 0;) {
        pollfd p = {fd, POLLIN, 0};
        char b[4096];
        ssize_t n = 0;
        if (poll(&p, 1, 100) != 1 || (n = recv(fd, b, sizeof b, 0)) <= 0)
            continue;
        in.insert(in.end(), b, b + n);
        ZEBHeader h;
        if (replyHeader(in.data(), static_cast<ssize_t>(in.size()), &h))
            code = h.opCode;
    }
    close(fd);
    return code;
}

// In TCP mode, where control requests come over connections too.
TEST(LowPorts, WhereUsersMayBindThemNoLocalReservedPortProvesRoot) {
    NsCluster c(1, testutil::kShortParams, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    c.setNodeSetup("echo 0 >/proc/sys/net/ipv4/ip_unprivileged_port_start");
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string said =
        "checkLocalReservedPorts: net.ipv4.ip_unprivileged_port_start is 0: any user of this host "
        "may bind a port below 1024, so no reserved port of this host proves root";
    bool atErr = false;
    for (const std::string& line : c.errorLines(0))
        atErr = atErr || line.find(said) != std::string::npos;
    EXPECT_TRUE(atErr) << c.log(0);
    const std::string host = c.node(0).addr;
    const int port = c.port();
    // Root's lock: refused as a datagram from a reserved port, taken over
    // a connection.
    const std::string got = NsCluster::inNetnsText(c.node(0).ns, [&] {
        return std::to_string(rootAsks(host, port, ROQ_LOCK_HOST, testutil::rootLockBody(1))) +
               " " + std::to_string(tcpLock(host, port, 1, 1023));
    });
    EXPECT_EQ(got, std::to_string(ROQE_PERM_DENIED) + " " + std::to_string(ROQE_NO_ERR));
}

}  // namespace
}  // namespace sharedporttest
