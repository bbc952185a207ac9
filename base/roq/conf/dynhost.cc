// Dynamic servers joining and leaving the local cluster: the join creates
// or refreshes the host's record, the removal takes it out of the cluster,
// its files and its shared resources.  The counts the cluster information
// reports (servers, hosts marked for removal, known hosts) follow every
// step, so a record replaced or removed leaves nothing pointing at it.
#include "base/roq/conf/dynhost.h"

#include <netdb.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/localstore.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/zumodhost.h"
#include "msg/addr.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "util/logger.h"

int dynamicHostKeep = 0;
int dynamicHostClusterFile = 0;
namespace {
int removingHostCount = 0;
}  // namespace
const int& numRemovingHosts = removingHostCount;

void removalMarkCleared() {
    removingHostCount--;
}

void setRemovingHostCountForTest_(int n) {
    removingHostCount = n;
}

namespace {

bool yes(const char* v) {
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y') && v[1] == '\0';
}

bool hasDResBit(const hostNode* host, int j) {
    return j >= 0 && j / 32 < host->resBitWords && host->DResBitMaps != nullptr &&
           ((host->DResBitMaps[j / 32] >> (j % 32)) & 1u);
}

// Moves a host that joined again from another address to that address:
// the name cache learns it first, then the host's first address (and its
// address key) changes.
void moveHostAddress(hostNode* host, const struct sockaddr* addr) {
    static const char fname[] = "dynamicAddHost";
    int len = sockAddrLen_(addr);
    if (len <= 0 || len > HOST_ADDR_SLOT)
        return;
    struct sockaddr_storage given = {};
    memcpy(&given, addr, static_cast<size_t>(len));
    setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&given), 0);
    if (host->naddr > 0 &&
        cmpSockAddr_(reinterpret_cast<const struct sockaddr*>(&given),
                     reinterpret_cast<const struct sockaddr*>(&host->addr[0])) == 0)
        return;
    struct addrinfo record = {};
    record.ai_family = given.ss_family;
    record.ai_addr = reinterpret_cast<struct sockaddr*>(&given);
    record.ai_addrlen = static_cast<socklen_t>(len);
    record.ai_canonname = host->hostName;
    struct addrinfo* cached = ns_setHostEntry_(&record);
    if (cached == nullptr) {
        nq_logmsg(LOG_ERR, "%s: setHostEntry_() failed, no memory", fname);
        return;
    }
    ns_freeAddrinfo_(cached);
    // The new first address, then the host's other addresses as they were.
    std::vector<struct sockaddr_storage> addrs(host->naddr > 0 ? host->naddr : 1);
    addrs[0] = given;
    for (int i = 1; i < host->naddr; i++)
        memcpy(&addrs[static_cast<size_t>(i)], &host->addr[i], sizeof host->addr[i]);
    std::vector<struct addrinfo> list(addrs.size());
    for (size_t i = 0; i < addrs.size(); i++) {
        list[i].ai_family = addrs[i].ss_family;
        list[i].ai_addr = reinterpret_cast<struct sockaddr*>(&addrs[i]);
        list[i].ai_addrlen = static_cast<socklen_t>(
            sockAddrLen_(reinterpret_cast<const struct sockaddr*>(&addrs[i])));
        list[i].ai_next = i + 1 < addrs.size() ? &list[i + 1] : nullptr;
    }
    saveHostIPAddr(host, list.data());
}

// Takes a server record out of the local cluster and its shared resources
// and frees it, keeping the counts right.
void dropServerRecord(clusterNode* cl, hostNode* host) {
    forgetHostRefs(host);
    clearRemovingMark(host);
    if (removeHost(cl, host) != 1)
        nq_logmsg(LOG_WARNING, "%s: %s() failed.", "dynamicAddHost", "removeHost");
    removeHostFromHostResources(host);
    removeHostFromSharedResources(host);
    cl->numServers--;
    numKnownHosts--;
    if (host->hostFlags & HFLAG_JOBVM)
        numJobVmHosts--;
    host->nextPtr = nullptr;
    freeHostNodes(host, 0);
}

}  // namespace

int checkDynamicHostClusterFile() {
    if (!dynamicHostClusterFile && yes(roqParams[RQP_ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE].value))
        dynamicHostClusterFile = 1;
    return dynamicHostClusterFile;
}

bool hasDifferentResourceInfo(const hostEntry* entry, const hostNode* host) {
    static const char fname[] = "hasDifferentResourceInfo";
    if (entry == nullptr || host == nullptr)
        return false;
    const int nRes = shortInfo.nRes;
    std::vector<char> plain(static_cast<size_t>(nRes > 0 ? nRes : 0), 0);
    std::vector<char> dres(plain.size(), 0);
    for (int i = 0; i < entry->nRes && entry->resList != nullptr; i++) {
        const char* res = entry->resList[i];
        if (res == nullptr)
            continue;
        bool isD = res[0] == '!';
        const char* bare = isD ? res + 1 : res;
        int j = findShortInfoResNo(bare);
        if (j < 0 || j >= nRes) {
            nq_logmsg(LOG_WARNING, "%s: Invalid resource name %s for host %s, ignoring.", fname,
                      bare, host->hostName);
            continue;
        }
        plain[static_cast<size_t>(j)] = 1;
        if (isD)
            dres[static_cast<size_t>(j)] = 1;
    }
    for (int j = 0; j < nRes; j++) {
        if ((hostHasResBit(host, j) != 0) != (plain[static_cast<size_t>(j)] != 0))
            return true;
        if (hasDResBit(host, j) != (dres[static_cast<size_t>(j)] != 0))
            return true;
    }
    return false;
}

hostNode* dynamicAddHost(const char* name, hostEntry* entry, const struct sockaddr* addr, int n,
                         char** keys, char** values, int* out, int readd, time_t joinTime) {
    static const char fname[] = "dynamicAddHost";
    nq_logmsg(LOG_DEBUG, "%s Entering ... ", fname);
    clusterNode* cl = myClusterPtr;
    int dummy = 0;
    if (out == nullptr)
        out = &dummy;
    if (cl == nullptr || name == nullptr || *name == '\0') {
        *out = DYNHOST_BAD_ENTRY;
        return nullptr;
    }

    if (hostNode* host = findHostNodeInList(cl->hostList, name)) {
        nq_logmsg(LOG_DEBUG, "%s host %s already exists", fname, name);
        // A configured host, the local host and the master keep their
        // records: other parts of the daemon hold them.
        bool replaceable = !host->configured && host != myHostPtr && host != cl->masterPtr &&
                           host != cl->prevMasterPtr;
        if (!(readd && replaceable && hasDifferentResourceInfo(entry, host))) {
            clearRemovingMark(host);
            host->inactivityCount = 0;
            if ((host->hostFlags & HFLAG_ADDR_GIVEN) && addr != nullptr && addr->sa_family != 0)
                moveHostAddress(host, addr);
            host->joinTime = joinTime;
            return host;
        }
        dropServerRecord(cl, host);
    }

    hostEntry built = {};
    hostEntry* e = entry;
    if (e == nullptr) {
        if (!createHostEntry(&built, name, n, keys, values, 0, nullptr)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "createHostEntry");
            *out = DYNHOST_BAD_ENTRY;
            return nullptr;
        }
        if (addr != nullptr) {
            int len = sockAddrLen_(addr);
            if (len > 0 && static_cast<size_t>(len) <= sizeof built.addr)
                memcpy(&built.addr, addr, static_cast<size_t>(len));
        }
        e = &built;
    }

    int knownBefore = numKnownHosts;
    hostNode* host = addHost(cl, e, nullptr, "", 0, out, 0, 0, nullptr, joinTime);
    if (host != nullptr) {
        // addHost hands back an existing record of the same official name
        // without creating one: that one is counted already.
        if (numKnownHosts != knownBefore && e->server != 0)
            cl->numServers++;
        setupHostNodeResBitArrays();
        if (e == &built)
            freeHostEntryLists(&built);
        return host;
    }
    countRefusedHostInCheckSum(cl, e->hostName);
    confCheckResult = -2;
    if (e == &built)
        freeHostEntryLists(&built);
    return nullptr;
}

void forgetHostRefs(hostNode* host) {
    forgetPeerHost();
    if (host == nullptr)
        return;
    if (myHostPtr == host)
        storeMyHost(nullptr);
    // The layers above keep pointers to host records of their own, the
    // clusters' master among them (load collection's).
    theCoreListener().hostRemoved(host);
}

int dynamicRemoveHost(hostNode* host) {
    static const char fname[] = "dynamicRemoveHost";
    clusterNode* cl = myClusterPtr;
    if (host == nullptr || cl == nullptr)
        return DYNHOST_STEP_FAILED;
    // The daemon's own record, the master's and the candidates' are what
    // the cluster stands on: no request takes them away.
    if (host == myHostPtr || host == cl->masterPtr ||
        (host->hostName != nullptr && getMasterListIndex_(host->hostName) != -1)) {
        nq_logmsg(LOG_WARNING,
                  "%s: host %s is this host, the master or a master candidate; not removed", fname,
                  host->hostName != nullptr ? host->hostName : "");
        return DYNHOST_REFUSED;
    }
    if (zumod_is_enabled() && (host->hostFlags & HFLAG_JOBVM)) {
        nq_logmsg(LOG_DEBUG, "%s: job vm host %s cannot be removed", fname, host->hostName);
        host->inactivityCount = 0;
        return DYNHOST_REFUSED;
    }
    auto failed = [&](const char* step) {
        nq_logmsg(LOG_WARNING, "%s: %s() failed.", fname, step);
        return DYNHOST_STEP_FAILED;
    };
    // The cluster file is shared: only the master edits it, as it does the
    // host cache file.  Another candidate's removal (a master's notice)
    // changes its own table alone, so that a notice that comes late never
    // takes out the line of a host that joined again since.
    const bool clusterFile = masterMe && checkDynamicHostClusterFile() != 0;
    if (clusterFile) {
        if (!beginClusterFileChange(cl->clusterName))
            return failed("beginClusterFileChange");
        // An earlier removal may have taken the line out already, and the
        // removal holds.
        const int inFile = hostLineInClstFile(cl->clusterName, host->hostName);
        if (inFile != 0 &&
            !addHostToClstFile(cl->clusterName, host->hostName, 0, 0, nullptr, nullptr))
            return failed("addHostToClstFile");
    }
    if (dynamicHostKeep) {
        if (host->status != nullptr && !(host->status[0] & HOST_STAT_REMOVING)) {
            host->status[0] |= HOST_STAT_REMOVING;
            removingHostCount++;
            hostRowChanged(host);
        }
    } else {
        forgetHostRefs(host);
        clearRemovingMark(host);
        if (removeHost(cl, host) != 1)
            return failed("removeHost");
        // Only the answers the cache holds go: what the cluster's hosts
        // file says of the name is what a later join from the host's
        // address is checked against.
        ns_forgetAnswersByName_(host->hostName);
        if (!removeHostFromHostResources(host))
            return failed("removeHostFromHostResources");
        if (!removeHostFromSharedResources(host))
            return failed("removeHostFromSharedResources");
    }
    if (clusterFile) {
        if (!rmvRsrcmapFromClstFile(host->hostName))
            return failed("rmvRsrcmapFromClstFile");
        if (!endClusterFileChange(cl->clusterName))
            return failed("endClusterFileChange");
    }
    if (masterMe) {
        announceHostRemove(host->hostName, host->joinTime);
        removeHostFromCacheFile(host->hostName);
    }
    if (dynamicHostKeep)
        return DYNHOST_OK;
    cl->numServers--;
    numKnownHosts--;
    if (host->hostFlags & HFLAG_JOBVM)
        numJobVmHosts--;
    nq_logmsg(LOG_DEBUG, "%s: host %s is removed from the cluster", fname, host->hostName);
    return DYNHOST_OK;
}

int addClusterFileDynamicHosts(clusterNode* cl) {
    static const char fname[] = "addClusterFileDynamicHosts";
    if (cl == nullptr || cl != myClusterPtr || checkDynamicHostClusterFile() == 0)
        return 0;
    std::vector<std::vector<std::pair<std::string, std::string>>> rows;
    if (dynamicHostRowsInClstFile(cl->clusterName, &rows) != 0)
        return 0;
    int added = 0;
    for (const auto& row : rows) {
        std::string name;
        std::vector<char*> keys, values;
        for (const auto& [column, value] : row) {
            if (strcasecmp(column.c_str(), "hostname") == 0) {
                name = value;
                continue;
            }
            keys.push_back(const_cast<char*>(column.c_str()));
            values.push_back(const_cast<char*>(value.c_str()));
        }
        hostNode* held = findHostNodeInList(cl->hostList, name.c_str());
        if (held != nullptr && !(held->status != nullptr && (held->status[0] & HOST_STAT_REMOVING)))
            continue;
        // The join time the host cache records, when it records the host:
        // the one a start would give it.
        time_t joined = 0;
        if (hostCacheJoinTime(name.c_str(), &joined) != 1)
            joined = 0;
        int out = 0;
        hostNode* host =
            dynamicAddHost(name.c_str(), nullptr, nullptr, static_cast<int>(keys.size()),
                           keys.data(), values.data(), &out, 1, joined);
        if (host == nullptr) {
            nq_logmsg(LOG_WARNING, "%s: host %s of the cluster file not added (%d)", fname,
                      name.c_str(), out);
            continue;
        }
        nq_logmsg(LOG_INFO, "%s: host %s joined the cluster under another master; added", fname,
                  name.c_str());
        added++;
    }
    if (added > 0)
        setupHostNodeResBitArrays();
    return added;
}

int dropUnrecordedDynamicHosts(clusterNode* cl) {
    static const char fname[] = "dropUnrecordedDynamicHosts";
    if (cl == nullptr || cl != myClusterPtr)
        return 0;
    std::vector<std::string> cached;
    if (hostCacheFileNames(&cached) != 0)
        return 0;
    // A line of the cluster file records the host too: with the switch on
    // the master edits it with every join and removal, and without it what
    // the file lists is configured, and comes back at the next start.
    auto recorded = [&](const hostNode* h) {
        for (const std::string& name : cached)
            if (hostNameMatch_(name.c_str(), h->hostName))
                return true;
        return hostLineInClstFile(cl->clusterName, h->hostName) != 0;
    };
    std::vector<hostNode*> gone;
    for (hostNode* h = cl->hostList; h != nullptr; h = h->nextPtr) {
        if (h == myHostPtr || !(h->hostFlags & HFLAG_DYNAMIC) || h->hostName == nullptr ||
            (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING)))
            continue;
        if (!recorded(h))
            gone.push_back(h);
    }
    int removed = 0;
    for (hostNode* h : gone) {
        const std::string name = h->hostName;
        if (dynamicRemoveHost(h) != DYNHOST_OK)
            continue;
        nq_logmsg(LOG_INFO, "%s: host %s left the cluster under the previous master; removed",
                  fname, name.c_str());
        if (!dynamicHostKeep)
            freeHostNodes(h, 0);
        removed++;
    }
    return removed;
}

void resetDynamicHosts_() {
    dynamicHostKeep = 0;
    dynamicHostClusterFile = 0;
    removingHostCount = 0;
}
