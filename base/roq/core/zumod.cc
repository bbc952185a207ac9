// The inactive VM provisioning adapter.  Host flags come from the host's
// resource bits, looked up by name in the short resource list.
#include "base/roq/core/zumod.h"

#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"
#include "util/logger.h"

namespace {
int zumodEnabled = 0;  // nothing in this daemon sets it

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
    if (vr && vm) {
        host->hostFlags &= ~static_cast<unsigned>(HFLAG_VRHOST | HFLAG_JOBVM);
        nq_logmsg(LOG_WARNING,
                  "%s: host %s cannot be a Vennamo server host and a job virtual machine host at "
                  "the same time, ignore this host",
                  "zumod_set_hostflag", host->hostName);
        return;
    }
    if (vr)
        host->hostFlags |= HFLAG_VRHOST;
    if (vm)
        host->hostFlags |= HFLAG_JOBVM;
}

void zumod_update_inventory(int mode) {
    // The module is never enabled here: there is no inventory to update.
    (void)mode;
}

int zumod_host_is_ready(const hostNode* host) {
    (void)host;
    return 0;
}

int zumod_update_host_resources_byname(const char* hostName) {
    (void)hostName;
    return 0;
}
