// Datagrams answered from the address they came to: a server channel on
// the wildcard address reports each datagram's destination to the batch
// receive the daemon reads with, and a reply sent from that address
// reaches the client from it, on a dual-stack and on an IPv4-only channel,
// for IPv4 clients and, on the dual-stack one, for IPv6 clients at every
// IPv6 address the machine has.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/testsupport/chantest.h"

namespace {

class ChanLocal : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override {
        resetChanLayerForTest_();
        resetAddrState_();
    }
    // The server channel on a port of its own: dual-stack (IPv6 on, and
    // taken as usable whatever this machine's name resolves to) or IPv4
    // only.
    int server() {
        if (!GetParam())
            return chanServSocket_(SOCK_DGRAM, 0, 0, 0);
        setIPv6Enabled_(1);
        setAddrProbeHooks_(nullptr, [] { return 1; });
        return chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    }
};

std::string text(const sockaddr* a) {
    char buf[80];
    const char* t = sockaddr_ntop(a, buf, sizeof buf, 1);
    return t ? t : "";
}

int family(int sock) {
    sockaddr_storage a = {};
    socklen_t len = sizeof a;
    return getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? a.ss_family : -1;
}

sockaddr_storage addrOf(const char* ip, int port) {
    sockaddr_storage a = {};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, ip, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET6, ip, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return a;
}

int portOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

socklen_t lenOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Waits for the channel to be readable, as the daemon's loop does, then
// receives what waits in a batch of up to n into in: the count received.
int receiveWaiting(int chan, chanDgramIn* in, int n) {
    pollfd ready = {chanSock_(chan), POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1)
        return -1;
    return chanRcvDgramBatch_(chan, in, n);
}

// The machine's IPv6 addresses that need no interface to be named: the
// loopback and every global one.
std::vector<std::string> ipv6Addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6)
            continue;
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_V4MAPPED(&a))
            continue;
        char t[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &a, t, sizeof t) != nullptr)
            out.emplace_back(t);
    }
    freeifaddrs(list);
    return out;
}

TEST_P(ChanLocal, ReplyLeavesFromTheAddressAskedAt) {
    ASSERT_EQ(chanInit_(), 0);
    const int srv = server();
    ASSERT_GE(srv, 0);
    const bool dualStack = family(chanSock_(srv)) == AF_INET6;
    if (GetParam() && !dualStack)
        GTEST_SKIP() << "this machine has no IPv6";
    const int port = chantest::localPort(chanSock_(srv));
    ASSERT_EQ(chanRecvPktInfo_(srv), 0);

    struct Client {
        const char* bind;
        std::vector<std::string> to;
    };
    std::vector<Client> clients = {{"127.0.0.2", {"127.0.0.1", "127.0.0.3", "127.0.0.2"}}};
    if (dualStack)
        clients.push_back({"::1", ipv6Addresses()});
    // Receives of one (a call of its own) and of a batch take turns.
    int receives = 0;
    char buf[256];
    chanDgramIn in[4];
    for (chanDgramIn& d : in) {
        d.buf = buf;
        d.size = sizeof buf;
    }
    for (const Client& k : clients) {
        SCOPED_TRACE(k.bind);
        const sockaddr_storage me = addrOf(k.bind, 0);
        const int client = socket(me.ss_family, SOCK_DGRAM, 0);
        ASSERT_GE(client, 0);
        ASSERT_EQ(bind(client, chantest::sa(me), lenOf(me)), 0) << strerror(errno);
        for (const std::string& to : k.to) {
            SCOPED_TRACE(to);
            const sockaddr_storage dst = addrOf(to.c_str(), port);
            const std::string req = chantest::hdrBytes(10, 0);
            ASSERT_EQ(sendto(client, req.data(), req.size(), 0, chantest::sa(dst), lenOf(dst)),
                      static_cast<ssize_t>(req.size()));

            const int batch = receives++ % 2 == 0 ? 1 : 4;
            ASSERT_EQ(receiveWaiting(srv, in, batch), 1) << "batch " << batch;
            const int n = in[0].len;
            ASSERT_EQ(n, static_cast<int>(req.size()));
            const sockaddr_storage from = in[0].from, local = in[0].local;
            // A dual-stack channel names an IPv4 destination in its
            // IPv4-mapped form, the form its sends take.
            EXPECT_EQ(cmpSockAddrMapped_(chantest::sa(local), chantest::sa(dst)), 0)
                << text(chantest::sa(local));
            EXPECT_EQ(portOf(local), port);

            ASSERT_EQ(chanSendDgramFrom_(srv, buf, n, chantest::sa(from), chantest::sa(local)), 0);
            sockaddr_storage src = {};
            socklen_t len = sizeof src;
            char reply[256];
            ASSERT_GT(
                recvfrom(client, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&src), &len),
                0);
            EXPECT_EQ(text(reinterpret_cast<sockaddr*>(&src)), text(chantest::sa(dst)));
        }
        close(client);
    }
}

TEST_P(ChanLocal, WithoutReportsTheLocalAddressIsUnknown) {
    ASSERT_EQ(chanInit_(), 0);
    const int srv = server();
    ASSERT_GE(srv, 0);
    const int port = chantest::localPort(chanSock_(srv));
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage dst = chantest::loopback(AF_INET, port);
    const std::string req = chantest::hdrBytes(10, 0);
    sendto(client, req.data(), req.size(), 0, chantest::sa(dst), sizeof(sockaddr_in));
    char buf[256];
    chanDgramIn in[1];
    memset(in, 0xA5, sizeof in);  // what the caller's storage held
    in[0].buf = buf;
    in[0].size = sizeof buf;
    ASSERT_EQ(receiveWaiting(srv, in, 1), 1);
    EXPECT_GT(in[0].len, 0);
    EXPECT_EQ(in[0].local.ss_family, 0);
    // A reply without a source address goes out as any other.
    EXPECT_EQ(chanSendDgramFrom_(srv, buf, 16, chantest::sa(in[0].from), nullptr), 0);
    EXPECT_GT(recv(client, buf, sizeof buf, 0), 0);
    close(client);
}

// A batch receive's entries are used again and again: each holds, after
// every receive, exactly its datagram's sender and destination and zeros
// past them, whatever an earlier (and longer) address or the caller's
// storage held before.
class ChanLocalBatch : public ::testing::Test {
  protected:
    void TearDown() override {
        resetChanLayerForTest_();
        resetAddrState_();
    }
};

TEST_F(ChanLocalBatch, EachEntryHoldsItsLastAddressesWhole) {
    ASSERT_EQ(chanInit_(), 0);
    setIPv6Enabled_(1);
    setAddrProbeHooks_(nullptr, [] { return 1; });
    const int dual = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(dual, 0);
    const int v4 = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(v4, 0);
    const int v4Quiet = chanServSocket_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(v4Quiet, 0);
    ASSERT_EQ(chanRecvPktInfo_(dual), 0);
    ASSERT_EQ(chanRecvPktInfo_(v4), 0);

    struct Step {
        const char* what;
        int chan;
        const char* client;  // the sender's address
        const char* to;      // where it sends
        bool reported;       // the destination is reported
    };
    std::vector<Step> steps;
    if (family(chanSock_(dual)) == AF_INET6)
        steps.push_back({"IPv6 to a dual-stack channel", dual, "::1", "::1", true});
    steps.push_back({"IPv4 to an IPv4 channel", v4, "127.0.0.2", "127.0.0.3", true});
    steps.push_back({"IPv4 without reports", v4Quiet, "127.0.0.2", "127.0.0.1", false});
    steps.push_back({"IPv4 again", v4, "127.0.0.3", "127.0.0.1", true});

    char bufs[2][256];
    chanDgramIn in[2];
    memset(in, 0xA5, sizeof in);  // what the caller's storage held
    for (int i = 0; i < 2; i++) {
        in[i].buf = bufs[i];
        in[i].size = sizeof bufs[i];
    }
    // A batch of two, then single receives (a call of their own), then two
    // again: each leaves the next with whole addresses.
    for (const int batch : {2, 1, 2})
        for (const Step& st : steps) {
            SCOPED_TRACE(std::string(st.what) + ", batch " + std::to_string(batch));
            const sockaddr_storage me = addrOf(st.client, 0);
            const int client = socket(me.ss_family, SOCK_DGRAM, 0);
            ASSERT_GE(client, 0);
            ASSERT_EQ(bind(client, chantest::sa(me), lenOf(me)), 0) << strerror(errno);
            sockaddr_storage bound = {};
            socklen_t boundLen = sizeof bound;
            ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&bound), &boundLen), 0);
            const int port = chantest::localPort(chanSock_(st.chan));
            const sockaddr_storage dst = addrOf(st.to, port);
            const std::string req = chantest::hdrBytes(10, 0);
            ASSERT_EQ(sendto(client, req.data(), req.size(), 0, chantest::sa(dst), lenOf(dst)),
                      static_cast<ssize_t>(req.size()));
            ASSERT_EQ(receiveWaiting(st.chan, in, batch), 1);
            EXPECT_EQ(in[0].len, static_cast<int>(req.size()));

            // The sender as the socket's family names it, then zeros.
            sockaddr_storage wantFrom = {};
            if (family(chanSock_(st.chan)) == AF_INET6 && bound.ss_family == AF_INET)
                ASSERT_EQ(
                    sockAddr4To6_(chantest::sa(bound), reinterpret_cast<sockaddr*>(&wantFrom)), 0);
            else
                memcpy(&wantFrom, &bound, lenOf(bound));
            EXPECT_EQ(memcmp(&in[0].from, &wantFrom, sizeof wantFrom), 0)
                << text(reinterpret_cast<sockaddr*>(&in[0].from));

            sockaddr_storage wantLocal = {};
            if (st.reported)
                memcpy(&wantLocal, &dst, lenOf(dst));
            EXPECT_EQ(memcmp(&in[0].local, &wantLocal, sizeof wantLocal), 0)
                << text(reinterpret_cast<sockaddr*>(&in[0].local));
            close(client);
        }
}

INSTANTIATE_TEST_SUITE_P(Channels, ChanLocal, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "DualStack" : "IPv4";
                         });

}  // namespace
