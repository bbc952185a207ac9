// Validation of address pattern lists.
#include "util/addrpattern.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/errors.h"

namespace {

TEST(ValidateAddrRange, AcceptsValidListsAndRefusesBadOnes) {
    struct {
        const char* list;
        int want;
    } cases[] = {
        {nullptr, 1},
        {"", 1},
        {"10.0.0.1-254 fe80::1:*", 1},
        {"10.*.*.* 192.168", 1},
        {"::ffff:10.1.2.3", 1},
        {"1:2:3:4:5:6:7:8", 1},
        {"::1", 1},
        {"a-ff", 1},
        {"10.0.0.256", 0},
        {"1.2.3.4.5", 0},
        {"1::2::3", 0},
        {"1:2::3:4:5:6:7:8", 0},
        {"10.0.0.9-1", 0},
        {"10.0.0.x", 0},
        {"10..1", 0},
        {"*-*", 0},
        {"fffff", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateAddrRange(c.list), c.want) << (c.list ? c.list : "(null)");
}

TEST(IsValidAddrField, BoundsByKind) {
    EXPECT_EQ(isValidAddrField_("255", 1), 1);
    EXPECT_EQ(isValidAddrField_("256", 1), 0);
    EXPECT_EQ(isValidAddrField_("ff", 1), 0);
    EXPECT_EQ(isValidAddrField_("ffff", 2), 1);
    EXPECT_EQ(isValidAddrField_("*-10", 1), 1);
    EXPECT_EQ(isValidAddrField_("3-*", 2), 1);
    EXPECT_EQ(isValidAddrField_("1", 3), 0);
}

TEST(ExpandHostlist, PlainNamesAndRefusals) {
    char a[] = "hostA", b[] = "hostB", range[] = "node[1-3]";
    char* plain[] = {a, nullptr, b};
    char** out = nullptr;
    ASSERT_EQ(3, expandHostlist(plain, 3, &out, nullptr, nullptr));
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("hostA", out[0]);
    EXPECT_EQ(nullptr, out[1]);
    EXPECT_STREQ("hostB", out[2]);
    for (int i = 0; i < 3; i++)
        free(out[i]);
    free(out);

    EXPECT_EQ(0, expandHostlist(plain, 0, &out, nullptr, nullptr));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, expandHostlist(nullptr, 2, &out, nullptr, nullptr));
    EXPECT_EQ(-1, expandHostlist(plain, -1, &out, nullptr, nullptr));
    EXPECT_EQ(NQE_BAD_ARGS, nqerrno);

    char* ranged[] = {a, range};
    int failed = -1, detail = 0;
    out = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(-1, expandHostlist(ranged, 2, &out, &failed, &detail));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1, failed);
    EXPECT_EQ(NQE_COND_BAD_SPEC, nqerrno);
}

}  // namespace
