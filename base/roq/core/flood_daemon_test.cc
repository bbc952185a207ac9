// What one sender's flood leaves to the others, against real daemons in
// network namespaces of their own:
//   - an ordinary user of a cluster host holds every connection its
//     address may hold: that host's daemon and root still connect, from
//     their reserved ports, and are answered;
//   - an ordinary user of the master's host connects from twelve loopback
//     addresses, more than the client table holds: it is one sender, and
//     another host's root and a restarted host's daemon are served;
//   - one sender holds as many connections as its share of the client
//     table takes (an outsider from reserved ports, a user of a cluster
//     host, a user of the master's host): another sender of the same
//     share is answered, and the holder keeps no more than its part;
//   - an outsider from three addresses holds the outsiders' share with
//     half-sent headers: another outside address is answered;
//   - a stream of registrations from forged addresses of one /16, more
//     than the registered-hosts table holds: another client is answered
//     throughout, each address block keeps its bound, a new client of
//     another block is still registered, and the file and the log stay
//     bounded; registrations forged over two /16s leave a new client of
//     another registered;
//   - an ordinary user of the master's host floods pings from two sockets
//     as fast as it can: root's pings, every 20 ms, are all answered;
//   - an outsider floods the master at full rate for a minute with pings
//     forged as a cluster host from a reserved port other than its
//     daemon's: the host stays available and root's pings from it are all
//     answered;
//   - an outsider floods the master as the reserved port a host's daemon
//     sends from: the daemon, probed over TCP, answers with its load over
//     a connection of its own, and the host stays available;
//   - a host's daemon stops, and an ordinary user there listens on the
//     daemons' port and floods from the host's address (with a flood
//     forged as the host's reserved port besides, or without): the master
//     lists the host unavailable all the same;
//   - an outsider floods the master from 800 forged sources (a host's
//     reserved ports, or outside addresses): another host's pings and
//     root's load queries are all answered.
// Each prints its worst answer (within 100 ms on a quiet machine); the
// senders bench measures it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/testsupport/lockbody.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "base/roq/core/testsupport/userflood.h"
#include "msg/header.h"
#include "msg/rec_conf.h"
#include "msg/reghosts.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/netns.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"
#include "tests/support/userchild.h"

namespace floodtest {
namespace {

using testutil::NsCluster;

constexpr uid_t kNobody = 65534;

// A TCP connection from addr (a reserved port when reserved) to the
// daemon; -1 when it cannot be made.
int connectFrom(const std::string& addr, bool reserved, const std::string& to, int port) {
    // A reserved port not used by the last connections: one that waits
    // out TIME_WAIT towards the same peer cannot connect there again.
    static int next = 1023;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < (reserved ? 512 : 1); tries++) {
        const int p = reserved ? next : 0;
        if (reserved && --next < 512)
            next = 1023;
        fd = testutil::socketOwnedBy(
            0, SOCK_STREAM, testutil::socketEnd(AF_INET, addr, static_cast<uint16_t>(p)), reserved);
    }
    if (fd < 0)
        return -1;
    const sockaddr_storage dest = testutil::socketEnd(AF_INET, to, static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&dest), sizeof(sockaddr_in)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reply code to one request over a fresh connection from a reserved
// port of addr (from an ordinary one unless reserved); -1 when the
// connection is closed or nothing comes within 10 s.
int tcpAsk(const std::string& addr, const std::string& to, int port, int code,
           const std::vector<char>& body, bool reserved = true) {
    const int fd = connectFrom(addr, reserved, to, port);
    if (fd < 0)
        return -1;
    const std::vector<char> msg = testutil::UdpClient::request(code, 34, body);
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        close(fd);
        return -1;
    }
    std::vector<char> in;
    int result = -1;
    for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed() && result < 0;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char b[4096];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            break;
        in.insert(in.end(), b, b + n);
        XDR x;
        xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
        ZEBHeader h;
        initZEBHeader_(&h);
        if (xdr_ZEBHeader(&x, &h))
            result = h.opCode;
        xdr_destroy(&x);
    }
    close(fd);
    return result;
}

// A process of uid in a namespace that holds n idle connections from each
// address of froms (reserved ports or ordinary ones) to the daemon, and
// then finds what the daemon does with one more.  The daemon never writes
// on an idle connection: one that becomes readable was closed by it.
// Lives until ended.
class ConnectionHolder {
  public:
    ConnectionHolder(const std::string& ns, uid_t uid, bool reserved, const std::string& from,
                     const std::string& to, int port, int n)
        : ConnectionHolder(ns, uid, reserved, std::vector<std::string>{from}, to, port, n) {}
    ConnectionHolder(const std::string& ns, uid_t uid, bool reserved,
                     const std::vector<std::string>& froms, const std::string& to, int port, int n)
        : user_(
              uid,
              [&](int sock) {
                  std::vector<pollfd> held;
                  for (size_t k = 0; k < froms.size(); k++)
                      for (int i = 0; i < n + (k + 1 == froms.size() ? 1 : 0); i++) {
                          const int fd = connectFrom(froms[k], reserved, to, port);
                          if (fd < 0)
                              return 3;
                          held.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
                      }
                  // The daemon takes the connections in order: whatever it
                  // does with the last shows once it has taken them all.
                  char verdict = 'n';
                  if (poll(held.data(), held.size(), 10000) > 0)
                      verdict = held.back().revents != 0 ? 'f' : 'o';
                  char b;
                  if (!testutil::tell(sock, verdict))
                      return 0;
                  while (testutil::hear(sock, &b)) {
                      int open = 0;
                      for (pollfd& p : held)
                          open += poll(&p, 1, 0) == 0 ? 1 : 0;
                      testutil::tell(sock, static_cast<char>(std::min(open, 255)));
                  }
                  return 0;
              },
              ns) {}
    // 'f' when the daemon closed the connection past the n held, 'o' when
    // it closed one held before it instead, 'n' when neither within 10 s;
    // 0 when the holder failed.
    char verdict() {
        char v = 0;
        return user_.hear(&v, 30000) ? v : 0;
    }
    // How many of the holder's connections are open now (255 for that
    // many or more); -1 when it failed.
    int stillOpen() {
        char v = 0;
        return user_.tell(1) && user_.hear(&v, 30000) ? static_cast<unsigned char>(v) : -1;
    }

  private:
    testutil::UserChild user_;
};

size_t loadUpdatesFrom(NsCluster& c, const std::string& name) {
    return testutil::countOf(c.log(0), "Received load update from host <" + name + ">");
}

// rqnode2 as the master's load answer lists it: 1 available, 0
// unavailable, -1 not listed (or no answer).
int rqnode2Status(NsCluster& c) {
    const testutil::ClientLoad load = testutil::clientLoad(c, 0, "", 2);
    const testutil::ClientLoadRow* r = load.err == 0 ? load.row("rqnode2") : nullptr;
    return r == nullptr ? -1 : (r->status & HOST_STAT_UNAVAIL) ? 0 : 1;
}

// Until both name rqnode1 master and the master lists rqnode2 available.
void awaitRqnode2Available(NsCluster& c) {
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1}, "rqnode1") && rqnode2Status(c) == 1;
                                   }),
              0)
        << c.logs();
}

// In TCP mode: an ordinary user of rqnode2 holds all the connections that
// its address's ordinary share allows; rqnode2's daemon, started then,
// still reports its load over its own connections, and root there locks
// and unlocks the master, from reserved ports.
TEST(TcpShare, AHostsUsersLeaveItsDaemonAndRootTheirShare) {
    NsCluster c(2, testutil::kShortParams, 1, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr, other = c.node(1).addr;
    ConnectionHolder user(c.node(1).ns, kNobody, false, other, master, c.port(), TCP_PEER_SHARE);
    ASSERT_EQ(user.verdict(), 'o')
        << "the user's connections fill its address's share: one more takes an idle one's place";

    ASSERT_TRUE(c.start(1));
    EXPECT_GE(NsCluster::waitUntil(30000, [&] { return loadUpdatesFrom(c, "rqnode2") >= 2; }), 0)
        << c.log(0);
    EXPECT_EQ(c.masterSeenBy(1), "rqnode1");
    // Root's lock and unlock, each over a connection of its own: served,
    // whatever the lock state they find.
    const std::string answers = NsCluster::inNetnsText(c.node(1).ns, [&] {
        std::string out;
        for (int op : {1, 0, 1, 0}) {
            const int code =
                tcpAsk(other, master, c.port(), ROQ_LOCK_HOST, testutil::rootLockBody(op));
            if (code != ROQE_NO_ERR && code != ROQE_LOCKED && code != ROQE_NOT_LOCKED)
                out += "operation " + std::to_string(op) + ": " + std::to_string(code) + "; ";
        }
        return out.empty() ? "served" : out;
    });
    EXPECT_EQ(answers, "served");
    EXPECT_TRUE(c.alive(0));
}

// In TCP mode, for each kind of share of the client table: one sender
// holds idle connections from one address, as many as the share takes,
// and one more; another sender of the same share then asks over a
// connection of its own and is answered (the holder's longest idle
// connection gives way), and the holder keeps no more than its part.
TEST(TcpShare, OneHolderLeavesTheOthersOfItsShareServed) {
    NsCluster c(2, testutil::kShortParams, 1, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr, other = c.node(1).addr;
    // A second address outside the cluster, beside the hub's.
    const std::string visitor = c.hubAddr().substr(0, c.hubAddr().rfind('.')) + ".253";
    ASSERT_TRUE(testutil::runCommand("ip -n " + c.hub() + " addr add " + visitor + "/24 dev rqbr"));
    struct Case {
        const char* what;
        std::string ns;  // the holder's and the asker's
        uid_t holder;
        bool reserved;  // the holder's and the asker's source ports
        std::string from, asker;
        int holds, part, code;
    };
    const Case cases[] = {
        {"an outsider from reserved ports", c.hub(), 0, true, c.hubAddr(), visitor,
         TCP_OUTSIDER_SHARE, TCP_OUTSIDER_PART, ROQ_GET_CLUSNAME},
        {"a user of a cluster host", c.node(1).ns, kNobody, false, other, other, TCP_PEER_SHARE,
         TCP_PEER_SHARE, ROQ_PING},
        {"a user of the master's host", c.node(0).ns, kNobody, false, master, master,
         TCP_PEER_SHARE, TCP_PEER_SHARE, ROQ_PING},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ConnectionHolder holder(k.ns, k.holder, k.reserved, k.from, master, c.port(), k.holds);
        EXPECT_EQ(holder.verdict(), 'o') << "one more takes the place of an idle one";
        const std::string got = NsCluster::inNetnsText(k.ns, [&] {
            return std::to_string(tcpAsk(k.asker, master, c.port(), k.code, {}, k.reserved));
        });
        EXPECT_EQ(got, std::to_string(ROQE_NO_ERR)) << "the other sender's answer";
        // A connection the daemon has not taken yet (its handshake
        // retried past a full listen queue) looks open until it is taken.
        int open = -1;
        NsCluster::waitUntil(10000, [&] {
            open = holder.stillOpen();
            return open >= 0 && open <= k.part;
        });
        EXPECT_GE(open, 0);
        EXPECT_LE(open, k.part) << "the holder's connections still open";
    }
    EXPECT_TRUE(c.alive(0));
}

// In TCP mode: an ordinary user of the master's host connects from twelve
// of its loopback addresses, as many connections from each as another
// host's address may hold, more than the client table has channels.  All
// of this host's addresses are one sender: the user keeps no more than
// one share, root of rqnode2 is served over connections from reserved
// ports, and rqnode3's daemon, restarted meanwhile, fetches what it needs
// from the master over TCP and is listed available.
TEST(TcpShare, ThisHostsUsersOnEveryLoopbackAddressAreOneSender) {
    NsCluster c(3, testutil::kShortParams, 1, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    const auto listedOk = [&](const std::string& name) {
        const testutil::ClientLoad load = testutil::clientLoad(c, 1, "", 3);
        const testutil::ClientLoadRow* r = load.err == 0 ? load.row(name) : nullptr;
        return r != nullptr && (r->status & HOST_STAT_UNAVAIL) == 0;
    };
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1, 2}, "rqnode1") && listedOk("rqnode3");
                                   }),
              0)
        << c.logs();
    const std::string master = c.node(0).addr, other = c.node(1).addr;
    std::vector<std::string> loopback;
    for (int k = 1; k <= 12; k++)
        loopback.push_back("127.0.0." + std::to_string(k));
    static_assert(12 * TCP_PEER_SHARE > CLIENT_MAP_SIZE, "the user asks for more than the table");
    ConnectionHolder user(c.node(0).ns, kNobody, false, loopback, "127.0.0.1", c.port(),
                          TCP_PEER_SHARE);
    ASSERT_EQ(user.verdict(), 'o') << "one more from this host takes an idle one's place";

    // rqnode3 restarts while the user holds its connections.
    const size_t loadsBefore = loadUpdatesFrom(c, "rqnode3");
    c.stop(2);
    ASSERT_TRUE(c.startServing(2));
    const std::string answers = NsCluster::inNetnsText(c.node(1).ns, [&] {
        std::string out;
        for (int op : {1, 0, 1, 0}) {
            const int code =
                tcpAsk(other, master, c.port(), ROQ_LOCK_HOST, testutil::rootLockBody(op));
            if (code != ROQE_NO_ERR && code != ROQE_LOCKED && code != ROQE_NOT_LOCKED)
                out += "operation " + std::to_string(op) + ": " + std::to_string(code) + "; ";
        }
        return out.empty() ? "served" : out;
    });
    EXPECT_EQ(answers, "served") << "root of rqnode2, from reserved ports";
    EXPECT_GE(NsCluster::waitUntil(30000,
                                   [&] {
                                       return loadUpdatesFrom(c, "rqnode3") >= loadsBefore + 2 &&
                                              listedOk("rqnode3");
                                   }),
              0)
        << c.log(2);
    EXPECT_EQ(testutil::countOf(c.log(2), "callMasterTcp error"), 0u) << c.log(2);
    int open = -1;
    NsCluster::waitUntil(10000, [&] {
        open = user.stillOpen();
        return open >= 0 && open <= TCP_PEER_SHARE;
    });
    EXPECT_GE(open, 0);
    EXPECT_LE(open, TCP_PEER_SHARE) << "the user's connections still open, from all addresses";
    EXPECT_TRUE(c.alive(0));
}

// A process in the hub's namespace that holds connections from reserved
// ports of several addresses (n from each), each with half a header sent,
// and connects again at once, sending half a header again, whenever the
// daemon closes one: a peer that keeps its places in the outsiders' share
// with a few bytes each.  Tells 'h' once it holds them all; ends when the
// test closes its end, telling how many times it connected again.
class HalfSender {
  public:
    HalfSender(const std::string& ns, const std::vector<std::pair<std::string, int>>& holds,
               const std::string& to, int port)
        : user_(
              0,
              [&](int sock) {
                  const std::vector<char> msg =
                      testutil::UdpClient::request(ROQ_GET_CLUSNAME, 34, {});
                  const size_t half = msg.size() / 2;
                  std::vector<pollfd> held;
                  std::vector<std::string> from;
                  const auto open = [&](const std::string& addr) {
                      const int fd = connectFrom(addr, true, to, port);
                      if (fd >= 0 &&
                          send(fd, msg.data(), half, MSG_NOSIGNAL) != static_cast<ssize_t>(half)) {
                          close(fd);
                          return -1;
                      }
                      return fd;
                  };
                  for (const auto& [addr, n] : holds)
                      for (int i = 0; i < n; i++) {
                          const int fd = open(addr);
                          if (fd < 0)
                              return 3;
                          held.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
                          from.push_back(addr);
                      }
                  if (!testutil::tell(sock, 'h'))
                      return 0;
                  long again = 0;
                  for (;;) {
                      pollfd test = {sock, POLLIN, 0};
                      if (poll(&test, 1, 0) != 0)
                          break;
                      if (poll(held.data(), held.size(), 10) <= 0)
                          continue;
                      for (size_t i = 0; i < held.size(); i++) {
                          if (held[i].revents == 0)
                              continue;
                          close(held[i].fd);
                          held[i].fd = open(from[i]);
                          held[i].revents = 0;
                          again++;
                          if (held[i].fd < 0)
                              return 4;
                      }
                  }
                  const std::string n = std::to_string(again);
                  for (char ch : n + ".")
                      testutil::tell(sock, ch);
                  return 0;
              },
              ns) {}
    // True once it holds every connection.
    bool holding() {
        char v = 0;
        return user_.hear(&v, 30000) && v == 'h';
    }
    // Ends it; the times it connected again, or -1 when it failed.
    long stop() {
        user_.tell('s');
        std::string n;
        for (char v = 0; user_.hear(&v, 30000) && v != '.';)
            n += v;
        const int status = user_.wait();
        return status == 0 && !n.empty() ? std::stol(n) : -1;
    }

  private:
    testutil::UserChild user_;
};

// An outsider from three addresses holds the outsiders' share (two parts
// and one more connection), each connection with half a header sent, and
// connects again at once whenever one is closed.  Another outside address
// asks, one connection at a time, and is answered every time: a
// connection whose header has not come whole makes room first.
TEST(TcpShare, HalfSentMessagesLeaveAnotherOutsiderServed) {
    NsCluster c(1, testutil::kShortParams, "NQX_CALL_ROQ_WITH_TCP=y\n");
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr;
    const std::string net = c.hubAddr().substr(0, c.hubAddr().rfind('.') + 1);
    for (const char* last : {"251", "252", "253"})
        ASSERT_TRUE(
            testutil::runCommand("ip -n " + c.hub() + " addr add " + net + last + "/24 dev rqbr"));
    const std::string visitor = net + "253";
    HalfSender holder(c.hub(),
                      {{c.hubAddr(), TCP_OUTSIDER_PART},
                       {net + "252", TCP_OUTSIDER_PART},
                       {net + "251", TCP_OUTSIDER_SHARE - 2 * TCP_OUTSIDER_PART}},
                      master, c.port());
    ASSERT_TRUE(holder.holding());
    const std::string got = NsCluster::inNetnsText(c.hub(), [&] {
        std::string codes;
        for (int i = 0; i < 10; i++)
            codes += std::to_string(tcpAsk(visitor, master, c.port(), ROQ_GET_CLUSNAME, {})) + " ";
        return codes;
    });
    std::string expected;
    for (int i = 0; i < 10; i++)
        expected += std::to_string(ROQE_NO_ERR) + " ";
    EXPECT_EQ(got, expected) << "the other outsider's answers";
    EXPECT_GT(holder.stop(), 0) << "the holder connected again as its places were taken";
    EXPECT_TRUE(c.alive(0));
}

// A registration of name: its request bytes.
std::vector<char> registration(const std::string& name, uint16_t ref) {
    std::vector<char> body(name.size() + 16);
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
    char* text = const_cast<char*>(name.c_str());
    xdr_string(&x, &text, 1024);
    body.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return testutil::UdpClient::request(ROQ_REG_HOST, 34, body, ref);
}

// A socket bound to the wildcard address that sends each datagram from the
// source address asked for (IP_PKTINFO); the namespace routes the forged
// range to itself, so the answers come back to it.
struct ForgingSocket {
    ForgingSocket() : fd(testutil::forgingSocket()) {}
    ~ForgingSocket() {
        if (fd >= 0)
            close(fd);
    }
    bool sendFrom(const std::string& source, const std::string& to, int port,
                  const std::vector<char>& msg) const {
        sockaddr_in dest = {};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, to.c_str(), &dest.sin_addr);
        in_addr from = {};
        inet_pton(AF_INET, source.c_str(), &from);
        return testutil::sendFromSource(fd, from, dest, msg.data(), msg.size()) ==
               static_cast<ssize_t>(msg.size());
    }
    // Sends msg (whose reference is ref) and waits at most 10 s for its
    // answer, sending it again every resendMs (0: never): its reply code
    // as text, "none" when none came.
    std::string ask(const std::string& source, const std::string& to, int port,
                    const std::vector<char>& msg, uint16_t ref, int resendMs = 0) const {
        for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed();) {
            sendFrom(source, to, port, msg);
            for (testutil::Deadline wait(
                     std::chrono::milliseconds(resendMs > 0 ? resendMs : 10000));
                 !wait.passed() && !d.passed();) {
                const std::vector<int> codes = drain(ref);
                if (!codes.empty())
                    return std::to_string(codes[0]);
                usleep(1000);
            }
        }
        return "none";
    }
    // Reads what came; the reply codes of those whose reference is ref.
    std::vector<int> drain(uint16_t ref) const {
        std::vector<int> codes;
        char b[4096];
        for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) {
            XDR x;
            xdrmem_create(&x, b, static_cast<u_int>(n), XDR_DECODE);
            ZEBHeader h;
            initZEBHeader_(&h);
            if (xdr_ZEBHeader(&x, &h) && h.refCode == ref)
                codes.push_back(h.opCode);
            xdr_destroy(&x);
        }
        return codes;
    }
    int fd = -1;
};

std::string forged(int i) {
    return "10.99." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// The parameters of a master that keeps registered floating hosts in share.
std::string registrationParams(const testutil::TempDir& share) {
    return "NQX_REG_FLOAT_HOSTS=y\nNQB_SHAREDIR=" + share.path() + "\n";
}

// Starts the one host of c as its master, and routes the forged range (a
// prefix) from it towards the hub, where the range is local: the answers
// to forged registrations come back to the forger.
void startRegistrationMaster(NsCluster& c, const std::string& forged) {
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    ASSERT_TRUE(testutil::runCommand("ip -n " + c.node(0).ns + " route add " + forged + " via " +
                                     c.hubAddr()));
    ASSERT_TRUE(
        testutil::runCommand("ip -n " + c.hub() + " route add local " + forged + " dev lo"));
}

// From the hub namespace, registrations of names "fl<i>" from forged
// addresses of 10.99.0.0/16, paced to about 10,000 a second, while a
// client of the hub asks the master for its master information every
// 20 ms.  Every probe must be answered.
TEST(RegistrationStream, AnotherClientIsAnsweredAndTheTableStaysBounded) {
    testutil::TempDir share;
    NsCluster c(1, testutil::kShortParams, registrationParams(share));
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startRegistrationMaster(c, "10.99.0.0/16"));
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const int count = static_cast<int>(REGHOSTS_MAX) + 5000;
    const std::string logAtStart = c.log(0);

    // The stream, in a process of its own in the hub's namespace.
    int done[2];
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    const pid_t streamer = fork();
    if (streamer == 0) {
        close(done[0]);
        const int nsFd = open(("/run/netns/" + c.hub()).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
            _exit(2);
        ForgingSocket s;
        if (s.fd < 0)
            _exit(3);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; i++) {
            // Paced: datagram i leaves no earlier than i / 10 ms after the start.
            while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(100 * i))
                s.drain(1);
            s.sendFrom(forged(i), master, port, registration("fl" + std::to_string(i), 1));
        }
        (void)!write(done[1], "x", 1);
        _exit(0);
    }
    close(done[1]);
    const std::string probes = NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
        testutil::UdpClient client(c.hubAddr().c_str());
        long worst = 0, asked = 0, lost = 0;
        for (bool streaming = true; streaming || asked < 20;) {
            pollfd p = {done[0], POLLIN, 0};
            if (streaming && poll(&p, 1, 0) == 1)
                streaming = false;
            const auto sent = std::chrono::steady_clock::now();
            client.send(ROQ_GET_MASTINFO1, master.c_str(), static_cast<uint16_t>(port));
            asked++;
            bool answered = false;
            for (testutil::Deadline d(std::chrono::seconds(2)); !d.passed() && !answered;) {
                if (client.reply())
                    answered = true;
                else
                    usleep(200);
            }
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - sent)
                                                  .count());
            if (!answered)
                lost++;
            else
                worst = std::max(worst, ms);
            if (ms < 20)
                usleep(static_cast<useconds_t>((20 - ms) * 1000));
        }
        return std::to_string(asked) + " asked, " + std::to_string(lost) + " lost, worst " +
               std::to_string(worst) + " ms";
    });
    waitpid(streamer, nullptr, 0);
    close(done[0]);
    // Every answer comes: a stalled master would lose the probes of the
    // stall.  How soon is the bench's to measure (bench/senders_bench.cc);
    // here it is printed, as a busy machine's scheduling alone may delay a
    // probe by more than a quiet one's worst.
    RecordProperty("probes", probes);
    std::cout << "another client's pings through the registrations: " << probes << std::endl;
    EXPECT_NE(probes.find(" 0 lost"), std::string::npos) << probes;

    // Each block holds its bound, the table is not full: a name from a
    // block of the /16 that sent nothing is registered, and the file holds
    // the blocks' bounds and it.
    const std::string last = NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
        ForgingSocket s;
        return s.ask("10.99.254.1", master, port, registration("latecomer", 2), 2);
    });
    EXPECT_EQ(last, std::to_string(ROQE_NO_ERR));
    const std::string file = share.file("reghostscache");
    const size_t blocks = (static_cast<size_t>(count) + 249) / 250;
    // One /16: its bound holds the latecomer too.
    const size_t kept = std::min<size_t>(blocks * REGHOSTS_PER_BLOCK + 1, REGHOSTS_PER_WIDE_BLOCK);
    EXPECT_GE(NsCluster::waitUntil(10000, [&] { return testutil::readLines(file).size() == kept; }),
              0)
        << testutil::readLines(file).size();
    // The log: a few lines a minute for the full blocks, not one per refusal
    // (the trace of each request that the test's debug classes ask for
    // aside).
    const std::string log = c.log(0);
    std::istringstream added(log.substr(std::min(logAtStart.size(), log.size())));
    size_t lines = 0;
    std::string shown;
    for (std::string line; std::getline(added, line);) {
        std::istringstream words(line);
        std::string word, level;
        // The level follows the "pid:tid" field.
        while (level.empty() && words >> word)
            if (std::count(word.begin(), word.end(), ':') == 1 && word.front() != ':' &&
                word.back() != ':' && word.find_first_not_of("0123456789:") == std::string::npos)
                words >> level;
        if (level.empty() || level >= "7")
            continue;
        lines++;
        if (shown.size() < 4000)
            shown += line + "\n";
    }
    EXPECT_LE(lines, 50u) << shown;
    EXPECT_TRUE(c.alive(0));
}

// A forger registers 32 names from forged addresses in each /24 of two
// /16s (10.92 and 10.93), 10,016 registrations, more than the table
// holds; then a new client registers from a /24 of another /16 the
// forger left alone, and the forger sends every name again.  The client is
// answered 1 and stays registered: each /16 holds its bound, and names
// whose senders never answered a round trip count against no bound.
TEST(RegistrationStream, ASpreadOverTwoWideBlocksLeavesANewClientRegistered) {
    testutil::TempDir share;
    NsCluster c(1, testutil::kShortParams, registrationParams(share));
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_NO_FATAL_FAILURE(startRegistrationMaster(c, "10.92.0.0/14"));
    const std::string master = c.node(0).addr;
    const int port = c.port();
    constexpr int kBlocks = 313, kPerBlock = 32;
    const std::string got = NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
        ForgingSocket s;
        if (s.fd < 0)
            return "no forging socket";
        // Every name once, paced to about 10,000 a second.
        const auto round = [&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kBlocks * kPerBlock; i++) {
                while (std::chrono::steady_clock::now() - start <
                       std::chrono::microseconds(100 * i))
                    s.drain(1);
                const int block = i / kPerBlock;
                const std::string from = "10." + std::to_string(92 + block / 256) + "." +
                                         std::to_string(block % 256) + "." +
                                         std::to_string(1 + i % kPerBlock);
                s.sendFrom(from, master, port, registration("fg" + std::to_string(i), 1));
            }
        };
        round();
        // The client asks again after a second without an answer, as the
        // library does.
        const std::string answer =
            s.ask("10.95.7.1", master, port, registration("newcomer", 2), 2, 1000);
        round();
        return answer;
    });
    EXPECT_EQ(got, std::to_string(ROQE_NO_ERR)) << "the new client's answer";
    const std::string file = share.file("reghostscache");
    size_t lines = 0;
    bool registered = false;
    EXPECT_GE(NsCluster::waitUntil(
                  10000,
                  [&] {
                      const std::vector<std::string> l = testutil::readLines(file);
                      lines = l.size();
                      registered = std::find(l.begin(), l.end(), "newcomer\t10.95.7.1") != l.end();
                      return registered && lines == 2 * REGHOSTS_PER_WIDE_BLOCK + 1;
                  }),
              0)
        << lines << " lines, the client " << (registered ? "" : "not ") << "among them";
    EXPECT_TRUE(c.alive(0));
}

// The master's host: an ordinary user sends pings from two sockets as
// fast as it can, and once the daemon has found the flood root pings
// every 20 ms for 4 s and waits for each answer (at most 1 s).  Every one
// of root's pings is answered.
TEST(PingFlood, RootIsAnsweredThroughAUsersFlood) {
    static const char kFloodMark[] = "it sends more than its turn";
    NsCluster c(1, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.start(0));
    ASSERT_GE(NsCluster::waitUntil(30000, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const std::string logAtStart = c.log(0);
    const std::string got = NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
        testutil::UserFlood flooder([&](const std::function<void()>& underWay) {
            testutil::UdpClient a(master.c_str()), b(master.c_str());
            const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
            underWay();
            for (;;) {
                a.sendRaw(ping, master.c_str(), static_cast<uint16_t>(port));
                b.sendRaw(ping, master.c_str(), static_cast<uint16_t>(port));
            }
        });
        if (!flooder.underWay())
            return "the user did not flood";
        // The flood under way: the daemon has found the flooder.  (In the
        // first moments of a flood, before the daemon has read any of it,
        // the kernel's queue may fill and lose anyone's datagrams.)
        const size_t marks = testutil::countOf(logAtStart, kFloodMark);
        if (NsCluster::waitUntil(
                10000, [&] { return testutil::countOf(c.log(0), kFloodMark) > marks; }) < 0)
            return "the daemon never found the flood";
        testutil::UdpClient root(master.c_str());
        const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
        long asked = 0, lost = 0, worstUs = 0;
        std::vector<long> late;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < end) {
            const auto sent = std::chrono::steady_clock::now();
            root.sendRaw(ping, master.c_str(), static_cast<uint16_t>(port));
            asked++;
            bool answered = false;
            while (!answered && std::chrono::steady_clock::now() - sent < std::chrono::seconds(1)) {
                if (root.reply())
                    answered = true;
                else
                    usleep(100);
            }
            const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::steady_clock::now() - sent)
                                                  .count());
            if (!answered)
                lost++;
            else
                worstUs = std::max(worstUs, us);
            if (us < 20000)
                usleep(static_cast<useconds_t>(20000 - us));
        }
        return std::to_string(asked) + " asked, " + std::to_string(lost) + " lost, worst " +
               std::to_string(worstUs / 1000) + " ms";
    });
    RecordProperty("root_pings", got);
    std::cout << "root's pings through the flood: " << got << std::endl;
    // Every one answered within its second; how soon is printed (on a
    // quiet machine, within 100 ms), not judged, as a busy machine's
    // scheduling alone may take longer.
    EXPECT_NE(got.find(" 0 lost"), std::string::npos) << got;
    EXPECT_TRUE(c.alive(0));
}

// A process in the namespace ns that sends payload to to:port, as fast
// as one raw socket sends, in datagrams built whole with the forged source
// address and port (or each of the sources in turn), until it is ended.
class ForgedFlood {
  public:
    ForgedFlood(const std::string& ns, const std::string& source, int sourcePort,
                const std::string& to, int port, const std::vector<char>& payload)
        : ForgedFlood(ns, {{source, sourcePort}}, to, port, payload) {}
    ForgedFlood(const std::string& ns, const std::vector<std::pair<std::string, int>>& sources,
                const std::string& to, int port, const std::vector<char>& payload) {
        sockaddr_in dest;
        std::vector<std::vector<char>> packets;
        for (const auto& [source, sourcePort] : sources)
            packets.push_back(
                testutil::forgedUdpPacket(source, sourcePort, to, port, payload, &dest));
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
                _exit(2);
            const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
            if (fd < 0)
                _exit(3);
            (void)!write(ready[1], "x", 1);
            for (size_t i = 0;; i = (i + 1) % packets.size())
                (void)!sendto(fd, packets[i].data(), packets[i].size(), 0,
                              reinterpret_cast<sockaddr*>(&dest), sizeof dest);
        }
        close(ready[1]);
        char c;
        underWay_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~ForgedFlood() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool underWay() const { return underWay_; }
    // The forger's scheduling priority (a nice value).
    bool setNice(int nice) const {
        return pid_ > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), nice) == 0;
    }

  private:
    pid_t pid_ = -1;
    bool underWay_ = false;
};

// rqnode1 is the master, rqnode2 a server of the cluster file.  From the
// hub, an outsider sends pings forged as rqnode2 from its port 1000 (not
// the port its daemon sends from) as fast as it can, for 60 s.  The
// master finds the flood and names it as that port of rqnode2; meanwhile
// rqnode2's load keeps coming (the master never declares it unavailable)
// and root of rqnode2 pings the master from another reserved port every
// 100 ms, each ping answered within its deadline.
TEST(ForgedHostFlood, TheHostStaysAvailableAndRootIsAnswered) {
    constexpr int kForgedPort = 1000;
    NsCluster c(2, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    const auto available = [&] { return rqnode2Status(c) == 1; };
    ASSERT_NO_FATAL_FAILURE(awaitRqnode2Available(c));
    const std::string master = c.node(0).addr;
    const std::string host = c.node(1).addr;
    const int port = c.port();
    const std::string logAtStart = c.log(0);

    ForgedFlood flood(c.hub(), host, kForgedPort, master, port,
                      testutil::UdpClient::request(ROQ_PING, 34, {}));
    ASSERT_TRUE(flood.underWay());
    // The daemon has found the flood.  (Before it has read any of it, the
    // kernel's queue may fill and lose anyone's datagrams.)
    const std::string mark = "dropped datagrams from " + host;
    ASSERT_GE(NsCluster::waitUntil(10000,
                                   [&] {
                                       return testutil::countOf(c.log(0), mark) >
                                              testutil::countOf(logAtStart, mark);
                                   }),
              0)
        << c.log(0).substr(logAtStart.size());

    long asked = 0, lost = 0, unavailable = 0, looks = 0, worstMs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto nextLook = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() < end;) {
        // Timed in the child: its own start is no part of the answer's wait.
        std::istringstream answer(NsCluster::inNetnsText(c.node(1).ns, [&] {
            const auto sent = std::chrono::steady_clock::now();
            const std::string code = testutil::sendFrom(host, testutil::RESERVED_PORT, false, false,
                                                        master, port, ROQ_PING, {}, 2000);
            return code + " " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - sent)
                                      .count());
        }));
        asked++;
        std::string code;
        long ms = 0;
        if (!(answer >> code >> ms) || code != std::to_string(ROQE_NO_ERR))
            lost++;
        else
            worstMs = std::max(worstMs, ms);
        if (std::chrono::steady_clock::now() >= nextLook) {
            looks++;
            if (!available())
                unavailable++;
            nextLook = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        }
        usleep(100000);
    }
    // How soon each came is printed, not judged: a busy machine's
    // scheduling alone may take long.
    const std::string got = std::to_string(asked) + " asked, " + std::to_string(lost) +
                            " lost, worst " + std::to_string(worstMs) + " ms";
    RecordProperty("root_pings", got);
    std::cout << "root's pings from the host through the forged flood: " << got << std::endl;
    EXPECT_EQ(lost, 0) << got;
    EXPECT_EQ(unavailable, 0) << looks << " looks at rqnode2's load";
    const std::string added = c.log(0).substr(std::min(logAtStart.size(), c.log(0).size()));
    EXPECT_NE(added.find("dropped datagrams from " + host + " port " + std::to_string(kForgedPort) +
                         ", a reserved port of host rqnode2"),
              std::string::npos)
        << added.substr(0, 4000);
    EXPECT_TRUE(c.alive(0));
    EXPECT_TRUE(c.alive(1));
}

// An ordinary user of a host whose daemon is about to stop: tells 'w'
// once it runs, and at the test's byte binds the daemons' port as soon as
// it is free, listens there (taking every connection made to it) and
// sends pings to the master from its own address as fast as it can.
// Tells 'r' once both are under way, goes on until the test's next byte,
// then tells how many connections it took (255 for that many or more).
int listenAndFlood(int sock, const std::string& from, const std::string& to, int port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    char b = 0;
    if (!testutil::tell(sock, 'w') || !testutil::hear(sock, &b))
        return 0;
    // The daemon lets its port go as it ends.
    for (testutil::Deadline d(std::chrono::seconds(60));
         bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0;) {
        if (d.passed())
            return 3;
        usleep(1000);
    }
    if (listen(listener, 64) != 0)
        return 3;
    const int dgram =
        testutil::socketOwnedBy(0, SOCK_DGRAM, testutil::socketEnd(AF_INET, from, 0), false);
    if (dgram < 0)
        return 4;
    const sockaddr_storage dest = testutil::socketEnd(AF_INET, to, static_cast<uint16_t>(port));
    const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
    std::vector<int> taken;
    for (long n = 0;; n++) {
        (void)sendto(dgram, ping.data(), ping.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&dest), sizeof(sockaddr_in));
        if (n % 64 != 0)
            continue;
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            taken.push_back(fd);
        if (n == 0 && !testutil::tell(sock, 'r'))
            return 0;
        pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, 0) != 0)
            break;
    }
    testutil::tell(sock, static_cast<char>(std::min<size_t>(taken.size(), 255)));
    return 0;
}

// rqnode1 is the master, rqnode2 a server of the cluster file.  rqnode2's
// daemon stops; an ordinary user there listens on the daemons' port and
// sends pings from rqnode2's address as fast as it can.  The master lists
// rqnode2 unavailable as it does a silent host: the user's ports are not
// its daemon's, and a connection to the daemons' port proves nothing.
// Rows: the user alone; and an outsider flooding forged as rqnode2's
// reserved port 1000 besides (found by the master before the daemon
// stops), whose flood, once the master's filter keeps it out, has the
// master probe rqnode2 over TCP, where the user's listener takes the
// connection (the count is printed: a busy machine may read the flood
// slowly enough never to filter it).
TEST(ForgedHostFlood, AStoppedHostsUserOnItsPortLeavesItUnavailable) {
    constexpr int kForgedPort = 1000;
    NsCluster c(2, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    const auto status = [&] { return rqnode2Status(c); };
    const std::string master = c.node(0).addr, host = c.node(1).addr;
    struct Case {
        const char* what;
        bool forged;
    };
    const Case cases[] = {
        {"the user alone", false},
        {"and a flood forged as the host's reserved port", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(c.startServing(1));
        ASSERT_NO_FATAL_FAILURE(awaitRqnode2Available(c));
        std::unique_ptr<ForgedFlood> flood;
        if (k.forged) {
            const std::string logAtStart = c.log(0);
            flood = std::make_unique<ForgedFlood>(c.hub(), host, kForgedPort, master, c.port(),
                                                  testutil::UdpClient::request(ROQ_PING, 34, {}));
            ASSERT_TRUE(flood->underWay());
            const std::string mark =
                "dropped datagrams from " + host + " port " + std::to_string(kForgedPort);
            ASSERT_GE(NsCluster::waitUntil(10000,
                                           [&] {
                                               return testutil::countOf(c.log(0), mark) >
                                                      testutil::countOf(logAtStart, mark);
                                           }),
                      0)
                << c.log(0).substr(logAtStart.size());
        }
        // The user is there before the daemon stops, and takes its port
        // as it goes, before the master can find the host silent.
        testutil::UserChild user(
            kNobody, [&](int sock) { return listenAndFlood(sock, host, master, c.port()); },
            c.node(1).ns);
        char b = 0;
        ASSERT_TRUE(user.hear(&b, 10000));
        ASSERT_EQ(b, 'w');
        ASSERT_TRUE(user.tell(1));
        c.stop(1);
        ASSERT_TRUE(user.hear(&b, 10000));
        ASSERT_EQ(b, 'r');
        // A silent host is unavailable after H + R passes; room for a
        // loaded machine.
        EXPECT_GE(NsCluster::waitUntil(30000, [&] { return status() == 0; }), 0)
            << "rqnode2 is still listed available";
        EXPECT_TRUE(user.tell(1));
        EXPECT_TRUE(user.hear(&b, 10000));
        std::cout << k.what << ": the user's listener took " << static_cast<int>(b)
                  << " connections" << std::endl;
        EXPECT_EQ(user.wait(), 0);
    }
    EXPECT_TRUE(c.alive(0));
}

// The reserved port (512-1023) of a UDP socket in the namespace, from the
// kernel's table; 0 when there is none.
int reservedUdpPort(const std::string& ns) {
    const std::string text = NsCluster::inNetnsText(ns, [] {
        std::istringstream in(testutil::readFile("/proc/net/udp"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local;
            words >> slot >> local;
            const size_t colon = local.rfind(':');
            const long port =
                colon == std::string::npos ? 0 : strtol(local.c_str() + colon + 1, nullptr, 16);
            if (port >= 512 && port <= 1023)
                return std::to_string(port);
        }
        return std::string("0");
    });
    return text.empty() ? 0 : std::stoi(text);
}

// rqnode1 is the master, rqnode2 a server of the cluster file.  An
// outsider floods the master as the very reserved port rqnode2's daemon
// sends its load from, so that the master's filter keeps out that
// daemon's datagrams with the forger's.  The master probes rqnode2 over
// TCP; its daemon answers with its load over a connection of its own, and
// rqnode2 stays listed available throughout.
TEST(ForgedHostFlood, AFloodAsTheDaemonsOwnPortLeavesItsLoadComingOverConnections) {
    NsCluster c(2, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    const auto available = [&] { return rqnode2Status(c) == 1; };
    ASSERT_NO_FATAL_FAILURE(awaitRqnode2Available(c));
    const int daemonPort = reservedUdpPort(c.node(1).ns);
    ASSERT_NE(daemonPort, 0) << "rqnode2's daemon holds no reserved port";
    const std::string master = c.node(0).addr, host = c.node(1).addr;
    const std::string logAtStart = c.log(0);
    ForgedFlood flood(c.hub(), host, daemonPort, master, c.port(),
                      testutil::UdpClient::request(ROQ_PING, 34, {}));
    ASSERT_TRUE(flood.underWay());
    const std::string mark =
        "dropped datagrams from " + host + " port " + std::to_string(daemonPort);
    ASSERT_GE(NsCluster::waitUntil(10000,
                                   [&] {
                                       return testutil::countOf(c.log(0), mark) >
                                              testutil::countOf(logAtStart, mark);
                                   }),
              0)
        << c.log(0).substr(logAtStart.size());
    // The master asks rqnode2 over TCP once its silence passes its limits:
    // the answer comes over a connection and the host stays available.
    // The filter keeps out every datagram from that port, so each load
    // the master takes from now on answers one of its probes: the test
    // looks until three have come, however long the machine makes that.
    const size_t loadsBefore = loadUpdatesFrom(c, "rqnode2");
    long looks = 0, unavailable = 0;
    const long answered = NsCluster::waitUntil(60000, [&] {
        looks++;
        if (!available())
            unavailable++;
        usleep(400000);  // the looks at the pace of the hosts' own loads
        return loadUpdatesFrom(c, "rqnode2") >= loadsBefore + 3;
    });
    EXPECT_GE(answered, 0) << "fewer than three loads came from rqnode2\n"
                           << c.log(0).substr(logAtStart.size()) << "---- rqnode2\n"
                           << c.log(1);
    EXPECT_EQ(unavailable, 0) << looks << " looks at rqnode2's load\n"
                              << c.log(0).substr(logAtStart.size()) << "---- rqnode2\n"
                              << c.log(1);
    EXPECT_TRUE(c.alive(0));
    EXPECT_TRUE(c.alive(1));
}

// rqnode1 is the master, rqnode2 and rqnode3 servers of the cluster file.
// From the hub, an outsider floods the master with pings from 800 forged
// sources at once, as fast as it can: rqnode2's reserved ports 1-800, or
// 800 addresses outside the cluster.  Once the master has found the flood,
// rqnode3 pings it from an ordinary port and root of rqnode3 asks it for
// the hosts' load from a reserved port, in turn, for 10 s: none is lost.
// The sources fold in the kernel's filter (one entry for the host's ports,
// blocks for the outside addresses), so that the flood is kept out like
// one sender's.
TEST(ForgedManySources, AnotherHostsPingsAndRootsQueriesAreAllAnswered) {
    NsCluster c(3, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
    ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                   [&] {
                                       return c.allSee({0, 1, 2}, "rqnode1");
                                   }),
              0)
        << c.logs();
    const std::string master = c.node(0).addr, forgedHost = c.node(1).addr;
    const std::string other = c.node(2).addr;
    const int port = c.port();
    // The answers to the outside addresses go back towards the hub.
    ASSERT_TRUE(testutil::runCommand("ip -n " + c.node(0).ns + " route add 10.98.0.0/16 via " +
                                     c.hubAddr()));
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> sources;
        std::string mark;  // the master's line once its filter folded the flood's sources
    };
    std::vector<std::pair<std::string, int>> ports, outside;
    for (int p = 1; p <= 800; p++)
        ports.push_back({forgedHost, p});
    for (int i = 0; i < 800; i++)
        outside.push_back(
            {"10.98." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200), 40000});
    const Case cases[] = {
        {"one host's reserved ports", ports,
         "the reserved ports of " + forgedHost + " kept out are one entry"},
        {"addresses outside the cluster", outside, "the sender filter is full: 10.98."},
    };
    testutil::DecisionAsk load;
    load.names = {"rqnode3"};
    load.numHosts = 3;
    const std::vector<char> loadBody = testutil::decisionBody(load);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string logAtStart = c.log(0);
        ForgedFlood flood(c.hub(), k.sources, master, port,
                          testutil::UdpClient::request(ROQ_PING, 34, {}));
        ASSERT_TRUE(flood.underWay());
        // The flood must outrun the master.  Where both share one busy
        // processor, a forger at the test's priority gets little of it
        // beside a daemon at its own, and a master woken by each datagram
        // serves it before the forger sends the next: no flood is ever
        // seen.  So the forger runs at the daemons' priority, and the
        // master is held stopped until its socket's queue is full and
        // drops: it starts behind and stays so, as a master that lost the
        // processor under a real flood does.
        errno = 0;
        const int daemonNice = getpriority(PRIO_PROCESS, static_cast<id_t>(c.node(0).pid));
        ASSERT_EQ(errno, 0) << "the master's priority: " << strerror(errno);
        ASSERT_TRUE(flood.setNice(daemonNice)) << strerror(errno);
        const std::string procNet = "/proc/" + std::to_string(c.node(0).pid) + "/net";
        const long dropsAtStart = testutil::udpPortQueues(procNet, port).drops;
        ASSERT_EQ(::kill(c.node(0).pid, SIGSTOP), 0);
        const long full = NsCluster::waitUntil(
            30000, [&] { return testutil::udpPortQueues(procNet, port).drops > dropsAtStart; });
        ::kill(c.node(0).pid, SIGCONT);
        ASSERT_GE(full, 0) << "the master's queue never filled";
        ASSERT_GE(NsCluster::waitUntil(30000,
                                       [&] {
                                           return testutil::countOf(c.log(0), k.mark) >
                                                  testutil::countOf(logAtStart, k.mark);
                                       }),
                  0)
            << c.log(0).substr(std::min(logAtStart.size(), c.log(0).size()));
        // What waited while the master was stopped is read before the other
        // host asks: a datagram that finds the queue full is the kernel's
        // to drop, whatever the master does, and a master that keeps its
        // flooders out early may fold its filter before it has read all.
        ASSERT_GE(NsCluster::waitUntil(
                      30000, [&] { return testutil::udpPortQueues(procNet, port).unread < 65536; }),
                  0)
            << "the master never read what waited";
        const std::string got = NsCluster::inNetnsText(c.node(2).ns, [&] {
            // Root of rqnode3 asks at the forger's priority: on a processor
            // they share, the test's own would lose its pings to the
            // forger, not to the master.
            (void)setpriority(PRIO_PROCESS, 0, daemonNice);
            long asked[2] = {0, 0}, lost[2] = {0, 0}, worst[2] = {0, 0};
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
                const int kind = i % 2;  // 0 a ping, 1 root's load query
                const auto sent = std::chrono::steady_clock::now();
                const std::string answer =
                    kind == 0 ? testutil::sendFrom(other, testutil::ANY_PORT, false, false, master,
                                                   port, ROQ_PING, {}, 2000)
                              : testutil::sendFrom(other, testutil::RESERVED_PORT, false, false,
                                                   master, port, ROQ_LOAD_REQ, loadBody, 2000);
                const long ms =
                    static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - sent)
                                          .count());
                asked[kind]++;
                if (answer.rfind(std::to_string(ROQE_NO_ERR), 0) != 0)
                    lost[kind]++;
                else
                    worst[kind] = std::max(worst[kind], ms);
                usleep(50000);
            }
            std::string out;
            for (int kind : {0, 1})
                out += std::string(kind == 0 ? "pings: " : "root's load queries: ") +
                       std::to_string(asked[kind]) + " asked, " + std::to_string(lost[kind]) +
                       " lost, worst " + std::to_string(worst[kind]) + " ms; ";
            return out;
        });
        RecordProperty(k.what, got);
        std::cout << "through a forged flood from " << k.what << ": " << got << std::endl;
        EXPECT_EQ(testutil::countOf(got, " 0 lost"), 2u) << got;
    }
    EXPECT_TRUE(c.alive(0));
    EXPECT_TRUE(c.alive(1));
    EXPECT_TRUE(c.alive(2));
}

}  // namespace
}  // namespace floodtest
