// The configured size unit.
#include "util/sizeunit.h"

#include <gtest/gtest.h>

#include "util/errors.h"

namespace {

TEST(SizeUnit, AcceptedAndRefusedValues) {
    // Each value is tried in a fresh process: only the first call counts.
    struct {
        const char* value;
        int rc;
        int unit;
    } cases[] = {
        {"gb", 0, 3},    {"G", 0, 3},    {"Gb", 0, 3}, {"k", 0, 1},  {"ZB", 0, 7},   {"", 0, 0},
        {nullptr, 0, 0}, {"GiB", -1, 0}, {"X", -1, 0}, {"B", -1, 0}, {"GBB", -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                nqerrno = 0;
                int rc = sizeUnit(c.value);
                bool ok =
                    rc == c.rc && getSizeUnit_() == c.unit && (rc == 0 || nqerrno == NQE_BAD_ENV);
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "null");
    }
}

TEST(SizeUnit, OnlyTheFirstCallCounts) {
    EXPECT_EQ(-1, getSizeUnit_());
    EXPECT_EQ(0, sizeUnit("M"));
    EXPECT_EQ(0, sizeUnit("G"));
    EXPECT_EQ(0, sizeUnit("bad"));
    EXPECT_EQ(2, getSizeUnit_());
}

}  // namespace
