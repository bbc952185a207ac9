// Reading the RemoteClusters section.  A row naming a cluster the shared
// file does not know is reported and skipped; the section goes on.
#include "base/roq/conf/remoteclus.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/keytable.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

const char kFn[] = "doclusters()";

enum { K_NAME, K_EQUIV, K_CACHE, K_RECV, K_AUTH };

bool given(const confKey& k) {
    return k.position >= 0 && k.value != nullptr;
}

void replaceText(char** slot, const char* value) {
    free(*slot);
    *slot = value ? strdup(value) : nullptr;
}

// The method's program exists.  A method that would lead out of the
// server directory is never a program of it.
bool uauthExists(const char* method) {
    const char* dir = nqParamValue(NQP_NQX_SERVERDIR);
    if (dir == nullptr || strchr(method, '/') != nullptr || strcmp(method, "..") == 0)
        return false;
    std::string path = std::string(dir) + "/uauth." + method;
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void applyAuth(clusterNode* c, const char* method) {
    bool local = c == myClusterPtr;
    replaceText(&c->authMethod, method);
    if (local)
        replaceText(&c->localAuthMethod, method);
    if ((logClass & LC_MULTI) && (logClass & LC_TRACE)) {
        if (local && *method)
            nq_logmsg(LOG_DEBUG,
                      "doclusters: authentication method <%s> is used for local cluster ", method);
        else if (local)
            nq_logmsg(LOG_DEBUG,
                      "doclusters: default authentication method is used for local cluster");
        else if (*method)
            nq_logmsg(LOG_DEBUG,
                      "doclusters: authentication method <%s> is prefer for cluster <%s>", method,
                      c->clusterName);
        else
            nq_logmsg(LOG_DEBUG,
                      "doclusters: default authentication method is prefer for cluster <%s>",
                      c->clusterName);
    }
    if (*method && !uauthExists(method)) {
        nq_logmsg(LOG_WARNING, "%s: Uauth <%s> corresponding to method <%s> missing: ignoring", kFn,
                  method, method);
        confCheckResult = -2;
        replaceText(&c->authMethod, nullptr);
        if (local)
            replaceText(&c->localAuthMethod, nullptr);
    }
}

void applyRow(confKey* keys, const char* fname, int lineNum) {
    const char* name = keys[K_NAME].value;
    clusterNode* c = findClusterByName(clusterNodeList, name);
    if (c == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid cluster name %s, ignoring", kFn, fname, lineNum,
                  name ? name : "");
        confCheckResult = -2;
        return;
    }
    changeClusterStatus(c, 0, CLUST_STAT_EXCHANGE);
    if (given(keys[K_EQUIV]) && strcasecmp(keys[K_EQUIV].value, "y") == 0) {
        changeClusterStatus(c, 0, CLUST_STAT_EQUIV);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "doclusters: cluster %s is equivalent to local cluster status=%x",
                      c->clusterName, c->status);
    }
    if (given(keys[K_CACHE]) && *keys[K_CACHE].value) {
        const char* text = keys[K_CACHE].value;
        char* end = nullptr;
        errno = 0;
        long v = strtol(text, &end, 10);
        if (end == text || *end != '\0' || errno == ERANGE || v > INT_MAX || v < INT_MIN) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid CACHE_INTERVAL <%s> for cluster %s, ignoring",
                      kFn, fname, lineNum, text, c->clusterName);
            confCheckResult = -2;
        } else {
            c->cacheInterval = v < 0 ? 60 : static_cast<int>(v);
        }
    }
    changeClusterStatus(c, 0, CLUST_STAT_ACCEPT);
    if (given(keys[K_RECV]) && strcasecmp(keys[K_RECV].value, "n") == 0) {
        changeClusterStatus(c, CLUST_STAT_ACCEPT, 0);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "doclusters: interactive jobs from cluster %s are rejected",
                      c->clusterName);
    }
    if (given(keys[K_AUTH]))
        applyAuth(c, keys[K_AUTH].value);
    changeClusterStatus(c, 0, CLUST_STAT_INFO_FLAG8);
}

}  // namespace

int doclusters(FILE* fp, const char* fname, int* lineNum) {
    static const char kSection[] = "remoteclusters";
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        changeClusterStatus(c, CLUST_STAT_EXCHANGE, 0);
    confKey keys[] = {{"CLUSTERNAME", nullptr, -1},    {"EQUIV", nullptr, -1},
                      {"CACHE_INTERVAL", nullptr, -1}, {"RECV_FROM", nullptr, -1},
                      {"AUTH", nullptr, -1},           {nullptr, nullptr, -1}};
    char* line = readNonBlankLine_(fp, lineNum, 1);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fname, *lineNum,
                  "remotecluster");
        return -1;
    }
    if (atSectionEnd(line, fname, lineNum, kSection))
        return 0;
    const char* refusal = nullptr;
    if (strchr(line, '=') != nullptr)
        refusal =
            "%s: %s(%d): horizontal format for section remoteclusters not implemented yet, "
            "ignoring section. ";
    else if (matchKeywordLine(keys, line, 0) != 1)
        refusal =
            "%s: %s(%d): keyword line format error for section remotecluters, ignoring "
            "section";
    else if (keys[K_NAME].position < 0)
        refusal =
            "%s: %s(%d): key CLUSTERNAME is missing in section remoteclusters, ignoring "
            "section";
    if (refusal != nullptr) {
        nq_logmsg(LOG_ERR, refusal, kFn, fname, *lineNum);
        doSkipSection(fp, lineNum, fname, kSection);
        return -1;
    }
    for (;;) {
        line = readNonBlankLine_(fp, lineNum, 1);
        if (line == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fname, *lineNum,
                      "remotecluster");
            return -1;
        }
        if (atSectionEnd(line, fname, lineNum, kSection))
            return 0;
        if (fillColumnValues(keys, line) < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): values do not match keys for section remotecluters, ignoring "
                      "section",
                      kFn, fname, *lineNum);
            doSkipSection(fp, lineNum, fname, kSection);
            return -1;
        }
        applyRow(keys, fname, *lineNum);
        freeKeyListValues(keys);
    }
}
