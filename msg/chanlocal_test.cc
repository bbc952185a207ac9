// Datagrams answered from the address they came to: a server channel on
// the wildcard address reports each datagram's destination, and a reply
// sent from that address reaches the client from it, on a dual-stack and
// on an IPv4-only channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/testsupport/chantest.h"

namespace {

class ChanLocal : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override { resetChanLayerForTest_(); }
};

std::string text(const sockaddr* a) {
    char buf[80];
    const char* t = sockaddr_ntop(a, buf, sizeof buf, 1);
    return t ? t : "";
}

TEST_P(ChanLocal, ReplyLeavesFromTheAddressAskedAt) {
    ASSERT_EQ(chanInit_(), 0);
    const bool dualStack = GetParam();
    int server =
        dualStack ? chanServSocketExt_(SOCK_DGRAM, 0, 0, 0) : chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    const int port = chantest::localPort(chanSock_(server));
    ASSERT_EQ(chanRecvPktInfo_(server), 0);

    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me = {};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &me.sin_addr);
    ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);

    for (const char* to : {"127.0.0.1", "127.0.0.3"}) {
        SCOPED_TRACE(to);
        sockaddr_in dst = {};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, to, &dst.sin_addr);
        const std::string req = chantest::hdrBytes(10, 0);
        ASSERT_EQ(sendto(client, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                         sizeof dst),
                  static_cast<ssize_t>(req.size()));

        char buf[256];
        sockaddr_storage from = {}, local = {};
        int n = chanRcvDgramLocal_(server, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from),
                                   reinterpret_cast<sockaddr*>(&local), 1000);
        ASSERT_EQ(n, static_cast<int>(req.size()));
        EXPECT_EQ(text(reinterpret_cast<sockaddr*>(&local)),
                  std::string(to) + ":" + std::to_string(port));

        ASSERT_EQ(chanSendDgramFrom_(server, buf, n, reinterpret_cast<sockaddr*>(&from),
                                     reinterpret_cast<sockaddr*>(&local)),
                  0);
        sockaddr_in src = {};
        socklen_t len = sizeof src;
        ASSERT_GT(recvfrom(client, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len), 0);
        char addr[32];
        inet_ntop(AF_INET, &src.sin_addr, addr, sizeof addr);
        EXPECT_STREQ(addr, to);
        EXPECT_EQ(ntohs(src.sin_port), port);
    }
    close(client);
}

TEST_P(ChanLocal, WithoutReportsTheLocalAddressIsUnknown) {
    ASSERT_EQ(chanInit_(), 0);
    int server =
        GetParam() ? chanServSocketExt_(SOCK_DGRAM, 0, 0, 0) : chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(server, 0);
    const int port = chantest::localPort(chanSock_(server));
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage dst = chantest::loopback(AF_INET, port);
    const std::string req = chantest::hdrBytes(10, 0);
    sendto(client, req.data(), req.size(), 0, chantest::sa(dst), sizeof(sockaddr_in));
    char buf[256];
    sockaddr_storage from = {}, local = {};
    local.ss_family = AF_INET;
    EXPECT_GT(chanRcvDgramLocal_(server, buf, sizeof buf, reinterpret_cast<sockaddr*>(&from),
                                 reinterpret_cast<sockaddr*>(&local), 1000),
              0);
    EXPECT_EQ(local.ss_family, 0);
    // A reply without a source address goes out as any other.
    EXPECT_EQ(chanSendDgramFrom_(server, buf, 16, reinterpret_cast<sockaddr*>(&from), nullptr), 0);
    EXPECT_GT(recv(client, buf, sizeof buf, 0), 0);
    close(client);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChanLocal, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "DualStack" : "IPv4";
                         });

}  // namespace
