// Base64 against nettle's coder as an oracle, the refusals by table, the
// "\u" escapes and the bit sets.
#include "util/encoding.h"

#include <gtest/gtest.h>
#include <nettle/base64.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util/bitset.h"
#include "util/errors.h"

namespace {

std::string nettleEncode(const std::vector<unsigned char>& in) {
    std::string out(BASE64_ENCODE_RAW_LENGTH(in.size()), '\0');
    base64_encode_raw(out.data(), in.size(), in.data());
    return out;
}

TEST(Base64, MatchesTheOracleBothWays) {
    std::mt19937 rng(7);
    for (size_t len = 0; len < 70; len++) {
        std::vector<unsigned char> in(len);
        for (auto& b : in)
            b = static_cast<unsigned char>(rng());
        std::string want = nettleEncode(in);
        std::vector<char> out(want.size() + 8);
        ASSERT_EQ(base64Encode_(in.data(), static_cast<int>(len), out.data(),
                                static_cast<int>(out.size())),
                  static_cast<int>(want.size()) + 1);
        EXPECT_EQ(std::string(out.data()), want);

        std::vector<unsigned char> back(len + 1);
        EXPECT_EQ(base64Decode_(want.c_str(), back.data(), static_cast<int>(back.size())),
                  static_cast<int>(len));
        EXPECT_EQ(std::vector<unsigned char>(back.begin(), back.begin() + static_cast<long>(len)),
                  in);
        EXPECT_EQ(base64Decode_(want.c_str(), nullptr, 0), static_cast<int>(len));  // counting only
    }
}

TEST(Base64, EncodeRoomAndDecodeRefusals) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    char out[16];
    EXPECT_EQ(base64Encode_(abc, 3, out, sizeof out), 5);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(base64Encode_(abc, 1, out, sizeof out), 5);
    EXPECT_STREQ(out, "YQ==");
    EXPECT_EQ(base64Encode_(abc, 3, out, 5), -1);  // a group needs six free bytes
    EXPECT_EQ(base64Encode_(abc, 3, out, 6), 5);
    EXPECT_EQ(base64Encode_(abc, 0, out, 1), 1);
    EXPECT_STREQ(out, "");

    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"YW Jj", 3},  {" Y W J j\n", 3}, {"YQ==", 1}, {"YWI=", 2},      {"YQ = =", 1},
        {"YQ=", -1},   {"Y", -1},         {"YQ", -1},  {"YQ==YQ==", -1}, {"Y===", -1},
        {"YWI==", -1}, {"YW*j", -1},      {"=", -1},   {"", 0},          {"YWJjZA==", 4},
    };
    for (const Case& c : cases) {
        unsigned char buf[16];
        EXPECT_EQ(base64Decode_(c.text, buf, sizeof buf), c.want) << '"' << c.text << '"';
    }
    unsigned char small[2];
    EXPECT_EQ(base64Decode_("YWJj", small, sizeof small), -1);  // output too small
    EXPECT_EQ(base64Decode_("YWI=", small, sizeof small), 2);
}

TEST(UnicodeEscapes, BecomeUtf8InPlace) {
    struct Case {
        const char* in;
        std::string want;
    } cases[] = {
        {"a\\u0041b", "aAb"},
        {"\\u00e9", "\xC3\xA9"},
        {"\\u07FF", "\xDF\xBF"},
        {"\\u4E2D!", "\xE4\xB8\xAD!"},
        {"\\u0000x", std::string("\xC0\x80x")},
        {"\\u00g1", "\\u00g1"},
        {"\\u12", "\\u12"},
        {"plain", "plain"},
        {"\\\\u0041", "\\A"},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        decodeUnicodeEscapes_(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.want) << c.in;
    }
    decodeUnicodeEscapes_(nullptr);
}

TEST(BitSet, GrowsAndKeepsItsBits) {
    bitSet* s = bitSetCreate_(33);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nWords, 2);
    for (int b : {0, 31, 32, 63})
        ASSERT_EQ(bitSetSet_(s, b), 0);
    EXPECT_EQ(s->nWords, 2);
    ASSERT_EQ(bitSetSet_(s, 100), 0);  // words for bit 100, plus two
    EXPECT_EQ(s->nWords, 6);
    for (int b : {77, 99})
        ASSERT_EQ(bitSetSet_(s, b), 0);
    EXPECT_EQ(s->nWords, 6);
    for (int b = 0; b < 200; b++) {
        bool want = b == 0 || b == 31 || b == 32 || b == 63 || b == 77 || b == 99 || b == 100;
        EXPECT_EQ(bitSetTest_(s, b) != 0, want) << b;
    }
    bitSetClear_(s, 77);
    bitSetClear_(s, 5000);
    EXPECT_EQ(bitSetTest_(s, 77), 0);
    EXPECT_EQ(bitSetSet_(s, -1), -1);
    EXPECT_EQ(bitSetTest_(s, -1), 0);
    bitSetClearAll_(s);
    EXPECT_EQ(bitSetTest_(s, 100), 0);
    bitSetFree_(s);

    bitSet* big = bitSetCreate_(0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->nWords, 64);
    bitSetFree_(big);
    EXPECT_EQ(bitSetSet_(nullptr, 1), -1);
    EXPECT_EQ(bitSetTest_(nullptr, 1), 0);
    bitSetFree_(nullptr);
}

}  // namespace
