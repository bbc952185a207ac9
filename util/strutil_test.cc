// Number checks at the int limits and with trailing garbage, the bounded
// copies, double-byte searches, time texts and the sequence counter.
#include "util/strutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "util/logger.h"
#include "util/params.h"

TEST(StrUtil, NumberChecks) {
    struct {
        const char* text;
        int isInt, isFloat, isDigit, isDecimal, isInt64;
    } cases[] = {
        {"0", 1, 1, 1, 1, 1},
        {"2147483647", 1, 1, 1, 1, 1},
        {"2147483648", 0, 1, 1, 1, 1},
        {"-2147483646", 1, 1, 0, 0, 0},
        {"-2147483647", 0, 1, 0, 0, 0},
        {"-2147483648", 0, 1, 0, 0, 0},
        {"99999999999999999999", 0, 1, 1, 1, 0},
        {"9223372036854775807", 0, 1, 1, 1, 1},
        {"9223372036854775808", 0, 1, 1, 1, 0},
        {"12abc", 0, 0, 0, 0, 0},
        {"12 ", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 1, 0},
        {"1e3", 0, 1, 0, 0, 0},
        {"-0.5", 0, 1, 0, 0, 0},
        {"1e39", 0, 0, 0, 0, 0},
        {"3.4028234663852886e38", 0, 1, 0, 0, 0},
        {"-3.4028234663852886e38", 0, 0, 0, 0, 0},
        {"1.5", 0, 1, 0, 1, 0},
        {"1.5.", 0, 0, 0, 0, 0},
        {"+7", 1, 1, 0, 0, 0},
        {"-", 0, 0, 0, 0, 0},
        {"nan", 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isIntString_(c.text), c.isInt);
        EXPECT_EQ(isFloatString_(c.text), c.isFloat);
        EXPECT_EQ(isDigitString_(c.text), c.isDigit);
        EXPECT_EQ(isDecimalString_(c.text), c.isDecimal);
        EXPECT_EQ(isInt64String_(c.text), c.isInt64);
    }
    EXPECT_EQ(isIntString_(nullptr), 0);
    EXPECT_EQ(isFloatString_(nullptr), 0);
    EXPECT_EQ(isDigitString_(nullptr), 0);
}

TEST(StrUtil, CheckedConversions) {
    EXPECT_EQ(getIntInRange_("5", 10, 0), 5);
    EXPECT_EQ(getIntInRange_("10", 10, 0), INT_MAX);
    EXPECT_EQ(getIntInRange_("0", 10, 0), INT_MAX);
    EXPECT_EQ(getIntInRange_("5x", 10, 0), INT_MAX);
    EXPECT_EQ(getIntInRange_("-2147483647", INT_MAX, INT_MIN), INT_MAX);
    EXPECT_FLOAT_EQ(getFloatInRange_("2.5", 3, 0), 2.5f);
    EXPECT_FLOAT_EQ(getFloatInRange_("3", 3, 0), 2147483648.0f);
    EXPECT_FLOAT_EQ(getFloatInRange_("x", 3, 0), 2147483648.0f);

    EXPECT_EQ(atoi64Checked_("9223372036854775807"), 9223372036854775807LL);
    EXPECT_EQ(atoi64Checked_("9223372036854775808"), 0);
    EXPECT_EQ(atoi64Checked_("-9223372036854775806"), -9223372036854775806LL);
    EXPECT_EQ(atoi64Checked_("-9223372036854775807"), 0);
    EXPECT_EQ(atoi64Checked_(""), 0);
    EXPECT_EQ(atoi64Checked_(nullptr), 0);
    EXPECT_EQ(atoi64Checked_("42k"), 42);

    EXPECT_FLOAT_EQ(parseNonNegFloat_("1.25"), 1.25f);
    EXPECT_FLOAT_EQ(parseNonNegFloat_("-1"), 0);
    EXPECT_FLOAT_EQ(parseNonNegFloat_("1e39"), 0);
    EXPECT_DOUBLE_EQ(parseNonNegDouble_("2.5"), 2.5);
    EXPECT_DOUBLE_EQ(parseNonNegDouble_("2.5z"), 0);

    short a = 0, b = 0;
    parseIntRange_("3-7", &a, &b);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 7);
    for (const char* bad : {"3", "3-", "-7", "3-x", "3-70000", "a-1"}) {
        a = b = 99;
        parseIntRange_(bad, &a, &b);
        EXPECT_EQ(a, 99) << bad;
        EXPECT_EQ(b, 99) << bad;
    }
    std::string longText(600, '1');
    parseIntRange_(longText.c_str(), &a, &b);
    EXPECT_EQ(a, 99);
}

TEST(StrUtil, KeyTokensAndIntPairs) {
    char text[] = "mem=100:swp=20";
    char* cur = text;
    std::vector<std::string> tokens;
    while (char* t = getNextKeyToken_(&cur))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"mem", "100", "swp", "20"}));

    std::string tooLong = ":" + std::string(512, 'x');
    cur = &tooLong[0];
    EXPECT_EQ(getNextKeyToken_(&cur), nullptr);
    EXPECT_EQ(cur, &tooLong[0]);

    struct {
        const char* text;
        int rc, first, second;
    } cases[] = {
        {"4", 0, 4, INT_MAX},          {"4,8", 0, 4, 8},       {"4/8", 0, 4, 8},
        {",8", 0, INT_MAX, 8},         {"4,", 0, 4, INT_MAX},  {",", -1, INT_MAX, INT_MAX},
        {"x,8", -1, INT_MAX, INT_MAX}, {"4/", -1, 4, INT_MAX}, {"", 0, INT_MAX, INT_MAX},
    };
    for (auto& c : cases) {
        std::string s = c.text;
        char* p = &s[0];
        int x = 0, y = 0;
        EXPECT_EQ(getIntPairToken_(&p, &x, &y), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(x, c.first) << c.text;
            EXPECT_EQ(y, c.second) << c.text;
        }
    }
}

TEST(StrUtil, DecimalDigits) {
    const struct {
        unsigned long long value;
        const char* text;
    } cases[] = {{0, "0"},
                 {9, "9"},
                 {10, "10"},
                 {4294967295ULL, "4294967295"},
                 {18446744073709551615ULL, "18446744073709551615"}};
    for (const auto& c : cases) {
        char out[24];
        memset(out, 'x', sizeof out);
        char* end = putDecimal_(out, c.value);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(end, out + strlen(c.text));
    }
}

TEST(StrUtil, CopiesAndAppends) {
    char* empty = putstr_(nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);

    char dst[10] = "abc";
    EXPECT_EQ(strnCat_(dst, 10, "def"), 0);
    EXPECT_STREQ(dst, "abcdef");
    strcpy(dst, "abc");
    EXPECT_EQ(strnCat_(dst, 10, "defghij"), -1);
    EXPECT_STREQ(dst, "abcdefghi");
    EXPECT_EQ(strnCat_(dst, 10, nullptr), -1);
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strnCat_(full, 4, "x"), -1);

    char small[4];
    EXPECT_EQ(strCopyChecked_(small, "abc", sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(strCopyChecked_(small, "abcd", sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(strCopyChecked_(small, nullptr, sizeof small), -1);
    EXPECT_STREQ(strCopyTerm_(small, "abcdef", sizeof small), "abc");

    EXPECT_EQ(strLenChecked_("abc", 4), 3);
    EXPECT_EQ(strLenChecked_("abcd", 4), -1);
    EXPECT_EQ(strLenChecked_(nullptr, 4), -1);

    char buf[8];
    EXPECT_EQ(formatChecked_(buf, sizeof buf, "%d-%s", 12, "ab"), 0);
    EXPECT_STREQ(buf, "12-ab");
    EXPECT_EQ(appendFormatChecked_(buf, sizeof buf, "%s", "x"), 0);
    EXPECT_STREQ(buf, "12-abx");
    EXPECT_EQ(appendFormatChecked_(buf, sizeof buf, "%s", "yz"), -1);
    EXPECT_STREQ(buf, "12-abx");
    EXPECT_EQ(formatChecked_(buf, sizeof buf, "%s", "12345678"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(formatChecked_(nullptr, 8, "x"), -1);

    char* grown = strAppendAlloc_(nullptr, "ab");
    grown = strAppendAlloc_(grown, "cd");
    EXPECT_STREQ(grown, "abcd");
    free(grown);

    char z[6] = "abcde";
    zeroRange_(1, 3, z);
    EXPECT_EQ(std::string(z, 5), std::string("a\0\0\0e", 5));
    zeroRange_(3, 1, z);
    EXPECT_EQ(z[4], 'e');
    EXPECT_EQ(callocNonZero_(0, 4), nullptr);

    char* names[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr,
                     const_cast<char*>("c")};
    EXPECT_EQ(strInList_("b", names, 4), 1);
    EXPECT_EQ(strInList_("c", names, 4), 0);  // behind the null entry
    EXPECT_EQ(strInList_("b", names, 1), 0);
}

TEST(StrUtil, CaseCommentsAndTrims) {
    char t[] = "MiXed";
    strToLower_(t);
    EXPECT_STREQ(t, "mixed");
    strToUpper_(t);
    EXPECT_STREQ(t, "MIXED");
    char up[8];
    strToUpperCopy_("abc1", up);
    EXPECT_STREQ(up, "ABC1");
    EXPECT_EQ(isNotNo_("nO"), 0);
    EXPECT_EQ(isNotNo_("n"), 1);
    EXPECT_EQ(isNotNo_(nullptr), 1);

    struct {
        const char* in;
        const char* out;
    } comments[] = {{"key = v # c", "key = v"}, {"# all", ""}, {"plain \t", "plain"}};
    for (auto& c : comments) {
        std::string s = c.in;
        stripComment_(&s[0]);
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    char tr[] = " \\\tvalue\\ \n";
    EXPECT_STREQ(trimBlanksAndBackslashes_(tr), "value");
    char only[] = " \\ ";
    EXPECT_STREQ(trimBlanksAndBackslashes_(only), "");

    char n0[] = "HOST", n1[] = "ADMIN", l[] = "ADMIN   # who";
    char* names[] = {n0, n1};
    int flags[] = {0, 1};
    keyList list{2, names, flags};
    EXPECT_EQ(lookupKeyFlag_(&list, l), 1);
    EXPECT_STREQ(l, "ADMIN");
    char h[] = "HOST";
    EXPECT_EQ(lookupKeyFlag_(&list, h), 0);
    char lower[] = "admin";
    EXPECT_EQ(lookupKeyFlag_(&list, lower), 0);
    EXPECT_EQ(lookupKeyFlag_(nullptr, lower), 0);
}

TEST(StrUtil, UpperCaseDomainFollowsTheParameter) {
    struct {
        const char* param;
        const char* out;
    } cases[] = {{"yes", "CORP\\alice"},
                 {"Y", "CORP\\alice"},
                 {"no", "corp\\alice"},
                 {nullptr, "corp\\alice"}};
    for (auto& c : cases) {
        nqParams[NQP_NQB_UPPERCASE_DOMAIN_NAME].value = c.param ? strdup(c.param) : nullptr;
        char name[] = "corp\\alice";
        upperCaseDomain_(name);
        EXPECT_STREQ(name, c.out);
        free(nqParams[NQP_NQB_UPPERCASE_DOMAIN_NAME].value);
        nqParams[NQP_NQB_UPPERCASE_DOMAIN_NAME].value = nullptr;
    }
}

TEST(StrUtil, DoubleByteSearchSkipsTrailBytes) {
    // A Shift-JIS character whose trail byte is the backslash code.
    const char text[] =
        "a\x95\x5c"
        "b\\c";
    setMbMode_(0);
    EXPECT_EQ(mbStrchr_(text, '\\'), text + 2);
    EXPECT_EQ(mbStrrchr_(text, '\\'), text + 4);
    setMbMode_(1);
    EXPECT_EQ(mbStrchr_(text, '\\'), text + 4);
    EXPECT_EQ(mbStrchr_(text, '\0'), text + strlen(text));
    EXPECT_EQ(mbStrchr_(text, 'z'), nullptr);
    const char onlyPair[] = "\x95\x5c";
    EXPECT_EQ(mbStrrchr_(onlyPair, '\\'), nullptr);
    EXPECT_EQ(mbStrrchr_("", 'a'), nullptr);
    EXPECT_EQ(mbStrchr_(nullptr, 'a'), nullptr);
    // A lead byte before a non-trail byte is an ordinary byte.
    const char broken[] = "\x95\x0a#";
    EXPECT_EQ(mbStrchr_(broken, '#'), broken + 2);
    EXPECT_EQ(isSjisPair_("\x81\x40"), 1);
    EXPECT_EQ(isSjisPair_("\x81\x3f"), 0);
    // '#' is below every trail byte, so it always starts a comment.
    char c[] = "x\x95\x23 # cmt";
    stripComment_(c);
    EXPECT_STREQ(c, "x\x95");
    char d[] = "\x95\x5c\\ # cmt";
    stripComment_(d);
    EXPECT_STREQ(d, "\x95\x5c\\");
    setMbMode_(0);
    EXPECT_EQ(isSjisLead_(0xF5), 1);
    EXPECT_EQ(isSjisLead_(0xF6), 0);
    EXPECT_EQ(isSjisTrail_(0x7F), 0);
    EXPECT_EQ(isSjisTrail_(0xFC), 1);
}

TEST(StrUtil, TimeTextsKeepTheCtimeShape) {
    setenv("TZ", "UTC", 1);
    tzset();
    time_t t = 1700000000;      // Tue Nov 14 22:13:20 2023
    time_t early = 1699142400;  // Sun Nov  5 00:00:00 2023
    struct {
        int type;
        const time_t* when;
        const char* text;
    } cases[] = {
        {TIME_TEXT_CTIME, &t, "Tue Nov 14 22:13:20 2023\n"},
        {TIME_TEXT_NO_NEWLINE, &t, "Tue Nov 14 22:13:20 2023"},
        {TIME_TEXT_NO_WEEKDAY, &t, "Nov 14 22:13:20 2023"},
        {TIME_TEXT_NO_WEEKDAY, &early, "Nov  5 00:00:00 2023"},
        {TIME_TEXT_NO_YEAR, &t, "Tue Nov 14 22:13:20"},
        {TIME_TEXT_MONTH_MIN, &t, "Nov 14 22:13"},
        {TIME_TEXT_DATE, &t, "11/14/2023"},
        {TIME_TEXT_CLOCK, &t, "22:13:20"},
        {99, &t, "Tue Nov 14 22:13:20 2023\n"},
    };
    for (auto& c : cases) {
        char buf[80];
        EXPECT_STREQ(timeToTextBuf_(nullptr, c.type, c.when, buf, sizeof buf), c.text);
        EXPECT_STREQ(timeToText_(nullptr, c.type, c.when), c.text);
    }
    char five[5];
    EXPECT_STREQ(timeToTextBuf_(nullptr, TIME_TEXT_CLOCK, &t, five, sizeof five), "22:1");
    char one[1] = {'q'};
    timeToTextBuf_(nullptr, TIME_TEXT_CLOCK, &t, one, 1);
    EXPECT_EQ(one[0], 'q');
    EXPECT_EQ(timeToTextBuf_(nullptr, TIME_TEXT_CLOCK, &t, nullptr, 10), nullptr);

    setTimeFormats_();
    EXPECT_STREQ(timeTextFormats[TIME_TEXT_NO_WEEKDAY], "%b %d %T %Y");
}

TEST(StrUtil, SequenceNumbersStartFromThePidAndWrap) {
    int start = (static_cast<int>(getpid()) % 1638) * 20;
    EXPECT_EQ(nextReqSeqNo_(), start + 1);
    EXPECT_EQ(nextReqSeqNo_(), start + 2);
    // The pid 1639 start: 20, so the first number is 21.
    resetReqSeqNo_((1639 % 1638) * 20);
    EXPECT_EQ(nextReqSeqNo_(), 21);
    resetReqSeqNo_(32758);
    EXPECT_EQ(nextReqSeqNo_(), 32759);
    EXPECT_EQ(nextReqSeqNo_(), 1);
    resetReqSeqNo_(32766);
    EXPECT_EQ(nextReqSeqNo_(), 1);

    // Several threads never get the same number.
    resetReqSeqNo_(0);
    std::vector<std::vector<int>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&g] {
            for (int i = 0; i < 5000; i++)
                g.push_back(nextReqSeqNo_());
        });
    for (auto& th : threads)
        th.join();
    std::vector<int> all;
    for (auto& g : got)
        all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), 20000);

    unsigned word = 0x1234;
    EXPECT_EQ(stampSeqNo_(&word), 1);
    EXPECT_EQ(word, 0x1234u);
    word = 0x1234;
    stampSeqNo_(&word);
    EXPECT_EQ(word, 0x11234u);
}

// The sleeps, measured on the monotonic clock: a sleep is never shorter
// than asked, and what asks for no time (or no whole second) does not
// sleep the time it names.
TEST(StrUtil, TimingSwitchAndSleep) {
    EXPECT_EQ(getTimingSwitch_(), 1);
    EXPECT_EQ(getTimingSwitch_(), 1);
    auto elapsedMs = [](const std::function<void()>& fn) {
        auto start = std::chrono::steady_clock::now();
        fn();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    EXPECT_GE(elapsedMs([] { millisleep_(30); }), 30);
    EXPECT_LT(elapsedMs([] {
                  millisleep_(0);
                  millisleep_(-5);
                  sleepWholeSeconds_(0.9f);
              }),
              900);
}

TEST(StrUtil, FmtErrMsgAccumulates) {
    char messages[4096] = "";
    fmtErrMsg_(LOG_DEBUG, "f", messages, "%s", "first");
    fmtErrMsg_(LOG_DEBUG, "f", messages, "%s", "second");
    EXPECT_STREQ(messages, "first; second");
    std::string big(5000, 'x');
    fmtErrMsg_(LOG_DEBUG, "f", messages, "%s", big.c_str());
    EXPECT_EQ(strlen(messages), 4095u);
    EXPECT_EQ(std::string(messages, 15), "first; second; ");
}
