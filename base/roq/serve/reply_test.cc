// Replies over a real loopback TCP channel: whatever buffer a reply is
// built in (on the stack, the buffer kept across requests, or one of its
// own released after the reply), the client reads every reply whole and in
// order, however large and whatever came before it.

#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/serve/reply.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/reqcode.h"
#include "msg/testsupport/chantest.h"
#include "msg/xdrutil.h"
#include "tests/support/testutil.h"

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

}  // namespace
