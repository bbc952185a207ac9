// The message header on the wire, in normal and strict mode.
#include "msg/header.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "msg/framing.h"
#include "msg/testsupport/xdrtest.h"
#include "util/params.h"

using xdrtest::Wire;

namespace {

int threeInts(XDR* xdrs, int* v, ZEBHeader*) {
    return xdr_int(xdrs, &v[0]) && xdr_int(xdrs, &v[1]) && xdr_int(xdrs, &v[2]);
}

xdrtest::Bytes encodeHeader(ZEBHeader* h) {
    return xdrtest::encode([&](XDR* x) { return xdr_ZEBHeader(x, h); });
}

// The header as a stream that lends no memory encodes it: the library's
// word-by-word path.
xdrtest::Bytes streamEncodedHeader(ZEBHeader* h) {
    char* text = nullptr;
    size_t textLen = 0;
    FILE* f = open_memstream(&text, &textLen);
    if (f == nullptr) {
        ADD_FAILURE() << "open_memstream";
        return {};
    }
    XDR x;
    xdrstdio_create(&x, f, XDR_ENCODE);
    const bool ok = xdr_ZEBHeader(&x, h) == 1;
    xdr_destroy(&x);
    fclose(f);
    xdrtest::Bytes bytes(text, text + textLen);
    free(text);
    EXPECT_TRUE(ok);
    return ok ? bytes : xdrtest::Bytes();
}

}  // namespace

TEST(Header, InitClearsEveryFieldAndSetsVersion) {
    ZEBHeader h;
    memset(&h, 0xAB, sizeof(h));
    initZEBHeader_(&h);
    EXPECT_EQ(h.opCode, 0);
    EXPECT_EQ(h.refCode, 0);
    EXPECT_EQ(h.version, 34);
    EXPECT_EQ(h.pktNum, 0);
    EXPECT_EQ(h.reserved0, 0);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(h.reserved1, 0);
    EXPECT_EQ(h.reserved2, 0);
    EXPECT_EQ(h.checkSum, 0);
}

TEST(Header, NormalModeMessageGoldenBytes) {
    ASSERT_EQ(getHdrSize_(), 16);
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 10;
    h.refCode = 7;
    int body[3] = {1, 2, 3};
    auto bytes = xdrtest::encode(
        [&](XDR* x) { return xdr_encodeMsg_ZEB(x, body, &h, xdrCoder_<&threeInts>, 0, nullptr); });
    EXPECT_EQ(bytes, Wire().w(0x000A0007).w(0x22000000).w(12).w(0).w(1).w(2).w(3).bytes());
    EXPECT_EQ(bytes.size(), 28u);
    EXPECT_EQ(h.length, 12);
}

TEST(Header, FieldsPackIntoTheirWordsAndDecodeBack) {
    struct Case {
        int16_t opCode;
        uint16_t refCode;
        uint8_t pktNum;
        uint16_t reserved0;
        int32_t length;
        int32_t reserved1;
        uint32_t w0, w1;
    };
    const Case cases[] = {
        {1, 0, 0, 0, 0, 0, 0x00010000, 0x22000000},
        {-25536, 65535, 1, 0xBEEF, 300, 2, 0x9C40FFFF, 0x2201BEEF},  // opCode 40000 on the wire
        {206, 32759, 0xFF, 0xFFFF, 0x7FFFFFFF, -1, 0x00CE7FF7, 0x22FFFFFF},
    };
    for (const Case& c : cases) {
        ZEBHeader h;
        initZEBHeader_(&h);
        h.opCode = c.opCode;
        h.refCode = c.refCode;
        h.pktNum = c.pktNum;
        h.reserved0 = c.reserved0;
        h.length = c.length;
        h.reserved1 = c.reserved1;
        auto bytes = encodeHeader(&h);
        EXPECT_EQ(bytes, Wire()
                             .w(c.w0)
                             .w(c.w1)
                             .w(static_cast<uint32_t>(c.length))
                             .w(static_cast<uint32_t>(c.reserved1))
                             .bytes());
        ZEBHeader d;
        memset(&d, 0, sizeof(d));
        unsigned used = 0;
        ASSERT_EQ(xdrtest::decode(
                      bytes, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }, &used),
                  1);
        EXPECT_EQ(used, 16u);
        EXPECT_EQ(d.opCode, c.opCode);
        EXPECT_EQ(d.refCode, c.refCode);
        EXPECT_EQ(d.version, 34);
        EXPECT_EQ(d.pktNum, c.pktNum);
        EXPECT_EQ(d.reserved0, c.reserved0);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.reserved1, c.reserved1);
    }
}

TEST(Header, OpCode40000DecodesNegative) {
    ZEBHeader d;
    ASSERT_EQ(xdrtest::decode(Wire().w(0x9C400001).w(0x22000000).w(0).w(0).bytes(),
                              [&](XDR* x) { return xdr_ZEBHeader(x, &d); }),
              1);
    EXPECT_EQ(d.opCode, -25536);
    EXPECT_EQ(d.refCode, 1);
}

TEST(Header, EncodeForcesVersion34DecodeKeepsPeerVersion) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.version = 17;
    auto bytes = encodeHeader(&h);
    EXPECT_EQ(bytes[4], 34);
    EXPECT_EQ(h.version, 34);

    ZEBHeader d;
    ASSERT_EQ(xdrtest::decode(Wire().w(0x00020003).w(0x11000000).w(0).w(0).bytes(),
                              [&](XDR* x) { return xdr_ZEBHeader(x, &d); }),
              1);
    EXPECT_EQ(d.version, 17);
}

TEST(Header, TruncatedOrTooSmallBufferFails) {
    ZEBHeader h;
    initZEBHeader_(&h);
    bool ok = true;
    xdrtest::encode([&](XDR* x) { return xdr_ZEBHeader(x, &h); }, 12, &ok);
    EXPECT_FALSE(ok);
    Wire full = Wire().w(0x000A0007).w(0x22000000).w(0).w(0);
    for (size_t n = 0; n < full.size(); n++) {
        xdrtest::Bytes cut(full.bytes().begin(), full.bytes().begin() + n);
        ZEBHeader d;
        EXPECT_EQ(xdrtest::decode(cut, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }), 0) << n;
    }
}

// A memory stream over an aligned buffer lends its memory and the words
// are moved at once; one over an unaligned buffer, or a stream that lends
// nothing (stdio), takes them one by one: the same bytes either way.
TEST(Header, SameBytesWhetherTheStreamLendsItsMemoryOrNot) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = -25536;
    h.refCode = 65535;
    h.pktNum = 3;
    h.length = 12;
    h.reserved1 = -1;
    const xdrtest::Bytes want = Wire().w(0x9C40FFFF).w(0x22030000).w(12).w(0xFFFFFFFF).bytes();
    alignas(8) char room[40];
    for (const size_t offset : {0, 1, 2, 4}) {
        SCOPED_TRACE(offset);
        char* at = room + offset;
        memset(room, 0x5A, sizeof room);
        XDR x;
        xdrmem_create(&x, at, 16, XDR_ENCODE);
        ASSERT_EQ(xdr_ZEBHeader(&x, &h), 1);
        EXPECT_EQ(xdr_getpos(&x), 16u);
        EXPECT_EQ(xdrtest::Bytes(at, at + 16), want);
        EXPECT_EQ(at[16], 0x5A);  // nothing past the header
        xdr_destroy(&x);

        ZEBHeader d;
        memset(&d, 0, sizeof d);
        xdrmem_create(&x, at, 16, XDR_DECODE);
        ASSERT_EQ(xdr_ZEBHeader(&x, &d), 1);
        EXPECT_EQ(xdr_getpos(&x), 16u);
        xdr_destroy(&x);
        EXPECT_EQ(d.opCode, h.opCode);
        EXPECT_EQ(d.refCode, h.refCode);
        EXPECT_EQ(d.version, 34);
        EXPECT_EQ(d.pktNum, 3);
        EXPECT_EQ(d.length, 12);
        EXPECT_EQ(d.reserved1, -1);
    }
    EXPECT_EQ(streamEncodedHeader(&h), want);
}

TEST(Header, StrictModeDecision) {
    struct Case {
        const char* strict;
        const char* secure;
        int expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0}, {"Y", nullptr, 1}, {"y", nullptr, 1},
        {"yes", nullptr, 0},   {"n", "y", 0},     {nullptr, "y", 1},
        {nullptr, "Y", 1},     {"", "y", 0},      {nullptr, "n", 0},
    };
    for (const Case& c : cases) {
        resetHeaderStateForTest_();
        xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, c.strict);
        xdrtest::ParamRow secure(NQP_NQX_SECURE_COMM, c.secure);
        EXPECT_EQ(isStrictComm_(), c.expected)
            << (c.strict ? c.strict : "(unset)") << " " << (c.secure ? c.secure : "(unset)");
        EXPECT_EQ(getHdrSize_(), c.expected ? 24 : 16);
    }
    resetHeaderStateForTest_();
}

TEST(Header, StrictDecisionIsFixedForTheProcess) {
    {
        xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, "y");
        EXPECT_EQ(getHdrSize_(), 24);
    }
    xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, "n");
    EXPECT_EQ(isStrictComm_(), 1);
    EXPECT_EQ(getHdrSize_(), 24);
}

TEST(Header, StrictModeGoldenBytesAndCheckWord) {
    xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, "Y");
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 10;
    h.refCode = 7;
    h.length = 12;
    h.reserved2 = 0x00F0000F;
    auto bytes = encodeHeader(&h);
    const uint32_t w0 = 0x000A0007, w1 = 0x22000000, w2 = 12, w3 = 0, w4 = 0x00F0000F;
    const uint32_t check = (w1 ^ w3) | (w0 ^ w2 ^ w4);
    EXPECT_EQ(bytes, Wire().w(w0).w(w1).w(w2).w(w3).w(w4).w(check).bytes());
    EXPECT_EQ(static_cast<uint32_t>(h.checkSum), check);
    EXPECT_EQ(getHdrSize_(), 24);

    ZEBHeader d;
    unsigned used = 0;
    ASSERT_EQ(xdrtest::decode(
                  bytes, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }, &used),
              1);
    EXPECT_EQ(used, 24u);
    EXPECT_EQ(d.reserved2, 0x00F0000F);
    EXPECT_EQ(testZEBHeaderCheckSum_(&d), 1);
}

TEST(Header, StrictModeRefusesWrongCheckWordAndLogsIt) {
    xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, "Y");
    xdrtest::LogCapture log;
    const uint32_t w0 = 0x000A0007, w1 = 0x22000000, w2 = 12, w3 = 0, w4 = 0;
    const uint32_t check = (w1 ^ w3) | (w0 ^ w2 ^ w4);
    ZEBHeader d;
    auto bad = Wire().w(w0).w(w1).w(w2).w(w3).w(w4).w(check ^ 0x100).bytes();
    EXPECT_EQ(xdrtest::decode(bad, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }), 0);
    EXPECT_NE(log.text().find("xdr_ZEBHeader: Decode failed. Checksum validation failed."),
              std::string::npos);

    // Because the check word is an OR of two XORs, flipping a bit of W1
    // where (W0 ^ W2 ^ W4) has a 1 goes unnoticed: bit 0 of W0 is 1 here.
    auto blind = Wire().w(w0).w(w1 ^ 1).w(w2).w(w3).w(w4).w(check).bytes();
    EXPECT_EQ(xdrtest::decode(blind, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }), 1);
    // ... while flipping a bit that only one side covers is caught.
    auto caught = Wire().w(w0).w(w1 ^ 0x100).w(w2).w(w3).w(w4).w(check).bytes();
    EXPECT_EQ(xdrtest::decode(caught, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }), 0);
}

TEST(Header, NormalAndStrictPeersDoNotUnderstandEachOther) {
    xdrtest::Bytes normal;
    {
        ZEBHeader h;
        initZEBHeader_(&h);
        h.opCode = 10;
        normal = encodeHeader(&h);
    }
    resetHeaderStateForTest_();
    xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, "y");
    ZEBHeader d;
    EXPECT_EQ(xdrtest::decode(normal, [&](XDR* x) { return xdr_ZEBHeader(x, &d); }), 0);
}

TEST(Header, CheckWordHelpers) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = -1;
    h.refCode = 0x1234;
    h.length = 0x55;
    h.reserved1 = 0x0F0F0000;
    h.reserved2 = 7;
    uint32_t words[4];
    packZEBHeader_(&h, words);
    EXPECT_EQ(words[0], 0xFFFF1234u);
    EXPECT_EQ(words[1], 0x22000000u);
    EXPECT_EQ(zebHeaderCheckSum_(&h), (words[1] ^ words[3]) | (words[0] ^ words[2] ^ 7u));
    EXPECT_EQ(testZEBHeaderCheckSum_(&h), 0);
    setZEBHeaderCheckSum_(&h);
    EXPECT_EQ(testZEBHeaderCheckSum_(&h), 1);
}

TEST(Header, FreeDirectionDoesNothing) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 5;
    xdrtest::release([&](XDR* x) { return xdr_ZEBHeader(x, &h); });
    EXPECT_EQ(h.opCode, 5);
}

// The stream-free encode of a reply's header writes what the stream
// encode writes, through the library's word-by-word coders (a stdio stream
// lends no memory), in both modes.
TEST(Header, PutWritesTheBytesOfTheStreamEncode) {
    struct Row {
        int16_t opCode;
        uint16_t refCode;
        uint8_t version;  // overwritten with 34 by both
        uint8_t pktNum;
        uint16_t reserved0;
        int32_t length;
        int32_t reserved1;
        int32_t reserved2;
    };
    const Row rows[] = {
        {1, 1, 34, 0, 0, 68, 0, 0},
        {-25536, 65535, 0, 255, 65535, -1, INT32_MIN, INT32_MAX},
        {26, 0, 99, 3, 7, 0, -1, 0x00F0000F},
    };
    for (const char* mode : {"n", "Y"}) {
        xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, mode);
        resetHeaderStateForTest_();
        const int hs = getHdrSize_();
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(mode) + " opCode " + std::to_string(r.opCode));
            ZEBHeader want;
            initZEBHeader_(&want);
            want.opCode = r.opCode;
            want.refCode = r.refCode;
            want.version = r.version;
            want.pktNum = r.pktNum;
            want.reserved0 = r.reserved0;
            want.length = r.length;
            want.reserved1 = r.reserved1;
            want.reserved2 = r.reserved2;
            ZEBHeader got = want;

            const xdrtest::Bytes reference = streamEncodedHeader(&want);
            ASSERT_FALSE(reference.empty());

            char buf[32];
            memset(buf, 0x5A, sizeof buf);
            ASSERT_EQ(putZEBHeader_(&got, buf), hs);
            EXPECT_EQ(xdrtest::Bytes(buf, buf + hs), reference);
            EXPECT_EQ(buf[hs], 0x5A);  // nothing past the header
            EXPECT_EQ(got.version, 34);
            EXPECT_EQ(got.checkSum, want.checkSum);
        }
    }
    resetHeaderStateForTest_();
}
