// The real daemon binary as a service: once it tells the service manager
// it is ready (READY=1), a request of each kind is answered, also while the
// first master candidate still waits to take over as master.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/notifysocket.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/load/masterann.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/daemonproc.h"
#include "tests/support/testutil.h"

// Named: the test programs' files are compiled in batches, where file-local
// helpers of the same name would meet.
namespace readytest {

using testutil::DgramReply;
using testutil::rootAuth;
using testutil::UdpClient;
using testutil::xdrEncode;

const char kTakeOver[] = "initNewMaster: This is now the master host.";

std::vector<char> lockBody() {
    return xdrEncode([](XDR* x) {
        roqLockReq q = {};
        q.operation = 1;
        q.duration = 60;
        snprintf(q.userName, sizeof q.userName, "root");
        ZEBHeader h;
        initZEBHeader_(&h);
        xdr_roqLockReq(x, &q, &h);
    });
}

// dhost2's daemon announcing itself as the master of d1.
std::vector<char> announcementOfDhost2(int port) {
    return UdpClient::request(ROQ_MASTER_ANN, 34, xdrEncode([port](XDR* x) {
                                  ZEBHeader h;
                                  initZEBHeader_(&h);
                                  masterReg reg = {};
                                  snprintf(reg.clusterName, sizeof reg.clusterName, "d1");
                                  snprintf(reg.masterName, sizeof reg.masterName, "dhost2");
                                  reg.portno = htons(static_cast<uint16_t>(port));
                                  xdr_masterReg(x, &reg, &h);
                                  xdr_masterRegExt(x, &reg, &h);
                              }));
}

std::vector<char> loadBody(const char* asking) {
    testutil::DecisionAsk ask;
    ask.names = {asking};
    return testutil::decisionBody(ask);
}

// A request over TCP from an address of this host to the daemon on
// 127.0.0.1, with its reply read until a deadline (none when the daemon
// closes the connection unanswered).
class TcpAsk {
  public:
    TcpAsk(const char* from, int port, int code, const std::vector<char>& body) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const std::vector<char> bytes = UdpClient::request(code, 34, body);
        sent_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(bytes.size());
    }
    ~TcpAsk() { close(fd_); }
    TcpAsk(const TcpAsk&) = delete;
    TcpAsk& operator=(const TcpAsk&) = delete;
    bool sent() const { return sent_; }

    // The whole reply header, once it is there; none while it is not.
    std::optional<DgramReply> poll() {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                closed_ = n == 0;
                break;
            }
            have_.insert(have_.end(), buf, buf + n);
        }
        if (have_.size() < 16)
            return std::nullopt;
        XDR x;
        xdrmem_create(&x, have_.data(), static_cast<u_int>(have_.size()), XDR_DECODE);
        DgramReply r;
        initZEBHeader_(&r.hdr);
        const bool ok = xdr_ZEBHeader(&x, &r.hdr);
        xdr_destroy(&x);
        return ok ? std::optional<DgramReply>(r) : std::nullopt;
    }
    // The daemon closed the connection.
    bool closed() const { return closed_; }

  private:
    int fd_ = -1;
    bool sent_ = false;
    bool closed_ = false;
    std::vector<char> have_;
};

class ReadyDaemon : public testutil::RealDaemon {
  protected:
    // Starts the daemon as host me in service mode and waits for READY=1
    // (the daemon has bound its port then; a daemon that lost its port to
    // another process of the machine is started again on another one).
    // These tests are of the first candidate's pause: it has its real
    // length, long enough that what is sent in it is answered in it.
    void startAsService(const char* me, testutil::NotifySocket* notify) {
        const std::string out = logs_.file("stderr");
        for (int attempt = 0; attempt < 5; attempt++) {
            const size_t outFrom = testutil::readFile(out).size();
            std::map<std::string, std::string> env = {{"VIRTUAL_HOSTNAME", me},
                                                      {"NOTIFY_SOCKET", notify->path},
                                                      {"ROQ_TEST_START_PAUSE_MS", "6000"}};
            ASSERT_EQ(
                testutil::spawnWithOutput(&pid_, {testutil::binary(), "-d", conf_.path(), "-S"},
                                          testutil::childEnvironment(env), out, out, O_APPEND),
                0);
            outFrom_ = outFrom;
            for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed() && alive();) {
                const std::string m = notify->next();
                if (m.find("READY=1") != std::string::npos) {
                    ASSERT_TRUE(testutil::holdsPort(pid_, port_)) << log(me);
                    return;
                }
                if (m.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const std::string text = testutil::readFile(out);
            if (!testutil::lostItsPort(text.substr(std::min(outFrom, text.size()))) &&
                !testutil::lostItsPort(log(me)))
                break;
            stop();
            movePort();
        }
        FAIL() << "no READY=1: " << testutil::readFile(out) << log(me);
    }

    void useMasterList(const char* list) {
        std::string conf = testutil::readFile(conf_.file("nqx.conf"));
        const std::string from = "NQX_MASTER_LIST=\"dhost1\"";
        conf.replace(conf.find(from), from.size(), std::string("NQX_MASTER_LIST=\"") + list + "\"");
        testutil::writeFile(conf_.file("nqx.conf"), conf);
    }

    struct Ask {
        const char* what;
        bool tcp;
        int code;
        std::vector<char> body;
    };

    // Each request sent at once, from dhost2 (127.0.0.2), and its answer
    // by a deadline.  When it was sent before the first candidate took
    // over as master, the answer must come before the take-over too: the
    // pause is served, not slept through.
    void expectAnswered(const std::vector<Ask>& asks, const char* me) {
        const bool pausing = log(me).find(kTakeOver) == std::string::npos;
        std::vector<std::unique_ptr<UdpClient>> udp;
        std::vector<std::unique_ptr<TcpAsk>> tcp;
        for (const Ask& a : asks) {
            if (a.tcp) {
                tcp.push_back(std::make_unique<TcpAsk>("127.0.0.2", port_, a.code, a.body));
                udp.push_back(nullptr);
                ASSERT_TRUE(tcp.back()->sent()) << a.what;
            } else {
                udp.push_back(std::make_unique<UdpClient>("127.0.0.2"));
                tcp.push_back(nullptr);
                udp.back()->send(a.code, "127.0.0.1", static_cast<uint16_t>(port_), 34, a.body);
            }
        }
        std::vector<bool> done(asks.size(), false);
        size_t left = asks.size();
        for (testutil::Deadline d(std::chrono::seconds(30)); left > 0 && !d.passed();) {
            for (size_t i = 0; i < asks.size(); i++) {
                if (done[i])
                    continue;
                std::optional<DgramReply> r = asks[i].tcp ? tcp[i]->poll() : udp[i]->reply();
                if (!r) {
                    if (asks[i].tcp && tcp[i]->closed()) {
                        ADD_FAILURE() << asks[i].what << ": closed unanswered";
                        done[i] = true;
                        left--;
                    }
                    continue;
                }
                const bool tookOver = log(me).find(kTakeOver) != std::string::npos;
                EXPECT_FALSE(pausing && tookOver) << asks[i].what << ": answered (" << r->hdr.opCode
                                                  << ") only once the daemon took over as master";
                EXPECT_GT(r->hdr.opCode, 0) << asks[i].what;
                done[i] = true;
                left--;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (size_t i = 0; i < asks.size(); i++)
            EXPECT_TRUE(done[i]) << asks[i].what << ": no answer";
    }

    std::vector<Ask> everyKind() {
        return {
            {"ping by datagram", false, ROQ_PING, {}},
            {"ping over TCP", true, ROQ_PING, {}},
            {"cluster name by datagram", false, ROQ_GET_CLUSNAME1, {}},
            {"load request by datagram", false, ROQ_LOAD_REQ, loadBody("dhost2")},
            {"placement by datagram", false, ROQ_PLACEMENT, loadBody("dhost2")},
            {"load request over TCP", true, ROQ_LOAD_REQ, loadBody("dhost2")},
            {"information request by datagram", false, ROQ_GET_INFO, {}},
            {"master information over TCP", true, ROQ_GET_MASTINFO, {}},
            {"lock request of an administrator", false, ROQ_LOCK_HOST, lockBody()},
        };
    }
};

// The first master candidate reports ready and then waits a few seconds
// before it takes over as master; a request of any kind sent meanwhile
// is answered at once, as a daemon that knows no master yet answers it.
TEST_F(ReadyDaemon, TheFirstCandidateServesFromReadyOn) {
    testutil::NotifySocket notify;
    startAsService("dhost1", &notify);
    expectAnswered(everyKind(), "dhost1");
    // The take-over still comes, and afterwards the master answers as one.
    for (testutil::Deadline d(std::chrono::seconds(60));
         !d.passed() && log("dhost1").find(kTakeOver) == std::string::npos;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(log("dhost1").find(kTakeOver), std::string::npos) << log("dhost1");
    UdpClient c("127.0.0.2");
    c.send(ROQ_GET_MASTINFO, "127.0.0.1", static_cast<uint16_t>(port_));
    const auto r = awaitReply(c, 10000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
}

// What the cluster's daemons send each other during the pause waits for
// the take-over, as it waited in the socket's buffer of a daemon that slept
// through the pause: an announcement of a lower-ranked host is refused by
// the master, which answers it with its own, and not by a daemon that
// knows no master yet.
TEST_F(ReadyDaemon, AnAnnouncementDuringThePauseMeetsTheMaster) {
    testutil::NotifySocket notify;
    startAsService("dhost1", &notify);
    const bool pausing = log("dhost1").find(kTakeOver) == std::string::npos;
    std::unique_ptr<UdpClient> dhost2 = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(dhost2 != nullptr);
    dhost2->sendRaw(announcementOfDhost2(port_), "127.0.0.1", static_cast<uint16_t>(port_));
    const std::string refused =
        "masterRegister: Host <dhost2> is trying to take over master ROQ from dhost1, not "
        "accepted";
    for (testutil::Deadline d(std::chrono::seconds(60));
         !d.passed() && log("dhost1").find(refused) == std::string::npos;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = log("dhost1");
    ASSERT_NE(text.find(refused), std::string::npos) << text;
    if (pausing) {
        EXPECT_LT(text.find(kTakeOver), text.find(refused));
    }
    EXPECT_EQ(text.find("trying to take over master ROQ, not accepted"), std::string::npos);
}

// Another candidate, whose master is not up, enters its loop right after
// READY=1.
TEST_F(ReadyDaemon, ACandidateThatIsNotFirstServesFromReadyOn) {
    useMasterList("dhost1 dhost2");
    testutil::NotifySocket notify;
    startAsService("dhost2", &notify);
    expectAnswered(everyKind(), "dhost2");
}

// A reconfiguration re-executes the daemon in place: the new image's
// READY=1 comes before its pause, which it serves as the first start did.
TEST_F(ReadyDaemon, AReexecutedFirstCandidateServesFromReadyOn) {
    // A configuration the reconfiguration's check passes: the cluster's
    // shared directory, where the master keeps its host cache.
    mkdir(logs_.file("d1").c_str(), 0755);
    testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                    "NQB_SHAREDIR=" + logs_.path() + "\n");
    testutil::NotifySocket notify;
    startAsService("dhost1", &notify);
    for (testutil::Deadline d(std::chrono::seconds(60));
         !d.passed() && log("dhost1").find(kTakeOver) == std::string::npos;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(log("dhost1").find(kTakeOver), std::string::npos) << log("dhost1");
    const size_t before = log("dhost1").size();
    // Root: from a reserved port, as a datagram proves root.
    auto adminClient = UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(adminClient);
    UdpClient& admin = *adminClient;
    admin.send(ROQ_REBOOT, "127.0.0.1", static_cast<uint16_t>(port_), 34, rootAuth());
    const auto r = awaitReply(admin, 60000);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->hdr.opCode, ROQE_NO_ERR) << log("dhost1").substr(before);
    bool reloading = false, ready = false;
    for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed() && !ready && alive();) {
        const std::string m = notify.next();
        reloading = reloading || m.find("RELOADING=1") != std::string::npos;
        ready = reloading && m.find("READY=1") != std::string::npos;
        if (m.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(ready) << log("dhost1");
    // The new image's log is what follows the request.
    const bool pausing = log("dhost1").find(kTakeOver, before) == std::string::npos;
    UdpClient c("127.0.0.2");
    c.send(ROQ_GET_MASTINFO, "127.0.0.1", static_cast<uint16_t>(port_));
    const auto answer = awaitReply(c, 30000);
    ASSERT_TRUE(answer.has_value());
    if (pausing) {
        EXPECT_EQ(log("dhost1").find(kTakeOver, before), std::string::npos)
            << "answered only once the new image took over";
    }
}

}  // namespace readytest
