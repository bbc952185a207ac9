// The module's event log in its work directory: writing, switching and the
// settings that govern switching.
#pragma once

struct wmc_gparams;

int wmc_event_init(const char* version, const char* workdir, const char* fileName);
int wmc_event_set_uids(int euid, int uid);
int wmc_event_switch_setting(int maxFiles, int minSwitchInterval, int maxFinished);
// Takes the switch settings from the parameters, putting the defaults (10
// files, 1800 seconds) into the unset ones.
int wmc_event_switch_setting_from_params(wmc_gparams* params);
int wmc_event_open_append(int switchUser);
int wmc_event_fini(int switchUser);
int wmc_event_disable_switch();

// The event log's file name in the work directory.
extern const char* const WMC_EVENT_FILE;
