// Making channels over real loopback sockets: connects with a time-out,
// refused connects, reserved local ports, and server sockets on a port that
// is taken or refused.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/masterlist.h"
#include "msg/testsupport/chantest.h"
#include "msg/testsupport/socktest.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using chantest::loopback;
using chantest::sa;

#define ENTER_NETNS()                                      \
    do {                                                   \
        std::string why;                                   \
        ASSERT_TRUE(socktest::enterNewNetns(&why)) << why; \
    } while (0)

// A raw listening socket on 127.0.0.1 with the backlog; its port.
int rawListener(int backlog, int* port) {
    struct sockaddr_in at;
    int s = socktest::loopbackListener(backlog, &at);
    if (s < 0)
        abort();
    *port = ntohs(at.sin_port);
    return s;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    int port;
    int s = rawListener(1, &port);
    close(s);
    return port;
}

class ChanConnectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetMasterList_();
        resetAddrState_();
        ASSERT_EQ(chanInit_(), 0);
    }
    void TearDown() override {
        resetChanLayerForTest_();
        resetMasterList_();
        resetAddrState_();
    }
};

TEST_F(ChanConnectTest, TimeOutAgainstAFullAcceptQueue) {
    int port;
    int l = rawListener(0, &port);
    int queued = chantest::rawConnect(port);  // fills the queue of one
    int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(chan, 0);
    struct sockaddr_storage to = loopback(AF_INET, port);
    int64_t t0 = pfMonoMs();
    EXPECT_EQ(chanConnectExt_(chan, sa(to), 700), -1);
    int64_t took = pfMonoMs() - t0;
    EXPECT_EQ(nqerrno, NQE_TIME_OUT);
    EXPECT_GE(took, 690);
    EXPECT_LT(took, 1500);
    EXPECT_EQ(getChanTable_()[chan].state, CH_CREATED);
    // Left in blocking mode, for the caller to close.
    EXPECT_EQ(fcntl(chanSock_(chan), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(chanClose_(chan), 0);
    close(queued);
    close(l);
}

TEST_F(ChanConnectTest, RefusedConnectsKeepTheChannelCreated) {
    struct sockaddr_storage to = loopback(AF_INET, closedPort());
    for (int timeoutMs : {0, 1000}) {
        SCOPED_TRACE(timeoutMs);
        int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        ASSERT_GE(chan, 0);
        EXPECT_EQ(chanConnectExt_(chan, sa(to), timeoutMs), -1);
        EXPECT_EQ(nqerrno, NQE_CONNECT_SYS);
        EXPECT_EQ(errno, ECONNREFUSED);
        EXPECT_EQ(getChanTable_()[chan].state, CH_CREATED);
        chanClose_(chan);
    }
}

TEST_F(ChanConnectTest, ConnectsAndStaysBlocking) {
    int port;
    int l = rawListener(5, &port);
    struct sockaddr_storage to = loopback(AF_INET, port);
    for (int timeoutMs : {0, 1000}) {
        SCOPED_TRACE(timeoutMs);
        int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
        ASSERT_EQ(chanConnectExt_(chan, sa(to), timeoutMs), 0);
        EXPECT_EQ(getChanTable_()[chan].state, CH_CONNECTED);
        EXPECT_EQ(getChanTable_()[chan].send, nullptr);  // a synchronous channel
        EXPECT_EQ(fcntl(chanSock_(chan), F_GETFL) & O_NONBLOCK, 0);
        // Only a created channel connects.
        EXPECT_EQ(chanConnectExt_(chan, sa(to), timeoutMs), -1);
        EXPECT_EQ(nqerrno, NQE_INTERNAL);
        int sndbuf = 0;
        socklen_t len = sizeof sndbuf;
        getsockopt(chanSock_(chan), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
        EXPECT_EQ(sndbuf, 2 * 32768);  // Linux reports double what was set
    }
    close(l);
}

TEST_F(ChanConnectTest, IPv4FormConnectsToo) {
    int port;
    int l = rawListener(5, &port);
    struct sockaddr_storage to = loopback(AF_INET, port);
    int chan = chanClientSocket_(AF_INET, SOCK_STREAM, 0, 0);
    ASSERT_GE(chan, 0);
    EXPECT_EQ(chanConnect_(chan, reinterpret_cast<const struct sockaddr_in*>(&to), 1000), 0);
    EXPECT_EQ(chanClientSocket_(AF_INET6, SOCK_STREAM, 0, 0), -1);
    EXPECT_EQ(nqerrno, NQE_INTERNAL);
    EXPECT_EQ(chanClientSocketExt_(AF_UNIX, SOCK_STREAM, 0, 0), -1);
    EXPECT_EQ(nqerrno, NQE_INTERNAL);
    close(l);
}

TEST_F(ChanConnectTest, ReservedPortsRunDownAndWrap) {
    ENTER_NETNS();
    socktest::ParamRow ports(NQP_NQX_NON_PRIVILEGED_PORTS, "N");
    std::vector<int> got;
    for (int i = 0; i < 513; ++i) {
        int chan = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, CHAN_OPT_PRIV_PORT);
        ASSERT_GE(chan, 0) << i;
        got.push_back(chantest::localPort(chanSock_(chan)));
        chanClose_(chan);
    }
    ASSERT_GE(got[0], 512);
    ASSERT_LE(got[0], 1023);
    for (size_t i = 1; i < got.size(); ++i) {
        int want = got[i - 1] == 512 ? 1023 : got[i - 1] - 1;
        ASSERT_EQ(got[i], want) << i;
    }
    EXPECT_EQ(got[512], got[0]);  // once round all 512 ports
    for (int i = 0; i < 512; ++i)
        ASSERT_GE(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, CHAN_OPT_PRIV_PORT), 0) << i;
    // Every reserved port is taken now: the next call fails cleanly.
    int before = getChanIndex_();
    EXPECT_EQ(chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, CHAN_OPT_PRIV_PORT), -1);
    EXPECT_EQ(nqerrno, NQE_SOCK_SYS);
    EXPECT_EQ(errno, EADDRINUSE);
    // The slot it took is free again.
    EXPECT_EQ(getChanTable_()[before].handle, -1);
}

TEST_F(ChanConnectTest, ReservedPortDroppedUnderNonPrivilegedPorts) {
    socktest::ParamRow ports(NQP_NQX_NON_PRIVILEGED_PORTS, "Y");
    int chan = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, CHAN_OPT_PRIV_PORT);
    ASSERT_GE(chan, 0);
    EXPECT_GT(chantest::localPort(chanSock_(chan)), 1023);
}

TEST_F(ChanConnectTest, UdpServerPortTakenIsRetryableTcpListenerRebinds) {
    int udp = chanServSocketExt_(SOCK_DGRAM, 0, 0, CHAN_OPT_EXCLUSIVE);
    ASSERT_GE(udp, 0);
    int port = chantest::localPort(chanSock_(udp));
    EXPECT_EQ(chanServSocketExt_(SOCK_DGRAM, port, 0, CHAN_OPT_EXCLUSIVE), -1);
    EXPECT_EQ(nqerrno, NQE_SOCK_SYS);
    EXPECT_EQ(errno, EADDRINUSE);

    // A listener whose connection lingers after a close binds again, as a
    // re-executed daemon must; a second live listener still cannot.
    int tcp = chanServSocketExt_(SOCK_STREAM, 0, 10, 0);
    ASSERT_GE(tcp, 0);
    int tport = chantest::localPort(chanSock_(tcp));
    int c = chantest::rawConnect(tport);
    int acc = chanAcceptExt_(tcp, nullptr);
    ASSERT_GE(acc, 0);
    EXPECT_EQ(chanServSocketExt_(SOCK_STREAM, tport, 10, 0), -1);
    EXPECT_EQ(chanClose_(acc), 0);  // the server side closes first: TIME_WAIT
    EXPECT_EQ(chanClose_(tcp), 0);
    close(c);
    int again = chanServSocketExt_(SOCK_STREAM, tport, 10, 0);
    EXPECT_GE(again, 0);
    EXPECT_EQ(getChanTable_()[again].type, CH_TYPE_LISTEN);
    EXPECT_EQ(fcntl(chanSock_(again), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // The IPv4 form reports a failed bind as -2.
    EXPECT_EQ(chanServSocket_(SOCK_DGRAM, port, 0, 0), -2);
}

TEST_F(ChanConnectTest, ReservedServerPortRefusedToAnUnprivilegedUserIsNotRetried) {
    ENTER_NETNS();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(2);
        int r = chanServSocketExt_(SOCK_DGRAM, 700, 0, 0);
        _exit(r == CHAN_NO_RETRY && nqerrno == NQE_SOCK_SYS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ChanConnectTest, OpenOnACreatedChannel) {
    int port;
    int l = rawListener(5, &port);
    int chan = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    struct sockaddr_storage to = loopback(AF_INET, port);
    int r = chanOpen2Ext_(chan, sa(to));
    ASSERT_TRUE(r == chan || r == 0) << r;
    if (getChanTable_()[chan].state == CH_CONNECTING) {
        chantest::Wait w;
        for (int i = 0; i < 5 && !w.writable(chan); ++i)
            w.run(1000);
    }
    EXPECT_EQ(getChanTable_()[chan].state, CH_CONNECTED);
    EXPECT_NE(getChanTable_()[chan].recv, nullptr);
    EXPECT_EQ(chanOpen2Ext_(chan, sa(to)), -1);
    EXPECT_EQ(nqerrno, NQE_INTERNAL);
    close(l);
}

TEST_F(ChanConnectTest, QueuedOpenToAClosedPortFails) {
    socktest::ParamRow auth(NQP_NQX_AUTH, "ident");
    struct sockaddr_storage to = loopback(AF_INET, 0);
    int chan = chanOpenExt_(sa(to), htons(static_cast<uint16_t>(closedPort())), 0);
    if (chan < 0) {
        EXPECT_EQ(chanErrno, CHANE_CONNECT);
        return;
    }
    // Refused after the call returned: the wait reports the failure.
    chantest::Wait w;
    for (int i = 0; i < 5 && !w.failed(chan); ++i)
        w.run(1000);
    EXPECT_TRUE(w.failed(chan));
    EXPECT_FALSE(w.writable(chan));
}

}  // namespace
