// Master election.  First form: the probe is recorded and reports nobody to
// probe; the election takes its place.  A new master's own set-up is here
// already, since the first candidate takes over at start-up.
#include "base/roq/load/election.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/core/callrecord.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/simplugin.h"
#include "msg/namecache.h"
#include "util/logger.h"

int probeMasterTcp(clusterNode* cluster) {
    recordCall("probeMasterTcp(%s)", cluster && cluster->clusterName ? cluster->clusterName : "");
    return -1;
}

void initNewMaster(int startup) {
    static const char fname[] = "initNewMaster";
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || myHostPtr == nullptr)
        return;
    // Status word 0 carries the host's status bits; the words after it are
    // its busy bits.
    const int statusWords = allInfo.numIndx / 32 + 2;
    for (hostNode* h = cluster->hostList; h != nullptr; h = h->nextPtr) {
        if (h == myHostPtr)
            continue;
        if (h->status != nullptr) {
            h->status[0] |= 0x10000;
            for (int w = 1; w < statusWords; w++)
                h->status[w] = 0;
        }
        h->inactivityCount = 0;
        h->infoValid = 0;
        h->seqNo = 0;
    }
    cluster->masterKnown = 1;
    cluster->prevMasterPtr = cluster->masterPtr;
    cluster->masterPtr = myHostPtr;
    if (logClass & LC_DLOG)
        nq_logmsg(LOG_WARNING, "%s: New master initialization. myHostPtr->hostName is %s", fname,
                  myHostPtr->hostName);
    (void)startup;  // the take-over's reload of the live configuration comes with it
    announceMaster(cluster, 1, 1);
    cluster->masterInactivityCount = 0;
    masterMe = 1;
    ns_setLookupTimeout_(masterNslookupTimeout);
    nq_logmsg(LOG_WARNING, "%s: This is now the master host.", fname);
    readHostCache(cluster, 1);
    zumod_update_inventory(0);
    if (loadRoqPlugin && sim_init() == 0)
        sim_updateHostInfo();
}

void masterAgeHosts() {
    recordCall("masterAgeHosts()");
}

int slaveElectionStep(int* flags) {
    *flags = 0;
    clusterNode* c = myClusterPtr;
    if (c == nullptr)
        return -1;
    c->masterInactivityCount++;
    const int h = hostInactivityLimit;
    const int r = retryLimit;
    if (c->masterKnown && c->masterInactivityCount > 10 * h &&
        c->masterInactivityCount <= 10 * (h + r)) {
        loadSendNow = 1;
        *flags = 8;
    }
    return c->masterKnown && c->masterPtr != nullptr ? 0 : -1;
}
