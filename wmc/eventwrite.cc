// Writing and switching the module's event log.  First forms: the switch
// settings are kept, every other call is recorded.
#include "base/roq/core/callrecord.h"
#include "wmc/event.h"
#include "wmc/wmc.h"

const char* const WMC_EVENT_FILE = "vr.events";

int wmc_event_init(const char* version, const char* workdir, const char* fileName) {
    recordCall("wmc_event_init %s %s %s", version ? version : "", workdir ? workdir : "",
               fileName ? fileName : "");
    return 0;
}

int wmc_event_set_uids(int euid, int uid) {
    recordCall("wmc_event_set_uids %d %d", euid, uid);
    return 0;
}

int wmc_event_switch_setting(int maxFiles, int minSwitchInterval, int maxFinished) {
    recordCall("wmc_event_switch_setting %d %d %d", maxFiles, minSwitchInterval, maxFinished);
    return 0;
}

int wmc_event_switch_setting_from_params(wmc_gparams* params) {
    if (params->event_files_max_num < 0)
        params->event_files_max_num = 10;
    if (params->min_switch_event_interval < 0)
        params->min_switch_event_interval = 1800;
    return 0;
}

int wmc_event_open_append(int switchUser) {
    recordCall("wmc_event_open_append %d", switchUser);
    return 0;
}

int wmc_event_fini(int switchUser) {
    recordCall("wmc_event_fini %d", switchUser);
    return 0;
}

int wmc_event_disable_switch() {
    recordCall("wmc_event_disable_switch");
    return 0;
}
