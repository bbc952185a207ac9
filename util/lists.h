// Named lists: an intrusive, circular, doubly linked list with a name, an
// entry count, optional observers told when entries enter or leave, and
// separate iterators.  The caller's records are the entries: each record
// begins with a forward link and a back link, in that order, so a record
// sits in one list at a time and costs no extra allocation.  Those links are
// a listEntry, the record's first member: the library reads and writes them
// through that type, and an object is only ever read through its own type
// (a record that merely starts with two pointers of its own type would be a
// different object to the optimiser, which may then keep a stale link).
//
// The list head is itself a node of the ring: its links are a listEntry as
// its first member too; an empty list links to itself both ways; a walk ends
// when the head comes round again.  The library never
// clears an entry's links when it removes it and never moves iterators.
//
// Thread-safety: none.  A list, its observers and its iterators are used by
// one thread at a time.  listErrorCode is kept per thread.
#pragma once

#include <type_traits>

// The two links every entry starts with: the first member of every record
// that goes into a list.
struct listEntry {
    listEntry* forw;
    listEntry* back;
};

struct listHead {
    listEntry links;      // forw: first entry, back: last entry; the head's
                          // own links when empty
    char* name;           // own copy, never null for a list of listCreate
    int numEnts;          // entry count
    int allowObservers;   // 1 once listAllowObservers has succeeded
    listHead* observers;  // "Observer list"; null until observers are allowed
};

// What an observer hears.
enum { LIST_EVENT_ENTER = 0, LIST_EVENT_LEAVE = 1, LIST_EVENT_END_OF_IDS = 2 };

struct listEvent {
    int type;     // LIST_EVENT_ENTER or LIST_EVENT_LEAVE
    void* entry;  // the entry, or null for a whole spliced list
};

using listSelectFunc = int (*)(void* context, listEvent* event);
using listEventFunc = void (*)(listHead* list, void* context, listEvent* event);

struct listObserver {
    listEntry links;  // in the subject's observer list
    char* name;
    listHead* list;         // the subject; set by attach, cleared by detach
    void* context;          // handed to every callback
    listSelectFunc select;  // optional filter: the event is heard when nonzero
    listEventFunc enter;    // for LIST_EVENT_ENTER; optional
    listEventFunc leave;    // for LIST_EVENT_LEAVE; optional
};

// The head's links as an entry of its own ring.
inline listEntry* listRing(listHead* list) {
    return &list->links;
}
inline const listEntry* listRing(const listHead* list) {
    return &list->links;
}
// The record an entry begins: a record and its first member share their
// address (the record has a standard layout), so this is the record itself,
// not a reinterpretation of some other object.
template <typename Record>
Record* listRecord(listEntry* entry) {
    static_assert(std::is_standard_layout<Record>::value, "links first needs a standard layout");
    return static_cast<Record*>(static_cast<void*>(entry));
}

struct listIterator {
    char* name;
    listHead* list;     // the subject
    listEntry* curEnt;  // the subject's head when past the end
};

// Codes of listErrorCode.
enum {
    LIST_ERR_NONE = 0,
    LIST_ERR_BADARG = 1,
    LIST_ERR_NOMEM = 2,
    LIST_ERR_PERMIT = 3,
    LIST_ERR_LAST = 4,
};
extern thread_local int listErrorCode;
// The text of a code; "Unknown error number %d" in a per-thread buffer for
// a code outside 0..4.
const char* listErrorText(int code);
// Writes "prefix: " (when the prefix is not null) and the current code's
// text with a line feed to standard error.
void listErrorPrint(const char* prefix);

using listFreeFunc = void (*)(void* entry);

// Lists.  Every operation logs a null argument it needs at LOG_ERR.
listHead* listCreate(const char* name);   // null when out of memory (code 2)
void listFree(listHead* list);            // name and record only
void listInit(listHead* list);            // a caller's record as an empty, nameless list
int listAllowObservers(listHead* list);   // 0 or -1
void* listGetFrontEntry(listHead* list);  // null when empty
void* listGetBackEntry(listHead* list);   // null when empty

// Insertions: 0 or -1.  The successor or predecessor may be the head.
int listInsertEntryBefore(listHead* list, void* successor, void* entry);
int listInsertEntryAfter(listHead* list, void* predecessor, void* entry);
int listInsertEntryAtFront(listHead* list, void* entry);
int listInsertEntryAtBack(listHead* list, void* entry);
// Splices, in constant time: every entry of list2 moves into list1, list2
// ends empty and reusable.  One event with a null entry per list.
void listInsertListAtBack(listHead* list1, listHead* list2);
// REQUIRES: predecessor is an entry of list1 (not checked).
void listInsertListAfter(listHead* list1, void* predecessor, listHead* list2);

// Unlinks the entry; its own links keep their values.  An entry with a null
// link is not in a list and is ignored.
void listRemoveEntry(listHead* list, void* entry);
void listRemoveAllEntries(listHead* list);
// Removes every entry and hands it to freeFn (the C library's free when null).
void listDestroyAllEntries(listHead* list, listFreeFunc freeFn);
// listDestroyAllEntries, then the observer list (observers freed), the name
// and the list.
void listDestroy(listHead* list, listFreeFunc freeFn);

// The first entry for which equal(entry, subject, extra) is exactly 1.
void* listSearchEntry(listHead* list, void* subject, int (*equal)(void*, void*, int), int extra);
// process(entry) from the front until one returns nonzero; the next entry is
// fetched before each call, so process may remove its entry.
void listProcessAllEntries(listHead* list, int (*process)(void*));
int listNotifyObservers(listHead* list, listEvent* event);  // 0 or -1

// Walk flags: 0 counts as 1; bit 2 starts at the last entry (else the
// first); bit 1 walks forward (else backward).
void list2Vector(listHead* list, int flags, void* vector, void (*set)(void*, int, void*));
void listDisplay(listHead* list, int flags, void (*display)(void*, void*), void* arg);
void listCat(listHead* list, int flags, char* buf, int bufSize, const char* (*cat)(void*, void*),
             void* arg);
// A new list of byte copies (entrySize bytes each); entries that cannot be
// copied are left out.  Null when the list cannot be made.
listHead* listDup(listHead* list, int entrySize);
// A new list of dup(entry) copies; null (all copies freed with freeFn) when
// any copy fails.
listHead* listDup_Custom(listHead* list, void* (*dup)(void*), listFreeFunc freeFn);
// Sorts with qsort; compare gets pointers to two entry pointers.  Not stable.
int listSort(listHead* list, int (*compare)(const void*, const void*));
void listDump(listHead* list);  // only under the trace debug class

// Observers.  The variable part is pairs (int event id, listEventFunc),
// ended by the id LIST_EVENT_END_OF_IDS.
listObserver* listObserverCreate(const char* name, void* context, listSelectFunc select, ...);
void listObserverDestroy(listObserver* observer);  // does not detach
int listObserverAttach(listObserver* observer, listHead* list);
void listObserverDetach(listObserver* observer, listHead* list);

// Iterators.
listIterator* listIteratorCreate(const char* name);
void listIteratorDestroy(listIterator* iter);
int listIteratorAttach(listIterator* iter, listHead* list);
void listIteratorDetach(listIterator* iter);
listHead* listIteratorGetSubjectList(listIterator* iter);
void* listIteratorGetCurEntry(listIterator* iter);  // null past the end
// One step; *entry gets the new current entry (null at the end).  0.
int listIteratorNext(listIterator* iter, void** entry);
int listIteratorPrev(listIterator* iter, void** entry);
int listIteratorIsEndOfList(listIterator* iter);
// With check set, refuses (-1) an entry that is not in the subject list.
int listIteratorSetCurEntry(listIterator* iter, void* entry, int check);
