// One message over a connection of its own to a daemon of this host: the
// receiver proves the sender by the kernel's owner of the live socket, so
// the sender holds the connection, without waiting for it, until the
// receiver has served the message and closed, or for the hold's bound.
// Each case runs in a child in a network namespace of its own, where root
// binds the reserved ports the messages leave from and the channel table
// is the child's alone.
#include "base/roq/load/tcponce.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/roq/load/relay.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/serve/permcheck.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "platform/sockset.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;

// fn run in a child of its own network namespace (loopback up); what it
// found wrong, empty when nothing.  How long a connection is held is
// decided from the monotonic clock, which stands still in the child unless
// the case moves it: a slow machine never reaches the hold's bound.
std::string inChild(const std::function<std::string()>& fn) {
    return testutil::childText([&]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
            return "no network namespace";
        pfClockSet(1000000, 1000000);
        return fn();
    });
}

// A listener on 127.0.0.1; its address (port set) in *at.
int listenLocal(sockaddr_storage* at) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *at = {};
    auto* in = reinterpret_cast<sockaddr_in*>(at);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sockaddr_in);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(at), len) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(at), &len) != 0)
        return -1;
    return fd;
}

const char kMessage[] = "one message";

// The whole message as a daemon would send it: a header whose length
// gives the body behind it.
std::vector<char> message() {
    std::vector<char> m(16, 0);
    const uint32_t len = htonl(sizeof kMessage);
    memcpy(m.data() + 8, &len, 4);
    m.insert(m.end(), kMessage, kMessage + sizeof kMessage);
    return m;
}

// Sends as the loop would, and moves the send on as the loop's passes
// would until its outcome comes: that outcome, or -3 when none came.
int send(const sockaddr_storage& to) {
    const std::vector<char> m = message();
    int outcome = -3;
    const int rc = sendOnceOverTcp("test", &to, m.data(), static_cast<int>(m.size()), true,
                                   [&outcome](int r) { outcome = r; });
    if (rc != 0)
        return rc;
    for (testutil::Deadline d(std::chrono::seconds(10)); outcome == -3 && !d.passed();) {
        serveRelays();
        usleep(1000);
    }
    return outcome;
}

// True when the peer of conn closes its end within ms (what it sent
// before is read and dropped).
bool closedWithin(int conn, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        struct pollfd p = {conn, POLLIN, 0};
        if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) != 1)
            return false;
        char buf[256];
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0)
            return true;
    }
}

// True when the peer of conn ends the connection in order (no reset)
// within ms; what is left unread before the end is dropped.
bool endsInOrder(int conn, int ms) {
    struct pollfd p = {conn, POLLIN, 0};
    char buf[256];
    for (;;) {
        if (poll(&p, 1, ms) != 1)
            return false;
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0)
            return n == 0;
    }
}

// True when conn holds the whole message and then ends in order, within
// ms.
bool messageThenEnd(int conn, int ms) {
    return testutil::readOneMessage(conn, ms) == message() && endsInOrder(conn, ms);
}

// The loop's wait over the held sockets: true when one is ready within ms.
bool waitWakes(int ms) {
    sockSet set;
    sockSetZero(&set);
    if (sentConnectionsWatch(&set, pfMonoMs()) < 0 || set.count == 0)
        return false;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return pfSelect(0, &set, nullptr, nullptr, &tv) > 0;
}

TEST(SendOnceOverTcp, ALocalReceiverProvesTheSenderUntilItHasServed) {
    EXPECT_EQ(
        inChild([] {
            std::string wrong;
            sockaddr_storage at;
            const int listener = listenLocal(&at);
            if (listener < 0)
                return std::string("no listener");
            if (send(at) != 0)
                return std::string("not sent");
            sockaddr_storage peer = {};
            socklen_t len = sizeof peer;
            const int served =
                accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (served < 0)
                return std::string("not accepted");
            if (testutil::readOneMessage(served, 5000) != message())
                wrong += "message cut; ";
            const int port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
            if (port < 512 || port > 1023)
                wrong += "not from a reserved port; ";
            // The receiver's proof as the daemon makes it while it
            // serves the message: the sender's socket is open and
            // root's, however long the receiver took to read it.
            const int chan = chanOpenSock_(served, 0);
            if (chan < 0)
                return wrong + "no channel";
            if (senderSocketOwner_(reinterpret_cast<sockaddr*>(&peer), chan) != 0)
                wrong += "sender not proven while the message is served; ";
            sentConnectionsServe(pfMonoMs());
            const int left = sentConnectionsWatch(nullptr, pfMonoMs());
            if (heldSentConnections_() != 1 || left <= 0 || left > kSentHoldMs)
                wrong += "connection not held; ";
            if (waitWakes(0))
                wrong += "the loop's wait wakes before the receiver closed; ";
            // Served: the receiver closes, the loop's wait wakes for
            // it and the sender lets go.
            chanClose_(chan);
            if (!waitWakes(5000))
                wrong += "the loop's wait does not wake when the receiver closes; ";
            sentConnectionsServe(pfMonoMs());
            if (heldSentConnections_() != 0 || sentConnectionsWatch(nullptr, pfMonoMs()) != -1)
                wrong += "connection held after the receiver closed; ";
            close(listener);
            return wrong;
        }),
        "");
}

// A receiver that never closes is let go at the hold's bound, by the
// clock; before it, the connection stays open however often the loop
// looks.
TEST(SendOnceOverTcp, AReceiverThatNeverClosesIsLetGoAtTheBound) {
    EXPECT_EQ(inChild([] {
                  std::string wrong;
                  sockaddr_storage at;
                  const int listener = listenLocal(&at);
                  if (listener < 0)
                      return std::string("no listener");
                  if (send(at) != 0)
                      return std::string("not sent");
                  const int served = testutil::acceptWithin(listener, 5000);
                  if (served < 0)
                      return std::string("not accepted");
                  pfClockAdvance(kSentHoldMs - 1);
                  if (sentConnectionsWatch(nullptr, pfMonoMs()) != 1)
                      wrong += "the wait is not told the time left; ";
                  sentConnectionsServe(pfMonoMs());
                  if (heldSentConnections_() != 1 || closedWithin(served, 0))
                      wrong += "let go before the bound; ";
                  pfClockAdvance(1);
                  if (sentConnectionsWatch(nullptr, pfMonoMs()) != 0)
                      wrong += "the wait is not ended at the bound; ";
                  sentConnectionsServe(pfMonoMs());
                  if (heldSentConnections_() != 0)
                      wrong += "held past the bound; ";
                  // Let go in order, not reset.
                  if (!endsInOrder(served, 5000))
                      wrong += "reset, not ended in order; ";
                  close(served);
                  close(listener);
                  return wrong;
              }),
              "");
}

// To another host the connection is closed as soon as the message is
// written: the reserved port proves the sender there.  Past the most held
// at once, the oldest goes first.
TEST(SendOnceOverTcp, OnlyLocalReceiversAreHeldAndOnlySoMany) {
    EXPECT_EQ(inChild([] {
                  std::string wrong;
                  sockaddr_storage at;
                  const int listener = listenLocal(&at);
                  if (listener < 0)
                      return std::string("no listener");
                  // A connection whose message went to an address of
                  // another host (the test's own listener stands for it).
                  const int chan =
                      chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
                  if (chan < 0 || chanConnectExt_(chan, reinterpret_cast<sockaddr*>(&at), 5000) < 0)
                      return std::string("not connected");
                  const int served = testutil::acceptWithin(listener, 5000);
                  sockaddr_storage remote = testutil::v4("192.0.2.1");
                  letGoSentConnection(chan, reinterpret_cast<sockaddr*>(&remote));
                  if (heldSentConnections_() != 0 || !closedWithin(served, 5000))
                      wrong += "a connection to another host is held; ";
                  close(served);

                  std::vector<int> peers;
                  for (int i = 0; i <= kSentHeldMax; i++) {
                      if (send(at) != 0)
                          return wrong + "not sent";
                      peers.push_back(testutil::acceptWithin(listener, 5000));
                  }
                  if (heldSentConnections_() != kSentHeldMax)
                      wrong += "not held up to the most; ";
                  if (!messageThenEnd(peers[0], 5000))
                      wrong += "the oldest is not let go in order; ";
                  if (closedWithin(peers[1], 0))
                      wrong += "one after the oldest is let go; ";
                  resetSentConnections_();
                  if (!closedWithin(peers.back(), 5000))
                      wrong += "the reset leaves a connection open; ";
                  for (int p : peers)
                      close(p);
                  close(listener);
                  return wrong;
              }),
              "");
}

// The connections go out with a linger of 30 s.  One whose peer went away
// after the write (here a peer that reads nothing, so that what was written
// stays unacknowledged) is closed at once all the same: a lingering close
// held the loop for the linger's whole time.
TEST(SendOnceOverTcp, ALetGoConnectionNeverHoldsTheLoopForItsLinger) {
    EXPECT_EQ(
        inChild([] {
            sockaddr_storage at;
            const int listener = listenLocal(&at);
            // A small window that the peer never grows, as it reads nothing:
            // what does not fit stays unacknowledged.
            const int small = 4096;
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            const int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
            if (listener < 0 || chan < 0 ||
                chanConnectExt_(chan, reinterpret_cast<sockaddr*>(&at), 5000) < 0)
                return std::string("not connected");
            const int served = testutil::acceptWithin(listener, 5000);
            const int sock = chanSock_(chan);
            const struct linger lg = {1, 30};
            setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
            // Written until nothing more fits: the peer's window and
            // this socket's buffer are full.
            std::vector<char> block(65536, 'x');
            for (int i = 0; i < 4096 && send(sock, block.data(), block.size(), MSG_NOSIGNAL) > 0;
                 i++) {
            }
            sockaddr_storage remote = testutil::v4("192.0.2.1");
            const auto start = std::chrono::steady_clock::now();
            letGoSentConnection(chan, reinterpret_cast<sockaddr*>(&remote));
            const long took =
                static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count());
            close(served);
            close(listener);
            return took < 5000 ? std::string() : "the close waited " + std::to_string(took) + " ms";
        }),
        "");
}

// A held channel closed elsewhere (the channel table reset) may leave its
// number and descriptor to a new socket: that one is not closed for it.
TEST(SendOnceOverTcp, ADescriptorReusedAfterAResetIsNotClosed) {
    EXPECT_EQ(inChild([] {
                  std::string wrong;
                  sockaddr_storage at;
                  const int listener = listenLocal(&at);
                  if (listener < 0)
                      return std::string("no listener");
                  if (send(at) != 0)
                      return std::string("not sent");
                  const int served = testutil::acceptWithin(listener, 5000);
                  resetChanLayerForTest_();
                  // Most likely the same channel and descriptor numbers.
                  const int again = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
                  const int reused = chanSock_(again);
                  sockSet set;
                  sockSetZero(&set);
                  if (sentConnectionsWatch(&set, pfMonoMs()) != -1 || set.count != 0)
                      wrong += "a socket no longer held is waited on; ";
                  sentConnectionsServe(pfMonoMs());
                  resetSentConnections_();
                  if (reused < 0 || fcntl(reused, F_GETFD) < 0)
                      wrong += "a new socket was closed for the old one; ";
                  chanClose_(again);
                  close(served);
                  close(listener);
                  return wrong;
              }),
              "");
}

}  // namespace
