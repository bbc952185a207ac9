// The authentication block on the wire.
#include "msg/auth.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "msg/callroq.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/testsupport/xdrtest.h"
#include "tests/support/testutil.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

nqxAuth block(int kind) {
    nqxAuth a;
    memset(&a, 0, sizeof(a));
    a.uid = 1001;
    a.gid = 100;
    strcpy(a.userName, "jdoe");
    a.kind = kind;
    return a;
}

}  // namespace

TEST(Auth, IdentKindGoldenBytes) {
    nqxAuth a = block(NQX_AUTH_IDENT);
    ZEBHeader h = xdrtest::header(34);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_nqxAuth(x, &a, &h); });
    EXPECT_EQ(wire, Wire().w(1001).w(100).s("jdoe").w(1).w(8).w(0).w(1).bytes());
    EXPECT_EQ(a.options & 1, 1);
    EXPECT_GE(nqxAuthXdrSize_(&a), static_cast<int>(wire.size()));

    nqxAuth d;
    memset(&d, 0x55, sizeof(d));
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_nqxAuth(x, &d, &h); }), 1);
    EXPECT_EQ(d.uid, 1001);
    EXPECT_STREQ(d.userName, "jdoe");
    EXPECT_EQ(d.kind, 1);
    EXPECT_EQ(d.credLen, 0);
    EXPECT_EQ(d.cred, nullptr);
    EXPECT_EQ(d.options, 1);
}

TEST(Auth, CredentialKindsSendTheLengthTwice) {
    nqxAuth a = block(NQX_AUTH_UAUTH);
    char cred[] = "tokenXY";
    a.credLen = 7;
    a.cred = cred;
    ZEBHeader h = xdrtest::header(34);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_nqxAuth(x, &a, &h); });
    EXPECT_EQ(
        wire,
        Wire().w(1001).w(100).s("jdoe").w(3).w(7).w(7).w(0x746F6B65).w(0x6E585900).w(1).bytes());
    EXPECT_GE(nqxAuthXdrSize_(&a), static_cast<int>(wire.size()));

    nqxAuth d;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_nqxAuth(x, &d, &h); }), 1);
    ASSERT_NE(d.cred, nullptr);
    EXPECT_EQ(memcmp(d.cred, "tokenXY", 7), 0);
    xdrtest::release([&](XDR* x) { return xdr_nqxAuth(x, &d, &h); });
    EXPECT_EQ(d.cred, nullptr);
}

TEST(Auth, OldPeerHasNoOptionsWord) {
    Bytes wire = Wire().w(5).w(6).s("old").w(0).w(8).w(0).w(0xDEADBEEF).bytes();
    ZEBHeader h5 = xdrtest::header(5);
    nqxAuth d;
    unsigned used = 0;
    ASSERT_EQ(xdrtest::decode(
                  wire, [&](XDR* x) { return xdr_nqxAuth(x, &d, &h5); }, &used),
              1);
    EXPECT_EQ(d.options, -1);
    EXPECT_EQ(used, wire.size() - 4);
}

TEST(Auth, ElementOfAFutureKindIsSkipped) {
    Bytes wire = Wire().w(5).w(6).s("new").w(6).w(16).w(0).w(1).w(2).w(1).bytes();
    ZEBHeader h = xdrtest::header(34);
    nqxAuth d;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_nqxAuth(x, &d, &h); }), 1);
    EXPECT_EQ(d.kind, 6);
    EXPECT_EQ(d.options, 1);
}

TEST(Auth, HostileInputIsRefused) {
    const Bytes cases[] = {
        Wire().w(1).w(2).s("u").w(3).w(0xFFFFFFFF).w(0).bytes(),           // negative length
        Wire().w(1).w(2).s("u").w(3).w(0x7FFFFFFF).w(0x7FFFFFFF).bytes(),  // past the data
        Wire().w(1).w(2).s("u").w(3).w(8).w(8).w(0).bytes(),               // truncated credential
        Wire().w(1).w(2).s("u").w(3).w(2).w(9).w(0).w(0).w(1).bytes(),     // inner count too long
        Wire().w(1).w(2).s(std::string(40, 'n')).w(1).w(8).w(0).w(1).bytes(),  // no room for NUL
        Wire().w(1).w(2).s("u").w(1).w(4).w(1).bytes(),  // element shorter than its int
        Wire().w(1).w(2).s("u").w(1).w(8).bytes(),       // element cut off
    };
    ZEBHeader h = xdrtest::header(34);
    for (const Bytes& wire : cases) {
        nqxAuth d;
        memset(&d, 0, sizeof(d));
        EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_nqxAuth(x, &d, &h); }), 0)
            << xdrtest::hex(wire);
        EXPECT_EQ(d.cred, nullptr);
    }
}
