// Queued message I/O through the wait on all channels, over real loopback
// TCP: messages that arrive in pieces, whole messages waiting to be taken,
// lost peers, hostile lengths, and queued sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "msg/chan.h"
#include "msg/header.h"
#include "msg/testsupport/chantest.h"
#include "msg/testsupport/socktest.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using chantest::hdrBytes;
using chantest::put;
using chantest::QueuedPair;
using chantest::Wait;

// Takes the complete message waiting on chan as a string.
std::string take(int chan) {
    chanBuffer* b = nullptr;
    if (chanDequeue_(chan, &b) != 0)
        return "<none>";
    std::string s(b->data, static_cast<size_t>(b->len));
    chanFreeBuf_(b);
    return s;
}

// Reads what has arrived on a raw socket within ms.
std::string drainPeer(int sock, size_t want, int ms = 2000) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        struct pollfd pfd = {sock, POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0)
            break;
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// What the peer reads of want bytes within 30 s while the wait on all
// channels sends their queues.
std::string drainWhileWaiting(int peer, size_t want) {
    Wait w;
    std::string got;
    const auto until =
        std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(30));
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
        w.run(10);
        got += drainPeer(peer, want - got.size(), 1);
    }
    return got;
}

class ChanQueueTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(chanInit_(), 0); }
    void TearDown() override { resetChanLayerForTest_(); }
};

// An accepted channel, watched by the wait, then closed: its peer sees the
// end of the connection (also when a forked child still holds a copy of
// the socket), and the next connection given the same number is watched
// anew: its message is reported.
TEST_F(ChanQueueTest, ClosedAcceptedChannelEndsItsConnectionAndFreesItsNumber) {
    for (const bool childHolds : {false, true}) {
        SCOPED_TRACE(childHolds ? "a forked child holds the socket" : "no other holder");
        QueuedPair p;
        Wait w;
        EXPECT_EQ(w.run(0), 0);  // watched, nothing to take
        const int sock = chanSock_(p.chan);
        int hold[2] = {-1, -1};
        pid_t child = -1;
        if (childHolds) {
            ASSERT_EQ(pipe(hold), 0);
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Keeps every descriptor until the parent closes its end.
                close(hold[1]);
                char c;
                (void)!read(hold[0], &c, 1);
                _exit(0);
            }
            close(hold[0]);
        }
        // Connected now, accepted once the number is free.
        const int peer = chantest::rawConnect(p.port);
        EXPECT_EQ(chanClose_(p.chan), 0);
        struct pollfd pfd = {p.peer, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "the peer sees the end";
        char c;
        EXPECT_EQ(recv(p.peer, &c, 1, 0), 0);

        const int chan = chanAcceptExt_(p.listener, nullptr);
        ASSERT_GE(chan, 0);
        EXPECT_EQ(chanSock_(chan), sock) << "the number is given again";
        // The old connection ends on both sides now: where the child keeps
        // it, nothing of it may be taken for the new one.
        close(p.peer);
        p.peer = -1;
        put(peer, hdrBytes(7, 5) + "hello");
        for (int i = 0; i < 50 && !w.ready(chan) && !w.failed(chan); i++)
            w.run(100);
        EXPECT_FALSE(w.failed(chan)) << "the old connection's end is not the new one's";
        EXPECT_TRUE(w.ready(chan)) << "the new connection is watched";
        EXPECT_EQ(take(chan), hdrBytes(7, 5) + "hello");
        if (childHolds) {
            close(hold[1]);
            waitpid(child, nullptr, 0);
        }
        close(peer);
        chanClose_(chan);
        chanClose_(p.listener);
    }
}

// A channel closed once its answer is sent: its peer reads the answer and
// then the end of the connection, never a reset, also where bytes it sent
// are still unread in the socket (more than the first read takes, or bytes
// that came after the read, seen by a later wait that did not read them).
TEST_F(ChanQueueTest, PeerOfAClosedChannelReadsTheAnswerThenTheEnd) {
    const std::string request = hdrBytes(7, 5) + "hello";
    const struct {
        const char* name;
        std::string behind;  // sent with the request
        bool laterWait;      // bytes come after the read; a later wait leaves them unread
    } cases[] = {
        {"the request alone, closed in the pass that read it", "", false},
        {"a second message past what the first read takes",
         hdrBytes(8, 8000) + std::string(8000, 'x'), false},
        {"bytes after the read, seen by a later wait", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueuedPair p;
        Wait w;
        put(p.peer, request + c.behind);
        for (int i = 0; i < 50 && !w.ready(p.chan); i++)
            w.run(100);
        ASSERT_TRUE(w.ready(p.chan));
        if (c.laterWait) {
            put(p.peer, "more");
            w.run(100);  // a whole message waits: nothing more is read
            ASSERT_TRUE(w.ready(p.chan));
        }
        EXPECT_EQ(take(p.chan), request);
        const std::string answer = "answer";
        ASSERT_EQ(chanSendOrEnqueue_(p.chan, answer.data(), static_cast<int>(answer.size())), 0);
        EXPECT_EQ(chanClose_(p.chan), 0);
        EXPECT_EQ(drainPeer(p.peer, answer.size()), answer);
        struct pollfd pfd = {p.peer, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        char ch;
        errno = 0;
        EXPECT_EQ(recv(p.peer, &ch, 1, 0), 0) << "the end, not a reset: " << strerror(errno);
        chanClose_(p.listener);
    }
}

TEST_F(ChanQueueTest, HeaderSplitOverTwoWritesThenBody) {
    QueuedPair p;
    Wait w;
    const std::string msg = hdrBytes(7, 5) + "hello";
    put(p.peer, msg.substr(0, 10));
    EXPECT_EQ(w.run(1000), 0);  // readable, but no message yet
    EXPECT_FALSE(w.ready(p.chan));
    EXPECT_FALSE(w.failed(p.chan));
    EXPECT_EQ(chanDequeue_(p.chan, nullptr), -1);
    chanBuffer* none = nullptr;
    EXPECT_EQ(chanDequeue_(p.chan, &none), -1);
    EXPECT_EQ(chanErrno, CHANE_NO_MESSAGE);

    put(p.peer, msg.substr(10));
    EXPECT_GT(w.run(1000), 0);
    EXPECT_TRUE(w.ready(p.chan));
    EXPECT_EQ(take(p.chan), msg);
}

TEST_F(ChanQueueTest, ZeroLengthBodyIsCompleteWithItsHeader) {
    QueuedPair p;
    Wait w;
    put(p.peer, hdrBytes(3, 0));
    EXPECT_GT(w.run(1000), 0);
    EXPECT_TRUE(w.ready(p.chan));
    EXPECT_EQ(take(p.chan), hdrBytes(3, 0));
}

TEST_F(ChanQueueTest, PendingBodyLeavesTheChannelOutOfTheReadySets) {
    QueuedPair p;
    Wait w;
    put(p.peer, hdrBytes(9, 6) + "abc");
    w.run(1000);
    EXPECT_FALSE(w.ready(p.chan));
    EXPECT_FALSE(w.failed(p.chan));
    EXPECT_TRUE(chanNoMessage_(p.chan));
    // Nothing more arrives: the wait times out and the partial message stays.
    EXPECT_EQ(w.run(100), 0);
    put(p.peer, "def");
    EXPECT_GT(w.run(1000), 0);
    EXPECT_TRUE(w.ready(p.chan));
    EXPECT_EQ(take(p.chan), hdrBytes(9, 6) + "abcdef");
}

TEST_F(ChanQueueTest, PeerClosingMidMessageFailsTheChannel) {
    for (int cut : {0, 5, getHdrSize_() + 2}) {
        SCOPED_TRACE(cut);
        QueuedPair p;
        Wait w;
        std::string msg = hdrBytes(1, 4) + "wxyz";
        if (cut > 0)
            put(p.peer, msg.substr(0, static_cast<size_t>(cut)));
        close(p.peer);
        p.peer = -1;
        for (int i = 0; i < 3 && !w.failed(p.chan); ++i)
            w.run(1000);
        EXPECT_TRUE(w.failed(p.chan));
        EXPECT_FALSE(w.ready(p.chan));
        EXPECT_EQ(getChanTable_()[p.chan].chanerr, CHANERR_EOF);
        EXPECT_EQ(chanClose_(p.chan), 0);
        EXPECT_EQ(chanClose_(p.listener), 0);
    }
}

// A channel read at once, without the wait: what has arrived is taken and
// reported as the wait reports it, and nothing is waited for.  A header and
// its body are taken by one read; what comes with them of the next message
// is kept for it, and the wait reports that message once the first is
// taken, whether its last bytes came with the first or come later.
TEST_F(ChanQueueTest, ReadNowTakesWhatHasArrivedAsTheWaitWould) {
    const size_t hs = static_cast<size_t>(getHdrSize_());
    const std::string msg = hdrBytes(7, 5) + "hello";
    const std::string empty = hdrBytes(8, 0);
    const std::string big = hdrBytes(9, 3000) + std::string(3000, 'b');
    struct Case {
        const char* what;
        std::string sent;
        bool closeAfter;
        bool whole, failed;
        std::string next = "";  // the message after msg, of which sent holds a part or all
    } cases[] = {
        {"whole message", msg, false, true, false},
        {"header only", msg.substr(0, hs), false, false, false},
        {"part of the header", msg.substr(0, 5), false, false, false},
        {"part of the body", msg.substr(0, hs + 2), false, false, false},
        {"nothing", "", false, false, false},
        {"peer gone", "", true, false, true},
        {"peer gone mid-message", msg.substr(0, 12), true, false, false},
        {"two messages in one write", msg + msg, false, true, false, msg},
        {"three messages in one write", msg + empty + msg, false, true, false, empty},
        {"a message and an empty one", msg + empty, false, true, false, empty},
        {"a message and part of the next header", msg + msg.substr(0, 5), false, true, false, msg},
        {"a message and the next header", msg + msg.substr(0, hs), false, true, false, msg},
        {"a message and part of the next body", msg + msg.substr(0, hs + 3), false, true, false,
         msg},
        {"a message and part of a long one", msg + big.substr(0, 900), false, true, false, big},
        {"a message and a long one", msg + big, false, true, false, big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedPair p;
        if (!c.sent.empty())
            put(p.peer, c.sent);
        if (c.closeAfter) {
            close(p.peer);
            p.peer = -1;
        }
        if (!c.sent.empty() || c.closeAfter) {
            struct pollfd pfd = {chanSock_(p.chan), POLLIN, 0};
            ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        }
        Wait w;
        ASSERT_EQ(chanReadNow_(p.chan, w.out.get()), 0);
        EXPECT_EQ(w.ready(p.chan), c.whole);
        EXPECT_EQ(w.failed(p.chan), c.failed);
        EXPECT_TRUE(w.writable(p.chan));
        if (c.whole) {
            EXPECT_EQ(take(p.chan), msg);
        }
        if (!c.next.empty()) {
            // The next message: whole, it is reported by the wait although
            // the peer sends nothing more; else once its rest comes.
            // (A wait that finds nothing leaves the sets as they were.)
            auto waitFor = [&](int ms) {
                sockSetZero(&w.out->rset);
                w.run(ms);
                return w.ready(p.chan);
            };
            const size_t got = c.sent.size() - msg.size();
            EXPECT_TRUE(chanNoMessage_(p.chan));
            if (got < c.next.size()) {
                EXPECT_FALSE(waitFor(0));
                put(p.peer, c.next.substr(got));
            }
            bool ready = false;
            for (int i = 0; i < 3 && !ready; ++i)
                ready = waitFor(1000);
            ASSERT_TRUE(ready);
            EXPECT_EQ(take(p.chan), c.next);
            if (c.sent == msg + empty + msg) {
                // The third is reported after the second is taken.
                ASSERT_TRUE(waitFor(1000));
                EXPECT_EQ(take(p.chan), msg);
            }
            EXPECT_FALSE(waitFor(0));
            EXPECT_TRUE(chanNoMessage_(p.chan));
        }
        if (c.failed || c.whole) {
            EXPECT_EQ(chanClose_(p.chan), 0);
            continue;
        }
        if (c.closeAfter) {
            // One read takes what came before the end; the wait then sees
            // the end, as it would have without the read.
            for (int i = 0; i < 3 && !w.failed(p.chan); ++i)
                w.run(1000);
            EXPECT_TRUE(w.failed(p.chan));
            EXPECT_FALSE(w.ready(p.chan));
            EXPECT_EQ(chanClose_(p.chan), 0);
            continue;
        }
        // The rest comes through the wait, after what was read already.
        put(p.peer, msg.substr(c.sent.size()));
        for (int i = 0; i < 3 && !w.ready(p.chan); ++i)
            w.run(1000);
        EXPECT_TRUE(w.ready(p.chan));
        EXPECT_EQ(take(p.chan), msg);
        EXPECT_EQ(chanClose_(p.chan), 0);
    }
    Wait w;
    EXPECT_EQ(chanReadNow_(-1, w.out.get()), -1);
    EXPECT_EQ(chanReadNow_(CHAN_SET_SIZE, w.out.get()), -1);
    QueuedPair p;
    EXPECT_EQ(chanReadNow_(p.chan, nullptr), -1);
    EXPECT_EQ(chanReadNow_(p.listener, w.out.get()), -1);
}

// A wait that wakes for one channel's socket still reports every channel
// that holds a whole message read ahead, before or after that channel in
// the table, and one ready socket after another.
TEST_F(ChanQueueTest, EveryReadyOrReadAheadChannelIsReported) {
    const std::string msg = hdrBytes(7, 5) + "hello";
    struct Case {
        const char* what;
        bool aheadFirst;   // the channel with read-ahead bytes is the lower one
        bool bothSockets;  // no read-ahead: both sockets ready at once
    } cases[] = {
        {"read ahead on the lower channel", true, false},
        {"read ahead on the higher channel", false, false},
        {"two ready sockets", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueuedPair low, high;
        ASSERT_LT(low.chan, high.chan);
        QueuedPair& ahead = c.aheadFirst ? low : high;
        QueuedPair& woken = c.aheadFirst ? high : low;
        Wait w;
        const auto readable = [](int chan) {
            struct pollfd pfd = {chanSock_(chan), POLLIN, 0};
            return poll(&pfd, 1, 5000) == 1;
        };
        if (!c.bothSockets) {
            put(ahead.peer, msg + msg);
            ASSERT_TRUE(readable(ahead.chan));
            for (int i = 0; i < 3 && !w.ready(ahead.chan); ++i)
                w.run(1000);
            ASSERT_TRUE(w.ready(ahead.chan));
            EXPECT_EQ(take(ahead.chan), msg);
        } else {
            put(ahead.peer, msg);
            ASSERT_TRUE(readable(ahead.chan));
        }
        put(woken.peer, msg);
        ASSERT_TRUE(readable(woken.chan));
        w.run(1000);
        EXPECT_TRUE(w.ready(woken.chan));
        EXPECT_TRUE(w.ready(ahead.chan));
        EXPECT_EQ(take(woken.chan), msg);
        EXPECT_EQ(take(ahead.chan), msg);
        EXPECT_EQ(chanClose_(low.chan), 0);
        EXPECT_EQ(chanClose_(high.chan), 0);
    }
}

TEST_F(ChanQueueTest, UndequeuedMessageIsReportedAgainWithoutReadingOn) {
    QueuedPair p;
    Wait w;
    const std::string one = hdrBytes(1, 3) + "one";
    const std::string two = hdrBytes(2, 3) + "two";
    put(p.peer, one + two);
    w.run(1000);
    ASSERT_TRUE(w.ready(p.chan));
    w.run(1000);
    EXPECT_TRUE(w.ready(p.chan));
    EXPECT_EQ(take(p.chan), one);
    EXPECT_TRUE(chanNoMessage_(p.chan));  // the second was never read
    w.run(1000);
    EXPECT_TRUE(w.ready(p.chan));
    EXPECT_EQ(take(p.chan), two);
}

TEST_F(ChanQueueTest, ImpossibleLengthsFailTheChannel) {
    for (int length : {-1, -2147483647 - 1, CHAN_MAX_MSG_BODY + 1, 0x7fffffff}) {
        SCOPED_TRACE(length);
        QueuedPair p;
        Wait w;
        put(p.peer, hdrBytes(5, length) + "body");
        w.run(1000);
        EXPECT_TRUE(w.failed(p.chan));
        EXPECT_FALSE(w.ready(p.chan));
        EXPECT_EQ(getChanTable_()[p.chan].chanerr, CHANERR_HEADER);
        chanClose_(p.chan);
        chanClose_(p.listener);
    }
}

// A channel's own body limit fails a larger announcement before anything
// is allocated for it; a message under way carries the time its first byte
// came, until it is whole.
TEST_F(ChanQueueTest, ChannelLimitAndTheMessageUnderWay) {
    struct Case {
        int limit;
        int length;
        bool fails;
    } cases[] = {{100, 101, true}, {100, 100, false}, {0, 200000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        QueuedPair p;
        Wait w;
        chanSetMaxBody_(p.chan, c.limit);
        EXPECT_EQ(chanMsgStartMs_(p.chan), 0);
        put(p.peer, hdrBytes(5, c.length) + "body");
        w.run(1000);
        EXPECT_EQ(w.failed(p.chan), c.fails);
        if (c.fails) {
            EXPECT_EQ(getChanTable_()[p.chan].chanerr, CHANERR_HEADER);
        } else {
            EXPECT_GT(chanMsgStartMs_(p.chan), 0) << "a message under way";
            EXPECT_GE(chanLastIoMs_(p.chan), chanMsgStartMs_(p.chan));
            put(p.peer, std::string(static_cast<size_t>(c.length) - 4, 'x'));
            for (int i = 0; i < 50 && !w.ready(p.chan); i++)
                w.run(1000);
            EXPECT_TRUE(w.ready(p.chan));
            EXPECT_EQ(chanMsgStartMs_(p.chan), 0) << "whole";
        }
        chanClose_(p.chan);
        chanClose_(p.listener);
    }
}

// The pair's buffers set: the channel's send buffer at its least, the
// peer's receive buffer at 64 KiB (the kernel keeps twice that).  The
// connection then holds at most those 128 KiB and a few more, where the
// default buffers hold megabytes, so kMoreThanHeld bytes never go out at
// once.  A receive buffer at its least would hold less still, but stalls
// the connection for seconds once the peer reads.
constexpr size_t kMoreThanHeld = 256 << 10;
void holdLittle(const QueuedPair& p) {
    const int least = 1, peerBuffer = 64 << 10;
    ASSERT_EQ(setsockopt(chanSock_(p.chan), SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
    ASSERT_EQ(setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &peerBuffer, sizeof peerBuffer), 0);
}

// Queued bytes go out as far as the socket takes them now, the rest
// stays queued; nothing waits.
TEST_F(ChanQueueTest, SendNowNeverWaits) {
    QueuedPair p;
    ASSERT_NO_FATAL_FAILURE(holdLittle(p));
    // More than the loopback connection's buffers hold.
    const std::string big(kMoreThanHeld, 'y');
    chanBuffer* b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&b, static_cast<int>(big.size())), 0);
    memcpy(b->data, big.data(), big.size());
    b->len = static_cast<int>(big.size());
    ASSERT_EQ(chanEnqueue_(p.chan, b), 0);
    EXPECT_EQ(chanSendPending_(p.chan), 1);
    EXPECT_EQ(chanSendNow_(p.chan), 0);
    EXPECT_EQ(chanSendPending_(p.chan), 1) << "a peer that does not read keeps the rest queued";
    // The wait sends the rest as the peer reads.
    EXPECT_EQ(drainWhileWaiting(p.peer, big.size()).size(), big.size());
    EXPECT_EQ(chanSendPending_(p.chan), 0);
}

// Bytes sent straight from the caller's buffer and the copies queued
// behind them reach the peer in the order given: a message never passes one
// still queued, and the queued rest of one is a copy the caller need not
// keep.
TEST_F(ChanQueueTest, SendOrEnqueueKeepsTheOrder) {
    QueuedPair p;
    ASSERT_NO_FATAL_FAILURE(holdLittle(p));
    std::string big(kMoreThanHeld, 'y');
    for (size_t i = 0; i < big.size(); i += 1000)
        big[i] = static_cast<char>('a' + i % 26);
    const std::string first = "first", last = "last";
    EXPECT_EQ(chanSendOrEnqueue_(p.chan, first.data(), static_cast<int>(first.size())), 0)
        << "the socket takes a short message whole";
    EXPECT_EQ(chanSendPending_(p.chan), 0);
    {
        std::string copy = big;
        EXPECT_EQ(chanSendOrEnqueue_(p.chan, copy.data(), static_cast<int>(copy.size())), 1)
            << "more than the loopback connection's buffers hold";
        copy.assign(copy.size(), 'z');
    }
    EXPECT_EQ(chanSendPending_(p.chan), 1);
    EXPECT_EQ(chanSendOrEnqueue_(p.chan, last.data(), static_cast<int>(last.size())), 1)
        << "queued behind the rest of the one before";
    const std::string want = first + big + last;
    EXPECT_TRUE(drainWhileWaiting(p.peer, want.size()) == want);
    EXPECT_EQ(chanSendPending_(p.chan), 0);
}

TEST_F(ChanQueueTest, LargeBodyArrivesWhole) {
    QueuedPair p;
    Wait w;
    std::string body(3 * 1024 * 1024 + 7, 'x');
    for (size_t i = 0; i < body.size(); i += 4096)
        body[i] = static_cast<char>('a' + i % 26);
    const std::string msg = hdrBytes(4, static_cast<int>(body.size())) + body;
    std::thread writer([&] { put(p.peer, msg); });
    for (int i = 0; i < 2000 && !w.ready(p.chan) && !w.failed(p.chan); ++i)
        w.run(1000);
    writer.join();
    ASSERT_TRUE(w.ready(p.chan));
    EXPECT_TRUE(take(p.chan) == msg);
}

TEST_F(ChanQueueTest, DrainSetReadsEveryMessageThatIsThere) {
    QueuedPair p;
    Wait w;
    const std::string bytes = hdrBytes(1, 1) + "a" + hdrBytes(2, 0) + hdrBytes(3, 2) + "bc";
    put(p.peer, bytes);
    sockSet drain;
    sockSetZero(&drain);
    sockSetAdd(&drain, p.chan);
    // All bytes have arrived before the one wait.
    int waiting = 0;
    for (testutil::Deadline d(std::chrono::seconds(10));
         !d.passed() && ioctl(chanSock_(p.chan), FIONREAD, &waiting) == 0 &&
         waiting < static_cast<int>(bytes.size());)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting, static_cast<int>(bytes.size()));
    w.run(1000, &drain);
    ASSERT_TRUE(w.ready(p.chan));
    EXPECT_EQ(take(p.chan), hdrBytes(1, 1) + "a");
    EXPECT_EQ(take(p.chan), hdrBytes(2, 0));
    EXPECT_EQ(take(p.chan), hdrBytes(3, 2) + "bc");
}

TEST_F(ChanQueueTest, QueuedSendsGoOutAndMergeBelowTheLimit) {
    QueuedPair p;
    Wait w;
    auto queue = [&](const std::string& text, bool merge) {
        chanBuffer* b = nullptr;
        EXPECT_EQ(chanAllocBuf_(&b, static_cast<int>(text.size())), 0);
        memcpy(b->data, text.data(), text.size());
        b->len = static_cast<int>(text.size());
        EXPECT_EQ(merge ? chanEnqueueMerge_(p.chan, b) : chanEnqueue_(p.chan, b), 0);
    };
    queue("first|", false);
    queue("second|", true);  // joins "first|"
    queue("third", false);
    const chanBuffer* head = getChanTable_()[p.chan].send;
    ASSERT_NE(head->forw, head);
    EXPECT_EQ(head->forw->len, 13);
    EXPECT_NE(head->forw->forw, head);
    for (int i = 0; i < 4; ++i)
        w.run(200);
    EXPECT_TRUE(w.writable(p.chan) || head->forw == head);
    EXPECT_EQ(head->forw, head);  // everything sent
    EXPECT_EQ(drainPeer(p.peer, 18), "first|second|third");

    // A merge that would pass 2 MiB queues the buffer on its own.
    chanBuffer* big = nullptr;
    ASSERT_EQ(chanAllocBuf_(&big, CHAN_MAX_MERGE), 0);
    big->len = CHAN_MAX_MERGE;
    ASSERT_EQ(chanEnqueue_(p.chan, big), 0);
    chanBuffer* small = nullptr;
    ASSERT_EQ(chanAllocBuf_(&small, 1), 0);
    small->len = 1;
    ASSERT_EQ(chanEnqueueMerge_(p.chan, small), 0);
    EXPECT_EQ(head->forw->len, CHAN_MAX_MERGE);
    EXPECT_EQ(head->back, small);
}

TEST_F(ChanQueueTest, QueueCallsRefuseUnusableChannels) {
    chanBuffer* b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&b, 4), 0);
    struct Case {
        int chan;
        int err;
    };
    // A synchronous client channel has no queues.
    int sync = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(sync, 0);
    const Case cases[] = {{-1, CHANE_RANGE},
                          {getChanTableSize_(), CHANE_RANGE},
                          {sync, CHANE_NO_SOCKET},
                          {sync + 1, CHANE_NO_SOCKET}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chan);
        chanErrno = 0;
        EXPECT_EQ(chanEnqueue_(c.chan, b), -1);
        EXPECT_EQ(chanErrno, c.err);
        chanErrno = 0;
        chanBuffer* out = nullptr;
        EXPECT_EQ(chanDequeue_(c.chan, &out), -1);
        EXPECT_EQ(chanErrno, c.err);
        chanErrno = 0;
        EXPECT_EQ(chanSendOrEnqueue_(c.chan, "x", 1), -2);
        EXPECT_EQ(chanErrno, c.err);
    }
    chanFreeBuf_(b);
}

TEST_F(ChanQueueTest, StashedBuffersSurviveFreeButNotClose) {
    chanBuffer* b = nullptr;
    ASSERT_EQ(chanAllocBuf_(&b, 8), 0);
    b->stashed = 1;
    EXPECT_EQ(chanFreeBuf_(b), 0);  // kept
    EXPECT_EQ(b->forw, b);
    EXPECT_EQ(chanDropBuf_(b), 0);
    EXPECT_EQ(chanDropBuf_(nullptr), -1);
    EXPECT_EQ(chanFreeBuf_(nullptr), 0);
}

TEST_F(ChanQueueTest, ForeignSocketStaysInTheReadSetAndNamesNoChannel) {
    QueuedPair p;
    socktest::TcpPair foreign;
    put(foreign.b, "x");
    Wait w;
    sockSetZero(&w.in->rset);
    sockSetAdd(&w.in->rset, foreign.a);
    struct timeval tv = {1, 0};
    EXPECT_GT(chanSelect_(0, w.in.get(), w.out.get(), nullptr, &tv), 0);
    EXPECT_TRUE(sockSetHas(&w.in->rset, foreign.a));
    EXPECT_EQ(w.out->rset.count, 0u);
    EXPECT_EQ(w.out->eset.count, 0u);
}

TEST_F(ChanQueueTest, ServerChannelsAreReportedReadableByNumber) {
    int listener = chanServSocketExt_(SOCK_STREAM, 0, 5, 0);
    ASSERT_GE(listener, 0);
    int dgram = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(dgram, 0);
    int c = chantest::rawConnect(chantest::localPort(chanSock_(listener)));
    Wait w;
    EXPECT_GT(w.run(1000), 0);
    EXPECT_TRUE(w.ready(listener));
    EXPECT_FALSE(w.ready(dgram));
    // The listener's socket stays in the caller's set: it is not queued.
    EXPECT_TRUE(sockSetHas(&w.in->rset, chanSock_(listener)));
    struct sockaddr_storage peer;
    int acc = chanAcceptExt_(listener, reinterpret_cast<struct sockaddr*>(&peer));
    EXPECT_GE(acc, 0);
    EXPECT_EQ(getChanTable_()[acc].state, CH_CONNECTED);
    EXPECT_NE(getChanTable_()[acc].send, nullptr);
    close(c);
    EXPECT_EQ(chanAcceptExt_(dgram, nullptr), -1);
    EXPECT_EQ(nqerrno, NQE_INTERNAL);
}

// Each socket goes into the wait once, whether its number is small or
// large and whether the caller already asked for it, and each ready
// channel is reported once.
TEST_F(ChanQueueTest, TheWaitAsksEachSocketOnce) {
    struct Case {
        const char* what;
        int handle;        // the number the channel's socket is moved to
        bool callerAsked;  // the caller's read set holds it already
    } cases[] = {
        {"small number", 40, false},
        {"small number the caller asked for", 41, true},
        {"large number", 300, false},
        {"large number the caller asked for", 301, true},
    };
    const auto times = [](const sockSet& set, int h) {
        int n = 0;
        for (uint32_t i = 0; i < set.count; ++i)
            n += set.handles[i] == h ? 1 : 0;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(dup2(sock, c.handle), c.handle);
        close(sock);
        const int chan = chanFromServSock_(c.handle, SOCK_DGRAM, 0);
        ASSERT_GE(chan, 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(c.handle, reinterpret_cast<struct sockaddr*>(&a), &len), 0);
        int client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(sendto(client, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 1);
        close(client);
        Wait w;
        sockSetZero(&w.in->rset);
        if (c.callerAsked)
            sockSetAdd(&w.in->rset, c.handle);
        struct timeval tv = {1, 0};
        EXPECT_GT(chanSelect_(0, w.in.get(), w.out.get(), nullptr, &tv), 0);
        EXPECT_EQ(times(w.in->rset, c.handle), 1);
        EXPECT_EQ(times(w.out->rset, chan), 1);
        EXPECT_EQ(chanClose_(chan), 0);
    }
}

TEST_F(ChanQueueTest, InactiveChannelsSitOutTheWait) {
    QueuedPair p;
    Wait w;
    put(p.peer, hdrBytes(1, 0));
    chanInactivate_(p.chan);
    EXPECT_EQ(getChanTable_()[p.chan].state, CH_INACTIVE);
    EXPECT_EQ(w.run(100), 0);
    chanActivate_(p.chan);
    EXPECT_EQ(getChanTable_()[p.chan].state, CH_CONNECTED);
    w.run(1000);
    EXPECT_TRUE(w.ready(p.chan));
}

TEST_F(ChanQueueTest, QueuedOpenCompletesInTheWait) {
    // No reserved local port: authentication is configured.
    socktest::ParamRow auth(NQP_NQX_AUTH, "ident");
    int listener = chanServSocketExt_(SOCK_STREAM, 0, 5, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_storage to = chantest::loopback(AF_INET, 0);
    int port = htons(static_cast<uint16_t>(chantest::localPort(chanSock_(listener))));
    int chan = chanOpenExt_(chantest::sa(to), port, 0);
    ASSERT_GE(chan, 0);
    const chanSlot& s = getChanTable_()[chan];
    Wait w;
    if (s.state == CH_CONNECTING) {
        EXPECT_EQ(chanUsable_(chan), -1);
        EXPECT_EQ(chanErrno, CHANE_NO_SOCKET);
        for (int i = 0; i < 5 && !w.writable(chan); ++i)
            w.run(1000);
        EXPECT_TRUE(w.writable(chan));
    }
    EXPECT_EQ(s.state, CH_CONNECTED);
    EXPECT_NE(s.send, nullptr);
    EXPECT_EQ(chanUsable_(chan), 0);

    EXPECT_EQ(chanOpenExt_(nullptr, port, 0), -1);
    EXPECT_EQ(chanErrno, CHANE_NO_ADDR);
}

TEST_F(ChanQueueTest, FlushSendsTheQueueAtOnce) {
    QueuedPair p;
    for (const char* text : {"abc", "defg"}) {
        chanBuffer* b = nullptr;
        ASSERT_EQ(chanAllocBuf_(&b, 4), 0);
        memcpy(b->data, text, strlen(text));
        b->len = static_cast<int>(strlen(text));
        ASSERT_EQ(chanEnqueue_(p.chan, b), 0);
    }
    EXPECT_EQ(chanFlush_(p.chan), 0);
    EXPECT_EQ(drainPeer(p.peer, 7), "abcdefg");
}

}  // namespace

// The wait keeps the sets it built while the table and the caller's own
// handles stay as they were.  Each case lets the wait build and reuse its
// sets, then changes what they come from: the very next waits see it.
TEST_F(ChanQueueTest, TheNextWaitSeesEveryChangeOfTheChannels) {
    // Waits until seen() or 5 s on the clock; whether it was seen.
    const auto waitFor = [](Wait& w, const std::function<bool()>& seen) {
        const auto until =
            std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(5));
        while (!seen() && std::chrono::steady_clock::now() < until)
            w.run(100);
        return seen();
    };
    // Two waits with nothing changed: the second reuses the first's sets.
    const auto settle = [](Wait& w) {
        w.run(0);
        w.run(0);
    };
    const auto sendDgram = [](int chan) {
        struct sockaddr_storage to =
            chantest::loopback(AF_INET, chantest::localPort(chanSock_(chan)));
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(sendto(s, "x", 1, 0, chantest::sa(to), sizeof(struct sockaddr_in)), 1);
        close(s);
    };
    struct Case {
        const char* what;
        std::function<void(Wait&)> run;
    };
    const Case cases[] = {
        {"a channel added",
         [&](Wait& w) {
             const int chan = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
             ASSERT_GE(chan, 0);
             sendDgram(chan);
             EXPECT_TRUE(waitFor(w, [&] { return w.ready(chan); }));
             chanClose_(chan);
         }},
        {"a channel closed",
         [&](Wait& w) {
             QueuedPair p;
             settle(w);
             put(p.peer, hdrBytes(1, 0));
             ASSERT_EQ(chanClose_(p.chan), 0);
             EXPECT_EQ(w.run(50), 0) << "its socket is no longer asked for";
             EXPECT_FALSE(w.ready(p.chan));
             chanClose_(p.listener);
         }},
        {"a channel's number and socket number given again",
         [&](Wait& w) {
             const int old = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
             ASSERT_GE(old, 0);
             const int sock = chanSock_(old);
             settle(w);
             ASSERT_EQ(chanClose_(old), 0);
             const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             struct sockaddr_storage any = chantest::loopback(AF_INET, 0);
             ASSERT_EQ(bind(s, chantest::sa(any), sizeof(struct sockaddr_in)), 0);
             if (s != sock) {
                 ASSERT_EQ(dup2(s, sock), sock);
                 close(s);
             }
             const int chan = chanFromServSock_(sock, SOCK_DGRAM, 0);
             ASSERT_EQ(chan, old);
             sendDgram(chan);
             EXPECT_TRUE(waitFor(w, [&] { return w.ready(chan); }));
             chanClose_(chan);
         }},
        {"a send queue filling, then emptying",
         [&](Wait& w) {
             QueuedPair p;
             settle(w);
             std::string big(8 << 20, 'q');
             ASSERT_EQ(chanSendOrEnqueue_(p.chan, big.data(), static_cast<int>(big.size())), 1);
             EXPECT_EQ(drainWhileWaiting(p.peer, big.size()).size(), big.size())
                 << "the wait writes what was queued";
             EXPECT_EQ(chanSendPending_(p.chan), 0);
             settle(w);
             EXPECT_EQ(w.run(50), 0) << "an empty queue no longer asks to write";
             chanClose_(p.chan);
             chanClose_(p.listener);
         }},
        {"a connect completing",
         [&](Wait& w) {
             socktest::ParamRow auth(NQP_NQX_AUTH, "ident");
             const int listener = chanServSocketExt_(SOCK_STREAM, 0, 5, 0);
             ASSERT_GE(listener, 0);
             settle(w);
             struct sockaddr_storage to = chantest::loopback(AF_INET, 0);
             const int port =
                 htons(static_cast<uint16_t>(chantest::localPort(chanSock_(listener))));
             const int chan = chanOpenExt_(chantest::sa(to), port, 0);
             ASSERT_GE(chan, 0);
             const int acc = chanAcceptExt_(listener, nullptr);
             ASSERT_GE(acc, 0);
             EXPECT_TRUE(waitFor(w, [&] { return getChanTable_()[chan].state == CH_CONNECTED; }));
             put(chanSock_(acc), hdrBytes(4, 0));
             EXPECT_TRUE(waitFor(w, [&] { return w.ready(chan); })) << "then read from";
             chanClose_(chan);
             chanClose_(acc);
             chanClose_(listener);
         }},
        {"channels past a set's own room, then most of them closed",
         [&](Wait& w) {
             std::vector<int> chans;
             for (int i = 0; i < 3 * SOCK_SET_LOCAL; i++) {
                 chans.push_back(chanServSocketExt_(SOCK_DGRAM, 0, 0, 0));
                 ASSERT_GE(chans.back(), 0);
             }
             settle(w);
             sendDgram(chans.back());
             EXPECT_TRUE(waitFor(w, [&] { return w.ready(chans.back()); }));
             const int kept = chans[1];
             for (int chan : chans)
                 if (chan != kept)
                     chanClose_(chan);
             settle(w);
             sendDgram(kept);
             EXPECT_TRUE(waitFor(w, [&] { return w.ready(kept); }));
             chanClose_(kept);
         }},
        {"the caller's own sockets growing past a set's room, then shrinking",
         [&](Wait& w) {
             std::vector<std::unique_ptr<socktest::TcpPair>> foreign;
             for (int i = 0; i < 2 * SOCK_SET_LOCAL; i++)
                 foreign.push_back(std::make_unique<socktest::TcpPair>());
             const auto ask = [&](size_t from, size_t to) {
                 sockSetZero(&w.in->rset);
                 for (size_t i = from; i < to; i++)
                     sockSetAdd(&w.in->rset, foreign[i]->a);
                 struct timeval tv = {0, 50000};
                 return chanSelect_(0, w.in.get(), w.out.get(), nullptr, &tv);
             };
             put(foreign.back()->b, "x");
             EXPECT_GT(ask(0, foreign.size()), 0);
             EXPECT_TRUE(sockSetHas(&w.in->rset, foreign.back()->a));
             EXPECT_GT(ask(0, foreign.size()), 0) << "the same sets again";
             EXPECT_TRUE(sockSetHas(&w.in->rset, foreign.back()->a));
             ask(0, 2);
             EXPECT_FALSE(sockSetHas(&w.in->rset, foreign.back()->a))
                 << "the ready socket is no longer asked for";
             EXPECT_FALSE(sockSetHas(&w.in->rset, foreign[0]->a));
             put(foreign[1]->b, "x");
             EXPECT_GT(ask(0, 2), 0);
             EXPECT_TRUE(sockSetHas(&w.in->rset, foreign[1]->a));
             EXPECT_FALSE(sockSetHas(&w.in->rset, foreign.back()->a));
         }},
        {"a socket the caller adds",
         [&](Wait& w) {
             socktest::TcpPair foreign;
             settle(w);
             put(foreign.b, "x");
             sockSetZero(&w.in->rset);
             sockSetAdd(&w.in->rset, foreign.a);
             struct timeval tv = {5, 0};
             EXPECT_GT(chanSelect_(0, w.in.get(), w.out.get(), nullptr, &tv), 0);
             EXPECT_TRUE(sockSetHas(&w.in->rset, foreign.a));
         }},
    };
    const auto inUse = [] {
        int n = 0;
        for (int i = 0; i < getChanTableSize_(); i++)
            n += getChanTable_()[i].state != CH_FREE;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = inUse();
        Wait w;
        settle(w);
        c.run(w);
        EXPECT_EQ(inUse(), before) << "a case leaves no channel for the next";
    }
}
