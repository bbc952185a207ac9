// Starting the cluster file's mirror.  This first form keeps what the
// later request handling needs to find the file again and empties the
// cluster file's line list; the object types and control sums join it in
// place.
#include "liveconf/roqinit.h"

#include <string>

#include "liveconf/linelisten.h"
#include "util/logger.h"

namespace {
struct roqInitState {
    std::string liveDir;
    std::string fileName;
    int threadFlag = 0;
};
roqInitState& state() {
    static roqInitState s;
    return s;
}
}  // namespace

int LiC_roqInit(const char* liveDir, int enable, int threadFlag, const char* fileName) {
    if (!enable) {
        LiC_disablePersist();
        return 0;
    }
    state().liveDir = liveDir ? liveDir : "";
    state().fileName = fileName ? fileName : "";
    state().threadFlag = threadFlag;
    LiC_registerLineList(LIC_CLUSTER_LINE_LIST, "clusterLineList");
    return 0;
}

const char* LiC_liveDir() {
    return state().liveDir.c_str();
}

const char* LiC_clusterFileName() {
    return state().fileName.c_str();
}

int LiC_liveThreadFlag() {
    return state().threadFlag;
}

int LiC_reloadClusterFile4NewMaster() {
    nq_logmsg(LOG_DEBUG, "%s: mirror of %s kept", "LiC_reloadClusterFile4NewMaster",
              LiC_clusterFileName());
    return 0;
}
