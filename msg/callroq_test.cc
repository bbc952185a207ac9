// The client request path against fake daemons on 127.0.0.2 to .5, all on
// one port and named through the cluster's hosts file, with 1-second
// time-outs from the parameter file.
#include "msg/callroq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/testsupport/chantest.h"
#include "msg/testsupport/fakeroq.h"
#include "msg/testsupport/socktest.h"
#include "msg/testsupport/xdrtest.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/params.h"

using fakeroq::Answer;
using fakeroq::Cluster;
using fakeroq::Daemon;
using fakeroq::Request;

namespace {

// Calls that must not wait for a time-out run with one so long that
// having waited it cannot be mistaken for a slow machine.
constexpr int kLongTimeoutSec = 60;
constexpr int64_t kNoTimeoutWaitedMs = kLongTimeoutSec * 1000 / 2;

std::vector<Answer> answerOk(const Request&) {
    return {Answer::ok()};
}

std::vector<Answer> silent(const Request&) {
    return {};
}

std::string addrText(int which) {
    struct sockaddr_storage s;
    getRoqTarget_(which, &s);
    char buf[80];
    const char* t = sockaddr_ntop(reinterpret_cast<struct sockaddr*>(&s), buf, sizeof buf, 0);
    return t ? t : "";
}

// Asks the daemon of HOST for the cluster name; "" on failure.
std::string askName(const char* host) {
    char name[64] = "";
    xdrSizedString str{name, sizeof name};
    if (callRoqSimple_(ROQ_GET_CLUSNAME, nullptr, nullptr, &str, xdrCoder_<&xdr_sizedString_>, host,
                       0, nullptr) != 0)
        return "";
    return name;
}

}  // namespace

TEST(CallRoqMaster, WrongMasterIsFollowedAndLaterRequestsGoToTheMaster) {
    int port = fakeroq::privateLoopbackPort();
    Daemon slave("127.0.0.3", port, fakeroq::slaveOf("hostc", port));
    Daemon master("127.0.0.4", port, answerOk);
    Cluster cluster(port, "NQX_MASTER_LIST=hostb\n");
    ASSERT_EQ(0, cluster.status());
    setMasterSearchFromList_(1);

    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    EXPECT_EQ("127.0.0.4", addrText(ROQ_MASTER));
    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    EXPECT_EQ(1, slave.count(ROQ_PING)) << "only the first request searched";
    EXPECT_EQ(3, master.count(ROQ_PING));
}

TEST(CallRoqMaster, TheSameMasterNamedTwiceInOneCallEndsIt) {
    int port = fakeroq::privateLoopbackPort();
    Daemon first("127.0.0.3", port, fakeroq::slaveOf("hostc", port));
    Daemon confused("127.0.0.4", port, fakeroq::slaveOf("hostc", port));
    Cluster cluster(port, "NQX_MASTER_LIST=hostb\n", kLongTimeoutSec);
    setMasterSearchFromList_(1);

    int64_t start = pfMonoMs();
    EXPECT_EQ(-1, pingRoq_(nullptr));
    EXPECT_EQ(NQE_TIME_OUT, nqerrno.load());
    EXPECT_LT(pfMonoMs() - start, kNoTimeoutWaitedMs) << "no time-out was waited for";
    EXPECT_EQ(1, confused.count(ROQ_PING));
}

TEST(CallRoqMaster, TwoMastersNamingEachOtherDoNotLoop) {
    int port = fakeroq::privateLoopbackPort();
    Daemon b("127.0.0.3", port, fakeroq::slaveOf("hostc", port));
    Daemon c("127.0.0.4", port, fakeroq::slaveOf("hostb", port));
    Cluster cluster(port, "NQX_MASTER_LIST=hostb\n");
    setMasterSearchFromList_(1);

    EXPECT_EQ(-1, pingRoq_(nullptr));
    EXPECT_EQ(NQE_TIME_OUT, nqerrno.load());
    EXPECT_LE(b.count(ROQ_PING), 2);
}

TEST(CallRoqMaster, SearchAsksTheHostsThatHaveNotAnswered) {
    int port = fakeroq::privateLoopbackPort();
    Daemon local("127.0.0.2", port, silent);
    Daemon c("127.0.0.4", port, silent);
    Daemon b("127.0.0.3", port, answerOk);
    // The list's first host is asked last: hosta (local), hostc, hostb.
    Cluster cluster(port, "NQX_MASTER_LIST=\"hostb hostc\"\n", kLongTimeoutSec);

    int64_t start = pfMonoMs();
    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    EXPECT_LT(pfMonoMs() - start, kNoTimeoutWaitedMs) << "no time-out was waited for";
    // The silent ones were asked before hostb answered, but their threads
    // may not have read the request yet.
    EXPECT_EQ(1, local.countWhenAtLeast(ROQ_PING, 1));
    EXPECT_EQ(1, c.countWhenAtLeast(ROQ_PING, 1));
    EXPECT_EQ(1, b.count(ROQ_PING));
}

TEST(CallRoqMaster, SearchPassesOverHostsWithoutADaemon) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, answerOk);
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\n");  // hosta, the local host, has none

    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    EXPECT_EQ(1, c.count(ROQ_PING));
}

TEST(CallRoqMaster, ASilentMasterFallsBackToTheLocalDaemonThenFails) {
    int port = fakeroq::privateLoopbackPort();
    Daemon local("127.0.0.1", port, silent);
    Cluster cluster(port);  // no host list: the master is looked for locally

    int64_t start = pfMonoMs();
    EXPECT_EQ(-1, pingRoq_(nullptr));
    EXPECT_EQ(NQE_ROQ_DOWN, nqerrno.load());
    EXPECT_GE(pfMonoMs() - start, 2900) << "three receive time-outs";
    EXPECT_EQ(3, local.count(ROQ_PING));
}

// Sends reply-shaped datagrams from 127.0.0.6 to the client's search
// channel every few milliseconds while it runs (at most 30 s): nobody the
// client asked, so every one is dropped.
class Flood {
  public:
    Flood() : thread_([this] { run(); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    bool running() const { return !done_; }

  private:
    void run() {
        const std::string hdr = chantest::hdrBytes(1, 0);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.6", &from.sin_addr);
        bind(s, reinterpret_cast<struct sockaddr*>(&from), sizeof from);
        const int64_t end = pfMonoMs() + 30000;
        while (!stop_ && pfMonoMs() < end) {
            int chan = roqChans_[ROQ_UNBOUND];
            int sock = chan >= 0 ? chanSock_(chan) : -1;
            struct sockaddr_storage to = {};
            socklen_t len = sizeof to;
            if (sock >= 0 &&
                getsockname(sock, reinterpret_cast<struct sockaddr*>(&to), &len) == 0) {
                auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&to);
                auto* sin = reinterpret_cast<struct sockaddr_in*>(&to);
                struct sockaddr_in dest = {};
                dest.sin_family = AF_INET;
                dest.sin_port = to.ss_family == AF_INET6 ? sin6->sin6_port : sin->sin_port;
                inet_pton(AF_INET, "127.0.0.2", &dest.sin_addr);
                sendto(s, hdr.data(), hdr.size(), 0, reinterpret_cast<struct sockaddr*>(&dest),
                       sizeof dest);
            }
            usleep(2000);
        }
        close(s);
        done_ = true;
    }
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The search fixes its deadline when it starts: a steady stream of
// datagrams from others never extends it, for the master search and for
// the search of the server hosts alike.
TEST(CallRoqMaster, ForeignDatagramsNeverExtendASearch) {
    int port = fakeroq::privateLoopbackPort();
    {
        SCOPED_TRACE("master search");
        Daemon local("127.0.0.2", port, silent);
        Daemon c("127.0.0.4", port, silent);
        Cluster cluster(port, "NQX_MASTER_LIST=\"hostc\"\n");
        Flood flood;
        EXPECT_EQ(-1, pingRoq_(nullptr));
        EXPECT_TRUE(flood.running()) << "the search outlasted the flood";
        EXPECT_GE(c.count(ROQ_PING), 1);
    }
    {
        SCOPED_TRACE("server hosts");
        Daemon b("127.0.0.3", port,
                 [](const Request&) { return std::vector<Answer>{Answer::code(8)}; });
        Daemon c("127.0.0.4", port, silent);
        Cluster cluster(port, "NQX_MASTER_LIST=hostb\nNQX_SERVER_HOSTS=hostc\n");
        setMasterSearchFromList_(1);
        Flood flood;
        EXPECT_EQ(-1, pingRoq_(nullptr));
        EXPECT_TRUE(flood.running()) << "the search outlasted the flood";
        EXPECT_GE(c.count(ROQ_PING), 1);
    }
}

TEST(CallRoqReplies, AStaleSequenceNumberIsDropped) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [](const Request&) {
        Answer stale = Answer::ok(fakeroq::stringBody("stale"));
        stale.refDelta = -1;
        return std::vector<Answer>{stale, Answer::ok(fakeroq::stringBody("right"))};
    });
    Cluster cluster(port);
    EXPECT_EQ("right", askName("hostc")) << nqerrno;
}

TEST(CallRoqReplies, AReplyFromAnotherAddressIsIgnored) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [](const Request&) {
        Answer forged = Answer::ok(fakeroq::stringBody("forged"));
        forged.fromAddr = "127.0.0.5";
        return std::vector<Answer>{forged, Answer::ok(fakeroq::stringBody("right"))};
    });
    Cluster cluster(port);
    EXPECT_EQ("right", askName("hostc")) << nqerrno;
}

TEST(CallRoqReplies, OnlyAReplyFromAnotherAddressIsATimeOut) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [](const Request&) {
        Answer forged = Answer::ok(fakeroq::stringBody("forged"));
        forged.fromAddr = "127.0.0.5";
        return std::vector<Answer>{forged};
    });
    Cluster cluster(port);
    EXPECT_EQ("", askName("hostc"));
    EXPECT_EQ(NQE_TIME_OUT, nqerrno.load());
}

TEST(CallRoqReplies, ReplyCodesBecomeLibraryErrors) {
    int port = fakeroq::privateLoopbackPort();
    int code = 0;
    Daemon c("127.0.0.4", port,
             [&code](const Request&) { return std::vector<Answer>{Answer::code(code)}; });
    Cluster cluster(port);
    const struct {
        int reply;
        int error;
    } cases[] = {
        {3, NQE_BAD_RESREQ},   {8, NQE_MASTER_LOCATE},
        {9, NQE_PERMISSION},   {26, NQE_SLAVE_NOT_READY},
        {50, NQE_CPU_BINDING}, {36, 10036},
        {23, 10023},
    };
    for (const auto& tc : cases) {
        code = tc.reply;
        EXPECT_EQ(-1, pingRoq_("hostc"));
        EXPECT_EQ(tc.error, nqerrno.load()) << "reply " << tc.reply;
    }
}

TEST(CallRoqTransport, AClosedPortFailsAtOnceOverUdp) {
    int port = fakeroq::privateLoopbackPort();
    Cluster cluster(port, "", kLongTimeoutSec);
    int64_t start = pfMonoMs();
    EXPECT_EQ(-1, pingRoq_("hostd"));
    EXPECT_EQ(NQE_ROQ_DOWN, nqerrno.load());
    EXPECT_LT(pfMonoMs() - start, kNoTimeoutWaitedMs) << "no time-out was waited for";
}

TEST(CallRoqTransport, AnUnknownHostIsABadHostName) {
    int port = fakeroq::privateLoopbackPort();
    Cluster cluster(port);
    EXPECT_EQ(-1, pingRoq_("nosuchhost.invalid"));
    EXPECT_EQ(NQE_BAD_HOSTNAME, nqerrno.load());
}

TEST(CallRoqTransport, ARefusedTcpConnectIsTheMasterDown) {
    int port = fakeroq::privateLoopbackPort();
    // The master answers over UDP only; its TCP port has no listener.
    Daemon c(
        "127.0.0.4", port,
        [port](const Request& r) {
            if (r.hdr.opCode == ROQ_GET_MASTINFO)
                return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
            return std::vector<Answer>{Answer::ok()};
        },
        false);
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\n");
    setMasterSearchFromList_(1);

    EXPECT_EQ(-1,
              callRoqTcpSimple_(ROQ_PING, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(NQE_ROQ_DOWN, nqerrno.load());
    EXPECT_EQ(1, nqerrnoSub.load()) << "with a master list the master is down";
    EXPECT_EQ(2, c.count(ROQ_GET_MASTINFO)) << "the master is asked again before the second try";
}

TEST(CallRoqTransport, ATcpRequestEndToEnd) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [port](const Request& r) {
        if (r.hdr.opCode == ROQ_GET_MASTINFO)
            return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
        if (!r.tcp)
            return std::vector<Answer>{Answer::code(7)};
        return std::vector<Answer>{Answer::ok(fakeroq::stringBody("over tcp"))};
    });
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\n");
    setMasterSearchFromList_(1);

    char name[64] = "";
    xdrSizedString str{name, sizeof name};
    ZEBHeader hdr;
    ASSERT_EQ(0, callRoqTcpSimple_(ROQ_GET_CLUSNAME, nullptr, nullptr, &str,
                                   xdrCoder_<&xdr_sizedString_>, nullptr, 0, &hdr))
        << nqerrno;
    EXPECT_STREQ("over tcp", name);
    EXPECT_EQ(1, hdr.opCode);
    EXPECT_EQ(-1, roqChans_[ROQ_TCP]) << "the connection is dropped after the call";
}

// A receive time-out of 4294968 s (about 50 days) is longer than the
// calls' milliseconds can hold: the wait is as long as they can say, not
// the 704 ms that 4294968000 wraps to, so a reply after a second arrives.
TEST(CallRoqTransport, AVeryLongTimeOutIsNotCutShort) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [port](const Request& r) {
        if (r.hdr.opCode == ROQ_GET_MASTINFO)
            return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
        // A slow master: the reply follows beyond the wrapped wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return std::vector<Answer>{Answer::ok(fakeroq::stringBody("late"))};
    });
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\n", 4294968);
    setMasterSearchFromList_(1);
    char name[64] = "";
    xdrSizedString str{name, sizeof name};
    ASSERT_EQ(0, callRoqTcpSimple_(ROQ_GET_CLUSNAME, nullptr, nullptr, &str,
                                   xdrCoder_<&xdr_sizedString_>, nullptr, 0, nullptr))
        << nqerrno;
    EXPECT_STREQ("late", name);
    EXPECT_EQ(INT_MAX / 1000, getRoqRecvTimeout_());
    EXPECT_EQ(INT_MAX / 1000, getRoqConnTimeout_());
}

TEST(CallRoqTransport, ARequestBeyondTheSendBufferNeedsASizeFunction) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [port](const Request& r) {
        if (r.hdr.opCode == ROQ_GET_MASTINFO)
            return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
        return std::vector<Answer>{Answer::ok()};
    });
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\n");
    setMasterSearchFromList_(1);

    std::string big(300000, 'x');
    char* text = big.data();
    auto coder = xdrCoder_<&xdr_var_string>;
    EXPECT_EQ(-1, callRoq_(ROQ_CMD_SHOWCONF, &text, coder, nullptr, nullptr, nullptr, nullptr,
                           ROQ_OPT_TCP, nullptr));
    EXPECT_EQ(NQE_BAD_XDR, nqerrno.load());
    auto size = [](void* req) { return static_cast<int>(strlen(*static_cast<char**>(req))) + 8; };
    EXPECT_EQ(0, callRoq_(ROQ_CMD_SHOWCONF, &text, coder, size, nullptr, nullptr, nullptr,
                          ROQ_OPT_TCP, nullptr))
        << nqerrno;
    EXPECT_EQ(1, c.count(ROQ_CMD_SHOWCONF));
}

TEST(CallRoqSettings, RetryCountFromTheParameter) {
    const struct {
        const char* value;
        int tries;
        bool logged;
    } cases[] = {
        {nullptr, 1, false}, {"3", 3, false},    {"65535", 65535, false}, {"0", 1, true},
        {"abc", 1, true},    {"65536", 1, true}, {"-1", 1, true},         {"2x", 1, true},
    };
    for (const auto& tc : cases) {
        xdrtest::LogCapture log;
        xdrtest::ParamRow row(NQP_NQX_ROQ_API_NTRIES, tc.value);
        resetRoqClientForTest_();
        EXPECT_EQ(tc.tries, getRetryNum()) << (tc.value ? tc.value : "unset");
        EXPECT_EQ(tc.tries, getRetryNum()) << "kept";
        bool said = log.text().find("is not valid. Valid values are between 1 and 65535") !=
                    std::string::npos;
        EXPECT_EQ(tc.logged, said) << (tc.value ? tc.value : "unset");
    }
}

TEST(CallRoqSettings, TimeOutsBelowOneTakeTheDefaults) {
    const struct {
        const char* value;
        int recv;
        int conn;
    } cases[] = {{"0", 20, 5}, {"-3", 20, 5}, {"7", 7, 7}, {nullptr, 20, 5}};
    for (const auto& tc : cases) {
        xdrtest::ParamRow port(NQP_NQX_ROQ_PORT, "36123");
        xdrtest::ParamRow recv(NQP_NQX_API_RECVTIMEOUT, tc.value);
        xdrtest::ParamRow conn(NQP_NQX_API_CONNTIMEOUT, tc.value);
        resetRoqClientForTest_();
        // The first request reads the time-outs; its failure does not matter.
        pingRoq_("nosuchhost.invalid");
        EXPECT_EQ(tc.recv, getRoqRecvTimeout_());
        EXPECT_EQ(tc.conn, getRoqConnTimeout_());
    }
}

TEST(CallRoqSettings, PortRule) {
    const struct {
        const char* port;
        const char* debug;
        int expect;  // host order; -1 for error 26
    } cases[] = {
        {"36123", nullptr, 36123}, {"36123", "y", 36123},  {nullptr, "1", 36000},
        {"0", nullptr, -1},        {"65536", nullptr, -1}, {"abc", nullptr, -1},
        {nullptr, nullptr, -1},  // no service entry on this system
    };
    for (const auto& tc : cases) {
        xdrtest::ParamRow p(NQP_NQX_ROQ_PORT, tc.port);
        xdrtest::ParamRow z(NQP_ZEB_ROQ_PORT, nullptr);
        xdrtest::ParamRow d(NQP_NQX_ROQ_DEBUG, tc.debug);
        xdrtest::ParamRow zd(NQP_ZEB_ROQ_DEBUG, nullptr);
        nqerrno = 0;
        int got = roqTcpPort_();
        if (tc.expect < 0) {
            EXPECT_EQ(-1, got) << (tc.port ? tc.port : "unset");
            EXPECT_EQ(NQE_ROQ_NOT_SERVICE, nqerrno.load());
        } else {
            EXPECT_EQ(tc.expect, ntohs(static_cast<uint16_t>(got)));
        }
    }
}

TEST(CallRoqSettings, TheTargetsStartAtLoopbackAndTheWildcard) {
    xdrtest::ParamRow p(NQP_NQX_ROQ_PORT, "36123");
    ASSERT_EQ(0, initRoqClientAddrs_());
    EXPECT_EQ("127.0.0.1", addrText(ROQ_PRIMARY));
    EXPECT_EQ("127.0.0.1", addrText(ROQ_MASTER));
    EXPECT_EQ("127.0.0.1", addrText(ROQ_UNBOUND));
    EXPECT_EQ("0.0.0.0", addrText(ROQ_TCP));
    struct sockaddr_storage s;
    getRoqTarget_(ROQ_PRIMARY, &s);
    EXPECT_EQ(
        36123,
        ntohs(static_cast<uint16_t>(getSockAddrPort_(reinterpret_cast<struct sockaddr*>(&s)))));
    for (int chan : roqChans_)
        EXPECT_EQ(-1, chan);
}

TEST(CallRoqSettings, ReplyCodeTable) {
    const struct {
        int reply;
        int error;
    } cases[] = {{2, 4},    {4, 10},     {5, 11},    {6, 3},     {7, 6},    {10, 15},  {11, 16},
                 {12, 19},  {13, 17},    {14, 18},   {15, 56},   {16, 57},  {17, 58},  {18, 59},
                 {21, 66},  {22, 64},    {24, 90},   {25, 89},   {28, 111}, {29, 118}, {30, 119},
                 {31, 120}, {32, 121},   {33, 25},   {34, 80},   {35, 122}, {37, 123}, {38, 124},
                 {39, 125}, {40, 127},   {41, 128},  {44, 135},  {45, 137}, {46, 138}, {47, 149},
                 {48, 150}, {49, 10049}, {0, 10000}, {99, 10099}};
    for (const auto& tc : cases) {
        roqReplyToErrno_(tc.reply);
        EXPECT_EQ(tc.error, nqerrno.load()) << "reply " << tc.reply;
    }
}

TEST(CallRoqServerHosts, TheServerHostsAreAskedWhenTheMasterCannotBeLocated) {
    int port = fakeroq::privateLoopbackPort();
    std::atomic<int> seen{0};
    // The first answer says the master is unknown, later ones succeed.
    Daemon b("127.0.0.3", port, [&seen](const Request&) {
        return std::vector<Answer>{seen++ == 0 ? Answer::code(8) : Answer::ok()};
    });
    // Each server host has 20 ms to answer: hostb is named three times, so
    // that an answer a loaded machine delays past its window is still taken
    // in the next one's.
    Cluster cluster(port, "NQX_SERVER_HOSTS=\"hostb hostb hostb\"\n");
    setMasterSearchFromList_(1);
    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    EXPECT_GE(b.count(ROQ_PING), 2);
}

TEST(CallRoqServerHosts, ALoadRequestNeverFallsBackToTheServerHosts) {
    int port = fakeroq::privateLoopbackPort();
    std::atomic<int> seen{0};
    Daemon b("127.0.0.3", port, [&seen](const Request&) {
        return std::vector<Answer>{seen++ == 0 ? Answer::code(8) : Answer::ok()};
    });
    Cluster cluster(port, "NQX_SERVER_HOSTS=hostb\n");
    setMasterSearchFromList_(1);
    EXPECT_EQ(
        -1, callRoqSimple_(ROQ_LOAD_REQ, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(NQE_MASTER_LOCATE, nqerrno.load());
    EXPECT_EQ(1, b.count(ROQ_LOAD_REQ));
}

TEST(CallRoqTransport, TcpOnlySitesFindTheMasterOverTcp) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [port](const Request& r) {
        if (!r.tcp)
            return std::vector<Answer>{Answer::code(7)};
        if (r.hdr.opCode == ROQ_GET_MASTINFO)
            return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
        return std::vector<Answer>{Answer::ok()};
    });
    // hosta, the local host, has no daemon: its connect is refused.
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\nNQX_CALL_ROQ_WITH_TCP=y\n");
    ASSERT_EQ(0, pingRoq_(nullptr)) << nqerrno;
    ASSERT_EQ(0, pingRoq_("hostc")) << nqerrno;
    EXPECT_EQ((std::vector<int>{ROQ_GET_MASTINFO, ROQ_PING, ROQ_PING}), c.codes());
}

TEST(CallRoqTransport, ANamedHostThroughThePrimaryChannel) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, answerOk);
    Cluster cluster(port);
    ASSERT_EQ(0, callRoqSimple_(ROQ_PING, nullptr, nullptr, nullptr, nullptr, "hostc",
                                ROQ_OPT_NAMED_PRIMARY, nullptr))
        << nqerrno;
    EXPECT_GE(roqChans_[ROQ_PRIMARY], 0);
    EXPECT_EQ(-1, roqChans_[ROQ_UNBOUND]);
    EXPECT_EQ("127.0.0.1", addrText(ROQ_PRIMARY)) << "the local daemon's target stays";
}

// What another host's daemon believes of root only on a connection goes
// over TCP to the host named, not to the master, outside TCP mode too;
// without a host the option changes nothing.
TEST(CallRoqTransport, ANamedHostOverTcpItself) {
    int port = fakeroq::privateLoopbackPort();
    const auto overTcp = [](const Request& r) {
        return std::vector<Answer>{r.tcp ? Answer::ok() : Answer::code(7)};
    };
    Daemon master("127.0.0.4", port, [port](const Request& r) {
        if (r.hdr.opCode == ROQ_GET_MASTINFO)
            return std::vector<Answer>{Answer::ok(fakeroq::masterInfoBody("hostc", port))};
        return std::vector<Answer>{Answer::ok()};
    });
    Daemon named("127.0.0.5", port, overTcp);
    Cluster cluster(port, "NQX_MASTER_LIST=hostc\n");
    setMasterSearchFromList_(1);
    ASSERT_EQ(0, callRoqSimple_(ROQ_PING, nullptr, nullptr, nullptr, nullptr, "hostd",
                                ROQ_OPT_TCP_NAMED, nullptr))
        << nqerrno;
    EXPECT_EQ(std::vector<int>{ROQ_PING}, named.codes());
    EXPECT_EQ(-1, roqChans_[ROQ_TCP]) << "the connection is dropped after the call";
    ASSERT_EQ(0, callRoqSimple_(ROQ_PING, nullptr, nullptr, nullptr, nullptr, nullptr,
                                ROQ_OPT_TCP_NAMED, nullptr))
        << nqerrno;
    EXPECT_EQ(1, master.countWhenAtLeast(ROQ_PING, 1)) << "the master, as a datagram";
    EXPECT_EQ(std::vector<int>{ROQ_PING}, named.codes());
}

TEST(CallRoqTransport, SendOnlyDoesNotWait) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, silent);
    Cluster cluster(port, "", kLongTimeoutSec);
    int64_t start = pfMonoMs();
    EXPECT_EQ(0, callRoqSimple_(ROQ_PING, nullptr, nullptr, nullptr, nullptr, "hostc",
                                ROQ_OPT_SEND_ONLY, nullptr));
    EXPECT_LT(pfMonoMs() - start, kNoTimeoutWaitedMs) << "no time-out was waited for";
    EXPECT_EQ(1, c.countWhenAtLeast(ROQ_PING, 1));
}

TEST(CallRoqTransport, OneShotTcpRequestToANamedHost) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [](const Request&) {
        return std::vector<Answer>{Answer::ok(fakeroq::stringBody("reply"))};
    });
    Cluster cluster(port);
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = ROQ_PING;
    char msg[24];
    ASSERT_EQ(1, encodeHdrToBuf_(msg, &req));
    char* body = nullptr;
    ZEBHeader rep;
    int len = cmdCallROQ_("hostc", msg, getHdrSize_(), &body, &rep);
    ASSERT_EQ(static_cast<int>(fakeroq::stringBody("reply").size()), len) << nqerrno;
    EXPECT_EQ(1, rep.opCode);
    free(body);
    EXPECT_EQ(-1, cmdCallROQ_("hostd", msg, getHdrSize_(), &body, &rep));
    EXPECT_EQ(NQE_ROQ_DOWN, nqerrno.load());
    EXPECT_EQ(-1, cmdCallROQ_("nosuchhost.invalid", msg, getHdrSize_(), &body, &rep));
    EXPECT_EQ(NQE_BAD_HOSTNAME, nqerrno.load());
}

TEST(CallRoqSettings, LiveConfigurationRequestsAreFreed) {
    freeupNqxLiveConf(nullptr);
    nqxLiveConf req{};
    req.identity = strdup("host1");
    req.nParams = 2;
    req.keys = static_cast<char**>(calloc(2, sizeof(char*)));
    req.values = static_cast<char**>(calloc(2, sizeof(char*)));
    for (int i = 0; i < 2; i++) {
        req.keys[i] = strdup("k");
        req.values[i] = strdup("v");
    }
    freeupNqxLiveConf(&req);
    EXPECT_EQ(nullptr, req.identity);
    EXPECT_EQ(nullptr, req.keys);
    EXPECT_EQ(0, req.nParams);

    xdrtest::LogCapture log;
    nqxLiveConf bad{};
    bad.nParams = 1;
    bad.values = static_cast<char**>(calloc(1, sizeof(char*)));
    freeupNqxLiveConf(&bad);
    EXPECT_NE(std::string::npos, log.text().find("freeupNqxLiveConf: Parameter invalid"));
    EXPECT_NE(nullptr, bad.values) << "left alone";
    free(bad.values);
}

TEST(CallRoqTransport, DatagramHelpersUseTheClientsTimeOut) {
    int port = fakeroq::privateLoopbackPort();
    Daemon c("127.0.0.4", port, [](const Request& r) {
        if (r.hdr.opCode != ROQ_PING)
            return std::vector<Answer>{};
        return std::vector<Answer>{Answer::ok()};
    });
    Cluster cluster(port);
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    ASSERT_EQ(0, sockaddr_pton(reinterpret_cast<struct sockaddr*>(&peer),
                               ("127.0.0.4:" + std::to_string(port)).c_str()));
    int chan = openRoqDgramChan_(reinterpret_cast<struct sockaddr*>(&peer));
    ASSERT_GE(chan, 0) << nqerrno;
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = ROQ_PING;
    req.refCode = 77;
    char msg[24];
    ASSERT_EQ(1, encodeHdrToBuf_(msg, &req));
    ASSERT_EQ(0, chanSendDgramExt_(chan, msg, getHdrSize_(), nullptr));
    char buf[512];
    EXPECT_EQ(getHdrSize_(), recvRoqDgram_(chan, buf, sizeof buf));
    // Another code gets no answer: the wait is the configured second.
    req.opCode = ROQ_GET_CPUF;
    ASSERT_EQ(1, encodeHdrToBuf_(msg, &req));
    ASSERT_EQ(0, chanSendDgramExt_(chan, msg, getHdrSize_(), nullptr));
    int64_t start = pfMonoMs();
    EXPECT_EQ(-1, recvRoqDgram_(chan, buf, sizeof buf));
    EXPECT_EQ(NQE_TIME_OUT, nqerrno.load());
    EXPECT_LT(pfMonoMs() - start, 1900);
    chanClose_(chan);
}
