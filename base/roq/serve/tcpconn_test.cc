// A connection whose answer comes after its handler returned: the ticket
// that tells it from a later connection on the same channel, and its end
// once answered.
#include "base/roq/serve/tcpconn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "base/roq/serve/tcpreply.h"
#include "msg/chan.h"
#include "msg/testsupport/chantest.h"

namespace {

class TcpAnswerLater : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override {
        resetTcpAnswers_();
        resetTcpReply_();
        resetChanLayerForTest_();
    }
    // True when the peer sees the connection end within a few seconds.
    static bool peerSeesEnd(int peer) {
        struct pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        char c;
        return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
};

TEST_F(TcpAnswerLater, OnlyAClientChannelAwaitsAnAnswer) {
    for (int chan : {-1, static_cast<int>(CLIENT_MAP_SIZE)}) {
        SCOPED_TRACE(chan);
        EXPECT_EQ(tcpAnswerLater(chan), 0u);
        EXPECT_FALSE(tcpAnswersLater(chan));
        EXPECT_FALSE(tcpAwaitsAnswer(chan, 0));
        tcpAnswered(chan);
        tcpAnswerForget(chan);
    }
    chantest::QueuedPair p;
    EXPECT_FALSE(tcpAnswersLater(p.chan));
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, 0));
}

TEST_F(TcpAnswerLater, TheTicketTellsTheAskingConnectionFromALaterOne) {
    chantest::QueuedPair p;
    const unsigned ticket = tcpAnswerLater(p.chan);
    ASSERT_NE(ticket, 0u);
    // A second handler waiting on the same connection shares its ticket.
    EXPECT_EQ(tcpAnswerLater(p.chan), ticket);
    EXPECT_TRUE(tcpAnswersLater(p.chan));
    EXPECT_TRUE(tcpAwaitsAnswer(p.chan, ticket));
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, 0));
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, ticket + 1));

    // A new connection takes the channel: the old ticket is answered
    // nowhere, and the new connection's own ticket is another.
    tcpAnswerForget(p.chan);
    EXPECT_FALSE(tcpAnswersLater(p.chan));
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, ticket));
    const unsigned later = tcpAnswerLater(p.chan);
    EXPECT_NE(later, 0u);
    EXPECT_NE(later, ticket);
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, ticket));
}

TEST_F(TcpAnswerLater, AClosedConnectionAwaitsNothing) {
    chantest::QueuedPair p;
    const unsigned ticket = tcpAnswerLater(p.chan);
    ASSERT_NE(ticket, 0u);
    closeChannel(p.chan);
    EXPECT_FALSE(tcpAnswersLater(p.chan));
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, ticket));
    EXPECT_TRUE(peerSeesEnd(p.peer));
}

TEST_F(TcpAnswerLater, TheAnswerEndsTheConnectionOnceItIsOut) {
    // Nothing queued: the connection ends at once.
    {
        chantest::QueuedPair p;
        tcpAnswerLater(p.chan);
        const std::string answer(100, 'a');
        ASSERT_EQ(tcpQueueReply(p.chan, answer.data(), static_cast<int>(answer.size())), 0);
        tcpAnswered(p.chan);
        EXPECT_FALSE(tcpAnswersLater(p.chan));
        char got[100];
        ASSERT_EQ(recv(p.peer, got, sizeof got, MSG_WAITALL), 100);
        EXPECT_TRUE(peerSeesEnd(p.peer));
    }
    // An answer still queued (the peer reads nothing yet): the loop's
    // sweep closes the connection once it is out.
    {
        chantest::QueuedPair p;
        const int small = 32 * 1024;
        setsockopt(chanSock_(p.chan), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        tcpAnswerLater(p.chan);
        const std::string answer(1 << 20, 'b');
        ASSERT_EQ(tcpQueueReply(p.chan, answer.data(), static_cast<int>(answer.size())), 0);
        ASSERT_TRUE(chanSendPending_(p.chan));
        tcpAnswered(p.chan);
        EXPECT_FALSE(tcpAnswersLater(p.chan));
        EXPECT_TRUE(tcpClosingWhenSent(p.chan));
    }
}

TEST_F(TcpAnswerLater, AConnectionNotWaitingIsNotClosedByAnAnswer) {
    chantest::QueuedPair p;
    tcpAnswered(p.chan);
    EXPECT_FALSE(tcpClosingWhenSent(p.chan));
    struct pollfd fd = {p.peer, POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 0) << "the connection ended";
    const unsigned ticket = tcpAnswerLater(p.chan);
    tcpAnswered(p.chan);
    EXPECT_FALSE(tcpAwaitsAnswer(p.chan, ticket));
    EXPECT_TRUE(peerSeesEnd(p.peer));
    // Answered once: a second answer finds nothing waiting.
    tcpAnswered(p.chan);
}

}  // namespace
