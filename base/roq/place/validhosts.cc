// The check of the host and cluster names of a host-selection request.  It
// leaves the eligible and whole bits in the cluster records for the host
// selection that follows in the same request; the next check clears them.
#include "base/roq/place/validhosts.h"

#include <cstring>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "util/logger.h"

namespace {

// The lookup of a name cut at its first '@'; the '@' is put back.
hostNode* findQualified(clusterNode* cluster, char* name,
                        hostNode* (*find)(clusterNode*, const char*)) {
    char* at = strchr(name, '@');
    if (at != nullptr)
        *at = '\0';
    hostNode* h = find(cluster, name);
    if (at != nullptr)
        *at = '@';
    return h;
}

void markEligible(clusterNode* c) {
    changeClusterStatus(c, 0, CLUST_STAT_ELIGIBLE);
    if (logClass & LC_SCHED)
        nq_logmsg(LOG_DEBUG2, "%s: cluster <%s> eligible", "validHosts", c->clusterName);
}

}  // namespace

hostNode* findServerNodeByQualifiedName(clusterNode* cluster, char* name) {
    return findQualified(cluster, name, findServerNodeInCluster);
}

hostNode* findClientNodeByQualifiedName(clusterNode* cluster, char* name) {
    return findQualified(cluster, name, findClientNodeInCluster);
}

int validHosts(char** names, int count, char* wholeClusterNamed, int options) {
    if (count < 1 || names == nullptr || names[0] == nullptr ||
        findHostNodeByName(names[0]) == nullptr)
        return 0;
    std::vector<bool> found(static_cast<size_t>(count), false);
    *wholeClusterNamed = 0;

    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        changeClusterStatus(c, CLUST_STAT_ELIGIBLE | CLUST_STAT_WHOLE, 0);
        if (!(c->status & CLUST_STAT_EXCHANGE))
            continue;
        if ((options & VH_OPT_ACCEPTING) && !(c->status & CLUST_STAT_ACCEPT))
            continue;
        if ((options & VH_OPT_COMPLETE) && !(c->status & CLUST_STAT_INFO_FLAG8))
            continue;
        if ((options & VH_OPT_LOCAL_ONLY) && c != myClusterPtr)
            continue;

        if (count == 1 &&
            ((c->status & CLUST_STAT_EQUIV) ||
             (options & (VH_OPT_ALL_ELIGIBLE | VH_OPT_ACCEPTING)) || c == myClusterPtr)) {
            markEligible(c);
            changeClusterStatus(c, 0, CLUST_STAT_WHOLE);
        }

        const char* cname = c->clusterName != nullptr ? c->clusterName : "";
        for (int i = 1; i < count; i++) {
            char* name = names[i];
            if (name == nullptr)
                continue;
            const char* at = strchr(name, '@');
            if (at != nullptr && strcmp(at + 1, cname) != 0)
                continue;
            const bool isCluster = strcmp(name, cname) == 0;
            if (!isCluster) {
                hostNode* h = findServerNodeByQualifiedName(c, name);
                if (h != nullptr) {
                    if (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING) &&
                        !(options & VH_OPT_KEEP_REMOVING))
                        return 0;
                } else if (findClientNodeByQualifiedName(c, name) == nullptr) {
                    continue;
                }
            }
            markEligible(c);
            if (isCluster) {
                changeClusterStatus(c, 0, CLUST_STAT_WHOLE);
                *wholeClusterNamed = 1;
            }
            found[static_cast<size_t>(i)] = true;
        }
    }

    for (int i = 1; i < count; i++) {
        if (!found[static_cast<size_t>(i)]) {
            nq_logmsg(LOG_INFO, "                %s: Cannot find cluster/host <%s>", "validHosts",
                      names[i] ? names[i] : "");
            return 0;
        }
    }
    return 1;
}
