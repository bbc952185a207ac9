// The master proves it is alive by its announcements: master candidates
// hear from it at every pass, so that they never start an election while it
// lives; other hosts are spread over a cycle of passes and skipped while
// their load shows that they already know the master.  The messages common
// to every candidate are encoded once per pass.
#include "base/roq/load/masterann.h"

#include <netdb.h>
#include <netinet/in.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/jobxfer.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/sroqconf.h"
#include "base/roq/load/tcponce.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/masterlist.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

int masterAnnSeqNo = 0;

namespace {

int annCnt = 0;      // passes into the current cycle
int annHostCnt = 0;  // position of the cursor in the server list
// Counts every pass that schedules hosts; a host's stamp of it keeps the
// cursor from scheduling the host again within one cycle's worth of passes.
// The cursor starts over at the top whenever it has run off the list, which
// in a cluster whose hosts mostly report is every other pass: without the
// stamp a silent or unavailable host would be asked at every pass rather
// than once per cycle, and at a take-over every host whose static
// information still waits in the socket would be asked for it again and
// answer again, feeding the backlog.
uint32_t annPassNo = 0;
annReceiveTurns receiveTurns;

constexpr uint32_t kLockedM = HOST_STAT_LOCKED_MASTER;
constexpr uint32_t kTcpReachable = 0x1000;

const char* addrText(const struct sockaddr* a, char* buf, int size) {
    const char* t = a != nullptr ? sockaddr_ntop(a, buf, size, 0) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

void setPort(struct sockaddr_storage* a, uint16_t port) {
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(a), port);
}

// One message: header (length = body size, or 0) and body.
// The buffer is not zero-filled: the coders write every byte up to len,
// and clearing 16 kB for each announcement of a few hundred bytes cost more
// than encoding it.
struct Message {
    std::unique_ptr<char[]> buf;
    size_t size = 0;
    int len = 0;
    int bodyLen() const { return len - getHdrSize_(); }
    char* data() { return buf.get(); }
};

// What the messages of one pass have in common, encoded once for the pass:
// the record without reporting words for each flag word asked for, the
// extension, and the shared runs of the slave configuration (prepared at
// the first host that may be sent it).  None of it is kept past the pass.
struct passRuns {
    struct regRun {
        int flags;
        std::vector<char> bytes;
    };
    std::vector<regRun> regs;  // a few flag words at most
    std::vector<char> ext;
    bool extReady = false;
    sroqConfShared slaveConf;
    bool slaveConfTried = false;
};

bool putRun(XDR* x, const std::vector<char>& run) {
    return XDR_PUTBYTES(x, const_cast<char*>(run.data()), static_cast<u_int>(run.size())) != 0;
}

// Encodes with coder into run through a scratch stream of size bytes.
template <typename F>
bool encodeRun(std::vector<char>* run, size_t size, F coder) {
    std::vector<char> buf(size);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    const bool ok = coder(&x);
    if (ok)
        run->assign(buf.data(), buf.data() + xdr_getpos(&x));
    xdr_destroy(&x);
    return ok;
}

// The record and its extension from the pass's runs; false where encoding
// them whole would fail.
bool putRegRun(XDR* x, passRuns* runs, masterReg* reg, ZEBHeader* hdr) {
    const std::vector<char>* bytes = nullptr;
    for (const passRuns::regRun& r : runs->regs)
        if (r.flags == reg->flags)
            bytes = &r.bytes;
    if (bytes == nullptr) {
        passRuns::regRun r{reg->flags, {}};
        // Two names of at most 64 characters and eight words.
        if (!encodeRun(&r.bytes, 256, [&](XDR* s) { return xdr_masterReg(s, reg, hdr) != 0; }))
            return false;
        runs->regs.push_back(std::move(r));
        bytes = &runs->regs.back().bytes;
    }
    return putRun(x, *bytes);
}

bool putExtRun(XDR* x, passRuns* runs, masterReg* reg, ZEBHeader* hdr) {
    if (!runs->extReady) {
        const size_t text = reg->confText != nullptr ? strlen(reg->confText) : 0;
        if (!encodeRun(&runs->ext, text + 8,
                       [&](XDR* s) { return xdr_masterRegExt(s, reg, hdr) != 0; }))
            return false;
        runs->extReady = true;
    }
    return putRun(x, runs->ext);
}

// Encodes header and announcement; slaveMode < 0 adds no slave header.
// With runs, a record without reporting words is copied from the pass's
// runs: the same bytes.
bool encode(Message* m, masterReg* reg, hostNode* host, int slaveMode, bool lengthInHeader,
            passRuns* runs = nullptr) {
    const size_t need = static_cast<size_t>(udpBufferSize > 16384 ? udpBufferSize : 16384);
    if (m->size < need) {
        m->buf.reset(new char[need]);
        m->size = need;
    }
    const int hdrSize = getHdrSize_();
    XDR x;
    xdrmem_create(&x, m->data() + hdrSize, static_cast<u_int>(m->size - hdrSize), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_MASTER_ANN;
    if (runs != nullptr && (reg->count != 0 || reg->words != nullptr))
        runs = nullptr;
    bool ok = runs != nullptr ? putRegRun(&x, runs, reg, &hdr) : xdr_masterReg(&x, reg, &hdr) != 0;
    if (ok && slaveMode >= 0 && (reg->flags & MREG_SLAVE_HDR)) {
        if (runs != nullptr && !runs->slaveConfTried && host != nullptr && host->infoValid == 0 &&
            (slaveMode & 1)) {
            runs->slaveConfTried = true;
            prepareSRoqConfShared(&runs->slaveConf, &hdr);
        }
        ok = runs != nullptr
                 ? addSRoqConfInXdrShared(&x, host, slaveMode, &hdr, &runs->slaveConf) != 0
                 : addSRoqConfInXdr(&x, host, slaveMode, &hdr) != 0;
    }
    ok = ok &&
         (runs != nullptr ? putExtRun(&x, runs, reg, &hdr) : xdr_masterRegExt(&x, reg, &hdr) != 0);
    const int body = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (!ok)
        return false;
    hdr.length = lengthInHeader ? body : 0;
    XDR h;
    xdrmem_create(&h, m->data(), static_cast<u_int>(hdrSize), XDR_ENCODE);
    ok = xdr_ZEBHeader(&h, &hdr) != 0;
    xdr_destroy(&h);
    m->len = hdrSize + body;
    return ok;
}

// The TCP announcement carries its body size in the header.
void setHeaderLength(Message* m) {
    ZEBHeader hdr;
    if (!decodeZEBHeader_(m->data(), &hdr))
        return;
    hdr.length = m->bodyLen();
    XDR h;
    xdrmem_create(&h, m->data(), static_cast<u_int>(getHdrSize_()), XDR_ENCODE);
    xdr_ZEBHeader(&h, &hdr);
    xdr_destroy(&h);
}

bool byTcp(const hostNode* h) {
    if (announceTcpWaitTime < 0)
        return false;
    return (h->hostFlags & kTcpReachable) || (isMasterCandidateHost(h) && h->inactivityCount < 5);
}

// Sends by the transport rule.  done gets the send's result (below 0 a
// failure, errno telling why) and the milliseconds it took: at once for a
// datagram or a TCP send that cannot start, from the loop's relay pass for
// one that started.  The result known now: the datagram's, or the TCP
// send's start.
using annSent = std::function<void(int rc, int64_t tookMs)>;
int sendAnn(hostNode* h, Message* m, struct sockaddr_storage* addr, const annSent& done) {
    const int64_t start = pfMonoMs();
    int rc;
    if (byTcp(h)) {
        setHeaderLength(m);
        rc = announceToHostTcp(h, m->data(), m->len, reinterpret_cast<sockaddr*>(addr), done);
        if (rc >= 0)
            return rc;
    } else {
        rc = sendToDaemon(m->data(), m->len, reinterpret_cast<sockaddr*>(addr));
    }
    if (done)
        done(rc, pfMonoMs() - start);
    return rc;
}

// A send's failure, logged as request n (1 an announcement, 2 one that asks
// for the host's information) when it comes.
annSent logFailure(const char* fname, const hostNode* h, int n) {
    return [fname, name = std::string(h->hostName), n](int rc, int64_t) {
        if (rc < 0)
            nq_logmsg(LOG_ERR, "%s: Failed to send request %d to ROQ on %s: %m", fname, n,
                      name.c_str());
    };
}

// sendAnn, with its failure logged as request n.
void sendAnnLogged(const char* fname, hostNode* h, Message* m, struct sockaddr_storage* addr,
                   int n) {
    sendAnn(h, m, addr, logFailure(fname, h, n));
}

// The record every announcement of this pass starts from.
void commonRecord(masterReg* reg, const clusterNode* cluster, const hostNode* master) {
    memset(reg, 0, sizeof *reg);
    snprintf(reg->clusterName, sizeof reg->clusterName, "%s",
             cluster->clusterName ? cluster->clusterName : "");
    snprintf(reg->masterName, sizeof reg->masterName, "%s",
             master && master->hostName ? master->hostName : "");
    reg->seqNo = static_cast<uint32_t>(masterAnnSeqNo);
    reg->checkSum = cluster->checkSum;
    reg->portno = master && master->statInfo.port != 0 ? master->statInfo.port : roqPort;
    const char* text = getConf4Send();
    reg->confText = const_cast<char*>(text != nullptr ? text : "");
}

void clearEroq(hostNode* h) {
    h->callEroq = 0;
    h->instanceWordsUsed = 0;
}

// Slave-header mode bit 4: the cluster exchanges information with other
// clusters (a cluster besides the local one takes part in the exchange),
// which the slaves are told so that they run in the inter-cluster mode.
int exchangeModeBit() {
    for (const clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (c != myClusterPtr && (c->status & CLUST_STAT_EXCHANGE))
            return 4;
    return 0;
}

}  // namespace

int xdr_masterReg(XDR* xdrs, masterReg* reg, ZEBHeader* hdr) {
    (void)hdr;
    if (xdrs->x_op == XDR_FREE) {
        free(reg->words);
        reg->words = nullptr;
        reg->count = 0;
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding)
        reg->words = nullptr;
    int reserved = reg->reserved;
    if (!xdrCharArray_(xdrs, reg->clusterName, sizeof reg->clusterName) ||
        !xdrCharArray_(xdrs, reg->masterName, sizeof reg->masterName) ||
        !xdr_int(xdrs, &reg->flags) || !xdr_u_int(xdrs, &reg->seqNo) ||
        !xdr_int(xdrs, &reg->checkSum) || !xdr_portno(xdrs, &reg->portno) ||
        !xdr_int(xdrs, &reserved) || !xdr_int(xdrs, &reg->count))
        return 0;
    reg->reserved = reserved;
    if (!xdrCountFits_(xdrs, reg->count, 4))
        return 0;
    if (reg->count == 0)
        return 1;
    if (decoding) {
        reg->words = static_cast<uint32_t*>(calloc(static_cast<size_t>(reg->count), 4));
        if (reg->words == nullptr)
            return 0;
    } else if (reg->words == nullptr) {
        return 0;
    }
    for (int i = 0; i < reg->count; i++) {
        if (!xdr_u_int(xdrs, &reg->words[i])) {
            if (decoding) {
                free(reg->words);
                reg->words = nullptr;
            }
            return 0;
        }
    }
    return 1;
}

int xdr_masterRegExt(XDR* xdrs, masterReg* reg, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        free(reg->confText);
        reg->confText = nullptr;
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        reg->confText = nullptr;
        if (xdrPeerVersion_(hdr) < 17)
            return 1;
        return xdrHeapString_(xdrs, &reg->confText, xdrBytesLeft_(xdrs));
    }
    char empty[] = "";
    char* text = reg->confText != nullptr ? reg->confText : empty;
    return xdr_var_string(xdrs, &text);
}

int xdr_masterAnnSROQConf(XDR* xdrs, masterAnnSROQConf* conf, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrPeerVersion_(hdr) < 8) {
        if (xdrs->x_op == XDR_DECODE) {
            conf->flags = 0;
            conf->hostNo = -1;
        }
        return 1;
    }
    return xdr_int(xdrs, &conf->flags) && xdr_int(xdrs, &conf->hostNo);
}

int announceToHostTcp(hostNode* host, const char* buf, int len, const struct sockaddr* addr,
                      std::function<void(int rc, int64_t tookMs)> done) {
    static const char fname[] = "announceToHostTcp";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "announceToHostTcp: enter.... ");
    if (host == nullptr || host == myHostPtr || addr == nullptr)
        return -1;
    const uint16_t port = host->statInfo.port != 0 ? host->statInfo.port : roqPort;
    nq_logmsg(LOG_INFO, "%s: Sending announcement to host %s port %d using TCP", fname,
              host->hostName, static_cast<int>(ntohs(port)));
    struct sockaddr_storage to = {};
    memcpy(&to, addr, static_cast<size_t>(sockAddrLen_(addr) > 0 ? sockAddrLen_(addr) : 0));
    setPort(&to, port);
    char text[80];
    const std::string peer = addrText(reinterpret_cast<struct sockaddr*>(&to), text, sizeof text);
    // The host record may go before the send is over: it is found again
    // by its name.
    const std::string name = host->hostName;
    const int64_t start = pfMonoMs();
    // A host that is down or cut off holds this send alone, up to the
    // connect's second.
    const int rc = relaySendOnce(
        fname, reinterpret_cast<struct sockaddr*>(&to), buf, len, -1, 1000,
        [peer, name, start, done = std::move(done)](const relayAnswer& a) {
            if (!a.answered) {
                errno = a.error;
                nqerrno = NQE_SOCK_SYS;
                if (!a.connected)
                    nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "chanConnectExt_",
                              peer.c_str());
                if (hostNode* h = findHostNodeByName(name.c_str()); h != nullptr)
                    markHostTcpReachable(h, false);
            } else {
                nq_logmsg(LOG_INFO, "%s: %s(%s) %s ", fname, "chanConnectExt_", peer.c_str(), "OK");
            }
            if (done) {
                errno = a.error;
                done(a.answered ? 0 : -1, pfMonoMs() - start);
            }
        });
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "relaySendOnce");
        return -2;
    }
    return 0;
}

namespace {

// The number of passes a cycle of announcements takes, with the pass and
// the cursor moved on (a regular pass, not one to every host).
int cyclePeriods(int all) {
    // Worked out in double and held to an int's range: a long exchange
    // interval over a short sample one does not fit.
    const double cycle = static_cast<double>(hostInactivityLimit - 1) *
                         static_cast<double>(exchIntvl) / static_cast<double>(sampleIntvl);
    int periods = !(cycle >= 1.0) ? 1 : cycle >= INT_MAX ? INT_MAX : static_cast<int>(cycle);
    if (!all) {
        annCnt++;
        if (annCnt > periods - 1) {
            masterAnnSeqNo++;
            annCnt = 0;
            annHostCnt = 0;
        }
    }
    return periods;
}

// The messages common to every candidate, encoded once a pass, and one
// buffer for the messages of each host's own, used again host after host.
struct passMessages {
    masterReg reg;
    Message plain, sendConf, lock, perHost;
    passRuns runs;
};

bool encodeCommon(passMessages* m, const clusterNode* cluster) {
    commonRecord(&m->reg, cluster, myHostPtr);
    m->reg.flags = 0;
    bool ok = encode(&m->plain, &m->reg, nullptr, -1, false);
    m->reg.flags = MREG_SEND_CONF;
    ok = ok && encode(&m->sendConf, &m->reg, nullptr, -1, false);
    m->reg.flags = MREG_MASTER_LOCK;
    ok = ok && encode(&m->lock, &m->reg, nullptr, -1, false);
    return ok;
}

void announceToKnownMaster(const char* fname, const clusterNode* cluster, Message& plain) {
    hostNode* master = cluster->masterKnown ? cluster->masterPtr : nullptr;
    struct sockaddr_storage addr = {};
    if (master == nullptr || !getHostNodeIPAddr(master, &addr))
        return;
    setPort(&addr, roqPort);
    const int rc = sendToDaemon(plain.data(), plain.len, reinterpret_cast<struct sockaddr*>(&addr));
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "announceMaster: Sending request to ROQ on %s: %m", master->hostName);
    if (rc < 0)
        nq_logmsg(LOG_ERR, "                    %s: Failed to send request to ROQ on %s: %m", fname,
                  master->hostName);
}

// This pass's share of the hosts that are not candidates: quota hosts from
// the cursor on, each at most once a cycle, every host on a pass to all.
struct passShare {
    int periods;
    bool all;
    hostNode* cursor;
    int quota;
    int announced = 0;
    bool unavailCounts = false;  // of silent unavailable hosts every second one counts
};

passShare shareOfPass(const char* fname, const clusterNode* cluster, int periods, int all) {
    passShare share{periods, all != 0, cluster->hostList, cluster->numServers};
    if (all)
        return share;
    share.quota = cluster->numServers / periods;
    if (share.quota < 1)
        share.quota = 1;
    nq_logmsg(LOG_DEBUG, "%s: send to %d hosts this period, cnt=%d", fname, share.quota, annCnt);
    int pos = 0;
    for (share.cursor = cluster->hostList; share.cursor != nullptr && pos < annHostCnt; pos++)
        share.cursor = share.cursor->nextPtr;
    if (share.cursor == nullptr) {
        annCnt = 0;
        annHostCnt = 0;
        share.cursor = cluster->hostList;
    }
    if (annCnt == periods - 1)
        share.quota = cluster->numServers;
    return share;
}

// Whether the host under the cursor is announced to on this pass: one that
// has not been scheduled within the cycle and is silent or unavailable.
bool takesShare(const char* fname, passShare* share, hostNode* h) {
    if (h != share->cursor || share->announced >= share->quota)
        return false;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: numAnnounce=%d, announceInIntvl=%d", fname, share->announced,
                  share->quota);
    annHostCnt++;
    share->cursor = share->cursor->nextPtr;
    const bool unavail = h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL);
    const bool scheduledLately =
        !share->all && h->annSchedPass != 0 &&
        annPassNo - h->annSchedPass < static_cast<uint32_t>(share->periods);
    bool receiver = false;
    if (scheduledLately) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2,
                      "%s: host %s was announced to in this cycle, skip sending master "
                      "announcement.",
                      fname, h->hostName);
    } else if (h->inactivityCount > 2) {
        receiver = true;
        if (!unavail || share->unavailCounts)
            share->announced++;
        if (unavail)
            share->unavailCounts = !share->unavailCounts;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG3,
                      "%s: host %s is not actively updating load, sending master "
                      "announcement.",
                      fname, h->hostName);
    } else if (unavail) {
        receiver = true;
        share->announced++;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG3, "%s: host %s need to send master announcement.", fname,
                      h->hostName);
    } else if (logClass & LC_TRACE) {
        nq_logmsg(LOG_DEBUG2, "%s: host %s just updated load, skip sending master announcement.",
                  fname, h->hostName);
    }
    if (receiver)
        h->annSchedPass = annPassNo;
    return receiver;
}

// Where and what one host is sent.
struct annTarget {
    hostNode* h;
    struct sockaddr_storage addr;
    const char* where;
    bool lockedM;   // the host holds a master lock
    bool needInfo;  // its static information is still wanted
    int slaveMode;
};

void announceToCandidate(const char* fname, passMessages* m, annTarget* t) {
    hostNode* h = t->h;
    if (t->needInfo) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Send announce (SEND_CONF) to %s %s %s, inactivityCount=%d",
                      fname, h->hostName, t->where, "", h->inactivityCount);
        sendAnnLogged(fname, h, &m->sendConf, &t->addr, 2);
        return;
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: Send announce (normal) to %s %s, inactivityCount=%d", fname,
                  h->hostName, t->where, h->inactivityCount);
    if (h->callEroq) {
        masterReg own = m->reg;
        own.flags = MREG_EROQ_WORDS | (t->lockedM ? MREG_MASTER_LOCK : 0);
        if (copyEroqWords(&own, h) == 0 && encode(&m->perHost, &own, h, t->slaveMode, true))
            sendAnnLogged(fname, h, &m->perHost, &t->addr, 1);
        free(own.words);
        clearEroq(h);
    } else {
        sendAnnLogged(fname, h, t->lockedM ? &m->lock : &m->plain, &t->addr, 1);
    }
}

// A host that is not a candidate gets a message of its own.  False when it
// cannot be encoded, which ends the pass.
bool announceToSlave(const char* fname, passMessages* m, annTarget* t) {
    hostNode* h = t->h;
    masterReg own = m->reg;
    if (t->needInfo) {
        own.flags = MREG_SEND_CONF | MREG_SLAVE_HDR;
        const int mode = h->noSlaveConf ? (t->slaveMode & ~1) : t->slaveMode;
        if (!encode(&m->perHost, &own, h, mode, true, &m->runs)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname,
                      "addSRoqConfInXdr(xdrs2)/xdr_masterRegExt(xdrs2)");
            return false;
        }
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Send announce (SEND_CONF) to %s %s %s, inactivityCount=%d",
                      fname, h->hostName, t->where, "", h->inactivityCount);
        // A send that took over a second to an unavailable host: the host
        // is not sent the configuration inline again.
        annSent failed = logFailure(fname, h, 2);
        annSent done = [fname, name = std::string(h->hostName), failed](int rc, int64_t tookMs) {
            failed(rc, tookMs);
            hostNode* host = findHostNodeByName(name.c_str());
            if (host == nullptr)
                return;
            const bool unavail = host->status != nullptr && (host->status[0] & HOST_STAT_UNAVAIL);
            if (sroqConfForUnreachable && unavail && tookMs > 1000) {
                nq_logmsg(LOG_WARNING,
                          "%s: Timeout occurred when the master ROQ sent announcement to host %s. "
                          "Master will not send SROQ configuration with announcement to this "
                          "host.",
                          fname, host->hostName);
                host->noSlaveConf = 1;
            }
        };
        sendAnn(h, &m->perHost, &t->addr, done);
        return true;
    }
    const bool words = h->callEroq != 0;
    own.flags = (words ? (MREG_EROQ_WORDS | MREG_SLAVE_HDR) : MREG_SLAVE_HDR) |
                (t->lockedM ? MREG_MASTER_LOCK : 0);
    if (words && copyEroqWords(&own, h) != 0)
        own.count = 0;
    const bool encoded = encode(&m->perHost, &own, h, t->slaveMode, true, &m->runs);
    free(own.words);
    if (!encoded) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname,
                  "addSRoqConfInXdr(xdrs4)/xdr_masterRegExt(xdrs4)");
        return false;
    }
    sendAnnLogged(fname, h, &m->perHost, &t->addr, 1);
    if (words)
        clearEroq(h);
    return true;
}

bool needsInfo(const hostNode* h) {
    return h->infoValid != 1 || ((h->hostFlags & 0x20) && !(h->hostFlags & 0x200));
}

// A host owing its static information whose datagram waits unserved: a
// master that is behind would otherwise ask every such host again (and
// count it announced to this cycle) for what it has just sent.
bool infoMayWait(hostNode* h) {
    struct sockaddr_storage a;
    return needsInfo(h) && getHostNodeIPAddr(h, &a) &&
           receiveTurns.sender(reinterpret_cast<const struct sockaddr*>(&a));
}

}  // namespace

void setAnnReceiveTurns(const annReceiveTurns& turns) {
    receiveTurns = turns;
}

void announceMaster(clusterNode* cluster, int spread, int all) {
    static const char fname[] = "announceMaster";
    if (cluster == nullptr || myHostPtr == nullptr)
        return;
    announceEroqInstance();
    const int periods = cyclePeriods(all);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG2, "%s: periods(%d), cnt(%d), masterAnnSeqNo(%d)hostCnt(%d)", fname,
                  periods, annCnt, masterAnnSeqNo, annHostCnt);
    passMessages msgs;
    if (!encodeCommon(&msgs, cluster)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname,
                  "xdr_ZEBHeader/xdr_masterReg/xdr_masterRegExt");
        return;
    }
    if (spread == 0) {
        announceToKnownMaster(fname, cluster, msgs.plain);
        return;
    }
    annPassNo++;
    passShare share = shareOfPass(fname, cluster, periods, all);
    const int slaveMode = 1 + exchangeModeBit() + (all ? 2 : 0);
    char text[80];
    const bool waiting =
        receiveTurns.any != nullptr && receiveTurns.sender != nullptr && receiveTurns.any();
    for (hostNode* h = cluster->hostList; h != nullptr; h = h->nextPtr) {
        if (waiting && h != myHostPtr && infoMayWait(h)) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG2,
                          "%s: host %s has a datagram waiting, skip sending master "
                          "announcement.",
                          fname, h->hostName);
            continue;
        }
        bool receiver = takesShare(fname, &share, h);
        if (h->announcementsDue > 0) {
            h->announcementsDue--;
            receiver = true;
        }
        if (isMasterCandidateHost(h))
            receiver = true;
        if ((h->hostFlags & 0x20) && (h->hostFlags & 0x80) && !(h->hostFlags & 0x100))
            continue;
        if (!receiver) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: host %s skipped, sendAnn=false", fname, h->hostName);
            continue;
        }
        if (h == myHostPtr || (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING)))
            continue;
        // Said for every host a pass announces to, and filtered out nearly
        // always: the mask is tested here, without the call.
        if (logLevelPasses(LOG_DEBUG))
            nq_logmsg(LOG_DEBUG, "%s: announcing mastership to host %s", fname, h->hostName);
        annTarget t{h, {}, nullptr, false, false, slaveMode};
        if (!getHostNodeIPAddr(h, &t.addr)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
            continue;
        }
        setPort(&t.addr, clusterPort != 0 ? clusterPort : roqPort);
        // Only the communication trace names the address.
        t.where = (logClass & LC_COMM)
                      ? addrText(reinterpret_cast<struct sockaddr*>(&t.addr), text, sizeof text)
                      : "";
        t.lockedM = h->status != nullptr && (h->status[0] & kLockedM);
        t.needInfo = needsInfo(h);
        if (isMasterCandidateHost(h))
            announceToCandidate(fname, &msgs, &t);
        else if (!announceToSlave(fname, &msgs, &t))
            return;
    }
    nq_logmsg(LOG_DEBUG, "%s: announced to %d hosts", fname, share.announced);
}

void raiseAnnouncementsDue(hostNode* host, int count) {
    if (host->announcementsDue < count)
        host->announcementsDue = count;
    if (host->announcementsDue < 0)
        host->announcementsDue = 0;
    if (host->announcementsDue > 0) {
        host->announcementsDue--;
        announceMasterToHost(host, 0);
    }
}

namespace {

// One announcement to one host, by the transport rule, or over TCP when
// proved is set: it then gets the outcome of the connect and the write.
int announceOne(hostNode* host, int mode, const std::function<void(int rc)>& proved) {
    static const char fname[] = "announceMasterToHost";
    clusterNode* cluster = myClusterPtr;
    if (host == nullptr || cluster == nullptr || myHostPtr == nullptr)
        return -1;
    if (((host->hostFlags & 0x20) && !(host->hostFlags & 0x100)) || (host->hostFlags & 0x400))
        return 0;
    const bool query = mode == MREG_QUERY;
    masterReg reg;
    hostNode* master =
        cluster->masterKnown && cluster->masterPtr != nullptr ? cluster->masterPtr : myHostPtr;
    commonRecord(&reg, cluster, master);
    reg.flags = mode;
    if (query) {
        reg.clusterName[0] = '\0';
        snprintf(reg.masterName, sizeof reg.masterName, "%s", myHostPtr->hostName);
    } else {
        announceEroqInstance();
        if (host->callEroq) {
            reg.flags |= MREG_EROQ_WORDS;
            if (copyEroqWords(&reg, host) != 0)
                reg.count = 0;
        }
        if (!isMasterCandidateHost(host))
            reg.flags |= MREG_SLAVE_HDR;
    }
    // Asked of thousands of hosts at a pass (the ageing's requests for
    // load, the answers to probes): one buffer serves every call.
    static Message m;
    const bool ok = encode(&m, &reg, host, query ? -1 : 1 + exchangeModeBit(), true);
    free(reg.words);
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname,
                  "xdr_ZEBHeader/xdr_masterReg/xdr_masterRegExt");
        return -1;
    }
    struct sockaddr_storage addr = {};
    if (!getHostNodeIPAddr(host, &addr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
        return -1;
    }
    setPort(&addr, roqPort);
    char text[80];
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "announceMasterToHost: Sending request to ROQ on %s",
                  addrText(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text));
    int rc;
    if (proved) {
        setHeaderLength(&m);
        rc = announceToHostTcp(host, m.data(), m.len, reinterpret_cast<struct sockaddr*>(&addr),
                               [proved](int sent, int64_t) { proved(sent); });
    } else {
        rc = sendAnn(host, &m, &addr, nullptr);
    }
    if (rc < 0 && !proved && announceTcpWaitTime < 0)
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanSendDgramExt_",
                  addrText(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text));
    clearEroq(host);
    // A send by TCP is over later: its start is what is known now.
    return rc < 0 ? -1 : 0;
}

}  // namespace

int announceMasterToHost(hostNode* host, int mode) {
    return announceOne(host, mode, nullptr);
}

int probeHostOverTcp(hostNode* host, std::function<void(int rc)> done) {
    if (!done)
        return -1;
    return announceOne(host, MREG_PROBE, done);
}

void resetMasterAnn_() {
    receiveTurns = annReceiveTurns{};
    masterAnnSeqNo = 0;
    annPassNo = 0;
    annCnt = 0;
    annHostCnt = 0;
}
