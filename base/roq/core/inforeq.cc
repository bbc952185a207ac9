// The information requests answered from the daemon's own tables.
#include "base/roq/core/inforeq.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/core/startup.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/tcpreply.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/rec_conf.h"
#include "msg/rec_place.h"
#include "msg/rec_topo.h"
#include "msg/records_cluster.h"
#include "msg/records_shared.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "msg/xtree.h"
#include "util/confdump.h"
#include "util/logger.h"

namespace {

enum {
    PING_NAME_MAX = 64,      // the host name of a ping reply
    CLUSTER_NAME_XDR = 40,   // cluster and host-model names
    CLUSTER_LIST_MAX = 540,  // names a cluster-list reply gathers
    REPLY_BUF = 16384,
};

int xdrPingName(XDR* xdrs, void* record, ZEBHeader*, void*) {
    char* p = static_cast<char*>(record);
    return xdr_boundedString_(xdrs, &p, PING_NAME_MAX);
}

int xdrClusterName(XDR* xdrs, void* record, ZEBHeader*, void*) {
    char* p = static_cast<char*>(record);
    return xdr_string(xdrs, &p, CLUSTER_NAME_XDR);
}

const char* localHostName() {
    if (myHostPtr != nullptr && myHostPtr->hostName != nullptr)
        return myHostPtr->hostName;
    const char* me = nq_getmyhostname2();
    return me != nullptr ? me : "";
}

// The sender, a server of the local cluster, takes announcements by TCP.
void markTcpAnnouncements(const struct sockaddr* from) {
    static const char fname[] = "pingReq()";
    char name[256];
    if (peerNameOffLoop(from, name, sizeof name) == nullptr) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Cannot get host name for %s ", fname,
                  addrText(from, text, sizeof text));
        return;
    }
    if (myClusterPtr == nullptr)
        return;
    if (hostNode* h = findServerNodeInCluster(myClusterPtr, name))
        markHostTcpReachable(h, true);
}

// The first IPv4 address of a host record, network order; 0 when none.
uint32_t firstIPv4(const hostNode* h) {
    for (int i = 0; h->addr != nullptr && i < h->naddr; i++)
        if (h->addr[i].sa.sa_family == AF_INET)
            return reinterpret_cast<const struct sockaddr_in*>(&h->addr[i])->sin_addr.s_addr;
    return 0;
}

}  // namespace

namespace {

// Every ping is answered with the same body, the local host's name: it is
// encoded once, behind room for the header, and again only when the name
// sent (another host record, or its name rewritten) or the header's size
// differs from what it was made for.
struct pingAnswer {
    char name[PING_NAME_MAX + 1] = {};  // as sent: cut at PING_NAME_MAX
    int hdrSize = 0;
    int bodyLen = -1;  // -1 until made
    alignas(8) char bytes[24 + BYTES_PER_XDR_UNIT + PING_NAME_MAX + BYTES_PER_XDR_UNIT];
};
pingAnswer pingKept;

// True when me is sent as the kept name: the same characters up to the
// cut.  Byte by byte, as far as the kept name goes: a library compare's
// set-up cost more than a host name's few characters.
bool sentAs(const char* me, const char* kept) {
    size_t i = 0;
    for (; kept[i] != '\0'; i++)
        if (me[i] != kept[i])
            return false;
    return i == PING_NAME_MAX || me[i] == '\0';
}

// The kept answer for the name me, made again when it is not me's; null
// when it cannot be encoded.
pingAnswer* pingAnswerFor(const char* me) {
    pingAnswer& a = pingKept;
    const int hs = getHdrSize_();
    if (a.bodyLen >= 0 && a.hdrSize == hs && sentAs(me, a.name))
        return &a;
    a.bodyLen = -1;
    const size_t n = strnlen(me, PING_NAME_MAX);
    memcpy(a.name, me, n);
    a.name[n] = '\0';
    if (hs < 0 || static_cast<size_t>(hs) > sizeof a.bytes)
        return nullptr;
    XDR xdrs;
    xdrmem_create(&xdrs, a.bytes + hs, static_cast<u_int>(sizeof a.bytes - hs), XDR_ENCODE);
    const bool ok = xdrPingName(&xdrs, a.name, nullptr, nullptr) != 0;
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    if (!ok)
        return nullptr;
    a.hdrSize = hs;
    a.bodyLen = len;
    return &a;
}

// The ping's reply: the kept answer, or (should it not encode) the name
// through the general reply path, which logs the failure.
int pingReply(const char* fname, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    const char* me = localHostName();
    if (pingAnswer* a = pingAnswerFor(me))
        return replyEncodedBody(fname, from, reqHdr, chan, a->bytes, a->bodyLen);
    char name[PING_NAME_MAX + 1];
    const size_t n = strnlen(me, PING_NAME_MAX);
    memcpy(name, me, n);
    name[n] = '\0';
    return replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, name, xdrPingName, 4096);
}

}  // namespace

void pingReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "pingReq()";
    (void)xdrs;
    if (chan < 0) {
        int rc = pingReply(fname, from, reqHdr, chan);
        if (rc == 0 && announceTcpWaitTime >= 0)
            markTcpAnnouncements(from);
        return;
    }
    // Answered in either mode: a candidate probing the master counts it
    // alive only when this answer comes.
    if (announceTcpWaitTime >= 0)
        markTcpAnnouncements(from);
    pingReply(fname, from, reqHdr, chan);
}

void clusNameReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    (void)xdrs;
    if (myClusterPtr == nullptr || myClusterPtr->clusterName == nullptr) {
        replyMsg("clusNameReq()", from, reqHdr, chan, ROQE_CONF_NOT_READY, nullptr, nullptr, 0);
        return;
    }
    replyMsg("clusNameReq()", from, reqHdr, chan, ROQE_NO_ERR, myClusterPtr->clusterName,
             xdrClusterName, 0);
}

void clusListReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "clusListReq()";
    (void)xdrs;
    (void)chan;
    if (!masterCandidate) {
        wrongMaster(from, nullptr, reqHdr, -1);
        return;
    }
    // The reply is bounded by the table of names and by what its buffer
    // holds once encoded: a longer list is cut, and the cut is logged.
    std::vector<char*> names;
    int total = 0;
    int size = getHdrSize_() + 4;
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        total++;
        const char* n = c->clusterName != nullptr ? c->clusterName : "";
        const int len = static_cast<int>(strnlen(n, CLUSTER_NAME_XDR));
        const int encoded = 4 + ((len + 3) & ~3);
        if (static_cast<int>(names.size()) >= CLUSTER_LIST_MAX || size + encoded > REPLY_BUF)
            continue;
        size += encoded;
        names.push_back(const_cast<char*>(n));
    }
    if (static_cast<int>(names.size()) < total)
        nq_logmsg(LOG_WARNING, "%s: the cluster list is cut to %d of its %d clusters", fname,
                  static_cast<int>(names.size()), total);
    clusterList list;
    list.numClusters = static_cast<int>(names.size());
    list.clusterNames = names.data();
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &list, xdrCoder_<&xdr_clusterList>, REPLY_BUF);
}

void masterInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "masterInfoReq()";
    (void)xdrs;
    const clusterNode* c = myClusterPtr;
    const hostNode* m = nullptr;
    if (c != nullptr)
        m = (c->masterKnown && c->masterPtr != nullptr) ? c->masterPtr : c->prevMasterPtr;
    if (m == nullptr) {
        replyMsg(fname, from, reqHdr, chan, ROQE_MASTER_UNKNOWN, nullptr, nullptr, 0);
        return;
    }
    masterInfo info = {};
    snprintf(info.hostName, sizeof info.hostName, "%s", m->hostName ? m->hostName : "");
    info.addr = firstIPv4(m);
    info.portno = m->statInfo.port;
    if (logClass & LC_DLOG)
        nq_logmsg(LOG_WARNING, "%s: ROQ sending master host name <%s>, masterPtr->hostName", fname,
                  info.hostName);
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &info, xdrCoder_<&xdr_masterInfo>, 0);
}

void showconfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "showconfReq()";
    (void)xdrs;
    if (chan < 0) {
        nq_logmsg(LOG_ERR, "%s Error !", fname);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "chfd is less than 0 (%d)", chan);
        return;
    }
    confParamsDump dump = {};
    int code = ROQE_NO_ERR;
    if (collect_conf_params(&dump, roqParams, nullptr, nullptr) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "collect_conf_params");
        code = ROQE_CONF_DUMP;
    }
    const int size = confParamsXdrSize_(&dump) + getHdrSize_();
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : getHdrSize_()));
    XDR out;
    xdrmem_create(&out, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(code);
    hdr.refCode = reqHdr->refCode;
    if (!xdr_encodeMsg_ZEB(&out, &dump, &hdr, xdrCoder_<&xdr_confParamsDump_>, 0, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
    } else {
        const int len = static_cast<int>(xdr_getpos(&out));
        if (tcpQueueReply(chan, buf.data(), len) != 0) {
            char text[80];
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanWrite_",
                      addrText(from, text, sizeof text));
        }
    }
    xdr_destroy(&out);
    // A collected dump points into the parameter tables: only its own
    // array and time stamp are freed.
    free(dump.entries);
    free(dump.timeStamp);
}

void validateHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "validateHostReq";
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    decisionReq req = {};
    int code;
    if (!xdr_decisionReq(xdrs, &req, reqHdr)) {
        code = ROQE_BAD_ARGS;
    } else if (!masterMe) {
        code = ROQE_WRONG_MASTER;
    } else if (req.numNames != 2 || req.names == nullptr || req.names[1] == nullptr) {
        code = ROQE_BAD_ARGS;
    } else if (findHostNodeByName(req.names[1]) != nullptr) {
        code = ROQE_NO_ERR;
    } else {
        nq_logmsg(LOG_WARNING, "%s: <%s> is non-%s host", fname, req.names[1], "ZEB");
        code = ROQE_BAD_HOST;
    }
    runXdrFree_(xdrCoder_<&xdr_decisionReq>, &req, reqHdr);

    char buf[512];
    const int len = encodeReplyHeader(fname, reqHdr, code, buf, sizeof buf);
    if (len < 0)
        return;
    if (sendReply(fname, buf, len, from, reqHdr, chan) != 0 &&
        replyFailureMayLog(fname, kHandlerFailureLine, from)) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Failed in sending reply to %s (len=%d): %m", fname,
                  addrText(from, text, sizeof text), len);
    }
}

void gpuTopoInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "gpuTopoInfoReq()";
    (void)xdrs;
    if (noGpuTopology == 3 && gpuTopology != nullptr) {
        const int size = xtree_xdrSize(gpuTopology) + 536;
        replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, gpuTopology, xdrCoder_<&xtree_xdr>, size);
        return;
    }
    const int code =
        (noGpuTopology == 1 || noGpuTopology == 4) ? ROQE_NO_GPU_TOPO : ROQE_GPU_TOPO_UNAVAIL;
    replyMsg(fname, from, reqHdr, chan, code, nullptr, nullptr, 0);
}
