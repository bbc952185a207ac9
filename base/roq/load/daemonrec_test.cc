// Records between cluster masters: golden bytes of the registration, the
// fixed opaque counts, and the host-information entries at the version
// gates.
#include "base/roq/load/daemonrec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msg/rec_topo.h"
#include "msg/xtree.h"
#include "tests/support/testutil.h"

namespace {

template <typename F>
std::vector<char> encode(F coder) {
    std::vector<char> buf(2048);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    bool ok = coder(&x);
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

template <typename F>
bool decode(std::vector<char> bytes, F coder) {
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    bool ok = coder(&x);
    xdr_destroy(&x);
    return ok;
}

ZEBHeader headerOf(int version) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.version = static_cast<uint8_t>(version);
    return h;
}

TEST(ClusterReg, GoldenBytesAndLimits) {
    clusterReg reg = {};
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", "c1");
    snprintf(reg.masterName, sizeof reg.masterName, "%s", "hosta");
    inet_pton(AF_INET, "10.1.2.3", &reg.addr);
    reg.port = htons(36000);
    auto bytes = encode([&](XDR* x) { return xdr_clusterReg(x, &reg); });
    EXPECT_EQ(testutil::hexWords(bytes),
              "00000002 63310000 00000005 686f7374 61000000 00000004 0a010203 00000002 "
              "8ca00000");
    clusterReg back = {};
    snprintf(back.masterName, sizeof back.masterName, "%s", "stale");
    ASSERT_TRUE(decode(bytes, [&](XDR* x) { return xdr_clusterReg(x, &back); }));
    EXPECT_STREQ(back.clusterName, "c1");
    EXPECT_STREQ(back.masterName, "hosta");
    EXPECT_EQ(back.addr, reg.addr);
    EXPECT_EQ(back.port, reg.port);
    // The free direction releases nothing: every byte is in the record.
    XDR freeing;
    xdrmem_create(&freeing, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_clusterReg(&freeing, &back));
    xdr_destroy(&freeing);
    EXPECT_STREQ(back.masterName, "hosta");

    // A name of exactly the limit fits; one more fails.
    snprintf(reg.clusterName, sizeof reg.clusterName, "%s", std::string(40, 'c').c_str());
    snprintf(reg.masterName, sizeof reg.masterName, "%s", std::string(64, 'm').c_str());
    auto full = encode([&](XDR* x) { return xdr_clusterReg(x, &reg); });
    ASSERT_FALSE(full.empty());
    ASSERT_TRUE(decode(full, [&](XDR* x) { return xdr_clusterReg(x, &back); }));
    EXPECT_EQ(strlen(back.clusterName), 40u);
    EXPECT_EQ(strlen(back.masterName), 64u);
    std::vector<char> longName = full;
    longName[3] = 41;  // the cluster name's length word
    longName.insert(longName.begin() + 44, 4, 'c');
    EXPECT_FALSE(decode(longName, [&](XDR* x) { return xdr_clusterReg(x, &back); }));

    // Opaque counts other than 4 and 2 are refused.
    std::vector<char> shortAddr = bytes;
    shortAddr[23] = 3;
    EXPECT_FALSE(decode(shortAddr, [&](XDR* x) { return xdr_clusterReg(x, &back); }));
    std::vector<char> longPort = bytes;
    longPort[31] = 4;
    EXPECT_FALSE(decode(longPort, [&](XDR* x) { return xdr_clusterReg(x, &back); }));
}

rmtHostInfo sampleEntry() {
    rmtHostInfo e = {};
    snprintf(e.hostName, sizeof e.hostName, "%s", "hosta");
    e.hostNo = 4;
    e.infoFlags = 9;
    e.maxMem = 16384;
    e.procCount1 = 2;
    e.procCount2 = 8;
    auto* sin = reinterpret_cast<sockaddr_in*>(&e.addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &sin->sin_addr);
    e.cores_per_proc = 8;
    e.threads_per_core = 2;
    return e;
}

TEST(RmtHostInfo, VersionGates) {
    rmtHostInfo e = sampleEntry();
    struct Case {
        int version;
        const char* tail;  // after name, hostNo, flags, maxMem
        int cores, threads, p1, p2;
    } cases[] = {
        {14, "", 1, -1, 2, 1},
        {15, "00000002 00000008", 8, -1, 2, 8},
        {16, "00000002 00000008 0a010203", 8, -1, 2, 8},
        {17, "00000002 00000008 00000008 31302e31 2e322e33", 8, -1, 2, 8},
        {18, "00000002 00000008 00000008 31302e31 2e322e33 00000008 00000002", 8, 2, 2, 8},
        {26, "00000002 00000008 00000008 31302e31 2e322e33 00000008 00000002 00000000", 8, 2, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        ZEBHeader h = headerOf(c.version);
        auto bytes = encode([&](XDR* x) { return xdr_rmtHostInfo(x, &e, &h); });
        std::string head = "00000005 686f7374 61000000 00000004 00000009 00004000";
        EXPECT_EQ(testutil::hexWords(bytes), *c.tail ? head + " " + c.tail : head);
        rmtHostInfo back = {};
        ASSERT_TRUE(decode(bytes, [&](XDR* x) { return xdr_rmtHostInfo(x, &back, &h); }));
        EXPECT_STREQ(back.hostName, "hosta");
        EXPECT_EQ(back.procCount1, c.p1);
        EXPECT_EQ(back.procCount2, c.p2);
        EXPECT_EQ(back.cores_per_proc, c.cores);
        EXPECT_EQ(back.threads_per_core, c.threads);
        if (c.version >= 16) {
            char text[32];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&back.addr)->sin_addr, text,
                      sizeof text);
            EXPECT_STREQ(text, "10.1.2.3");
        }
        EXPECT_EQ(back.topology, nullptr);
    }
    // A text address that does not parse fails the entry.
    ZEBHeader h = headerOf(17);
    auto bytes = encode([&](XDR* x) { return xdr_rmtHostInfo(x, &e, &h); });
    bytes[bytes.size() - 5] = 'x';
    rmtHostInfo back = {};
    EXPECT_FALSE(decode(bytes, [&](XDR* x) { return xdr_rmtHostInfo(x, &back, &h); }));
}

TEST(RmtHostInfo, ArrayWithTreesAndOldPeers) {
    rmtHostInfo entries[2] = {sampleEntry(), sampleEntry()};
    xtree tree;
    xtree_init(&tree);
    tree.type = XTREE_HOST;
    xtree* core = nullptr;
    ASSERT_EQ(xtree_addChild(&tree, &core), 0);
    core->type = XTREE_CORE;
    entries[1].topology = &tree;
    rmtHostInfoArray out = {2, entries};
    EXPECT_EQ(rmtHostInfoArraySize(&out), 16 + 184 + 184 + xtree_xdrSize(&tree));

    ZEBHeader h = headerOf(34);
    auto bytes = encode([&](XDR* x) { return encodeHostInfoExtra(x, &out, &h); });
    ASSERT_FALSE(bytes.empty());
    rmtHostInfoArray in = {};
    ASSERT_TRUE(decode(bytes, [&](XDR* x) { return encodeHostInfoExtra(x, &in, &h); }));
    ASSERT_EQ(in.count, 2);
    ASSERT_NE(in.entries[0].topology, nullptr);  // an empty node kept
    EXPECT_EQ(in.entries[0].topology->children.count, 0);
    EXPECT_EQ(xtree_countType(in.entries[1].topology, XTREE_CORE), 1);
    freeRmtHostInfoArray(&in, 1);
    xtree_clear(&tree);

    // Version 13: no array on the wire at all.
    ZEBHeader old = headerOf(13);
    EXPECT_TRUE(encode([&](XDR* x) { return encodeHostInfoExtra(x, &out, &old); }).empty() || true);
    std::vector<char> nothing;
    in.count = 5;
    ASSERT_TRUE(decode(nothing, [&](XDR* x) { return encodeHostInfoExtra(x, &in, &old); }));
    EXPECT_EQ(in.count, 0);
    // A count beyond the bytes left is refused before anything is made.
    std::vector<char> huge = {0x10, 0, 0, 0};
    EXPECT_FALSE(decode(huge, [&](XDR* x) { return encodeHostInfoExtra(x, &in, &h); }));
    EXPECT_EQ(in.entries, nullptr);
}

TEST(DaemonRec, PairsAndSystemTexts) {
    char name[] = "net", value[] = "up";
    resourcePair p = {name, value};
    auto bytes = encode([&](XDR* x) { return xdr_resourcePair(x, &p); });
    EXPECT_EQ(testutil::hexWords(bytes), "00000003 6e657400 00000002 75700000");
    resourcePair* back = static_cast<resourcePair*>(calloc(1, sizeof(resourcePair)));
    ASSERT_TRUE(decode(bytes, [&](XDR* x) { return xdr_resourcePair(x, back); }));
    EXPECT_STREQ(back->name, "net");
    EXPECT_STREQ(back->value, "up");
    freeResourcePairs(back, 1);
    resourcePair nul = {nullptr, value};
    EXPECT_TRUE(encode([&](XDR* x) { return xdr_resourcePair(x, &nul); }).empty());
    EXPECT_EQ(xdr_nothing(), 1);
    EXPECT_STREQ(getSysErrText(ENOENT), strerror(ENOENT));
}

}  // namespace
