// The topology tree model: arrays that grow by their step, typed values,
// deep copies that share nothing with the original, and release of whole
// subtrees (LeakSanitizer checks that nothing is left).
#include "msg/xtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/testutil.h"

namespace {

xtreeAttr* addAttr(xtree* node, int key) {
    void* slot = nullptr;
    EXPECT_EQ(0, xtree_arrayAppend(&node->attrs, &slot));
    auto* a = static_cast<xtreeAttr*>(slot);
    a->key = key;
    return a;
}

xtreeAttr* attrAt(const xtree* node, int i) {
    return static_cast<xtreeAttr*>(node->attrs.data) + i;
}
xtree* childAt(const xtree* node, int i) {
    return static_cast<xtree**>(node->children.data)[i];
}

TEST(Xtree, InitGivesEmptyArraysWithStepFive) {
    xtree node;
    memset(&node, 0x5a, sizeof node);
    EXPECT_EQ(0, xtree_init(&node));
    EXPECT_EQ(0, node.type);
    EXPECT_EQ(0, node.index);
    EXPECT_EQ(0, node.attrs.count);
    EXPECT_EQ(5, node.attrs.step);
    EXPECT_EQ(24, node.attrs.elemSize);
    EXPECT_EQ(5, node.children.step);
    EXPECT_EQ(8, node.children.elemSize);
    EXPECT_EQ(nullptr, node.children.data);
    xtree_clear(&node);
}

TEST(Xtree, ArraysGrowByTheirStep) {
    xtree node;
    xtree_init(&node);
    for (int i = 0; i < 11; i++) {
        addAttr(&node, i);
        xtree* child = nullptr;
        ASSERT_EQ(0, xtree_addChild(&node, &child));
        ASSERT_NE(nullptr, child);
        child->index = i;
    }
    EXPECT_EQ(11, node.attrs.count);
    EXPECT_EQ(15, node.attrs.capacity);
    EXPECT_EQ(15, node.children.capacity);
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(i, attrAt(&node, i)->key);
        EXPECT_EQ(i, childAt(&node, i)->index);
        EXPECT_EQ(XTREE_VT_UNKNOWN, attrAt(&node, i)->value.type);
    }
    EXPECT_EQ(0, xtree_clear(&node));
    EXPECT_EQ(0, node.attrs.count);
    EXPECT_EQ(0, node.children.capacity);
}

int refuseInit(void*) {
    return -7;
}

TEST(Xtree, RefusingInitCallbackCountsNoSlot) {
    xtreeArray a{0, 0, 5, 4, nullptr, refuseInit, nullptr};
    void* slot = nullptr;
    EXPECT_EQ(-7, xtree_arrayAppend(&a, &slot));
    EXPECT_EQ(0, a.count);
    EXPECT_EQ(nullptr, slot);
    free(a.data);
}

TEST(Xtree, SetValueByType) {
    xtree node;
    xtree_init(&node);
    xtreeValue* v = &addAttr(&node, 1)->value;
    xtree_setValueArgs(v, XTREE_VT_INT, -5);
    EXPECT_EQ(XTREE_VT_INT, v->type);
    EXPECT_EQ(-5, v->v.i);
    xtree_setValueArgs(v, XTREE_VT_UINT, 0xFFFFFFF0u);
    EXPECT_EQ(0xFFFFFFF0u, v->v.u);
    xtree_setValueArgs(v, XTREE_VT_FLOAT, 1.5);
    EXPECT_FLOAT_EQ(1.5f, v->v.f);
    xtree_setValueArgs(v, XTREE_VT_LONG64, static_cast<int64_t>(5000000001LL));
    EXPECT_EQ(5000000001LL, v->v.l);  // stored whole
    xtree_setValueArgs(v, XTREE_VT_STRING, "first");
    xtree_setValueArgs(v, XTREE_VT_STRING, "second");  // the first copy is released
    EXPECT_STREQ("second", v->v.s);
    xtree_setValueArgs(v, 9);
    EXPECT_EQ(9, v->type);
    xtree_setValueArgs(v, XTREE_VT_STRING, "kept until the node goes");
    xtree_clear(&node);
}

TEST(Xtree, DupCopiesDeeplyAndSharesNothing) {
    xtree* root = nullptr;
    ASSERT_EQ(0, xtree_alloc(&root));
    root->type = 2;
    xtree_setValueArgs(&addAttr(root, 4)->value, XTREE_VT_FLOAT, 2048.0);
    xtree_setValueArgs(&addAttr(root, 11)->value, XTREE_VT_STRING, "0000:01:00.0");
    addAttr(root, 12)->value.type = XTREE_VT_STRING;  // a null string copies as ""
    for (int s = 0; s < 2; s++) {
        xtree* sock = nullptr;
        ASSERT_EQ(0, xtree_addChild(root, &sock));
        sock->type = 4;
        sock->index = s;
        for (int c = 0; c < 3; c++) {
            xtree* core = nullptr;
            ASSERT_EQ(0, xtree_addChild(sock, &core));
            core->type = 6;
            core->index = s * 3 + c;
            xtree_setValueArgs(&addAttr(core, 3)->value, XTREE_VT_LONG64,
                               static_cast<int64_t>(1) << 40);
        }
    }
    xtree* copy = xtree_dup(root);
    ASSERT_NE(nullptr, copy);
    xtree_free(root);  // the copy must stand alone
    EXPECT_EQ(2, copy->type);
    ASSERT_EQ(3, copy->attrs.count);
    EXPECT_FLOAT_EQ(2048.0f, attrAt(copy, 0)->value.v.f);
    EXPECT_STREQ("0000:01:00.0", attrAt(copy, 1)->value.v.s);
    EXPECT_STREQ("", attrAt(copy, 2)->value.v.s);
    ASSERT_EQ(2, copy->children.count);
    xtree* sock1 = childAt(copy, 1);
    EXPECT_EQ(4, sock1->type);
    ASSERT_EQ(3, sock1->children.count);
    EXPECT_EQ(5, childAt(sock1, 2)->index);
    EXPECT_EQ(static_cast<int64_t>(1) << 40, attrAt(childAt(sock1, 2), 0)->value.v.l);
    xtree_free(copy);
}

TEST(Xtree, NullArguments) {
    EXPECT_EQ(nullptr, xtree_dup(nullptr));
    EXPECT_EQ(0, xtree_clear(nullptr));
    xtree_free(nullptr);
}

xtree* node(xtree* parent, int type, int index) {
    xtree* n = nullptr;
    EXPECT_EQ(0, xtree_addChild(parent, &n));
    n->type = type;
    n->index = index;
    return n;
}

// Host -> `sockets` sockets -> `cores` cores each -> `pus` PUs each, PUs
// numbered in order across the host.
xtree* hostTree(int sockets, int cores, int pus) {
    xtree* h = nullptr;
    xtree_alloc(&h);
    h->type = XTREE_HOST;
    int pu = 0;
    for (int s = 0; s < sockets; s++) {
        xtree* sock = node(h, XTREE_SOCKET, s);
        for (int c = 0; c < cores; c++) {
            xtree* core = node(sock, XTREE_CORE, c);
            for (int u = 0; u < pus; u++)
                node(core, XTREE_PU, pu++);
        }
    }
    return h;
}

TEST(XtreeOps, SetAttrReplacesInPlace) {
    xtree n;
    xtree_init(&n);
    ASSERT_EQ(0, xtree_setAttr(&n, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, 10.0));
    ASSERT_EQ(0, xtree_setAttr(&n, XTREE_ATTR_NAME, XTREE_VT_STRING, "first"));
    ASSERT_EQ(0, xtree_setAttr(&n, XTREE_ATTR_NAME, XTREE_VT_STRING, "second"));
    ASSERT_EQ(0, xtree_setAttr(&n, XTREE_ATTR_MEMORY, XTREE_VT_INT, 7));
    EXPECT_EQ(2, n.attrs.count);
    const xtreeAttr* mem = xtree_findAttr(&n, XTREE_ATTR_MEMORY);
    ASSERT_NE(nullptr, mem);
    EXPECT_EQ(mem, attrAt(&n, 0));
    EXPECT_EQ(XTREE_VT_INT, mem->value.type);
    EXPECT_EQ(7, mem->value.v.i);
    EXPECT_STREQ("second", xtree_findAttr(&n, XTREE_ATTR_NAME)->value.v.s);
    EXPECT_EQ(nullptr, xtree_findAttr(&n, XTREE_ATTR_LEVEL));
    xtree_clear(&n);  // LeakSanitizer: the string goes with the node
}

TEST(XtreeOps, ChildAndCount) {
    xtree* h = hostTree(2, 4, 1);
    EXPECT_EQ(2, xtree_countType(h, XTREE_SOCKET));
    EXPECT_EQ(8, xtree_countType(h, XTREE_CORE));
    EXPECT_EQ(nullptr, xtree_child(h, 2));
    EXPECT_EQ(nullptr, xtree_child(h, -1));
    EXPECT_EQ(1, xtree_child(h, 1)->index);
    // A core nested under a core: only the outer one counts.
    node(xtree_child(xtree_child(h, 0), 0), XTREE_CORE, 99);
    EXPECT_EQ(8, xtree_countType(h, XTREE_CORE));
    xtree_free(h);
}

TEST(XtreeOps, FilteredCopyKeepsTheProcessorLevels) {
    xtree* h = nullptr;
    xtree_alloc(&h);
    h->type = XTREE_HOST;
    xtree_setAttr(h, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, 64.0);
    xtree* numa = node(h, XTREE_NUMA, 0);
    xtree* sock = node(numa, XTREE_SOCKET, 0);
    xtree* l3 = node(sock, XTREE_CACHE, 0);
    xtree_setAttr(l3, XTREE_ATTR_LEVEL, XTREE_VT_INT, 3);
    xtree* group = node(l3, XTREE_GROUP, 0);
    xtree* core0 = node(group, XTREE_CORE, 0);
    node(core0, XTREE_PU, 0);
    node(core0, XTREE_PU, 1);
    node(l3, XTREE_CORE, 1);
    node(h, XTREE_BRIDGE, 0);
    xtree* copy = xtree_dupFiltered(h);
    xtree_free(h);
    ASSERT_NE(nullptr, copy);
    EXPECT_FLOAT_EQ(64.0f, xtree_findAttr(copy, XTREE_ATTR_MEMORY)->value.v.f);
    ASSERT_EQ(1, copy->children.count);  // the bridge is gone
    const xtree* s = xtree_child(xtree_child(copy, 0), 0);
    ASSERT_EQ(XTREE_SOCKET, s->type);
    ASSERT_EQ(2, s->children.count);  // cores in order under the socket
    EXPECT_EQ(0, xtree_child(s, 0)->index);
    EXPECT_EQ(2, xtree_child(s, 0)->children.count);
    EXPECT_EQ(1, xtree_child(s, 1)->index);
    EXPECT_EQ(0, xtree_countType(copy, XTREE_CACHE));
    xtree_free(copy);
    EXPECT_EQ(nullptr, xtree_dupFiltered(nullptr));
}

TEST(XtreeOps, CompareShapeAndMemory) {
    struct Case {
        const char* what;
        double memA, memB;
        bool cacheDiffers, extraCore, indexDiffers;
        int expect;
    } cases[] = {
        {"same", 1000000, 1000000, false, false, false, 0},
        {"cache size differs", 1000000, 1000000, true, false, false, 0},
        {"memory one part in a million", 1000001, 1000000, false, false, false, 0},
        {"memory one part in ten thousand", 1000100, 1000000, false, false, false, 1},
        {"a core more", 1000000, 1000000, false, true, false, 1},
        {"another index", 1000000, 1000000, false, false, true, 1},
    };
    for (const Case& c : cases) {
        xtree* a = hostTree(1, 2, 2);
        xtree* b = hostTree(1, 2, 2);
        xtree* na = node(a, XTREE_NUMA, 0);
        xtree* nb = node(b, XTREE_NUMA, 0);
        xtree_setAttr(na, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, c.memA);
        xtree_setAttr(nb, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, c.memB);
        xtree* coreA = xtree_child(xtree_child(a, 0), 0);
        xtree_setAttr(coreA, XTREE_ATTR_CACHE_SIZE, XTREE_VT_INT, 1);
        xtree_setAttr(xtree_child(xtree_child(b, 0), 0), XTREE_ATTR_CACHE_SIZE, XTREE_VT_INT,
                      c.cacheDiffers ? 2 : 1);
        if (c.extraCore)
            node(xtree_child(b, 0), XTREE_CORE, 2);
        if (c.indexDiffers)
            xtree_child(xtree_child(b, 0), 1)->index = 5;
        EXPECT_EQ(c.expect, xtree_compare(a, b)) << c.what;
        xtree_free(a);
        xtree_free(b);
    }
    xtree* a = hostTree(1, 1, 1);
    EXPECT_EQ(0, xtree_compare(nullptr, nullptr));
    EXPECT_EQ(1, xtree_compare(a, nullptr));
    EXPECT_EQ(1, xtree_compare(nullptr, a));
    xtree_free(a);
}

std::string printed(const xtree* t, const xtreePrintOpts& o) {
    testutil::StdoutCapture out;
    xtree_print(t, 0, &o);
    return out.text();
}

TEST(XtreeOps, PrintForms) {
    xtree* h = hostTree(1, 2, 2);
    EXPECT_EQ(
        "Host[0M] \n"
        "    Socket\n"
        "        core(0 1)\n"
        "        core(2 3)\n",
        printed(h, {0, 0, 0, "node01"}));
    xtree_setAttr(h, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, 2048.5);
    xtree_setAttr(xtree_child(xtree_child(xtree_child(h, 0), 1), 1), XTREE_ATTR_IN_USE,
                  XTREE_VT_INT, 1);
    EXPECT_EQ(
        "  Host[2048M] node01\n"
        "      Socket0\n"
        "          core0(0 1)\n"
        "          core1(2 *3)\n",
        printed(h, {XTREE_PRINT_HOSTNAME | XTREE_PRINT_DETAIL, 2, 0, "node01"}));
    xtree_free(h);

    // NUMA nodes in a unit for limits, caches adding no level, PUs listed
    // on the node that holds them.
    xtree* t = nullptr;
    xtree_alloc(&t);
    t->type = XTREE_HOST;
    xtree* numa = node(t, XTREE_NUMA, 1);
    xtree_setAttr(numa, XTREE_ATTR_MEMORY, XTREE_VT_FLOAT, 3072.0);
    xtree_setAttr(numa, XTREE_ATTR_USED_MEMORY, XTREE_VT_FLOAT, 1024.0);
    xtree* cache = node(numa, XTREE_CACHE, 0);
    xtree* sock = node(cache, XTREE_SOCKET, 0);
    node(sock, XTREE_PU, 4);
    node(sock, XTREE_PU, 5);
    xtree* pus = node(t, XTREE_NUMA, 2);
    node(pus, XTREE_PU, 6);
    EXPECT_EQ(
        "Host[0M] \n"
        "    NUMA[1: 3G]\n"
        "        Socket (4 5)\n"
        "    NUMA[2: 0M] (6)\n",
        printed(t, {0, 0, 2, nullptr}));
    EXPECT_EQ(
        "Host[0M] \n"
        "    NUMA[1: 1G / 3G]\n"
        "        Socket0 (4 5)\n"
        "    NUMA[2: 0M / 0M] (6)\n",
        printed(t, {XTREE_PRINT_DETAIL, 0, 2, nullptr}));
    xtree_free(t);

    xtree* flat = nullptr;
    xtree_alloc(&flat);
    flat->type = XTREE_HOST;
    node(flat, XTREE_PU, 0);
    node(flat, XTREE_PU, 1);
    EXPECT_EQ("Host[0M](0 1) h\n", printed(flat, {XTREE_PRINT_HOSTNAME, 0, 0, "h"}));
    xtree_free(flat);
}

TEST(XtreeOps, TypeNames) {
    const char* names[] = {"UNKNOWN", "Cluster", "Host",  "NUMA",   "Socket",     "Cache",
                           "core",    "PU",      "Group", "Bridge", "PCI Device", "UNKNOWN"};
    for (int t = 0; t <= 11; t++)
        EXPECT_STREQ(names[t], xtree_typeName(t));
}

}  // namespace
