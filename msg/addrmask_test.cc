// Preferred subnets: checking and parsing the mask text, subnet tests and
// the ordering of address lists by subnet and by family.

#include "msg/addrmask.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"

namespace {

// A resolver list of numeric addresses, in the given order.
struct addrinfo* makeList(const std::vector<const char*>& texts) {
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const char* t : texts) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* one = nullptr;
        EXPECT_EQ(getaddrinfo(t, nullptr, &hints, &one), 0) << t;
        *tail = one;
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    return head;
}

std::vector<std::string> texts(const struct addrinfo* list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->ai_next) {
        char buf[80];
        out.emplace_back(sockaddr_ntop(list->ai_addr, buf, sizeof buf, 0));
    }
    return out;
}

class AddrMaskTest : public ::testing::Test {
  protected:
    void TearDown() override { resetAddrState_(); }
};

TEST_F(AddrMaskTest, CheckAndParseTable) {
    std::string longWord = "10.0.0.0/" + std::string(60, '0') + "8";  // 70 characters
    struct Case {
        std::string text;
        int check;   // checkPreferredIpMask_
        int parsed;  // entries parsePreferredIpMask_ keeps
    } cases[] = {
        {"10.0.0.0/8 192.168.1.0/24", 0, 2},
        {"10.0.0.0/8\t 192.168.1.0/24 ", 0, 2},
        {"10.0.0.0/33", -1, 0},
        {"10.0.0.0/0", 0, 1},
        {"10.0.0.0/32", 0, 1},
        {"10.0.0.0/0008", 0, 1},
        {"10.0.0.0/99999999999999999999", -1, 0},
        {"10.0.0.0/-1", -1, 0},
        {"10.0.0.0/8a", -1, 0},
        {"10.0.0.0/", -1, 0},
        {"10.0.0.0", -1, 0},
        {"10.0/8", -1, 0},
        {"host.example.com.x/8", -1, 0},
        {"10.0.0.0/8 bad 192.168.0.0/16", -1, 2},
        {"2001:db8::/32", -1, 0},
        {"", -1, 0},
        {"   ", -1, 0},
        {longWord, -1, 0},
        {"10.0.0.0/8 " + longWord + " 192.168.0.0/16", -1, 1},  // a long word ends the list
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checkPreferredIpMask_(c.text.c_str()), c.check) << "'" << c.text << "'";
        preferredIpList* list = nullptr;
        ASSERT_EQ(parsePreferredIpMask_(c.text.c_str(), &list), 0) << c.text;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, c.parsed) << "'" << c.text << "'";
        EXPECT_EQ(static_cast<size_t>(list->count), list->entries.size());
        freePreferredIpMask_(list);
    }
    EXPECT_EQ(checkPreferredIpMask_(nullptr), 0);
    preferredIpList* list = reinterpret_cast<preferredIpList*>(1);
    EXPECT_EQ(parsePreferredIpMask_(nullptr, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(parsePreferredIpMask_("10.0.0.0/8", nullptr), -1);
}

TEST_F(AddrMaskTest, ParsedEntriesHoldAddressAndBits) {
    preferredIpList* list = nullptr;
    ASSERT_EQ(parsePreferredIpMask_("10.0.0.0/8 192.168.1.0/24", &list), 0);
    ASSERT_EQ(list->count, 2);
    char buf[32];
    EXPECT_STREQ(inet_ntop(AF_INET, &list->entries[0].addr.sin_addr, buf, sizeof buf), "10.0.0.0");
    EXPECT_EQ(list->entries[0].bits, 8);
    EXPECT_EQ(list->entries[0].addr.sin_family, AF_INET);
    EXPECT_STREQ(inet_ntop(AF_INET, &list->entries[1].addr.sin_addr, buf, sizeof buf),
                 "192.168.1.0");
    EXPECT_EQ(list->entries[1].bits, 24);
    freePreferredIpMask_(list);
    freePreferredIpMask_(nullptr);
}

TEST_F(AddrMaskTest, WordHelpers) {
    EXPECT_EQ(hasFourDottedParts_("1.2.3.4"), 0);
    EXPECT_EQ(hasFourDottedParts_("1.2.3"), -1);
    EXPECT_EQ(isAllDigits_("0123"), 1);
    EXPECT_EQ(isAllDigits_("12a"), 0);
    EXPECT_EQ(isAllDigits_(""), 0);
    EXPECT_EQ(isAllDigits_(nullptr), 0);
    char word[] = "10.1.0.0/16";
    int bits = -1;
    ASSERT_EQ(parseMaskBits_(word, &bits), 0);
    EXPECT_STREQ(word, "10.1.0.0");
    EXPECT_EQ(bits, 16);
    char bad[] = "10.1.0.0/x";
    EXPECT_EQ(parseMaskBits_(bad, &bits), -1);
    char notIp[] = "10.1.0/16";
    preferredIpEntry e;
    EXPECT_EQ(parseMaskWord_(notIp, &e), -1);
}

TEST_F(AddrMaskTest, SubnetTests) {
    struct Case {
        const char* a;
        const char* p;
        int bits;
        int want;
    } cases[] = {
        {"10.2.3.4", "10.0.0.0", 8, 1},
        {"11.2.3.4", "10.0.0.0", 8, 0},
        {"192.168.1.77", "192.168.1.0", 24, 1},
        {"192.168.2.77", "192.168.1.0", 24, 0},
        {"10.2.3.4", "10.2.3.4", 32, 1},
        {"10.2.3.5", "10.2.3.4", 32, 0},
        {"10.2.3.5", "10.2.3.4", 40, 0},
        {"10.2.3.4", "10.2.3.4", 40, 1},
        {"10.2.3.4", "172.16.0.0", 0, 0},  // a /0 pattern compares every bit
        {"10.2.3.4", "10.2.3.4", 0, 1},
        {"10.200.0.1", "10.128.0.0", 9, 1},
        {"10.100.0.1", "10.128.0.0", 9, 0},
        {"2001:db8:1::5", "2001:db8::", 32, 1},
        {"2001:db9::5", "2001:db8::", 32, 0},
        {"2001:db8::5", "2001:db0::", 28, 1},  // the partly covered byte keeps its high bits
        {"2001:dc8::5", "2001:db0::", 28, 0},
        {"fe80::1", "2001:db8::", 0, 1},
        {"10.2.3.4", "::ffff:10.2.3.4", 32, 0},  // families differ
    };
    for (const Case& c : cases) {
        struct addrinfo* a = makeList({c.a});
        struct addrinfo* p = makeList({c.p});
        EXPECT_EQ(addrinfoPrefixMatch_(a, p, c.bits), c.want)
            << c.a << " in " << c.p << "/" << c.bits;
        freeAddrinfo_(a);
        freeAddrinfo_(p);
    }
}

TEST_F(AddrMaskTest, OrderingByMaskText) {
    struct Case {
        std::vector<const char*> list;
        const char* mask;
        int rc;
        std::vector<std::string> want;
    } cases[] = {
        {{"192.168.1.5", "10.2.3.4"}, "10.0.0.0/8", 1, {"10.2.3.4", "192.168.1.5"}},
        {{"192.168.1.5", "10.2.3.4", "10.9.9.9"},
         "10.0.0.0/8",
         1,
         {"10.2.3.4", "192.168.1.5", "10.9.9.9"}},
        {{"192.168.1.5", "10.2.3.4"}, "172.16.0.0/12", 0, {"192.168.1.5", "10.2.3.4"}},
        {{"192.168.1.5", "10.2.3.4"}, "junk 10.0.0.0/x 10.0.0.0/8", 1, {"10.2.3.4", "192.168.1.5"}},
        // A prefix above 32 ends the scan of that address, before later words.
        {{"192.168.1.5", "10.2.3.4"}, "10.0.0.0/33 10.0.0.0/8", 0, {"192.168.1.5", "10.2.3.4"}},
        // A prefix of 0 compares the whole address.
        {{"192.168.1.5", "10.2.3.4"}, "172.16.0.0/0", 0, {"192.168.1.5", "10.2.3.4"}},
        {{"192.168.1.5", "10.2.3.4"}, "10.2.3.4/0", 1, {"10.2.3.4", "192.168.1.5"}},
        {{"192.168.1.5", "2001:db8::7"}, "2001:db8::/32", 1, {"2001:db8::7", "192.168.1.5"}},
    };
    for (const Case& c : cases) {
        struct addrinfo* list = makeList(c.list);
        EXPECT_EQ(orderAddrsByMask_(&list, c.mask), c.rc) << c.mask;
        EXPECT_EQ(texts(list), c.want) << c.mask;
        freeAddrinfo_(list);
    }
}

TEST_F(AddrMaskTest, OrderingByParsedList) {
    preferredIpList* patterns = nullptr;
    ASSERT_EQ(parsePreferredIpMask_("172.16.0.0/12 10.0.0.0/8", &patterns), 0);
    struct addrinfo* list = makeList({"192.168.1.5", "10.2.3.4", "172.16.4.4"});
    EXPECT_EQ(orderAddrsByMaskList_(&list, patterns), 1);
    // Addresses are tried in list order, so the first listed address that
    // lies in any subnet wins.
    EXPECT_EQ(texts(list), (std::vector<std::string>{"10.2.3.4", "192.168.1.5", "172.16.4.4"}));
    freeAddrinfo_(list);

    struct addrinfo* one = makeList({"192.168.1.5"});
    EXPECT_EQ(orderAddrsByMaskList_(&one, patterns), 2);
    freeAddrinfo_(one);
    struct addrinfo* two = makeList({"192.168.1.5", "192.168.1.6"});
    EXPECT_EQ(orderAddrsByMaskList_(&two, patterns), 0);
    EXPECT_EQ(orderAddrsByMaskList_(&two, nullptr), 3);
    freeAddrinfo_(two);
    freePreferredIpMask_(patterns);
}

int yes() {
    return 1;
}
int no() {
    return 0;
}

TEST_F(AddrMaskTest, OrderingByFamily) {
    struct Case {
        addrProbeFn v4;
        addrProbeFn v6;
        int preferIPv6;
        std::vector<std::string> want;
    } cases[] = {
        {yes, yes, 0, {"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"}},
        {yes, yes, 1, {"2001:db8::1", "2001:db8::2", "10.0.0.1", "10.0.0.2"}},
        {yes, no, 1, {"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"}},
        {no, yes, 0, {"2001:db8::1", "2001:db8::2", "10.0.0.1", "10.0.0.2"}},
        {no, no, 1, {"2001:db8::1", "2001:db8::2", "10.0.0.1", "10.0.0.2"}},
        {no, no, 0, {"10.0.0.1", "10.0.0.2", "2001:db8::1", "2001:db8::2"}},
    };
    for (const Case& c : cases) {
        resetAddrState_();
        setIPv6Enabled_(1);
        setAddrProbeHooks_(c.v4, c.v6);
        struct addrinfo* list = makeList({"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2"});
        orderAddrsByFamily_(&list, c.preferIPv6);
        EXPECT_EQ(texts(list), c.want) << "case " << (&c - cases);
        freeAddrinfo_(list);
    }
}

TEST_F(AddrMaskTest, FamilyOrderingPutsOthersLastAndMovesTheCanonicalName) {
    setAddrProbeHooks_(yes, yes);
    setIPv6Enabled_(1);
    struct addrinfo* list = makeList({"2001:db8::1", "10.0.0.1"});
    // An element of another family, last in its group.
    struct sockaddr_storage unixAddr;
    memset(&unixAddr, 0, sizeof unixAddr);
    unixAddr.ss_family = AF_UNIX;
    struct addrinfo other;
    memset(&other, 0, sizeof other);
    other.ai_family = AF_UNIX;
    other.ai_addr = reinterpret_cast<struct sockaddr*>(&unixAddr);
    other.ai_next = list;
    list->ai_canonname = strdup("host.example");
    struct addrinfo* head = &other;
    orderAddrsByFamily_(&head, 0);
    ASSERT_EQ(head->ai_family, AF_INET);
    ASSERT_EQ(head->ai_next->ai_family, AF_INET6);
    ASSERT_EQ(head->ai_next->ai_next, &other);
    ASSERT_NE(head->ai_canonname, nullptr);
    EXPECT_STREQ(head->ai_canonname, "host.example");
    EXPECT_EQ(head->ai_next->ai_canonname, nullptr);
    other.ai_next = nullptr;
    head->ai_next->ai_next = nullptr;
    freeAddrinfo_(head);
}

TEST_F(AddrMaskTest, ResolveThenOrder) {
    setAddrProbeHooks_(yes, no);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(getAddrinfoOrdered_("127.0.0.1", "515", &hints, &res, "127.0.0.0/8", 0), 0);
    EXPECT_EQ(texts(res), (std::vector<std::string>{"127.0.0.1"}));
    freeAddrinfo_(res);
    res = nullptr;
    EXPECT_NE(getAddrinfoOrdered_("not an address", nullptr, &hints, &res, nullptr, 0), 0);
}

}  // namespace
