// Hosts joining and leaving shared resources: the maps that cover joining
// hosts, the maps they bring, refused join values, removal of leaving hosts
// from instances and reporters' records, and static values reported.
#include <gtest/gtest.h>

#include "base/roq/conf/resmap.h"
#include "base/roq/conf/resvalues.h"
#include "base/roq/conf/testsupport/resfixture.h"

namespace {

using testutil::Names;
using testutil::ResFixture;

class JoinTest : public ResFixture {
  protected:
    void SetUp() override {
        ResFixture::SetUp();
        a_ = addHostOf("hosta");
        b_ = addHostOf("hostb");
        ASSERT_NE(b_, nullptr);
    }
    // Joins a host with RESOURCEMAP values.
    int join(hostNode* h, std::vector<std::string> maps, int write = 0) {
        std::vector<std::string> keys(maps.size(), "RESOURCEMAP");
        keys.emplace_back("RESOURCE");
        maps.emplace_back("linux");
        std::vector<char*> k, v;
        for (size_t i = 0; i < keys.size(); i++) {
            k.push_back(&keys[i][0]);
            v.push_back(&maps[i][0]);
        }
        return dynamicAddResourceMap("c1", h, 1, static_cast<int>(k.size()), k.data(), v.data(),
                                     write);
    }
    std::string valueOf(const char* res, hostNode* h) {
        const resourceInstance* inst = findInstanceOfHost(findSharedResource(res), h);
        return inst ? inst->value : "<none>";
    }
    hostNode *a_ = nullptr, *b_ = nullptr;
};

TEST_F(JoinTest, AllMapTakesJoiningHostsUnlessExcluded) {
    ASSERT_EQ(mapRow("scratch", "big@[all]"), 0);
    ASSERT_EQ(mapRow("net", "[all ~hostd]"), 0);
    hostNode* c = addHostOf("hostc");
    hostNode* d = addHostOf("hostd");
    ASSERT_EQ(join(c, {}), 0);
    ASSERT_EQ(join(d, {}), 0);
    const sharedResource* scratch = findSharedResource("scratch");
    ASSERT_EQ(scratch->nInstances, 1);
    EXPECT_EQ(names(scratch->instances[0]), Names({"hosta", "hostb", "hostc", "hostd"}));
    const sharedResource* net = findSharedResource("net");
    ASSERT_EQ(net->nInstances, 1);
    EXPECT_EQ(names(net->instances[0]), Names({"hosta", "hostb", "hostc"}));
    // The reporters' record of the dynamic instance follows.
    ASSERT_NE(findrsrcmapEnt("net")->sharedInst, nullptr);
    EXPECT_EQ(findrsrcmapEnt("net")->sharedInst->nHosts, 3);
    ASSERT_EQ(c->nInstances, 2);
    EXPECT_EQ(d->nInstances, 1);
    // A second join adds nothing twice.
    ASSERT_EQ(addToPredefinedRsrcmap(c), 0);
    EXPECT_EQ(scratch->instances[0]->nHosts, 4);
    EXPECT_EQ(c->nInstances, 2);
}

TEST_F(JoinTest, DefaultMapGivesJoiningHostItsOwnInstance) {
    ASSERT_EQ(mapRow("lic", "3@[default]"), 0);
    hostNode* c = addHostOf("hostc");
    ASSERT_EQ(join(c, {}), 0);
    const sharedResource* lic = findSharedResource("lic");
    ASSERT_EQ(lic->nInstances, 3);
    EXPECT_EQ(names(lic->instances[2]), Names({"hostc"}));
    EXPECT_STREQ(lic->instances[2]->value, "3");

    // The host's own map of a resource already mapped [default] is not made
    // again: it needs a restart.
    hostNode* d = addHostOf("hostd");
    ASSERT_EQ(join(d, {"9*lic"}), 0);
    EXPECT_TRUE(log_.has("resource <lic> is predefined in"));
    EXPECT_TRUE(log_.has("Restart ROQ to make the resource <9@[hostd]> of host hostd take effect"));
    EXPECT_EQ(valueOf("lic", d), "3");
    EXPECT_EQ(lic->nInstances, 4);
}

TEST_F(JoinTest, JoiningHostBringsItsMaps) {
    hostNode* c = addHostOf("hostc");
    ASSERT_EQ(join(c, {"5*lic", "net", "big*scratch"}), 0);
    EXPECT_EQ(valueOf("lic", c), "5");
    EXPECT_EQ(valueOf("net", c), "-");
    EXPECT_EQ(valueOf("scratch", c), "big");
    EXPECT_TRUE(flagsOf("lic") & RESF_SHARED);
    EXPECT_TRUE(flagsOf("lic") & RESF_RESMAP_ADDED);
    EXPECT_FALSE(flagsOf("lic") & RESF_RESMAP_SECTION);
    EXPECT_EQ(c->instanceWords, getNumSharedInstances() / 32 + 2);

    struct Case {
        const char* value;
        int rc;
        const char* message;
    } cases[] = {
        {"5*nosuch", 1, "Resource name <nosuch> is  not defined; ignoring line"},
        {"r1m", 0, "Built-in resource r1m can't be redefined as shared resource here"},
        {"1.5*lic", 1, "addResourceMap() failed for resource <lic>; ignoring line"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        hostNode* d = addHostOf("hostd");
        EXPECT_EQ(join(d, {k.value}), k.rc);
        EXPECT_TRUE(log_.has(k.message));
        EXPECT_EQ(d->nInstances, 0);
    }
}

TEST_F(JoinTest, HostileJoinValuesAreRefused) {
    // Each value would hand an instance to other hosts, widen the map, or
    // break the cluster file's line.
    const char* hostile[] = {
        "5@[hosta]*lic", "5*lic@[hosta]", "[hosta hostb]",   "5*lic [hosta]",
        "5*lic*x",       "lic#comment",   "lic\nBegin Host", "(5)*lic",
        "lic)",          "5 *lic",        "lic\t",           "5*li\x01c",
    };
    hostNode* c = addHostOf("hostc");
    for (const char* v : hostile) {
        SCOPED_TRACE(v);
        confCheckResult = 0;
        EXPECT_EQ(join(c, {v}), 1);
        EXPECT_EQ(confCheckResult, -2);
        EXPECT_EQ(c->nInstances, 0);
        EXPECT_EQ(a_->nInstances, 0);
        EXPECT_EQ(nSharedResources, 0);
        EXPECT_EQ(numrsrcmapEnt, 0);
    }
    EXPECT_TRUE(log_.has("Resource map <5@[hosta]*lic> of host hostc refused"));
    // A good value after a refused one is still taken.
    EXPECT_EQ(join(c, {"5*lic@x", "6*lic"}), 1);
    EXPECT_EQ(valueOf("lic", c), "6");
}

TEST_F(JoinTest, LeavingHostsShrinkInstancesAndTheLastRemovesThem) {
    ASSERT_EQ(mapRow("net", "[hosta hostb]"), 0);
    ASSERT_EQ(mapRow("lic", "5@[hosta] 7@[hostb]"), 0);
    ASSERT_EQ(getNumSharedInstances(), 1);
    sharedResource* net = findSharedResource("net");
    net->instances[0]->updHost = a_;

    EXPECT_EQ(removeHostFromHostResources(a_), 1);
    EXPECT_EQ(removeHostFromSharedResources(a_), 1);
    ASSERT_EQ(net->nInstances, 1);
    EXPECT_EQ(names(net->instances[0]), Names({"hostb"}));
    EXPECT_EQ(net->instances[0]->updHost, nullptr);
    EXPECT_EQ(sharedResInstList->nHosts, 1);
    const sharedResource* lic = findSharedResource("lic");
    ASSERT_EQ(lic->nInstances, 1);
    EXPECT_STREQ(lic->instances[0]->value, "7");
    EXPECT_EQ(a_->nInstances, 0);

    // The last host leaves: instances, resources and records go, the map
    // entries stay without an instance.
    EXPECT_EQ(removeHostFromHostResources(b_), 1);
    EXPECT_EQ(removeHostFromSharedResources(b_), 1);
    EXPECT_EQ(nSharedResources, 0);
    EXPECT_EQ(sharedResourceList, nullptr);
    EXPECT_EQ(getNumSharedInstances(), 0);
    EXPECT_EQ(sharedResInstList, nullptr);
    ASSERT_NE(findrsrcmapEnt("net"), nullptr);
    EXPECT_EQ(findrsrcmapEnt("net")->instance, nullptr);
    EXPECT_EQ(findrsrcmapEnt("net")->sharedInst, nullptr);
    EXPECT_EQ(b_->nInstances, 0);
}

TEST_F(JoinTest, DefaultMapOutlivesItsLastInstance) {
    ASSERT_EQ(mapRow("lic", "3@[default]"), 0);
    removeHostFromHostResources(a_);
    removeHostFromHostResources(b_);
    EXPECT_EQ(findSharedResource("lic"), nullptr);
    hostNode* c = addHostOf("hostc");
    ASSERT_EQ(join(c, {}), 0);
    EXPECT_EQ(valueOf("lic", c), "3");
}

TEST_F(JoinTest, RecordEmptiedApartFromItsInstanceLeavesNoDanglingEntry) {
    // The map's record holds only hosta, the instance hosta and hostb.
    ASSERT_EQ(mapRow("net", "[all]"), 0);
    sharedResInstRec* rec = findrsrcmapEnt("net")->sharedInst;
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(rec->nHosts, 2);
    EXPECT_EQ(removeHostFromSharedResources(a_), 1);
    EXPECT_EQ(removeHostFromSharedResources(b_), 1);
    EXPECT_EQ(findrsrcmapEnt("net")->sharedInst, nullptr);
    // A later join does not touch the freed record.
    hostNode* c = addHostOf("hostc");
    EXPECT_EQ(join(c, {}), 0);
    EXPECT_EQ(findSharedResource("net")->instances[0]->nHosts, 3);
}

TEST_F(JoinTest, HostByNameHelpers) {
    ASSERT_EQ(mapRow("lic", "5@[hosta hostb]"), 0);
    EXPECT_EQ(addHostToSharedResourceByName(a_, "lic", "8"), 0);
    EXPECT_EQ(valueOf("lic", a_), "8");
    EXPECT_EQ(valueOf("lic", b_), "5");
    EXPECT_EQ(findSharedResource("lic")->nInstances, 2);
    removeHostFromSharedResourceByName(a_, "lic");
    EXPECT_EQ(valueOf("lic", a_), "<none>");
    EXPECT_EQ(findSharedResource("lic")->nInstances, 1);
    // A resource that did not exist is made.
    EXPECT_EQ(addHostToSharedResourceByName(b_, "scratch", "x"), 0);
    EXPECT_EQ(valueOf("scratch", b_), "x");
    EXPECT_EQ(hostHasSharedResource(b_, allInfo.resTable), 1);
    EXPECT_EQ(hostHasSharedResource(a_, allInfo.resTable), 0);
}

TEST_F(JoinTest, StaticPairsUpdateOrMap) {
    ASSERT_EQ(mapRow("lic", "5@[hosta]"), 0);
    resourcePair pairs[] = {
        {const_cast<char*>("lic"), const_cast<char*>("9")},
        {const_cast<char*>("scratch"), const_cast<char*>("tmp1")},
        {const_cast<char*>("nosuch"), const_cast<char*>("1")},
    };
    EXPECT_EQ(updateStaticResPairs(a_, 3, pairs), 0);
    EXPECT_EQ(valueOf("lic", a_), "9");
    EXPECT_EQ(valueOf("scratch", a_), "tmp1");
    EXPECT_TRUE(flagsOf("lic") & RESF_STATIC_EROQ);
    EXPECT_TRUE(flagsOf("scratch") & RESF_STATIC_EROQ);
    EXPECT_TRUE(
        log_.has("Processing resources from host <hosta>(0): Resource name <nosuch> is  "
                 "not defined"));

    resourcePair bad[] = {{const_cast<char*>("lic"), const_cast<char*>("x9")}};
    EXPECT_EQ(updateStaticResPairs(a_, 1, bad), 0);
    EXPECT_TRUE(log_.has("Invalid characters (x9) used as NUMERIC resource value; ignoring"));
    EXPECT_EQ(valueOf("lic", a_), "9");
}

}  // namespace
