// The information that flows between the masters of two clusters once
// they are connected and described (intercluster.cc): host information
// (201, answered by 202), loads (203, answered by 204) and shared resources
// (205, answered by 206).  Host and load answers are incremental: a host is
// sent to a cluster again only when its information or its load changed
// since (the per-host masks, one bit per cluster).
//
// Remote tables: names of host types, models, resources and load indices
// are translated by name through the peer's name tables; a bit or index
// the peer's tables do not cover is ignored.
#include "base/roq/core/intercluster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/timewindow.h"
#include "base/roq/conf/zumodhost.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/serve/tcpconn.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/rec_hostinfo.h"
#include "msg/records_cluster.h"
#include "msg/records_resource.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "msg/xtree.h"
#include "platform/clock.h"
#include "util/logger.h"

namespace {

const float kNoValue = 2147483648.0f;

int statusWords(int numIndx) {
    return numIndx / 32 + 2;
}

// Work buffers of the host-list decoder; they grow and stay.
struct DecodeWork {
    std::vector<float> load;
    std::vector<float> thresholds;
    std::vector<int32_t> res;
    std::vector<int32_t> dres;
    std::vector<char> windows = std::vector<char>(HINFO_WINDOWS_LEN);
};
DecodeWork& work() {
    static DecodeWork w;
    return w;
}

bool hasIndexNames(const clusterNode* c) {
    return c->indexNames != nullptr && c->remoteNumIndx > 0;
}

const char* remoteIndexName(const clusterNode* c, int i) {
    if (!hasIndexNames(c) || i < 0 || i >= c->remoteNumIndx)
        return nullptr;
    for (int k = 0; k <= i; k++)
        if (c->indexNames[k] == nullptr)
            return nullptr;
    return c->indexNames[i];
}

// The kind word of a host in a host-information entry.
int hostKind(const hostNode* h) {
    if (h->inactivityCount == -1)
        return 0;
    return (h->hostFlags & HFLAG_DYNAMIC) ? 9 : 1;
}

bool isLocalClient(const char* name) {
    return myClusterPtr != nullptr && findClientNodeInCluster(myClusterPtr, name) != nullptr;
}

void fillXfEntry(hostNode* h, rmtHostInfo* e) {
    memset(e, 0, sizeof *e);
    snprintf(e->hostName, sizeof e->hostName, "%s", h->hostName ? h->hostName : "");
    e->hostNo = h->hostNo;
    e->infoFlags = hostKind(h);
    e->maxMem = h->statInfo.maxMem;
    e->procCount1 = h->statInfo.procCount1;
    e->procCount2 = h->statInfo.procCount2;
    if (h->addr != nullptr && h->naddr > 0)
        memcpy(&e->addr, &h->addr[0], sizeof h->addr[0]);
    else
        e->addr.ss_family = AF_INET;
    e->cores_per_proc = h->statInfo.cores_per_proc;
    e->threads_per_core = h->statInfo.threads_per_core;
    e->topology = h->topology;
}

}  // namespace

int getXfHostInfoArray(int count, hostNode* serverList, hostNode* clientList, uint32_t clusterBit,
                       rmtHostInfoArray* out) {
    out->count = 0;
    out->entries = nullptr;
    if (count <= 0)
        return 0;
    out->entries =
        static_cast<rmtHostInfo*>(calloc(static_cast<size_t>(count), sizeof(rmtHostInfo)));
    if (out->entries == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "getXfHostInfoArray", "calloc");
        return -1;
    }
    for (hostNode* list : {serverList, clientList})
        for (hostNode* h = list; h != nullptr && out->count < count; h = h->nextPtr)
            if (!(static_cast<uint32_t>(h->hostInfoClusters) & clusterBit))
                fillXfEntry(h, &out->entries[out->count++]);
    return 0;
}

int encodeHostList(XDR* xdrs, hostNode* hostList, ZEBHeader* reqHdr, uint32_t clusterBit,
                   int chan) {
    static const char fname[] = "encodeHostList";
    clusterNode* peer = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    const int v = peer != nullptr && remoteInfo(peer)->peerVersion != 0
                      ? remoteInfo(peer)->peerVersion
                      : static_cast<int>(ZEB_PROTOCOL_VERSION);
    const struct shortInfo* tables = getShortInfoByVersion(v);
    ZEBHeader enc;
    initZEBHeader_(&enc);
    enc.version = static_cast<uint8_t>(v);
    int32_t nIndx = allInfo.numIndx;
    for (hostNode* h = hostList; h != nullptr; h = h->nextPtr) {
        if (reqHdr->opCode == ROQ_HINFO_REQ) {
            if (static_cast<uint32_t>(h->hostInfoClusters) & clusterBit)
                continue;
            hostInfoEnt e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", h->hostName ? h->hostName : "");
            e.hostType = h->hostType > tables->nTypes ? 1 : h->hostType;
            e.hostModel = h->hostModel > tables->nModels ? 1 : h->hostModel;
            if (h->infoValid) {
                e.maxCpus = h->statInfo.maxCpus;
                e.maxMem = h->statInfo.maxMem;
                e.maxSwap = h->statInfo.maxSwap;
                e.maxTmp = h->statInfo.maxTmp;
                e.nDisks = h->statInfo.nDisks;
            }
            e.resClass = h->resClass;
            e.windows =
                h->runWindow.windows != nullptr ? h->runWindow.windows : const_cast<char*>("-");
            e.busyThreshold = h->busyThreshold;
            e.rexPriority = h->rexPriority;
            // The number takes the upper half of the word; the cluster
            // reader refuses a cluster whose numbers it cannot hold.
            e.flags = static_cast<int32_t>(static_cast<uint32_t>(hostKind(h)) +
                                           (static_cast<uint32_t>(h->hostNo) << 16));
            const int words = shortInfo.nRes / 32 + 1;
            std::vector<int32_t> res(static_cast<size_t>(words), 0),
                dres(static_cast<size_t>(words), 0);
            for (int w = 0; w < words && w < h->resBitWords; w++) {
                res[static_cast<size_t>(w)] = static_cast<int32_t>(h->resBitMaps[w]);
                dres[static_cast<size_t>(w)] = static_cast<int32_t>(h->DResBitMaps[w]);
            }
            e.nRes = words;
            e.resBitMaps = res.data();
            e.DResBitMaps = dres.data();
            e.attr = h->floatClient ? 0x200 : 0;
            if (!xdr_shortHInfo(xdrs, &e, &enc, &nIndx))
                return 0;
            h->hostInfoClusters |= static_cast<int32_t>(clusterBit);
        } else {
            if (static_cast<uint32_t>(h->loadInfoClusters) & clusterBit)
                continue;
            int no = h->hostNo;
            std::vector<float> raw(static_cast<size_t>(nIndx), kNoValue);
            for (int i = 0; i < nIndx && h->rawLoadIndex != nullptr; i++)
                raw[static_cast<size_t>(i)] = h->rawLoadIndex[i];
            if (!xdr_int(xdrs, &no) || !xdr_lvector(xdrs, raw.data(), nIndx))
                return 0;
            for (int w = 0; w < statusWords(nIndx); w++) {
                u_int word = h->status != nullptr ? h->status[w] : 0;
                if (!xdr_u_int(xdrs, &word))
                    return 0;
            }
            if (h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL) && (logClass & LC_TRACE))
                nq_logmsg(LOG_DEBUG3, "%s: roq is unavailable on host <%s> hostNo <%d>", fname,
                          h->hostName, h->hostNo);
            h->loadInfoClusters |= static_cast<int32_t>(clusterBit);
        }
    }
    return 1;
}

void sendInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "sendInfo";
    (void)xdrs;
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr || myClusterPtr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error on channel <%d>", fname, chan);
        closeChannel(chan);
        return;
    }
    updateTluIndex();
    const uint32_t bit = clusterBitOf(c->clusterNo);
    const bool hinfo = reqHdr->opCode == ROQ_HINFO_REQ;
    int count = 0, listed = 0;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr) {
        listed++;
        const int32_t mask = hinfo ? h->hostInfoClusters : h->loadInfoClusters;
        if (!(static_cast<uint32_t>(mask) & bit))
            count++;
    }
    if (hinfo)
        for (hostNode* h = myClusterPtr->clientList; h != nullptr; h = h->nextPtr) {
            listed++;
            if (!(static_cast<uint32_t>(h->hostInfoClusters) & bit))
                count++;
        }
    rmtHostInfoArray extra = {0, nullptr};
    if (hinfo && getXfHostInfoArray(count, myClusterPtr->hostList, myClusterPtr->clientList, bit,
                                    &extra) < 0)
        ExitOnLogoff("getXfHostInfoArray");
    const int entrySize =
        hinfo ? hostEntryXdrSize_(nullptr, nullptr, allInfo.numIndx + 16, shortInfo.nRes / 32 + 8)
              : infoReplyXdrSize_(1) + 8 * (allInfo.numIndx + 8);
    size_t size = 256 * static_cast<size_t>(listed) +
                  static_cast<size_t>(count) * static_cast<size_t>(entrySize + HINFO_WINDOWS_LEN);
    if (size < 16384)
        size = 16384;
    ZEBHeader enc;
    initZEBHeader_(&enc);
    enc.version = static_cast<uint8_t>(remoteInfo(c)->peerVersion != 0
                                           ? remoteInfo(c)->peerVersion
                                           : static_cast<int>(ZEB_PROTOCOL_VERSION));
    if (hinfo)
        size += static_cast<size_t>(rmtHostInfoArraySize(&extra));
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, static_cast<int>(size)) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        freeRmtHostInfoArray(&extra, 0);
        return;
    }
    XDR x;
    xdrmem_create(&x, buf->data, static_cast<u_int>(size), XDR_ENCODE);
    const int hs = getHdrSize_();
    xdr_setpos(&x, static_cast<u_int>(hs));
    const char* failed = nullptr;
    if (!xdr_int(&x, &count))
        failed = "xdr_int";
    else if (!encodeHostList(&x, myClusterPtr->hostList, reqHdr, bit, chan))
        failed = "encodeHostList() failed on server hosts";
    else if (hinfo && !encodeHostList(&x, myClusterPtr->clientList, reqHdr, bit, chan))
        failed = "encodeHostList() failed on client hosts";
    else if (hinfo && !encodeHostInfoExtra(&x, &extra, &enc))
        failed = "encodeHostInfoExtra() failed";
    freeRmtHostInfoArray(&extra, 0);
    if (failed != nullptr) {
        if (strcmp(failed, "xdr_int") == 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, failed);
        else
            nq_logmsg(LOG_ERR, "%s: %s", fname, failed);
        xdr_destroy(&x);
        chanFreeBuf_(buf);
        return;
    }
    const int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG1,
                  hinfo ? "%s: type=HINFO, To=%s, nhosts=%d, len=%d"
                        : "%s: type=LINFO, To=%s, nhosts=%d, len=%d",
                  fname, c->clusterName, count, len);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = hinfo ? ROQ_HINFO_REPLY : ROQ_LINFO_REPLY;
    hdr.length = len - hs;
    encodeHdrToBuf_(buf->data, &hdr);
    buf->len = len;
    if (chanEnqueue_(chan, buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", chanErrno);
        chanFreeBuf_(buf);
    }
}

void coerceHostInfo(clusterNode* c, hostNode* h, const hostInfoEnt* e) {
    const struct shortInfo* t = remoteInfo(c)->nameTables;
    if (t == nullptr) {
        h->hostType = static_cast<int16_t>(e->hostType);
        h->hostModel = static_cast<int16_t>(e->hostModel);
        return;
    }
    const char* type = e->hostType >= 0 && e->hostType < t->nTypes && e->hostType < NQ_MAX_TYPES
                           ? t->hostTypes[e->hostType]
                           : nullptr;
    h->hostType = static_cast<int16_t>(type != nullptr ? findShortInfoHostTypeNo(type) : -1);
    if (h->hostType < 0 && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG, "%s: host type <%s> of host <%s>@<%s> is unknown to the local cluster",
                  "coerceHostInfo", type ? type : "", e->hostName, c->clusterName);
    const char* model =
        e->hostModel >= 0 && e->hostModel < t->nModels && e->hostModel < NQ_MAX_MODELS
            ? t->hostModels[e->hostModel]
            : nullptr;
    h->hostModel = static_cast<int16_t>(model != nullptr ? findRemoteModelNo(model) : -1);
    if (h->hostModel < 0 && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG, "%s: host model <%s> of host <%s>@<%s> unknown to the local cluster",
                  "coerceHostInfo", model ? model : "", e->hostName, c->clusterName);
}

void coerceRHostResources(clusterNode* c, hostNode* h, const hostInfoEnt* e) {
    static const char fname[] = "coerceRHostResources";
    for (int w = 0; w < h->resBitWords; w++)
        h->resBitMaps[w] = h->DResBitMaps[w] = 0;
    h->resClass = 0;
    h->DResClass = 0;
    h->nResources = 0;
    const int bits = e->nRes * 32;
    const struct shortInfo* t = remoteInfo(c)->nameTables;
    auto bitOf = [](const int32_t* words, int i) {
        return words != nullptr && (static_cast<uint32_t>(words[i / 32]) & (1u << (i % 32))) != 0;
    };
    if (t == nullptr) {
        // Same tables: bits beyond the local resource table are ignored.
        for (int i = 0; i < bits && i < shortInfo.nRes; i++) {
            if (bitOf(e->resBitMaps, i)) {
                setHostResBit(h, i, bitOf(e->DResBitMaps, i) ? 1 : 0);
                h->nResources++;
            }
        }
        return;
    }
    h->resClass = e->resClass;
    for (int i = 0; i < bits && i < t->nRes; i++) {
        const bool has = bitOf(e->resBitMaps, i);
        const bool dres = bitOf(e->DResBitMaps, i);
        if (!has && !dres)
            continue;
        const char* name = t->resName != nullptr ? t->resName[i] : nullptr;
        const int no = name != nullptr ? findShortInfoResNo(name) : -1;
        const int tab = name != nullptr ? findResTableNo(name) : -1;
        if (no < 0 || tab < 0 || allInfo.resTable[tab].valueType != 0) {
            if (logClass & LC_MULTI)
                nq_logmsg(LOG_DEBUG,
                          has ? "%s: resource <%s> from host <%s>@<%s> unknown to the local "
                                "cluster, ignored"
                              : "%s: DResource <%s> from host <%s>@<%s> unknown to the local "
                                "cluster, ignored",
                          fname, name ? name : "", h->hostName, c->clusterName);
            continue;
        }
        if (has) {
            setHostResBit(h, no, 0);
            h->nResources++;
        }
        if (dres)
            setHostResBit(h, no, 1);
    }
}

void coerceRHostLoadIndices(clusterNode* c, hostNode* h, const float* values) {
    static const char fname[] = "coerceRHostLoadIndices";
    if (!hasIndexNames(c)) {
        storeHostLoad(values, allInfo.numIndx, allInfo.numUsrIndx, h);
        return;
    }
    const int ncpus = compute_ncpus(h);
    const float factor =
        h->hostModel >= 0 && h->hostModel < NQ_MAX_MODELS ? allInfo.cpuFactor[h->hostModel] : 1.0f;
    const int remoteBuiltin = std::min(c->remoteNumIndx - c->remoteNumUsrIndx, 11);
    const int localBuiltin = std::min(allInfo.numIndx - allInfo.numUsrIndx, 11);
    const int both = std::min(remoteBuiltin, localBuiltin);
    for (int i = 0; i < allInfo.numIndx; i++)
        h->loadIndex[i] = h->rawLoadIndex[i] = kNoValue;
    for (int i = 0; i < both; i++) {
        h->rawLoadIndex[i] = values[i];
        h->loadIndex[i] = i <= 2 ? effRunQueueLen(values[i], factor, ncpus) : values[i];
    }
    for (int i = std::max(remoteBuiltin, 0); i < c->remoteNumIndx; i++) {
        const char* name = remoteIndexName(c, i);
        const int local = name != nullptr ? findLiIndex(name) : -1;
        if (local >= 0 && local < allInfo.numIndx)
            h->loadIndex[local] = values[i];
        else if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG,
                      "%s: user load index <%s> defined by cluster <%s> is unknown to the local "
                      "cluster, ignored",
                      fname, name ? name : "", c->clusterName);
    }
}

void coerceRHostBusyThreshold(clusterNode* c, hostNode* h, const float* thresholds) {
    if (!hasIndexNames(c)) {
        for (int i = 0; i < allInfo.numIndx && i < c->remoteNumIndx; i++)
            h->busyThreshold[i] = thresholds[i];
        return;
    }
    for (int i = 0; i < c->remoteNumIndx; i++) {
        const char* name = remoteIndexName(c, i);
        const int local = name != nullptr ? findLiIndex(name) : -1;
        if (local >= 0 && local < allInfo.numIndx)
            h->busyThreshold[local] = thresholds[i];
        else if (logClass & LC_MULTI)
            nq_logmsg(
                LOG_ERR,
                "%s: load index <%s> of cluster <%s> is unknown to the local cluster, ignored",
                "coerceRHostBusyThreshold", name ? name : "", c->clusterName);
    }
}

int coerceHStatusByLoadIndx(XDR* xdrs, clusterNode* c, hostNode* h) {
    static const char fname[] = "coerceHStatusByLoadIndx";
    const int localWords = statusWords(allInfo.numIndx);
    const int remoteWords = statusWords(c->remoteNumIndx > 0 ? c->remoteNumIndx : allInfo.numIndx);
    if (!xdrCountFits_(xdrs, remoteWords, 4)) {
        nq_logmsg(LOG_ERR, "%s: xdr_int() failed for getting <%s> host status for cluster <%s>",
                  fname, h->hostName, c->clusterName);
        return 0;
    }
    std::vector<u_int> words(static_cast<size_t>(remoteWords), 0);
    for (u_int& w : words)
        if (!xdr_u_int(xdrs, &w)) {
            nq_logmsg(LOG_ERR, "%s: xdr_int() failed for getting <%s> host status for cluster <%s>",
                      fname, h->hostName, c->clusterName);
            return 0;
        }
    if (!hasIndexNames(c)) {
        for (int w = 0; w < localWords; w++)
            h->status[w] = w < remoteWords ? words[static_cast<size_t>(w)] : 0;
        return 1;
    }
    h->status[0] = words[0];
    for (int w = 1; w < localWords; w++)
        h->status[w] = 0;
    for (int i = 0; i < c->remoteNumIndx; i++) {
        if (!(words[static_cast<size_t>(1 + i / 32)] & (1u << (i % 32))))
            continue;
        const char* name = remoteIndexName(c, i);
        const int local = name != nullptr ? findLiIndex(name) : -1;
        if (local < 0 || local >= allInfo.numIndx) {
            if (logClass & LC_MULTI)
                nq_logmsg(
                    LOG_DEBUG,
                    "%s: load index <%s> of cluster <%s> is not defined locally, ignore its status",
                    fname, name ? name : "", c->clusterName);
            continue;
        }
        h->status[1 + local / 32] |= 1u << (local % 32);
        if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG, "%s: load index <%s> of cluster <%s> is busy", fname, name,
                      c->clusterName);
    }
    return 1;
}

namespace {

void pushHead(hostNode** head, hostNode** tail, hostNode* h) {
    h->nextPtr = *head;
    *head = h;
    if (*tail == nullptr)
        *tail = h;
}

// A new record of a remote host from its entry; null without memory.
hostNode* newRemoteHost(clusterNode* c, const hostInfoEnt* e, int hostNo, bool server, int kind) {
    static const char fname[] = "decodeHostList";
    hostNode* h = initHostNode();
    if (h == nullptr)
        return nullptr;
    h->hostName = strdup(e->hostName);
    if (h->hostName == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "putstr_", e->hostName);
        freeHostNodes(h, 0);
        return nullptr;
    }
    h->hostNo = hostNo;
    h->cluster = c;
    coerceHostInfo(c, h, e);
    if (e->windows != nullptr && strcmp(e->windows, "-") != 0)
        createWindow(e->windows, &h->runWindow);
    else
        h->runWindow.windows = strdup("-");
    coerceRHostBusyThreshold(c, h, e->busyThreshold);
    h->rexPriority = e->rexPriority;
    if (server) {
        h->inactivityCount = 0;
        h->hostFlags = (kind & 8) ? HFLAG_DYNAMIC : HFLAG_SERVER;
        pushHead(&c->hostList, &c->hostListTail, h);
    } else {
        h->inactivityCount = -1;
        pushHead(&c->clientList, &c->clientListTail, h);
    }
    enterRemoteHostKeys(c, h, server ? 1 : 0);
    if (h->status != nullptr) {
        h->status[0] = HOST_STAT_UNAVAIL;
        for (int w = 1; w < statusWords(allInfo.numIndx); w++)
            h->status[w] = 0;
    }
    return h;
}

void freeRemoteLists(clusterNode* c) {
    for (hostNode* h = c->hostList; h != nullptr; h = h->nextPtr)
        dropRemoteHostKeys(c, h, 1);
    for (hostNode* h = c->clientList; h != nullptr; h = h->nextPtr)
        dropRemoteHostKeys(c, h, 0);
    freeHostNodes(c->hostList, 1);
    freeHostNodes(c->clientList, 1);
    c->hostList = c->hostListTail = nullptr;
    c->clientList = c->clientListTail = nullptr;
}

}  // namespace

int decodeXfHostInfoArray(clusterNode* c, XDR* xdrs, ZEBHeader* reqHdr) {
    rmtHostInfoArray array = {0, nullptr};
    if (!encodeHostInfoExtra(xdrs, &array, reqHdr)) {
        freeRmtHostInfoArray(&array, 1);
        return -2;
    }
    if (reqHdr->version < 14) {
        for (hostNode* h = c->hostList; h != nullptr; h = h->nextPtr) {
            if (!h->infoValid)
                continue;
            h->statInfo.procCount1 = 2;
            h->statInfo.procCount2 = 1;
            h->statInfo.cores_per_proc = 1;
            h->statInfo.threads_per_core = -1;
        }
        freeRmtHostInfoArray(&array, 1);
        return 0;
    }
    for (int i = 0; i < array.count; i++) {
        rmtHostInfo& e = array.entries[i];
        const bool server = (e.infoFlags & 9) != 0;
        if (!server && isLocalClient(e.hostName))
            continue;
        hostNode* h = findHostNodeByNo(server ? c->hostList : c->clientList, e.hostNo);
        if (h == nullptr)
            continue;
        h->statInfo.maxMem = e.maxMem;
        h->statInfo.procCount1 = e.procCount1;
        h->statInfo.procCount2 = e.procCount2;
        h->statInfo.cores_per_proc = e.cores_per_proc;
        h->statInfo.threads_per_core = e.threads_per_core;
        // The exchange carries IPv4 and IPv6 addresses only.
        hostAddr* a = resetHostAddrs(h, 1);
        memcpy(a, &e.addr, sizeof *a);
        h->naddr = 1;
        if (h->topology != nullptr)
            xtree_free(h->topology);
        h->topology = e.topology != nullptr ? xtree_dup(e.topology) : nullptr;
    }
    freeRmtHostInfoArray(&array, 1);
    return 0;
}

int decodeHostList(XDR* xdrs, clusterNode* c, ZEBHeader* reqHdr, int count) {
    static const char fname[] = "decodeHostList";
    DecodeWork& w = work();
    const int nIndx = c->remoteNumIndx > 0 ? c->remoteNumIndx : allInfo.numIndx;
    const size_t floats = static_cast<size_t>(std::max(nIndx, allInfo.numIndx));
    if (w.load.size() < floats)
        w.load.resize(floats);
    if (w.thresholds.size() < floats)
        w.thresholds.resize(floats);
    const size_t resWords = static_cast<size_t>(std::max(c->nRes, shortInfo.nRes) / 32 + 2);
    if (w.res.size() < resWords) {
        w.res.resize(resWords);
        w.dres.resize(resWords);
    }
    const bool hinfo = reqHdr->opCode == ROQ_HINFO_REPLY;
    if (hinfo && !(c->status & CLUST_STAT_HINFO_RCVD)) {
        freeRemoteLists(c);
        changeClusterStatus(c, 0, CLUST_STAT_HINFO_RCVD);
    }
    if (!xdrCountFits_(xdrs, count, 4))
        return 0;
    for (int k = 0; k < count; k++) {
        if (!hinfo) {
            int no = 0;
            if (!xdr_int(xdrs, &no))
                return 0;
            hostNode* h = findHostNodeByNo(c->hostList, no);
            if (h == nullptr) {
                nq_logmsg(LOG_WARNING,
                          "%s: No host number <%d> for cluster <%s>. roq has not received host "
                          "information from cluster <%s>.",
                          fname, no, c->clusterName, c->clusterName);
                return 0;
            }
            std::fill(w.load.begin(), w.load.end(), kNoValue);
            if (!xdr_lvector(xdrs, w.load.data(), nIndx)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_lvector");
                return 0;
            }
            const bool wasUnavail = h->status[0] & HOST_STAT_UNAVAIL;
            if (!coerceHStatusByLoadIndx(xdrs, c, h))
                return 0;
            if (h->status[0] & HOST_STAT_UNAVAIL)
                nq_logmsg(LOG_DEBUG3,
                          "%s: roq is unavailable on host <%s> hostNo <%d> from cluster <%s>",
                          fname, h->hostName, h->hostNo, c->clusterName);
            if (h->infoValid) {
                coerceRHostLoadIndices(c, h, w.load.data());
            } else {
                if (!wasUnavail) {
                    ZEBHeader ask;
                    initZEBHeader_(&ask);
                    ask.opCode = ROQ_GET_HOSTINFO;
                    reqInfo(c, &ask);
                }
                h->status[0] |= HOST_STAT_UNAVAIL;
                for (int s = 1; s < statusWords(allInfo.numIndx); s++)
                    h->status[s] = 0;
            }
            continue;
        }
        hostInfoEnt e = {};
        e.windows = w.windows.data();
        e.busyThreshold = w.thresholds.data();
        e.resBitMaps = w.res.data();
        e.DResBitMaps = w.dres.data();
        e.nResCap = static_cast<int32_t>(resWords);
        std::fill(w.res.begin(), w.res.end(), 0);
        std::fill(w.dres.begin(), w.dres.end(), 0);
        int32_t n = nIndx;
        if (!xdr_shortHInfo(xdrs, &e, reqHdr, &n)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_shortHInfo");
            return 0;
        }
        e.hostName[sizeof e.hostName - 1] = '\0';
        const int kind = e.flags & 0xffff;
        const int hostNo = e.flags >> 16;
        const bool server = (kind & 9) != 0;
        if (!server && isLocalClient(e.hostName))
            continue;
        hostNode* h = findHostNodeByNo(server ? c->hostList : c->clientList, hostNo);
        if (h == nullptr ||
            (hostNo == -1 && findHostNodeInList(c->clientList, e.hostName) == nullptr)) {
            h = newRemoteHost(c, &e, hostNo, server, kind);
            if (h == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
                return 0;
            }
        }
        coerceHostInfo(c, h, &e);
        h->statInfo.maxCpus = e.maxCpus;
        h->statInfo.maxMem = e.maxMem;
        h->statInfo.maxSwap = e.maxSwap;
        h->statInfo.maxTmp = e.maxTmp;
        h->statInfo.nDisks = e.nDisks;
        h->infoValid = e.maxCpus != 0 ? 1 : 0;
        if (!h->infoValid && server && (logClass & LC_TRACE))
            nq_logmsg(LOG_DEBUG3, "%s: hPtr->infoValid is FALSE for host <%s> from cluster <%s>",
                      fname, h->hostName, c->clusterName);
        coerceRHostResources(c, h, &e);
        zumod_set_hostflag(h);
    }
    if (hinfo)
        decodeXfHostInfoArray(c, xdrs, reqHdr);
    return 1;
}

void rcvInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "rcvInfo";
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error", fname);
        closeChannel(chan);
        return;
    }
    int count = 0;
    if (!xdr_int(xdrs, &count) || count < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
        closeChannel(chan);
        return;
    }
    const bool hinfo = reqHdr->opCode == ROQ_HINFO_REPLY;
    if (hinfo && (logClass & LC_MULTI))
        nq_logmsg(LOG_DEBUG, "%s: type=HINFO, From=%s, nhosts=%d, len=%d", fname, c->clusterName,
                  count, reqHdr->length);
    if (!decodeHostList(xdrs, c, reqHdr, count)) {
        nq_logmsg(LOG_ERR, "%s: Shutting down connection to cluster <%s>", fname, c->clusterName);
        closeChannel(chan);
        return;
    }
    if (hinfo) {
        c->hostInfoTime = pfTime();
        changeClusterStatus(c, CLUST_STAT_HINFO_REQ, 0);
        theCoreListener().remoteClusterAnswered(c->clusterNo, 2);
    } else {
        c->loadInfoTime = pfTime();
        changeClusterStatus(c, CLUST_STAT_LOAD_REQ, 0);
        theCoreListener().remoteClusterAnswered(c->clusterNo, 3);
    }
    int servers = 0;
    for (const hostNode* h = c->hostList; h != nullptr; h = h->nextPtr)
        if (!(h->hostFlags & HFLAG_JOBVM))
            servers++;
    c->numServers = servers;
}

void preprocessResourceInfoReply(resourceInfoReply* reply) {
    if (myClusterPtr == nullptr)
        return;
    const int servers = myClusterPtr->numServers;
    for (int r = 0; r < reply->nRes; r++) {
        resourceInfoEnt& ent = reply->resources[r];
        if (servers == 1) {
            const int tab = findResTableNo(ent.resourceName);
            if (tab < 0 || !(allInfo.resTable[tab].flags & 0x8))
                continue;
        }
        for (int i = 0; i < ent.nInstances; i++) {
            resourceInstanceEnt& inst = ent.instances[i];
            if (inst.nHosts == servers && servers > 0) {
                // The reply owns each name (freeResourceInfoReply frees
                // them one by one): "all" is a copy of its own, and the list
                // it replaces goes whole.  Without memory the list stays.
                auto* one = static_cast<char**>(calloc(1, sizeof(char*)));
                char* all = strdup("all");
                if (one == nullptr || all == nullptr) {
                    free(one);
                    free(all);
                    continue;
                }
                for (int h = 0; h < inst.nHosts; h++)
                    free(inst.hostNames[h]);
                free(inst.hostNames);
                one[0] = all;
                inst.hostNames = one;
                inst.nHosts = 1;
            }
        }
    }
}

void sendSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "sendSharedRscInfo";
    (void)xdrs;
    (void)reqHdr;
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error on channel <%d>", fname, chan);
        closeChannel(chan);
        return;
    }
    char empty[] = "";
    char* names[] = {empty};
    struct resourceInfoReq req = {1, names, nullptr, 0};
    resourceInfoReply reply = {0, nullptr, 0};
    int size = 0;
    const int rc = checkResources(&req, &reply, &size);
    if (rc != ROQE_NO_ERR && rc != 25) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "checkResources");
        freeResourceInfoReply(&reply);
        reply = {0, nullptr, 0};
        size = 0;
    }
    preprocessResourceInfoReply(&reply);
    const int bufSize = reply.nRes > 0 ? size + 65536 : 65560;
    chanBuffer* buf = nullptr;
    if (chanAllocBuf_(&buf, bufSize) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        freeResourceInfoReply(&reply);
        return;
    }
    if (logClass & (LC_EXEC | LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s: type=SHARED_RSC_INFO, To=%s, nresources=%d, len=%d", fname,
                  c->clusterName, reply.nRes, bufSize);
    XDR x;
    xdrmem_create(&x, buf->data, static_cast<u_int>(bufSize), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_SHARED_RSC_INFO_REPLY;
    if (!xdr_encodeMsg_ZEB(&x, &reply, &hdr, xdrCoder_<&xdr_resourceInfoReply>, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        xdr_destroy(&x);
        chanFreeBuf_(buf);
        freeResourceInfoReply(&reply);
        return;
    }
    buf->len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (chanEnqueue_(chan, buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", fname, "chanEnqueue_", chanErrno);
        chanFreeBuf_(buf);
    }
    freeResourceInfoReply(&reply);
}

void rcvSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "rcvSharedRscInfo";
    clusterNode* c = chan >= 0 && chan < CLUSTER_MAP_SIZE ? clusterMap[chan] : nullptr;
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Protocol error", fname);
        closeChannel(chan);
        return;
    }
    resourceInfoReply reply = {0, nullptr, 0};
    if (!xdr_resourceInfoReply(xdrs, &reply, reqHdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_resourceInfoReply");
        closeChannel(chan);
        return;
    }
    if (reqHdr->opCode == ROQ_SHARED_RSC_INFO_REPLY) {
        if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG, "%s: type=SHARED_RSC_INFO, From=%s, nresouces=%d, len=%d", fname,
                      c->clusterName, reply.nRes, reqHdr->length);
    } else {
        nq_logmsg(LOG_ERR, "%s: type=Unknown, From=%s", fname, c->clusterName);
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_resourceInfoReply(&fx, &c->sharedRscInfo, nullptr);
    c->sharedRscInfo = reply;
    c->sharedRscTime = pfTime();
    changeClusterStatus(c, CLUST_STAT_RES_REQ, 0);
    theCoreListener().remoteClusterAnswered(c->clusterNo, 4);
}
