// The hash table: bucket sizes, growth with stable entry addresses, find-or-
// add, removal during a walk, releasing values, and the fixed hash.
#include "util/hashtab.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::string key(int i) {
    return "host" + std::to_string(i);
}

struct Table {
    hTab t{};
    explicit Table(int hint = 0) { h_initTab(&t, hint); }
    ~Table() { h_freeTab_(&t, H_KEEP_VALUES); }
};

}  // namespace

TEST(HashTab, SizeHintsGoToTheListedPrimes) {
    struct {
        int hint;
        int size;
    } cases[] = {{-5, 17}, {0, 17}, {1, 17}, {17, 17}, {18, 37}, {5000, 5471}, {5471, 5471}};
    for (auto& c : cases) {
        Table tab(c.hint);
        EXPECT_EQ(tab.t.size, c.size) << "hint " << c.hint;
        EXPECT_EQ(tab.t.count, 0);
    }
    EXPECT_EQ(h_getPrimeSize_(2147483647LL), 2147483647);
    EXPECT_EQ(h_getPrimeSize_(5000000000LL), 2147483647);
}

TEST(HashTab, GrowsAtOneAndAHalfPerBucketAndKeepsEntryAddresses) {
    Table tab;
    std::map<std::string, hEnt*> seen;
    for (int i = 0; i < 26; i++) {
        int isNew = -1;
        hEnt* e = h_addEnt_(&tab.t, key(i).c_str(), &isNew);
        ASSERT_EQ(isNew, 1);
        EXPECT_EQ(e->value, nullptr);
        e->value = &seen;  // any marker
        seen[key(i)] = e;
    }
    EXPECT_EQ(tab.t.size, 17);
    EXPECT_EQ(tab.t.count, 26);
    h_addEnt_(&tab.t, key(26).c_str(), nullptr);
    EXPECT_EQ(tab.t.size, 37);
    EXPECT_EQ(tab.t.count, 27);
    for (auto& [k, e] : seen) {
        EXPECT_EQ(h_getEnt_(&tab.t, k.c_str()), e) << k;
        EXPECT_EQ(e->value, &seen);
    }
    // Each later growth moves exactly one step along the list.
    const int steps[] = {37, 79, 163, 331, 673};
    int n = 27;
    for (int s : steps) {
        while (n < static_cast<int>(std::ceil(1.5 * s)))
            h_addEnt_(&tab.t, key(n++).c_str(), nullptr);
        EXPECT_EQ(tab.t.size, s) << "before growth at " << n;
        h_addEnt_(&tab.t, key(n++).c_str(), nullptr);
        EXPECT_EQ(tab.t.size, h_getPrimeSize_(2LL * s));
    }
    for (int i = 0; i < n; i++)
        ASSERT_NE(h_getEnt_(&tab.t, key(i).c_str()), nullptr) << i;
}

TEST(HashTab, FindOrAddLeavesAnExistingEntryAlone) {
    Table tab;
    int isNew = -1;
    hEnt* a = h_addEnt_(&tab.t, "abc", &isNew);
    EXPECT_EQ(isNew, 1);
    int v = 7;
    a->value = &v;
    hEnt* again = h_addEnt_(&tab.t, "abc", &isNew);
    EXPECT_EQ(again, a);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(again->value, &v);
    EXPECT_EQ(tab.t.count, 1);

    hEnt* upper = h_addEnt_(&tab.t, "ABC", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_NE(upper, a);
    EXPECT_EQ(h_getEnt_(&tab.t, "abc"), a);
    EXPECT_EQ(h_getEnt_(&tab.t, "ABC"), upper);
    EXPECT_EQ(h_getEnt_(&tab.t, "abd"), nullptr);
    // The table keeps its own copy of the key.
    char buf[] = "temp";
    hEnt* t = h_addEnt_(&tab.t, buf, nullptr);
    strcpy(buf, "xxxx");
    EXPECT_STREQ(t->key, "temp");
    EXPECT_EQ(h_getEnt_(&tab.t, "temp"), t);
}

TEST(HashTab, HashTakesBytesAsSignedValues) {
    // djb2 with sign-extended bytes: "a" = 5381*33+97; "\xff" adds -1.
    EXPECT_EQ(h_hashKey_("a", 2147483647), (5381u * 33u + 97u) % 2147483647u);
    EXPECT_EQ(h_hashKey_("\xff", 2147483647), (5381u * 33u - 1u) % 2147483647u);
    EXPECT_EQ(h_hashKey_("", 17), 5381u % 17u);
    // A long key wraps in 32 bits.
    uint32_t h = 5381;
    const char* k = "\xe9t\xe9-\x81\x40-host.example.com";
    for (const char* p = k; *p; p++)
        h = h * 33u + static_cast<uint32_t>(static_cast<int8_t>(*p));
    EXPECT_EQ(h_hashKey_(k, 37), h % 37u);

    Table tab;
    hEnt* e = h_addEnt_(&tab.t, k, nullptr);
    EXPECT_EQ(h_getEnt_(&tab.t, k), e);
}

TEST(HashTab, IntegerKeysUseTheirDecimalText) {
    Table tab;
    hEnt* e = h_addEntByInt_(&tab.t, UINT64_MAX, nullptr);
    EXPECT_STREQ(e->key, "18446744073709551615");
    EXPECT_EQ(h_getEnt_(&tab.t, "18446744073709551615"), e);
    EXPECT_EQ(h_getEntByInt_(&tab.t, UINT64_MAX), e);
    EXPECT_EQ(h_getEntByInt_(&tab.t, 0), nullptr);
    EXPECT_STREQ(h_addEntByInt_(&tab.t, 0, nullptr)->key, "0");
}

TEST(HashTab, RemovingTheEntryJustWalkedVisitsEveryOtherOnce) {
    for (int n : {0, 1, 5, 26, 27, 300}) {
        Table tab;
        for (int i = 0; i < n; i++)
            h_addEnt_(&tab.t, key(i).c_str(), nullptr);
        std::multiset<std::string> visited;
        hTabIter it;
        int i = 0;
        for (hEnt* e = h_iterFirst_(&tab.t, &it); e != nullptr; e = h_iterNext_(&it), i++) {
            visited.insert(e->key);
            if (i % 2 == 0)
                h_delEnt_(&tab.t, e);  // every other one, incl. chain ends
        }
        EXPECT_EQ(static_cast<int>(visited.size()), n);
        for (int k = 0; k < n; k++)
            EXPECT_EQ(visited.count(key(k)), 1u) << key(k);
        EXPECT_EQ(tab.t.count, n / 2);
        // Now remove everything while walking.
        for (hEnt* e = h_iterFirst_(&tab.t, &it); e != nullptr; e = h_iterNext_(&it))
            h_delEnt_(&tab.t, e);
        EXPECT_EQ(h_isEmptyTab_(&tab.t), 1);
        EXPECT_EQ(h_iterFirst_(&tab.t, &it), nullptr);
    }
}

TEST(HashTab, ReleasingValuesFollowsTheReleaseArgument) {
    static int released;
    released = 0;
    int kept = 1;
    {  // H_KEEP_VALUES: the caller still owns them.
        hTab t{};
        h_initTab(&t, 0);
        h_addEnt_(&t, "a", nullptr)->value = &kept;
        h_addEnt_(&t, "b", nullptr);
        h_freeTab_(&t, H_KEEP_VALUES);
        EXPECT_EQ(t.buckets, nullptr);
        EXPECT_EQ(t.count, 0);
        EXPECT_EQ(t.size, 17);
        EXPECT_EQ(h_getEnt_(&t, "a"), nullptr);
        h_freeTab_(&t, nullptr);  // nothing left to do
    }
    {  // A release function gets each non-null value.
        hTab t{};
        h_initTab(&t, 0);
        h_addEnt_(&t, "a", nullptr)->value = &kept;
        h_addEnt_(&t, "b", nullptr)->value = &kept;
        h_addEnt_(&t, "c", nullptr);
        h_freeTab_(&t, [](void*) { released++; });
        EXPECT_EQ(released, 2);
    }
    {  // Null: the table frees them (ASan reports a leak otherwise).
        hTab t{};
        h_initTab(&t, 0);
        h_addEnt_(&t, "a", nullptr)->value = strdup("heap");
        h_addEnt_(&t, "b", nullptr)->value = malloc(10);
        hEnt* c = h_addEnt_(&t, "c", nullptr);
        c->value = strdup("one");
        h_delEntFree_(&t, c);
        h_delEntFree_(&t, nullptr);
        h_delEnt_(&t, nullptr);
        EXPECT_EQ(t.count, 2);
        h_freeTabAll_(&t);
    }
    h_freeTab_(nullptr, nullptr);
}

TEST(HashTab, ClearedTableAnswersWithoutABucketArray) {
    hTab t{};
    h_initTab(&t, 0);
    h_addEnt_(&t, "x", nullptr);
    h_clearTab_(&t);
    EXPECT_EQ(t.size, 0);
    EXPECT_EQ(t.buckets, nullptr);
    EXPECT_EQ(h_getEnt_(&t, "x"), nullptr);
    EXPECT_EQ(h_isEmptyTab_(&t), 1);
    hTabIter it;
    EXPECT_EQ(h_iterFirst_(&t, &it), nullptr);
    // An add after clearing prepares a default table instead of crashing.
    hEnt* e = h_addEnt_(&t, "y", nullptr);
    EXPECT_EQ(t.size, 17);
    EXPECT_EQ(h_getEnt_(&t, "y"), e);
    h_freeTab_(&t, H_KEEP_VALUES);
    // So does a table that was never prepared.
    hTab fresh{};
    EXPECT_EQ(h_getEnt_(&fresh, "y"), nullptr);
    h_addEnt_(&fresh, "y", nullptr);
    EXPECT_EQ(fresh.count, 1);
    h_freeTab_(&fresh, H_KEEP_VALUES);
}

TEST(HashTab, OneBucketTableIsOneChainNewestFirst) {
    Table tab;
    for (int i = 0; i < 40; i++)
        h_addEnt_(&tab.t, key(i).c_str(), nullptr);
    ASSERT_EQ(tab.t.size, 37);
    h_addEntOneBucket_(&tab.t, "last", nullptr);
    EXPECT_EQ(tab.t.size, 1);
    EXPECT_EQ(tab.t.count, 41);
    for (int i = 0; i < 40; i++)
        EXPECT_NE(h_getEnt_(&tab.t, key(i).c_str()), nullptr) << i;
    hTabIter it;
    EXPECT_STREQ(h_iterFirst_(&tab.t, &it)->key, "last");
    int walked = 1;
    while (h_iterNext_(&it))
        walked++;
    EXPECT_EQ(walked, 41);
    for (int i = 0; i < 60; i++)
        h_addEntOneBucket_(&tab.t, key(100 + i).c_str(), nullptr);
    EXPECT_EQ(tab.t.size, 1);
}

namespace {
void* dupText(void* v) {
    return strdup(static_cast<char*>(v));
}
}  // namespace

TEST(HashTab, CopyCreatesTheDestinationAndReplacesValues) {
    hTab src{};
    h_initTab(&src, 0);
    for (int i = 0; i < 50; i++)
        h_addEnt_(&src, key(i).c_str(), nullptr)->value = strdup("v");
    hTab* dst = nullptr;
    h_copyTab_(&dst, &src, dupText);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->count, 50);
    hEnt* e = h_getEnt_(dst, key(3).c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(static_cast<char*>(e->value), "v");
    EXPECT_NE(e->value, h_getEnt_(&src, key(3).c_str())->value);
    // A second copy replaces (and frees) the destination's values.
    h_copyTab_(&dst, &src, dupText);
    EXPECT_EQ(dst->count, 50);
    h_freeTabAll_(dst);
    free(dst);
    // Without a copy function the values are shared.
    hTab* shared = nullptr;
    h_copyTab_(&shared, &src, nullptr);
    EXPECT_EQ(h_getEnt_(shared, key(7).c_str())->value, h_getEnt_(&src, key(7).c_str())->value);
    h_freeTab_(shared, H_KEEP_VALUES);
    free(shared);
    hTab* none = nullptr;
    h_copyTab_(&none, nullptr, nullptr);
    EXPECT_EQ(none, nullptr);
    h_freeTabAll_(&src);
}

TEST(HashTab, CallerMemoryFunctionsAreUsed) {
    static int mallocs, frees, dups;
    mallocs = frees = dups = 0;
    hTab t{};
    h_initTabAlloc_(
        &t, 0, calloc,
        [](size_t n) {
            mallocs++;
            return malloc(n);
        },
        [](void* p) {
            frees++;
            free(p);
        },
        [](const char* s) {
            dups++;
            return strdup(s);
        });
    h_addEnt_(&t, "a", nullptr);
    h_addEnt_(&t, "b", nullptr);
    EXPECT_EQ(mallocs, 3);  // array and two entries
    EXPECT_EQ(dups, 2);
    h_freeTab_(&t, H_KEEP_VALUES);
    EXPECT_EQ(frees, 5);  // two keys, two entries, the array
}

// With the default functions a key shares its entry's block: keys of every
// length, from empty to longer than an entry, stay whole through growth,
// removal, a copy and clearing (the sanitizer build sees any overrun or a
// key freed apart from its entry).
TEST(HashTab, KeysOfEveryLengthSurviveGrowthRemovalAndCopy) {
    Table tab;
    std::vector<std::string> keys;
    for (size_t len : {1u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 100u, 4096u})
        for (char c : {'a', 'b'})
            keys.push_back(std::string(len, c));
    keys.push_back("");
    for (int i = 0; i < 300; i++)  // past two growth steps
        keys.push_back(key(i));
    for (const std::string& k : keys) {
        int isNew = -1;
        hEnt* e = h_addEnt_(&tab.t, k.c_str(), &isNew);
        ASSERT_EQ(isNew, 1) << k;
        ASSERT_NE(e->key, k.c_str());
        e->value = strdup(k.c_str());
    }
    for (const std::string& k : keys) {
        hEnt* e = h_getEnt_(&tab.t, k.c_str());
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(std::string(e->key), k);
        EXPECT_STREQ(static_cast<char*>(e->value), k.c_str());
    }
    hTab* copy = nullptr;
    h_copyTab_(&copy, &tab.t, [](void* v) -> void* { return strdup(static_cast<char*>(v)); });
    for (size_t i = 0; i < keys.size(); i += 2)
        h_delEntFree_(&tab.t, h_getEnt_(&tab.t, keys[i].c_str()));
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(h_getEnt_(&tab.t, keys[i].c_str()) != nullptr, i % 2 == 1) << keys[i];
        hEnt* c = h_getEnt_(copy, keys[i].c_str());
        ASSERT_NE(c, nullptr) << keys[i];
        EXPECT_STREQ(c->key, keys[i].c_str());
    }
    h_freeTabAll_(copy);
    free(copy);
    h_freeTabAll_(&tab.t);
    EXPECT_EQ(h_getEnt_(&tab.t, keys[1].c_str()), nullptr);
}

TEST(HashTab, ChainPrimitivesIgnoreDegenerateArguments) {
    hLinks head, a;
    hChainInit_(&head);
    hChainInit_(nullptr);
    hChainInsert_(&a, nullptr);
    hChainInsert_(&head, &head);
    EXPECT_EQ(head.forw, &head);
    hChainInsert_(&a, &head);
    EXPECT_EQ(head.forw, &a);
    EXPECT_EQ(a.forw, &head);
    hChainRemove_(&a);
    EXPECT_EQ(head.forw, &head);
    hChainRemove_(&a);  // lone: left as it is
    hChainRemove_(nullptr);
    EXPECT_EQ(a.forw, &a);
    EXPECT_EQ(hChainFind_(&head, "x"), nullptr);
}
