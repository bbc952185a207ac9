// Condensed host names: expansion and the refusal of malformed expressions.
#include "base/roq/conf/condensed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string expand(const char* expr, int max, int* code) {
    int count = 0;
    char** names = expandCondensedNames(expr, &count, max, code);
    if (names == nullptr) {
        EXPECT_EQ(count, 0);
        return "!";
    }
    std::string out;
    for (int i = 0; i < count; i++) {
        out += (i ? " " : "") + std::string(names[i]);
        free(names[i]);
    }
    free(names);
    return out;
}

TEST(CondensedNames, ExpansionsAndRefusals) {
    struct Case {
        const char* expr;
        int max;
        const char* names;  // "!" refused
        int code;
    } cases[] = {
        {"plain", 100, "plain", 0},
        {"node[1-3,5]-eth0", 100, "node1-eth0 node2-eth0 node3-eth0 node5-eth0", 0},
        {"n[01-03]", 100, "n01 n02 n03", 0},
        {"n[007]", 100, "n007", 0},
        {"r[1-2]c[1:2]", 100, "r1c1 r1c2 r2c1 r2c2", 0},
        {"n[3-1]", 100, "!", 345},
        {"n[1234567890]", 100, "!", 346},
        {"n[]", 100, "!", 344},
        {"n[1-]", 100, "!", 344},
        {"n[1", 100, "!", 344},
        {"[1-2]", 100, "!", 344},
        {"n]1[", 100, "!", 344},
        {"n[1-5]", 3, "!", 375},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        int code = -1;
        EXPECT_EQ(expand(c.expr, c.max, &code), c.names);
        EXPECT_EQ(code, c.code);
    }
}

}  // namespace
