// The extension list and the long strings that travel in it.
#include "msg/xdrext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/testsupport/xdrtest.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

Bytes encodeResreq(const char* text, int version) {
    ZEBHeader h = xdrtest::header(version);
    char* p = const_cast<char*>(text);
    return xdrtest::encode([&](XDR* x) { return xdr_resreqExt(x, &p, &h); });
}

}  // namespace

TEST(ResreqExt, PlainFieldUpTo511Characters) {
    std::string text(511, 'r');
    Bytes wire = encodeResreq(text.c_str(), 34);
    EXPECT_EQ(wire, Wire().s(text).w(0).bytes());
    EXPECT_EQ(encodeResreq(nullptr, 34), Wire().s("").w(0).bytes());
    EXPECT_EQ(encodeResreq("select[ok]", 33), Wire().s("select[ok]").bytes());
}

TEST(ResreqExt, From512CharactersTheExtensionCarriesIt) {
    std::string text(512, 's');
    Bytes wire = encodeResreq(text.c_str(), 34);
    EXPECT_EQ(wire, Wire().s("").w(1).w(33).s(text).bytes());

    ZEBHeader peer34 = xdrtest::header(34);
    char* out = nullptr;
    unsigned used = 0;
    ASSERT_EQ(xdrtest::decode(
                  wire, [&](XDR* x) { return xdr_resreqExt(x, &out, &peer34); }, &used),
              1);
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(out, text);
    xdrtest::release([&](XDR* x) { return xdr_resreqExt(x, &out, &peer34); });
    EXPECT_EQ(out, nullptr);

    // A version-33 peer sends no list; the plain field is all there is.
    ZEBHeader peer33 = xdrtest::header(33);
    ASSERT_EQ(xdrtest::decode(
                  wire, [&](XDR* x) { return xdr_resreqExt(x, &out, &peer33); }, &used),
              1);
    EXPECT_EQ(used, 4u);
    EXPECT_STREQ(out, "");
    free(out);
}

TEST(ResreqExt, UnknownKeysAreFreedKnownKeyReplacesTheField) {
    Bytes wire = Wire().s("short").w(2).w(5).s("other").w(33).s("the full one").bytes();
    ZEBHeader h = xdrtest::header(34);
    char* out = nullptr;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_resreqExt(x, &out, &h); }), 1);
    EXPECT_STREQ(out, "the full one");
    free(out);
}

TEST(ExtParamList, FortyEntriesAtMost) {
    extParamList list;
    memset(&list, 0, sizeof(list));
    for (int i = 0; i < EXT_PARAM_MAX; i++)
        ASSERT_EQ(extParamListAdd_(&list, i, "v"), 1);
    EXPECT_EQ(extParamListAdd_(&list, 99, "w"), 0);
    EXPECT_EQ(list.count, EXT_PARAM_MAX);
    EXPECT_EQ(list.entries[EXT_PARAM_MAX - 1].key, EXT_PARAM_MAX - 1);
    extParamListFree_(&list);
    EXPECT_EQ(list.entries[0].value, nullptr);

    // A full list fails the encoding of a long string.
    for (int i = 0; i < EXT_PARAM_MAX; i++)
        extParamListAdd_(&list, i, "v");
    list.count = EXT_PARAM_MAX;
    std::string text(600, 'x');
    bool ok = true;
    xdrtest::encode([&](XDR* x) { return xdr_longString_(x, text.c_str(), &list, 33, 512); }, 4096,
                    &ok);
    EXPECT_FALSE(ok);
    extParamListFree_(&list);
}

TEST(ExtParamList, HostileCountsAndValuesAreRefused) {
    const Bytes cases[] = {
        Wire().w(41).bytes(),                                // more entries than the list holds
        Wire().w(0xFFFFFFFF).bytes(),                        // negative
        Wire().w(40).w(1).s("a").bytes(),                    // 40 announced, one there
        Wire().w(2).w(1).s("a").w(2).w(0x7FFFFFFF).bytes(),  // huge value length
        Wire().w(1).w(33).bytes(),                           // value missing
    };
    for (const Bytes& wire : cases) {
        extParamList list;
        memset(&list, 0xEE, sizeof(list));
        EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_extParamList(x, &list); }), 0)
            << xdrtest::hex(wire);
    }
    // The same through the requirement coder: nothing is left allocated.
    ZEBHeader h = xdrtest::header(34);
    char* out = nullptr;
    EXPECT_EQ(xdrtest::decode(Wire().s("x").w(2).w(1).s("a").w(2).bytes(),
                              [&](XDR* x) { return xdr_resreqExt(x, &out, &h); }),
              0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(xdrtest::decode(Wire().s(std::string(513, 'z')).w(0).bytes(),
                              [&](XDR* x) { return xdr_resreqExt(x, &out, &h); }),
              0);
}

// The long form carries what the plain field cannot, up to its bound; past
// it the request is refused with nothing decoded, judged by the length
// word alone (every byte of the text is there).
TEST(ResreqExt, RequirementsArriveWholeUpToTheBound) {
    const struct {
        size_t length;
        bool arrives;
    } cases[] = {
        {511, true},
        {512, true},
        {513, true},
        {600, true},
        {RESREQ_LONG_LIMIT, true},
        {RESREQ_LONG_LIMIT + 1, false},
    };
    ZEBHeader h = xdrtest::header(34);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'q');
        const Bytes wire = c.length < RESREQ_PLAIN_LIMIT
                               ? Wire().s(text).w(0).bytes()
                               : Wire().s("").w(1).w(EXT_KEY_RESREQ).s(text).bytes();
        if (c.arrives) {
            EXPECT_EQ(encodeResreq(text.c_str(), 34), wire);
        }
        char* out = nullptr;
        unsigned used = 0;
        EXPECT_EQ(xdrtest::decode(
                      wire, [&](XDR* x) { return xdr_resreqExt(x, &out, &h); }, &used),
                  c.arrives ? 1 : 0);
        if (c.arrives) {
            EXPECT_EQ(used, wire.size());
            EXPECT_EQ(out, text);
            free(out);
        } else {
            EXPECT_EQ(out, nullptr);
            // The list itself refuses the value before copying it.
            extParamList list;
            memset(&list, 0, sizeof(list));
            const Bytes listOnly = Wire().w(2).w(5).s("kept?").w(EXT_KEY_RESREQ).s(text).bytes();
            EXPECT_EQ(xdrtest::decode(listOnly, [&](XDR* x) { return xdr_extParamList(x, &list); }),
                      0);
            EXPECT_EQ(list.count, 0);
            EXPECT_EQ(list.entries[0].value, nullptr);
            EXPECT_EQ(list.entries[1].value, nullptr);
        }
    }
    // Another key may carry a longer text: the bound is the requirement's.
    extParamList list;
    memset(&list, 0, sizeof(list));
    const std::string other(RESREQ_LONG_LIMIT + 1, 'o');
    ASSERT_EQ(xdrtest::decode(Wire().w(1).w(5).s(other).bytes(),
                              [&](XDR* x) { return xdr_extParamList(x, &list); }),
              1);
    EXPECT_EQ(list.entries[0].value, other);
    extParamListFree_(&list);
}

TEST(LongStringField, Key20ForPeersAbove16AndBoundedCopy) {
    char buf[300];
    std::string text(280, 'L');
    strcpy(buf, text.c_str());
    longStringField field{buf, sizeof(buf)};
    ZEBHeader h34 = xdrtest::header(34);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_longStringField_(x, &field, &h34); });
    EXPECT_EQ(wire, Wire().s("").w(1).w(20).s(text).bytes());

    char in[300];
    longStringField back{in, sizeof(in)};
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_longStringField_(x, &back, &h34); }),
              1);
    EXPECT_EQ(std::string(in), text);

    // The long form never runs past the receiver's buffer.
    char small[100];
    longStringField tight{small, sizeof(small)};
    EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_longStringField_(x, &tight, &h34); }),
              0);

    // Short text, and a version-16 peer without the list.
    strcpy(buf, "brief");
    ZEBHeader h16 = xdrtest::header(16);
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_longStringField_(x, &field, &h16); }),
              Wire().s("brief").bytes());
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_longStringField_(x, &field, &h34); }),
              Wire().s("brief").w(0).bytes());
}
