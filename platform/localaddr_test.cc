// The host's own addresses and the state of a connection's peer, on this
// host's real interfaces and a real loopback connection.  How the set
// follows addresses added and removed is tested through the sender proof
// (LocalSender in base/roq/core/permcheck_test.cc), in a network namespace.
#include "platform/localaddr.h"
#include "tests/support/testutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

sockaddr_storage address(const char* text) {
    sockaddr_storage ss = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(6881);
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(6881);
    }
    return ss;
}

const sockaddr* sa(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr*>(&ss);
}

class LocalAddr : public ::testing::Test {
  protected:
    void TearDown() override { pfResetLocalAddrs_(); }
};

// Every address the interface list shows is local, whether the set is
// asked afresh or as last found; documentation and unspecified addresses,
// and what is not an internet address, are not.
TEST_F(LocalAddr, TheInterfacesAddressesAndNoOthers) {
    struct ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int seen = 0;
    for (const struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        seen++;
        EXPECT_TRUE(pfIsLocalAddr(i->ifa_addr, true)) << i->ifa_name;
        EXPECT_TRUE(pfIsLocalAddr(i->ifa_addr, false)) << i->ifa_name;
    }
    freeifaddrs(list);
    EXPECT_GT(seen, 0);
    for (const char* other : {"192.0.2.1", "2001:db8::1", "0.0.0.0", "::"}) {
        EXPECT_FALSE(pfIsLocalAddr(sa(address(other)), true)) << other;
        EXPECT_FALSE(pfIsLocalAddr(sa(address(other)), false)) << other;
    }
    sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(pfIsLocalAddr(reinterpret_cast<const sockaddr*>(&un), true));
    EXPECT_FALSE(pfIsLocalAddr(nullptr, true));
}

// The accepted end of a loopback connection: open while the peer holds its
// socket, closed once the peer has let it go; a descriptor that is no TCP
// socket counts as closed.
TEST(TcpPeerClosed, FollowsThePeer) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    const int served = accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_FALSE(pfTcpPeerClosed(served));
    close(client);
    const auto deadline =
        std::chrono::steady_clock::now() + testutil::scaled(std::chrono::seconds(10));
    while (!pfTcpPeerClosed(served) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(pfTcpPeerClosed(served));
    EXPECT_TRUE(pfTcpPeerClosed(listener));
    close(served);
    close(listener);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(pfTcpPeerClosed(udp));
    close(udp);
    EXPECT_TRUE(pfTcpPeerClosed(-1));
}

}  // namespace
