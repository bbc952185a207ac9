// The cluster records: master identity, cluster information with its
// version gates, the inter-cluster description and the name lists.
#include "msg/records_cluster.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/testsupport/xdrtest.h"
#include "msg/xdrutil.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

// The fixed part shared by clusterInfoEnt and clustInfo (numIndx 2).
Wire& fixedPart(Wire& w) {
    return w.s("cl1").s("master1").s("admin").w(1).w(10).w(2).w(500).w(7).w(3).w(1).w(2).w(0).w(0);
}

// What a peer of the given version sends for one cluster.
Bytes entWire(int v) {
    Wire w;
    fixedPart(w);
    if (v >= 3)
        w.w(2).s("admin").w(500).s("bob").w(501);
    if (v >= 4)
        w.w(33).w(0x80000001).w(1);
    if (v >= 6)
        w.w(0x55);
    if (v >= 8)
        w.w(1).w(1).w(40).w(3).w(0);
    if (v >= 9)
        w.s("desc");
    if (v >= 11)
        w.s("ident uauth").s("uauth");
    return w.bytes();
}

const Bytes kTables = Wire().w(1).w(1).w(1).s("gpu").s("LINUX").s("X86").f(1.0f).bytes();

// What a peer of the given version sends as its cluster description.
Bytes clustWire(int v) {
    Wire w;
    fixedPart(w);
    if (v >= 3)
        w.w(2).s("admin").w(500).s("bob").w(501);
    if (v >= 4)
        w.w(33).w(0x80000001).w(1);
    if (v >= 6)
        w.w(0x55);
    if (v >= 5)
        w.raw(kTables).s("r15s").s("ut");
    if (v >= 8)
        w.w(1).w(1).w(40).w(3).w(0);
    if (v >= 9)
        w.s("ident uauth");
    if (v >= 11)
        w.s("uauth");
    return w.bytes();
}

struct EntFixture {
    char a0[8] = "admin", a1[8] = "bob";
    char* admins[2] = {a0, a1};
    int ids[2] = {500, 501};
    uint32_t res[2] = {0x80000001, 1};
    uint32_t types[1] = {1};
    uint32_t models[2] = {3, 0};
    clusterInfoEnt ent;
    EntFixture() {
        memset(&ent, 0, sizeof(ent));
        strcpy(ent.clusterName, "cl1");
        strcpy(ent.masterName, "master1");
        strcpy(ent.managerName, "admin");
        ent.status = 1;
        ent.numServers = 10;
        ent.numClients = 2;
        ent.managerId = 500;
        ent.resClass = 7;
        ent.typeClass = 3;
        ent.modelClass = 1;
        ent.numIndx = 2;
        ent.nAdmins = 2;
        ent.admins = admins;
        ent.adminIds = ids;
        ent.nRes = 33;
        ent.resBitMaps = res;
        ent.nTypes = 1;
        ent.hostTypeBitMaps = types;
        ent.nModels = 40;
        ent.hostModelBitMaps = models;
        ent.clusterAttr = 0x55;
        strcpy(ent.description, "desc");
        strcpy(ent.authMethods, "ident uauth");
        strcpy(ent.authMethodInUse, "uauth");
    }
};

}  // namespace

TEST(MasterInfo, GoldenBytesAndRoundTrip) {
    masterInfo m;
    memset(&m, 0, sizeof(m));
    strcpy(m.hostName, "hostA");
    m.addr = htonl(0x0A000001);
    m.portno = htons(6879);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_masterInfo(x, &m); });
    EXPECT_EQ(wire, Wire().s("hostA").w(4).w(0x0A000001).w(2).w(0x1ADF0000).bytes());
    masterInfo d;
    memset(&d, 0x41, sizeof(d));
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_masterInfo(x, &d); }), 1);
    EXPECT_STREQ(d.hostName, "hostA");
    EXPECT_EQ(d.addr, m.addr);
    EXPECT_EQ(d.portno, m.portno);
    EXPECT_EQ(xdrtest::decode(Wire().s(std::string(64, 'h')).w(4).w(1).w(2).w(0).bytes(),
                              [&](XDR* x) { return xdr_masterInfo(x, &d); }),
              0);
}

TEST(ClusterInfoEnt, EncodeWritesEveryFieldInWireOrder) {
    EntFixture f;
    ZEBHeader h = xdrtest::header(34);
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_clusterInfoEnt(x, &f.ent, &h); }),
              entWire(34));
}

TEST(ClusterInfoEnt, BitmapWordsFollowTheCount) {
    struct Case {
        int nRes;
        size_t words;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {31, 1}, {32, 2}, {33, 2}, {64, 3}};
    uint32_t bits[3] = {1, 2, 3};
    for (const Case& c : cases) {
        EntFixture f;
        f.ent.nRes = c.nRes;
        f.ent.resBitMaps = bits;
        ZEBHeader h = xdrtest::header(34);
        Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_clusterInfoEnt(x, &f.ent, &h); });
        EXPECT_EQ(wire.size(), entWire(34).size() - 8 + 4 * c.words) << c.nRes;
        clusterInfoEnt d;
        ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterInfoEnt(x, &d, &h); }), 1);
        EXPECT_EQ(d.nRes, c.nRes);
        EXPECT_EQ(d.resBitMaps == nullptr, c.nRes == 0);
        if (c.words > 1) {
            EXPECT_EQ(d.resBitMaps[1], 2u);
        }
        xdrtest::release([&](XDR* x) { return xdr_clusterInfoEnt(x, &d, &h); });
    }
}

TEST(ClusterInfoEnt, VersionGates) {
    const int versions[] = {2, 3, 4, 5, 6, 8, 9, 10, 11, 34};
    for (int v : versions) {
        Bytes wire = entWire(v);
        ZEBHeader h = xdrtest::header(v);
        clusterInfoEnt d;
        memset(&d, 0x3C, sizeof(d));
        unsigned used = 0;
        ASSERT_EQ(xdrtest::decode(
                      wire, [&](XDR* x) { return xdr_clusterInfoEnt(x, &d, &h); }, &used),
                  1)
            << v;
        EXPECT_EQ(used, wire.size()) << v;
        EXPECT_STREQ(d.clusterName, "cl1");
        EXPECT_EQ(d.numServers, 10);
        EXPECT_EQ(d.managerId, 500);
        EXPECT_EQ(d.numIndx, 2);
        EXPECT_EQ(d.nAdmins, v >= 3 ? 2 : 0) << v;
        if (v >= 3) {
            EXPECT_STREQ(d.admins[1], "bob");
        } else {
            EXPECT_EQ(d.admins, nullptr);
        }
        EXPECT_EQ(d.nRes, v >= 4 ? 33 : 0) << v;
        EXPECT_EQ(d.resBitMaps == nullptr, v < 4) << v;
        EXPECT_EQ(d.clusterAttr, v >= 6 ? 0x55 : 0) << v;
        EXPECT_EQ(d.nModels, v >= 8 ? 40 : 0) << v;
        EXPECT_STREQ(d.description, v >= 9 ? "desc" : "") << v;
        EXPECT_STREQ(d.authMethods, v >= 11 ? "ident uauth" : "") << v;
        EXPECT_STREQ(d.authMethodInUse, v >= 11 ? "uauth" : "") << v;
        xdrtest::release([&](XDR* x) { return xdr_clusterInfoEnt(x, &d, &h); });
    }
}

TEST(ClusterInfoReply, DecodingTheNextReplyFreesThePrevious) {
    EntFixture f;
    char n0[8] = "gpu", t0[8] = "LINUX", m0[8] = "X86";
    char* names[1] = {n0};
    shortInfo tables;
    memset(&tables, 0, sizeof(tables));
    tables.nRes = 1;
    tables.resName = names;
    tables.nTypes = 1;
    tables.hostTypes[0] = t0;
    tables.nModels = 1;
    tables.hostModels[0] = m0;
    tables.cpuFactors[0] = 1.0f;
    clusterInfoEnt two[2] = {f.ent, f.ent};
    strcpy(two[1].clusterName, "cl2");
    clusterInfoReply reply{2, &tables, two};
    ZEBHeader h = xdrtest::header(34);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_clusterInfoReply(x, &reply, &h); });
    Bytes ent = entWire(34);
    EXPECT_EQ(wire, Wire()
                        .w(2)
                        .w(static_cast<uint32_t>(kTables.size() + 4))
                        .raw(kTables)
                        .w(static_cast<uint32_t>(ent.size() + 4))
                        .raw(ent)
                        .w(static_cast<uint32_t>(ent.size() + 4))
                        .raw(Wire().s("cl2").bytes())
                        .raw(Bytes(ent.begin() + 8, ent.end()))
                        .bytes());

    shortInfo dt;
    memset(&dt, 0, sizeof(dt));
    clusterInfoReply first{0, &dt, nullptr};
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterInfoReply(x, &first, &h); }),
              1);
    ASSERT_EQ(first.numClusters, 2);
    EXPECT_STREQ(first.clusterMatrix[1].clusterName, "cl2");
    EXPECT_STREQ(first.clusterMatrix[1].admins[0], "admin");
    EXPECT_STREQ(dt.hostTypes[0], "LINUX");

    // The second decode releases the first one's entries (LeakSanitizer
    // would report their administrator names otherwise).
    clusterInfoReply second{0, &dt, nullptr};
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterInfoReply(x, &second, &h); }),
              1);
    EXPECT_STREQ(second.clusterMatrix[0].admins[1], "bob");
    runXdrFree_(xdrCoder_<&xdr_clusterInfoReply>, &second, &h);
    EXPECT_EQ(second.clusterMatrix, nullptr);
    EXPECT_EQ(dt.resName, nullptr);
}

TEST(ClusterInfoReply, FailingEntryReleasesEverything) {
    Bytes ent = entWire(34);
    Bytes badEnt = Wire().s("cl3").w(0xFFFFFFF0).bytes();  // master name far too long
    Bytes wire = Wire()
                     .w(2)
                     .w(static_cast<uint32_t>(kTables.size() + 4))
                     .raw(kTables)
                     .w(static_cast<uint32_t>(ent.size() + 4))
                     .raw(ent)
                     .w(static_cast<uint32_t>(badEnt.size() + 4))
                     .raw(badEnt)
                     .raw(Bytes(64, 0))
                     .bytes();
    shortInfo dt;
    memset(&dt, 0, sizeof(dt));
    clusterInfoReply reply{0, &dt, nullptr};
    ZEBHeader h = xdrtest::header(34);
    EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterInfoReply(x, &reply, &h); }),
              0);
    EXPECT_EQ(reply.clusterMatrix, nullptr);
    clusterInfoReply noTables{0, nullptr, nullptr};
    EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterInfoReply(x, &noTables, &h); }),
              0);
    resetClusterRecordsForTest_();
    resetSharedRecordsForTest_();
}

TEST(ClustInfo, WireOrderAndVersionGates) {
    const int versions[] = {2, 3, 4, 5, 6, 8, 9, 11, 34};
    for (int v : versions) {
        Bytes wire = clustWire(v);
        ZEBHeader h = xdrtest::header(v);
        clustInfo d;
        memset(&d, 0x2B, sizeof(d));
        unsigned used = 0;
        ASSERT_EQ(xdrtest::decode(
                      wire, [&](XDR* x) { return xdr_clustInfo(x, &d, &h); }, &used),
                  1)
            << v;
        EXPECT_EQ(used, wire.size()) << v;
        EXPECT_EQ(d.nAdmins, v >= 3 ? 2 : 0);
        EXPECT_EQ(d.nRes, v >= 4 ? 33 : 0);
        EXPECT_EQ(d.clusterAttr, v >= 6 ? 0x55 : 0);
        EXPECT_EQ(d.nameTables.nRes, v >= 5 ? 1 : 0) << v;
        EXPECT_EQ(d.indexNames == nullptr, v < 5) << v;
        if (v >= 5) {
            EXPECT_STREQ(d.nameTables.hostModels[0], "X86");
            EXPECT_STREQ(d.indexNames[1], "ut");
        } else {
            EXPECT_EQ(d.nameTables.resName, nullptr);
        }
        EXPECT_EQ(d.nModels, v >= 8 ? 40 : 0);
        EXPECT_STREQ(d.authMethods, v >= 9 ? "ident uauth" : "");
        EXPECT_STREQ(d.authMethodAccept, v >= 11 ? "uauth" : "");

        // Encoding always writes every field, whatever the header says.
        if (v == 34) {
            EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_clustInfo(x, &d, &h); }), wire);
        }
        xdrtest::release([&](XDR* x) { return xdr_clustInfo(x, &d, &h); });
        EXPECT_EQ(d.admins, nullptr);
        EXPECT_EQ(d.indexNames, nullptr);
    }
}

TEST(ClusterList, RoundTripAndHostileCounts) {
    char a[] = "cl1", b[] = "cl2";
    char* names[2] = {a, b};
    clusterList list{2, names};
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_clusterList(x, &list); });
    EXPECT_EQ(wire, Wire().w(2).s("cl1").s("cl2").bytes());
    clusterList d{0, nullptr};
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterList(x, &d); }), 1);
    EXPECT_STREQ(d.clusterNames[1], "cl2");
    freeClusterList_(&d);
    EXPECT_EQ(d.clusterNames, nullptr);

    const Bytes bad[] = {
        Wire().w(0x7FFFFFFF).s("x").bytes(),
        Wire().w(0xFFFFFFFF).bytes(),
        Wire().w(2).s("ok").s(std::string(41, 'x')).bytes(),
        Wire().w(3).s("a").s("b").bytes(),
    };
    for (const Bytes& w : bad) {
        clusterList e{0, nullptr};
        EXPECT_EQ(xdrtest::decode(w, [&](XDR* x) { return xdr_clusterList(x, &e); }), 0);
        EXPECT_EQ(e.clusterNames, nullptr);
    }
}

TEST(ClusterInfoReq, WireOrderAndLimits) {
    char n0[] = "cl1";
    char* names[1] = {n0};
    std::string req512(512, 'r');
    clusterInfoReq req{&req512[0], 1, names, 4};
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_clusterInfoReq(x, &req); });
    EXPECT_EQ(wire, Wire().s(req512).w(1).w(4).s("cl1").bytes());
    clusterInfoReq d;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_clusterInfoReq(x, &d); }), 1);
    EXPECT_EQ(std::string(d.resReq), req512);  // 512 characters have room for the terminator
    EXPECT_EQ(d.options, 4);
    EXPECT_STREQ(d.clusterNames[0], "cl1");
    xdrtest::release([&](XDR* x) { return xdr_clusterInfoReq(x, &d); });
    EXPECT_EQ(d.resReq, nullptr);

    clusterInfoReq none{nullptr, 0, nullptr, 0};
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_clusterInfoReq(x, &none); }),
              Wire().s("").w(0).w(0).bytes());

    const Bytes bad[] = {
        Wire().s(std::string(513, 'r')).w(0).w(0).bytes(),
        Wire().s("").w(0x40000000).w(0).bytes(),
        Wire().s("x").w(2).w(0).s("a").bytes(),
    };
    for (const Bytes& w : bad) {
        clusterInfoReq e;
        EXPECT_EQ(xdrtest::decode(w, [&](XDR* x) { return xdr_clusterInfoReq(x, &e); }), 0);
        EXPECT_EQ(e.resReq, nullptr);
        EXPECT_EQ(e.clusterNames, nullptr);
    }
}
