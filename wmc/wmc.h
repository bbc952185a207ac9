// The frame of the VM provisioning module: the start record the host hands
// in, the module's parameter record _gparams, start-up and reconfiguration,
// loading of and logon to the provisioning library, the periodic step, the
// module state word and shut-down.
//
// The module is hosted: everything it needs from its host arrives as
// callbacks in the start record.  In this daemon nothing starts it.
//
// Threads: the module runs on the host's thread.  There is no worker
// thread; in asynchronous mode the worker's steps run inline at the start of
// the periodic step (wmc_has_worker is 0, wmc_is_async says which mode).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "util/slist.h"

struct sharedInfo;
struct provResult;

// Bits of wmc_hostParams.mode.
enum { WMC_MODE_INVENTORY_ONLY = 1, WMC_MODE_CONF_ONLY = 2, WMC_MODE_LOG_CONF_ONLY = 4 };
// Bits of wmcState.
enum { WMC_STATE_INVENTORY = 0x1, WMC_STATE_NO_SWITCH = 0x10, WMC_STATE_SHUTDOWN = 0x20 };
// Bit of _gparams.wmc_status: logged on to the library.
enum { WMC_STATUS_LOGGED_ON = 2 };

using wmcLogHandler = void (*)(int level, const char* format, va_list args);

// The start record.  The host owns it; the module copies what it keeps.
struct wmc_hostParams {
    char* lib_path;    // directory of the provisioning library
    char* qrd_topdir;  // the provisioning product's top directory (kept, dumped)
    char* zu_confdir;  // directory of the XML configuration file; required
    wmcLogHandler log_handler;
    int32_t debug;  // module debug logging on
    int32_t mode;   // WMC_MODE_* bits
    int (*prov_callback)(const char* reqId, provResult* result);
    int (*is_wm_host)(const char* host);
    int (*is_host_ok)(const char* host);
    int (*mod_host_state)(const char* host, int type, int newState, int prevState);
    int (*do_post_action)(sList* postActions);
    char* version;  // written into the event log; "1.0" when missing
    int (*is_machine_busy)(const char* workinfo);
    int (*job_has_reqid)(const char* workinfo);
    sList* (*get_exec_hosts)(const char* workinfo);
    int (*log_filter)();
    void* host_cookie1;
    int32_t uid;         // owner of the module's files
    char* work_topdir;   // base of the default work directory
    char* cluster_name;  // required
    const sharedInfo* resource_table;
    void (*update_host_resources)(void* machine, void* oldResources, void* newResources);
    void* host_cookie2;
};

// The parameter record; the one instance is _gparams.
struct wmc_gparams {
    char* lib_path;
    char* qrd_topdir;
    char* zu_confdir;
    char* virt_confdir;    // derived: the install directory's virtualization/conf
    char* kernel_confdir;  // derived: the install directory's kernel/conf
    int32_t debug;
    int32_t mode;
    int (*prov_callback)(const char* reqId, provResult* result);
    int (*is_wm_host)(const char* host);
    int (*is_host_ok)(const char* host);
    int (*mod_host_state)(const char* host, int type, int newState, int prevState);
    int (*do_post_action)(sList* postActions);
    int32_t post_action_per_step;
    wmcLogHandler log_handler;
    int32_t wmc_status;  // WMC_STATUS_LOGGED_ON
    sList* hv_rg_list;   // never filled; empty admits every group
    sList* pm_rg_list;
    sList* extra_rg_list;
    int32_t interval_updating_inventory;
    int32_t interval_checking_prov_actions;
    int32_t timeout;
    int32_t timeout_prvAction;
    int32_t timeout_provisioning_request;
    int32_t provisioning_clean_period;
    int32_t max_finished_requests;
    int32_t min_switch_event_interval;
    char* wmc_workdir;
    int32_t event_files_max_num;
    char* version;
    int (*is_machine_busy)(const char* workinfo);
    int (*job_has_reqid)(const char* workinfo);
    sList* (*get_exec_hosts)(const char* workinfo);
    int (*log_filter)();
    int32_t uid;
    char* vm_resource_groups;
    char* vm_prefix;
    int32_t uninstall_period;
    int32_t host_ttl;
    int32_t host_maxLifeTime;
    int32_t uninstall_with_poweroff;
    int32_t reprovision_grace_period;
    char* vmsize_offering;
    int32_t disable_bulk_query;
    char* logon_name;
    int32_t host_ineligible_threshold_num_failed_requests;
    int32_t time_period_host_ineligible_by_threshold;
    char* install_dir;
    int32_t disable_asynch;
    void (*update_host_resources)(void* machine, void* oldResources, void* newResources);
    void* host_cookie1;
    int32_t livemig_max_down_time;
    int32_t livemig_max_exec_time;
    void* host_cookie2;
    char* connect_string;
    int32_t livemig_duration_per_gb;
};
extern wmc_gparams _gparams;

// The parameters as handed to a host; wmc_free_zu_params frees the texts.
struct zuParams {
    char* vm_resource_groups;
    char* vm_prefix;
    int32_t uninstall_period;
    int32_t host_ttl;
    int32_t host_maxLifeTime;
    int32_t timeout_provisioning_request;
    int32_t post_action_per_step;
    int32_t interval_updating_inventory;
    int32_t interval_checking_prov_actions;
    int32_t provisioning_clean_period;
    int32_t max_finished_requests;
    char* wmc_workdir;
    int32_t event_files_max_num;
    int32_t min_switch_event_interval;
    int32_t uninstall_with_poweroff;
    int32_t reprovision_grace_period;
    char* vmsize_offering;
    int32_t disable_bulk_query;
    char* logon_name;
    int32_t host_ineligible_threshold_num_failed_requests;
    int32_t time_period_host_ineligible_by_threshold;
    char* install_dir;
    int32_t livemig_max_down_time;
    int32_t livemig_max_exec_time;
    char* connect_string;
    int32_t livemig_duration_per_gb;
};

// ---- Entry points: 0 success, negative failure; -2 = configuration file
// missing or unreadable. ----
int wmc_init(wmc_hostParams* params);
int wmc_config(wmc_hostParams* params, int fromInit);
int wmc_init_conf(wmc_hostParams* params);
void wmc_periodic();
int wmc_fini();
int wmc_get_state();
int wmc_set_state(int bits);
int wmc_clear_state(int bits);
int wmc_enable_debug();
int wmc_disable_debug();
zuParams* wmc_get_zu_params();  // caller frees the record and, via the next call, its texts
void wmc_free_zu_params(zuParams* params);
const char* wmc_get_zu_conf_path();
int wmc_is_prvlib_loaded();
int wmc_init_prvlib();
int wmc_activate_prv();
int wmc_logon();
int wmc_logon_refresh();
int wmc_logoff();
int wmc_unload();
int wmc_init_log();
int wmc_fini_prvThread();
int wmc_is_async();
int wmc_has_worker();
void wmc_post_update_hook();

// The steps of wmc_init_conf.
void _wmc_gparam_init(wmc_gparams* record, const wmc_hostParams* params);
void _wmc_gparam_free(wmc_gparams* record);
int _wmc_gparam_check(wmc_gparams* record, const wmc_hostParams* params);
int _wmc_check_event_path_permission(int uid, const char* dir, const char* fileName);
int wmc_check_zu_conf_file(const char* dir, const char* cluster, int needRead);
int wmc_verify_zu_conf_file(const wmc_hostParams* params);
void wmc_conf_dump_params(const wmc_gparams* record);

// 1 once wmc_init succeeded and until shut-down.
int wmc_is_initialised_();
// Tests only: shut down, unload the library and forget every flag.
void wmcFrameReset_();
