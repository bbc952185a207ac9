// Socket addresses: classes, tests and setters, comparison and text.

#include "msg/addr.h"
#include "msg/addrmask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/testsupport/chantest.h"

namespace {

using chantest::sa;

// An address from numeric text (IPv4 or IPv6) with a port in host order.
struct sockaddr_storage mk(const char* text, int port = 0) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    auto* sa = reinterpret_cast<struct sockaddr*>(&ss);
    if (strchr(text, ':') != nullptr) {
        EXPECT_EQ(textToSockAddr_(AF_INET6, text, sa), 1) << text;
    } else {
        EXPECT_EQ(textToSockAddr_(AF_INET, text, sa), 1) << text;
    }
    setSockAddrPort_(sa, htons(static_cast<uint16_t>(port)));
    return ss;
}

class AddrTest : public ::testing::Test {
  protected:
    void TearDown() override { resetAddrState_(); }
};

TEST_F(AddrTest, AddressClassesOfIPv6Bytes) {
    struct Case {
        const char* text;
        int unspec, loop, multi, link, site, compat, mapped, global;
    } cases[] = {
        {"::", 1, 0, 0, 0, 0, 0, 0, 0},          {"::1", 0, 1, 0, 0, 0, 0, 0, 0},
        {"ff02::1", 0, 0, 1, 0, 0, 0, 0, 0},     {"fe80::1", 0, 0, 0, 1, 0, 0, 0, 0},
        {"febf::1", 0, 0, 0, 1, 0, 0, 0, 0},     {"fec0::1", 0, 0, 0, 0, 1, 0, 0, 0},
        {"::10.1.2.3", 0, 0, 0, 0, 0, 1, 0, 0},  {"::ffff:10.1.2.3", 0, 0, 0, 0, 0, 0, 1, 0},
        {"2001:db8::5", 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        struct in6_addr a;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &a), 1);
        const unsigned char* b = a.s6_addr;
        EXPECT_EQ(isIPv6Unspecified_(b), c.unspec) << c.text;
        EXPECT_EQ(isIPv6Loopback_(b), c.loop) << c.text;
        EXPECT_EQ(isIPv6Multicast_(b), c.multi) << c.text;
        EXPECT_EQ(isIPv6LinkLocal_(b), c.link) << c.text;
        EXPECT_EQ(isIPv6SiteLocal_(b), c.site) << c.text;
        EXPECT_EQ(isIPv4CompatAddr_(b), c.compat) << c.text;
        EXPECT_EQ(isIPv4MappedAddr_(b), c.mapped) << c.text;
        EXPECT_EQ(isGlobalIPv6Addr_(b), c.global) << c.text;
    }
}

TEST_F(AddrTest, WildcardAndLoopbackTests) {
    struct Case {
        const char* text;
        int kind;
        int want;
    } cases[] = {
        {"0.0.0.0", ADDR_KIND_ANY, 1},
        {"0.0.0.0", ADDR_KIND_LOOPBACK, 0},
        {"127.0.0.1", ADDR_KIND_LOOPBACK, 1},
        {"127.0.0.2", ADDR_KIND_LOOPBACK, 0},
        {"::", ADDR_KIND_ANY, 1},
        {"::1", ADDR_KIND_LOOPBACK, 1},
        {"::ffff:127.0.0.1", ADDR_KIND_LOOPBACK, 1},
        {"::ffff:0.0.0.0", ADDR_KIND_ANY, 0},
        {"127.0.0.1", 3, 0},
    };
    for (const Case& c : cases) {
        struct sockaddr_storage ss = mk(c.text);
        EXPECT_EQ(isAnyOrLoopbackAddr_(sa(ss), c.kind), c.want) << c.text << " kind " << c.kind;
    }
    EXPECT_EQ(isAnyOrLoopbackAddr_(nullptr, ADDR_KIND_ANY), 0);

    // The setter keeps family and port.
    for (const char* text : {"10.1.2.3", "2001:db8::5"}) {
        struct sockaddr_storage ss = mk(text, 36000);
        auto* a = reinterpret_cast<struct sockaddr*>(&ss);
        ASSERT_EQ(setAnyOrLoopbackAddr_(a, ADDR_KIND_LOOPBACK), 0);
        EXPECT_EQ(isAnyOrLoopbackAddr_(a, ADDR_KIND_LOOPBACK), 1) << text;
        EXPECT_EQ(ntohs(static_cast<uint16_t>(getSockAddrPort_(a))), 36000);
        ASSERT_EQ(setAnyOrLoopbackAddr_(a, ADDR_KIND_ANY), 0);
        EXPECT_EQ(isAnyOrLoopbackAddr_(a, ADDR_KIND_ANY), 1) << text;
        EXPECT_EQ(setAnyOrLoopbackAddr_(a, 5), -1);
    }
}

// The whole loopback network is this host's, whatever the port: only this
// host can send from it.
TEST_F(AddrTest, TheLoopbackNetworkIsAllOfIt) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"127.0.0.1", 1}, {"127.0.0.2", 1},         {"127.255.255.254", 1},  {"127.1.2.3", 1},
        {"::1", 1},       {"::ffff:127.0.0.1", 1},  {"::ffff:127.9.8.7", 1}, {"126.255.255.255", 0},
        {"128.0.0.1", 0}, {"0.0.0.0", 0},           {"10.127.0.1", 0},       {"::", 0},
        {"::2", 0},       {"::ffff:10.0.0.127", 0}, {"::127.0.0.1", 0},      {"fe80::1", 0},
    };
    for (const Case& c : cases) {
        struct sockaddr_storage ss = mk(c.text, 4321);
        EXPECT_EQ(isLoopbackNetAddr_(sa(ss)), c.want) << c.text;
    }
    EXPECT_EQ(isLoopbackNetAddr_(nullptr), 0);
    struct sockaddr_storage unix = {};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(isLoopbackNetAddr_(sa(unix)), 0);
}

TEST_F(AddrTest, PortAndLength) {
    struct sockaddr_storage v4 = mk("10.1.2.3"), v6 = mk("::1");
    auto* a4 = reinterpret_cast<struct sockaddr*>(&v4);
    auto* a6 = reinterpret_cast<struct sockaddr*>(&v6);
    EXPECT_EQ(sockAddrLen_(a4), 16);
    EXPECT_EQ(sockAddrLen_(a6), 28);
    EXPECT_EQ(setSockAddrPort_(a4, htons(515)), 0);
    EXPECT_EQ(getSockAddrPort_(a4), htons(515));
    EXPECT_EQ(setSockAddrPort_(a6, htons(1023)), 0);
    EXPECT_EQ(getSockAddrPort_(a6), htons(1023));
    EXPECT_EQ(setSockAddrPort_(a4, -1), -1);
    EXPECT_EQ(setSockAddrPort_(nullptr, 1), -1);
    EXPECT_EQ(getSockAddrPort_(nullptr), -1);

    struct sockaddr_storage unix_;
    memset(&unix_, 0, sizeof unix_);
    unix_.ss_family = AF_UNIX;
    auto* au = reinterpret_cast<struct sockaddr*>(&unix_);
    EXPECT_EQ(sockAddrLen_(au), -1);
    EXPECT_EQ(setSockAddrPort_(au, 1), -1);
    EXPECT_EQ(getSockAddrPort_(au), -1);
}

// A slot the size of an IPv6 address, as hosts keep theirs, between guard
// bytes that no copy may touch.
TEST_F(AddrTest, AnAddressIsCutToItsSlotAndTheRestOfTheSlotZeroed) {
    enum { SLOT = sizeof(struct sockaddr_in6), GUARD = 8 };
    struct sockaddr_storage v4 = mk("10.1.2.3", 515), v6 = mk("fe80::1", 1023);
    reinterpret_cast<struct sockaddr_in6*>(&v6)->sin6_scope_id = 7;
    // Bytes past an IPv6 address in a longer buffer, which a cut must drop.
    memset(reinterpret_cast<char*>(&v6) + SLOT, 0x5a, sizeof v6 - SLOT);
    struct {
        const char* name;
        const struct sockaddr_storage* addr;
        size_t len;
        size_t kept;  // bytes of the address in the slot; the rest are zero
    } cases[] = {
        {"IPv4", &v4, sizeof(struct sockaddr_in), sizeof(struct sockaddr_in)},
        {"IPv6 with its scope", &v6, sizeof(struct sockaddr_in6), SLOT},
        {"a length past the slot", &v6, sizeof v6, SLOT},
        {"nothing", &v4, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned char buf[GUARD + SLOT + GUARD];
        memset(buf, 0xee, sizeof buf);
        sockAddrToSlot_(buf + GUARD, SLOT, sa(*c.addr), c.len);
        EXPECT_EQ(memcmp(buf + GUARD, c.addr, c.kept), 0) << c.name;
        for (size_t i = GUARD + c.kept; i < GUARD + SLOT; i++)
            ASSERT_EQ(buf[i], 0) << c.name << " at " << i - GUARD;
        for (size_t i = 0; i < GUARD; i++) {
            ASSERT_EQ(buf[i], 0xee) << c.name;
            ASSERT_EQ(buf[GUARD + SLOT + i], 0xee) << c.name;
        }
    }
}

TEST_F(AddrTest, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int plain, mapped;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 0, 0},          {"10.1.2.3", "10.1.2.4", -1, -1},
        {"10.1.2.3", "::ffff:10.1.2.3", -1, 0},  {"::ffff:10.1.2.3", "10.1.2.3", -1, 0},
        {"::ffff:10.1.2.4", "10.1.2.3", -1, -1}, {"::10.1.2.3", "10.1.2.3", -1, -1},
        {"2001:db8::5", "2001:db8::5", 0, 0},    {"2001:db8::5", "2001:db8::6", -1, -1},
    };
    for (const Case& c : cases) {
        struct sockaddr_storage a = mk(c.a, 1), b = mk(c.b, 2);
        EXPECT_EQ(cmpSockAddr_(sa(a), sa(b)), c.plain) << c.a << " " << c.b;
        EXPECT_EQ(cmpSockAddrMapped_(sa(a), sa(b)), c.mapped) << c.a << " " << c.b;
        // A list holds b as the mapped comparison says, wherever a stands in
        // it and whatever the ports.
        struct sockaddr_storage other = mk("192.0.2.9", 3);
        struct addrinfo second = {};
        second.ai_addr = reinterpret_cast<struct sockaddr*>(&a);
        struct addrinfo first = {};
        first.ai_addr = reinterpret_cast<struct sockaddr*>(&other);
        first.ai_next = &second;
        EXPECT_EQ(addrListHolds_(&first, sa(b)), c.mapped == 0 ? 1 : 0) << c.a << " " << c.b;
        EXPECT_EQ(addrListHolds_(&second, nullptr), 0);
    }
    EXPECT_EQ(addrListHolds_(nullptr, sa(mk("10.1.2.3", 1))), 0);
    struct sockaddr_storage p1 = mk("10.0.0.1", 80), p2 = mk("10.0.0.2", 80),
                            p3 = mk("10.0.0.1", 81), p6 = mk("::1", 80);
    EXPECT_EQ(cmpSockAddrPort_(sa(p1), sa(p2)), 0);
    EXPECT_EQ(cmpSockAddrPort_(sa(p1), sa(p3)), 1);
    EXPECT_EQ(cmpSockAddrPort_(sa(p1), sa(p6)), -1);
    EXPECT_EQ(cmpSockAddr_(nullptr, sa(p1)), -1);
    EXPECT_EQ(cmpSockAddrMapped_(sa(p1), nullptr), -1);
}

TEST_F(AddrTest, MappedConversionsBothWays) {
    struct sockaddr_storage v4 = mk("10.1.2.3", 36000);
    struct sockaddr_storage out;
    ASSERT_EQ(sockAddr4To6_(sa(v4), reinterpret_cast<struct sockaddr*>(&out)), 0);
    char buf[80];
    EXPECT_STREQ(sockaddr_ntop(sa(out), buf, sizeof buf, 1), "::ffff:10.1.2.3:36000");
    struct sockaddr* back = sockAddr6To4_(sa(out));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(sockaddr_ntop(back, buf, sizeof buf, 1), "10.1.2.3:36000");
    EXPECT_NE(sockAddr4To6Static_(sa(v4)), nullptr);

    struct sockaddr_storage plain6 = mk("2001:db8::5");
    EXPECT_EQ(sockAddr6To4_(sa(plain6)), nullptr);
    EXPECT_EQ(sockAddr6To4_(sa(v4)), nullptr);
    EXPECT_EQ(sockAddr4To6_(sa(plain6), reinterpret_cast<struct sockaddr*>(&out)), -1);
}

TEST_F(AddrTest, AddressToText) {
    struct Case {
        const char* text;
        int port;
        int size;
        int withPort;
        const char* want;  // null: the call fails
    } cases[] = {
        {"10.1.2.3", 36000, 64, 1, "10.1.2.3:36000"},
        {"10.1.2.3", 36000, 14, 1, "10.1.2.3"},        // no room for the port: address alone
        {"10.1.2.3", 36000, 15, 1, "10.1.2.3:36000"},  // exactly room
        {"10.1.2.3", 36000, 15, 0, "10.1.2.3"},
        {"10.1.2.3", 0, 64, 1, "10.1.2.3"},  // port 0 adds nothing
        {"10.1.2.3", 36000, 8, 1, nullptr},  // the address itself does not fit
        {"10.1.2.3", 36000, 9, 1, "10.1.2.3"},
        {"2001:db8::5", 80, 64, 1, "2001:db8::5:80"},
        {"::ffff:127.0.0.1", 0, 64, 1, "::ffff:127.0.0.1"},
    };
    for (const Case& c : cases) {
        struct sockaddr_storage ss = mk(c.text, c.port);
        char buf[64];
        memset(buf, 'x', sizeof buf);
        char* r = sockaddr_ntop(sa(ss), buf, c.size, c.withPort);
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr) << c.text << " size " << c.size;
        } else {
            ASSERT_NE(r, nullptr) << c.text << " size " << c.size;
            EXPECT_STREQ(r, c.want);
            EXPECT_LT(strlen(r), static_cast<size_t>(c.size));
        }
    }
    char buf[64];
    EXPECT_EQ(sockaddr_ntop(nullptr, buf, sizeof buf, 1), nullptr);
    struct sockaddr_storage v4 = mk("10.1.2.3");
    EXPECT_EQ(sockaddr_ntop(sa(v4), nullptr, 64, 1), nullptr);
    EXPECT_EQ(sockaddr_ntop(sa(v4), buf, 0, 1), nullptr);
    EXPECT_EQ(sockAddrToText_(AF_INET6, sa(v4), buf, sizeof buf), nullptr);
}

TEST_F(AddrTest, TextToAddressHonoursTheIPv6Switch) {
    struct Case {
        const char* text;
        int ipv6;
        int rc;
        const char* back;  // sockaddr_ntop with the port
    } cases[] = {
        {"10.1.2.3", 0, 0, "10.1.2.3"},
        {"10.1.2.3:515", 0, 0, "10.1.2.3:515"},
        {"10.1.2.3:99999", 0, -1, nullptr},
        {"10.1.2", 0, -1, nullptr},
        {"10.1.2.256", 0, -1, nullptr},
        {"host.example", 1, -1, nullptr},
        {"", 1, -1, nullptr},
        {"2001:db8::5", 0, -1, nullptr},  // switch off: IPv6 text is not parsed
        {"2001:db8::5", 1, 0, "2001:db8::5"},
        {"[2001:db8::5]:515", 1, 0, "2001:db8::5:515"},
        {"[2001:db8::5]", 1, 0, "2001:db8::5"},
        {"[2001:db8::5", 1, -1, nullptr},
        {"::1%1", 1, 0, "::1%1"},
    };
    for (const Case& c : cases) {
        setIPv6Enabled_(c.ipv6);
        struct sockaddr_storage ss;
        auto* a = reinterpret_cast<struct sockaddr*>(&ss);
        EXPECT_EQ(sockaddr_pton(a, c.text), c.rc) << c.text;
        if (c.back != nullptr && c.rc == 0) {
            char buf[80];
            EXPECT_STREQ(sockaddr_ntop(a, buf, sizeof buf, 1), c.back) << c.text;
        }
    }
    setIPv6Enabled_(0);
    EXPECT_EQ(isIPv6AddrText_("2001:db8::5"), 1);  // independent of the switch
    EXPECT_EQ(isIPv6AddrText_("10.1.2.3"), 0);
    EXPECT_EQ(isIPv4AddrText_("10.1.2.3"), 1);
    EXPECT_EQ(isIPv4AddrText_("::1"), 0);
    EXPECT_EQ(isIPv4AddrText_(nullptr), 0);
    struct sockaddr_storage ss;
    errno = 0;
    EXPECT_EQ(textToSockAddr_(AF_INET, "nonsense", reinterpret_cast<struct sockaddr*>(&ss)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(textToSockAddr_(AF_UNIX, "x", reinterpret_cast<struct sockaddr*>(&ss)), -1);
}

TEST_F(AddrTest, ResolverAsksForIPv4WhileTheSwitchIsOff) {
    struct addrinfo* res = nullptr;
    EXPECT_NE(my_getaddrinfo_("::1", 80, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res), 0);
    freeAddrinfo_(res);

    res = nullptr;
    ASSERT_EQ(my_getaddrinfo_("127.0.0.1", 515, AI_NUMERICHOST, AF_UNSPEC, SOCK_STREAM, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(getSockAddrPort_(res->ai_addr))), 515);
    freeAddrinfo_(res);

    setIPv6Enabled_(1);
    res = nullptr;
    ASSERT_EQ(my_getaddrinfo_("::1", 80, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &res), 0);
    EXPECT_EQ(res->ai_family, AF_INET6);
    freeAddrinfo_(res);

    // A null host with the passive flag is the wildcard.
    res = nullptr;
    ASSERT_EQ(my_getaddrinfo_(nullptr, 0, AI_PASSIVE, AF_INET, SOCK_STREAM, &res), 0);
    EXPECT_EQ(isAnyOrLoopbackAddr_(res->ai_addr, ADDR_KIND_ANY), 1);
    freeAddrinfo_(res);
}

int probeCalls4 = 0;
int probeCalls6 = 0;
int probeResult6 = -1;
int probe4Yes() {
    return ++probeCalls4, 1;
}
int probe6Scripted() {
    return ++probeCalls6, probeResult6;
}

TEST_F(AddrTest, ProbesKeepDecidedResultsAndRetryUndecidedOnes) {
    setAddrProbeHooks_(probe4Yes, probe6Scripted);
    EXPECT_EQ(isIPv4Usable_(), 1);
    EXPECT_EQ(isIPv4Usable_(), 1);
    EXPECT_EQ(probeCalls4, 1);

    EXPECT_EQ(isIPv6Usable_(), 0);  // switch off: not even probed
    EXPECT_EQ(probeCalls6, 0);
    setIPv6Enabled_(1);
    EXPECT_EQ(isIPv6Usable_(), -1);
    EXPECT_EQ(isIPv6Usable_(), -1);
    EXPECT_EQ(probeCalls6, 2);  // undecided: probed again
    probeResult6 = 1;
    EXPECT_EQ(isIPv6Usable_(), 1);
    probeResult6 = 0;
    EXPECT_EQ(isIPv6Usable_(), 1);
    EXPECT_EQ(probeCalls6, 3);
}

TEST_F(AddrTest, RealIPv4ProbeSaysUsable) {
    EXPECT_EQ(isIPv4Usable_(), 1);
}

}  // namespace
