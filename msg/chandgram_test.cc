// Datagrams over channels, over real loopback UDP: the byte count of what
// arrived, bad datagrams, time-outs, refusals by a closed port, and the
// dual-stack server reached by an IPv4 client.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/testsupport/chantest.h"
#include "msg/testsupport/socktest.h"
#include "platform/clock.h"
#include "util/errors.h"

namespace {

using chantest::hdrBytes;
using chantest::loopback;
using chantest::sa;

int probeYes() {
    return 1;
}

int familyOf(int sock) {
    int family = -1;
    socklen_t len = sizeof family;
    getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &family, &len);
    return family;
}

class ChanDgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetAddrState_();
        ASSERT_EQ(chanInit_(), 0);
    }
    void TearDown() override {
        resetChanLayerForTest_();
        resetAddrState_();
    }
    // A datagram server channel on an ephemeral port; its port.
    int server(int* port) {
        int chan = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
        EXPECT_GE(chan, 0);
        *port = chantest::localPort(chanSock_(chan));
        return chan;
    }
};

TEST_F(ChanDgramTest, RoundTripReturnsTheByteCountAndTheSender) {
    int port;
    int srv = server(&port);
    int cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(cli, 0);
    EXPECT_EQ(getChanTable_()[cli].state, CH_CREATED);
    const std::string msg = hdrBytes(10, 4) + "ping";
    struct sockaddr_storage to = loopback(AF_INET, port);
    ASSERT_EQ(chanSendDgramExt_(cli, msg.data(), static_cast<int>(msg.size()), sa(to)), 0);

    char buf[256];
    struct sockaddr_storage from;
    int n = chanRcvDgramExt_(srv, buf, sizeof buf, reinterpret_cast<struct sockaddr*>(&from), 2000);
    ASSERT_EQ(n, static_cast<int>(msg.size()));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg);
    EXPECT_EQ(
        chantest::localPort(chanSock_(cli)),
        ntohs(static_cast<uint16_t>(getSockAddrPort_(reinterpret_cast<struct sockaddr*>(&from)))));

    // The reply goes back to the sender's address.
    const std::string reply = hdrBytes(0, 0);
    ASSERT_EQ(chanSendDgramExt_(srv, reply.data(), static_cast<int>(reply.size()),
                                reinterpret_cast<struct sockaddr*>(&from)),
              0);
    EXPECT_EQ(chanRcvDgramExt_(cli, buf, sizeof buf, nullptr, 2000),
              static_cast<int>(reply.size()));
}

TEST_F(ChanDgramTest, HeaderAnnouncingMoreIsDecodedFromWhatArrived) {
    int port;
    int srv = server(&port);
    int cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
    struct sockaddr_storage to = loopback(AF_INET, port);
    ASSERT_EQ(chanConnectExt_(cli, sa(to), 0), 0);
    EXPECT_EQ(getChanTable_()[cli].state, CH_CONNECTED);
    // The header claims 100 body bytes; the body is one 32-bit word.
    std::string msg = hdrBytes(3, 100) + std::string("\0\0\0\x2a", 4);
    ASSERT_EQ(chanSendDgramExt_(cli, msg.data(), static_cast<int>(msg.size()), nullptr), 0);

    char buf[16384];
    int n = chanRcvDgramExt_(srv, buf, sizeof buf, nullptr, 2000);
    ASSERT_EQ(n, getHdrSize_() + 4);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(n), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    ASSERT_TRUE(xdr_ZEBHeader(&xdrs, &hdr));
    EXPECT_EQ(hdr.length, 100);
    int word = 0;
    EXPECT_TRUE(xdr_int(&xdrs, &word));
    EXPECT_EQ(word, 42);
    EXPECT_FALSE(xdr_int(&xdrs, &word));  // nothing beyond what arrived
    xdr_destroy(&xdrs);
}

TEST_F(ChanDgramTest, BadDatagramsAreRefusedWithoutASocketError) {
    int port;
    int srv = server(&port);
    int raw = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_storage to = loopback(AF_INET, port);
    struct Case {
        std::string bytes;
        int size;
        int err;
    };
    const Case cases[] = {
        {std::string(static_cast<size_t>(getHdrSize_() - 1), 'h'), 64, NQE_BAD_XDR},
        {"", 64, NQE_BAD_XDR},
        {hdrBytes(1, 40) + std::string(40, 'b'), 32, NQE_MSG_SYS},  // longer than the buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        ASSERT_EQ(
            sendto(raw, c.bytes.data(), c.bytes.size(), 0, sa(to), sizeof(struct sockaddr_in)),
            static_cast<ssize_t>(c.bytes.size()));
        char buf[64];
        errno = EINVAL;
        EXPECT_EQ(chanRcvDgramExt_(srv, buf, c.size, nullptr, 2000), -1);
        EXPECT_EQ(nqerrno, c.err);
        EXPECT_EQ(errno, 0);
    }
    // The channel still works.
    std::string good = hdrBytes(2, 0);
    sendto(raw, good.data(), good.size(), 0, sa(to), sizeof(struct sockaddr_in));
    char buf[64];
    EXPECT_EQ(chanRcvDgramExt_(srv, buf, sizeof buf, nullptr, 2000), getHdrSize_());
    close(raw);
}

TEST_F(ChanDgramTest, ReceiveTimeOuts) {
    int port;
    int srv = server(&port);
    char buf[64];
    int64_t t0 = pfMonoMs();
    EXPECT_EQ(chanRcvDgramExt_(srv, buf, sizeof buf, nullptr, 300), -1);
    int64_t took = pfMonoMs() - t0;
    EXPECT_EQ(nqerrno, NQE_TIME_OUT);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 2000);
}

// "At once" never sleeps: with nothing there (a datagram that a wait
// reported may be gone by the receive) the call fails with EAGAIN.
TEST_F(ChanDgramTest, AReceiveAtOnceNeverWaits) {
    int port;
    int srv = server(&port);
    char buf[64];
    errno = 0;
    EXPECT_EQ(chanRcvDgramExt_(srv, buf, sizeof buf, nullptr, -1), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
}

TEST_F(ChanDgramTest, DatagramToAClosedPortFailsAtOnceEveryTime) {
    std::string why;
    ASSERT_TRUE(socktest::enterNewNetns(&why)) << why;
    // A port below the ephemeral range, on which nothing listens in a fresh
    // namespace: a port the kernel once picked for a socket could be picked
    // again as the client's own, and the client would then answer itself.
    struct sockaddr_storage to = loopback(AF_INET, 9);
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        int cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
        ASSERT_GE(cli, 0);
        if (connected) {
            ASSERT_EQ(chanConnectExt_(cli, sa(to), 0), 0);
        }
        const std::string msg = hdrBytes(1, 0);
        int64_t t0 = pfMonoMs();
        for (int i = 0; i < 300; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(chanSendDgramExt_(cli, msg.data(), static_cast<int>(msg.size()), sa(to)), 0);
            char buf[64];
            ASSERT_EQ(chanRcvDgramExt_(cli, buf, sizeof buf, nullptr, 5000), -1);
            EXPECT_EQ(nqerrno, NQE_ROQ_DOWN);
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        EXPECT_LT(pfMonoMs() - t0, 3000);
        // No report is left queued: the socket does not stay ready for ever.
        struct pollfd pfd = {chanSock_(cli), POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 0), 0);
        // The refusals left nothing behind: a real answer still arrives.
        int port;
        int srv = server(&port);
        struct sockaddr_storage live = loopback(AF_INET, port);
        if (connected) {
            chanClose_(cli);
            cli = chanClientSocketExt_(AF_INET, SOCK_DGRAM, 0, 0);
        }
        ASSERT_EQ(chanSendDgramExt_(cli, msg.data(), static_cast<int>(msg.size()), sa(live)), 0);
        char buf[64];
        struct sockaddr_storage from;
        ASSERT_EQ(
            chanRcvDgramExt_(srv, buf, sizeof buf, reinterpret_cast<struct sockaddr*>(&from), 2000),
            getHdrSize_());
        ASSERT_EQ(chanSendDgramExt_(srv, msg.data(), static_cast<int>(msg.size()),
                                    reinterpret_cast<struct sockaddr*>(&from)),
                  0);
        EXPECT_EQ(chanRcvDgramExt_(cli, buf, sizeof buf, nullptr, 2000), getHdrSize_());
        chanClose_(cli);
        chanClose_(srv);
    }
}

TEST_F(ChanDgramTest, RefusalOnTheIPv4FormOfAnUnconnectedChannelIsAPlainFailure) {
    std::string why;
    ASSERT_TRUE(socktest::enterNewNetns(&why)) << why;
    int cli = chanClientSocket_(AF_INET, SOCK_DGRAM, 0, 0);
    ASSERT_GE(cli, 0);
    struct sockaddr_storage to = loopback(AF_INET, 9);  // nothing listens in a fresh namespace
    const std::string msg = hdrBytes(1, 0);
    ASSERT_EQ(chanSendDgram_(cli, msg.data(), static_cast<int>(msg.size()),
                             reinterpret_cast<const struct sockaddr_in*>(&to)),
              0);
    char buf[64];
    EXPECT_EQ(chanRcvDgram_(cli, buf, sizeof buf, nullptr, 2000), -1);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
}

TEST_F(ChanDgramTest, DualStackServerAnswersAnIPv4Client) {
    setIPv6Enabled_(1);
    setAddrProbeHooks_(probeYes, probeYes);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type);
        int srv = chanServSocketExt_(type, 0, type == SOCK_STREAM ? 5 : 0, 0);
        ASSERT_GE(srv, 0);
        EXPECT_EQ(familyOf(chanSock_(srv)), AF_INET6);
        int port = chantest::localPort(chanSock_(srv));
        int cli = chanClientSocketExt_(AF_INET, type, 0, 0);
        ASSERT_GE(cli, 0);
        struct sockaddr_storage to = loopback(AF_INET, port);
        if (type == SOCK_DGRAM) {
            EXPECT_EQ(getChanTable_()[srv].flag & CH_FLAG_IPV6, CH_FLAG_IPV6);
            const std::string msg = hdrBytes(4, 0);
            ASSERT_EQ(chanSendDgramExt_(cli, msg.data(), static_cast<int>(msg.size()), sa(to)), 0);
            char buf[64];
            struct sockaddr_storage from;
            ASSERT_EQ(chanRcvDgramExt_(srv, buf, sizeof buf,
                                       reinterpret_cast<struct sockaddr*>(&from), 2000),
                      getHdrSize_());
            EXPECT_EQ(from.ss_family, AF_INET6);
            EXPECT_TRUE(isIPv4MappedAddr_(
                reinterpret_cast<struct sockaddr_in6*>(&from)->sin6_addr.s6_addr));
            // An answer to the IPv4 form of the address goes out mapped.
            struct sockaddr_storage back = loopback(AF_INET, chantest::localPort(chanSock_(cli)));
            ASSERT_EQ(chanSendDgramExt_(srv, msg.data(), static_cast<int>(msg.size()), sa(back)),
                      0);
            EXPECT_EQ(chanRcvDgramExt_(cli, buf, sizeof buf, nullptr, 2000), getHdrSize_());
        } else {
            ASSERT_EQ(chanConnectExt_(cli, sa(to), 2000), 0);
            struct sockaddr_storage peer;
            int acc = chanAcceptExt_(srv, reinterpret_cast<struct sockaddr*>(&peer));
            ASSERT_GE(acc, 0);
            EXPECT_EQ(peer.ss_family, AF_INET6);
        }
        chanCloseAll_();
    }
}

TEST_F(ChanDgramTest, WrongChannelKinds) {
    int port;
    int srv = server(&port);
    int stream = chanClientSocketExt_(AF_INET, SOCK_STREAM, 0, 0);
    char buf[32];
    for (int chan : {stream, -1, getChanTableSize_()}) {
        SCOPED_TRACE(chan);
        nqerrno = 0;
        EXPECT_EQ(chanRcvDgramExt_(chan, buf, sizeof buf, nullptr, 10), -1);
        EXPECT_EQ(nqerrno, NQE_INTERNAL);
        nqerrno = 0;
        EXPECT_EQ(chanSendDgramExt_(chan, buf, 1, nullptr), -1);
        EXPECT_EQ(nqerrno, NQE_INTERNAL);
    }
    // An unconnected channel needs an address.
    EXPECT_EQ(chanSendDgramExt_(srv, buf, 1, nullptr), -1);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
}

}  // namespace
