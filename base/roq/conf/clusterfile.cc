// Locating the cluster file among the configuration directories, and the
// local cluster's start.
//
// setMyClusterName and readCluster are first forms: the local cluster is
// the first whose cluster file exists, and reading that file (hosts,
// administrators, parameters, resource maps) joins them with the cluster
// file reader.  What the daemon core needs already stands: myClusterPtr,
// the cluster's load-index names and its status word.
#include "base/roq/conf/clusterfile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/loadindex.h"
#include "base/roq/core/roqparams.h"
#include "msg/namecache.h"
#include "util/logger.h"
#include "util/params.h"

FILE* openClusterFile(const char* clusterName, char* path, char* kind) {
    if (clusterName == nullptr || path == nullptr)
        return nullptr;
    struct attempt {
        const char* dir;
        const char* kind;
    };
    const attempt attempts[] = {
        {roqParams[RQP_NQX_LIVE_CONFDIR].value, "nqx"},
        {nqParamValue(NQP_ZEB_CONFDIR), "zeb"},
        {nqParamValue(NQP_NQX_CONFDIR), "nqx"},
    };
    std::vector<std::pair<std::string, int>> failures;
    for (const attempt& a : attempts) {
        if (a.dir == nullptr || *a.dir == '\0')
            continue;
        std::string p = std::string(a.dir) + "/" + a.kind + ".cluster." + clusterName;
        if (p.size() >= PATH_MAX)
            continue;
        FILE* fp = confOpen(p.c_str(), "r");
        if (fp != nullptr) {
            memcpy(path, p.c_str(), p.size() + 1);
            if (kind)
                memcpy(kind, a.kind, 4);
            return fp;
        }
        if (errno != ENOENT)
            failures.emplace_back(p, errno);
    }
    for (const auto& f : failures) {
        errno = f.second;
        nq_logmsg(LOG_ERR, "openClusterFile: open(%s) failed. %m", f.first.c_str());
    }
    return nullptr;
}

char* myClusterName = nullptr;

void setMyClusterName() {
    static const char fname[] = "setMyClusterName()";
    const char* me = nq_getmyhostname2();
    if (me == nullptr)
        ExitOnLogoff("setMyClusterName/nq_getmyhostname2 failed");
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "setMyClusterName: searching cluster files ...");
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        std::vector<char> path(PATH_MAX + 1);
        FILE* fp = openClusterFile(c->clusterName, path.data(), nullptr);
        if (fp == nullptr)
            continue;
        fclose(fp);
        free(myClusterName);
        myClusterName = strdup(c->clusterName);
        if (myClusterName == nullptr)
            ExitOnLogoff("setMyClusterName");
        return;
    }
    nq_logmsg(LOG_ERR, "%s: unable to find the cluster file containing local host %s", fname, me);
    ExitOnLogoff("setMyClusterName");
}

int readCluster(int checkFlag) {
    static const char fname[] = "readCluster()";
    (void)checkFlag;
    myClusterPtr = findClusterByName(clusterNodeList, myClusterName);
    if (myClusterPtr == nullptr) {
        nq_logmsg(LOG_ERR, "My cluster name %s is not configured in %s.shared",
                  myClusterName ? myClusterName : "", "zeb");
        ExitOnLogoff("readCluster");
    }
    const int n = allInfo.numIndx;
    char** names = static_cast<char**>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(char*)));
    if (names == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "calloc");
        ExitOnLogoff("calloc");
    }
    for (int i = 0; i < n && i < liTableSize; i++) {
        names[i] = strdup(liTable[i].name ? liTable[i].name : "");
        if (names[i] == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "calloc");
            ExitOnLogoff("calloc");
        }
    }
    myClusterPtr->indexNames = names;
    myClusterPtr->status = 0xc090001;
    return 0;
}
