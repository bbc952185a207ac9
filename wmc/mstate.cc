// Machine state keeping and housekeeping.  First forms: each call is
// recorded.
#include "base/roq/core/callrecord.h"
#include "wmc/resmgr.h"

int wmc_machine_maxlifetime_check() {
    recordCall("wmc_machine_maxlifetime_check");
    return 0;
}

int wmc_garbage_collection() {
    recordCall("wmc_garbage_collection");
    return 0;
}

void wmc_apply_backlog_to_machine(wmcMachine* machine) {
    recordCall("wmc_apply_backlog_to_machine %s", machine->machid);
}
