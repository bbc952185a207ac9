// The provisioning adapter's enabled flag and the host flags by resources.
#include "base/roq/conf/zumodhost.h"

#include <cstdint>

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"
#include "util/logger.h"

int zumodEnabled = 0;  // nothing in this daemon sets it

namespace {

bool hostHasRes(const hostNode* host, const char* name) {
    int j = findShortInfoResNo(name);
    return j >= 0 && hostHasResBit(host, j);
}

}  // namespace

int zumod_is_enabled() {
    return zumodEnabled;
}

void zumod_set_hostflag(hostNode* host) {
    if (host == nullptr)
        return;
    bool vr = hostHasRes(host, "vrhost");
    bool vm = hostHasRes(host, "jobvm");
    if (vr)
        host->hostFlags |= HFLAG_VRHOST;
    if (vm)
        host->hostFlags |= HFLAG_JOBVM;
    const uint32_t both = HFLAG_VRHOST | HFLAG_JOBVM;
    if ((host->hostFlags & both) == both) {
        host->hostFlags &= ~both;
        nq_logmsg(LOG_WARNING,
                  "%s: host %s cannot be a Vennamo server host and a job virtual machine host at "
                  "the same time, ignore this host",
                  "zumod_set_hostflag", host->hostName);
    }
}

void zumod_refresh_hostflag(hostNode* host) {
    if (host == nullptr)
        return;
    const bool wasVm = (host->hostFlags & HFLAG_JOBVM) != 0;
    host->hostFlags &= ~static_cast<uint32_t>(HFLAG_VRHOST | HFLAG_JOBVM);
    zumod_set_hostflag(host);
    const bool isVm = (host->hostFlags & HFLAG_JOBVM) != 0;
    if (wasVm != isVm)
        numJobVmHosts += isVm ? 1 : -1;
}
