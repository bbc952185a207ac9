// The TCP side.
//
// Only the channels accepted here (and the channels of other clusters'
// masters) are served: channels that other parts of the daemon open for
// their own exchanges are theirs to read.
//
// A peer whose address does not resolve is not trusted with more than a
// host outside the cluster may ask (the cluster's name, the master, a
// configuration file, to be added).  Replies are queued on the non-blocking
// connection and sent by the loop, within one deadline per connection, so a
// peer that stops reading cannot hold the daemon; no peer may send more
// than a client request needs until it is known as a daemon, or hold more
// than its share of the client table.  A full share makes room by closing
// a connection whose message stalled, else its longest idle one, before it
// refuses a newcomer, so that connections left open for nothing, or kept
// busy with a few bytes, never shut the others out.
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/livereconf.h"
#include "base/roq/core/passwdreq.h"

#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/core/clientpend.h"
#include "base/roq/core/confreq.h"
#include "base/roq/core/control.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/inforeq.h"
#include "base/roq/core/intercluster.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/loadreq.h"
#include "base/roq/core/membership.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/core/turns.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/election.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/sroqconf.h"
#include "base/roq/place/placereq.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/tcpconn.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/addr.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/profiler.h"
#include "util/ratelog.h"

namespace {

// The daemons' messages that wait on their connections for the take-over,
// in the order they came.
struct heldMsg {
    int chan;
    chanBuffer* buf;
};
std::vector<heldMsg> pauseHeld;
size_t pauseHeldBytes = 0;

const char kProcessMsg[] = "processMsg";

// Channels accepted by doAcceptConn and not closed since.
bool accepted[CLIENT_MAP_SIZE];

// What the loop keeps of each accepted channel besides its client record.
struct ChanState {
    bool keepOpen = false;  // stays open after its reply: no idle time-out
    struct sockaddr_storage peer = {};
    bool outsider = false;    // kept without a record: not known as a host of the cluster
    bool inTurn = false;      // its whole message waits in tcpTurns
    bool privileged = false;  // from a reserved port of a configured host
    bool local = false;       // from this host: 127/8 or one of its own addresses
    uint64_t seq = 0;         // accept order: the older of two idle since the same ms
};
ChanState chanState[CLIENT_MAP_SIZE];
uint64_t acceptSeq = 0;

// Channels whose whole message waits for its peer's turn: the peers are
// served in turn, one message each, charged the time their requests took
// (base/roq/core/turns.h), and one pass serves requests only until
// kPassBudgetMs have gone, so that a burst of costly requests over
// connections does not hold the datagrams and the new connections that
// wait behind it.  At least one request is served in every pass.  A peer
// is its address (a remote master's channel: its cluster).
fairTurns<int>& tcpTurns() {
    static fairTurns<int> turns(CLIENT_MAP_SIZE, CLIENT_MAP_SIZE, CLIENT_MAP_SIZE);
    return turns;
}
constexpr int64_t kPassBudgetMs = 5;

// Connections that come closer together than this are taken as a burst
// (see doAcceptConn).
constexpr int64_t kBurstUs = 100;
int64_t burstUs = kBurstUs;
int64_t passBudgetMs = kPassBudgetMs;

// The peer's address without its port, for the share of the table.
bool samePeerHost(const struct sockaddr_storage& a, const struct sockaddr_storage& b) {
    return a.ss_family != 0 &&
           cmpSockAddrMapped_(reinterpret_cast<const struct sockaddr*>(&a),
                              reinterpret_cast<const struct sockaddr*>(&b)) == 0;
}

// The sender a channel's share is counted for: this host's users are one
// sender whatever address of it they connect from (any of them may use
// every address of 127/8), another host is its address.
bool sameSender(int chan, const struct sockaddr_storage& peer, bool local) {
    return local ? chanState[chan].local : samePeerHost(chanState[chan].peer, peer);
}

// The accepted connections for which in(chan) holds.
template <class In>
int connectionsWhere(In in) {
    int n = 0;
    for (int i = 0; i < CLIENT_MAP_SIZE; i++)
        if (accepted[i] && in(i))
            n++;
    return n;
}

// A connection kept without a record (a peer on a reserved port that is
// not a host of the cluster).
bool outsiderChan(int chan) {
    return chanState[chan].outsider && clusterMap[chan] == nullptr;
}

// A configured address of another cluster: its master may connect as any
// outsider does before it names itself.
bool remoteClusterAddr(const struct sockaddr* peer) {
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (c == myClusterPtr)
            continue;
        for (int i = 0; i < c->nServerAddr && i < CLUSTER_SERVER_ADDRS; i++) {
            const auto* conf = reinterpret_cast<const struct sockaddr*>(&c->serverAddr[i]);
            if (!isAnyOrLoopbackAddr_(conf, 2) && cmpSockAddrMapped_(conf, peer) == 0)
                return true;
        }
    }
    return false;
}

// A connection that the sweep drops once it has been idle long enough: no
// reply on its way out, no message under way, no answer to come later,
// no request held for other clusters, not a slave's configuration channel.
bool quietChan(int chan) {
    return chanSendPending_(chan) == 0 && !chanState[chan].keepOpen && !tcpAnswersLater(chan) &&
           chanMsgStartMs_(chan) == 0 &&
           (clientMap[chan] == nullptr || clientMap[chan]->state != 1);
}

// A connection on which the daemon took nothing and owes nothing: no whole
// message read (waiting for its turn, held for the take-over or found by
// this pass's wait), no reply on its way out, no answer to come later.
bool owesNothing(int chan, const chanReadySets* ready) {
    if (!accepted[chan] || clusterMap[chan] != nullptr || chanState[chan].inTurn ||
        chanSendPending_(chan) != 0 || tcpAnswersLater(chan) || !chanNoMessage_(chan) ||
        (clientMap[chan] != nullptr && clientMap[chan]->state == 1))
        return false;
    if (ready != nullptr && (sockSetHas(&ready->rset, chan) || sockSetHas(&ready->eset, chan)))
        return false;
    for (const heldMsg& h : pauseHeld)
        if (h.chan == chan)
            return false;
    return true;
}

// A quiet connection that nothing of a request waits on either.  Closing
// it loses nothing the daemon took or owes.
bool idleChan(int chan, const chanReadySets* ready) {
    return quietChan(chan) && owesNothing(chan, ready);
}

// A connection whose message is not coming: it has not sent a whole
// header (a client writes its header at once), or its message has been
// under way for kSlowMessageMs.  Such a peer holds its place in a share
// with a few bytes; it makes room before any idle one.
constexpr int64_t kSlowMessageMs = 1000;
bool stalledChan(int chan, const chanReadySets* ready, int64_t nowMs) {
    const int64_t start = chanMsgStartMs_(chan);
    return start != 0 && (chanHeaderUnderWay_(chan) || nowMs - start >= kSlowMessageMs) &&
           owesNothing(chan, ready);
}

void closeForRoom(int chan, const char* why, chanReadySets* ready) {
    if (logClass & (LC_TRACE | LC_COMM)) {
        char text[80];
        nq_logmsg(LOG_DEBUG, "%s: Connection from %s closed: %s", "doAcceptConn",
                  addrText(reinterpret_cast<const struct sockaddr*>(&chanState[chan].peer), text,
                           sizeof text),
                  why);
    }
    closeChannel(chan);
    if (ready != nullptr)
        for (sockSet* set : {&ready->rset, &ready->wset, &ready->eset})
            sockSetRemove(set, chan);
}

// Makes room in a full share (the accepted connections for which in(chan)
// holds): by closing the one whose message stalled longest, else the one
// idle longest.  A request already in an idle one's socket, not yet read,
// keeps it from being taken for idle (and closing it then would reset the
// peer's connection).  False when none of the share is stalled or idle:
// the newcomer is then refused.
template <class In>
bool closeLongestIdle(In in, chanReadySets* ready) {
    const int64_t now = pfMonoMs();
    int stalled = -1;
    std::vector<int> idle;
    for (int i = 0; i < CLIENT_MAP_SIZE; i++) {
        if (!accepted[i] || !in(i))
            continue;
        if (stalledChan(i, ready, now)) {
            if (stalled < 0 || chanMsgStartMs_(i) < chanMsgStartMs_(stalled) ||
                (chanMsgStartMs_(i) == chanMsgStartMs_(stalled) &&
                 chanState[i].seq < chanState[stalled].seq))
                stalled = i;
        } else if (idleChan(i, ready)) {
            idle.push_back(i);
        }
    }
    if (stalled >= 0) {
        closeForRoom(stalled, "its message did not come whole in a full share", ready);
        return true;
    }
    std::sort(idle.begin(), idle.end(), [](int a, int b) {
        const int64_t ia = chanLastIoMs_(a), ib = chanLastIoMs_(b);
        return ia != ib ? ia < ib : chanState[a].seq < chanState[b].seq;
    });
    for (int chan : idle) {
        int unread = 0;
        if (ioctl(chanSock_(chan), FIONREAD, &unread) != 0 || unread != 0)
            continue;
        closeForRoom(chan, "it was the longest idle one of a full share", ready);
        return true;
    }
    return false;
}

int sourcePort(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&a)->sin6_port);
    return -1;
}

const struct sockaddr* sa(const struct sockaddr_storage& a) {
    return reinterpret_cast<const struct sockaddr*>(&a);
}

// Lines that a connection from outside causes are limited per peer: true
// when this one may be logged (after the count of those held back).
bool peerMayLog(senderLogGate& gate, const struct sockaddr_storage& peer, const char* fname) {
    char text[80];
    const std::string who = addrText(sa(peer), text, sizeof text);
    int held = 0;
    if (!gate.allow(who, &held))
        return false;
    senderLogGate::logHeld(fname, who, held);
    return true;
}

// The record of a connection from peer (host may be null).  0, or -1
// after logging under fname with the channel closed.
int newClient(const char* fname, int chan, const struct sockaddr_storage& peer, hostNode* host) {
    char text[80];
    clientNode* client = new (std::nothrow) clientNode();
    if (client == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        nq_logmsg(LOG_ERR, "%s: Connection from %s dropped", fname,
                  addrText(sa(peer), text, sizeof text));
        chanClose_(chan);
        tcpAnswerForget(chan);
        tcpChannelClosed(chan);
        countTcpConnect(false);
        return -1;
    }
    client->channel = chan;
    if (chan < 0 || chan >= CLIENT_MAP_SIZE) {
        chanClose_(chan);
        static senderLogGate gate;
        if (peerMayLog(gate, peer, fname))
            nq_logmsg(LOG_ERR,
                      "%s: Can't maintain this big clientMap[%d], Connection from %s dropped",
                      fname, chan, addrText(sa(peer), text, sizeof text));
        delete client;
        countTcpConnect(false);
        return -1;
    }
    setClientRecord(chan, client);
    chanState[chan].outsider = false;
    client->state = 0;
    client->host = host;
    client->from = peer;
    client->pendingMask = 0;
    client->savedRequest = nullptr;
    countTcpConnect(true);
    return 0;
}

// A connection from a reserved port of a configured host of the cluster:
// its daemon, or root there, for only root binds such a port (on this host
// only while the kernel keeps them to root).  A host's users cannot fill
// the share these have.
bool privilegedPeer(const struct sockaddr_storage& peer, const hostNode* host) {
    const int port = sourcePort(peer);
    if (host == nullptr || (host->hostFlags & HFLAG_DYNAMIC) || port < 512 || port > 1023)
        return false;
    return localReservedPortsProve() || !senderIsLocal_(sa(peer));
}

bool ordinaryChan(int chan) {
    return !chanState[chan].privileged;
}

// A share of the client table that a new connection counts against: the
// connections it holds (in) when it applies, its size, what holds it for
// the log, and how a refusal is logged: traced when the share is the
// sender's own (it refused itself), warned of when many senders hold it
// together (gate: once in a while for each sender).
struct tcpShare {
    bool applies;
    std::function<bool(int)> in;
    int size;
    const char* holder;
    const char* unit;
    senderLogGate* gate;
};

// Whether every share that applies has room for the connection on chan,
// a full one making it by closing its longest idle connection; where one
// has none, chan is closed, counted and the refusal logged.
template <size_t n>
bool roomIn(const tcpShare (&shares)[n], int chan, const struct sockaddr_storage& peer,
            chanReadySets* ready) {
    for (const tcpShare& share : shares) {
        if (!share.applies || connectionsWhere(share.in) < share.size ||
            closeLongestIdle(share.in, ready))
            continue;
        chanClose_(chan);
        countTcpConnect(false);
        const bool log = share.gate != nullptr ? peerMayLog(*share.gate, peer, "doAcceptConn")
                                               : (logClass & (LC_TRACE | LC_COMM)) != 0;
        char text[80];
        if (log)
            nq_logmsg(share.gate != nullptr ? LOG_WARNING : LOG_DEBUG,
                      "%s: Connection from %s dropped: %s %d %s", "doAcceptConn",
                      addrText(sa(peer), text, sizeof text), share.holder, share.size, share.unit);
        return false;
    }
    return true;
}

// One accepted connection.  The shares: each sender's reserved-port
// connections (of a configured host) and its others (a host's users),
// TCP_PEER_SHARE each, where a sender is another host's address or this
// host, all of whose addresses are one; the connections of all peers
// outside the cluster together, TCP_OUTSIDER_SHARE, of which one address
// holds at most TCP_OUTSIDER_PART; and every connection but a configured
// host's reserved-port ones together, TCP_ORDINARY_SHARE, so that however
// many senders hold their shares, a host's daemon and root still find a
// channel the loop serves.
void keepOrRefuse(int chan, const struct sockaddr_storage& peer, chanReadySets* ready) {
    char text[80];
    hostNode* host = findHostNodeByPeerAddr(sa(peer), "doAcceptConn");
    const bool privileged = privilegedPeer(peer, host);
    // This host as the host table knows it: every address of 127/8 and of
    // its interfaces, found with no look-up.
    const bool local = host != nullptr && host == myHostPtr;
    const auto sameShare = [&](int i) {
        return chanState[i].privileged == privileged && sameSender(i, peer, local);
    };
    static senderLogGate ordinaryGate;
    const tcpShare own[] = {
        {true, sameShare, TCP_PEER_SHARE, "it holds", "connections", nullptr},
        {!privileged, ordinaryChan, TCP_ORDINARY_SHARE,
         "connections other than the cluster hosts' reserved-port ones hold", "channels",
         &ordinaryGate},
    };
    if (chan >= 0 && chan < CLIENT_MAP_SIZE && !roomIn(own, chan, peer, ready))
        return;
    if (chan >= 0 && chan < CLIENT_MAP_SIZE) {
        chanState[chan] = ChanState{};
        chanState[chan].peer = peer;
        chanState[chan].privileged = privileged;
        chanState[chan].local = local;
        chanState[chan].seq = ++acceptSeq;
    }
    // Nothing of an earlier connection on this channel.
    tcpReplyForget(chan);
    tcpAnswerForget(chan);
    // Until the peer is known as one of the cluster's daemons, it may send
    // no more than the largest client request.
    if (host == nullptr || !roqPortOk(sa(peer)))
        chanSetMaxBody_(chan, TCP_OUTSIDER_BODY);
    if (host == nullptr && chan >= CLIENT_MAP_SIZE) {
        chanClose_(chan);
        static senderLogGate gate;
        if (peerMayLog(gate, peer, "doAcceptConn"))
            nq_logmsg(LOG_ERR,
                      "%s: Can't maintain this big clientMap[%d], Connection from %s dropped",
                      "doAcceptConn", chan, addrText(sa(peer), text, sizeof text));
        countTcpConnect(false);
        return;
    }
    if (host == nullptr) {
        // In TCP mode too: a peer outside the cluster is another cluster's
        // master or a joining host, and only root there binds such a port.
        const int port = sourcePort(peer);
        if (xfPrivPorts != 1 || debugLevel != 0 || (port >= 512 && port <= 1023)) {
            // Outsiders together hold no more than their share of the
            // table, so that the cluster's own hosts always find room, and
            // one of them no more than its part of that, so that another
            // cluster's master or a joining host finds room too.
            const bool remote = remoteClusterAddr(sa(peer));
            const auto sameOutsider = [&](int i) {
                return outsiderChan(i) && samePeerHost(chanState[i].peer, peer);
            };
            static senderLogGate outsidersGate;
            const tcpShare outsiders[] = {
                {!remote, sameOutsider, TCP_OUTSIDER_PART, "it holds", "connections", nullptr},
                {!remote, outsiderChan, TCP_OUTSIDER_SHARE, "hosts outside the cluster hold",
                 "connections", &outsidersGate},
            };
            if (!roomIn(outsiders, chan, peer, ready))
                return;
            accepted[chan] = true;
            chanState[chan].outsider = true;
            countTcpConnect(true);
            return;
        }
        if (getDesktopWindow() == 1) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: Intercluster request from host <%s> not using privileged port",
                          "doAcceptConn", addrText(sa(peer), text, sizeof text));
        } else {
            static senderLogGate gate;
            if (peerMayLog(gate, peer, "doAcceptConn"))
                nq_logmsg(LOG_ERR,
                          "%s: Intercluster request from host <%s> not using privileged port",
                          "doAcceptConn", addrText(sa(peer), text, sizeof text));
        }
        chanClose_(chan);
        countTcpConnect(false);
        return;
    }
    if (newClient("doAcceptConn", chan, peer, host) == 0)
        accepted[chan] = true;
}

bool codeIn(int code, std::initializer_list<int> list) {
    for (int c : list)
        if (c == code)
            return true;
    return false;
}

// Requests that change state on the proof of another host's root, which
// only a connection gives: a cluster host's client sends them over TCP in
// any mode, and anyone else is refused them as over UDP.
bool provenOnConnection(int code) {
    return codeIn(code, {ROQ_UPDATE_CONF, ROQ_UPDATE_ADMINS, ROQ_REMOVE_HOST, ROQ_REBOOT,
                         ROQ_LOCK_HOST, ROQ_SHUTDOWN, ROQ_DYN_REMOVE_HOST, ROQ_ACTIVE_MODE,
                         ROQ_INACTIVE_MODE, ROQ_EROQ_RESTART, ROQ_ANNOUNCE_HOSTS});
}

// The master's probe of a silent host and the host's answer, its load,
// travel over connections in any mode: only over one does a host's daemon
// send what a forger of its address cannot (their handlers still want a
// configured host's reserved port).
bool probeCode(int code) {
    return code == ROQ_MASTER_ANN || code == ROQ_LOAD_UPD;
}

// Codes a host outside the cluster may send over TCP.
bool outsiderCode(int code) {
    return codeIn(code, {ROQ_GET_CLUSNAME, ROQ_GET_MASTINFO, ROQ_GET_CONF, ROQ_ADD_HOST});
}

// A server host of the local cluster that sent from peer; identified by its
// address, never by a name the peer's resolver gave.
hostNode* serverOfPeer(const struct sockaddr_storage& peer) {
    hostNode* host = findHostNodeByPeerAddr(sa(peer), kProcessMsg);
    if (host == nullptr || myClusterPtr == nullptr)
        return nullptr;
    for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
        if (h == host)
            return host;
    return nullptr;
}

void peerAddress(int chan, struct sockaddr_storage* peer) {
    socklen_t len = sizeof *peer;
    memset(peer, 0, sizeof *peer);
    if (getpeername(chanSock_(chan), reinterpret_cast<struct sockaddr*>(peer), &len) != 0)
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kProcessMsg, "getpeername", chanSock_(chan));
}

void clusterRegisterOnChannel(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int) {
    clusterRegister(xdrs, from, reqHdr);
}

}  // namespace

void tcpChannelClosed(int chan) {
    for (auto h = pauseHeld.begin(); h != pauseHeld.end();) {
        if (h->chan == chan) {
            pauseHeldBytes -= static_cast<size_t>(h->buf->len);
            chanFreeBuf_(h->buf);
            h = pauseHeld.erase(h);
        } else {
            ++h;
        }
    }
    if (chan >= 0 && chan < CLIENT_MAP_SIZE) {
        accepted[chan] = false;
        chanState[chan] = ChanState{};
    }
}

void tcpKeepOpen(int chan) {
    if (chan >= 0 && chan < CLIENT_MAP_SIZE)
        chanState[chan].keepOpen = true;
}

bool tcpSweep(int64_t nowMs) {
    const int64_t now = nowMs;
    const int limit = tcpReplyTimeoutMs();
    bool open = false;
    const int top = std::min(getChanIndex_(), static_cast<int>(CLIENT_MAP_SIZE));
    for (int chan = 0; chan < top; chan++) {
        if (!accepted[chan] || clusterMap[chan] != nullptr)
            continue;
        ChanState& st = chanState[chan];
        const bool pending = chanSendPending_(chan) != 0;
        if (tcpClosingWhenSent(chan) && !pending) {
            closeChannel(chan);
            continue;
        }
        const char* why = nullptr;
        const int64_t replyDeadline = tcpReplyDeadline(chan);
        if (pending && replyDeadline != 0 && now >= replyDeadline)
            why = "it did not read its reply";
        else if (!pending && chanMsgStartMs_(chan) != 0 && now - chanMsgStartMs_(chan) >= limit)
            why = "its message did not come whole in time";
        else if (quietChan(chan) && now - chanLastIoMs_(chan) >= TCP_IDLE_MS)
            why = "it stayed idle";
        if (why != nullptr) {
            if (logClass & (LC_TRACE | LC_COMM)) {
                char text[80];
                nq_logmsg(LOG_DEBUG, "%s: Connection from %s closed: %s", "tcpSweep",
                          addrText(sa(st.peer), text, sizeof text), why);
            }
            closeChannel(chan);
            continue;
        }
        if (!pending)
            tcpRepliesSent(chan);
        open = true;
    }
    return open;
}

namespace {

// Whether the reads at accept find the requests there.  Where they do not
// (on one core, a daemon above its clients' priority takes the connection
// before its client has had the core to write), each is a system call for
// nothing: after kEmptyReads of them in a row only one connection in
// kProbeEvery is read at once, to see whether requests come with their
// connections again; the others wait for theirs with the rest.
constexpr int kEmptyReads = 4;
constexpr unsigned kProbeEvery = 16;
int emptyReads = 0;
unsigned unread = 0;

bool readAtAccept() {
    return emptyReads < kEmptyReads || ++unread % kProbeEvery == 0;
}

void readAtAcceptFound(bool found) {
    emptyReads = found ? 0 : std::min(emptyReads + 1, kEmptyReads);
}

}  // namespace

void doAcceptConn(chanReadySets* ready) {
    static const char fname[] = "doAcceptConn";
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    // A connection that comes alone is taken alone: an accept that finds
    // the listener empty is a system call for nothing, and the next wait
    // tells of the next connection anyway (the listener stays ready while
    // one waits).  Connections that come less than burstUs apart are a
    // burst, taken in one pass; the listener does not block once it is
    // empty.
    static int64_t lastUs = 0;
    struct timeval tv;
    pfTimeOfDay(&tv);
    const int64_t nowUs = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    const bool burst = nowUs - lastUs < burstUs;
    lastUs = nowUs;
    const int most = burst ? CLIENT_MAP_SIZE : 1;
    for (int n = 0; n < most; n++) {
        struct sockaddr_storage peer;
        memset(&peer, 0, sizeof peer);
        errno = 0;
        const int chan = chanAcceptExt_(roqTcpSock, reinterpret_cast<struct sockaddr*>(&peer));
        if (chan < 0) {
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                nq_logmsg(LOG_ERR, "%s: %s(%d) failed. %M.", fname, "chanAcceptExt_", roqTcpSock);
            return;
        }
        keepOrRefuse(chan, peer, ready);
        // A client sends its request as it connects: read here, it is
        // served in this pass, and a connection answered at once never
        // joins the wait (a registration, a wait and a removal less).
        if (ready != nullptr && chan >= 0 && chan < CLIENT_MAP_SIZE && accepted[chan] &&
            readAtAccept())
            readAtAcceptFound(chanReadNow_(chan, ready) == 0 &&
                              (sockSetHas(&ready->rset, chan) || sockSetHas(&ready->eset, chan) ||
                               chanMsgStartMs_(chan) != 0));
    }
}

namespace {

// The peer a channel's requests are charged to.
std::string turnKey(int chan) {
    if (clusterMap[chan] != nullptr && clusterMap[chan]->clusterName != nullptr)
        return std::string("cluster ") + clusterMap[chan]->clusterName;
    struct sockaddr_storage peer = chanState[chan].peer;
    if (peer.ss_family == 0 && clientMap[chan] != nullptr)
        peer = clientMap[chan]->from;
    if (const struct sockaddr* v4 = sockAddr6To4_(sa(peer)))
        memcpy(&peer, v4, sizeof(struct sockaddr_in));
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(&peer);
        return std::string(reinterpret_cast<const char*>(&a->sin_addr), sizeof a->sin_addr);
    }
    if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&peer);
        return std::string(reinterpret_cast<const char*>(&a->sin6_addr), sizeof a->sin6_addr);
    }
    return "channel " + std::to_string(chan);
}

// One answer per connection: once its answer is on the way out, or while
// its request waits for other clusters, whatever else a client sends is
// not served (it would take the waiting one's place).
bool answerPending(int chan) {
    return tcpClosingWhenSent(chan) || (clientMap[chan] != nullptr && clientMap[chan]->state == 1);
}

}  // namespace

void clusterIO(chanReadySets* ready) {
    // Only a channel in one of the ready sets has anything to do: visit
    // those, in channel order, instead of every slot of the table on each
    // pass of the loop.
    const int size = getChanTableSize_();
    int chans[3 * SOCK_SET_SIZE];
    int count = 0;
    for (const sockSet* set : {&ready->eset, &ready->wset, &ready->rset})
        for (uint32_t i = 0; i < set->count && i < SOCK_SET_SIZE; i++)
            chans[count++] = set->handles[i];
    std::sort(chans, chans + count);
    count = static_cast<int>(std::unique(chans, chans + count) - chans);
    for (int k = 0; k < count; k++) {
        const int chan = chans[k];
        if (chan < 0 || chan >= size || chan >= CLIENT_MAP_SIZE)
            continue;
        if (chan == roqSock || chan == roqTcpSock)
            continue;
        clusterNode* cluster = clusterMap[chan];
        if (cluster == nullptr && clientMap[chan] == nullptr && !accepted[chan])
            continue;
        if (sockSetHas(&ready->eset, chan)) {
            if (cluster != nullptr) {
                nq_logmsg(LOG_ERR, "%s: Lost connection with cluster <%s> on channel <%d>",
                          "clusterIO", cluster->clusterName, chan);
            } else if (clientMap[chan] != nullptr && (logClass & LC_MULTI)) {
                char text[80];
                nq_logmsg(LOG_DEBUG, "%s: Lost connection with client <%s>", "clusterIO",
                          addrText(sa(clientMap[chan]->from), text, sizeof text));
            }
            closeChannel(chan);
            continue;
        }
        if (cluster != nullptr && sockSetHas(&ready->wset, chan) &&
            !(cluster->status & CLUST_STAT_CONN)) {
            changeClusterStatus(cluster, 0, CLUST_STAT_CONN);
            if (logClass & LC_MULTI)
                nq_logmsg(LOG_DEBUG, "%s: Established connection with cluster <%s> on channel <%d>",
                          "clusterIO", cluster->clusterName, chan);
            sendClustInfo(chan);
        }
        if (answerPending(chan)) {
            const bool closing = tcpClosingWhenSent(chan);
            chanBuffer* extra = nullptr;
            if (sockSetHas(&ready->rset, chan) && chanDequeue_(chan, &extra) == 0)
                chanFreeBuf_(extra);
            if (closing && !chanSendPending_(chan))
                closeChannel(chan);
            continue;
        }
        if (!sockSetHas(&ready->rset, chan) || chanState[chan].inTurn)
            continue;
        if (tcpTurns().push(turnKey(chan), int{chan}, 1))
            chanState[chan].inTurn = true;
    }

    // The peers in turn, one message each, for the pass's share of time.
    // With none waiting the clock is not read: most passes serve a
    // datagram only.
    if (tcpTurns().queued() == 0)
        return;
    const int64_t begun = pfMonoUs();
    int64_t mark = begun;
    int chan = -1;
    while (tcpTurns().pop(&chan)) {
        bool serve = chan >= 0 && chan < CLIENT_MAP_SIZE && chan < size && chanState[chan].inTurn;
        if (serve) {
            chanState[chan].inTurn = false;
            // It may have been closed, or taken by a new connection, since:
            // only a whole message waiting is served.
            serve = (clusterMap[chan] != nullptr || clientMap[chan] != nullptr || accepted[chan]) &&
                    !answerPending(chan) && !chanNoMessage_(chan);
        }
        if (serve)
            processMsg(chan);
        const int64_t now = pfMonoUs();
        tcpTurns().charge(serve ? now - mark : 0);
        mark = now;
        if (serve && now - begun >= passBudgetMs * 1000)
            break;
    }
}

bool tcpCarried() {
    return tcpTurns().queued() != 0;
}

void setTcpBurstUs_(int64_t us) {
    burstUs = us >= 0 ? us : kBurstUs;
}

void setTcpPassBudget_(int ms) {
    passBudgetMs = ms >= 0 ? ms : kPassBudgetMs;
}

namespace {

// One message taken from a connection, as its steps see it.
struct tcpMsg {
    int chan;
    chanBuffer* buf;
    XDR xdrs;
    ZEBHeader hdr;
    struct sockaddr_storage peer;
    clientNode* client;
    clusterNode* cluster;
};

// How a step leaves the message: to the next step; the connection closed
// once its answer is sent; the message released with the connection kept;
// the buffer kept by the pending client request.
enum class msgEnd { goOn, close, release, kept };

void endMsg(tcpMsg* m, msgEnd how) {
    xdr_destroy(&m->xdrs);
    if (how == msgEnd::kept)
        return;
    // A handler that answers later closes the connection itself
    // (tcpAnswered).
    if (how == msgEnd::close && !tcpAnswersLater(m->chan))
        tcpCloseWhenSent(m->chan);
    chanFreeBuf_(m->buf);
}

// The peer's address: the client record's, the one noted at accept, or
// the socket's.
struct sockaddr_storage peerOfChan(int chan, const clientNode* client) {
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    if (client != nullptr)
        peer = client->from;
    else if (chan < CLIENT_MAP_SIZE && chanState[chan].peer.ss_family != 0)
        peer = chanState[chan].peer;
    else
        peerAddress(chan, &peer);
    return peer;
}

// The requests only the master answers (host lists, loads, placement),
// which a client keeps its connection for.
bool masterClientCode(int code) {
    return codeIn(code, {ROQ_PLACEMENT, ROQ_LOAD_REQ, ROQ_GET_HOSTINFO, ROQ_GET_INFO,
                         ROQ_GET_CLUSINFO, ROQ_GET_RESOUINFO, ROQ_CMD_SHOWCONF});
}

// The client record of the connection, made for a server host of the
// cluster in TCP mode; a request a client may not send over TCP, or one
// from outside the cluster that only its hosts may send, is refused.
msgEnd admitClient(tcpMsg* m) {
    char text[80];
    const int code = m->hdr.opCode;
    // A daemon that is not the master answers a request only the master
    // serves with the wrong-master answer, whoever asks: a host that
    // joined at the master and that this daemon never heard of included,
    // which else would wait on a closed connection for the master's name.
    if (m->client == nullptr && !masterMe && masterClientCode(code) &&
        serverOfPeer(m->peer) == nullptr) {
        wrongMaster(sa(m->peer), nullptr, &m->hdr, m->chan);
        return msgEnd::close;
    }
    bool tcpCheck = false;
    if (m->client != nullptr) {
        tcpCheck =
            code >= 50 && code != ROQ_CONF_INFO && !provenOnConnection(code) && !probeCode(code);
    } else if (code < 200 && code != ROQ_GET_ALLHOSTS && code != ROQ_CONF_INFO) {
        if (!tcpMode() && !(probeCode(code) && serverOfPeer(m->peer) != nullptr)) {
            tcpCheck = true;
        } else if (hostNode* host = serverOfPeer(m->peer)) {
            if (newClient(kProcessMsg, m->chan, m->peer, host) != 0)
                return msgEnd::release;
            m->client = clientMap[m->chan];
        } else if (!outsiderCode(code)) {
            // The name is for the log line alone, and an outsider's name is
            // asked off the loop: until it is in, the line names the address.
            static senderLogGate gate;
            if (peerMayLog(gate, m->peer, kProcessMsg)) {
                char name[256];
                const char* who = peerNameOffLoop(sa(m->peer), name, sizeof name);
                nq_logmsg(LOG_ERR, "%s: Request <%d> from non-NQX host <%s>", kProcessMsg, code,
                          who != nullptr && who[0] != '\0'
                              ? who
                              : addrText(sa(m->peer), text, sizeof text));
            }
            return msgEnd::close;
        }
    }
    if (tcpCheck && !tcpMode()) {
        if (m->client == nullptr && provenOnConnection(code)) {
            // A leave is the master's to take, whoever sends it: another
            // daemon answers as its handler does, and the host asks the
            // master.
            const int refusal =
                code == ROQ_DYN_REMOVE_HOST && !masterMe ? ROQE_IGNORED : ROQE_PERM_DENIED;
            errorBack(sa(m->peer), &m->hdr, refusal, m->chan);
            return msgEnd::close;
        }
        static senderLogGate gate;
        if (peerMayLog(gate, m->peer, kProcessMsg))
            nq_logmsg(LOG_ERR, "%s: Invalid opCode <%d> from client", kProcessMsg, code);
        return msgEnd::close;
    }
    return msgEnd::goOn;
}

// Requests between masters only on the master; a connection that is
// neither a cluster's nor a client's only for the requests that need no
// record; before the configuration is read, only the requests that serve
// without it.
bool passesGates(const tcpMsg& m) {
    char text[80];
    const int code = m.hdr.opCode;
    if (code >= 200 && !masterMe) {
        static senderLogGate gate;
        if (peerMayLog(gate, m.peer, kProcessMsg))
            nq_logmsg(LOG_ERR, "%s: Intercluster request received, but I'm not master",
                      kProcessMsg);
        return false;
    }
    if (m.cluster == nullptr && m.client == nullptr && code != ROQ_GET_ALLHOSTS &&
        code != ROQ_CLUST_INFO && !tcpMode()) {
        static senderLogGate gate;
        if (peerMayLog(gate, m.peer, kProcessMsg))
            nq_logmsg(LOG_ERR, "%s: Protocol error received opCode <%d> from %s", kProcessMsg, code,
                      addrText(sa(m.peer), text, sizeof text));
        return false;
    }
    if (!roqConfigured && !codeIn(code, {ROQ_PING, ROQ_DEBUGREQ, ROQ_REBOOT, ROQ_SHUTDOWN,
                                         ROQ_DYN_REMOVE_HOST, ROQ_MASTER_ANN})) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: I am not ready yet when receving opCode <%d>", kProcessMsg,
                      code);
        return false;
    }
    return true;
}

void logReceived(const tcpMsg& m) {
    char text[80];
    const int code = m.hdr.opCode;
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG3, "%s: Received request <%d> from %s", kProcessMsg, code,
                  m.cluster != nullptr ? m.cluster->clusterName
                                       : addrText(sa(m.peer), text, sizeof text));
    if (logClass & LC_HANG) {
        const int level = code == ROQ_LOAD_REQ ? LOG_DEBUG1 : LOG_DEBUG;
        if (m.cluster != nullptr)
            nq_logmsg(level, "%s: Received request <%d> from cluster %s", kProcessMsg, code,
                      m.cluster->clusterName);
        else
            nq_logmsg(level, "%s: Received request <%d> from host %s", kProcessMsg, code,
                      addrText(sa(m.peer), text, sizeof text));
    }
}

// How each request code is served over a connection, as udpTable does for
// datagrams: a handler that answers and closes (answer), one between two
// clusters' masters that keeps the connection (between), and the codes
// served their own way.  Add a request code here.
using tcpServe = msgEnd (*)(tcpMsg*);
using interClusterHandler = void (*)(XDR*, ZEBHeader*, int);

template <roqReqHandler handler>
msgEnd answer(tcpMsg* m) {
    handler(&m->xdrs, sa(m->peer), &m->hdr, m->chan);
    return msgEnd::close;
}

template <interClusterHandler handler>
msgEnd between(tcpMsg* m) {
    handler(&m->xdrs, &m->hdr, m->chan);
    return msgEnd::release;
}

// A client's placement, load, information and configuration requests wait
// for their answer with the request kept (clientReq).
msgEnd clientRequest(tcpMsg* m) {
    if (m->client == nullptr)
        return msgEnd::close;
    m->client->pendingCode = m->hdr.opCode;
    m->client->savedRequest = m->buf;
    clientReq(&m->xdrs, &m->hdr, m->chan);
    return msgEnd::kept;
}

msgEnd noOp(tcpMsg*) {
    return msgEnd::release;
}

msgEnd servAvail(tcpMsg* m) {
    if (hostNode* host = findHostNodeByPeerAddr(sa(m->peer), "main"))
        servAvailReq(&m->xdrs, host, sa(m->peer), &m->hdr, m->chan);
    return msgEnd::close;
}

msgEnd masterInfo(tcpMsg* m) {
    TIMEIT(0, masterInfoReq(&m->xdrs, sa(m->peer), &m->hdr, m->chan), "masterInfoReq()");
    return msgEnd::close;
}

// Only a host of the cluster gets its slave configuration.  The channel
// stays open until the slave closes it only for a daemon that proved
// itself (a reserved port, or root's socket here): anyone else's
// connection would hold a slot for ever.
msgEnd slaveConf(tcpMsg* m) {
    if (m->client == nullptr || sendMinSRoqConfTCP(m->chan) != 0 ||
        !daemonPeerOk(sa(m->peer), m->chan))
        return msgEnd::close;
    tcpKeepOpen(m->chan);
    return msgEnd::release;
}

msgEnd sharedRscInfo(tcpMsg* m) {
    TIMEIT(0, sendSharedRscInfo(&m->xdrs, &m->hdr, m->chan), "sendSharedRscInfo()");
    return msgEnd::release;
}

msgEnd sharedRscReply(tcpMsg* m) {
    TIMEIT(0, rcvSharedRscInfo(&m->xdrs, &m->hdr, m->chan), "rcvSharedRscInfo()");
    return msgEnd::release;
}

// null: a code with no answer here.
tcpServe tcpTable(int code) {
    switch (code) {
        case ROQ_PLACEMENT:
        case ROQ_LOAD_REQ:
        case ROQ_GET_HOSTINFO:
        case ROQ_GET_INFO:
        case ROQ_GET_CLUSINFO:
        case ROQ_GET_RESOUINFO:
        case ROQ_CMD_SHOWCONF:
            return clientRequest;
        case ROQ_NO_OP:
            return noOp;
        case ROQ_SERV_AVAIL:
            return servAvail;
        case ROQ_GET_MASTINFO:
        case ROQ_GET_MASTINFO1:
            return masterInfo;
        case ROQ_SROQCONF_REQ:
            return slaveConf;
        case ROQ_CLUST_INFO:
            return between<rcvClustInfo>;
        case ROQ_HINFO_REQ:
        case ROQ_LINFO_REQ:
            return between<sendInfo>;
        case ROQ_HINFO_REPLY:
        case ROQ_LINFO_REPLY:
            return between<rcvInfo>;
        case ROQ_SHARED_RSC_INFO_REQ:
            return sharedRscInfo;
        case ROQ_SHARED_RSC_INFO_REPLY:
            return sharedRscReply;
        case ROQ_GET_CLUSNAME:
        case ROQ_GET_CLUSNAME1:
            return answer<clusNameReq>;
        case ROQ_GET_CPUF:
            return answer<cpufReq>;
        case ROQ_PING:
            return answer<pingReq>;
        case ROQ_GET_CLUSNAMES:
            return answer<clusListReq>;
        case ROQ_DEBUGREQ:
            return answer<roqDebugReq>;
        case ROQ_VALID_HOST:
            return answer<validateHostReq>;
        case ROQ_GET_SHUTDOWNCODE:
            return answer<getShutdownCodeReq>;
        case ROQ_EROQ_RESTART_NO_CHECK_PORT:
        case ROQ_EROQ_RESTART:
            return answer<eroqrestartReq>;
        case ROQ_GPUTOPO_REQ:
            return answer<gpuTopoInfoReq>;
        case ROQ_GET_ALLHOSTS:
            return answer<getAllHostsReq>;
        case ROQ_GET_CONF:
            return answer<getConfReq>;
        case ROQ_REG_HOST:
            return answer<regHostReq>;
        case ROQ_ADD_HOST:
            return answer<addHostReq>;
        case ROQ_UPDATE_CONF:
            return answer<updateConfReq>;
        case ROQ_UPDATE_ADMINS:
            return answer<updateConfAdmins>;
        case ROQ_REMOVE_HOST:
            return answer<removeHostReq>;
        case ROQ_DYN_REMOVE_HOST:
            return answer<dynRmvHostReq>;
        case ROQ_CPUBIND_INFO_REQ:
            return answer<cpuBindInfoReq>;
        case ROQ_REBOOT:
            return answer<reconfigReq>;
        case ROQ_LOCK_HOST:
            return answer<lockReq>;
        case ROQ_SHUTDOWN:
            return answer<shutdownReq>;
        case ROQ_ACTIVE_MODE:
            return answer<activateReq>;
        case ROQ_INACTIVE_MODE:
            return answer<deactivateReq>;
        case ROQ_ANNOUNCE_HOSTS:
            return answer<roqAnnounceHosts>;
        case ROQ_GET_PASSWD:
            return answer<roqGetPasswd>;
        case ROQ_CHECK_PASSWD:
            return answer<roqCheckPasswd>;
        case ROQ_REMOVE_PASSWD:
            return answer<roqRemovePasswd>;
        case ROQ_RELOAD_PASSWD:
            return answer<roqReloadPasswdFile>;
        case ROQ_SET_PASSWD:
            return answer<roqSetPasswd>;
        case ROQ_LIVE_CONF:
            return answer<LiC_liveReconfReq>;
        case ROQ_LOAD_ADJ:
            return answer<loadadjReq>;
        case ROQ_CHK_RESREQ:
            return answer<chkResReq>;
        case ROQ_LOAD_UPD:
            return answer<rcvLoad>;
        case ROQ_JOB_XFER:
            return answer<jobxferReq>;
        case ROQ_MASTER_ANN:
            return answer<masterRegister>;
        case ROQ_CONF_INFO:
            return answer<rcvConfInfoTcp>;
        case ROQ_MASTER_WHO:
            return answer<tellMasterWho>;
        case ROQ_CLUSTER_ANN:
            return answer<clusterRegisterOnChannel>;
        default:
            return nullptr;
    }
}

// The request served by its handler.
msgEnd dispatchMsg(tcpMsg* m) {
    if (tcpServe serve = tcpTable(m->hdr.opCode))
        return serve(m);
    // A request that has no answer here is refused and its connection
    // closed: a client waiting for an answer that never comes would hold
    // its slot until the idle sweep.
    {
        static senderLogGate gate;
        if (peerMayLog(gate, m->peer, kProcessMsg))
            nq_logmsg(LOG_ERR, "%s: Invalid opCode <%d>", kProcessMsg, m->hdr.opCode);
    }
    if (m->hdr.version <= ZEB_PROTOCOL_VERSION)
        errorBack(sa(m->peer), &m->hdr, ROQE_PROTOCOL, m->chan);
    return msgEnd::close;
}

// One whole message taken from the channel, served.
void serveMsg(int chan, chanBuffer* buf) {
    tcpMsg m;
    m.chan = chan;
    m.buf = buf;
    m.cluster = nullptr;
    xdrmem_create(&m.xdrs, m.buf->data, static_cast<u_int>(m.buf->len), XDR_DECODE);
    m.client = clientMap[chan];
    m.peer = peerOfChan(chan, m.client);
    const outsideRequestScope caused(reinterpret_cast<const struct sockaddr*>(&m.peer));

    initZEBHeader_(&m.hdr);
    if (!xdr_ZEBHeader(&m.xdrs, &m.hdr)) {
        static senderLogGate gate;
        if (peerMayLog(gate, m.peer, kProcessMsg))
            nq_logmsg(LOG_ERR, "%s: Bad header received", kProcessMsg);
        endMsg(&m, msgEnd::close);
        return;
    }
    const int code = m.hdr.opCode;
    if (startupPauseOn() && (heldForTakeOver(code) || code >= ROQ_CLUST_INFO)) {
        if (pauseHeld.size() >= TCP_HELD_MAX ||
            pauseHeldBytes + static_cast<size_t>(m.buf->len) > TCP_HELD_BYTES) {
            static senderLogGate gate;
            if (peerMayLog(gate, m.peer, kProcessMsg))
                nq_logmsg(LOG_WARNING, "%s: Request <%d> dropped: too many wait for the take-over",
                          kProcessMsg, code);
            endMsg(&m, msgEnd::close);
            return;
        }
        xdr_destroy(&m.xdrs);
        pauseHeldBytes += static_cast<size_t>(m.buf->len);
        pauseHeld.push_back(heldMsg{chan, m.buf});
        return;
    }
    if (code >= 1 && code < IO_CODES) {
        countTcpReq(code);
    } else {
        static senderLogGate gate;
        if (peerMayLog(gate, m.peer, kProcessMsg))
            nq_logmsg(LOG_ERR, "Received a request that is not valid.");
    }
    msgEnd how = admitClient(&m);
    if (how == msgEnd::goOn) {
        m.cluster = clusterMap[chan];
        if (passesGates(m)) {
            logReceived(m);
            how = dispatchMsg(&m);
        } else {
            how = msgEnd::close;
        }
    }
    endMsg(&m, how);
}

}  // namespace

void processMsg(int chan) {
    chanBuffer* buf = nullptr;
    if (chanDequeue_(chan, &buf) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", kProcessMsg, "chanDequeue_", chanErrno);
        closeChannel(chan);
        return;
    }
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG3, "%s: Received message with len %d on chan %d", kProcessMsg, buf->len,
                  chan);
    serveMsg(chan, buf);
}

void tcpServeHeldForTakeOver() {
    std::vector<heldMsg> held;
    held.swap(pauseHeld);
    pauseHeldBytes = 0;
    for (const heldMsg& h : held)
        serveMsg(h.chan, h.buf);
}

void forgetHostInDispatch(hostNode* host) {
    if (udpReqSenderHost == host)
        udpReqSenderHost = nullptr;
    if (reqHostPtr == host)
        setRequestingHost(nullptr);
    for (clientNode* client : clientMap)
        if (client != nullptr && client->host == host)
            client->host = nullptr;
}

void resetTcpDispatch_() {
    for (const heldMsg& h : pauseHeld)
        chanFreeBuf_(h.buf);
    pauseHeld.clear();
    pauseHeldBytes = 0;
    tcpTurns().clear();
    passBudgetMs = kPassBudgetMs;
    burstUs = kBurstUs;
    emptyReads = 0;
    unread = 0;
    acceptSeq = 0;
    for (int i = 0; i < CLIENT_MAP_SIZE; i++) {
        if (clientMap[i] != nullptr) {
            chanFreeBuf_(clientMap[i]->savedRequest);
            delete clientMap[i];
            setClientRecord(i, nullptr);
        }
        accepted[i] = false;
        chanState[i] = ChanState{};
    }
    resetTcpReply_();
    resetTcpAnswers_();
}
