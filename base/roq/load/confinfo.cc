// The local host's static information: the processor counts from the
// detection, and what a client needs of the master's record: its number,
// the port it serves, the CPU factor and the validity mark.
#include "base/roq/load/confinfo.h"

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/core/sock.h"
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
    si.hostNo = me->hostNo;
    // Already in network order, as the wire carries it.
    si.port = roqPort;
    si.cpuFactor = 1.0f;
    me->infoValid = 1;
}
