// Host ordering: the order keys of a requirement sort the candidates from
// the last key to the first, each key cutting a tail of hosts clearly worse
// than the best, so the more important keys sort fewer hosts.  Status
// decides before load, hosts the client named are slightly favoured, and the
// requesting host may take the last kept place when nearly as good.
//
// The comparator is a strict weak order, as the sort requires: status is
// compared by rank (two unavailable hosts are equal), equal loads compare
// equal and keep their list order (stable sort), and a NaN value from a
// site index or a resource text sorts as the worst value.  The requesting
// host's idle-time busy bit is cleared once before sorting, not inside the
// comparator, and its summary busy bit with it when no other index is busy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "util/logger.h"

namespace {

struct OrderKey {
    int index = 0;
    bool ascending = true;
    float tie = 0;
    int sortFlags = 0;
    int keepResdown = 0;
    int options = 0;
};
OrderKey& ok() {
    static OrderKey k;
    return k;
}

char lowerAscii(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

// The short key of a name: up to the first ".", "@" or the end, in lower
// case, for a person may write a host's name in any case.
std::string shortName(const char* name) {
    size_t n = strcspn(name, ".@");
    std::string key(name, n > 1025 ? 1025 : n);
    for (char& ch : key)
        ch = lowerAscii(ch);
    return key;
}

// Status rank: lower sorts first.
int statusRank(const hostNode* h, int keepResdown) {
    if (h->status == nullptr)
        return 4;
    const uint32_t s = h->status[0];
    if (s & HOST_STAT_UNAVAIL)
        return 5;
    if (s & LOCKED_BITS)
        return 3;
    if (s & HOST_STAT_BUSY)
        return 2;
    // hostClean and hostFit of a host whose status is there.
    if (keepResdown)
        return (s & HARD_UNFIT_BITS) == 0 ? 0 : 1;
    return (s & UNFIT_BITS) == 0 ? 0 : 1;
}

float tieBias(const hostNode* h, int i) {
    const OrderKey& k = ok();
    if ((k.sortFlags & 0x4) || i >= allInfo.numIndx || h->placementMark)
        return 0;
    float b = k.tie * h->loadIndex[i];
    return liTable != nullptr && !liTable[i].increasing ? -b : b;
}

bool keepsTogether(int i) {
    return i == 0 || i == 1 || i == 2 || i == 6;
}

}  // namespace

float getHostKeyValue(const hostNode* h, int index) {
    switch (index - allInfo.numIndx) {
        case 0:
            return static_cast<float>(compute_ncpus(h));
        case 1:
            return static_cast<float>(h->statInfo.nDisks);
        case 2:
            return static_cast<float>(h->statInfo.maxMem);
        case 3:
            return static_cast<float>(h->statInfo.maxSwap);
        case 4:
            return static_cast<float>(h->statInfo.maxTmp);
        case 5:
            return cpuFactorOf(h);
        case 6:
            return static_cast<float>(h->rexPriority);
        case 7:
            return static_cast<float>(h->statInfo.maxCpus);
        case 8:
            return static_cast<float>(h->statInfo.cores_per_proc);
        case 9:
            return static_cast<float>(h->statInfo.threads_per_core);
        default:
            return 0;
    }
}

float getHostOrderValue(const hostNode* h, int i, int options) {
    if (i >= 0 && i <= 2) {
        if (options & PLACE_OPT_EFFECTIVE)
            return h->loadIndex[i];
        if (options & PLACE_OPT_NORMALIZE)
            return std::max(0.0f, cpuFactorOf(h) * h->loadIndex[i] - 1.0f);
        return h->rawLoadIndex[i];
    }
    if (i >= 0 && i < allInfo.numIndx)
        return h->loadIndex[i];
    if (i >= allInfo.numIndx && i <= allInfo.numIndx + 9)
        return getHostKeyValue(h, i);
    if (i < 0 || i >= allInfo.nRes)
        return -2147483648.0f;
    const char* name = allInfo.resTable[i].name;
    for (int k = 0; k < h->nInstances; k++) {
        const resourceInstance* inst = h->instances[k];
        if (inst != nullptr && inst->resName != nullptr && strcmp(inst->resName, name) == 0)
            return inst->value != nullptr ? static_cast<float>(atof(inst->value)) : 0.0f;
    }
    return -2147483648.0f;
}

int findNPref(int count, int nNames, char** names) {
    if (nNames <= 0 || names == nullptr)
        return 0;
    // The listed names by their short key (the views point into keys,
    // which never grows past its reserve).  A request names few hosts as a
    // rule, often only the requester: a short list searched in place costs a
    // candidate less than a hash.
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(nNames));
    std::unordered_map<std::string_view, std::vector<const char*>> byShort;
    for (int i = 0; i < nNames; i++)
        if (names[i] != nullptr) {
            keys.push_back(shortName(names[i]));
            byShort[keys.back()].push_back(names[i]);
        }
    std::vector<std::pair<std::string_view, const std::vector<const char*>*>> few;
    const bool searchList = byShort.size() <= 8;
    if (searchList)
        for (const auto& e : byShort)
            few.push_back({e.first, &e.second});
    int n = 0;
    for (int c = 0; c < count; c++) {
        hostNode* h = candList[c];
        // Written only when set: a thousand host records left clean are
        // not written back from the cache for nothing.
        if (h->placementMark != 0)
            h->placementMark = 0;
        const std::vector<const char*>* listed = nullptr;
        if (searchList) {
            // The host's short name is the listed one when the name starts
            // with it and ends, or goes on with a domain, right after it:
            // no scan of the whole name for each candidate.
            const char* name = h->hostName;
            for (const auto& e : few) {
                const size_t n = e.first.size();
                // In place of strncmp: most names differ in their first
                // bytes, and a call per candidate and name cost more.
                const char* key = e.first.data();
                size_t j = 0;
                while (j < n && lowerAscii(name[j]) == key[j])
                    j++;
                if (j == n && (n == 1025 || name[n] == '\0' || name[n] == '.' || name[n] == '@')) {
                    listed = e.second;
                    break;
                }
            }
        } else {
            const std::string key = shortName(h->hostName);
            if (auto it = byShort.find(key); it != byShort.end())
                listed = &it->second;
        }
        if (listed == nullptr)
            continue;
        for (const char* name : *listed)
            if (hostMatchesName(h, name)) {
                h->placementMark = 1;
                n++;
                break;
            }
    }
    return n;
}

int cmpHostStatus(const hostNode* a, const hostNode* b, int keepResdown) {
    int ra = statusRank(a, keepResdown), rb = statusRank(b, keepResdown);
    return ra > rb ? 1 : ra < rb ? -1 : 0;
}

namespace {

// Status rank first, then the value: a NaN sorts last, equal values are
// equal (the stable sort keeps their list order).
int cmpKeys(int ra, float va, int rb, float vb, bool ascending) {
    if (ra != rb)
        return ra > rb ? 1 : -1;
    const bool na = std::isnan(va), nb = std::isnan(vb);
    if (na || nb)
        return na == nb ? 0 : (na ? 1 : -1);
    if (va == vb)
        return 0;
    if (ascending)
        return va > vb ? 1 : -1;
    return vb > va ? 1 : -1;
}

// The order of cmpKeys as one number per host, so the sort compares
// integers: the status rank above the value, the value's bits turned so
// that they order as the value does (reversed for a descending key), equal
// values (both zeros included) equal, and a NaN after every other value.
// Made from the value's bits alone, without a branch: it is made for
// every host and key of a request.
uint64_t sortKey(int rank, float value, bool ascending) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    const uint32_t magnitude = bits << 1;  // the bits without the sign
    if (magnitude == 0)
        bits = 0;  // -0 as +0
    const uint32_t flip = static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) | 0x80000000u;
    uint32_t v = bits ^ flip ^ (ascending ? 0u : 0xFFFFFFFFu);
    if (magnitude > 0xFF000000u)
        v = 0xFFFFFFFFu;  // a NaN
    return (static_cast<uint64_t>(static_cast<uint32_t>(rank)) << 32) | v;
}

// A host's sort key and its place in the list the sorts of one request
// started from (see hostsAt).
struct Keyed {
    uint64_t key;
    size_t at;
};

// A stable sort by key: the same order as std::stable_sort, in a few
// linear passes.  Least significant byte first, each pass a stable
// counting sort; the counts of every byte are taken in one pass over the
// keys, and a byte every key shares needs no pass.  Only the low five
// bytes can differ: the value's four and the status rank's.  Short lists
// take the merge sort.
void stableSortByKey(std::vector<Keyed>& v) {
    const size_t n = v.size();
    if (n < 64) {
        std::stable_sort(v.begin(), v.end(),
                         [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        return;
    }
    // A list whose keys already come in order (every key equal, say, or a
    // key that follows the one sorted before) needs no pass at all; in a
    // list out of order the look stops at the first key out of place.
    size_t inOrder = 1;
    while (inOrder < n && v[inOrder - 1].key <= v[inOrder].key)
        inOrder++;
    if (inOrder == n)
        return;
    constexpr int kBytes = 5;
    uint64_t high = 0;
    thread_local std::vector<uint32_t> counts;
    counts.assign(256 * kBytes, 0);
    uint32_t* const count = counts.data();
    for (size_t i = 0; i < n; i++) {
        const uint64_t key = v[i].key;
        high |= key;
        count[key & 0xFFu]++;
        count[256 + ((key >> 8) & 0xFFu)]++;
        count[512 + ((key >> 16) & 0xFFu)]++;
        count[768 + ((key >> 24) & 0xFFu)]++;
        count[1024 + ((key >> 32) & 0xFFu)]++;
    }
    if (high >> (8 * kBytes) != 0) {  // a rank past a byte: not made by sortKey
        std::stable_sort(v.begin(), v.end(),
                         [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        return;
    }
    thread_local std::vector<Keyed> spare;
    spare.resize(n);
    Keyed* from = v.data();
    Keyed* to = spare.data();
    for (int b = 0; b < kBytes; b++) {
        uint32_t* const start = count + 256 * b;
        const int shift = 8 * b;
        if (start[(from[0].key >> shift) & 0xFFu] == n)
            continue;  // every key has this byte
        uint32_t at = 0;
        for (int d = 0; d < 256; d++) {
            const uint32_t here = start[d];
            start[d] = at;
            at += here;
        }
        for (size_t i = 0; i < n; i++)
            to[start[(from[i].key >> shift) & 0xFFu]++] = from[i];
        std::swap(from, to);
    }
    if (from != v.data())
        std::copy(from, from + n, v.data());
}

}  // namespace

int cmpCandidates(const hostNode* a, const hostNode* b) {
    const OrderKey& k = ok();
    const bool byStatus = !((k.options & PLACE_OPT_DESKTOP) && getDesktopWindow());
    return cmpKeys(byStatus ? statusRank(a, k.keepResdown) : 0,
                   getHostOrderValue(a, k.index, k.options) + tieBias(a, k.index),
                   byStatus ? statusRank(b, k.keepResdown) : 0,
                   getHostOrderValue(b, k.index, k.options) + tieBias(b, k.index), k.ascending);
}

namespace {

// What one order key needs to make each host's sort key, settled once for
// the key, not per host: where the value comes from, whether the named
// hosts' bias applies and its sign.
struct KeyPlan {
    enum class From : uint8_t { kLoad, kRaw, kOther };
    int index = 0;
    int options = 0;
    int keepResdown = 0;
    float tie = 0;
    bool byStatus = true;
    bool biased = false;
    bool biasDown = false;
    bool ascending = true;
    From from = From::kOther;
};

// The plan of a key; also makes it the comparator's key (cmpCandidates).
KeyPlan planKey(int key, int npref, int wanted, int sortFlags, int keepResdown, int options) {
    const int i = std::abs(key) - 1;
    OrderKey& k = ok();
    k.index = i;
    if (sortFlags & 0x4)
        k.ascending = !(sortFlags & 0x8);
    else {
        k.ascending = i < allInfo.nRes && allInfo.resTable[i].orderType == RES_INCR;
        if (key < 0)
            k.ascending = !k.ascending;
    }
    k.tie = wanted > 0 ? static_cast<float>(npref * 0.05 / wanted) : 0.0f;
    k.sortFlags = sortFlags;
    k.keepResdown = keepResdown;
    k.options = options;
    KeyPlan p;
    p.index = i;
    p.options = options;
    p.keepResdown = keepResdown;
    p.tie = k.tie;
    p.ascending = k.ascending;
    p.byStatus = !((options & PLACE_OPT_DESKTOP) && getDesktopWindow());
    p.biased = !(sortFlags & 0x4) && i < allInfo.numIndx;
    p.biasDown = p.biased && liTable != nullptr && !liTable[i].increasing;
    // getHostOrderValue's cases that read one array.
    if (i >= 0 && i <= 2 && !(options & (PLACE_OPT_EFFECTIVE | PLACE_OPT_NORMALIZE)))
        p.from = KeyPlan::From::kRaw;
    else if (i >= 0 && i < allInfo.numIndx && (i > 2 || (options & PLACE_OPT_EFFECTIVE)))
        p.from = KeyPlan::From::kLoad;
    return p;
}

// The host's sort key: cmpCandidates's order as one number.
// The host's status rank as the plan counts it (every key of a request
// counts it alike).
int rankOf(const KeyPlan& p, const hostNode* h) {
    return p.byStatus ? statusRank(h, p.keepResdown) : 0;
}

// The host's sort key for the plan's key, given its rank and whether the
// request named it.
uint64_t keyOf(const KeyPlan& p, const hostNode* h, int rank, bool named) {
    const int i = p.index;
    float v = p.from == KeyPlan::From::kRaw    ? h->rawLoadIndex[i]
              : p.from == KeyPlan::From::kLoad ? h->loadIndex[i]
                                               : getHostOrderValue(h, i, p.options);
    float b = 0;  // tieBias
    if (p.biased && !named) {
        b = p.tie * h->loadIndex[i];
        if (p.biasDown)
            b = -b;
    }
    return sortKey(rank, v + b, p.ascending);
}

uint64_t keyOf(const KeyPlan& p, const hostNode* h, int rank) {
    return keyOf(p, h, rank, h->placementMark != 0);
}

// Asks for what keyOf reads of a host a few places ahead, so that the
// walk over a thousand hosts' records does not wait on each in turn.
void prefetchAhead(hostNode* const* hosts, int c, int count) {
    if (c + 8 < count)
        __builtin_prefetch(hosts[c + 8]);
    if (c + 4 < count) {
        const hostNode* h = hosts[c + 4];
        __builtin_prefetch(h->status);
        __builtin_prefetch(h->loadIndex);
        __builtin_prefetch(h->rawLoadIndex);
    }
}

// The hosts the sorts of one request started from, in that order; the
// sorts move Keyed records and put the hosts back from here.
std::vector<hostNode*>& hostsAt() {
    thread_local std::vector<hostNode*> v;
    return v;
}

std::vector<Keyed>& keyedList() {
    thread_local std::vector<Keyed> v;
    return v;
}

// Sorts the first count candidates by the keys of keyedList and cuts the
// tail of hosts clearly worse than the best (see sortCandidates).
int sortAndCut(int i, int count, int wanted, float threshold, int sortFlags, int options) {
    int group = 0;
    if (sortFlags & 0x2)
        group = std::min(count, wanted);
    else if (count > wanted)
        group = (count - wanted - 1) / (keepsTogether(i) ? 5 : 8) + 1;
    if (!(sortFlags & 0x1))
        group = count;
    std::vector<Keyed>& keyed = keyedList();
    stableSortByKey(keyed);
    hostNode* const* const hosts = hostsAt().data();
    for (int c = 0; c < count; c++)
        candList[c] = hosts[keyed[static_cast<size_t>(c)].at];
    if (sortFlags & 0x2)
        return count;
    if (count == 0)
        return 0;
    const float best = getHostOrderValue(candList[0], i, options);
    for (int p = std::max(0, count - group); p < count; p++) {
        float v = getHostOrderValue(candList[p], i, options);
        if (!(std::fabs(v - best) < threshold))
            return p;
    }
    return count;
}

}  // namespace

int sortCandidates(int key, int count, int npref, int wanted, float threshold, int sortFlags,
                   int keepResdown, int options) {
    const KeyPlan plan = planKey(key, npref, wanted, sortFlags, keepResdown, options);
    // The keys are computed once per host, not twice per comparison: a
    // key can walk the host's resources or its processor counts.
    std::vector<hostNode*>& hosts = hostsAt();
    hosts.assign(candList, candList + count);
    std::vector<Keyed>& keyed = keyedList();
    keyed.resize(static_cast<size_t>(count));
    for (int c = 0; c < count; c++) {
        prefetchAhead(hosts.data(), c, count);
        const hostNode* h = hosts[static_cast<size_t>(c)];
        keyed[static_cast<size_t>(c)] = {keyOf(plan, h, rankOf(plan, h)), static_cast<size_t>(c)};
    }
    return sortAndCut(plan.index, count, wanted, threshold, sortFlags, options);
}

uint64_t candidateOrderKey(const hostNode* host, int key, bool named, int npref, int wanted,
                           int sortFlags, int keepResdown, int options) {
    const KeyPlan plan = planKey(key, npref, wanted, sortFlags, keepResdown, options);
    return keyOf(plan, host, rankOf(plan, host), named);
}

void clearRequesterIdleBusy() {
    hostNode* req = reqHostPtr;
    if (req == nullptr || req->status == nullptr)
        return;
    // The summary busy bit goes with the index bit when no other index
    // keeps the host busy: the status rank and the fitness tests read it.
    markIndexBusy(req, IT, false);
    settleHostBusy(req, allInfo.numIndx);
    hostRowChanged(req);
}

int orderCandidates(const resVal* rv, int wanted, int nNames, char** names, int count,
                    int capacityCheck, int keepResdown, int options) {
    const int npref = findNPref(count, nNames, names);
    clearRequesterIdleBusy();
    // A long list with several keys has every key of a host computed in
    // one visit to its record; each sort then reads them from a table as
    // the hosts' order stands after the sort before it.  Nothing a key
    // reads changes between the sorts.
    const int nKeys = rv->numOrder;
    const bool together = nKeys > 1 && count >= 64;
    auto flagsOf = [capacityCheck](int k) { return k > 0 ? 0x1 : (capacityCheck ? 0x2 : 0x3); };
    thread_local std::vector<uint64_t> keysAt;
    if (together) {
        thread_local std::vector<KeyPlan> plans;
        plans.clear();
        for (int k = 0; k < nKeys; k++)
            plans.push_back(planKey(rv->order[k], npref, wanted, flagsOf(k), keepResdown, options));
        std::vector<hostNode*>& hosts = hostsAt();
        hosts.assign(candList, candList + count);
        keysAt.resize(static_cast<size_t>(count) * static_cast<size_t>(nKeys));
        std::vector<Keyed>& keyed = keyedList();
        keyed.resize(static_cast<size_t>(count));
        for (int c = 0; c < count; c++) {
            prefetchAhead(hosts.data(), c, count);
            const hostNode* h = hosts[static_cast<size_t>(c)];
            uint64_t* const row = &keysAt[static_cast<size_t>(c) * static_cast<size_t>(nKeys)];
            const int rank = rankOf(plans[0], h);
            for (int k = 0; k < nKeys; k++)
                row[k] = keyOf(plans[static_cast<size_t>(k)], h, rank);
            keyed[static_cast<size_t>(c)].at = static_cast<size_t>(c);
        }
    }
    for (int k = nKeys - 1; k >= 0; k--) {
        const int key = rv->order[k];
        const int i = std::abs(key) - 1;
        const int flags = flagsOf(k);
        const float threshold =
            (i < allInfo.numIndx && liTable != nullptr) ? liTable[i].orderThreshold : 0.0f;
        const int before = count;
        if (together) {
            // The keys of the hosts left, in their order now.
            planKey(key, npref, wanted, flags, keepResdown, options);
            std::vector<Keyed>& keyed = keyedList();
            keyed.resize(static_cast<size_t>(count));
            for (Keyed& e : keyed)
                e.key = keysAt[e.at * static_cast<size_t>(nKeys) + static_cast<size_t>(k)];
            count = sortAndCut(i, count, wanted, threshold, flags, options);
        } else {
            count =
                sortCandidates(key, count, npref, wanted, threshold, flags, keepResdown, options);
        }
        bool jump = count == wanted && k > 1;
        if (capacityCheck && sumInstances(count) <= wanted) {
            count = before;
            jump = k > 0;
        }
        if (jump)
            k = 1;
    }
    hostNode* req = reqHostPtr;
    if (req == nullptr || count < 1)
        return count;
    for (int c = 0; c < count; c++)
        if (candList[c] == req)
            return count;
    hostNode* last = candList[count - 1];
    for (int k = rv->numOrder - 1; k >= 0; k--) {
        const int i = std::abs(rv->order[k]) - 1;
        const float u = getHostOrderValue(req, i, 0);
        const float v = getHostOrderValue(last, i, 0);
        const int orderType = i < allInfo.nRes ? allInfo.resTable[i].orderType : RES_INCR;
        float bias = 0;
        if (!last->placementMark) {
            bias = static_cast<float>(npref * v / (count * 25.0));
            if (orderType != RES_INCR)
                bias = -bias;
        }
        float margin = 0;
        if (i < allInfo.numIndx && liTable != nullptr) {
            const float m = last->placementMark ? liTable[i].scaleB : liTable[i].scaleA;
            if (i <= 2) {
                const float fl = cpuFactorOf(last);
                margin = (cpuFactorOf(req) / fl) * m / fl;
            } else {
                margin = m;
            }
        }
        const bool fails =
            orderType == RES_INCR ? u - (v + bias) > margin : (v + bias) - u > margin;
        if (fails)
            return count;
    }
    candList[count - 1] = req;
    return count;
}
