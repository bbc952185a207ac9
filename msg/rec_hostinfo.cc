// Coders of the host-information records.
//
// Decoding never trusts a count: host and index counts are checked against
// the bytes left, each entry's bitmap-word count against the words its
// buffers hold, and the one reply buffer is refused when it would be out of
// all proportion to the message (a short message naming many resources and
// many hosts could otherwise ask for gigabytes).
#include "msg/rec_hostinfo.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "msg/addr.h"
#include "msg/rec_topo.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

const u_int kWindowsFlag = 0x80000000u;
// Bytes of the reply buffer allowed per byte of message, plus a fixed part.
const uint64_t kBufferPerWireByte = 64;
const uint64_t kBufferFixed = 1u << 20;

struct {
    void* buf;  // the host-information buffer of the last decode
    int count;  // its entries
    hostInfoEnt* entries;
} hinfo;

void dropBuffer() {
    if (hinfo.buf != nullptr)
        freeHostEntryTrees_(hinfo.count, hinfo.entries);
    free(hinfo.buf);
    hinfo.buf = nullptr;
    hinfo.entries = nullptr;
    hinfo.count = 0;
}

int limitIndex(int index, int limit) {
    return index < 0 || index > limit ? limit : index;
}

// count words from words (zeros when words is null on encode).
int wordArray(XDR* xdrs, int32_t* words, int count) {
    for (int i = 0; i < count; i++) {
        int32_t zero = 0;
        int32_t* w = words != nullptr ? &words[i] : &zero;
        if (xdrs->x_op == XDR_DECODE && words == nullptr)
            return 0;
        if (!xdr_int(xdrs, w))
            return 0;
    }
    return 1;
}

int hostEntry(XDR* xdrs, hostInfoEnt* ent, ZEBHeader* hdr, int32_t* nIndxp, bool withTree) {
    if (xdrs->x_op == XDR_FREE)
        return 1;
    const bool decoding = xdrs->x_op == XDR_DECODE;
    const int version = xdrPeerVersion_(hdr);
    const int nIndx = *nIndxp;
    if (nIndx < 0)
        return 0;
    if (!xdrCharArray_(xdrs, ent->hostName, HINFO_HOSTNAME_LEN))
        return 0;

    u_int typeModel = 0;
    u_int cpuMem = 0;
    if (!decoding) {
        int type = limitIndex(ent->hostType, version < 6 ? 25 : 128);
        int model = limitIndex(ent->hostModel, version < 6 ? 30 : version < 18 ? 128 : 1026);
        bool hasWindows = ent->windows != nullptr && strcmp(ent->windows, "-") != 0;
        typeModel = (hasWindows ? kWindowsFlag : 0) | ((static_cast<u_int>(type) & 0x7FFF) << 16) |
                    (static_cast<u_int>(model) & 0xFFFF);
        cpuMem = ((static_cast<u_int>(ent->maxMem) & 0xFFFF) << 16) |
                 (static_cast<u_int>(ent->maxCpus) & 0xFFFF);
        if (logClass & LC_TRACE) {
            nq_logmsg(LOG_DEBUG2, "xdr_shortHInfo: host <%s>  type = %d, model = %d", ent->hostName,
                      static_cast<int>((typeModel >> 16) & 0xFFFF), model);
        }
    }
    if (!xdr_u_int(xdrs, &typeModel) || !xdr_u_int(xdrs, &cpuMem) ||
        !xdr_int(xdrs, &ent->resClass)) {
        return 0;
    }
    if (decoding) {
        ent->hostType = static_cast<int32_t>((typeModel >> 16) & 0x7FFF);
        ent->hostModel = static_cast<int32_t>(typeModel & 0xFFFF);
        ent->maxMem = static_cast<int32_t>(cpuMem >> 16);
        ent->maxCpus = static_cast<int32_t>(cpuMem & 0xFFFF);
        if (ent->windows == nullptr)
            return 0;
        if (typeModel & kWindowsFlag) {
            if (!xdrCharArray_(xdrs, ent->windows, HINFO_WINDOWS_LEN))
                return 0;
        } else {
            strcpy(ent->windows, "-");
        }
    } else if ((typeModel & kWindowsFlag) &&
               !xdrHeapString_(xdrs, &ent->windows, HINFO_WINDOWS_LEN)) {
        return 0;
    }

    if (decoding && (ent->busyThreshold == nullptr && nIndx > 0))
        return 0;
    if (!xdrCountFits_(xdrs, nIndx, 4))
        return 0;
    for (int i = 0; i < nIndx; i++) {
        float zero = 0;
        float* f = ent->busyThreshold != nullptr ? &ent->busyThreshold[i] : &zero;
        if (!xdr_float(xdrs, f))
            return 0;
    }
    if (!xdr_int(xdrs, &ent->flags) || !xdr_int(xdrs, &ent->rexPriority) ||
        !xdr_int(xdrs, &ent->nDisks) || !xdr_int(xdrs, &ent->maxSwap) ||
        !xdr_int(xdrs, &ent->maxTmp)) {
        return 0;
    }

    if (decoding && version < 4) {
        ent->nRes = 0;
        ent->resBitMaps = nullptr;
        ent->attr = 0;
    } else {
        if (!xdr_int(xdrs, &ent->nRes))
            return 0;
        if (ent->nRes < 0)
            return 0;
        if (decoding && (ent->nRes > ent->nResCap || !xdrCountFits_(xdrs, ent->nRes, 4))) {
            return 0;
        }
        if (!wordArray(xdrs, ent->resBitMaps, ent->nRes) || !xdr_int(xdrs, &ent->attr))
            return 0;
    }
    if ((!decoding || version >= 24) && !wordArray(xdrs, ent->DResBitMaps, ent->nRes))
        return 0;
    if (!withTree)
        return 1;

    if (!decoding) {
        int flag = ent->topology != nullptr ? 1 : 0;
        if (!xdr_int(xdrs, &flag))
            return 0;
        return flag ? xtree_xdr(xdrs, ent->topology) : 1;
    }
    if (version < 26)
        return 1;
    int flag = 0;
    if (!xdr_int(xdrs, &flag))
        return 0;
    if (flag != 1)
        return 1;
    if (ent->topology == nullptr)
        return 0;
    return xtree_xdr(xdrs, ent->topology);
}

}  // namespace

int xdr_hostInfoEnt_(XDR* xdrs, hostInfoEnt* ent, ZEBHeader* hdr, int32_t* nIndx) {
    return hostEntry(xdrs, ent, hdr, nIndx, true);
}

int xdr_shortHInfo(XDR* xdrs, hostInfoEnt* ent, ZEBHeader* hdr, int32_t* nIndx) {
    return hostEntry(xdrs, ent, hdr, nIndx, false);
}

void freeHostEntryTrees_(int count, hostInfoEnt* entries) {
    for (int i = 0; entries != nullptr && i < count; i++)
        xtree_clear(entries[i].topology);
}

void resetHostInfoBufferForTest_() {
    dropBuffer();
}

namespace {

// Carves the reply buffer: entries, tree nodes, thresholds, bitmaps, run
// windows.  0 when it is refused or cannot be had.
int carveBuffer(XDR* xdrs, hostInfoRec* rec) {
    const uint64_t hosts = static_cast<uint64_t>(rec->numHosts);
    const uint64_t nIndx = static_cast<uint64_t>(rec->nIndx);
    const uint64_t nRes =
        rec->nameTables->nRes > 0 ? static_cast<uint64_t>(rec->nameTables->nRes) : 0;
    const uint64_t bmWords = nIndx / 32 + nRes / 32 + 2;
    const uint64_t perHost =
        sizeof(hostInfoEnt) + sizeof(xtree) + 4 * (nIndx + 1) + 8 * bmWords + HINFO_WINDOWS_LEN;
    const uint64_t size = hosts * perHost;
    if (bmWords > INT32_MAX ||
        size > kBufferPerWireByte * static_cast<uint64_t>(xdrBytesLeft_(xdrs)) + kBufferFixed) {
        return 0;
    }
    char* buf = static_cast<char*>(calloc(size != 0 ? size : 1, 1));
    if (buf == nullptr)
        return 0;
    auto* ents = reinterpret_cast<hostInfoEnt*>(buf);
    auto* trees = reinterpret_cast<xtree*>(buf + hosts * sizeof(hostInfoEnt));
    auto* floats = reinterpret_cast<float*>(reinterpret_cast<char*>(trees) + hosts * sizeof(xtree));
    auto* words = reinterpret_cast<int32_t*>(floats + hosts * (nIndx + 1));
    char* windows = reinterpret_cast<char*>(words + hosts * 2 * bmWords);
    for (uint64_t h = 0; h < hosts; h++) {
        hostInfoEnt& e = ents[h];
        xtree_init(&trees[h]);
        e.topology = &trees[h];
        e.busyThreshold = floats + h * (nIndx + 1);
        e.resBitMaps = words + h * 2 * bmWords;
        e.DResBitMaps = e.resBitMaps + bmWords;
        e.nResCap = static_cast<int32_t>(bmWords);
        e.windows = windows + h * HINFO_WINDOWS_LEN;
    }
    hinfo.buf = buf;
    hinfo.entries = ents;
    hinfo.count = rec->numHosts;
    rec->hostMatrix = ents;
    return 1;
}

// Rows 5 to 10: one field of every host at a time.
int perHostRows(XDR* xdrs, hostInfoRec* rec, ZEBHeader* hdr) {
    const bool decoding = xdrs->x_op == XDR_DECODE;
    const int v = xdrPeerVersion_(hdr);
    const int n = rec->numHosts;
    hostInfoEnt* ents = rec->hostMatrix;
    if (!decoding || v >= 7) {
        for (int i = 0; i < n; i++) {
            if (!xdr_int(xdrs, &ents[i].maxMem))
                return 0;
        }
    }
    if (!decoding || v >= 14) {
        for (int i = 0; i < n; i++) {
            if (!wordArray(xdrs, ents[i].DResBitMaps, ents[i].nRes))
                return 0;
        }
    }
    for (int i = 0; i < n; i++) {
        if (!decoding || v >= 15) {
            if (!xdr_int(xdrs, &ents[i].procValue) || !xdr_int(xdrs, &ents[i].coresExtra))
                return 0;
        } else {
            ents[i].procValue = 2;
            ents[i].coresExtra = 1;
        }
    }
    if (!decoding || v >= 16) {
        for (int i = 0; i < n; i++) {
            char text[HINFO_ADDRTEXT_LEN + 1];
            text[0] = '\0';
            if (!decoding && sockaddr_ntop(reinterpret_cast<const sockaddr*>(&ents[i].addr), text,
                                           HINFO_ADDRTEXT_LEN, 0) == nullptr) {
                text[0] = '\0';
            }
            if (!xdrCharArray_(xdrs, text, HINFO_ADDRTEXT_LEN + 1))
                return 0;
            if (decoding && text[0] != '\0' &&
                sockaddr_pton(reinterpret_cast<sockaddr*>(&ents[i].addr), text) != 0) {
                return 0;
            }
        }
    }
    for (int i = 0; i < n; i++) {
        if (!decoding || v >= 18) {
            if (!xdr_int(xdrs, &ents[i].pprocs) || !xdr_int(xdrs, &ents[i].cores) ||
                !xdr_int(xdrs, &ents[i].threads)) {
                return 0;
            }
        } else {
            ents[i].pprocs = -1;
            ents[i].cores = ents[i].coresExtra;
            ents[i].threads = -1;
        }
    }
    for (int i = 0; i < n; i++) {
        if (!xdr_time_t(xdrs, &ents[i].joinTime))
            return 0;
    }
    return 1;
}

}  // namespace

int xdr_hostInfoRec(XDR* xdrs, hostInfoRec* rec, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        if (rec->hostMatrix != nullptr && rec->hostMatrix == hinfo.entries)
            dropBuffer();
        rec->hostMatrix = nullptr;
        if (rec->nameTables != nullptr)
            xdr_shortInfo(xdrs, rec->nameTables);
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (rec->nameTables == nullptr)
        return 0;
    int32_t numHosts = rec->numHosts;
    int32_t nIndx = rec->nIndx;
    if (!xdr_int(xdrs, &numHosts) || !xdr_int(xdrs, &nIndx))
        return 0;
    if (numHosts < 0 || nIndx < 0)
        return 0;
    if (!xdr_shortInfo(xdrs, rec->nameTables))
        return 0;
    if (decoding) {
        // An entry takes at least its element word, name, three words, its
        // thresholds and five words, and its join time follows.
        uint64_t perHost = 44 + 4 * static_cast<uint64_t>(nIndx);
        if (static_cast<uint64_t>(numHosts) * perHost > xdrBytesLeft_(xdrs))
            return 0;
        dropBuffer();
        rec->hostMatrix = nullptr;
        rec->numHosts = numHosts;
        rec->nIndx = nIndx;
        if (!carveBuffer(xdrs, rec))
            return 0;
    } else if (numHosts > 0 && rec->hostMatrix == nullptr) {
        return 0;
    }
    for (int i = 0; i < numHosts; i++) {
        if (!xdr_arrayElement(xdrs, &rec->hostMatrix[i], hdr, xdrCoder_<&xdr_hostInfoEnt_>,
                              &rec->nIndx)) {
            if (decoding) {
                dropBuffer();
                rec->hostMatrix = nullptr;
            }
            return 0;
        }
    }
    if (!perHostRows(xdrs, rec, hdr)) {
        if (decoding) {
            dropBuffer();
            rec->hostMatrix = nullptr;
        }
        return 0;
    }
    if (decoding) {
        // An entry whose sender gave no tree says so with a null topology.
        for (int i = 0; i < numHosts; i++) {
            xtree* t = rec->hostMatrix[i].topology;
            if (t->type == 0 && t->attrs.count == 0 && t->children.count == 0) {
                rec->hostMatrix[i].topology = nullptr;
            }
        }
    }
    return 1;
}

int xdr_liveConfReply(XDR* xdrs, liveConfReply* reply, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        if (reply->kind == 0 && reply->hostInfo != nullptr) {
            xdr_hostInfoRec(xdrs, reply->hostInfo, hdr);
            free(reply->hostInfo->nameTables);
            free(reply->hostInfo);
            reply->hostInfo = nullptr;
        } else {
            free(reply->message);
            reply->message = nullptr;
        }
        return 1;
    }
    if (!xdr_int(xdrs, &reply->kind))
        return 0;
    if (reply->kind != 0) {
        if (xdrs->x_op == XDR_DECODE)
            reply->message = nullptr;
        return xdr_replyMessage_(xdrs, &reply->message);
    }
    if (xdrs->x_op == XDR_ENCODE) {
        return reply->hostInfo != nullptr && xdr_hostInfoRec(xdrs, reply->hostInfo, hdr);
    }
    reply->hostInfo = static_cast<hostInfoRec*>(calloc(1, sizeof(hostInfoRec)));
    if (reply->hostInfo == nullptr) {
        nqerrno = NQE_NO_MEM;
        return 0;
    }
    reply->hostInfo->nameTables = static_cast<shortInfo*>(calloc(1, sizeof(shortInfo)));
    if (reply->hostInfo->nameTables == nullptr) {
        free(reply->hostInfo);
        reply->hostInfo = nullptr;
        nqerrno = NQE_NO_MEM;
        return 0;
    }
    if (xdr_hostInfoRec(xdrs, reply->hostInfo, hdr))
        return 1;
    XDR freer;
    xdrmem_create(&freer, nullptr, 0, XDR_FREE);
    xdr_shortInfo(&freer, reply->hostInfo->nameTables);
    xdr_destroy(&freer);
    free(reply->hostInfo->nameTables);
    free(reply->hostInfo);
    reply->hostInfo = nullptr;
    return 0;
}

int hostEntryXdrSize_(const char* s1, const char* s2, int n4, int n8) {
    int size = 298 + 4 * n4 + 8 * n8;
    for (const char* s : {s1, s2}) {
        size += s == nullptr ? 8 : static_cast<int>((strlen(s) + 1) & ~static_cast<size_t>(3)) + 8;
    }
    return size;
}

int infoReplyXdrSize_(int count) {
    return count * 8 + 284;
}
