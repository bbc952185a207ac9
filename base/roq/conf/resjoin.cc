// Resource maps of hosts that join while the daemon runs, and the static
// values that hosts report.  A joining host brings its own map rows; they
// come from outside the cluster file, so they are checked before they reach
// the maps or the file.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/resvalues.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "msg/namecache.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/slist.h"
#include "util/strutil.h"

namespace {

// A RESOURCEMAP value may name one resource and at most one value: nothing
// that would map other hosts ("@", brackets), start a group, hide a second
// value ("*"), or break the cluster file's line.
bool safeJoinValue(const char* value) {
    int stars = 0;
    for (const char* p = value; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '*' && ++stars > 1)
            return false;
        if (strchr("@[]()#", c) != nullptr || isspace(c) || iscntrl(c))
            return false;
    }
    return true;
}

void markAdded(int k, int isDefault) {
    resourceDef& def = allInfo.resTable[k];
    if (!(def.flags & RESF_BUILTIN))
        def.flags |= RESF_RESMAP_ADDED;
    if (isDefault && (def.flags & RESF_DYNAMIC) && def.valueType == RES_NUMERIC)
        return;
    def.flags &= ~RESF_HOSTBASED;
    def.flags |= RESF_SHARED;
}

std::string clusterFilePath(const char* clusterName) {
    const char* dir = nqParamValue(NQP_NQX_CONFDIR);
    return std::string(dir ? dir : ".") + "/nqx.cluster." + (clusterName ? clusterName : "");
}

}  // namespace

int addToPredefinedRsrcmap(hostNode* host) {
    static const char fname[] = "addToPredefinedRsrcmap";
    if (host == nullptr)
        return -1;
    hostNode* one[1] = {host};
    nq_logmsg(LOG_DEBUG, "%s:  numrsrcmapEnt is %d", fname, numrsrcmapEnt);
    for (int i = 0; i < numrsrcmapEnt; i++) {
        rsrcmapEnt* ent = rsrcmapEntList[i];
        nq_logmsg(LOG_DEBUG, "%s: adding host to res=%s keyword=%d", fname, ent->resName,
                  ent->kind);
        if (ent->kind == RSRCMAP_ALL) {
            bool excluded = false;
            for (int e = 0; e < ent->nExclHosts && !excluded; e++)
                excluded = hostNameMatch_(ent->exclHosts[e], host->hostName) != 0;
            if (excluded)
                continue;
            resourceInstance* inst = ent->instance;
            if (inst != nullptr && inst->hosts != nullptr &&
                !ptrInArray(reinterpret_cast<void* const*>(inst->hosts), inst->nHosts, host)) {
                if (addHostList(inst, 1, one) < 0) {
                    nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addHostList");
                    return -1;
                }
                if (addHostNodeIns(inst, 1, one) < 0)
                    return -1;
            }
            sharedResInstRec* rec = ent->sharedInst;
            if (rec != nullptr && rec->hosts != nullptr &&
                !ptrInArray(reinterpret_cast<void* const*>(rec->hosts), rec->nHosts, host)) {
                if (addHostListToSharedResInstance(rec, 1, one) < 0) {
                    nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addHostList");
                    return -1;
                }
            }
            nq_logmsg(LOG_DEBUG, "%s: resource %s for host %s is added", fname, ent->resName,
                      host->hostName);
        } else if (ent->kind == RSRCMAP_DEFAULT) {
            // Copies: adding an instance may replace what the entry points at.
            const std::string name = ent->resName;
            const std::string location = ent->location;
            sharedResource* res = findSharedResource(name.c_str());
            if (res != nullptr) {
                if (findInstanceOfHost(res, host) != nullptr)
                    continue;
                if (addHostInstance(res, 1, one, location.c_str(), RSRCMAP_DEFAULT, nullptr, 0) < 0)
                    nq_logmsg(LOG_ERR, "%s: %s() failed for resource <%s>.", fname,
                              "addHostInstance", name.c_str());
            } else if (isDigitString_(location.c_str()) || location == "-") {
                if (addResource(name.c_str(), 1, one, location.c_str(), RSRCMAP_DEFAULT, nullptr,
                                0) == nullptr)
                    nq_logmsg(LOG_ERR, "%s: %s() failed for resource <%s>.", fname, "addResource",
                              name.c_str());
            }
        }
    }
    return 0;
}

int dynamicAddResourceMap(const char* clusterNameArg, hostNode* host, int unused, int n,
                          char** keys, char** values, int write) {
    static const char fname[] = "dynamicAddResourceMap";
    (void)unused;
    const char* clusterName = clusterNameArg != nullptr ? clusterNameArg
                              : myClusterPtr != nullptr ? myClusterPtr->clusterName
                                                        : nullptr;
    int result = 0;
    if (host == nullptr || host->hostName == nullptr)
        return 1;
    if (addToPredefinedRsrcmap(host) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addToPredefinedRsrcmap");
        confCheckResult = -2;
        result = 1;
        n = 0;
    }
    for (int i = 0; i < n && keys != nullptr && values != nullptr; i++) {
        if (keys[i] == nullptr || strcasecmp(keys[i], "RESOURCEMAP") != 0 || values[i] == nullptr ||
            values[i][0] == '\0')
            continue;
        if (!safeJoinValue(values[i])) {
            nq_logmsg(LOG_ERR, "%s: Resource map <%s> of host %s refused; ignoring", fname,
                      values[i], host->hostName);
            confCheckResult = -2;
            result = 1;
            continue;
        }
        std::string text = values[i];
        std::string resName, location;
        size_t star = text.find('*');
        if (star != std::string::npos) {
            resName = text.substr(star + 1);
            location = text.substr(0, star) + "@[" + host->hostName + "]";
        } else {
            resName = text;
            location = std::string("[") + host->hostName + "]";
        }
        int k = findResTableNo(resName.c_str());
        if (k < 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line",
                      fname, "", 0, resName.c_str());
            result = 1;
            break;
        }
        if (k <= 10) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Built-in resource %s can't be redefined as shared resource "
                      "here. Ignoring line",
                      fname, "", 0, resName.c_str());
            result = 0;
            break;
        }
        if (rsrcmapCoversHost(resName.c_str(), host->hostName)) {
            nq_logmsg(LOG_WARNING,
                      "%s: resource <%s> is predefined in %s. Restart ROQ to make the resource "
                      "<%s> of host %s take effect",
                      fname, resName.c_str(), clusterFilePath(clusterName).c_str(),
                      location.c_str(), host->hostName);
            continue;
        }
        int isDefault = 0;
        if (addResourceMap(resName.c_str(), location.c_str(), "", 0, &isDefault, nullptr, 0) < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line", fname,
                      "", 0, resName.c_str());
            confCheckResult = -2;
            result = 1;
            break;
        }
        markAdded(k, isDefault);
        if (masterMe && write == 1 &&
            addRsrcmapToClstFile(clusterName, 1, resName.c_str(), location.c_str(),
                                 host->hostName) == 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addRsrcmapToClstFile");
            result = -1;
            break;
        }
    }
    setupHostNodeResBitArrays();
    updateEroqNeeded();
    return result;
}

int updateStaticResPairs(hostNode* host, int n, const resourcePair* pairs) {
    static const char fname[] = "updateStaticResPairs()";
    if (host == nullptr || host->hostName == nullptr)
        return -1;
    sList* queue = slistCreate();
    if (queue == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    int result = 0;
    std::vector<int> updates;
    for (int i = 0; i < n && pairs != nullptr; i++) {
        const char* name = pairs[i].name;
        const char* value = pairs[i].value;
        if (name == nullptr)
            continue;
        if (findInstanceOfHost(findSharedResource(name), host) != nullptr) {
            updates.push_back(i);
            continue;
        }
        if (queueUpResMapEntry(queue, host->hostName, name, value) < 0) {
            nq_logmsg(LOG_ERR, "%s: Failed to add new resource <%s:%s> to host <%s>.", fname, name,
                      value ? value : "", host->hostName);
            result = -1;
        }
    }

    const std::string from = std::string("Processing resources from host <") + host->hostName + ">";
    while (auto* row = static_cast<confKey*>(slistPopBack(queue))) {
        const std::string name = row[0].value ? row[0].value : "";
        int line = 0;
        int rc = checkAndAddResourceMap(row, from.c_str(), &line, 0);
        free(row);
        if (rc < 0)
            result = -1;
        int k = findResTableNo(name.c_str());
        if (rc == 0 && k >= 0)
            allInfo.resTable[k].flags |= RESF_STATIC_EROQ;
    }
    slistDestroy(queue);

    std::vector<resourcePair> accepted;
    for (int i : updates) {
        int k = findResTableNo(pairs[i].name);
        const char* value = pairs[i].value ? pairs[i].value : "";
        if (k < 0)
            continue;
        if (allInfo.resTable[k].valueType == RES_NUMERIC && !isDigitString_(value)) {
            nq_logmsg(LOG_ERR,
                      "%s: Invalid characters (%s) used as NUMERIC resource value; ignoring", fname,
                      value);
            continue;
        }
        allInfo.resTable[k].flags |= RESF_STATIC_EROQ;
        accepted.push_back(pairs[i]);
    }
    if (!accepted.empty()) {
        loadvector record = {};
        record.numResPairs = static_cast<int>(accepted.size());
        record.pairs = accepted.data();
        copyResValues(&record, host);
    }
    return result;
}
