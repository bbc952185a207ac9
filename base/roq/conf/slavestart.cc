// The slave-only start.  The minimal cluster knows only the master
// candidates and the local host: enough to find the master, recognise its
// announcements and send it the load; the master's slave configuration
// completes the tables later.
#include "base/roq/conf/slavestart.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/localstore.h"
#include "base/roq/conf/restable.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "util/logger.h"

namespace {

const char kFn[] = "slaveOnlyPreConf";

void enterHost(clusterNode* cluster, hostNode* host) {
    host->nextPtr = cluster->hostList;
    cluster->hostList = host;
    hostRowsChangedAll();
    h_addEnt_(&cluster->hostHash, host->hostName, nullptr)->value = host;
    enterServerNo(cluster, host);
}

// A master candidate's record, linked; a candidate that cannot be named,
// resolved or given its addresses is left out with a message.  false only
// without memory.
bool addCandidate(clusterNode* cluster, int i) {
    hostNode* host = initHostNode();
    if (host == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return false;
    }
    host->hostNo = i;
    host->masterCandidate = 1;
    const char* entry = getMasterListEntry_(i);
    struct addrinfo* ai = nullptr;
    if (entry == nullptr || *entry == '\0') {
        nq_logmsg(LOG_ERR, "%s: the name of master candidate <%d> is NULL", kFn, i);
    } else if ((ai = ns_getAddrinfoByName_(entry)) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Can not get host entry for host %s", kFn, entry);
    } else if ((host->hostName = strdup(ai->ai_canonname ? ai->ai_canonname : entry)) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        ns_freeAddrinfo_(ai);
        freeHostNodes(host, 0);
        return false;
    } else if (saveHostIPAddr(host, ai) < 0) {
        nq_logmsg(LOG_ERR, "%s: Can not save internet address of host %s", kFn, entry);
    } else {
        ns_freeAddrinfo_(ai);
        enterHost(cluster, host);
        cluster->numServers++;
        numKnownHosts++;
        return true;
    }
    ns_freeAddrinfo_(ai);
    freeHostNodes(host, 0);
    return true;
}

int clusterHostAnswer(const char* name, int ttl) {
    (void)ttl;
    return clusterHostCallback(name);
}

}  // namespace

int slaveOnlyPreConf() {
    auto* cluster = static_cast<clusterNode*>(calloc(1, sizeof(clusterNode)));
    if (cluster == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return -1;
    }
    cluster->clusterNo = -1;
    cluster->status = CLUST_STAT_INITIAL;
    cluster->masterChannel = -1;
    cluster->cacheInterval = 60;
    h_initTab(&cluster->hostHash, 5471);
    h_initTab(&cluster->clientHash, 1361);
    h_initTab(&cluster->addrHash, 5471);
    clearClusterAdmins();
    // The minimal cluster is the whole cluster list of a slave-only host.
    clusterNodeList = cluster;
    storeMyCluster(cluster);
    storeMyHost(nullptr);

    int count = getMasterListCount_();
    for (int i = 0; i < count; i++)
        if (!addCandidate(cluster, i))
            return -1;

    hostNode* me = initHostNode();
    if (me == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return -1;
    }
    me->hostNo = HOST_NO_SLAVE_ONLY;
    const char* name = nq_getmyhostname2();
    struct addrinfo* ai = nullptr;
    if (name == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Can not get my host name", kFn);
    } else if ((ai = ns_getAddrinfoByName_(name)) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Can not get host entry for host %s", kFn, name);
    } else if ((me->hostName = strdup(name)) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
    } else {
        enterHost(cluster, me);
        me->statInfo.nDisks = 0;
        me->statInfo.port = 0;
        storeMyHost(me);
        int rc = saveHostIPAddr(me, ai);
        ns_freeAddrinfo_(ai);
        if (rc < 0) {
            nq_logmsg(LOG_ERR, "%s: Can not save internet address of host %s", kFn, name);
            return -1;
        }
        ns_setClusterHostCallback_(clusterHostAnswer);
        return 0;
    }
    ns_freeAddrinfo_(ai);
    freeHostNodes(me, 0);
    return -1;
}
