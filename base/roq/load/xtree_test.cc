// The topology tree model: arrays that grow by their step, typed values,
// deep copies that share nothing with the original, and release of whole
// subtrees (LeakSanitizer checks that nothing is left).
#include "base/roq/load/xtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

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

}  // namespace
