// Bit sets over growable word arrays.
#include "util/bitset.h"

#include <cstdlib>
#include <cstring>

#include "util/errors.h"

bool growBitWords(uint32_t** words, int* have, int want) {
    if (want <= *have)
        return true;
    auto* grown =
        static_cast<uint32_t*>(realloc(*words, sizeof(uint32_t) * static_cast<size_t>(want)));
    if (grown == nullptr)
        return false;
    memset(grown + *have, 0, sizeof(uint32_t) * static_cast<size_t>(want - *have));
    *words = grown;
    *have = want;
    return true;
}

bitSet* bitSetCreate_(int bits) {
    int want = bits < 1 ? 64 : bits / 32 + (bits % 32 != 0);
    auto* set = static_cast<bitSet*>(calloc(1, sizeof(bitSet)));
    if (set == nullptr || !growBitWords(&set->words, &set->nWords, want)) {
        free(set);
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    return set;
}

void bitSetFree_(bitSet* set) {
    if (set == nullptr)
        return;
    free(set->words);
    free(set);
}

int bitSetTest_(const bitSet* set, int bit) {
    if (set == nullptr || bit < 0 || bit / 32 >= set->nWords)
        return 0;
    return static_cast<int>(set->words[bit / 32] & (1u << (bit % 32)));
}

int bitSetSet_(bitSet* set, int bit) {
    if (set == nullptr || bit < 0)
        return -1;
    if (bit / 32 >= set->nWords && !growBitWords(&set->words, &set->nWords, bit / 32 + 1 + 2)) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    set->words[bit / 32] |= 1u << (bit % 32);
    return 0;
}

void bitSetClear_(bitSet* set, int bit) {
    if (set != nullptr && bit >= 0 && bit / 32 < set->nWords)
        set->words[bit / 32] &= ~(1u << (bit % 32));
}

void bitSetClearAll_(bitSet* set) {
    if (set != nullptr && set->words != nullptr)
        memset(set->words, 0, sizeof(uint32_t) * static_cast<size_t>(set->nWords));
}
