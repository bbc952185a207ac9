// Load requests and requirement checks: the load of the hosts that satisfy
// a requirement, best first, with the indices its filter names; and whether
// a requirement is well formed.
#include "base/roq/core/loadreq.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/officialnames.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/validhosts.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/addr.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"
#include "util/logger.h"

namespace {

struct ExclReset {
    ~ExclReset() { setExclResSwitch(1); }
};

// The load reply's body as the candidates give it: the record coder's
// bytes (loadReply) without the records.
struct loadReplyBody {
    int nHosts = 0;
    int nIndx = 0;
    const int* filter = nullptr;  // the reported indices
    int options = 0;
    bool oldClient = false;  // below version 16: no execution-manager-down bit
    int32_t flags = 0;
    int32_t changeCount = 0;
};

char* putWord(char* p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
    return p + 4;
}

char* putFloat(char* p, float f) {
    uint32_t v;
    memcpy(&v, &f, 4);
    return putWord(p, v);
}

// n values from in as putFloat writes them, from out on.  On a
// little-endian machine two go in one step: the byte order of both turned
// at once, then the two words put back in their places.
char* putFloats(char* out, const float* in, int n) {
    int q = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; q + 2 <= n; q += 2) {
        uint64_t v;
        memcpy(&v, in + q, 8);
        v = __builtin_bswap64(v);
        v = (v << 32) | (v >> 32);
        memcpy(out + 4 * q, &v, 8);
    }
#endif
    for (; q < n; q++)
        putFloat(out + 4 * q, in[q]);
    return out + 4 * n;
}

// A counted string as the record coders write it: the length, the bytes,
// zeros to a multiple of 4.  The zeros go in as one word before the bytes,
// not by a call per host.
char* putText(char* p, const char* text, size_t n) {
    p = putWord(p, static_cast<uint32_t>(n));
    const size_t padded = (n + 3) & ~size_t{3};
    if (padded > 0)
        memset(p + padded - 4, 0, 4);
    memcpy(p, text, n);
    return p + padded;
}

// A host's name as putText writes it, without a library call for the
// few bytes of a short name.
char* putName(char* p, const char* text, size_t n) {
    p = putWord(p, static_cast<uint32_t>(n));
    const size_t padded = (n + 3) & ~size_t{3};
    if (padded > 16)
        return putText(p - 4, text, n);
    if (padded > 0)
        memset(p + padded - 4, 0, 4);
    for (size_t j = 0; j < n; j++)
        p[j] = text[j];
    return p + padded;
}

// Zeros n words; most replies have one or two busy words, not worth a
// call.
void clearWords(char* p, size_t n) {
    if (n > 2) {
        memset(p, 0, 4 * n);
        return;
    }
    for (size_t w = 0; w < n; w++)
        putWord(p + 4 * w, 0);
}

// Where the value of a reported index comes from for an available host:
// the effective value, the received one, or the received one normalised by
// the host's processor factor (the load averages only; the other indices
// are always the effective value).
enum class ValueFrom : uint8_t { kEffective, kRaw, kNormalized };

ValueFrom valueFrom(int i, int options) {
    if (i > R15M || (options & PLACE_OPT_EFFECTIVE))
        return ValueFrom::kEffective;
    return (options & PLACE_OPT_NORMALIZE) ? ValueFrom::kNormalized : ValueFrom::kRaw;
}

// Writes the body's bytes from start; the end.
char* writeLoadReplyBody(char* start, const loadReplyBody* b);

// The body's size: 0 when an index name is too long for the reply.  With
// exact, each host's name is measured; else it is counted at the longest a
// name can be.
size_t loadReplyBodySize(const loadReplyBody* b, bool exact) {
    const int nIndx = b->nIndx;
    const size_t words = static_cast<size_t>(nIndx) / 32 + 2;
    size_t bytes = 8 + 8;  // the counts; flags and change count
    for (int q = 0; q < nIndx; q++) {
        const size_t n = strlen(allInfo.resTable[b->filter[q]].name);
        if (n > LOAD_INDEXNAME_LEN)
            return 0;
        bytes += 4 + ((n + 3) & ~size_t{3});
    }
    const size_t fixed = 4 + 4 + 4 * words + 4 * static_cast<size_t>(nIndx);
    if (!exact)
        return bytes +
               static_cast<size_t>(b->nHosts) * (fixed + ((PLACE_HOSTNAME_LEN - 1 + 3) & ~3));
    for (int k = 0; k < b->nHosts; k++) {
        const char* name = candList[k]->hostName != nullptr ? candList[k]->hostName : "";
        bytes += fixed + ((strnlen(name, PLACE_HOSTNAME_LEN - 1) + 3) & ~size_t{3});
    }
    return bytes;
}

// Encodes the first nHosts candidates of candList as a loadReply body.
int encodeLoadReplyBody(XDR* xdrs, void* record, ZEBHeader*, void*) {
    const auto* b = static_cast<const loadReplyBody*>(record);
    // The room of the longest names is taken from the stream and what the
    // names leave of it is given back: the hosts are walked once, to
    // write, not once more to measure their names first.
    const size_t most = loadReplyBodySize(b, false);
    if (most == 0)
        return 0;
    const u_int at = xdr_getpos(xdrs);
    char* const start = most <= UINT32_MAX
                            ? reinterpret_cast<char*>(xdr_inline(xdrs, static_cast<u_int>(most)))
                            : nullptr;
    if (start != nullptr) {
        const size_t bytes = static_cast<size_t>(writeLoadReplyBody(start, b) - start);
        return bytes <= most && xdr_setpos(xdrs, at + static_cast<u_int>(bytes)) ? 1 : 0;
    }
    // A stream that hands out no room of its own (a buffer off a word
    // boundary, or too little for the longest names) takes the same bytes
    // by copy.
    const size_t bytes = loadReplyBodySize(b, true);
    if (bytes == 0 || bytes > UINT32_MAX)
        return 0;
    std::vector<char> copy(bytes);
    return writeLoadReplyBody(copy.data(), b) == copy.data() + bytes &&
           xdr_opaque(xdrs, copy.data(), static_cast<u_int>(bytes));
}

// What the request settles once for the values of every host: for each
// reported index, where its value comes from, and which status word and
// bit hold its busy bit; per status word, the busy bits of all reported
// indices, so that a host none of them is busy on skips the bit-by-bit
// work.
struct ValuePlan {
    std::vector<ValueFrom> from;
    std::vector<uint16_t> word;     // 1 + index / 32
    std::vector<uint8_t> bit;       // index % 32
    std::vector<uint32_t> watched;  // per status word from 1
    bool anyNormalized = false;
    // The reported indices are all of them in their own order (a request
    // that names none): busy word w is status word 1 + w as it stands, and
    // the values are the received ones up to rawPrefix, then the effective
    // ones.
    bool identity = false;
    int rawPrefix = -1;  // -1: the sources do not split so
};

void planValues(ValuePlan& plan, const loadReplyBody* b) {
    const int nIndx = b->nIndx;
    plan.from.resize(static_cast<size_t>(nIndx));
    plan.word.resize(static_cast<size_t>(nIndx));
    plan.bit.resize(static_cast<size_t>(nIndx));
    plan.watched.clear();
    plan.anyNormalized = false;
    for (int q = 0; q < nIndx; q++) {
        const int i = b->filter[q];
        const size_t w = static_cast<size_t>(i / 32);
        plan.from[static_cast<size_t>(q)] = valueFrom(i, b->options);
        plan.anyNormalized |= plan.from[static_cast<size_t>(q)] == ValueFrom::kNormalized;
        plan.word[static_cast<size_t>(q)] = static_cast<uint16_t>(1 + w);
        plan.bit[static_cast<size_t>(q)] = static_cast<uint8_t>(i % 32);
        if (plan.watched.size() <= w)
            plan.watched.resize(w + 1, 0);
        plan.watched[w] |= 1u << (i % 32);
    }
    plan.identity = true;
    for (int q = 0; q < nIndx && plan.identity; q++)
        plan.identity = b->filter[q] == q;
    plan.rawPrefix = -1;
    if (plan.identity) {
        int q = 0;
        while (q < nIndx && plan.from[static_cast<size_t>(q)] == ValueFrom::kRaw)
            q++;
        plan.rawPrefix = q;
        for (int r = q; r < nIndx && plan.rawPrefix >= 0; r++)
            if (plan.from[static_cast<size_t>(r)] != ValueFrom::kEffective)
                plan.rawPrefix = -1;
    }
}

// Writes host h's row of the reply from p; the end.  keep masks status
// word 0 (an old client's view).
inline char* writeLoadRow(char* p, const hostNode* h, const ValuePlan& plan, const int* filter,
                          int nIndx, uint32_t keep) {
    const size_t busyWords = static_cast<size_t>(nIndx) / 32 + 1;
    const ValueFrom* const from = plan.from.data();
    const char* const name = h->hostName != nullptr ? h->hostName : "";
    char* const element = p;
    p = putName(p + 4, name, strnlen(name, PLACE_HOSTNAME_LEN - 1));
    const uint32_t* const st = h->status;
    const uint32_t s0 = (st != nullptr ? st[0] : 0) & keep;
    p = putWord(p, s0);
    char* const busy = p;  // the busy bits of the reported indices
    char* const values = p + 4 * busyWords;
    p = values + 4 * static_cast<size_t>(nIndx);
    putWord(element, static_cast<uint32_t>(p - element));
    if (s0 & HOST_STAT_UNAVAIL) {
        clearWords(busy, busyWords);
        const float v = (s0 & VM_READY_BIT) ? 0.0f : NQ_INFINIT_LOAD;
        for (int q = 0; q < nIndx; q++)
            putFloat(values + 4 * q, v);
        return p;
    }
    bool anyBusy = false;
    for (size_t w = 0; st != nullptr && w < plan.watched.size(); w++)
        anyBusy |= (st[1 + w] & plan.watched[w]) != 0;
    if (anyBusy && plan.identity) {
        for (size_t w = 0; w < busyWords; w++)
            putWord(busy + 4 * w, w < plan.watched.size() ? st[1 + w] & plan.watched[w] : 0);
    } else if (!anyBusy) {
        clearWords(busy, busyWords);
    } else {
        // Every word is written: a count of indices that fills its last
        // word leaves one more after it.
        memset(busy, 0, 4 * busyWords);
        uint32_t bits = 0;
        for (int q = 0; q < nIndx; q++) {
            bits |=
                ((st[plan.word[static_cast<size_t>(q)]] >> plan.bit[static_cast<size_t>(q)]) & 1u)
                << (q % 32);
            if (q % 32 == 31 || q == nIndx - 1) {
                putWord(busy + 4 * (q / 32), bits);
                bits = 0;
            }
        }
    }
    if (plan.rawPrefix >= 0) {
        const int raw = plan.rawPrefix;
        putFloats(values, h->rawLoadIndex, raw);
        putFloats(values + 4 * raw, h->loadIndex + raw, nIndx - raw);
        return p;
    }
    if (!plan.anyNormalized) {
        // Each value is the effective or the received one: a pick between
        // two arrays, no branch per index.
        const float* const source[2] = {h->loadIndex, h->rawLoadIndex};
        for (int q = 0; q < nIndx; q++)
            putFloat(values + 4 * q, source[from[q] == ValueFrom::kRaw ? 1 : 0][filter[q]]);
        return p;
    }
    const float factor = cpuFactorOf(h);
    for (int q = 0; q < nIndx; q++) {
        const int i = filter[q];
        float v;
        switch (from[q]) {
            case ValueFrom::kEffective:
                v = h->loadIndex[i];
                break;
            case ValueFrom::kRaw:
                v = h->rawLoadIndex[i];
                break;
            default:
                v = std::max(0.0f, factor * h->loadIndex[i] - 1.0f);
                break;
        }
        putFloat(values + 4 * q, v);
    }
    return p;
}

// The counts and the reported indices' names, from start; the end.
char* writeLoadReplyHead(char* start, int nHosts, int nIndx, const int* filter) {
    char* p = putWord(start, static_cast<uint32_t>(nHosts));
    p = putWord(p, static_cast<uint32_t>(nIndx));
    for (int q = 0; q < nIndx; q++) {
        const char* name = allInfo.resTable[filter[q]].name;
        p = putText(p, name, strlen(name));
    }
    return p;
}

char* writeLoadReplyBody(char* start, const loadReplyBody* b) {
    const int nIndx = b->nIndx;
    char* p = writeLoadReplyHead(start, b->nHosts, nIndx, b->filter);
    thread_local ValuePlan plan;
    planValues(plan, b);
    const uint32_t keep = b->oldClient ? ~static_cast<uint32_t>(HOST_STAT_DRUDOWN) : ~0u;
    int32_t flags = b->flags;  // with the shared-resource flag found below
    for (int k = 0; k < b->nHosts; k++) {
        // The hosts' records are read a few places ahead of their use: a
        // thousand of them are seldom all in the cache.
        if (k + 8 < b->nHosts)
            __builtin_prefetch(candList[k + 8]);
        if (k + 4 < b->nHosts) {
            const hostNode* ahead = candList[k + 4];
            __builtin_prefetch(ahead->hostName);
            __builtin_prefetch(ahead->status);
            __builtin_prefetch(ahead->loadIndex);
            __builtin_prefetch(ahead->rawLoadIndex);
        }
        const hostNode* h = candList[k];
        // One host with a shared resource sets the flag; a host with no
        // resource instances has none to look up.
        if (!(flags & 1) && h->nInstances > 0 && hostHasSharedResource(h, allInfo.resTable))
            flags |= 1;
        p = writeLoadRow(p, h, plan, b->filter, nIndx, keep);
    }
    p = putWord(p, static_cast<uint32_t>(flags));
    return putWord(p, static_cast<uint32_t>(b->changeCount));
}

// ---- The full load query ------------------------------------------------------
//
// A batch scheduler asks, again and again, for the load of every host of
// the cluster in the default order (no hosts named, no select, no order or
// filter of its own).  Each host's row of that reply is kept encoded, with
// a copy of what it was made from (the status words, the load values, the
// name); at each query the hosts that the writers named since the last one
// (hostchange.h), the local host and the requester are compared with their
// copies and only a changed row is encoded again: a query with nothing
// changed reads no host record of the thousands.  Without the writers'
// word (at start, after hosts came or went, or when too many changed) every
// host is compared, in one walk.
// The default order is kept too: a host whose row or preferred mark
// changed moves to its new place, and the reply, once built, is sent as it
// is until something in it changes.  The bytes are the general path's.

bool fullQueryOff = false;
int fullQueries = 0;  // answered from the kept rows (tests read it)
int unparsed = 0;     // of them, without their requirement parsed
// Each query that relies on the writers' word is checked against every
// host as well: a writer that said nothing is logged and its row mended.
#ifdef NDEBUG
bool checkRows = false;
#else
bool checkRows = true;
#endif
int rowMisses = 0;  // rows found changed that no writer named

struct FullQueryRows {
    int nIndx = -1;
    size_t statusWords = 0;  // per host: status words, nIndx load values, 3 raw values
    size_t srcWords = 0;
    size_t slot = 0;               // the room of one row
    std::vector<hostNode*> hosts;  // the candidates, in host-list order
    std::vector<const char*> names;
    // Where each host's status, values and name were (to ask for them
    // ahead of the walk).
    std::vector<std::array<const void*, 4>> arrays;
    std::vector<uint32_t> src;  // what each row was made from
    std::vector<char> rows;     // each row in its slot
    std::vector<uint32_t> rowLen;
    std::vector<uint8_t> shared;            // the host holds a shared-resource instance
    int sharedHosts = 0;                    // how many do
    std::vector<int> byAddr;                // the hosts' places, by their records' addresses
    std::vector<const hostNode*> removing;  // the list's hosts being removed, by address
    size_t meAt = 0;                        // the local host's place (hosts.size(): none)
    std::vector<uint8_t> named;             // the preferred mark the keys were made with
    std::vector<int> namedAt;               // the hosts so marked
    std::vector<uint64_t> keys;             // per host: the first key's, the second key's
    std::vector<int> order;                 // the hosts in the reply's order
    float tie = -1.0f;
    bool keyed = false;
    // The requesting host's name, the hosts it names (preferred marks) and
    // whether a candidate is the requester itself.
    std::string reqName;
    bool reqKnown = false;
    std::vector<int> reqNamed;
    bool reqFound = false;
    const hostNode* reqNode = nullptr;  // the record the requester's name finds
    size_t reqAt = 0;                   // its place among the hosts, when there
    // The reply as it went last: header room, body, rows in order.
    std::vector<char> image;
    std::vector<uint32_t> rowAt;  // per host, its row's place in image
    size_t rowsEnd = 0;
    bool imaged = false;
    std::vector<char> head;  // the counts and index names it was built with
    std::vector<ValuePlan> plan;
    std::vector<int> filter;
};

FullQueryRows& fullRows() {
    static FullQueryRows r;
    return r;
}

// The default order's keys: r15s, then pg.
constexpr int kDefaultOrder[2] = {R15S + 1, PG + 1};

// Only the local cluster's hosts, as validHosts left the clusters.
bool fullQueryScope() {
    if (myClusterPtr == nullptr || !(myClusterPtr->status & CLUST_STAT_ELIGIBLE))
        return false;
    for (const clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (c != myClusterPtr && (c->status & CLUST_STAT_ELIGIBLE))
            return false;
    return true;
}

// What of the full load query the request itself shows, before its
// requirement is read.
bool isFullQueryRequest(const decisionReq& req) {
    return !fullQueryOff && !newParser && req.selection == DECISION_ALL_ELIGIBLE &&
           req.numNames == 1 && req.options == 0 && exclResSwitch != 0 &&
           !(logClass & (LC_TRACE | LC_SCHED | LC_LOADINDX));
}

// The index names fit a reply row.
bool indexNamesFit() {
    for (int q = 0; q < allInfo.numIndx; q++)
        if (strlen(allInfo.resTable[q].name) > LOAD_INDEXNAME_LEN)
            return false;
    return true;
}

// The parsed requirement is the full query's: the default select and
// order, every index reported in its own order, no memory, swap or
// temporary space asked for.
bool fullQueryShape(const resVal& rv) {
    if (rv.selectStr == nullptr || strcmp(rv.selectStr, "expr [type \"eq\" \"any\"]") != 0 ||
        rv.numOrder != 2 || rv.order[0] != kDefaultOrder[0] || rv.order[1] != kDefaultOrder[1])
        return false;
    const int nIndx = allInfo.numIndx;
    if (nIndx <= R15M || nIndx <= PG || rv.numFilter != nIndx || rv.filter == nullptr)
        return false;
    for (int q = 0; q < nIndx; q++)
        if (rv.filter[q] != q)
            return false;
    for (int idx = 8; idx <= 10; idx++)
        if (idx < rv.numRes && (rv.usageBits[idx / 32] >> (idx % 32) & 1u) &&
            std::fabs(rv.usageValue[idx]) < NQ_INFINIT_LOAD)
            return false;
    return indexNamesFit();
}

// The request is the full load query this path answers the same as the
// general one would.
bool isFullQuery(const decisionReq& req, const resVal& rv) {
    return isFullQueryRequest(req) && fullQueryShape(rv) && fullQueryScope();
}

// Nearly every full load query carries no requirement of its own (an
// empty text, or a blank), whose parse gives the same record every time:
// the defaults, which are the full query's.  What the parse of such a text
// gave is kept, with the text and the settings the parse depends on, so
// that the next query with the same text is answered without parsing it
// again.
struct EmptyParse {
    bool full = false;
    std::string text;
    int flags = 0;
    int numIndx = -1;
    int nRes = -1;
    const void* resTable = nullptr;
};
EmptyParse emptyParse;

// A requirement of a few blanks or none.
bool blankRequirement(const char* text) {
    const char* t = text != nullptr ? text : "";
    const size_t n = strlen(t);
    return n <= 8 && strspn(t, " \t") == n;
}

void noteEmptyParse(const char* text, int flags, const resVal& rv) {
    if (!blankRequirement(text))
        return;
    emptyParse.full = fullQueryShape(rv);
    emptyParse.text = text != nullptr ? text : "";
    emptyParse.flags = flags;
    emptyParse.numIndx = allInfo.numIndx;
    emptyParse.nRes = allInfo.nRes;
    emptyParse.resTable = allInfo.resTable;
}

// The request is a full load query by a requirement of its own that the
// last parse of the same text showed to be the full query's.
bool emptyFullQuery(const decisionReq& req, int flags) {
    const EmptyParse& e = emptyParse;
    if (!e.full || e.flags != flags || e.numIndx != allInfo.numIndx || e.nRes != allInfo.nRes ||
        e.resTable != allInfo.resTable ||
        strcmp(req.resReq != nullptr ? req.resReq : "", e.text.c_str()) != 0)
        return false;
    return isFullQueryRequest(req) && indexNamesFit() && fullQueryScope();
}

// The words differ anywhere: their bits compared (a NaN equals itself),
// without a library call for a dozen words.
inline uint32_t wordsDiffer(const uint32_t* kept, const void* now, size_t n) {
    uint32_t diff = 0;
    const char* p = static_cast<const char*>(now);
    for (size_t w = 0; w < n; w++) {
        uint32_t v;
        memcpy(&v, p + 4 * w, 4);
        diff |= kept[w] ^ v;
    }
    return diff;
}

bool sameSource(const FullQueryRows& r, size_t k, const hostNode* h) {
    const uint32_t* s = &r.src[k * r.srcWords];
    const size_t n = static_cast<size_t>(r.nIndx);
    return (wordsDiffer(s, h->status, r.statusWords) |
            wordsDiffer(s + r.statusWords, h->loadIndex, n) |
            wordsDiffer(s + r.statusWords + n, h->rawLoadIndex, R15M + 1)) == 0;
}

// The name the row carries is still the host's: compared with the row's
// bytes, as a name can be written over in place.
bool sameName(const FullQueryRows& r, size_t k, const hostNode* h) {
    const char* row = &r.rows[k * r.slot];
    uint32_t n;
    memcpy(&n, row + 4, 4);
    n = ntohl(n);
    return memcmp(h->hostName, row + 8, n) == 0 &&
           (n == PLACE_HOSTNAME_LEN - 1 || h->hostName[n] == '\0');
}

// Encodes host k's row and keeps what it was made from.
void encodeRow(FullQueryRows& r, size_t k) {
    const hostNode* h = r.hosts[k];
    uint32_t* s = &r.src[k * r.srcWords];
    const size_t n = static_cast<size_t>(r.nIndx);
    memcpy(s, h->status, 4 * r.statusWords);
    memcpy(s + r.statusWords, h->loadIndex, 4 * n);
    memcpy(s + r.statusWords + n, h->rawLoadIndex, 4 * (R15M + 1));
    r.names[k] = h->hostName;
    r.arrays[k] = {h->status, h->loadIndex, h->rawLoadIndex, h->hostName};
    char* row = &r.rows[k * r.slot];
    r.rowLen[k] =
        static_cast<uint32_t>(writeLoadRow(row, h, r.plan[0], r.filter.data(), r.nIndx, ~0u) - row);
}

void makeKeys(FullQueryRows& r, size_t k, int npref, int wanted) {
    // Flags as the ordering gives them: the last key cuts (0x1), the
    // first does not (0x3).
    const bool named = r.named[k] != 0;
    r.keys[2 * k] =
        candidateOrderKey(r.hosts[k], kDefaultOrder[0], named, npref, wanted, 0x3, 0, 0);
    r.keys[2 * k + 1] =
        candidateOrderKey(r.hosts[k], kDefaultOrder[1], named, npref, wanted, 0x1, 0, 0);
}

// The reply's order: by the first key, then the second, then the list's
// order, as the two stable sorts of the ordering leave them.
struct ByKeys {
    const uint64_t* keys;
    bool operator()(int a, int b) const {
        const uint64_t* ka = keys + 2 * static_cast<size_t>(a);
        const uint64_t* kb = keys + 2 * static_cast<size_t>(b);
        if (ka[0] != kb[0])
            return ka[0] < kb[0];
        if (ka[1] != kb[1])
            return ka[1] < kb[1];
        return a < b;
    }
};

// The candidates as grabHosts takes them for this query: the local
// cluster's hosts but those being removed.  False when one lacks what a
// row is made from.
bool takeHosts(std::vector<hostNode*>& out, std::vector<const hostNode*>& removing) {
    out.clear();
    removing.clear();
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        if (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING)) {
            removing.push_back(h);
            continue;
        }
        if (h->status == nullptr || h->loadIndex == nullptr || h->rawLoadIndex == nullptr ||
            h->hostName == nullptr)
            return false;
        out.push_back(h);
    }
    return true;
}

// Starts the rows afresh for the hosts of out.
void rebuildRows(FullQueryRows& r, std::vector<hostNode*>& hosts,
                 std::vector<const hostNode*>& removing) {
    const int nIndx = allInfo.numIndx;
    if (r.nIndx != nIndx) {
        r.nIndx = nIndx;
        r.statusWords = static_cast<size_t>(nIndx / 32 + 2);
        r.srcWords = r.statusWords + static_cast<size_t>(nIndx) + R15M + 1;
        r.filter.resize(static_cast<size_t>(nIndx));
        for (int q = 0; q < nIndx; q++)
            r.filter[static_cast<size_t>(q)] = q;
        loadReplyBody b;
        b.nIndx = nIndx;
        b.filter = r.filter.data();
        r.plan.resize(1);
        planValues(r.plan[0], &b);
    }
    r.hosts.swap(hosts);
    r.removing.swap(removing);
    const size_t n = r.hosts.size();
    // Room for the longest name there is: a slot for the longest a name
    // may be took twice the memory of a cluster of short names.
    size_t longest = 0;
    for (const hostNode* h : r.hosts)
        longest = std::max(longest, strnlen(h->hostName, PLACE_HOSTNAME_LEN - 1));
    r.slot =
        4 + 4 + ((longest + 3) & ~size_t{3}) + 4 * r.statusWords + 4 * static_cast<size_t>(nIndx);
    r.names.assign(n, nullptr);
    r.arrays.assign(n, {});
    r.src.assign(n * r.srcWords, 0);
    r.rows.assign(n * r.slot, 0);
    r.rowLen.assign(n, 0);
    r.shared.assign(n, 0);
    r.named.assign(n, 0);
    r.keys.assign(2 * n, 0);
    r.order.clear();
    r.keyed = false;
    r.reqKnown = false;
    r.imaged = false;
    for (size_t k = 0; k < n; k++)
        encodeRow(r, k);
    r.byAddr.resize(n);
    for (size_t k = 0; k < n; k++)
        r.byAddr[k] = static_cast<int>(k);
    std::sort(r.byAddr.begin(), r.byAddr.end(), [&r](int a, int b) {
        return std::less<const hostNode*>()(r.hosts[static_cast<size_t>(a)],
                                            r.hosts[static_cast<size_t>(b)]);
    });
    std::sort(r.removing.begin(), r.removing.end(), std::less<const hostNode*>());
    r.meAt =
        static_cast<size_t>(std::find(r.hosts.begin(), r.hosts.end(), myHostPtr) - r.hosts.begin());
    r.sharedHosts = 0;
    for (size_t k = 0; k < n; k++) {
        const hostNode* h = r.hosts[k];
        r.shared[k] = h->nInstances > 0 && hostHasSharedResource(h, allInfo.resTable);
        r.sharedHosts += r.shared[k];
    }
}

// Host h's place among the kept hosts; hosts.size() when it is not one.
size_t placeOf(const FullQueryRows& r, const hostNode* h) {
    const auto at =
        std::lower_bound(r.byAddr.begin(), r.byAddr.end(), h, [&r](int k, const hostNode* x) {
            return std::less<const hostNode*>()(r.hosts[static_cast<size_t>(k)], x);
        });
    if (at == r.byAddr.end() || r.hosts[static_cast<size_t>(*at)] != h)
        return r.hosts.size();
    return static_cast<size_t>(*at);
}

// Host k as the writers named it: false when it left the candidates or
// changed what its place rests on (the rows then start afresh); else its
// shared-resource mark is brought up to date and a changed row listed.
bool takeNamedHost(FullQueryRows& r, size_t k, std::vector<int>& changed) {
    const hostNode* h = r.hosts[k];
    if (h->status == nullptr || (h->status[0] & HOST_STAT_REMOVING) || h->loadIndex == nullptr ||
        h->rawLoadIndex == nullptr || h->hostName == nullptr || r.names[k] != h->hostName ||
        !sameName(r, k, h))
        return false;
    const uint8_t shared = h->nInstances > 0 && hostHasSharedResource(h, allInfo.resTable);
    r.sharedHosts += shared - r.shared[k];
    r.shared[k] = shared;
    if (!sameSource(r, k, h))
        changed.push_back(static_cast<int>(k));
    return true;
}

// The changes since the last query as the writers named them, in changed;
// false when every host must be compared.  The local host, whose status
// many of the daemon's own steps write, is always compared.
bool namedChanges(FullQueryRows& r, std::vector<int>& changed) {
    thread_local std::vector<const hostNode*> told;
    told.clear();
    const bool listed = takeHostRowChanges(told);
    if (!listed || r.nIndx != allInfo.numIndx || r.hosts.empty() ||
        r.byAddr.size() != r.hosts.size())
        return false;
    for (const hostNode* h : told) {
        const size_t k = placeOf(r, h);
        if (k == r.hosts.size()) {
            // A host being removed that is back counts again.
            if (std::binary_search(r.removing.begin(), r.removing.end(), h,
                                   std::less<const hostNode*>()))
                return false;
            continue;  // not one of the local cluster's hosts
        }
        if (!takeNamedHost(r, k, changed))
            return false;
    }
    if (r.meAt < r.hosts.size() && !takeNamedHost(r, r.meAt, changed))
        return false;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return true;
}

// The check of the writers' word: every host compared with its row's
// copy.  False, after logging each, when a row changed that no writer
// named, or the list of hosts did.
bool rowsAsNamed(const char* fname, const FullQueryRows& r, const std::vector<int>& changed) {
    size_t k = 0;
    bool ok = true;
    for (const hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        if (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING))
            continue;
        if (k >= r.hosts.size() || r.hosts[k] != h) {
            nq_logmsg(LOG_ERR, "%s: the hosts changed unannounced at <%s>", fname,
                      h->hostName != nullptr ? h->hostName : "");
            rowMisses++;
            return false;
        }
        if (!sameSource(r, k, h) &&
            !std::binary_search(changed.begin(), changed.end(), static_cast<int>(k))) {
            nq_logmsg(LOG_ERR, "%s: the load row of host <%s> changed unannounced", fname,
                      h->hostName);
            rowMisses++;
            ok = false;
        }
        k++;
    }
    if (k != r.hosts.size()) {
        nq_logmsg(LOG_ERR, "%s: the hosts changed unannounced at their end", fname);
        rowMisses++;
        return false;
    }
    return ok;
}

// Which hosts the requester's name names (findNPref's preferred marks),
// and whether one of them is the requester (grabHosts's test).
void nameRequester(FullQueryRows& r, const char* name) {
    if (r.reqKnown && r.reqName == name)
        return;
    r.reqName = name;
    r.reqKnown = true;
    r.reqNamed.clear();
    r.reqFound = false;
    const size_t shortLen = std::min<size_t>(strcspn(name, ".@"), 1025);
    for (size_t k = 0; k < r.hosts.size(); k++) {
        const hostNode* h = r.hosts[k];
        if (!r.reqFound && hostNameMatch_(h->hostName, name))
            r.reqFound = true;
        const size_t n = std::min<size_t>(strcspn(h->hostName, ".@"), 1025);
        if (n == shortLen && memcmp(h->hostName, name, n) == 0 && hostMatchesName(h, name))
            r.reqNamed.push_back(static_cast<int>(k));
    }
}

// The body's image: header room, counts, index names, rows in order,
// flags and change count.
void buildImage(FullQueryRows& r) {
    const size_t hs = static_cast<size_t>(getHdrSize_());
    size_t bytes = hs + r.head.size() + 8;
    for (uint32_t len : r.rowLen)
        bytes += len;
    r.image.resize(bytes);
    r.rowAt.resize(r.hosts.size());
    char* p = r.image.data() + hs;
    memcpy(p, r.head.data(), r.head.size());
    p += r.head.size();
    for (int k : r.order) {
        const size_t at = static_cast<size_t>(k);
        r.rowAt[at] = static_cast<uint32_t>(p - r.image.data());
        memcpy(p, &r.rows[at * r.slot], r.rowLen[at]);
        p += r.rowLen[at];
    }
    r.rowsEnd = static_cast<size_t>(p - r.image.data());
    r.imaged = true;
}

// Every host compared with its row's copy, in one walk; the changed
// ones in changed.  False when the list of hosts is not the rows' (a host
// added, removed, moved or renamed).
bool walkRows(FullQueryRows& r, std::vector<int>& changed) {
    if (r.nIndx != allInfo.numIndx)
        return false;
    size_t k = 0;
    const size_t known = r.hosts.size();
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        // The records of the hosts a few places ahead, as the list stood
        // last time, are asked for before they are read: thousands of them
        // are seldom all in the cache.  Only their addresses as kept are
        // used: a host may have gone since.
        if (k + 16 < known) {
            // The fields read below lie on lines of their own.
            const char* ahead = reinterpret_cast<const char*>(r.hosts[k + 16]);
            __builtin_prefetch(ahead + offsetof(hostNode, nextPtr));
            __builtin_prefetch(ahead + offsetof(hostNode, status));
            __builtin_prefetch(ahead + offsetof(hostNode, hostName));
            __builtin_prefetch(ahead + offsetof(hostNode, nInstances));
        }
        if (k + 8 < known) {
            for (const void* a : r.arrays[k + 8])
                __builtin_prefetch(a);
            __builtin_prefetch(&r.rows[(k + 8) * r.slot]);
            __builtin_prefetch(&r.src[(k + 8) * r.srcWords]);
        }
        if (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING))
            continue;
        if (k >= known || r.hosts[k] != h)
            return false;
        // A host that changed its name is another host to the requester's
        // marks: the rows start afresh.
        if (!takeNamedHost(r, k, changed))
            return false;
        k++;
    }
    return k == known;
}

// Answers the full load query from the kept rows.  False, with nothing
// sent, when the general path must answer (which then also repeats
// whatever was done here: nothing that matters twice).
bool answerFullQuery(const char* fname, const struct sockaddr* from, ZEBHeader* reqHdr, int chan,
                     decisionReq& req, unsigned updateCount) {
    FullQueryRows& r = fullRows();
    hostNode* requester = findHostNodeByName(req.names[0]);
    if (requester == nullptr)
        return false;
    updateTluIndex();
    thread_local std::vector<hostNode*> hosts;
    thread_local std::vector<const hostNode*> removing;
    thread_local std::vector<int> changed;
    changed.clear();
    // The writers' word, once taken, is kept in the rows: a query that
    // leaves the rest to the general path has every host compared next
    // time.
    auto leave = [] {
        hostRowsChangedAll();
        return false;
    };
    // The hosts the writers named are compared with their rows' copies;
    // without their word every host is, in one walk.  A host added,
    // removed or moved starts the rows afresh.
    bool same = namedChanges(r, changed);
    if (same && checkRows && !rowsAsNamed(fname, r, changed))
        same = false;
    if (!same) {
        changed.clear();
        same = walkRows(r, changed);
    }
    if (!same) {
        if (!takeHosts(hosts, removing))
            return leave();
        rebuildRows(r, hosts, removing);
        changed.clear();
    }
    int32_t flags = (zumod_is_enabled() && !zumod_is_inventory_ready()) ? 2 : 0;
    if (r.sharedHosts > 0)
        flags |= 1;
    const int count = static_cast<int>(r.hosts.size());
    if (count == 0 || req.numHosts < count)
        return leave();
    nameRequester(r, req.names[0]);
    // The ordering clears the requester's idle-time busy bit (its own idle
    // time never counts against it), which its row then shows.
    // A requester that is not itself among the hosts (another record of
    // its name) may take the last place: the general path decides.
    size_t reqAt = r.hosts.size();
    if (r.reqFound) {
        if (r.reqNode != requester || r.reqAt >= r.hosts.size() || r.hosts[r.reqAt] != requester) {
            r.reqNode = requester;
            r.reqAt = static_cast<size_t>(std::find(r.hosts.begin(), r.hosts.end(), requester) -
                                          r.hosts.begin());
        }
        reqAt = r.reqAt;
        if (reqAt == r.hosts.size())
            return leave();
    }
    setRequestingHost(r.reqFound ? requester : nullptr);
    if (reqHostPtr != nullptr) {
        markIndexBusy(reqHostPtr, IT, false);
        settleHostBusy(reqHostPtr, allInfo.numIndx);
        if (!sameSource(r, reqAt, reqHostPtr))
            changed.push_back(static_cast<int>(reqAt));
    }
    for (int c : changed)
        encodeRow(r, static_cast<size_t>(c));
    // The preferred marks; a host whose mark changed is ordered again.
    const int npref = static_cast<int>(r.reqNamed.size());
    const float tie = static_cast<float>(npref * 0.05 / count);
    bool moved = false;
    // The settings the keys may count processors by, read once for all
    // the hosts keyed; a query that keys none reads no setting.
    std::optional<NcpusSettingsScope> ncpusSettings;
    if (!r.keyed || tie != r.tie || !changed.empty() || r.namedAt != r.reqNamed)
        ncpusSettings.emplace();
    if (!r.keyed || tie != r.tie) {
        std::fill(r.named.begin(), r.named.end(), 0);
        for (int c : r.reqNamed)
            r.named[static_cast<size_t>(c)] = 1;
        r.namedAt = r.reqNamed;
        for (size_t j = 0; j < r.hosts.size(); j++)
            makeKeys(r, j, npref, count);
        r.order.resize(r.hosts.size());
        for (size_t j = 0; j < r.order.size(); j++)
            r.order[j] = static_cast<int>(j);
        std::sort(r.order.begin(), r.order.end(), ByKeys{r.keys.data()});
        r.tie = tie;
        r.keyed = true;
        moved = true;
    } else {
        if (r.namedAt != r.reqNamed) {
            for (int c : r.namedAt) {
                r.named[static_cast<size_t>(c)] = 0;
                changed.push_back(c);
            }
            for (int c : r.reqNamed) {
                r.named[static_cast<size_t>(c)] = 1;
                changed.push_back(c);
            }
            r.namedAt = r.reqNamed;
        }
        thread_local std::vector<int> rekeyed;
        rekeyed.clear();
        for (int c : changed) {
            const size_t j = static_cast<size_t>(c);
            const uint64_t k0 = r.keys[2 * j], k1 = r.keys[2 * j + 1];
            makeKeys(r, j, npref, count);
            if (r.keys[2 * j] != k0 || r.keys[2 * j + 1] != k1)
                rekeyed.push_back(c);
        }
        std::sort(rekeyed.begin(), rekeyed.end());
        rekeyed.erase(std::unique(rekeyed.begin(), rekeyed.end()), rekeyed.end());
        if (rekeyed.size() > 64) {
            std::sort(r.order.begin(), r.order.end(), ByKeys{r.keys.data()});
            moved = true;
        } else if (!rekeyed.empty()) {
            // Out of the order, then each in at its new place.
            thread_local std::vector<uint8_t> out;
            out.assign(r.hosts.size(), 0);
            for (int c : rekeyed)
                out[static_cast<size_t>(c)] = 1;
            r.order.erase(std::remove_if(r.order.begin(), r.order.end(),
                                         [](int c) { return out[static_cast<size_t>(c)] != 0; }),
                          r.order.end());
            const ByKeys less{r.keys.data()};
            for (int c : rekeyed)
                r.order.insert(std::lower_bound(r.order.begin(), r.order.end(), c, less), c);
            moved = true;
        }
    }
    // The counts and names of the reported indices; a change of them
    // builds the image again.
    thread_local std::vector<char> head;
    size_t headBytes = 8;
    for (int q = 0; q < r.nIndx; q++)
        headBytes += 4 + ((strlen(allInfo.resTable[q].name) + 3) & ~size_t{3});
    head.resize(headBytes);
    writeLoadReplyHead(head.data(), count, r.nIndx, r.filter.data());
    if (!r.imaged || moved || head != r.head) {
        r.head = head;
        buildImage(r);
    } else {
        for (int c : changed) {
            const size_t j = static_cast<size_t>(c);
            memcpy(&r.image[r.rowAt[j]], &r.rows[j * r.slot], r.rowLen[j]);
        }
    }
    char* tail = r.image.data() + r.rowsEnd;
    tail = putWord(tail, static_cast<uint32_t>(flags));
    putWord(tail, updateCount);
    const int hs = getHdrSize_();
    const int bodyLen = static_cast<int>(r.image.size()) - hs;
    fullQueries++;
    if (reqHdr->version >= 16) {
        replyEncodedBody(fname, from, reqHdr, chan, r.image.data(), bodyLen);
        return true;
    }
    // An old client's copy has no execution-manager-down bit.
    thread_local std::vector<char> copy;
    copy = r.image;
    for (size_t j = 0; j < r.hosts.size(); j++) {
        char* row = &copy[r.rowAt[j]];
        uint32_t nameLen;
        memcpy(&nameLen, row + 4, 4);
        char* word0 = row + 8 + ((ntohl(nameLen) + 3) & ~3u);
        uint32_t s0;
        memcpy(&s0, word0, 4);
        s0 = htonl(ntohl(s0) & ~static_cast<uint32_t>(HOST_STAT_DRUDOWN));
        memcpy(word0, &s0, 4);
    }
    replyEncodedBody(fname, from, reqHdr, chan, copy.data(), bodyLen);
    return true;
}

}  // namespace

namespace {

// A load request from its parse on: judged in slices when it may be
// parked, else whole.
class loadJob final : public selectJob {
  public:
    loadJob(const struct sockaddr* from, const ZEBHeader* hdr, int chan, unsigned updateCount)
        : selectJob(from, hdr, chan), updateCount_(updateCount) {
        initResVal(&rv_);
    }
    ~loadJob() override { freeResVal(&rv_); }
    bool resume(const selectSlice& slice) override;

    decisionReq req = {};
    decisionReqRelease release{&req, ZEBHeader{}};
    int flags = 0;
    int exclOff = 1;
    bool triedRows = false;
    char whole = 0;

  private:
    unsigned updateCount_;
    resVal rv_;
};

bool loadJob::resume(const selectSlice& slice) {
    static const char fname[] = "loadReq";
    const struct sockaddr* from = sender();
    ZEBHeader* reqHdr = &hdr_;
    const int chan = chan_;
    ExclReset guard;
    setExclResSwitch(exclOff);
    NcpusSettingsScope ncpusSettings;
    resVal& rv = rv_;
    const bool again = beginAgain();
    int reply = ROQE_NO_ERR;
    int e = 0;
    const int keepResdown = req.options & PLACE_OPT_KEEP_RESDOWN;
    // Host names the select names that only the name service can answer
    // are asked off the loop for the sender, as a placement's are.
    names_.sender = from;
    do {
        if (!walking_) {
            if (again) {
                if (!validHosts(req.names, req.numNames, &whole, req.options)) {
                    char addr[80];
                    nq_logmsg(LOG_INFO,
                              "%s: validHosts() failed for bad cluster/host name requested from "
                              "<%s>",
                              fname, addrText(from, addr, sizeof addr));
                    reply = ROQE_BAD_HOST;
                    break;
                }
            }
            freeResVal(&rv);
            initResVal(&rv);
            int rc = parseResReq(req.resReq != nullptr ? req.resReq : "", &rv, &allInfo, flags);
            if (rc != 0) {
                reply = rc == RR_BAD_VALUE    ? ROQE_UNKNOWN_RES_VALUE
                        : rc == RR_BAD_NAME   ? ROQE_UNKNOWN_RES
                        : rc == RR_BAD_FILTER ? ROQE_BAD_INDEX_LIST
                                              : ROQE_BAD_RESREQ;
                break;
            }
            noteEmptyParse(req.resReq, flags, rv);
            if (!triedRows && isFullQuery(req, rv) &&
                answerFullQuery(fname, from, reqHdr, chan, req, updateCount_))
                return true;
            hostEvalInfo local;
            if (myHostPtr != nullptr)
                fillHostEvalInfo(&local, myHostPtr, myHostPtr, 1);
            if ((reply = eligibleBegin(fname, &rv, &req, &local, true, &names_, &walk_)) !=
                ROQE_NO_ERR)
                break;
            walking_ = true;
        }
        if (!walk_.step(slice))
            return false;
        walking_ = false;
        int count = 0;
        if ((reply = eligibleEnd(&walk_, &count)) != ROQE_NO_ERR)
            break;
        if (count < req.numHosts && (req.options & PLACE_OPT_EXACT)) {
            reply = ROQE_NOT_ENOUGH_HOSTS;
            break;
        }
        if (req.options & PLACE_OPT_OK_ONLY) {
            count = filterCandidates(count, 0, keepResdown);
            if (count == 0 || (count < req.numHosts && (req.options & PLACE_OPT_EXACT))) {
                reply = ROQE_NOT_ENOUGH_HOSTS;
                break;
            }
        } else {
            count = filterCandidates(count, req.numHosts, keepResdown);
        }
        if (logClass & LC_SCHED)
            nq_logmsg(LOG_DEBUG2, "ldReq: ncandidates=%d ldReq.numHosts=%d clName=%d", count,
                      req.numHosts, whole);
        e = std::min(req.numHosts, count);
        if (!(req.options & PLACE_OPT_NO_ORDER))
            orderCandidates(&rv, e, req.numNames, req.names, count, 0, keepResdown, req.options);
    } while (false);

    if (reply != ROQE_NO_ERR) {
        replyMsg(fname, from, reqHdr, chan, reply, nullptr, nullptr, 512);
        return true;
    }
    // The reply is encoded from the candidates themselves, straight into the
    // reply buffer: building entry records first, each name printed into
    // one, cost as much as the rest of the request for a thousand hosts.
    loadReplyBody body;
    body.nHosts = e;
    body.nIndx = rv.numFilter;
    body.filter = rv.filter;
    body.options = req.options;
    body.oldClient = reqHdr->version < 16;
    // The batch master holds back while the provisioned hosts are not yet
    // known.
    if (zumod_is_enabled() && !zumod_is_inventory_ready())
        body.flags |= 2;
    body.changeCount = static_cast<int32_t>(updateCount_);
    const int words = body.nIndx / 32 + 2;
    const long size =
        static_cast<long>(e) * (PLACE_HOSTNAME_LEN + 8 + 4L * words + 4L * body.nIndx) +
        40L * body.nIndx + 1024;
    setExclResSwitch(1);
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &body, encodeLoadReplyBody,
             static_cast<int>(std::min<long>(size, 64L << 20)));
    return true;
}

}  // namespace

void loadReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "loadReq";
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...", fname);
    const unsigned updateCount = static_cast<unsigned>(hostUpdateCounter);
    char text[80];
    auto job = std::make_unique<loadJob>(from, reqHdr, chan, updateCount);
    decisionReq& req = job->req;
    if (!xdr_decisionReq(xdrs, &req, reqHdr)) {
        // Nothing of it is freed here, as before there were jobs.
        req = decisionReq{};
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, 512);
        return;
    }
    job->release.hdr = *reqHdr;
    if (req.numHosts < 0)
        req.numHosts = 0;
    if (!masterMe && !askedOfThisHostAlone(req)) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    if (!validHosts(req.names, req.numNames, &job->whole, req.options)) {
        nq_logmsg(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested from <%s>",
                  fname, addrText(from, text, sizeof text));
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_HOST, nullptr, nullptr, 512);
        return;
    }
    ExclReset guard;
    job->exclOff = (req.options & PLACE_OPT_EXCL) ? 0 : 1;
    setExclResSwitch(job->exclOff);
    job->flags = PR_SELECT | PR_ORDER | PR_FILTER |
                 ((req.options & PLACE_OPT_TYPE_CHECK) ? PR_DEFLT_TYPE : 0) |
                 (newParser ? PR_STRICT : 0);
    // A full query without a requirement of its own is answered from the
    // kept rows before anything is parsed or looked up for the general
    // path.
    job->triedRows = emptyFullQuery(req, job->flags);
    if (job->triedRows && answerFullQuery(fname, from, reqHdr, chan, req, updateCount)) {
        unparsed++;
        setExclResSwitch(1);
        return;
    }
    runOrParkSelectJob(std::move(job), chan);
}

void loadReqFullQueryOff_(bool off) {
    fullQueryOff = off;
}

void resetLoadReqRows_() {
    fullRows() = FullQueryRows();
    emptyParse = EmptyParse();
    fullQueryOff = false;
    fullQueries = 0;
    unparsed = 0;
    rowMisses = 0;
#ifdef NDEBUG
    checkRows = false;
#else
    checkRows = true;
#endif
}

void loadReqCheckRows_(bool on) {
    checkRows = on;
}

int loadReqUnparsedCount_() {
    return unparsed;
}

int loadReqRowMisses_() {
    return rowMisses;
}

int loadReqFullQueryCount_() {
    return fullQueries;
}

void chkResReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "chkResReq";
    // Over TCP the answer goes back on the connection: a datagram to the
    // address of a stream client reaches nobody, and the client would wait
    // out its time-out for an answer that was sent.
    setExclResSwitch(1);
    char* text = nullptr;
    if (!xdr_resreqExt(xdrs, &text, reqHdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_string");
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, 24);
        return;
    }
    struct TextFree {
        char* t;
        ~TextFree() { free(t); }
    } release{text};
    if (!masterCandidate) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    resVal rv = {};
    initResVal(&rv);
    int reply = ROQE_NO_ERR;
    hostEvalInfo local;
    if (myHostPtr != nullptr)
        fillHostEvalInfo(&local, myHostPtr, myHostPtr, 1);
    int rc = parseResReq(text != nullptr ? text : "", &rv, &allInfo,
                         0x8047 | (newParser ? PR_STRICT : 0));
    if (rc != 0) {
        reply = rc == RR_BAD_VALUE        ? ROQE_UNKNOWN_RES_VALUE
                : rc == RR_BAD_NAME       ? ROQE_UNKNOWN_RES
                : rc == RR_NON_CONSUMABLE ? ROQE_NOT_CONSUMABLE
                                          : ROQE_BAD_RESREQ;
    } else if (myHostPtr != nullptr) {
        int r = evalSelect(rv.selectStr, &local, 0);
        if (logClass & LC_LOADINDX)
            printEvalResult(r, fname, myHostPtr->hostName, rv.selectStr);
        if (r < 0)
            reply = ROQE_BAD_RESREQ;
    }
    freeResVal(&rv);
    replyMsg(fname, from, reqHdr, chan, reply, nullptr, nullptr, 24);
}
