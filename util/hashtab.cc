// The chained hash table.  Entries are allocated one by one and only ever
// relinked, never moved, so callers may keep entry pointers in their own
// records across growth.  With the default memory functions an entry's key
// copy shares the entry's block.
#include "util/hashtab.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/logger.h"

namespace {

const int kPrimes[] = {17,       37,       79,        163,       331,       673,        1361,
                       2729,     5471,     10949,     21911,     43853,     87719,      175447,
                       350899,   701819,   1403641,   2807303,   5614657,   11229331,   22458671,
                       44917381, 89834777, 179669557, 359339171, 718678369, 1437356741, 2147483647};

const double kLoadFactor = 1.5;

// The table has no failure result and no caller could go on without the
// memory, so running out stops the process.
[[noreturn]] void outOfMemory(const char* fname) {
    nq_logmsg(LOG_CRIT, "%s: out of memory; stopping", fname);
    fprintf(stderr, "%s: out of memory; stopping\n", fname);
    abort();
}

char* cStrdup(const char* text) {
    return strdup(text);
}

// An entry and its links (its first member) share their address.
hEnt* asEnt(hLinks* link) {
    return static_cast<hEnt*>(static_cast<void*>(link));
}

// Frees an entry's key unless it lives in the entry's own block.
void freeKey(hTab* t, hEnt* e) {
    if (e->key != reinterpret_cast<char*>(e + 1))
        t->freeFn(e->key);
}

void installDefaults(hTab* t) {
    t->callocFn = calloc;
    t->mallocFn = malloc;
    t->freeFn = free;
    t->strdupFn = cStrdup;
}

hLinks* newBuckets(hTab* t, int size, const char* fname) {
    auto* b = static_cast<hLinks*>(t->mallocFn(sizeof(hLinks) * static_cast<size_t>(size)));
    if (b == nullptr)
        outOfMemory(fname);
    for (int i = 0; i < size; i++)
        hChainInit_(&b[i]);
    return b;
}

void initBuckets(hTab* t, int sizeHint) {
    t->count = 0;
    t->size = h_getPrimeSize_(sizeHint < 1 ? 16 : sizeHint);
    t->buckets = newBuckets(t, t->size, "h_initTab");
}

// A table that was never prepared, or was freed or cleared, gets a bucket
// array before an add rather than a crash.
void ensureBuckets(hTab* t) {
    if (t->buckets != nullptr)
        return;
    if (t->mallocFn == nullptr || t->freeFn == nullptr || t->strdupFn == nullptr ||
        t->callocFn == nullptr)
        installDefaults(t);
    initBuckets(t, 0);
}

// Moves every entry to a new array of newSize buckets; each lands directly
// behind its new head, so entries sharing a bucket come out reversed.
void rehash(hTab* t, int newSize) {
    hLinks* old = t->buckets;
    int oldSize = t->size;
    t->buckets = newBuckets(t, newSize, "h_addEnt_");
    t->size = newSize;
    t->count = 0;
    for (int i = 0; i < oldSize; i++) {
        hLinks* head = &old[i];
        while (head->forw != head) {
            hLinks* node = head->forw;
            hChainRemove_(node);
            hChainInsert_(node, &t->buckets[h_hashKey_(asEnt(node)->key, newSize)]);
            t->count++;
        }
    }
    t->freeFn(old);
}

void growIfFull(hTab* t) {
    if (static_cast<double>(t->count) < kLoadFactor * static_cast<double>(t->size))
        return;
    if (t->size >= kPrimes[sizeof kPrimes / sizeof kPrimes[0] - 1])
        return;
    rehash(t, h_getPrimeSize_(2LL * t->size));
}

hEnt* addEntry(hTab* t, const char* key, int* isNew, bool mayGrow) {
    if (hEnt* e = h_getEnt_(t, key)) {
        if (isNew)
            *isNew = 0;
        return e;
    }
    if (mayGrow)
        growIfFull(t);
    hEnt* e;
    if (t->mallocFn == malloc && t->strdupFn == cStrdup) {
        // With the C library's functions the key lives behind the entry, in
        // the same block: the tables that hold a key per host (several per
        // host in a large cluster) would otherwise pay a second heap block
        // per entry, at least 32 bytes for a key of a few.
        const size_t len = strlen(key) + 1;
        if (len > SIZE_MAX - sizeof(hEnt))
            outOfMemory("h_addEnt_");
        e = static_cast<hEnt*>(malloc(sizeof(hEnt) + len));
        if (e == nullptr)
            outOfMemory("h_addEnt_");
        e->key = reinterpret_cast<char*>(e + 1);
        memcpy(e->key, key, len);
    } else {
        e = static_cast<hEnt*>(t->mallocFn(sizeof(hEnt)));
        if (e == nullptr)
            outOfMemory("h_addEnt_");
        e->key = t->strdupFn(key);
        if (e->key == nullptr)
            outOfMemory("h_addEnt_");
    }
    e->value = nullptr;
    hChainInsert_(&e->links, &t->buckets[h_hashKey_(key, t->size)]);
    t->count++;
    if (isNew)
        *isNew = 1;
    return e;
}

void releaseValue(hTab* t, hEnt* e, void (*release)(void*)) {
    if (e->value == nullptr || release == H_KEEP_VALUES)
        return;
    if (release == nullptr) {
        t->freeFn(e->value);
        e->value = nullptr;
    } else {
        release(e->value);
    }
}

// Frees every entry and key, the values as the release asks, and the array.
void dropAll(hTab* t, void (*release)(void*)) {
    for (int i = 0; i < t->size; i++) {
        hLinks* head = &t->buckets[i];
        while (head->forw != head) {
            hEnt* e = asEnt(head->forw);
            hChainRemove_(&e->links);
            freeKey(t, e);
            releaseValue(t, e, release);
            t->freeFn(e);
        }
    }
    t->freeFn(t->buckets);
    t->buckets = nullptr;
    t->count = 0;
}

}  // namespace

int h_getPrimeSize_(long long wanted) {
    for (int p : kPrimes)
        if (p >= wanted)
            return p;
    return kPrimes[sizeof kPrimes / sizeof kPrimes[0] - 1];
}

unsigned h_hashKey_(const char* key, int size) {
    uint32_t h = 5381;
    for (const char* p = key; *p != '\0'; p++) {
        // The byte as a signed 8-bit value, whatever the build's char is.
        int32_t c = static_cast<int8_t>(static_cast<uint8_t>(*p));
        h = h * 33u + static_cast<uint32_t>(c);
    }
    return h % static_cast<uint32_t>(size);
}

void hChainInit_(hLinks* node) {
    if (node == nullptr)
        return;
    node->back = node;
    node->forw = node;
}

void hChainInsert_(hLinks* node, hLinks* behind) {
    if (node == nullptr || behind == nullptr || node == behind)
        return;
    node->back = behind;
    node->forw = behind->forw;
    behind->forw->back = node;
    behind->forw = node;
}

void hChainRemove_(hLinks* node) {
    if (node == nullptr || node->forw == node)
        return;
    node->back->forw = node->forw;
    node->forw->back = node->back;
    node->back = node;
    node->forw = node;
}

hEnt* hChainFind_(hLinks* head, const char* key) {
    for (hLinks* n = head->forw; n != head; n = n->forw)
        if (strcmp(asEnt(n)->key, key) == 0)
            return asEnt(n);
    return nullptr;
}

void h_initTab(hTab* table, int sizeHint) {
    installDefaults(table);
    initBuckets(table, sizeHint);
}

void h_initTabAlloc_(hTab* table, int sizeHint, void* (*callocFn)(size_t, size_t),
                     void* (*mallocFn)(size_t), void (*freeFn)(void*),
                     char* (*strdupFn)(const char*)) {
    table->callocFn = callocFn;
    table->mallocFn = mallocFn;
    table->freeFn = freeFn;
    table->strdupFn = strdupFn;
    initBuckets(table, sizeHint);
}

hEnt* h_getEnt_(hTab* table, const char* key) {
    if (table == nullptr || key == nullptr || table->count == 0 || table->buckets == nullptr ||
        table->size <= 0)
        return nullptr;
    return hChainFind_(&table->buckets[h_hashKey_(key, table->size)], key);
}

hEnt* h_addEnt_(hTab* table, const char* key, int* isNew) {
    ensureBuckets(table);
    return addEntry(table, key, isNew, true);
}

hEnt* h_addEntByInt_(hTab* table, uint64_t key, int* isNew) {
    char text[64];
    snprintf(text, sizeof text, "%" PRIu64, key);
    return h_addEnt_(table, text, isNew);
}

hEnt* h_getEntByInt_(hTab* table, uint64_t key) {
    char text[64];
    snprintf(text, sizeof text, "%" PRIu64, key);
    return h_getEnt_(table, text);
}

hEnt* h_addEntOneBucket_(hTab* table, const char* key, int* isNew) {
    ensureBuckets(table);
    if (table->size > 1) {
        // Entries outside the first bucket would be lost to lookups and
        // walks once size is 1: gather them into it first.
        for (int i = 1; i < table->size; i++) {
            hLinks* head = &table->buckets[i];
            while (head->forw != head) {
                hLinks* node = head->forw;
                hChainRemove_(node);
                hChainInsert_(node, &table->buckets[0]);
            }
        }
        table->size = 1;
    }
    return addEntry(table, key, isNew, false);
}

void h_delEnt_(hTab* table, hEnt* entry) {
    if (entry == nullptr)
        return;
    hChainRemove_(&entry->links);
    freeKey(table, entry);
    table->freeFn(entry);
    table->count--;
}

void h_delEntFree_(hTab* table, hEnt* entry) {
    if (entry == nullptr)
        return;
    if (entry->value != nullptr)
        table->freeFn(entry->value);
    h_delEnt_(table, entry);
}

void h_freeTab_(hTab* table, void (*release)(void*)) {
    if (table == nullptr || table->buckets == nullptr)
        return;
    dropAll(table, release);
}

void h_freeTabAll_(hTab* table) {
    h_freeTab_(table, nullptr);
}

void h_clearTab_(hTab* table) {
    if (table->buckets != nullptr)
        dropAll(table, H_KEEP_VALUES);
    table->count = 0;
    table->size = 0;
}

int h_isEmptyTab_(const hTab* table) {
    return table->count == 0 ? 1 : 0;
}

namespace {
// The first entry of the first non-empty bucket from the iterator's index.
hLinks* nextBucketEntry(hTabIter* iter) {
    hTab* t = iter->table;
    if (t->buckets == nullptr)
        return nullptr;
    for (; iter->bucketIndex < t->size; iter->bucketIndex++) {
        hLinks* head = &t->buckets[iter->bucketIndex];
        if (head->forw != head) {
            iter->head = head;
            iter->bucketIndex++;
            return head->forw;
        }
    }
    return nullptr;
}
}  // namespace

hEnt* h_iterFirst_(hTab* table, hTabIter* iter) {
    iter->table = table;
    iter->bucketIndex = 0;
    iter->next = nullptr;
    iter->head = nullptr;
    hLinks* node = nextBucketEntry(iter);
    if (node == nullptr)
        return nullptr;
    iter->next = node->forw;
    return asEnt(node);
}

hEnt* h_iterNext_(hTabIter* iter) {
    hLinks* node = iter->next;
    if (node == nullptr || node == iter->head) {
        node = nextBucketEntry(iter);
        if (node == nullptr) {
            iter->next = nullptr;
            return nullptr;
        }
    }
    iter->next = node->forw;
    return asEnt(node);
}

void h_copyTab_(hTab** dest, hTab* source, void* (*copy)(void*)) {
    if (source == nullptr || dest == nullptr)
        return;
    if (*dest == nullptr) {
        auto* d = static_cast<hTab*>(source->callocFn(1, sizeof(hTab)));
        if (d == nullptr)
            outOfMemory("h_copyTab_");
        h_initTabAlloc_(d, source->size, source->callocFn, source->mallocFn, source->freeFn,
                        source->strdupFn);
        *dest = d;
    }
    if (source->buckets == nullptr)
        return;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(source, &it); e != nullptr; e = h_iterNext_(&it)) {
        int isNew = 0;
        hEnt* d = h_addEnt_(*dest, e->key, &isNew);
        if (!isNew && d->value != nullptr)
            (*dest)->freeFn(d->value);
        d->value = copy ? copy(e->value) : e->value;
    }
}
