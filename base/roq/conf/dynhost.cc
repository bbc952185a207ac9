// Removing float clients from the local cluster.
#include "base/roq/conf/dynhost.h"

#include "base/roq/conf/clusterrec.h"
#include "util/logger.h"

int removeFloatClientHost(hostNode* host) {
    static const char fname[] = "removeFloatClientHost()";
    nq_logmsg(LOG_DEBUG, "%s Entering ... ", fname);
    clusterNode* cl = myClusterPtr;
    if (host == nullptr || cl == nullptr) {
        nq_logmsg(LOG_ERR, "%s: hostNode is invalid", fname);
        return -1;
    }
    hostNode* prev = nullptr;
    hostNode* h = cl->clientList;
    while (h != nullptr && h != host) {
        prev = h;
        h = h->nextPtr;
    }
    if (h == nullptr) {
        nq_logmsg(LOG_ERR, "%s: host <%s> not found in client list", fname, host->hostName);
        return -1;
    }
    if (hEnt* e = h_getEnt_(&cl->clientHash, host->hostName); e && e->value == host)
        h_delEnt_(&cl->clientHash, e);
    if (hEnt* e = h_getEnt_(&cl->clientHash, hostIdKey(host->hostNo)); e && e->value == host)
        h_delEnt_(&cl->clientHash, e);
    for (int i = 0; i < host->naddr; i++) {
        hEnt* e = h_getEnt_(&cl->addrHash,
                            hostAddrKey(reinterpret_cast<const struct sockaddr*>(&host->addr[i])));
        if (e && e->value == host)
            h_delEnt_(&cl->addrHash, e);
    }
    if (prev == nullptr)
        cl->clientList = host->nextPtr;
    else
        prev->nextPtr = host->nextPtr;
    if (cl->clientListTail == host)
        cl->clientListTail = prev;
    numKnownHosts--;
    host->nextPtr = nullptr;
    freeHostNodes(host, 0);
    return 0;
}
