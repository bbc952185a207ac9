// The receiving side of master announcements.  An announcement names a
// master; it is taken only from one of that master's own addresses, since
// whoever could make a daemon adopt a master of its choosing could, through
// it, rewrite the daemon's configuration.  This drops announcements that
// one daemon relays about another (answers to queries, or a slave defending
// its master); the master itself reaches every candidate at every pass, so
// nothing is lost but a little time.
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/sroqconf.h"
#include "base/roq/serve/permcheck.h"
#include "msg/addr.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/procutil.h"
#include "msg/reghosts.h"
#include "nt/eventpost.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

const char kFn[] = "masterRegister";

struct RegState {
    int sendConfRequests = 0;  // SEND_CONF requests met in TCP mode
    int diffConfWarnings = 0;  // at most 2
    int interClusterMode = 0;  // the master said it exchanges with other clusters
};

RegState& regState() {
    static RegState s;
    return s;
}

const char* addrText(const struct sockaddr* a, char* buf, int size) {
    const char* t = a != nullptr ? sockaddr_ntop(a, buf, size, 0) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

// 1 when the sender is one of the named master's addresses; on a mismatch
// the name's cache entry is refreshed once (a host that moved) before the
// announcement is refused.  Looked up as the loop may (anyone can send an
// announcement): while the name service is asked, the announcement is let
// go, and the master's next one is judged with the reply.
bool senderIsNamedMaster(const char* masterName, const struct sockaddr* from) {
    if (masterName == nullptr || masterName[0] == '\0')
        return false;
    enum verdict { kNotMaster, kMaster, kAsked };
    const verdict v = lookUpOffLoop(
        from,
        [&] {
            struct addrinfo* list = ns_getAddrinfoByName_(masterName);
            bool ok = addrListHolds_(list, from) != 0;
            ns_freeAddrinfo_(list);
            if (!ok && !ns_gateBlocked_()) {
                list = ns_refreshEntryByName_(masterName);
                ok = addrListHolds_(list, from) != 0;
                ns_freeAddrinfo_(list);
            }
            return ok ? kMaster : kNotMaster;
        },
        [](verdict) { return kAsked; });
    if (v == kNotMaster) {
        char text[80];
        nq_logmsg(LOG_WARNING, "%s: Announcement naming %s as master came from %s; ignored", kFn,
                  masterName, addrText(from, text, sizeof text));
    }
    return v == kMaster;
}

// The announcing master's daemon: its address, on the daemons' port; the
// announcement itself left from a reserved port, which takes no updates.
void sendInfoTo(const struct sockaddr* from) {
    struct sockaddr_storage to = {};
    const int len = sockAddrLen_(from);
    memcpy(&to, from, static_cast<size_t>(len > 0 ? len : 0));
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&to),
                     clusterPort != 0 ? clusterPort : roqPort);
    sndConfInfo(reinterpret_cast<struct sockaddr*>(&to), 0, confRequestedTcp);
}

// A probe over a connection is the master's test of this daemon's life
// while datagrams from this host's address flood it: the load goes back
// over a connection of this daemon's own, from its reserved port, which
// no user of this host and no forger can make.
void probed(const masterReg& reg, bool onConnection) {
    if (!(reg.flags & MREG_PROBE))
        return;
    if (onConnection)
        requestLoadSendOverTcp();
    else
        requestLoadSendNow();
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Master roq is probing me. Send my load in next interval", kFn);
}

// The local host's reporting words become the announced list.
void takeReportingWords(const masterReg& reg) {
    hostNode* me = myHostPtr;
    if (!(reg.flags & MREG_EROQ_WORDS)) {
        me->callEroq = 0;
        me->instanceWordsUsed = 0;
        return;
    }
    auto* words = static_cast<uint32_t*>(
        myrealloc(me->instanceBits, static_cast<size_t>(reg.count > 0 ? reg.count : 1) * 4));
    if (words == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "malloc");
        me->instanceWordsUsed = 0;
        return;
    }
    if (reg.count > 0)
        memcpy(words, reg.words, static_cast<size_t>(reg.count) * 4);
    me->instanceBits = words;
    me->callEroq = 1;
    me->instanceWordsUsed = reg.count;
    me->instanceWords = reg.count > 0 ? reg.count : 1;
}

// 11. An announcement from the current master.
void fromCurrentMaster(const masterReg& reg, hostNode* s, const struct sockaddr* from,
                       bool onConnection) {
    clusterNode* c = myClusterPtr;
    c->masterInactivityCount = 0;
    takeReportingWords(reg);
    const uint32_t last = s->seqNo;
    if (reg.seqNo > last && reg.seqNo - last > 2 && last != 0)
        nq_logmsg(LOG_WARNING, "%s: master %s lastSeqNo=%d seqNo=%d. Packets dropped?", kFn,
                  s->hostName, static_cast<int>(last), static_cast<int>(reg.seqNo));
    s->seqNo = reg.seqNo;
    s->statInfo.port = reg.portno;
    if (reg.flags & MREG_SEND_CONF) {
        if (announceTcpWaitTime >= 0 && ++regState().sendConfRequests >= 4)
            setConfRequestedTcp(1);
        sendInfoTo(from);
    } else if (myHostPtr->status != nullptr) {
        if (reg.flags & MREG_MASTER_LOCK)
            setLocalHostStatus(HOST_STAT_LOCKED_MASTER);
        else
            clearLocalHostStatus(HOST_STAT_LOCKED_MASTER);
        hostRowChanged(myHostPtr);
    }
    probed(reg, onConnection);
}

// 13.4: the role goes to the announcing host.
void giveIn(hostNode* s) {
    char* args[] = {myHostPtr->hostName};
    nq_postevent(6, myClusterPtr->clusterName, args, 1);
    nq_logmsg(LOG_INFO, "%s: Give in master to <%s>", kFn, s->hostName);
    for (hostNode *h = myClusterPtr->clientList, *next = nullptr; h != nullptr; h = next) {
        next = h->nextPtr;
        if (h->floatClient && removeFloatClientHost(h) != 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "removeFloatClientHost");
    }
    // Only a master talks to the other clusters' masters and runs the
    // kernel services.
    theCoreListener().gaveMasterRoleUp();
    if (getenv("ZEB_DAEMONS_CPUS") != nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: move slave ROQ to be able to use all CPUs", kFn);
        if (setCpuAffinity("roq", nullptr) != 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "setCpuAffinity");
    }
}

// What an announcement left to do once its sender is taken as master:
// kept whole while the loop probes the current master or fetches the
// configuration, and done when that outcome comes.
struct heldAnnouncement {
    std::string master;  // the sender's name: its record may go meanwhile
    uint16_t portno = 0;
    int flags = 0;
    bool haveConf = false;
    masterAnnSROQConf conf = {0, -1};
    bool haveInline = false;
    bool onConnection = false;  // came over TCP, whose handshake proves its address
    minSRoqConfData inlineConf = {};
    ZEBHeader hdr = {};
    struct sockaddr_storage from = {};
    ~heldAnnouncement() {
        if (haveInline)
            runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &inlineConf, &hdr);
    }
};
using heldAnn = std::shared_ptr<heldAnnouncement>;

const struct sockaddr* fromOf(const heldAnn& a) {
    return reinterpret_cast<const struct sockaddr*>(&a->from);
}

// The announcement waiting for the probe of the current master (the
// latest one, when several came while the probe was out), and whether a
// configuration fetch is under way for one.
struct heldState {
    heldAnn probing;
    bool configuring = false;
    unsigned generation = 0;
};

heldState& held() {
    static heldState h;
    return h;
}

// The sender's record, found again when the loop brings an outcome.
hostNode* senderOf(const heldAnn& a) {
    return myClusterPtr != nullptr ? findServerNodeInCluster(myClusterPtr, a->master.c_str())
                                   : nullptr;
}

// 13 once configured: the sender becomes this host's master.
void followNewMaster(const heldAnn& a, hostNode* s, bool sendConf) {
    clusterNode* c = myClusterPtr;
    s->protoVersion = static_cast<uint8_t>(a->hdr.version);
    c->prevMasterPtr = c->masterPtr;
    c->masterPtr = s;
    if (logClass & LC_DLOG)
        nq_logmsg(LOG_WARNING, "%s: Setting new master to <%s>, from master annoucement.", kFn,
                  s->hostName);
    const bool wasMaster = masterMe != 0;
    if (wasMaster)
        giveIn(s);
    setMasterMe(0);
    // The other master answered joins and leaves while this one did (a
    // split): what this candidate lists once it gives in is what the
    // shared record holds, as after a start.
    if (wasMaster)
        readSharedHostRecord(c, hostCacheRead::keepHeld);
    c->masterKnown = 1;
    c->masterInactivityCount = 0;
    requestLoadSendNow();
    ns_setLookupTimeout_(-1);
    if (sendConf)
        sendInfoTo(fromOf(a));
    masterReg reg = {};
    reg.flags = a->flags;
    probed(reg, a->onConnection);
}

// 13.2 after the group's wait: the fetch from the announcing master.
// finish gets whether the host is configured by it.
void fetchOnceWaited(const heldAnn& a, const std::function<void(bool)>& finish) {
    // Configured meanwhile: the later announcement that carried the record
    // has taken its sender as master.
    hostNode* s = senderOf(a);
    if (s == nullptr || roqConfigured == 1)
        return finish(false);
    if (myClusterPtr->masterPtr == nullptr)
        myClusterPtr->masterPtr = s;
    auto fetched = [finish](int rc) { finish(rc == 0 && roqConfigured == 1); };
    // Another fetch out configures the host, and the sender's next
    // announcement finds it configured.
    if (fetchMinSRoqConf(s, fetched) == 0)
        finish(false);
}

// 13.2: a host without configuration takes it from its new master first:
// inline from an announcement that came on a connection, or over TCP after
// its group's wait (the hosts told at once spread their requests), both
// from the loop.  A datagram's inline configuration (administrators
// included) is never applied: anyone can forge the master's address and
// port on a datagram, so the host fetches the same record from the master
// itself.  done gets whether the host is configured now.
void configureFrom(const heldAnn& a, hostNode* s, std::function<void(bool)> done) {
    if (a->hdr.version < 8) {
        nq_logmsg(
            LOG_ERR,
            "%s: Can't configure SROQ from a MROQ older than 4.0 on host %s in cluster %s: %m", kFn,
            s->hostName, myClusterPtr->clusterName);
        return done(false);
    }
    if (!a->haveConf)
        return done(false);
    if (a->haveInline && !a->onConnection && (logClass & LC_COMM))
        nq_logmsg(LOG_DEBUG,
                  "%s: minSRoqConfData of a datagram from %s not applied; fetched over TCP", kFn,
                  s->hostName);
    if (a->haveInline && a->onConnection) {
        if (myClusterPtr->masterPtr == nullptr)
            myClusterPtr->masterPtr = s;
        if (applyMinSRoqConfData(&a->inlineConf) != 0)
            return done(false);
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: minSRoqConfData unpacked from the announcement of %s", kFn,
                      s->hostName);
        return done(roqConfigured == 1);
    }
    if (held().configuring)
        return;  // the fetch under way ends as this one would
    const int wait = sroqConfGroupWait(a->conf.hostNo, a->conf.flags, rand());
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: SROQ wait %d ms to TCP MROQ on host %s", kFn, wait, s->hostName);
    held().configuring = true;
    const unsigned generation = held().generation;
    std::function<void(bool)> finish = [generation, done](bool ok) {
        if (held().generation != generation)
            return;
        held().configuring = false;
        done(ok);
    };
    if (loopAfter(wait, [a, finish] { fetchOnceWaited(a, finish); }) != 0)
        finish(false);
}

// 13. A higher-ranked master is accepted, once this host is configured.
void acceptHigherMaster(const heldAnn& a, hostNode* s) {
    s->statInfo.port = a->portno;
    const bool sendConf = (a->flags & MREG_SEND_CONF) != 0;
    if (masterCandidate || roqConfigured) {
        followNewMaster(a, s, sendConf);
        return;
    }
    configureFrom(a, s, [a](bool configured) {
        hostNode* s = senderOf(a);
        if (configured && s != nullptr)
            followNewMaster(a, s, true);
    });
}

// 12, once the probe of the current master is over: a master that answered
// keeps its role; one that did not gives way to the announcing host.
void afterDefendingProbe(int rc) {
    heldAnn a = std::move(held().probing);
    held().probing = nullptr;
    clusterNode* c = myClusterPtr;
    hostNode* s = a != nullptr ? senderOf(a) : nullptr;
    if (s == nullptr || c == nullptr || myHostPtr == nullptr)
        return;
    if (c->masterKnown && s == c->masterPtr)
        return;  // taken meanwhile
    if (rc >= 0) {
        nq_logmsg(LOG_INFO, "%s: Host <%s> is trying to take over from <%s>, not accepted", kFn,
                  s->hostName, c->masterPtr != nullptr ? c->masterPtr->hostName : "<unknown>");
        announceMasterToHost(s, 0);
        return;
    }
    acceptHigherMaster(a, s);
}

// 12. A live master is not given up for a lesser one: true when the
// announcement waits for the probe of the current master (its outcome
// decides), false when the announcement goes on to 13 and 14 now.
bool defendLiveMaster(clusterNode* c, hostNode* me, hostNode* s, const heldAnn& a) {
    const int h = hostInactivityLimit;
    if (!(c->masterKnown && c->masterPtr != nullptr && c->masterPtr != me &&
          s->hostNo < me->hostNo && c->masterPtr->hostNo < s->hostNo &&
          c->masterInactivityCount <= h))
        return false;
    // The probe goes out from the loop: a master that is stopped holds
    // nothing but the probe, until its time-out.
    const int started = probeMasterFromLoop(c, kProbeDefence, afterDefendingProbe);
    if (started < 0)
        return false;    // nobody to probe: as a probe that failed
    held().probing = a;  // the outcome, when it comes, answers the latest
    return true;
}

// 14. A lower-ranked host claims the role: refused.
void refuseLowerMaster(clusterNode* c, hostNode* s) {
    // Another master acted while this one did not hear from it (a
    // partition, a pause): what it answered is in the shared record.
    if (masterMe)
        readSharedHostRecordSoon();
    if (c->masterKnown && c->masterPtr != nullptr &&
        c->masterInactivityCount < hostInactivityLimit) {
        announceMasterToHost(s, 0);
        nq_logmsg(LOG_INFO, "%s: Host <%s> is trying to take over master ROQ from %s, not accepted",
                  kFn, s->hostName, c->masterPtr->hostName);
    } else {
        nq_logmsg(LOG_INFO, "%s: Host <%s> is trying to take over master ROQ, not accepted", kFn,
                  s->hostName);
    }
}

// The server host of the cluster that the announcement names, or null,
// said at LOG_ERR, for a host the cluster does not use.
hostNode* announcingServer(clusterNode* c, const masterReg& reg) {
    hostNode* s = findServerNodeInCluster(c, reg.masterName);
    if (s == nullptr)
        nq_logmsg(LOG_ERR,
                  "%s: Got master announcement from unused host %s; Run roq -C on this host "
                  "to find more information",
                  kFn, reg.masterName);
    return s;
}

// 4. A query (who is the master?), answered by a candidate that knows.
void answerQuery(clusterNode* c, const masterReg& reg) {
    if (!masterCandidate || !c->masterKnown)
        return;
    hostNode* asker = announcingServer(c, reg);
    if (asker == nullptr)
        return;
    announceMasterToHost(asker, 0);
}

// 5. The announcement's cluster: a host without configuration takes it
// from a master of its master list; any other keeps its own.  false when
// the announcement is not for this host.
bool takeCluster(clusterNode* c, const masterReg& reg) {
    if (masterCandidate || roqConfigured)
        return c->clusterName != nullptr && strcmp(c->clusterName, reg.clusterName) == 0;
    char official[256];
    if (ns_getHostNameByName_(reg.masterName, official, sizeof official) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: get master announce from unknown host %s, ignore", kFn,
                  reg.masterName);
        return false;
    }
    if (getMasterListIndex_(official) < 0)
        return false;
    if (c->clusterName == nullptr || strcmp(c->clusterName, reg.clusterName) != 0) {
        char* name = strdup(reg.clusterName);
        if (name == nullptr)
            return false;
        free(c->clusterName);
        c->clusterName = name;
    }
    setRegHostsCacheCluster_(reg.clusterName);
    return true;
}

// 6. A sender whose configuration differs is warned of, twice at most.
void warnOfOtherConfiguration(clusterNode* c, const masterReg& reg) {
    if (roqConfigured && reg.checkSum != c->checkSum && regState().diffConfWarnings < 2 &&
        getenv("ZEB_ROQ_IGNORE_CHECKSUM") == nullptr) {
        regState().diffConfWarnings++;
        nq_logmsg(LOG_WARNING, "%s: Sender (%s) may have different config.", kFn, reg.masterName);
        logOtherConfigurationFix(kFn, reg.masterName, reg.checkSum, c->checkSum);
    }
}

// 10. A slave-only host is sent its number with the slave header: false
// when that header is missing.
bool takeSlaveHeader(hostNode* me, const masterReg& reg, const heldAnn& a) {
    if (masterCandidate || a->hdr.version < 8)
        return true;
    if (!(reg.flags & MREG_SLAVE_HDR)) {
        nq_logmsg(LOG_ERR,
                  "%s: expected slave-only ROQ configuration data, sender %s may have "
                  "different %s.conf, flags=0x%x",
                  kFn, reg.masterName, paramPrefixLower, reg.flags);
        return false;
    }
    if (a->haveConf) {
        takeMasterHostNo(me, a->conf.hostNo);
        // Switched on by the master's word, never off: only a new start
        // forgets it.
        if ((a->conf.flags & 4) && !regState().interClusterMode) {
            regState().interClusterMode = 1;
            nq_logmsg(LOG_INFO,
                      "%s: Master %s exchanges information with other clusters; "
                      "inter-cluster mode on",
                      kFn, reg.masterName);
        }
    }
    return true;
}

// 2. Decodes the announcement: the record, the slave header and any
// configuration inline behind it, and the extension.  false after logging.
bool decodeAnnouncement(XDR* xdrs, masterReg* reg, heldAnnouncement* a) {
    if (!xdr_masterReg(xdrs, reg, &a->hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_masterReg");
        return false;
    }
    if (reg->flags & MREG_SLAVE_HDR) {
        if (!xdr_masterAnnSROQConf(xdrs, &a->conf, &a->hdr)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_masterAnnSROQConf");
            return false;
        }
        a->haveConf = a->hdr.version >= 8;
        if (a->haveConf && (a->conf.flags & 1)) {
            // Decoded now to reach the extension behind it; applied only
            // once the sender has proved to be the master it names.
            a->haveInline = true;
            if (!xdr_minSRoqConfData(xdrs, &a->inlineConf, &a->hdr)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_minSRoqConfData");
                return false;
            }
        }
    }
    if (!xdr_masterRegExt(xdrs, reg, &a->hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_masterRegExt");
        return false;
    }
    return true;
}

}  // namespace

int sroqConfGroupWait(int hostNo, int flags, int random) {
    int group = 2048, groupSize = 64;
    if (const char* t = getenv("SROQCONF_GRP_MAXWAIT"); t != nullptr && atoi(t) >= 1)
        group = atoi(t);
    if (const char* t = getenv("SROQCONF_GRP_SIZE"); t != nullptr && atoi(t) >= 1)
        groupSize = atoi(t);
    int wait = static_cast<int>(static_cast<unsigned>(random) % static_cast<unsigned>(group));
    // Slaves numbered below the candidates (none should be) wait as group 0.
    if ((flags & 2) && hostNo > numMasterCandidates)
        wait += group * ((hostNo - numMasterCandidates) / groupSize);
    return wait;
}

void masterRegister(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    clusterNode* c = myClusterPtr;
    hostNode* me = myHostPtr;
    if (c == nullptr || me == nullptr)
        return;
    // 1. Only a daemon of the cluster announces: a forged announcement
    // could move the cluster to a master of the sender's choosing.
    if (!daemonUpdateOk(from, chan, kFn, "master announcement"))
        return;
    // 2.
    auto a = std::make_shared<heldAnnouncement>();
    a->hdr = *hdr;
    a->onConnection = chan >= 0;
    const int fromLen = sockAddrLen_(from);
    memcpy(&a->from, from, static_cast<size_t>(fromLen > 0 ? fromLen : 0));
    masterReg reg = {};
    struct Release {
        masterReg* r;
        ~Release() {
            free(r->words);
            free(r->confText);
        }
    } release{&reg};
    if (!decodeAnnouncement(xdrs, &reg, a.get()))
        return;
    if (!senderIsNamedMaster(reg.masterName, from))
        return;
    a->master = reg.masterName;
    a->portno = reg.portno;
    a->flags = reg.flags;
    // 4.
    if (reg.flags & MREG_QUERY)
        return answerQuery(c, reg);
    // 5, 6, 7.
    if (!takeCluster(c, reg))
        return;
    warnOfOtherConfiguration(c, reg);
    if (hostNameMatch_(reg.masterName, me->hostName))
        return;
    // 8.
    hostNode* s = announcingServer(c, reg);
    if (s == nullptr)
        return;
    // 9.
    if (confStampChanged(reg.confText))
        syncConfFromMaster(s, reg.confText);
    // 10.
    if (!takeSlaveHeader(me, reg, a))
        return;
    // 11.
    if (c->masterKnown && s == c->masterPtr)
        return fromCurrentMaster(reg, s, from, chan >= 0);
    // 12, 13, 14.
    if (defendLiveMaster(c, me, s, a))
        return;
    if (s->hostNo < me->hostNo)
        return acceptHigherMaster(a, s);
    refuseLowerMaster(c, s);
}

int interClusterMode() {
    return regState().interClusterMode;
}

void resetMasterRegister_() {
    regState() = RegState();
    held().probing = nullptr;
    held().configuring = false;
    held().generation++;
}
