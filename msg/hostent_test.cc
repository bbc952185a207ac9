// Host-entry helpers: subnet ordering, deep copies and the text helpers.

#include "msg/hostent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A host entry over IPv4 addresses given as text; owns its storage.
struct Entry {
    explicit Entry(const std::vector<const char*>& texts) {
        for (const char* t : texts) {
            struct in_addr a;
            EXPECT_EQ(inet_pton(AF_INET, t, &a), 1);
            store.push_back(a);
        }
        for (auto& a : store)
            ptrs.push_back(reinterpret_cast<char*>(&a));
        ptrs.push_back(nullptr);
        aliases = {const_cast<char*>("alias1"), const_cast<char*>("a2"), nullptr};
        h.h_name = const_cast<char*>("host.example");
        h.h_aliases = aliases.data();
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        h.h_addr_list = ptrs.data();
    }
    std::string first() const {
        char buf[32];
        return inet_ntop(AF_INET, h.h_addr_list[0], buf, sizeof buf);
    }
    std::vector<struct in_addr> store;
    std::vector<char*> ptrs;
    std::vector<char*> aliases;
    struct hostent h;
};

TEST(HostentTest, OrderingByMask) {
    struct Case {
        std::vector<const char*> addrs;
        const char* mask;
        int rc;
        const char* first;
    } cases[] = {
        {{"192.168.1.5", "10.2.3.4", "10.9.9.9"}, "10.0.0.0/8", 1, "10.2.3.4"},
        {{"192.168.1.5", "10.2.3.4"}, "172.16.0.0/12", 0, "192.168.1.5"},
        {{"192.168.1.5"}, "172.16.0.0/12", 2, "192.168.1.5"},
        {{"192.168.1.5"}, nullptr, 3, "192.168.1.5"},
    };
    for (const Case& c : cases) {
        Entry e(c.addrs);
        EXPECT_EQ(orderHostentByMask_(&e.h, c.mask), c.rc) << (c.mask ? c.mask : "(null)");
        EXPECT_EQ(e.first(), c.first);
    }
}

TEST(HostentTest, DeepCopyIntoOneBuffer) {
    Entry e({"10.0.0.1", "10.0.0.2"});
    struct hostent out;
    std::vector<char> buf(512);
    ASSERT_EQ(copyHostent_(&out, buf.data() + 1, 511, &e.h), 0);  // unaligned start
    EXPECT_STREQ(out.h_name, "host.example");
    EXPECT_STREQ(out.h_aliases[0], "alias1");
    EXPECT_STREQ(out.h_aliases[1], "a2");
    EXPECT_EQ(out.h_aliases[2], nullptr);
    ASSERT_NE(out.h_addr_list[1], nullptr);
    EXPECT_EQ(out.h_addr_list[2], nullptr);
    EXPECT_EQ(memcmp(out.h_addr_list[1], &e.store[1], 4), 0);
    EXPECT_GE(out.h_name, buf.data());
    EXPECT_LT(out.h_name, buf.data() + buf.size());

    // Every size short of the need fails without writing past it.
    int need = 0;
    for (int size = 1; size < 200 && need == 0; ++size) {
        std::vector<char> small(static_cast<size_t>(size) + 8, '#');
        int rc = copyHostent_(&out, small.data(), size, &e.h);
        for (size_t i = static_cast<size_t>(size); i < small.size(); ++i)
            ASSERT_EQ(small[i], '#') << "size " << size;
        if (rc == 0)
            need = size;
    }
    EXPECT_GT(need, 0);
}

TEST(HostentTest, ResolverCopy) {
    struct hostent out;
    struct hostent* result = nullptr;
    int err = 0;
    std::vector<char> buf(1024);
    ASSERT_EQ(getHostByNameCopy_("127.0.0.1", &out, buf.data(), 1024, &result, &err), 0);
    EXPECT_EQ(result, &out);
    EXPECT_EQ(out.h_addrtype, AF_INET);
    EXPECT_EQ(memcmp(out.h_addr_list[0], "\x7f\0\0\x01", 4), 0);
    EXPECT_EQ(getHostByNameCopy_("127.0.0.1", &out, buf.data(), 8, &result, &err), -1);
    EXPECT_EQ(err, NO_RECOVERY);
    EXPECT_EQ(getHostByNameCopy_(nullptr, &out, buf.data(), 1024, &result, &err), -1);
    EXPECT_EQ(err, NO_RECOVERY);
}

TEST(HostentTest, TextHelpers) {
    struct Case {
        const char* text;
        int size;
        const char* word;
        const char* rest;  // null: none
    } cases[] = {
        {"alpha beta gamma", 16, "alpha", "beta gamma"},
        {"alpha beta", 6, "alpha", "beta"},
        {"alpha beta", 5, "", "beta"},  // does not fit: empty word
        {"alphabet", 5, "alph", nullptr},
        {"solo", 16, "solo", nullptr},
    };
    for (const Case& c : cases) {
        char buf[32];
        const char* rest = splitFirstWord_(c.text, buf, c.size);
        EXPECT_STREQ(buf, c.word) << c.text << " " << c.size;
        if (c.rest == nullptr)
            EXPECT_EQ(rest, nullptr) << c.text;
        else
            EXPECT_STREQ(rest, c.rest) << c.text;
    }
    char dst[8];
    int room = 8;
    char* next = copyStringAdvance_(dst, "abc", &room);
    EXPECT_EQ(next, dst + 4);
    EXPECT_EQ(room, 4);
    EXPECT_EQ(copyStringAdvance_(next, "wxyz", &room), nullptr);  // needs 5
    EXPECT_EQ(room, 4);
    EXPECT_NE(copyStringAdvance_(next, "xyz", &room), nullptr);
    EXPECT_EQ(room, 0);
}

}  // namespace
