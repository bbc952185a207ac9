// The provisioning request API and the manager's lifecycle.  First forms:
// each call is recorded.
#include "base/roq/core/callrecord.h"
#include "wmc/provmgr.h"
#include "wmc/wmc.h"

int wmc_provmgr_init() {
    recordCall("wmc_provmgr_init");
    return 0;
}

void wmc_provmgr_fini() {
    recordCall("wmc_provmgr_fini");
}

int wmc_provmgr_set_params(const wmc_gparams* /*params*/) {
    recordCall("wmc_provmgr_set_params");
    return 0;
}

int wmc_check_provision_requests() {
    recordCall("wmc_check_provision_requests");
    return 0;
}
