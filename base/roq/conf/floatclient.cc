// Float clients: client hosts admitted at run time when they first talk to
// the master from the float-client address range, kept at the tail of the
// local cluster's client list until their address passes to another host or
// they join as dynamic servers.
#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostaddrmap.h"
#include "msg/addr.h"
#include "util/logger.h"

hostNode* addFloatClientHost(const struct addrinfo* list) {
    static const char fname[] = "addFloatClientHost()";
    if (list == nullptr || list->ai_canonname == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Invalid hostAddr. Ignoring host.", fname);
        return nullptr;
    }
    clusterNode* cl = myClusterPtr;
    if (cl == nullptr)
        return nullptr;
    const char* name = list->ai_canonname;
    if (findClusterOfName(name) == cl) {
        nq_logmsg(LOG_ERR, "%s: <%s> already defined in this cluster", fname, name);
        return nullptr;
    }
    hostNode* host = initHostNode();
    if (host == nullptr)
        return nullptr;
    host->hostFlags = HFLAG_NO_TYPE | HFLAG_NO_MODEL;
    host->hostType = 0;
    host->hostModel = 0;
    host->hostNo = -1;
    host->runWindow.nextChange = 0;
    host->hostName = strdup(name);
    host->runWindow.windows = strdup("-");
    if (host->hostName == nullptr || host->runWindow.windows == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeHostNodes(host, 0);
        return nullptr;
    }
    if (copyHostAddrs(host, list) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        freeHostNodes(host, 0);
        return nullptr;
    }
    if (insertClientAtTail(cl, host) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "insertClientAtTail");
        freeHostNodes(host, 0);
        return nullptr;
    }
    numKnownHosts++;
    host->inactivityCount = -1;
    return host;
}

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
    dropNameKeys(&cl->clientHash, cl->clientList, host);
    for (int i = 0; i < host->naddr; i++) {
        hEnt* e = h_getEnt_(&cl->addrHash,
                            hostAddrKey(reinterpret_cast<const struct sockaddr*>(&host->addr[i])));
        if (e && e->value == host)
            h_delEnt_(&cl->addrHash, e);
        hostAddrMapDrop(cl, reinterpret_cast<const struct sockaddr*>(&host->addr[i]), host);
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
