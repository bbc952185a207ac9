// The topology tree the local host builds: from machines the topology
// library is told to describe (HWLOC_SYNTHETIC, HWLOC_XMLFILE fixtures),
// from the three counts, and the helpers used on a finished tree.
#include "base/roq/load/topotree.h"

#include <gtest/gtest.h>

#include <string>

#include "msg/xtree.h"
#include "tests/support/testutil.h"
#include "util/sizeunit.h"

namespace {

using testutil::EnvVar;

// "Host(NUMA(Socket(Cache(core(PU PU)))))": types and nesting of a tree.
std::string shape(const xtree* n) {
    std::string s = xtree_typeName(n->type);
    if (n->children.count == 0)
        return s;
    s += "(";
    for (int i = 0; i < n->children.count; i++) {
        if (i > 0)
            s += " ";
        s += shape(xtree_child(n, i));
    }
    return s + ")";
}

float memoryOf(const xtree* n) {
    const xtreeAttr* a = xtree_findAttr(n, XTREE_ATTR_MEMORY);
    return a != nullptr && a->value.type == XTREE_VT_FLOAT ? a->value.v.f : -1.0f;
}

int intAttr(const xtree* n, int key) {
    const xtreeAttr* a = xtree_findAttr(n, key);
    return a != nullptr && a->value.type == XTREE_VT_INT ? a->value.v.i : -999;
}

// A Host node built from the library under the given description.
struct Built {
    xtree host;
    int rc;
    Built(const char* synthetic, const char* xml) {
        const std::string path = xml ? std::string(ROQ_LOAD_TESTDATA) + "/" + xml : "";
        EnvVar s("HWLOC_SYNTHETIC", synthetic), x("HWLOC_XMLFILE", xml ? path.c_str() : nullptr);
        xtree_init(&host);
        host.type = XTREE_HOST;
        rc = buildTopologyTree(&host);
    }
    ~Built() { xtree_clear(&host); }
};

TEST(TopoTree, TwoNumaNodesOneSocketEach) {
    Built b("numa:2(memory=16GiB) pack:1 l3:1(size=12MiB) l2:6(size=1MiB) core:1 pu:2", nullptr);
    ASSERT_EQ(b.rc, 0);
    const xtree* h = &b.host;
    EXPECT_EQ(h->type, XTREE_HOST);
    EXPECT_FLOAT_EQ(memoryOf(h), 32768.0f);
    EXPECT_EQ(intAttr(h, XTREE_ATTR_TOPO_KIND), 2);
    EXPECT_EQ(intAttr(h, XTREE_ATTR_BIND_ENABLE), 0);
    ASSERT_EQ(h->children.count, 2);
    for (int n = 0; n < 2; n++) {
        const xtree* numa = xtree_child(h, n);
        EXPECT_EQ(numa->type, XTREE_NUMA);
        EXPECT_EQ(numa->index, n);
        EXPECT_FLOAT_EQ(memoryOf(numa), 16384.0f);
        ASSERT_EQ(numa->children.count, 1);
        const xtree* socket = xtree_child(numa, 0);
        EXPECT_EQ(socket->type, XTREE_SOCKET);
        const xtree* l3 = xtree_child(socket, 0);
        ASSERT_EQ(l3->type, XTREE_CACHE);
        EXPECT_EQ(intAttr(l3, XTREE_ATTR_CACHE_SIZE), 12 * 1024 * 1024);
        EXPECT_EQ(intAttr(l3, XTREE_ATTR_LEVEL), 3);
        const xtree* l2 = xtree_child(l3, 0);
        EXPECT_EQ(intAttr(l2, XTREE_ATTR_LEVEL), 2);
        EXPECT_EQ(shape(xtree_child(l2, 0)), "core(PU PU)");
    }
    EXPECT_EQ(xtree_countType(h, XTREE_CORE), 12);
    EXPECT_EQ(xtree_countType(h, XTREE_PU), 24);
}

TEST(TopoTree, FixturesGiveTheExpectedTrees) {
    struct Case {
        const char* xml;
        const char* shape;
        int topoKind;
    } cases[] = {
        {"topo-two-numa.xml",
         "Host(NUMA(Socket(Cache(core(PU) core(PU)))) NUMA(Socket(Cache(core(PU) core(PU)))))", 2},
        // Two NUMA nodes inside one package sit above the groups they serve.
        {"topo-numa-in-package.xml",
         "Host(Socket(NUMA(Group(core(PU) core(PU))) NUMA(Group(core(PU) core(PU)))))", 2},
        {"topo-package-no-index.xml", "Host(NUMA(Socket(core(PU PU)) Socket(core(PU PU))))", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Built b(nullptr, c.xml);
        ASSERT_EQ(b.rc, 0);
        EXPECT_EQ(shape(&b.host), c.shape);
        EXPECT_EQ(intAttr(&b.host, XTREE_ATTR_TOPO_KIND), c.topoKind);
    }
    Built b(nullptr, "topo-numa-in-package.xml");
    const xtree* socket = xtree_child(&b.host, 0);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(socket, 1)), 4096.0f);
    EXPECT_EQ(xtree_child(socket, 1)->index, 1);
}

TEST(TopoTree, UnmappedObjectsAddNoNode) {
    // Dies are not a level of the tree: their cores hang on the socket.
    Built b("pack:1 die:2 core:1 pu:1", nullptr);
    ASSERT_EQ(b.rc, 0);
    EXPECT_EQ(shape(&b.host), "Host(NUMA(Socket(core(PU) core(PU))))");
}

TEST(TopoTree, MemoryInTheUnitForLimits) {
    struct UnitReset {
        UnitReset() { resetSizeUnit_(); }
        ~UnitReset() { resetSizeUnit_(); }
    } reset;
    sizeUnit("G");
    ASSERT_EQ(getSizeUnit_(), 3);
    Built b("numa:2(memory=16GiB) pack:1 core:1 pu:1", nullptr);
    EXPECT_FLOAT_EQ(memoryOf(&b.host), 32.0f);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(&b.host, 0)), 16.0f);
}

TEST(TopoTree, SyntheticTreeFromCounts) {
    xtree host;
    xtree_init(&host);
    host.type = XTREE_HOST;
    int next = 0;
    ASSERT_EQ(buildSyntheticTopo(2, 4, 2, &next, &host), 0);
    EXPECT_EQ(next, 16);
    EXPECT_EQ(xtree_countType(&host, XTREE_SOCKET), 2);
    EXPECT_EQ(xtree_countType(&host, XTREE_CORE), 8);
    EXPECT_EQ(xtree_countType(&host, XTREE_PU), 16);
    const xtree* s1 = xtree_child(&host, 1);
    EXPECT_EQ(s1->index, 1);
    EXPECT_EQ(xtree_child(s1, 3)->index, 3);  // cores count within the socket
    EXPECT_EQ(xtree_child(xtree_child(s1, 3), 1)->index, 15);
    int p = 0, c = 0, t = 0;
    ASSERT_EQ(getLocalHostPcts(&host, &p, &c, &t), 0);
    EXPECT_EQ(p, 2);
    EXPECT_EQ(c, 8);
    EXPECT_EQ(t, 16);
    xtree_clear(&host);

    // Other node types get no children.
    xtree numa;
    xtree_init(&numa);
    numa.type = XTREE_NUMA;
    EXPECT_EQ(buildSyntheticTopo(2, 2, 2, &next, &numa), 0);
    EXPECT_EQ(numa.children.count, 0);
    xtree_clear(&numa);
}

TEST(TopoTree, FixPctCounts) {
    struct Case {
        int p, c, t;
        int rc, ep, ec, et;
    } cases[] = {
        {0, 0, 8, 0, 8, 8, 8}, {0, 4, 0, 0, 1, 4, 4}, {0, 0, 0, -1, 0, 0, 0},
        {2, 0, 0, 0, 2, 2, 2}, {2, 4, 0, 0, 2, 4, 4}, {1, 2, 3, 0, 1, 2, 3},
    };
    for (const Case& c : cases) {
        int p = c.p, cr = c.c, t = c.t;
        EXPECT_EQ(fixPctCounts(&p, &cr, &t), c.rc) << c.p << c.c << c.t;
        EXPECT_EQ(p, c.ep);
        EXPECT_EQ(cr, c.ec);
        EXPECT_EQ(t, c.et);
    }
    int x = 1;
    EXPECT_EQ(fixPctCounts(nullptr, &x, &x), -1);
}

TEST(TopoTree, LocalHostPctsFallBackLevelByLevel) {
    auto tree = [](int sockets, int cores, int pus) {
        xtree* h = nullptr;
        xtree_alloc(&h);
        h->type = XTREE_HOST;
        xtree* parent = h;
        if (sockets > 0) {
            for (int i = 0; i < sockets; i++)
                xtree_addChild(h, &parent), parent->type = XTREE_SOCKET;
        }
        for (int i = 0; i < cores; i++) {
            xtree* c = nullptr;
            xtree_addChild(parent, &c);
            c->type = XTREE_CORE;
        }
        for (int i = 0; i < pus; i++) {
            xtree* u = nullptr;
            xtree_addChild(parent, &u);
            u->type = XTREE_PU;
        }
        return h;
    };
    struct Case {
        int s, c, t;
        int rc, ep, ec, et;
    } cases[] = {
        {0, 0, 6, 0, 6, 6, 6},  // PUs only
        {0, 3, 0, 0, 1, 3, 3},  // cores only
        {2, 0, 0, 0, 2, 2, 2},  // sockets only
        {0, 0, 0, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        xtree* h = tree(c.s, c.c, c.t);
        int p = 0, cr = 0, t = 0;
        EXPECT_EQ(getLocalHostPcts(h, &p, &cr, &t), c.rc) << c.s << c.c << c.t;
        EXPECT_EQ(p, c.ep);
        EXPECT_EQ(cr, c.ec);
        EXPECT_EQ(t, c.et);
        EXPECT_EQ(getLocalHostPcts(h, nullptr, nullptr, nullptr), c.rc);
        xtree_free(h);
    }
    EXPECT_EQ(getLocalHostPcts(nullptr, nullptr, nullptr, nullptr), -1);
}

TEST(TopoTree, NumaMemoryOnEveryNumaNode) {
    Built b(nullptr, "topo-numa-in-package.xml");
    setNumaMemAttr(&b.host, 100.0f);
    const xtree* socket = xtree_child(&b.host, 0);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(socket, 0)), 100.0f);
    EXPECT_FLOAT_EQ(memoryOf(xtree_child(socket, 1)), 100.0f);
    EXPECT_FLOAT_EQ(memoryOf(&b.host), 8192.0f);  // the Host keeps its own
    EXPECT_EQ(memoryOf(socket), -1.0f);
}

}  // namespace

namespace {

// The GPU nodes: found again by their number or bus id, made once.
TEST(TopoTree, GpuNodesAreFoundOrMade) {
    xtree host;
    xtree_init(&host);
    host.type = XTREE_HOST;
    struct Case {
        const char* text;
        int kind;
        int type;      // of the node returned; -1 none, -2 the parent itself
        int children;  // of the host afterwards
    } cases[] = {
        {"1", XTREE_NUMA, XTREE_NUMA, 1},
        {"1.0", XTREE_NUMA, XTREE_NUMA, 1},  // the same node
        {"-1", XTREE_NUMA, -2, 1},
        {"x", XTREE_NUMA, -1, 1},
        {"12", XTREE_BRIDGE, XTREE_BRIDGE, 2},
        {"12", XTREE_BRIDGE, XTREE_BRIDGE, 2},  // found by its number
        {"12", 0, XTREE_BRIDGE, 2},             // kind 0 finds the bridge too
        {"13", 0, 0, 3},                        // and makes a node of type 0
        {"1a", XTREE_BRIDGE, -1, 3},
        {"0000:3b:00.0", XTREE_PCIDEV, XTREE_PCIDEV, 4},
        {"0000:3b:00.0", XTREE_PCIDEV, -1, 4},  // a duplicate
        {"", XTREE_PCIDEV, -1, 4},
        {"5", XTREE_CORE, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " kind " + std::to_string(c.kind));
        xtree* got = addGpuTopNode(&host, c.text, c.kind);
        if (c.type == -1)
            EXPECT_EQ(got, nullptr);
        else if (c.type == -2)
            EXPECT_EQ(got, &host);
        else if (got == nullptr)
            ADD_FAILURE() << "no node";
        else
            EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(host.children.count, c.children);
    }
    const xtree* bridge = xtree_child(&host, 1);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(xtree_findAttr(bridge, XTREE_ATTR_DEVICE_NO)->value.v.i, 12);
    EXPECT_STREQ(xtree_findAttr(xtree_child(&host, 3), XTREE_ATTR_BUS_ID)->value.v.s,
                 "0000:3b:00.0");
    EXPECT_EQ(xtree_child(&host, 0)->index, 1);
    EXPECT_EQ(addGpuTopNode(nullptr, "1", XTREE_NUMA), nullptr);
    EXPECT_EQ(addGpuTopNode(&host, nullptr, XTREE_NUMA), nullptr);
    xtree_clear(&host);
}

}  // namespace
