// Host information replies.
//
// The all-hosts reply is encoded into a buffer sized by the entry
// estimator over the real entries (run-window texts and resource words
// included), so a large cluster gets its whole reply rather than an encode
// failure.
#include "base/roq/core/hostinfo.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/reply.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/xtree.h"
#include "msg/addr.h"
#include "msg/framing.h"
#include "msg/rec_topo.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

const char kWindowsNone[] = "-";
// The debug class of the processor-count messages.
const unsigned kDebugNcpus = 0x40;

// Resource-bit words of the replies: the resource count / 32 + 1.
int replyResWords() {
    return shortInfo.nRes / 32 + 1;
}

// The host's words, padded with zeros to the reply's count.
struct bitWords {
    std::vector<int32_t> have, excl;
};

bool hasResourceNamed(const hostNode* host, const char* name) {
    const int bit = findShortInfoResNo(name);
    if (bit < 0 || host->resBitMaps == nullptr || bit / 32 >= host->resBitWords)
        return false;
    return (host->resBitMaps[bit / 32] >> (bit % 32)) & 1u;
}

// The fields the all-hosts entry and the full entry share.
void fillCommon(hostNode* host, hostInfoEnt* e, std::vector<int32_t>* have,
                std::vector<int32_t>* excl) {
    snprintf(e->hostName, sizeof e->hostName, "%s", host->hostName ? host->hostName : "");
    e->hostType = host->hostType;
    e->hostModel = host->hostModel;
    e->resClass = host->resClass;
    e->windows = const_cast<char*>(host->runWindow.windows != nullptr ? host->runWindow.windows
                                                                      : kWindowsNone);
    e->busyThreshold = host->busyThreshold;
    e->rexPriority = host->rexPriority;
    e->attr = static_cast<int32_t>(host->hostFlags);
    const int words = replyResWords();
    have->assign(static_cast<size_t>(words), 0);
    excl->assign(static_cast<size_t>(words), 0);
    for (int i = 0; i < words && i < host->resBitWords; i++) {
        (*have)[static_cast<size_t>(i)] = static_cast<int32_t>(host->resBitMaps[i]);
        if (host->DResBitMaps != nullptr)
            (*excl)[static_cast<size_t>(i)] = static_cast<int32_t>(host->DResBitMaps[i]);
    }
    e->nRes = words;
    e->resBitMaps = have->data();
    e->DResBitMaps = excl->data();
}

int encodeHostInfoRec(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_hostInfoRec(xdrs, static_cast<hostInfoRec*>(record), hdr);
}

// The copy of the name tables for older requesters.
struct shortInfo shortCopy;

}  // namespace

struct shortInfo* getShortInfoByVersion(int peerVersion) {
    if (peerVersion > 17)
        return &shortInfo;
    shortCopy = shortInfo;
    if (peerVersion < 4 && shortCopy.nRes > 32)
        shortCopy.nRes = 32;
    const int maxTypes = peerVersion < 6 ? 25 : 128;
    const int maxModels = peerVersion < 6 ? 30 : 128;
    if (shortCopy.nTypes > maxTypes)
        shortCopy.nTypes = maxTypes;
    if (shortCopy.nModels > maxModels)
        shortCopy.nModels = maxModels;
    return &shortCopy;
}

void computeHostProcCounts(hostNode* host, int* procs, int* cores, const struct statInfo* info) {
    static const char fname[] = "compute_ncpus";
    if (host == nullptr) {
        *procs = 0;
        *cores = 0;
        return;
    }
    const struct statInfo& s = info != nullptr ? *info : host->statInfo;
    int p = s.maxCpus;
    if (setNprocsEnabled && host->setNprocs > 0 && host->setNprocs != p) {
        if (logClass & kDebugNcpus)
            nq_logmsg(LOG_DEBUG, "%s: Changing number of physical procs from %d to %d for host %s.",
                      fname, p, host->setNprocs, host->hostName);
        p = host->setNprocs;
    }
    int c = s.cores_per_proc > 0 ? s.cores_per_proc : 1;
    if (setNprocsEnabled && host->setNcores > 0 && host->setNcores != c) {
        if (logClass & kDebugNcpus)
            nq_logmsg(LOG_DEBUG, "%s: Changing number of cores from %d to %d for host %s.", fname,
                      c, host->setNcores, host->hostName);
        c = host->setNcores;
    }
    *procs = p;
    *cores = c;
}

int compute_ncpus(hostNode* host) {
    static const char fname[] = "compute_ncpus";
    if (host == nullptr)
        return 0;
    int p = 0, c = 0;
    computeHostProcCounts(host, &p, &c, nullptr);
    const char* define = getenv("ZEB_DEFINE_NCPUS");
    if (logClass & kDebugNcpus) {
        const char* dual = getenv("NQX_ENABLE_DUALCORE");
        if (dual == nullptr)
            nq_logmsg(LOG_DEBUG2, "%s: ZEB/NQX_ENABLE_DUALCORE is unset.", fname);
        else
            nq_logmsg(LOG_DEBUG2, "%s: ZEB/NQX_ENABLE_DUALCORE is set to '%s'", fname, dual);
        if (define == nullptr)
            nq_logmsg(LOG_DEBUG2, "%s: ZEB_DEFINE_NCPUS is unset.", fname);
        else
            nq_logmsg(LOG_DEBUG2, "%s: ZEB_DEFINE_NCPUS is set to '%s'", fname, define);
    }
    int mode = 2;
    if (define != nullptr && strcasecmp(define, "procs") == 0)
        mode = 1;
    else if (define != nullptr && strcasecmp(define, "threads") == 0)
        mode = 3;
    static const struct {
        const char* name;
        int mode;
    } kPerHost[] = {
        {"define_ncpus_procs", 1}, {"define_ncpus_cores", 2}, {"define_ncpus_threads", 3}};
    for (const auto& r : kPerHost) {
        if (hasResourceNamed(host, r.name)) {
            mode = r.mode;
            if (logClass & kDebugNcpus)
                nq_logmsg(LOG_DEBUG, "%s: %s is set for host %s.", fname, r.name, host->hostName);
        }
    }
    if (mode == 1)
        return p;
    const bool overridden = setNprocsEnabled && (host->setNprocs > 0 || host->setNcores > 0);
    int sockets = 0, coresInTree = 0, units = 0;
    if (!overridden && host->topology != nullptr) {
        sockets = xtree_countType(host->topology, XTREE_SOCKET);
        coresInTree = xtree_countType(host->topology, XTREE_CORE);
        units = xtree_countType(host->topology, XTREE_PU);
    }
    if (mode == 2) {
        if (coresInTree > 0)
            return coresInTree;
        if (sockets > 0)
            return sockets;
        if (units > 0)
            return units;
        return p * c;
    }
    if (units > 0)
        return units;
    if (coresInTree > 0)
        return coresInTree;
    if (sockets > 0)
        return sockets;
    const int t = host->statInfo.threads_per_core;
    return t > 0 ? p * c * t : p * c;
}

int fillHostInfoEnt(hostNode* host, hostInfoEnt* entry, const ZEBHeader* reqHdr, int options) {
    (void)options;
    if (host == nullptr || entry == nullptr)
        return -1;
    // The bit maps stay with the host record: its own words are long
    // enough for the reply's count, which comes from the same table.
    std::vector<int32_t> have, excl;
    fillCommon(host, entry, &have, &excl);
    entry->resBitMaps = reinterpret_cast<int32_t*>(host->resBitMaps);
    entry->DResBitMaps = reinterpret_cast<int32_t*>(host->DResBitMaps);
    entry->nRes = host->resBitWords < replyResWords() ? host->resBitWords : replyResWords();
    const bool valid = host->infoValid != 0;
    const bool ready = !valid && zumod_host_is_ready(host);
    const struct statInfo& s = host->statInfo;
    entry->maxCpus = valid || ready ? compute_ncpus(host) : 0;
    entry->maxMem = valid || ready ? s.maxMem : 0;
    entry->maxSwap = valid ? s.maxSwap : 0;
    entry->maxTmp = valid ? s.maxTmp : 0;
    entry->nDisks = valid ? s.nDisks : 0;
    entry->procValue = valid ? s.procCount1 : -1;
    entry->coresExtra = valid || ready ? s.procCount2 : 0;
    entry->pprocs = valid || ready ? s.maxCpus : 0;
    entry->cores = valid || ready ? s.cores_per_proc : 0;
    entry->threads = valid || ready ? s.threads_per_core : 0;
    entry->topology = valid || ready ? host->topology : nullptr;
    memset(&entry->addr, 0, sizeof entry->addr);
    if (host->naddr > 0 && host->addr != nullptr)
        entry->addr = host->addr[0];
    entry->joinTime = static_cast<int64_t>(host->joinTime);
    if (host->inactivityCount == -1)
        entry->flags = 0;
    else
        entry->flags = (host->hostFlags & HFLAG_DYNAMIC)  ? 9
                       : (host->hostFlags & HFLAG_SERVER) ? 1
                                                          : 0;
    if (hostHasSharedResource(host, allInfo.resTable))
        entry->flags |= 4;
    if (reqHdr != nullptr && reqHdr->version < 11 &&
        (entry->attr & (0x100000 | 0x2000 | 0x800000 | 0x200000 | 0x40000000)))
        entry->attr |= 0x2;
    return 0;
}

unsigned int hostInfoReplySize(const hostInfoRec* reply) {
    if (reply == nullptr)
        return 0;
    const struct shortInfo* t = reply->nameTables;
    unsigned long size = 13408;
    if (t != nullptr)
        size += 48ul * static_cast<unsigned>(t->nRes) + 40ul * static_cast<unsigned>(t->nTypes) +
                44ul * static_cast<unsigned>(t->nModels);
    for (int i = 0; i < reply->numHosts; i++) {
        const hostInfoEnt& e = reply->hostMatrix[i];
        // The address goes as text, the topology as its own record.
        size += static_cast<unsigned>(
            hostEntryXdrSize_(e.hostName, e.windows, reply->nIndx + 2 * e.nRes + 24, 0));
        if (e.topology != nullptr)
            size += static_cast<unsigned>(xtree_xdrSize(e.topology)) + 4;
        size += 4ul * static_cast<unsigned>(e.nRes) + 8 + 28;
    }
    return size > 0x7fffffff ? 0x7fffffff : static_cast<unsigned int>(size);
}

std::vector<char> allHostsReply(const ZEBHeader* reqHdr) {
    static const char fname[] = "getAllHostsReq";
    std::vector<hostNode*> hosts;
    if (myClusterPtr != nullptr) {
        for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
            hosts.push_back(h);
        for (hostNode* h = myClusterPtr->clientList; h != nullptr; h = h->nextPtr)
            hosts.push_back(h);
    }
    std::vector<hostInfoEnt> entries(hosts.size());
    std::vector<std::vector<int32_t>> words(2 * hosts.size());
    for (size_t i = 0; i < hosts.size(); i++) {
        hostNode* host = hosts[i];
        hostInfoEnt& e = entries[i];
        fillCommon(host, &e, &words[2 * i], &words[2 * i + 1]);
        const bool valid = host->infoValid != 0;
        const bool ready = !valid && zumod_host_is_ready(host);
        const struct statInfo& s = host->statInfo;
        e.maxCpus = valid || ready ? s.maxCpus : 0;
        e.maxMem = valid || ready ? s.maxMem : 0;
        e.maxSwap = valid ? s.maxSwap : 0;
        e.maxTmp = valid ? s.maxTmp : 0;
        e.nDisks = valid ? s.nDisks : 0;
        if (host->inactivityCount == -1)
            e.flags = 0;
        else
            e.flags = (host->hostFlags & HFLAG_DYNAMIC)  ? 8
                      : (host->hostFlags & HFLAG_SERVER) ? 1
                                                         : 0;
    }
    hostInfoRec rec = {};
    rec.numHosts = static_cast<int32_t>(hosts.size());
    rec.nIndx = allInfo.numIndx;
    rec.nameTables = getShortInfoByVersion(reqHdr->version);
    rec.hostMatrix = entries.empty() ? nullptr : entries.data();

    unsigned int size = hostInfoReplySize(&rec) + 64;
    if (size < 65536)
        size = 65536;
    std::vector<char> buf;
    try {
        buf.resize(size);
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return {};
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), size, XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQE_NO_ERR;
    hdr.refCode = reqHdr->refCode;
    if (!xdr_encodeMsg_ZEB(&xdrs, &rec, &hdr, encodeHostInfoRec, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        xdr_destroy(&xdrs);
        return {};
    }
    buf.resize(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return buf;
}

void getAllHostsReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "getAllHostsReq";
    (void)xdrs;
    const std::vector<char> reply = allHostsReply(reqHdr);
    if (reply.empty())
        return;
    if (sendReply(fname, reply.data(), static_cast<int>(reply.size()), from, reqHdr, chan) < 0)
        nq_logmsg(LOG_ERR, "%s: Failed in sending get all hosts reply: %m", fname);
}

void cpuBindInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    int32_t flags = 0;
    if (!xdr_int32_t(xdrs, &flags)) {
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    // No code of this daemon fills the CPU-binding table.
    errorBack(from, reqHdr, ROQE_CPUBIND, chan);
}
