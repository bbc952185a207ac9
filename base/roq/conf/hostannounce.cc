// Telling the other master candidates that a dynamic host left, so that a
// candidate that takes over as master does not bring the host back from
// its own view of the cluster.  In the daemon the notices go out from its
// loop and their answers come back later: a removal waits for no other
// daemon.
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/dynhost.h"
#include "msg/callroq.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

void announceHostRemove(const char* hostName, time_t joinTime) {
    static const char fname[] = "announceHostRemove";
    if (hostName == nullptr || *hostName == '\0') {
        nq_logmsg(LOG_DEBUG, "%s: No host name specified. leaving ...", fname);
        return;
    }
    const char* list = nqParamValue(NQP_ZEB_MASTER_LIST);
    if (list == nullptr || *list == '\0') {
        nq_logmsg(LOG_DEBUG, "%s: %s_MASTER_LIST not defined. leaving ...", fname, "ZEB");
        return;
    }
    const std::string text = list;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", pos);
        std::string candidate = text.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end;
        if (myHostPtr != nullptr && hostNameMatch_(candidate.c_str(), myHostPtr->hostName))
            continue;
        bool unavail = false;
        if (myClusterPtr != nullptr) {
            hostNode* h = findHostNodeInList(myClusterPtr->hostList, candidate.c_str());
            unavail = h != nullptr && h->status != nullptr && (h->status[0] & HOST_STAT_UNAVAIL);
        }
        // The daemon keeps the notice until the candidate acknowledged it,
        // an unavailable one included; a program without a loop tells the
        // candidates it can reach itself.
        if (theCoreListener().tellHostRemoved(candidate.c_str(), hostName, joinTime,
                                              unavail ? 0 : 1) == 0 ||
            unavail) {
            if (end == std::string::npos)
                break;
            continue;
        }
        hostRemoveNotice notice = {const_cast<char*>(hostName), static_cast<int64_t>(joinTime)};
        if (callRoqSimple_(ROQ_REMOVE_HOST, &notice, xdrCoder_<&xdr_hostRemoveNotice>, nullptr,
                           nullptr, candidate.c_str(), 0, nullptr) < 0) {
            if (nqerrno != NQE_BAD_HOST)
                nq_logmsg(LOG_WARNING,
                          "%s: Failed to inform host %s that host %s was removed from the "
                          "cluster.",
                          fname, candidate.c_str(), hostName);
        } else {
            nq_logmsg(LOG_DEBUG, "%s: Informed host %s of removed host %s.", fname,
                      candidate.c_str(), hostName);
        }
        if (end == std::string::npos)
            break;
    }
}
