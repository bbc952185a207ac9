// What senders from outside can write into the master's log, against real
// daemons in network namespaces of their own: bodies that do not decode,
// under every request code (over 1,000 datagrams from each sender, and as
// many messages on connections, one a connection), from an ordinary user
// of a cluster host, an ordinary user of the master's host and a host
// outside the cluster, and connections from thousands of addresses of the
// master's host, and pings forged from thousands of sources the master
// cannot reach, whose every answer fails.  Each grows the log by a few
// lines at most, whatever it sends.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "msg/header.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"
#include "util/ratelog.h"

namespace logfloodtest {
namespace {

using testutil::NsCluster;

// Every request code, those no request has among them, each with how many
// requests it gets of perCode: the codes up to 110 and those between
// clusters (199-207) every one, each code beyond them (to 1023, and the
// ends of the header's range) one, so that a sender of many unknown codes
// is met too.
std::vector<std::pair<int, int>> everyCode(int perCode) {
    std::vector<std::pair<int, int>> codes;
    for (int c = 0; c <= 1023; c++)
        codes.emplace_back(c, c <= 110 || (c >= 199 && c <= 207) ? perCode : 1);
    for (int c : {-32768, -1, 32767})
        codes.emplace_back(c, 1);
    return codes;
}

// Bodies that no record decodes from: none, too short for any count, a
// count far beyond what follows, a string longer than the datagram.
std::vector<std::vector<char>> badBodies() {
    return {
        {},
        {1, 2, 3},
        std::vector<char>(64, '\xff'),
        {0, 0, 0x7f, 0x7f, 'a', 'b', 'c', 'd'},
        {0, 0, 0, 1, 0, 0, 0, 2, '\xff', '\xff', '\xff', '\xf0'},
    };
}

// The lines written at LOG_INFO or a more severe level (the level follows
// the "pid:tid" field) in text.
std::vector<std::string> loggedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word, level;
        while (level.empty() && words >> word)
            if (std::count(word.begin(), word.end(), ':') == 1 && word.front() != ':' &&
                word.back() != ':' && word.find_first_not_of("0123456789:") == std::string::npos)
                words >> level;
        if (!level.empty() && level < "7")
            lines.push_back(line);
    }
    return lines;
}

// One message on a connection from addr (any port) to to:port, the
// writing side then closed; waits, within waitMs, for the daemon to close
// its side (after what answer it gives).  False when no connection was made.
bool sendOnConnection(const std::string& addr, const std::string& to, int port,
                      const std::vector<char>& msg, int waitMs) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a = {}, d = {};
    a.sin_family = d.sin_family = AF_INET;
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    inet_pton(AF_INET, to.c_str(), &d.sin_addr);
    d.sin_port = htons(static_cast<uint16_t>(port));
    const bool made = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                      connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0;
    if (made) {
        (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (char buf[4096];;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
                recv(fd, buf, sizeof buf, 0) <= 0)
                break;
        }
    }
    close(fd);
    return made;
}

// From addr (as nobody when unprivileged), perCode requests of each code,
// the bodies in turn, to the daemon at to:port.  As datagrams: every 20
// (within a sender's turn, so that the marker is not dropped with a
// flood), a marker the daemon answers once it has come to it, so that the
// daemon serves them rather than the kernel dropping them.  On
// connections: each on one of its own, waited for until the daemon
// closes it.  "sent N" or what went wrong.
std::string sendBadBodies(const std::string& addr, bool unprivileged, bool connections,
                          const std::string& to, int port, int perCode) {
    if (unprivileged && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        return "cannot become nobody";
    if (connections) {
        long sent = 0, unmade = 0;
        for (const auto& [code, count] : everyCode(perCode)) {
            const std::vector<std::vector<char>> bodies = badBodies();
            for (int i = 0; i < count; i++) {
                const std::vector<char> msg = testutil::UdpClient::request(
                    code, 34, bodies[static_cast<size_t>(i) % bodies.size()]);
                if (sendOnConnection(addr, to, port, msg,
                                     static_cast<int>(testutil::scaledMs(2000))))
                    sent++;
                else
                    unmade++;
            }
        }
        if (unmade > 0)
            return std::to_string(unmade) + " connections not made, " + std::to_string(sent) +
                   " made";
        return "sent " + std::to_string(sent);
    }
    testutil::UdpClient c(addr.c_str());
    if (!c.bound())
        return "cannot bind";
    const std::vector<std::vector<char>> bodies = badBodies();
    long sent = 0;
    for (const auto& [code, count] : everyCode(perCode)) {
        std::vector<std::vector<char>> msgs;
        for (const std::vector<char>& b : bodies)
            msgs.push_back(testutil::UdpClient::request(code, 34, b));
        for (int i = 0; i < count; i++) {
            c.sendRaw(msgs[static_cast<size_t>(i) % msgs.size()], to.c_str(),
                      static_cast<uint16_t>(port));
            if (++sent % 20 == 0) {
                c.sendMarker(to.c_str(), static_cast<uint16_t>(port));
                c.awaitMarker(static_cast<int>(testutil::scaledMs(2000)));
            }
        }
    }
    return "sent " + std::to_string(sent);
}

// rqnode1 is the master, rqnode2 a configured server whose daemon does
// not run; the hub is outside the cluster.
TEST(LogFlood, BadBodiesOfEveryCodeGrowTheLogByAFewLines) {
    NsCluster c(2, testutil::kShortParams, 1);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.startServing(0));
    ASSERT_GE(
        NsCluster::waitUntil(testutil::kStartMs, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const struct {
        const char* what;
        std::string ns, addr;
        bool unprivileged;
        bool connections;
    } senders[] = {
        {"an ordinary user of a cluster host, datagrams", c.node(1).ns, c.node(1).addr, true,
         false},
        {"an ordinary user of the master's host, datagrams", c.node(0).ns, c.node(0).addr, true,
         false},
        {"a host outside the cluster, datagrams", c.hub(), c.hubAddr(), false, false},
        {"an ordinary user of a cluster host, connections", c.node(1).ns, c.node(1).addr, true,
         true},
        {"an ordinary user of the master's host, connections", c.node(0).ns, c.node(0).addr, true,
         true},
        {"a host outside the cluster, connections", c.hub(), c.hubAddr(), false, true},
    };
    for (const auto& s : senders) {
        SCOPED_TRACE(s.what);
        const size_t from = c.log(0).size();
        const std::string got = NsCluster::inNetnsText(s.ns, [&] {
            return sendBadBodies(s.addr, s.unprivileged, s.connections, master, port, 9);
        });
        EXPECT_EQ(got.rfind("sent ", 0), 0u) << got;
        // The daemon is still there and answers.
        EXPECT_EQ(c.masterSeenBy(0), "rqnode1");
        const std::string log = c.log(0);
        const std::vector<std::string> lines = loggedLines(log.substr(std::min(from, log.size())));
        std::string shown;
        for (const std::string& l : lines)
            if (shown.size() < 6000)
                shown += l + "\n";
        // A line for each kind of thing the sender did wrong, and a count
        // of what was held back: the codes' handlers name a few kinds.
        EXPECT_LE(lines.size(), 40u) << shown;
    }
    EXPECT_TRUE(c.alive(0));
}

// An ordinary user of the master's host connects from 4,000 addresses of
// the loopback network, from ordinary ports: the log grows by the shared
// gate's lines of each kind, not one for each address.
TEST(LogFlood, ConnectionsFromManyAddressesGrowTheLogByAFewLines) {
    NsCluster c(1, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.startServing(0));
    ASSERT_GE(
        NsCluster::waitUntil(testutil::kStartMs, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const int port = c.port();
    const size_t from = c.log(0).size();
    const std::string got = NsCluster::inNetnsText(c.node(0).ns, [&]() -> std::string {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            return "cannot become nobody";
        int made = 0;
        for (int i = 0; i < 4000; i++) {
            const std::string src =
                "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, src.c_str(), &a.sin_addr);
            sockaddr_in d = {};
            d.sin_family = AF_INET;
            d.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
            const linger reset = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0) {
                made++;
                // A request the daemon must look at: a ping.
                const std::vector<char> msg = testutil::UdpClient::request(ROQ_PING, 34, {});
                (void)!send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
                pollfd p = {fd, POLLIN, 0};
                poll(&p, 1, static_cast<int>(testutil::scaledMs(200)));
            }
            if (fd >= 0)
                close(fd);
        }
        return "made " + std::to_string(made);
    });
    EXPECT_EQ(got.rfind("made ", 0), 0u) << got;
    EXPECT_EQ(c.masterSeenBy(0), "rqnode1");
    const std::string log = c.log(0);
    const std::vector<std::string> lines = loggedLines(log.substr(std::min(from, log.size())));
    std::string shown;
    for (const std::string& l : lines)
        if (shown.size() < 6000)
            shown += l + "\n";
    EXPECT_LE(lines.size(), 40u) << got << "\n" << shown;
    EXPECT_TRUE(c.alive(0));
}

// The lines at LOG_INFO or more severe in text that contain what, a run
// the logger wrote once and then counted ("Last message repeated N
// time(s).") counted as the lines it stands for.
long linesWith(const std::string& text, const std::string& what) {
    long n = 0;
    bool last = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("Last message repeated ");
        if (at != std::string::npos) {
            if (last)
                n += std::stol(line.substr(at + strlen("Last message repeated ")));
            continue;
        }
        last = !loggedLines(line).empty() && line.find(what) != std::string::npos;
        n += last;
    }
    return n;
}

// From the hub, an outsider sends pings forged from sources the master has
// no route to (its network is its own /24 only): each answer's send fails
// with "Network is unreachable".  One such sender's failure is logged; a
// spread of 4,000 senders over 160 /24s writes no more than the shared
// gate's lines of each kind.
TEST(LogFlood, AnswersToUnreachableSendersGrowTheLogByAFewLines) {
    NsCluster c(1, testutil::kShortParams);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    ASSERT_TRUE(c.startServing(0));
    ASSERT_GE(
        NsCluster::waitUntil(testutil::kStartMs, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
    const std::string master = c.node(0).addr;
    const int port = c.port();
    const std::string hub = c.hubAddr();
    const std::vector<char> ping = testutil::UdpClient::request(ROQ_PING, 34, {});
    const std::string failed = "Network is unreachable";
    // Pings forged from each source, from the hub's raw socket; every 50 a
    // marker of the hub's own, answered once the daemon has come to it, so
    // that the kernel does not drop the rest.  "sent N" or what went wrong.
    const auto forge = [&](const std::vector<std::string>& sources) {
        return NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
            const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
            testutil::UdpClient marker(hub.c_str());
            if (raw < 0 || !marker.bound())
                return "cannot make the sockets";
            long sent = 0;
            for (size_t i = 0; i < sources.size(); i++) {
                sockaddr_in dest;
                const std::vector<char> packet = testutil::forgedUdpPacket(
                    sources[i], 40000 + static_cast<int>(i % 1000), master, port, ping, &dest);
                if (sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                           sizeof dest) > 0)
                    sent++;
                if (i % 50 == 49) {
                    marker.sendMarker(master.c_str(), static_cast<uint16_t>(port));
                    marker.awaitMarker(static_cast<int>(testutil::scaledMs(2000)));
                }
            }
            close(raw);
            return "sent " + std::to_string(sent);
        });
    };

    // One sender, one failed answer: logged, within its deadline.
    std::string from = c.log(0);
    std::string got = forge({"198.18.200.1"});
    ASSERT_EQ(got, "sent 1");
    ASSERT_GE(NsCluster::waitUntil(
                  5000,
                  [&] {
                      const std::string log = c.log(0);
                      return linesWith(log.substr(std::min(from.size(), log.size())), failed) > 0;
                  }),
              0)
        << c.log(0).substr(from.size());

    // The spread.
    std::vector<std::string> sources;
    for (int i = 0; i < 4000; i++)
        sources.push_back("198.18." + std::to_string(i / 25) + "." + std::to_string(1 + i % 25));
    from = c.log(0);
    got = forge(sources);
    EXPECT_EQ(got, "sent 4000");
    EXPECT_EQ(c.masterSeenBy(0), "rqnode1");
    const std::string log = c.log(0);
    const std::string added = log.substr(std::min(from.size(), log.size()));
    std::string shown;
    for (const std::string& l : loggedLines(added))
        if (shown.size() < 6000)
            shown += l + "\n";
    // The pings were served, each answered (its request's debug line), not
    // lost before the daemon came to them.
    EXPECT_GE(testutil::countOf(added, "Received request <10> from host <unknown> 198.18."), 3000)
        << shown;
    // A sender outside the cluster is refused with a bare reply code: the
    // failed sends are one kind of line, logged for the first few senders
    // of the minute.  The sender gate's two lines about such a sender have
    // their shares too, and each kind's count held back may come.
    const long kind = senderLogGate::kKindLines;
    EXPECT_LE(linesWith(added, failed), kind) << shown;
    EXPECT_LE(linesWith(added, ""), 3 * kind + 3) << shown;
    EXPECT_TRUE(c.alive(0));
}

}  // namespace
}  // namespace logfloodtest
