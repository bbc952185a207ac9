// Reported shared-resource values: which host's report an instance keeps.
#include "base/roq/conf/resvalues.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/sharedres.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

int positionIn(const resourceInstance* inst, const hostNode* host) {
    for (int i = 0; i < inst->nHosts; i++)
        if (inst->hosts[i] == host)
            return i;
    return -1;
}

}  // namespace

void copyResValues(const loadvector* record, hostNode* host) {
    static const char fname[] = "copyResValues";
    if (record == nullptr || host == nullptr)
        return;
    const char* hostName = host->hostName ? host->hostName : "";
    for (int p = 0; p < record->numResPairs && record->pairs != nullptr; p++) {
        const char* name = record->pairs[p].name;
        const char* value = record->pairs[p].value ? record->pairs[p].value : "";
        if (name == nullptr)
            continue;
        sharedResource* res = findSharedResource(name);
        if (res == nullptr) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG2,
                          "%s: Resource name <%s> reported by host <%s> is not in shared "
                          "resource list",
                          fname, name, hostName);
            continue;
        }
        resourceInstance* inst = findInstanceOfHost(res, host);
        if (inst == nullptr) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG2, "%s: Host <%s> does not have the resource <%s> defined",
                          fname, hostName, name);
            continue;
        }
        bool dash = strcmp(value, "-") == 0;
        bool curDash = inst->value == nullptr || strcmp(inst->value, "-") == 0;
        if (dash && curDash)
            continue;

        bool take = false;
        if (inst->updHost == nullptr) {
            take = true;
        } else {
            int reporterAt = positionIn(inst, inst->updHost);
            int senderAt = positionIn(inst, host);
            if (reporterAt < 0 || senderAt < 0)
                continue;
            if (myClusterPtr == nullptr ||
                findServerNodeInCluster(myClusterPtr, hostName) == nullptr)
                continue;
            if (reporterAt < senderAt)
                take = !dash && curDash;
            else if (senderAt < reporterAt)
                take = !dash;
            else
                take = inst->value == nullptr || strcmp(value, inst->value) != 0;
        }
        if (!take)
            continue;
        char* copy = putstr_(value);
        if (copy == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return;
        }
        free(inst->value);
        inst->value = copy;
        inst->updHost = host;
    }
}

resourcePair* getResPairs(const hostNode* host, int* count) {
    static std::vector<resourcePair> pairs;
    if (count != nullptr)
        *count = 0;
    pairs.clear();
    if (host == nullptr)
        return nullptr;
    try {
        for (int i = 0; i < host->nInstances; i++) {
            const resourceInstance* inst = host->instances[i];
            if (inst != nullptr && inst->resName != nullptr)
                pairs.push_back({inst->resName, inst->value});
        }
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "getResPairs()", "malloc");
        pairs.clear();
        return nullptr;
    }
    if (pairs.empty())
        return nullptr;
    if (count != nullptr)
        *count = static_cast<int>(pairs.size());
    return pairs.data();
}
