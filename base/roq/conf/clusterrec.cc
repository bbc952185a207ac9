// Cluster records and their list.
//
// A record is created only when at least one of its servers resolves: the
// server addresses are how the master reaches another cluster's master.
#include "base/roq/conf/clusterrec.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/confsection.h"
#include "msg/namecache.h"
#include "util/logger.h"

clusterNode* clusterNodeList = nullptr;
clusterNode* myClusterPtr = nullptr;
hostNode* myHostPtr = nullptr;
hTab clusterNameHash;

namespace {

int clusterCounter = 0;
bool nameHashReady = false;

void freeCluster(clusterNode* c) {
    if (c == nullptr)
        return;
    free(c->clusterName);
    free(c->masterName);
    free(c->managerName);
    free(c->eroqArgs);
    free(c->authMethod);
    free(c->localAuthMethod);
    free(c->resBitMaps);
    free(c->hostTypeBitMaps);
    free(c->hostModelBitMaps);
    free(c->adminIds);
    if (c->adminNames != nullptr)
        for (int i = 0; i < c->nAdmins; i++)
            free(c->adminNames[i]);
    free(c->adminNames);
    if (c->hostHash.buckets)
        h_freeTab_(&c->hostHash, H_KEEP_VALUES);
    if (c->clientHash.buckets)
        h_freeTab_(&c->clientHash, H_KEEP_VALUES);
    if (c->addrHash.buckets)
        h_freeTab_(&c->addrHash, H_KEEP_VALUES);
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
    // Reading another cluster's cluster file comes with the cluster file
    // reader; until then a cluster without servers has none.
    (void)name;
    return "";
}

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

    // Each resolved name gives its first address, up to the slots there are.
    // Condensed names ("host[1-3]") are not expanded here yet: such a word
    // does not resolve and is reported like any unknown host.
    std::string list = servers;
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
    myClusterPtr = nullptr;
    myHostPtr = nullptr;
    clusterCounter = 0;
}
