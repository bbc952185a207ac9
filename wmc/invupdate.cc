// The periodic inventory update and the inventory snapshot it writes.
// First forms: each call is recorded.
#include "base/roq/core/callrecord.h"
#include "wmc/resmgr.h"

int wmc_update_inventory(int force) {
    recordCall("wmc_update_inventory %d", force);
    return 0;
}

int wmc_enqueue_inventory() {
    recordCall("wmc_enqueue_inventory");
    return 0;
}

int wmc_resmgr_log_inventoryLog() {
    recordCall("wmc_resmgr_log_inventoryLog");
    return 0;
}
