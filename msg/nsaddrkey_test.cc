// The name cache's address keys: one text per address, the IPv4-mapped form
// of an address sharing the IPv4 key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "msg/nsstate.h"

namespace {

sockaddr_storage parse(const char* text) {
    sockaddr_storage ss = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1)
        in->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1)
        in6->sin6_family = AF_INET6;
    return ss;
}

TEST(NsAddrKey, OneTextPerAddress) {
    const struct {
        const char* address;
        const char* sameKeyAs;  // null: its own words
    } cases[] = {{"1.2.3.4", nullptr},          {"255.255.255.255", nullptr}, {"0.0.0.0", nullptr},
                 {"::ffff:1.2.3.4", "1.2.3.4"}, {"2001:db8::1", nullptr},     {"::", nullptr}};
    for (const auto& c : cases) {
        sockaddr_storage ss = parse(c.sameKeyAs ? c.sameKeyAs : c.address);
        char expect[96];
        if (ss.ss_family == AF_INET) {
            snprintf(expect, sizeof expect, "_ADDR_=%u",
                     reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr);
        } else {
            uint32_t w[4];
            memcpy(w, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, sizeof w);
            snprintf(expect, sizeof expect, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
        }
        sockaddr_storage addr = parse(c.address);
        EXPECT_EQ(nsAddrKey(reinterpret_cast<sockaddr*>(&addr)), expect) << c.address;
    }
    sockaddr_storage other = {};
    other.ss_family = AF_UNIX;
    EXPECT_EQ(nsAddrKey(reinterpret_cast<sockaddr*>(&other)), "");
    EXPECT_EQ(nsAddrKey(nullptr), "");
}

}  // namespace
