// Closing a client's channel once its replies are out: which channels the
// loop's sweep is left to close, and which the caller closes at once.
#include "base/roq/serve/tcpreply.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "msg/chan.h"
#include "msg/testsupport/chantest.h"

namespace {

class TcpCloseMark : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override {
        resetTcpReply_();
        resetChanLayerForTest_();
    }
};

TEST_F(TcpCloseMark, OnlyAChannelWithRepliesQueuedWaitsForTheSweep) {
    EXPECT_FALSE(tcpMarkCloseWhenSent(-1));
    EXPECT_FALSE(tcpMarkCloseWhenSent(CLIENT_MAP_SIZE));

    chantest::QueuedPair p;
    const int small = 32 * 1024;
    setsockopt(chanSock_(p.chan), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A reply the socket takes whole leaves nothing to wait for.
    const std::string shortReply(100, 'a');
    ASSERT_EQ(tcpQueueReply(p.chan, shortReply.data(), static_cast<int>(shortReply.size())), 0);
    ASSERT_FALSE(chanSendPending_(p.chan));
    EXPECT_FALSE(tcpMarkCloseWhenSent(p.chan));
    EXPECT_FALSE(tcpClosingWhenSent(p.chan));

    // One whose tail waits in the queue (the peer reads nothing) is marked,
    // under the deadline its first queued byte fixed, until forgotten.
    const std::string longReply(1 << 20, 'b');
    ASSERT_EQ(tcpQueueReply(p.chan, longReply.data(), static_cast<int>(longReply.size())), 0);
    ASSERT_TRUE(chanSendPending_(p.chan));
    EXPECT_NE(tcpReplyDeadline(p.chan), 0);
    EXPECT_TRUE(tcpMarkCloseWhenSent(p.chan));
    EXPECT_TRUE(tcpClosingWhenSent(p.chan));
    tcpReplyForget(p.chan);
    EXPECT_FALSE(tcpClosingWhenSent(p.chan));
    EXPECT_EQ(tcpReplyDeadline(p.chan), 0);
}

}  // namespace
