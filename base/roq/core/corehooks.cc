// Load collection stands below the core and calls it only through the
// pointers set here (base/roq/load/corehooks.h).
#include "base/roq/core/corehooks.h"

#include "base/roq/core/clientpend.h"
#include "base/roq/core/dynjoin.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/livereconf.h"
#include "base/roq/core/passwdreq.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/service.h"
#include "base/roq/core/slaveonly.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/corehooks.h"

namespace {

// A master giving its role up stops the kernel services it ran.
void stopKservices() {
    if (kserviceEnabled()) {
        termkservice(&kaxdRec);
        resetkservice(&kaxdRec);
        termkservice(&druRec);
        resetkservice(&druRec);
    }
}

}  // namespace

void registerCoreHooks() {
    loadCoreHooks h = {};
    h.addDynamicHost = addDynamicHost;
    h.reconfig = reconfig;
    h.parseLocalResources = parseLocalResources;
    h.LiC_reloadClusterFile4NewMaster = LiC_reloadClusterFile4NewMaster;
    h.zumod_update_inventory = zumod_update_inventory;
    h.setServiceStopPending = setServiceStopPending;
    h.checkPasswdFileChange = checkPasswdFileChange;
    h.shutdownCrossfed = shutdownCrossfed;
    h.stopKservices = stopKservices;
    h.slaveOnlyPostConf = slaveOnlyPostConf;
    setLoadCoreHooks(h);
}
