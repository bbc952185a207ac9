// Dynamic hosts and float clients: the entry a join request makes, joining,
// joining again, replacement from the host cache, removal with and without
// keeping the record, and float clients coming and going.
#include "base/roq/conf/dynhost.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/testsupport/dynfixture.h"
#include "msg/addr.h"

namespace {

using testutil::DynFixture;
using testutil::Pairs;
using testutil::sa;
using testutil::v4;

struct EntryGuard {
    hostEntry e = {};
    ~EntryGuard() { freeHostEntryLists(&e); }
};

TEST_F(DynFixture, EntryFromPairsTakesThresholdsDefaultsAndTheServerKind) {
    Pairs p{{"r1m", "3.5"},          {"ut", "85"},        {"model", "X64"},       {"TYPE", ""},
            {"type", "NTX64"},       {"ND", "4"},         {"REXPRI", "-3"},       {"R", "0"},
            {"resource", "linux"},   {"resource", "!fs"}, {"resource", "nosuch"}, {"resource", ""},
            {"RESOURCES", "ignored"}};
    EntryGuard g;
    char reply[4096] = "";
    ASSERT_EQ(1, createHostEntry(&g.e, "hostb", p.n(), p.keys(), p.values(), 0, reply));
    EXPECT_STREQ(g.e.hostName, "hostb");
    EXPECT_STREQ(g.e.hostModel, "X64");
    EXPECT_STREQ(g.e.hostType, "NTX64") << "an empty value does not count";
    EXPECT_EQ(g.e.nDisks, 4);
    EXPECT_EQ(g.e.rexPriority, -3);
    EXPECT_EQ(g.e.server, 0);
    EXPECT_FLOAT_EQ(g.e.busyThreshold[1], 3.5f);
    EXPECT_FLOAT_EQ(g.e.busyThreshold[3], 0.85f);
    EXPECT_TRUE(log_.has("value for threshold ut <85.00> is greater than 1, assumming < 85.0%>"));
    EXPECT_EQ(g.e.busyThreshold[0], 2147483648.0f);
    EXPECT_EQ(g.e.busyThreshold[7], -2147483648.0f);
    ASSERT_EQ(g.e.nRes, 2);
    EXPECT_STREQ(g.e.resList[0], "linux");
    EXPECT_STREQ(g.e.resList[1], "!fs");
    EXPECT_TRUE(log_.has("Invalid resource name nosuch for host hostb, ignoring."));
    EXPECT_TRUE(log_.has("Invalid resource name <> for host hostb, ignoring."));

    // "%" cuts the ut value; SERVER wins over R; no model or type is "".
    Pairs q{{"ut", "70%"}, {"SERVER", "2"}, {"R", "0"}};
    EntryGuard h;
    ASSERT_EQ(1, createHostEntry(&h.e, "hostc", q.n(), q.keys(), q.values(), 0, nullptr));
    EXPECT_FLOAT_EQ(h.e.busyThreshold[3], 0.7f);
    EXPECT_EQ(h.e.server, 2);
    EXPECT_STREQ(h.e.hostModel, "");
    EXPECT_STREQ(h.e.hostType, "");
    EXPECT_EQ(h.e.nRes, 0);
}

TEST_F(DynFixture, EntriesWithOverLongOrHostileValuesAreRefused) {
    std::string t40(40, 't'), n64(64, 'n');
    struct Case {
        const char* name;
        const char* key;
        std::string value;
        const char* message;
    } cases[] = {
        {"hostb", "TYPE", t40, "Host type longer than the maximum allowed length 39"},
        {"hostb", "MODEL", t40, "Host model longer than the maximum allowed length 39"},
        {"hostb", "HOSTNAME", n64, "Host name too long, ignoring line"},
        {"hostb", "MODEL", "X64\tPC", "Invalid value <X64\tPC> for MODEL"},
        {"hostb", "r15s", "1 2", "Invalid value <1 2> for r15s"},
        {"hostb", "RESOURCES", "(linux", "Invalid value <(linux> for RESOURCES"},
        {"hostb", "resourcemap", "5*lic#", "Invalid value <5*lic#> for resourcemap"},
        {"hostb", "RUNWINDOW", "8-17\n", "Invalid value <8-17\n> for RUNWINDOW"},
        {"host\tb", "MODEL", "X64", "Invalid value <host\tb> for HOSTNAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Pairs p{{c.key, c.value.c_str()}};
        EntryGuard g;
        char reply[4096] = "";
        EXPECT_EQ(0, createHostEntry(&g.e, c.name, p.n(), p.keys(), p.values(), 0, reply));
        EXPECT_TRUE(std::string(reply).find(c.message) != std::string::npos || log_.has(c.message))
            << reply;
        EXPECT_EQ(g.e.busyThreshold, nullptr);
        EXPECT_EQ(g.e.resList, nullptr);
    }
    EntryGuard g;
    char reply[4096] = "";
    EXPECT_EQ(0, createHostEntry(&g.e, nullptr, 0, nullptr, nullptr, 0, reply));
    EXPECT_STREQ(reply, "Roq encounter with an error during handling the request");

    // A join with a hostile value is refused with code 6 and adds nothing.
    Pairs hostile{{"model", "X64\nhostz\t!"}};
    int out = 0;
    EXPECT_EQ(join("hostb", hostile, nullptr, 2000, &out), nullptr);
    EXPECT_EQ(out, DYNHOST_BAD_ENTRY);
    EXPECT_EQ(cluster_->hostList, nullptr);
    EXPECT_EQ(numKnownHosts, 0);
}

TEST_F(DynFixture, AJoinCreatesADynamicServer) {
    Pairs p{{"model", "X64"}, {"server", "2"}, {"resource", "linux"}};
    int servers = cluster_->numServers;
    hostNode* h = join("hostb", p, "10.0.0.2", 2000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->hostFlags & (HFLAG_DYNAMIC | HFLAG_SERVER), HFLAG_DYNAMIC);
    EXPECT_EQ(h->joinTime, 2000);
    EXPECT_EQ(h->hostModel, findHostModelNo("X64"));
    EXPECT_TRUE(hostHasResBit(h, findShortInfoResNo("linux")));
    EXPECT_EQ(cluster_->numServers, servers + 1);
    EXPECT_EQ(numKnownHosts, 1);
    EXPECT_EQ(byAddr("10.0.0.2"), h);

    // A join that addHost refuses changes the checksum and leaves no host.
    Pairs bad{{"model", "NOSUCH"}, {"server", "2"}};
    uint16_t sum = cluster_->checkSum;
    EXPECT_EQ(join("hostc", bad), nullptr);
    EXPECT_EQ(cluster_->checkSum, static_cast<uint16_t>(sum + 'h'));
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_EQ(cluster_->numServers, servers + 1);
}

TEST_F(DynFixture, ARejoinWithTheSameResourcesKeepsTheRecord) {
    // "dyn1" is unknown to the name service: the host is known by the
    // address it came with (HFLAG_ADDR_GIVEN).
    Pairs p{{"server", "2"}, {"resource", "linux"}};
    hostNode* h = join("dyn1", p, "10.9.0.1", 2000);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->hostFlags & HFLAG_ADDR_GIVEN);
    EXPECT_EQ(byAddr("10.9.0.1"), h);
    h->inactivityCount = 3;
    int16_t no = h->hostNo;
    uint32_t flags = h->hostFlags;
    int servers = cluster_->numServers;

    EXPECT_EQ(join("dyn1", p, "10.9.0.2", 3000), h);
    EXPECT_EQ(h->inactivityCount, 0);
    EXPECT_EQ(h->joinTime, 3000);
    sockaddr_storage want = v4("10.9.0.2");
    EXPECT_EQ(0, cmpSockAddr_(sa(want), reinterpret_cast<sockaddr*>(&h->addr[0])));
    EXPECT_EQ(byAddr("10.9.0.2"), h);
    EXPECT_EQ(byAddr("10.9.0.1"), nullptr);
    struct addrinfo* ai = ns_getAddrinfoByName_("dyn1");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(0, cmpSockAddr_(sa(want), ai->ai_addr));
    ns_freeAddrinfo_(ai);
    EXPECT_EQ(h->hostNo, no);
    EXPECT_EQ(h->hostFlags, flags);
    EXPECT_EQ(cluster_->numServers, servers);
    EXPECT_EQ(numKnownHosts, 1);

    // A host the name service knows keeps its address.
    hostNode* b = join("hostb", p, "10.0.0.2", 2000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(join("hostb", p, "10.7.7.7", 4000), b);
    EXPECT_EQ(byAddr("10.0.0.2"), b);
    EXPECT_EQ(b->joinTime, 4000);
}

TEST_F(DynFixture, AReAddWithOtherResourcesReplacesTheRecordAndKeepsTheCounts) {
    hostNode* a = addServer("hosta");
    ASSERT_NE(a, nullptr);
    cluster_->numServers = 1;
    ASSERT_EQ(0, addResourceMap("licenses", "10@[all]", "nqx.cluster.c1", 1, nullptr, nullptr, 0));
    sharedResource* lic = findSharedResource("licenses");
    ASSERT_NE(lic, nullptr);
    Pairs p{{"server", "2"}, {"resource", "linux"}};
    hostNode* old = join("hostb", p, "10.0.0.2", 2000);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(0, addToPredefinedRsrcmap(old));
    resourceInstance* inst = lic->instances[0];
    ASSERT_EQ(inst->nHosts, 2);
    inst->updHost = old;
    // Kept as removed, then re-added from the cache with other resources.
    dynamicHostKeep = 1;
    ASSERT_EQ(DYNHOST_OK, dynamicRemoveHost(old));
    ASSERT_EQ(numRemovingHosts, 1);
    int servers = cluster_->numServers;
    int known = numKnownHosts;

    writeCache(std::string(kHostCacheHeader) + "hostb\t!\t!\t(fs)\t-\t9\n");
    ASSERT_EQ(0, readHostCache(cluster_, hostCacheRead::newMaster));
    hostNode* now = findHostNodeInList(cluster_->hostList, "hostb");
    ASSERT_NE(now, nullptr);
    EXPECT_TRUE(hostHasResBit(now, findShortInfoResNo("fs")));
    EXPECT_FALSE(hostHasResBit(now, findShortInfoResNo("linux")));
    EXPECT_EQ(now->joinTime, 9);
    EXPECT_EQ(cluster_->numServers, servers);
    EXPECT_EQ(numKnownHosts, known);
    EXPECT_EQ(numRemovingHosts, 0);
    EXPECT_FALSE(now->status[0] & HOST_STAT_REMOVING);
    // The shared instance holds the new record only (the old one was freed;
    // AddressSanitizer reports any use of it).
    ASSERT_EQ(lic->nInstances, 1);
    ASSERT_EQ(lic->instances[0]->nHosts, 2);
    EXPECT_EQ(lic->instances[0]->hosts[0], a);
    EXPECT_EQ(lic->instances[0]->hosts[1], now);
    EXPECT_EQ(lic->instances[0]->updHost, nullptr);
    int n = 0;
    for (hostNode* h = cluster_->hostList; h; h = h->nextPtr)
        n += strcmp(h->hostName, "hostb") == 0;
    EXPECT_EQ(n, 1);
}

TEST_F(DynFixture, KeptRemovalMarksTheHostAndARejoinClearsTheMark) {
    dynamicHostKeep = 1;
    Pairs p{{"server", "2"}};
    hostNode* h = join("hostb", p, "10.0.0.2", 2000);
    ASSERT_NE(h, nullptr);
    int servers = cluster_->numServers;
    ASSERT_EQ(DYNHOST_OK, dynamicRemoveHost(h));
    EXPECT_TRUE(h->status[0] & HOST_STAT_REMOVING);
    EXPECT_EQ(numRemovingHosts, 1);
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostb"), h);
    EXPECT_EQ(cluster_->numServers, servers);
    // Removing again does not count twice.
    ASSERT_EQ(DYNHOST_OK, dynamicRemoveHost(h));
    EXPECT_EQ(numRemovingHosts, 1);

    EXPECT_EQ(join("hostb", p, "10.0.0.2", 5000), h);
    EXPECT_FALSE(h->status[0] & HOST_STAT_REMOVING);
    EXPECT_EQ(numRemovingHosts, 0);
    EXPECT_EQ(h->joinTime, 5000);
}

TEST_F(DynFixture, RemovalOnTheMasterTakesTheHostOutOfTablesAndCache) {
    storeMasterMe(1);
    Pairs p{{"server", "2"}, {"model", "X64"}};
    hostNode* b = join("hostb", p, "10.0.0.2", 2000);
    hostNode* c = join("hostc", p, "10.0.0.3", 2000);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    sockaddr_storage ss = v4("10.0.0.2");
    ASSERT_EQ(1, addHostToCacheFile("hostb", sa(ss), p.n(), p.keys(), p.values(), 0, 2000));
    ASSERT_EQ(1, addHostToCacheFile("hostc", sa(ss), p.n(), p.keys(), p.values(), 0, 2000));
    int servers = cluster_->numServers;

    ASSERT_EQ(DYNHOST_OK, dynamicRemoveHost(b));
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostb"), nullptr);
    EXPECT_EQ(byAddr("10.0.0.2"), nullptr);
    EXPECT_EQ(byKey(&cluster_->hostHash, "hostb"), nullptr);
    EXPECT_EQ(cluster_->numServers, servers - 1);
    EXPECT_EQ(numKnownHosts, 1);
    EXPECT_EQ(cacheText(), std::string(kHostCacheHeader) + "hostc\tX64\t!\t()\t-\t2000\n");
    EXPECT_TRUE(log_.has("dynamicRemoveHost: host hostb is removed from the cluster"));
    EXPECT_TRUE(log_.has("announceHostRemove: ZEB_MASTER_LIST not defined. leaving ..."));
    freeHostNodes(b, 0);
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostc"), c);
}

TEST_F(DynFixture, RemovalWithTheClusterFileSwitchEditsTheClusterFile) {
    setRoq(RQP_ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, "Y");
    const std::string before =
        "Begin Host\nHOSTNAME MODEL TYPE SERVER RESOURCES\n"
        "hosta ! ! 1 ()\nhostb ! ! 2 (linux)\nEnd Host\n";
    write("nqx.cluster.c1", before);
    Pairs p{{"server", "2"}};
    // Another candidate (a master's notice) takes the host out of its own
    // table and leaves the shared file to the master.
    hostNode* b = join("hostb", p, "10.0.0.2", 2000);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(DYNHOST_OK, dynamicRemoveHost(b));
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostb"), nullptr);
    EXPECT_EQ(testutil::readFile(dir_.file("nqx.cluster.c1")), before);
    freeHostNodes(b, 0);

    storeMasterMe(1);
    b = join("hostb", p, "10.0.0.2", 2000);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(DYNHOST_OK, dynamicRemoveHost(b));
    EXPECT_EQ(dynamicHostClusterFile, 1);
    std::string text = testutil::readFile(dir_.file("nqx.cluster.c1"));
    EXPECT_NE(text.find("hosta"), std::string::npos);
    EXPECT_EQ(text.find("hostb"), std::string::npos) << text;
    freeHostNodes(b, 0);

    // A host whose line is gone already (another candidate's removal
    // took it out of the shared file) is removed all the same.
    hostNode* c = join("hostc", p, "10.0.0.3", 2000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(DYNHOST_OK, dynamicRemoveHost(c));
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostc"), nullptr);
    EXPECT_EQ(testutil::readFile(dir_.file("nqx.cluster.c1")), text);
    freeHostNodes(c, 0);

    // A failed cluster-file step stops the removal with 11; the host stays.
    hostNode* d = join("hostd", p, "10.0.0.4", 2000);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(unlink(dir_.file("nqx.cluster.c1").c_str()), 0);
    EXPECT_EQ(DYNHOST_STEP_FAILED, dynamicRemoveHost(d));
    EXPECT_TRUE(log_.has("dynamicRemoveHost: beginClusterFileChange() failed."));
    EXPECT_EQ(findHostNodeInList(cluster_->hostList, "hostd"), d);
}

TEST_F(DynFixture, FloatClientsComeAndGo) {
    struct addrinfo* list = ns_getAddrinfoByName_("hostd");
    ASSERT_NE(list, nullptr);
    hostNode* f = addFloatClientHost(list);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->hostName, "hostd");
    EXPECT_EQ(f->hostFlags, HFLAG_NO_TYPE | HFLAG_NO_MODEL);
    EXPECT_EQ(f->hostNo, -1);
    EXPECT_EQ(f->inactivityCount, -1);
    EXPECT_STREQ(f->runWindow.windows, "-");
    ASSERT_EQ(f->naddr, 1);
    EXPECT_EQ(cluster_->clientListTail, f);
    EXPECT_EQ(byKey(&cluster_->clientHash, "hostd"), f);
    EXPECT_EQ(byAddr("10.0.0.4"), f);
    EXPECT_EQ(numKnownHosts, 1);

    EXPECT_EQ(addFloatClientHost(list), nullptr);
    EXPECT_TRUE(log_.has("<hostd> already defined in this cluster"));
    EXPECT_EQ(addFloatClientHost(nullptr), nullptr);
    EXPECT_TRUE(log_.has("addFloatClientHost(): Invalid hostAddr. Ignoring host."));
    ns_freeAddrinfo_(list);

    // A float client that joins as a server is converted.
    f->floatClient = 1;
    Pairs p{{"server", "2"}};
    hostNode* s = join("hostd", p, "10.0.0.4", 2000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(cluster_->clientList, nullptr);
    EXPECT_EQ(byAddr("10.0.0.4"), s);

    struct addrinfo* e = ns_getAddrinfoByName_("hostc");
    hostNode* g = addFloatClientHost(e);
    ns_freeAddrinfo_(e);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(removeFloatClientHost(g), 0);
    EXPECT_EQ(cluster_->clientList, nullptr);
    EXPECT_EQ(cluster_->clientListTail, nullptr);
    EXPECT_EQ(byAddr("10.0.0.3"), nullptr);
    EXPECT_EQ(removeFloatClientHost(nullptr), -1);
    EXPECT_TRUE(log_.has("removeFloatClientHost(): hostNode is invalid"));

    // A float client keeps every address its name has, in their order.
    testutil::forwardMap()["hostm"] = {"10.0.6.1", "10.0.6.2"};
    dnsChanged();
    struct addrinfo* two = ns_getAddrinfoByName_("hostm");
    hostNode* m = addFloatClientHost(two);
    ns_freeAddrinfo_(two);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->naddr, 2);
    const sockaddr_storage first = v4("10.0.6.1"), second = v4("10.0.6.2");
    EXPECT_EQ(memcmp(&m->addr[0], &first, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(&m->addr[1], &second, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(byAddr("10.0.6.2"), m);
}

TEST_F(DynFixture, ResourceComparisonCoversPlainAndExclusiveBits) {
    Pairs p{{"server", "2"}, {"resource", "linux"}, {"resource", "!fs"}};
    hostNode* h = join("hostb", p, nullptr);
    ASSERT_NE(h, nullptr);
    struct Case {
        std::vector<std::string> res;
        bool differs;
    } cases[] = {
        {{"linux", "!fs"}, false}, {{"!fs", "linux"}, false},           {{"linux", "fs"}, true},
        {{"linux"}, true},         {{"linux", "!fs", "nosuch"}, false}, {{"!linux", "!fs"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words = c.res;
        std::vector<char*> ptrs;
        for (std::string& w : words)
            ptrs.push_back(&w[0]);
        hostEntry e = {};
        e.nRes = static_cast<int>(ptrs.size());
        e.resList = ptrs.data();
        EXPECT_EQ(hasDifferentResourceInfo(&e, h), c.differs);
    }
    EXPECT_FALSE(hasDifferentResourceInfo(nullptr, h));
}

}  // namespace
