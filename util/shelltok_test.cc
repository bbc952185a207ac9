// Shell-like tokens.
#include "util/shelltok.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/strutil.h"

namespace {

TEST(ShellTokenSpan, Table) {
    struct {
        const char* text;
        const char* token;
    } cases[] = {
        {"  ls -l", "ls"},   {"\t\n'a b' c", "a b"}, {"\"x y", "x y"},
        {"cmd&rest", "cmd"}, {"a;b", "a"},           {"a|b", "a"},
        {"a<b", "a"},        {"a>b", "a"},           {"", ""},
    };
    for (const auto& c : cases) {
        int len = -1;
        const char* start = shellTokenSpan_(c.text, &len);
        ASSERT_NE(nullptr, start);
        EXPECT_EQ(c.token, std::string(start, static_cast<size_t>(len))) << c.text;
    }
    EXPECT_EQ(nullptr, shellTokenSpan_(nullptr, nullptr));
}

TEST(ShellTokenSpan, DoubleByteCharacterHoldingASeparatorByte) {
    const char text[] = "ab\x83\x7c|x";  // 0x83 0x7C is one character; 0x7C alone is "|"
    int len = 0;
    shellTokenSpan_(text, &len);
    EXPECT_EQ(3, len);
    setMbMode_(1);
    shellTokenSpan_(text, &len);
    EXPECT_EQ(4, len);
}

TEST(ReplaceFirstToken, Table) {
    char out[16];
    ASSERT_EQ(0, replaceFirstToken_("  old -x", " new arg", out, sizeof out));
    EXPECT_STREQ("  new -x", out);
    EXPECT_EQ(-1, replaceFirstToken_("old", "a-much-longer-command", out, sizeof out));
    EXPECT_EQ(-1, replaceFirstToken_(nullptr, "x", out, sizeof out));
}

TEST(ParseString2Tokens, Table) {
    struct {
        const char* text;
        int extra;
        int rc;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a 'b c' d", 0, 3, {"a", "b c", "d"}},
        {"x'y z'w", 2, 3, {"x", "y z", "w"}},
        {"   ", 0, -2, {}},
        {"a 'b", 0, -2, {}},
    };
    for (const auto& c : cases) {
        char** array = nullptr;
        int count = 0;
        ASSERT_EQ(c.rc, parseString2Tokens(c.text, c.extra, &array, &count)) << c.text;
        if (c.rc < 0)
            continue;
        std::vector<std::string> got(array, array + count);
        EXPECT_EQ(c.tokens, got);
        for (int i = count; i <= count + c.extra; i++)
            EXPECT_EQ(nullptr, array[i]);
        for (int i = 0; i < count; i++)
            free(array[i]);
        free(array);
    }
    char** array = nullptr;
    int count = 0;
    EXPECT_EQ(-1, parseString2Tokens(nullptr, 0, &array, &count));
}

}  // namespace
