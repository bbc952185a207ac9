// A one-message connection to a daemon on this host: the receiver proves
// the sender by the kernel's owner of the live socket, so the sender holds
// it until the receiver has served the message and closed, without waiting
// for that.  Run in a network namespace of its own, where root may bind the
// reserved port the message leaves from.
#include "base/roq/load/tcponce.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/roq/load/permcheck.h"
#include "msg/chan.h"
#include "tests/support/testutil.h"

namespace {

using namespace std::chrono_literals;

// What went wrong in the child, empty when nothing did.
std::string localPeerSeesLiveSender() {
    if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)
        return "no network namespace";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&at);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sockaddr_in);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return "no listener";
    const char message[] = "one message";
    if (sendOnceOverTcp("test", &at, message, sizeof message, true) != 0)
        return "not sent";
    sockaddr_storage peer = {};
    len = sizeof peer;
    const int server = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (server < 0)
        return "not accepted";
    char got[sizeof message] = {};
    size_t have = 0;
    for (ssize_t n; have < sizeof got && (n = read(server, got + have, sizeof got - have)) > 0;)
        have += static_cast<size_t>(n);
    std::string wrong;
    if (have != sizeof message)
        wrong += "message cut; ";
    const int port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (port < 512 || port > 1023)
        wrong += "not from a reserved port; ";
    // The receiver's look-up, as the daemon makes it when it serves the
    // message: the sender's socket is still open and root's.
    const int chan = chanOpenSock_(server, 0);
    if (chan < 0)
        return wrong + "no channel";
    if (senderSocketOwner_(reinterpret_cast<sockaddr*>(&peer), chan) != 0)
        wrong += "sender not proven while the message is served; ";
    if (heldSentConnections_() != 1)
        wrong += "connection not held; ";
    // Served: the receiver closes, and the sender lets go at its next turn.
    chanClose_(chan);
    for (testutil::Deadline d(5s); heldSentConnections_() != 0 && !d.passed();)
        poll(nullptr, 0, 10);
    if (heldSentConnections_() != 0)
        wrong += "connection held after the peer closed; ";
    resetSentConnections_();
    close(listener);
    return wrong;
}

TEST(SendOnceOverTcp, LocalPeerProvesTheSenderByItsLiveSocket) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        const std::string wrong = localPeerSeesLiveSender();
        (void)!write(fds[1], wrong.data(), wrong.size());
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_TRUE(testutil::waitChild(pid, &status, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "");
}

}  // namespace
