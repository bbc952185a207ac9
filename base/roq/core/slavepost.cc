// The end of a slave-only host's start-up, once the master's slave
// configuration is applied: the tables that the minimal cluster sized for
// the built-in indices grow to the master's counts, the evaluators learn
// the master's resources, and the daemon becomes configured.  A table that
// cannot grow leaves the daemon unconfigured (-1) rather than short, since
// every per-index loop reads up to numIndx.
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostarch.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/runwindow.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/slaveonly.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/confinfo.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/hosttopo.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/perfdata.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "util/logger.h"

namespace {

const char kFn[] = "slaveOnlyPostConf";

// The load-index table at exactly n entries, the new ones zeroed.
bool sizeLiTable(int n) {
    if (resizeLiTable(n) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kFn, "malloc",
                  static_cast<int>(static_cast<size_t>(n) * sizeof(liStruct)));
        return false;
    }
    return true;
}

}  // namespace

int slaveOnlyPostConf(int flag, int* readLoadFlag, int numRes) {
    hostNode* me = myHostPtr;
    clusterNode* c = myClusterPtr;
    if (me == nullptr || c == nullptr || liTable == nullptr)
        return -1;
    const int n = allInfo.numIndx;
    // 1, 2.
    if (allInfo.numUsrIndx >= 1 && !sizeLiTable(n))
        return -1;
    if (nameSiteIndices(n) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return -1;
    }
    // 4.
    if (copyIndexNamesToCluster(c, n < liTableSize ? n : liTableSize) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return -1;
    }
    // 5.
    openWeekWithoutRunWindow(me);
    keepHostStatus(me, 0);
    chkHostRunWindow();
    // 6.
    changeClusterStatus(c, ~0u, CLUST_STAT_LOCAL_START);
    if (copyAdminsToCluster(c) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return -1;
    }
    // 7.
    if (!widenHostResources(me, allInfo.nRes / 32 + 1, numRes / 32 + 1)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "realloc");
        return -1;
    }
    // 8, 9.
    tclNqInfo* info = getTclNqInfo();
    if (info == nullptr)
        return -1;
    const bool evalOk = initTcl(info) >= 0 && (!newParser || initNewParser(info) >= 0);
    freeTclNqInfo(info);
    if (!evalOk)
        return -1;
    initParse(&allInfo);
    // 10, 11.
    if (!resizeHostStatusWords(me, n / 32 + 2)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        return -1;
    }
    if (!resetHostLoadArrays(me, n)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", kFn, "realloc");
        return -1;
    }
    // 12.
    initReadLoad(flag ? 1 : 0, readLoadFlag);
    // 14, 15.
    setMemAttr(me->topology, static_cast<float>(me->statInfo.maxMem));
    setHostTypeNo(me, -1);
    setHostModelNo(me, -1);
    storeLocalTypeNames(me);
    // 16.
    giveHostInstanceBits(me);
    // 17.
    if (flag == 0) {
        initConfInfo();
        copyBusyThresholds();
        scaleExchgThresholds();
    }
    // 18. The channel records stay: this runs also while the daemon serves
    // (a new master's configuration), and a record dropped here would
    // leave its open channel without an owner.
    // 19.
    if (logClass & LC_TRACE) {
        const char* lock = getenv("NQX_ROQ_LOCK");
        nq_logmsg(LOG_DEBUG2, "%s: NQX_ROQ_LOCK=<%s>", kFn, lock != nullptr ? lock : "");
    }
    applyLockFromEnv();
    // 20. The table already has its size, so this only gives the site
    // entries their parameters and allocates extraLoad.
    initMiscLiStruct();
    // 21 - 23.
    checkExecutionUser();
    sendLoad();
    setRoqConfigured(1);
    setQuietResourceMap(0);
    return 0;
}
