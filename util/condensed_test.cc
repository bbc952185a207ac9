// Condensed host names: expansion with the digits the user wrote, groups
// multiplying out, the precise refusal of malformed expressions, the
// maximum, and the list kept across calls.
#include "util/condensed.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "util/errors.h"

namespace {

std::string joinCondensed(char** names, int count) {
    std::string out;
    for (int i = 0; i < count; i++) {
        out += (i ? " " : "") + std::string(names[i]);
        free(names[i]);
    }
    free(names);
    return out;
}

std::string expand(const char* expr, int max, int* code) {
    int count = 0;
    char** names = expandCondensedNames(expr, &count, max, code);
    if (names == nullptr) {
        EXPECT_EQ(count, 0);
        return "!";
    }
    return joinCondensed(names, count);
}

TEST(CondensedNames, ExpansionsAndRefusals) {
    struct Case {
        const char* expr;
        int max;
        const char* names;  // "!" refused
        int code;
        int err;  // library error of a refusal
    } cases[] = {
        {"plain", 100, "plain", 0, 0},
        {"node[1-3,5]-eth0", 100, "node1-eth0 node2-eth0 node3-eth0 node5-eth0", 0, 0},
        {"n[01-10]", 100, "n01 n02 n03 n04 n05 n06 n07 n08 n09 n10", 0, 0},
        {"n[05-010]", 100, "n05 n06 n07 n08 n09 n010", 0, 0},
        {"n[001-003]", 100, "n001 n002 n003", 0, 0},
        {"n[007]", 100, "n007", 0, 0},
        {"n[0-2]", 100, "n0 n1 n2", 0, 0},
        {"n[000]", 100, "n000", 0, 0},
        {"n[00-02]", 100, "n00 n01 n02", 0, 0},
        {"host[1:3]", 100, "host1 host2 host3", 0, 0},
        {"a[1-2]b[1-2]", 100, "a1b1 a1b2 a2b1 a2b2", 0, 0},
        {"r[1-2][7,9]x", 100, "r17x r19x r27x r29x", 0, 0},
        {"a[1-2]b[1-2]c[5]", 100, "a1b1c5 a1b2c5 a2b1c5 a2b2c5", 0, 0},
        {"a[1-2]b[1-2]", 4, "a1b1 a1b2 a2b1 a2b2", 0, 0},
        {"n[]", 100, "!", 341, NQE_COND_INT_AFTER_BRACKET},
        {"n[,1]", 100, "!", 341, NQE_COND_INT_AFTER_BRACKET},
        {"n[1-x]", 100, "!", 342, NQE_COND_END_AFTER_DASH},
        {"n[1:]x", 100, "!", 342, NQE_COND_END_AFTER_DASH},
        {"n[1,,2]", 100, "!", 343, NQE_COND_INT_AROUND_COMMA},
        {"n]1", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"n[1", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"n[", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"n[1,", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"n[1-", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"[1-2]", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"n[1]]", 100, "!", 344, NQE_COND_BAD_SPEC},
        {"n[5-3]", 100, "!", 345, NQE_COND_START_GT_END},
        {"n[1234567890]", 100, "!", 346, NQE_COND_TOO_MANY_DIGITS},
        {"n[1-0123456789]", 100, "!", 346, NQE_COND_TOO_MANY_DIGITS},
        {"n[10-9]", 100, "!", 347, NQE_COND_END_FEWER_DIGITS},
        {"n[1-010]", 100, "!", 348, NQE_COND_END_MORE_ZEROES},
        {"n[1x]", 100, "!", 349, NQE_COND_NOT_INT_OR_RANGE},
        {"n[1[2]", 100, "!", 349, NQE_COND_NOT_INT_OR_RANGE},
        {"n[1-4]", 3, "!", 375, NQE_TOO_MANY_ASKED_HOSTS},
        {"a[1-2]b[1-2]", 3, "!", 375, NQE_TOO_MANY_ASKED_HOSTS},
        {"a[1-2]b[3-1]", 100, "!", 345, NQE_COND_START_GT_END},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expr);
        int code = -1;
        nqerrno = 0;
        EXPECT_EQ(expand(c.expr, c.max, &code), c.names);
        EXPECT_EQ(code, c.code);
        if (c.err != 0) {
            EXPECT_EQ(nqerrno.load(), c.err);
        }
    }
}

TEST(CondensedNames, MultipliedGroupsAreRefusedBeforeAnythingIsExpanded) {
    // 10^9 * 10^9 names would wrap a 32-bit total; the product is refused
    // at once instead of allocating.
    int code = 0;
    EXPECT_EQ(expand("a[0-999999999]b[0-999999999]", INT_MAX, &code), "!");
    EXPECT_EQ(code, 375);
    EXPECT_EQ(expand("a[0-999999999]b[0-999999999]c[0-999999999]", INT_MAX, &code), "!");
    EXPECT_EQ(code, 375);
    EXPECT_EQ(countCondensedNames("n[0-999999999,0-999999999,0-999999999]", &code), 3000000000LL);
}

TEST(CondensedNames, CountsOfSingleExpressions) {
    int code = 0;
    EXPECT_EQ(countCondensedNames("plain", &code), 1);
    EXPECT_EQ(countCondensedNames("n[1-3,5]x", &code), 4);
    EXPECT_EQ(countCondensedNames("n[1-3", &code), -1);
    EXPECT_EQ(code, 344);
    EXPECT_EQ(countCondensedNames(nullptr, &code), -1);
    const char classes[] = ",-[]7x\0:";
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(condensedCharClass(classes[i]), i);
}

TEST(CondensedNames, ACountHandedBackAppendsToTheSameList) {
    int count = 0, code = 0;
    char** names = expandCondensedNames("a[1-2]", &count, 100, &code);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(count, 2);
    names = expandCondensedNames("b[1]", &count, 100, &code);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(joinCondensed(names, count), "a1 a2 b1");
    // The maximum covers the names already in the list; a refusal frees
    // the whole list.
    count = 0;
    names = expandCondensedNames("a[1-2]", &count, 3, &code);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(expandCondensedNames("b[1-2]", &count, 3, &code), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(code, 375);
}

// Input that would exhaust memory or the stack, or abort, is refused
// before a name is made, whatever maximum the caller passes.
TEST(CondensedNames, HostileExpressionsAreRefused) {
    std::string deep = "h", deepest = "h";
    for (int i = 0; i < 64; i++)
        deep += "[1]";
    for (int i = 0; i < 20000; i++)
        deepest += "[1]";
    // keep: keep mode refuses it too (keep mode leaves the last group
    // unexpanded, so a wide last group makes one name there).
    struct {
        std::string expr;
        int code;
        bool keep;
    } cases[] = {
        {"n[[[", 344, true},
        {"n[1]]]", 344, true},
        {"n[1-999999999]", 375, false},
        {"n[1-65537]", 375, false},
        {"a[1-400]b[1-1000]", 375, false},
        {"a[1-70000]b[1-2]", 375, true},
        {"n[1-99999999][1,9x9]", 375, true},  // a wide head before a bad group
        {"r[1-99999999][1[01-[", 375, true},  // ... or before an unclosed one
        {deep + "[1]", 344, true},
        {deepest, 344, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr.substr(0, 40));
        int code = 0;
        EXPECT_EQ(expand(c.expr.c_str(), INT_MAX, &code), "!");
        EXPECT_EQ(code, c.code);
        if (!c.keep)
            continue;
        int count = 0;
        code = 0;
        EXPECT_EQ(expandCondensedKeep(c.expr.c_str(), &count, INT_MAX, &code), nullptr);
        EXPECT_NE(code, 0);
    }
    // At the limits themselves all is well.
    int code = 0, count = 0;
    char** names = expandCondensedNames("n[1-65536]", &count, INT_MAX, &code);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(count, 65536);
    EXPECT_STREQ(names[65535], "n65536");
    EXPECT_EQ(names[65536], nullptr);
    joinCondensed(names, count);
    EXPECT_EQ(expand(deep.c_str(), INT_MAX, &code), "h" + std::string(64, '1'));
}

// Keep mode counts what it makes against the maximum too.
TEST(CondensedNames, KeepModeHonoursItsMaximum) {
    int count = 0, code = 0;
    EXPECT_EQ(expandCondensedKeep("r[1-5]n[1-2]", &count, 4, &code), nullptr);
    EXPECT_EQ(code, 375);
    count = 0;
    code = 0;
    EXPECT_EQ(expandCondensedKeep("n[1-2]", &count, 0, &code), nullptr);
    EXPECT_EQ(code, 375);
    count = 0;
    char** names = expandCondensedKeep("r[1-4]n[1-2]", &count, 4, &code);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(joinCondensed(names, count), "r1n[1-2] r2n[1-2] r3n[1-2] r4n[1-2]");
}

TEST(CondensedNames, KeepModeLeavesTheLastGroup) {
    int count = 0, code = 0;
    char** names = expandCondensedKeep("r[1-2]n[01-04]", &count, 100, &code);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(joinCondensed(names, count), "r1n[01-04] r2n[01-04]");
    count = 0;
    EXPECT_EQ(expandCondensedKeep("r[1-2]n[4-1]", &count, 100, &code), nullptr);
    EXPECT_EQ(code, 345);
}

TEST(CondensedNames, BracketGroupsIntoOwnAndCallerLists) {
    int count = 0;
    char** names = expandBracketGroup("n[08-10]x", &count, 1);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(joinCondensed(names, count), "08 09 10");
    count = 0;
    names = expandBracketGroup("plain]", &count, 0);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(joinCondensed(names, count), "plain]");
    count = 0;
    EXPECT_EQ(expandBracketGroup("n[1-x]", &count, 0), nullptr);
    EXPECT_EQ(nqerrno.load(), NQE_COND_NOT_INT_OR_RANGE);

    char** list = nullptr;
    int n = 0, code = 0;
    ASSERT_EQ(expandCondensedInto("a[1-2]", &n, 10, &code, &list), 0);
    ASSERT_EQ(expandCondensedInto("b[3]", &n, 10, &code, &list), 0);
    EXPECT_EQ(expandCondensedInto("c[1-9]", &n, 10, &code, &list), -1);
    EXPECT_EQ(code, 375);
    EXPECT_EQ(expandCondensedInto("c[1]d[2]", &n, 10, &code, &list), -1);
    EXPECT_EQ(code, 344);
    expandBracketGroupInto("z[7]", &n, &list);
    EXPECT_EQ(joinCondensed(list, n), "a1 a2 b3 z7");

    char* text = appendText(nullptr, "node");
    text = appendText(text, "01");
    EXPECT_STREQ(text, "node01");
    free(text);
}

}  // namespace
