// Exact socket look-ups: the owner of a live socket of another user, and
// nothing for a socket its process has let go.
#include "platform/sockdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ownedsocket.h"
#include "tests/support/userchild.h"

namespace {

constexpr uid_t kNobody = 65534;

struct lookupCase {
    const char* name;
    int protocol;
    int serverFamily;  // the test's socket
    int clientFamily;  // the other user's socket
};

const lookupCase kCases[] = {
    {"udp4", IPPROTO_UDP, AF_INET, AF_INET},     {"udp6", IPPROTO_UDP, AF_INET6, AF_INET6},
    {"udp4to6", IPPROTO_UDP, AF_INET6, AF_INET}, {"tcp4", IPPROTO_TCP, AF_INET, AF_INET},
    {"tcp6", IPPROTO_TCP, AF_INET6, AF_INET6},   {"tcp4to6", IPPROTO_TCP, AF_INET6, AF_INET},
};

sockaddr_storage loopback(int family, uint16_t port) {
    sockaddr_storage ss = {};
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
    }
    return ss;
}

socklen_t lenOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The test's socket: bound to the loopback (the wildcard for a dual-stack
// IPv6 socket), listening for TCP.
int serverSocket(const lookupCase& c, sockaddr_storage* bound) {
    const int type = c.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
    const int s = socket(c.serverFamily, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_storage at = loopback(c.serverFamily, 0);
    if (c.serverFamily != c.clientFamily) {
        const int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        reinterpret_cast<sockaddr_in6*>(&at)->sin6_addr = in6addr_any;
    }
    socklen_t len = sizeof *bound;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), lenOf(at)) != 0 ||
        (type == SOCK_STREAM && listen(s, 4) != 0) ||
        getsockname(s, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

class SockDiagLookup : public ::testing::TestWithParam<lookupCase> {};

// The closed-socket trick: another user sends (or connects and writes)
// and lets the socket go before the request is judged.  While the user
// holds the socket the kernel names the user; afterwards it names no one,
// also not root, which the kernel's text tables print for orphans.
TEST_P(SockDiagLookup, NamesTheLiveOwnerAndNoOneOnceItIsLetGo) {
    const lookupCase& c = GetParam();
    sockaddr_storage server;
    const int srv = serverSocket(c, &server);
    ASSERT_GE(srv, 0) << strerror(errno);
    const uint16_t port =
        ntohs(server.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&server)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&server)->sin6_port);

    testutil::UserChild user(kNobody, [&](int sock) {
        const int type = c.protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
        const int s = socket(c.clientFamily, type, 0);
        const sockaddr_storage to = loopback(c.clientFamily, port);
        if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&to), lenOf(to)) != 0 ||
            send(s, "x", 1, MSG_NOSIGNAL) != 1)
            return 3;
        char b = 0;
        if (!testutil::tell(sock, 1) || !testutil::hear(sock, &b))
            return 4;
        close(s);
        return testutil::tell(sock, 2) ? 0 : 5;
    });

    char b = 0;
    ASSERT_TRUE(user.hear(&b, 30000));
    sockaddr_storage sender = {}, ours = server;
    socklen_t len = sizeof sender;
    int conn = -1;
    if (c.protocol == IPPROTO_TCP) {
        conn = accept(srv, reinterpret_cast<sockaddr*>(&sender), &len);
        ASSERT_GE(conn, 0);
        len = sizeof ours;
        ASSERT_EQ(getsockname(conn, reinterpret_cast<sockaddr*>(&ours), &len), 0);
    } else {
        char byte;
        ASSERT_EQ(recvfrom(srv, &byte, 1, 0, reinterpret_cast<sockaddr*>(&sender), &len), 1);
    }
    const auto* from = reinterpret_cast<const sockaddr*>(&sender);
    const auto* to = reinterpret_cast<const sockaddr*>(&ours);
    EXPECT_EQ(pfSocketOwner(c.protocol, from, to), static_cast<int>(kNobody));
    pfSockDiagEntry e;
    ASSERT_EQ(pfSockDiagLookup(c.protocol, from, to, &e), 0);
    EXPECT_NE(e.inode, 0u);
    // The kept netlink socket's answer is the same.
    pfSockDiagEntry kept = {};
    ASSERT_EQ(pfSockDiagLookupKept(c.protocol, from, to, &kept), 0);
    EXPECT_EQ(kept.uid, e.uid);
    EXPECT_EQ(kept.inode, e.inode);

    ASSERT_TRUE(user.tell(1));
    ASSERT_TRUE(user.hear(&b, 30000));
    errno = 0;
    EXPECT_EQ(pfSocketOwner(c.protocol, from, to), -1);
    EXPECT_EQ(errno, ENOENT);
    kept = {};
    EXPECT_TRUE(pfSockDiagLookupKept(c.protocol, from, to, &kept) != 0 || kept.inode == 0);
    if (conn >= 0) {
        // Our end closed too: the user's end waits out TIME_WAIT, still
        // a socket of no one.
        close(conn);
        EXPECT_EQ(pfSocketOwner(c.protocol, from, to), -1);
    }
    EXPECT_EQ(user.wait(), 0);
    close(srv);
}

INSTANTIATE_TEST_SUITE_P(Families, SockDiagLookup, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<lookupCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(SockDiag, OwnSocketsAndWhatCannotBeAsked) {
    // Root's own datagram socket, unconnected, found by its end alone.
    const lookupCase c = kCases[0];
    sockaddr_storage bound;
    const int s = serverSocket(c, &bound);
    ASSERT_GE(s, 0);
    EXPECT_EQ(pfSocketOwner(IPPROTO_UDP, reinterpret_cast<sockaddr*>(&bound), nullptr),
              static_cast<int>(geteuid()));
    // The same port over TCP: no such socket.
    EXPECT_EQ(pfSocketOwner(IPPROTO_TCP, reinterpret_cast<sockaddr*>(&bound), nullptr), -1);
    close(s);
    EXPECT_EQ(pfSocketOwner(IPPROTO_UDP, reinterpret_cast<sockaddr*>(&bound), nullptr), -1);

    sockaddr unix = {};
    unix.sa_family = AF_UNIX;
    errno = 0;
    EXPECT_EQ(pfSocketOwner(IPPROTO_UDP, &unix, nullptr), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(pfSocketOwner(IPPROTO_SCTP, reinterpret_cast<sockaddr*>(&bound), nullptr), -1);
    EXPECT_EQ(pfSockDiagLookup(IPPROTO_UDP, nullptr, nullptr, nullptr), -1);
}

// The kept netlink socket answers look-up after look-up, each with its
// own socket, found or not, and tells a socket bound to every address of
// its family from one bound to one address.
TEST(SockDiag, AKeptLookupAnswersEachOfManyInARow) {
    struct Held {
        int family;
        const char* addr;  // "" for the wildcard
        bool anyAddr;
    };
    const Held held[] = {
        {AF_INET, "", true},
        {AF_INET, "127.0.0.1", false},
        {AF_INET6, "", true},
        {AF_INET6, "::1", false},
    };
    std::vector<int> fds;
    std::vector<sockaddr_storage> ends;
    std::vector<pfSockDiagEntry> once;
    for (const Held& h : held) {
        const int fd = testutil::socketOwnedBy(kNobody, SOCK_DGRAM,
                                               testutil::socketEnd(h.family, h.addr, 0), false);
        ASSERT_GE(fd, 0) << strerror(errno);
        fds.push_back(fd);
        const std::string sender = h.family == AF_INET ? "127.0.0.1" : "::1";
        ends.push_back(testutil::socketEnd(h.family, sender, testutil::boundPort(fd)));
        pfSockDiagEntry e = {};
        ASSERT_EQ(pfSockDiagLookup(IPPROTO_UDP, reinterpret_cast<const sockaddr*>(&ends.back()),
                                   nullptr, &e),
                  0);
        once.push_back(e);
    }
    // A port no socket holds, asked between the others.
    const int gone =
        testutil::socketOwnedBy(0, SOCK_DGRAM, testutil::socketEnd(AF_INET, "127.0.0.1", 0), false);
    ASSERT_GE(gone, 0);
    const sockaddr_storage none =
        testutil::socketEnd(AF_INET, "127.0.0.1", testutil::boundPort(gone));
    close(gone);
    for (int round = 0; round < 200; round++) {
        for (size_t i = 0; i < fds.size(); i++) {
            SCOPED_TRACE(i);
            pfSockDiagEntry e = {};
            ASSERT_EQ(pfSockDiagLookupKept(IPPROTO_UDP, reinterpret_cast<const sockaddr*>(&ends[i]),
                                           nullptr, &e),
                      0);
            EXPECT_EQ(e.uid, kNobody);
            EXPECT_EQ(e.inode, once[i].inode);
            EXPECT_EQ(e.anyAddr, held[i].anyAddr);
        }
        pfSockDiagEntry e = {};
        errno = 0;
        EXPECT_EQ(pfSockDiagLookupKept(IPPROTO_UDP, reinterpret_cast<const sockaddr*>(&none),
                                       nullptr, &e),
                  -1);
        EXPECT_EQ(errno, ENOENT);
    }
    for (int fd : fds)
        close(fd);
}

// Every owner of a datagram port, whichever address or family each of its
// sockets is bound to: any user may bind a port another user's socket
// holds when both set SO_REUSEADDR.  The same answers on the kept netlink
// socket, between exact look-ups on it.
TEST(SockDiag, EveryOwnerOfADatagramPort) {
    struct Held {
        uid_t uid;
        int family;
        const char* addr;  // "" for the wildcard
    };
    struct Case {
        const char* what;
        std::vector<Held> held;  // the first is bound first, to a free port
        int owner;               // -1: none proven
        int err;
    };
    const Case cases[] = {
        {"root alone", {{0, AF_INET, ""}}, 0, 0},
        {"one user's two sockets",
         {{kNobody, AF_INET, ""}, {kNobody, AF_INET6, ""}},
         int(kNobody),
         0},
        {"root's IPv4 wildcard and a user's IPv6 one",
         {{0, AF_INET, ""}, {kNobody, AF_INET6, ""}},
         -1,
         EADDRINUSE},
        {"root's loopback and a user's IPv4 wildcard",
         {{0, AF_INET, "127.0.0.1"}, {kNobody, AF_INET, ""}},
         -1,
         EADDRINUSE},
        {"a user's wildcard and another user's loopback",
         {{kNobody, AF_INET, ""}, {4242, AF_INET, "127.0.0.1"}},
         -1,
         EADDRINUSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> fds;
        uint16_t port = 0;
        for (const Held& h : c.held) {
            const int fd = testutil::socketOwnedBy(
                h.uid, SOCK_DGRAM, testutil::socketEnd(h.family, h.addr, port), true);
            ASSERT_GE(fd, 0) << strerror(errno);
            fds.push_back(fd);
            port = testutil::boundPort(fd);
        }
        const sockaddr_storage from = testutil::socketEnd(AF_INET, "127.0.0.1", port);
        const auto* f = reinterpret_cast<const sockaddr*>(&from);
        for (const auto& owner : {pfUdpPortOwner, pfUdpPortOwnerKept}) {
            errno = 0;
            EXPECT_EQ(owner(f), c.owner);
            if (c.owner < 0) {
                EXPECT_EQ(errno, c.err);
            }
            pfSockDiagEntry e = {};
            EXPECT_EQ(pfSockDiagLookupKept(IPPROTO_UDP, f, nullptr, &e), 0);
            EXPECT_NE(e.inode, 0u);
        }
        for (int fd : fds)
            close(fd);
        for (const auto& owner : {pfUdpPortOwner, pfUdpPortOwnerKept}) {
            errno = 0;
            EXPECT_EQ(owner(f), -1);
            EXPECT_EQ(errno, ENOENT);
        }
    }
}

}  // namespace
