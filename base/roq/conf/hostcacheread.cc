// Reading the host cache file back: every dynamic host it lists is added to
// the cluster again, at start-up like a Host-section line, on a new master
// as a host that joins.  A malformed line is skipped; a malformed keyword
// line makes the whole file ignored.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

int readHostCache(clusterNode* cluster, int mode) {
    static const char fname[] = "readHostCache()";
    std::string path = getHostCacheFileName();
    if (path.empty()) {
        nq_logmsg(LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return -1;
    }
    if (cluster == nullptr)
        return -1;
    fileCloser file{openHostCacheFile(0)};
    if (file.fp == nullptr) {
        nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "hostCacheOpen", path.c_str());
        return -1;
    }
    std::vector<float> thresholds = noThresholds();
    queueGuard queue{slistCreate()};
    confKey* keys = hostCacheKeys();
    if (queue.q == nullptr || keys == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return -1;
    }

    int lineNum = 0;
    char* line = readNonBlankLine_(file.fp, &lineNum, 1);
    auto noHosts = [&]() {
        nq_logmsg(LOG_INFO, "%s: %s: no dynamic and/or virtual hosts found for cluster %s.", fname,
                  path.c_str(), cluster->clusterName);
        return 0;
    };
    if (line == nullptr)
        return noHosts();
    if (strstr(line, "JOINTIME") == nullptr) {
        fclose(file.fp);
        file.fp = nullptr;
        if (refreshCachedFileToNew(path.c_str()) != 1)
            return -1;
        file.fp = openHostCacheFile(0);
        if (file.fp == nullptr) {
            nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed, %m.", fname, "hostCacheOpen", path.c_str());
            return -1;
        }
        lineNum = 0;
        line = readNonBlankLine_(file.fp, &lineNum, 1);
        if (line == nullptr)
            return noHosts();
    }
    if (!matchKeywordLine(keys, line, 0)) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): keyword line format error, ignoring the whole cache file.",
                  fname, path.c_str(), lineNum);
        return -1;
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
                return -1;
            }
        }
    }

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
        const char* name = valueOf(keys, "HOSTNAME");
        const char* type = valueOf(keys, "TYPE");
        const char* model = valueOf(keys, "MODEL");
        if (name == nullptr || type == nullptr || model == nullptr)
            continue;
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
            continue;
        }

        hostEntry entry = {};
        snprintf(entry.hostType, sizeof entry.hostType, "%s", strcmp(type, "!") == 0 ? "" : type);
        snprintf(entry.hostModel, sizeof entry.hostModel, "%s",
                 strcmp(model, "!") == 0 ? "" : model);
        snprintf(entry.hostName, sizeof entry.hostName, "%s", name);
        entry.busyThreshold = thresholds.data();
        const char* joined = valueOf(keys, "JOINTIME");
        time_t joinTime = joined != nullptr ? static_cast<time_t>(strtoll(joined, nullptr, 10)) : 0;

        const char* ip = valueOf(keys, "IPADDRESS");
        if (ip != nullptr && *ip != '\0') {
            if (strlen(ip) > kAddrTextMax) {
                nq_logmsg(LOG_ERR, "%s: %s (%d): IP address too long, ignoring line", fname,
                          path.c_str(), lineNum);
                confCheckResult = -2;
                continue;
            }
            if (sockaddr_pton(reinterpret_cast<struct sockaddr*>(&entry.addr), ip) < 0) {
                nq_logmsg(LOG_ERR, "%s: %s (%d): IP address in hostcache is malformed", fname,
                          path.c_str(), lineNum);
                confCheckResult = -2;
                continue;
            }
            entry.flags |= HFLAG_ADDR_GIVEN;
        }

        // Resources: plain names, or (start-up) map entries of the host for
        // resources that carry values.
        std::vector<std::string> plain;
        bool queueFailed = false;
        if (const char* res = valueOf(keys, "RESOURCES")) {
            std::string text = res;
            size_t pos = 0;
            while ((pos = text.find_first_not_of(' ', pos)) != std::string::npos) {
                size_t end = text.find(' ', pos);
                std::string word = text.substr(pos, end == std::string::npos ? end : end - pos);
                pos = end;
                size_t eq = word.find('=');
                std::string written = word.substr(0, eq);
                std::string bare =
                    (!written.empty() && written[0] == '!') ? written.substr(1) : written;
                int idx = findResTableNo(bare.c_str());
                if (mode == 1 || idx < 0 || allInfo.resTable[idx].valueType == RES_BOOLEAN) {
                    plain.push_back(written);
                    continue;
                }
                std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
                if (queueUpResMapEntry(queue.q, name, written.c_str(),
                                       eq == std::string::npos ? nullptr : value.c_str()) < 0) {
                    queueFailed = true;
                    break;
                }
            }
        }
        if (queueFailed)
            return -1;
        std::vector<char*> resList;
        for (std::string& r : plain)
            resList.push_back(&r[0]);
        entry.nRes = static_cast<int>(resList.size());
        entry.resList = resList.empty() ? nullptr : resList.data();
        entry.server = strchr(name, ':') != nullptr ? 1 : 2;

        int out = 0;
        if (mode == 1) {
            hostNode* host =
                dynamicAddHost(entry.hostName, &entry,
                               (entry.flags & HFLAG_ADDR_GIVEN)
                                   ? reinterpret_cast<const struct sockaddr*>(&entry.addr)
                                   : nullptr,
                               0, nullptr, nullptr, &out, 1, joinTime);
            if (host == nullptr) {
                nq_logmsg(LOG_ERR,
                          "%s: Duplicate entry for %s (%d). dynamicAddHost function failed.", fname,
                          entry.hostName, out);
            } else if (host->nInstances == 0 && addToPredefinedRsrcmap(host) < 0) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addToPredefinedRsrcmap");
            }
            continue;
        }

        hostNode* host = addHost(cluster, &entry, nullptr, path.c_str(), lineNum, &out,
                                 ADDHOST_READD, 0, nullptr, joinTime);
        bool configured = host != nullptr && out == 1;
        if (host == nullptr) {
            cluster->checkSum =
                static_cast<uint16_t>(cluster->checkSum + static_cast<signed char>(name[0]));
            confCheckResult = -2;
        } else if (configured) {
            collected().emplace_back(entry.hostName);
        }
        // The maps of a host that was refused, or that the cluster file
        // configures with its own maps, are not added a second time.
        while (auto* row = static_cast<confKey*>(slistPopBack(queue.q))) {
            int rc = 0;
            if (host != nullptr && !configured)
                rc = checkAndAddResourceMap(row, path.c_str(), &lineNum, 0);
            else
                freeKeyListValues(row);
            free(row);
            if (rc < 0)
                return -1;
        }
    }
    if (mode == 1)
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
