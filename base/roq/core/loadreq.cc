// Load requests and requirement checks: the load of the hosts that satisfy
// a requirement, best first, with the indices its filter names; and whether
// a requirement is well formed.
#include "base/roq/core/loadreq.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/validhosts.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"
#include "util/logger.h"

namespace {

struct ExclReset {
    ~ExclReset() { exclResSwitch = 1; }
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

char* writeLoadReplyBody(char* start, const loadReplyBody* b) {
    const int nIndx = b->nIndx;
    const size_t words = static_cast<size_t>(nIndx) / 32 + 2;
    char* p = putWord(start, static_cast<uint32_t>(b->nHosts));
    p = putWord(p, static_cast<uint32_t>(nIndx));
    for (int q = 0; q < nIndx; q++) {
        const char* name = allInfo.resTable[b->filter[q]].name;
        p = putText(p, name, strlen(name));
    }
    thread_local ValuePlan plan;
    planValues(plan, b);
    const int* const filter = b->filter;
    const uint32_t keep = b->oldClient ? ~static_cast<uint32_t>(HOST_STAT_DRUDOWN) : ~0u;
    const ValueFrom* const from = plan.from.data();
    const size_t busyWords = words - 1;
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
            continue;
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
            // Every word is written: a count of indices that fills its
            // last word leaves one more after it.
            memset(busy, 0, 4 * busyWords);
            uint32_t bits = 0;
            for (int q = 0; q < nIndx; q++) {
                bits |=
                    ((st[plan.word[static_cast<size_t>(q)]] >> plan.bit[static_cast<size_t>(q)]) &
                     1u)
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
            continue;
        }
        if (!plan.anyNormalized) {
            // Each value is the effective or the received one: a pick
            // between two arrays, no branch per index.
            const float* const source[2] = {h->loadIndex, h->rawLoadIndex};
            for (int q = 0; q < nIndx; q++)
                putFloat(values + 4 * q, source[from[q] == ValueFrom::kRaw ? 1 : 0][filter[q]]);
            continue;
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
    }
    p = putWord(p, static_cast<uint32_t>(flags));
    return putWord(p, static_cast<uint32_t>(b->changeCount));
}

}  // namespace

void loadReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "loadReq";
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...", fname);
    const unsigned updateCount = static_cast<unsigned>(hostUpdateCounter);
    char text[80];
    decisionReq req = {};
    if (!xdr_decisionReq(xdrs, &req, reqHdr)) {
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, 512);
        return;
    }
    decisionReqRelease release{&req, *reqHdr};
    if (req.numHosts < 0)
        req.numHosts = 0;
    if (!masterMe &&
        !(req.selection == DECISION_FROM_NAMES && req.numNames == 2 && req.numHosts == 1 &&
          myHostPtr != nullptr && hostNameMatch_(req.names[1], myHostPtr->hostName))) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    char whole = 0;
    if (!validHosts(req.names, req.numNames, &whole, req.options)) {
        nq_logmsg(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested from <%s>",
                  fname, addrText(from, text, sizeof text));
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_HOST, nullptr, nullptr, 512);
        return;
    }
    ExclReset guard;
    exclResSwitch = (req.options & PLACE_OPT_EXCL) ? 0 : 1;
    NcpusSettingsScope ncpusSettings;
    resVal rv = {};
    initResVal(&rv);
    int reply = ROQE_NO_ERR;
    int e = 0;
    const int keepResdown = req.options & PLACE_OPT_KEEP_RESDOWN;
    do {
        hostEvalInfo local;
        if (myHostPtr != nullptr)
            fillHostEvalInfo(&local, myHostPtr, myHostPtr, 1);
        const int flags = PR_SELECT | PR_ORDER | PR_FILTER |
                          ((req.options & PLACE_OPT_TYPE_CHECK) ? PR_DEFLT_TYPE : 0) |
                          (newParser ? PR_STRICT : 0);
        int rc = parseResReq(req.resReq != nullptr ? req.resReq : "", &rv, &allInfo, flags);
        if (rc != 0) {
            reply = rc == RR_BAD_VALUE    ? ROQE_UNKNOWN_RES_VALUE
                    : rc == RR_BAD_NAME   ? ROQE_UNKNOWN_RES
                    : rc == RR_BAD_FILTER ? ROQE_BAD_INDEX_LIST
                                          : ROQE_BAD_RESREQ;
            break;
        }
        int count = 0;
        if ((reply = eligibleForRequest(fname, &rv, &req, &local, true, &count)) != ROQE_NO_ERR)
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
        freeResVal(&rv);
        replyMsg(fname, from, reqHdr, chan, reply, nullptr, nullptr, 512);
        return;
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
    body.changeCount = static_cast<int32_t>(updateCount);
    const int words = body.nIndx / 32 + 2;
    const long size =
        static_cast<long>(e) * (PLACE_HOSTNAME_LEN + 8 + 4L * words + 4L * body.nIndx) +
        40L * body.nIndx + 1024;
    exclResSwitch = 1;
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &body, encodeLoadReplyBody,
             static_cast<int>(std::min<long>(size, 64L << 20)));
    freeResVal(&rv);
}

void chkResReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "chkResReq";
    // Over TCP the answer goes back on the connection: a datagram to the
    // address of a stream client reaches nobody, and the client would wait
    // out its time-out for an answer that was sent.
    exclResSwitch = 1;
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
