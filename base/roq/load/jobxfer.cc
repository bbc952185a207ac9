// A placement decided on any daemon is told to the master at once, so that
// the chosen hosts look busier before their next load vectors arrive and
// the next placement does not pile onto them.  Reporters of shared
// instances are chosen here too, because the master must pick exactly one
// host per instance or several external programs would fight over a value.
#include "base/roq/load/jobxfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/permcheck.h"
#include "base/roq/place/placereq.h"
#include "msg/rec_place.h"
#include "util/logger.h"
#include "util/strutil.h"

void jobxferReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan) {
    static const char fname[] = "jobxferReq()";
    // Over TCP as over UDP: only a daemon of the cluster tells the master
    // of its placements, or anyone could make hosts look busy.
    if (!daemonUpdateOk(from, chan, fname, "job-transfer notice"))
        return;
    clusterNode* cluster = myClusterPtr;
    if (cluster != nullptr && cluster->masterKnown && cluster->masterPtr != nullptr &&
        hostEntryHasAddr(cluster->masterPtr, from))
        cluster->masterInactivityCount = 0;
    jobXfer xfer = {};
    if (!xdr_jobXfer(xdrs, &xfer, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_jobXfer");
        return;
    }
    for (int i = 0; i < xfer.count; i++) {
        const char* name = xfer.placeInfo[i].hostName;
        hostNode* host = findHostNodeByName(name);
        if (host == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s not found in jobxferReq", fname, name);
            continue;
        }
        host->numInstances =
            static_cast<int16_t>(std::clamp<int32_t>(xfer.placeInfo[i].count, -1, INT16_MAX));
        updExtraLoad(&host, xfer.resReq, 1);
    }
    XDR f;
    f.x_op = XDR_FREE;
    xdr_jobXfer(&f, &xfer, hdr);
}

void announceEroqInstance() {
    static const char fname[] = "announceEroqInstance";
    const bool skipNetwork = roqParams[RQP_NQX_WQ_NETWORK_NUM].value != nullptr;
    int number = 0;
    for (sharedResInstRec* r = sharedResInstList; r != nullptr; r = r->next, number++) {
        if (skipNetwork && r->resName != nullptr &&
            (strcmp(r->resName, "wqnsd") == 0 || strcmp(r->resName, "wq_network") == 0))
            continue;
        hostNode* host = nullptr;
        for (int i = 0; i < r->nHosts && host == nullptr; i++)
            if (r->hosts[i] != nullptr && r->hosts[i]->infoValid == 1)
                host = r->hosts[i];
        if (host == nullptr)
            continue;
        host->callEroq = 1;
        const int word = number / 32;
        const int need = word + 1;
        if (host->instanceWords < need) {
            auto* grown = static_cast<uint32_t*>(
                myrealloc(host->instanceBits, static_cast<size_t>(need) * sizeof(uint32_t)));
            if (grown == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "realloc");
                ExitOnLogoff(fname);
            }
            std::fill(grown + host->instanceWords, grown + need, 0u);
            host->instanceBits = grown;
            host->instanceWords = need;
        }
        if (host->instanceWordsUsed < need)
            host->instanceWordsUsed = need;
        host->instanceBits[word] |= 1u << (number % 32);
        if (logClass & LC_EROQ)
            nq_logmsg(LOG_DEBUG, "%s: setting %s->callEroq %d", fname, host->hostName, word);
    }
}

int copyEroqWords(masterReg* reg, const hostNode* host) {
    reg->count = 0;
    reg->words = nullptr;
    const int n = host->instanceBits != nullptr ? host->instanceWordsUsed : 0;
    if (n <= 0)
        return 0;
    auto* words = static_cast<uint32_t*>(malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (words == nullptr)
        return -1;
    memcpy(words, host->instanceBits, static_cast<size_t>(n) * sizeof(uint32_t));
    reg->count = n;
    reg->words = words;
    return 0;
}
