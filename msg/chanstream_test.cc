// Synchronous stream I/O on channels over real loopback TCP: exact reads at
// end of file, and request and reply with its hostile and short replies.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "msg/chan.h"
#include "msg/header.h"
#include "msg/sockio.h"
#include "msg/testsupport/chantest.h"
#include "msg/testsupport/socktest.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using chantest::hdrBytes;
using chantest::put;

// A connected pair whose end a is a synchronous stream channel.
struct ChanPair {
    ChanPair() {
        chan = chanOpenSock_(pair.a, CHAN_OPT_NO_QUEUES);
        if (chan < 0)
            abort();
        pair.a = -1;  // the channel owns it now
    }
    socktest::TcpPair pair;
    int chan = -1;
    int peer() const { return pair.b; }
};

std::string recvAll(int sock, size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
        ssize_t r = recv(sock, &got[have], n - have, 0);
        if (r <= 0)
            break;
        have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
}

class ChanStreamTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { resetChanLayerForTest_(); }
};

TEST_F(ChanStreamTest, ReadStopsAtEndOfFile) {
    ChanPair p;
    put(p.peer(), "abc");
    shutdown(p.peer(), SHUT_WR);
    char buf[8];
    int64_t t0 = pfMonoMs();
    nqerrno = 0;
    EXPECT_EQ(chanRead_(p.chan, buf, 8), -1);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
    EXPECT_LT(pfMonoMs() - t0, 1000);
    EXPECT_EQ(chanRead_(p.chan, buf, 0), 0);
}

TEST_F(ChanStreamTest, ReadAndWriteExactCounts) {
    ChanPair p;
    const std::string text(100000, 'q');
    std::thread reader([&] { EXPECT_EQ(recvAll(p.peer(), text.size()), text); });
    EXPECT_EQ(chanWrite_(p.chan, text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
    reader.join();
    put(p.peer(), "xyz");
    char buf[3];
    EXPECT_EQ(chanRead_(p.chan, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");

    int dgram = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    nqerrno = 0;
    EXPECT_EQ(chanRead_(dgram, buf, 3), -1);
    EXPECT_EQ(nqerrno, NQE_INTERNAL);
    EXPECT_EQ(chanWrite_(dgram, buf, 3), -1);
}

TEST_F(ChanStreamTest, ReadNonBlockWaitsAtMostTheTimeOut) {
    ChanPair p;
    char buf[4];
    int64_t t0 = pfMonoMs();
    EXPECT_EQ(chanReadNonBlock_(p.chan, buf, 4, 1), -1);
    EXPECT_EQ(nqerrno, NQE_TIME_OUT);
    EXPECT_GE(pfMonoMs() - t0, 900);
    put(p.peer(), "four");
    EXPECT_EQ(chanReadNonBlock_(p.chan, buf, 4, 1), 4);
}

TEST_F(ChanStreamTest, RpcSendsRequestAndExtraAndReadsTheReply) {
    ChanPair p;
    const std::string req = hdrBytes(20, 3) + "req";
    chanBuffer* request = nullptr;
    chanBuffer* extra = nullptr;
    ASSERT_EQ(chanAllocBuf_(&request, static_cast<int>(req.size())), 0);
    memcpy(request->data, req.data(), req.size());
    request->len = static_cast<int>(req.size());
    ASSERT_EQ(chanAllocBuf_(&extra, 5), 0);
    memcpy(extra->data, "extra", 5);
    extra->len = 5;
    request->forw = extra;

    const std::string body = "the reply body";
    put(p.peer(), hdrBytes(0, static_cast<int>(body.size())) + body);
    chanBuffer reply = {};
    ZEBHeader hdr;
    ASSERT_EQ(chanRpc_(p.chan, request, &reply, &hdr, 2000), 0);
    EXPECT_EQ(hdr.opCode, 0);
    ASSERT_EQ(reply.len, static_cast<int>(body.size()));
    EXPECT_EQ(std::string(reply.data, static_cast<size_t>(reply.len)), body);
    free(reply.data);
    EXPECT_EQ(recvAll(p.peer(), req.size() + 4 + 5), req + std::string("\0\0\0\x05", 4) + "extra");

    // One-way: no reply is awaited.
    request->forw = request;
    EXPECT_EQ(chanRpc_(p.chan, request, nullptr, nullptr, 10), 0);
    EXPECT_EQ(recvAll(p.peer(), req.size()), req);
    chanFreeBuf_(request);
    chanFreeBuf_(extra);
}

TEST_F(ChanStreamTest, RpcRefusesBadReplies) {
    struct Case {
        const char* what;
        std::string bytes;
        bool closeAfter;
        int err;
        std::string leftUnread;
    };
    const Case cases[] = {
        {"over 512 MiB", hdrBytes(0, CHAN_MAX_MSG_BODY + 1) + "body", false, NQE_SERVER_PROTOCOL,
         "body"},
        {"negative", hdrBytes(0, -5) + "body", false, NQE_SERVER_PROTOCOL, "body"},
        {"short body", hdrBytes(0, 10) + "1234", true, NQE_MSG_SYS, ""},
        {"short header", hdrBytes(0, 0).substr(0, 6), true, NQE_MSG_SYS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChanPair p;
        put(p.peer(), c.bytes);
        if (c.closeAfter)
            shutdown(p.peer(), SHUT_WR);
        chanBuffer reply = {};
        ZEBHeader hdr;
        nqerrno = 0;
        EXPECT_EQ(chanRpc_(p.chan, nullptr, &reply, &hdr, 2000), -1);
        EXPECT_EQ(nqerrno, c.err);
        EXPECT_EQ(reply.data, nullptr);
        if (!c.leftUnread.empty()) {
            char buf[16];
            EXPECT_EQ(recv(chanSock_(p.chan), buf, sizeof buf, MSG_DONTWAIT),
                      static_cast<ssize_t>(c.leftUnread.size()));
        }
        chanClose_(p.chan);
    }
}

TEST_F(ChanStreamTest, RpcTimesOutAndEmptyBodiesStayNull) {
    ChanPair p;
    chanBuffer reply = {};
    ZEBHeader hdr;
    int64_t t0 = pfMonoMs();
    EXPECT_EQ(chanRpc_(p.chan, nullptr, &reply, &hdr, 300), -1);
    EXPECT_EQ(nqerrno, NQE_TIME_OUT);
    EXPECT_GE(pfMonoMs() - t0, 290);
    put(p.peer(), hdrBytes(7, 0));
    EXPECT_EQ(chanRpc_(p.chan, nullptr, &reply, &hdr, 300), 0);
    EXPECT_EQ(reply.len, 0);
    EXPECT_EQ(reply.data, nullptr);
    EXPECT_EQ(hdr.opCode, 7);
}

// A peer that sends part of a reply and stalls ends the call at its one
// deadline: the I/O time-out, here an hour, never restarts for the header's
// rest or the body.
TEST_F(ChanStreamTest, RpcEndsAtItsDeadlineWhateverThePeerTrickles) {
    socktest::ParamRow hour(NQP_NQX_IO_TIMEOUT, "3600");
    resetIoTimeout_();
    const std::string header = hdrBytes(7, 16);
    const std::string parts[] = {header.substr(0, 8), header + "0123"};
    for (const std::string& sent : parts) {
        ChanPair p;
        put(p.peer(), sent);
        chanBuffer reply = {};
        ZEBHeader hdr;
        nqerrno = 0;
        EXPECT_EQ(chanRpc_(p.chan, nullptr, &reply, &hdr, 300), -1) << sent.size();
        EXPECT_EQ(nqerrno, NQE_TIME_OUT) << sent.size();
        EXPECT_EQ(reply.data, nullptr);
        chanClose_(p.chan);
    }
    resetIoTimeout_();
}

}  // namespace
