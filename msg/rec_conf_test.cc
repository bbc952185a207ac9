// Configuration and control records: golden bytes at their version gates,
// round trips through the free direction (LeakSanitizer watches), and
// hostile counts and lengths that must fail fast.
#include "msg/rec_conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/testsupport/xdrtest.h"
#include "msg/xdrutil.h"
#include "util/errors.h"

using xdrtest::Bytes;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::header;
using xdrtest::release;
using xdrtest::Wire;

namespace {

TEST(ConfFileRecord, GoldenBytesAndOlderPeers) {
    char content[] = "NQX_A=1\n";
    char l0[] = "NQX_A=1", l1[] = "NQX_B=2";
    char* lines[] = {l0, l1};
    nqxConfFile conf{};
    strcpy(conf.filename, "nqx.conf");
    conf.content = content;
    conf.fileSize = 8;
    conf.count = 2;
    conf.lines = lines;
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_nqxConfFile(x, &conf, &h); });
    EXPECT_EQ(Bytes(Wire().s("nqx.conf").w(8).s("NQX_A=1\n").w(2).s(l0).s(l1).bytes()), got);

    nqxConfFile back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_nqxConfFile(x, &back, &h); }));
    EXPECT_STREQ("nqx.conf", back.filename);
    EXPECT_STREQ(content, back.content);
    ASSERT_EQ(2, back.count);
    EXPECT_STREQ("NQX_B=2", back.lines[1]);
    release([&](XDR* x) { return xdr_nqxConfFile(x, &back, &h); });
    EXPECT_EQ(nullptr, back.lines);

    // No content with fileSize 0; a version-17 peer sends no lines.
    ZEBHeader h17 = header(17);
    Bytes old = Wire().s("nqx.conf").w(0).bytes();
    ASSERT_EQ(1, decode(old, [&](XDR* x) { return xdr_nqxConfFile(x, &back, &h17); }));
    EXPECT_EQ(nullptr, back.content);
    EXPECT_EQ(-1, back.count);
    EXPECT_EQ(nullptr, back.lines);
    // A version-18 peer with count 0.
    ASSERT_EQ(1, decode(Wire().s("f").w(0).w(0).bytes(),
                        [&](XDR* x) { return xdr_nqxConfFile(x, &back, &h); }));
    EXPECT_EQ(0, back.count);
    EXPECT_EQ(nullptr, back.lines);

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"file name of 256", Wire().s(std::string(256, 'f')).w(0).w(0).bytes()},
        {"content past the end", Wire().s("f").w(5).w(0x7FFFFFF0).bytes()},
        {"huge line count", Wire().s("f").w(0).w(0x7FFFFFFF).s("x").bytes()},
        {"line cut short", Wire().s("f").w(2).s("ab").w(2).s("x").w(9).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nqxConfFile bad{};
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_nqxConfFile(x, &bad, &h); }));
        EXPECT_EQ(nullptr, bad.content);
        EXPECT_EQ(nullptr, bad.lines);
    }
}

TEST(UpdateRecords, GoldenBytesAndRoundTrips) {
    char n0[] = "NQX_X", v0[] = "1", n1[] = "ZEB_Y", v1[] = "";
    char* names[] = {n0, n1};
    char* values[] = {v0, v1};
    confUpdateReq upd{2, names, values};
    Bytes got = encode([&](XDR* x) { return xdr_confUpdateReq(x, &upd); });
    EXPECT_EQ(Bytes(Wire().w(2).s(n0).s(v0).s(n1).s(v1).bytes()), got);
    confUpdateReq updBack{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_confUpdateReq(x, &updBack); }));
    EXPECT_STREQ("ZEB_Y", updBack.names[1]);
    EXPECT_STREQ("", updBack.values[1]);
    release([&](XDR* x) { return xdr_confUpdateReq(x, &updBack); });
    EXPECT_EQ(0, updBack.count);

    adminUpdateReq adm{2, names};
    got = encode([&](XDR* x) { return xdr_adminUpdateReq(x, &adm); });
    EXPECT_EQ(Bytes(Wire().w(2).s(n0).s(n1).bytes()), got);
    adminUpdateReq admBack{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_adminUpdateReq(x, &admBack); }));
    EXPECT_STREQ("NQX_X", admBack.names[0]);
    release([&](XDR* x) { return xdr_adminUpdateReq(x, &admBack); });

    char host[] = "hostA";
    hostAddReq add{host, 2, names, values};
    got = encode([&](XDR* x) { return xdr_hostAddReq(x, &add); });
    EXPECT_EQ(Bytes(Wire().s("hostA").w(2).s(n0).s(v0).s(n1).s(v1).bytes()), got);
    hostAddReq addBack{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_hostAddReq(x, &addBack); }));
    EXPECT_STREQ("hostA", addBack.hostName);
    EXPECT_STREQ("1", addBack.resValues[0]);
    release([&](XDR* x) { return xdr_hostAddReq(x, &addBack); });

    char* removed = nullptr;
    ASSERT_EQ(1, decode(Wire().s("hostB").bytes(),
                        [&](XDR* x) { return xdr_hostRemoveReq(x, &removed); }));
    EXPECT_STREQ("hostB", removed);
    release([&](XDR* x) { return xdr_hostRemoveReq(x, &removed); });
    EXPECT_EQ(nullptr, removed);

    char ident[] = "hostC";
    nqxLiveConf live{1, 6, ident, 2, names, values};
    ZEBHeader h = header(34);
    got = encode([&](XDR* x) { return xdr_nqxLiveConf(x, &live, &h); });
    EXPECT_EQ(Bytes(Wire().w(1).w(6).s("hostC").w(2).s(n0).s(v0).s(n1).s(v1).bytes()), got);
    nqxLiveConf liveBack{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_nqxLiveConf(x, &liveBack, &h); }));
    EXPECT_EQ(6, liveBack.object_type);
    EXPECT_STREQ("hostC", liveBack.identity);
    EXPECT_STREQ("ZEB_Y", liveBack.keys[1]);
    release([&](XDR* x) { return xdr_nqxLiveConf(x, &liveBack, &h); });
    EXPECT_EQ(0, liveBack.nParams);
    EXPECT_EQ(0, xdr_nqxLiveConf(nullptr, &live, &h));

    zebActivate act{3};
    EXPECT_EQ(Bytes(Wire().w(3).bytes()), encode([&](XDR* x) { return xdr_zebActivate(x, &act); }));
    char e0[] = "A=1", e1[] = "B=2";
    zebEroqEnv env{e0, e1};
    got = encode([&](XDR* x) { return xdr_zebEroqEnv(x, &env); });
    EXPECT_EQ(Bytes(Wire().s(e0).s(e1).bytes()), got);
    zebEroqEnv envBack{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_zebEroqEnv(x, &envBack); }));
    EXPECT_STREQ("B=2", envBack.env1);
    free(envBack.env0);
    free(envBack.env1);
}

// The announcement's option word comes before the names.
// A removal notice carries the removed record's join time behind the
// name: a daemon that reads the name alone reads the new notice, and one
// that reads the time reads a notice of the name alone as carrying none.
TEST(RemovalNotice, TheJoinTimeFollowsTheNameAndIsOptional) {
    char host[] = "hostB";
    hostRemoveNotice n{host, 0x123456789LL};
    const Bytes got = encode([&](XDR* x) { return xdr_hostRemoveNotice(x, &n); });
    EXPECT_EQ(Bytes(Wire().s("hostB").w(1).w(0x23456789).bytes()), got);
    char* nameOnly = nullptr;
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_hostRemoveReq(x, &nameOnly); }));
    EXPECT_STREQ("hostB", nameOnly);
    release([&](XDR* x) { return xdr_hostRemoveReq(x, &nameOnly); });

    const struct {
        const char* what;
        Bytes wire;
        int64_t joinTime;
    } cases[] = {
        {"name and time", got, 0x123456789LL},
        {"the name alone", Wire().s("hostB").bytes(), NO_JOIN_TIME},
        {"half a time behind the name", Wire().s("hostB").w(7).bytes(), NO_JOIN_TIME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostRemoveNotice back{nullptr, 0};
        ASSERT_EQ(1, decode(c.wire, [&](XDR* x) { return xdr_hostRemoveNotice(x, &back); }));
        EXPECT_STREQ("hostB", back.hostName);
        EXPECT_EQ(c.joinTime, back.joinTime);
        // Written again, the notice says what it said.
        hostRemoveNotice again{nullptr, 0};
        const Bytes reEncoded = encode([&](XDR* x) { return xdr_hostRemoveNotice(x, &back); });
        ASSERT_EQ(1, decode(reEncoded, [&](XDR* x) { return xdr_hostRemoveNotice(x, &again); }));
        EXPECT_EQ(c.joinTime, again.joinTime);
        release([&](XDR* x) { return xdr_hostRemoveNotice(x, &again); });
        release([&](XDR* x) { return xdr_hostRemoveNotice(x, &back); });
        EXPECT_EQ(nullptr, back.hostName);
    }
    hostRemoveNotice none{nullptr, 0};
    EXPECT_EQ(0, decode(Bytes(), [&](XDR* x) { return xdr_hostRemoveNotice(x, &none); }));
    release([&](XDR* x) { return xdr_hostRemoveNotice(x, &none); });
}

TEST(HostAnnounce, GoldenBytesPinTheOptionBeforeTheNames) {
    char a[] = "hostA", b[] = "hostB";
    char* names[] = {a, b};
    roqHostAnnReq ann{2, names, 3};
    Bytes got = encode([&](XDR* x) { return xdr_roqHostAnnReq(x, &ann); });
    EXPECT_EQ(Bytes(Wire().w(2).w(3).s(a).s(b).bytes()), got);
    roqHostAnnReq back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_roqHostAnnReq(x, &back); }));
    EXPECT_EQ(3, back.option);
    EXPECT_STREQ("hostB", back.names[1]);
    release([&](XDR* x) { return xdr_roqHostAnnReq(x, &back); });
    EXPECT_EQ(nullptr, back.names);
    EXPECT_EQ(0, xdr_roqHostAnnReq(nullptr, &ann));
}

TEST(UpdateRecords, HostileCountsFailAndKeepNothing) {
    Bytes hugeCount = Wire().w(0x10000000).s("a").s("b").bytes();
    Bytes negative = Wire().w(0xFFFFFFFF).bytes();
    Bytes cut = Wire().w(2).s("a").s("b").s("c").bytes();
    for (const Bytes& bytes : {hugeCount, negative, cut}) {
        confUpdateReq u{};
        EXPECT_EQ(0, decode(bytes, [&](XDR* x) { return xdr_confUpdateReq(x, &u); }));
        EXPECT_EQ(nullptr, u.names);
        EXPECT_EQ(nullptr, u.values);
        adminUpdateReq a{};
        EXPECT_EQ(0, decode(Wire().w(0x10000000).s("a").bytes(),
                            [&](XDR* x) { return xdr_adminUpdateReq(x, &a); }));
        EXPECT_EQ(nullptr, a.names);
    }
    hostAddReq h{};
    EXPECT_EQ(0, decode(Wire().s("h").w(0x7FFFFFFF).s("a").s("b").bytes(),
                        [&](XDR* x) { return xdr_hostAddReq(x, &h); }));
    EXPECT_EQ(nullptr, h.hostName);
    EXPECT_EQ(0, h.count);
    roqHostAnnReq ann{};
    EXPECT_EQ(0, decode(Wire().w(0x7FFFFFFF).w(1).s("a").bytes(),
                        [&](XDR* x) { return xdr_roqHostAnnReq(x, &ann); }));
    EXPECT_EQ(0, ann.count);
    EXPECT_EQ(nullptr, ann.names);
    nqxLiveConf live{};
    ZEBHeader hd = header(34);
    EXPECT_EQ(0, decode(Wire().w(1).w(6).s("id").w(0x7FFFFFFF).s("k").s("v").bytes(),
                        [&](XDR* x) { return xdr_nqxLiveConf(x, &live, &hd); }));
    EXPECT_EQ(nullptr, live.identity);
    EXPECT_EQ(0, live.nParams);
}

TEST(PasswdRecords, BlocksTravelAsSixtyFourBytes) {
    char user[] = "alice";
    char b0[64], b1[64];
    memset(b0, 'a', sizeof b0);
    memset(b1, 'b', sizeof b1);
    passwdReq req{user, b0, b1};
    Bytes got = encode([&](XDR* x) { return xdr_passwdReq(x, &req); });
    EXPECT_EQ(Bytes(Wire().s("alice").s(std::string(64, 'a')).s(std::string(64, 'b')).bytes()),
              got);
    passwdReq back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_passwdReq(x, &back); }));
    EXPECT_EQ(0, memcmp(back.block1, b1, 64));
    release([&](XDR* x) { return xdr_passwdReq(x, &back); });
    EXPECT_EQ(nullptr, back.block0);

    // Shorter blocks are accepted (zero-filled), longer ones refused.
    ASSERT_EQ(1, decode(Wire().s("bob").s("xy").s("").bytes(),
                        [&](XDR* x) { return xdr_passwdReq(x, &back); }));
    EXPECT_EQ('y', back.block0[1]);
    EXPECT_EQ(0, back.block0[2]);
    release([&](XDR* x) { return xdr_passwdReq(x, &back); });
    EXPECT_EQ(0, decode(Wire().s("bob").s(std::string(65, 'z')).s("").bytes(),
                        [&](XDR* x) { return xdr_passwdReq(x, &back); }));
    EXPECT_EQ(nullptr, back.userName);
    EXPECT_EQ(nullptr, back.block0);
    // The second block failing frees the first one (the leak checker sees
    // anything left).
    EXPECT_EQ(0, decode(Wire().s("bob").s("xy").s(std::string(65, 'z')).bytes(),
                        [&](XDR* x) { return xdr_passwdReq(x, &back); }));
    EXPECT_EQ(nullptr, back.userName);
    EXPECT_EQ(nullptr, back.block0);
    EXPECT_EQ(nullptr, back.block1);

    nqxAuth auth{};
    auth.uid = 7;
    strcpy(auth.userName, "alice");
    auth.kind = NQX_AUTH_IDENT;
    passwdRemoveReq rem{req, &auth};
    ZEBHeader h = header(34);
    got = encode([&](XDR* x) { return xdr_passwdRemoveReq(x, &rem, &h); });
    nqxAuth authBack{};
    passwdRemoveReq remBack{{}, &authBack};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_passwdRemoveReq(x, &remBack, &h); }));
    EXPECT_STREQ("alice", remBack.req.userName);
    EXPECT_EQ(7, authBack.uid);
    EXPECT_EQ(1, authBack.options & 1);
    release([&](XDR* x) { return xdr_passwdRemoveReq(x, &remBack, &h); });
    // An authentication block cut short releases the password part too.
    Bytes cutAuth(got.begin(), got.end() - 8);
    passwdRemoveReq remBad{{}, &authBack};
    EXPECT_EQ(0, decode(cutAuth, [&](XDR* x) { return xdr_passwdRemoveReq(x, &remBad, &h); }));
    EXPECT_EQ(nullptr, remBad.req.userName);
}

TEST(DebugRecord, VersionGatesOfTargetHostAndFinalInt) {
    debugReq req{};
    req.opCode = 16;
    req.level = 2;
    req.logClass = 0x8;
    req.options = 1;
    char host[] = "hostA";
    char target[] = "ALL_HOSTS";
    req.hostName = host;
    strcpy(req.logFileName, "/tmp/dump.txt");
    req.targetHost = target;
    req.finalInt = 9;
    Bytes base = Wire().w(16).w(2).w(8).w(1).s("hostA").s("/tmp/dump.txt").bytes();
    struct Case {
        int version;
        Bytes wire;
        const char* target;
        int finalInt;
    } cases[] = {
        {34, Wire().raw(base).s("ALL_HOSTS").w(9).bytes(), "ALL_HOSTS", 9},
        {24, Wire().raw(base).s("ALL_HOSTS").bytes(), "ALL_HOSTS", -5},
        {23, base, "", -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ZEBHeader h = header(c.version);
        EXPECT_EQ(c.wire, encode([&](XDR* x) { return xdr_debugReq(x, &req, &h); }));
        debugReq back{};
        back.finalInt = -5;
        ASSERT_EQ(1, decode(c.wire, [&](XDR* x) { return xdr_debugReq(x, &back, &h); }));
        EXPECT_STREQ("hostA", back.hostName);
        EXPECT_STREQ("/tmp/dump.txt", back.logFileName);
        EXPECT_STREQ(c.target, back.targetHost);
        EXPECT_EQ(c.finalInt, back.finalInt);
    }
    ZEBHeader h = header(34);
    debugReq bad{};
    EXPECT_EQ(0,
              decode(Wire().w(1).w(1).w(1).w(1).s(std::string(65, 'h')).s("f").s("t").w(0).bytes(),
                     [&](XDR* x) { return xdr_debugReq(x, &bad, &h); }));
    EXPECT_EQ(
        0, decode(Wire().w(1).w(1).w(1).w(1).s("h").s(std::string(1024, 'f')).s("t").w(0).bytes(),
                  [&](XDR* x) { return xdr_debugReq(x, &bad, &h); }));
    EXPECT_EQ(0, decode(Wire().w(1).w(1).w(1).w(1).s("h").s("f").w(0x7FFFFFFF).bytes(),
                        [&](XDR* x) { return xdr_debugReq(x, &bad, &h); }));
    resetDebugReqForTest_();
}

TEST(LockRecord, GoldenBytesAndHostileName) {
    roqLockReq req{};
    req.uid = 1234;
    req.operation = 1;
    req.duration = 600;
    strcpy(req.userName, "alice");
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_roqLockReq(x, &req, &h); });
    EXPECT_EQ(Bytes(Wire().w(1).w(600).w(1234).s("alice").bytes()), got);
    roqLockReq back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_roqLockReq(x, &back, &h); }));
    EXPECT_EQ(600, back.duration);
    EXPECT_STREQ("alice", back.userName);

    EXPECT_EQ(0, decode(Wire().w(0).w(60).w(1).s(std::string(40, 'u')).bytes(),
                        [&](XDR* x) { return xdr_roqLockReq(x, &back, &h); }));
}

TEST(ConfDumpRecord, GoldenBytesRoundTripAndHostileCounts) {
    char n0[] = "NQX_A", v0[] = "1", n1[] = "NQX_B", t1[] = "note";
    confParamsEnt ents[2] = {{0, n0, v0, nullptr}, {0, n1, nullptr, t1}};
    char stamp[] = "Thu Jan  1 00:00:00 1970\n";
    confParamsDump dump{2, stamp, ents};
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_confParamsDump_(x, &dump, &h); });
    Bytes want =
        Wire().w(2).s(stamp).w(28).w(1).s("NQX_A").s("1").w(28).w(2).s("NQX_B").s("note").bytes();
    EXPECT_EQ(want, got);
    EXPECT_GE(confParamsXdrSize_(&dump) + 8, static_cast<int>(got.size()));
    EXPECT_EQ(xdrStrSize_("NQX_A") + xdrStrSize_("1") + 12, confParamsEntXdrSize_(&ents[0]));

    confParamsDump back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_confParamsDump_(x, &back, &h); }));
    ASSERT_EQ(2, back.count);
    EXPECT_EQ(1, back.entries[0].flags);
    EXPECT_STREQ("1", back.entries[0].value);
    EXPECT_EQ(nullptr, back.entries[1].value);
    EXPECT_STREQ("note", back.entries[1].third);
    EXPECT_STREQ(stamp, back.timeStamp);
    freeConfParams_(&back);

    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_confParamsDump_(x, &back, &h); }));
    release([&](XDR* x) { return xdr_confParamsDump_(x, &back, &h); });
    EXPECT_EQ(0, back.count);

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"huge count", Wire().w(0x7FFFFFFF).s("t").w(12).w(0).s("a").bytes()},
        {"negative count", Wire().w(0xFFFFFFFF).s("t").bytes()},
        {"second entry cut short", Wire().w(2).s("t").w(16).w(0).s("a").w(16).w(1).s("b").bytes()},
        {"value past the end", Wire().w(1).s("t").w(20).w(1).s("a").w(0x7FFFFFFF).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        confParamsDump bad{};
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_confParamsDump_(x, &bad, &h); }));
        EXPECT_EQ(nullptr, bad.entries);
        EXPECT_EQ(nullptr, bad.timeStamp);
    }
}

}  // namespace
