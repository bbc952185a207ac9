// The UDP dispatch on a real socket: the sender gate's table of cases, the
// not-ready gate, unknown codes by header version, bad datagrams, and the
// reply leaving from the address the request came to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/testsupport/roqparam.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/placeengine.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/turns.h"
#include "base/roq/core/udpsender.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/election.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/serve/permcheck.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/senderfilter.h"
#include "platform/testhooks.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "util/logger.h"

namespace {

using testutil::DgramReply;
using testutil::setRoqParam;

// A row of the daemon's parameter table for the life of the object, as
// nqx.conf would set it.
struct RowValue {
    RowValue(int row, const char* value) : row_(row) { setRoqParam(row, value); }
    ~RowValue() { setRoqParam(row_, nullptr); }
    int row_;
};
using testutil::replyString;
using testutil::UdpClient;
using testutil::UdpDaemonFixture;

class UdpDispatch : public UdpDaemonFixture {
  protected:
    // Loopback delivers a datagram through the sending processor's own
    // queue: a test thread that moved to another processor between two
    // sends could have the second read first.  The tests here send
    // batches whose order of arrival they check, so the thread stays on
    // one processor.
    //
    // The dispatch decides from the monotonic clock how long a pass serves
    // (its budget), what a sender owes for a costly request and how long a
    // sender stays kept out: a test that counts batches, drops or answers
    // must not count how long the machine took to serve.  The clock stands
    // still from here, so that every datagram costs the least and a pass's
    // share runs out only where a test sets it to; a test moves it where a
    // decision depends on it, and one that needs the kernel's clock asks
    // for it (pfClockReal).
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        pfClockSet(kFrozenSec, kFrozenMs);
        ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    void TearDown() override {
        sched_setaffinity(0, sizeof saved_, &saved_);
        UdpDaemonFixture::TearDown();
        pfClockReal();
    }
    static constexpr time_t kFrozenSec = 1700000000;
    static constexpr int64_t kFrozenMs = 5000000;
    cpu_set_t saved_;

    // Serves what waits, as the daemon's loop does, in a child process and
    // expects the daemon to go on there.  A daemon that re-executed would
    // replace this test program; in the child the re-execution fails (the
    // directory ZEB_SERVERDIR names holds no program) and ends it with 255.
    // The child ends 0 when something arrived and `logged` was logged one
    // time more, 1 when nothing arrived, 2 when the line was not logged.
    void serveWithoutReexecution(const std::string& logged) {
        testutil::TempDir noProgram;
        EXPECT_EXIT(
            {
                setenv("ZEB_SERVERDIR", noProgram.path().c_str(), 1);
                const int before = log_.count(logged);
                const bool served = testutil::serveUdpWaiting();
                _exit(!served ? 1 : log_.count(logged) != before + 1 ? 2 : 0);
            },
            ::testing::ExitedWithCode(0), "")
            << "served in a child, waiting for <" << logged << ">";
    }
};

// Requests the fake master answered.
int asked = 0;

// Answers the first request on the listener with a bare reply header of
// the code, within 5 s.
std::thread masterAnswers(int listener, int code) {
    return testutil::answerOnce(listener, [code](const char* hdr) {
        if (static_cast<unsigned char>(hdr[1]) == ROQ_VALID_HOST)
            asked++;
        return UdpClient::request(code, 34, {});
    });
}

TEST_F(UdpDispatch, SenderGateTable) {
    struct Row {
        const char* what;
        const char* from;
        bool daemonPort;  // the source port is the daemons' port
        int master;
        int validation;  // the master's answer to a slave about the sender
        bool reject;     // NQX_REJECT_NONNQXHOST set
        int expect;      // reply code, 0 for silence
        int rejected;    // rejectCount of the code afterwards
    };
    const Row rows[] = {
        {"known host, master", "127.0.0.2", false, 1, -1, false, ROQE_MASTER_UNKNOWN, 0},
        {"known host, slave", "127.0.0.2", false, 0, -1, false, ROQE_MASTER_UNKNOWN, 0},
        {"unknown resolvable, master", "127.0.0.3", false, 1, -1, false, 0, 1},
        {"unresolvable, master", "127.0.0.4", false, 1, -1, false, ROQE_BAD_HOST, 1},
        {"unresolvable, master, daemons' port", "127.0.0.4", true, 1, -1, false, 0, 1},
        {"unknown, master, rejection on", "127.0.0.3", false, 1, -1, true, ROQE_NON_NQX_HOST, 1},
        {"unknown, master, rejection on, daemons' port", "127.0.0.3", true, 1, -1, true, 0, 1},
        {"unresolvable, master, rejection on", "127.0.0.4", false, 1, -1, true, ROQE_NON_NQX_HOST,
         1},
        {"unknown, slave, master not asked", "127.0.0.3", false, 0, -1, false, ROQE_MASTER_UNKNOWN,
         1},
        {"unknown, slave, master says unknown", "127.0.0.3", false, 0, 11, false, ROQE_BAD_HOST, 1},
        {"unknown, slave, master accepts", "127.0.0.3", false, 0, 1, false, ROQE_NO_ERR, 0},
        {"unknown, slave, daemons' port", "127.0.0.3", true, 0, 11, false, 0, 1},
        {"unknown, slave, rejection on, master not asked", "127.0.0.3", false, 0, -1, true,
         ROQE_MASTER_UNKNOWN, 1},
        {"unknown, slave, rejection on, master answers", "127.0.0.3", false, 0, 11, true,
         ROQE_NON_NQX_HOST, 1},
    };
    const uint16_t realPort = roqPort;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        UdpClient c(r.from);
        ASSERT_TRUE(c.bound());
        // The daemons' port, as the gate sees it: the daemon's own port.
        setRoqPort(r.daemonPort ? htons(c.port()) : realPort);
        setMasterMe(r.master);
        // A slave asks its master, cl2, over TCP; the master answers with
        // the row's code (-1: no master is known).
        resetValidateHost_();
        myClusterPtr->masterPtr = r.validation >= 0 ? known_ : nullptr;
        myClusterPtr->masterKnown = r.validation >= 0 ? 1 : 0;
        std::thread master;
        int listener = -1;
        if (r.validation >= 0 && !r.master && !r.daemonPort) {
            uint16_t p = port_;
            listener = testutil::tcpListener("127.0.0.2", &p);
            ASSERT_GE(listener, 0);
            master = masterAnswers(listener, r.validation);
        }
        RowValue reject(RQP_NQX_REJECT_NONNQXHOST, r.reject ? "y" : nullptr);
        const int32_t rejectedBefore = rejectCount[ROQ_GET_MASTINFO];
        auto reply = ask(c, ROQ_GET_MASTINFO);
        if (r.expect == 0) {
            EXPECT_FALSE(reply.has_value());
        } else {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->hdr.opCode, r.expect);
            EXPECT_EQ(reply->hdr.refCode, 4242);
        }
        EXPECT_EQ(rejectCount[ROQ_GET_MASTINFO] - rejectedBefore, r.rejected);
        if (master.joinable())
            master.join();
        if (listener >= 0)
            close(listener);
        EXPECT_EQ(asked, listener >= 0 ? 1 : 0);
        asked = 0;
    }
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
    setRoqPort(realPort);
    EXPECT_TRUE(log_.has("main: Received request <5> from unknown host <127.0.0.4>"));
    const std::string nonHost = std::string("from non-") + paramPrefix + " host 127.0.0.3";
    EXPECT_TRUE(log_.has("main: Received request <5> " + nonHost));
    EXPECT_EQ(log_.levelOf(nonHost), LOG_WARNING);
}

// The master's answer about a requester is kept 10 seconds by host name;
// an address without a name is not asked about.
TEST_F(UdpDispatch, ValidationAnswersAreKeptTenSeconds) {
    setMasterMe(0);
    myClusterPtr->masterPtr = known_;
    myClusterPtr->masterKnown = 1;
    uint16_t p = port_;
    const int listener = testutil::tcpListener("127.0.0.2", &p);
    ASSERT_GE(listener, 0);
    const sockaddr_storage cl3 = testutil::v4("127.0.0.3");
    const sockaddr_storage noName = testutil::v4("127.0.0.4");
    pfClockSet(100000, 0);
    struct Step {
        int advance;  // seconds before the question
        int answer;   // the master's, when it is asked
        bool asked;
        int result;
    } steps[] = {
        {0, 1, true, 1},
        {9, 11, false, 1},  // kept
        {1, 11, true, 11},  // 10 s old: asked again
        {5, 1, false, 11},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.advance);
        pfClockSet(pfTime() + st.advance, 0);
        std::thread master;
        if (st.asked)
            master = masterAnswers(listener, st.answer);
        EXPECT_EQ(validateHostbyAddr(testutil::sa(cl3), 1), st.result);
        if (master.joinable())
            master.join();
        EXPECT_EQ(asked, st.asked ? 1 : 0);
        asked = 0;
    }
    EXPECT_EQ(validateHostbyAddr(testutil::sa(noName), 1), ROQE_BAD_HOST);
    EXPECT_TRUE(log_.has("validateHostbyAddr: Invalid hostAddr. Ignoring host 127.0.0.4"));
    close(listener);
    pfClockReal();
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

TEST_F(UdpDispatch, DesktopModeLogsRefusalsOnlyWhenTracing) {
    setDesktopWindow_(1, 0);
    UdpClient c("127.0.0.3");
    EXPECT_FALSE(ask(c, ROQ_GET_MASTINFO).has_value());
    EXPECT_FALSE(log_.has("non-NQX host"));
    EXPECT_FALSE(log_.has("is not part of the"));
    setLogClassMask(logClass | LC_TRACE);
    EXPECT_FALSE(ask(c, ROQ_GET_MASTINFO).has_value());
    setLogClassMask(logClass & ~static_cast<unsigned>(LC_TRACE));
    EXPECT_TRUE(log_.has(std::string("main: Received request <5> from  host <127.0.0.3>; this "
                                     "host is not part of the ") +
                         paramPrefix + " cluster."));
    resetDesktopWindow_();
}

TEST_F(UdpDispatch, IncompleteHostRecordUnderSpecialDns) {
    RowValue dns(RQP_NQX_SPECIAL_DNS_ENV, "y");
    uint32_t* status = known_->status;
    known_->status = nullptr;
    {
        UdpClient c("127.0.0.2");
        auto r = ask(c, ROQ_GET_MASTINFO);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, ROQE_HOST_REFUSED);
    }
    {
        UdpClient c("127.0.0.2");
        const uint16_t realPort = roqPort;
        setRoqPort(htons(c.port()));
        EXPECT_FALSE(ask(c, ROQ_GET_MASTINFO).has_value());
        setRoqPort(realPort);
    }
    known_->status = status;
    UdpClient c("127.0.0.2");
    auto r = ask(c, ROQ_GET_MASTINFO);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_MASTER_UNKNOWN);
}

TEST_F(UdpDispatch, ExemptCodesSkipTheSenderGate) {
    UdpClient c("127.0.0.4");
    auto r = ask(c, ROQ_GET_CLUSNAME1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(replyString(*r), "c1");
    EXPECT_EQ(rejectCount[ROQ_GET_CLUSNAME1], 0);
    EXPECT_EQ(recvCount[ROQ_GET_CLUSNAME1], 1);
    EXPECT_EQ(replyCount[ROQ_GET_CLUSNAME1], 1);
}

TEST_F(UdpDispatch, PingAnswersWithTheHostNameFromTheAddressAskedAt) {
    UdpClient c("127.0.0.2");
    for (const char* to : {"127.0.0.1", "127.0.0.2", "127.0.0.5"}) {
        SCOPED_TRACE(to);
        auto r = ask(c, ROQ_PING, 34, {}, to);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
        EXPECT_EQ(replyString(*r), "h1");
        EXPECT_EQ(r->source, std::string(to) + ":" + std::to_string(port_));
    }
}

TEST_F(UdpDispatch, NotReadyDaemon) {
    setRoqConfigured(0);
    UdpClient known("127.0.0.2");
    auto ping = ask(known, ROQ_PING);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->hdr.opCode, ROQE_NO_ERR);
    auto mast = ask(known, ROQ_GET_MASTINFO);
    ASSERT_TRUE(mast.has_value());
    EXPECT_EQ(mast->hdr.opCode, ROQE_CONF_NOT_READY);
    // Exempt codes have no host record: no answer before the daemon is ready.
    EXPECT_FALSE(ask(known, ROQ_GET_CONF).has_value());
    EXPECT_FALSE(ask(known, ROQ_GET_CLUSNAME1).has_value());
    EXPECT_FALSE(ask(known, ROQ_REMOVE_HOST).has_value());
}

// During the first candidate's pause before it takes over, the daemons'
// messages wait for the take-over (and are counted when served); a
// client's request is answered at once.
TEST_F(UdpDispatch, DuringThePauseTheDaemonsMessagesWaitForTheTakeOver) {
    beginStartupPause(pfMonoMs() + 3600 * 1000);
    EXPECT_EQ(masterMe, 0);
    UdpClient known("127.0.0.2");
    const int32_t loads = recvCount[ROQ_LOAD_UPD], xfers = recvCount[ROQ_JOB_XFER];
    EXPECT_FALSE(ask(known, ROQ_LOAD_UPD).has_value());
    EXPECT_FALSE(ask(known, ROQ_JOB_XFER).has_value());
    EXPECT_EQ(recvCount[ROQ_LOAD_UPD], loads);
    EXPECT_EQ(recvCount[ROQ_JOB_XFER], xfers);
    auto ping = ask(known, ROQ_PING);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->hdr.opCode, ROQE_NO_ERR);

    EXPECT_FALSE(startupTakeOverDue(pfMonoMs()));
    EXPECT_TRUE(startupTakeOverDue(startupPauseEndMs()));
    EXPECT_FALSE(startupPauseOn());
    udpServeHeldForTakeOver();
    EXPECT_EQ(recvCount[ROQ_LOAD_UPD], loads + 1);
    EXPECT_EQ(recvCount[ROQ_JOB_XFER], xfers + 1);
    // Served once.
    udpServeHeldForTakeOver();
    EXPECT_EQ(recvCount[ROQ_LOAD_UPD], loads + 1);
}

// Unknown codes are logged per sender and code: a second code from the same
// client is said too, a repeated one is not.  The first line of a minute is
// logged, then, a minute later, the next one with the count of those held
// back.
TEST_F(UdpDispatch, UnknownCodesAreLoggedOncePerSenderCodeAndMinute) {
    pfClockSet(100000, 0);
    UdpClient c("127.0.0.2");
    UdpClient other("127.0.0.3");
    auto count = [&](const char* what) {
        int n = 0;
        for (const std::string& m : log_.messages())
            if (m.find(what) != std::string::npos)
                n++;
        return n;
    };
    struct Step {
        int code;
        int version;
        bool answered;
        int logged;  // "Unknown request code" lines so far
    };
    const Step steps[] = {
        {99, 34, true, 1},  {99, 34, true, 1}, {98, 33, true, 2}, {99, 34, true, 2},
        {97, 35, false, 2}, {96, 34, true, 3}, {98, 34, true, 3},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        auto r = ask(c, s.code, s.version);
        EXPECT_EQ(r.has_value(), s.answered);
        if (r) {
            EXPECT_EQ(r->hdr.opCode, ROQE_PROTOCOL);
        }
        EXPECT_EQ(count("Unknown request code"), s.logged);
    }
    for (const char* line : {"main: Unknown request code 99 vers 34 from 127.0.0.2",
                             "main: Unknown request code 98 vers 33 from 127.0.0.2",
                             "main: Unknown request code 96 vers 34 from 127.0.0.2"})
        EXPECT_TRUE(log_.has(line)) << line;
    EXPECT_EQ(count("more such lines"), 0);
    pfClockSet(100061, 0);
    ask(c, 99, 34);
    ask(c, 95, 34);
    EXPECT_EQ(count("Unknown request code"), 5);
    EXPECT_TRUE(
        log_.has("main: 2 more such lines from 127.0.0.2 (code 99) in the last minute were not "
                 "logged"));
    EXPECT_EQ(count("more such lines"), 1);
    pfClockReal();
}

TEST_F(UdpDispatch, CodeZeroIsNotValidOncePerSenderAndGetsReplySeven) {
    UdpClient c("127.0.0.2");
    auto r = ask(c, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_PROTOCOL);
    // Both the counting gate and the reply's count find it not valid; the
    // line is one sender's and logged once.
    nq_logmsg(LOG_ERR, "marker");
    std::vector<std::string> m = log_.messages();
    ASSERT_GE(m.size(), 2u);
    int lines = 0;
    for (const std::string& line : m)
        if (line.find("Request <0> received from host<cl2>") != std::string::npos)
            lines++;
    EXPECT_EQ(lines, 1) << testing::PrintToString(m);
    EXPECT_TRUE(log_.has("Request <0> received from host<cl2> 127.0.0.2 is not valid"));
}

TEST_F(UdpDispatch, NoOpGetsNoReply) {
    UdpClient c("127.0.0.2");
    EXPECT_FALSE(ask(c, ROQ_NO_OP).has_value());
    EXPECT_EQ(recvCount[ROQ_NO_OP], 1);
}

TEST_F(UdpDispatch, BadDatagramsAreDroppedAndTheDaemonGoesOn) {
    UdpClient c("127.0.0.2");
    struct Case {
        const char* what;
        std::vector<char> bytes;
        const char* logged;
    };
    const std::vector<char> oversize(static_cast<size_t>(udpBufferSize) + 100, 'y');
    const char* tooLong = "longer than 16384 bytes from 127.0.0.2";
    // The first is read in a batch; after it, lone datagrams are read one
    // receive at a time.
    const Case cases[] = {
        {"oversize, in a batch", oversize, tooLong},
        {"short", std::vector<char>(7, 'x'), "shorter than a message header from 127.0.0.2"},
        {"oversize, alone", oversize, tooLong},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        c.sendRaw(k.bytes, "127.0.0.1", port_);
        serveWithoutReexecution(k.logged);
        EXPECT_FALSE(c.reply().has_value());
        auto r = ask(c, ROQ_PING);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
    }
}

TEST_F(UdpDispatch, AnIcmpReportIsDroppedWithoutReexecution) {
    // The socket reports refusals of its own datagrams: a reply to a port
    // where nobody listens comes back as a receive error.
    const int sock = chanSock_(roqSock);
    const int on = 1;
    setsockopt(sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    setsockopt(sock, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    int closedPort;
    {
        UdpClient gone("127.0.0.2");
        closedPort = gone.port();
    }
    sockaddr_storage to = testutil::v4("127.0.0.2");
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(static_cast<uint16_t>(closedPort));
    ASSERT_EQ(chanSendDgramExt_(roqSock, "x", 1, testutil::sa(to)), 0);
    serveWithoutReexecution("main: Recv on roqSock fails: ");
    UdpClient c("127.0.0.2");
    auto r = ask(c, ROQ_PING);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
}

// The loop's form: everything waiting is read into the senders' queues;
// what one sender sends beyond its queue is dropped and counted, and
// another sender's datagram is served all the same.
// A datagram socket of root's bound to the address (host order) on a free
// port, with the kernel's arrival stamps asked for; -1 when it cannot be
// made.  A sender of this host is who owns its socket, and root's sockets
// are each a sender: many senders are many sockets.
int senderSocket(uint32_t addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    const int on = 1;
    if (fd >= 0 && (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
                    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendTo(int sock, const std::vector<char>& msg, int port) {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(msg.size()));
}

// The answers waiting on each socket, counted; the sockets are closed.
int answersOn(const std::vector<int>& fds) {
    int answers = 0;
    char buf[4096];
    for (int fd : fds) {
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
            answers++;
        close(fd);
    }
    return answers;
}

// As the loop does: each pass reads what the turns take and serves for
// its share of time (with the clock still, all that was read); the rest
// waits in the kernel's buffer for the next pass.  Until everything read
// is served: what was dropped stays dropped.
void readAndServeAll(std::chrono::seconds budget) {
    for (const testutil::Deadline deadline(budget); !deadline.passed();) {
        udpReceiveWaiting();
        udpServeTurns();
        struct pollfd p = {chanSock_(roqSock), POLLIN, 0};
        if (poll(&p, 1, 0) == 0 && !udpTurnsWaiting())
            break;
    }
}

TEST_F(UdpDispatch, ASendersQueueIsBoundedAndOthersAreServed) {
    UdpClient flood("127.0.0.2"), other("127.0.0.2");
    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    for (int i = 0; i < 100; i++)
        flood.sendRaw(ping, "127.0.0.1", port_);
    other.sendRaw(ping, "127.0.0.1", port_);
    const uint64_t droppedBefore = udpTurnsDropped();
    udpReceiveWaiting();
    EXPECT_EQ(udpTurnsDropped() - droppedBefore, 36u);
    while (udpTurnsWaiting())
        udpServeTurns();
    int answers = 0;
    while (flood.reply())
        answers++;
    EXPECT_EQ(answers, 64);
    auto r = other.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
    EXPECT_FALSE(udpTurnsWaiting());
}

// An ordinary user's sockets, however many, share the user's one queue:
// a user sending 10 pings from each of 10 sockets gets 64 answers in all,
// as one socket would, and root's ping from the same address is answered.
// Root's own sockets are each a sender of their own.
TEST_F(UdpDispatch, AnOrdinaryUsersSocketsShareOneQueue) {
    struct Case {
        const char* what;
        uid_t owner;
        int answered;  // of the 100
    };
    const Case cases[] = {{"an ordinary user's ten sockets", 65534, 64},
                          {"root's ten sockets", 0, 100}};
    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> socks;
        for (int i = 0; i < 10; i++) {
            socks.push_back(testutil::socketOwnedBy(
                c.owner, SOCK_DGRAM, testutil::socketEnd(AF_INET, "127.0.0.2", 0), false));
            ASSERT_GE(socks.back(), 0);
        }
        UdpClient root("127.0.0.2");
        for (int round = 0; round < 10; round++)
            for (int fd : socks)
                ASSERT_NO_FATAL_FAILURE(sendTo(fd, ping, port_));
        root.sendRaw(ping, "127.0.0.1", port_);
        const uint64_t droppedBefore = udpTurnsDropped();
        udpReceiveWaiting();
        EXPECT_EQ(udpTurnsDropped() - droppedBefore, static_cast<uint64_t>(100 - c.answered));
        while (udpTurnsWaiting())
            udpServeTurns();
        EXPECT_EQ(answersOn(socks), c.answered);
        auto r = root.reply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
        EXPECT_FALSE(udpTurnsWaiting());
    }
}

// The instructions of the filter attached to the daemon's socket.
int filterLength(int fd) {
    socklen_t len = 0;
    return getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &len) == 0 ? static_cast<int>(len)
                                                                         : -1;
}

// Sockets of this host that overflow their turns are kept out by the
// sender filter, the first at once; the others a pass adds wait for the
// filter to be made again 10 ms after it was last made, however many come
// meanwhile, so that a flood from many sockets does not have the kernel
// check and compile a new filter for each.
TEST_F(UdpDispatch, TheFilterIsMadeAgainAtMostEveryTenMilliseconds) {
    const int sock = chanSock_(roqSock);
    const int big = 8 << 20;
    ASSERT_EQ(setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    // Five root sockets, each a sender, each 100 pings: past its 64.
    std::vector<int> floods;
    for (uint32_t k = 1; k <= 5; k++) {
        floods.push_back(senderSocket((127u << 24) | (4u << 16) | k));
        ASSERT_GE(floods.back(), 0);
    }
    for (int round = 0; round < 100; round++)
        for (int fd : floods)
            ASSERT_NO_FATAL_FAILURE(sendTo(fd, ping, port_));
    ASSERT_EQ(filterLength(sock), 0) << "no filter before";
    udpReceiveWaiting();
    const int one = filterLength(sock);
    ASSERT_GT(one, 0) << "the first kept out at once";
    EXPECT_EQ(pfSenderFilterCount(), 5u) << "all five found";
    // 9 ms on, more of the same: the filter stays as it was.
    UdpClient other("127.0.0.2");
    pfClockSet(kFrozenSec, kFrozenMs + 9);
    other.sendRaw(ping, "127.0.0.1", port_);
    udpReceiveWaiting();
    EXPECT_EQ(filterLength(sock), one);
    // 10 ms on: all five in one filter.
    pfClockSet(kFrozenSec, kFrozenMs + 10);
    other.sendRaw(ping, "127.0.0.1", port_);
    udpReceiveWaiting();
    const int five = filterLength(sock);
    EXPECT_GT(five, one);
    // Each entry takes as many instructions as another.
    EXPECT_EQ((five - one) % 4, 0);
    EXPECT_EQ(pfSenderFilterCount(), 5u);
    while (udpTurnsWaiting())
        udpServeTurns();
    for (int fd : floods)
        close(fd);
}

// Lone datagrams, as request and reply traffic brings them, are read one
// at a time once a batch held only one; a burst that comes meanwhile is
// read in a batch again by the eighth receive at the latest, and then gets
// the turns: the flooding sender only its queue of 64, the other its
// answer.  What was read alone before that batch is answered, not dropped.
TEST_F(UdpDispatch, AfterLoneDatagramsABurstIsReadInABatchAgainWithinEightReceives) {
    struct Case {
        int lone;       // pings sent, received and answered one by one first
        int readAlone;  // datagrams of the burst read alone before a batch
    };
    const Case cases[] = {
        {0, 0},  // batches from the start
        {1, 7},  // a batch of one: seven receives of one, then a batch
        {3, 5},  // two of the seven spent already
        {8, 0},  // the eighth receive was the batch: it held one again...
        {9, 7},  // ...and its count starts anew
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lone);
        resetUdpDispatch_();
        UdpClient flood("127.0.0.2"), other("127.0.0.2");
        std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
        const auto sendRef = [&](UdpClient& c, uint16_t ref) {
            ping[2] = static_cast<char>(ref >> 8);
            ping[3] = static_cast<char>(ref & 0xff);
            c.sendRaw(ping, "127.0.0.1", port_);
        };
        for (int i = 0; i < k.lone; i++) {
            sendRef(other, static_cast<uint16_t>(500 + i));
            udpReceiveWaiting();
            while (udpTurnsWaiting())
                udpServeTurns();
            const auto r = other.reply();
            ASSERT_TRUE(r.has_value()) << i;
            EXPECT_EQ(r->hdr.refCode, 500 + i);
        }
        for (int i = 0; i < 100; i++)
            sendRef(flood, static_cast<uint16_t>(1 + i));
        sendRef(other, 999);
        const uint64_t droppedBefore = udpTurnsDropped();
        // As the loop: a receive, then the senders served, until nothing
        // is left in the socket or the turns.
        int receives = 0;
        for (;;) {
            struct pollfd p = {chanSock_(roqSock), POLLIN, 0};
            if (poll(&p, 1, 0) == 0 && !udpTurnsWaiting())
                break;
            ASSERT_LT(receives, 20);
            udpReceiveWaiting();
            receives++;
            while (udpTurnsWaiting())
                udpServeTurns();
        }
        EXPECT_EQ(udpTurnsDropped() - droppedBefore, static_cast<uint64_t>(36 - k.readAlone));
        int answers = 0;
        while (const auto r = flood.reply()) {
            answers++;
            // Those read alone come first, in the order sent.
            if (answers <= k.readAlone) {
                EXPECT_EQ(r->hdr.refCode, answers);
            }
        }
        EXPECT_EQ(answers, 64 + k.readAlone);
        const auto r = other.reply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.refCode, 999);
        EXPECT_FALSE(other.reply().has_value());
    }
}

// Another host's datagram waiting in the turns is found by its address,
// whatever the port it came from, until it is served; no other address is.
TEST_F(UdpDispatch, AnotherHostsWaitingDatagramIsFoundByItsAddress) {
    testutil::Netns peer;
    ASSERT_TRUE(peer.ok()) << "no network namespace (needs root)";
    const auto sendFromThere = [&] {
        return testutil::inNetns(peer.name(), [&] {
            UdpClient c(peer.there().c_str());
            if (!c.bound())
                return -1;
            c.send(0, peer.here().c_str(), static_cast<uint16_t>(port_));
            return 0;
        });
    };
    const auto readable = [&] {
        struct pollfd p = {chanSock_(roqSock), POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    };
    sockaddr_storage there = testutil::v4(peer.there().c_str());
    reinterpret_cast<sockaddr_in*>(&there)->sin_port = htons(1);
    const sockaddr_storage other = testutil::v4("10.200.200.200");
    EXPECT_FALSE(udpSenderWaiting(testutil::sa(there))) << "nothing waits";
    // A lone datagram is served where it lies; the next read puts it in
    // the turns.
    ASSERT_EQ(sendFromThere(), 0);
    ASSERT_TRUE(readable());
    udpReceiveWaiting();
    ASSERT_EQ(sendFromThere(), 0);
    ASSERT_TRUE(readable());
    udpReceiveWaiting();
    EXPECT_TRUE(udpSenderWaiting(testutil::sa(there)));
    EXPECT_FALSE(udpSenderWaiting(testutil::sa(other)));
    while (udpTurnsWaiting())
        udpServeTurns();
    EXPECT_FALSE(udpSenderWaiting(testutil::sa(there))) << "served";
}

// Another host's sockets share its address's one queue, but a configured
// server host's reserved ports are each a sender of their own: 100
// datagrams from its port 1000 and one from its port 1001 lose 36 (port
// 1000's overflow alone), and the one of port 1001 waiting is found by the
// host's address; from an address no host of the cluster has, those and
// one from an ordinary port lose 38.
TEST_F(UdpDispatch, AConfiguredHostsReservedPortsAreSendersOfTheirOwn) {
    testutil::Netns peer;
    ASSERT_TRUE(peer.ok()) << "no network namespace (needs root)";
    const int big = 8 << 20;
    ASSERT_EQ(setsockopt(chanSock_(roqSock), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    const auto sendAll = [&](bool ordinary) {
        return testutil::inNetns(peer.name(), [&] {
            sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            inet_pton(AF_INET, peer.here().c_str(), &to.sin_addr);
            const int counts[][2] = {{1000, 100}, {1001, 1}, {0, ordinary ? 1 : 0}};
            for (const auto& c : counts) {
                const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in from = {};
                from.sin_family = AF_INET;
                from.sin_port = htons(static_cast<uint16_t>(c[0]));
                inet_pton(AF_INET, peer.there().c_str(), &from.sin_addr);
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
                    return -1;
                for (int i = 0; i < c[1]; i++)
                    sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
                close(fd);
            }
            return 0;
        });
    };
    sockaddr_storage there = testutil::v4(peer.there().c_str());
    struct Case {
        const char* what;
        bool configured;
        uint64_t lost;
    };
    const Case cases[] = {{"an address of no host", false, 38},
                          {"a configured server host", true, 36}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.configured) {
            testutil::forwardMap()["cl5"] = {peer.there()};
            testutil::reverseMap()[peer.there()] = "cl5";
            dnsChanged();
            ASSERT_NE(addServer("cl5"), nullptr);
        }
        const uint64_t droppedBefore = udpTurnsDropped();
        ASSERT_EQ(sendAll(!k.configured), 0);
        // Read, without serving, until the losses are in (the datagrams
        // cross the namespaces' link on their own time).
        for (testutil::Deadline d(std::chrono::seconds(10));
             !d.passed() && udpTurnsDropped() - droppedBefore < k.lost;) {
            struct pollfd p = {chanSock_(roqSock), POLLIN, 0};
            if (poll(&p, 1, 100) == 1)
                udpReceiveWaiting();
        }
        udpReceiveWaiting();
        EXPECT_EQ(udpTurnsDropped() - droppedBefore, k.lost);
        EXPECT_TRUE(udpSenderWaiting(testutil::sa(there)));
        while (udpTurnsWaiting())
            udpServeTurns();
        EXPECT_FALSE(udpSenderWaiting(testutil::sa(there))) << "served";
    }
}

// A datagram that comes alone is served from the receive buffer; when the
// next read comes before its turn, it keeps its own bytes and sender and
// waits in the turns like any other.
TEST_F(UdpDispatch, ALoneDatagramKeepsItsBytesWhenTheNextReadComesFirst) {
    UdpClient first("127.0.0.2"), second("127.0.0.2");
    first.send(ROQ_PING, "127.0.0.1", port_);
    udpReceiveWaiting();
    EXPECT_TRUE(udpTurnsWaiting());
    second.send(0, "127.0.0.1", port_);
    udpReceiveWaiting();
    while (udpTurnsWaiting())
        udpServeTurns();
    const auto a = first.reply();
    const auto b = second.reply();
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(b->hdr.opCode, ROQE_PROTOCOL);
    EXPECT_FALSE(first.reply().has_value());
    EXPECT_FALSE(second.reply().has_value());
    // Alone again: served at its turn, once.
    first.send(ROQ_PING, "127.0.0.1", port_);
    udpReceiveWaiting();
    udpServeTurns();
    EXPECT_FALSE(udpTurnsWaiting());
    const auto c = first.reply();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->hdr.opCode, ROQE_NO_ERR);
    EXPECT_FALSE(first.reply().has_value());
}

// Datagrams of senders of their own that one read finds are served where
// they lie: each once, with its own bytes; a bad one among them is dropped
// alone; when the next read comes before their turn, they wait in the
// turns with their own bytes and senders, beside what that read found.
TEST_F(UdpDispatch, DistinctSendersOfOneReadAreEachServedOnceWithTheirOwnBytes) {
    struct Case {
        const char* what;
        bool badAmongThem;    // 127.0.0.5 sends a datagram shorter than a header
        bool readAgainFirst;  // 127.0.0.6 sends, and is read, before the serve
    };
    const Case cases[] = {
        {"served where they lie", false, false},
        {"a bad one among them", true, false},
        {"the next read first", false, true},
        {"a bad one, and the next read first", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A host of the cluster, and addresses without a name, which the
        // master answers 11: every one of them is answered.
        UdpClient known("127.0.0.2"), unnamed("127.0.0.4"), bad("127.0.0.5"), late("127.0.0.6");
        const char kBadLine[] = "shorter than a message header from 127.0.0.5";
        const int badLines = log_.count(kBadLine);
        std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
        const auto sendRef = [&](UdpClient& c, uint16_t ref) {
            ping[2] = static_cast<char>(ref >> 8);
            ping[3] = static_cast<char>(ref & 0xff);
            c.sendRaw(ping, "127.0.0.1", port_);
        };
        sendRef(known, 101);
        if (k.badAmongThem)
            bad.sendRaw(std::vector<char>(7, 'x'), "127.0.0.1", port_);
        sendRef(unnamed, 102);
        udpReceiveWaiting();
        EXPECT_TRUE(udpTurnsWaiting());
        if (k.readAgainFirst) {
            sendRef(late, 103);
            udpReceiveWaiting();
        }
        while (udpTurnsWaiting())
            udpServeTurns();
        const auto expectOnce = [](UdpClient& c, int code, uint16_t ref) {
            const auto r = c.reply();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, code);
            EXPECT_EQ(r->hdr.refCode, ref);
            EXPECT_FALSE(c.reply().has_value());
        };
        expectOnce(known, ROQE_NO_ERR, 101);
        expectOnce(unnamed, ROQE_BAD_HOST, 102);
        if (k.readAgainFirst)
            expectOnce(late, ROQE_BAD_HOST, 103);
        EXPECT_FALSE(bad.reply().has_value());
        EXPECT_EQ(log_.count(kBadLine) - badLines, k.badAmongThem ? 1 : 0);
    }
}

// More senders at once than the turns keep: none of them loses a datagram.
// What does not fit waits in the kernel's buffer until the turns have room,
// while a flooding sender still gets only its own queue.  Each sender is a
// socket of root's on an address of its own (127.1.x.y), as each host is a
// sender of its own; the kernel is asked who each is (the look-ups'
// allowance, which holds back a burst of new sockets on this host, is
// raised to one for each here).
TEST_F(UdpDispatch, ManySendersAtOnceAreAllServedAndAFloodOnlyGetsItsShare) {
    const int kSenders = 9000;  // more than the turns' table of senders
    ASSERT_GE(testutil::raiseOpenFileLimit(kSenders + 1024), uint64_t{kSenders + 1024});
    setLocalTurnLookups_(1, kSenders + 10);
    const int big = 64 << 20;
    ASSERT_EQ(setsockopt(chanSock_(roqSock), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    UdpClient flood("127.0.0.2");
    std::vector<int> many;
    std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    for (int i = 0; i < 100; i++)
        flood.sendRaw(ping, "127.0.0.1", port_);
    for (int i = 0; i < kSenders; i++) {
        many.push_back(senderSocket((127u << 24) | (1u << 16) | static_cast<uint32_t>(i + 1)));
        ASSERT_GE(many.back(), 0) << i;
        ASSERT_NO_FATAL_FAILURE(sendTo(many.back(), ping, port_)) << i;
    }
    const uint64_t droppedBefore = udpTurnsDropped();
    readAndServeAll(std::chrono::seconds(60));
    EXPECT_EQ(answersOn(many), kSenders);
    EXPECT_EQ(udpTurnsDropped() - droppedBefore, 36u);
    int flooded = 0;
    while (flood.reply())
        flooded++;
    EXPECT_EQ(flooded, 64);
    EXPECT_FALSE(udpTurnsWaiting());
}

// Each sender with work waiting makes the others wait its turn: while
// hundreds wait at once, a sender's backlog is held to four, and one that
// sends beyond it is kept out, with what it has waiting dropped.  With a
// few others waiting, its queue holds what it sent.  Every other sender is
// answered either way.
TEST_F(UdpDispatch, WhileHundredsWaitAFloodKeepsNoBacklog) {
    struct Case {
        const char* what;
        int others;
        int flooded;  // answers to the flood's 40, at most
    } cases[] = {{"a few others", 10, 40}, {"three hundred others", 300, 4}};
    ASSERT_GE(testutil::raiseOpenFileLimit(2048), uint64_t{2048});
    setLocalTurnLookups_(1, 1000);
    const int big = 8 << 20;
    ASSERT_EQ(setsockopt(chanSock_(roqSock), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<int> others;
        for (int i = 0; i < k.others; i++) {
            others.push_back(
                senderSocket((127u << 24) | (2u << 16) | static_cast<uint32_t>(i + 1)));
            ASSERT_GE(others.back(), 0) << i;
            ASSERT_NO_FATAL_FAILURE(sendTo(others.back(), ping, port_)) << i;
        }
        UdpClient flood("127.0.0.2");
        for (int i = 0; i < 40; i++)
            flood.sendRaw(ping, "127.0.0.1", port_);
        readAndServeAll(std::chrono::seconds(30));
        EXPECT_EQ(answersOn(others), k.others);
        int flooded = 0;
        while (flood.reply())
            flooded++;
        if (k.flooded == 40)
            EXPECT_EQ(flooded, 40);
        else
            EXPECT_LE(flooded, k.flooded);
        EXPECT_FALSE(udpTurnsWaiting());
    }
}

// Queued datagrams keep their own bytes while the pools that hold them are
// taken again and again: a burst of more datagrams, and more chunks of
// bytes, than a block of each holds, from many senders, of lengths from a
// header to several chunks, where what is answered depends on the last
// bytes.  Every datagram is answered once, by its own reference, as its
// own bytes ask.  The burst's memory stays while the next may come, goes
// back once the turns have stayed drained a second, and the burst after
// that is served as well from the blocks taken anew.
TEST_F(UdpDispatch, QueuedDatagramsKeepTheirOwnBytesThroughThePoolsReuse) {
    // The requirement checks need the parser; the clock stands still, so a
    // pass serves everything waiting and the second's wait is exact.
    struct Engine {
        ~Engine() { testutil::stopPlacementEngine(); }
    } engine;
    ASSERT_NO_FATAL_FAILURE(testutil::startPlacementEngine());
    const int big = 64 << 20;
    ASSERT_EQ(setsockopt(chanSock_(roqSock), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big), 0);
    const int kClients = 24, kEach = 48;  // 1152 datagrams, within a sender's 64
    // What a datagram asks, and the answer its last bytes call for.
    struct Kind {
        int code;
        const char* tail;  // the requirement's end, after the padding
        int reply;
    };
    const Kind kinds[] = {{ROQ_PING, nullptr, ROQE_NO_ERR},
                          {ROQ_CHK_RESREQ, "mem>500]", ROQE_NO_ERR},
                          {ROQ_CHK_RESREQ, "nosuch>1]", ROQE_UNKNOWN_RES}};
    const size_t mappedAtStart = heapMappedBytes();
    size_t heldAfterFirst = 0;
    for (int burst = 0; burst < 2; burst++) {
        SCOPED_TRACE(burst);
        std::vector<std::unique_ptr<UdpClient>> clients;
        std::map<uint16_t, int> expected;  // by reference
        for (int i = 0; i < kClients; i++) {
            clients.push_back(std::make_unique<UdpClient>("127.0.0.1"));
            for (int j = 0; j < kEach; j++) {
                const Kind& k = kinds[(i + j + burst) % 3];
                std::vector<char> body;
                if (k.tail != nullptr) {
                    const std::string text =
                        "select[" + std::string(static_cast<size_t>(j * 41 % 1700), ' ') + k.tail;
                    body = testutil::resreqBody(text);
                }
                std::vector<char> dgram = UdpClient::request(k.code, 34, body);
                const auto ref = static_cast<uint16_t>(1 + i * kEach + j + burst * 4096);
                dgram[2] = static_cast<char>(ref >> 8);
                dgram[3] = static_cast<char>(ref & 0xff);
                expected[ref] = k.reply;
                clients.back()->sendRaw(dgram, "127.0.0.1", port_);
            }
        }
        const uint64_t droppedBefore = udpTurnsDropped();
        udpReceiveWaiting();
        EXPECT_TRUE(udpTurnsWaiting());
        const size_t held = udpTurnsHeldBytes();
        while (udpTurnsWaiting())
            udpServeTurns();
        EXPECT_EQ(udpTurnsDropped(), droppedBefore);
        std::map<uint16_t, int> answered;
        for (auto& c : clients)
            while (auto r = c->reply())
                EXPECT_TRUE(answered.emplace(r->hdr.refCode, r->hdr.opCode).second)
                    << "answered twice: " << r->hdr.refCode;
        EXPECT_EQ(answered, expected);
        // Drained: kept a second, then handed back but for a block of each.
        EXPECT_EQ(udpTurnsHeldBytes(), held);
        EXPECT_FALSE(udpTurnsTrim(pfMonoMs() + 999));
        EXPECT_EQ(udpTurnsHeldBytes(), held);
        EXPECT_TRUE(udpTurnsTrim(pfMonoMs() + 1000));
        EXPECT_LT(udpTurnsHeldBytes(), held / 2);
        EXPECT_LT(heapMappedBytes() - mappedAtStart, held / 2);
        if (burst == 0)
            heldAfterFirst = udpTurnsHeldBytes();
        else
            EXPECT_EQ(udpTurnsHeldBytes(), heldAfterFirst);
        EXPECT_FALSE(udpTurnsTrim(pfMonoMs() + 5000)) << "nothing more to hand back";
    }
}

// A ping whose reference names it.
std::vector<char> pingRef(uint16_t ref) {
    std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    ping[2] = static_cast<char>(ref >> 8);
    ping[3] = static_cast<char>(ref & 0xff);
    return ping;
}

// The order the turns give a batch queued in them, every datagram charged
// nothing (the least): one sender letter per datagram.
std::string turnsOrder(const std::string& batch) {
    fairTurns<int> t(64, 64, 1 << 20);
    for (size_t i = 0; i < batch.size(); i++)
        EXPECT_TRUE(t.push(std::string(1, batch[i]), static_cast<int>(i), 1));
    std::string order;
    int item = 0;
    while (t.pop(&item)) {
        order += batch[static_cast<size_t>(item)] + std::to_string(item) + " ";
        t.charge(0);
    }
    return order;
}

// A datagram waiting on fd read into buf, with the kernel's stamp of it
// in nanoseconds (-1 when it came without one): its length, below 0 when
// none waits.
ssize_t recvStamped(int fd, char* buf, size_t size, int64_t* stampNs) {
    char control[CMSG_SPACE(sizeof(struct timespec))] = {};
    struct iovec io = {buf, size};
    struct msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    const struct cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr;
    *stampNs = -1;
    if (c != nullptr && c->cmsg_type == SCM_TIMESTAMPNS) {
        struct timespec t;
        memcpy(&t, CMSG_DATA(c), sizeof t);
        *stampNs = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
    return n;
}

// The kernel stamps a datagram as it arrives only once it has switched
// stamping on for the first socket that asked, which it does later, from a
// worker of its own that a busy processor runs when it can; a datagram
// that came before then is stamped when it is read, and the stamps tell
// the order of the reads.  True once a datagram from one socket to the
// other carries a stamp from before it was read.
bool stampedOnArrival(int from, int to) {
    struct sockaddr_in at = {};
    socklen_t len = sizeof at;
    if (getsockname(to, reinterpret_cast<struct sockaddr*>(&at), &len) != 0)
        return false;
    for (testutil::Deadline d(std::chrono::seconds(10)); !d.passed(); poll(nullptr, 0, 1)) {
        if (sendto(from, "s", 1, 0, reinterpret_cast<struct sockaddr*>(&at), len) != 1)
            return false;
        struct timespec sent;
        clock_gettime(CLOCK_REALTIME, &sent);
        char buf[16];
        int64_t stamp = -1;
        if (recvStamped(to, buf, sizeof buf, &stamp) != 1 || stamp < 0)
            return false;
        if (stamp <= static_cast<int64_t>(sent.tv_sec) * 1000000000 + sent.tv_nsec)
            return true;
    }
    return false;
}

// A batch read whole while nothing waits is served where it lies, in the
// order the turns would give it, also where senders come more than once:
// each sender is a socket of its own (127.3.0.x), and the kernel's
// arrival stamps of the answers tell the order served.  Nothing of it was
// queued.
TEST_F(UdpDispatch, ABatchWithSendersThatComeAgainIsServedInTheTurnsOrder) {
    const char* const batches[] = {"AABBCC", "ABACBCA", "AAAAB", "ABCDAB", "ABCDE"};
    std::vector<int> senders;
    for (uint32_t k = 1; k <= 5; k++) {
        senders.push_back(senderSocket((127u << 24) | (3u << 16) | k));
        ASSERT_GE(senders.back(), 0);
    }
    ASSERT_TRUE(stampedOnArrival(senders[0], senders[1])) << "the kernel stamps no arrival";
    for (const std::string batch : batches) {
        SCOPED_TRACE(batch);
        for (size_t i = 0; i < batch.size(); i++)
            ASSERT_NO_FATAL_FAILURE(sendTo(senders[static_cast<size_t>(batch[i] - 'A')],
                                           pingRef(static_cast<uint16_t>(i)), port_));
        udpReceiveWaiting();
        while (udpTurnsWaiting())
            udpServeTurns();
        // Each answer by its arrival stamp, until every answer came.
        std::map<int64_t, std::string> arrived;
        const testutil::Deadline deadline(std::chrono::seconds(5));
        for (size_t got = 0; got < batch.size() && !deadline.passed();) {
            for (int fd : senders) {
                char buf[4096];
                int64_t at = -1;
                if (recvStamped(fd, buf, sizeof buf, &at) < 4)
                    continue;
                ASSERT_GE(at, 0) << "an answer without its stamp";
                const size_t ref =
                    (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
                ASSERT_LT(ref, batch.size());
                EXPECT_TRUE(arrived.emplace(at, batch[ref] + std::to_string(ref) + " ").second)
                    << "two answers with one stamp";
                got++;
            }
        }
        std::string order;
        for (const auto& a : arrived)
            order += a.second;
        EXPECT_EQ(order, turnsOrder(batch));
        EXPECT_EQ(udpTurnsHeldBytes(), 0u) << "queued";
    }
    for (int fd : senders)
        close(fd);
}

// Where the pass's share runs out in such a batch, the turns go on from
// there: what is left and what comes later is served as if the turns had
// taken the whole batch, each sender with what it owes.  A share of
// nothing serves one datagram a pass, and whose answer each pass brings
// tells the order.  Two sockets on one address of this host are two
// senders.
TEST_F(UdpDispatch, WhenTheShareRunsOutMidBatchTheTurnsGoOnInTheSameOrder) {
    setUdpServeBudget_(0);
    struct Case {
        const char* what;
        const char* batch;  // senders: a and A share 127.0.0.2, B is 127.0.0.4, C 127.0.0.5
        int latePass;       // the late datagrams come before this pass
        const char* late;
    };
    const Case cases[] = {
        {"pairs of two sockets on one address", "aaAABB", 0, ""},
        {"a sender served whole keeps its debt", "aBAAA", 3, "aC"},
        {"a sender that comes again joins its queue", "aAaB", 2, "aaB"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::map<char, std::unique_ptr<UdpClient>> senders;
        senders['a'] = std::make_unique<UdpClient>("127.0.0.2");
        senders['A'] = std::make_unique<UdpClient>("127.0.0.2");
        senders['B'] = std::make_unique<UdpClient>("127.0.0.4");
        senders['C'] = std::make_unique<UdpClient>("127.0.0.5");
        // The turns given the same: every pass one datagram, the late ones
        // pushed before their pass.
        fairTurns<int> model(64, 64, 1 << 20);
        const std::string batch = k.batch, late = k.late;
        for (size_t i = 0; i < batch.size(); i++)
            model.push(std::string(1, batch[i]), 0, 1);
        std::string expected, order;
        uint16_t ref = 0;
        for (char c : batch)
            senders[c]->sendRaw(pingRef(ref++), "127.0.0.1", port_);
        for (int pass = 0; pass < 64 && (udpTurnsWaiting() || pass <= k.latePass); pass++) {
            SCOPED_TRACE(pass);
            if (pass == k.latePass && pass > 0) {
                for (char c : late) {
                    senders[c]->sendRaw(pingRef(ref++), "127.0.0.1", port_);
                    model.push(std::string(1, c), 0, 1);
                }
            }
            udpReceiveWaiting();
            udpServeTurns();
            std::string key;
            int item = 0;
            if (model.pop(&item, &key)) {
                expected += key;
                model.charge(0);
            }
            for (auto& [c, s] : senders) {
                while (s->reply())
                    order += c;
            }
            ASSERT_EQ(order.size(), expected.size()) << order;
        }
        EXPECT_EQ(order, expected);
        EXPECT_EQ(order.size(), batch.size() + late.size());
        EXPECT_FALSE(udpTurnsWaiting());
    }
}

// A request that took a costly time, served where it lay while nothing
// else waited, is owed in the turns: the sender's next datagram, read
// with another sender's, waits behind it; once the loop has had as long
// with nothing to serve, the sender comes first again, as it came.  The
// cost: the frozen clock moves while the handler writes its line.
TEST_F(UdpDispatch, ACostlyRequestServedAloneIsOwedInTheTurns) {
    setUdpServeBudget_(0);
    struct CostlyLine {
        CostlyLine() { setLogLineGate_(gate); }
        ~CostlyLine() { setLogLineGate_(nullptr); }
        static int gate(int, const char* fmt) {
            if (fmt != nullptr && strstr(fmt, "Unknown request code") != nullptr)
                pfClockAdvance(5);
            return 1;
        }
    } costly;
    UdpClient a("127.0.0.2"), b("127.0.0.4");
    const struct {
        const char* what;
        int64_t restMs;  // between the costly request and the next two
        const char* first;
    } cases[] = {
        {"at once", 0, "b"},
        {"after a rest as long as the cost", 5, "a"},
    };
    int code = 60;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        a.sendRaw(UdpClient::request(code++, 34, {}), "127.0.0.1", port_);
        udpReceiveWaiting();
        udpServeTurns();
        const auto costlyReply = a.reply();
        ASSERT_TRUE(costlyReply.has_value());
        EXPECT_EQ(costlyReply->hdr.opCode, ROQE_PROTOCOL);
        pfClockAdvance(k.restMs);
        a.sendRaw(pingRef(1), "127.0.0.1", port_);
        b.sendRaw(pingRef(2), "127.0.0.1", port_);
        // A share of nothing: one datagram a pass.
        udpReceiveWaiting();
        udpServeTurns();
        std::string first;
        if (a.reply())
            first += "a";
        if (b.reply())
            first += "b";
        EXPECT_EQ(first, k.first);
        for (int pass = 0; pass < 8 && (first.size() < 2); pass++) {
            udpReceiveWaiting();
            udpServeTurns();
            if (a.reply())
                first += "a";
            if (b.reply())
                first += "b";
        }
        EXPECT_EQ(first.size(), 2u) << first;
        EXPECT_FALSE(udpTurnsWaiting());
    }
}

// A sender's own overflow is dropped, with its warning, also when its
// queue was filled by what a batch served where it lay left to the turns;
// the others lose nothing.
TEST_F(UdpDispatch, ASenderOverflowsWhatAnEarlierBatchLeftInItsQueue) {
    setUdpServeBudget_(0);
    // The host of the cluster, and addresses without a name, which are
    // answered too.
    UdpClient flood("127.0.0.2"), other("127.0.0.4"), late("127.0.0.5");
    const char kWarning[] = "dropped datagrams from 127.0.0.2";
    const int warnings = log_.count(kWarning);
    for (int i = 0; i < 40; i++)
        flood.sendRaw(pingRef(static_cast<uint16_t>(i)), "127.0.0.1", port_);
    other.sendRaw(pingRef(1000), "127.0.0.1", port_);
    other.sendRaw(pingRef(1001), "127.0.0.1", port_);
    // One read of 42, from two senders; one served, the rest to the turns.
    udpReceiveWaiting();
    udpServeTurns();
    EXPECT_EQ(log_.count(kWarning), warnings);
    const uint64_t droppedBefore = udpTurnsDropped();
    // 39 of the flood wait: 25 more fit its queue of 64.
    for (int i = 40; i < 70; i++)
        flood.sendRaw(pingRef(static_cast<uint16_t>(i)), "127.0.0.1", port_);
    late.sendRaw(pingRef(2000), "127.0.0.1", port_);
    udpReceiveWaiting();
    EXPECT_EQ(udpTurnsDropped() - droppedBefore, 5u);
    EXPECT_EQ(log_.count(kWarning), warnings + 1);
    setUdpServeBudget_(5000);
    while (udpTurnsWaiting())
        udpServeTurns();
    std::vector<int> refs;
    while (const auto r = flood.reply())
        refs.push_back(r->hdr.refCode);
    ASSERT_EQ(refs.size(), 65u);
    for (int i = 0; i < 65; i++)
        EXPECT_EQ(refs[static_cast<size_t>(i)], i) << "in the order sent, the last five dropped";
    for (int ref : {1000, 1001}) {
        const auto r = other.reply();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.refCode, ref);
    }
    const auto r = late.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.refCode, 2000);
}

TEST_F(UdpDispatch, HeaderLongerThanTheDatagramIsServed) {
    UdpClient c("127.0.0.2");
    std::vector<char> req = UdpClient::request(ROQ_PING, 34, {});
    // The length word claims a body that is not there.
    req[11] = 100;
    c.sendRaw(req, "127.0.0.1", port_);
    EXPECT_TRUE(testutil::serveUdpWaiting());
    auto r = c.reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hdr.opCode, ROQE_NO_ERR);
}

}  // namespace

namespace {

// A UDP socket bound to addr:port (port 0: any); its port in *bound.
int boundDgram(const char* addr, uint16_t port, uint16_t* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// What this daemon sends from its reserved socket never comes back to it
// as another daemon's word (the kernel names root as that socket's owner):
// it is dropped like a datagram from the daemons' own socket.  Another
// socket of this host on the same port number but another address is
// someone else and is served.
TEST_F(UdpDispatch, DatagramsFromTheReservedSocketAreDropped) {
    struct Row {
        const char* what;
        const char* peerBound;  // the reserved socket's address
        bool fromPeer;          // sent from it, else from 127.0.0.2 on its port
        bool answered;
    };
    const Row rows[] = {
        {"from the reserved socket on every address", "0.0.0.0", true, false},
        {"from the reserved socket on this host's address", "127.0.0.1", true, false},
        {"from another address on the same port", "127.0.0.1", false, true},
    };
    sockaddr_in daemon = {};
    daemon.sin_family = AF_INET;
    daemon.sin_port = htons(port_);
    daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<char> ping = UdpClient::request(ROQ_PING, 34, {});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        uint16_t peerPort = 0;
        const int fd = boundDgram(r.peerBound, 0, &peerPort);
        ASSERT_GE(fd, 0);
        setRoqPeerSock(chanFromServSock_(fd, SOCK_DGRAM, 0));
        ASSERT_GE(roqPeerSock, 0);
        const int before = recvCount[ROQ_PING];
        std::unique_ptr<UdpClient> other;
        if (r.fromPeer) {
            ASSERT_GE(sendToDaemon(ping.data(), static_cast<int>(ping.size()),
                                   reinterpret_cast<sockaddr*>(&daemon)),
                      0);
        } else {
            other = std::make_unique<UdpClient>("127.0.0.2", peerPort);
            ASSERT_TRUE(other->bound());
            other->sendRaw(ping, "127.0.0.1", port_);
        }
        ASSERT_TRUE(testutil::serveUdpWaiting());
        EXPECT_EQ(recvCount[ROQ_PING] != before, r.answered);
        char buf[512];
        const bool replied = r.fromPeer
                                 ? recv(chanSock_(roqPeerSock), buf, sizeof buf, MSG_DONTWAIT) > 0
                                 : other->reply().has_value();
        EXPECT_EQ(replied, r.answered);
        chanClose_(roqPeerSock);
        setRoqPeerSock(-1);
    }
    EXPECT_TRUE(log_.has("dropped a datagram whose source is this daemon's own socket"));
}

// A costly request ends the pass whatever is left of its share: what came
// while it was served is read and served before its sender's next one,
// whether the costly one lay where the receive left it or waited in the
// turns.  Each costly request (an unknown code, 2 ms by the fixture's clock,
// which moves while the handler writes its line) has another sender's
// ping arrive while it is served; the order of service is noted as each
// costly line is written, with the pings answered by then.
TEST_F(UdpDispatch, ACostlyRequestEndsThePassAndWhatCameMeanwhileGoesFirst) {
    struct Meanwhile {
        UdpClient a{"127.0.0.2"}, b{"127.0.0.4"}, c{"127.0.0.5"};
        uint16_t port = 0;
        int costly = 0;
        std::string order;
        void answered() {
            while (b.reply())
                order += "b ";
            while (c.reply())
                order += "c ";
        }
    };
    static Meanwhile* m = nullptr;
    struct CostlyLine {
        CostlyLine() { setLogLineGate_(gate); }
        ~CostlyLine() { setLogLineGate_(nullptr); }
        static int gate(int, const char* fmt) {
            if (m == nullptr || fmt == nullptr || strstr(fmt, "Unknown request code") == nullptr)
                return 1;
            pfClockAdvance(2);
            m->answered();
            m->order += "a" + std::to_string(++m->costly) + " ";
            if (m->costly <= 2)
                (m->costly == 1 ? m->b : m->c).sendRaw(pingRef(7), "127.0.0.1", m->port);
            return 1;
        }
    } costly;
    Meanwhile state;
    state.port = port_;
    m = &state;
    // Three costly ones at once, 6 ms together: more than one pass's share.
    for (int code = 70; code < 73; code++)
        state.a.sendRaw(UdpClient::request(code, 34, {}), "127.0.0.1", port_);
    for (int pass = 0; pass < 8 && (pass < 3 || udpTurnsWaiting()); pass++) {
        udpReceiveWaiting();
        if (udpTurnsWaiting())
            udpServeTurns();
    }
    state.answered();
    m = nullptr;
    EXPECT_EQ(state.order, "a1 b a2 c a3 ");
    int costlyAnswers = 0;
    while (state.a.reply())
        costlyAnswers++;
    EXPECT_EQ(costlyAnswers, 3);
    EXPECT_FALSE(udpTurnsWaiting());
}
