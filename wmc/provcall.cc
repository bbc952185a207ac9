// Library calls of the provisioning manager and the worker's steps.  The
// worker's steps are still first forms that record their calls.
#include "base/roq/core/callrecord.h"
#include "util/logger.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/wmcutil.h"
#include "wmc/zuprv.h"

int wmc_trigger_prov_requests() {
    recordCall("wmc_trigger_prov_requests");
    return 0;
}

int wmc_enqueue_zu_prov_actions() {
    recordCall("wmc_enqueue_zu_prov_actions");
    return 0;
}

int wmc_shutdown_vm_forcefully(const char* machid) {
    const char* fn = __func__;
    prvAction* action = nullptr;
    zu_shutdown_vm(machid, 1, &action);
    if (action == nullptr) {
        wmc_log(LOG_DEBUG, "%s: failed zu_shutdown_vm_forcefully()", fn);
        return -1;
    }
    wmc_log(LOG_DEBUG, "%s: over %s ", fn, machid != nullptr ? machid : "");
    wmc_free_action(action);
    return 0;
}
