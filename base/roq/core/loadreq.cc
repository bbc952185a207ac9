// Load requests and requirement checks: the load of the hosts that satisfy
// a requirement, best first, with the indices its filter names; and whether
// a requirement is well formed.
#include "base/roq/core/loadreq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/loadindex.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/load/reply.h"
#include "base/roq/load/wrongmaster.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/validhosts.h"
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
    const int nIndx = rv.numFilter;
    const int words = nIndx / 32 + 2;
    std::vector<std::string> names;
    std::vector<char*> namePtrs;
    for (int q = 0; q < nIndx; q++)
        names.push_back(allInfo.resTable[rv.filter[q]].name);
    for (std::string& n : names)
        namePtrs.push_back(&n[0]);
    namePtrs.push_back(nullptr);
    std::vector<loadReplyEnt> ents(static_cast<size_t>(e));
    std::vector<int32_t> status(static_cast<size_t>(e) * words, 0);
    std::vector<float> values(static_cast<size_t>(e) * (nIndx > 0 ? nIndx : 1), 0.0f);
    int32_t flags = 0;
    for (int k = 0; k < e; k++) {
        hostNode* h = candList[k];
        loadReplyEnt& ent = ents[static_cast<size_t>(k)];
        snprintf(ent.hostName, sizeof ent.hostName, "%s", h->hostName);
        ent.status = &status[static_cast<size_t>(k) * words];
        ent.li = &values[static_cast<size_t>(k) * (nIndx > 0 ? nIndx : 1)];
        if (hostHasSharedResource(h, allInfo.resTable))
            flags |= 1;
        uint32_t s0 = h->status != nullptr ? h->status[0] : 0;
        if (reqHdr->version < 16)
            s0 &= ~static_cast<uint32_t>(HOST_STAT_DRUDOWN);
        ent.status[0] = static_cast<int32_t>(s0);
        const bool unavail = (s0 & HOST_STAT_UNAVAIL) != 0;
        for (int q = 0; q < nIndx; q++) {
            const int i = rv.filter[q];
            if (unavail) {
                ent.li[q] = (s0 & VM_READY_BIT) ? 0.0f : NQ_INFINIT_LOAD;
                continue;
            }
            if (h->status != nullptr && ((h->status[1 + i / 32] >> (i % 32)) & 1u))
                ent.status[1 + q / 32] |= static_cast<int32_t>(1u << (q % 32));
            if (i <= R15M) {
                if (req.options & PLACE_OPT_EFFECTIVE)
                    ent.li[q] = h->loadIndex[i];
                else if (req.options & PLACE_OPT_NORMALIZE)
                    ent.li[q] = std::max(0.0f, cpuFactorOf(h) * h->loadIndex[i] - 1.0f);
                else
                    ent.li[q] = h->rawLoadIndex[i];
            } else {
                ent.li[q] = h->loadIndex[i];
            }
        }
    }
    // The batch master holds back while the provisioned hosts are not yet
    // known.
    if (zumod_is_enabled() && !zumod_is_inventory_ready())
        flags |= 2;
    loadReply body = {};
    body.nHosts = e;
    body.nIndx = nIndx;
    body.indicies = namePtrs.data();
    body.loadMatrix = ents.empty() ? nullptr : ents.data();
    body.flags = flags;
    body.changeCount = static_cast<int32_t>(updateCount);
    const long size = static_cast<long>(e) * (PLACE_HOSTNAME_LEN + 8 + 4L * words + 4L * nIndx) +
                      40L * nIndx + 1024;
    exclResSwitch = 1;
    freeResVal(&rv);
    replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, &body, xdrCoder_<&xdr_loadReply>,
             static_cast<int>(std::min<long>(size, 64L << 20)));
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
