// Host information: the processor count by mode, overrides and topology;
// the name tables an older requester gets; a host without static facts;
// and an all-hosts reply for a cluster large enough that a fixed buffer
// could not hold it, decoded whole.
#include "base/roq/core/hostinfo.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/roq/conf/restable.h"
#include "base/roq/core/testsupport/fakehosts.h"
#include "base/roq/load/xtree.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "tests/support/testutil.h"

namespace {

// A tree of sockets, each with cores, each with units.
void buildTree(xtree* root, int sockets, int coresPer, int unitsPer) {
    xtree_init(root);
    root->type = XTREE_HOST;
    for (int s = 0; s < sockets; s++) {
        xtree* sock = nullptr;
        ASSERT_EQ(xtree_addChild(root, &sock), 0);
        sock->type = XTREE_SOCKET;
        for (int c = 0; c < coresPer; c++) {
            xtree* core = nullptr;
            ASSERT_EQ(xtree_addChild(sock, &core), 0);
            core->type = XTREE_CORE;
            for (int u = 0; u < unitsPer; u++) {
                xtree* unit = nullptr;
                ASSERT_EQ(xtree_addChild(core, &unit), 0);
                unit->type = XTREE_PU;
            }
        }
    }
}

TEST(HostInfo, ProcessorCounts) {
    testutil::FakeCluster cluster(1, 40, 10);
    hostNode* h = cluster.host(0);
    xtree tree;
    buildTree(&tree, 2, 4, 2);  // 2 sockets, 8 cores, 16 units
    struct Row {
        const char* what;
        const char* mode;
        bool withTree;
        int p, c, t;
        int setNprocs, setNcores;
        int expect;
    };
    const Row rows[] = {
        {"procs", "procs", true, 2, 4, 2, 0, 0, 2},
        {"cores from the tree (default)", nullptr, true, 2, 4, 2, 0, 0, 8},
        {"cores without a tree", nullptr, false, 2, 4, 2, 0, 0, 8},
        {"threads from the tree", "threads", true, 2, 4, 2, 0, 0, 16},
        {"threads without a tree", "THREADS", false, 2, 4, 2, 0, 0, 16},
        {"threads without a thread count", "threads", false, 2, 4, 0, 0, 0, 8},
        {"overrides leave the tree aside", nullptr, true, 2, 4, 2, 3, 0, 12},
        {"both overrides", "threads", true, 2, 4, 2, 3, 5, 30},
        {"no cores reported counts one", nullptr, false, 3, 0, 0, 0, 0, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::optional<testutil::EnvVar> mode;
        if (r.mode)
            mode.emplace("ZEB_DEFINE_NCPUS", r.mode);
        h->topology = r.withTree ? &tree : nullptr;
        h->statInfo.maxCpus = r.p;
        h->statInfo.cores_per_proc = r.c;
        h->statInfo.threads_per_core = r.t;
        h->setNprocs = r.setNprocs;
        h->setNcores = r.setNcores;
        setNprocsEnabled = r.setNprocs > 0 || r.setNcores > 0;
        EXPECT_EQ(compute_ncpus(h), r.expect);
    }
    setNprocsEnabled = 0;
    h->topology = nullptr;
    xtree_clear(&tree);
    EXPECT_EQ(compute_ncpus(nullptr), 0);
}

TEST(HostInfo, NameTablesForOlderRequesters) {
    testutil::FakeCluster cluster(0, 40, 0);
    const struct shortInfo saved = shortInfo;
    shortInfo.nTypes = 100;
    shortInfo.nModels = 120;
    struct Row {
        int version;
        int nRes, nTypes, nModels;
    };
    for (const Row& r : {Row{34, 40, 100, 120}, Row{18, 40, 100, 120}, Row{17, 40, 100, 120},
                         Row{6, 40, 100, 120}, Row{5, 40, 25, 30}, Row{3, 32, 25, 30}}) {
        SCOPED_TRACE(r.version);
        const struct shortInfo* t = getShortInfoByVersion(r.version);
        EXPECT_EQ(t->nRes, r.nRes);
        EXPECT_EQ(t->nTypes, r.nTypes);
        EXPECT_EQ(t->nModels, r.nModels);
    }
    EXPECT_EQ(getShortInfoByVersion(34), &shortInfo);
    shortInfo = saved;
}

TEST(HostInfo, HostWithoutStaticInformationHasZeroMaxima) {
    testutil::FakeCluster cluster(1, 40, 10);
    hostNode* h = cluster.host(0);
    h->infoValid = 0;
    hostInfoEnt e = {};
    ASSERT_EQ(fillHostInfoEnt(h, &e, nullptr, 0), 0);
    EXPECT_EQ(e.maxCpus, 0);
    EXPECT_EQ(e.maxMem, 0);
    EXPECT_EQ(e.maxSwap, 0);
    EXPECT_EQ(e.maxTmp, 0);
    EXPECT_EQ(e.nDisks, 0);
    EXPECT_EQ(e.procValue, -1);
    EXPECT_EQ(e.topology, nullptr);
    EXPECT_STREQ(e.hostName, "fake00000");
    EXPECT_EQ(e.flags, 1);
    EXPECT_EQ(fillHostInfoEnt(nullptr, &e, nullptr, 0), -1);
    h->infoValid = 1;
    ASSERT_EQ(fillHostInfoEnt(h, &e, nullptr, 0), 0);
    EXPECT_EQ(e.maxCpus, 8);
    EXPECT_EQ(e.maxMem, 64000);
}

// 500 hosts with 400-character run windows and 300 resources each: about
// 200 bytes of entry beyond what a fixed-size estimate counts per host.
TEST(HostInfo, LargeAllHostsReplyDecodesWhole) {
    testutil::FakeCluster cluster(500, 300, 400);
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = ROQ_GET_ALLHOSTS;
    req.refCode = 99;
    std::vector<char> bytes = allHostsReply(&req);
    ASSERT_FALSE(bytes.empty());
    EXPECT_GT(bytes.size(), 65536u);

    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    ASSERT_TRUE(xdr_ZEBHeader(&x, &hdr));
    EXPECT_EQ(hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(hdr.refCode, 99);
    struct shortInfo tables = {};
    hostInfoRec rec = {};
    rec.nameTables = &tables;
    ASSERT_TRUE(xdr_hostInfoRec(&x, &rec, &hdr));
    ASSERT_EQ(rec.numHosts, 500);
    EXPECT_EQ(tables.nRes, 300);
    EXPECT_STREQ(rec.hostMatrix[499].hostName, "fake00499");
    EXPECT_EQ(strlen(rec.hostMatrix[499].windows), strlen(cluster.host(499)->runWindow.windows));
    EXPECT_EQ(rec.hostMatrix[0].maxCpus, 2) << "the raw processor count";
    EXPECT_EQ(rec.hostMatrix[0].flags, 1);
    EXPECT_EQ(rec.hostMatrix[0].nRes, 300 / 32 + 1);
    EXPECT_EQ(static_cast<uint32_t>(rec.hostMatrix[0].resBitMaps[0]), 0x55555555u);
    xdr_destroy(&x);
    XDR f;
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    xdr_hostInfoRec(&f, &rec, &hdr);
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    xdr_shortInfo(&f, &tables);
}

}  // namespace
