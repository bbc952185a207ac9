// Load adjustment: a placement means new work will soon load the chosen
// hosts, long before their next load updates show it, so the hosts carry
// the extra load of the placed instances at once.  The master applies its
// own decisions directly (the same effect as receiving its own job-transfer
// message) and a slave tells the master.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/load/readload.h"
#include "base/roq/place/hosteval.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/framing.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/logger.h"

namespace {

bool unavailable(const hostNode* h) {
    return h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL);
}

bool jackUpBusy() {
    for (int i = 0; roqParams[i].name != nullptr; i++)
        if (strcmp(roqParams[i].name, "NQX_ROQ_JACKUP_BUSY") == 0)
            return roqParams[i].value != nullptr;
    return false;
}

// The job-transfer message, encoded.  Its length, or -1.
int encodeXfer(jobXfer* xfer, std::vector<char>* buf) {
    buf->assign(PLACE_REPLY_BUF, 0);
    ZEBHeader hdr = {};
    hdr.opCode = ROQ_JOB_XFER;
    hdr.refCode = 0;
    hdr.version = ZEB_PROTOCOL_VERSION;
    XDR x;
    xdrmem_create(&x, buf->data(), PLACE_REPLY_BUF, XDR_ENCODE);
    int len = -1;
    if (xdr_encodeMsg_ZEB(&x, xfer, &hdr, xdrCoder_<&xdr_jobXfer>, 0, nullptr))
        len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    return len;
}

// Counts and sends one job-transfer datagram.  0 or -1.
int sendXfer(const std::vector<char>& buf, int len, const sockaddr_storage& to) {
    countReply(ROQ_JOB_XFER);
    return sendToDaemon(buf.data(), len, reinterpret_cast<const sockaddr*>(&to));
}

bool roqSockUsable(const char* fname) {
    if (roqSock < 0 && !udpQueueEnabled) {
        nq_logmsg(LOG_ERR, "%s: invalid channel(roqSock=%d)", fname, roqSock);
        return false;
    }
    return true;
}

}  // namespace

void adjHostIndex(int index, hostNode* host, float x) {
    if (unavailable(host) || host->loadIndex == nullptr)
        return;
    if (!adjustHostLoadValue(host, index, x, cpuFactorOf(host)))
        return;
    hostRowChanged(host);
    if (host == myHostPtr && extraLoad != nullptr) {
        setExtraLoad(index, x);
        startExtraLoadCountdown(static_cast<uint8_t>(adjustDuration > 0 ? adjustDuration : 0));
    }
}

void setHostBusy(int index, hostNode* host) {
    if (host->status == nullptr || host->busyThreshold == nullptr || liTable == nullptr)
        return;
    float h;
    if (index == R15S || index == R1M)
        h = effRunQueueLen(host->rawLoadIndex[index], 1.0f, compute_ncpus(host)) - 1.0f;
    else
        h = host->loadIndex[index];
    const float t = host->busyThreshold[index];
    const bool busy = liTable[index].increasing ? h > t : h < t;
    if (!busy)
        return;
    markIndexBusy(host, index, true);
    hostRowChanged(host);
}

void updExtraLoad(hostNode** hosts, const char* resReq, int count) {
    static const char fname[] = "updExtraLoad";
    if (hosts == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Null host pointer", fname);
        return;
    }
    resVal rv = {};
    initResVal(&rv);
    if (parseResReq(resReq != nullptr ? resReq : "", &rv, &allInfo,
                    PR_RUSAGE | (newParser ? PR_STRICT : 0)) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "parseResReq", resReq ? resReq : "");
        freeResVal(&rv);
        return;
    }
    requestLoadSendNow();
    const time_t now = pfTime();
    const bool jackUp = jackUpBusy();
    for (int n = 0; n < count; n++) {
        hostNode* h = hosts[n];
        if (h == nullptr)
            continue;
        int b = std::min<int>(h->statInfo.maxCpus, h->numInstances);
        if (b < 0)
            b = 1;
        float factor = static_cast<float>(b);
        if (h->adjustTime + static_cast<time_t>(adjustDuration * exchIntvl) > now)
            factor = 0.2f * b;
        h->adjustTime = now;
        for (int i = 0; i < NBUILTINDEX && i < allInfo.numIndx; i++) {
            if (i == R15M || liTable == nullptr)
                continue;
            float g;
            if ((rv.usageLowMask >> i) & 1u) {
                const float v = std::fabs(rv.usageValue[i]);
                if (v < NQ_INFINIT_LOAD)
                    g = liTable[i].increasing ? std::min(v, liTable[i].jobLoadLimit)
                                              : std::max(-v, liTable[i].jobLoadLimit);
                else
                    g = liTable[i].jobLoadLimit;
            } else {
                g = liTable[i].jobLoad;
            }
            adjHostIndex(i, h, g * factor);
            if (jackUp)
                setHostBusy(i, h);
        }
    }
    freeResVal(&rv);
}

void loadAdj(jobXfer* xfer, hostNode** hosts, int count, int tellMaster) {
    static const char fname[] = "loadAdj";
    if (!roqSockUsable(fname))
        return;
    if (tellMaster) {
        if (masterMe) {
            // The master's own decision: applied as its job-transfer message
            // would be, without the round trip.
            for (int i = 0; i < count && i < xfer->count; i++)
                hosts[i]->numInstances =
                    static_cast<int16_t>(std::clamp<int32_t>(xfer->placeInfo[i].count, 0, 32767));
            updExtraLoad(hosts, xfer->resReq, count);
            return;
        }
        sockaddr_storage to = {};
        hostNode* master = myClusterPtr != nullptr && myClusterPtr->masterKnown
                               ? myClusterPtr->masterPtr
                               : nullptr;
        if (master == nullptr || !getHostNodeIPAddr(master, &to)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
            return;
        }
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = roqPort;
        std::vector<char> buf;
        int len = encodeXfer(xfer, &buf);
        if (len < 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader/xdr_jobXfer");
            return;
        }
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "loadAdj: tell master(%s) of job xfer (len=%d)", master->hostName,
                      len);
        if (sendXfer(buf, len, to) < 0)
            nq_logmsg(LOG_ERR, "%s: Failed to tell master(%s) of job xfer (len=%d): %m", fname,
                      master->hostName, len);
        return;
    }
    updExtraLoad(hosts, xfer->resReq, count);
    hostNode* master =
        myClusterPtr != nullptr && myClusterPtr->masterKnown ? myClusterPtr->masterPtr : nullptr;
    std::vector<char> buf;
    for (int i = 0; i < count; i++) {
        hostNode* h = hosts[i];
        if ((master != nullptr && h == master) || h->naddr == 0)
            continue;
        sockaddr_storage to = {};
        if (!getHostNodeIPAddr(h, &to)) {
            nq_logmsg(LOG_ERR, "%s: getHostNodeIPAddr failed for host %s", fname, h->hostName);
            continue;
        }
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = roqPort;
        int len = buf.empty() ? encodeXfer(xfer, &buf) : static_cast<int>(buf.size());
        if (len < 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader/xdr_jobXfer");
            return;
        }
        buf.resize(static_cast<size_t>(len));
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "loadAdj: inform destination host %s (len=%d) of job xfer",
                      h->hostName, len);
        if (sendXfer(buf, len, to) < 0) {
            nq_logmsg(LOG_ERR, "%s: Failed to inform destination host %s (len=%d) of job xfer: %m",
                      fname, h->hostName, len);
            return;
        }
    }
}

void loadadjReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "loadadjReq";
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...", fname);
    setExclResSwitch(1);
    if (!masterMe) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    jobXfer xfer = {};
    struct XferFree {
        jobXfer* x;
        ZEBHeader h;
        bool on = false;
        ~XferFree() {
            if (!on)
                return;
            XDR f;
            f.x_op = XDR_FREE;
            xdr_jobXfer(&f, x, &h);
        }
    } release{&xfer, *reqHdr};
    if (!xdr_jobXfer(xdrs, &xfer, reqHdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_jobXfer");
        replyMsg(fname, from, reqHdr, chan, ROQE_BAD_ARGS, nullptr, nullptr, PLACE_REPLY_BUF);
        return;
    }
    release.on = true;
    int reply = ROQE_NO_ERR;
    resVal rv = {};
    initResVal(&rv);
    do {
        if (initCandList() < 0) {
            reply = ROQE_NO_MEM;
            break;
        }
        hostEvalInfo local;
        if (myHostPtr != nullptr)
            fillHostEvalInfo(&local, myHostPtr, myHostPtr, 1);
        int rc = parseResReq(xfer.resReq != nullptr ? xfer.resReq : "", &rv, &allInfo,
                             PR_RUSAGE | (newParser ? PR_STRICT : 0));
        if (rc != 0) {
            reply = rc == RR_BAD_VALUE        ? ROQE_UNKNOWN_RES_VALUE
                    : rc == RR_BAD_NAME       ? ROQE_UNKNOWN_RES
                    : rc == RR_NON_CONSUMABLE ? ROQE_NOT_CONSUMABLE
                                              : ROQE_BAD_RESREQ;
            break;
        }
        if (myHostPtr != nullptr) {
            int r = evalSelect(rv.selectStr, &local, 0);
            if (logClass & LC_LOADINDX)
                printEvalResult(r, fname, myHostPtr->hostName, rv.selectStr);
            if (r < 0) {
                reply = ROQE_BAD_RESREQ;
                break;
            }
        }
        int n = 0;
        const int entries = std::max(0, xfer.count);
        for (int e = 0; e < entries && myClusterPtr != nullptr; e++) {
            hostNode* h = findHostNodeInList(myClusterPtr->hostList, xfer.placeInfo[e].hostName);
            if (h == nullptr)
                continue;
            const int add = std::max(0, xfer.placeInfo[e].count);
            int at = -1;
            for (int c = 0; c < n; c++)
                if (candList[c] == h)
                    at = c;
            if (at >= 0) {
                h->numInstances = static_cast<int16_t>(std::min(32767, h->numInstances + add));
                continue;
            }
            if (addCandList(h, n) < 0) {
                reply = ROQE_NO_MEM;
                break;
            }
            h->numInstances = static_cast<int16_t>(std::min(32767, add));
            n++;
        }
        if (reply != ROQE_NO_ERR)
            break;
        loadAdj(&xfer, candList, n, 0);
    } while (false);
    freeResVal(&rv);
    replyMsg(fname, from, reqHdr, chan, reply, nullptr, nullptr, PLACE_REPLY_BUF);
}

void jobxferReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    static const char fname[] = "jobxferReq()";
    // Over TCP as over UDP: only a daemon of the cluster tells the master
    // of its placements, or anyone could make hosts look busy.
    if (!daemonUpdateOk(from, chan, fname, "job-transfer notice"))
        return;
    clusterNode* cluster = myClusterPtr;
    if (cluster != nullptr && cluster->masterKnown && cluster->masterPtr != nullptr &&
        hostEntryHasAddr(cluster->masterPtr, from))
        noteMasterAlive(cluster);
    jobXfer xfer = {};
    if (!xdr_jobXfer(xdrs, &xfer, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_jobXfer");
        return;
    }
    for (int i = 0; i < xfer.count; i++) {
        const char* name = xfer.placeInfo[i].hostName;
        hostNode* host = findHostNodeByName(name);
        if (host == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s not found in jobxferReq", fname, name);
            continue;
        }
        host->numInstances =
            static_cast<int16_t>(std::clamp<int32_t>(xfer.placeInfo[i].count, -1, INT16_MAX));
        updExtraLoad(&host, xfer.resReq, 1);
    }
    XDR f;
    f.x_op = XDR_FREE;
    xdr_jobXfer(&f, &xfer, hdr);
}
