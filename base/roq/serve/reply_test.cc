// Replies over a real loopback TCP channel: whatever buffer a reply is
// built in (on the stack, the buffer kept across requests, or one of its
// own released after the reply), the client reads every reply whole and in
// order, however large and whatever came before it.  Replies to senders the
// daemon cannot reach (forged sources) on a real datagram socket: one
// failed send is logged as it always was, thousands of senders write a
// bounded number of lines and a count.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/reqcode.h"
#include "msg/testsupport/chantest.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/ratelog.h"

namespace {

// A queued channel accepted from a loopback listener with small socket
// buffers: a large reply is not taken at once, and its tail waits in the
// channel's queue.
struct QueuedPair : chantest::QueuedPair {
    QueuedPair() {
        const int small = 32 * 1024;
        setsockopt(chanSock_(chan), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
};

// A body of n bytes whose content tells one reply from another.
std::string bodyBytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

int encodeBody(XDR* xdrs, void* record, ZEBHeader*, void*) {
    auto* s = static_cast<std::string*>(record);
    return xdr_opaque(xdrs, &(*s)[0], static_cast<u_int>(s->size()));
}

// What the peer reads of want bytes within 30 s while the wait on all
// channels sends their queues.
std::string drainWhileWaiting(int peer, size_t want) {
    auto in = std::make_unique<chanSelectSets>();
    auto out = std::make_unique<chanReadySets>();
    std::string got;
    std::vector<char> buf(1 << 16);
    const auto until =
        std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(30));
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        sockSetZero(&in->rset);
        struct timeval tv = {0, 10000};
        chanSelect_(0, in.get(), out.get(), nullptr, &tv);
        struct pollfd pfd = {peer, POLLIN, 0};
        while (got.size() < want && poll(&pfd, 1, 1) > 0) {
            const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
            if (n <= 0)
                return got;
            got.append(buf.data(), static_cast<size_t>(n));
        }
    }
    return got;
}

class ReplyTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { resetChanLayerForTest_(); }
};

TEST_F(ReplyTest, EveryReplyArrivesWholeWhateverItsBuffer) {
    QueuedPair p;
    // Sizes asked for and bodies written, in an order that moves between
    // the three kinds of buffer: a reply larger than the kept bound (and
    // than the socket takes at once, so its tail is queued after its
    // buffer is gone), then small and kept-size ones after it, and a large
    // one again once the kept buffer has grown.
    struct Case {
        size_t bufSize;
        size_t body;
    };
    const size_t big = kReplyKeptMax * 4;
    const std::vector<Case> cases = {
        {512, 100},
        {big, big - 1024},
        {512, 64},
        {128 * 1024, 120 * 1024},
        {big, big - 4096},
        {16384, 8000},
        {kReplyKeptMax, kReplyKeptMax - 1024},
        {kReplyKeptMax + 1, kReplyKeptMax - 1024},
        {512, 100},
    };
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE("reply " + std::to_string(k));
        std::string body = bodyBytes(cases[k].body, static_cast<int>(k));
        ZEBHeader req;
        initZEBHeader_(&req);
        req.opCode = 1;
        req.refCode = static_cast<uint16_t>(100 + k);
        ASSERT_EQ(replyMsg("ReplyTest", nullptr, &req, p.chan, ROQE_NO_ERR, &body, encodeBody,
                           static_cast<int>(cases[k].bufSize)),
                  0);
        if (cases[k].body > kReplyKeptMax) {
            EXPECT_TRUE(chanSendPending_(p.chan));
        }
        const size_t hdrSize = static_cast<size_t>(getHdrSize_());
        const std::string got = drainWhileWaiting(p.peer, hdrSize + body.size());
        ASSERT_EQ(got.size(), hdrSize + body.size());
        XDR xdrs;
        xdrmem_create(&xdrs, const_cast<char*>(got.data()), static_cast<u_int>(hdrSize),
                      XDR_DECODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        ASSERT_TRUE(xdr_ZEBHeader(&xdrs, &hdr));
        xdr_destroy(&xdrs);
        EXPECT_EQ(hdr.opCode, ROQE_NO_ERR);
        EXPECT_EQ(hdr.refCode, req.refCode);
        EXPECT_EQ(static_cast<size_t>(hdr.length), body.size());
        EXPECT_TRUE(got.compare(hdrSize, std::string::npos, body) == 0);
    }
}

// The test program's network has nothing but loopback: a datagram to any
// address of 10/8 fails at once with ENETUNREACH, as a reply to a forged
// source the daemon has no route to does.
class UnreachableReplies : public ::testing::Test {
  protected:
    void SetUp() override {
        pfClockSet(1000000, 5000);
        resetSenderLogGates_();
        ASSERT_EQ(chanInit_(), 0);
        const int chan = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
        ASSERT_GE(chan, 0);
        setRoqSock(chan);
        initZEBHeader_(&ping_);
        ping_.opCode = ROQ_PING;
    }
    void TearDown() override {
        setRoqSock(-1);
        setMyClusterForTest_(nullptr);
        resetClusterRecs_();
        resetChanLayerForTest_();
        resetSenderLogGates_();
        pfClockReal();
    }

    // The i-th forged sender: 10.0.0.1 on, over ever new /24s.
    static sockaddr_in forged(uint32_t i) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(40000);
        a.sin_addr.s_addr = htonl(0x0a000001u + i * 257u);
        return a;
    }
    static std::string text(const sockaddr_in& a) {
        char buf[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    }

    // The ways a datagram request is answered: a bare reply code, and a
    // ping's answer through the general reply path.  Each gives the line
    // its failed send logs and the name its count is logged under.
    struct Path {
        const char* name;
        std::function<void(const sockaddr*, ZEBHeader*)> answer;
        std::function<std::string(const sockaddr_in&)> line;
    };
    std::vector<Path> paths() const {
        return {
            {"errorBack()",
             [](const sockaddr* to, ZEBHeader* hdr) { errorBack(to, hdr, ROQE_NON_NQX_HOST, -1); },
             [](const sockaddr_in&) {
                 return "errorBack(): chanSendDgramExt_/chanWrite_(" + std::to_string(roqSock) +
                        ") failed, Network is unreachable.";
             }},
            {"pingReq()",
             [](const sockaddr* to, ZEBHeader* hdr) {
                 EXPECT_EQ(replyMsg("pingReq()", to, hdr, -1, ROQE_NO_ERR, nullptr, nullptr, 512),
                           -1);
             },
             [](const sockaddr_in& to) {
                 return "pingReq(): chanSendDgramExt_(" + text(to) +
                        ") failed, Network is unreachable.";
             }},
        };
    }
    void answer(const Path& p, const sockaddr_in& to) {
        p.answer(reinterpret_cast<const sockaddr*>(&to), &ping_);
    }

    // Every line logged so far.  The logger writes a run of one text once
    // and then "Last message repeated N time(s)." when another text comes
    // (the errorBack line names no sender, so a flood of it is such a run):
    // a line of the test's own ends the run, and the count stands for the
    // N lines it held.
    std::vector<std::string> logged() {
        const std::string mark = "-- mark " + std::to_string(++marks_) + " --";
        nq_logmsg(LOG_ERR, "%s", mark.c_str());
        std::vector<std::string> out;
        for (const std::string& m : log_.messages()) {
            const size_t at = m.find("Last message repeated ");
            if (at != std::string::npos && !out.empty()) {
                const int n = std::stoi(m.substr(at + strlen("Last message repeated ")));
                out.insert(out.end(), static_cast<size_t>(n), out.back());
            } else if (m.compare(0, 8, "-- mark ") != 0) {
                out.push_back(m);
            }
        }
        return out;
    }

    ZEBHeader ping_;
    int marks_ = 0;
    testutil::LogCapture log_;
};

TEST_F(UnreachableReplies, OneFailedSendIsLoggedAtOnceAsItWas) {
    for (const Path& p : paths()) {
        SCOPED_TRACE(p.name);
        resetSenderLogGates_();
        const sockaddr_in to = forged(7);
        const size_t before = logged().size();
        answer(p, to);
        const std::vector<std::string> lines = logged();
        ASSERT_EQ(lines.size(), before + 1) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines.back(), p.line(to));
        EXPECT_EQ(log_.levelOf(p.line(to)), LOG_ERR);
        // The line a handler adds about the same failed send is its own:
        // it is let through too, and still finds the send's errno.
        errno = ENETUNREACH;
        EXPECT_TRUE(replyFailureMayLog(p.name, kHandlerFailureLine,
                                       reinterpret_cast<const sockaddr*>(&to)));
        EXPECT_EQ(errno, ENETUNREACH);
    }
}

// Thousands of forged senders over as many /24s, each answered once: the
// first few senders' lines of the minute are logged, and the rest are told
// as one count under the line's own name ahead of the next minute's first
// line.  A host of the cluster whose answer fails meanwhile is logged at
// once.
TEST_F(UnreachableReplies, AForgedSpreadWritesABoundedNumberOfLines) {
    // A host of the cluster at an address the test's network cannot reach.
    clusterNode* cluster = addCluster("c1", "127.0.0.1", "nqx.shared", 1);
    ASSERT_NE(cluster, nullptr);
    hostNode* host = initHostNode();
    ASSERT_NE(host, nullptr);
    host->hostName = strdup("hosta");
    ASSERT_EQ(insertServerAtTail(cluster, host), 0);
    sockaddr_in hostAddr = {};
    hostAddr.sin_family = AF_INET;
    hostAddr.sin_port = htons(40000);
    inet_pton(AF_INET, "10.255.0.9", &hostAddr.sin_addr);
    hostAddrMapPut(cluster, reinterpret_cast<const sockaddr*>(&hostAddr), host);
    setMyClusterForTest_(cluster);

    const int senders = 5000;
    const size_t shown = senderLogGate::kKindLines;
    uint32_t next = 0;
    for (const Path& p : paths()) {
        SCOPED_TRACE(p.name);
        const size_t before = logged().size();
        const uint32_t first = next;
        for (int i = 0; i < senders; i++)
            answer(p, forged(next++));
        std::vector<std::string> lines = logged();
        ASSERT_EQ(lines.size(), before + shown) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < shown; i++)
            EXPECT_EQ(lines[before + i], p.line(forged(first + static_cast<uint32_t>(i))));

        answer(p, hostAddr);
        lines = logged();
        ASSERT_EQ(lines.size(), before + shown + 1);
        EXPECT_EQ(lines.back(), p.line(hostAddr));

        pfClockAdvance(senderLogGate::kWindowSecs * 1000);
        const sockaddr_in late = forged(next++);
        answer(p, late);
        lines = logged();
        ASSERT_EQ(lines.size(), before + shown + 3) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[lines.size() - 2],
                  std::string(p.name) + ": " + std::to_string(senders - shown) +
                      " more such lines from other senders in the last minute were not logged");
        EXPECT_EQ(lines.back(), p.line(late));
    }
}

}  // namespace
