// The singly linked list: a counted chain of untyped pointers, for readers
// that only push, append and walk.  The list owns its nodes, never its data.
// A walk ends at the first null datum, so callers store no null data.
//
// Thread-safety: none; one thread at a time.
#pragma once

struct sListNode {
    void* datum;
    sListNode* next;
};

struct sList {
    int count;         // number of nodes
    sListNode* first;  // null when empty
};

sList* slistCreate();                        // null when out of memory
int slistPush(sList* list, void* datum);     // at the front; 0 or -1
int slistPrepend(sList* list, void* datum);  // the same as slistPush
int slistAppend(sList* list, void* datum);   // at the end; 0 or -1
// Before the first node whose datum compare(datum, nodeDatum) puts after
// the new one (result > 0), else at the end; equal data keep their order.
int slistInsertSorted(sList* list, void* datum, int (*compare)(void*, void*));
void* slistPop(sList* list);      // first datum, its node freed; null when empty
void* slistPopBack(sList* list);  // last datum, its node freed; null when empty
void* slistFirst(sList* list);    // first datum, list unchanged
// Unlinks the first node holding this very pointer; the datum or null.
void* slistRemove(sList* list, void* datum);
void* slistFind(sList* list, void* datum);  // the datum when held, else null
void slistIterInit(sList* list, sListNode** cursor);
void* slistIterNext(sListNode** cursor);  // datum, cursor moved on; null at the end
void slistDestroy(sList* list);           // nodes and head; data untouched
// Nodes and head; each non-null datum goes to freeFn (free when null).
void slistDestroyWithData(sList* list, void (*freeFn)(void*));
