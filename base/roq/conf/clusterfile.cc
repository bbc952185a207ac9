// Locating the cluster file among the configuration directories.
#include "base/roq/conf/clusterfile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedfile.h"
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
    std::string last;
    int lastErrno = ENOENT;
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
        lastErrno = errno;
        last = p;
        if (errno != ENOENT)
            failures.emplace_back(p, errno);
    }
    for (const auto& f : failures) {
        errno = f.second;
        nq_logmsg(LOG_ERR, "openClusterFile: open(%s) failed. %m", f.first.c_str());
    }
    memcpy(path, last.c_str(), last.size() + 1);
    errno = lastErrno;
    return nullptr;
}
