// Address patterns: validation, matching of IPv4, IPv6 and mapped
// addresses, the family test, IPv6 expansion, and host lists in the
// condensed notation.
#include "util/addrpattern.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/errors.h"
#include "util/logger.h"

namespace {

TEST(AddrPattern, MatchTable) {
    struct Case {
        const char* patterns;  // null: no list at all
        const char* addr;
        int want;
    } cases[] = {
        {"10.1.*.1-100", "10.1.7.42", 1},
        {"10.1.*.1-100", "10.1.7.142", 0},
        {"10.1.*.1-100", "10.2.7.42", 0},
        {"192.168", "192.168.3.4", 1},
        {"192.168", "192.169.3.4", 0},
        {"fe80::*", "fe80::1", 1},
        {"fe80::*", "2001::1", 0},
        {"10.*.*.*", "fe80::1", 0},
        {"fe80::*", "10.1.2.3", 0},
        {"10.1.2.3", "::ffff:10.1.2.3", 1},
        {"::FFFF:10.1.2.*", "::ffff:10.1.2.3", 1},
        {"10.1.2.4", "::ffff:10.1.2.3", 0},
        {"FE80::1", "fe80:0:0:0:0:0:0:1", 1},
        {"2001:db8::*-ff", "2001:db8::fe", 1},
        {"2001:db8::*-ff", "2001:db8::100", 0},
        {"10-12", "11.0.0.1", 1},  // a single field against the first field
        {"10-12", "13.0.0.1", 0},  //
        {"fe80", "fe80::1", 1},    // hexadecimal single field, IPv6 only
        {"fe80", "254.0.0.1", 0},  //
        {"*-5.0.0.1", "7.9.0.1", 0},
        {"300.1.1.1 10.0.0.1", "10.0.0.1", 1},  // a bad pattern just does not match
        {"  10.0.0.1   ", "10.0.0.1", 1},
        {nullptr, "10.0.0.1", 1},
        {"", "10.0.0.1", 0},
        {"10.0.0.1", "", 0},
        {"10.0.0.1", nullptr, 0},
        {"*", "hostname", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.patterns ? c.patterns : "(null)") + " ~ " +
                     (c.addr ? c.addr : "(null)"));
        EXPECT_EQ(matchAddrPatternList_(c.patterns, c.addr), c.want);
    }
}

TEST(AddrPattern, ValidationTable) {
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
        {"fe80::", 1},
        {"a-ff", 1},
        {"10.0.0.256", 0},
        {"1.2.3.4.5", 0},
        {"1::2::3", 0},
        {"1:2::3:4:5:6:7:8", 0},
        {"10.0.0.9-1", 0},
        {"10.0.0.x", 0},
        {"10..1", 0},
        {":1", 0},
        {"*-*", 0},
        {"fffff", 0},
        {"10.0.0.1 10.0.0.256", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validateAddrRange(c.list), c.want) << (c.list ? c.list : "(null)");
}

TEST(AddrPattern, FieldsAndClassifiers) {
    EXPECT_EQ(isValidAddrField_("255", ADDR_FIELD_DEC), 1);
    EXPECT_EQ(isValidAddrField_("256", ADDR_FIELD_DEC), 0);
    EXPECT_EQ(isValidAddrField_("ff", ADDR_FIELD_DEC), 0);
    EXPECT_EQ(isValidAddrField_("ffff", ADDR_FIELD_HEX), 1);
    EXPECT_EQ(isValidAddrField_("*-10", ADDR_FIELD_DEC), 1);
    EXPECT_EQ(isValidAddrField_("3-*", ADDR_FIELD_HEX), 1);
    EXPECT_EQ(isValidAddrField_("1", 3), 0);
    EXPECT_EQ(compareAddrValues("1-100", "100", ADDR_FIELD_DEC), 1);
    EXPECT_EQ(compareAddrValues("1-100", "-1", ADDR_FIELD_DEC), 0);
    EXPECT_EQ(compareAddrValues("x-100", "5", ADDR_FIELD_DEC), 0);
    EXPECT_EQ(compareAddrValues("a-f", "c", 3), 0);

    char mapped[] = "::FFFF:10.1.2.3", twice[] = "::ffff:::ffff:1.2.3.4", v4[] = "10.1.2.3";
    EXPECT_EQ(isV4MappedText_(mapped), 1);
    EXPECT_STREQ(mapped, "::ffff:10.1.2.3");
    EXPECT_EQ(isV4Pattern_(mapped), 0);
    EXPECT_EQ(isV4MappedText_(twice), 0);
    EXPECT_EQ(isV4Pattern_(v4), 1);
    EXPECT_EQ(isIPv6Text_("fe80::1"), 1);
    EXPECT_EQ(isIPv6Text_("::ffff:1.2.3.4"), 0);

    EXPECT_STREQ(expandIPv6Text_("fe80::1"), "fe80:0:0:0:0:0:0:1");
    EXPECT_STREQ(expandIPv6Text_("::1"), "0:0:0:0:0:0:0:1");
    EXPECT_STREQ(expandIPv6Text_("fe80::"), "fe80:0:0:0:0:0:0:0");
    EXPECT_STREQ(expandIPv6Text_("1:2:3:4:5:6:7:8"), "1:2:3:4:5:6:7:8");
}

TEST(AddrPattern, FamiliesOfAList) {
    EXPECT_EQ(addrListHasFamily_("fe80::*", 2), 0);
    EXPECT_EQ(addrListHasFamily_("fe80::*", 23), 1);
    EXPECT_EQ(addrListHasFamily_("::ffff:10.1.2.3", 2), 1);
    EXPECT_EQ(addrListHasFamily_("::ffff:10.1.2.3", 23), 0);
    EXPECT_EQ(addrListHasFamily_("10", 2), 1);
    EXPECT_EQ(addrListHasFamily_("10", 23), 1);
    EXPECT_EQ(addrListHasFamily_("10.1 fe80::*", 23), 1);
    EXPECT_EQ(addrListHasFamily_("10.1", 7), 0);
    EXPECT_EQ(addrListHasFamily_("", 2), 0);
    EXPECT_EQ(addrListHasFamily_(nullptr, 2), 0);
}

std::string joinAndFree(char** names, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += (i ? " " : "") + std::string(names[i] ? names[i] : "(null)");
        free(names[i]);
    }
    EXPECT_EQ(names[n], nullptr);
    free(names);
    return out;
}

TEST(ExpandHostlist, PlainAndCondensedEntries) {
    char a[] = "hostA", range[] = "node[1-3]", two[] = "r[1-2] s[01-02]";
    char* list[] = {a, range};
    char** out = nullptr;
    int n = expandHostlist(list, 2, &out, nullptr, nullptr);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(joinAndFree(out, n), "hostA node1 node2 node3");

    // Every bracket word of an entry counts, not only its last one.
    char* words[] = {two, a};
    n = expandHostlist(words, 2, &out, nullptr, nullptr);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(joinAndFree(out, n), "r1 r2 s01 s02 hostA");
    // A null entry is refused: no null ever sits inside the count.
    char* withNull[] = {two, nullptr, a};
    int failed = -1;
    out = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(expandHostlist(withNull, 3, &out, &failed, nullptr), -1);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_ARGS);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(out, nullptr);

    // Growth past count + 10 slots.
    char big[] = "n[1-100]";
    char* many[] = {big};
    n = expandHostlist(many, 1, &out, nullptr, nullptr);
    ASSERT_EQ(n, 100);
    EXPECT_STREQ(out[99], "n100");
    joinAndFree(out, n);
}

TEST(ExpandHostlist, EmptyNegativeAndFailedLists) {
    char a[] = "hostA", bad[] = "node[3-1]";
    char* list[] = {a, bad};
    char** out = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(expandHostlist(list, 0, &out, nullptr, nullptr), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(expandHostlist(nullptr, 2, &out, nullptr, nullptr), 0);
    EXPECT_EQ(expandHostlist(list, -1, &out, nullptr, nullptr), -1);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_ARGS);

    setLogClassMask(LC_TRACE);
    int failed = -1, detail = 0;
    out = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(expandHostlist(list, 2, &out, &failed, &detail), -1);
    setLogClassMask(0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(detail, 345);
    EXPECT_EQ(nqerrno.load(), NQE_COND_START_GT_END);
}

}  // namespace
