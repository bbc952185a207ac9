// Placement and load records: golden bytes at their version gates, the long
// requirement carried in the extension list, the decoded-reply buffers, and
// hostile counts that must fail before anything large is allocated.
#include "msg/rec_place.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "msg/testsupport/xdrtest.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"

using xdrtest::Bytes;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::header;
using xdrtest::Wire;

namespace {

decisionReq sampleReq(char* resReq, char** names, int numNames) {
    decisionReq r{};
    r.selection = DECISION_FROM_NAMES;
    r.options = 0x10;
    strcpy(r.hostType, "linux");
    r.numHosts = 2;
    r.resReq = resReq;
    r.numNames = numNames;
    r.names = names;
    return r;
}

TEST(DecisionReq, GoldenBytesAtVersionGates) {
    char res[] = "mem>1";
    char a[] = "hostA", b[] = "hostB@c1";
    char* names[] = {a, b};
    decisionReq req = sampleReq(res, names, 2);
    Bytes base =
        Wire().w(1).w(0x10).s("linux").w(2).s("mem>1").w(2).s("hostA").s("hostB@c1").bytes();
    for (int version : {34, 33}) {
        SCOPED_TRACE(version);
        ZEBHeader h = header(version);
        Bytes got = encode([&](XDR* x) { return xdr_decisionReq(x, &req, &h); });
        Bytes want = base;
        if (version >= 34)
            want = Wire().raw(base).w(0).bytes();  // empty extension list
        EXPECT_EQ(want, got);
        EXPECT_GE(decisionReqXdrSize_(&req), static_cast<int>(base.size()));

        decisionReq back{};
        ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_decisionReq(x, &back, &h); }));
        EXPECT_EQ(1, back.selection);
        EXPECT_STREQ("linux", back.hostType);
        EXPECT_STREQ("mem>1", back.resReq);
        ASSERT_EQ(2, back.numNames);
        EXPECT_STREQ("hostB@c1", back.names[1]);
        xdrtest::release([&](XDR* x) { return xdr_decisionReq(x, &back, &h); });
        EXPECT_EQ(nullptr, back.names);
        EXPECT_EQ(nullptr, back.resReq);
    }
    EXPECT_EQ(xdrStrSize_("mem>1") + 56 + xdrStrSize_("hostA") + xdrStrSize_("hostB@c1"),
              decisionReqXdrSize_(&req));
}

TEST(DecisionReq, LongRequirementTravelsInTheExtensionUpToItsBound) {
    std::string longReq(512, 'r');
    char* names[1] = {nullptr};
    decisionReq req = sampleReq(longReq.data(), names, 0);
    ZEBHeader h34 = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_decisionReq(x, &req, &h34); });
    EXPECT_EQ(Bytes(Wire().w(1).w(0x10).s("linux").w(2).s("").w(0).w(1).w(33).s(longReq).bytes()),
              got);

    decisionReq back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_decisionReq(x, &back, &h34); }));
    EXPECT_EQ(longReq, back.resReq);
    EXPECT_EQ(nullptr, back.names);  // name count 0
    xdrtest::release([&](XDR* x) { return xdr_decisionReq(x, &back, &h34); });

    // A version-33 peer's request has no list: the plain field stays.
    ZEBHeader h33 = header(33);
    Bytes old = Wire().w(0).w(0).s(" ").w(1).s("select[ok]").w(1).s("me").bytes();
    ASSERT_EQ(1, decode(old, [&](XDR* x) { return xdr_decisionReq(x, &back, &h33); }));
    EXPECT_STREQ("select[ok]", back.resReq);
    EXPECT_STREQ(" ", back.hostType);
    xdrtest::release([&](XDR* x) { return xdr_decisionReq(x, &back, &h33); });

    // Past the bound it goes out the same way, and the receiver refuses it
    // before anyone parses it.
    std::string tooLong(RESREQ_LONG_LIMIT + 1, 'r');
    req.resReq = tooLong.data();
    got = encode([&](XDR* x) { return xdr_decisionReq(x, &req, &h34); });
    EXPECT_EQ(Bytes(Wire().w(1).w(0x10).s("linux").w(2).s("").w(0).w(1).w(33).s(tooLong).bytes()),
              got);
    decisionReq refused{};
    EXPECT_EQ(0, decode(got, [&](XDR* x) { return xdr_decisionReq(x, &refused, &h34); }));
    EXPECT_EQ(nullptr, refused.resReq);
    EXPECT_EQ(nullptr, refused.names);
}

TEST(DecisionReq, HostileInputFailsAndKeepsNothing) {
    std::string s512(512, 'x');
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"truncated", Wire().w(0).w(0).bytes()},
        {"huge name count", Wire().w(0).w(0).s("t").w(1).s("r").w(0x7FFFFFFF).s("a").bytes()},
        {"negative name count", Wire().w(0).w(0).s("t").w(1).s("r").w(0xFFFFFFFF).w(0).bytes()},
        {"host type of 40", Wire().w(0).w(0).s(std::string(40, 't')).w(1).s("r").w(0).w(0).bytes()},
        {"plain requirement of 513",
         Wire().w(0).w(0).s("t").w(1).s(std::string(513, 'r')).w(0).w(0).bytes()},
        {"name of 65",
         Wire().w(0).w(0).s("t").w(1).s("r").w(2).s("a").s(std::string(65, 'n')).bytes()},
        {"extension count 41", Wire().w(0).w(0).s("t").w(1).s("r").w(1).s("a").w(41).bytes()},
        {"extension cut short",
         Wire().w(0).w(0).s("t").w(1).s("r").w(1).s("a").w(1).w(33).w(600).bytes()},
        {"extension requirement past its bound", Wire()
                                                     .w(0)
                                                     .w(0)
                                                     .s("t")
                                                     .w(1)
                                                     .s("")
                                                     .w(1)
                                                     .s("a")
                                                     .w(1)
                                                     .w(33)
                                                     .s(std::string(RESREQ_LONG_LIMIT + 1, 'r'))
                                                     .bytes()},
        {"extension requirement of 1 MB behind a short one", Wire()
                                                                 .w(0)
                                                                 .w(0)
                                                                 .s("t")
                                                                 .w(1)
                                                                 .s("")
                                                                 .w(1)
                                                                 .s("a")
                                                                 .w(2)
                                                                 .w(33)
                                                                 .s("mem>1")
                                                                 .w(33)
                                                                 .s(std::string(1 << 20, '1'))
                                                                 .bytes()},
    };
    ZEBHeader h = header(34);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        decisionReq back{};
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_decisionReq(x, &back, &h); }));
        EXPECT_EQ(nullptr, back.names);
        EXPECT_EQ(nullptr, back.resReq);
    }
}

TEST(PlaceReply, GoldenBytesAndBufferReplacedByNextDecode) {
    placeReplyEnt ents[2] = {{"hostA", 3}, {"hostB", 1}};
    placeReply reply{2, ents};
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_placeReply(x, &reply, &h); });
    EXPECT_EQ(Bytes(Wire().w(2).w(20).s("hostA").w(3).w(20).s("hostB").w(1).bytes()), got);

    placeReply first{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_placeReply(x, &first, &h); }));
    EXPECT_STREQ("hostB", first.entries[1].hostName);
    EXPECT_EQ(1, first.entries[1].count);
    // The second decode frees the first one's entries (LeakSanitizer).
    placeReply second{};
    Bytes one = Wire().w(1).w(24).s("hostC").w(7).w(99).bytes();  // element carries a newer field
    unsigned used = 0;
    ASSERT_EQ(1, decode(
                     one, [&](XDR* x) { return xdr_placeReply(x, &second, &h); }, &used));
    EXPECT_EQ(one.size(), used);
    EXPECT_STREQ("hostC", second.entries[0].hostName);
    xdrtest::release([&](XDR* x) { return xdr_placeReply(x, &second, &h); });
    EXPECT_EQ(nullptr, second.entries);

    for (const Bytes& bad : {Bytes(Wire().w(0x20000000).w(16).s("a").w(1).bytes()),
                             Bytes(Wire().w(2).w(16).s("a").w(1).w(16).s("b").bytes()),
                             Bytes(Wire().w(1).w(2).s("a").w(1).bytes())}) {
        placeReply r{};
        EXPECT_EQ(0, decode(bad, [&](XDR* x) { return xdr_placeReply(x, &r, &h); }));
        EXPECT_EQ(nullptr, r.entries);
    }
}

loadReply sampleLoad(int nIndx, std::vector<std::string>& names, std::vector<char*>& namePtrs,
                     std::vector<int32_t>& status, std::vector<float>& li, loadReplyEnt* ent) {
    for (int i = 0; i < nIndx; i++)
        names.push_back("i" + std::to_string(i));
    for (auto& n : names)
        namePtrs.push_back(n.data());
    namePtrs.push_back(nullptr);
    status.assign(nIndx / 32 + 2, 0);
    status[0] = 0x10000;
    li.assign(nIndx, 0.0f);
    for (int i = 0; i < nIndx; i++)
        li[i] = static_cast<float>(i) + 0.5f;
    strcpy(ent->hostName, "hostA");
    ent->status = status.data();
    ent->li = li.data();
    loadReply r{};
    r.nHosts = 1;
    r.nIndx = nIndx;
    r.indicies = namePtrs.data();
    r.loadMatrix = ent;
    r.flags = 4;
    r.changeCount = -1;  // the change count is a signed word
    return r;
}

TEST(LoadReply, GoldenBytesAndVersionGates) {
    std::vector<std::string> names;
    std::vector<char*> ptrs;
    std::vector<int32_t> status;
    std::vector<float> li;
    loadReplyEnt ent;
    loadReply reply = sampleLoad(2, names, ptrs, status, li, &ent);
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_loadReply(x, &reply, &h); });
    Bytes want = Wire()
                     .w(1)
                     .w(2)
                     .s("i0")
                     .s("i1")
                     .w(32)
                     .s("hostA")
                     .w(0x10000)
                     .w(0)
                     .f(0.5f)
                     .f(1.5f)
                     .w(4)
                     .w(0xFFFFFFFF)
                     .bytes();
    EXPECT_EQ(want, got);

    struct Case {
        int version;
        int flags;
        int changeCount;
        size_t cut;  // trailing words an older peer does not send
    } cases[] = {{34, 4, -1, 0}, {13, 4, -1, 0}, {12, 4, 0, 4}, {4, 0, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ZEBHeader hv = header(c.version);
        Bytes bytes(want.begin(), want.end() - c.cut);
        loadReply back{};
        unsigned used = 0;
        ASSERT_EQ(1, decode(
                         bytes, [&](XDR* x) { return xdr_loadReply(x, &back, &hv); }, &used));
        EXPECT_EQ(bytes.size(), used);
        EXPECT_EQ(c.flags, back.flags);
        EXPECT_EQ(c.changeCount, back.changeCount);
        EXPECT_STREQ("i1", back.indicies[1]);
        EXPECT_EQ(nullptr, back.indicies[2]);
        EXPECT_EQ(0x10000, back.loadMatrix[0].status[0]);
        EXPECT_FLOAT_EQ(1.5f, back.loadMatrix[0].li[1]);
        xdrtest::release([&](XDR* x) { return xdr_loadReply(x, &back, &hv); });
    }
}

TEST(LoadReply, FortyIndicesCarryThreeStatusWordsAndReuseTheNameArray) {
    std::vector<std::string> names;
    std::vector<char*> ptrs;
    std::vector<int32_t> status;
    std::vector<float> li;
    loadReplyEnt ent;
    loadReply reply = sampleLoad(40, names, ptrs, status, li, &ent);
    status[2] = 0x80;
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_loadReply(x, &reply, &h); });
    // 8 + 40 names of 8 bytes + element (4 + 12 name + 3 words + 40 floats) + 8
    EXPECT_EQ(8u + 320 + 4 + 12 + 12 + 160 + 8, got.size());

    loadReply back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_loadReply(x, &back, &h); }));
    EXPECT_EQ(0x80, back.loadMatrix[0].status[2]);
    EXPECT_STREQ("i39", back.indicies[39]);
    // A second, smaller reply reuses the name array; the buffer is renewed.
    std::vector<std::string> n2;
    std::vector<char*> p2;
    std::vector<int32_t> s2;
    std::vector<float> l2;
    loadReplyEnt e2;
    loadReply small = sampleLoad(3, n2, p2, s2, l2, &e2);
    Bytes got2 = encode([&](XDR* x) { return xdr_loadReply(x, &small, &h); });
    char** before = back.indicies;
    ASSERT_EQ(1, decode(got2, [&](XDR* x) { return xdr_loadReply(x, &back, &h); }));
    EXPECT_EQ(before, back.indicies);
    EXPECT_EQ(3, back.nIndx);
    EXPECT_EQ(nullptr, back.indicies[3]);
    // And a larger one after it grows the array again.
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_loadReply(x, &back, &h); }));
    EXPECT_STREQ("i39", back.indicies[39]);
    xdrtest::release([&](XDR* x) { return xdr_loadReply(x, &back, &h); });
}

TEST(LoadReply, HostileCountsFailFast) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"huge host count", Wire().w(0x7FFFFFFF).w(1).s("i0").w(12).bytes()},
        {"huge index count", Wire().w(1).w(0x7FFFFFFF).s("i0").bytes()},
        {"negative counts", Wire().w(0xFFFFFFFF).w(0).w(0).w(0).bytes()},
        {"index name of 40", Wire().w(0).w(1).s(std::string(40, 'n')).w(0).w(0).bytes()},
        {"entry cut short", Wire().w(1).w(0).w(16).s("hostA").w(0).w(0).bytes()},
        {"element length below what was read",
         Wire().w(1).w(0).w(8).s("hostA").w(0).w(0).w(0).w(0).bytes()},
    };
    ZEBHeader h = header(34);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loadReply back{};
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_loadReply(x, &back, &h); }));
        EXPECT_EQ(nullptr, back.loadMatrix);
        xdrtest::release([&](XDR* x) { return xdr_loadReply(x, &back, &h); });
    }
}

TEST(JobXfer, GoldenBytesLongRequirementAndHostileCounts) {
    placeReplyEnt ents[1] = {{"hostA", 2}};
    char res[] = "-";
    jobXfer xfer{1, res, ents};
    ZEBHeader h = header(34);
    Bytes got = encode([&](XDR* x) { return xdr_jobXfer(x, &xfer, &h); });
    EXPECT_EQ(Bytes(Wire().w(1).s("-").w(20).s("hostA").w(2).w(0).bytes()), got);
    EXPECT_EQ(xdrStrSize_("-") + 4 + 68, jobXferXdrSize_(&xfer));

    std::string longReq(512, 'q');
    xfer.resReq = longReq.data();
    got = encode([&](XDR* x) { return xdr_jobXfer(x, &xfer, &h); });
    jobXfer back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_jobXfer(x, &back, &h); }));
    EXPECT_EQ(longReq, back.resReq);
    EXPECT_STREQ("hostA", back.placeInfo[0].hostName);

    std::string tooLong(RESREQ_LONG_LIMIT + 1, 'q');
    xfer.resReq = tooLong.data();
    got = encode([&](XDR* x) { return xdr_jobXfer(x, &xfer, &h); });
    jobXfer refused{};
    EXPECT_EQ(0, decode(got, [&](XDR* x) { return xdr_jobXfer(x, &refused, &h); }));
    EXPECT_EQ(nullptr, refused.resReq);
    EXPECT_EQ(nullptr, refused.placeInfo);
    ZEBHeader h33 = header(33);
    jobXfer again{};
    ASSERT_EQ(1, decode(Wire().w(1).s("r").w(20).s("hostB").w(1).bytes(),
                        [&](XDR* x) { return xdr_jobXfer(x, &again, &h33); }));
    EXPECT_STREQ("hostB", again.placeInfo[0].hostName);
    free(back.resReq);  // its decisions went with the second decode
    xdrtest::release([&](XDR* x) { return xdr_jobXfer(x, &again, &h33); });

    jobXfer bad{};
    EXPECT_EQ(0, decode(Wire().w(0x10000000).s("r").w(16).s("a").w(1).bytes(),
                        [&](XDR* x) { return xdr_jobXfer(x, &bad, &h); }));
    EXPECT_EQ(nullptr, bad.resReq);
    EXPECT_EQ(nullptr, bad.placeInfo);
}

TEST(IndexVectors, RoundTripOfBothForms) {
    indexVectorsExt rec{};
    rec.base.word0 = 3;
    rec.base.vector1[29] = 2.5f;
    rec.triples[2][2] = 9;
    strcpy(rec.text2, "long text");
    Bytes got = encode([&](XDR* x) { return xdr_indexVectorsExt_(x, &rec); });
    EXPECT_EQ(4u * (2 + 60 + 9) + 4 + 4 + 16, got.size());
    indexVectorsExt back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_indexVectorsExt_(x, &back); }));
    EXPECT_EQ(3, back.base.word0);
    EXPECT_FLOAT_EQ(2.5f, back.base.vector1[29]);
    EXPECT_EQ(9, back.triples[2][2]);
    EXPECT_STREQ("long text", back.text2);
}

}  // namespace
