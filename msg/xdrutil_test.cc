// The shared coders: elements, strings, time, ports, addresses, two-word
// values, opaque blocks.
#include "msg/xdrutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "msg/testsupport/xdrtest.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

// An element of two ints.
int pair(XDR* xdrs, int* v, ZEBHeader*) {
    return xdr_int(xdrs, &v[0]) && xdr_int(xdrs, &v[1]);
}

int element(XDR* x, int* v) {
    ZEBHeader h = xdrtest::header(34);
    return xdr_arrayElement(x, v, &h, xdrCoder_<&pair>, nullptr);
}

}  // namespace

TEST(ArrayElement, EncodeWritesLengthCountingItself) {
    int v[2] = {1, 2};
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return element(x, v); }),
              Wire().w(12).w(1).w(2).bytes());
}

TEST(ArrayElement, DecodeSkipsWhatANewerPeerAppended) {
    // Length 24: the coder reads 8 of the 20 body bytes; the rest is skipped.
    Bytes wire = Wire().w(24).w(1).w(2).w(3).w(4).w(5).w(99).bytes();
    int v[2];
    unsigned used = 0;
    ASSERT_EQ(xdrtest::decode(
                  wire, [&](XDR* x) { return element(x, v); }, &used),
              1);
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(v[1], 2);
}

TEST(ArrayElement, DecodeRefusesLengthsShorterThanTheElement) {
    for (uint32_t len : {0u, 3u, 4u, 8u, 11u}) {
        int v[2];
        EXPECT_EQ(
            xdrtest::decode(Wire().w(len).w(1).w(2).bytes(), [&](XDR* x) { return element(x, v); }),
            0)
            << len;
    }
}

TEST(ArrayElement, LengthPastTheBufferLeavesStreamWhereTheCoderStopped) {
    int v[2];
    unsigned used = 0;
    EXPECT_EQ(
        xdrtest::decode(
            Wire().w(0xFFFFFFF0).w(1).w(2).bytes(), [&](XDR* x) { return element(x, v); }, &used),
        1);
    EXPECT_EQ(used, 12u);
}

TEST(StringArray, RoundTripAndFree) {
    char a[] = "alpha", b[] = "", c[] = "gamma";
    char* in[3] = {a, b, c};
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_stringArray_(x, in, 40, 3); });
    EXPECT_EQ(wire, Wire().s("alpha").s("").s("gamma").bytes());
    char* out[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_stringArray_(x, out, 40, 3); }), 1);
    EXPECT_STREQ(out[0], "alpha");
    EXPECT_STREQ(out[2], "gamma");
    xdrtest::release([&](XDR* x) { return xdr_stringArray_(x, out, 40, 3); });
    EXPECT_EQ(out[0], nullptr);
}

TEST(StringArray, TooLongThirdStringFreesTheFirstTwo) {
    Bytes wire = Wire().s("one").s("two").s(std::string(41, 'x')).bytes();
    char* out[3] = {nullptr, nullptr, nullptr};
    EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_stringArray_(x, out, 40, 3); }), 0);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
    // The largest limit that leaves room for the terminator is accepted.
    EXPECT_EQ(xdrtest::decode(Wire().s(std::string(511, 'y')).bytes(),
                              [&](XDR* x) { return xdr_stringArray_(x, out, 511, 1); }),
              1);
    free(out[0]);
    EXPECT_EQ(xdrtest::decode(Bytes(), [&](XDR* x) { return xdr_stringArray_(x, out, 512, 0); }),
              0);
}

TEST(TimeT, ClampsOnEncodeAndReadsUnsigned) {
    xdrtest::LogCapture log;
    struct Case {
        int64_t value;
        uint32_t word;
        int64_t after;
    };
    const Case cases[] = {
        {3000000000LL, 0x7FFFFFFF, 2147483647},
        {2147483647, 0x7FFFFFFF, 2147483647},
        {-1, 0xFFFFFFFF, -1},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        int64_t v = c.value;
        EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_time_t(x, &v); }),
                  Wire().w(c.word).bytes());
        EXPECT_EQ(v, c.after);
    }
    EXPECT_NE(log.text().find("xdr_time_t: The time value is not valid. Changing to the maximum "
                              "allowed value (2147483647)."),
              std::string::npos);
    int64_t v = -5;
    ASSERT_EQ(
        xdrtest::decode(Wire().w(0xFFFFFFFF).bytes(), [&](XDR* x) { return xdr_time_t(x, &v); }),
        1);
    EXPECT_EQ(v, 4294967295LL);
}

TEST(VarString, NullAndReplyMessage) {
    char* none = nullptr;
    bool ok = true;
    xdrtest::encode([&](XDR* x) { return xdr_var_string(x, &none); }, 64, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_replyMessage_(x, &none); }),
              Wire().w(0).bytes());

    char* out = nullptr;
    ASSERT_EQ(xdrtest::decode(Wire().s(std::string(700, 'q')).bytes(),
                              [&](XDR* x) { return xdr_var_string(x, &out); }),
              1);
    EXPECT_EQ(strlen(out), 700u);
    xdrtest::release([&](XDR* x) { return xdr_var_string(x, &out); });
    EXPECT_EQ(out, nullptr);
}

// The same bytes, position and result as xdr_string, whether the stream
// lends its memory (aligned) or not (unaligned, or too short to lend it).
TEST(BoundedString, SameAsXdrString) {
    struct Case {
        std::string text;
        u_int max;
        u_int room;  // bytes the stream has
    };
    const Case cases[] = {
        {"", 8, 64},          {"a", 8, 64},   {"abcd", 8, 64},
        {"abcde", 8, 64},     {"h0", 64, 64}, {"abcdefgh", 8, 64},  // at the limit
        {"abcdefghi", 8, 64},                                       // over it
        {"abcde", 8, 8},                                            // no room for the padding
        {"abcde", 8, 3},                                            // no room for the length
    };
    alignas(8) char ours[80];
    alignas(8) char theirs[80];
    for (const Case& c : cases) {
        for (const size_t offset : {0, 1, 4}) {
            SCOPED_TRACE(c.text + " max " + std::to_string(c.max) + " room " +
                         std::to_string(c.room) + " offset " + std::to_string(offset));
            memset(ours, 0x5A, sizeof ours);
            memset(theirs, 0x5A, sizeof theirs);
            std::string copy = c.text;
            char* p = copy.data();
            XDR a, b;
            xdrmem_create(&a, ours + offset, c.room, XDR_ENCODE);
            xdrmem_create(&b, theirs + offset, c.room, XDR_ENCODE);
            const int got = xdr_boundedString_(&a, &p, c.max);
            EXPECT_EQ(got, xdr_string(&b, &p, c.max));
            if (got) {
                EXPECT_EQ(xdr_getpos(&a), xdr_getpos(&b));
            }
            EXPECT_EQ(memcmp(ours, theirs, sizeof ours), 0);
            xdr_destroy(&a);
            xdr_destroy(&b);
        }
    }
    // Decoding and freeing are xdr_string's own.
    char* out = nullptr;
    ASSERT_EQ(xdrtest::decode(Wire().s("host1").bytes(),
                              [&](XDR* x) { return xdr_boundedString_(x, &out, 64); }),
              1);
    EXPECT_STREQ(out, "host1");
    xdrtest::release([&](XDR* x) { return xdr_boundedString_(x, &out, 64); });
    EXPECT_EQ(out, nullptr);
}

TEST(VarString, HostileLengthsFailWithoutAllocating) {
    for (uint32_t len : {0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 1000000000u, 9u}) {
        char* out = nullptr;
        EXPECT_EQ(xdrtest::decode(Wire().w(len).w(0x41414141).bytes(),
                                  [&](XDR* x) { return xdr_var_string(x, &out); }),
                  0)
            << len;
        EXPECT_EQ(out, nullptr);
    }
}

TEST(SizedString, TerminatorRoomIsKept) {
    char buf[10];
    xdrSizedString s{buf, sizeof(buf)};
    ASSERT_EQ(xdrtest::decode(Wire().s("123456789").bytes(),
                              [&](XDR* x) { return xdr_sizedString_(x, &s); }),
              1);
    EXPECT_STREQ(buf, "123456789");
    EXPECT_EQ(xdrtest::decode(Wire().s("1234567890").bytes(),
                              [&](XDR* x) { return xdr_sizedString_(x, &s); }),
              0);
    EXPECT_STREQ(buf, "");
    strcpy(buf, "cl1");
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_sizedString_(x, &s); }),
              Wire().s("cl1").bytes());
}

TEST(PortAndAddress, CountedByteArraysOnTheWire) {
    uint16_t port = htons(8080);
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_portno(x, &port); }),
              Wire().w(2).w(0x1F900000).bytes());
    uint32_t addr = htonl(0x7F000002);
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_ipaddr(x, &addr); }),
              Wire().w(4).w(0x7F000002).bytes());

    uint16_t p = 1;
    ASSERT_EQ(xdrtest::decode(Wire().w(2).w(0x1F900000).bytes(),
                              [&](XDR* x) { return xdr_portno(x, &p); }),
              1);
    EXPECT_EQ(ntohs(p), 8080);
    EXPECT_EQ(xdrtest::decode(Wire().w(3).w(0x1F900100).bytes(),
                              [&](XDR* x) { return xdr_portno(x, &p); }),
              0);
    uint32_t a = 1;
    EXPECT_EQ(
        xdrtest::decode(Wire().w(5).w(1).w(2).bytes(), [&](XDR* x) { return xdr_ipaddr(x, &a); }),
        0);
    EXPECT_EQ(a, 0u);
}

TEST(TwoWordValues, LowFirstPairAndSignFirstClamp) {
    uint64_t big = 0x0000000100000002ULL;
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_uint64Pair_(x, &big); }),
              Wire().w(2).w(1).bytes());
    uint64_t back = 0;
    ASSERT_EQ(xdrtest::decode(Wire().w(0xFFFFFFFF).w(3).bytes(),
                              [&](XDR* x) { return xdr_uint64Pair_(x, &back); }),
              1);
    EXPECT_EQ(back, 0x00000003FFFFFFFFULL);

    int32_t neg = -5;
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_int64Clamp_(x, &neg); }),
              Wire().w(0xFFFFFFFF).w(0xFFFFFFFB).bytes());
    struct Case {
        uint32_t high, low;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 0x80000000, INT_MAX}, {0xFFFFFFFF, 5, INT_MIN}, {0xFFFFFFFF, 0xFFFFFFFB, -5}, {0, 5, 5},
        {1, 0, INT_MAX},          {0xFFFFFFFE, 0, INT_MIN},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        ASSERT_EQ(xdrtest::decode(Wire().w(c.high).w(c.low).bytes(),
                                  [&](XDR* x) { return xdr_int64Clamp_(x, &v); }),
                  1);
        EXPECT_EQ(v, c.expected) << c.high << " " << c.low;
    }
}

TEST(FourWords, InOrder) {
    uint32_t w[4] = {1, 2, 3, 0xFFFFFFFF};
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_fourWords_(x, w); }),
              Wire().w(1).w(2).w(3).w(0xFFFFFFFF).bytes());
}

TEST(OpaqueBlocks, LenDataPasswdBlockAndKtext) {
    char data[] = "abcde";
    lenData in{5, data};
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_lenData_(x, &in); });
    EXPECT_EQ(wire, Wire().w(5).w(5).w(0x61626364).w(0x65000000).bytes());
    lenData out{0, nullptr};
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_lenData_(x, &out); }), 1);
    EXPECT_EQ(memcmp(out.data, "abcde", 5), 0);
    xdrtest::release([&](XDR* x) { return xdr_lenData_(x, &out); });
    EXPECT_EQ(out.data, nullptr);
    for (uint32_t len : {0xFFFFFFFFu, 0x7FFFFFFFu, 9u}) {
        lenData bad{0, nullptr};
        EXPECT_EQ(xdrtest::decode(Wire().w(len).w(len).w(0).bytes(),
                                  [&](XDR* x) { return xdr_lenData_(x, &bad); }),
                  0);
        EXPECT_EQ(bad.data, nullptr);
    }

    char pw[66];
    memset(pw, 'p', sizeof(pw));
    char* p = pw;
    int len = 65;
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_passwdBlock_(x, &p, &len); }).size(), 72u);
    len = 66;
    bool ok = true;
    xdrtest::encode([&](XDR* x) { return xdr_passwdBlock_(x, &p, &len); }, 256, &ok);
    EXPECT_FALSE(ok);
    char* got = nullptr;
    EXPECT_EQ(xdrtest::decode(Wire().w(66).raw(Bytes(68, 'p')).bytes(),
                              [&](XDR* x) { return xdr_passwdBlock_(x, &got, &len); }),
              0);
    EXPECT_EQ(got, nullptr);

    ktext t;
    memset(&t, 0, sizeof(t));
    t.length = 3;
    memcpy(t.dat, "tkt", 3);
    wire = xdrtest::encode([&](XDR* x) { return xdr_ktext(x, &t); });
    EXPECT_EQ(wire, Wire().w(3).w(3).w(0x746B7400).bytes());
    ktext r;
    r.mbz = 9;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_ktext(x, &r); }), 1);
    EXPECT_EQ(r.mbz, 0);
    EXPECT_EQ(memcmp(r.dat, "tkt", 3), 0);
    for (uint32_t bad : {1251u, 0xFFFFFFFFu}) {
        EXPECT_EQ(xdrtest::decode(Wire().w(bad).w(bad).raw(Bytes(1252, 0)).bytes(),
                                  [&](XDR* x) { return xdr_ktext(x, &r); }),
                  0);
    }
}

TEST(Sizes, StringEstimate) {
    EXPECT_EQ(xdrStrSize_(nullptr), 4);
    EXPECT_EQ(xdrStrSize_(""), 4);
    EXPECT_EQ(xdrStrSize_("abc"), 8);
    EXPECT_EQ(xdrStrSize_("abcd"), 8);
    EXPECT_EQ(xdrStrSize_("abcde"), 12);
}
