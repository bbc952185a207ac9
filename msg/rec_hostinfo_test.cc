// Host-information records: a version table built from what peers of each
// version send, golden bytes of this system's own encoding, the index limits
// for older peers, hostile input (huge counts, bitmap words past their
// buffers, deep trees, bad value types, bad addresses) and two replies
// decoded in a row (LeakSanitizer watches).
#include "msg/rec_hostinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/addr.h"
#include "msg/testsupport/xdrtest.h"
#include "util/errors.h"

using xdrtest::Bytes;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::header;
using xdrtest::release;
using xdrtest::topoChain;
using xdrtest::Wire;

namespace {

const int64_t k6GiB = 6LL << 30;

// The Host node with a 64-bit memory attribute and one socket.
Bytes treeWire() {
    return Wire().w(2).w(0).w(1).w(0x00400004).w(1).w(0x80000000).w(1).w(4).w(0).w(0).w(0).bytes();
}

// One host entry as a peer of this version sends it (model index 7).
Bytes entryWire(int version, bool tree = true) {
    Wire e;
    e.s("hostA").w(0x80000000u | (3u << 16) | 7u).w((4464u << 16) | 8u).w(0x5).s("8:00-18:00");
    e.f(1.5f).f(2.5f).w(1).w(0).w(1).w(2048).w(100);
    if (version >= 4)
        e.w(1).w(0x3).w(0x200);
    if (version >= 24)
        e.w(0x2);
    if (version >= 26) {
        e.w(tree ? 1 : 0);
        if (tree)
            e.raw(treeWire());
    }
    return Wire().w(static_cast<uint32_t>(e.bytes().size() + 4)).raw(e.bytes()).bytes();
}

// A whole one-host reply as a peer of this version sends it.
Bytes replyWire(int version, bool tree = true) {
    Wire r;
    r.w(1).w(2).w(0).w(0).w(0);  // one host, two indices, empty name tables
    r.raw(entryWire(version, tree));
    if (version >= 7)
        r.w(70000);
    if (version >= 14)
        r.w(0x2);
    if (version >= 15)
        r.w(4).w(16);
    if (version >= 16)
        r.s("10.1.2.3");
    if (version >= 18)
        r.w(2).w(16).w(32);
    r.w(1700000000);
    return r.bytes();
}

TEST(HostInfoRec, VersionTableOfWhatOlderPeersSend) {
    struct Case {
        int version;
        int maxMem, attr, dres, procValue, coresExtra;
        bool addr;
        int pprocs, cores, threads;
        bool tree;
    } cases[] = {
        {3, 4464, 0, 0, 2, 1, false, -1, 1, -1, false},
        {6, 4464, 0x200, 0, 2, 1, false, -1, 1, -1, false},
        {7, 70000, 0x200, 0, 2, 1, false, -1, 1, -1, false},
        {14, 70000, 0x200, 0x2, 2, 1, false, -1, 1, -1, false},
        {15, 70000, 0x200, 0x2, 4, 16, false, -1, 16, -1, false},
        {16, 70000, 0x200, 0x2, 4, 16, true, -1, 16, -1, false},
        {18, 70000, 0x200, 0x2, 4, 16, true, 2, 16, 32, false},
        {24, 70000, 0x200, 0x2, 4, 16, true, 2, 16, 32, false},
        {26, 70000, 0x200, 0x2, 4, 16, true, 2, 16, 32, true},
        {34, 70000, 0x200, 0x2, 4, 16, true, 2, 16, 32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ZEBHeader h = header(c.version);
        shortInfo si{};
        hostInfoRec rec{};
        rec.nameTables = &si;
        Bytes bytes = replyWire(c.version);
        unsigned used = 0;
        ASSERT_EQ(1, decode(
                         bytes, [&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); }, &used));
        EXPECT_EQ(bytes.size(), used);
        ASSERT_EQ(1, rec.numHosts);
        const hostInfoEnt& e = rec.hostMatrix[0];
        EXPECT_STREQ("hostA", e.hostName);
        EXPECT_EQ(3, e.hostType);
        EXPECT_EQ(7, e.hostModel);
        EXPECT_EQ(8, e.maxCpus);
        EXPECT_EQ(c.maxMem, e.maxMem);
        EXPECT_STREQ("8:00-18:00", e.windows);
        EXPECT_FLOAT_EQ(2.5f, e.busyThreshold[1]);
        EXPECT_EQ(2048, e.maxSwap);
        EXPECT_EQ(c.attr, e.attr);
        EXPECT_EQ(c.version >= 4 ? 0x3 : 0, e.nRes > 0 ? e.resBitMaps[0] : 0);
        EXPECT_EQ(c.dres, e.nRes > 0 ? e.DResBitMaps[0] : 0);
        EXPECT_EQ(c.procValue, e.procValue);
        EXPECT_EQ(c.coresExtra, e.coresExtra);
        char text[80] = "";
        sockaddr_ntop(reinterpret_cast<const sockaddr*>(&e.addr), text, sizeof text, 0);
        EXPECT_STREQ(c.addr ? "10.1.2.3" : "", text);
        EXPECT_EQ(c.pprocs, e.pprocs);
        EXPECT_EQ(c.cores, e.cores);
        EXPECT_EQ(c.threads, e.threads);
        EXPECT_EQ(1700000000, e.joinTime);
        ASSERT_EQ(c.tree, e.topology != nullptr);
        if (c.tree) {
            EXPECT_EQ(2, e.topology->type);
            EXPECT_EQ(k6GiB, static_cast<xtreeAttr*>(e.topology->attrs.data)[0].value.v.l);
            EXPECT_EQ(1, e.topology->children.count);
        }
        release([&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); });
        EXPECT_EQ(nullptr, rec.hostMatrix);
    }
}

// The record this system sends for the same host.
struct OwnHost {
    float thresholds[2] = {1.5f, 2.5f};
    int32_t res[1] = {0x3};
    int32_t dres[1] = {0x2};
    char windows[16] = "8:00-18:00";
    xtree tree;
    hostInfoEnt ent{};
    OwnHost() {
        xtree_init(&tree);
        tree.type = 2;
        void* slot = nullptr;
        xtree_arrayAppend(&tree.attrs, &slot);
        auto* a = static_cast<xtreeAttr*>(slot);
        a->key = 4;
        xtree_setValueArgs(&a->value, XTREE_VT_LONG64, k6GiB);
        xtree* sock = nullptr;
        xtree_addChild(&tree, &sock);
        sock->type = 4;
        strcpy(ent.hostName, "hostA");
        ent.hostType = 3;
        ent.hostModel = 7;
        ent.maxCpus = 8;
        ent.maxMem = 70000;
        ent.maxSwap = 2048;
        ent.maxTmp = 100;
        ent.nDisks = 1;
        ent.resClass = 0x5;
        ent.windows = windows;
        ent.busyThreshold = thresholds;
        ent.flags = 1;
        ent.nRes = 1;
        ent.resBitMaps = res;
        ent.DResBitMaps = dres;
        ent.attr = 0x200;
        ent.procValue = 4;
        ent.coresExtra = 16;
        sockaddr_pton(reinterpret_cast<sockaddr*>(&ent.addr), "10.1.2.3");
        ent.pprocs = 2;
        ent.cores = 16;
        ent.threads = 32;
        ent.topology = &tree;
        ent.joinTime = 1700000000;
    }
    ~OwnHost() { xtree_clear(&tree); }
};

TEST(HostInfoRec, OwnEncodingMatchesTheCurrentPeerImage) {
    OwnHost host;
    shortInfo si{};
    hostInfoRec rec{1, 2, &si, &host.ent};
    ZEBHeader h = header(34);
    EXPECT_EQ(replyWire(34), encode([&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); }));

    // Without a tree the flag is 0; the inter-cluster entry has no flag.
    host.ent.topology = nullptr;
    int32_t nIndx = 2;
    Bytes noTree = encode([&](XDR* x) { return xdr_hostInfoEnt_(x, &host.ent, &h, &nIndx); });
    Bytes elem = entryWire(26, false);
    EXPECT_EQ(Bytes(elem.begin() + 4, elem.end()), noTree);
    Bytes shortEnt = encode([&](XDR* x) { return xdr_shortHInfo(x, &host.ent, &h, &nIndx); });
    EXPECT_EQ(Bytes(noTree.begin(), noTree.end() - 4), shortEnt);

    // Run windows "-" are not sent.
    char dash[] = "-";
    host.ent.windows = dash;
    Bytes plain = encode([&](XDR* x) { return xdr_shortHInfo(x, &host.ent, &h, &nIndx); });
    EXPECT_EQ(Bytes(Wire().s("hostA").w((3u << 16) | 7u).bytes()),
              Bytes(plain.begin(), plain.begin() + 16));
    hostInfoEnt back{};
    char win[HINFO_WINDOWS_LEN];
    float thr[2];
    int32_t bm[2][2];
    back.windows = win;
    back.busyThreshold = thr;
    back.resBitMaps = bm[0];
    back.DResBitMaps = bm[1];
    back.nResCap = 2;
    ASSERT_EQ(1, decode(plain, [&](XDR* x) { return xdr_shortHInfo(x, &back, &h, &nIndx); }));
    EXPECT_STREQ("-", back.windows);
    EXPECT_EQ(0x2, back.DResBitMaps[0]);
}

TEST(HostInfoRec, IndexLimitsFollowThePeerVersion) {
    struct Case {
        int version;
        int type, model;
        uint32_t word;
    } cases[] = {
        {10, 3, 500, (3u << 16) | 128u},       {20, 3, 500, (3u << 16) | 500u},
        {20, 200, 5000, (128u << 16) | 1026u}, {5, 26, 31, (25u << 16) | 30u},
        {34, -1, -4, (128u << 16) | 1026u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        OwnHost host;
        char dash[] = "-";
        host.ent.windows = dash;
        host.ent.hostType = c.type;
        host.ent.hostModel = c.model;
        ZEBHeader h = header(c.version);
        int32_t nIndx = 2;
        Bytes got = encode([&](XDR* x) { return xdr_shortHInfo(x, &host.ent, &h, &nIndx); });
        EXPECT_EQ(Bytes(Wire().w(c.word).bytes()), Bytes(got.begin() + 12, got.begin() + 16));
    }
}

TEST(HostInfoRec, SecondDecodeReplacesTheFirstAndLiveReplyRoundTrips) {
    ZEBHeader h = header(34);
    shortInfo si{};
    hostInfoRec first{};
    first.nameTables = &si;
    ASSERT_EQ(1, decode(replyWire(34), [&](XDR* x) { return xdr_hostInfoRec(x, &first, &h); }));
    hostInfoRec second{};
    shortInfo si2{};
    second.nameTables = &si2;
    ASSERT_EQ(1, decode(replyWire(26), [&](XDR* x) { return xdr_hostInfoRec(x, &second, &h); }));
    EXPECT_NE(nullptr, second.hostMatrix[0].topology);
    release([&](XDR* x) { return xdr_hostInfoRec(x, &second, &h); });

    OwnHost host;
    shortInfo own{};
    hostInfoRec rec{1, 2, &own, &host.ent};
    liveConfReply reply{0, &rec, nullptr};
    Bytes got = encode([&](XDR* x) { return xdr_liveConfReply(x, &reply, &h); });
    EXPECT_EQ(Bytes(Wire().w(0).raw(replyWire(34)).bytes()), got);
    liveConfReply back{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_liveConfReply(x, &back, &h); }));
    ASSERT_NE(nullptr, back.hostInfo);
    EXPECT_STREQ("hostA", back.hostInfo->hostMatrix[0].hostName);
    release([&](XDR* x) { return xdr_liveConfReply(x, &back, &h); });
    EXPECT_EQ(nullptr, back.hostInfo);

    liveConfReply msg{3, nullptr, nullptr};
    got = encode([&](XDR* x) { return xdr_liveConfReply(x, &msg, &h); });
    EXPECT_EQ(Bytes(Wire().w(3).s("").bytes()), got);
    ASSERT_EQ(1, decode(Wire().w(5).s("host exists").bytes(),
                        [&](XDR* x) { return xdr_liveConfReply(x, &back, &h); }));
    EXPECT_STREQ("host exists", back.message);
    release([&](XDR* x) { return xdr_liveConfReply(x, &back, &h); });
    EXPECT_EQ(0, decode(Wire().w(0).w(1).w(0).bytes(),
                        [&](XDR* x) { return xdr_liveConfReply(x, &back, &h); }));
    EXPECT_EQ(nullptr, back.hostInfo);
}

// A reply image with the entry replaced; the trailer carries dresWords
// words of the "!" bitmap.
Bytes withEntry(const Bytes& entryBody, int trailer = 1, int dresWords = 1) {
    Wire r;
    r.w(1).w(2).w(0).w(0).w(0);
    r.w(static_cast<uint32_t>(entryBody.size() + 4)).raw(entryBody);
    if (!trailer)
        return r.bytes();
    r.w(70000);
    for (int i = 0; i < dresWords; i++)
        r.w(0x2);
    r.w(4).w(16).s("10.1.2.3").w(2).w(16).w(32).w(1700000000);
    return r.bytes();
}

Bytes entryHead() {
    return Wire()
        .s("hostA")
        .w((3u << 16) | 7u)
        .w(8)
        .w(0)
        .f(1.5f)
        .f(2.5f)
        .w(1)
        .w(0)
        .w(1)
        .w(2)
        .w(3)
        .bytes();
}

TEST(HostInfoRec, HostileRepliesFailFastAndLeaveNothing) {
    const Bytes full = replyWire(34);
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"huge host count", Wire().w(0x7FFFFFFF).w(2).w(0).w(0).w(0).w(40).bytes()},
        {"huge index count", Wire().w(1).w(0x7FFFFFFF).w(0).w(0).w(0).w(40).bytes()},
        {"negative counts", Wire().w(0xFFFFFFFF).w(0).w(0).w(0).w(0).bytes()},
        {"many resources and many hosts",
         Wire().w(20000).w(0).w(100000).w(0).w(0).raw(Bytes(400000 + 20000 * 44, 0)).bytes()},
        {"bitmap words past the buffer",
         withEntry(Wire().raw(entryHead()).w(3).w(1).w(1).w(1).w(0).w(1).w(1).w(1).w(0).bytes(), 1,
                   3)},
        {"bitmap words past the message",
         withEntry(Wire().raw(entryHead()).w(0x40000000).w(1).bytes(), 0)},
        {"tree too deep",
         withEntry(Wire().raw(entryHead()).w(1).w(3).w(0).w(0).w(1).raw(topoChain(65)).bytes())},
        {"bad value type", withEntry(Wire()
                                         .raw(entryHead())
                                         .w(1)
                                         .w(3)
                                         .w(0)
                                         .w(0)
                                         .w(1)
                                         .w(2)
                                         .w(0)
                                         .w(1)
                                         .w(0x00700001)
                                         .w(0)
                                         .w(0)
                                         .bytes())},
        {"address that is no address", Wire()
                                           .w(1)
                                           .w(2)
                                           .w(0)
                                           .w(0)
                                           .w(0)
                                           .raw(entryWire(34, false))
                                           .w(70000)
                                           .w(0x2)
                                           .w(4)
                                           .w(16)
                                           .s("not-an-address")
                                           .w(2)
                                           .w(16)
                                           .w(32)
                                           .w(1)
                                           .bytes()},
        {"truncated trailer", Bytes(full.begin(), full.end() - 4)},
    };
    ZEBHeader h = header(34);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shortInfo si{};
        hostInfoRec rec{};
        rec.nameTables = &si;
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); }));
        EXPECT_EQ(nullptr, rec.hostMatrix);
        release([&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); });
    }
    // A good tree of the deepest depth still decodes.
    shortInfo si{};
    hostInfoRec rec{};
    rec.nameTables = &si;
    Bytes deepOk =
        withEntry(Wire().raw(entryHead()).w(1).w(3).w(0).w(0).w(1).raw(topoChain(64)).bytes());
    EXPECT_EQ(1, decode(deepOk, [&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); }));
    release([&](XDR* x) { return xdr_hostInfoRec(x, &rec, &h); });
}

TEST(HostInfoRec, SizeEstimates) {
    EXPECT_EQ(298 + 8 + ((5 + 1) & ~3) + 8 + 4 * 3 + 8 * 2,
              hostEntryXdrSize_(nullptr, "hostA", 3, 2));
    EXPECT_EQ(3 * 8 + 284, infoReplyXdrSize_(3));
}

}  // namespace
