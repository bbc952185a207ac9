// The calls that load collection makes upward, through pointers the core
// sets once as it starts, so that this library links without the core.
#include "base/roq/load/corehooks.h"

namespace {

int noDynamicHost() {
    return -1;
}
void noReconfig() {}
int noLocalResources(std::vector<std::string>*, std::vector<std::string>*) {
    return -1;
}
void noReload() {}
void noInventory(int) {}
int noStopPending(int) {
    return 1;
}
void noPasswdCheck() {}
void noCrossfed() {}
void noKservices() {}
int noPostConf(int, int*, int) {
    return 0;
}

constexpr loadCoreHooks kNone = {noDynamicHost, noReconfig,    noLocalResources, noReload,
                                 noInventory,   noStopPending, noPasswdCheck,    noCrossfed,
                                 noKservices,   noPostConf};

loadCoreHooks gHooks = kNone;

template <typename Fn>
void take(Fn& slot, Fn given, Fn none) {
    slot = given != nullptr ? given : none;
}

}  // namespace

void setLoadCoreHooks(const loadCoreHooks& h) {
    take(gHooks.addDynamicHost, h.addDynamicHost, kNone.addDynamicHost);
    take(gHooks.reconfig, h.reconfig, kNone.reconfig);
    take(gHooks.parseLocalResources, h.parseLocalResources, kNone.parseLocalResources);
    take(gHooks.LiC_reloadClusterFile4NewMaster, h.LiC_reloadClusterFile4NewMaster,
         kNone.LiC_reloadClusterFile4NewMaster);
    take(gHooks.zumod_update_inventory, h.zumod_update_inventory, kNone.zumod_update_inventory);
    take(gHooks.setServiceStopPending, h.setServiceStopPending, kNone.setServiceStopPending);
    take(gHooks.checkPasswdFileChange, h.checkPasswdFileChange, kNone.checkPasswdFileChange);
    take(gHooks.shutdownCrossfed, h.shutdownCrossfed, kNone.shutdownCrossfed);
    take(gHooks.stopKservices, h.stopKservices, kNone.stopKservices);
    take(gHooks.slaveOnlyPostConf, h.slaveOnlyPostConf, kNone.slaveOnlyPostConf);
}

const loadCoreHooks& coreHooks() {
    return gHooks;
}
