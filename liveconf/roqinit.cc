// Starting the cluster file's mirror each time the cluster file is read.
#include "liveconf/roqinit.h"

#include <string>

#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "msg/namecache.h"
#include "util/logger.h"

namespace {
struct roqInitState {
    std::string clusterPath;
};
roqInitState& state() {
    static roqInitState s;
    return s;
}

// Everything runs on the main thread: nothing to lock.
void roqLockConf() {}
void roqUnlockConf() {}

const char* roqGetConfPath(const char*) {
    return state().clusterPath.c_str();
}
}  // namespace

int LiC_roqInit(const char* liveDir, int enable, int threadFlag, const char* fileName) {
    static const char fn[] = "LiC_roqInit";
    if (!enable) {
        LiC_disablePersist();
        return 0;
    }
    LiC_registerLockFuncs(roqLockConf, roqUnlockConf);
    LiC_registerPathFunc(roqGetConfPath);
    if (LiC_confMappingInit(liveDir, threadFlag, "roq") == 0)
        nq_logmsg(LOG_INFO, "%s: Live reconfiguration will save configuration file in <%s>.", fn,
                  liveDir ? liveDir : "");
    LiC_registerLineList(LIC_CLUSTER_LINE_LIST, "clusterLineList");
    for (const auto& [type, section] :
         {std::pair<int, const char*>{LIC_OBJECT_HOST, "Host"},
          std::pair<int, const char*>{LIC_OBJECT_RESOURCEMAP, "ResourceMap"}}) {
        LiC_objectConf record;
        record.objectType = type;
        record.sectionName = section;
        record.lineListId = LIC_CLUSTER_LINE_LIST;
        record.fileName = fileName ? fileName : "";
        LiC_registerObjectConf(&record);
    }
    LiC_createConfControlSums();
    LiC_registerAttrCmpFunc(LIC_OBJECT_HOST, "HOSTNAME", isSameHost_);
    LiC_initReqList("oconf results");
    return 0;
}

void LiC_setLiveClusterPath(const char* path) {
    state().clusterPath = path ? path : "";
}
