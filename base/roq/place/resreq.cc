// The requirement parser.  This first form only notes its start; the
// keyword tables join it with the parser.
#include "base/roq/place/resreq.h"

#include "util/logger.h"

void initParse(const sharedInfo* info) {
    (void)info;
    if (logClass & (LC_SCHED | LC_TRACE))
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", "initParse");
}
