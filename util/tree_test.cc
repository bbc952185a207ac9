// The general tree: building, freeing, copying and the three traversal
// orders, all on one example tree.
#include "util/tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util/logger.h"

namespace {

struct Node {
    treeNode t;  // first, so a Node is a treeNode
    char name;
};

Node* make(char name) {
    auto* n = static_cast<Node*>(calloc(1, sizeof(Node)));
    n->name = name;
    return n;
}

char nameOf(treeNode* n) {
    return reinterpret_cast<Node*>(n)->name;
}

// Root R with children B and C; B has the child D, which has F; C has E.
struct TreeFixture : testing::Test {
    Node* r = make('R');
    TreeFixture() {
        Node* b = make('B');
        Node* c = make('C');
        Node* d = make('D');
        Node* e = make('E');
        Node* f = make('F');
        treeAddChildLast(&r->t, &c->t);
        treeAddChildFirst(&r->t, &b->t);  // B before C
        treeAddChildLast(&b->t, &d->t);
        treeAddChildLast(&c->t, &e->t);
        treeAddChildLast(&d->t, &f->t);
    }
    ~TreeFixture() override {
        if (r)
            treeFree(&r->t, nullptr);
    }
    Node* child(Node* parent, int i) {
        auto* n = static_cast<treeNode*>(listGetFrontEntry(parent->t.children));
        while (i-- > 0)
            n = listRecord<treeNode>(n->links.forw);
        return reinterpret_cast<Node*>(n);
    }
};

std::string iterate(treeNode* root, int kind) {
    treeIterator* it = treeIteratorCreate(root, kind);
    std::string s;
    for (treeNode* n = treeIteratorNext(it); n != nullptr; n = treeIteratorNext(it))
        s += nameOf(n);
    EXPECT_EQ(treeIteratorNext(it), nullptr);  // stays at the end
    treeIteratorFree(it);
    return s;
}

void record(treeNode* n, void* arg) {
    *static_cast<std::string*>(arg) += n ? nameOf(n) : '.';
}

TEST_F(TreeFixture, TraversalOrdersAgree) {
    struct Case {
        int kind;
        void (*walk)(treeNode*, treeVisitFunc, void*);
        const char* fromRoot;  // walk from R; '.' is the closing call
        const char* fromB;     // walk from B, which has a parent
    };
    const Case cases[] = {
        {TREE_PREORDER, treeWalkPreorder, "RBDFCE.", "BDF"},
        {TREE_POSTORDER, treeWalkPostorder, "FDBECR.", "FDB"},
        {TREE_LEVELORDER, treeWalkLevelorder, "RBCDEF.", "BDF."},
    };
    Node* b = child(r, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string walked, walkedB;
        c.walk(&r->t, record, &walked);
        c.walk(&b->t, record, &walkedB);
        EXPECT_EQ(walked, c.fromRoot);
        EXPECT_EQ(walkedB, c.fromB);
        std::string expected(c.fromRoot);
        expected.pop_back();
        EXPECT_EQ(iterate(&r->t, c.kind), expected);
        // An iterator rooted below the top stays inside its subtree.
        EXPECT_EQ(iterate(&b->t, c.kind), c.kind == TREE_LEVELORDER ? "BDF" : std::string(c.fromB));
    }
    EXPECT_EQ(treeIteratorCreate(&r->t, 3), nullptr);
    EXPECT_EQ(treeIteratorCreate(nullptr, 0), nullptr);
}

TEST_F(TreeFixture, LeafIsVisitedAlone) {
    Node* leaf = make('L');
    for (int kind : {TREE_PREORDER, TREE_POSTORDER, TREE_LEVELORDER})
        EXPECT_EQ(iterate(&leaf->t, kind), "L");
    std::string walked;
    treeWalkLevelorder(&leaf->t, record, &walked);
    EXPECT_EQ(walked, "L.");
    treeFree(&leaf->t, nullptr);
}

TEST_F(TreeFixture, DetachAndFreeRespectParents) {
    Node* c = child(r, 1);
    EXPECT_EQ(treeFree(&c->t, nullptr), -1);  // still has a parent: nothing freed
    EXPECT_EQ(iterate(&r->t, TREE_PREORDER), "RBDFCE");
    EXPECT_EQ(treeDetach(&c->t), 0);
    EXPECT_EQ(c->t.parent, nullptr);
    EXPECT_EQ(iterate(&r->t, TREE_PREORDER), "RBDF");
    EXPECT_EQ(r->t.children->numEnts, 1);
    EXPECT_EQ(treeDetach(&c->t), 0);  // no parent: nothing to do
    EXPECT_EQ(treeDetach(nullptr), -1);

    Node* other = make('O');
    EXPECT_EQ(treeAddChildLast(&other->t, &child(r, 0)->t), -1);  // B already has a parent
    treeFree(&other->t, nullptr);

    static std::string freed;
    freed.clear();
    EXPECT_EQ(treeFree(&c->t,
                       [](void* n) {
                           freed += static_cast<Node*>(n)->name;
                           free(n);
                       }),
              0);
    EXPECT_EQ(freed, "EC");  // children first, then the node
    EXPECT_EQ(treeFree(nullptr, nullptr), -1);
}

TEST_F(TreeFixture, DuplicateKeepsShapeAndFailsCleanly) {
    auto copy = [](treeNode* n, void*) -> treeNode* {
        Node* c = make(nameOf(n));
        c->t = *n;  // stale links from the original must not survive
        return &c->t;
    };
    treeNode* dup = treeDup(&r->t, copy, nullptr, nullptr);
    ASSERT_NE(dup, nullptr);
    EXPECT_NE(dup, &r->t);
    EXPECT_EQ(iterate(dup, TREE_PREORDER), "RBDFCE");
    EXPECT_EQ(iterate(dup, TREE_POSTORDER), "FDBECR");
    treeFree(dup, nullptr);

    static int budget;
    static int freedCount;
    budget = 3;
    freedCount = 0;
    auto failing = [](treeNode* n, void*) -> treeNode* {
        if (budget-- <= 0)
            return nullptr;
        return &make(nameOf(n))->t;
    };
    EXPECT_EQ(treeDup(
                  &r->t, failing, [](void* n) { freedCount++, free(n); }, nullptr),
              nullptr);
    EXPECT_EQ(freedCount, 3);  // everything built was released
}

}  // namespace
