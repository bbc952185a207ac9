// Socket creation: reserved ports, port ranges, listening sockets and
// connects.  Tests that need particular ports run in a network namespace
// of their own (each test is its own process), where every port is free.

#include "msg/sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/testsupport/socktest.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

using socktest::LogCapture;
using socktest::ParamRow;

#define ENTER_NETNS()                                      \
    do {                                                   \
        std::string why;                                   \
        ASSERT_TRUE(socktest::enterNewNetns(&why)) << why; \
    } while (0)

// The local port of a socket (host order), or -1.
int localPort(int sock) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0)
        return -1;
    return ntohs(static_cast<uint16_t>(getSockAddrPort_(reinterpret_cast<struct sockaddr*>(&ss))));
}

// A TCP socket bound to 0.0.0.0:port (listening when asked), or -1.
int takePort(int port, bool listening = true) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 ||
        (listening && listen(s, 1) != 0)) {
        close(s);
        return -1;
    }
    return s;
}

struct sockaddr_storage wildcard4() {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = AF_INET;
    return ss;
}

class SockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetMasterList_();
        resetAddrState_();
        resetSockUauthCounter_();
    }
    void TearDown() override {
        resetMasterList_();
        resetAddrState_();
    }
};

TEST_F(SockTest, ReservedPortsCountDownAndSkipTakenOnes) {
    ENTER_NETNS();
    int busy = takePort(1021);
    ASSERT_GE(busy, 0);
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_storage ss = wildcard4();
        ASSERT_EQ(bindPrivPort(s, reinterpret_cast<struct sockaddr*>(&ss), 16), 0);
        got.push_back(localPort(s));
    }
    EXPECT_EQ(got, (std::vector<int>{1023, 1022, 1020}));

    nqerrno = 0;
    struct sockaddr_storage ss = wildcard4();
    EXPECT_EQ(bindPrivPort(got[0], nullptr, 16), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    EXPECT_EQ(bindPrivPort(got[0], reinterpret_cast<struct sockaddr*>(&ss), 0), -1);
}

TEST_F(SockTest, AllReservedPortsBusyWarnsAndWrapsOnce) {
    ENTER_NETNS();
    ASSERT_NE(testutil::raiseOpenFileLimit(1024), 0u);
    std::vector<int> held;
    for (int port = PRIV_PORT_LOW; port <= PRIV_PORT_HIGH; ++port) {
        int s = takePort(port, false);
        ASSERT_GE(s, 0) << port;
        held.push_back(s);
    }
    LogCapture log;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_storage ss = wildcard4();
    nqerrno = 0;
    EXPECT_EQ(bindPrivPort(s, reinterpret_cast<struct sockaddr*>(&ss), 16), -1);
    EXPECT_EQ(nqerrno, NQE_SOCK_SYS);
    EXPECT_NE(log.text().find("bindPrivPort: privilege port between 512 and 1023 can not be "
                              "used. errno=10048"),
              std::string::npos)
        << log.text();

    // The counter went round once: the next call starts again at the top.
    close(held[1000 - PRIV_PORT_LOW]);
    EXPECT_EQ(bindPrivPort(s, reinterpret_cast<struct sockaddr*>(&ss), 16), 0);
    EXPECT_EQ(localPort(s), 1000);
    close(s);
    for (int h : held)
        close(h);
}

TEST_F(SockTest, ReservedPortRefusedToAnUnprivilegedUser) {
    ENTER_NETNS();
    LogCapture log;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        log.giveTo(65534, 65534);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_storage ss = wildcard4();
        int rc = bindPrivPort(s, reinterpret_cast<struct sockaddr*>(&ss), 16);
        _exit(rc == -1 && nqerrno == NQE_SOCK_SYS && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(log.text().find("bindPrivPort: bind failed, errno=10013, Permission denied"),
              std::string::npos)
        << log.text();
}

TEST_F(SockTest, CreateSockBindsAReservedPortUnlessAuthenticationIsConfigured) {
    ENTER_NETNS();
    struct Case {
        const char* auth;
        int options;
        bool reserved;
    } cases[] = {{nullptr, 0, true},
                 {"", 0, true},
                 {"ident", 0, false},
                 {"ident", SOCK_OPT_PRIV_PORT, true}};
    for (const Case& c : cases) {
        ParamRow auth(NQP_NQX_AUTH, c.auth);
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            int s = CreateSock_(AF_INET, type, c.options);
            ASSERT_GE(s, 0);
            int port = localPort(s);
            EXPECT_EQ(port >= PRIV_PORT_LOW && port <= PRIV_PORT_HIGH, c.reserved)
                << (c.auth ? c.auth : "(unset)") << " options " << c.options << " port " << port;
            EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
            close(s);
        }
    }
    nqerrno = 0;
    EXPECT_EQ(CreateSock_(AF_UNIX, SOCK_STREAM, 0), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    EXPECT_GE(createSockDefault_(AF_INET, SOCK_DGRAM), 0);
}

TEST_F(SockTest, CreateSockUauthFollowsThePortSwitch) {
    ENTER_NETNS();
    struct Case {
        const char* nonPriv;
        const char* auth;
        int options;
        bool reserved;
    } cases[] = {
        {nullptr, nullptr, 0, false},  // non-privileged ports by default
        {"Y", nullptr, SOCK_OPT_PRIV_PORT, false},
        {"N", nullptr, 0, true},
        {"N", "ident", 0, false},
        {"N", "ident", SOCK_OPT_PRIV_PORT, true},
    };
    for (const Case& c : cases) {
        resetMasterList_();
        ParamRow np(NQP_NQX_NON_PRIVILEGED_PORTS, c.nonPriv);
        ParamRow auth(NQP_NQX_AUTH, c.auth);
        int s = CreateSockUauth_(AF_INET, SOCK_STREAM, c.options);
        ASSERT_GE(s, 0);
        int port = localPort(s);
        EXPECT_EQ(port >= PRIV_PORT_LOW && port <= PRIV_PORT_HIGH, c.reserved)
            << (c.nonPriv ? c.nonPriv : "-") << " " << (c.auth ? c.auth : "-") << " port " << port;
        close(s);
    }
    // Consecutive reserved sockets count down.
    resetMasterList_();
    ParamRow np(NQP_NQX_NON_PRIVILEGED_PORTS, "N");
    int a = createSockUauthDefault_(AF_INET, SOCK_STREAM);
    int b = createSockUauthDefault_(AF_INET, SOCK_STREAM);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int pa = localPort(a), pb = localPort(b);
    EXPECT_TRUE(pb == pa - 1 || (pa == PRIV_PORT_LOW && pb == PRIV_PORT_HIGH)) << pa << " " << pb;
    close(a);
    close(b);
}

TEST_F(SockTest, PortRangeLandsOnTheFirstFreePort) {
    ENTER_NETNS();
    int t1 = takePort(40000), t2 = takePort(40001);
    ASSERT_GE(t1, 0);
    ASSERT_GE(t2, 0);
    int s = createSock2PortRange(AF_INET, 40000, 40002);
    ASSERT_GE(s, 0);
    EXPECT_EQ(localPort(s), 40002);
    // It listens: a connect succeeds.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(40002);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin), 0);
    close(c);
    close(s);

    LogCapture log;
    EXPECT_EQ(createSock2PortRange(0, 40000, 40001), -1);
    EXPECT_NE(log.text().find("createSock2PortRange: All ports in the range <40000-40001> are in "
                              "use. Set a different port range with NQX_QIOS_PORT_RANGE in "
                              "nqx.conf."),
              std::string::npos)
        << log.text();
    close(t1);
    close(t2);
}

TEST_F(SockTest, PortRangeWithoutARangeTakesAnyPort) {
    for (auto range : {std::pair<int, int>{0, 0}, std::pair<int, int>{5000, 10}}) {
        int s = createSock2PortRange(0, range.first, range.second);
        ASSERT_GE(s, 0);
        EXPECT_GT(localPort(s), 0);
        int on = 0;
        socklen_t len = sizeof on;
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &on, &len), 0);
        EXPECT_EQ(on, 1);
        close(s);
    }
    nqerrno = 0;
    EXPECT_EQ(createSock2PortRange(AF_UNIX, 0, 0), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    EXPECT_EQ(createSock2PortRange(AF_INET, 1, 70000), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
}

TEST_F(SockTest, TcpCreate) {
    ENTER_NETNS();
    nqerrno = 0;
    EXPECT_EQ(TcpCreate_(0, 0, 0), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);

    int u = TcpCreate_(AF_INET, 0, 0);
    ASSERT_GE(u, 0);
    EXPECT_EQ(localPort(u), 0);  // unbound
    close(u);

    int l = TcpCreate_(0, 1, 41000);
    ASSERT_GE(l, 0);
    EXPECT_EQ(localPort(l), 41000);
    // A second listener on the same port: the bind fails.
    EXPECT_EQ(TcpCreate_(AF_INET, 1, 41000), -3);
    EXPECT_EQ(nqerrno, NQE_SOCK_SYS);
    close(l);
}

TEST_F(SockTest, SocketFamilyFollowsTheIPv6Switch) {
    auto domainOf = [](int s) {
        int d = -1;
        socklen_t len = sizeof d;
        getsockopt(s, SOL_SOCKET, SO_DOMAIN, &d, &len);
        return d;
    };
    int s = createSyncSocket_(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(domainOf(s), AF_INET);
    close(s);
    setIPv6Support_("y");
    EXPECT_EQ(getIPv6Enabled_(), 1);  // the address layer follows the switch
    s = Socket_(AF_INET6, SOCK_STREAM, 0, SOCK_OPT_KEEP_OPEN_TYPE);
    ASSERT_GE(s, 0);
    EXPECT_EQ(domainOf(s), AF_INET6);
    close(s);
}

TEST_F(SockTest, BlockingSwitch) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(io_nonblock_(s), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(io_block_(s), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    close(s);
    EXPECT_EQ(io_nonblock_(-1), -1);
}

int scriptedResolver(const char* name, int /*family*/, nsAnswer* out) {
    if (strcmp(name, "peer.example") != 0)
        return EAI_NONAME;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out->canonName = "peer.example";
    out->addrs.push_back(ss);
    return 0;
}

TEST_F(SockTest, ConnectsWithATimeOut) {
    ns_setResolver_(scriptedResolver);
    struct sockaddr_in sin;
    int l = socktest::loopbackListener(4, &sin);
    ASSERT_GE(l, 0);
    const int port = ntohs(sin.sin_port);

    int c = connectToHost_("peer.example", port, 2);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(fcntl(c, F_GETFL) & O_NONBLOCK);  // stays non-blocking
    int a = accept(l, nullptr, nullptr);
    EXPECT_GE(a, 0);
    close(a);
    close(c);

    int n = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(io_nonblock_(n), 0);
    EXPECT_EQ(sockConnectTimeo_(n, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin, 2), 0);
    close(n);

    close(l);  // now nothing listens there
    nqerrno = 0;
    EXPECT_EQ(connectToHost_("peer.example", port, 2), -1);
    EXPECT_EQ(nqerrno, NQE_CONNECT_SYS);
    EXPECT_EQ(errno, ECONNREFUSED);

    n = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(io_nonblock_(n), 0);
    nqerrno = 0;
    EXPECT_EQ(sockConnectTimeo_(n, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin, 2), -1);
    EXPECT_EQ(nqerrno, NQE_CONNECT_SYS);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(n);

    nqerrno = 0;
    EXPECT_EQ(connectToHost_("nowhere.example", port, 2), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_HOSTNAME);
    EXPECT_EQ(sockConnectTimeo_(-1, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin, 2), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ARGS);
    ns_setResolver_(nullptr);
}

}  // namespace
