// The UDP dispatch.
//
// A bad datagram (longer than the receive buffer, shorter than a header,
// or a receive error caused by an ICMP report about an earlier datagram)
// is the sender's or the network's doing: it is logged and dropped, and
// the daemon goes on.  Only a failure of the socket itself re-executes the
// daemon.  A header whose length exceeds the datagram is not a fault: some
// messages carry more than their header says, and handlers decode only
// what arrived.
#include "base/roq/core/udpdispatch.h"

#include <netdb.h>
#include <netinet/in.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/core/batchturns.h"
#include "base/roq/core/clusinfo.h"
#include "base/roq/core/confreq.h"
#include "base/roq/core/control.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/loadreq.h"
#include "base/roq/core/passwdreq.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/turns.h"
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
#include "platform/clock.h"
#include "platform/senderfilter.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/profiler.h"
#include "util/ratelog.h"

int lastUnknownCode = 0;

hostNode* udpReqSenderHost = nullptr;

namespace {

const char kMain[] = "main";

// The channel and socket on which the destination reports were turned on.
int pktInfoChan = -1;
int pktInfoSock = -1;

void enablePktInfo() {
    const int sock = chanSock_(roqSock);
    if (roqSock == pktInfoChan && sock == pktInfoSock)
        return;
    pktInfoChan = roqSock;
    pktInfoSock = sock;
    if (chanRecvPktInfo_(roqSock) != 0)
        nq_logmsg(LOG_WARNING, "%s: %s(%d) failed, %m; replies leave from the system's choice",
                  kMain, "chanRecvPktInfo_", roqSock);
}

uint16_t portOf(const struct sockaddr* a) {
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_port;
    if (a->sa_family == AF_INET6)
        return reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_port;
    return 0;
}

bool rowYes(int row) {
    const char* v = roqParams[row].value;
    return v != nullptr && strcasecmp(v, "Y") == 0;
}

// A receive error that an ICMP report about an earlier datagram caused.
bool icmpError(int err) {
    return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN ||
           err == ENETDOWN || err == EPROTO || err == EMSGSIZE || err == ENOPROTOOPT ||
           err == EPERM || err == EACCES;
}

// When each sender's dropped datagram was last logged as a warning: no
// sender can flood the log, whatever it sends.
std::map<std::string, time_t> dropWarned;

// The level for a dropped datagram from this sender: LOG_WARNING at most
// once a minute per sender, LOG_DEBUG in between.
int dropLevel(const struct sockaddr* from) {
    char text[80];
    const std::string key = addrText(from, text, sizeof text);
    const time_t now = pfTime();
    auto it = dropWarned.find(key);
    if (it != dropWarned.end() && now >= it->second && now - it->second < 60)
        return LOG_DEBUG;
    if (dropWarned.size() >= 4096) {
        // Forget whose minute is over; a flood of forged senders may not
        // grow the table without end either.
        for (auto i = dropWarned.begin(); i != dropWarned.end();)
            i = now - i->second >= 60 || now < i->second ? dropWarned.erase(i) : std::next(i);
        if (dropWarned.size() >= 4096)
            return LOG_DEBUG;
    }
    dropWarned[key] = now;
    return LOG_WARNING;
}

// A datagram the channel could not take: shorter than a header, or longer
// than the buffer.
void logBadDatagram(const struct sockaddr* from, bool tooShort) {
    char text[80];
    const int level = dropLevel(from);
    if (tooShort)
        nq_logmsg(level, "%s: dropped a datagram shorter than a message header from %s", kMain,
                  addrText(from, text, sizeof text));
    else
        nq_logmsg(level, "%s: dropped a datagram longer than %d bytes from %s", kMain,
                  udpBufferSize, addrText(from, text, sizeof text));
}

// 1 when the datagram's source is the socket it arrived on: replies share
// their codes with requests, so answering it would talk to ourselves for
// ever.
bool fromOwnSocket(const struct sockaddr* from, const struct sockaddr* local) {
    if (local->sa_family == 0 || portOf(from) != portOf(local) || portOf(from) == 0)
        return false;
    return cmpSockAddrMapped_(from, local) == 0;
}

bool wildcard(const struct sockaddr* a) {
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr.s_addr == INADDR_ANY;
    return a->sa_family == AF_INET6 &&
           IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr);
}

// 1 when the datagram's source is this daemon's reserved socket, from
// which it sends what other daemons must believe: the kernel names root as
// that socket's owner, so taken here it would pass for another daemon's
// word, and answering it would talk to ourselves.
bool fromOwnPeerSocket(const struct sockaddr* from) {
    // The channel layer learns the address once for each socket.
    const struct sockaddr* bound = roqPeerSock >= 0 ? chanLocalAddrOf_(roqPeerSock) : nullptr;
    if (bound == nullptr || portOf(from) != portOf(bound) || portOf(from) == 0)
        return false;
    // Bound to every address, the port is this socket's on all of them.
    if (wildcard(bound))
        return senderIsLocal_(from) != 0;
    return cmpSockAddrMapped_(from, bound) == 0;
}

// A failed receive: the datagram (or the report) is dropped, or the
// socket itself failed and the daemon re-executes.
void receiveFailed(int cc, const struct sockaddr* from) {
    const int err = errno;
    if (err == ECONNRESET) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "Recv on roqSock fails due to CONNRESET");
        return;
    }
    if (err == ENETRESET) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "Recv on roqSock fails due to WSAENETRESET");
        return;
    }
    if (err == 0) {
        // The channel layer reports a bad datagram with errno 0.
        logBadDatagram(from, nqerrno == NQE_BAD_XDR);
        return;
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
        return;
    if (icmpError(err)) {
        nq_logmsg(dropLevel(from), "%s: Recv on roqSock fails: %m; nothing to drop but the report",
                  kMain);
        return;
    }
    nq_logmsg(LOG_ERR, "%s: Error receiving data on roqSock %d, cc=%d: %M", kMain, roqSock, cc);
    reconfig();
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

// A datagram from a requester this slave does not know waits, whole, for
// the master's word on it, while the loop serves everyone else.
struct heldDatagram {
    std::vector<char> bytes;
    sockaddr_storage from;
    sockaddr_storage local;
};

void serveDgram(char* buf, int cc, struct sockaddr* fromAddr, const int* validation = nullptr);

// The daemons' messages held through the first candidate's pause, in the
// order they came, and the bytes they take.
std::vector<heldDatagram> pauseHeld;
size_t pauseHeldBytes = 0;

// Holds a daemon's message until the take-over; false when the hold is
// full (the message is then dropped).
bool holdForTakeOver(const char* buf, int cc, const struct sockaddr* from) {
    if (pauseHeld.size() >= UDP_HELD_MAX ||
        pauseHeldBytes + static_cast<size_t>(cc) > UDP_HELD_BYTES)
        return false;
    heldDatagram d;
    d.bytes.assign(buf, buf + cc);
    memset(&d.from, 0, sizeof d.from);
    memcpy(&d.from, from, static_cast<size_t>(sockAddrLen_(from)));
    d.local = udpReqLocalAddr;
    pauseHeldBytes += static_cast<size_t>(cc);
    pauseHeld.push_back(std::move(d));
    return true;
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
        struct addrinfo* list = ns_getAddrinfoBySockaddr_(from);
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
            udpReqLocalAddr = held->local;
            serveDgram(held->bytes.data(), static_cast<int>(held->bytes.size()),
                       reinterpret_cast<struct sockaddr*>(&held->from), &answer);
            memset(&udpReqLocalAddr, 0, sizeof udpReqLocalAddr);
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
        rejectCount[code]++;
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

void udpServeHeldForTakeOver() {
    std::vector<heldDatagram> held;
    held.swap(pauseHeld);
    pauseHeldBytes = 0;
    for (heldDatagram& d : held) {
        udpReqLocalAddr = d.local;
        serveDgram(d.bytes.data(), static_cast<int>(d.bytes.size()),
                   reinterpret_cast<struct sockaddr*>(&d.from));
    }
    memset(&udpReqLocalAddr, 0, sizeof udpReqLocalAddr);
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

// One received datagram of cc bytes at buf from the sender; udpReqLocalAddr
// holds the address it came to.  validation, when given, is the master's
// word on the unknown sender of a datagram that waited for it.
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

[[gnu::cold]] void holdForTakeOverOrDrop(char* buf, int cc, struct sockaddr* fromAddr, int code) {
    if (holdForTakeOver(buf, cc, fromAddr))
        return;
    static senderLogGate gate;
    char text[80];
    const std::string who = addrText(fromAddr, text, sizeof text);
    int held = 0;
    if (gate.allow(who, &held)) {
        nq_logmsg(LOG_WARNING, "%s: Request <%d> from %s dropped: too many wait for the take-over",
                  kMain, code, who.c_str());
        senderLogGate::logHeld(kMain, who, held);
    }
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

void serveDgram(char* buf, int cc, struct sockaddr* fromAddr, const int* validation) {
    if (fromOwnSocket(fromAddr, reinterpret_cast<struct sockaddr*>(&udpReqLocalAddr)) ||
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
            recvCount[code]++;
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

constexpr uint32_t kNoChunk = UINT32_MAX;

// When the turns last drained, in monotonic milliseconds; 0 since
// anything was queued.
int64_t drainedAtMs = 0;

// A datagram waiting for its sender's turn: its bytes in a chain of
// chunks of the byte pool, its addresses (an IPv4 or IPv6 one each).
struct queuedDgram {
    uint32_t first = kNoChunk;  // its first chunk
    int len = 0;
    bool exact = false;  // its sender is a configured host's reserved port
    struct sockaddr_in6 from;
    struct sockaddr_in6 local;
};

// Bounds of what waits: a sender's queue, the senders known at once, the
// bytes of all queues.  A queued datagram counts its bytes and
// kQueuedCharge, what its record took when it held its own addresses and
// bytes: the bound takes as many datagrams as it always did.
constexpr size_t kSenderQueue = 64;
constexpr size_t kSenderTable = 8192;
constexpr size_t kQueuedBytes = 16u << 20;
constexpr size_t kQueuedCharge = sizeof(std::string) + 2 * sizeof(struct sockaddr_storage);
// What one pass reads at most, and how long it serves before the loop
// looks at its other work again.
constexpr int kReadPerPass = 4096;
constexpr int64_t kServeBudgetUs = 5000;
int64_t serveBudgetUs = kServeBudgetUs;
// How long the memory of a burst is kept once nothing waits: the first
// round of a master's hosts comes as several bursts, a receive batch or
// two apart, and handing the memory back between them only to take it
// again cost more than the queueing.
constexpr int64_t kKeepDrainedMs = 1000;

// The bytes of queued datagrams: chunks from a pool that grows in blocks,
// chained as the datagram's length needs.  A datagram's chunks go back
// only once it has been served, so no later datagram's bytes take their
// place while a handler reads them.
struct byteChunk {
    static constexpr size_t kBytes = 508;
    char bytes[kBytes];
    uint32_t next;
};
static_assert(blockPool<byteChunk>::kNone == kNoChunk, "one mark for no chunk");

blockPool<byteChunk>& chunks() {
    static blockPool<byteChunk> pool(512);
    return pool;
}

void giveChunks(uint32_t c) {
    while (c != kNoChunk) {
        const uint32_t next = chunks()[c].next;
        chunks().give(c);
        c = next;
    }
}

// Copies len bytes into a new chain; false (nothing kept) when no memory
// is left for them.
bool keepBytes(const char* buf, size_t len, uint32_t* first) {
    *first = kNoChunk;
    uint32_t* link = first;
    for (size_t done = 0; done < len || *first == kNoChunk;) {
        const uint32_t c = chunks().take();
        if (c == kNoChunk) {
            giveChunks(*first);
            *first = kNoChunk;
            return false;
        }
        byteChunk& k = chunks()[c];
        const size_t n = std::min(len - done, byteChunk::kBytes);
        memcpy(k.bytes, buf + done, n);
        k.next = kNoChunk;
        *link = c;
        link = &k.next;
        done += n;
    }
    return true;
}

// A datagram's bytes to serve: its one chunk where they lie, or a copy of
// a longer chain in one buffer.
char* bytesOf(const queuedDgram& d) {
    static std::vector<char> joined;
    byteChunk& k = chunks()[d.first];
    if (static_cast<size_t>(d.len) <= byteChunk::kBytes)
        return k.bytes;
    if (joined.size() < static_cast<size_t>(d.len))
        joined.resize(static_cast<size_t>(d.len));
    size_t done = 0;
    for (uint32_t c = d.first; c != kNoChunk && done < static_cast<size_t>(d.len);
         c = chunks()[c].next) {
        const size_t n = std::min(static_cast<size_t>(d.len) - done, byteChunk::kBytes);
        memcpy(joined.data() + done, chunks()[c].bytes, n);
        done += n;
    }
    return joined.data();
}

// An IPv4 or IPv6 address into the compact form and back.
void compactAddr(const struct sockaddr_storage& from, struct sockaddr_in6* to) {
    memset(to, 0, sizeof *to);
    const size_t n = from.ss_family == AF_INET    ? sizeof(struct sockaddr_in)
                     : from.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                  : 0;
    memcpy(to, &from, n);
}
void fullAddr(const struct sockaddr_in6& from, struct sockaddr_storage* to) {
    memset(to, 0, sizeof *to);
    memcpy(to, &from, sizeof from);
}

// Datagrams of one receive that came while nothing waited, left in the
// receive buffers: every sender's turn is now, so they are served from
// there in the order the turns would give them (batchturns.h), without a
// copy into a queue, a sender key or a place in line.  A datagram alone
// (lone) needs no line.
struct directDgrams {
    batchTurns line;
    bool lone = false;  // the batch's first buffer, not served yet
    bool pending() const { return lone || line.pending(); }
    void clear() {
        lone = false;
        line.start(nullptr, 0);
    }
};
directDgrams direct;

// Under request and reply traffic each wake finds one datagram: a batch
// receive then reads it and tries the next header for nothing, a second
// receive in the kernel that costs about as much as the first.  After a
// batch that held one datagram the receives read one each; every
// kLoneProbe-th of them is a batch again, so that a burst that comes while
// they read one each is back to the batch's reads (and the turns) within
// kLoneProbe datagrams.  loneReceives: the single receives since the last
// batch, -1 while batches hold more than one.
constexpr int kLoneProbe = 8;
int loneReceives = -1;

fairTurns<queuedDgram>& udpTurns() {
    static fairTurns<queuedDgram> turns(kSenderQueue, kSenderTable, kQueuedBytes, true);
    return turns;
}

// The sender a datagram is charged to: on another host its address; on
// this host, where every user shares the addresses, who the kernel names
// for its socket (localTurnOf: an ordinary user's uid, root's socket),
// and a sender it names no one for is one with every other such.  An
// IPv4-mapped IPv6 address is the IPv4 one.
struct plainAddr {
    sa_family_t family = AF_UNSPEC;
    unsigned char bytes[sizeof(struct in6_addr)] = {};
    in_port_t port = 0;
    bool operator==(const plainAddr& o) const {
        return family == o.family &&
               memcmp(bytes, o.bytes,
                      family == AF_INET ? sizeof(struct in_addr) : sizeof(struct in6_addr)) == 0;
    }
};

void plainOf(const struct sockaddr* from, plainAddr* p) {
    *p = plainAddr{};
    if (const struct sockaddr* v4 = sockAddr6To4_(from))
        from = v4;
    if (from->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(from);
        p->family = AF_INET;
        memcpy(p->bytes, &a->sin_addr, sizeof a->sin_addr);
        p->port = a->sin_port;
        return;
    }
    if (from->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(from);
        p->family = AF_INET6;
        memcpy(p->bytes, &a->sin6_addr, sizeof a->sin6_addr);
        p->port = a->sin6_port;
        return;
    }
    // Neither family: no socket of the daemon's gives one, and all such
    // senders would be one, keyed by nothing.
}

// The key of another host's sender, written into key (kSenderKeyMax
// bytes): its address, 4 or 16 bytes; with its port after it (6 or 18
// bytes) for a sender that is one port of its address.
constexpr size_t kSenderKeyMax = sizeof(struct in6_addr) + sizeof(in_port_t);
std::string_view senderKey(const plainAddr& a, char* key, bool withPort = false) {
    size_t n = a.family == AF_INET    ? sizeof(struct in_addr)
               : a.family == AF_INET6 ? sizeof(struct in6_addr)
                                      : 0;
    memcpy(key, a.bytes, n);
    if (withPort && n != 0) {
        memcpy(key + n, &a.port, sizeof a.port);
        n += sizeof a.port;
    }
    return std::string_view(key, n);
}

// The datagrams queued under a configured host's reserved ports, counted
// by address: whether a datagram of a host waits (udpSenderWaiting) is
// asked by its address, which alone no longer keys them.
struct exactCounts {
    std::unordered_map<std::string, uint32_t> byAddr;
    void add(const plainAddr& a) {
        char key[kSenderKeyMax];
        byAddr[std::string(senderKey(a, key))]++;
    }
    void remove(const plainAddr& a) {
        char key[kSenderKeyMax];
        auto it = byAddr.find(std::string(senderKey(a, key)));
        if (it != byAddr.end() && --it->second == 0)
            byAddr.erase(it);
    }
    bool holds(std::string_view addrKey) const {
        return !byAddr.empty() && byAddr.count(std::string(addrKey)) != 0;
    }
};

exactCounts& exactWaiting() {
    static exactCounts counts;
    return counts;
}

// A source port that only root of the sending host binds.
inline bool reservedPort(in_port_t netPort) {
    const uint16_t port = ntohs(netPort);
    return port != 0 && port < 1024;
}

// The address is a server host's of the cluster file (not one that
// joined at run time, nor a floating client): the daemons send what the
// others must believe from a reserved port of it, and a flood forged with
// the address from another port must not cost them their turn.  Found in
// the cluster's map by address, without a name look-up.
bool configuredServerAddr(const struct sockaddr* from) {
    if (myClusterPtr == nullptr)
        return false;
    const hostAddrEntry* e = hostAddrMapFind(myClusterPtr, from);
    const hostNode* h = e != nullptr ? e->host : nullptr;
    return h != nullptr && h->floatClient == 0 &&
           (h->hostFlags & (HFLAG_SERVER | HFLAG_DYNAMIC)) == HFLAG_SERVER;
}

// The key of a sender of this host: its kind, then the uid or inode; 1 or
// 5 bytes, never the length of an address.
std::string_view localKey(const localTurnId& id, char* key) {
    key[0] = static_cast<char>(0x80 | id.kind);
    if (id.kind == LOCAL_TURN_UNKNOWN)
        return std::string_view(key, 1);
    memcpy(key + 1, &id.id, sizeof id.id);
    return std::string_view(key, 1 + sizeof id.id);
}

// The senders of one batch read together, told apart as the turns tell
// them: datagrams of one address and port come from one socket wherever
// the address is, which is asked of the kernel (through localTurnOf's
// memory) once a batch when the address is this host's; whether an
// address is this host's is asked once a batch, and whether it is a
// configured server host's once a batch that holds a datagram from one of
// its reserved ports: each such port is a sender of its own (exact).  Two
// small tables find a datagram's socket and its address among those of the
// batch in a step or two each, however many sockets of one address it
// holds; the senders of this host are few in a batch and are found by a
// look along them.
struct batchSenders {
    static constexpr int kMax = batchTurns::kMax;
    static constexpr int kSlots = 2 * kMax;
    int senderOf[kMax];  // -1 for a bad datagram
    int addrOf[kMax];
    plainAddr plain[kMax];
    localTurnId turn[kMax];  // a local datagram's sender
    bool exact[kMax];        // a configured host's reserved port
    struct Addr {
        int first;               // its first datagram
        int sender;              // its senders but exact ones; -1 until one
        signed char local;       // -1 until asked
        signed char configured;  // -1 until asked
    };
    Addr addrs[kMax];
    int firstOf[kMax];  // the first datagram of each sender
    int senders = 0;
    bool fresh = true;  // as senderIsLocalInBatch_

    bool local(int a, const chanDgramIn* in) {
        Addr& x = addrs[a];
        if (x.local < 0)
            x.local = senderIsLocalInBatch_(
                          reinterpret_cast<const struct sockaddr*>(&in[x.first].from), &fresh) != 0
                          ? 1
                          : 0;
        return x.local != 0;
    }

    bool configured(int a, const chanDgramIn* in) {
        Addr& x = addrs[a];
        if (x.configured < 0)
            x.configured =
                configuredServerAddr(reinterpret_cast<const struct sockaddr*>(&in[x.first].from))
                    ? 1
                    : 0;
        return x.configured != 0;
    }

    static size_t slotOf(uint64_t fold) {
        return static_cast<size_t>((fold * 0x9e3779b97f4a7c15ULL) >> 57) % kSlots;
    }

    // The batch's sender of this host that is id, or a new one first seen
    // in datagram i.
    int localSender(const localTurnId& id, int i) {
        for (int s = 0; s < senders; s++) {
            const int f = firstOf[s];
            if (addrs[addrOf[f]].local == 1 && turn[f].kind == id.kind && turn[f].id == id.id)
                return s;
        }
        firstOf[senders] = i;
        return senders++;
    }

    // Groups the n datagrams of a batch (at most kMax).
    void group(const chanDgramIn* in, int n) {
        senders = 0;
        fresh = true;
        // Slots of the batch's addresses and of its sockets (address and
        // port): an address's number, or the first datagram from the
        // socket, -1 when free.
        signed char byAddr[kSlots], bySocket[kSlots];
        memset(byAddr, -1, sizeof byAddr);
        memset(bySocket, -1, sizeof bySocket);
        int nAddr = 0;
        for (int i = 0; i < n && i < kMax; i++) {
            senderOf[i] = addrOf[i] = -1;
            exact[i] = false;
            if (in[i].len < 0)
                continue;
            plainAddr& p = plain[i];
            plainOf(reinterpret_cast<const struct sockaddr*>(&in[i].from), &p);
            uint64_t hi, lo;
            memcpy(&hi, p.bytes, sizeof hi);
            memcpy(&lo, p.bytes + 8, sizeof lo);
            const uint64_t fold = hi ^ (lo * 0xc2b2ae3d27d4eb4fULL);
            size_t at = slotOf(fold ^ (uint64_t{p.port} << 48));
            for (; bySocket[at] >= 0; at = (at + 1) % kSlots) {
                const plainAddr& q = plain[bySocket[at]];
                if (q.port == p.port && q == p)
                    break;
            }
            if (bySocket[at] >= 0) {
                const int first = bySocket[at];
                senderOf[i] = senderOf[first];
                addrOf[i] = addrOf[first];
                turn[i] = turn[first];
                exact[i] = exact[first];
                continue;
            }
            bySocket[at] = static_cast<signed char>(i);
            size_t as = slotOf(fold);
            while (byAddr[as] >= 0 && !(plain[addrs[byAddr[as]].first] == p))
                as = (as + 1) % kSlots;
            if (byAddr[as] < 0) {
                byAddr[as] = static_cast<signed char>(nAddr);
                addrs[nAddr] = Addr{i, -1, -1, -1};
                nAddr++;
            }
            const int a = byAddr[as];
            addrOf[i] = a;
            if (local(a, in)) {
                // A socket of this host: who owns it.
                turn[i] = localTurnOf(reinterpret_cast<const struct sockaddr*>(&in[i].from),
                                      reinterpret_cast<const struct sockaddr*>(&in[i].local));
                senderOf[i] = localSender(turn[i], i);
                continue;
            }
            // Another host: a configured host's reserved port is a sender
            // of its own, any other socket's sender is its address.
            if (reservedPort(p.port) && configured(a, in)) {
                exact[i] = true;
                firstOf[senders] = i;
                senderOf[i] = senders++;
                continue;
            }
            if (addrs[a].sender < 0) {
                firstOf[senders] = i;
                addrs[a].sender = senders++;
            }
            senderOf[i] = addrs[a].sender;
        }
    }

    // Datagram i's key in key (kSenderKeyMax bytes).
    std::string_view key(int i, const chanDgramIn* in, char* key) {
        if (local(addrOf[i], in))
            return localKey(turn[i], key);
        return senderKey(plain[i], key, exact[i]);
    }
};

batchSenders theSenders;

// The receive buffers of one batch: as many as fit in a megabyte, at
// least one, at most kBatchMax.  A batch is grouped and served in a line
// of its own, and no sender of one overflows its queue.
constexpr int kBatchMax = 64;
static_assert(kBatchMax <= batchTurns::kMax && kBatchMax <= int{kSenderQueue},
              "a batch fits its line and any sender's queue");
struct batchBuffers {
    std::vector<std::vector<char>> bufs;
    std::vector<chanDgramIn> in;
    int size = 0;
};

batchBuffers theBatch;

// Made again for another buffer size; out of the way of the receive and
// the serve, which ask for the batch on every pass.
[[gnu::noinline]] void resizeBatch() {
    batchBuffers& b = theBatch;
    const int n = std::max(1, std::min(kBatchMax, (1 << 20) / std::max(udpBufferSize, 1)));
    const size_t size = static_cast<size_t>(std::max(udpBufferSize, 1));
    b.bufs.resize(static_cast<size_t>(n));
    b.in.assign(static_cast<size_t>(n), chanDgramIn{});
    for (int i = 0; i < n; i++) {
        b.bufs[static_cast<size_t>(i)].assign(size, '\0');
        b.in[static_cast<size_t>(i)].buf = b.bufs[static_cast<size_t>(i)].data();
        b.in[static_cast<size_t>(i)].size = udpBufferSize;
    }
    b.size = udpBufferSize;
}

inline batchBuffers& batch() {
    if (theBatch.size != udpBufferSize)
        resizeBatch();
    return theBatch;
}

// A bad datagram is logged where a queued one would have been.
void dropBad(chanDgramIn& d) {
    logBadDatagram(reinterpret_cast<struct sockaddr*>(&d.from), d.len == -2);
}

// A sender whose turn is full is mostly kept out of the socket's receive
// queue, in the kernel (platform/senderfilter.h): its excess then takes no
// room that another sender's datagram needs, however fast it sends, while
// what the filter lets through keeps its turn filled.  What the filter
// keeps out: on this host the socket whose datagram overflowed its
// owner's turn, on another host its address and port class (a configured
// host's reserved port: that port alone, so that a flood forged as the
// host from another port never keeps out its daemon's).  Each overflow of
// its turn, and each of its datagrams the filter lets through, keeps it
// out a second more; a second without one lets it in whole again.  Only a
// flood is kept out, not a burst that overflowed a turn once: another host
// (its address and port class, every user's sockets there) once it lost
// kFloodDrops since it was last idle; a socket of this host, whose owner
// is known, at its first loss.  Once kept out, any loss keeps it out
// longer.
constexpr int64_t kKeepOutMs = 1000;
constexpr uint64_t kFloodDrops = 1024;
constexpr uint64_t kFloodDropsLocal = 1;
bool keptOut = false;  // the filter holds senders
// The set changed since the filter was last attached, and when that was.
// Attaching it has the kernel check and compile the whole program again,
// a fifth of a millisecond and more for a full set: a user flooding from
// hundreds of sockets had it made for each one, and tens of milliseconds
// of them held everyone else each time the set was made again.  The
// filter follows the set at most every kApplyGapMs.
bool filterDirty = false;
int64_t filterAppliedMs = -1;
constexpr int64_t kApplyGapMs = 10;

// The filter attached as the set is now, unless it was a moment ago.
void applyFilter() {
    if (!filterDirty || roqSock < 0)
        return;
    const int64_t now = pfMonoMs();
    if (filterAppliedMs >= 0 && now >= filterAppliedMs && now - filterAppliedMs < kApplyGapMs)
        return;
    filterAppliedMs = now;
    filterDirty = false;
    pfSenderFilterApply(chanSock_(roqSock));
    keptOut = pfSenderFilterCount() != 0;
}

// With onlyKnown, a sender kept out already is kept out longer, and no
// other is added.  one: the sender is its socket (its port alone).
void keepOut(const struct sockaddr* from, bool one, bool onlyKnown) {
    const int stored = getSockAddrPort_(from);
    const uint16_t port = stored < 0 ? 0 : ntohs(static_cast<uint16_t>(stored));
    const uint16_t lo = one ? port : port < 1024 ? 0 : 1024;
    const uint16_t hi = one ? port : port < 1024 ? 1023 : 65535;
    if (pfSenderFilterAdd(from, lo, hi, pfMonoMs() + kKeepOutMs, onlyKnown) == 2) {
        keptOut = true;
        filterDirty = true;
        applyFilter();
    }
}

// Lets in again the senders whose time is over.
void letInAgain() {
    if (keptOut && pfSenderFilterExpire(pfMonoMs()))
        filterDirty = true;
    applyFilter();
}

// A sender's datagrams dropped for want of room in its turn: a line a
// minute for each sender.  A configured host's reserved port (exact) is
// named as that port of that host: its flood costs the host's other ports
// nothing, and may well be forged.
void logOverflow(const struct sockaddr* from, bool exact) {
    static senderLogGate gate;
    char text[80];
    std::string who = addrText(from, text, sizeof text);
    if (exact) {
        const int stored = getSockAddrPort_(from);
        const unsigned port = stored < 0 ? 0u : ntohs(static_cast<uint16_t>(stored));
        who += " port " + std::to_string(port);
    }
    int held = 0;
    if (!gate.allow(who, &held))
        return;
    if (exact) {
        const hostAddrEntry* e =
            myClusterPtr != nullptr ? hostAddrMapFind(myClusterPtr, from) : nullptr;
        const char* name = e != nullptr && e->host->hostName != nullptr ? e->host->hostName : "";
        nq_logmsg(LOG_WARNING,
                  "%s: dropped datagrams from %s, a reserved port of host %s: that port sends "
                  "more than its turn; only it is held back, the host's other ports keep theirs",
                  kMain, who.c_str(), name);
    } else {
        nq_logmsg(LOG_WARNING, "%s: dropped datagrams from %s: it sends more than its turn", kMain,
                  who.c_str());
    }
    senderLogGate::logHeld(kMain, who, held);
}

// Datagram i of the batch into its sender's queue, new senders owing owed
// (turns.h).
void queueDgram(chanDgramIn* in, int i, uint64_t owed = 0) {
    chanDgramIn& d = in[i];
    auto* from = reinterpret_cast<struct sockaddr*>(&d.from);
    char keyBytes[kSenderKeyMax];
    const std::string_view key = theSenders.key(i, in, keyBytes);
    // A sender past its share loses the rest before anything is copied,
    // and its first loss of a busy spell alone asks the log's gate: a
    // flood costs little more than its receive.
    uint64_t dropped = 0;
    const bool exact = theSenders.exact[i];
    if (udpTurns().refuse(key, &dropped)) {
        if (dropped == 1)
            logOverflow(from, exact);
        const bool local = theSenders.local(theSenders.addrOf[i], in);
        // A socket that sends as addresses it is not bound to, or one the
        // kernel named no one for, is not kept out by its address.
        if (local && !theSenders.turn[i].exact)
            return;
        const bool flood = dropped >= (local ? kFloodDropsLocal : kFloodDrops);
        if (flood || keptOut)
            keepOut(from, local || exact, !flood);
        return;
    }
    drainedAtMs = 0;
    queuedDgram q;
    q.len = d.len;
    q.exact = exact;
    compactAddr(d.from, &q.from);
    compactAddr(d.local, &q.local);
    bool queued = keepBytes(d.buf, static_cast<size_t>(d.len), &q.first);
    if (queued) {
        const uint32_t first = q.first;
        queued =
            udpTurns().push(key, std::move(q), static_cast<size_t>(d.len) + kQueuedCharge, owed);
        if (!queued)
            giveChunks(first);
        else if (exact)
            exactWaiting().add(theSenders.plain[i]);
    }
    if (!queued)
        logOverflow(from, exact);
}

// What the direct batch left goes to the turns, which take it from where
// its line stopped.
void handOverDirect(chanDgramIn* in) {
    if (direct.lone) {
        direct.lone = false;
        if (in[0].len < 0) {
            dropBad(in[0]);
        } else {
            theSenders.group(in, 1);
            queueDgram(in, 0);
        }
        return;
    }
    udpTurns().advance(direct.line.present());
    direct.line.leftover([in](int i, uint64_t owed) { queueDgram(in, i, owed); },
                         [in](int i, uint64_t owed) {
                             char keyBytes[kSenderKeyMax];
                             udpTurns().owe(theSenders.key(i, in, keyBytes), owed);
                         });
    direct.clear();
}

// When the turns last served, in monotonic microseconds: the time since,
// with nothing of theirs waiting, pays what their senders owe.
int64_t turnsServedUs = 0;

void payDebtsByRest() {
    if (udpTurns().queued() != 0 || !udpTurns().owing())
        return;
    const int64_t now = pfMonoUs();
    udpTurns().rest(static_cast<uint64_t>(std::max<int64_t>(now - turnsServedUs, 0)));
    turnsServedUs = now;
}

// Nothing waits in the turns and no one owes for a costly request: what
// comes may be served where it lies, in the order it came.
bool turnsClear() {
    return udpTurns().queued() == 0 && !udpTurns().owing();
}

}  // namespace

void udpReceiveWaiting() {
    if (udpBuffer == nullptr || roqSock < 0)
        return;
    enablePktInfo();
    letInAgain();
    // What this pass adds to the filter is attached once, at its end.
    struct applyAtEnd {
        ~applyAtEnd() { applyFilter(); }
    } atEnd;
    batchBuffers& b = batch();
    // Not served yet: they take their places in the turns before their
    // buffers are read into again.
    if (direct.pending())
        handOverDirect(b.in.data());
    direct.clear();
    payDebtsByRest();
    const int full = static_cast<int>(b.in.size());
    // Only while nothing waits in the turns: then every datagram read is
    // served where it lies, as a lone datagram of a batch would be.
    const bool single =
        loneReceives >= 0 && loneReceives < kLoneProbe - 1 && turnsClear() && full > 1;
    const int n = single ? 1 : full;
    // A batch is read only while the turns have room for all of it from
    // as many senders they do not know yet: many senders at once wait in
    // the kernel's buffer, as they did before there were turns, instead of
    // being dropped here.  Only a sender's own overflow is dropped.
    const size_t batchBytes =
        static_cast<size_t>(n) * (static_cast<size_t>(std::max(udpBufferSize, 0)) + kQueuedCharge);
    for (int read = 0;
         read < kReadPerPass && udpTurns().roomFor(static_cast<size_t>(n), batchBytes);) {
        errno = 0;
        const int got = chanRcvDgramBatch_(roqSock, b.in.data(), n);
        if (got < 0) {
            struct sockaddr_storage none;
            memset(&none, 0, sizeof none);
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                receiveFailed(got, reinterpret_cast<struct sockaddr*>(&none));
            return;
        }
        // A sender kept out that still gets datagrams through keeps
        // flooding: it stays kept out.
        if (keptOut) {
            const int64_t until = pfMonoMs() + kKeepOutMs;
            for (int i = 0; i < got; i++)
                pfSenderFilterTouch(
                    reinterpret_cast<struct sockaddr*>(&b.in[static_cast<size_t>(i)].from), until);
        }
        if (single)
            ++loneReceives;
        else if (read == 0)
            loneReceives = got == 1 ? 0 : -1;
        // All that waited came in one receive and no one has anything
        // queued: served where they lie.  A receive of one cannot tell
        // whether more wait: the next pass's wait does.
        const bool whole = read == 0 && (single || got < n) && turnsClear();
        if (whole && got == 1) {
            direct.lone = true;
            return;
        }
        theSenders.group(b.in.data(), got);
        if (whole) {
            for (int i = 0; i < got; i++)
                if (b.in[static_cast<size_t>(i)].len < 0)
                    dropBad(b.in[static_cast<size_t>(i)]);
            direct.line.start(theSenders.senderOf, got);
            return;
        }
        for (int i = 0; i < got; i++) {
            chanDgramIn& d = b.in[static_cast<size_t>(i)];
            if (d.len < 0)
                dropBad(d);
            else
                queueDgram(b.in.data(), i);
        }
        read += got;
        if (got < n)
            return;
    }
}

bool udpTurnsWaiting() {
    return direct.pending() || udpTurns().queued() != 0;
}

bool udpSenderWaiting(const struct sockaddr* from) {
    if (from == nullptr || udpTurns().queued() == 0)
        return false;
    plainAddr a;
    plainOf(from, &a);
    char key[kSenderKeyMax];
    if (a.family == AF_UNSPEC)
        return false;
    const std::string_view addrKey = senderKey(a, key);
    return udpTurns().holds(addrKey) || exactWaiting().holds(addrKey);
}

namespace {

// Serves the datagrams left in the receive buffers.  Their senders had
// nothing waiting and no one else had either: each is charged what its
// datagrams take, in a line of the batch's own, as the turns would charge
// them.  Only the pass's share of time holds: what it leaves takes its
// place in the turns.  A datagram alone needs no line; like a sender of
// a batch, it is owed in the turns only when it was costly (the turns
// forget a smaller debt once nothing waits).
void serveOneDirect(chanDgramIn& d) {
    auto* from = reinterpret_cast<struct sockaddr*>(&d.from);
    if (d.len < 0) {
        logBadDatagram(from, d.len == -2);
        return;
    }
    udpReqLocalAddr = d.local;
    serveDgram(d.buf, d.len, from);
    // No address once it is served: every reader looks at the family
    // first.
    udpReqLocalAddr.ss_family = AF_UNSPEC;
}

// A datagram served where it lay that took a costly request's time: its
// sender owes it in the turns (turns.h), and what comes next, its own
// included, waits there behind those who owe nothing.
[[gnu::cold]] void oweCostly(const chanDgramIn& served, int64_t us) {
    chanDgramIn one = served;
    theSenders.group(&one, 1);
    if (theSenders.senderOf[0] < 0)
        return;
    char keyBytes[kSenderKeyMax];
    udpTurns().owe(theSenders.key(0, &one, keyBytes), static_cast<uint64_t>(us));
}

void serveDirect() {
    batchBuffers& b = batch();
    if (direct.lone) {
        direct.lone = false;
        // Read before the serve: a handler may use the buffer's place.
        const chanDgramIn d = b.in[0];
        const int64_t begun = pfMonoUs();
        serveOneDirect(b.in[0]);
        const int64_t now = pfMonoUs();
        if (now - begun >= static_cast<int64_t>(fairTurns<queuedDgram>::kKeptDebtUs))
            oweCostly(d, now - begun);
        turnsServedUs = now;
        return;
    }
    batchTurns& line = direct.line;
    const int64_t begun = pfMonoUs();
    int64_t mark = begun;
    for (int i; (i = line.next()) >= 0;) {
        serveOneDirect(b.in[static_cast<size_t>(i)]);
        const int64_t now = pfMonoUs();
        line.charge(now - mark);
        mark = now;
        if (line.pending() && now - begun >= serveBudgetUs) {
            handOverDirect(b.in.data());
            break;
        }
    }
    turnsServedUs = mark;
    // Served whole: a sender that owes for a costly request keeps it.
    direct.line.leftover([](int, uint64_t) {},
                         [&b](int i, uint64_t owed) {
                             if (owed < fairTurns<queuedDgram>::kKeptDebtUs)
                                 return;
                             char keyBytes[kSenderKeyMax];
                             udpTurns().owe(theSenders.key(i, b.in.data(), keyBytes), owed);
                         });
    direct.clear();
}

// The datagrams waiting in the turns, served in turn for the pass's share
// of time.  Apart from udpServeTurns: a request that came alone is served
// where it lies, and its pass does not run through this.
[[gnu::noinline]] void serveQueued() {
    queuedDgram d;
    const int64_t begun = pfMonoUs();
    int64_t mark = begun;
    while (udpTurns().pop(&d)) {
        fullAddr(d.local, &udpReqLocalAddr);
        struct sockaddr_storage from;
        fullAddr(d.from, &from);
        if (d.exact) {
            plainAddr a;
            plainOf(reinterpret_cast<const struct sockaddr*>(&from), &a);
            exactWaiting().remove(a);
        }
        serveDgram(bytesOf(d), d.len, reinterpret_cast<struct sockaddr*>(&from));
        udpReqLocalAddr.ss_family = AF_UNSPEC;
        giveChunks(d.first);
        d.first = kNoChunk;
        const int64_t now = pfMonoUs();
        udpTurns().charge(now - mark);
        mark = now;
        if (now - begun >= serveBudgetUs)
            break;
    }
    turnsServedUs = mark;
    // The memory the burst took is kept a while for the next one
    // (udpTurnsTrim).
    if (udpTurns().queued() == 0 && drainedAtMs == 0)
        drainedAtMs = std::max<int64_t>(mark / 1000, 1);
}

}  // namespace

void udpServeTurns() {
    // The first datagrams of many hosts are each named from the hosts
    // file: a recent look at the file serves them (nsreverse.h).
    nsHostsFileLookHold hostsLook;
    if (direct.pending()) {
        // What the pass's share of time left waits in the turns for the
        // next pass.
        serveDirect();
        return;
    }
    serveQueued();
}

bool udpTurnsTrim(int64_t nowMs) {
    if (udpTurns().queued() != 0) {
        drainedAtMs = 0;
        return false;
    }
    if (drainedAtMs == 0 || nowMs - drainedAtMs < kKeepDrainedMs)
        return false;
    drainedAtMs = 0;
    const bool turns = udpTurns().trim();
    const size_t before = chunks().bytes();
    chunks().shrink(1);
    return turns || chunks().bytes() < before;
}

size_t udpTurnsHeldBytes() {
    return udpTurns().heldBytes() + chunks().bytes();
}

uint64_t udpTurnsDropped() {
    return udpTurns().dropped();
}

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

void setUdpServeBudget_(int64_t us) {
    serveBudgetUs = us;
}

void resetUdpDispatch_() {
    pfSenderFilterReset_();
    resetLocalTurns_();
    keptOut = false;
    filterDirty = false;
    filterAppliedMs = -1;
    pauseHeld.clear();
    pauseHeldBytes = 0;
    lastUnknownCode = 0;
    direct.clear();
    serveBudgetUs = kServeBudgetUs;
    udpTurns().clear();
    exactWaiting().byAddr.clear();
    chunks().shrink(0);
    drainedAtMs = 0;
    resetSenderLogGates_();
    dropWarned.clear();
    hostUpdateCounter = 0;
    pktInfoChan = -1;
    pktInfoSock = -1;
    loneReceives = -1;
    turnsServedUs = 0;
}
