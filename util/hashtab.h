// The one associative container of the system: a chained hash table keyed
// by text, each entry carrying one untyped value pointer that belongs to the
// caller.  Bucket counts are primes from a fixed list (17 at the smallest);
// an add that finds 1.5 or more entries per bucket first grows the table one
// step along the list.  Growth relinks entries without copying them, so an
// entry keeps its address until it is removed.
//
// Thread-safety: none.  A table shared between threads is covered, call by
// call, by its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>

// The two links of a chain member.  A bucket head is a bare pair of links and
// the sentinel of its circular chain; an empty bucket links to itself.
struct hLinks {
    hLinks* back;  // previous member (the head or an entry)
    hLinks* forw;  // next member; lookups and walks follow these
};

// One entry.  The links come first so that a chain member is an entry
// whenever it is not the bucket's head.
struct hEnt {
    hLinks links;  // place in the bucket chain
    void* value;   // the caller's datum; null on a new entry
    char* key;     // the table's own copy of the key
};

// A table.  The caller owns the record itself; the table owns its bucket
// array, its entries and their key copies.
struct hTab {
    hLinks* buckets;                    // null when there is no bucket array
    int count;                          // number of entries
    int size;                           // number of buckets
    void* (*callocFn)(size_t, size_t);  // creates the destination of h_copyTab_
    void* (*mallocFn)(size_t);          // bucket arrays and entries
    void (*freeFn)(void*);              // keys, entries, arrays, values where asked
    char* (*strdupFn)(const char*);     // key copies
};

// The state of one walk, kept by the caller.
struct hTabIter {
    hTab* table;      // the table being walked
    int bucketIndex;  // the next bucket to look into
    hLinks* next;     // member to hand out next, fetched before the current one
    hLinks* head;     // head of the bucket that next belongs to
};

// Value release of h_freeTab_ that leaves every value alone.
#define H_KEEP_VALUES (reinterpret_cast<void (*)(void*)>(static_cast<uintptr_t>(1)))

// The bucket count for a wanted number: the first listed prime not below it
// (the last prime for anything larger).
int h_getPrimeSize_(long long wanted);
// The bucket index of a key in a table of the given size.  The hash is djb2
// over the key's bytes taken as signed 8-bit values, so it is the same on
// every build and the order of listings never changes.
unsigned h_hashKey_(const char* key, int size);

// Prepares a table: a hint below 1 counts as 16 (17 buckets).  C library
// memory functions.  Running out of memory stops the process.
void h_initTab(hTab* table, int sizeHint);
// The same with the caller's four memory functions.
void h_initTabAlloc_(hTab* table, int sizeHint, void* (*callocFn)(size_t, size_t),
                     void* (*mallocFn)(size_t), void (*freeFn)(void*),
                     char* (*strdupFn)(const char*));

// The entry of a key (byte-for-byte, case matters) or null.  Safe on a
// table that was freed or cleared.
hEnt* h_getEnt_(hTab* table, const char* key);
// Finds or adds.  *isNew (when given) is 1 for a new entry (value null),
// 0 for an existing one (value untouched).  May grow the table first.
hEnt* h_addEnt_(hTab* table, const char* key, int* isNew);
// The same with the key written in decimal.
hEnt* h_addEntByInt_(hTab* table, uint64_t key, int* isNew);
hEnt* h_getEntByInt_(hTab* table, uint64_t key);
// Find-or-add that keeps the whole table in one chain and never grows it;
// entries already elsewhere are first moved into that chain.
hEnt* h_addEntOneBucket_(hTab* table, const char* key, int* isNew);

// Removes one entry (null does nothing); the value is the caller's.
void h_delEnt_(hTab* table, hEnt* entry);
// The same, freeing a non-null value with the table's free function.
void h_delEntFree_(hTab* table, hEnt* entry);

// Empties the table and frees its bucket array.  Non-null values: a null
// release frees them with the table's free function, H_KEEP_VALUES leaves
// them, any other function is called with each.  Size keeps its value.
void h_freeTab_(hTab* table, void (*release)(void*));
void h_freeTabAll_(hTab* table);
// Frees keys, entries and the bucket array, values untouched; size becomes 0.
void h_clearTab_(hTab* table);
int h_isEmptyTab_(const hTab* table);

// A walk in bucket order, then chain order.  The entry just handed out may
// be removed before the next call; any other change ends the walk's meaning.
hEnt* h_iterFirst_(hTab* table, hTabIter* iter);
hEnt* h_iterNext_(hTabIter* iter);

// Copies every entry of the source into *dest (created with the source's
// memory functions when null).  Values go through copy, or are shared when
// copy is null; a destination value replaced is freed.
void h_copyTab_(hTab** dest, hTab* source, void* (*copy)(void*));

// Chain primitives under the table.
void hChainInit_(hLinks* node);                    // an empty chain; null ignored
void hChainInsert_(hLinks* node, hLinks* behind);  // links node directly behind
void hChainRemove_(hLinks* node);                  // unlinks; null or lone ignored
hEnt* hChainFind_(hLinks* head, const char* key);  // the chain's entry of a key or null
