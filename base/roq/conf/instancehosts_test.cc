// Taking a host out of an instance's or a reporters' record's host list.
#include "base/roq/conf/instancehosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/sharedres.h"

namespace {

TEST(InstanceHosts, RemoveHostFromLists) {
    hostNode a = {}, b = {}, c = {};
    struct Case {
        std::vector<hostNode*> hosts;
        hostNode* remove;
        std::vector<hostNode*> left;
        int emptied;
    } cases[] = {
        {{&a}, &a, {}, 1},
        {{&a, &b, &a, &c}, &a, {&b, &c}, 0},
        {{&a, &b}, &c, {&a, &b}, 0},
        {{&a, &a}, &a, {}, 1},
    };
    for (const Case& k : cases) {
        auto fill = [&](hostNode*** array, int* n) {
            *n = static_cast<int>(k.hosts.size());
            *array = static_cast<hostNode**>(malloc(k.hosts.size() * sizeof(hostNode*)));
            memcpy(*array, k.hosts.data(), k.hosts.size() * sizeof(hostNode*));
        };
        resourceInstance inst = {};
        fill(&inst.hosts, &inst.nHosts);
        inst.updHost = k.remove;
        int emptied = -1;
        EXPECT_EQ(removeHostFromResourceInstance(&inst, k.remove, &emptied), 1);
        EXPECT_EQ(emptied, k.emptied);
        EXPECT_EQ(std::vector<hostNode*>(inst.hosts, inst.hosts + inst.nHosts), k.left);
        bool present = std::find(k.hosts.begin(), k.hosts.end(), k.remove) != k.hosts.end();
        EXPECT_EQ(inst.updHost, present ? nullptr : k.remove);
        EXPECT_EQ(inst.hosts == nullptr, k.emptied == 1);
        free(inst.hosts);

        sharedResInstRec rec = {};
        fill(&rec.hosts, &rec.nHosts);
        emptied = -1;
        EXPECT_EQ(removeHostFromSharedResourceInstance(&rec, k.remove, &emptied), 1);
        EXPECT_EQ(emptied, k.emptied);
        EXPECT_EQ(std::vector<hostNode*>(rec.hosts, rec.hosts + rec.nHosts), k.left);
        free(rec.hosts);
    }
    // The updating host stays when another host leaves.
    resourceInstance inst = {};
    inst.nHosts = 2;
    inst.hosts = static_cast<hostNode**>(malloc(2 * sizeof(hostNode*)));
    inst.hosts[0] = &a;
    inst.hosts[1] = &b;
    inst.updHost = &b;
    int emptied = 0;
    EXPECT_EQ(removeHostFromResourceInstance(&inst, &a, &emptied), 1);
    EXPECT_EQ(inst.updHost, &b);
    EXPECT_EQ(releaseInstanceText(&inst), 0);
    EXPECT_EQ(inst.hosts, nullptr);
    EXPECT_EQ(inst.value, nullptr);
}

TEST(InstanceHosts, VariableLookup) {
    char n0[] = "resource", n1[] = "RESOURCEMAP", n2[] = "resourcemap";
    char v0[] = "linux", v1[] = "", v2[] = "5*lic";
    char* names[] = {n0, n1, n2};
    char* values[] = {v0, v1, v2};
    EXPECT_STREQ(findVarValue("ResourceMap", 3, names, values), "5*lic");
    EXPECT_STREQ(findVarValue("RESOURCE", 3, names, values), "linux");
    EXPECT_EQ(findVarValue("other", 3, names, values), nullptr);
    EXPECT_EQ(findVarValue("resourcemap", 2, names, values), nullptr);
}

}  // namespace
