// Turning a resource-map location into instances, and the maps the daemon
// makes by itself (predefined external resources, network resources).
//
// A location is a row of instances, each an optional value and "@"
// followed by a bracketed host list.  A fault in one instance skips that
// instance where the rest can still be read, and fails the whole location
// where it cannot.
#include "base/roq/conf/resmap.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "util/logger.h"
#include "util/profiler.h"
#include "util/strutil.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool dynamicNumeric(const resourceDef& def) {
    return (def.flags & RESF_DYNAMIC) && def.valueType == RES_NUMERIC;
}

// The instances of one host list, with the value, made or added to.
void makeInstances(const char* name, const resourceDef& def, hostNode** parsed, int count, int kind,
                   const std::string& value, const std::string& shown, const char* file, int line,
                   int* isDefault, char** exclHosts, int nExcl) {
    static const char fname[] = "addResourceMap";
    std::vector<hostNode*> hosts(parsed, parsed + count);
    if (kind == RSRCMAP_DEFAULT) {
        if (isDefault)
            *isDefault = 1;
        if ((def.flags & RESF_DYNAMIC) && !isPredefinedExtRes(name, nullptr))
            setEroqNeeded(1);
        if (dynamicNumeric(def)) {
            // Each host reports its own value as a load index; only the map
            // is kept, so that joining hosts are mapped the same way.
            if (!setrsrcmapEnt(nullptr, value.c_str(), RSRCMAP_DEFAULT, nullptr, nullptr, name,
                               nullptr, 0))
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "setrsrcmapEnt");
            return;
        }
        for (hostNode* h : hosts) {
            hostNode* one[1] = {h};
            sharedResource* res = findSharedResource(name);
            if (res == nullptr) {
                if (addResource(name, 1, one, value.c_str(), RSRCMAP_DEFAULT, nullptr, 0) ==
                    nullptr) {
                    nq_logmsg(LOG_ERR,
                              "%s: %s(%d): addResource() failed; ignoring the instance <%s>", fname,
                              file, line, shown.c_str());
                    confCheckResult = -2;
                }
            } else if (addHostInstance(res, 1, one, value.c_str(), RSRCMAP_DEFAULT, nullptr, 0) <
                       0) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): addHostInstance() failed; ignoring the instance <%s>", fname,
                          file, line, shown.c_str());
                confCheckResult = -2;
            }
        }
        return;
    }
    sharedResource* res = findSharedResource(name);
    if (res == nullptr) {
        if (addResource(name, count, hosts.data(), value.c_str(), kind, exclHosts, nExcl) ==
            nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): addResource() failed; ignoring the instance <%s>",
                      fname, file, line, shown.c_str());
            confCheckResult = -2;
        }
    } else if (addHostInstance(res, count, hosts.data(), value.c_str(), kind, exclHosts, nExcl) <
               0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): addHostInstance() failed; ignoring the instance <%s>",
                  fname, file, line, shown.c_str());
        confCheckResult = -2;
    }
}

// A resource mapped anywhere but [default] for a dynamic numeric resource
// has values per instance, not per host.
void markShared(int k, int isDefault) {
    resourceDef& def = allInfo.resTable[k];
    if (isDefault && dynamicNumeric(def))
        return;
    def.flags &= ~RESF_HOSTBASED;
    def.flags |= RESF_SHARED;
}

}  // namespace

int addResourceMap(const char* resName, const char* location, const char* fnameArg, int line,
                   int* isDefault, char** exclHosts, int nExcl) {
    static const char fname[] = "addResourceMap";
    const char* file = fnameArg ? fnameArg : "";
    nq_logmsg(LOG_DEBUG, "%s: resName=%s location=%s", fname, resName ? resName : "NULL",
              location ? location : "NULL");
    if (isDefault)
        *isDefault = 0;
    if (resName == nullptr || location == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> location <%s>", fname, file, line,
                  resName ? resName : "NULL", location ? location : "NULL");
        return -1;
    }
    int k = findResTableNo(resName);
    if (k < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> not defined", fname, file, line,
                  resName);
        return -1;
    }
    // Copied: the table may move while instances are made.
    const std::string name = resName;
    if (masterCandidate && (name == "wq_network" || name == "wqnsd")) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. "
                  "Ignoring line",
                  fname, file, line, resName);
        confCheckResult = -2;
        return -1;
    }
    const bool numeric = allInfo.resTable[k].valueType == RES_NUMERIC;
    auto valueOk = [&](const std::string& value) {
        if (value.empty() || !numeric || isDigitString_(value.c_str()))
            return true;
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Invalid characters (%s) used as NUMERIC resource value; ignoring",
                  fname, file, line, value.c_str());
        return false;
    };
    auto instance = [&](const locationInstance& inst) {
        const resourceDef def = allInfo.resTable[k];
        std::string value = inst.value;
        const std::string bracket = "[" + inst.hosts + "]";

        // e. Values belong to static resources only.
        std::string prefix = value.empty() ? "" : value + "@";
        if ((def.flags & RESF_DYNAMIC) && !value.empty()) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Value <%s> ignored for dynamic resource <%s>, instance <%s%s>",
                      fname, file, line, value.c_str(), name.c_str(), prefix.c_str(),
                      bracket.c_str());
            confCheckResult = -2;
            value.clear();
            prefix.clear();
        } else if (!(def.flags & RESF_DYNAMIC) && value.empty()) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Value must be defined for static resource; ignoring resource "
                      "<%s>, instance <%s%s>: a resource that is not dynamic needs a value for "
                      "each instance: write it in the Host row's RESOURCES column as "
                      "<name>=<value>, or in the ResourceMap section's LOCATION column as "
                      "<value>@[<hosts>]",
                      fname, file, line, name.c_str(), prefix.c_str(), bracket.c_str());
            confCheckResult = -2;
            return;
        }

        // f. The processor and core settings.
        if (setNprocsEnabled && (name == "setnprocs" || name == "setncores") &&
            getIntInRange_(value.c_str(), 257, 0) == 2147483647) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d):The value of %s <%s> is outside the allowed range [1, 256], "
                      "ignoring.",
                      fname, file, line, name.c_str(), value.c_str());
            confCheckResult = -2;
            return;
        }

        // g. The hosts.
        int count = 0, kind = -1, typeOrModel = 0;
        hostNode** hosts = parseHostList4Resource(findSharedResource(name.c_str()),
                                                  inst.hosts.c_str(), name.c_str(), file, line,
                                                  prefix.c_str(), &count, &kind, 0, &typeOrModel);

        // A "[all ~host]" list reaches here rewritten into the hosts that
        // remain; it still stands for all hosts but those excluded, so hosts
        // that join later are added to it.
        if (kind == RSRCMAP_LIST && nExcl > 0 && exclHosts != nullptr)
            kind = RSRCMAP_ALL;

        // h. A map over several hosts is no per-host load index.
        if (kind != RSRCMAP_DEFAULT && (kind == RSRCMAP_ALL || typeOrModel || count > 1))
            allInfo.resTable[k].flags &= ~RESF_USER_INDEX;

        // i, j.
        if (hosts == nullptr || count <= 0) {
            if (!quietResourceMap)
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): parseHostList4Resource(%s) failed; ignoring the instance "
                          "<%s%s>",
                          fname, file, line, inst.hosts.c_str(), prefix.c_str(), bracket.c_str());
            confCheckResult = -2;
            return;
        }
        makeInstances(name.c_str(), def, hosts, count, kind, value, prefix + bracket, file, line,
                      isDefault, exclHosts, nExcl);
    };
    return scanLocation(location, resName, fname, file, line, valueOk, instance);
}

int scanLocation(const char* location, const char* resName, const char* reader, const char* file,
                 int line, const std::function<bool(const std::string&)>& valueOk,
                 const std::function<void(const locationInstance&)>& each) {
    const std::string loc = location;
    size_t opens = 0, closes = 0;
    for (char c : loc) {
        opens += c == '[';
        closes += c == ']';
    }
    if (opens != closes) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): number of '[' is not match that of ']' in <%s> for resource <%s>; "
                  "ignoring",
                  reader, file, line, location, resName);
        return -1;
    }

    const size_t end = loc.size();
    size_t p = 0;
    bool started = false;
    while (true) {
        while (p < end && isBlank(loc[p]))
            p++;
        if (p >= end) {
            // Blanks after the last instance end the location like its end
            // does; a location with no instance at all is refused.
            if (!started)
                return -1;
            break;
        }
        started = true;
        const size_t instStart = p;

        // b. The value.
        size_t v = p;
        while (v < end && loc[v] != '@' && loc[v] != '[' && !isBlank(loc[v]))
            v++;
        locationInstance inst;
        inst.value = loc.substr(p, v - p);
        p = v;
        if (!valueOk(inst.value))
            return -1;
        bool malformed = false;
        if (p < end && loc[p] == '@')
            p++;
        else if (!inst.value.empty())
            malformed = true;

        // c. The opening bracket.
        if (p < end && isBlank(loc[p]))
            p++;
        if (p >= end || loc[p] != '[') {
            if (p < end) {
                nq_logmsg(LOG_ERR, "%s: %s(%d): Bad character <%c> in instance; ignoring", reader,
                          file, line, loc[p]);
                confCheckResult = -2;
                p++;
            }
            if (p < end && isBlank(loc[p]))
                p++;
            if (p >= end || loc[p] != '[') {
                nq_logmsg(LOG_ERR, "%s: %s(%d): No <[>  for instance in <%s>; ignoring", reader,
                          file, line, location);
                confCheckResult = -2;
                size_t close = loc.find(']', p);
                if (close == std::string::npos)
                    return -1;
                p = close + 1;
                continue;
            }
        }

        // d. The closing bracket.
        size_t close = loc.find(']', p + 1);
        if (close == std::string::npos) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance",
                      reader, file, line, loc.substr(instStart).c_str());
            confCheckResult = -2;
            return -1;
        }
        inst.hosts = loc.substr(p + 1, close - p - 1);
        p = close + 1;
        if (malformed) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Bad format for instance <%s>; ignoring the instance",
                      reader, file, line, loc.substr(instStart, p - instStart).c_str());
            confCheckResult = -2;
            continue;
        }
        each(inst);
    }
    return 0;
}

void addBuiltInExtResourceMap() {
    for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
        const predefinedResSwitch& sw = predefinedResSwitches[p];
        if (!sw.enabled || sw.location == nullptr)
            continue;
        const char* name = predefinedResources[p].name;
        int isDefault = 0;
        int rc = 0;
        TIMEIT(1, rc = addResourceMap(name, sw.location, "built-in", 0, &isDefault, nullptr, 0),
               "addResourceMap");
        if (rc < 0) {
            if (logClass2 != nullptr &&
                (logClass2[LC2_TRACE] == '1' || logClass2[LC2_LIVECONF] == '1'))
                nq_logmsg(LOG_DEBUG, "%s: addResourceMap() failed for built-in resource <%s>",
                          "addBuiltInExtResourceMap", name);
            return;
        }
        int k = findResTableNo(name);
        if (k < 0)
            continue;
        if (!(allInfo.resTable[k].flags & RESF_BUILTIN))
            allInfo.resTable[k].flags &= ~RESF_RESMAP_ADDED;
        markShared(k, isDefault);
    }
}

int setExtResourcesLoc(const char* resName, int tableIndex) {
    static const char fname[] = "setExtResourcesLoc()";
    nq_logmsg(LOG_ERR, "%s: external resource object is current not support in this platform",
              "getExtResourcesLoc");
    nq_logmsg(LOG_INFO,
              "%s: Failed to get LOCATION specified for external resource <%s>; Set to default",
              fname, resName ? resName : "");
    int k = tableIndex >= 0 && tableIndex < allInfo.nRes && resName != nullptr &&
                    strcmp(allInfo.resTable[tableIndex].name, resName) == 0
                ? tableIndex
                : findResTableNo(resName);
    if (k < 0)
        return -1;
    allInfo.resTable[k].flags |= RESF_EXTERNAL;
    int isDefault = 0;
    if (addResourceMap(resName, "[default]", fname, 0, &isDefault, nullptr, 0) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "addResourceMap", resName);
        confCheckResult = -2;
        return -1;
    }
    markShared(k, isDefault);
    return 0;
}

void inithostRes4WQNetwork() {
    static const char fname[] = "inithostRes4WQNetwork";
    for (const char* name : {"wqnsd", "wq_network"}) {
        int count = 0, kind = -1, typeOrModel = 0;
        hostNode** parsed = parseHostList4Resource(findSharedResource(name), "default", name, "", 0,
                                                   "", &count, &kind, 0, &typeOrModel);
        if (parsed == nullptr || count <= 0) {
            if (!quietResourceMap)
                nq_logmsg(LOG_ERR,
                          "%s: parseHostList4Resource(%s) failed; ignoring the instance <%s%s>",
                          fname, "default", "", "[default]");
            confCheckResult = -2;
            continue;
        }
        std::vector<hostNode*> hosts(parsed, parsed + count);
        for (hostNode* h : hosts) {
            hostNode* one[1] = {h};
            sharedResource* res = findSharedResource(name);
            if (res == nullptr) {
                if (addResource(name, 1, one, "", RSRCMAP_DEFAULT, nullptr, 0) == nullptr) {
                    nq_logmsg(LOG_ERR, "%s: addResource() failed; ignoring the instance <%s%s>",
                              fname, "", "[default]");
                    confCheckResult = -2;
                }
            } else if (addHostInstance(res, 1, one, "", RSRCMAP_DEFAULT, nullptr, 0) < 0) {
                nq_logmsg(LOG_ERR, "%s: addHostInstance() failed; ignoring the instance <%s%s>",
                          fname, "", "[default]");
                confCheckResult = -2;
            }
        }
    }
}
