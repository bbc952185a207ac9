// Reading the host cache file back: every dynamic host it lists is added to
// the cluster again, at start-up like a Host-section line, on a new master
// as a host that joins.  A malformed line is skipped; a malformed keyword
// line makes the whole file ignored.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/paramrewrite.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "msg/addr.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/slist.h"

namespace {

constexpr float kNoThreshold = 2147483648.0f;  // 2^31
constexpr size_t kAddrTextMax = 64;

std::vector<std::string>& collected() {
    static std::vector<std::string> names;
    return names;
}

// Re-added hosts have no busy thresholds of their own.
std::vector<float> noThresholds() {
    const int numIndx = allInfo.numIndx;
    std::vector<float> t(static_cast<size_t>(numIndx > 0 ? numIndx : 1), kNoThreshold);
    for (int i = 7; i < 11 && i < numIndx; i++)
        t[static_cast<size_t>(i)] = -kNoThreshold;
    for (int i = 11; i < 11 + allInfo.numUsrIndx && i < numIndx && i < allInfo.nRes; i++)
        if (allInfo.resTable[i].orderType == RES_DECR)
            t[static_cast<size_t>(i)] = -kNoThreshold;
    return t;
}

const char* valueOf(confKey* keys, const char* key) {
    for (confKey* k = keys; k->key != nullptr; k++)
        if (strcasecmp(k->key, key) == 0)
            return k->position >= 0 ? k->value : nullptr;
    return nullptr;
}

struct fileCloser {
    FILE* fp;
    ~fileCloser() {
        if (fp != nullptr)
            fclose(fp);
    }
};

struct queueGuard {
    sList* q;
    ~queueGuard() {
        if (q == nullptr)
            return;
        while (auto* row = static_cast<confKey*>(slistPopBack(q))) {
            freeKeyListValues(row);
            free(row);
        }
        slistDestroy(q);
    }
};

// The file opened at its keyword line, an old one (without JOINTIME) first
// rewritten to the current form.  1 with *line at the keyword line, 0 for
// a file without lines, -1 after logging.
int openAtKeywordLine(const char* fname, const std::string& path, fileCloser* file, int* lineNum,
                      char** line) {
    file->fp = openHostCacheFile(0);
    if (file->fp == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "hostCacheOpen", path.c_str());
        return -1;
    }
    *lineNum = 0;
    *line = readNonBlankLine_(file->fp, lineNum, 1);
    if (*line == nullptr)
        return 0;
    if (strstr(*line, "JOINTIME") != nullptr)
        return 1;
    fclose(file->fp);
    file->fp = nullptr;
    if (refreshCachedFileToNew(path.c_str()) != 1)
        return -1;
    file->fp = openHostCacheFile(0);
    if (file->fp == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "hostCacheOpen", path.c_str());
        return -1;
    }
    *lineNum = 0;
    *line = readNonBlankLine_(file->fp, lineNum, 1);
    return *line != nullptr ? 1 : 0;
}

// The keyword line names at least the columns every host line needs.
bool keywordLineUsable(const char* fname, const std::string& path, int lineNum, confKey* keys,
                       char* line) {
    if (!matchKeywordLine(keys, line, 0)) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): keyword line format error, ignoring the whole cache file.",
                  fname, path.c_str(), lineNum);
        return false;
    }
    for (confKey* k = keys; k->key != nullptr; k++) {
        if (k->position >= 0)
            continue;
        for (const char* required : {"hostname", "model", "type", "resources"}) {
            if (strcasecmp(k->key, required) == 0) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): keyword line: key %s is missing, ignoring the whole cache "
                          "file.",
                          fname, path.c_str(), lineNum, k->key);
                return false;
            }
        }
    }
    return true;
}

// One host line's name, type, model, join time and address as an entry.
// False (logged where the line is malformed) when the line is skipped.
bool entryOfLine(const char* fname, const std::string& path, int lineNum, confKey* keys,
                 hostEntry* entry, time_t* joinTime) {
    const char* name = valueOf(keys, "HOSTNAME");
    const char* type = valueOf(keys, "TYPE");
    const char* model = valueOf(keys, "MODEL");
    if (name == nullptr || type == nullptr || model == nullptr)
        return false;
    const char* tooLong = nullptr;
    if (strlen(type) >= HOST_TYPE_NAME_LEN)
        tooLong = "%s: %s(%d): Host type too long, ignoring line";
    else if (strlen(model) >= HOST_TYPE_NAME_LEN)
        tooLong = "%s: %s(%d): Host model too long, ignoring line";
    else if (strlen(name) >= HOST_NAME_LEN)
        tooLong = "%s: %s(%d): Host name too long, ignoring line";
    if (tooLong != nullptr) {
        nq_logmsg(LOG_ERR, tooLong, fname, path.c_str(), lineNum);
        confCheckResult = -2;
        return false;
    }
    snprintf(entry->hostType, sizeof entry->hostType, "%s", strcmp(type, "!") == 0 ? "" : type);
    snprintf(entry->hostModel, sizeof entry->hostModel, "%s", strcmp(model, "!") == 0 ? "" : model);
    snprintf(entry->hostName, sizeof entry->hostName, "%s", name);
    const char* joined = valueOf(keys, "JOINTIME");
    *joinTime = joined != nullptr ? static_cast<time_t>(strtoll(joined, nullptr, 10)) : 0;

    const char* ip = valueOf(keys, "IPADDRESS");
    if (ip != nullptr && *ip != '\0') {
        if (strlen(ip) > kAddrTextMax) {
            nq_logmsg(LOG_ERR, "%s: %s (%d): IP address too long, ignoring line", fname,
                      path.c_str(), lineNum);
            confCheckResult = -2;
            return false;
        }
        if (sockaddr_pton(reinterpret_cast<struct sockaddr*>(&entry->addr), ip) < 0) {
            nq_logmsg(LOG_ERR, "%s: %s (%d): IP address in hostcache is malformed", fname,
                      path.c_str(), lineNum);
            confCheckResult = -2;
            return false;
        }
        entry->flags |= HFLAG_ADDR_GIVEN;
    }
    entry->server = strchr(name, ':') != nullptr ? 1 : 2;
    return true;
}

// The line's resources: plain names into *plain or (start-up) map entries
// of the host, queued, for resources that carry values.  False when an
// entry cannot be queued.
bool splitResources(confKey* keys, hostCacheRead how, sList* queue, const char* name,
                    std::vector<std::string>* plain) {
    const char* res = valueOf(keys, "RESOURCES");
    if (res == nullptr)
        return true;
    std::string text = res;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
        size_t end = text.find(' ', pos);
        std::string word = text.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end;
        size_t eq = word.find('=');
        std::string written = word.substr(0, eq);
        std::string bare = (!written.empty() && written[0] == '!') ? written.substr(1) : written;
        int idx = findResTableNo(bare.c_str());
        if (how != hostCacheRead::atStart || idx < 0 ||
            allInfo.resTable[idx].valueType == RES_BOOLEAN) {
            plain->push_back(written);
            continue;
        }
        std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
        if (queueUpResMapEntry(queue, name, written.c_str(),
                               eq == std::string::npos ? nullptr : value.c_str()) < 0)
            return false;
    }
    return true;
}

// A dynamic host the cluster holds under the line's own join, not marked
// removed, with the line's resources and address: the line says nothing
// its record does not.  The whole line is compared, so that a change
// written under the same join time (by a master of another side of a
// split) still reaches this record.
bool heldAsWritten(clusterNode* cluster, const hostEntry& entry, time_t joinTime) {
    const char* name = entry.hostName;
    hostNode* h = findServerNodeInCluster(cluster, name);
    if (h == nullptr || h->hostName == nullptr || strcasecmp(h->hostName, name) != 0 ||
        !(h->hostFlags & HFLAG_DYNAMIC) || h->joinTime != joinTime ||
        (h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING)))
        return false;
    if (hasDifferentResourceInfo(&entry, h))
        return false;
    if (!(entry.flags & HFLAG_ADDR_GIVEN))
        return true;
    const auto* addr = reinterpret_cast<const struct sockaddr*>(&entry.addr);
    for (int i = 0; i < h->naddr && h->addr != nullptr; i++)
        if (cmpSockAddrMapped_(reinterpret_cast<const struct sockaddr*>(&h->addr[i]), addr) == 0)
            return true;
    return false;
}

// A new master takes the host back as one that joins.
void rejoinCachedHost(const char* fname, hostEntry* entry, time_t joinTime) {
    int out = 0;
    hostNode* host = dynamicAddHost(entry->hostName, entry,
                                    (entry->flags & HFLAG_ADDR_GIVEN)
                                        ? reinterpret_cast<const struct sockaddr*>(&entry->addr)
                                        : nullptr,
                                    0, nullptr, nullptr, &out, 1, joinTime);
    if (host == nullptr)
        nq_logmsg(LOG_ERR, "%s: Duplicate entry for %s (%d). dynamicAddHost function failed.",
                  fname, entry->hostName, out);
    else if (host->nInstances == 0 && addToPredefinedRsrcmap(host) < 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addToPredefinedRsrcmap");
}

// At start-up the host is added like a Host-section line, with the map
// entries queued for it.  -1 when a map entry fails.
int addCachedHost(clusterNode* cluster, hostEntry* entry, const std::string& path, int* lineNum,
                  time_t joinTime, sList* queue) {
    int out = 0;
    hostNode* host = addHost(cluster, entry, nullptr, path.c_str(), *lineNum, &out, ADDHOST_READD,
                             0, nullptr, joinTime);
    bool configured = host != nullptr && out == 1;
    if (host == nullptr) {
        countRefusedHostInCheckSum(cluster, entry->hostName);
        confCheckResult = -2;
    } else if (configured && !(host->hostFlags & HFLAG_DYNAMIC)) {
        // A dynamic host's line in the cluster file is the master's copy
        // of its join: the host cache file stays its record for the
        // candidates that take over.
        collected().emplace_back(entry->hostName);
    }
    // The maps of a host that was refused, or that the cluster file
    // configures with its own maps, are not added a second time.
    while (auto* row = static_cast<confKey*>(slistPopBack(queue))) {
        int rc = 0;
        if (host != nullptr && !configured)
            rc = checkAndAddResourceMap(row, path.c_str(), lineNum, 0);
        else
            freeKeyListValues(row);
        free(row);
        if (rc < 0)
            return -1;
    }
    return 0;
}

}  // namespace

int readHostCache(clusterNode* cluster, hostCacheRead how) {
    static const char fname[] = "readHostCache()";
    std::string path = getHostCacheFileName();
    if (path.empty()) {
        nq_logmsg(LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return -1;
    }
    if (cluster == nullptr)
        return -1;
    fileCloser file{nullptr};
    int lineNum = 0;
    char* line = nullptr;
    const int opened = openAtKeywordLine(fname, path, &file, &lineNum, &line);
    if (opened < 0)
        return -1;
    std::vector<float> thresholds = noThresholds();
    queueGuard queue{slistCreate()};
    confKey* keys = hostCacheKeys();
    if (queue.q == nullptr || keys == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return -1;
    }
    if (opened == 0) {
        nq_logmsg(LOG_INFO, "%s: %s: no dynamic and/or virtual hosts found for cluster %s.", fname,
                  path.c_str(), cluster->clusterName);
        return 0;
    }
    if (!keywordLineUsable(fname, path, lineNum, keys, line))
        return -1;

    struct valuesGuard {
        confKey* t;
        ~valuesGuard() { freeKeyListValues(t); }
    } values{keys};
    while ((line = readNonBlankLine_(file.fp, &lineNum, 1)) != nullptr) {
        if (fillColumnValues(keys, line) < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): values do not match keys in hostcache file, ignoring line",
                      fname, path.c_str(), lineNum);
            confCheckResult = -2;
            continue;
        }
        hostEntry entry = {};
        time_t joinTime = 0;
        if (!entryOfLine(fname, path, lineNum, keys, &entry, &joinTime))
            continue;
        entry.busyThreshold = thresholds.data();
        std::vector<std::string> plain;
        if (!splitResources(keys, how, queue.q, entry.hostName, &plain))
            return -1;
        std::vector<char*> resList;
        for (std::string& r : plain)
            resList.push_back(&r[0]);
        entry.nRes = static_cast<int>(resList.size());
        entry.resList = resList.empty() ? nullptr : resList.data();
        if (how == hostCacheRead::keepHeld && heldAsWritten(cluster, entry, joinTime))
            continue;
        if (how != hostCacheRead::atStart)
            rejoinCachedHost(fname, &entry, joinTime);
        else if (addCachedHost(cluster, &entry, path, &lineNum, joinTime, queue.q) < 0)
            return -1;
    }
    if (how != hostCacheRead::atStart)
        setupHostNodeResBitArrays();
    return 0;
}

void purgeConfiguredCacheHosts(int remove) {
    std::vector<std::string> names;
    names.swap(collected());
    if (!remove)
        return;
    for (const std::string& n : names)
        removeHostFromCacheFile(n.c_str());
}
