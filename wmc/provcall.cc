// Library calls of the provisioning manager and the worker's steps.  First
// forms: each call is recorded.
#include "base/roq/core/callrecord.h"
#include "wmc/provmgr.h"

int wmc_trigger_prov_requests() {
    recordCall("wmc_trigger_prov_requests");
    return 0;
}

int wmc_enqueue_zu_prov_actions() {
    recordCall("wmc_enqueue_zu_prov_actions");
    return 0;
}
