// The static facts of a host travel to the master in the configuration
// information message.  The master trusts a host's load only once these
// facts arrived (infoValid): they give the processor count and CPU factor
// that its run queues are normalised by.  A message too big for one
// datagram goes over TCP.
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/corestate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/daemonrec.h"
#include "base/roq/load/election.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/serve/permcheck.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/rec_place.h"
#include "msg/rec_topo.h"
#include "msg/records_shared.h"
#include "msg/reqcode.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "msg/xtree.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"

namespace {

// The master's answers about requesters, by host name, for 10 seconds.
struct validEntry {
    int answer;
    time_t when;
};
std::unordered_map<std::string, validEntry> validCache;
constexpr time_t kValidCacheSeconds = 10;

const char* text(const struct sockaddr* addr, char* buf, int size) {
    const char* t = addr ? sockaddr_ntop(addr, buf, size, 0) : nullptr;
    return t ? t : "";
}

int pairCoder(XDR* x, void* record, ZEBHeader*, void*) {
    return xdr_resourcePair(x, static_cast<resourcePair*>(record));
}

// The local host's static resource values reported by its static programs.
std::vector<resourcePair> staticPairs(hostNode* me) {
    std::vector<resourcePair> out;
    for (int i = 0; i < me->nInstances; i++) {
        resourceInstance* inst = me->instances[i];
        if (inst == nullptr || inst->resName == nullptr)
            continue;
        const int r = findResTableNo(inst->resName);
        if (r < 0 || !isStaticValueRes(&allInfo.resTable[r]) ||
            !(allInfo.resTable[r].flags & RESF_STATIC_EROQ))
            continue;
        out.push_back(
            {inst->resName, inst->value != nullptr ? inst->value : const_cast<char*>("-")});
    }
    return out;
}

// The encoded bytes of a tree, to tell whether two trees differ.
std::vector<char> treeBytes(xtree* t) {
    if (t == nullptr)
        return {};
    std::vector<char> b(static_cast<size_t>(xtree_xdrSize(t)) + 64);
    XDR x;
    xdrmem_create(&x, b.data(), static_cast<u_int>(b.size()), XDR_ENCODE);
    if (!xtree_xdr(&x, t))
        b.clear();
    else
        b.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return b;
}

// To the address the caller resolved: asking its name again would make
// the loop wait on the name service for nothing.
void sendByTcp(const char* fname, const struct sockaddr* addr, const char* buf, int len) {
    const int addrLen = addr != nullptr ? sockAddrLen_(addr) : -1;
    struct sockaddr_storage to = {};
    if (addrLen <= 0 || static_cast<size_t>(addrLen) > sizeof to) {
        nq_logmsg(LOG_ERR, "%s: no address to send to.", fname);
        return;
    }
    memcpy(&to, addr, static_cast<size_t>(addrLen));
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&to), roqPort);
    sendOnceOverTcp(fname, &to, buf, len, true);
}

// The master's check of a name: this host's name and the name asked, in
// the decision request that carries them (which points into this record).
struct validationAsk {
    std::string local, asked, blank = " ";
    char* names[2];
    decisionReq req = {};
    validationAsk(const char* me, const char* host, int value) : local(me), asked(host) {
        names[0] = &local[0];
        names[1] = &asked[0];
        req.selection = DECISION_FROM_NAMES;
        req.options = value;
        snprintf(req.hostType, sizeof req.hostType, " ");
        req.numHosts = 0;
        req.resReq = &blank[0];
        req.numNames = 2;
        req.names = names;
    }
    validationAsk(const validationAsk&) = delete;
    validationAsk& operator=(const validationAsk&) = delete;
};

// Word i of memory the stream lent, which need not be aligned.
int32_t wordAt(const char* p, int i) {
    uint32_t v;
    memcpy(&v, p + 4 * i, sizeof v);
    return static_cast<int32_t>(ntohl(v));
}

// The numbers before the texts, the factor included, decoded where they
// lie in the stream: a master's first contact with each host decodes one
// of these, and the stream's call per number was most of what the record
// cost.  False, with the stream where it was, when they do not lie whole in
// one piece of memory or the port is not the usual two bytes: the plain
// decode then does it.
bool decodeNumbersInPlace(XDR* xdrs, statInfo* si) {
    const u_int at = xdr_getpos(xdrs);
    const auto* p = reinterpret_cast<const char*>(xdr_inline(xdrs, 9 * 4));
    if (p == nullptr)
        return false;
    if (wordAt(p, 3) != 2) {
        xdr_setpos(xdrs, at);
        return false;
    }
    si->maxCpus = wordAt(p, 0);
    si->maxMem = wordAt(p, 1);
    si->nDisks = wordAt(p, 2);
    memcpy(&si->port, p + 16, sizeof si->port);
    si->hostNo = wordAt(p, 5);
    si->maxSwap = wordAt(p, 6);
    si->maxTmp = wordAt(p, 7);
    const uint32_t bits = static_cast<uint32_t>(wordAt(p, 8));
    memcpy(&si->cpuFactor, &bits, sizeof bits);
    return true;
}

// A counted text of at most size - 1 characters, decoded where it lies in
// the stream, as xdrCharArray_ decodes it.  False, with the stream where it
// was, when it does not lie whole in the stream's memory or is too long:
// the plain decode then takes it or refuses it.
bool decodeTextInPlace(XDR* xdrs, char* buf, unsigned size) {
    const u_int at = xdr_getpos(xdrs);
    const auto* p = reinterpret_cast<const char*>(xdr_inline(xdrs, 4));
    if (p == nullptr)
        return false;
    const uint32_t len = static_cast<uint32_t>(wordAt(p, 0));
    const auto* text = len == 0 ? p
                       : len < size
                           ? reinterpret_cast<const char*>(xdr_inline(xdrs, (len + 3) & ~3u))
                           : nullptr;
    if (text == nullptr) {
        xdr_setpos(xdrs, at);
        return false;
    }
    memcpy(buf, text, len);
    buf[len] = '\0';
    return true;
}

// The n counts after the texts, in place; false as above.
bool decodeCountsInPlace(XDR* xdrs, int32_t* const* counts, int n) {
    const auto* p = reinterpret_cast<const char*>(xdr_inline(xdrs, static_cast<u_int>(4 * n)));
    if (p == nullptr)
        return false;
    for (int i = 0; i < n; i++)
        *counts[i] = wordAt(p, i);
    return true;
}

}  // namespace

int xdr_statInfo(XDR* xdrs, statInfo* si, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return 1;
    const bool decoding = xdrs->x_op == XDR_DECODE;
    const int version = xdrPeerVersion_(hdr);
    // The numbers and the factor in place when they lie whole in the
    // stream's memory; else one stream call each.
    const bool inPlace = decoding && version >= 3 && decodeNumbersInPlace(xdrs, si);
    if (!inPlace && (!xdr_int(xdrs, &si->maxCpus) || !xdr_int(xdrs, &si->maxMem) ||
                     !xdr_int(xdrs, &si->nDisks) || !xdr_portno(xdrs, &si->port) ||
                     !xdr_int(xdrs, &si->hostNo) || !xdr_int(xdrs, &si->maxSwap) ||
                     !xdr_int(xdrs, &si->maxTmp)))
        return 0;
    if (decoding) {
        // What an older peer does not send.
        if (!inPlace)
            si->cpuFactor = 1.0f;
        si->hostType[0] = '\0';
        si->hostArch[0] = '\0';
        si->procCount1 = 2;
        si->procCount2 = 1;
        si->cores_per_proc = 1;
        si->threads_per_core = -1;
    }
    if (version < 3)
        return 1;
    if (!inPlace && !xdr_float(xdrs, &si->cpuFactor))
        return 0;
    if (version < 8)
        return 1;
    // The texts and counts likewise.
    for (char* text : {si->hostType, si->hostArch}) {
        const unsigned size = text == si->hostType ? sizeof si->hostType : sizeof si->hostArch;
        if (!(decoding && decodeTextInPlace(xdrs, text, size)) && !xdrCharArray_(xdrs, text, size))
            return 0;
    }
    if (version < 15)
        return 1;
    int32_t* const counts[] = {&si->procCount1, &si->procCount2, &si->cores_per_proc,
                               &si->threads_per_core};
    const int n = version < 18 ? 2 : 4;
    if (!(decoding && decodeCountsInPlace(xdrs, counts, n))) {
        for (int i = 0; i < n; i++)
            if (!xdr_int(xdrs, counts[i]))
                return 0;
    }
    if (version < 18 && decoding)
        si->cores_per_proc = si->procCount2;
    return 1;
}

int validateHost(const char* host, int value) {
    static const char fname[] = "validateHost";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...", fname);
    const char* me = nq_getmyhostname2();
    if (me == nullptr)
        return -1;
    if (host == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    validationAsk ask(me, host, value);
    ZEBHeader reply;
    initZEBHeader_(&reply);
    if (callMasterTcp(ROQ_VALID_HOST, nullptr, &ask.req, xdrCoder_<&xdr_decisionReq>, nullptr,
                      nullptr, 0, 0, &reply) != 0)
        return -1;
    return reply.opCode;
}

namespace {

// The name an address gives, for validation; false when none.  The line
// for a nameless address goes through one gate for all of them: a sender
// that changes its address for each datagram writes no more lines than
// one that keeps it.
bool validationName(const char* fname, const struct sockaddr* addr, char name[65]) {
    name[0] = '\0';
    if (addr != nullptr && peerNameOffLoop(addr, name, 65) != nullptr && name[0] != '\0')
        return true;
    static senderLogGate gate;
    char buf[80];
    const std::string who = text(addr, buf, sizeof buf);
    int held = 0;
    if (gate.allow("nameless", &held)) {
        nq_logmsg(LOG_ERR, "%s: Invalid hostAddr. Ignoring host %s", fname, who.c_str());
        senderLogGate::logHeld(fname, "addresses without a name", held);
    }
    return false;
}

// A kept answer for the name, when one younger than 10 s is there.
bool keptAnswer(const char* fname, const char* name, int* answer) {
    auto found = validCache.find(name);
    if (found == validCache.end() || pfTime() - found->second.when >= kValidCacheSeconds)
        return false;
    nq_logmsg(LOG_DEBUG, "%s: Get the cache result %d for host %s, timestamp %d", fname,
              found->second.answer, name, static_cast<int>(found->second.when));
    *answer = found->second.answer;
    return true;
}

// The answer about the sender's address that needs no exchange: the
// refusal of an address without a name, or an answer kept for its name.
// True with *answer set; false with the name filled in.
bool answerAtHand(const struct sockaddr* addr, char name[65], int* answer) {
    static const char fname[] = "validateHostbyAddr";
    if (!validationName(fname, addr, name)) {
        *answer = ROQE_BAD_HOST;
        return true;
    }
    return keptAnswer(fname, name, answer);
}

void keepAnswer(const std::string& name, int answer) {
    try {
        validCache[name] = {answer, pfTime()};
    } catch (const std::bad_alloc&) {
        // The answer stands without being kept.
    }
}

// Requesters waiting for the master's answer about a name; one exchange
// per name.
struct validWaiter {
    std::string name;
    std::string sender;
    std::function<void(int)> done;
};
std::vector<validWaiter> validWaiters;

void validationDone(const std::string& name, const relayAnswer& a) {
    const int answer = a.answered ? a.hdr.opCode : -1;
    // A failure is not kept: the next requester asks again.
    if (answer >= 0)
        keepAnswer(name, answer);
    std::vector<validWaiter> mine;
    for (auto it = validWaiters.begin(); it != validWaiters.end();) {
        if (it->name == name) {
            mine.push_back(std::move(*it));
            it = validWaiters.erase(it);
        } else {
            ++it;
        }
    }
    for (validWaiter& w : mine)
        w.done(answer);
}

}  // namespace

int validateHostbyAddr(const struct sockaddr* addr, int value) {
    char name[65];
    int answer = -1;
    if (answerAtHand(addr, name, &answer))
        return answer;
    answer = validateHost(name, value);
    keepAnswer(name, answer);
    return answer;
}

int validateHostbyAddrLater(const struct sockaddr* addr, int value,
                            std::function<void(int answer)> done) {
    static const char fname[] = "validateHostbyAddr";
    char name[65];
    int answer = -1;
    if (answerAtHand(addr, name, &answer))
        return answer;
    const std::string sender = relaySenderOf(addr);
    int mine = 0;
    bool asking = false;
    for (const validWaiter& w : validWaiters) {
        mine += w.sender == sender ? 1 : 0;
        asking |= w.name == name;
    }
    if (mine >= kRelaysPerSender || validWaiters.size() >= kRelaysMax)
        return -1;
    if (!asking) {
        const char* me = nq_getmyhostname2();
        clusterNode* c = myClusterPtr;
        hostNode* master = c != nullptr && c->masterKnown ? c->masterPtr : nullptr;
        if (me == nullptr || master == nullptr || master == myHostPtr)
            return -1;
        validationAsk ask(me, name, value);
        const std::string key = name;
        if (relayStartHost(fname, sender, master, ROQ_VALID_HOST, &ask.req,
                           xdrCoder_<&xdr_decisionReq>, relayDeadlineMs(),
                           [key](const relayAnswer& a) { validationDone(key, a); }) != 0)
            return -1;
    }
    validWaiters.push_back({name, sender, std::move(done)});
    return kValidatePending;
}

void sndConfInfo(const struct sockaddr* addr, int updateMode, int tcp) {
    static const char fname[] = "sndConfInfo";
    char buf[80];
    hostNode* me = myHostPtr;
    if (me == nullptr || addr == nullptr)
        return;
    std::vector<resourcePair> pairs = staticPairs(me);
    long size = 4 + 244;
    for (const resourcePair& p : pairs)
        size += static_cast<long>((strlen(p.name) + 1) & ~3UL) +
                static_cast<long>((strlen(p.value) + 1) & ~3UL) + 16;
    if (me->topology != nullptr)
        size += xtree_xdrSize(me->topology);
    std::vector<char> msg(static_cast<size_t>(size), 0);
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: Sending info", fname);
    const statInfo& si = me->statInfo;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG2,
                  "%s: host <%s> ncpu <%d> maxmem <%d> maxswp <%u> maxtmp <%u> ndisk <%d>",
                  "sndConfInfo()", me->hostName, si.maxCpus, si.maxMem,
                  static_cast<unsigned>(si.maxSwap), static_cast<unsigned>(si.maxTmp), si.nDisks);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQ_CONF_INFO;
    hdr.reserved1 = updateMode;
    hdr.pktNum = pairs.empty() ? 0 : 1;
    const int hdrSize = getHdrSize_();
    XDR x;
    xdrmem_create(&x, msg.data() + hdrSize, static_cast<u_int>(size - hdrSize), XDR_ENCODE);
    statInfo out = si;
    out.hostNo = me->hostNo;
    const char* failed = nullptr;
    if (!xdr_statInfo(&x, &out, &hdr)) {
        failed = "xdr_statInfo";
    } else if (!pairs.empty()) {
        int n = static_cast<int>(pairs.size());
        if (!xdr_int(&x, &n))
            failed = "xdr_int";
        for (int i = 0; failed == nullptr && i < n; i++)
            if (!xdr_arrayElement(&x, &pairs[static_cast<size_t>(i)], &hdr, pairCoder, nullptr))
                failed = "xdr_arrayElement";
    }
    if (failed == nullptr) {
        int tree = me->topology != nullptr ? 1 : 0;
        if (!xdr_int(&x, &tree))
            failed = "xdr_int";
        else if (tree && !xtree_xdr(&x, me->topology))
            failed = "xtree_xdr";
    }
    const int body = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (failed != nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, failed);
        return;
    }
    hdr.length = body;
    XDR h;
    xdrmem_create(&h, msg.data(), static_cast<u_int>(hdrSize), XDR_ENCODE);
    const bool ok = xdr_ZEBHeader(&h, &hdr) != 0;
    xdr_destroy(&h);
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader");
        return;
    }
    const int len = hdrSize + body;
    const int threshold =
        confInfoTcpThreshold > 0 && confInfoTcpThreshold < 16384 ? confInfoTcpThreshold : 16384;
    if (len > threshold || tcp) {
        sendByTcp(fname, addr, msg.data(), len);
        return;
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: chanSendDgramExt_ info to %s", fname,
                  text(addr, buf, sizeof buf));
    if (sendToDaemon(msg.data(), len, addr) < 0)
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanSendDgramExt_",
                  text(addr, buf, sizeof buf));
}

int updHostConf(hostNode* host, const statInfo* s, int mode, int version) {
    static const char fname[] = "updHostConf";
    if (host == nullptr || s == nullptr)
        return -1;
    if (isMasterCandidateHost(host) && host->infoValid == 1 && mode != 2)
        return -1;
    if (s->maxCpus <= 0 || s->maxMem < 0) {
        nq_logmsg(LOG_ERR, "%s: Invalid info received: maxCpus=%d, maxMem=%d", fname, s->maxCpus,
                  s->maxMem);
        return -1;
    }
    statInfo& si = host->statInfo;
    int result = host == myHostPtr ? 1 : 0;
    if (si.maxCpus != s->maxCpus || si.maxMem != s->maxMem || si.maxSwap != s->maxSwap ||
        si.maxTmp != s->maxTmp || si.nDisks != s->nDisks || strcmp(si.hostType, s->hostType) != 0 ||
        strcmp(si.hostArch, s->hostArch) != 0) {
        result = 1;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: sroq reports static host info with delta", fname);
    }
    si.maxCpus = s->maxCpus;
    si.maxMem = s->maxMem;
    si.maxSwap = s->maxSwap;
    si.maxTmp = s->maxTmp;
    si.nDisks = s->nDisks;
    si.port = s->port;
    si.cpuFactor = s->cpuFactor;
    si.procCount1 = s->procCount1;
    si.procCount2 = s->procCount2;
    si.cores_per_proc = s->cores_per_proc;
    si.threads_per_core = s->threads_per_core;
    const bool vmPair = (host->hostFlags & 0x80) && (host->hostFlags & 0x100);
    int typeNo = host->hostType;
    if (host->hostFlags & HFLAG_NO_TYPE) {
        if (vmPair) {
            typeNo = 0;
        } else {
            typeNo = findHostTypeNo(s->hostType);
            if (typeNo < 0) {
                nq_logmsg(LOG_ERR, "%s: Unknown host type <%s>, using <DEFAULT>", fname,
                          s->hostType);
                typeNo = 1;
            }
        }
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG2,
                  "%s: host <%s> ncpu <%d> maxmem <%u> maxswp <%u> maxtmp <%u> ndisk <%d>", fname,
                  host->hostName, s->maxCpus, static_cast<unsigned>(s->maxMem),
                  static_cast<unsigned>(s->maxSwap), static_cast<unsigned>(s->maxTmp), s->nDisks);
    int modelNo = host->hostModel;
    const bool modelFromReport = (host->hostFlags & HFLAG_NO_MODEL) != 0;
    if (modelFromReport) {
        if (vmPair) {
            modelNo = 0;
        } else {
            modelNo = doarchNameToNo(s->hostArch);
            if (modelNo < 0)
                return -1;
        }
    }
    // The host table counts hosts per model.
    if (modelNo >= 0 && modelNo < NQ_MAX_MODELS) {
        if (host->infoValid == 0)
            countModelRef(modelNo);
        else if (version >= 8 && modelNo != host->hostModel && !modelFromReport)
            moveModelRef(host->hostModel, modelNo);
    }
    clusterNode* c = myClusterPtr;
    if (version >= 8) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG,
                      "%s: host %s auto detect hostType is %d, auto detect hostModel is %d", fname,
                      host->hostName, (host->hostFlags & HFLAG_NO_TYPE) ? 1 : 0,
                      modelFromReport ? 1 : 0);
        if ((host->hostFlags & HFLAG_NO_TYPE) && !vmPair) {
            setHostTypeNo(host, typeNo < 0 ? 0 : typeNo);
            if (typeNo >= 0) {
                snprintf(si.hostType, sizeof si.hostType, "%s", s->hostType);
                if (c != nullptr)
                    setClassBit(&c->hostTypeBitMaps, &c->typeBitWords, &c->typeClass, typeNo);
            }
        }
        if (modelFromReport) {
            setHostModelNo(host, modelNo < 0 ? 0 : modelNo);
            if (modelNo >= 0) {
                snprintf(si.hostArch, sizeof si.hostArch, "%s", s->hostArch);
                if (c != nullptr)
                    setClassBit(&c->hostModelBitMaps, &c->modelBitWords, &c->modelClass, modelNo);
            }
        }
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: setting hTypeNo=%d hostType=%s hModelNo=%d hostArch=%s",
                      fname, host->hostType, si.hostType, host->hostModel, si.hostArch);
    }
    host->protoVersion = static_cast<uint8_t>(version);
    host->infoValid = 1;
    host->hostInfoClusters = 0;
    host->announcementsDue = 0;
    return result;
}

int rcvConfInfo(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    static const char fname[] = "rcvConfInfo";
    // Applied to the sender's own record: a host that joined at run time
    // may tell its own.
    if (!daemonUpdateOk(from, chan, fname, "static information", PEER_SELF))
        return 0;
    if (!masterMe) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "rcvConfInfo: I am not the master!");
        return 0;
    }
    int mode = hdr->reserved1;
    statInfo si = {};
    if (!xdr_statInfo(xdrs, &si, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_statInfo");
        return 0;
    }
    std::vector<resourcePair> pairs;
    struct Pairs {
        std::vector<resourcePair>* v;
        ~Pairs() {
            for (resourcePair& p : *v) {
                free(p.name);
                free(p.value);
            }
        }
    } releasePairs{&pairs};
    if (hdr->pktNum & 1) {
        int n = 0;
        if (!xdr_int(xdrs, &n) || !xdrCountFits_(xdrs, n, 12)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_int");
            return 0;
        }
        for (int i = 0; i < n; i++) {
            resourcePair p = {nullptr, nullptr};
            if (!xdr_arrayElement(xdrs, &p, hdr, pairCoder, nullptr)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_arrayElement");
                // A name decoded before its value failed is this pair's.
                free(p.name);
                free(p.value);
                return 0;
            }
            pairs.push_back(p);
        }
    }
    xtree* tree = nullptr;
    struct Tree {
        xtree** t;
        ~Tree() {
            if (*t != nullptr)
                xtree_free(*t);
        }
    } releaseTree{&tree};
    if (hdr->version >= 26) {
        int flag = 0;
        if (!xdr_int(xdrs, &flag)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xdr_int");
            return 0;
        }
        if (flag == 1) {
            tree = static_cast<xtree*>(calloc(1, sizeof(xtree)));
            if (tree == nullptr || xtree_init(tree) != 0 || !xtree_xdr(xdrs, tree)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "xtree_xdr");
                return 0;
            }
        }
    }
    hostNode* host = findHostNodeByPeerAddr(from, fname);
    if (host == nullptr)
        return 0;
    // A server is found under its number without a look-up by name; only
    // another host is looked up by name.
    if (myClusterPtr == nullptr ||
        (findServerByNo(myClusterPtr, host->hostNo) != host &&
         findServerNodeInCluster(myClusterPtr, host->hostName ? host->hostName : "") != host)) {
        char buf[80];
        nq_logmsg(LOG_ERR, "%s: Got info from client-only host %s/%s", fname,
                  host->hostName ? host->hostName : "", text(from, buf, sizeof buf));
        return 0;
    }
    if ((host->hostFlags & HFLAG_VRHOST) && host->infoValid == 1)
        mode = 2;
    int result = updHostConf(host, &si, mode, hdr->version);
    if (result == -1)
        return 0;
    if (host != myHostPtr && !pairs.empty())
        updateStaticResPairs(host, static_cast<int>(pairs.size()), pairs.data());
    markHostInfoApplied(host);
    if (hdr->version >= 26) {
        if (mode == 2 && treeBytes(host->topology) != treeBytes(tree))
            result = 1;
        if (host->topology != nullptr)
            xtree_free(host->topology);
        host->topology = tree;
        tree = nullptr;
    }
    return result;
}

void resetValidateHost_() {
    validCache.clear();
    validWaiters.clear();
}
