// Validation of address pattern lists.
#include "util/addrpattern.h"

#include <gtest/gtest.h>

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

}  // namespace
