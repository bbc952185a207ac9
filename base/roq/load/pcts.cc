// Processor counts from /proc/cpuinfo, restricted to the affinity mask, so
// that a daemon confined to part of a host normalises its run queues by the
// processors it can really use.
#include "base/roq/load/pcts.h"

#include <cstdlib>

#include "platform/cpuinfo.h"
#include "util/logger.h"

namespace {

const char kFn[] = "detect_pcts()";

void override(const char* name, int* count) {
    const char* v = getenv(name);
    if (v == nullptr)
        return;
    *count = atoi(v);
    nq_logmsg(LOG_DEBUG, "%s: Setting %s=%d", kFn, name, *count);
}

void atLeastOne(int* count, const char* what) {
    if (*count >= 1)
        return;
    nq_logmsg(LOG_WARNING, "%s: Invalid num of %s %d. Default to 1", kFn, what, *count);
    *count = 1;
}

}  // namespace

void detect_pcts(int* procs, int* cores, int* threads, int* procCount2) {
    int p = 1, c = 1, t = 1;
    pfCpuCounts counts;
    if (pfCpuCountsLocal(&counts) == 0 && counts.procs > 0) {
        p = counts.procs;
        c = counts.coresPerProc;
        t = counts.threadsPerCore;
    } else {
        nq_logmsg(LOG_DEBUG, "%s: no processor counts from /proc/cpuinfo, %m", kFn);
    }
    if (procCount2 != nullptr)
        *procCount2 = c;
    override("NQX_NCPUS", &p);
    override("NQX_NCORES_PER_PROC", &c);
    override("NQX_NTHREADS_PER_CORE", &t);
    if (logClass & 0x40)
        nq_logmsg(LOG_DEBUG, "%s: procs %d, cores %d, threads %d", kFn, p, c, t);
    atLeastOne(&p, "processors");
    atLeastOne(&c, "cores");
    atLeastOne(&t, "threads");
    *procs = p;
    *cores = c;
    *threads = t;
}
