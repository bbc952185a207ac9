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
#include <functional>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"
#include "base/roq/conf/hostarch.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/restable.h"
#include "msg/addr.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/xtree.h"
#include "util/logger.h"
#include "util/nodepool.h"
#include "util/params.h"
#include "util/strutil.h"

int numKnownHosts = 0;
int numJobVmHosts = 0;

namespace {

// Host records come from a pool: a cluster of tens of thousands of hosts
// then takes its records a huge page at a time.
nodePool& hostPool() {
    static nodePool* pool = new nodePool(sizeof(hostNode));
    return *pool;
}

const float kNoValue = 2147483648.0f;  // 2^31: no load value, no threshold

int wordsFor(int bits) {
    return (bits > 0 ? bits : 0) / 32 + 1;
}

void enterAddrKey(hostNode* host, const struct sockaddr* addr) {
    if (myClusterPtr == nullptr)
        return;
    const char* key = hostAddrKey(addr);
    if (*key == '\0')
        return;
    h_addEnt_(&myClusterPtr->addrHash, key, nullptr)->value = host;
    hostAddrMapPut(myClusterPtr, addr, host);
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
    hostAddrMapDrop(myClusterPtr, addr, host);
}

}  // namespace

int isDhcpMode() {
    const char* v = nqParamValue(NQP_ZEB_DHCP_ENV);
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y') ? 1 : 0;
}

hostNode* initHostNode() {
    static const char fname[] = "initHostNode()";
    auto* host = static_cast<hostNode*>(hostPool().take());
    if (host == nullptr) {
        errno = ENOMEM;
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return nullptr;
    }
    memset(host, 0, sizeof *host);
    int numIndx = allInfo.numIndx > 0 ? allInfo.numIndx : 0;
    size_t nValues = static_cast<size_t>(numIndx > 0 ? numIndx : 1);
    host->resBitWords = wordsFor(allInfo.nRes);
    // All six arrays hold 4-byte words: one block, each array after the
    // other.
    const size_t statusWords = static_cast<size_t>(numIndx / 32 + 2);
    const size_t resWords = static_cast<size_t>(host->resBitWords);
    const size_t blockWords = statusWords + 3 * nValues + 2 * resWords;
    auto* words = static_cast<uint32_t*>(calloc(blockWords, 4));
    if (words == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        hostPool().give(host);
        return nullptr;
    }
    static_assert(sizeof(float) == sizeof(uint32_t), "the block holds 4-byte words");
    host->arrayBlock = words;
    host->arrayBlockWords = static_cast<int32_t>(blockWords);
    host->status = words;
    host->loadIndex = reinterpret_cast<float*>(words + statusWords);
    host->rawLoadIndex = host->loadIndex + nValues;
    host->busyThreshold = host->rawLoadIndex + nValues;
    host->resBitMaps = words + statusWords + 3 * nValues;
    host->DResBitMaps = host->resBitMaps + resWords;
    host->status[0] = HOST_STAT_UNAVAIL;
    hostRowChanged(host);
    for (int i = 0; i < numIndx; i++) {
        host->loadIndex[i] = kNoValue;
        host->rawLoadIndex[i] = kNoValue;
        if (i < 11 || allInfo.resTable == nullptr)
            host->busyThreshold[i] = 0;
        else
            host->busyThreshold[i] =
                allInfo.resTable[i].orderType == RES_DECR ? -kNoValue : kNoValue;
    }
    host->statInfo.procCount1 = 2;
    host->placeTasks = -1;
    return host;
}

namespace {

bool inArrayBlock(const hostNode* host, const void* array) {
    const auto* p = static_cast<const uint32_t*>(array);
    return host->arrayBlock != nullptr && p != nullptr &&
           std::less_equal<const uint32_t*>()(host->arrayBlock, p) &&
           std::less<const uint32_t*>()(p, host->arrayBlock + host->arrayBlockWords);
}

}  // namespace

void* resizeHostArray(hostNode* host, void* array, size_t oldBytes, size_t bytes) {
    if (host == nullptr || !inArrayBlock(host, array))
        return realloc(array, bytes);
    void* own = malloc(bytes > 0 ? bytes : 1);
    if (own != nullptr)
        memcpy(own, array, oldBytes < bytes ? oldBytes : bytes);
    return own;
}

void freeHostArray(hostNode* host, void* array) {
    if (host == nullptr || !inArrayBlock(host, array))
        free(array);
}

void freeHostNodes(hostNode* host, int all) {
    forgetPeerHost();
    // A record named as changed may be among them, and its place reused.
    if (host != nullptr)
        hostRowsChangedAll();
    while (host != nullptr) {
        hostNode* next = host->nextPtr;
        free(host->hostName);
        resetHostAddrs(host, 0);
        free(host->runWindow.windows);
        freeWeekWindows(host->runWindow.week);
        freeHostArray(host, host->busyThreshold);
        freeHostArray(host, host->loadIndex);
        freeHostArray(host, host->rawLoadIndex);
        freeHostArray(host, host->resBitMaps);
        freeHostArray(host, host->DResBitMaps);
        freeHostArray(host, host->status);
        free(host->arrayBlock);
        // The instances belong to their shared resources; only the list is
        // the host's.
        free(host->instances);
        free(host->instanceBits);
        xtree_free(host->topology);
        hostPool().give(host);
        if (!all)
            break;
        host = next;
    }
}

bool growHostResWords(hostNode* host, int want) {
    if (host == nullptr)
        return false;
    const int have = host->resBitWords > 0 ? host->resBitWords : 0;
    if (want <= have && host->resBitMaps != nullptr && host->DResBitMaps != nullptr)
        return true;
    if (want < have)
        want = have;
    const size_t oldBytes = sizeof(uint32_t) * static_cast<size_t>(have);
    const size_t bytes = sizeof(uint32_t) * static_cast<size_t>(want > 0 ? want : 1);
    // A null map held no words.
    auto* res = static_cast<uint32_t*>(
        resizeHostArray(host, host->resBitMaps, host->resBitMaps != nullptr ? oldBytes : 0, bytes));
    if (res == nullptr)
        return false;
    auto* dres = static_cast<uint32_t*>(resizeHostArray(
        host, host->DResBitMaps, host->DResBitMaps != nullptr ? oldBytes : 0, bytes));
    if (dres == nullptr) {
        // The first map has its new size already; only its word count is
        // the old one.
        if (res != host->resBitMaps && inArrayBlock(host, host->resBitMaps))
            free(res);
        else
            host->resBitMaps = res;
        return false;
    }
    const size_t keptRes = host->resBitMaps != nullptr ? static_cast<size_t>(have) : 0;
    const size_t keptDres = host->DResBitMaps != nullptr ? static_cast<size_t>(have) : 0;
    for (size_t w = keptRes; w < static_cast<size_t>(want); w++)
        res[w] = 0;
    for (size_t w = keptDres; w < static_cast<size_t>(want); w++)
        dres[w] = 0;
    host->resBitMaps = res;
    host->DResBitMaps = dres;
    host->resBitWords = want;
    return true;
}

int setHostResBit(hostNode* host, int j, int dres) {
    if (host == nullptr || j < 0)
        return -1;
    if (!growHostResWords(host, j / 32 + 1)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "setHostResBit", "realloc");
        return -1;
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
    // Start-up makes several keys per host: digits by hand.
    static char key[64];
    char* digits = key + 7;
    if (addr == nullptr) {
        key[0] = '\0';
        return key;
    }
    memcpy(key, "_ADDR_=", 7);
    *digits = '\0';
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(addr);
        putDecimal_(digits, in->sin_addr.s_addr);
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        uint32_t w[4];
        memcpy(w, &in6->sin6_addr, sizeof w);
        if (isV4MappedAddr(&in6->sin6_addr)) {
            putDecimal_(digits, w[3]);
        } else {
            for (int i = 0; i < 4; i++) {
                if (i > 0)
                    *digits++ = ' ';
                digits = putDecimal_(digits, w[i]);
            }
        }
    } else {
        key[0] = '\0';
    }
    return key;
}

const char* hostIdKey(int hostNo) {
    static char key[32] = "_ID_=";
    char* p = key + 5;
    long long no = hostNo;
    if (no < 0) {
        *p++ = '-';
        no = -no;
    }
    putDecimal_(p, static_cast<unsigned long long>(no));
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
    const int count = copyHostAddrs(host, list);
    if (count < 0)
        return -1;
    for (int i = 0; i < count; i++)
        enterAddrKey(host, reinterpret_cast<const struct sockaddr*>(&host->addr[i]));
    return 0;
}

int copyHostAddrs(hostNode* host, const struct addrinfo* list) {
    int count = 0;
    for (const struct addrinfo* ai = list; ai && ai->ai_addr && count < UINT16_MAX;
         ai = ai->ai_next)
        count++;
    if (resetHostAddrs(host, count) == nullptr)
        return count == 0 ? 0 : -1;
    const struct addrinfo* ai = list;
    for (int i = 0; i < count; i++, ai = ai->ai_next)
        sockAddrToSlot_(&host->addr[i], sizeof(hostAddr), ai->ai_addr, ai->ai_addrlen);
    host->naddr = static_cast<uint16_t>(count);
    return count;
}

hostAddr* resetHostAddrs(hostNode* host, int count) {
    if (host->addr != &host->addrSlot)
        free(host->addr);
    host->addr = nullptr;
    host->naddr = 0;
    if (count <= 0)
        return nullptr;
    if (count == 1) {
        memset(&host->addrSlot, 0, sizeof host->addrSlot);
        host->addr = &host->addrSlot;
    } else if ((host->addr = static_cast<hostAddr*>(calloc(count, sizeof(hostAddr)))) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "resetHostAddrs", "calloc");
    }
    return host->addr;
}

int addHostIPAddr(hostNode* host, const struct sockaddr* addr) {
    if (host == nullptr || addr == nullptr || host->naddr == UINT16_MAX)
        return -1;
    const size_t bytes = static_cast<size_t>(host->naddr + 1) * sizeof(hostAddr);
    hostAddr* grown;
    if (host->naddr == 0 && host->addr == nullptr) {
        grown = &host->addrSlot;
    } else if (host->addr == &host->addrSlot) {
        grown = static_cast<hostAddr*>(malloc(bytes));
        if (grown != nullptr)
            memcpy(grown, &host->addrSlot, sizeof host->addrSlot);
    } else {
        grown = static_cast<hostAddr*>(realloc(host->addr, bytes));
    }
    if (grown == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addHostIPAddr", "realloc");
        return -1;
    }
    host->addr = grown;
    hostAddr* slot = &host->addr[host->naddr];
    int len = sockAddrLen_(addr);
    sockAddrToSlot_(slot, sizeof *slot, addr,
                    len > 0 ? static_cast<size_t>(len) : sizeof(struct sockaddr));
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
        sockAddrToSlot_(out, HOST_ADDR_SLOT, list->ai_addr, list->ai_addrlen);
        ns_freeAddrinfo_(list);
        return 1;
    }
    if (host->naddr == 0 || host->addr == nullptr)
        return 0;
    memcpy(out, &host->addr[0], sizeof(hostAddr));
    return 1;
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
        if (candidate && cl != nullptr)
            setClassBit(&cl->hostTypeBitMaps, &cl->typeBitWords, &cl->typeClass, t);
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
        if (candidate && cl != nullptr)
            setClassBit(&cl->hostModelBitMaps, &cl->modelBitWords, &cl->modelClass, m);
    }
    if (host->hostModel >= 0 && host->hostModel < NQ_MAX_MODELS) {
        snprintf(host->statInfo.hostArch, sizeof host->statInfo.hostArch, "%s",
                 allInfo.hostArchs[host->hostModel]);
        countModelRef(host->hostModel);
    }
    return 0;
}
