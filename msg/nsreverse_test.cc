// Reverse lookups: a name is handed out only when its forward answer holds
// the address again.
#include "msg/nsreverse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "msg/namecache.h"
#include "tests/support/testutil.h"

namespace {

sockaddr_storage v4(const char* text) {
    sockaddr_storage ss = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
    return ss;
}

int forward(const char* name, int, nsAnswer* out) {
    if (strcmp(name, "good") == 0 || strcmp(name, "alias") == 0) {
        out->canonName = "good";
        out->addrs.push_back(v4("10.9.0.1"));
        return 0;
    }
    if (strcmp(name, "victim") == 0) {
        out->canonName = "victim";
        out->addrs.push_back(v4("10.9.0.7"));
        return 0;
    }
    return EAI_NONAME;
}

// 10.9.0.1 says "alias"; 10.9.0.2 claims to be "victim".
int reverse(const sockaddr* addr, char* buf, size_t size) {
    char text[64];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    if (strcmp(text, "10.9.0.1") == 0)
        snprintf(buf, size, "alias");
    else if (strcmp(text, "10.9.0.2") == 0)
        snprintf(buf, size, "victim");
    else
        return EAI_NONAME;
    return 0;
}

struct Seams {
    Seams() {
        ns_setResolver_(forward);
        ns_setReverseResolver_(reverse);
    }
    ~Seams() {
        ns_setReverseResolver_(nullptr);
        ns_setResolver_(nullptr);
    }
};

TEST(ReverseLookup, NameOnlyWhenTheForwardAnswerHoldsTheAddress) {
    Seams seams;
    char buf[64];
    sockaddr_storage good = v4("10.9.0.1"), liar = v4("10.9.0.2"), none = v4("10.9.0.3");
    auto sa = [](const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); };
    ASSERT_NE(ns_getHostNameBySockaddr_(sa(good), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "good");  // the canonical name of the forward answer
    EXPECT_EQ(ns_getHostNameBySockaddr_(sa(liar), buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameBySockaddr_(sa(none), buf, sizeof buf), nullptr);
    EXPECT_EQ(ns_getHostNameBySockaddr_(sa(good), buf, 0), nullptr);
    EXPECT_EQ(ns_getHostNameBySockaddr_(nullptr, buf, sizeof buf), nullptr);
    ASSERT_NE(ns_getHostNameBySockaddr_(sa(good), buf, 3), nullptr);
    EXPECT_STREQ(buf, "go");

    addrinfo* list = ns_getAddrinfoBySockaddr_(sa(good));
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->ai_canonname, "good");
    ns_freeAddrinfo_(list);
    EXPECT_EQ(ns_getAddrinfoBySockaddr_(sa(liar)), nullptr);

    // Loopback is the local host, without asking anyone.
    testutil::EnvVar me("VIRTUAL_HOSTNAME", "me1");
    sockaddr_storage lo = v4("127.0.0.1");
    ASSERT_NE(ns_getHostNameBySockaddr_(sa(lo), buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "me1");
}

}  // namespace
