// The real daemon over TCP and under control requests: the gates of the
// TCP dispatch, several messages in one write, a message that arrives one
// byte at a time, the daemon that is not configured yet, more connections
// than the client table holds, the debug request from an unprivileged
// port, locks, and a re-execution in place that keeps the process, its
// options and its lock and still stops on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/testsupport/notifysocket.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/load/loadvector.h"
#include "cred/aesconf.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/rec_place.h"
#include "msg/xdrext.h"
#include "tests/support/netns.h"
#include "tests/support/ownedsocket.h"
#include "tests/support/userchild.h"

namespace {

using testutil::chainSelect;
using testutil::DgramReply;
using testutil::replyString;
using testutil::resreqBody;
using testutil::rootAuth;
using testutil::UdpClient;
using testutil::xdrEncode;
using RealDaemon = testutil::RealDaemon;

// A TCP connection from a source address (and port, 0 for any) to the
// daemon on 127.0.0.1.
class TcpClient {
  public:
    TcpClient(const char* from, int port, int fromPort = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(fromPort));
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TcpClient() {
        if (fd_ >= 0)
            close(fd_);
    }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void send(int code, const std::vector<char>& body = {}) {
        auto bytes = UdpClient::request(code, 34, body);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The same request, one byte per segment.
    void sendByteByByte(int code) {
        for (char b : UdpClient::request(code, 34, {})) {
            ASSERT_EQ(::send(fd_, &b, 1, MSG_NOSIGNAL), 1);
            usleep(2000);
        }
    }
    // The next reply; none when the daemon closes the connection or says
    // nothing within waitMs.
    std::optional<DgramReply> reply(int waitMs = 3000) {
        std::vector<char> have;
        for (;;) {
            if (have.size() >= 16) {
                XDR x;
                xdrmem_create(&x, have.data(), static_cast<u_int>(have.size()), XDR_DECODE);
                DgramReply r;
                initZEBHeader_(&r.hdr);
                const bool ok = xdr_ZEBHeader(&x, &r.hdr);
                const size_t pos = xdr_getpos(&x);
                xdr_destroy(&x);
                if (ok && have.size() >= pos + static_cast<size_t>(r.hdr.length)) {
                    r.body.assign(have.begin() + static_cast<long>(pos),
                                  have.begin() + static_cast<long>(pos + r.hdr.length));
                    return r;
                }
            }
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0)
                return std::nullopt;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return std::nullopt;
            have.insert(have.end(), buf, buf + n);
        }
    }
    // True when the daemon closed the connection within waitMs.
    bool closedByPeer(int waitMs = 3000) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0)
            return false;
        char b;
        return recv(fd_, &b, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

std::vector<char> lockBody(int op) {
    return xdrEncode([op](XDR* x) {
        roqLockReq q = {};
        q.operation = op;
        q.duration = 3600;
        snprintf(q.userName, sizeof q.userName, "root");
        ZEBHeader h;
        initZEBHeader_(&h);
        xdr_roqLockReq(x, &q, &h);
    });
}

int replyCode(const std::optional<DgramReply>& r) {
    return r ? r->hdr.opCode : 0;
}

class ControlDaemon : public RealDaemon {
  protected:
    // The cluster file becomes a pipe, so that a reconfiguration's check
    // waits on it; checkOpened: once the check has opened it, the pipe's
    // writing end (-1 when the check never did).
    bool clusterFileAsPipe(const std::string& cluster) {
        return unlink(cluster.c_str()) == 0 && mkfifo(cluster.c_str(), 0644) == 0;
    }
    int checkOpened(const std::string& cluster) {
        int pipeFd = -1;
        for (testutil::Deadline d(std::chrono::seconds(60)); pipeFd < 0 && !d.passed();) {
            pipeFd = open(cluster.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (pipeFd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pipeFd;
    }
    int holder_ = -1;  // a socket holding busyPort_, as another process would
    int busyPort_ = 0;
    struct ReconfigCase {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> breakIt;
    };
    // Each case: the daemon started with its options, the files broken,
    // the reconfiguration refused (same process, still serving, nothing
    // told to the service manager); with options, mended and accepted.
    void reconfigCases(const std::vector<ReconfigCase>& cases, const std::string& cluster) {
        for (const ReconfigCase& c : cases) {
            SCOPED_TRACE(c.what);
            writeFiles("");
            addConf("NQX_NON_PRIVILEGED_PORTS=y");
            shareDir();
            const std::string conf = testutil::readFile(conf_.file("nqx.conf"));
            const std::string shared = testutil::readFile(conf_.file("nqx.shared"));
            testutil::NotifySocket notify;
            ASSERT_NO_FATAL_FAILURE(
                start("dhost1", {{"NOTIFY_SOCKET", notify.path}}, ROQ_GET_CLUSNAME1, c.args));
            const pid_t pid = pid_;
            const std::string cmdline = procFile("cmdline");
            for (const std::string& a : c.args)
                EXPECT_NE(cmdline.find("\n" + a + "\n"), std::string::npos) << cmdline;

            c.breakIt();
            // The answer comes once the check has read the files.
            EXPECT_EQ(udp(ROQ_REBOOT, rootAuth(), "127.0.0.2", 60000), ROQE_BAD_ENV);
            EXPECT_EQ(pid_, pid);
            EXPECT_TRUE(alive());
            EXPECT_EQ(procFile("cmdline"), cmdline);
            UdpClient prober("127.0.0.1");
            EXPECT_TRUE(ask(prober, ROQ_GET_CLUSNAME1, 3000).has_value()) << "still serving";
            EXPECT_NE(log().find("reconfigCheck: a reconfiguration was asked"), std::string::npos);
            EXPECT_NE(log().find("reconfigCheck: the new configuration does not pass its check"),
                      std::string::npos)
                << log();
            // Its findings alone: never the program's banner.
            {
                std::istringstream lines(log());
                for (std::string line; std::getline(lines, line);) {
                    if (line.find("reconfigCheck: ") == std::string::npos)
                        continue;
                    for (const char* banner : {"Copyright", "binary type:", "Use is subject"}) {
                        EXPECT_EQ(line.find(banner), std::string::npos) << line;
                    }
                }
            }
            std::string reports;
            for (const std::string& m : notify.messages())
                reports += m + "|";
            EXPECT_EQ(reports.find("RELOADING=1"), std::string::npos) << reports;
            EXPECT_EQ(reports.find("STOPPING=1"), std::string::npos) << reports;
            if (holder_ >= 0) {
                close(holder_);
                holder_ = -1;
                testutil::releasePort(busyPort_);
            }

            // Mended, the same request re-executes with the same options.
            if (!c.args.empty()) {
                testutil::writeFile(conf_.file("nqx.conf"), conf);
                testutil::writeFile(conf_.file("nqx.shared"), shared);
                testutil::writeFile(conf_.file("nqx.cluster.d1"), cluster);
                EXPECT_EQ(udp(ROQ_REBOOT, rootAuth(), "127.0.0.2", 60000), ROQE_NO_ERR);
                bool back = false;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!back && std::chrono::steady_clock::now() < deadline)
                    back = procFile("environ").find("NQX_ROQ_LOCK=") != std::string::npos &&
                           answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
                ASSERT_TRUE(back) << log();
                EXPECT_EQ(pid_, pid);
                const std::string after = procFile("cmdline");
                for (const std::string& a : c.args)
                    EXPECT_NE(after.find("\n" + a + "\n"), std::string::npos) << after;
                EXPECT_NE(after.find("\n-d\n" + conf_.path() + "\n"), std::string::npos) << after;
                EXPECT_EQ(procFile("comm"), "roq\n") << "runs the resolved program";
            }
            stop();
        }
    }
    void addConf(const std::string& line) {
        testutil::writeFile(conf_.file("nqx.conf"),
                            testutil::readFile(conf_.file("nqx.conf")) + line + "\n");
    }
    // The cluster's shared directory with the cluster's own, where the
    // master keeps its host cache: without them a check, and so the one a
    // reconfiguration runs first, has findings.
    void shareDir() {
        mkdir(logs_.file("d1").c_str(), 0755);
        addConf("NQB_SHAREDIR=" + logs_.path());
    }
    int udp(int code, const std::vector<char>& body, const char* from = "127.0.0.2",
            int waitMs = 3000, int version = 34) {
        // Root: a datagram proves root from a reserved port only.
        auto c = UdpClient::reserved(from);
        if (!c)
            return -1;
        c->send(code, "127.0.0.1", static_cast<uint16_t>(port_), version, body);
        return replyCode(awaitReply(*c, waitMs));
    }
    // The same from a socket of nobody, an unprivileged user of this host.
    int udpAsUser(int code, const std::vector<char>& body) {
        auto c = UdpClient::ownedBy(65534, 65534, "127.0.0.2");
        if (!c)
            return -1;
        c->send(code, "127.0.0.1", static_cast<uint16_t>(port_), 34, body);
        return replyCode(awaitReply(*c, 3000));
    }
    std::string procFile(const char* name) {
        std::string text = testutil::readFile("/proc/" + std::to_string(pid_) + "/" + name);
        for (char& ch : text)
            if (ch == '\0')
                ch = '\n';
        return text;
    }
};

TEST_F(ControlDaemon, TcpGates) {
    // Control requests must come from privileged ports.
    addConf("NQX_NON_PRIVILEGED_PORTS=n");
    start();
    // A request that has no answer over TCP (an unknown code) is refused
    // and its connection closed: its client does not wait for the idle
    // sweep.  The updates and removals, which another host's root may send
    // on a connection only, are served there (these have no body).
    const struct {
        int code, reply;
    } gates[] = {{34, ROQE_PROTOCOL},
                 {ROQ_UPDATE_CONF, ROQE_BAD_ARGS},
                 {ROQ_UPDATE_ADMINS, ROQE_BAD_ARGS},
                 {ROQ_REMOVE_HOST, ROQE_BAD_ARGS}};
    for (const auto& g : gates) {
        SCOPED_TRACE(g.code);
        TcpClient c("127.0.0.2", port_);
        ASSERT_TRUE(c.connected());
        c.send(g.code);
        EXPECT_EQ(replyCode(c.reply()), g.reply);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("messages that keep the connection and a ping, in one write");
        TcpClient c("127.0.0.2", port_);
        ASSERT_TRUE(c.connected());
        std::vector<char> bytes;
        for (int code : {ROQ_NO_OP, ROQ_NO_OP, ROQ_PING}) {
            const std::vector<char> one = UdpClient::request(code, 34, {});
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_EQ(::send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        auto r = c.reply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(replyString(*r), "dhost1");
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("one byte at a time");
        TcpClient c("127.0.0.2", port_);
        c.sendByteByByte(ROQ_GET_CLUSNAME);
        auto r = c.reply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(replyString(*r), "d1");
    }
    {
        SCOPED_TRACE("an update between daemons from a client's port, over TCP outside TCP mode");
        TcpClient c("127.0.0.2", port_);
        c.send(ROQ_LOAD_UPD, {0, 0, 0, 7});
        EXPECT_FALSE(c.reply().has_value());
    }
    for (int op : {1, 0}) {
        SCOPED_TRACE("a control request over TCP outside TCP mode, from root");
        TcpClient c("127.0.0.2", port_);
        c.send(ROQ_LOCK_HOST, lockBody(op));
        EXPECT_EQ(replyCode(c.reply()), ROQE_NO_ERR);
    }
    {
        SCOPED_TRACE("a host outside the cluster from an unprivileged port");
        TcpClient c("127.0.0.3", port_);
        ASSERT_TRUE(c.connected());
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("a debug request from an unprivileged user");
        auto body = xdrEncode([](XDR* x) {
            debugReq q = {};
            q.opCode = 7;
            q.level = 3;
            q.hostName = const_cast<char*>("");
            q.targetHost = const_cast<char*>("");
            ZEBHeader h;
            initZEBHeader_(&h);
            xdr_debugReq(x, &q, &h);
        });
        EXPECT_EQ(udpAsUser(ROQ_DEBUGREQ, body), ROQE_PERM_DENIED);
    }
    EXPECT_TRUE(alive());
    std::string text = log();
    EXPECT_NE(text.find("processMsg: Invalid opCode <34>"), std::string::npos);
    // A load update is taken over a connection (the master's probe asks
    // for one), but only from a daemon's reserved port.
    EXPECT_NE(text.find("rcvLoad: load update from <127.0.0.2"), std::string::npos);
    EXPECT_NE(text.find("doAcceptConn: Intercluster request from host <127.0.0.3"),
              std::string::npos);
    EXPECT_NE(text.find("roqDebugReq: Permission denied for a request from <127.0.0.2"),
              std::string::npos);
}

// A lock request of a peer older than version 9 carries the uid alone:
// the daemon names root through the id mapping and serves it, and refuses
// a uid that names no one as bad arguments.
TEST_F(ControlDaemon, LockRequestOfAnOlderPeerNamesItsUid) {
    start();
    auto uidOnly = [](int op, int32_t uid) {
        return xdrEncode([op, uid](XDR* x) {
            int32_t operation = op, id = uid;
            int64_t duration = 600;
            xdr_int(x, &operation);
            xdr_time_t(x, &duration);
            xdr_int(x, &id);
        });
    };
    const struct {
        const char* what;
        int op;
        int32_t uid;
        int reply;
    } rows[] = {
        {"lock by root", 1, 0, ROQE_NO_ERR},
        {"a uid that names no one", 0, 3999999, ROQE_BAD_ARGS},
        {"unlock by root", 0, 0, ROQE_NO_ERR},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(udp(ROQ_LOCK_HOST, uidOnly(r.op, r.uid), "127.0.0.2", 3000, 8), r.reply);
    }
}

TEST_F(ControlDaemon, NotReadyOverTcp) {
    // dhost2 is no master candidate and waits for a configuration that
    // never comes.
    start("dhost2", {}, ROQ_PING);
    TcpClient ping("127.0.0.1", port_);
    ping.send(ROQ_PING);
    auto r = ping.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(replyString(*r), "dhost2");
    TcpClient code("127.0.0.1", port_);
    code.send(ROQ_GET_SHUTDOWNCODE);
    EXPECT_FALSE(code.reply().has_value());
    EXPECT_TRUE(alive());
}

// In TCP mode a slave sends its load, and a scheduler its placements and
// requirement checks, over a connection: each is served there, answered on
// the connection where it answers at all, and the connection closed.
TEST_F(ControlDaemon, LoadAndRequirementRequestsOverTcp) {
    addConf("NQX_CALL_ROQ_WITH_TCP=y");
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    start();
    struct Case {
        const char* resReq;
        int reply;
    } cases[] = {{"select[mem>0]", ROQE_NO_ERR}, {"select[nosuch>1]", ROQE_UNKNOWN_RES}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.resReq);
        TcpClient c("127.0.0.2", port_);
        ASSERT_TRUE(c.connected());
        c.send(ROQ_CHK_RESREQ, resreqBody(k.resReq));
        EXPECT_EQ(replyCode(c.reply()), k.reply);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("a placement made elsewhere");
        auto body = xdrEncode([](XDR* x) {
            jobXfer j = {};
            placeReplyEnt ent = {};
            snprintf(ent.hostName, sizeof ent.hostName, "dhost1");
            ent.count = 1;
            std::string usage = "rusage[mem=10]";
            j.count = 1;
            j.resReq = &usage[0];
            j.placeInfo = &ent;
            ZEBHeader h;
            initZEBHeader_(&h);
            h.opCode = ROQ_LOAD_ADJ;
            xdr_jobXfer(x, &j, &h);
        });
        TcpClient c("127.0.0.2", port_);
        c.send(ROQ_LOAD_ADJ, body);
        EXPECT_EQ(replyCode(c.reply()), ROQE_NO_ERR);
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("a slave's load update: no answer, the connection closed");
        auto body = xdrEncode([](XDR* x) {
            uint32_t status[2] = {0, 0};
            float values[11] = {};
            loadvector lv = {};
            lv.hostNo = 1;
            lv.status = status;
            lv.numIndx = 11;
            lv.loadIndex = values;
            enum_t type = 0;
            xdr_enum(x, &type);
            ZEBHeader h;
            initZEBHeader_(&h);
            h.opCode = ROQ_LOAD_UPD;
            xdr_loadvector(x, &lv, &h, nullptr);
        });
        TcpClient c("127.0.0.2", port_);
        c.send(ROQ_LOAD_UPD, body);
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_TRUE(alive());
    const std::string text = log();
    for (int code : {ROQ_CHK_RESREQ, ROQ_LOAD_ADJ, ROQ_LOAD_UPD})
        EXPECT_EQ(text.find("Invalid opCode <" + std::to_string(code) + ">"), std::string::npos)
            << text;
}

TEST_F(ControlDaemon, MoreConnectionsThanTheClientTable) {
    rlimit fdLimit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &fdLimit), 0);
    if (fdLimit.rlim_max < 600)
        GTEST_SKIP() << "descriptor limit " << fdLimit.rlim_max;
    const rlimit old = fdLimit;
    fdLimit.rlim_cur = fdLimit.rlim_max < 4096 ? fdLimit.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fdLimit), 0);
    // Hosts outside the cluster may connect from any port.
    addConf("NQX_XF_NON_PRIVILEGED_PORTS=y");
    start();
    // One peer holds at most its share of the table: one connection more
    // takes the place of the one idle longest.
    std::vector<std::unique_ptr<TcpClient>> own;
    for (int i = 0; i <= TCP_PEER_SHARE; i++) {
        own.push_back(std::make_unique<TcpClient>("127.0.0.2", port_));
        ASSERT_TRUE(own.back()->connected()) << i;
    }
    EXPECT_TRUE(own.front()->closedByPeer()) << "the longest idle, one more than the share";
    own.back()->send(ROQ_PING);
    EXPECT_EQ(replyCode(own.back()->reply()), ROQE_NO_ERR);
    // Many peers outside the cluster together: they hold no more than
    // their share of the table, which keeps room for the cluster's hosts,
    // and each no more than its part of that; the last comer takes an idle
    // one's place and is served.
    std::vector<std::unique_ptr<TcpClient>> conns;
    for (int i = 0; i < 420; i++) {
        const std::string from = "127.0.5." + std::to_string(i / (TCP_PEER_SHARE - 5) + 1);
        conns.push_back(std::make_unique<TcpClient>(from.c_str(), port_));
        ASSERT_TRUE(conns.back()->connected()) << i;
    }
    conns.back()->send(ROQ_GET_ALLHOSTS);
    EXPECT_EQ(replyCode(conns.back()->reply()), ROQE_NO_ERR);
    int outsiders = 0;
    std::map<std::string, int> perAddress;
    for (size_t i = 0; i + 1 < conns.size(); i++)
        if (!conns[i]->closedByPeer(0)) {
            outsiders++;
            perAddress[std::to_string(i / (TCP_PEER_SHARE - 5) + 1)]++;
        }
    EXPECT_EQ(outsiders + 1, static_cast<int>(TCP_OUTSIDER_SHARE));
    for (const auto& [address, holds] : perAddress)
        EXPECT_LE(holds, static_cast<int>(TCP_OUTSIDER_PART)) << "127.0.5." << address;
    // Outsiders that have sent less than a whole header hold their places
    // for nothing: the oldest of them gives way first, before any idle
    // one, and the newcomer is taken.
    std::vector<std::unique_ptr<TcpClient>> busy;
    for (int i = 0; i < 2 * TCP_OUTSIDER_SHARE; i++) {
        const std::string from = "127.0.5." + std::to_string(20 + i / TCP_OUTSIDER_PART);
        busy.push_back(std::make_unique<TcpClient>(from.c_str(), port_));
        ASSERT_TRUE(busy.back()->connected()) << i;
        ASSERT_EQ(::send(busy.back()->fd(), "\0\0\0", 3, MSG_NOSIGNAL), 3);
    }
    EXPECT_TRUE(busy.front()->closedByPeer());
    EXPECT_FALSE(busy.back()->closedByPeer(0));
    std::vector<std::unique_ptr<TcpClient>> members;
    for (int i = 0; i < TCP_PEER_SHARE; i++) {
        members.push_back(std::make_unique<TcpClient>("127.0.0.1", port_));
        ASSERT_TRUE(members.back()->connected()) << i;
    }
    members.back()->send(ROQ_PING);
    EXPECT_EQ(replyCode(members.back()->reply()), ROQE_NO_ERR);
    // A ping on the oldest the peer still holds is still served.
    own[1]->send(ROQ_PING);
    EXPECT_EQ(replyCode(own[1]->reply()), ROQE_NO_ERR);
    conns.clear();
    busy.clear();
    own.clear();
    members.clear();
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(ControlDaemon, LocksAndReexecutionInPlace) {
    // Requests from the hosts' own ports pass the port test.
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    // The reconfiguration's check finds nothing: the master has its
    // shared directory for the host cache.
    shareDir();
    testutil::NotifySocket notify;
    start("dhost1", {{"NOTIFY_SOCKET", notify.path}}, ROQ_GET_CLUSNAME1, {"-S"});
    const pid_t pid = pid_;
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(1)), ROQE_NO_ERR);
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(1)), ROQE_LOCKED);
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(3)), ROQE_NO_ERR);
    const size_t before = notify.messages().size();
    EXPECT_GT(before, 0u);

    // The answer comes once the check of the new configuration has read
    // the files.
    EXPECT_EQ(udp(ROQ_REBOOT, rootAuth(), "127.0.0.2", 60000), ROQE_NO_ERR);
    // The new image answers on the same process (a master candidate first
    // waits several seconds before it takes over).
    bool back = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!back && std::chrono::steady_clock::now() < deadline) {
        back = procFile("environ").find("NQX_ROQ_LOCK=") != std::string::npos &&
               answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
        if (!back)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(back) << log();
    EXPECT_EQ(pid_, pid);
    EXPECT_TRUE(alive());
    const std::string env = procFile("environ");
    EXPECT_NE(env.find("NQX_ROQ_LOCK=3 "), std::string::npos) << env;
    const std::string cmdline = procFile("cmdline");
    EXPECT_NE(cmdline.find("\n-S\n-d\n" + conf_.path() + "\n"), std::string::npos) << cmdline;

    // The locks came along.
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(1)), ROQE_LOCKED);
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(0)), ROQE_NO_ERR);
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(0)), ROQE_NOT_LOCKED);
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(2)), ROQE_NO_ERR);
    EXPECT_EQ(udp(ROQ_LOCK_HOST, lockBody(2)), ROQE_NOT_LOCKED);

    std::string reports;
    for (const std::string& m : notify.messages())
        reports += m + "|";
    const size_t reloading = reports.find("RELOADING=1");
    ASSERT_NE(reloading, std::string::npos) << reports;
    EXPECT_NE(reports.find("READY=1", reloading), std::string::npos) << reports;
    EXPECT_EQ(reports.find("STOPPING=1"), std::string::npos) << reports;

    // SIGTERM still stops it.
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (done == 0 && std::chrono::steady_clock::now() < stopBy) {
        done = waitpid(pid_, &status, WNOHANG);
        if (done == 0)
            usleep(10000);
    }
    ASSERT_EQ(done, pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    testutil::checkDaemonLeaks("the daemon", logs_.file("stderr"));
}

// A reconfiguration first checks what the new image would read: a broken
// file is refused with an error code, logged, and the daemon goes on (same
// process, still serving, started the way it was); a sound one re-executes
// the resolved program with every start option.
TEST_F(ControlDaemon, ReconfigurationChecksFirstAndKeepsOptions) {
    const std::string cluster = testutil::readFile(conf_.file("nqx.cluster.d1"));
    const std::vector<ReconfigCase> cases = {
        {"a broken cluster file",
         {},
         [this] {
             testutil::writeFile(conf_.file("nqx.cluster.d1"),
                                 "Begin Host\nHOSTNAME model type server RESOURCES\n"
                                 "dhost1 X64 NTX64 1 (linux\n");
         }},
        {"a bad nqx.conf line", {}, [this] { addConf("this is no parameter"); }},
        {"a bad port", {}, [this] { addConf("NQX_ROQ_PORT=abc"); }},
        {"a missing shared file", {}, [this] { unlink(conf_.file("nqx.shared").c_str()); }},
        {"started with -m", {"-m", "dhost1"}, [this] { unlink(conf_.file("nqx.shared").c_str()); }},
        {"started with -S", {"-S"}, [this] { unlink(conf_.file("nqx.shared").c_str()); }},
    };
    reconfigCases(cases, cluster);
}

// What a start would refuse, or take otherwise than written, is refused
// before the daemon goes: a reconfiguration never leaves the host without
// its daemon.
TEST_F(ControlDaemon, ReconfigurationRefusesWhatAStartWouldRefuse) {
    const std::string cluster = testutil::readFile(conf_.file("nqx.cluster.d1"));
    const std::vector<ReconfigCase> cases = {
        {"no port setting",
         {},
         [this] {
             std::string text = testutil::readFile(conf_.file("nqx.conf"));
             const std::string line = "NQX_ROQ_PORT=" + std::to_string(port_) + "\n";
             text.erase(text.find(line), line.size());
             testutil::writeFile(conf_.file("nqx.conf"), text);
         }},
        {"start-up retries that are no number",
         {},
         [this] { addConf("NQX_ROQ_STARTUP_RETRY_TIMES=abc"); }},
        {"a log directory that is not there",
         {},
         [this] { addConf("NQX_LOGDIR=" + logs_.file("nosuch")); }},
        {"a server column that is no number",
         {},
         [this, cluster] {
             std::string text = cluster;
             const std::string from = "dhost2 X64 NTX64 1";
             text.replace(text.find(from), from.size(), "dhost2 X64 NTX64 x");
             testutil::writeFile(conf_.file("nqx.cluster.d1"), text);
         }},
        {"an exchange interval past its bound",
         {},
         [this, cluster] {
             testutil::writeFile(
                 conf_.file("nqx.cluster.d1"),
                 cluster + "Begin Parameters\nEXINTERVAL=99999999999\nEnd Parameters\n");
         }},
    };
    reconfigCases(cases, cluster);
}

// The check of a reconfiguration runs beside the loop: while it reads the
// new files (here it waits on a pipe put in place of the cluster file), the
// daemon answers everyone else, and the request is answered once the check
// has its verdict.
TEST_F(ControlDaemon, ReconfigurationCheckLetsTheDaemonServe) {
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    // Control requests come over connections too.
    addConf("NQX_CALL_ROQ_WITH_TCP=y");
    shareDir();
    start();
    const pid_t pid = pid_;
    const std::string cluster = conf_.file("nqx.cluster.d1");
    const std::string text = testutil::readFile(cluster);
    ASSERT_TRUE(clusterFileAsPipe(cluster));
    auto adminClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(adminClient);
    UdpClient& admin = *adminClient;
    admin.send(ROQ_REBOOT, "127.0.0.1", static_cast<uint16_t>(port_), 34, rootAuth());
    // The check has opened the pipe: it is under way, and waits.
    const int pipeFd = checkOpened(cluster);
    ASSERT_GE(pipeFd, 0) << log();
    // A request over a connection joins the check under way.
    TcpClient tcpAdmin("127.0.0.2", port_);
    ASSERT_TRUE(tcpAdmin.connected());
    tcpAdmin.send(ROQ_REBOOT, rootAuth());
    // The daemon serves meanwhile; the requests wait for the check.
    UdpClient other("127.0.0.3");
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(ask(other, ROQ_GET_CLUSNAME1, 30000).has_value()) << i;
    EXPECT_FALSE(admin.reply().has_value()) << "answered before the check ended";
    EXPECT_FALSE(tcpAdmin.reply(0).has_value()) << "answered before the check ended";

    // The file is back for whatever comes next; the check reads a broken
    // one from the pipe, and the request is refused.
    testutil::writeFile(cluster + ".new", text);
    ASSERT_EQ(rename((cluster + ".new").c_str(), cluster.c_str()), 0);
    const std::string broken =
        "Begin Host\nHOSTNAME model type server RESOURCES\ndhost1 X64 NTX64 1 (linux\n";
    EXPECT_EQ(write(pipeFd, broken.data(), broken.size()), static_cast<ssize_t>(broken.size()));
    close(pipeFd);
    EXPECT_EQ(replyCode(awaitReply(admin, 60000)), ROQE_BAD_ENV) << log();
    EXPECT_EQ(replyCode(tcpAdmin.reply(60000)), ROQE_BAD_ENV) << log();
    EXPECT_TRUE(tcpAdmin.closedByPeer(60000)) << "closed once answered";
    EXPECT_EQ(pid_, pid);
    EXPECT_TRUE(alive());
    EXPECT_TRUE(ask(other, ROQ_GET_CLUSNAME1, 30000).has_value());
    EXPECT_NE(log().find("reconfigCheck: the new configuration does not pass its check"),
              std::string::npos)
        << log();
}

// A reconfiguration whose check passes re-executes the daemon even when
// nobody is left to hear so: a requester that drops its connection while
// the check runs (here the check waits on a pipe put in place of the
// cluster file) still gets the new image, and the answer that could not be
// given is logged.
TEST_F(ControlDaemon, ReconfigurationGoesOnWhenItsRequesterHasLeft) {
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    addConf("NQX_CALL_ROQ_WITH_TCP=y");
    shareDir();
    start();
    const pid_t pid = pid_;
    const std::string cluster = conf_.file("nqx.cluster.d1");
    const std::string text = testutil::readFile(cluster);
    ASSERT_TRUE(clusterFileAsPipe(cluster));
    {
        TcpClient tcpAdmin("127.0.0.2", port_);
        ASSERT_TRUE(tcpAdmin.connected());
        tcpAdmin.send(ROQ_REBOOT, rootAuth());
        const int pipeFd = checkOpened(cluster);
        ASSERT_GE(pipeFd, 0) << log();
        // The requester leaves; the daemon closes its end once it sees so.
        ASSERT_EQ(shutdown(tcpAdmin.fd(), SHUT_WR), 0);
        EXPECT_TRUE(tcpAdmin.closedByPeer(static_cast<int>(testutil::scaledMs(30000)))) << log();
        // The check reads the sound file and passes.
        testutil::writeFile(cluster + ".new", text);
        ASSERT_EQ(rename((cluster + ".new").c_str(), cluster.c_str()), 0);
        EXPECT_EQ(write(pipeFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(pipeFd);
    }
    bool back = false;
    for (testutil::Deadline d(std::chrono::seconds(60)); !back && !d.passed();)
        back = procFile("environ").find("NQX_ROQ_LOCK=") != std::string::npos &&
               answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
    ASSERT_TRUE(back) << log();
    EXPECT_EQ(pid_, pid);
    EXPECT_NE(log().find("Restarting ROQ"), std::string::npos) << log();
    EXPECT_NE(log().find("reconfigReq: Error sending reconfig acknowledgement to 127.0.0.2"),
              std::string::npos)
        << log();
}

// The check of a reconfiguration judges the configuration, not the host's
// state that the running daemon serves through: a host cache directory
// that cannot be made (its parent is missing) is logged by the daemon at
// its start, and the same configuration is still taken again.
TEST_F(ControlDaemon, ReconfigurationPassesWithTheHostCacheDirectoryMissing) {
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    // The cluster's directory under the share directory is not there.
    addConf("NQB_SHAREDIR=" + logs_.path());
    start();
    const pid_t pid = pid_;
    ASSERT_NE(log().find("mkdir(" + logs_.file("d1") + "/logdir) failed"), std::string::npos)
        << log();
    EXPECT_EQ(udp(ROQ_REBOOT, rootAuth(), "127.0.0.2", static_cast<int>(testutil::scaledMs(60000))),
              ROQE_NO_ERR)
        << log();
    bool back = false;
    for (testutil::Deadline d(std::chrono::seconds(60)); !back && !d.passed();)
        back = procFile("environ").find("NQX_ROQ_LOCK=") != std::string::npos &&
               answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
    ASSERT_TRUE(back) << log();
    EXPECT_EQ(pid_, pid);
    EXPECT_EQ(log().find("reconfigCheck: the new configuration does not pass its check"),
              std::string::npos)
        << log();
    struct stat st;
    EXPECT_NE(stat(logs_.file("d1").c_str(), &st), 0) << "the check made nothing";
}

}  // namespace

namespace {

// A placement request body: one host for the select text, asked by
// dhost2 (127.0.0.2).
std::vector<char> placementBody(const std::string& select) {
    return testutil::placementBody(select, "dhost2");
}

// A password as the clients send it, enciphered with the built-in keys.
std::string sealedPassword(const char* password) {
    char* t = encryptPassword(password);
    std::string text = t != nullptr ? t : "";
    free(t);
    return text;
}

// The body of a password check (28) or store (31) of user's text.
std::vector<char> passwordCheckBody(const std::string& user, const std::string& text) {
    return xdrEncode([&](XDR* x) {
        std::string name = user, b0(64, '\0'), b1(64, '\0');
        b0.replace(0, text.size(), text);
        b1.replace(0, text.size(), text);
        passwdReq req{&name[0], &b0[0], &b1[0]};
        xdr_passwdReq(x, &req);
    });
}

// The bytes of a host's resident memory, from its status file.
long residentKb(pid_t pid) {
    const std::string text = testutil::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + 6);
}

// The deadline of the stalling senders below (the daemon's API receive
// time-out, which bounds a reply and a message under way): far beyond what
// even a loaded machine takes to answer the other client a few times, so
// that answers before it expires show that the stall held no one else.
constexpr int kStallS = 30;

// A client on a cluster host that pings and asks for a placement over and
// over while the test runs, counting its answers and keeping the longest
// wait.  A datagram is sent again each second until answered, as the
// library does (under a flood the kernel may drop anyone's); a request not
// answered within the stall deadline counts as unanswered.
class Prober {
  public:
    explicit Prober(int port) : port_(port), thread_([this] { run(); }) {}
    ~Prober() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long maxMs() const { return maxMs_; }
    int asked() const { return asked_; }
    int answered() const { return answered_; }
    int unanswered() const { return unanswered_; }
    // Waits until `more` answers come after `from` answers, or the
    // deadline passes; true when they came.
    bool awaitAnswers(int from, int more, std::chrono::steady_clock::time_point deadline) const {
        while (answered_ < from + more && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return answered_ >= from + more;
    }

  private:
    void run() {
        UdpClient c("127.0.0.2");
        const std::vector<char> place = placementBody("select[type==any]");
        for (int round = 0; !done_; round++) {
            const int code = round % 2 == 0 ? ROQ_PING : ROQ_PLACEMENT;
            const auto start = std::chrono::steady_clock::now();
            auto sent = start - std::chrono::seconds(1);
            std::optional<DgramReply> reply;
            while (!reply &&
                   std::chrono::steady_clock::now() - start < std::chrono::seconds(kStallS)) {
                if (std::chrono::steady_clock::now() - sent >= std::chrono::seconds(1)) {
                    c.send(code, "127.0.0.1", static_cast<uint16_t>(port_), 34,
                           code == ROQ_PLACEMENT ? place : std::vector<char>{});
                    sent = std::chrono::steady_clock::now();
                }
                reply = c.reply();
                if (!reply)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
            asked_++;
            if (!reply) {
                unanswered_++;
                printf("unanswered: request %d at %ld ms of the run\n", code,
                       static_cast<long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(start - begun_)
                               .count()));
                continue;
            }
            answered_++;
            if (ms > maxMs_)
                maxMs_ = ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int port_;
    std::atomic<bool> done_{false};
    std::atomic<long> maxMs_{0};
    std::atomic<int> asked_{0}, answered_{0}, unanswered_{0};
    const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    std::thread thread_;
};

// The daemon still holds the other end of this connected socket: its side
// is established (a connection it closed shows as closing in the kernel's
// table even while its unsent bytes wait).
bool daemonHolds(int fd) {
    sockaddr_in mine = {}, theirs = {};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0)
        return false;
    len = sizeof theirs;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0)
        return false;
    // The table prints each address as its 32-bit value in hex and the port.
    auto entry = [](const sockaddr_in& a) {
        char text[32];
        snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
        return std::string(text);
    };
    const std::string wanted = entry(theirs) + " " + entry(mine) + " ";
    const std::string table = testutil::readFile("/proc/net/tcp");
    const size_t at = table.find(wanted);
    return at != std::string::npos && table.compare(at + wanted.size(), 2, "01") == 0;
}

// The texts a log repeats most (each line from its function's name on,
// digits left out), with their counts: what filled it.
std::string mostLogged(const std::string& text) {
    std::map<std::string, int> counts;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t version = line.find(" 3.4.0 ");
        if (version != std::string::npos)
            line = line.substr(version + 7);
        std::string kind;
        for (char ch : line.substr(0, 80))
            if (!isdigit(static_cast<unsigned char>(ch)))
                kind += ch;
        counts[kind]++;
    }
    std::vector<std::pair<int, std::string>> top;
    for (const auto& [kind, n] : counts)
        top.emplace_back(n, kind);
    std::sort(top.rbegin(), top.rend());
    std::string out;
    for (size_t i = 0; i < top.size() && i < 8; i++)
        out += std::to_string(top[i].first) + " x " + top[i].second + "\n";
    return out;
}

// The daemon has closed this connection (its end of file is here).
bool closedByDaemon(int fd) {
    pollfd p = {fd, POLLIN, 0};
    char b;
    return poll(&p, 1, 0) == 1 && recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

// A master of a 1,000-host cluster under one sender after another - a
// removal of its own record, a client that never reads a large reply, a
// huge body announced by an outsider, a host filling the client table with
// half headers, the costliest selects, a client that sends half a request,
// local clients holding the password service, a local user checking its
// own password with wrong ones, forged replies and errors
// from a daemons' port, floods of refused and unknown datagrams, a ping
// flood from one socket, outsiders holding connections, a user keeping
// slave-configuration connections, unread lists of all hosts,
// text-against-number selects at full rate - keeps answering another
// client's pings and placements, stays up, and keeps its memory and its
// log bounded.  Each stall is shown not to hold the other client by its
// answers coming while the daemon still holds the staller, that is before
// the staller's deadline: a daemon that waited on the staller would answer
// only once it dropped it.
TEST_F(ControlDaemon, OneSenderHoldsNoOneElse) {
    // This thread, and the daemons it starts, in a network namespace of
    // their own with each socket's send buffer held to 64 kB: a
    // host-information reply of 1,000 hosts (160 kB) is then more than the
    // kernel takes for a client that does not read, as the reply of a
    // cluster of 25,000 hosts is with the usual buffers.
    testutil::ThreadNetns netns("echo '4096 16384 65536' >/proc/sys/net/ipv4/tcp_wmem");
    ASSERT_TRUE(netns.ok()) << netns.why();
    // dhost1000 lives in a namespace of its own, where a forger can take
    // the daemons' port.
    testutil::Netns peer;
    ASSERT_TRUE(peer.ok());
    // The flooding outsiders are named (outside the cluster): a name the
    // hosts file does not give would be asked of the machine's resolver.
    std::string hosts = "127.0.0.1 dhost1\n127.0.0.2 dhost2\n127.0.0.3 dhost3\n";
    for (int i = 1; i <= 100; i++)
        hosts += "127.0.6." + std::to_string(i) + " outsider" + std::to_string(i) + "\n";
    std::string lines =
        "dhost1 X64 NTX64 1 (linux)\ndhost2 X64 NTX64 1 (linux)\n"
        "dhost3 X64 NTX64 1 (linux)\n";
    for (int i = 4; i <= 1000; i++) {
        const std::string name = "dhost" + std::to_string(i);
        hosts +=
            (i == 1000 ? peer.there()
                       : "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)) +
            " " + name + "\n";
        lines += name + " X64 NTX64 1 (linux)\n";
    }
    testutil::writeFile(conf_.file("hosts"), hosts);
    testutil::writeFile(conf_.file("nqx.cluster.d1"),
                        "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                        "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                            lines + "End Host\n");
    addConf("NQX_NON_PRIVILEGED_PORTS=y");
    addConf("NQX_XF_NON_PRIVILEGED_PORTS=y");
    // Passwords are checked by the test PAM module, in a mount namespace
    // of the daemon's own: "right" is every account's, and a wrong one asks
    // for a failure delay of 4 s.
    testutil::TempDir pam;
    testutil::writeTestPamService(pam.path(), "pass=right delay=4000000");
    launcher_ = testutil::pamDirLauncher(pam.path());
    {
        const std::string conf = testutil::readFile(conf_.file("nqx.conf"));
        const size_t at = conf.find("NQX_API_RECVTIMEOUT=2\n");
        ASSERT_NE(at, std::string::npos) << conf;
        testutil::writeFile(conf_.file("nqx.conf"),
                            conf.substr(0, at) + "NQX_API_RECVTIMEOUT=" + std::to_string(kStallS) +
                                conf.substr(at + 21));
    }
    start();
    const size_t logBefore = log().size();
    const long rssBefore = residentKb(pid_);
    Prober prober(port_);
    const auto begun = std::chrono::steady_clock::now();
    auto phase = [&](const char* what) {
        printf("%ld ms: %s\n",
               static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - begun)
                                     .count()),
               what);
    };

    // One row per way a sender holds the master: each runs while the other
    // client asks, and shows that client answered before the sender's
    // deadline.  Rows are added here.
    struct HoldRow {
        const char* what;
        std::function<void()> run;
    };
    const HoldRow rows[] = {
        {"a removal of the master's own record, twice",
         [&] {
             char name[] = "dhost1";
             auto body = xdrEncode([&](XDR* x) {
                 char* n = name;
                 xdr_hostRemoveReq(x, &n);
             });
             for (int i = 0; i < 2; i++)
                 EXPECT_EQ(udp(ROQ_REMOVE_HOST, body), ROQE_CONTAINER);
             EXPECT_EQ(udp(ROQ_GET_MASTINFO, {}), ROQE_NO_ERR);
         }},
        {"a client that never reads its host information",
         [&] {
             int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             int small = 4096;
             setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             sockaddr_in from = {};
             from.sin_family = AF_INET;
             inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
             sockaddr_in to = {};
             to.sin_family = AF_INET;
             to.sin_port = htons(static_cast<uint16_t>(port_));
             inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
             ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
             std::vector<std::string> names;
             for (int i = 1; i <= 1000; i++)
                 names.push_back("dhost" + std::to_string(i));
             const std::vector<char> req = testutil::hostInfoRequest(names);
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL),
                       static_cast<ssize_t>(req.size()));
             // The daemon has begun its reply, which the socket cannot take whole.
             pollfd p = {fd, POLLIN, 0};
             EXPECT_EQ(poll(&p, 1, kStallS * 1000), 1);
             const int answers = prober.answered();
             EXPECT_TRUE(prober.awaitAnswers(answers, 3, deadline));
             EXPECT_TRUE(daemonHolds(fd)) << "the other client was answered only after the drop";
             close(fd);
         }},
        {"an outsider announcing a 256 MiB body",
         [&] {
             TcpClient c("127.0.5.1", port_);
             ASSERT_TRUE(c.connected());
             ZEBHeader h;
             initZEBHeader_(&h);
             h.opCode = ROQ_GET_CONF;
             h.version = 34;
             h.length = 256 << 20;
             std::vector<char> bytes(1 << 20, 'x');
             XDR x;
             xdrmem_create(&x, bytes.data(), 64, XDR_ENCODE);
             xdr_ZEBHeader(&x, &h);
             xdr_destroy(&x);
             send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
             EXPECT_TRUE(c.closedByPeer(kStallS * 1000));
             EXPECT_LT(residentKb(pid_) - rssBefore, 64 * 1024) << "kB grown";
         }},
        {"a cluster host filling the table with half headers",
         [&] {
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             std::vector<std::unique_ptr<TcpClient>> held;
             for (int i = 0; i < 60; i++) {
                 held.push_back(std::make_unique<TcpClient>("127.0.0.3", port_));
                 send(held.back()->fd(), "\0\0\0", 3, MSG_NOSIGNAL);
             }
             TcpClient other("127.0.0.2", port_);
             ASSERT_TRUE(other.connected());
             other.send(ROQ_PING);
             EXPECT_EQ(replyCode(other.reply(kStallS * 1000)), ROQE_NO_ERR);
             const int from = prober.answered();
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
             // The host keeps its share of the table, its half headers waiting.
             int holding = 0;
             for (auto& c : held)
                 holding += closedByDaemon(c->fd()) ? 0 : 1;
             EXPECT_EQ(holding, static_cast<int>(TCP_PEER_SHARE));
         }},
        {"the costliest selects",
         [&] {
             // Chains of 512 bytes, the longest a requirement may be, of the
             // terms that cost the most once (alternatives of numbers and strings,
             // single "|" and "&", an unknown host name; 999 of the hosts have no
             // load yet), each asked ten times; then far longer ones, refused
             // before anything parses them, by datagram and over a connection.
             const int from = prober.answered();
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             UdpClient asker("127.0.0.2");
             for (const char* term :
                  {"mem>1||", "type==NTX64||", "mem>1|", "mem>1&", "hname=='no'||"}) {
                 const std::vector<char> body = placementBody(chainSelect(term, 512).c_str());
                 for (int i = 0; i < 10; i++) {
                     asker.send(ROQ_PLACEMENT, "127.0.0.1", static_cast<uint16_t>(port_), 34, body);
                     EXPECT_NE(replyCode(awaitReply(asker, kStallS * 1000)), 0) << term;
                 }
             }
             asker.send(ROQ_PLACEMENT, "127.0.0.1", static_cast<uint16_t>(port_), 34,
                        placementBody(chainSelect("d(fs)|", 15000).c_str()));
             EXPECT_EQ(replyCode(awaitReply(asker, kStallS * 1000)), ROQE_BAD_ARGS);
             TcpClient c("127.0.0.2", port_);
             ASSERT_TRUE(c.connected());
             c.send(ROQ_PLACEMENT, placementBody(chainSelect("mem>1||", 200000).c_str()));
             EXPECT_EQ(replyCode(c.reply(kStallS * 1000)), ROQE_BAD_ARGS);
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
         }},
        {"a client that sends half a request and waits",
         [&] {
             TcpClient c("127.0.0.2", port_);
             ASSERT_TRUE(c.connected());
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             const std::vector<char> req =
                 UdpClient::request(ROQ_PLACEMENT, 34, placementBody("select[mem>1]"));
             ASSERT_EQ(send(c.fd(), req.data(), req.size() / 2, MSG_NOSIGNAL),
                       static_cast<ssize_t>(req.size() / 2));
             const int from = prober.answered();
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
             EXPECT_TRUE(daemonHolds(c.fd()))
                 << "the other client was answered only after the drop";
         }},
        {"local clients holding the password service",
         [&] {
             // Sixteen connections that each begin a request and add a byte now
             // and then, never ending it, and a local user (nobody) that tries
             // for 64 such connections: root's request on the service is
             // answered while the service still holds root's sixteen and the
             // user's share of eight.
             const std::string path = logs_.path() + "/run/roq-d1.passwdnpp";
             // The service's thread makes its socket after the daemon has begun
             // to answer requests: the first connection waits for it.
             auto connectService = [&path](std::chrono::steady_clock::time_point until) {
                 sockaddr_un a = {};
                 a.sun_family = AF_UNIX;
                 snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
                 for (;;) {
                     const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                     if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                         return fd;
                     close(fd);
                     if (std::chrono::steady_clock::now() >= until)
                         return -1;
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 }
             };
             const int first =
                 connectService(std::chrono::steady_clock::now() + std::chrono::seconds(kStallS));
             ASSERT_GE(first, 0) << "no password service on " << path;
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             std::vector<int> hogs = {first};
             EXPECT_EQ(send(first, "3 ", 2, MSG_NOSIGNAL), 2);
             for (int i = 1; i < 16; i++) {
                 hogs.push_back(connectService(deadline));
                 ASSERT_GE(hogs.back(), 0) << path;
                 EXPECT_EQ(send(hogs.back(), "3 ", 2, MSG_NOSIGNAL), 2);
             }
             for (int fd : hogs)
                 EXPECT_EQ(send(fd, "r", 1, MSG_NOSIGNAL), 1);
             // The user says when it holds what it got, and after the word to
             // go on how many of its connections are still open.
             chmod(logs_.path().c_str(), 0755);  // every user reaches the socket
             testutil::UserChild user(65534, [&](int test) {
                 std::vector<int> mine;
                 for (int i = 0; i < 64; i++) {
                     const int fd = connectService(deadline);
                     if (fd >= 0)
                         (void)!send(fd, "3 ", 2, MSG_NOSIGNAL);
                     mine.push_back(fd);
                 }
                 char b = 0;
                 if (!testutil::tell(test, 0) || !testutil::hear(test, &b))
                     return 3;
                 char open = 0;
                 for (int fd : mine)
                     open = static_cast<char>(open + (fd >= 0 && !closedByDaemon(fd) ? 1 : 0));
                 return testutil::tell(test, open) ? 0 : 4;
             });
             char open = -1;
             EXPECT_TRUE(user.hear(&open, kStallS * 1000)) << "the user could not connect";
             const int root = connectService(deadline);
             ASSERT_GE(root, 0);
             EXPECT_EQ(send(root, "30 root", 8, MSG_NOSIGNAL), 8);
             pollfd p = {root, POLLIN, 0};
             char reply[1024] = "";
             EXPECT_EQ(poll(&p, 1, kStallS * 1000), 1);
             EXPECT_GT(recv(root, reply, sizeof reply - 1, MSG_DONTWAIT), 0);
             EXPECT_EQ(std::string(reply).substr(0, 2), "4 ") << reply;
             EXPECT_LT(std::chrono::steady_clock::now(), deadline);
             for (int fd : hogs) {
                 EXPECT_FALSE(closedByDaemon(fd)) << "root was answered only after the drop";
                 close(fd);
             }
             close(root);
             EXPECT_TRUE(user.tell(0));
             EXPECT_TRUE(user.hear(&open, kStallS * 1000));
             EXPECT_EQ(open, 8) << "the user's connections still open";
             EXPECT_EQ(user.wait(), 0);
         }},
        {"a local user checking its own password with wrong ones",
         [&] {
             // Each wrong password holds its answer for PAM's failure delay
             // (at least 3 s of the 4 s asked, as PAM varies it) and
             // the user's next check behind it; beyond its share the user
             // is told "busy" at once.  Root's own check, asked meanwhile,
             // is answered "right" before any of the user's delayed
             // answers: it waited for none of them.  The user asks on
             // connections, where its own account is proven.
             const std::string wrong = sealedPassword("wrong");
             const int from = prober.answered();
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             // The user tells when it has asked, then, once told root was
             // answered, how many delayed answers it had by then, and at
             // last how many delayed and busy answers it had in all.
             testutil::UserChild user(65534, [&](int test) {
                 std::vector<int> mine;
                 const sockaddr_storage daemon =
                     testutil::socketEnd(AF_INET, "127.0.0.1", static_cast<uint16_t>(port_));
                 for (int i = 0; i < 6; i++) {
                     const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                     const sockaddr_storage here = testutil::socketEnd(AF_INET, "127.0.0.3", 0);
                     const std::vector<char> msg =
                         UdpClient::request(i % 2 != 0 ? ROQ_SET_PASSWD : ROQ_CHECK_PASSWD, 34,
                                            passwordCheckBody("nobody", wrong));
                     if (bind(fd, reinterpret_cast<const sockaddr*>(&here), sizeof(sockaddr_in)) !=
                             0 ||
                         connect(fd, reinterpret_cast<const sockaddr*>(&daemon),
                                 sizeof(sockaddr_in)) != 0 ||
                         send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(msg.size()))
                         return 3;
                     mine.push_back(fd);
                 }
                 // The answers come whole on each connection: a header each.
                 std::vector<bool> answered(mine.size(), false);
                 int busy = 0, delayed = 0;
                 // Waits up to waitMs for a connection not answered yet.
                 const auto readAnswers = [&](int waitMs) {
                     std::vector<pollfd> p;
                     for (size_t i = 0; i < mine.size(); i++)
                         if (!answered[i])
                             p.push_back({mine[i], POLLIN, 0});
                     if (p.empty() || poll(p.data(), p.size(), waitMs) <= 0)
                         return;
                     for (size_t i = 0; i < mine.size(); i++) {
                         char b[256];
                         const ssize_t n =
                             answered[i] ? 0 : recv(mine[i], b, sizeof b, MSG_DONTWAIT);
                         if (n <= 0)
                             continue;
                         answered[i] = true;
                         const int code = testutil::headerCode(std::vector<char>(b, b + n));
                         if (code >= 0)
                             (code == ROQE_IGNORED ? busy : delayed)++;
                     }
                 };
                 char b = 0;
                 if (!testutil::tell(test, 0) || !testutil::hear(test, &b))
                     return 4;
                 readAnswers(0);
                 if (!testutil::tell(test, static_cast<char>(delayed)))
                     return 5;
                 while (delayed == 0 && busy + delayed < static_cast<int>(mine.size()) &&
                        std::chrono::steady_clock::now() < deadline)
                     readAnswers(100);
                 for (int fd : mine)
                     close(fd);
                 return testutil::tell(test, static_cast<char>(delayed)) &&
                                testutil::tell(test, static_cast<char>(busy))
                            ? 0
                            : 6;
             });
             char asked = -1;
             ASSERT_TRUE(user.hear(&asked, kStallS * 1000)) << "the user could not ask";
             auto rootClient = UdpClient::reserved("127.0.0.2");
             ASSERT_TRUE(rootClient);
             UdpClient& root = *rootClient;
             root.send(ROQ_CHECK_PASSWD, "127.0.0.1", static_cast<uint16_t>(port_), 34,
                       passwordCheckBody("root", sealedPassword("right")));
             EXPECT_EQ(replyCode(awaitReply(root, kStallS * 1000)), ROQE_NO_ERR);
             char delayedBefore = -1, delayed = -1, busy = -1;
             EXPECT_TRUE(user.tell(0));
             ASSERT_TRUE(user.hear(&delayedBefore, kStallS * 1000));
             EXPECT_EQ(delayedBefore, 0) << "the user's delayed answers came before root's";
             // The user's checks are answered, not dropped: the first of
             // them once its delay is over.
             ASSERT_TRUE(user.hear(&delayed, kStallS * 1000));
             ASSERT_TRUE(user.hear(&busy, kStallS * 1000));
             EXPECT_EQ(delayed, 1);
             EXPECT_GE(busy, 1) << "the user's checks beyond its share";
             EXPECT_EQ(user.wait(), 0);
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
         }},
        {"forged replies and errors from a cluster host's daemons' port",
         [&] {
             // From dhost1000's daemons' port: replies of every error code, which
             // the daemon reads as requests of the same numbers, and control
             // requests it cannot decode.  No error goes back to the daemons'
             // port, where a daemon would read it as a request in turn.  A ping
             // from another port of the host, sent after them, is read after
             // them.  The count of errors that came back; -1 when the forger
             // could not run, -2 when the ping was not answered.
             const int from = prober.answered();
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             const int errors = testutil::inNetns(peer.name(), [&] {
                 UdpClient forger(peer.there().c_str(), static_cast<uint16_t>(port_));
                 UdpClient asker(peer.there().c_str());
                 if (!forger.bound() || !asker.bound())
                     return -1;
                 const char* to = peer.here().c_str();
                 for (int round = 0; round < 5; round++) {
                     for (int code = ROQE_WRONG_MASTER; code <= ROQE_CPUBIND; code++)
                         forger.send(code, to, static_cast<uint16_t>(port_), 34, {1, 2, 3});
                     for (int code : {ROQ_REBOOT, ROQ_LOCK_HOST, ROQ_SHUTDOWN, ROQ_REMOVE_HOST})
                         forger.send(code, to, static_cast<uint16_t>(port_), 34, {1, 2, 3});
                 }
                 // The host's datagrams share one queue: the ping is sent
                 // again each second until answered, as the library does.
                 bool answered = false;
                 for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
                      !answered && std::chrono::steady_clock::now() < until;) {
                     asker.send(ROQ_PING, to, static_cast<uint16_t>(port_));
                     answered = awaitReply(asker, 1000).has_value();
                 }
                 if (!answered)
                     return -2;
                 int back = 0;
                 while (auto r = forger.reply())
                     back += r->hdr.opCode != ROQE_NO_ERR ? 1 : 0;
                 return back;
             });
             EXPECT_EQ(errors, 0);
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
         }},
        {"floods of refused and unknown datagrams",
         [&] {
             std::vector<std::unique_ptr<UdpClient>> outsiders;
             for (int i = 1; i <= 100; i++)
                 outsiders.push_back(
                     std::make_unique<UdpClient>(("127.0.6." + std::to_string(i)).c_str()));
             UdpClient member("127.0.0.2");
             // A thousand datagrams a second: more than a busy cluster's clients
             // send, less than a sanitized build serves (beyond what the daemon
             // reads, the kernel drops datagrams, anyone's).  The floods go on
             // for two seconds at least and until the other client has had
             // answers amid them.
             const int from = prober.answered();
             const auto least = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             for (int round = 0; std::chrono::steady_clock::now() < deadline; round++) {
                 if (std::chrono::steady_clock::now() >= least && prober.answered() >= from + 5)
                     break;
                 for (auto& o : outsiders)
                     o->send(ROQ_PING, "127.0.0.1", static_cast<uint16_t>(port_), 34);
                 member.send(90 + round % 7, "127.0.0.1", static_cast<uint16_t>(port_), 34);
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             EXPECT_GE(prober.answered(), from + 5);
         }},
        {"a ping flood from one address",
         [&] {
             // One socket sends pings as fast as it can for two seconds at
             // least and until the other client has had answers amid them.
             std::atomic<bool> done{false};
             std::atomic<long> sent{0};
             std::thread flood([&] {
                 UdpClient f("127.0.0.3");
                 const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
                 while (!done) {
                     f.sendRaw(ping, "127.0.0.1", static_cast<uint16_t>(port_));
                     sent++;
                 }
             });
             const int from = prober.answered();
             const auto least = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             while (std::chrono::steady_clock::now() < deadline &&
                    (std::chrono::steady_clock::now() < least || prober.answered() < from + 5))
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             done = true;
             flood.join();
             printf("flood: %ld pings sent\n", sent.load());
             EXPECT_GE(prober.answered(), from + 5);
         }},
        {"nine addresses of a host outside the cluster holding connections from reserved ports",
         [&] {
             // 50 idle connections from each, as many as one address may
             // hold: each far more than its part of the outsiders' share of
             // the client table, and together far more than the share,
             // which keeps room for the cluster's hosts.
             struct rlimit fdLimit;
             getrlimit(RLIMIT_NOFILE, &fdLimit);
             if (fdLimit.rlim_cur < 1024 && fdLimit.rlim_max >= 1024) {
                 fdLimit.rlim_cur = 1024;
                 setrlimit(RLIMIT_NOFILE, &fdLimit);
             }
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             std::vector<std::unique_ptr<TcpClient>> held;
             for (int a = 1; a <= 9; a++)
                 for (int i = 0; i < static_cast<int>(TCP_PEER_SHARE); i++)
                     held.push_back(std::make_unique<TcpClient>(
                         ("127.0.6." + std::to_string(a)).c_str(), port_, 600 + i));
             TcpClient member("127.0.0.2", port_);
             ASSERT_TRUE(member.connected());
             member.send(ROQ_PING);
             EXPECT_EQ(replyCode(member.reply(kStallS * 1000)), ROQE_NO_ERR);
             const int from = prober.answered();
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
             int holding = 0;
             for (auto& c : held)
                 holding += c->connected() && !closedByDaemon(c->fd()) ? 1 : 0;
             EXPECT_LE(holding, static_cast<int>(TCP_OUTSIDER_SHARE));
         }},
        {"a user of a cluster host keeping slave-configuration connections open",
         [&] {
             // Only a daemon that proved itself keeps its configuration
             // channel open: an ordinary user's connections are closed once
             // their answer is out, and root's request from the same
             // address is answered.
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             testutil::UserChild user(65534, [&](int test) {
                 std::vector<std::unique_ptr<TcpClient>> mine;
                 const std::vector<char> req = UdpClient::request(ROQ_SROQCONF_REQ, 34, {});
                 for (int i = 0; i < 20; i++) {
                     mine.push_back(std::make_unique<TcpClient>("127.0.0.3", port_));
                     (void)!::send(mine.back()->fd(), req.data(), req.size(), MSG_NOSIGNAL);
                 }
                 char closed = 0;
                 for (auto& c : mine) {
                     // Read to the end the daemon gives, within the deadline.
                     for (;;) {
                         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now());
                         pollfd p = {c->fd(), POLLIN, 0};
                         if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
                             break;
                         char buf[4096];
                         const ssize_t n = recv(c->fd(), buf, sizeof buf, 0);
                         if (n <= 0) {
                             closed = static_cast<char>(closed + 1);
                             break;
                         }
                     }
                 }
                 return testutil::tell(test, closed) ? 0 : 3;
             });
             TcpClient root("127.0.0.3", port_);
             ASSERT_TRUE(root.connected());
             root.send(ROQ_PING);
             EXPECT_EQ(replyCode(root.reply(kStallS * 1000)), ROQE_NO_ERR);
             char closed = -1;
             EXPECT_TRUE(user.hear(&closed, kStallS * 1000));
             EXPECT_EQ(closed, 20) << "the user's connections the daemon closed";
             EXPECT_EQ(user.wait(), 0);
         }},
        {"connections that never read their list of all hosts",
         [&] {
             // Each reply is far more than the socket takes: what waits
             // for the clients is bounded, and no one else waits for them.
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             const long rssRow = residentKb(pid_);
             std::vector<std::unique_ptr<TcpClient>> held;
             for (int i = 0; i < 40; i++) {
                 held.push_back(std::make_unique<TcpClient>("127.0.0.2", port_));
                 int small = 4096;
                 setsockopt(held.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                 held.back()->send(ROQ_GET_ALLHOSTS);
             }
             const int from = prober.answered();
             EXPECT_TRUE(prober.awaitAnswers(from, 3, deadline));
             int holding = 0;
             for (auto& c : held)
                 holding += daemonHolds(c->fd()) ? 1 : 0;
             printf("unread replies held: %d\n", holding);
             EXPECT_LT(residentKb(pid_) - rssRow, 64 * 1024) << "kB grown";
         }},
        {"the costly text-against-number select at full rate",
         [&] {
             // Eighteen comparisons of the host name with a number (492
             // bytes): the costliest select per byte.  One socket keeps the queue full
             // for two seconds at least and until the other client has had
             // answers amid them.
             std::string select = "select[";
             for (int i = 0; i < 18; i++)
                 select += std::string(i ? "&&" : "") + "hname>0.30000000000000004";
             select += "]";
             const std::vector<char> req =
                 UdpClient::request(ROQ_PLACEMENT, 34, placementBody(select));
             std::atomic<bool> done{false};
             std::thread asker([&] {
                 UdpClient a("127.0.0.3");
                 while (!done) {
                     for (int i = 0; i < 100; i++)
                         a.sendRaw(req, "127.0.0.1", static_cast<uint16_t>(port_));
                     while (a.reply()) {
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 }
             });
             const int from = prober.answered();
             const auto least = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStallS);
             while (std::chrono::steady_clock::now() < deadline &&
                    (std::chrono::steady_clock::now() < least || prober.answered() < from + 5))
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             done = true;
             asker.join();
             EXPECT_GE(prober.answered(), from + 5);
         }},
    };
    for (const HoldRow& row : rows) {
        SCOPED_TRACE(row.what);
        phase(row.what);
        row.run();
    }
    prober.stop();
    EXPECT_TRUE(alive());
    EXPECT_EQ(prober.unanswered(), 0);
    // No answer waited as long as a stall's deadline.
    printf("longest answer to the other client: %ld ms of %d requests\n", prober.maxMs(),
           prober.asked());
    EXPECT_LT(prober.maxMs(), kStallS * 1000);
    const size_t grown = log().size() - logBefore;
    printf("log grew by %zu bytes\n", grown);
    EXPECT_LT(grown, 256u * 1024u) << mostLogged(log().substr(logBefore));
    // Queued replies are capped at 64 MB in all; the sanitizer build keeps
    // freed blocks in its quarantine besides, which a busy run leaves
    // resident.
    EXPECT_LT(residentKb(pid_) - rssBefore, 192 * 1024) << "kB grown";
}
