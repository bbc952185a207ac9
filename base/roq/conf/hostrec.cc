// Creating, filling and freeing host records, and keeping their address
// keys in the local cluster's address hash.
//
// The per-index and per-resource arrays are plain heap arrays because the
// load, placement and wire code index them directly; their sizes follow the
// resource and load-index tables at creation, and the resource bit arrays
// grow later when a resource is added after the host.
#include "base/roq/conf/hostrec.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/roqparams.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/hostarch.h"
#include "base/roq/load/xtree.h"
#include "msg/addr.h"
#include "msg/namecache.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/masterlist.h"
#include "util/params.h"
#include "util/strutil.h"

int numKnownHosts = 0;
int numJobVmHosts = 0;

namespace {

const float kNoValue = 2147483648.0f;  // 2^31: no load value, no threshold

int wordsFor(int bits) {
    return (bits > 0 ? bits : 0) / 32 + 1;
}

// Grows a zeroed word array to at least want words.
bool growWords(uint32_t** words, int have, int want) {
    if (want <= have)
        return true;
    auto* grown = static_cast<uint32_t*>(realloc(*words, sizeof(uint32_t) * want));
    if (grown == nullptr)
        return false;
    memset(grown + have, 0, sizeof(uint32_t) * (want - have));
    *words = grown;
    return true;
}

// An address record {name, address} owned like a name-cache answer, so
// that ns_freeAddrinfo_ releases it.  A null address makes a record that
// holds only the name.
struct addrinfo* makeAddrRecord(const char* name, const struct sockaddr_storage* addr) {
    auto* ai = static_cast<struct addrinfo*>(calloc(1, sizeof(struct addrinfo)));
    if (ai == nullptr)
        return nullptr;
    ai->ai_canonname = strdup(name);
    if (ai->ai_canonname == nullptr) {
        free(ai);
        return nullptr;
    }
    if (addr != nullptr) {
        int len = sockAddrLen_(reinterpret_cast<const struct sockaddr*>(addr));
        ai->ai_addr = static_cast<struct sockaddr*>(calloc(1, sizeof(struct sockaddr_storage)));
        if (len < 0 || ai->ai_addr == nullptr) {
            ns_freeAddrinfo_(ai);
            return nullptr;
        }
        memcpy(ai->ai_addr, addr, static_cast<size_t>(len));
        ai->ai_addrlen = static_cast<socklen_t>(len);
        ai->ai_family = addr->ss_family;
    }
    return ai;
}

void enterAddrKey(hostNode* host, const struct sockaddr* addr) {
    if (myClusterPtr == nullptr)
        return;
    const char* key = hostAddrKey(addr);
    if (*key == '\0')
        return;
    h_addEnt_(&myClusterPtr->addrHash, key, nullptr)->value = host;
}

// Removes an address key only while it still names this host: another
// host that has taken the address keeps it.
void removeAddrKey(const hostNode* host, const struct sockaddr* addr) {
    if (myClusterPtr == nullptr)
        return;
    const char* key = hostAddrKey(addr);
    if (*key == '\0')
        return;
    hEnt* ent = h_getEnt_(&myClusterPtr->addrHash, key);
    if (ent != nullptr && ent->value == host)
        h_delEnt_(&myClusterPtr->addrHash, ent);
}

// Reports a refusal to the requester (request mode) or to the log.
void refuse(int requestMode, char* reply, const std::string& prefix, const char* forReply,
            const char* forLog, const char* arg) {
    if (requestMode && reply != nullptr)
        fmtErrMsg_(LOG_ERR, "addHost()", reply, forReply, arg);
    else
        nq_logmsg(LOG_ERR, forLog, prefix.c_str(), arg);
}

bool disableUnresolvable() {
    const char* v = roqParams[RQP_ZEB_DISABLE_UNRESOLVABLE_HOST].value;
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y');
}

// Step 3 of addHost: an existing host of the same name.
hostNode* existingHost(hostNode* host, int options, int* out, const char* fname, int lineNum,
                       const char* name) {
    if (options & ADDHOST_READD) {
        if (host->configured && out != nullptr)
            *out = 1;
    } else {
        nq_logmsg(LOG_WARNING,
                  "%s: %s(%d): You have duplicate host entries <%s> in the Host section of the "
                  "cluster configuration file. Only the first entry in the file will be used. "
                  "Duplicate entries that follow the first occurrence will be ignored.",
                  "addHost()", fname ? fname : "", lineNum, name);
    }
    return host;
}

}  // namespace

int isDhcpMode() {
    const char* v = nqParamValue(NQP_ZEB_DHCP_ENV);
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y') ? 1 : 0;
}

hostNode* initHostNode() {
    static const char fname[] = "initHostNode()";
    auto* host = static_cast<hostNode*>(calloc(1, sizeof(hostNode)));
    if (host == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return nullptr;
    }
    int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    size_t nValues = static_cast<size_t>(numIndx > 0 ? numIndx : 1);
    host->resBitWords = wordsFor(allInfo.nRes);
    host->resBitMaps = static_cast<uint32_t*>(calloc(host->resBitWords, sizeof(uint32_t)));
    host->DResBitMaps = static_cast<uint32_t*>(calloc(host->resBitWords, sizeof(uint32_t)));
    host->status = static_cast<uint32_t*>(calloc(numIndx / 32 + 2, sizeof(uint32_t)));
    if (host->resBitMaps == nullptr || host->DResBitMaps == nullptr || host->status == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        freeHostNodes(host, 0);
        return nullptr;
    }
    host->status[0] = HOST_STAT_UNAVAIL;
    host->loadIndex = static_cast<float*>(malloc(nValues * sizeof(float)));
    host->rawLoadIndex = static_cast<float*>(malloc(nValues * sizeof(float)));
    host->busyThreshold = static_cast<float*>(malloc(nValues * sizeof(float)));
    if (host->loadIndex == nullptr || host->rawLoadIndex == nullptr ||
        host->busyThreshold == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeHostNodes(host, 0);
        return nullptr;
    }
    for (int i = 0; i < numIndx; i++) {
        host->loadIndex[i] = kNoValue;
        host->rawLoadIndex[i] = kNoValue;
        if (i < 11 || allInfo.resTable == nullptr)
            host->busyThreshold[i] = 0;
        else
            host->busyThreshold[i] =
                allInfo.resTable[i].orderType == RES_DECR ? -kNoValue : kNoValue;
    }
    host->statInfo.procValue = 2;
    host->placeTasks = -1;
    return host;
}

void freeHostNodes(hostNode* host, int all) {
    while (host != nullptr) {
        hostNode* next = host->nextPtr;
        free(host->hostName);
        free(host->addr);
        free(host->windows);
        freeWeekWindows(host->week);
        free(host->busyThreshold);
        free(host->loadIndex);
        free(host->rawLoadIndex);
        free(host->resBitMaps);
        free(host->DResBitMaps);
        free(host->status);
        // The instances belong to their shared resources; only the list is
        // the host's.
        free(host->instances);
        free(host->instanceBits);
        xtree_free(host->topology);
        free(host);
        if (!all)
            break;
        host = next;
    }
}

int setHostResBit(hostNode* host, int j, int dres) {
    if (host == nullptr || j < 0)
        return -1;
    int want = j / 32 + 1;
    if (want > host->resBitWords) {
        if (!growWords(&host->resBitMaps, host->resBitWords, want) ||
            !growWords(&host->DResBitMaps, host->resBitWords, want)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "setHostResBit", "realloc");
            return -1;
        }
        host->resBitWords = want;
    }
    uint32_t bit = 1u << (j % 32);
    host->resBitMaps[j / 32] |= bit;
    if (j < 32)
        host->resClass |= static_cast<int32_t>(bit);
    if (dres) {
        host->DResBitMaps[j / 32] |= bit;
        if (j < 32)
            host->DResClass |= static_cast<int32_t>(bit);
    }
    return 0;
}

int hostHasResBit(const hostNode* host, int j) {
    if (host == nullptr || j < 0 || j / 32 >= host->resBitWords || host->resBitMaps == nullptr)
        return 0;
    return (host->resBitMaps[j / 32] >> (j % 32)) & 1u;
}

const char* hostAddrKey(const struct sockaddr* addr) {
    static char key[64];
    key[0] = '\0';
    if (addr == nullptr)
        return key;
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        snprintf(key, sizeof key, "_ADDR_=%u", static_cast<unsigned>(in->sin_addr.s_addr));
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        uint32_t w[4];
        memcpy(w, &in6->sin6_addr, sizeof w);
        if (isV4MappedAddr(&in6->sin6_addr))
            snprintf(key, sizeof key, "_ADDR_=%u", w[3]);
        else
            snprintf(key, sizeof key, "_ADDR_=%u %u %u %u", w[0], w[1], w[2], w[3]);
    }
    return key;
}

const char* hostIdKey(int hostNo) {
    static char key[32];
    snprintf(key, sizeof key, "_ID_=%d", hostNo);
    return key;
}

int isV4MappedAddr(const struct in6_addr* addr) {
    if (addr == nullptr)
        return 0;
    const unsigned char* b = addr->s6_addr;
    for (int i = 0; i < 10; i++)
        if (b[i] != 0)
            return 0;
    return b[10] == 0xff && b[11] == 0xff ? 1 : 0;
}

int saveHostIPAddr(hostNode* host, const struct addrinfo* list) {
    if (host == nullptr)
        return -1;
    for (int i = 0; i < host->naddr; i++)
        removeAddrKey(host, reinterpret_cast<const struct sockaddr*>(&host->addr[i]));
    free(host->addr);
    host->addr = nullptr;
    host->naddr = 0;
    int count = 0;
    for (const struct addrinfo* ai = list; ai && ai->ai_addr && count < UINT16_MAX;
         ai = ai->ai_next)
        count++;
    if (count == 0)
        return 0;
    host->addr = static_cast<struct sockaddr_storage*>(calloc(count, HOST_ADDR_SLOT));
    if (host->addr == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "saveHostIPAddr", "calloc");
        return -1;
    }
    const struct addrinfo* ai = list;
    for (int i = 0; i < count; i++, ai = ai->ai_next) {
        size_t len = ai->ai_addrlen <= HOST_ADDR_SLOT ? ai->ai_addrlen : size_t{HOST_ADDR_SLOT};
        memcpy(&host->addr[i], ai->ai_addr, len);
    }
    host->naddr = static_cast<uint16_t>(count);
    for (int i = 0; i < count; i++)
        enterAddrKey(host, reinterpret_cast<const struct sockaddr*>(&host->addr[i]));
    return 0;
}

int addHostIPAddr(hostNode* host, const struct sockaddr* addr) {
    if (host == nullptr || addr == nullptr || host->naddr == UINT16_MAX)
        return -1;
    auto* grown = static_cast<struct sockaddr_storage*>(
        realloc(host->addr, static_cast<size_t>(host->naddr + 1) * HOST_ADDR_SLOT));
    if (grown == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addHostIPAddr", "realloc");
        return -1;
    }
    host->addr = grown;
    struct sockaddr_storage* slot = &host->addr[host->naddr];
    memset(slot, 0, HOST_ADDR_SLOT);
    int len = sockAddrLen_(addr);
    memcpy(slot, addr, len > 0 ? static_cast<size_t>(len) : sizeof(struct sockaddr));
    host->naddr++;
    enterAddrKey(host, reinterpret_cast<const struct sockaddr*>(slot));
    return 0;
}

int getHostNodeIPAddr(hostNode* host, struct sockaddr_storage* out) {
    if (out == nullptr)
        return 0;
    memset(out, 0, HOST_ADDR_SLOT);
    if (host == nullptr)
        return 0;
    if (isDhcpMode() || (host->hostFlags & HFLAG_ADDR_GIVEN)) {
        struct addrinfo* list = ns_getAddrinfoByName_(host->hostName);
        if (list == nullptr || list->ai_addr == nullptr) {
            ns_freeAddrinfo_(list);
            nq_logmsg(LOG_ERR, "%s: ns_getAddrinfoByName_ failed for host %s.", "getHostNodeIPAddr",
                      host->hostName);
            return 0;
        }
        size_t len = list->ai_addrlen <= HOST_ADDR_SLOT ? list->ai_addrlen : size_t{HOST_ADDR_SLOT};
        memcpy(out, list->ai_addr, len);
        ns_freeAddrinfo_(list);
        return 1;
    }
    if (host->naddr == 0 || host->addr == nullptr)
        return 0;
    memcpy(out, &host->addr[0], HOST_ADDR_SLOT);
    return 1;
}

hostNode* addHost(clusterNode* cluster, hostEntry* entry, const char* window, const char* fname,
                  int lineNum, int* out, int options, int requestMode, char* reply, time_t now) {
    if (cluster == nullptr || entry == nullptr)
        return nullptr;
    entry->hostName[HOST_NAME_LEN - 1] = '\0';
    std::string prefix = "addHost()";
    if (!requestMode) {
        char buf[4400];
        snprintf(buf, sizeof buf, "%s: %s(%d)", "addHost()", fname ? fname : "", lineNum);
        prefix = buf;
    }

    // Step 2: the host's address record.
    bool usedEntryAddr = false;
    struct addrinfo* list = nullptr;
    if (!(entry->flags & HFLAG_ADDR_GIVEN))
        list = ns_getAddrinfoByName_(entry->hostName);
    if (list == nullptr) {
        struct addrinfo* record = nullptr;
        bool nameOnly = false;
        if (isDhcpMode() && entry->server == 0) {
            record = makeAddrRecord(entry->hostName, nullptr);
            nameOnly = true;
        } else if (disableUnresolvable()) {
            if (requestMode && reply != nullptr)
                fmtErrMsg_(LOG_WARNING, "addHost()", reply,
                           "Cannot resolve the name of host <%s>. ZEB_DISABLE_UNRESOLVABLE_HOST "
                           "is configured so the host has not been added",
                           entry->hostName);
            else
                nq_logmsg(LOG_WARNING,
                          "%s: Cannot resolve the name of host <%s>. "
                          "ZEB_DISABLE_UNRESOLVABLE_HOST is configured so the host has not been "
                          "added. The system will keep trying to add the host or you can change "
                          "ZEB_DISABLE_UNRESOLVABLE_HOST",
                          prefix.c_str(), entry->hostName);
            return nullptr;
        } else if (entry->addr.ss_family != 0) {
            record = makeAddrRecord(entry->hostName, &entry->addr);
            usedEntryAddr = true;
        }
        // The name cache keeps the record, so that later lookups of the
        // name give this address; a record of a name alone may have nothing
        // for the cache to give back, and is used as it is.
        list = record ? ns_setHostEntry_(record) : nullptr;
        if (list == nullptr && nameOnly) {
            list = record;
            record = nullptr;
        }
        ns_freeAddrinfo_(record);
        if (list == nullptr) {
            nq_logmsg(LOG_ERR, "%s: Invalid hostname %s. Ignoring host.", prefix.c_str(),
                      entry->hostName);
            return nullptr;
        }
        nq_logmsg(LOG_DEBUG,
                  "%s: cannot validate hostname %s in the host section. Assuming it is a DHCP "
                  "client",
                  prefix.c_str(), entry->hostName);
    }
    std::string official = list->ai_canonname ? list->ai_canonname : entry->hostName;
    const char* name = official.c_str();

    // Steps 3 and 4: a host of that name already there.
    if (hostNode* existing = findServerNodeInCluster(cluster, name)) {
        ns_freeAddrinfo_(list);
        return existingHost(existing, options, out, fname, lineNum, name);
    }
    if (hostNode* client = findClientNodeInCluster(cluster, name)) {
        if (client->floatClient) {
            if (removeFloatClientHost(client) < 0) {
                nq_logmsg(LOG_WARNING,
                          "%s: dynamic client host <%s> cannot convert to a dynamic "
                          "server.",
                          prefix.c_str(), name);
                ns_freeAddrinfo_(list);
                return nullptr;
            }
        } else if (client->configured) {
            nq_logmsg(LOG_WARNING,
                      "%s: host <%s> is configured as a static client host; cannot "
                      "convert to a dynamic server.",
                      prefix.c_str(), name);
            ns_freeAddrinfo_(list);
            return nullptr;
        } else {
            nq_logmsg(LOG_DEBUG,
                      "%s: host <%s>  is a client host, cannot convert to a dynamic "
                      "server.",
                      prefix.c_str(), name);
            ns_freeAddrinfo_(list);
            return existingHost(client, options, out, fname, lineNum, name);
        }
    }

    // Step 5.
    hostNode* host = initHostNode();
    if (host == nullptr) {
        ns_freeAddrinfo_(list);
        return nullptr;
    }
    host->joinTime = now;
    if (usedEntryAddr)
        host->hostFlags |= HFLAG_ADDR_GIVEN;
    auto fail = [&]() -> hostNode* {
        freeHostNodes(host, 0);
        ns_freeAddrinfo_(list);
        return nullptr;
    };

    // Step 6: resources.
    for (int i = 0; i < entry->nRes; i++) {
        const char* res = entry->resList ? entry->resList[i] : nullptr;
        if (res == nullptr)
            continue;
        bool dres = res[0] == '!';
        const char* bare = dres ? res + 1 : res;
        int j = findShortInfoResNo(bare);
        if (j < 0) {
            if (requestMode) {
                if (reply != nullptr)
                    fmtErrMsg_(LOG_ERR, "addHost()", reply, "<%s> is not a valid resource name",
                               bare);
                return fail();
            }
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Invalid resource name <%s> for host %s in section %s; "
                      "ignoring %s",
                      "addHost()", fname ? fname : "", lineNum, bare, entry->hostName, "Host",
                      bare);
            confCheckResult = -2;
            continue;
        }
        if (setHostResBit(host, j, dres) < 0)
            return fail();
    }

    // Step 7.
    int ncpuDefs = 0;
    for (const char* r : {"define_ncpus_procs", "define_ncpus_cores", "define_ncpus_threads"})
        ncpuDefs += hostHasResBit(host, findShortInfoResNo(r));
    if (ncpuDefs >= 2)
        nq_logmsg(LOG_ERR,
                  "The resources define_ncpus_procs, define_ncpus_cores and define_ncpus_threads "
                  "are mutually exclusive.  Two or more of these resources are defined for host %s",
                  entry->hostName);

    // Steps 8 and 9: model and type.
    entry->hostModel[HOST_TYPE_NAME_LEN - 1] = '\0';
    entry->hostType[HOST_TYPE_NAME_LEN - 1] = '\0';
    if (entry->hostModel[0] != '\0') {
        int m = findHostModelNo(entry->hostModel);
        if (m < 0) {
            refuse(requestMode, reply, prefix, "Unknown host model <%s>",
                   "%s: Unknown host model %s. Ignoring host.", entry->hostModel);
            return fail();
        }
        host->hostModel = static_cast<int16_t>(m);
    } else {
        host->hostFlags |= HFLAG_NO_MODEL;
        host->hostModel = 0;
    }
    if (entry->hostType[0] != '\0') {
        int t = findHostTypeNo(entry->hostType);
        if (t < 0) {
            refuse(requestMode, reply, prefix, "Unknown host type <%s>",
                   "%s: Unknown host type %s. Ignoring host.", entry->hostType);
            return fail();
        }
        host->hostType = static_cast<int16_t>(t);
    } else {
        host->hostFlags |= HFLAG_NO_TYPE;
        host->hostType = 0;
    }

    // Steps 10 and 11: name and kind.
    if (entry->flags & HFLAG_VNODE) {
        host->hostName = strdup(entry->hostName);
        host->hostFlags = static_cast<uint32_t>(entry->flags);
    } else {
        host->hostName = strdup(name);
    }
    if (host->hostName == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", prefix.c_str(), "strdup");
        return fail();
    }
    if (entry->server == 1 || entry->server == 2)
        host->hostFlags |= static_cast<uint32_t>(entry->server);

    // Step 12: the number follows the list the host goes into, so that a
    // vnode entered as a server never shares a number with a server.
    bool toServers = entry->server != 0 || (entry->flags & HFLAG_VNODE);
    hostNode* tail = toServers ? cluster->hostListTail : cluster->clientListTail;
    host->hostNo = static_cast<int16_t>(tail ? tail->hostNo + 1 : 0);

    // Step 13.
    if (saveHostIPAddr(host, list) < 0) {
        nq_logmsg(LOG_ERR, "%s: Can not save internet address of host %s", prefix.c_str(),
                  host->hostName);
        return fail();
    }
    ns_freeAddrinfo_(list);
    list = nullptr;

    // Step 14.
    host->statInfo.nDisks = entry->nDisks;
    host->rexPriority = entry->rexPriority;
    if (entry->busyThreshold != nullptr)
        for (int i = 0; i < allInfo.numIndx; i++)
            host->busyThreshold[i] = entry->busyThreshold[i];

    // Step 15: the run window, servers only.
    freeWeekWindows(host->week);
    host->windowCheckTime = 0;
    if (entry->server != 0 && window != nullptr && *window != '\0' && strcmp(window, "-") != 0) {
        host->windows = strdup(window);
        std::string text = window;
        size_t pos = 0;
        while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
            size_t end = text.find_first_of(" \t", pos);
            std::string word = text.substr(pos, end == std::string::npos ? end : end - pos);
            pos = end;
            if (parseTimeWindow(word.c_str(), host->week, host->hostName) < 0) {
                nq_logmsg(LOG_ERR, "%s: Bad time expression %s; ignored", prefix.c_str(),
                          word.c_str());
                confCheckResult = -2;
                free(host->windows);
                host->windows = nullptr;
                freeWeekWindows(host->week);
                host->windowCheckTime = 0;
                break;
            }
            host->windowCheckTime = pfTime();
            if (end == std::string::npos)
                break;
        }
    }
    if (host->windows == nullptr)
        host->windows = strdup("-");
    if (host->windows == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", prefix.c_str(), "strdup");
        return fail();
    }

    // Step 16.
    if (toServers) {
        host->inactivityCount = 0;
        if (insertServerAtTail(cluster, host) < 0)
            return fail();
    } else {
        host->inactivityCount = -1;
        if (insertClientAtTail(cluster, host) < 0)
            return fail();
    }

    // Step 17.
    zumod_set_hostflag(host);
    if (host->hostFlags & HFLAG_JOBVM)
        numJobVmHosts++;
    numKnownHosts++;
    return host;
}

const char* getLocalHostType() {
    return "NTX64";
}

int initTypeModel(hostNode* host) {
    static const char fname[] = "initTypeModel";
    if (host == nullptr)
        return -1;
    bool candidate = isMasterListHost_(host->hostName) != 0;
    clusterNode* cl = myClusterPtr;
    if (host->hostType == 0) {
        int t = findHostTypeNo(getLocalHostType());
        if (t < 0) {
            nq_logmsg(LOG_ERR, "%s: Unknown host type <%s>, using <DEFAULT>", fname,
                      getLocalHostType());
            t = 1;
        }
        host->hostType = static_cast<int16_t>(t);
        if (candidate && cl != nullptr) {
            if (t < 32)
                cl->typeClass |= static_cast<int32_t>(1u << t);
            if (growWords(&cl->hostTypeBitMaps, cl->typeBitWords, t / 32 + 1)) {
                cl->typeBitWords = cl->typeBitWords > t / 32 + 1 ? cl->typeBitWords : t / 32 + 1;
                cl->hostTypeBitMaps[t / 32] |= 1u << (t % 32);
            }
        }
    }
    if (host->hostType >= 0 && host->hostType < NQ_MAX_TYPES)
        snprintf(host->statInfo.hostType, sizeof host->statInfo.hostType, "%s",
                 allInfo.hostTypes[host->hostType]);
    if (host->hostModel == 0) {
        const char* arch = getLocalHostArch();
        if (arch == nullptr || *arch == '\0')
            arch = "NTX64";
        int m = doarchNameToNo(arch);
        if (m < 0)
            return -1;
        host->hostModel = static_cast<int16_t>(m);
        if (candidate && cl != nullptr) {
            if (m < 32)
                cl->modelClass |= static_cast<int32_t>(1u << m);
            if (growWords(&cl->hostModelBitMaps, cl->modelBitWords, m / 32 + 1)) {
                cl->modelBitWords = cl->modelBitWords > m / 32 + 1 ? cl->modelBitWords : m / 32 + 1;
                cl->hostModelBitMaps[m / 32] |= 1u << (m % 32);
            }
        }
    }
    if (host->hostModel >= 0 && host->hostModel < NQ_MAX_MODELS) {
        snprintf(host->statInfo.hostArch, sizeof host->statInfo.hostArch, "%s",
                 allInfo.hostArchs[host->hostModel]);
        allInfo.modelRefs[host->hostModel]++;
    }
    return 0;
}
