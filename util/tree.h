// The general tree.  A node is an entry of its parent's child list (a named
// list), so callers build their own tree records with a treeNode as their
// first part.  Walks and iterators visit pre-order, post-order or level by
// level, children always in list order.
//
// Thread-safety: none; one thread at a time.
#pragma once

#include "util/lists.h"
#include "util/queuelink.h"

struct treeNode {
    listEntry links;     // place in the parent's child list
    treeNode* parent;    // null for a root
    listHead* children;  // made on the first child; null before
};

enum { TREE_PREORDER = 0, TREE_POSTORDER = 1, TREE_LEVELORDER = 2 };

struct treeIterator {
    int kind;  // TREE_PREORDER, TREE_POSTORDER or TREE_LEVELORDER
    treeNode* root;
    treeNode* current;  // null before the first step
    queueHead* queue;   // level order only
    int done;           // 1 once the walk has ended
};

using treeFreeFunc = void (*)(void* node);
using treeVisitFunc = void (*)(treeNode* node, void* arg);

treeNode* treeNodeNew();  // zero-filled; null when out of memory
// Makes child the first (last) child of parent.  -1 for a null argument,
// a child that already has a parent, or no memory for the child list.
int treeAddChildFirst(treeNode* parent, treeNode* child);
int treeAddChildLast(treeNode* parent, treeNode* child);
// Takes the node out of its parent's child list.  0 for a node without a
// parent; -1 for a null node or a parent without children.
int treeDetach(treeNode* node);
// Frees the subtree of a root (freeFn, or free when null).  -1 for a null
// node or one that still has a parent.
int treeFree(treeNode* node, treeFreeFunc freeFn);
// A copy of the tree, node by node with copy(node, arg), same shape and
// child order; null (what was built freed with freeFn) when a copy fails.
// The tree links of each copy are reset, whatever copy put there.
treeNode* treeDup(treeNode* root, treeNode* (*copy)(treeNode*, void*), treeFreeFunc freeFn,
                  void* arg);
// Walks.  Each ends with one call fn(null, arg): the level-order walk
// always, the other two only when the starting node has no parent.  A null
// node or function does nothing.
void treeWalkPreorder(treeNode* node, treeVisitFunc fn, void* arg);
void treeWalkPostorder(treeNode* node, treeVisitFunc fn, void* arg);
void treeWalkLevelorder(treeNode* node, treeVisitFunc fn, void* arg);
// Iterators, which never leave the subtree of their root.
treeIterator* treeIteratorCreate(treeNode* root, int kind);  // null for a null root or bad kind
treeNode* treeIteratorNext(treeIterator* iter);              // the next node, null at the end
void treeIteratorFree(treeIterator* iter);
