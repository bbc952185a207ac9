// The UDP road of a request: choose the daemon (local, named or master),
// send the datagram, wait for the reply that carries the request's sequence
// number and comes from the daemon asked, fall back to the local daemon when
// the master is silent, follow wrong-master answers, and - while no master
// is known - search for it among the local host and the host list.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/callroqstate.h"
#include "msg/chan.h"
#include "msg/namecache.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

bool traceComm() {
    return (logClass & (LC_TRACE | LC_COMM)) != 0;
}

struct sockaddr* sa(struct sockaddr_storage* s) {
    return reinterpret_cast<struct sockaddr*>(s);
}

// One request's walk from target to target.
struct roqExchange {
    int which = ROQ_MASTER;              // the target whose channel is used
    struct sockaddr_storage dest;        // where the datagram goes
    roqPeerList peers;                   // where the reply may come from
    bool named = false;                  // a named host: no fall-back
    int primaryTimeouts = 0;             // time-outs seen on PRIMARY
    std::vector<std::string> redirects;  // masters named by wrong-master replies
};

// The message buffers of one call.
struct roqBufs {
    char* sbuf;
    int slen;
    char* rbuf;
    int rsize;
    int* rlen;
    ZEBHeader* reqHdr;
    int options;
};

void aimAt(roqExchange& x, int which) {
    roqClientState& c = roqClient();
    x.which = which;
    x.dest = c.target[which];
    x.peers = c.peers[which];
}

int ensureChan(int which) {
    static const char fname[] = "callRoqUdp_";
    if (roqChans_[which] >= 0)
        return 0;
    int chan = chanClientSocketExt_(roqClient().family, SOCK_DGRAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0)
        return -1;
    roqChans_[which] = chan;
    if (which == ROQ_MASTER && traceComm())
        nq_logmsg(LOG_DEBUG, "%s: roqchans_[MASTER] created", fname);
    return 0;
}

// Sends the request on a target's channel; a failed send is tried once
// more on a fresh channel.
int sendOn(int which, const roqBufs& b, const struct sockaddr* dest) {
    if (ensureChan(which) != 0)
        return -1;
    if (chanSendDgramExt_(roqChans_[which], b.sbuf, b.slen, dest) == 0)
        return 0;
    if (nqerrno != NQE_MSG_SYS)
        return -1;
    roqCloseChan(which);
    if (ensureChan(which) != 0)
        return -1;
    return chanSendDgramExt_(roqChans_[which], b.sbuf, b.slen, dest) == 0 ? 0 : -1;
}

enum { RECV_OK = 0, RECV_FAIL = -1, RECV_DROPPED = 1 };

// Receives one datagram on CHAN until DEADLINE (monotonic ms).  RECV_OK
// with the decoded header when it is the reply to the request from one of
// PEERS; RECV_DROPPED when a datagram was dropped (bad, foreign sender or
// foreign sequence number); RECV_FAIL with nqerrno (12 time-out, 5 refused,
// 1 undecodable header).
int recvOnce(int chan, const roqBufs& b, const roqPeerList& peers, int64_t deadline,
             ZEBHeader* hdr) {
    static const char fname[] = "callRoqUdp_";
    int64_t remaining = deadline - pfMonoMs();
    if (remaining <= 0) {
        nqerrno = NQE_TIME_OUT;
        return RECV_FAIL;
    }
    struct sockaddr_storage from;
    memset(&from, 0, sizeof from);
    errno = 0;
    int n = chanRcvDgramExt_(chan, b.rbuf, b.rsize, sa(&from), static_cast<int>(remaining));
    if (n < 0) {
        if (errno == 0 && (nqerrno == NQE_BAD_XDR || nqerrno == NQE_MSG_SYS))
            return RECV_DROPPED;  // too short or too long to be a reply
        return RECV_FAIL;
    }
    if (!roqIsFromPeer(sa(&from), peers)) {
        if (traceComm()) {
            char text[80];
            const char* who = sockaddr_ntop(sa(&from), text, sizeof text, 1);
            nq_logmsg(LOG_DEBUG, "%s: reply from <%s> is not from the daemon asked; dropped", fname,
                      who ? who : "?");
        }
        return RECV_DROPPED;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, b.rbuf, static_cast<u_int>(n), XDR_DECODE);
    int ok = xdr_ZEBHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        nqerrno = NQE_BAD_XDR;
        return RECV_FAIL;
    }
    if (hdr->refCode != b.reqHdr->refCode)
        return RECV_DROPPED;  // the answer to an earlier request
    *b.rlen = n;
    return RECV_OK;
}

// Waits on CHAN for the reply until DEADLINE, dropping what is not it.
int recvReply(int chan, const roqBufs& b, const roqPeerList& peers, int64_t deadline,
              ZEBHeader* hdr) {
    for (;;) {
        int rc = recvOnce(chan, b, peers, deadline, hdr);
        if (rc != RECV_DROPPED)
            return rc;
    }
}

enum { REPLY_DONE = 0, REPLY_FAIL = -1, REPLY_REDIRECT = 1 };

// Judges a reply's code: wrong-master answers retarget MASTER (REPLY_REDIRECT,
// x aimed at MASTER); 8 and 26 fail; any other code is for callRoq_.
int judgeReply(roqExchange& x, const roqBufs& b, const ZEBHeader& hdr) {
    static const char fname[] = "callRoqUdp_";
    if (hdr.opCode == ROQE_MASTER_UNKNOWN) {
        nqerrno = NQE_MASTER_LOCATE;
        return REPLY_FAIL;
    }
    if (hdr.opCode == ROQE_CONF_NOT_READY) {
        nqerrno = NQE_SLAVE_NOT_READY;
        return REPLY_FAIL;
    }
    if (hdr.opCode != ROQE_WRONG_MASTER)
        return REPLY_DONE;

    int hs = getHdrSize_();
    masterInfo info;
    memset(&info, 0, sizeof info);
    XDR xdrs;
    xdrmem_create(&xdrs, b.rbuf + hs, static_cast<u_int>(*b.rlen - hs), XDR_DECODE);
    int ok = xdr_masterInfo(&xdrs, &info);
    xdr_destroy(&xdrs);
    if (!ok) {
        nqerrno = NQE_BAD_XDR;
        return REPLY_FAIL;
    }
    info.hostName[sizeof info.hostName - 1] = '\0';
    struct addrinfo* list = ns_getAddrinfoByName_(info.hostName);
    if (list == nullptr) {
        nqerrno = NQE_MASTER_LOCATE;
        return REPLY_FAIL;
    }
    for (const std::string& named : x.redirects) {
        if (hostNameMatch_(named.c_str(), info.hostName) && roqChans_[ROQ_MASTER] >= 0) {
            // The daemons disagree about the master: asking again would loop.
            ns_freeAddrinfo_(list);
            nqerrno = NQE_TIME_OUT;
            return REPLY_FAIL;
        }
    }
    x.redirects.push_back(info.hostName);
    if (traceComm())
        nq_logmsg(LOG_DEBUG,
                  "%s: got reply ROQE_WRONG_MASTER and tried to contact to new master <%s>", fname,
                  info.hostName);
    int rc = setRoqMasterTarget_(list, info.portno);
    ns_freeAddrinfo_(list);
    if (rc != 0)
        return REPLY_FAIL;
    roqCloseChan(ROQ_MASTER);
    roqCloseChan(ROQ_TCP);
    aimAt(x, ROQ_MASTER);
    return REPLY_REDIRECT;
}

// Sends to x's target and waits for the answer, falling back to the local
// daemon when the master or another host is silent.
int exchange(roqExchange& x, const roqBufs& b) {
    roqClientState& c = roqClient();
    for (;;) {
        if (sendOn(x.which, b, sa(&x.dest)) != 0)
            return -1;
        if (b.options & ROQ_OPT_SEND_ONLY)
            return 0;
        ZEBHeader hdr;
        int64_t deadline = pfMonoMs() + static_cast<int64_t>(c.recvTimeout) * 1000;
        int rc = recvReply(roqChans_[x.which], b, x.peers, deadline, &hdr);
        if (rc != RECV_OK) {
            if (nqerrno != NQE_TIME_OUT || x.named)
                return -1;
            if (x.which != ROQ_PRIMARY) {
                aimAt(x, ROQ_PRIMARY);
            } else if (++x.primaryTimeouts >= 2) {
                nqerrno = NQE_ROQ_DOWN;
                return -1;
            }
            continue;
        }
        int judged = judgeReply(x, b, hdr);
        if (judged != REPLY_REDIRECT)
            return judged;
    }
}

// The master search: the request goes to the local host (or the first
// host of the list), then, every few milliseconds while nothing answers, to
// the next host not yet asked; the first proper answer wins, and a
// wrong-master answer leads to the master.
int masterSearch(roqExchange& x, const roqBufs& b, const std::vector<std::string>& hostList) {
    static const char fname[] = "callRoqUdp_";
    roqClientState& c = roqClient();
    bool fromLocal = c.searchFromList == 0;
    std::vector<std::string> candidates;
    if (fromLocal) {
        const char* me = nq_getmyhostname2();
        if (me != nullptr)
            candidates.push_back(me);
    }
    for (const std::string& h : hostList) {
        bool seen = false;
        for (const std::string& k : candidates)
            seen = seen || hostNameMatch_(k.c_str(), h.c_str());
        if (!seen)
            candidates.push_back(h);
    }
    if (ensureChan(ROQ_UNBOUND) != 0)
        return -1;

    size_t next = 0;
    int asked = 0;
    int refused = 0;
    roqPeerList askedPeers;
    int primaryPort = getSockAddrPort_(sa(&c.target[ROQ_PRIMARY]));
    // A refusal of an earlier datagram may be reported by this send rather
    // than by a receive: it counts for the host that refused, and the send
    // is made again on the same channel, which still waits for the others.
    auto sendSearch = [&](const struct sockaddr* dest) {
        for (int i = 0; i < 2; i++) {
            errno = 0;
            if (chanSendDgramExt_(roqChans_[ROQ_UNBOUND], b.sbuf, b.slen, dest) == 0)
                return true;
            if (errno != ECONNREFUSED)
                break;
            refused++;
        }
        return sendOn(ROQ_UNBOUND, b, dest) == 0;
    };
    // Asks the next candidate that can be asked; false when none is left.
    auto askNext = [&](bool multicast) {
        while (next < candidates.size()) {
            const std::string& h = candidates[next++];
            if (multicast && traceComm())
                nq_logmsg(LOG_DEBUG, "%s: Multicasting, calling roq on host <%s>, reqCode <%d>",
                          fname, h.c_str(), b.reqHdr->opCode);
            int port = 0;
            roqPeerList peers = roqResolveHost(h.c_str(), &port);
            if (!peers.empty()) {
                struct sockaddr_storage dest = roqPreferredAddr(peers);
                setSockAddrPort_(sa(&dest), port ? port : primaryPort);
                if (sendSearch(sa(&dest))) {
                    c.target[ROQ_UNBOUND] = dest;
                    for (auto& p : peers) {
                        setSockAddrPort_(sa(&p), port ? port : primaryPort);
                        askedPeers.push_back(p);
                    }
                    asked++;
                    return true;
                }
            }
            if (traceComm())
                nq_logmsg(LOG_DEBUG, "%s: callRoqUdp_(%s) failed, %M", fname, h.c_str());
        }
        return false;
    };
    if (!askNext(false))
        return -1;
    if (b.options & ROQ_OPT_SEND_ONLY)
        return 0;

    // The whole search is bounded when it starts: one step per candidate,
    // then the receive time-out.  A datagram from anyone else is dropped
    // and never moves either time.
    const int pollMs = fromLocal ? 5 : 20;
    const int64_t startMs = pfMonoMs();
    const int64_t endMs = startMs + static_cast<int64_t>(candidates.size()) * pollMs +
                          static_cast<int64_t>(c.recvTimeout) * 1000;
    int64_t nextAskMs = startMs + pollMs;
    for (;;) {
        const int64_t now = pfMonoMs();
        if (next < candidates.size() && now >= nextAskMs) {
            askNext(true);
            nextAskMs = now + pollMs;
            continue;
        }
        const int64_t until = next < candidates.size() && nextAskMs < endMs ? nextAskMs : endMs;
        ZEBHeader hdr;
        int rc = recvOnce(roqChans_[ROQ_UNBOUND], b, askedPeers, until, &hdr);
        if (rc == RECV_DROPPED)
            continue;
        if (rc == RECV_FAIL && nqerrno == NQE_ROQ_DOWN) {
            // One of the hosts asked has no daemon; the others may have.
            refused++;
            if (next < candidates.size()) {
                nextAskMs = pfMonoMs();  // ask the next one now
                continue;
            }
            if (refused >= asked) {
                nqerrno = NQE_ROQ_DOWN;
                return -1;
            }
            continue;
        }
        if (rc == RECV_FAIL && nqerrno == NQE_TIME_OUT && pfMonoMs() < endMs)
            continue;  // time to ask the next candidate
        if (rc == RECV_FAIL) {
            if (nqerrno != NQE_TIME_OUT)
                return -1;
            // Nobody answered: the local daemon is asked, once.
            aimAt(x, ROQ_PRIMARY);
            x.primaryTimeouts = 1;
            return exchange(x, b);
        }
        int judged = judgeReply(x, b, hdr);
        if (judged != REPLY_REDIRECT)
            return judged;
        return exchange(x, b);
    }
}

}  // namespace

int callRoqUdp_(char* sbuf, char* rbuf, int slen, int rsize, int* rlen, ZEBHeader* reqHdr,
                const char* host, int options) {
    static const char fname[] = "callRoqUdp_";
    roqClientState& c = roqClient();
    roqBufs b{sbuf, slen, rbuf, rsize, rlen, reqHdr, options};
    std::vector<std::string> hostList = roqUdpHostList();
    roqExchange x;

    if ((options & ROQ_OPT_LOCAL) && hostList.empty()) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Calling roq using PRIMARY socket, reqCode <%d>", fname,
                      reqHdr->opCode);
        if (host != nullptr && roqUnderVirtualHost()) {
            const char* colon = strchr(host, ':');
            int port = colon ? roqPortOfText(colon + 1) : 0;
            if (port != 0) {
                setSockAddrPort_(sa(&c.target[ROQ_PRIMARY]), port);
                for (auto& p : c.peers[ROQ_PRIMARY])
                    setSockAddrPort_(sa(&p), port);
            }
        }
        aimAt(x, ROQ_PRIMARY);
        return exchange(x, b);
    }

    if (host != nullptr) {
        int port = 0;
        roqPeerList peers = roqResolveHost(host, &port);
        if (peers.empty())
            return -1;
        if (port == 0)
            port = getSockAddrPort_(sa(&c.target[ROQ_PRIMARY]));
        struct sockaddr_storage dest = roqPreferredAddr(peers);
        setSockAddrPort_(sa(&dest), port);
        for (auto& p : peers)
            setSockAddrPort_(sa(&p), port);
        if (options & ROQ_OPT_NAMED_PRIMARY) {
            if (logClass & LC_XDR)
                nq_logmsg(LOG_DEBUG,
                          " %s: Calling roq on host <%s> using PRIMARY socket, reqCode <%d>", fname,
                          host, reqHdr->opCode);
            if (cmpSockAddrMapped_(sa(&dest), sa(&c.target[ROQ_PRIMARY])) != 0)
                roqCloseChan(ROQ_PRIMARY);
            x.which = ROQ_PRIMARY;
        } else {
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG,
                          "%s: Calling roq on host <%s> using UNBOUND socket, reqCode <%d>", fname,
                          host, reqHdr->opCode);
            c.target[ROQ_UNBOUND] = dest;
            c.peers[ROQ_UNBOUND] = peers;
            x.which = ROQ_UNBOUND;
        }
        x.dest = dest;
        x.peers = peers;
        x.named = true;
        return exchange(x, b);
    }

    if ((roqChans_[ROQ_MASTER] < 0 || c.forceSearch) && !hostList.empty())
        return masterSearch(x, b, hostList);
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: Calling master roq, reqCode <%d>", fname, reqHdr->opCode);
    aimAt(x, ROQ_MASTER);
    return exchange(x, b);
}

int callRoqServerHosts(char* sbuf, char* rbuf, int slen, int rsize, int* rlen, ZEBHeader* reqHdr,
                       const char* /*host*/, int options) {
    static const char fname[] = "callRoqServerHosts";
    roqClientState& c = roqClient();
    if (traceComm())
        nq_logmsg(LOG_DEBUG, "%s: Entering ...", fname);
    const char* servers = nqParamValue(NQP_NQX_SERVER_HOSTS);
    if (servers == nullptr)
        return -1;
    if (c.family < 0 || ensureChan(ROQ_UNBOUND) != 0)
        return -1;
    roqBufs b{sbuf, slen, rbuf, rsize, rlen, reqHdr, options};
    roqPeerList asked;
    int lastError = NQE_TIME_OUT;
    for (const std::string& h : roqSplitHosts(servers)) {
        if (callRoqUdp_(sbuf, rbuf, slen, rsize, rlen, reqHdr, h.c_str(),
                        (options | ROQ_OPT_SEND_ONLY) & ~ROQ_OPT_NAMED_PRIMARY) != 0) {
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: callRoqUdp_(%s) failed, %M", fname, h.c_str());
            continue;
        }
        for (const auto& p : c.peers[ROQ_UNBOUND])
            asked.push_back(p);
        // Each host has its few milliseconds, fixed when it is asked:
        // datagrams from others are dropped and never extend them.
        const int64_t hostEndMs = pfMonoMs() + 20;
        for (;;) {
            ZEBHeader hdr;
            int rc = recvOnce(roqChans_[ROQ_UNBOUND], b, asked, hostEndMs, &hdr);
            if (rc == RECV_DROPPED)
                continue;
            if (rc == RECV_FAIL && nqerrno == NQE_TIME_OUT) {
                if (traceComm())
                    nq_logmsg(LOG_DEBUG, "%s: timeout ...", fname);
                break;
            }
            if (rc == RECV_FAIL) {
                if (nqerrno == NQE_ROQ_DOWN) {
                    lastError = NQE_ROQ_DOWN;
                    break;  // this host has no daemon
                }
                return -1;
            }
            if (hdr.opCode == ROQE_WRONG_MASTER) {
                nqerrno = NQE_MASTER_LOCATE;
                return -1;
            }
            if (hdr.opCode == ROQE_MASTER_UNKNOWN) {
                lastError = NQE_MASTER_LOCATE;
                break;
            }
            if (hdr.opCode == ROQE_CONF_NOT_READY) {
                lastError = NQE_SLAVE_NOT_READY;
                break;
            }
            return 0;
        }
    }
    if (traceComm())
        nq_logmsg(LOG_DEBUG,
                  "%s: Communication with all servers defined in NQX_SERVER_HOSTS (%s) timed out",
                  fname, servers);
    nqerrno = lastError;
    return -1;
}

int openRoqDgramChan_(const struct sockaddr* peerAddr) {
    roqClientState& c = roqClient();
    if (roqFirstCallSetup() != 0)
        return -1;
    int chan = chanClientSocketExt_(c.family, SOCK_DGRAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0)
        return -1;
    if (peerAddr != nullptr && chanConnectExt_(chan, peerAddr, 0) != 0) {
        chanClose_(chan);
        return -1;
    }
    return chan;
}

int recvRoqDgram_(int chan, char* buf, int size) {
    return chanRcvDgramExt_(chan, buf, size, nullptr, roqClient().recvTimeout * 1000);
}
