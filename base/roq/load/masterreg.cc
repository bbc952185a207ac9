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

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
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
};

RegState& regState() {
    static RegState s;
    return s;
}

const char* addrText(const struct sockaddr* a, char* buf, int size) {
    const char* t = a != nullptr ? sockaddr_ntop(a, buf, size, 0) : nullptr;
    return t != nullptr ? t : "<unknown>";
}

bool listHolds(const struct addrinfo* list, const struct sockaddr* from) {
    for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next)
        if (a->ai_addr != nullptr && cmpSockAddrMapped_(a->ai_addr, from) == 0)
            return true;
    return false;
}

// 1 when the sender is one of the named master's addresses; on a mismatch
// the name's cache entry is refreshed once (a host that moved) before the
// announcement is refused.
bool senderIsNamedMaster(const char* masterName, const struct sockaddr* from) {
    if (masterName == nullptr || masterName[0] == '\0')
        return false;
    struct addrinfo* list = ns_getAddrinfoByName_(masterName);
    bool ok = listHolds(list, from);
    ns_freeAddrinfo_(list);
    if (ok)
        return true;
    list = ns_refreshEntryByName_(masterName);
    ok = listHolds(list, from);
    ns_freeAddrinfo_(list);
    if (!ok) {
        char text[80];
        nq_logmsg(LOG_WARNING, "%s: Announcement naming %s as master came from %s; ignored", kFn,
                  masterName, addrText(from, text, sizeof text));
    }
    return ok;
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

void probed(const masterReg& reg) {
    if (!(reg.flags & MREG_PROBE))
        return;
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
void fromCurrentMaster(const masterReg& reg, hostNode* s, const struct sockaddr* from) {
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
    probed(reg);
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

// 13.2: a host without configuration takes it from its new master first.
// false when it is still not configured.
bool configureFrom(hostNode* s, const masterAnnSROQConf* conf, ZEBHeader* hdr,
                   minSRoqConfData* inlineConf) {
    if (hdr->version < 8) {
        nq_logmsg(
            LOG_ERR,
            "%s: Can't configure SROQ from a MROQ older than 4.0 on host %s in cluster %s: %m", kFn,
            s->hostName, myClusterPtr->clusterName);
        return false;
    }
    if (conf == nullptr)
        return false;
    if (inlineConf != nullptr) {
        if (myClusterPtr->masterPtr == nullptr)
            myClusterPtr->masterPtr = s;
        if (applyMinSRoqConfData(inlineConf) != 0)
            return false;
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: minSRoqConfData unpacked from the announcement of %s", kFn,
                      s->hostName);
        return roqConfigured == 1;
    }
    const int wait = sroqConfGroupWait(conf->hostNo, conf->flags, rand());
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: SROQ wait %d ms to TCP MROQ on host %s", kFn, wait, s->hostName);
    millisleep_(wait);
    if (myClusterPtr->masterPtr == nullptr)
        myClusterPtr->masterPtr = s;
    getMinSRoqConfTCP(s, 0, 0);
    return roqConfigured == 1;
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
    masterReg reg = {};
    masterAnnSROQConf conf = {0, -1};
    bool haveConf = false;
    minSRoqConfData inlineConf = {};
    bool haveInline = false;
    struct Release {
        masterReg* r;
        minSRoqConfData* inl;
        ZEBHeader* hdr;
        ~Release() {
            free(r->words);
            free(r->confText);
            runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, inl, hdr);
        }
    } release{&reg, &inlineConf, hdr};
    if (!xdr_masterReg(xdrs, &reg, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_masterReg");
        return;
    }
    if (reg.flags & MREG_SLAVE_HDR) {
        if (!xdr_masterAnnSROQConf(xdrs, &conf, hdr)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_masterAnnSROQConf");
            return;
        }
        haveConf = hdr->version >= 8;
        if (haveConf && (conf.flags & 1)) {
            // Decoded now to reach the extension behind it; applied only
            // once the sender has proved to be the master it names.
            if (!xdr_minSRoqConfData(xdrs, &inlineConf, hdr)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_minSRoqConfData");
                return;
            }
            haveInline = true;
        }
    }
    if (!xdr_masterRegExt(xdrs, &reg, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "xdr_masterRegExt");
        return;
    }
    if (!senderIsNamedMaster(reg.masterName, from))
        return;
    // 4. A query: who is the master?
    if (reg.flags & MREG_QUERY) {
        if (!masterCandidate || !c->masterKnown)
            return;
        hostNode* asker = findServerNodeInCluster(c, reg.masterName);
        if (asker == nullptr) {
            nq_logmsg(LOG_ERR,
                      "%s: Got master announcement from unused host %s; Run roq -C on this host "
                      "to find more information",
                      kFn, reg.masterName);
            return;
        }
        announceMasterToHost(asker, 0);
        return;
    }
    // 5. The cluster.
    if (!masterCandidate && !roqConfigured) {
        char official[256];
        if (ns_getHostNameByName_(reg.masterName, official, sizeof official) == nullptr) {
            nq_logmsg(LOG_ERR, "%s: get master announce from unknown host %s, ignore", kFn,
                      reg.masterName);
            return;
        }
        if (getMasterListIndex_(official) < 0)
            return;
        if (c->clusterName == nullptr || strcmp(c->clusterName, reg.clusterName) != 0) {
            char* name = strdup(reg.clusterName);
            if (name == nullptr)
                return;
            free(c->clusterName);
            c->clusterName = name;
        }
        setRegHostsCacheCluster_(reg.clusterName);
    } else if (c->clusterName == nullptr || strcmp(c->clusterName, reg.clusterName) != 0) {
        return;
    }
    // 6.
    if (roqConfigured && reg.checkSum != c->checkSum && regState().diffConfWarnings < 2 &&
        getenv("ZEB_ROQ_IGNORE_CHECKSUM") == nullptr) {
        regState().diffConfWarnings++;
        nq_logmsg(LOG_WARNING, "%s: Sender (%s) may have different config.", kFn, reg.masterName);
    }
    // 7.
    if (hostNameMatch_(reg.masterName, me->hostName))
        return;
    // 8.
    hostNode* s = findServerNodeInCluster(c, reg.masterName);
    if (s == nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s: Got master announcement from unused host %s; Run roq -C on this host to "
                  "find more information",
                  kFn, reg.masterName);
        return;
    }
    // 9.
    if (confStampChanged(reg.confText))
        syncConfFromMaster(s, reg.confText);
    // 10.
    if (!masterCandidate && hdr->version >= 8) {
        if (!(reg.flags & MREG_SLAVE_HDR)) {
            nq_logmsg(LOG_ERR,
                      "%s: expected slave-only ROQ configuration data, sender %s may have "
                      "different %s.conf, flags=0x%x",
                      kFn, reg.masterName, paramPrefixLower, reg.flags);
            return;
        }
        if (haveConf)
            takeMasterHostNo(me, conf.hostNo);
    }
    // 11.
    if (c->masterKnown && s == c->masterPtr) {
        fromCurrentMaster(reg, s, from);
        return;
    }
    const int h = hostInactivityLimit;
    // 12. A live master is not given up for a lesser one.
    if (c->masterKnown && c->masterPtr != nullptr && c->masterPtr != me && s->hostNo < me->hostNo &&
        c->masterPtr->hostNo < s->hostNo && c->masterInactivityCount <= h &&
        probeMasterTcp(c) >= 0) {
        nq_logmsg(LOG_INFO, "%s: Host <%s> is trying to take over from <%s>, not accepted", kFn,
                  s->hostName, c->masterPtr->hostName);
        announceMasterToHost(s, 0);
        return;
    }
    // 13. A higher-ranked master is accepted.
    if (s->hostNo < me->hostNo) {
        s->statInfo.port = reg.portno;
        bool sendConf = (reg.flags & MREG_SEND_CONF) != 0;
        if (!masterCandidate && !roqConfigured) {
            if (!configureFrom(s, haveConf ? &conf : nullptr, hdr,
                               haveInline ? &inlineConf : nullptr))
                return;
            sendConf = true;
        }
        s->protoVersion = static_cast<uint8_t>(hdr->version);
        c->prevMasterPtr = c->masterPtr;
        c->masterPtr = s;
        if (logClass & LC_DLOG)
            nq_logmsg(LOG_WARNING, "%s: Setting new master to <%s>, from master annoucement.", kFn,
                      s->hostName);
        if (masterMe)
            giveIn(s);
        setMasterMe(0);
        c->masterKnown = 1;
        c->masterInactivityCount = 0;
        requestLoadSendNow();
        ns_setLookupTimeout_(-1);
        if (sendConf)
            sendInfoTo(from);
        probed(reg);
        return;
    }
    // 14. A lower-ranked host claims the role: refused.
    if (c->masterKnown && c->masterPtr != nullptr && c->masterInactivityCount < h) {
        announceMasterToHost(s, 0);
        nq_logmsg(LOG_INFO, "%s: Host <%s> is trying to take over master ROQ from %s, not accepted",
                  kFn, s->hostName, c->masterPtr->hostName);
    } else {
        nq_logmsg(LOG_INFO, "%s: Host <%s> is trying to take over master ROQ, not accepted", kFn,
                  s->hostName);
    }
}

void resetMasterRegister_() {
    regState() = RegState();
}
