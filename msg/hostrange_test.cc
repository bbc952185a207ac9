// Host-name ranges: the syntax check, one bound, membership, and the names
// a pattern stands for (including patterns whose items repeat or overlap,
// which must still come to an end).
#include "msg/hostrange.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Every name of a pattern by feeding each result back in, stopping at the
// first repeat (as the hosts-file reader does) or after a hard bound.
std::vector<std::string> expand(const char* pattern) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    char buf[256] = "";
    while (out.size() < 100 && nextAlphaNumericRange(buf, sizeof buf, pattern)) {
        if (!seen.insert(buf).second)
            break;
        out.push_back(buf);
    }
    return out;
}

TEST(HostRange, SyntaxCheck) {
    struct {
        const char* text;
        int want;
    } cases[] = {
        {"host[1-3]", 1},
        {"host[1,3,5-7]", 1},
        {"  node[a-c] ", 1},
        {"host[]", 1},
        {"host[ 1 - 3 ]", 1},
        {"host[1--3]", 1},
        {"host[01-03]", 1},
        {"host[z]", 1},
        {nullptr, 0},
        {"", 0},
        {"host", 0},
        {"[1-3]", 0},
        {"host]1[", 0},
        {"host[1-3]x", 0},
        {"host[1-3", 0},
        {"host[1-a]", 0},
        {"host[1,a]", 0},
        {"host[ab]", 0},
        {"host[1a]", 0},
        {"host[a1]", 0},
        {"host[1 2]", 0},
        {"host[1-2-3]", 0},
        {"host[-3]", 0},
        {"host[1-]", 0},
        {"host[1,]", 0},
        {"host[,1]", 0},
        {"host[2147483647]", 1},
        {"host[2147483648]", 0},
        {"host[1-99999999999999999999]", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkRangeSyntax(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(HostRange, OneBound) {
    struct {
        const char* bound;
        int want;
        const char* after;
    } cases[] = {
        {"12", 0, "12"},  {"  7  ", 0, "  7"}, {"a", 1, "a"},    {"Z ", 1, "Z"},
        {"", -1, ""},     {"   ", -1, ""},     {"ab", -1, "ab"}, {"1a", -1, "1a"},
        {"a1", -1, "a1"}, {"1 2", -1, "1 2"},  {"1.", -1, "1."},
    };
    for (const auto& c : cases) {
        std::string b = c.bound;
        EXPECT_EQ(chkRangeField(&b[0]), c.want) << "<" << c.bound << ">";
        EXPECT_STREQ(b.c_str(), c.after) << "trailing blanks go";
    }
    EXPECT_EQ(chkRangeField(nullptr), -1);
}

TEST(HostRange, Membership) {
    struct {
        const char* name;
        const char* pattern;
        int want;
    } cases[] = {
        {"host2", "host[1-3]", 1},
        {"host4", "host[1-3]", 0},
        {"host12", "host[1-20]", 1},
        {"host12.dom.com", "host[1-20]", 1},
        {"host7", "host[1-3,7]", 1},
        {"host5", "host[5-0]", 1},
        {"host3", "host[5-3]", 0},
        {"host5", "host[5-3]", 1},
        {"nodeb", "node[a-c]", 1},
        {"nodebx", "node[a-c]", 1},
        {"noded", "node[a-c]", 0},
        {"Nodeb", "node[a-c]", 0},
        {"node", "node[a-c]", 0},
        {"node98", "node[a-c]", 0},
        {"hosta", "host[1-3]", 0},
        {"  host1", "host[1-3]", 1},
        {"host1", "host[1-3]x", 0},
        {"host1", "host1", 0},
        {"host99999999999999999999", "host[1-3]", 0},
        {nullptr, "host[1-3]", 0},
        {"host1", nullptr, 0},
        {"", "host[1-3]", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRangeMatch(c.name, c.pattern), c.want)
            << (c.name ? c.name : "(null)") << " in " << (c.pattern ? c.pattern : "(null)");
}

TEST(HostRange, NamesOfAPattern) {
    using V = std::vector<std::string>;
    struct {
        const char* pattern;
        V want;
    } cases[] = {
        {"host[1-3,7]", {"host1", "host2", "host3", "host7"}},
        {"host[01-03]", {"host1", "host2", "host3"}},
        {"node[a-c]", {"nodea", "nodeb", "nodec"}},
        {"host[5-3]", {"host5"}},
        {"host[5-0,7]", {"host5", "host7"}},
        {"host[7,1-3]", {"host7", "host1", "host2", "host3"}},
        {"host[1-3,2-5]", {"host1", "host2", "host3", "host4", "host5"}},
        {"host[1,1]", {"host1"}},
        {"host[]", {}},
        {"plain", {"plain"}},
        {"bad[1-a]", {"bad[1-a]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.pattern), c.want) << c.pattern;

    // Repeats that come back to an earlier name end at the repeat.
    EXPECT_EQ(expand("host[1-3,2]"), (V{"host1", "host2", "host3"}));
    // The walk itself ends on repeated and overlapping items, each name
    // given once, without a caller that watches for repeats.
    struct {
        const char* pattern;
        size_t names;
    } walks[] = {{"host[1-3,2]", 3},
                 {"host[1-5,2-3,1]", 5},
                 {"host[3,1-3,3,2-4]", 4},
                 {"n[a-c,b,a-d]", 4},
                 {"host[1,1,1]", 1}};
    for (const auto& w : walks) {
        char name[64] = "";
        std::set<std::string> seen;
        size_t steps = 0;
        while (steps < 50 && nextAlphaNumericRange(name, sizeof name, w.pattern)) {
            steps++;
            EXPECT_TRUE(seen.insert(name).second) << w.pattern << " gave " << name << " twice";
        }
        EXPECT_EQ(steps, w.names) << w.pattern;
    }

    char buf[8] = "";
    EXPECT_EQ(nextAlphaNumericRange(buf, sizeof buf, "longname[1]"), nullptr) << "too long";
    char other[16] = "other1";
    EXPECT_EQ(nextAlphaNumericRange(other, sizeof other, "host[1-3]"), nullptr);
    EXPECT_EQ(nextAlphaNumericRange(nullptr, 8, "host[1]"), nullptr);
    char full[16] = "plain";
    EXPECT_EQ(nextAlphaNumericRange(full, sizeof full, "plain"), nullptr);
}

TEST(HostRange, CountsAndExactNames) {
    struct {
        const char* pattern;
        long long count;
    } counts[] = {{"plain", 1},
                  {"host[1-3,7]", 4},
                  {"host[1-3,2-5]", 5},
                  {"host[1-999999999]", 999999999},
                  {"n[a-z]", 26},
                  {"host[]", 0},
                  {"", 0}};
    for (const auto& c : counts)
        EXPECT_EQ(countRangeNames(c.pattern), c.count) << c.pattern;

    struct {
        const char* name;
        const char* pattern;
        int want;
    } exact[] = {
        {"host2", "host[1-3]", 1},  {"host5.other.example", "host[1-9]", 0},
        {"host5x", "host[1-9]", 0}, {"host02", "host[01-03]", 0},
        {"nodeb", "node[a-c]", 1},  {"nodebx", "node[a-c]", 0},
        {"host4", "host[1-3]", 0},  {"plain", "plain", 0},
    };
    for (const auto& c : exact) {
        EXPECT_EQ(isRangeNameOf(c.name, c.pattern), c.want) << c.name << " " << c.pattern;
        if (c.want) {
            EXPECT_EQ(isRangeMatch(c.name, c.pattern), 1);
        }
    }
}

TEST(HostRange, Tokens) {
    const char* cursor = "  a b\t\tc  ";
    std::vector<std::string> toks;
    while (const char* t = nextRangeToken(&cursor, " \t"))
        toks.emplace_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(nextRangeToken(nullptr, " "), nullptr);
}

}  // namespace
