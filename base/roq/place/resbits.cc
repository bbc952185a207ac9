#include "base/roq/place/resbits.h"

#include <cstdlib>
#include <new>

#include "base/roq/conf/restable.h"
#include "base/roq/place/tcleval.h"

namespace {

bool bitIn(const uint32_t* words, size_t nWords, int i) {
    return words != nullptr && i >= 0 && static_cast<size_t>(i / 32) < nWords &&
           (words[i / 32] >> (i % 32)) & 1u;
}

}  // namespace

int fillResBitNo(tclNqInfo* info) {
    auto* no = static_cast<int32_t*>(
        calloc(static_cast<size_t>(info->numRes > 0 ? info->numRes : 1), sizeof(int32_t)));
    if (no == nullptr)
        return -1;
    for (int i = 0; i < info->numRes; i++)
        no[i] = info->resName[i] != nullptr ? findShortInfoResNo(info->resName[i]) : -1;
    free(info->resBitNo);
    info->resBitNo = no;
    info->numResBits = shortInfo.nRes > 0 ? shortInfo.nRes : 0;
    return 0;
}

bool resBitTableFrom(const tclNqInfo* info, resBitTable* table) {
    try {
        resBitTable t;
        t.numRes = info->numRes > 0 ? info->numRes : 0;
        t.numBits = info->resBitNo != nullptr ? info->numResBits : t.numRes;
        if (t.numBits < 0)
            t.numBits = 0;
        t.bitOf.assign(static_cast<size_t>(t.numRes), -1);
        t.resOf.assign(static_cast<size_t>(t.numBits), -1);
        for (int i = 0; i < t.numRes; i++) {
            const int j = info->resBitNo != nullptr ? info->resBitNo[i] : i;
            if (j < 0 || j >= t.numBits)
                continue;
            t.bitOf[static_cast<size_t>(i)] = j;
            // A name twice in the table: the first resource answers, as the
            // look-ups by name do.
            if (t.resOf[static_cast<size_t>(j)] < 0)
                t.resOf[static_cast<size_t>(j)] = i;
        }
        *table = std::move(t);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool resBitHas(const resBitTable& t, const uint32_t* bits, int i) {
    if (bits == nullptr || i < 0 || i >= t.numRes)
        return false;
    const int j = t.bitOf[static_cast<size_t>(i)];
    return bitIn(bits, resBitWords(t), j);
}

size_t resBitWords(const resBitTable& t) {
    return static_cast<size_t>(t.numBits / 32 + 1);
}

bool resBitAny(const resBitTable& t, const uint32_t* bits) {
    if (bits == nullptr)
        return false;
    for (size_t w = 0; w < resBitWords(t); w++)
        if (bits[w] != 0)
            return true;
    return false;
}

bool resBitUnreferenced(const resBitTable& t, const uint32_t* excl, const uint32_t* referenced,
                        size_t refWords) {
    if (excl == nullptr)
        return false;
    for (size_t w = 0; w < resBitWords(t); w++) {
        for (uint32_t rest = excl[w]; rest != 0; rest &= rest - 1) {
            const int j = static_cast<int>(w * 32) + __builtin_ctz(rest);
            const int i = j < t.numBits ? t.resOf[static_cast<size_t>(j)] : -1;
            if (!bitIn(referenced, refWords, i))
                return true;
        }
    }
    return false;
}
