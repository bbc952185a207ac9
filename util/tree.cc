// The general tree on top of the named lists: a node's children are a
// list whose entries are the child nodes themselves.
#include "util/tree.h"

#include <cstdlib>

#include "util/logger.h"

namespace {

treeNode* firstChild(const treeNode* node) {
    return node->children ? static_cast<treeNode*>(listGetFrontEntry(node->children)) : nullptr;
}

// The next sibling, or null for the last child (or a root).
treeNode* nextSibling(const treeNode* node) {
    if (node->parent == nullptr || node->parent->children == nullptr)
        return nullptr;
    const listEntry* next = node->links.forw;
    return next == listRing(node->parent->children)
               ? nullptr
               : listRecord<treeNode>(const_cast<listEntry*>(next));
}

treeNode* deepestFirst(treeNode* node) {
    for (treeNode* c = firstChild(node); c != nullptr; c = firstChild(node))
        node = c;
    return node;
}

int addChild(treeNode* parent, treeNode* child, bool first) {
    if (parent == nullptr || child == nullptr || child->parent != nullptr)
        return -1;
    if (parent->children == nullptr) {
        parent->children = listCreate("");
        if (parent->children == nullptr)
            return -1;
    }
    int rc = first ? listInsertEntryAtFront(parent->children, child)
                   : listInsertEntryAtBack(parent->children, child);
    if (rc != 0)
        return -1;
    child->parent = parent;
    return 0;
}

void preorder(treeNode* node, treeVisitFunc fn, void* arg) {
    fn(node, arg);
    for (treeNode* c = firstChild(node); c != nullptr; c = nextSibling(c))
        preorder(c, fn, arg);
}

void postorder(treeNode* node, treeVisitFunc fn, void* arg) {
    for (treeNode* c = firstChild(node); c != nullptr; c = nextSibling(c))
        postorder(c, fn, arg);
    fn(node, arg);
}

void callFree(treeFreeFunc freeFn, treeNode* node) {
    if (freeFn)
        freeFn(node);
    else
        free(node);
}

}  // namespace

treeNode* treeNodeNew() {
    auto* node = static_cast<treeNode*>(calloc(1, sizeof(treeNode)));
    if (node == nullptr)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "treeNodeNew", "calloc");
    return node;
}

int treeAddChildFirst(treeNode* parent, treeNode* child) {
    return addChild(parent, child, true);
}

int treeAddChildLast(treeNode* parent, treeNode* child) {
    return addChild(parent, child, false);
}

int treeDetach(treeNode* node) {
    if (node == nullptr)
        return -1;
    if (node->parent == nullptr)
        return 0;
    listHead* siblings = node->parent->children;
    if (siblings == nullptr || siblings->numEnts == 0)
        return -1;
    listRemoveEntry(siblings, node);
    node->parent = nullptr;
    return 0;
}

int treeFree(treeNode* node, treeFreeFunc freeFn) {
    if (node == nullptr || node->parent != nullptr)
        return -1;
    for (treeNode* c = firstChild(node); c != nullptr; c = firstChild(node)) {
        treeDetach(c);
        treeFree(c, freeFn);
    }
    if (node->children != nullptr)
        listDestroy(node->children, nullptr);
    node->children = nullptr;
    callFree(freeFn, node);
    return 0;
}

treeNode* treeDup(treeNode* root, treeNode* (*copy)(treeNode*, void*), treeFreeFunc freeFn,
                  void* arg) {
    if (root == nullptr || copy == nullptr)
        return nullptr;
    auto fresh = [&](treeNode* from) {
        treeNode* c = copy(from, arg);
        if (c != nullptr)
            *c = treeNode{};
        return c;
    };
    treeNode* rootCopy = fresh(root);
    if (rootCopy == nullptr)
        return nullptr;
    queueHead* originals = init_queueLink();
    queueHead* copies = init_queueLink();
    bool ok = originals != nullptr && copies != nullptr &&
              enqueue_queueLink(originals, root) == 0 && enqueue_queueLink(copies, rootCopy) == 0;
    while (ok && isEmpty_queueLink(originals) == 0) {
        auto* from = static_cast<treeNode*>(dequeue_queueLink(originals));
        auto* to = static_cast<treeNode*>(dequeue_queueLink(copies));
        for (treeNode* c = firstChild(from); ok && c != nullptr; c = nextSibling(c)) {
            treeNode* d = fresh(c);
            if (d == nullptr) {
                ok = false;
            } else if (treeAddChildLast(to, d) != 0) {
                callFree(freeFn, d);
                ok = false;
            } else {
                ok = enqueue_queueLink(originals, c) == 0 && enqueue_queueLink(copies, d) == 0;
            }
        }
    }
    destroy_queueLink(originals);
    destroy_queueLink(copies);
    if (!ok) {
        treeFree(rootCopy, freeFn);
        return nullptr;
    }
    return rootCopy;
}

void treeWalkPreorder(treeNode* node, treeVisitFunc fn, void* arg) {
    if (node == nullptr || fn == nullptr)
        return;
    preorder(node, fn, arg);
    if (node->parent == nullptr)
        fn(nullptr, arg);
}

void treeWalkPostorder(treeNode* node, treeVisitFunc fn, void* arg) {
    if (node == nullptr || fn == nullptr)
        return;
    postorder(node, fn, arg);
    if (node->parent == nullptr)
        fn(nullptr, arg);
}

void treeWalkLevelorder(treeNode* node, treeVisitFunc fn, void* arg) {
    if (node == nullptr || fn == nullptr)
        return;
    queueHead* queue = init_queueLink();
    if (queue == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "treeWalkLevelorder", "init_queueLink");
        return;
    }
    enqueue_queueLink(queue, node);
    while (isEmpty_queueLink(queue) == 0) {
        auto* n = static_cast<treeNode*>(dequeue_queueLink(queue));
        fn(n, arg);
        for (treeNode* c = firstChild(n); c != nullptr; c = nextSibling(c))
            enqueue_queueLink(queue, c);
    }
    destroy_queueLink(queue);
    fn(nullptr, arg);
}

treeIterator* treeIteratorCreate(treeNode* root, int kind) {
    if (root == nullptr || kind < TREE_PREORDER || kind > TREE_LEVELORDER)
        return nullptr;
    auto* iter = static_cast<treeIterator*>(calloc(1, sizeof(treeIterator)));
    if (iter == nullptr)
        return nullptr;
    iter->kind = kind;
    iter->root = root;
    if (kind == TREE_LEVELORDER) {
        iter->queue = init_queueLink();
        if (iter->queue == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", "treeIteratorCreate", "init_queueLink");
            free(iter);
            return nullptr;
        }
    }
    return iter;
}

namespace {

treeNode* preorderStep(treeIterator* it) {
    if (it->current == nullptr)
        return it->root;
    if (treeNode* c = firstChild(it->current))
        return c;
    treeNode* node = it->current;
    // Climb while the node is the last child; the root ends the walk even
    // when it has a parent of its own.
    while (node != it->root && node->parent != nullptr && nextSibling(node) == nullptr)
        node = node->parent;
    if (node == it->root || node->parent == nullptr)
        return nullptr;
    return nextSibling(node);
}

treeNode* postorderStep(treeIterator* it) {
    if (it->current == nullptr)
        return deepestFirst(it->root);
    treeNode* node = it->current;
    if (node == it->root || node->parent == nullptr)
        return nullptr;
    treeNode* next = nextSibling(node);
    return next == nullptr ? node->parent : deepestFirst(next);
}

treeNode* levelorderStep(treeIterator* it) {
    if (it->current == nullptr && enqueue_queueLink(it->queue, it->root) != 0)
        return nullptr;
    auto* node = static_cast<treeNode*>(dequeue_queueLink(it->queue));
    if (node == nullptr)
        return nullptr;
    for (treeNode* c = firstChild(node); c != nullptr; c = nextSibling(c))
        if (enqueue_queueLink(it->queue, c) != 0)
            return nullptr;
    return node;
}

}  // namespace

treeNode* treeIteratorNext(treeIterator* iter) {
    if (iter == nullptr || iter->done)
        return nullptr;
    treeNode* next = iter->kind == TREE_PREORDER    ? preorderStep(iter)
                     : iter->kind == TREE_POSTORDER ? postorderStep(iter)
                                                    : levelorderStep(iter);
    if (next == nullptr)
        iter->done = 1;
    else
        iter->current = next;
    return next;
}

void treeIteratorFree(treeIterator* iter) {
    if (iter == nullptr)
        return;
    destroy_queueLink(iter->queue);
    free(iter);
}
