// The local host's static information.  The processor counts come from
// the detection; the port and the CPU factor join them with the start-up.
#include "base/roq/load/confinfo.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/load/pcts.h"
#include "util/logger.h"

void initConfInfo() {
    static const char fname[] = "initConfInfo()";
    hostNode* me = myHostPtr;
    if (me == nullptr)
        return;
    statInfo& si = me->statInfo;
    detect_pcts(&si.maxCpus, &si.cores_per_proc, &si.threads_per_core, &si.procCount2);
    if (logClass & LC_TRACE) {
        nq_logmsg(LOG_DEBUG, "%s: Host has <%d> physical processors.", fname, si.maxCpus);
        nq_logmsg(LOG_DEBUG, "%s: Host has <%d> cores per processor.", fname, si.cores_per_proc);
        nq_logmsg(LOG_DEBUG, "%s: Host has <%d> threads per core.", fname, si.threads_per_core);
    }
}
