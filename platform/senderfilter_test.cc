// The kernel filter of flooding senders, on real sockets over the
// loopback: a sender in the set loses all but about one datagram in 256
// before they reach the receiver's queue, the others lose none, and a
// sender let in again loses none.
#include "platform/senderfilter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

struct Family {
    const char* name;
    int family;
    const char* loopback;
};

sockaddr_storage at(const Family& f, uint16_t port) {
    sockaddr_storage ss = {};
    if (f.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, f.loopback, &a->sin_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, f.loopback, &a->sin6_addr);
    }
    return ss;
}

socklen_t lenOf(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A socket bound to the family's loopback; its port in *port.
int bound(const Family& f, uint16_t* port) {
    const int fd = socket(f.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss = at(f, 0);
    socklen_t len = lenOf(ss);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return -1;
    *port = ntohs(f.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// Sends n one-byte datagrams marked b from fd to the receiver, then reads
// the receiver dry: how many marked b arrived.  The sends are paced by
// reads, so that the receiver's own queue never overflows.  The marker
// that ends the count comes from markFd, which the filter lets through:
// the loopback delivers one thread's datagrams in the order sent.
int arrived(int fd, int markFd, int receiver, const sockaddr_storage& to, int n, char b) {
    int got = 0;
    char in[16];
    for (int i = 0; i < n; i++) {
        sendto(fd, &b, 1, 0, reinterpret_cast<const sockaddr*>(&to), lenOf(to));
        while (recv(receiver, in, sizeof in, MSG_DONTWAIT) == 1)
            got += in[0] == b;
    }
    // Everything before the marker has been delivered or dropped once it
    // arrives.
    const char mark = 'M';
    sendto(markFd, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&to), lenOf(to));
    for (;;) {
        pollfd p = {receiver, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1 || recv(receiver, in, sizeof in, 0) != 1)
            return -1;
        if (in[0] == mark)
            break;
        got += in[0] == b;
    }
    return got;
}

class SenderFilter : public ::testing::TestWithParam<Family> {
  protected:
    void TearDown() override { pfSenderFilterReset_(); }
};

TEST_P(SenderFilter, KeepsAFloodingSenderMostlyOut) {
    const Family& f = GetParam();
    uint16_t rport = 0, aport = 0, bport = 0;
    const int receiver = bound(f, &rport), a = bound(f, &aport), b = bound(f, &bport);
    ASSERT_TRUE(receiver >= 0 && a >= 0 && b >= 0);
    const sockaddr_storage to = at(f, rport), from = at(f, aport);
    // The flooder's port alone, and a range that takes in no one.
    EXPECT_EQ(pfSenderFilterAdd(reinterpret_cast<const sockaddr*>(&from), aport, aport, 1000), 2);
    EXPECT_EQ(pfSenderFilterAdd(reinterpret_cast<const sockaddr*>(&from), 1, 1023, 2000), 2);
    EXPECT_EQ(pfSenderFilterAdd(reinterpret_cast<const sockaddr*>(&from), aport, aport, 1500), 1)
        << "known: its time extended";
    ASSERT_EQ(pfSenderFilterApply(receiver), 0) << strerror(errno);

    const int n = 5120;
    const int flooder = arrived(a, b, receiver, to, n, 'a');
    EXPECT_GE(flooder, 0);
    EXPECT_LE(flooder, n / 64) << "about one in 256 passes";
    EXPECT_EQ(arrived(b, b, receiver, to, 200, 'b'), 200) << "another sender loses nothing";

    // The flooder's time is over: let in whole; the other entry stays.
    EXPECT_FALSE(pfSenderFilterExpire(1499));
    EXPECT_TRUE(pfSenderFilterExpire(1500));
    EXPECT_EQ(pfSenderFilterCount(), 1u);
    ASSERT_EQ(pfSenderFilterApply(receiver), 0);
    EXPECT_EQ(arrived(a, b, receiver, to, 200, 'a'), 200);
    EXPECT_TRUE(pfSenderFilterExpire(2000));
    ASSERT_EQ(pfSenderFilterApply(receiver), 0) << "an empty set detaches the filter";
    EXPECT_EQ(arrived(a, b, receiver, to, 200, 'a'), 200);
    close(receiver);
    close(a);
    close(b);
}

INSTANTIATE_TEST_SUITE_P(Families, SenderFilter,
                         ::testing::Values(Family{"ipv4", AF_INET, "127.0.0.1"},
                                           Family{"ipv6", AF_INET6, "::1"}),
                         [](const ::testing::TestParamInfo<Family>& i) {
                             return std::string(i.param.name);
                         });

// A datagram that comes through keeps the entries it matches (address,
// and port in their range) alive; others keep their time.
TEST(SenderFilterSet, WhatComesThroughKeepsItsEntryAlive) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0a000001u);
    ASSERT_EQ(pfSenderFilterAdd(reinterpret_cast<sockaddr*>(&a), 1024, 65535, 1000), 2);
    ASSERT_EQ(pfSenderFilterAdd(reinterpret_cast<sockaddr*>(&a), 0, 1023, 1000), 2);
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(40000);
    inet_pton(AF_INET6, "::ffff:10.0.0.1", &mapped.sin6_addr);
    pfSenderFilterTouch(reinterpret_cast<sockaddr*>(&mapped), 3000);
    a.sin_addr.s_addr = htonl(0x0a000002u);
    a.sin_port = htons(700);
    pfSenderFilterTouch(reinterpret_cast<sockaddr*>(&a), 3000);  // another address
    EXPECT_TRUE(pfSenderFilterExpire(2000));
    EXPECT_EQ(pfSenderFilterCount(), 1u) << "the ordinary ports' entry lives on";
    EXPECT_TRUE(pfSenderFilterExpire(3000));
    EXPECT_EQ(pfSenderFilterCount(), 0u);
}

TEST(SenderFilterSet, IsBounded) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    for (int i = 0; i < PF_SENDER_FILTER_MAX; i++) {
        a.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i));
        ASSERT_EQ(pfSenderFilterAdd(reinterpret_cast<sockaddr*>(&a), 1, 2, 10), 2) << i;
    }
    a.sin_addr.s_addr = htonl(0x0b000000u);
    EXPECT_EQ(pfSenderFilterAdd(reinterpret_cast<sockaddr*>(&a), 1, 2, 10), 0);
    sockaddr unix = {};
    unix.sa_family = AF_UNIX;
    EXPECT_EQ(pfSenderFilterAdd(&unix, 1, 2, 10), 0);
    // The largest set still makes a filter the kernel takes.
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(pfSenderFilterApply(fd), 0) << strerror(errno);
    close(fd);
    pfSenderFilterReset_();
}

// Until when an address was last kept out: the latest end of its entries,
// whatever their ports, live or among the last that expired; its
// IPv4-mapped form is the same address, another address knows nothing.
TEST(SenderFilterSet, TellsUntilWhenAnAddressWasLastKeptOut) {
    pfSenderFilterReset_();
    auto v4 = [](uint32_t addr, uint16_t port) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(addr);
        a.sin_port = htons(port);
        return a;
    };
    sockaddr_in a = v4(0x0a000001u, 1000), b = v4(0x0a000002u, 1000);
    const auto* sa = reinterpret_cast<sockaddr*>(&a);
    EXPECT_EQ(pfSenderFilterAddrUntil(sa), -1);
    ASSERT_EQ(pfSenderFilterAdd(sa, 1000, 1000, 3000), 2);
    ASSERT_EQ(pfSenderFilterAdd(sa, 1024, 65535, 2000), 2);
    EXPECT_EQ(pfSenderFilterAddrUntil(sa), 3000);
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.0.0.1", &mapped.sin6_addr);
    EXPECT_EQ(pfSenderFilterAddrUntil(reinterpret_cast<sockaddr*>(&mapped)), 3000);
    EXPECT_EQ(pfSenderFilterAddrUntil(reinterpret_cast<sockaddr*>(&b)), -1);
    EXPECT_TRUE(pfSenderFilterExpire(5000));
    EXPECT_EQ(pfSenderFilterCount(), 0u);
    EXPECT_EQ(pfSenderFilterAddrUntil(sa), 3000) << "remembered once expired";
    // Only the last ones that expired are remembered.
    for (int i = 0; i < PF_SENDER_FILTER_MAX; i++) {
        sockaddr_in o = v4(0x0b000000u + static_cast<uint32_t>(i), 1);
        ASSERT_EQ(pfSenderFilterAdd(reinterpret_cast<sockaddr*>(&o), 1, 1, 6000), 2);
    }
    EXPECT_TRUE(pfSenderFilterExpire(7000));
    EXPECT_EQ(pfSenderFilterAddrUntil(sa), -1);
    pfSenderFilterReset_();
}

// A full set folds: a new reserved port of an address joins that
// address's reserved-port entries in one range, and a new outside address
// joins the others of its block (the narrowest that holds one, and that
// the block check lets go).  The kernel then keeps out the whole block,
// addresses never added among them, and no one else.
TEST(SenderFilterSet, AFullSetFoldsAHostsPortsAndOutsideAddressesIntoBlocks) {
    pfSenderFilterReset_();
    // Blocks holding 127.0.9.1 must not be kept out.
    pfSenderFilterFoldBlocks([](const sockaddr* block, int bits) {
        const uint32_t b = ntohl(reinterpret_cast<const sockaddr_in*>(block)->sin_addr.s_addr);
        const uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
        return ((0x7f000901u ^ b) & mask) != 0;
    });
    auto v4 = [](const std::string& text, uint16_t port) {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text.c_str(), &a.sin_addr);
        return a;
    };
    auto add = [](sockaddr_in a, uint16_t lo, uint16_t hi) {
        return pfSenderFilterAdd(reinterpret_cast<sockaddr*>(&a), lo, hi, 1000);
    };
    auto outside = [&](const std::string& text) { return add(v4(text, 0), 1024, 65535); };
    const int half = PF_SENDER_FILTER_MAX / 2;
    for (int p = 600; p < 600 + half; p++)
        ASSERT_EQ(add(v4("127.0.8.1", 0), static_cast<uint16_t>(p), static_cast<uint16_t>(p)), 2);
    for (int i = 1; i <= half; i++)
        ASSERT_EQ(outside("127.0.5." + std::to_string(i)), 2);
    ASSERT_EQ(pfSenderFilterCount(), static_cast<size_t>(PF_SENDER_FILTER_MAX));

    struct Step {
        const char* what;
        std::string addr;
        uint16_t lo, hi;
        int added;
        size_t count;  // after it
    };
    const size_t full = PF_SENDER_FILTER_MAX;
    const Step steps[] = {
        {"another reserved port of the host folds its ports", "127.0.8.1", 1000, 1000, 2,
         full - half + 1},
        {"a port between them is kept out already", "127.0.8.1", 650, 650, 1, full - half + 1},
        {"another address's reserved port is an entry of its own", "127.0.8.2", 650, 650, 2,
         full - half + 2},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(add(v4(st.addr, 0), st.lo, st.hi), st.added);
        EXPECT_EQ(pfSenderFilterCount(), st.count);
    }
    // Full again: 127.0.6.x and 127.0.9.x.
    for (int i = 1; pfSenderFilterCount() < full; i++)
        ASSERT_EQ(outside((i % 2 ? "127.0.6." : "127.0.9.") + std::to_string(2 + i / 2)), 2);
    EXPECT_EQ(outside("127.0.9.250"), 0) << "its block holds an address that must come through";
    EXPECT_EQ(outside("127.0.5.250"), 2) << "folds its /24";
    EXPECT_EQ(pfSenderFilterCount(), full - half + 1);
    EXPECT_EQ(outside("127.0.5.251"), 1) << "its block is kept out already";

    uint16_t rport = 0, unused = 0;
    const int receiver = bound(Family{"ipv4", AF_INET, "127.0.0.1"}, &rport);
    const int marker = bound(Family{"ipv4", AF_INET, "127.0.0.1"}, &unused);
    ASSERT_GE(receiver, 0);
    ASSERT_EQ(pfSenderFilterApply(receiver), 0) << strerror(errno);
    const sockaddr_storage to = at(Family{"ipv4", AF_INET, "127.0.0.1"}, rport);
    struct Sender {
        const char* addr;
        bool keptOut;
    };
    for (const Sender& k :
         {Sender{"127.0.5.77", true}, Sender{"127.0.7.1", false}, Sender{"127.0.9.1", false}}) {
        SCOPED_TRACE(k.addr);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from = v4(k.addr, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        const int n = k.keptOut ? 5120 : 200;
        const int got = arrived(fd, marker, receiver, to, n, 'k');
        if (k.keptOut)
            EXPECT_LE(got, n / 64);
        else
            EXPECT_EQ(got, n);
        close(fd);
    }
    close(receiver);
    close(marker);
    pfSenderFilterFoldBlocks(nullptr);
    pfSenderFilterReset_();
}

}  // namespace
