// Host information: the processor count by mode, overrides and topology;
// the name tables an older requester gets; a host without static facts;
// and an all-hosts reply for a cluster large enough that a fixed buffer
// could not hold it, decoded whole.
#include "base/roq/core/hostinfo.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/testsupport/fakehosts.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/placeengine.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/election.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "msg/rec_hostinfo.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xtree.h"
#include "tests/support/testutil.h"
#include "util/strutil.h"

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
        // A remote master's counts whose product is beyond an int.
        {"cores beyond an int are held", nullptr, false, 1593835520, 4, 0, 0, 0, INT_MAX},
        {"threads beyond an int are held", "threads", false, 65536, 65536, 2, 0, 0, INT_MAX},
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

// A request's processor-count settings are read when its scope is made:
// inside one the counts are the unscoped ones, the innermost scope counts,
// and a setting or resource list changed after a scope has ended is seen.
TEST(HostInfo, ProcessorCountSettingsFollowEachRequest) {
    testutil::FakeCluster cluster(1, 40, 10);
    hostNode* h = cluster.host(0);
    h->topology = nullptr;
    h->statInfo.maxCpus = 2;
    h->statInfo.cores_per_proc = 4;
    h->statInfo.threads_per_core = 2;
    ASSERT_TRUE(h->resBitMaps[0] & (1u << 2));  // every fake host has resource 2
    char* const plain = shortInfo.resName[2];
    struct Row {
        const char* what;
        const char* mode;
        const char* res2;
        int expect;
    };
    const Row rows[] = {
        {"cores by default", nullptr, nullptr, 8},
        {"procs by the setting", "procs", nullptr, 2},
        {"threads by the setting", "threads", nullptr, 16},
        {"the host's resource before the setting", "threads", "define_ncpus_procs", 2},
        {"cores by the host's resource", "procs", "define_ncpus_cores", 8},
        {"the resource gone again", "procs", nullptr, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testutil::EnvVar mode("ZEB_DEFINE_NCPUS", r.mode);
        shortInfo.resName[2] = r.res2 != nullptr ? const_cast<char*>(r.res2) : plain;
        EXPECT_EQ(compute_ncpus(h), r.expect);
        NcpusSettingsScope request;
        EXPECT_EQ(compute_ncpus(h), r.expect);
    }
    shortInfo.resName[2] = plain;
    {
        testutil::EnvVar procs("ZEB_DEFINE_NCPUS", "procs");
        NcpusSettingsScope outer;
        {
            testutil::EnvVar threads("ZEB_DEFINE_NCPUS", "threads");
            NcpusSettingsScope inner;
            EXPECT_EQ(compute_ncpus(h), 16);
        }
        EXPECT_EQ(compute_ncpus(h), 2);
    }
    EXPECT_EQ(compute_ncpus(h), 8);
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

// The flags of the list of all hosts tell which hosts belong to the
// cluster: a dynamic host removed but kept in the table is not joined.
TEST(HostInfo, AllHostsFlagsLeaveARemovedHostOut) {
    testutil::FakeCluster cluster(4, 8, 0);
    std::vector<uint32_t> words(8 * 4, 0);
    struct Row {
        const char* why;
        uint32_t flags, status;
        int inactivity, want;
    } rows[] = {
        {"a configured server", HFLAG_SERVER, 0, 0, 1},
        {"a dynamic host that joined", HFLAG_DYNAMIC, 0, 0, 8},
        {"a dynamic host removed and kept", HFLAG_DYNAMIC, HOST_STAT_REMOVING, 0, 0},
        {"a host not heard of yet", HFLAG_SERVER, 0, -1, 0},
    };
    for (int i = 0; i < 4; i++) {
        hostNode* h = cluster.host(i);
        h->hostFlags = rows[i].flags;
        h->status = &words[static_cast<size_t>(8 * i)];
        h->status[0] = rows[i].status;
        h->inactivityCount = rows[i].inactivity;
    }
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = ROQ_GET_ALLHOSTS;
    std::vector<char> bytes = allHostsReply(&req);
    ASSERT_FALSE(bytes.empty());
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    ASSERT_TRUE(xdr_ZEBHeader(&x, &hdr));
    struct shortInfo tables = {};
    hostInfoRec rec = {};
    rec.nameTables = &tables;
    ASSERT_TRUE(xdr_hostInfoRec(&x, &rec, &hdr));
    ASSERT_EQ(rec.numHosts, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(rec.hostMatrix[i].hostName, cluster.host(i)->hostName);
        EXPECT_EQ(rec.hostMatrix[i].flags, rows[i].want) << rows[i].why;
    }
    xdr_destroy(&x);
    XDR f;
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    xdr_hostInfoRec(&f, &rec, &hdr);
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    xdr_shortInfo(&f, &tables);
    for (int i = 0; i < 4; i++)
        cluster.host(i)->status = nullptr;
}

// ---- Host-information requests served over a real UDP channel ----------

struct HostAsk : testutil::DecisionAsk {
    HostAsk(std::vector<std::string> n = {}, int sel = DECISION_FROM_NAMES, std::string text = " ",
            int opts = 0) {
        names = std::move(n);  // [0] the requester's slot
        numHosts = 0;
        selection = sel;
        resReq = std::move(text);
        options = opts;
    }
};

// The decoded reply: host names in reply order and the name-table sizes.
struct HostAnswer {
    std::vector<std::string> hosts;
    int nTypes = -1, nModels = -1;
    std::vector<int> maxCpus;
};

HostAnswer decodeAnswer(const testutil::DgramReply& r) {
    HostAnswer out;
    std::vector<char> b = r.body;
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    struct shortInfo tables = {};
    hostInfoRec rec = {};
    rec.nameTables = &tables;
    ZEBHeader h = r.hdr;
    if (xdr_hostInfoRec(&x, &rec, &h)) {
        for (int i = 0; i < rec.numHosts; i++) {
            out.hosts.push_back(rec.hostMatrix[i].hostName);
            out.maxCpus.push_back(rec.hostMatrix[i].maxCpus);
        }
        out.nTypes = tables.nTypes;
        out.nModels = tables.nModels;
        XDR f;
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_hostInfoRec(&f, &rec, &h);
        xdrmem_create(&f, nullptr, 0, XDR_FREE);
        xdr_shortInfo(&f, &tables);
    }
    xdr_destroy(&x);
    return out;
}

class HostInfoRequests : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(testutil::startPlacementEngine());
        for (hostNode* h : {me_, known_}) {
            for (int i = 0; i < allInfo.numIndx; i++)
                h->loadIndex[i] = h->rawLoadIndex[i] = 0;
            h->statInfo.maxCpus = h == me_ ? 2 : 4;
            h->statInfo.maxMem = h == me_ ? 1000 : 4000;
            h->infoValid = 1;
            h->inactivityCount = 0;
            for (int w = 0; w < allInfo.numIndx / 32 + 2; w++)
                h->status[w] = 0;
        }
    }
    void TearDown() override {
        testutil::stopPlacementEngine();
        UdpDaemonFixture::TearDown();
    }
    std::optional<testutil::DgramReply> send(const HostAsk& a, int version = 34) {
        testutil::UdpClient c("127.0.0.1");
        return ask(c, ROQ_GET_HOSTINFO, version, testutil::decisionBody(a));
    }
};

TEST_F(HostInfoRequests, RepliesAndCodes) {
    struct Case {
        const char* what;
        HostAsk ask;
        int reply;
        std::vector<std::string> hosts;
    };
    const Case cases[] = {
        {"no names: the requester alone", {{}, DECISION_ALL_ELIGIBLE}, ROQE_NO_ERR, {"h1"}},
        {"every eligible host", {{"h1"}, DECISION_ALL_ELIGIBLE}, ROQE_NO_ERR, {"h1", "cl2"}},
        {"one named host", {{"h1", "cl2"}}, ROQE_NO_ERR, {"cl2"}},
        {"a requirement selects",
         {{"h1"}, DECISION_ALL_ELIGIBLE, "select[maxmem>2000]"},
         ROQE_NO_ERR,
         {"cl2"}},
        {"nothing fits",
         {{"h1"}, DECISION_ALL_ELIGIBLE, "select[maxmem>99999]"},
         ROQE_NOT_ENOUGH_HOSTS,
         {}},
        {"bad syntax", {{"h1"}, DECISION_ALL_ELIGIBLE, "select[mem>"}, ROQE_BAD_RESREQ, {}},
        {"unknown resource",
         {{"h1"}, DECISION_ALL_ELIGIBLE, "select[nosuch>1]"},
         ROQE_UNKNOWN_RES,
         {}},
        {"unknown value",
         {{"h1"}, DECISION_ALL_ELIGIBLE, "select[type==NOSUCH]"},
         ROQE_UNKNOWN_RES_VALUE,
         {}},
        {"unknown host", {{"h1", "nobody"}}, ROQE_BAD_HOST, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rep = send(c.ask);
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
        EXPECT_EQ(rep->hdr.refCode, 4242);
        EXPECT_EQ(decodeAnswer(*rep).hosts, c.hosts);
        EXPECT_EQ(exclResSwitch, 1);
    }
    testutil::UdpClient c("127.0.0.1");
    auto bad = ask(c, ROQ_GET_HOSTINFO, 34, {1, 2, 3});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->hdr.opCode, ROQE_BAD_ARGS);
}

// An entry the reply cannot carry (a run window past what the client's
// buffer holds, as no reader lets in) is answered with an error code, over
// UDP and over TCP alike: silence would leave the client to its time-out.
TEST_F(HostInfoRequests, AnEntryTheReplyCannotCarryIsAnsweredWithAnError) {
    std::string longWindow;
    while (longWindow.size() < 719)
        longWindow += (longWindow.empty() ? "" : " ") + std::string("08:00-18:00");
    longWindow.resize(719);
    char* kept = known_->runWindow.windows;
    known_->runWindow.windows = longWindow.data();
    struct Row {
        const char* what;
        HostAsk ask;
        int reply;
    } rows[] = {
        {"the host asked by name", {{"h1", "cl2"}}, ROQE_PROTOCOL},
        {"every eligible host", {{"h1"}, DECISION_ALL_ELIGIBLE}, ROQE_PROTOCOL},
        {"another host alone", {{"h1", "h1"}}, ROQE_NO_ERR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        auto rep = send(r.ask);
        ASSERT_TRUE(rep) << "no answer";
        EXPECT_EQ(rep->hdr.opCode, r.reply);
        EXPECT_EQ(rep->hdr.refCode, 4242);
    }
    ZEBHeader req;
    initZEBHeader_(&req);
    req.opCode = ROQ_GET_ALLHOSTS;
    EXPECT_TRUE(allHostsReply(&req).empty()) << "the list of all hosts cannot carry it either";
    known_->runWindow.windows = kept;
}

TEST_F(HostInfoRequests, ProcessorCountOfTheEntryIsTheSchedulingCount) {
    known_->statInfo.cores_per_proc = 4;
    auto rep = send({{"h1", "cl2"}});
    ASSERT_TRUE(rep);
    ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
    EXPECT_EQ(decodeAnswer(*rep).maxCpus, std::vector<int>{16});
}

TEST_F(HostInfoRequests, ASlaveAnswersOnlyAboutItself) {
    setMasterMe(0);
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = known_;
    struct Case {
        const char* what;
        HostAsk ask;
        int reply;
    };
    const Case cases[] = {
        {"itself", {{"h1", "h1"}}, ROQE_NO_ERR},
        {"another host", {{"h1", "cl2"}}, ROQE_WRONG_MASTER},
        {"itself and another", {{"h1", "h1", "cl2"}}, ROQE_WRONG_MASTER},
        {"every host", {{"h1"}, DECISION_ALL_ELIGIBLE}, ROQE_WRONG_MASTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rep = send(c.ask);
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
        if (c.reply == ROQE_NO_ERR) {
            EXPECT_EQ(decodeAnswer(*rep).hosts, std::vector<std::string>{"h1"});
        }
    }
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

// An old requester's name tables are cut in the reply itself.
TEST_F(HostInfoRequests, VersionFiveRequesterGetsCutNameTables) {
    const struct shortInfo saved = shortInfo;
    std::vector<std::string> names;
    for (int i = 0; i < 60; i++)
        names.push_back("T" + std::to_string(i));
    struct shortInfo wide = shortInfo;
    wide.nTypes = 60;
    wide.nModels = 60;
    for (int i = 0; i < 60; i++) {
        wide.hostTypes[i] = &names[static_cast<size_t>(i)][0];
        wide.hostModels[i] = &names[static_cast<size_t>(i)][0];
        wide.cpuFactors[i] = 1.0f;
    }
    shortInfo = wide;
    struct Row {
        int version, nTypes, nModels;
    };
    for (const Row& r : {Row{5, 25, 30}, Row{6, 60, 60}, Row{34, 60, 60}}) {
        SCOPED_TRACE(r.version);
        auto rep = send({{"h1", "h1"}}, r.version);
        ASSERT_TRUE(rep);
        ASSERT_EQ(rep->hdr.opCode, ROQE_NO_ERR);
        HostAnswer a = decodeAnswer(*rep);
        EXPECT_EQ(a.hosts, std::vector<std::string>{"h1"});
        EXPECT_EQ(a.nTypes, r.nTypes);
        EXPECT_EQ(a.nModels, r.nModels);
    }
    shortInfo = saved;
}

TEST_F(HostInfoRequests, OneHostReplyOfLiveReconfiguration) {
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    char messages[4096] = "";
    hostInfoRec* rec = getHostInfoReplay("cl2", &hdr, messages);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->numHosts, 1);
    EXPECT_STREQ(rec->hostMatrix[0].hostName, "cl2");
    EXPECT_EQ(rec->hostMatrix[0].maxMem, 4000);
    EXPECT_GE(hostInfoReplySize(rec), 13408u);
    freeHostInfoReplay(rec);
    EXPECT_EQ(getHostInfoReplay("nobody", &hdr, messages), nullptr);
    EXPECT_STREQ(messages, "Roq encounter with an error during handling the request");
    EXPECT_EQ(getHostInfoReplay("nobody", &hdr, nullptr), nullptr);
}

}  // namespace
