// Host-name comparison and forward lookups through a scripted resolver.
#include "msg/namecache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>

#include "util/masterlist.h"

namespace {

// Knows "HostA" (official name HostA.Example.COM, one IPv4 and one IPv6
// address); nothing else.
int scripted(const char* name, int family, nsAnswer* out) {
    if (strcasecmp(name, "hosta") != 0)
        return EAI_NONAME;
    out->canonName = "HostA.Example.COM";
    struct sockaddr_storage v4 = {};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&v4);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.7", &sin->sin_addr);
    struct sockaddr_storage v6 = {};
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&v6);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &sin6->sin6_addr);
    if (family != AF_INET6)
        out->addrs.push_back(v4);
    if (family != AF_INET)
        out->addrs.push_back(v6);
    return 0;
}

TEST(HostNameMatch, CaseAndDomainSuffixAreIgnored) {
    struct {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"hosta", "HOSTA", 1},       {"hosta", "hosta.x.com", 1}, {"HOSTA.x.com", "hosta", 1},
        {"hosta", "host", 0},        {"hosta", "hostab", 0},      {"hosta.x", "hosta.y", 0},
        {"hosta.x", "hosta.x.y", 1}, {nullptr, "hosta", 0},       {"hosta", nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hostNameMatch_(c.a, c.b), c.want)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
}

TEST(AddrinfoByName, ListIsTheCallersWithTheOfficialNameLowerCased) {
    ns_setResolver_(scripted);
    struct addrinfo* list = ns_getAddrinfoByName_("HOSTA");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ai_canonname, "hosta.example.com");
    EXPECT_EQ(list->ai_family, AF_INET);
    EXPECT_EQ(list->ai_next, nullptr) << "IPv4 only while IPv6 support is off";
    char text[64];
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr, text,
              sizeof text);
    EXPECT_STREQ(text, "127.0.0.7");
    ns_freeAddrinfo_(list);

    setIPv6Support_("yes");
    list = ns_getAddrinfoByName_("hosta");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->ai_next, nullptr);
    EXPECT_EQ(list->ai_next->ai_family, AF_INET6);
    EXPECT_EQ(list->ai_next->ai_canonname, nullptr) << "the first record carries the name";
    ns_freeAddrinfo_(list);

    EXPECT_EQ(ns_getAddrinfoByName_("hostb"), nullptr);
    EXPECT_EQ(ns_getAddrinfoByName_(""), nullptr);
    EXPECT_EQ(ns_getAddrinfoByName_(nullptr), nullptr);
    ns_freeAddrinfo_(nullptr);
}

TEST(MyHostName, VirtualHostnameWinsElseTheResolverAnswers) {
    ns_setResolver_([](const char*, int, nsAnswer* out) {
        out->canonName = "me.example.com";
        return 0;
    });
    setenv("VIRTUAL_HOSTNAME", "virt1", 1);
    EXPECT_STREQ(nq_getmyhostname2(), "virt1");
    unsetenv("VIRTUAL_HOSTNAME");
    EXPECT_STREQ(nq_getmyhostname2(), "me.example.com");
}

}  // namespace
