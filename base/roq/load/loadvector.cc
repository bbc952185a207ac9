// Shared-resource values reported by hosts.  Several hosts may share an
// instance; the value kept is that of the host standing first in the
// instance's host list among those that reported one, so that every master
// settles on the same reporter whatever order the reports arrive in.
#include "base/roq/load/loadvector.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/loadindexstore.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reply.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "nt/eventpost.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/profiler.h"
#include "util/ratelog.h"
#include "util/strutil.h"

namespace {
int loadSendMark = 1;
}  // namespace
const int& loadSendNow = loadSendMark;
namespace {
// The next load goes over TCP (requestLoadSendOverTcp).
bool loadOverTcpOnce = false;
}  // namespace
int loadSkipCount = 0;
uint32_t loadSeqNo = 0;

namespace {

constexpr float kNoValue = 2147483648.0f;
constexpr double kTiny = 2.328306e-10;
constexpr int kMaxLoadMsg = 16384;
// The system event of a host whose remote-execution server went down.
constexpr int kEventServerDown = 2;

int statusWords(int numIndx) {
    return numIndx / 32 + 2;
}

// What the exchange takes from the environment: read with the
// configuration, not for every update a master receives.
struct LoadExchangeSettings {
    bool read = false;
    bool ignoreChecksum = false;     // ZEB_ROQ_IGNORE_CHECKSUM
    bool nqxIgnoreChecksum = false;  // NQX_ROQ_IGNORE_CHECKSUM
};
LoadExchangeSettings loadExchangeSettings;

const LoadExchangeSettings& exchangeSettings() {
    if (!loadExchangeSettings.read)
        readLoadExchangeSettings();
    return loadExchangeSettings;
}

bool ignoreChecksum() {
    return exchangeSettings().ignoreChecksum;
}

// A sender named in messages: the text given, or the address turned into
// text only when a message needs it.
class SenderText {
  public:
    SenderText(const char* text, const struct sockaddr* addr) : text_(text), addr_(addr) {}
    const char* get();

  private:
    const char* text_;
    const struct sockaddr* addr_;
    char buf_[80] = "";
};

// The pairs of the record being sent (kept until the next send).
std::vector<resourcePair>& sendPairs() {
    static std::vector<resourcePair> v;
    return v;
}

// The master's decode record, allocated at the first message.
struct RecvRecord {
    loadvector rec = {};
    std::vector<uint32_t> status;
    std::vector<float> values;
};

RecvRecord& recvRecord() {
    static RecvRecord r;
    return r;
}

int diffConfigWarnings = 0;

int pairCoder(XDR* x, void* record, ZEBHeader*, void*) {
    return xdr_resourcePair(x, static_cast<resourcePair*>(record));
}

bool codePair(XDR* xdrs, resourcePair* pair) {
    return xdr_arrayElement(xdrs, pair, nullptr, pairCoder, nullptr) != 0;
}

const char* SenderText::get() {
    if (text_ == nullptr && addr_ != nullptr)
        text_ = addrName(addr_, buf_, sizeof buf_);
    return text_ != nullptr ? text_ : "unknown";
}

// Sends the encoded message over a fresh TCP connection to the master.
void sendOverTcp(hostNode* master, const char* buf, int size) {
    static const char fname[] = "sendLoad";
    struct addrinfo* list = ns_getAddrinfoByName_(master->hostName);
    if (list == nullptr || list->ai_addr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "ns_getAddrinfoByName_");
        if (list != nullptr)
            ns_freeAddrinfo_(list);
        return;
    }
    struct sockaddr_storage addr = {};
    memcpy(&addr, list->ai_addr, list->ai_addrlen < sizeof addr ? list->ai_addrlen : sizeof addr);
    ns_freeAddrinfo_(list);
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&addr),
                     master->statInfo.port != 0 ? master->statInfo.port : roqPort);
    // The outcome comes from the loop, when the master may have changed.
    const std::string to = master->hostName;
    sendOnceOverTcp(fname, &addr, buf, size, false, [to](int rc) {
        clusterNode* c = myClusterPtr;
        if (c == nullptr)
            return;
        const hostNode* now = c->masterPtr;
        if (rc == 0 && now != nullptr && now->hostName != nullptr && to == now->hostName)
            noteMasterAlive(c);
        else if (rc == -1)
            c->masterInactivityCount++;
    });
}

// The message-count log.
struct MsgCount {
    bool read = false;
    int sendLimit = 0, recvLimit = 0, sent = 0, received = 0;
};

MsgCount& msgCount() {
    static MsgCount m;
    return m;
}

void countMessage(bool sent) {
    MsgCount& m = msgCount();
    if (!m.read) {
        m.read = true;
        const char* s = getenv("SROQ_LOG");
        const char* r = getenv("RROQ_LOG");
        m.sendLimit = s != nullptr ? atoi(s) : 0;
        m.recvLimit = r != nullptr ? atoi(r) : 0;
    }
    (sent ? m.sent : m.received)++;
    if ((m.sendLimit != 0 || m.recvLimit != 0) &&
        (m.sent > m.sendLimit || m.received > m.recvLimit)) {
        nq_logmsg(LOG_INFO, "%s: sendcnt=%d recvcnt=%d sloglimit=%d rloglimit=%d", "logcnt", m.sent,
                  m.received, m.sendLimit, m.recvLimit);
        m.sent = m.received = 0;
    }
}

}  // namespace

uint16_t encodeLoadCode(float v) {
    double d = v;
    if (!(d > kTiny))  // NaN, zero and negative values as the smallest value
        d = kTiny;
    if (d >= 2147483648.0)
        return 0x7fff;
    int e = 0;
    const double m = frexp(d, &e);
    const unsigned expField =
        e < 0 ? ((static_cast<unsigned>(e) & 31u) | 32u) : (static_cast<unsigned>(e) & 31u);
    unsigned mant = static_cast<unsigned>(std::floor((m - 0.5) * 2048.0));
    if (mant > 1023)
        mant = 1023;
    return static_cast<uint16_t>(expField * 1024 + mant);
}

float decodeLoadCode(uint16_t code) {
    if (code == 0x7fff)
        return kNoValue;
    int e = (code >> 10) & 0x3f;
    if (e & 0x20)
        e -= 64;
    const double m = (code & 0x3ff) * (1.0 / 2048.0) + 0.5;
    const float v = static_cast<float>(ldexp(m, e));
    return static_cast<double>(v) <= kTiny ? 0.0f : v;
}

int xdr_lvector(XDR* xdrs, float* values, int n) {
    if (n < 0)
        return 0;
    const int builtIn = n < NBUILTINDEX ? n : NBUILTINDEX;
    for (int k = 0; k < 6; k++) {
        uint32_t word = 0;
        if (xdrs->x_op == XDR_ENCODE) {
            const int a = 2 * k, b = 2 * k + 1;
            const uint32_t hi = a < n ? encodeLoadCode(values[a]) : 0;
            const uint32_t lo = b < n ? encodeLoadCode(values[b]) : 0;
            word = (hi << 16) | lo;
        }
        if (!xdr_u_int(xdrs, &word))
            return 0;
        if (xdrs->x_op == XDR_DECODE) {
            if (2 * k < builtIn)
                values[2 * k] = decodeLoadCode(static_cast<uint16_t>(word >> 16));
            if (2 * k + 1 < builtIn)  // the lower half of word 5 is never read
                values[2 * k + 1] = decodeLoadCode(static_cast<uint16_t>(word & 0xffff));
        }
    }
    for (int i = NBUILTINDEX; i < n; i++)
        if (!xdr_float(xdrs, &values[i]))
            return 0;
    return 1;
}

void freeLoadVectorPairs(loadvector* record) {
    if (record->pairs != nullptr) {
        for (int i = 0; i < record->numResPairs; i++) {
            free(record->pairs[i].name);
            free(record->pairs[i].value);
        }
        free(record->pairs);
    }
    record->pairs = nullptr;
    record->numResPairs = 0;
}

namespace {

int codeLoadVector(XDR* xdrs, loadvector* lv, SenderText& from) {
    static const char fname[] = "xdr_loadvector";
    const int localIndx = allInfo.numIndx;
    const int localUsr = allInfo.numUsrIndx;
    if (xdrs->x_op == XDR_ENCODE && (lv->numIndx < 0 || localIndx < 0)) {
        nq_logmsg(LOG_ERR, "%s: numIndx is negative. lvp->numIndx: %d, allInfo.numIndx: %d.", fname,
                  lv->numIndx, localIndx);
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The previous decode's pairs go before the count is replaced.
        freeLoadVectorPairs(lv);
    }
    if (!xdr_int(xdrs, &lv->hostNo) || !xdr_u_int(xdrs, &lv->seqNo) ||
        !xdr_int(xdrs, &lv->numResPairs) || !xdr_int(xdrs, &lv->checkSum) ||
        !xdr_int(xdrs, &lv->flags) || !xdr_int(xdrs, &lv->numIndx) ||
        !xdr_int(xdrs, &lv->numUsrIndx)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_int/xdr_u_int");
        if (xdrs->x_op == XDR_DECODE)
            lv->numResPairs = 0;
        return 0;
    }
    if (xdrs->x_op != XDR_DECODE) {
        const int words = statusWords(lv->numIndx);
        for (int i = 0; i < words; i++)
            if (!xdr_u_int(xdrs, &lv->status[i]))
                return 0;
        if (!xdr_lvector(xdrs, lv->loadIndex, lv->numIndx))
            return 0;
        for (int i = 0; i < lv->numResPairs; i++)
            if (!codePair(xdrs, &lv->pairs[i])) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_arrayElement");
                return 0;
            }
        return 1;
    }

    // Decoding: what the peer claims is checked before it is used.
    const int pairs = lv->numResPairs;
    lv->numResPairs = 0;
    if (lv->numIndx < 0 || localIndx < 0) {
        nq_logmsg(LOG_ERR,
                  "%s: numIndx is negative. lvp->numIndx: %d, allInfo.numIndx: %d. fromHost: %s",
                  fname, lv->numIndx, localIndx, from.get());
        return 0;
    }
    if (!ignoreChecksum()) {
        if (myClusterPtr != nullptr && lv->checkSum != myClusterPtr->checkSum &&
            (logClass & LC_TRACE) && !exchangeSettings().nqxIgnoreChecksum)
            nq_logmsg(LOG_DEBUG, "%s: Sender <%s> has a different configuration", fname,
                      from.get());
        if (lv->numIndx != localIndx || lv->numUsrIndx != localUsr) {
            nq_logmsg(LOG_ERR,
                      "%s: Sender <%s> has a different number of load index vectors. It will be "
                      "rejected from the cluster by the master host. %d, %d, %d, %d",
                      fname, from.get(), localIndx, lv->numIndx, localUsr, lv->numUsrIndx);
            return 0;
        }
    } else if (lv->numIndx != localIndx || lv->numUsrIndx != localUsr) {
        nq_logmsg(LOG_WARNING,
                  "%s: Sender <%s> has a different number of load index vectors. Reconfig "
                  "required? %d, %d, %d, %d",
                  fname, from.get(), localIndx, lv->numIndx, localUsr, lv->numUsrIndx);
    }
    // Status words, codes and floats: each at least 4 bytes on the wire.
    const int theirWords = statusWords(lv->numIndx);
    const int theirFloats = lv->numIndx > NBUILTINDEX ? lv->numIndx - NBUILTINDEX : 0;
    if (!xdrCountFits_(xdrs, static_cast<int64_t>(theirWords) + 6 + theirFloats, 4) ||
        !xdrCountFits_(xdrs, pairs, 12)) {
        nq_logmsg(LOG_ERR, "%s: counts beyond the message from %s", fname, from.get());
        return 0;
    }
    const int ourWords = statusWords(localIndx);
    for (int i = 0; i < theirWords; i++) {
        uint32_t w = 0;
        if (!xdr_u_int(xdrs, &w)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_int");
            return 0;
        }
        if (i < ourWords)
            lv->status[i] = w;
    }
    for (int i = theirWords; i < ourWords; i++)
        lv->status[i] = 0;
    const int n = lv->numIndx < localIndx ? lv->numIndx : localIndx;
    if (!xdr_lvector(xdrs, lv->loadIndex, n)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_lvector");
        return 0;
    }
    for (int i = std::max(n, static_cast<int>(NBUILTINDEX)); i < lv->numIndx; i++) {
        float drop = 0;
        if (!xdr_float(xdrs, &drop)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_float");
            return 0;
        }
    }
    for (int i = n; i < localIndx; i++)
        lv->loadIndex[i] = kNoValue;
    if (lv->numIndx > n) {
        const int over = lv->numIndx - n;
        lv->numIndx = n;
        lv->numUsrIndx = lv->numUsrIndx - over < 0 ? 0 : lv->numUsrIndx - over;
    }
    if (pairs > 0) {
        lv->pairs =
            static_cast<resourcePair*>(calloc(static_cast<size_t>(pairs), sizeof(resourcePair)));
        if (lv->pairs == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", 0);
            return 0;
        }
        lv->numResPairs = pairs;
        for (int i = 0; i < pairs; i++)
            if (!codePair(xdrs, &lv->pairs[i])) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_arrayElement");
                freeLoadVectorPairs(lv);
                return 0;
            }
    }
    return 1;
}

}  // namespace

int xdr_loadvector(XDR* xdrs, loadvector* lv, ZEBHeader* hdr, const char* sender) {
    (void)hdr;
    SenderText from(sender, nullptr);
    return codeLoadVector(xdrs, lv, from);
}

void storeHostLoad(const float* values, int numIndx, int numUsrIndx, hostNode* host) {
    if (host == nullptr || host->loadIndex == nullptr || host->rawLoadIndex == nullptr)
        return;
    const int localIndx = allInfo.numIndx;
    const int localUsr = allInfo.numUsrIndx;
    const int count = runQueueProcCountOf(host);  // the host's own processor count
    float factor = 1.0f;
    if (host->hostModel >= 0 && host->hostModel < allInfo.nModels)
        factor = allInfo.cpuFactor[host->hostModel];
    int i = 0;
    for (; i < localIndx - localUsr && i < numIndx - numUsrIndx; i++) {
        host->rawLoadIndex[i] = values[i];
        host->loadIndex[i] = i <= R15M ? effRunQueueLen(values[i], factor, count) : values[i];
    }
    for (; i < localIndx - localUsr; i++)
        host->loadIndex[i] = host->rawLoadIndex[i] = kNoValue;
    for (int j = 0; j < numUsrIndx && j < localUsr; j++) {
        const float v = values[numIndx - numUsrIndx + j];
        host->loadIndex[localIndx - localUsr + j] = v;
        host->rawLoadIndex[localIndx - localUsr + j] = v;
    }
    hostRowChanged(host);
}

void ingestHostLoad(const float* values, int numIndx, int numUsrIndx, hostNode* host) {
    storeHostLoad(values, numIndx, numUsrIndx, host);
    host->lastLoadTime = pfTime();
    stampLluIndex(host);
}

void getDynamicResPairs(loadvector* record, hostNode* host) {
    std::vector<resourcePair>& v = sendPairs();
    v.clear();
    record->numResPairs = 0;
    record->pairs = nullptr;
    if (host == nullptr)
        return;
    for (int i = 0; i < host->nInstances; i++) {
        resourceInstance* inst = host->instances[i];
        if (inst == nullptr || inst->resName == nullptr)
            continue;
        const int r = findResTableNo(inst->resName);
        if (r < 0 || !(allInfo.resTable[r].flags & RESF_DYNAMIC))
            continue;
        char* value = inst->value != nullptr ? inst->value : const_cast<char*>("-");
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "%s: report shard resource name %s value %s",
                      "getDynamicResPairs()", inst->resName, value);
        v.push_back({inst->resName, value});
    }
    record->numResPairs = static_cast<int>(v.size());
    record->pairs = v.empty() ? nullptr : v.data();
}

void checkLocalServers() {
    static const char fname[] = "checkLocalServers";
    hostNode* me = myHostPtr;
    if (me == nullptr || me->status == nullptr)
        return;
    int activeTime = 20;
    if (const char* t = getenv("NQX_RXD_ACTIVE_TIME"); t != nullptr && atoi(t) >= 11)
        activeTime = atoi(t);
    const bool closeByRxd = (hpcExtensions & HPC_NQB_HCLOSE_BY_RXD) != 0;
    if (closeByRxd && (logClass & (LC_EXEC | LC_TRACE | LC_HPC)))
        nq_logmsg(LOG_DEBUG3,
                  "%s: NQX_HPC_EXTENSIONS = NQB_HCLOSE_BY_RXD is set, check rxd report every %d "
                  "seconds",
                  fname, activeTime);
    const time_t now = pfTime();
    if (rexCounter < INT16_MAX)
        setRexCounter(rexCounter + 1);
    if (rexCounter > exchRoundLimit || (closeByRxd && now - rexHeartbeatTime > activeTime)) {
        if (masterMe && !(me->status[0] & HOST_STAT_RESDOWN)) {
            char* args[] = {me->hostName};
            nq_postevent(kEventServerDown,
                         myClusterPtr != nullptr ? myClusterPtr->clusterName : nullptr, args, 1);
        }
        setLocalHostStatus(HOST_STAT_RESDOWN);
    }
    if (now - sbdHeartbeatTime > 60) {
        setLocalHostStatus(HOST_STAT_SORVDOWN);
        if (now - sbdReportHeartbeatTime > 60)
            clearLocalHostStatus(HOST_STAT_SORV_REPORTING);
    }
    hostRowChanged(me);
}

void sendLoad() {
    static const char fname[] = "sendLoad";
    hostNode* me = myHostPtr;
    clusterNode* cluster = myClusterPtr;
    if (me == nullptr || cluster == nullptr || me->loadIndex == nullptr || liTable == nullptr)
        return;
    checkLocalServers();
    int flags = 0;
    if (masterMe) {
        masterAgeHosts();
        // The core's work of each master pass: changes made through the
        // password service reach the other candidates from there.
        theCoreListener().masterPass();
    } else if (slaveElectionStep(&flags) < 0) {
        return;
    }

    // 1. The send rule.
    const int numIndx = std::min(allInfo.numIndx, liTableSize);
    if (!loadSendNow) {
        for (int i = 0; i < numIndx && !loadSendNow; i++)
            if (std::fabs(static_cast<double>(me->loadIndex[i]) -
                          static_cast<double>(liTable[i].valueSent)) >
                static_cast<double>(liTable[i].exchThreshold))
                loadSendMark = 1;
        const int c = cluster->masterInactivityCount;
        if (!loadSendNow && c >= 3 && c % 3 == 0)
            loadSendMark = 1;
        if (!loadSendNow) {
            if (loadSkipCount < hostInactivityLimit - 2) {
                loadSkipCount++;
                return;
            }
        }
    }
    // 2.
    storeLiValuesSent(me->loadIndex, numIndx);
    // 3.
    if (masterMe) {
        loadSendMark = 0;
        loadSkipCount = 0;
        return;
    }
    // 4.
    loadvector rec = {};
    rec.hostNo = me->hostNo;
    rec.status = me->status;
    rec.seqNo = loadSeqNo++;
    rec.checkSum = cluster->checkSum;
    rec.flags = flags;
    rec.numIndx = allInfo.numIndx;
    rec.numUsrIndx = allInfo.numUsrIndx;
    rec.loadIndex = me->loadIndex;
    getDynamicResPairs(&rec, me);
    // 5. The size estimate, which is at least what is encoded.
    long size = 168 + 4L * (rec.numIndx + rec.numIndx / 32 + rec.numResPairs);
    for (int i = 0; i < rec.numResPairs; i++)
        size += static_cast<long>((strlen(rec.pairs[i].name) + 1) & ~3UL) +
                static_cast<long>((strlen(rec.pairs[i].value) + 1) & ~3UL) + 16;
    if (size > kMaxLoadMsg) {
        nq_logmsg(LOG_ERR, "%s: message bigger then receive buf(%d)", fname, kMaxLoadMsg);
        return;
    }
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG,
                  "%s: sending %d bytes load update data to master roq, numResPairs %d numIndex "
                  "%d",
                  fname, static_cast<int>(size), rec.numResPairs, rec.numIndx);
    std::vector<char> buf(static_cast<size_t>(size), 0);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), static_cast<unsigned>(size), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_LOAD_UPD;
    hdr.length = static_cast<int32_t>(size - getHdrSize_());
    enum_t type = 0;
    if (!xdr_ZEBHeader(&xdrs, &hdr) || !xdr_enum(&xdrs, &type) ||
        !xdr_loadvector(&xdrs, &rec, &hdr, nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_enum/xdr_loadvector");
        xdr_destroy(&xdrs);
        return;
    }
    const int len = static_cast<int>(xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    // 6.
    hostNode* master = cluster->masterPtr;
    struct sockaddr_storage addr = {};
    if (master == nullptr || !getHostNodeIPAddr(master, &addr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
        return;
    }
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&addr),
                     clusterPort != 0 ? clusterPort : roqPort);
    countMessage(true);
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "sendLoad: sending to %s (len=%d,port=%d)", master->hostName, len,
                  static_cast<int>(ntohs(roqPort)));
    if (confRequestedTcp || loadOverTcpOnce) {
        loadOverTcpOnce = false;
        sendOverTcp(master, buf.data(), static_cast<int>(size));
    } else {
        if (sendToDaemon(buf.data(), len, reinterpret_cast<struct sockaddr*>(&addr)) < 0) {
            char text[80];
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanSendDgramExt_",
                      addrName(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text));
            return;
        }
    }
    // 7.
    loadSendMark = 0;
    loadSkipCount = 0;
}

void rcvLoad(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    static const char fname[] = "rcvLoadVector";
    (void)hdr;  // the record's coding does not depend on the header
    char text[80];
    // A host's load is its own to tell: one that joined at run time may.
    if (!daemonUpdateOk(from, chan, "rcvLoad", "load update", PEER_SELF))
        return;
    countMessage(false);
    enum_t type = 0;
    if (!xdr_enum(xdrs, &type)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "rcvLoad", "xdr_enum");
        return;
    }
    if (type != 0) {
        nq_logmsg(LOG_ERR, "%s: Invalide load type (%d) from host <%s>", "rcvLoad",
                  static_cast<int>(type), addrName(from, text, sizeof text));
        return;
    }
    // The decode record, kept for the life of the process.
    RecvRecord& r = recvRecord();
    const int words = statusWords(allInfo.numIndx);
    if (static_cast<int>(r.status.size()) < words)
        r.status.resize(static_cast<size_t>(words));
    if (static_cast<int>(r.values.size()) < allInfo.numIndx)
        r.values.resize(static_cast<size_t>(allInfo.numIndx));
    loadvector& lv = r.rec;
    lv.status = r.status.data();
    lv.loadIndex = r.values.data();
    // The sender's address becomes text only for a message.
    SenderText sender(nullptr, from);
    if (!codeLoadVector(xdrs, &lv, sender)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Error on xdr_loadvector from %s", fname, sender.get());
        return;
    }
    if (!masterMe) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: %s thinks I am the master, but I'm not", fname, sender.get());
        return;
    }
    bool otherConf = false;
    if (myClusterPtr != nullptr && lv.checkSum != myClusterPtr->checkSum && !ignoreChecksum() &&
        diffConfigWarnings < 5) {
        diffConfigWarnings++;
        otherConf = true;
        nq_logmsg(LOG_WARNING, "%s: Sender <%s> may have different configuration.", fname,
                  sender.get());
    }
    hostNode* host = findHostNodeByPeerAddr(from, fname);
    // The fix names the sender as the cluster file does, where it can.
    if (otherConf)
        logOtherConfigurationFix(
            fname, host != nullptr && host->hostName != nullptr ? host->hostName : sender.get(),
            lv.checkSum, myClusterPtr->checkSum);
    if (host == nullptr)
        return;
    host->noSlaveConf = 0;
    // A server is found under its number without a look-up by name; only
    // another host is looked up by name.
    if (myClusterPtr == nullptr ||
        (findServerByNo(myClusterPtr, host->hostNo) != host &&
         findServerNodeInCluster(myClusterPtr, host->hostName ? host->hostName : "") != host)) {
        nq_logmsg(LOG_INFO, "%s: Got load from client-only host %s", fname,
                  host->hostName ? host->hostName : sender.get());
        return;
    }
    if (host->infoValid != 1)
        return;
    if ((host->hostFlags & HFLAG_VRHOST) && !(host->hostFlags & 0x200))
        return;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "rcvLoadVector: Received load update from host <%s>", host->hostName);
    if (host->status == nullptr || host->loadIndex == nullptr)
        return;
    // 7. Status merge.
    if (!(host->status[0] & HOST_STAT_RESDOWN) && (lv.status[0] & HOST_STAT_RESDOWN)) {
        char* args[] = {host->hostName};
        nq_postevent(kEventServerDown, myClusterPtr->clusterName, args, 1);
    }
    restartSilentPasses(host);
    takeReportedStatus(host, lv.status, words);
    hostRowChanged(host);
    host->loadInfoClusters = 0;
    // 8. Sequence gap.
    const uint32_t last = host->seqNo;
    if (lv.seqNo > last && lv.seqNo - last > 2 && last != 0 && (logClass & LC_COMM))
        nq_logmsg(LOG_DEBUG, "%s: host %s lastSeqNo=%d seqNo=%d. Packets being dropped?", fname,
                  host->hostName, static_cast<int>(last), static_cast<int>(lv.seqNo));
    host->seqNo = lv.seqNo;
    // 9.
    copyResValues(&lv, host);
    ingestHostLoad(lv.loadIndex, lv.numIndx, lv.numUsrIndx, host);
    // 10.
    if (lv.flags & 8) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Sending master announce to %s", fname, host->hostName);
        announceMasterToHost(host, 0);
    }
}

void readLoadExchangeSettings() {
    loadExchangeSettings.ignoreChecksum = getenv("ZEB_ROQ_IGNORE_CHECKSUM") != nullptr;
    loadExchangeSettings.nqxIgnoreChecksum = getenv("NQX_ROQ_IGNORE_CHECKSUM") != nullptr;
    loadExchangeSettings.read = true;
}

void requestLoadSendNow() {
    loadSendMark = 1;
}

void requestLoadSendOverTcp() {
    loadSendMark = 1;
    loadOverTcpOnce = true;
}

void setLoadSendNowForTest_(int on) {
    loadSendMark = on;
}

void resetLoadVector_() {
    readLoadExchangeSettings();
    loadSendMark = 1;
    loadOverTcpOnce = false;
    loadSkipCount = 0;
    loadSeqNo = 0;
    diffConfigWarnings = 0;
    sendPairs().clear();
    freeLoadVectorPairs(&recvRecord().rec);
    recvRecord() = RecvRecord();
    msgCount() = MsgCount();
}
