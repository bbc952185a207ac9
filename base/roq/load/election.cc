// Master election without a vote.  Candidates are ranked by the master
// list (host number 0 ranks highest); the live candidate of the best rank
// is master.  A daemon counts the exchange passes since its master last
// announced itself; the further down the list a candidate stands, the
// longer it waits before it probes the master, so that after a failure the
// next candidate in rank takes over first and the others find it alive.
// The master, for its part, counts each host's passes without a load
// vector and declares silent hosts unavailable.
#include "base/roq/load/election.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/simplugin.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/procutil.h"
#include "msg/reqcode.h"
#include "msg/sockio.h"
#include "nt/eventpost.h"
#include "platform/clock.h"
#include "platform/senderfilter.h"
#include "util/errors.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"

namespace {

// Election state of this daemon.
struct ElectionState {
    int probeIndex = 0;    // masterCandidateProbeIndex
    int addHostTries = 1;  // addHostTryCount
    int waitIndex = 0;     // 0 first re-join wait, 1 the later ones
    // The master was given up and its successor is sought: the first probe
    // of the TCP modes goes to that master again before the rotation.
    bool lastMasterFirst = false;
    // The master candidates this master holds unavailable: one heard from
    // again may have been master meanwhile, beyond a partition.
    std::set<std::string> candidatesAway;
    // Another master showed up: the shared record is read at the next pass.
    bool sharedRecordDue = false;
};

ElectionState& state() {
    static ElectionState s;
    return s;
}

// System events of the election.
enum { kEventHostUnavail = 1, kEventNewMaster = 5, kEventGiveIn = 6 };

void postHostEvent(int event, hostNode* host) {
    char* args[] = {host != nullptr ? host->hostName : nullptr};
    nq_postevent(event, myClusterPtr != nullptr ? myClusterPtr->clusterName : nullptr, args,
                 host != nullptr ? 1 : 0);
}

const char* addrText(const struct sockaddr* a, char* buf, int size) {
    const char* t = a != nullptr ? sockaddr_ntop(a, buf, size, 0) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

int probeTimeoutMs() {
    return (probeTimeout > 0 ? probeTimeout : 1) * 1000;
}

// The probes a candidate whose master failed sends to the candidates
// ranked above it, all at once from the loop: one round at a time.
struct takeOverRound {
    bool out = false;
    int waiting = 0;        // probes not yet answered or failed
    bool answered = false;  // a candidate above answered: not the highest
    int count = 0;          // the silent passes of the pass that started it
    unsigned generation = 0;
};

takeOverRound& roundState() {
    static takeOverRound r;
    return r;
}

// The round is over: the candidate takes over when nobody above answered
// and its master has not been heard from since the round began.
void roundOver() {
    takeOverRound& r = roundState();
    r.out = false;
    clusterNode* c = myClusterPtr;
    if (r.answered || c == nullptr || myHostPtr == nullptr || masterMe ||
        c->masterInactivityCount < r.count)
        return;
    initNewMaster(masterRoleTaken::takeOver);
}

// The take-over test of a candidate whose probe failed (count: the silent
// passes of the pass that sent that probe): it takes over when no
// candidate ranked above it answers a probe (the master, or the previous
// master, is not asked again).  The probes go out together from the loop,
// and the test ends when each has been answered or has failed.
void takeOverIfHighest(int count) {
    static const char fname[] = "isHighestCandidate";
    takeOverRound& r = roundState();
    clusterNode* c = myClusterPtr;
    if (r.out || c == nullptr || myHostPtr == nullptr || !isMasterCandidateHost(myHostPtr))
        return;
    const unsigned generation = r.generation;
    r = takeOverRound();
    r.generation = generation;
    r.count = count;
    const hostNode* master = c->masterPtr != nullptr ? c->masterPtr : c->prevMasterPtr;
    const int skip = master != nullptr ? master->hostNo : -1;
    // Only the master list ranks above a candidate.
    const int above = std::min(myHostPtr->hostNo, getMasterListCount_());
    for (int i = 0; i < above && !r.answered; i++) {
        if (i == skip)
            continue;
        const char* name = getMasterListEntry_(i);
        if (name == nullptr)
            continue;
        nq_logmsg(LOG_ERR, "%s: Attempting to probe master candidate %s timeout is %d", fname, name,
                  probeTimeout);
        struct addrinfo* list = ns_getAddrinfoByName_(name);
        if (list == nullptr || list->ai_addr == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "ns_getAddrinfoByName_");
            ns_freeAddrinfo_(list);
            continue;
        }
        struct sockaddr_storage addr = {};
        memcpy(&addr, list->ai_addr,
               list->ai_addrlen < sizeof addr ? list->ai_addrlen : sizeof addr);
        ns_freeAddrinfo_(list);
        const uint16_t port = myHostPtr->statInfo.port != 0 ? myHostPtr->statInfo.port : roqPort;
        setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&addr), port);
        char text[80];
        const std::string peer =
            addrText(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text);
        // A probe that cannot start leaves the role to a later round.
        if (relayStartAddr(fname, "", reinterpret_cast<struct sockaddr*>(&addr), ROQ_PING, nullptr,
                           nullptr, probeTimeoutMs(), [peer, generation](const relayAnswer& a) {
                               takeOverRound& q = roundState();
                               if (q.generation != generation)
                                   return;
                               if (a.answered)
                                   q.answered = true;
                               else
                                   nq_logmsg(LOG_WARNING,
                                             "%s: no answer from %s within the probe time-out",
                                             fname, peer.c_str());
                               if (--q.waiting == 0)
                                   roundOver();
                           }) != 0)
            r.answered = true;
        else
            r.waiting++;
    }
    if (r.waiting == 0)
        roundOver();
    else
        r.out = true;
}

void giveMasterUp(clusterNode* c, bool log) {
    if (c->masterPtr != nullptr && c->masterPtr->status != nullptr) {
        resetHostToUnavailable(c->masterPtr);
        hostRowChanged(c->masterPtr);
    }
    c->masterKnown = 0;
    c->prevMasterPtr = c->masterPtr;
    c->masterPtr = nullptr;
    state().lastMasterFirst = c->prevMasterPtr != nullptr;
    if (log)
        nq_logmsg(LOG_INFO, "%s: Master ROQ unknown now", "sendLoad");
}

int currentWait() {
    return dynWaitTime[state().waitIndex != 0 ? 1 : 0];
}

bool waitedLongEnough() {
    const long waited = static_cast<long>(pfTime()) - startTime;
    return waited > currentWait();
}

// Every dynamic instance this host reported loses its value.
void forgetReportedValues(hostNode* h) {
    for (int i = 0; i < h->nInstances; i++) {
        resourceInstance* inst = h->instances[i];
        if (inst == nullptr || inst->updHost != h)
            continue;
        const int r = findResTableNo(inst->resName);
        if (r < 0 || !(allInfo.resTable[r].flags & RESF_DYNAMIC))
            continue;
        char* dash = strdup("-");
        if (dash == nullptr)
            continue;
        free(inst->value);
        inst->value = dash;
        inst->updHost = nullptr;
    }
}

// Whom a probe of the cluster's master asks (with no master, the previous
// one or, in the TCP modes, the next candidate of the list), at the address
// and port it is asked at; nullptr when nobody is to be probed or the
// lookup failed.
hostNode* probeTarget(const char* fname, clusterNode* cluster, struct sockaddr_storage* out) {
    if (cluster == nullptr || myHostPtr == nullptr)
        return nullptr;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "probeMasterTcp: enter.... ");
    hostNode* target = cluster->masterPtr;
    if (target == nullptr) {
        target = cluster->prevMasterPtr;
        nq_logmsg(LOG_ERR, "probeMasterTcp: Last master is  UNKNOWN");
        const int k = myHostPtr->hostNo;
        ElectionState& s = state();
        if ((announceTcpWaitTime >= 0 || callRoqWithTcp == 1) && s.lastMasterFirst &&
            target != nullptr && target != myHostPtr) {
            // A master lost to a few late passes is most likely still the
            // master: it is asked before any other candidate.
            s.lastMasterFirst = false;
            setConfRequestedTcp(1);
        } else if (announceTcpWaitTime >= 0 || callRoqWithTcp == 1) {
            s.lastMasterFirst = false;
            if (s.probeIndex >= k)
                s.probeIndex = 0;
            const char* entry = getMasterListEntry_(s.probeIndex);
            hostNode* h = entry != nullptr ? findServerNodeInCluster(cluster, entry) : nullptr;
            if (h == nullptr) {
                s.probeIndex = 0;
                return nullptr;
            }
            s.probeIndex++;
            setConfRequestedTcp(1);
            target = h;
        } else if (target == nullptr) {
            return nullptr;
        }
    }
    if (target == myHostPtr)
        return nullptr;
    const uint16_t port = target->statInfo.port != 0 ? target->statInfo.port : roqPort;
    nq_logmsg(LOG_INFO, "%s: Attempting to probe last known master %s port %d timeout is %d", fname,
              target->hostName, static_cast<int>(ntohs(port)), probeTimeout);
    // The name is asked again off the loop (a candidate's announcement,
    // whose address anyone may take, starts a probe): meanwhile the probe
    // goes to the address the cache or the record holds, and the reply
    // brings the name's entry up to date for the probes after it.
    struct sockaddr_storage addr = {};
    const bool recorded = getHostNodeIPAddr(target, &addr);
    if (!recorded)
        addr.ss_family = AF_INET;  // the questions of a master with no address yet
    bool asked = false;
    struct addrinfo* list =
        listOffLoop(reinterpret_cast<struct sockaddr*>(&addr), &asked,
                    [target] { return ns_refreshEntryByName_(target->hostName); });
    if (list == nullptr && asked) {
        nsResolverGate cacheOnly;
        list = ns_getAddrinfoByName_(target->hostName);
    }
    if (list == nullptr && !(asked && recorded)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "ns_refreshEntryByName_");
        return nullptr;
    }
    const int saved = list != nullptr ? saveHostIPAddr(target, list) : 0;
    ns_freeAddrinfo_(list);
    if (saved < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "saveHostIPAddr");
        return nullptr;
    }
    if (!getHostNodeIPAddr(target, &addr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
        return nullptr;
    }
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&addr), port);
    *out = addr;
    return target;
}

// The probes out from the loop: one at a time for each purpose.  A reset
// of the election drops the outcome of one started before it.
struct loopProbe {
    bool out = false;
    unsigned generation = 0;
};

loopProbe& probeState(masterProbePurpose purpose) {
    static loopProbe p[kProbePurposes];
    return p[purpose];
}

}  // namespace

int probeMasterFromLoop(clusterNode* cluster, masterProbePurpose purpose,
                        std::function<void(int rc)> done) {
    static const char fname[] = "probeMasterTcp";
    loopProbe& p = probeState(purpose);
    if (p.out)
        return 0;
    struct sockaddr_storage addr = {};
    if (probeTarget(fname, cluster, &addr) == nullptr)
        return -1;
    char text[80];
    const std::string peer = addrText(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text);
    const bool logFailure = announceTcpWaitTime < 0;
    const unsigned generation = p.generation;
    // A master that is stopped, or whose kernel only completes the
    // handshake, holds this exchange alone until the probe time-out.
    if (relayStartAddr(
            fname, "", reinterpret_cast<struct sockaddr*>(&addr), ROQ_PING, nullptr, nullptr,
            probeTimeoutMs(), [peer, logFailure, purpose, generation, done](const relayAnswer& a) {
                loopProbe& q = probeState(purpose);
                if (q.generation != generation)
                    return;
                q.out = false;
                if (!a.answered && logFailure)
                    nq_logmsg(LOG_WARNING, "%s: no answer from %s within the probe time-out", fname,
                              peer.c_str());
                done(a.answered ? 0 : -1);
            }) != 0)
        return -1;
    p.out = true;
    return 1;
}

void noteMasterAlive(clusterNode* cluster) {
    if (cluster != nullptr && cluster->masterKnown && cluster->masterPtr != nullptr)
        cluster->masterInactivityCount = 0;
}

void forgetRemovedMaster(hostNode* host) {
    if (host == nullptr)
        return;
    auto forget = [host](clusterNode* c) {
        if (c->masterPtr == host) {
            c->masterPtr = nullptr;
            c->masterKnown = 0;
        }
        if (c->prevMasterPtr == host)
            c->prevMasterPtr = nullptr;
    };
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        forget(c);
    if (myClusterPtr != nullptr)
        forget(myClusterPtr);
}

void initNewMaster(masterRoleTaken how) {
    static const char fname[] = "initNewMaster";
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || myHostPtr == nullptr)
        return;
    for (hostNode* h = cluster->hostList; h != nullptr; h = h->nextPtr) {
        if (h == myHostPtr)
            continue;
        markHostUnavailable(h);
        clearHostBusyBits(h);
        hostRowChanged(h);
        restartSilentPasses(h);
        h->infoValid = 0;
        h->seqNo = 0;
    }
    masterAnnSeqNo = 0;
    requestLoadSendNow();
    cluster->masterKnown = 1;
    cluster->prevMasterPtr = cluster->masterPtr;
    cluster->masterPtr = myHostPtr;
    if (logClass & LC_DLOG)
        nq_logmsg(LOG_WARNING, "%s: New master initialization. myHostPtr->hostName is %s", fname,
                  myHostPtr->hostName);
    theCoreListener().takingMasterRole(how);
    struct timeval tv;
    pfTimeOfDay(&tv);
    snprintf(masterStartupStamp, sizeof masterStartupStamp, "%d.%d", static_cast<int>(tv.tv_sec),
             static_cast<int>(tv.tv_usec));
    announceMaster(cluster, 1, 1);
    cluster->masterInactivityCount = 0;
    setMasterMe(1);
    if (const char* cpus = getenv("ZEB_DAEMONS_CPUS"); cpus != nullptr) {
        char* list = getNthColonField_(cpus, 1);
        if (list != nullptr) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: ZEB_DAEMONS_CPUS sets roq cpu list <%s>", fname, list);
            if (setCpuAffinity("roq", list) != 0)
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "setCpuAffinity");
            free(list);
        }
    }
    ns_setLookupTimeout_(masterNslookupTimeout);
    nq_logmsg(LOG_WARNING, "%s: This is now the master host.", fname);
    readSharedHostRecord(cluster, hostCacheRead::newMaster);
    postHostEvent(kEventNewMaster, myHostPtr);
    theCoreListener().becameMaster();
    if (loadRoqPlugin && sim_init() == 0)
        sim_updateHostInfo();
}

void readSharedHostRecord(clusterNode* cluster, hostCacheRead how) {
    // Another master may have answered joins and removals meanwhile (while
    // this daemon paused at its start, was cut off or stopped): the shared
    // files hold them, whatever notices reached this daemon.
    state().sharedRecordDue = false;
    // What this changes in the files is written off the loop.
    fileEditCapture edits;
    readHostCache(cluster, how);
    // With the switch on, the cluster file's dynamic lines are the record
    // too: a start would list them, whichever master wrote them.
    addClusterFileDynamicHosts(cluster);
    dropUnrecordedDynamicHosts(cluster);
    edits.commit(false);
}

void readSharedHostRecordSoon() {
    state().sharedRecordDue = true;
}

void setMasterMe(int on) {
    storeMasterMe(on);
}

namespace {
int64_t pauseEndMs = 0;
}  // namespace

void beginStartupPause(int64_t dueMs) {
    pauseEndMs = dueMs > 0 ? dueMs : 1;
    setMasterMe(0);
}

bool startupPauseOn() {
    return pauseEndMs != 0;
}

int64_t startupPauseEndMs() {
    return pauseEndMs;
}

bool startupTakeOverDue(int64_t nowMs) {
    if (pauseEndMs == 0 || nowMs < pauseEndMs)
        return false;
    pauseEndMs = 0;
    return true;
}

void resetStartupPause_() {
    pauseEndMs = 0;
}

int dynHostTimedOut(int count) {
    return dynHostTimeout != -1 &&
           static_cast<double>(count) * static_cast<double>(exchIntvl) / 60.0 > dynHostTimeout;
}

namespace {

// A flood from one of the host's addresses, from the ports its daemon
// sends from, is kept out of the daemon's socket now, or was within the
// last passes exchange intervals: whoever sends it, the daemon's own
// datagrams may have been lost in it, so its silence over those passes
// says nothing about the host.  The daemon sends from a reserved port
// bound at start (from the daemons' port itself where that is reserved or
// the cluster waived the proof): the host's users, sending from their own
// ports, cost it nothing, for the filter keys on address and port.
bool floodedAddr(const hostNode* host, int passes) {
    if (host->addr == nullptr)
        return false;
    const int port = ntohs(roqPort);
    const bool fromDaemonsPort = (port >= 1 && port <= 1023) || usePrivPorts == 0;
    const uint16_t lo = fromDaemonsPort ? static_cast<uint16_t>(port) : 512;
    const uint16_t hi = fromDaemonsPort ? static_cast<uint16_t>(port) : 1023;
    double ms = static_cast<double>(passes) * static_cast<double>(exchIntvl) * 1000.0;
    ms = ms > 0 ? std::min(ms, 1e12) : 0;
    const int64_t since = pfMonoMs() - static_cast<int64_t>(ms);
    for (int i = 0; i < host->naddr; i++)
        if (pfSenderFilterAddrUntil(&host->addr[i].sa, lo, hi) >= since)
            return true;
    return false;
}

// Whether a host silent while its daemon's ports flood may still be
// alive: a forger sends datagrams as the host's address at will, also the
// host's load, but cannot make a connection from it.  Each pass that
// finds the host so starts a connection to its daemon's port (the probe
// announcement), unless one is under way; a daemon probed over a
// connection sends its next load over a connection of its own from its
// reserved port, which ends the host's silence.  That a connection to the
// daemons' port was taken proves nothing: any user of the host may listen
// there while the daemon is down.  The host is held only while the probe
// is under way, or for the passes its daemon's answer needs once the probe
// was written; then its silence judges it.
struct tcpProof {
    bool pending = false;
    int last = -1;          // the last outcome: 1 connected and written, 0 failed, -1 none yet
    int64_t writtenMs = 0;  // when the last probe was written
};
std::unordered_map<std::string, tcpProof>& tcpProofs() {
    static auto* proofs = new std::unordered_map<std::string, tcpProof>();
    return *proofs;
}

// The time a probed daemon has to answer: its next exchange pass, and one
// more for each retry of the silence limit.
int64_t answerWindowMs() {
    const double ms =
        (static_cast<double>(retryLimit) + 1.0) * static_cast<double>(exchIntvl) * 1000.0;
    return ms > 0 ? static_cast<int64_t>(std::min(ms, 1e12)) : 0;
}

bool heldByTcp(hostNode* host) {
    if (host->hostName == nullptr || host->status == nullptr ||
        (host->status[0] & HOST_STAT_UNAVAIL))
        return false;
    tcpProof& p = tcpProofs()[host->hostName];
    if (!p.pending && p.last < 0) {
        p.pending = probeHostOverTcp(host, [name = std::string(host->hostName)](int rc) {
                        auto it = tcpProofs().find(name);
                        if (it == tcpProofs().end())
                            return;
                        it->second.pending = false;
                        it->second.last = rc == 0 ? 1 : 0;
                        it->second.writtenMs = pfMonoMs();
                    }) == 0;
        if (!p.pending)
            p.last = 0;
    }
    return p.pending || (p.last == 1 && pfMonoMs() - p.writtenMs <= answerWindowMs());
}

// The host is heard from, or judged by its silence: its proof is over.
void forgetTcpProof(const hostNode* host) {
    if (!tcpProofs().empty() && host->hostName != nullptr)
        tcpProofs().erase(host->hostName);
}

}  // namespace

void resetTcpProofs_() {
    tcpProofs().clear();
}

namespace {

// Whether a master candidate this master held unavailable is heard from
// again; notes the candidates unavailable now.
bool candidateBack(clusterNode* c) {
    std::set<std::string>& away = state().candidatesAway;
    bool back = false;
    for (const hostNode* h = c->hostList; h != nullptr; h = h->nextPtr) {
        if (h == myHostPtr || h->hostName == nullptr || h->status == nullptr ||
            getMasterListIndex_(h->hostName) == -1)
            continue;
        if (h->status[0] & HOST_STAT_UNAVAIL)
            away.insert(h->hostName);
        else if (away.erase(h->hostName) != 0)
            back = true;
    }
    return back;
}

}  // namespace

void masterAgeHosts() {
    static const char fname[] = "sendLoad";
    clusterNode* c = myClusterPtr;
    if (c == nullptr)
        return;
    // What a candidate answered as master while out of reach (its partition
    // healed, it gave in or not) is in the shared record.
    if (candidateBack(c) || state().sharedRecordDue)
        readSharedHostRecord(c, hostCacheRead::keepHeld);
    const int h = hostInactivityLimit;
    const int r = retryLimit;
    hostNode* toFree = nullptr;
    bool freed = false;
    for (hostNode *host = c->hostList, *next = nullptr; host != nullptr; host = next) {
        next = host->nextPtr;
        if (toFree != nullptr) {
            freeHostNodes(toFree, 0);
            toFree = nullptr;
            freed = true;
        }
        if (host == myHostPtr)
            continue;
        const int count = countSilentPass(host);
        const bool removing = host->status != nullptr && (host->status[0] & HOST_STAT_REMOVING);
        if (count > h + r && floodedAddr(host, h + r) && heldByTcp(host)) {
            // Not aged out while its address floods this host and its
            // daemon answers over TCP; asked for its load, which still
            // comes through.
            static senderLogGate gate;
            const std::string who = host->hostName != nullptr ? host->hostName : "";
            int held = 0;
            if (gate.allow(who, &held)) {
                // What is known now: a connection still being tried (a
                // stopped daemon too is declared unavailable once it
                // fails), or one its daemon took within the answer window.
                const bool asking = tcpProofs()[who].pending;
                nq_logmsg(LOG_WARNING,
                          "%s: host %s silent for %d passes while a flood from its address is "
                          "held back; %s",
                          fname, who.c_str(), count,
                          asking ? "its daemon is being asked over TCP whether it runs, and the "
                                   "host is not declared unavailable before that is known"
                                 : "its daemon took a connection within the answer window, so "
                                   "the host is not declared unavailable");
                senderLogGate::logHeld(fname, who, held);
            }
            continue;
        }
        if (count <= h + r)
            forgetTcpProof(host);
        if (count > h + r && dynHostTimedOut(count) && (host->hostFlags & HFLAG_DYNAMIC) &&
            getMasterListIndex_(host->hostName) == -1 && !removing) {
            fileEditCapture edits;
            const int rc = dynamicRemoveHost(host);
            edits.commit(false);
            if (rc == DYNHOST_OK) {
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Removed host %s", fname, host->hostName);
            } else if (rc != DYNHOST_REFUSED) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "dynamicRemoveHost");
            }
            if (!dynHostKeep) {
                if (rc == DYNHOST_OK)
                    toFree = host;
                continue;
            }
        }
        if (host->status == nullptr || (host->status[0] & HOST_STAT_UNAVAIL))
            continue;
        if (count > h + r) {
            if (logClass & (LC_TRACE | LC_COMM))
                nq_logmsg(LOG_DEBUG, "%s: Declaring %s unavailable inactivity Count=%d", fname,
                          host->hostName, count);
            postHostEvent(kEventHostUnavail, host);
            markHostUnavailable(host);
            hostRowChanged(host);
            markHostTcpReachable(host, false);
            host->infoValid = 0;
            forgetReportedValues(host);
            host->loadInfoClusters = 0;
            host->hostInfoClusters = 0;
        } else if (count > h) {
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: Asking %s to send load info %d %d", fname, host->hostName,
                          count, h + r);
            announceMasterToHost(host, MREG_PROBE);
        }
    }
    if (toFree != nullptr) {
        freeHostNodes(toFree, 0);
        freed = true;
    }
    if (freed && orderMasterCandidates() < 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "adjHostListOrder");
}

namespace {

// What the election's probe of the master leads to, once its outcome (rc
// 0 answered, -1 not) is known.  general: the probe of every host, whose
// answer gives the host its master back; else a candidate's own, whose
// answer changes nothing.  A failure is dropped when the master has been
// heard from since the pass that sent the probe (count: that pass's
// count of silent passes).
void masterProbeOutcome(bool general, int count, int rc) {
    static const char fname[] = "sendLoad";
    clusterNode* c = myClusterPtr;
    if (c == nullptr || myHostPtr == nullptr || masterMe)
        return;
    if (rc < 0) {
        if (c->masterInactivityCount < count)
            return;
        if (masterCandidate) {
            takeOverIfHighest(count);
        } else if (general) {
            if (c->masterKnown)
                giveMasterUp(c, false);
            nq_logmsg(LOG_WARNING, "%s: All the master candidates seem not available.", fname);
        }
        return;
    }
    if (!general)
        return;
    c->masterInactivityCount = 0;
    c->masterKnown = 1;
    if (c->masterPtr == nullptr)
        c->masterPtr = c->prevMasterPtr;
    if (!masterCandidate && waitedLongEnough()) {
        theCoreListener().addDynamicHostFromLoop([](int added) {
            ElectionState& s = state();
            const char* me = myHostPtr != nullptr ? myHostPtr->hostName : "";
            if (added == 0) {
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Add host <%s> succeeded.", fname, me);
                s.addHostTries = 1;
                return;
            }
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: Add host <%s> failed.", fname, me);
            s.waitIndex = 1;
            if (++s.addHostTries > maxTryAddHost) {
                nq_logmsg(LOG_WARNING, "%s: host %s cannot join the cluster; retry %d times fails",
                          fname, me, maxTryAddHost);
                ExitOnLogoff(fname);
            }
        });
    }
}

}  // namespace

int slaveElectionStep(int* flags) {
    static const char fname[] = "sendLoad";
    *flags = 0;
    clusterNode* c = myClusterPtr;
    if (c == nullptr || myHostPtr == nullptr)
        return -1;
    const int h = hostInactivityLimit;
    const int r = retryLimit;
    const int m = masterInactivityLimit;
    const int k = myHostPtr->hostNo;
    const int w = announceTcpWaitTime;
    // 1.
    c->masterInactivityCount++;
    const int count = c->masterInactivityCount;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG3,
                  "%s: masterInactivityCount=%d, hostInactivityLimit=%d, masterKnown=%d, "
                  "retryLimit=%d",
                  fname, count, h, c->masterKnown, r);
    // 2.
    if (count <= h)
        return c->masterKnown && c->masterPtr != nullptr ? 0 : -1;
    // 3. The probe flag asks the master for an announcement.
    if (c->masterKnown && count > 10 * h && count <= 10 * (h + r)) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: Attempting to probe master %s", fname,
                      c->masterPtr != nullptr ? c->masterPtr->hostName : "");
        requestLoadSendNow();
        *flags = 8;
    }
    // 4. Giving the master up.
    if (c->masterKnown && (count > 10 * (h + r) || (w >= 0 && count > h + r + 10)))
        giveMasterUp(c, true);
    // 5. A dynamic host joins again.
    if (!c->masterKnown && count > 10 * (h + r) && count % h == 0 && !masterCandidate &&
        waitedLongEnough()) {
        theCoreListener().addDynamicHostFromLoop([](int rc) {
            if (rc != 0)
                state().waitIndex = 1;
            else if ((logClass & LC_TRACE) && myHostPtr != nullptr)
                nq_logmsg(LOG_DEBUG, "%s: Add host <%s> succeeded.", fname, myHostPtr->hostName);
        });
    }
    // 6. A candidate's own probe; 7. the general probe.  The probe goes
    // out from the loop and what its outcome leads to is done when it
    // comes: a master that does not answer holds no pass.
    const bool own = masterCandidate && count > k * m + h;
    const bool general = count > m * k + 10 * h || (w >= 0 && count > 10 * m + (k % (10 * m)));
    if (own || general) {
        const int started = probeMasterFromLoop(c, kProbeElection, [general, count](int rc) {
            masterProbeOutcome(general, count, rc);
        });
        if (started < 0) {
            masterProbeOutcome(general, count, -1);
            if (general)
                return -1;
        }
    }
    // 8.
    return c->masterKnown && c->masterPtr != nullptr && !masterMe ? 0 : -1;
}

int callMasterTcp(int reqCode, hostNode* host, void* req, xdrRecordFn reqCoder, void* reply,
                  xdrRecordFn replyCoder, int replyWait, int connWait, ZEBHeader* replyHdr) {
    static const char fname[] = "callMasterTcp";
    if (logClass & (LC_TRACE | LC_COMM))
        nq_logmsg(LOG_DEBUG, "callMasterTcp: enter.... ");
    clusterNode* c = myClusterPtr;
    hostNode* master = c != nullptr && c->masterKnown ? c->masterPtr : nullptr;
    hostNode* target = master != nullptr ? master : host;
    if (target == nullptr) {
        nq_logmsg(LOG_ERR, "%s: No Master Information.", fname);
        return -1;
    }
    if (host != nullptr && master != nullptr && host != master) {
        nq_logmsg(LOG_ERR, "%s: Bad Master Information passed.", fname);
        return -1;
    }
    if (target == myHostPtr)
        return -1;
    struct addrinfo* list = ns_getAddrinfoByName_(target->hostName);
    if (list == nullptr || list->ai_addr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "ns_getAddrinfoByName_");
        ns_freeAddrinfo_(list);
        return -1;
    }
    struct sockaddr_storage addr = {};
    memcpy(&addr, list->ai_addr, list->ai_addrlen < sizeof addr ? list->ai_addrlen : sizeof addr);
    ns_freeAddrinfo_(list);
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&addr),
                     target->statInfo.port != 0 ? target->statInfo.port : roqPort);
    const int chan = chanClientSocketExt_(addr.ss_family, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "chanClientSocketExt_");
        return 1;
    }
    struct Closer {
        int chan;
        ~Closer() { chanClose_(chan); }
    } closer{chan};
    const int64_t start = pfMonoMs();
    const int connSecs = connWait >= 1 ? connWait : 5;
    if (chanConnectExt_(chan, reinterpret_cast<struct sockaddr*>(&addr), connSecs * 1000) < 0) {
        char text[80], what[64];
        snprintf(what, sizeof what, "ReqCode <%d>, chanConnectExt_", reqCode);
        if (announceTcpWaitTime < 0)
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, what,
                      addrText(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text));
        else if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed. %M", fname, what,
                      addrText(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text));
        return 1;
    }
    std::vector<char> buf(65536);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = static_cast<int16_t>(reqCode);
    const bool encoded =
        xdr_encodeMsg_ZEB(&x, req, &hdr, req != nullptr ? reqCoder : nullptr, 0, nullptr) != 0;
    const int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (!encoded) {
        nqerrno = 6;
        return 2;
    }
    if (chanWrite_(chan, buf.data(), len) != len)
        return 2;
    if (reply == nullptr && replyHdr == nullptr)
        return 0;
    // One deadline for the whole reply, fixed now.
    const int waitSecs = replyWait >= 1 ? replyWait : 20;
    sockDeadline_ d = {chanSock_(chan), start + (connSecs + waitSecs) * 1000LL, false};
    ZEBHeader rh;
    initZEBHeader_(&rh);
    if (readHeaderThrough_(reinterpret_cast<intptr_t>(&d), readByDeadline_, &rh) != 0) {
        if (d.timedOut)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "rd_select_");
        return 3;
    }
    if (replyHdr != nullptr)
        *replyHdr = rh;
    if (rh.length < 0 || rh.length > 0x1000000)
        return 3;
    if (rh.length > 0) {
        int got = 0;
        char* body =
            readGrowingBody_(reinterpret_cast<intptr_t>(&d), readByDeadline_, rh.length, &got);
        if (body == nullptr) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: read only %d bytes", fname, got);
            return 3;
        }
        struct Freer {
            char* p;
            ~Freer() { free(p); }
        } freer{body};
        if (reply != nullptr) {
            // A record is applied only when the master answered with success.
            if (rh.opCode != ROQE_NO_ERR)
                return 3;
            XDR rx;
            xdrmem_create(&rx, body, static_cast<u_int>(rh.length), XDR_DECODE);
            const bool ok = replyCoder != nullptr && replyCoder(&rx, reply, &rh, nullptr) != 0;
            xdr_destroy(&rx);
            if (!ok) {
                nq_logmsg(LOG_ERR, "%s: xdr fail", fname);
                return 3;
            }
        }
    } else if (reply != nullptr) {
        return 3;  // a wanted record that never came is not applied, whatever the code
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: Reply length : %d", fname, static_cast<int>(rh.length));
    return 0;
}

void resetElection_() {
    state() = ElectionState();
    roundState().out = false;
    roundState().generation++;
    for (int i = 0; i < kProbePurposes; i++) {
        loopProbe& p = probeState(static_cast<masterProbePurpose>(i));
        p.out = false;
        p.generation++;
    }
}
