// Cluster records and their list.
//
// A record is created only when at least one of its servers resolves: the
// server addresses are how the master reaches another cluster's master.
// The host lists hang off the records; the local cluster's hashes find a
// host by name, number or address in one probe.
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostaddrmap.h"

#include <netdb.h>
#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/localstore.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/settingsfill.h"
#include "base/roq/conf/startvars.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "util/condensed.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"

clusterNode* clusterNodeList = nullptr;
namespace {
clusterNode* myClusterStore = nullptr;
hostNode* myHostStore = nullptr;
}  // namespace
clusterNode* const& myClusterPtr = myClusterStore;
hostNode* const& myHostPtr = myHostStore;
hTab clusterNameHash;

void storeMyCluster(clusterNode* cluster) {
    myClusterStore = cluster;
}

void storeMyHost(hostNode* host) {
    myHostStore = host;
}

void setMyClusterForTest_(clusterNode* cluster) {
    myClusterStore = cluster;
}

void setMyHostForTest_(hostNode* host) {
    myHostStore = host;
}

namespace {

int clusterCounter = 0;
bool nameHashReady = false;

void freeCluster(clusterNode* c) {
    if (c == nullptr)
        return;
    freeHostNodes(c->hostList, 1);
    freeHostNodes(c->clientList, 1);
    free(c->clusterName);
    free(c->masterName);
    free(c->managerName);
    free(c->eroqArgs);
    free(c->authMethod);
    free(c->localAuthMethod);
    free(c->resBitMaps);
    free(c->hostTypeBitMaps);
    free(c->hostModelBitMaps);
    free(c->serverByNo);
    free(c->adminIds);
    if (c->adminNames != nullptr)
        for (int i = 0; i < c->nAdmins; i++)
            free(c->adminNames[i]);
    free(c->adminNames);
    if (c->indexNames != nullptr) {
        // The local cluster's index names end with a null entry.
        for (char** p = c->indexNames; *p != nullptr; p++)
            free(*p);
        free(c->indexNames);
    }
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_resourceInfoReply(&fx, &c->sharedRscInfo, nullptr);
    if (c->hostHash.buckets)
        h_freeTab_(&c->hostHash, H_KEEP_VALUES);
    if (c->clientHash.buckets)
        h_freeTab_(&c->clientHash, H_KEEP_VALUES);
    if (c->addrHash.buckets)
        h_freeTab_(&c->addrHash, H_KEEP_VALUES);
    hostAddrMapFree(c);
    free(c);
}

}  // namespace

clusterNode* findClusterByName(clusterNode* list, const char* name) {
    if (name == nullptr)
        return nullptr;
    for (clusterNode* c = list; c != nullptr; c = c->nextPtr)
        if (c->clusterName != nullptr && strcmp(c->clusterName, name) == 0)
            return c;
    return nullptr;
}

const char* findClusterServers(const char* name) {
    static const char fname[] = "findClusterServers";
    static std::string result;
    result.clear();
    char path[PATH_MAX];
    FILE* fp = name ? openClusterFile(name, path, nullptr) : nullptr;
    if (fp == nullptr)
        return result.c_str();
    int lineNum = 0;
    int taken = 0;
    char* begin;
    while ((begin = nextBeginLine(fp, &lineNum)) != nullptr) {
        char* cursor = begin;
        char* section = readNextWord_(&cursor);
        if (section == nullptr || strcasecmp(section, "host") != 0) {
            std::string sec = section ? section : "";
            doSkipSection(fp, &lineNum, path, sec.c_str());
            continue;
        }
        int inInclude = 0, refused = 0;
        char* line = getNextLineFilterInclude(fp, &lineNum, nullptr, path, &inInclude, &refused);
        if (line == nullptr)
            break;
        cursor = line;
        char* first = readNextWord_(&cursor);
        if (first == nullptr || strcasecmp(first, "end") == 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Keyword expected after Begin, ignoring section", fname,
                      path, lineNum);
            confCheckResult = -2;
            continue;
        }
        // The keyword line is behind us: the first word of each value line
        // up to the End line is a host name.
        while ((line = getNextLineFilterInclude(fp, &lineNum, nullptr, path, &inInclude,
                                                &refused)) != nullptr) {
            cursor = line;
            char* word = readNextWord_(&cursor);
            if (word != nullptr && strcasecmp(word, "end") == 0)
                break;
            if (word == nullptr || strstr(line, "vnode") != nullptr ||
                taken >= CLUSTER_SERVER_NAMES)
                continue;
            result += word;
            result += ' ';
            taken++;
        }
    }
    fclose(fp);
    return result.c_str();
}

namespace {

// Expands the condensed names of a servers text into one blank-separated
// list; words that do not expand are logged and left out.
std::string expandServers(const char* servers, const char* name, const char* file, int line) {
    static const char fname[] = "addCluster()";
    std::string copy = servers;
    std::string joined;
    char* cursor = copy.data();
    char* word;
    while ((word = readNextBracketWord_(&cursor)) != nullptr) {
        std::string w = word;
        int count = 0, code = 0;
        char** names = expandCondensedNames(w.c_str(), &count, 2147483647, &code);
        if (names == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s around line %d: Invalid host %s for cluster %s, ignoring",
                      fname, file, line, w.c_str(), name);
            nq_logmsg(LOG_DEBUG, "%s: expand %s failed, result=%d", fname, w.c_str(), code);
            confCheckResult = -2;
            continue;
        }
        for (int i = 0; i < count; i++) {
            if (!joined.empty())
                joined += ' ';
            joined += names[i];
            free(names[i]);
        }
        free(names);
    }
    return joined;
}

}  // namespace

clusterNode* addCluster(const char* name, const char* servers, const char* file, int line) {
    static const char fname[] = "addCluster()";
    if (name == nullptr)
        name = "";
    if (strlen(name) > CLUSTER_NAME_MAX) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring "
                  "cluster",
                  fname, file, line, name, CLUSTER_NAME_MAX);
        confCheckResult = -2;
        return nullptr;
    }
    if (findClusterByName(clusterNodeList, name) != nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s around line %d: Ignoring duplicate cluster %s", fname, file,
                  line, name);
        confCheckResult = -2;
        return nullptr;
    }
    clusterNode* c = static_cast<clusterNode*>(calloc(1, sizeof(clusterNode)));
    if (c == nullptr || (c->clusterName = strdup(name)) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        free(c);
        return nullptr;
    }
    c->clusterNo = static_cast<int16_t>(clusterCounter++);
    if (servers == nullptr || *servers == '\0')
        servers = findClusterServers(name);
    std::string list = servers;
    if (list.find('[') != std::string::npos)
        list = expandServers(list.c_str(), name, file, line);

    // Each resolved name gives its first address, up to the slots there are.
    for (char *save = nullptr, *word = strtok_r(list.data(), " \t", &save); word != nullptr;
         word = strtok_r(nullptr, " \t", &save)) {
        if (c->nServerAddr >= CLUSTER_SERVER_ADDRS)
            break;
        struct addrinfo* ai = ns_getAddrinfoByName_(word);
        if (ai == nullptr || ai->ai_addr == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s around line %d: Invalid host %s for cluster %s, ignoring",
                      fname, file, line, word, name);
            confCheckResult = -2;
            ns_freeAddrinfo_(ai);
            continue;
        }
        size_t len = ai->ai_addrlen;
        if (len > sizeof(struct sockaddr_storage))
            len = sizeof(struct sockaddr_storage);
        memcpy(&c->serverAddr[c->nServerAddr++], ai->ai_addr, len);
        ns_freeAddrinfo_(ai);
    }
    if (c->nServerAddr == 0) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: No server hosts found for cluster %s, ignoring cluster",
                  fname, file, line, name);
        confCheckResult = -2;
        freeCluster(c);
        return nullptr;
    }
    c->status =
        CLUST_STAT_CREATED | CLUST_STAT_EXCHANGE | CLUST_STAT_ACCEPT | CLUST_STAT_INFO_FLAG8;
    c->masterChannel = -1;
    c->cacheInterval = 60;
    h_initTab(&c->hostHash, 5471);
    h_initTab(&c->clientHash, 1361);
    h_initTab(&c->addrHash, 5471);
    c->nextPtr = clusterNodeList;
    clusterNodeList = c;
    if (!nameHashReady) {
        h_initTab(&clusterNameHash, 0);
        nameHashReady = true;
    }
    h_addEnt_(&clusterNameHash, name, nullptr)->value = c;
    return c;
}

void resetClusterRecs_() {
    while (clusterNodeList != nullptr) {
        clusterNode* next = clusterNodeList->nextPtr;
        freeCluster(clusterNodeList);
        clusterNodeList = next;
    }
    if (nameHashReady)
        h_freeTab_(&clusterNameHash, H_KEEP_VALUES);
    nameHashReady = false;
    myClusterStore = nullptr;
    myHostStore = nullptr;
    clusterCounter = 0;
    numKnownHosts = 0;
    numJobVmHosts = 0;
}

namespace {

// Removes a key only while it still names this host.
void delKeyOf(hTab* tab, const char* key, const hostNode* host) {
    if (tab->buckets == nullptr || key == nullptr || *key == '\0')
        return;
    hEnt* ent = h_getEnt_(tab, key);
    if (ent != nullptr && ent->value == host)
        h_delEnt_(tab, ent);
}

void putKey(hTab* tab, const char* key, hostNode* host) {
    if (tab->buckets == nullptr || key == nullptr || *key == '\0')
        return;
    h_addEnt_(tab, key, nullptr)->value = host;
}

const sockaddr* addrOf(const hostNode* host, int i) {
    return reinterpret_cast<const sockaddr*>(&host->addr[i]);
}

void enterKeys(clusterNode* cluster, hTab* tab, hostNode* host) {
    putKey(tab, host->hostName, host);
    if (host->hostName != nullptr) {
        const std::string key = hostNameKey(host->hostName);
        if (key != host->hostName)
            putKey(tab, key.c_str(), host);
        const std::string shortKey = hostShortKey(host->hostName);
        if (tab->buckets != nullptr && h_getEnt_(tab, shortKey.c_str()) == nullptr)
            putKey(tab, shortKey.c_str(), host);
    }
    for (int i = 0; i < host->naddr; i++) {
        putKey(&cluster->addrHash, hostAddrKey(addrOf(host, i)), host);
        if (cluster->addrHash.buckets != nullptr && *hostAddrKey(addrOf(host, i)) != '\0')
            hostAddrMapPut(cluster, addrOf(host, i), host);
    }
}

// Forgets the number only while it still names this host.
void dropServerNo(clusterNode* cluster, const hostNode* host, int hostNo) {
    if (hostNo >= 0 && hostNo < cluster->serverByNoSlots && cluster->serverByNo[hostNo] == host)
        cluster->serverByNo[hostNo] = nullptr;
}

}  // namespace

void enterServerNo(clusterNode* cluster, hostNode* host) {
    if (cluster == nullptr || host == nullptr || host->hostNo < 0)
        return;
    const int no = host->hostNo;
    if (no >= cluster->serverByNoSlots) {
        int slots = cluster->serverByNoSlots > 0 ? cluster->serverByNoSlots : 64;
        while (slots <= no)
            slots = slots > INT_MAX / 2 ? INT_MAX : slots * 2;
        auto* grown = static_cast<hostNode**>(
            realloc(cluster->serverByNo, sizeof(hostNode*) * static_cast<size_t>(slots)));
        if (grown == nullptr)
            return;
        memset(grown + cluster->serverByNoSlots, 0,
               sizeof(hostNode*) * static_cast<size_t>(slots - cluster->serverByNoSlots));
        cluster->serverByNo = grown;
        cluster->serverByNoSlots = slots;
    }
    cluster->serverByNo[no] = host;
}

hostNode* findServerByNo(const clusterNode* cluster, int hostNo) {
    if (cluster == nullptr || hostNo < 0)
        return nullptr;
    if (hostNo < cluster->serverByNoSlots)
        return cluster->serverByNo[hostNo];
    // Past the array only when it could not grow.
    return findHostNodeByNo(cluster->hostList, hostNo);
}

std::string hostNameKey(const char* name) {
    std::string key = name != nullptr ? name : "";
    if (!key.empty() && key.back() == '.')
        key.pop_back();
    for (char& c : key)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return key;
}

std::string hostShortKey(const char* name) {
    std::string key = hostNameKey(name);
    return "\x01" + key.substr(0, key.find('.'));
}

void dropNameKeys(hTab* tab, hostNode* list, hostNode* host) {
    if (host == nullptr || host->hostName == nullptr)
        return;
    delKeyOf(tab, host->hostName, host);
    delKeyOf(tab, hostNameKey(host->hostName).c_str(), host);
    const std::string shortKey = hostShortKey(host->hostName);
    hEnt* ent = tab->buckets != nullptr ? h_getEnt_(tab, shortKey.c_str()) : nullptr;
    if (ent == nullptr || ent->value != host)
        return;
    h_delEnt_(tab, ent);
    // Another host of that short name takes the index over (a removal is
    // rare; the lookups never walk).
    for (hostNode* h = list; h != nullptr; h = h->nextPtr)
        if (h != host && h->hostName != nullptr && hostShortKey(h->hostName) == shortKey) {
            putKey(tab, shortKey.c_str(), h);
            break;
        }
}

void enterRemoteHostKeys(clusterNode* cluster, hostNode* host, int server) {
    if (cluster == nullptr || host == nullptr)
        return;
    hTab* tab = server ? &cluster->hostHash : &cluster->clientHash;
    putKey(tab, host->hostName, host);
    if (host->hostName != nullptr) {
        const std::string key = hostNameKey(host->hostName);
        if (key != host->hostName)
            putKey(tab, key.c_str(), host);
        const std::string shortKey = hostShortKey(host->hostName);
        if (tab->buckets != nullptr && h_getEnt_(tab, shortKey.c_str()) == nullptr)
            putKey(tab, shortKey.c_str(), host);
    }
}

void dropRemoteHostKeys(clusterNode* cluster, hostNode* host, int server) {
    if (cluster == nullptr || host == nullptr)
        return;
    hTab* tab = server ? &cluster->hostHash : &cluster->clientHash;
    // The whole list goes: no other host takes a short name over.
    dropNameKeys(tab, nullptr, host);
}

int insertServerAtTail(clusterNode* cluster, hostNode* host) {
    if (cluster == nullptr || host == nullptr)
        return -1;
    enterKeys(cluster, &cluster->hostHash, host);
    enterServerNo(cluster, host);
    host->nextPtr = nullptr;
    if (cluster->hostListTail != nullptr)
        cluster->hostListTail->nextPtr = host;
    else
        cluster->hostList = host;
    cluster->hostListTail = host;
    hostRowsChangedAll();
    return 0;
}

int insertClientAtTail(clusterNode* cluster, hostNode* host) {
    if (cluster == nullptr || host == nullptr)
        return -1;
    enterKeys(cluster, &cluster->clientHash, host);
    host->nextPtr = nullptr;
    if (cluster->clientListTail != nullptr)
        cluster->clientListTail->nextPtr = host;
    else
        cluster->clientList = host;
    cluster->clientListTail = host;
    return 0;
}

int removeHost(clusterNode* cluster, hostNode* host) {
    if (cluster == nullptr || host == nullptr)
        return 1;
    dropNameKeys(&cluster->hostHash, cluster->hostList, host);
    dropServerNo(cluster, host, host->hostNo);
    for (int i = 0; i < host->naddr; i++) {
        delKeyOf(&cluster->addrHash, hostAddrKey(addrOf(host, i)), host);
        hostAddrMapDrop(cluster, addrOf(host, i), host);
    }
    hostNode* prev = nullptr;
    for (hostNode* h = cluster->hostList; h != nullptr; prev = h, h = h->nextPtr) {
        if (h != host)
            continue;
        if (prev == nullptr)
            cluster->hostList = h->nextPtr;
        else
            prev->nextPtr = h->nextPtr;
        if (cluster->hostListTail == host)
            cluster->hostListTail = prev;
        host->nextPtr = nullptr;
        hostRowsChangedAll();
        break;
    }
    return 1;
}

void markRemoteClusters() {
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (myClusterPtr != nullptr && c->clusterName != nullptr &&
            myClusterPtr->clusterName != nullptr &&
            strcmp(c->clusterName, myClusterPtr->clusterName) == 0)
            continue;
        changeClusterStatus(c, 0, CLUST_STAT_EQUIV | CLUST_STAT_EXCHANGE);
    }
}

void changeClusterStatus(clusterNode* cluster, uint32_t clear, uint32_t set) {
    cluster->status = (cluster->status & ~clear) | set;
}

int reCheckClusterClass(clusterNode* cluster) {
    static const char fname[] = "reCheckClusterClass()";
    if (cluster == nullptr)
        return -1;
    cluster->resClass = cluster->typeClass = cluster->modelClass = 0;
    cluster->numServers = cluster->numClients = cluster->nRes = 0;
    nq_logmsg(LOG_DEBUG, "reCheckClusterClass: cluster <%s>",
              cluster->clusterName ? cluster->clusterName : "");

    // The arrays cover the tables as they are now and every host's own bit
    // array, which may have grown with the resource table.
    int resWords = allInfo.nRes / 32 + 1;
    for (hostNode* list : {cluster->hostList, cluster->clientList})
        for (hostNode* h = list; h != nullptr; h = h->nextPtr)
            if (h->resBitWords > resWords)
                resWords = h->resBitWords;
    if (!growBitWords(&cluster->resBitMaps, &cluster->resBitWords, resWords) ||
        !growBitWords(&cluster->hostTypeBitMaps, &cluster->typeBitWords, NQ_MAX_TYPES / 32 + 1) ||
        !growBitWords(&cluster->hostModelBitMaps, &cluster->modelBitWords,
                      NQ_MAX_MODELS / 32 + 1)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    memset(cluster->resBitMaps, 0, sizeof(uint32_t) * cluster->resBitWords);
    memset(cluster->hostTypeBitMaps, 0, sizeof(uint32_t) * cluster->typeBitWords);
    memset(cluster->hostModelBitMaps, 0, sizeof(uint32_t) * cluster->modelBitWords);

    for (int pass = 0; pass < 2; pass++) {
        for (hostNode* h = pass == 0 ? cluster->hostList : cluster->clientList; h != nullptr;
             h = h->nextPtr) {
            if (pass == 0)
                cluster->numServers++;
            else
                cluster->numClients++;
            cluster->resClass |= h->resClass;
            if (h->hostType >= 0 && h->hostType < NQ_MAX_TYPES)
                setClassBit(&cluster->hostTypeBitMaps, &cluster->typeBitWords, &cluster->typeClass,
                            h->hostType);
            if (h->hostModel >= 0 && h->hostModel < NQ_MAX_MODELS)
                setClassBit(&cluster->hostModelBitMaps, &cluster->modelBitWords,
                            &cluster->modelClass, h->hostModel);
            for (int w = 0; w < h->resBitWords && h->resBitMaps != nullptr; w++)
                cluster->resBitMaps[w] |= h->resBitMaps[w];
        }
    }
    for (int w = 0; w < cluster->resBitWords; w++)
        cluster->nRes += __builtin_popcount(cluster->resBitMaps[w]);
    return 0;
}

int reCheckClass() {
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (reCheckClusterClass(c) < 0)
            return -1;
    if (exchIntvl == 15.0f && myClusterPtr != nullptr && myClusterPtr->numServers > 0) {
        int n = myClusterPtr->numServers;
        roqSettingsToFill().clusterParams.exchIntvl = 15.0f * static_cast<float>((n + 999) / 1000);
        nq_logmsg(LOG_INFO, "%s: numhosts %d so reset exchIntvl to %4.2f", "reCheckClass", n,
                  static_cast<double>(exchIntvl));
    }
    return 0;
}

int orderMasterCandidates() {
    static const char fname[] = "orderMasterCandidates";
    clusterNode* cl = myClusterPtr;
    if (cl == nullptr)
        return -1;
    int count = getMasterListCount_();
    if (count <= 0) {
        int n = 0;
        for (hostNode* h = cl->hostList; h != nullptr; h = h->nextPtr) {
            h->masterCandidate = 1;
            n++;
        }
        roqSettingsToFill().numMasterCandidates = n;
        return 0;
    }

    // serverByNo follows the numbers the hosts have now; a host whose number
    // the renumbering changes is moved after it, so that a number always
    // finds the host that carries it.  The numbers are a permutation: a
    // number taken by another host was given up by its holder, and most
    // hosts (all behind the candidates that were first already) keep theirs
    // and their slots.
    std::vector<hostNode*> rest;
    std::vector<std::pair<hostNode*, int>> before;
    for (hostNode* h = cl->hostList; h != nullptr; h = h->nextPtr) {
        h->masterCandidate = 0;
        rest.push_back(h);
        before.emplace_back(h, h->hostNo);
    }
    std::vector<hostNode*> ordered;
    bool anyValid = false;
    for (int i = 0; i < count; i++) {
        const char* entry = getMasterListEntry_(i);
        hostNode* match = nullptr;
        if (entry == nullptr || *entry == '\0') {
            nq_logmsg(LOG_WARNING,
                      "%s: the master candidate No <%d> isn't a valid host. Ignoring master "
                      "candidate",
                      fname, i);
        } else {
            for (hostNode*& h : rest)
                if (h != nullptr && hostNameMatch_(h->hostName, entry)) {
                    match = h;
                    h = nullptr;
                    break;
                }
            if (match == nullptr) {
                nq_logmsg(LOG_WARNING,
                          "%s: the master candidate <%s> doesn't belong to this cluster. "
                          "Ignoring master candidate",
                          fname, entry);
                freeMasterListEntry_(i);
            }
        }
        if (match != nullptr) {
            match->hostNo = i;
            match->masterCandidate = 1;
            ordered.push_back(match);
            anyValid = true;
        } else if (i == count - 1 && !anyValid) {
            // No host matched: numbers and keys are as they were.
            // The family the operator wrote the list in.
            nq_logmsg(LOG_ERR, "%s: There is no valid host in %s_MASTER_LIST", fname, paramPrefix);
            return -1;
        }
    }
    int next = count;
    for (hostNode* h : rest)
        if (h != nullptr) {
            h->hostNo = next++;
            ordered.push_back(h);
        }
    cl->hostList = nullptr;
    cl->hostListTail = nullptr;
    hostRowsChangedAll();
    for (hostNode* h : ordered) {
        h->nextPtr = nullptr;
        if (cl->hostListTail != nullptr)
            cl->hostListTail->nextPtr = h;
        else
            cl->hostList = h;
        cl->hostListTail = h;
    }
    for (const auto& [h, old] : before)
        if (h->hostNo != old)
            dropServerNo(cl, h, old);
    for (const auto& [h, old] : before)
        if (h->hostNo != old)
            enterServerNo(cl, h);
    return 0;
}

int isMasterCandidateHost(const hostNode* host) {
    return host != nullptr && host->masterCandidate != 0;
}

int checkExchangeHostNumbers(const clusterNode* cluster, const char* fname) {
    bool exchanges = false;
    for (const clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (c != cluster && (c->status & CLUST_STAT_EXCHANGE))
            exchanges = true;
    if (!exchanges)
        return 0;
    for (const hostNode* list : {cluster->hostList, cluster->clientList})
        for (const hostNode* h = list; h != nullptr; h = h->nextPtr)
            if (h->hostNo > HOST_NO_EXCHANGE_MAX) {
                nq_logmsg(LOG_ERR,
                          "%s: cluster %s has more than %d %s; the information it exchanges with "
                          "other clusters cannot number host %s (%d). Split the cluster or leave "
                          "the other clusters out of the exchange",
                          fname, cluster->clusterName ? cluster->clusterName : "",
                          HOST_NO_EXCHANGE_MAX + 1,
                          list == cluster->hostList ? "servers" : "clients",
                          h->hostName ? h->hostName : "", h->hostNo);
                return -1;
            }
    return 0;
}

char* mycat(char* text, const char* add, const char* caller) {
    if (add == nullptr)
        return text;
    size_t have = text ? strlen(text) : 0;
    auto* grown = static_cast<char*>(realloc(text, have + strlen(add) + 1));
    if (grown == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", caller, "mycat");
        nqerrno = NQE_NO_MEM;
        return text;
    }
    strcpy(grown + have, add);
    return grown;
}

void orBitMaps(int count, uint32_t* target, const uint32_t* source) {
    for (int i = 0; i < count / 32 + 1; i++)
        target[i] |= source[i];
}

void setClassBit(uint32_t** words, int* have, int* classWord, int i) {
    if (i < 32)
        *classWord |= static_cast<int>(1u << i);
    if (growBitWords(words, have, i / 32 + 1))
        (*words)[i / 32] |= 1u << (i % 32);
}
