// Resource information: the codes for no shared resources, an unknown name
// and a filter host outside the cluster; a request that repeats a name;
// the shared tables an older requester reads.
#include "base/roq/core/clusinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/testsupport/fakehosts.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/election.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"

namespace {

// Two shared resources on the fake cluster's hosts: "licA" with two
// instances (hosts 0-1 and host 2), "licB" with one (host 3).
class ResourceInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        savedList_ = sharedResourceList;
        savedCount_ = nSharedResources;
        instA1_ = {const_cast<char*>("licA"), 2,       hostsA1_, nullptr,
                   const_cast<char*>("4"),    nullptr, nullptr};
        instA2_ = {const_cast<char*>("licA"), 1,       hostsA2_, nullptr,
                   const_cast<char*>("2"),    nullptr, nullptr};
        instB_ = {const_cast<char*>("licB"), 1,       hostsB_, nullptr,
                  const_cast<char*>("1"),    nullptr, nullptr};
        hostsA1_[0] = cluster_.host(0);
        hostsA1_[1] = cluster_.host(1);
        hostsA2_[0] = cluster_.host(2);
        hostsB_[0] = cluster_.host(3);
        instsA_[0] = &instA1_;
        instsA_[1] = &instA2_;
        instsB_[0] = &instB_;
        resA_ = {const_cast<char*>("licA"), 2, instsA_};
        resB_ = {const_cast<char*>("licB"), 1, instsB_};
        list_[0] = &resA_;
        list_[1] = &resB_;
        sharedResourceList = list_;
        nSharedResources = 2;
    }
    void TearDown() override {
        sharedResourceList = savedList_;
        nSharedResources = savedCount_;
    }

    int check(std::vector<const char*> names, const char* host, resourceInfoReply* reply,
              int options = 0) {
        struct resourceInfoReq req = {};
        req.options = options;
        req.numResources = static_cast<int>(names.size());
        req.resourceNames = const_cast<char**>(names.data());
        req.hostName = const_cast<char*>(host);
        int size = 0;
        return checkResources(&req, reply, &size);
    }

    testutil::FakeCluster cluster_{4, 40, 10};
    sharedResource** savedList_ = nullptr;
    int savedCount_ = 0;
    hostNode* hostsA1_[2] = {};
    hostNode* hostsA2_[1] = {};
    hostNode* hostsB_[1] = {};
    resourceInstance instA1_ = {}, instA2_ = {}, instB_ = {};
    resourceInstance* instsA_[2] = {};
    resourceInstance* instsB_[1] = {};
    sharedResource resA_ = {}, resB_ = {};
    sharedResource* list_[2] = {};
};

TEST_F(ResourceInfo, Codes) {
    struct Row {
        const char* what;
        std::vector<const char*> names;
        const char* host;
        int expect;
        int entries;
    };
    const Row rows[] = {
        {"all resources", {""}, "", ROQE_NO_ERR, 2},
        {"one by name", {"licB"}, "", ROQE_NO_ERR, 1},
        {"an unknown name", {"licA", "nosuch"}, "", ROQE_UNKNOWN_RES, 1},
        {"a host outside the cluster", {""}, "elsewhere", ROQE_BAD_HOST, 0},
        {"filtered by a host", {""}, "fake00002", ROQE_NO_ERR, 2},
        {"a blank host: every host", {""}, " ", ROQE_NO_ERR, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        resourceInfoReply reply = {};
        EXPECT_EQ(check(r.names, r.host, &reply), r.expect);
        EXPECT_EQ(reply.nRes, r.entries);
        freeResourceInfoReply(&reply);
    }
    resourceInfoReply reply = {};
    ASSERT_EQ(check({""}, "fake00002", &reply), ROQE_NO_ERR);
    ASSERT_EQ(reply.nRes, 2);
    ASSERT_EQ(reply.resources[0].nInstances, 1) << "only the instance on the filter host";
    EXPECT_STREQ(reply.resources[0].instances[0].value, "2");
    EXPECT_EQ(reply.resources[1].nInstances, 0);
    freeResourceInfoReply(&reply);

    nSharedResources = 0;
    EXPECT_EQ(check({""}, "", &reply), ROQE_NO_SHARED_RES);
    freeResourceInfoReply(&reply);
}

TEST_F(ResourceInfo, RepeatedNamesStayInsideTheReply) {
    resourceInfoReply reply = {};
    std::vector<const char*> names(7, "licA");
    names.push_back("licB");
    ASSERT_EQ(check(names, "", &reply), ROQE_NO_ERR);
    ASSERT_EQ(reply.nRes, 8);
    EXPECT_STREQ(reply.resources[7].resourceName, "licB");
    EXPECT_EQ(reply.resources[6].instances[0].nHosts, 2);
    EXPECT_STREQ(reply.resources[6].instances[0].hostNames[1], "fake00001");
    freeResourceInfoReply(&reply);
}

// With the provisioning module on, a request for every host with option
// 0x10000 names only local server hosts that are not job virtual machines;
// an instance left without hosts is dropped.  Otherwise every host.
TEST_F(ResourceInfo, ProvisioningHidesJobVirtualMachines) {
    cluster_.host(1)->hostFlags |= HFLAG_JOBVM;
    cluster_.host(3)->hostFlags |= HFLAG_JOBVM;
    struct Row {
        const char* what;
        int enabled;
        int options;
        int licAHosts;
        int licBInstances;
    } rows[] = {
        {"module off", 0, 0x10000, 2, 1},
        {"without the option", 1, 0, 2, 1},
        {"module on, option", 1, 0x10000, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zumodSetEnabled_(r.enabled, 0, nullptr);
        resourceInfoReply reply = {};
        ASSERT_EQ(check({""}, "", &reply, r.options), ROQE_NO_ERR);
        ASSERT_EQ(reply.nRes, 2);
        ASSERT_EQ(reply.resources[0].nInstances, 2);
        EXPECT_EQ(reply.resources[0].instances[0].nHosts, r.licAHosts);
        EXPECT_STREQ(reply.resources[0].instances[0].hostNames[0], "fake00000");
        EXPECT_EQ(reply.resources[1].nInstances, r.licBInstances);
        freeResourceInfoReply(&reply);
    }
    zumodReset_();
}

// Two other clusters that reported shared resources: cb has licA on
// every one of its hosts ("all") and cc has licA on two hosts and licC.
class MultiClusterResources : public ResourceInfo {
  protected:
    void SetUp() override {
        ResourceInfo::SetUp();
        savedClusters_ = clusterNodeList;
        cbInst_ = {const_cast<char*>("3"), 1, cbHosts_};
        ccInstA_ = {const_cast<char*>("5"), 2, ccHostsA_};
        ccInstC_ = {const_cast<char*>("1"), 1, ccHostsC_};
        cbRes_[0] = {const_cast<char*>("licA"), 1, &cbInst_};
        ccRes_[0] = {const_cast<char*>("licC"), 1, &ccInstC_};
        ccRes_[1] = {const_cast<char*>("licA"), 1, &ccInstA_};
        cb_.clusterName = const_cast<char*>("cb");
        cb_.sharedRscInfo = {1, cbRes_, 0};
        cc_.clusterName = const_cast<char*>("cc");
        cc_.sharedRscInfo = {2, ccRes_, 0};
        myClusterPtr->nextPtr = &cb_;
        cb_.nextPtr = &cc_;
        clusterNodeList = myClusterPtr;
    }
    void TearDown() override {
        myClusterPtr->nextPtr = nullptr;
        clusterNodeList = savedClusters_;
        ResourceInfo::TearDown();
    }
    int check4GB(std::vector<const char*> names, resourceInfoReply* reply) {
        struct resourceInfoReq req = {};
        req.numResources = static_cast<int>(names.size());
        req.resourceNames = const_cast<char**>(names.data());
        int size = 0;
        const int rc = checkResources4GB(&req, reply, &size);
        if (rc == ROQE_NO_ERR) {
            EXPECT_GT(size, 0);
        }
        return rc;
    }
    // "name:host,host;host|name:..." for comparing whole replies.
    static std::string text(const resourceInfoReply& r) {
        std::string out;
        for (int i = 0; i < r.nRes; i++) {
            out += std::string(r.resources[i].resourceName) + ":";
            for (int j = 0; j < r.resources[i].nInstances; j++) {
                const resourceInstanceEnt& in = r.resources[i].instances[j];
                out += std::string(in.value) + "=";
                for (int h = 0; h < in.nHosts; h++)
                    out += std::string(in.hostNames[h]) + (h + 1 < in.nHosts ? "," : "");
                out += j + 1 < r.resources[i].nInstances ? ";" : "";
            }
            out += i + 1 < r.nRes ? "|" : "";
        }
        return out;
    }

    clusterNode* savedClusters_ = nullptr;
    clusterNode cb_ = {}, cc_ = {};
    char* cbHosts_[1] = {const_cast<char*>("all")};
    char* ccHostsA_[2] = {const_cast<char*>("x1"), const_cast<char*>("x2")};
    char* ccHostsC_[1] = {const_cast<char*>("x1")};
    resourceInstanceEnt cbInst_ = {}, ccInstA_ = {}, ccInstC_ = {};
    resourceInfoEnt cbRes_[1] = {}, ccRes_[2] = {};
};

TEST_F(MultiClusterResources, Listings) {
    struct Row {
        const char* what;
        std::vector<const char*> names;
        int expect;
        std::string reply;
    };
    const std::string localA = "licA:4=fake00000,fake00001;2=fake00002";
    const Row rows[] = {
        {"all resources, sorted by name",
         {""},
         ROQE_NO_ERR,
         localA + "|licA:3=cb|licA:5=x1@cc,x2@cc|licB:1=fake00003|licC:1=x1@cc"},
        {"one name from every cluster",
         {"licA"},
         ROQE_NO_ERR,
         localA + "|licA:3=cb|licA:5=x1@cc,x2@cc"},
        {"a name only another cluster has", {"licC"}, ROQE_NO_ERR, "licC:1=x1@cc"},
        {"a name nobody has", {"licB", "nosuch"}, ROQE_UNKNOWN_RES, "licB:1=fake00003"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        resourceInfoReply reply = {};
        EXPECT_EQ(check4GB(r.names, &reply), r.expect);
        EXPECT_EQ(text(reply), r.reply);
        freeResourceInfoReply(&reply);
    }
    // A repeated name is answered each time, inside the reply's room.
    resourceInfoReply reply = {};
    std::vector<const char*> names(6, "licA");
    ASSERT_EQ(check4GB(names, &reply), ROQE_NO_ERR);
    EXPECT_EQ(reply.nRes, 18);
    freeResourceInfoReply(&reply);
    // No shared resources anywhere.
    nSharedResources = 0;
    cb_.sharedRscInfo.nRes = 0;
    cc_.sharedRscInfo.nRes = 0;
    EXPECT_EQ(check4GB({""}, &reply), ROQE_NO_SHARED_RES);
    freeResourceInfoReply(&reply);
}

// ---- Cluster-information requests over a real UDP channel ----------------

struct ClusterRow {
    std::string name, master;
    int status, numServers, nRes, nTypes;
};

class ClusterInfoRequests : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        // c2 has not described itself yet; c3 has, with its master.
        c2_ = addCluster("c2", "hostb", "nqx.shared", 1);
        c3_ = addCluster("c3", "hostc", "nqx.shared", 2);
        ASSERT_TRUE(c2_ && c3_);
        c3_->status |= CLUST_STAT_INFO;
        c3_->masterKnown = 1;
        c3_->masterName = strdup("hostc");
        c3_->numServers = 7;
    }
    std::optional<testutil::DgramReply> send(std::vector<std::string> names, int version = 34) {
        std::vector<char*> ptrs;
        for (std::string& n : names)
            ptrs.push_back(&n[0]);
        clusterInfoReq req = {};
        req.numClusters = static_cast<int>(ptrs.size());
        req.clusterNames = ptrs.empty() ? nullptr : ptrs.data();
        std::vector<char> buf(4096);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        EXPECT_TRUE(xdr_clusterInfoReq(&x, &req));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        testutil::UdpClient c("127.0.0.1");
        return ask(c, ROQ_GET_CLUSINFO, version, buf);
    }
    static std::vector<ClusterRow> decode(const testutil::DgramReply& r) {
        std::vector<ClusterRow> out;
        std::vector<char> b = r.body;
        XDR x;
        xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
        struct shortInfo tables = {};
        clusterInfoReply reply = {};
        reply.nameTables = &tables;
        ZEBHeader h = r.hdr;
        if (xdr_clusterInfoReply(&x, &reply, &h)) {
            for (int i = 0; i < reply.numClusters; i++) {
                const clusterInfoEnt& e = reply.clusterMatrix[i];
                out.push_back(
                    {e.clusterName, e.masterName, e.status, e.numServers, e.nRes, e.nTypes});
            }
            XDR f;
            xdrmem_create(&f, nullptr, 0, XDR_FREE);
            xdr_clusterInfoReply(&f, &reply, &h);
        }
        xdr_destroy(&x);
        return out;
    }
    clusterNode* c2_ = nullptr;
    clusterNode* c3_ = nullptr;
};

bool operator==(const ClusterRow& a, const ClusterRow& b) {
    return a.name == b.name && a.master == b.master && a.status == b.status &&
           a.numServers == b.numServers && a.nRes == b.nRes && a.nTypes == b.nTypes;
}

void PrintTo(const ClusterRow& r, std::ostream* os) {
    *os << r.name << "/" << r.master << "/" << r.status << "/" << r.numServers << "/" << r.nRes
        << "/" << r.nTypes;
}

TEST_F(ClusterInfoRequests, ChosenClustersAndCodes) {
    const int nRes = shortInfo.nRes, nTypes = shortInfo.nTypes;
    const int localServers = myClusterPtr->numServers;
    const ClusterRow local = {"c1", "h1", 13, localServers, nRes, nTypes};
    const ClusterRow c2 = {"c2", "", 2, 0, 0, 0};
    const ClusterRow c3 = {"c3", "hostc", 13, 7, nRes, nTypes};
    struct Case {
        const char* what;
        std::vector<std::string> names;
        int version;
        int reply;
        std::vector<ClusterRow> rows;
    };
    const Case cases[] = {
        {"every cluster, the local one first", {}, 34, ROQE_NO_ERR, {local, c2, c3}},
        {"named clusters only", {"c3", "nosuch"}, 34, ROQE_NO_ERR, {c3}},
        {"only unknown names", {"nosuch"}, 34, ROQE_UNKNOWN_CLUSTER, {}},
        {"an old requester gets no bit arrays",
         {"c1"},
         3,
         ROQE_NO_ERR,
         {{"c1", "h1", 13, localServers, 0, 0}}},
        {"types and models from version 8", {"c1"}, 8, ROQE_NO_ERR, {local}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto rep = send(c.names, c.version);
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
        EXPECT_EQ(decode(*rep), c.rows);
    }
    testutil::UdpClient bad("127.0.0.1");
    auto garbage = ask(bad, ROQ_GET_CLUSINFO, 34, {0, 0, 0, 9});
    ASSERT_TRUE(garbage);
    EXPECT_EQ(garbage->hdr.opCode, ROQE_BAD_ARGS);
    setMasterMe(0);
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = known_;
    auto slave = send({});
    ASSERT_TRUE(slave);
    EXPECT_EQ(slave->hdr.opCode, ROQE_WRONG_MASTER);
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

// The general-information reply shows the two network resources as
// built-in; the table itself keeps them as the site's.
TEST_F(ClusterInfoRequests, InfoReplyShowsNetworkResourcesBuiltIn) {
    initallInfo4WQNetwork();
    const std::vector<std::string> net = {"wqnsd", "wq_network"};
    for (const std::string& n : net) {
        ASSERT_GE(findResTableNo(n.c_str()), 0) << n;
        ASSERT_FALSE(allInfo.resTable[findResTableNo(n.c_str())].flags & RESF_BUILTIN) << n;
    }
    testutil::UdpClient c("127.0.0.1");
    std::optional<testutil::DgramReply> r = ask(c, ROQ_GET_INFO);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->hdr.opCode, ROQE_NO_ERR);
    std::vector<char> b = r->body;
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_DECODE);
    sharedInfo shown = {};
    ZEBHeader h = r->hdr;
    ASSERT_TRUE(xdr_sharedInfo(&x, &shown, &h));
    xdr_destroy(&x);
    ASSERT_EQ(shown.nRes, allInfo.nRes);
    for (int i = 0; i < shown.nRes; i++) {
        const bool isNet = std::find(net.begin(), net.end(), shown.resTable[i].name) != net.end();
        SCOPED_TRACE(shown.resTable[i].name);
        EXPECT_EQ((shown.resTable[i].flags & RESF_BUILTIN) != 0,
                  isNet || (allInfo.resTable[i].flags & RESF_BUILTIN) != 0);
        EXPECT_EQ(shown.resTable[i].flags & ~RESF_BUILTIN,
                  allInfo.resTable[i].flags & ~RESF_BUILTIN);
    }
    for (const std::string& n : net)
        EXPECT_FALSE(allInfo.resTable[findResTableNo(n.c_str())].flags & RESF_BUILTIN) << n;
    XDR f;
    xdrmem_create(&f, nullptr, 0, XDR_FREE);
    xdr_sharedInfo(&f, &shown, &h);
}

TEST(SharedInfo, OlderRequestersReadCutTables) {
    sharedInfo& info = allInfoForTest_();
    const int savedTypes = info.nTypes, savedModels = info.nModels;
    info.nTypes = 100;
    info.nModels = 120;
    snprintf(info.hostArchs[0], NQ_ARCH_LEN, "%s", std::string(60, 'a').c_str());
    struct Row {
        int version, nTypes, nModels;
    };
    for (const Row& r : {Row{34, 100, 120}, Row{17, 100, 120}, Row{6, 100, 120}, Row{5, 25, 30}}) {
        SCOPED_TRACE(r.version);
        const sharedInfo* s = getAllInfoByVersion(r.version);
        EXPECT_EQ(s->nTypes, r.nTypes);
        EXPECT_EQ(s->nModels, r.nModels);
        if (r.version <= 17) {
            EXPECT_EQ(strlen(s->hostArchs[0]), 39u);
        }
    }
    EXPECT_EQ(getAllInfoByVersion(34), &allInfo);
    info.hostArchs[0][0] = '\0';
    info.nTypes = savedTypes;
    info.nModels = savedModels;
}

}  // namespace
