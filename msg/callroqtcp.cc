// The TCP road of a request: find the master's TCP endpoint (by asking the
// master's name over UDP, or, when the site wants TCP only, by asking the
// hosts in turn over TCP), connect within the connect time-out, send the
// request and read the reply on the connection, and follow a wrong-master
// answer once.  Also the one-shot TCP request to a named host.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/callroqstate.h"
#include "msg/chan.h"
#include "msg/clusquery.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

constexpr int kWrongMasterBodyMax = 16384;

bool traceComm() {
    return (logClass & (LC_TRACE | LC_COMM)) != 0;
}

struct sockaddr* sa(struct sockaddr_storage* s) {
    return reinterpret_cast<struct sockaddr*>(s);
}

bool masterListConfigured() {
    return roqMirrored(NQP_NQX_MASTER_LIST, NQP_ZEB_MASTER_LIST) != nullptr;
}

// Forgets the TCP target: the wildcard address means "not known".
void forgetTcpTarget() {
    roqClientState& c = roqClient();
    setAnyOrLoopbackAddr_(sa(&c.target[ROQ_TCP]), ADDR_KIND_ANY);
    c.tcpKnown = false;
    c.tcpHost.clear();
    c.tcpMaster.clear();
}

void logConnectFailure(int chan) {
    static const char fname[] = "callRoqTcp_";
    if (!traceComm())
        return;
    char text[80];
    const char* where = sockaddr_ntop(sa(&roqClient().target[ROQ_TCP]), text, sizeof text, 1);
    nq_logmsg(LOG_DEBUG, "%s: failed in connecting to roqChans_[TCP]=<%d> <%s>", fname, chan,
              where ? where : "?");
}

// A connected stream channel to the TCP target; -1 (the channel closed)
// when the connect fails, errno keeping the reason.
int connectTcpTarget() {
    roqClientState& c = roqClient();
    int chan = chanClientSocketExt_(c.family, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0)
        return -1;
    if (chanConnectExt_(chan, sa(&c.target[ROQ_TCP]), c.connTimeout * 1000) != 0) {
        int err = errno;
        logConnectFailure(chan);
        chanClose_(chan);
        errno = err;
        return -1;
    }
    return chan;
}

// A refused connect: the daemon is down (the master, when a master list
// is configured).
void noteRefused() {
    nqerrno = NQE_ROQ_DOWN;
    if (masterListConfigured())
        nqerrnoSub = 1;
}

// Decodes a masterInfo body and resolves the master; null with nqerrno 1
// or 4.
struct addrinfo* masterOfBody(const char* body, int len, masterInfo* info) {
    memset(info, 0, sizeof *info);
    XDR xdrs;
    xdrmem_create(&xdrs, const_cast<char*>(body), static_cast<u_int>(len > 0 ? len : 0),
                  XDR_DECODE);
    int ok = xdr_masterInfo(&xdrs, info);
    xdr_destroy(&xdrs);
    if (!ok) {
        nqerrno = NQE_BAD_XDR;
        return nullptr;
    }
    info->hostName[sizeof info->hostName - 1] = '\0';
    struct addrinfo* list = ns_getAddrinfoByName_(info->hostName);
    if (list == nullptr)
        nqerrno = NQE_MASTER_LOCATE;
    return list;
}

// The hosts the TCP search asks, in order.
std::vector<std::string> tcpSearchHosts(const char* host) {
    std::vector<std::string> hosts;
    if (host != nullptr) {
        hosts.push_back(host);
        return hosts;
    }
    const char* servers = nqParamValue(NQP_NQX_SERVER_HOSTS);
    std::vector<std::string> rest = servers != nullptr ? roqSplitHosts(servers) : roqMasterHosts();
    if (rest.empty())
        return hosts;
    const char* me = nq_getmyhostname2();
    if (me != nullptr)
        hosts.push_back(me);
    hosts.insert(hosts.end(), rest.begin(), rest.end());
    return hosts;
}

// Finds the master over TCP: each host is asked for the master's identity
// on a connection of its own (a named host only needs to accept).
int searchOverTcp(const char* host) {
    static const char fname[] = "callRoqTcp_";
    roqClientState& c = roqClient();
    int hs = getHdrSize_();
    std::unique_ptr<char, decltype(&free)> sbuf(static_cast<char*>(malloc(static_cast<size_t>(hs))),
                                                &free);
    if (!sbuf) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", "callRoq_", "malloc", "sbuf");
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_GET_MASTINFO;
    hdr.refCode = nextReqSeqNo_();
    if (!encodeHdrToBuf_(sbuf.get(), &hdr)) {
        nqerrno = NQE_BAD_XDR;
        return -1;
    }
    int primaryPort = getSockAddrPort_(sa(&c.target[ROQ_PRIMARY]));
    for (const std::string& h : tcpSearchHosts(host)) {
        if (traceComm())
            nq_logmsg(LOG_DEBUG, "%s: Trying host (%s) use tcp", fname, h.c_str());
        int port = 0;
        roqPeerList peers = roqResolveHost(h.c_str(), &port);
        if (peers.empty())
            return -1;
        c.target[ROQ_TCP] = roqPreferredAddr(peers);
        setSockAddrPort_(sa(&c.target[ROQ_TCP]), port ? port : primaryPort);
        int chan = connectTcpTarget();
        if (chan < 0) {
            if (errno == ECONNREFUSED)
                noteRefused();
            continue;
        }
        if (host != nullptr) {
            c.tcpHost = h;
            c.tcpMaster.clear();
            c.tcpKnown = true;
            chanClose_(chan);
            return 0;
        }
        chanBuffer req{nullptr, nullptr, sbuf.get(), 0, hs, 0, hs};
        chanBuffer rep{nullptr, nullptr, nullptr, 0, 0, 0, 0};
        ZEBHeader rhdr;
        if (chanRpc_(chan, &req, &rep, &rhdr, c.recvTimeout * 1000) != 0) {
            chanClose_(chan);
            continue;
        }
        std::unique_ptr<char, decltype(&free)> body(rep.data, &free);
        chanClose_(chan);
        if (rhdr.opCode == ROQE_MASTER_UNKNOWN) {
            nqerrno = NQE_MASTER_LOCATE;
            return -1;
        }
        masterInfo info;
        struct addrinfo* master = masterOfBody(body.get(), rep.len, &info);
        if (master == nullptr)
            return -1;
        int rc = setRoqMasterTarget_(master, info.portno);
        ns_freeAddrinfo_(master);
        if (rc != 0)
            return -1;
        c.tcpHost = h;
        c.tcpMaster = info.hostName;
        return 0;
    }
    nqerrno = NQE_BAD_HOSTNAME;
    return -1;
}

}  // namespace

int callRoqTcp_(char* sbuf, char** reply, int slen, ZEBHeader* replyHdr, int options,
                const char* host) {
    static const char fname[] = "callRoqTcp_";
    roqClientState& c = roqClient();
    *reply = nullptr;
    if (traceComm())
        nq_logmsg(LOG_DEBUG, "%s: Entering...req_size=%d", fname, slen);
    // The TCP target must be the daemon asked: the named host itself, or the
    // master rather than a host named by an earlier call.
    bool namedTarget = !c.tcpHost.empty() && c.tcpMaster.empty();
    if (host != nullptr ? !(namedTarget && c.tcpHost == host) : namedTarget)
        forgetTcpTarget();

    if (!c.tcpKnown) {
        if (roqCallWithTcp() || host != nullptr) {
            if (searchOverTcp(host) != 0)
                return -1;
        } else if (nq_getmastername() == nullptr) {
            return -1;
        }
    }
    if (c.family < 0)
        return -1;

    for (int pass = 1; pass <= 2; pass++) {
        if (roqChans_[ROQ_TCP] < 0) {
            int chan = connectTcpTarget();
            if (chan < 0) {
                int err = errno;
                bool refused = err == ECONNREFUSED;
                if (refused)
                    noteRefused();
                if ((!refused && err != ENETUNREACH) || pass == 2 || roqCallWithTcp() ||
                    host != nullptr) {
                    forgetTcpTarget();
                    return -1;
                }
                // The master may have moved: ask who it is now and try again.
                if (nq_getmastername() == nullptr) {
                    forgetTcpTarget();
                    return -1;
                }
                continue;
            }
            roqChans_[ROQ_TCP] = chan;
        }
        chanBuffer req{nullptr, nullptr, sbuf, 0, slen, 0, slen};
        chanBuffer rep{nullptr, nullptr, nullptr, 0, 0, 0, 0};
        // An update's answer comes once the daemon's check has judged it.
        int waitMs = c.recvTimeout * 1000;
        if ((options & ROQ_OPT_UPDATE_WAIT) && waitMs < ROQ_UPDATE_WAIT_MS)
            waitMs = ROQ_UPDATE_WAIT_MS;
        if (chanRpc_(roqChans_[ROQ_TCP], &req, &rep, replyHdr, waitMs) != 0) {
            roqCloseChan(ROQ_TCP);
            return -1;
        }
        std::unique_ptr<char, decltype(&free)> body(rep.data, &free);
        if (replyHdr->opCode == ROQE_WRONG_MASTER) {
            masterInfo info;
            struct addrinfo* master = masterOfBody(
                body.get(), rep.len < kWrongMasterBodyMax ? rep.len : kWrongMasterBodyMax, &info);
            if (master != nullptr && master->ai_addr != nullptr &&
                cmpSockAddrMapped_(master->ai_addr, sa(&c.target[ROQ_MASTER])) == 0) {
                // Sent back to where it was asked: following would loop.
                nqerrno = NQE_TIME_OUT;
                ns_freeAddrinfo_(master);
                master = nullptr;
            }
            if (master == nullptr) {
                roqCloseChan(ROQ_TCP);
                return -1;
            }
            int rc = setRoqMasterTarget_(master, info.portno);
            ns_freeAddrinfo_(master);
            roqCloseChan(ROQ_TCP);
            roqCloseChan(ROQ_MASTER);
            if (rc != 0)
                return -1;
            if (pass == 2) {
                noteRefused();
                return -1;
            }
            continue;
        }
        if (replyHdr->opCode == ROQE_MASTER_UNKNOWN) {
            nqerrno = NQE_MASTER_LOCATE;
            roqCloseChan(ROQ_TCP);
            return -1;
        }
        if (!(options & ROQ_OPT_KEEP_TCP))
            roqCloseChan(ROQ_TCP);
        *reply = body.release();
        return 0;
    }
    return -1;
}

int cmdCallROQ_(const char* host, const char* data, int length, char** reply,
                ZEBHeader* replyHeader) {
    roqClientState& c = roqClient();
    if (reply != nullptr)
        *reply = nullptr;
    if (roqFirstCallSetup() != 0)
        return -1;
    int port = roqTcpPort_();
    if (port < 0)
        return -1;
    int hostPort = 0;
    roqPeerList peers = roqResolveHost(host, &hostPort);
    if (peers.empty())
        return -1;
    struct sockaddr_storage dest = roqPreferredAddr(peers);
    setSockAddrPort_(sa(&dest), port);
    int chan = chanClientSocketExt_(c.family, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0)
        return -1;
    if (chanConnectExt_(chan, sa(&dest), c.connTimeout * 1000) != 0) {
        if (errno == ECONNREFUSED)
            nqerrno = NQE_ROQ_DOWN;
        chanClose_(chan);
        return -1;
    }
    chanBuffer req{nullptr, nullptr, const_cast<char*>(data), 0, length, 0, length};
    chanBuffer rep{nullptr, nullptr, nullptr, 0, 0, 0, 0};
    ZEBHeader hdr;
    int rc = chanRpc_(chan, &req, &rep, &hdr, c.recvTimeout * 1000);
    chanClose_(chan);
    if (rc != 0)
        return -1;
    if (replyHeader != nullptr)
        *replyHeader = hdr;
    if (reply != nullptr)
        *reply = rep.data;
    else
        free(rep.data);
    return rep.len;
}
