// Host-list expansion: plain names copied in order, the bracket notation
// refused with its entry's index until the condensed-name parser lands.
#include "util/addrpattern.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/errors.h"

namespace {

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
