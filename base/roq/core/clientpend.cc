// Client requests held for the masters of other clusters.
//
// A TCP request that names hosts of remote clusters (or, by default, the
// equivalent clusters) whose information here is older than their cache
// interval asks those clusters for fresh information and is held on its
// connection; the answers (or the loss of a cluster's channel) release it.
#include "base/roq/core/clientpend.h"
#include "base/roq/load/corestate.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/loadreq.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/validhosts.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpconn.h"
#include "msg/chan.h"
#include "msg/procutil.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/sock.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/loopwork.h"
#include "util/params.h"
#include "util/profiler.h"

namespace {

bool remoteConnected(const clusterNode* c) {
    return c != myClusterPtr && (c->status & CLUST_STAT_EXCHANGE) && (c->status & CLUST_STAT_CONN);
}

// Only a connected remote cluster can hold a request: without one there is
// nothing to look for in the request (its handler decodes it anyway).
bool anyRemoteConnected() {
    for (const clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (remoteConnected(c))
            return true;
    return false;
}

// Asks the cluster when its information for this code is stale; true when
// the client must wait for it.
bool staleAsk(clusterNode* c, const ZEBHeader* reqHdr, int code) {
    const int64_t now = pfTime();
    bool stale = false;
    if (code == ROQ_GET_HOSTINFO)
        stale = now - c->hostInfoTime > 2 * static_cast<int64_t>(c->cacheInterval);
    else if (code == ROQ_PLACEMENT || code == ROQ_LOAD_REQ)
        stale = now - c->loadInfoTime > c->cacheInterval;
    else if (code == ROQ_GET_RESOUINFO)
        stale = now - c->sharedRscTime > c->cacheInterval;
    if (!stale)
        return false;
    ZEBHeader ask = *reqHdr;
    ask.opCode = static_cast<int16_t>(code);
    reqInfo(c, &ask);
    return true;
}

// The cluster a name of a request denotes: a cluster by its name, a host
// by its own name, or host@cluster read as the valid-hosts check reads it
// (the host of that cluster), so that however a host is named its
// cluster's cache is tested.
clusterNode* clusterOfRequestName(const char* name) {
    const char* at = name != nullptr ? strchr(name, '@') : nullptr;
    if (at == nullptr)
        return findClusterOfName(name);
    std::string qualified = name;
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (c->clusterName != nullptr && strcmp(at + 1, c->clusterName) == 0 &&
            (findServerNodeByQualifiedName(c, &qualified[0]) != nullptr ||
             findClientNodeByQualifiedName(c, &qualified[0]) != nullptr))
            return c;
    return nullptr;
}

// Runs the request of the code on the client's connection.
void runRequest(int code, XDR* xdrs, clientNode* client, ZEBHeader* reqHdr, int chan) {
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&client->from);
    switch (code) {
        case ROQ_PLACEMENT:
            TIMEIT(1, placeReq(xdrs, from, reqHdr, chan), "placeReq()");
            break;
        case ROQ_LOAD_REQ:
            TIMEIT(1, loadReq(xdrs, from, reqHdr, chan), "loadReq()");
            break;
        case ROQ_GET_HOSTINFO:
            TIMEIT(
                1,
                hostInfoReq(xdrs, findHostNodeByPeerAddr(from, "hostInfoReq"), from, reqHdr, chan),
                "hostInfoReq()");
            break;
        case ROQ_GET_INFO:
            TIMEIT(1, infoReq(xdrs, from, reqHdr, chan), "infoReq()");
            break;
        case ROQ_GET_CLUSINFO:
            TIMEIT(1, clusInfoReq(xdrs, from, reqHdr, chan), "clusInfoReq()");
            break;
        case ROQ_GET_RESOUINFO:
            TIMEIT(1, resourceInfoReq(xdrs, from, reqHdr, chan), "resourceInfoReq()");
            break;
        case ROQ_CMD_SHOWCONF:
            TIMEIT(1, showconfReq(xdrs, from, reqHdr, chan), "showconfReq()");
            break;
        default:
            break;
    }
}

// The reply is queued on the non-blocking channel (tcpQueueReply): a
// client that does not read holds nothing but its own connection.
void blockForHandler(int) {
    if (setCpuAffinity("roq child", nullptr) < 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "clientReq", "setCpuAffinity");
}

// When each held request's wait ends, by channel: the client's own wait
// for an answer, so that a cluster whose master does not answer holds no
// client, nor its slot, for longer.
std::map<int, int64_t> heldDeadline;

int64_t heldWaitMs() {
    const char* text = nqParamValue(NQP_NQX_API_RECVTIMEOUT);
    const int secs = text != nullptr ? atoi(text) : 0;
    const int64_t ms = (secs >= 1 ? secs : 20) * 1000LL;
    // Answered a little before the client gives up.
    return ms > 1000 ? ms - 500 : ms;
}

// Runs the held request of the client on chan now, and closes the
// connection once its answer is out.
void runHeld(int chan, clientNode* client) {
    static const char fname[] = "updClients";
    const int code = client->pendingCode;
    heldDeadline.erase(chan);
    if (logClass & LC_MULTI)
        nq_logmsg(LOG_DEBUG, "%s: Processing pending request queued on channel <%d>", fname, chan);
    blockForHandler(chan);
    chanBuffer* saved = client->savedRequest;
    XDR xdrs;
    xdrmem_create(&xdrs, saved->data, static_cast<u_int>(saved->len), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    if (!xdr_ZEBHeader(&xdrs, &hdr)) {
        // A saved request that no longer decodes ends that client only.
        char text[80];
        nq_logmsg(
            LOG_ERR, "%s: xdr_ZEBHeader() failed; pending request from %s aborted", fname,
            addrText(reinterpret_cast<const struct sockaddr*>(&client->from), text, sizeof text));
        xdr_destroy(&xdrs);
        closeChannel(chan);
        return;
    }
    client->state = 0;
    if (code == ROQ_PLACEMENT || code == ROQ_LOAD_REQ || code == ROQ_GET_HOSTINFO ||
        code == ROQ_GET_RESOUINFO)
        runRequest(code, &xdrs, client, &hdr, chan);
    xdr_destroy(&xdrs);
    tcpCloseWhenSent(chan);
}

}  // namespace

void clientReq(XDR* xdrs, ZEBHeader* reqHdr, int chan) {
    clientNode* client = chan >= 0 && chan < CLIENT_MAP_SIZE ? clientMap[chan] : nullptr;
    if (client == nullptr) {
        closeChannel(chan);
        return;
    }
    client->pendingMask = 0;
    const u_int bodyPos = xdr_getpos(xdrs);
    const struct sockaddr* from = reinterpret_cast<const struct sockaddr*>(&client->from);
    if (tcpMode() && (myClusterPtr == nullptr || myClusterPtr->clusterName == nullptr)) {
        errorBack(from, reqHdr, ROQE_CONF_NOT_READY, chan);
        tcpCloseWhenSent(chan);
        return;
    }
    const int code = client->pendingCode;
    if (code != ROQ_GET_CLUSINFO && anyRemoteConnected()) {
        decisionReq req = {};
        if (xdr_decisionReq(xdrs, &req, reqHdr)) {
            for (int i = 1; i < req.numNames; i++) {
                clusterNode* c = clusterOfRequestName(req.names[i]);
                if (c == nullptr) {
                    client->pendingMask = 0;
                    break;
                }
                if (remoteConnected(c) && staleAsk(c, reqHdr, code))
                    client->pendingMask |= clusterBitOf(c->clusterNo);
            }
            if (req.numNames == 1 && !(req.options & 0x20)) {
                for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
                    if ((c->status & CLUST_STAT_EQUIV) && remoteConnected(c) &&
                        staleAsk(c, reqHdr, code))
                        client->pendingMask |= clusterBitOf(c->clusterNo);
            }
            XDR fx;
            xdrmem_create(&fx, nullptr, 0, XDR_FREE);
            xdr_decisionReq(&fx, &req, reqHdr);
        } else if (code == ROQ_GET_RESOUINFO && isQzLocalCluster()) {
            for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
                if ((c->status & CLUST_STAT_EQUIV) && remoteConnected(c) &&
                    answersSharedRscInfo(c) && staleAsk(c, reqHdr, code))
                    client->pendingMask |= clusterBitOf(c->clusterNo);
        }
    }
    // Requests that never wait for other clusters.
    if (code == ROQ_GET_INFO || code == ROQ_GET_CLUSINFO || code == ROQ_CMD_SHOWCONF)
        client->pendingMask = 0;
    if (client->pendingMask != 0) {
        client->state = 1;
        heldDeadline[chan] = pfMonoMs() + heldWaitMs();
        loopSideWorkAdded();
        return;
    }
    blockForHandler(chan);
    xdr_setpos(xdrs, bodyPos);
    runRequest(code, xdrs, client, reqHdr, chan);
    tcpCloseWhenSent(chan);
}

void updClients(int clusterNo, int event) {
    static const char fname[] = "updClients";
    const uint32_t bit = clusterBitOf(clusterNo);
    if (event < 1 || event > 4) {
        nq_logmsg(LOG_ERR, "%s: Internal error, unknown event <%d>", fname, event);
        return;
    }
    const int top = getChanIndex_();
    for (int chan = 0; chan < top && chan < CLIENT_MAP_SIZE; chan++) {
        clientNode* client = clientMap[chan];
        if (client == nullptr || client->savedRequest == nullptr || client->state != 1)
            continue;
        const int code = client->pendingCode;
        const bool matches = event == 1 || (event == 2 && code == ROQ_GET_HOSTINFO) ||
                             (event == 3 && (code == ROQ_PLACEMENT || code == ROQ_LOAD_REQ)) ||
                             (event == 4 && code == ROQ_GET_RESOUINFO);
        if (matches)
            client->pendingMask &= ~bit;
        if (client->pendingMask != 0)
            continue;
        runHeld(chan, client);
    }
}

void clientChannelClosed(int chan) {
    if (chan < 0 || chan >= CLIENT_MAP_SIZE)
        return;
    heldDeadline.erase(chan);
    if (clientNode* client = clientMap[chan]) {
        chanFreeBuf_(client->savedRequest);
        delete client;
        setClientRecord(chan, nullptr);
    }
}

int heldClientWaitMs(int64_t nowMs) {
    if (heldDeadline.empty())
        return -1;
    int64_t soonest = INT64_MAX;
    for (const auto& h : heldDeadline)
        soonest = h.second < soonest ? h.second : soonest;
    const int64_t left = soonest - nowMs;
    return left <= 0 ? 0 : left > 1000 ? 1000 : static_cast<int>(left);
}

void expireHeldClients(int64_t nowMs) {
    static const char fname[] = "expireHeldClients";
    if (heldDeadline.empty())
        return;
    const int64_t now = nowMs;
    std::vector<int> due;
    for (const auto& h : heldDeadline)
        if (h.second <= now)
            due.push_back(h.first);
    for (const int chan : due) {
        clientNode* client = chan < CLIENT_MAP_SIZE ? clientMap[chan] : nullptr;
        if (client == nullptr || client->state != 1 || client->savedRequest == nullptr) {
            heldDeadline.erase(chan);
            continue;
        }
        if (logClass & LC_MULTI)
            nq_logmsg(LOG_DEBUG,
                      "%s: No answer from remote clusters <0x%x> in time; request on channel <%d> "
                      "answered from what is known",
                      fname, client->pendingMask, chan);
        client->pendingMask = 0;
        runHeld(chan, client);
    }
}
