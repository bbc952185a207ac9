// Host information replies.
//
// The all-hosts reply is encoded into a buffer sized by the entry
// estimator over the real entries (run-window texts and resource words
// included), so a large cluster gets its whole reply rather than an encode
// failure.
#include "base/roq/core/hostinfo.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/addr.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/rec_place.h"
#include "msg/rec_topo.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "msg/xtree.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

const char kWindowsNone[] = "-";

// Resource-bit words of the replies: the resource count / 32 + 1.
int replyResWords() {
    return shortInfo.nRes / 32 + 1;
}

// The host's words, padded with zeros to the reply's count.
struct bitWords {
    std::vector<int32_t> have, excl;
};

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

int fillHostInfoEnt(hostNode* host, hostInfoEnt* entry, const ZEBHeader* reqHdr, int options) {
    if (host == nullptr || entry == nullptr)
        return -1;
    // The bit maps stay with the host record: its own words are long
    // enough for the reply's count, which comes from the same table.
    std::vector<int32_t> have, excl;
    fillCommon(host, entry, &have, &excl);
    if ((options & PLACE_OPT_CLUSTER_NAMES) && host->cluster != nullptr &&
        host->cluster != myClusterPtr && host->cluster->clusterName != nullptr &&
        isQzLocalCluster()) {
        // snprintf cuts the combined name to the field's 63 characters.
        snprintf(entry->hostName, sizeof entry->hostName, "%s@%s",
                 host->hostName ? host->hostName : "", host->cluster->clusterName);
    }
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
        memcpy(&entry->addr, &host->addr[0], sizeof host->addr[0]);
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
        // A host removed but kept in the table belongs to the cluster no
        // more than one never heard of, until it joins again.
        if (host->inactivityCount == -1 ||
            (host->status != nullptr && (host->status[0] & HOST_STAT_REMOVING)))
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
    if (reply.empty()) {
        // Logged; the client gets an answer rather than a closed
        // connection.
        errorBack(from, reqHdr, ROQE_PROTOCOL, chan);
        return;
    }
    if (sendReply(fname, reply.data(), static_cast<int>(reply.size()), from, reqHdr, chan) < 0 &&
        replyFailureMayLog(fname, kHandlerFailureLine, from))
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

void hostInfoReq(XDR* xdrs, hostNode* requestingHost, const struct sockaddr* from,
                 ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "hostInfoReq";
    const bool traced = (logClass & (LC_TRACE | LC_COMM | LC_HANG)) != 0;
    if (traced)
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    struct ExclReset {
        ~ExclReset() { setExclResSwitch(1); }
    } exclGuard;
    setExclResSwitch(1);
    char text[80];
    decisionReq req = {};
    if (!xdr_decisionReq(xdrs, &req, reqHdr)) {
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, 512);
        return;
    }
    decisionReqRelease release{&req, *reqHdr};
    updateTluIndex();

    // Without names the request is about the requesting host: the list
    // keeps its first slot for the requester, so the requester is named
    // there and once more as the host asked about.
    std::vector<char*> ownNames;
    char** names = req.names;
    int numNames = req.numNames;
    std::string requester;
    if (requestingHost != nullptr && requestingHost->hostName != nullptr)
        requester = requestingHost->hostName;
    else if (req.numNames > 0 && req.names != nullptr && req.names[0] != nullptr)
        requester = req.names[0];
    if (numNames <= 0 || names == nullptr) {
        if (requester.empty()) {
            nq_logmsg(LOG_INFO,
                      "%s: validHosts() failed for bad cluster/host name requested from <%s>",
                      fname, addrText(from, text, sizeof text));
            replyMsg(fname, from, reqHdr, chan, ROQE_BAD_HOST, nullptr, nullptr, 512);
            return;
        }
        if (traced) {
            const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(from);
            nq_logmsg(LOG_DEBUG,
                      "%s: The preferred hosts is NULL for this request which come from %s:%d "
                      "<%s>, add the from host to default value.",
                      fname, addrText(from, text, sizeof text),
                      from != nullptr ? ntohs(in->sin_port) : 0, requester.c_str());
        }
        ownNames = {&requester[0], &requester[0]};
        names = ownNames.data();
        numNames = 2;
        req.selection = DECISION_FROM_NAMES;
    }
    if (!masterMe &&
        !(req.selection == DECISION_FROM_NAMES && numNames == 2 && myHostPtr != nullptr &&
          names[1] != nullptr && hostNameMatch_(names[1], myHostPtr->hostName))) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    char whole = 0;
    if (!validHosts(names, numNames, &whole, req.options)) {
        nq_logmsg(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested from <%s>",
                  fname, addrText(from, text, sizeof text));
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_HOST, nullptr, nullptr, 512);
        return;
    }
    resVal rv = {};
    initResVal(&rv);
    struct RvFree {
        resVal* rv;
        ~RvFree() { freeResVal(rv); }
    } rvFree{&rv};
    const int flags = PR_SELECT | ((req.options & PLACE_OPT_TYPE_CHECK) ? PR_DEFLT_TYPE : 0) |
                      (newParser ? PR_STRICT : 0);
    const int rc = parseResReq(req.resReq != nullptr ? req.resReq : "", &rv, &allInfo, flags);
    if (rc != 0) {
        const int reply = rc == RR_BAD_VALUE  ? ROQE_UNKNOWN_RES_VALUE
                          : rc == RR_BAD_NAME ? ROQE_UNKNOWN_RES
                                              : ROQE_BAD_RESREQ;
        replyMsg(fname, from, reqHdr, chan, reply, nullptr, nullptr, 512);
        return;
    }
    if (myHostPtr != nullptr) {
        hostEvalInfo local;
        fillHostEvalInfo(&local, myHostPtr, myHostPtr, 1);
        const int r = evalSelect(rv.selectStr, &local, req.options & PLACE_OPT_TYPE_CHECK);
        if (logClass & LC_LOADINDX)
            printEvalResult(r, fname, myHostPtr->hostName, rv.selectStr);
        if (r < 0) {
            replyMsg(fname, from, reqHdr, chan, ROQE_BAD_RESREQ, nullptr, nullptr, 512);
            return;
        }
    }
    hostNode* asking = requestingHost != nullptr ? requestingHost
                       : requester.empty()       ? nullptr
                                                 : findHostNodeByName(requester.c_str());
    const char* typeName = "unknown";
    if (asking != nullptr && asking->hostType >= 0 && asking->hostType < shortInfo.nTypes &&
        shortInfo.hostTypes[asking->hostType] != nullptr)
        typeName = shortInfo.hostTypes[asking->hostType];
    snprintf(req.hostType, sizeof req.hostType, "%s", typeName);
    setRequestingHost(asking);
    // getEligibleSites reads the names from the request itself.
    char** savedNames = req.names;
    const int savedCount = req.numNames;
    req.names = names;
    req.numNames = numNames;
    int found = 0;
    const int count = getEligibleSites(&rv, &req, 1, &found);
    req.names = savedNames;
    req.numNames = savedCount;
    if (count < 0) {
        replyMsg(fname, from, reqHdr, chan, ROQE_NO_MEM, nullptr, nullptr, 512);
        return;
    }
    if (count == 0) {
        replyMsg(fname, from, reqHdr, chan, ROQE_NOT_ENOUGH_HOSTS, nullptr, nullptr, 512);
        return;
    }
    std::vector<hostInfoEnt> entries;
    try {
        entries.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        replyMsg(fname, from, reqHdr, chan, ROQE_NO_MEM, nullptr, nullptr, 512);
        return;
    }
    for (int i = 0; i < count; i++)
        fillHostInfoEnt(candList[i], &entries[static_cast<size_t>(i)], reqHdr, req.options);
    hostInfoRec rec = {};
    rec.numHosts = count;
    rec.nIndx = allInfo.numIndx;
    rec.nameTables = getShortInfoByVersion(reqHdr->version);
    rec.hostMatrix = entries.data();
    unsigned int size = hostInfoReplySize(&rec);
    if (size < 65536)
        size = 65536;
    const int sent = replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &rec, encodeHostInfoRec,
                              static_cast<int>(size));
    // A reply that cannot be encoded is still answered: silence would
    // leave the client waiting out its time-out with no reason.
    if (sent == -2)
        replyMsg(fname, from, reqHdr, chan, ROQE_PROTOCOL, nullptr, nullptr, 512);
    else if (sent != 0 && replyFailureMayLog(fname, kHandlerFailureLine, from))
        nq_logmsg(LOG_ERR, "%s: Failed in sending nqload reply to %s (len=%u): %m", fname,
                  addrText(from, text, sizeof text), size);
}

hostInfoRec* getHostInfoReplay(const char* hostName, const ZEBHeader* reqHdr, char* messageBuffer) {
    static const char fname[] = "getHostInfoReplay";
    auto* rec = static_cast<hostInfoRec*>(calloc(1, sizeof(hostInfoRec)));
    if (rec == nullptr) {
        if (messageBuffer != nullptr)
            fmtErrMsg_(LOG_ERR, fname, messageBuffer, "Out of memory");
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return nullptr;
    }
    hostNode* host = myClusterPtr != nullptr && hostName != nullptr
                         ? findHostNodeInList(myClusterPtr->hostList, hostName)
                         : nullptr;
    if (host == nullptr) {
        if (messageBuffer != nullptr)
            fmtErrMsg_(LOG_DEBUG, fname, messageBuffer,
                       "Roq encounter with an error during handling the request");
        free(rec);
        return nullptr;
    }
    rec->hostMatrix = static_cast<hostInfoEnt*>(calloc(1, sizeof(hostInfoEnt)));
    if (rec->hostMatrix == nullptr) {
        if (messageBuffer != nullptr)
            fmtErrMsg_(LOG_ERR, fname, messageBuffer, "Out of memory");
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        free(rec);
        return nullptr;
    }
    rec->numHosts = 1;
    rec->nIndx = allInfo.numIndx;
    rec->nameTables =
        getShortInfoByVersion(reqHdr != nullptr ? reqHdr->version : int{ZEB_PROTOCOL_VERSION});
    fillHostInfoEnt(host, rec->hostMatrix, reqHdr, 0);
    return rec;
}

void freeHostInfoReplay(hostInfoRec* reply) {
    if (reply == nullptr)
        return;
    free(reply->hostMatrix);
    free(reply);
}
