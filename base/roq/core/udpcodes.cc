// The request codes and what a datagram passes on its way to a handler:
// the handler of each code (udpTable), the codes that pass without the
// sender gate or before the daemon is configured, the counting gate, the
// sender gate with its answer to a refused request, and serveDgram, which
// takes one datagram through them.  They share one file so that the path
// every request runs through stays one piece of code.
//
// A header whose length exceeds the datagram is not a fault: some messages
// carry more than their header says, and handlers decode only what
// arrived.
#include "base/roq/core/udpdispatch.h"

#include <netdb.h>
#include <netinet/in.h>

#include <strings.h>
#include <cstring>
#include <memory>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/confreq.h"
#include "base/roq/core/control.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/loadreq.h"
#include "base/roq/core/membership.h"
#include "base/roq/core/passwdreq.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/udpinternal.h"
#include "base/roq/core/udpsender.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/election.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/place/placereq.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/reqcode.h"
#include "util/logger.h"
#include "util/profiler.h"
#include "util/ratelog.h"

int lastUnknownCode = 0;

hostNode* udpReqSenderHost = nullptr;

using udppriv::dropLevel;
using udppriv::fromOwnPeerSocket;
using udppriv::fromOwnSocket;
using udppriv::heldDatagram;
using udppriv::holdForTakeOverOrDrop;
using udppriv::portOf;
using udppriv::serveDgram;

namespace {

const char kMain[] = "main";

bool rowYes(int row) {
    const char* v = roqParams[row].value;
    return v != nullptr && strcasecmp(v, "Y") == 0;
}

const unsigned char kExempt[] = {19, 20, 21, 22, 23, 24, 25, 26, 39, 102, 105};
const unsigned char kReadyFree[] = {10, 13, 29, 33, 50, 53, 54, 103};

bool inList(const unsigned char* list, size_t n, int code) {
    for (size_t i = 0; i < n; i++)
        if (list[i] == code)
            return true;
    return false;
}

struct udpEntry {
    roqReqHandler handler;
    bool timed;  // masterInfoReq and infoReq
};

// The heartbeat handler takes the sender's host.
void servAvailFromDgram(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    servAvailReq(xdrs, udpReqSenderHost, from, reqHdr, chan);
}

// The host-information handler takes the requesting host as well.
void hostInfoFromDgram(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    hostInfoReq(xdrs, findHostNodeByPeerAddr(from, "hostInfoReq"), from, reqHdr, chan);
}

void clusterRegisterFromDgram(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int) {
    clusterRegister(xdrs, from, reqHdr);
}

// The request codes with a UDP handler built so far.  Every other code is
// an unknown request (reply 7) until its handler lands.
udpEntry udpTable(int code) {
    switch (code) {
        case ROQ_GET_CLUSNAME:
        case ROQ_GET_CLUSNAME1:
            return {clusNameReq, false};
        case ROQ_GET_MASTINFO:
        case ROQ_GET_MASTINFO1:
            return {masterInfoReq, true};
        case ROQ_GET_CPUF:
            return {cpufReq, false};
        case ROQ_PING:
            return {pingReq, false};
        case ROQ_GET_CLUSNAMES:
            return {clusListReq, false};
        case ROQ_GPUTOPO_REQ:
            return {gpuTopoInfoReq, false};
        case ROQ_CPUBIND_INFO_REQ:
            return {cpuBindInfoReq, false};
        case ROQ_GET_INFO:
            return {infoReq, true};
        case ROQ_GET_HOSTINFO:
            return {hostInfoFromDgram, false};
        case ROQ_GET_CLUSINFO:
            return {clusInfoReq, false};
        case ROQ_GET_CONF:
            return {getConfReq, false};
        case ROQ_SERV_AVAIL:
            return {servAvailFromDgram, false};
        case ROQ_UPDATE_CONF:
            return {updateConfReq, false};
        case ROQ_UPDATE_ADMINS:
            return {updateConfAdmins, false};
        case ROQ_REMOVE_HOST:
            return {removeHostReq, false};
        case ROQ_DYN_REMOVE_HOST:
            return {dynRmvHostReq, false};
        case ROQ_REG_HOST:
            return {regHostReq, false};
        case ROQ_ADD_HOST:
            return {addHostReq, false};
        case ROQ_GET_RESOUINFO:
            return {resourceInfoReq, false};
        case ROQ_DEBUGREQ:
            return {roqDebugReq, false};
        case ROQ_GET_SHUTDOWNCODE:
            return {getShutdownCodeReq, false};
        case ROQ_EROQ_RESTART_NO_CHECK_PORT:
        case ROQ_EROQ_RESTART:
            return {eroqrestartReq, false};
        case ROQ_REBOOT:
            return {reconfigReq, false};
        case ROQ_LOCK_HOST:
            return {lockReq, false};
        case ROQ_SHUTDOWN:
            return {shutdownReq, false};
        case ROQ_ACTIVE_MODE:
            return {activateReq, false};
        case ROQ_INACTIVE_MODE:
            return {deactivateReq, false};
        case ROQ_ANNOUNCE_HOSTS:
            return {roqAnnounceHosts, false};
        case ROQ_LOAD_UPD:
            return {rcvLoad, false};
        case ROQ_JOB_XFER:
            return {jobxferReq, false};
        case ROQ_MASTER_ANN:
            return {masterRegister, false};
        case ROQ_CONF_INFO:
            return {rcvConfInfoUdp, false};
        case ROQ_MASTER_WHO:
            return {tellMasterWho, false};
        case ROQ_CLUSTER_ANN:
            return {clusterRegisterFromDgram, false};
        case ROQ_PLACEMENT:
            return {placeReq, false};
        case ROQ_LOAD_REQ:
            return {loadReq, false};
        case ROQ_CHK_RESREQ:
            return {chkResReq, false};
        case ROQ_GET_PASSWD:
            return {roqGetPasswd, false};
        case ROQ_CHECK_PASSWD:
            return {roqCheckPasswd, false};
        case ROQ_REMOVE_PASSWD:
            return {roqRemovePasswd, false};
        case ROQ_RELOAD_PASSWD:
            return {roqReloadPasswdFile, false};
        case ROQ_SET_PASSWD:
            return {roqSetPasswd, false};
        default:
            return {nullptr, false};
    }
}

void logNotValid(int code, const struct sockaddr* from) {
    logInvalidRequest(code, from);
}

struct gateResult {
    bool refused = false;
    bool unresolvable = false;
    int validation = -1;
    hostNode* host = nullptr;
    bool incomplete = false;
    std::shared_ptr<heldDatagram> held;  // waits for the master's word
};

void senderGate(int code, const struct sockaddr* from, gateResult* g, const int* known) {
    char text[80];
    g->host = findHostNodeByPeerAddr(from, kMain);
    bool unknown = g->host == nullptr;
    if (!unknown && rowYes(RQP_NQX_SPECIAL_DNS_ENV) &&
        (g->host->hostName == nullptr || g->host->status == nullptr)) {
        unknown = true;
        g->incomplete = true;
    }
    if (!unknown)
        return;
    if (masterMe) {
        // A name only the resolvers could give is asked off the loop; the
        // sender has none until it comes.
        struct addrinfo* list = peerAddrinfoOffLoop(from);
        if (list == nullptr) {
            static senderLogGate gate;
            const std::string who = addrText(from, text, sizeof text);
            int held = 0;
            if (gate.allow(who, &held)) {
                nq_logmsg(LOG_WARNING, "%s: Received request <%d> from unknown host <%s>", kMain,
                          code, who.c_str());
                senderLogGate::logHeld(kMain, who, held);
            }
            g->unresolvable = true;
        } else {
            ns_freeAddrinfo_(list);
        }
        g->refused = true;
    } else if (known != nullptr) {
        g->validation = *known;
        g->refused = g->validation != 1;
    } else {
        auto held = std::make_shared<heldDatagram>();
        g->validation = validateHostbyAddrLater(from, 1, [held](int answer) {
            setUdpReqLocalAddr(held->local);
            serveDgram(held->bytes.data(), static_cast<int>(held->bytes.size()),
                       reinterpret_cast<struct sockaddr*>(&held->from), &answer);
            clearUdpReqLocalAddr();
        });
        if (g->validation == kValidatePending) {
            g->held = held;
            return;
        }
        g->refused = g->validation != 1;
    }
    if (!g->refused)
        return;
    if (code >= 1 && code < IO_CODES)
        countReject(code);
    else
        logNotValid(code, from);
    if (getDesktopWindow() == 1) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG,
                      "%s: Received request <%d> from  host <%s>; this host is not part of the %s "
                      "cluster.",
                      kMain, code, addrText(from, text, sizeof text), paramPrefix);
    } else {
        static senderLogGate gate;
        const std::string who = addrText(from, text, sizeof text);
        int held = 0;
        if (gate.allow(who, &held)) {
            nq_logmsg(LOG_WARNING, "%s: Received request <%d> from non-%s host %s", kMain, code,
                      paramPrefix, who.c_str());
            senderLogGate::logHeld(kMain, who, held);
        }
    }
}

// The answer to a refused request: a reply code, or 0 for silence.
int refusedReply(int code, const struct sockaddr* from, const gateResult& g) {
    const bool fromDaemonPort = portOf(from) == roqPort;
    if (g.host != nullptr) {
        if (fromDaemonPort) {
            if (logClass & (LC_TRACE | LC_COMM)) {
                char text[80];
                nq_logmsg(LOG_DEBUG,
                          "%s: Received request <%d> from peer roq from host <%s> %s, "
                          "ignoring... ",
                          kMain, code, g.host->hostName ? g.host->hostName : "unknown",
                          addrText(from, text, sizeof text));
            }
            return 0;
        }
        return ROQE_HOST_REFUSED;
    }
    if (roqParams[RQP_NQX_REJECT_NONNQXHOST].value != nullptr) {
        if (masterMe && fromDaemonPort)
            return 0;
        if (!masterMe && g.validation < 0)
            return ROQE_MASTER_UNKNOWN;
        return ROQE_NON_NQX_HOST;
    }
    if (g.unresolvable && !fromDaemonPort)
        return ROQE_BAD_HOST;
    if (!masterMe && !fromDaemonPort)
        return g.validation < 0 ? ROQE_MASTER_UNKNOWN : g.validation;
    return 0;
}

void dispatch(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr) {
    char text[80];
    const int code = hdr->opCode;
    const outsideRequestScope caused(from);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: received request %d", kMain, code);
    perfStart(code);
    const udpEntry e = udpTable(code);
    if (e.handler != nullptr) {
        if (e.timed)
            TIMEIT(0, e.handler(xdrs, from, hdr, -1),
                   code == ROQ_GET_INFO ? "infoReq()" : "masterInfoReq()");
        else
            e.handler(xdrs, from, hdr, -1);
    } else if (code != ROQ_NO_OP) {
        if (hdr->version <= ZEB_PROTOCOL_VERSION) {
            errorBack(from, hdr, ROQE_PROTOCOL, -1);
            // Per sender and code: each code a client tries is said once
            // a minute, and a sender repeating codes makes no flood (the
            // gate's table bounds what a sender of many codes can hold).
            static senderLogGate gate;
            const std::string who = addrText(from, text, sizeof text);
            const std::string key = who + " (code " + std::to_string(code) + ")";
            int held = 0;
            if (gate.allow(key, &held)) {
                nq_logmsg(LOG_ERR, "%s: Unknown request code %d vers %d from %s", kMain, code,
                          hdr->version, who.c_str());
                senderLogGate::logHeld(kMain, key, held);
            }
            lastUnknownCode = code;
        }
    }
    perfEnd(code);
}

}  // namespace

bool heldForTakeOver(int code) {
    return code >= ROQ_LOAD_UPD && code <= ROQ_CLUSTER_ANN;
}

roqReqHandler udpHandler(int code) {
    return udpTable(code).handler;
}

int senderGateExempt(int code) {
    return inList(kExempt, sizeof kExempt, code) ? 1 : 0;
}

int readyFreeCode(int code) {
    return inList(kReadyFree, sizeof kReadyFree, code) ? 1 : 0;
}

namespace {

// The rare turns of serveDgram, each in a function of its own that the
// compiler keeps apart (cold): the code every request runs through then
// spans fewer pages, which a kernel that empties the TLB at every system
// call has the daemon miss on again for each request.
[[gnu::cold]] void dropFromOwnSocket(struct sockaddr* fromAddr) {
    char text[80];
    nq_logmsg(dropLevel(fromAddr),
              "%s: dropped a datagram whose source is this daemon's own "
              "socket %s",
              kMain, addrText(fromAddr, text, sizeof text));
}

[[gnu::cold]] void logBadHeader(struct sockaddr* fromAddr, const ZEBHeader& hdr) {
    char text[80];
    nq_logmsg(dropLevel(fromAddr) == LOG_WARNING ? LOG_ERR : LOG_DEBUG,
              "%s: %s() failed. Received request <%d> from %s. XDR version is %d.", kMain,
              "xdr_ZEBHeader", hdr.opCode, addrText(fromAddr, text, sizeof text), hdr.version);
}

[[gnu::cold]] void keepHeld(const gateResult& g, const char* buf, int cc,
                            const struct sockaddr* fromAddr) {
    g.held->bytes.assign(buf, buf + cc);
    memcpy(&g.held->from, fromAddr, static_cast<size_t>(sockAddrLen_(fromAddr)));
    g.held->local = udpReqLocalAddr;
}

[[gnu::cold]] void logReceived(int code, const gateResult& g, struct sockaddr* fromAddr) {
    char text[80];
    nq_logmsg(LOG_DEBUG, "%s: Received request <%d> from host <%s> %s", kMain, code,
              g.host && g.host->hostName ? g.host->hostName : "unknown",
              addrText(fromAddr, text, sizeof text));
}

}  // namespace

namespace udppriv {

void serveDgram(char* buf, int cc, struct sockaddr* fromAddr, const int* validation) {
    if (fromOwnSocket(fromAddr, reinterpret_cast<const struct sockaddr*>(&udpReqLocalAddr)) ||
        fromOwnPeerSocket(fromAddr)) {
        dropFromOwnSocket(fromAddr);
        return;
    }

    // 3. The header.
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(cc), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.version = 0;
    if (!xdr_ZEBHeader(&xdrs, &hdr)) {
        logBadHeader(fromAddr, hdr);
        xdr_destroy(&xdrs);
        return;
    }
    const int code = hdr.opCode;

    // What the daemons send each other waits for the take-over; it is
    // counted when it is served.
    if (validation == nullptr && startupPauseOn() && heldForTakeOver(code)) {
        holdForTakeOverOrDrop(buf, cc, fromAddr, code);
        xdr_destroy(&xdrs);
        return;
    }

    // 4. Counting gate (a datagram that waited was counted as it came).
    if (validation == nullptr) {
        if (code >= 1 && code < IO_CODES)
            countRecv(code);
        else
            logNotValid(code, fromAddr);
    }

    // 5. Sender gate.
    gateResult g;
    if (!senderGateExempt(code))
        senderGate(code, fromAddr, &g, validation);
    if (g.held != nullptr) {
        keepHeld(g, buf, cc, fromAddr);
        xdr_destroy(&xdrs);
        return;
    }

    // 6.
    if (logClass & (LC_TRACE | LC_COMM))
        logReceived(code, g, fromAddr);

    if (g.refused) {
        // 7.
        if (int reply = refusedReply(code, fromAddr, g))
            errorBack(fromAddr, &hdr, reply, -1);
    } else if (!roqConfigured && !readyFreeCode(code)) {
        // 8.
        if (g.host != nullptr && code != ROQ_REMOVE_HOST)
            errorBack(fromAddr, &hdr, ROQE_CONF_NOT_READY, -1);
    } else {
        // 9, 10.
        udpReqSenderHost = g.host;
        rememberPeerHost(fromAddr, g.incomplete ? nullptr : g.host);
        dispatch(&xdrs, fromAddr, &hdr);
        forgetPeerHost();
        udpReqSenderHost = nullptr;
    }
    xdr_destroy(&xdrs);
}

}  // namespace udppriv

namespace {

void countHostConfUpdate(int result, const char* caller) {
    if (result <= 0)
        return;
    hostUpdateCounter++;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: received roq updates %d, increase counter to notify morv", caller,
                  hostUpdateCounter);
}

}  // namespace

void rcvConfInfoUdp(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    countHostConfUpdate(rcvConfInfo(xdrs, from, hdr, chan), "main");
}

void rcvConfInfoTcp(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    countHostConfUpdate(rcvConfInfo(xdrs, from, hdr, chan), "processMsg");
}
