// The module frame: parameters, start, reconfiguration, library loading and
// logon, the periodic step and shut-down.
#include "wmc/wmc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "util/profiler.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/wmcconf.h"
#include "wmc/wmcutil.h"
#include "wmc/zuprv.h"

wmc_gparams _gparams;

namespace {

constexpr int64_t kLogonRefreshSeconds = 180;

struct Frame {
    int initialised = 0;
    int prvLoaded = 0;  // bit 1: the library is loaded
    int wmcState = 0;
    int64_t lastLogonCheck = 0;  // 0: no earlier call
    char confPath[2048] = {0};
    int stopFlag = -1;  // -1: no worker
    int64_t stopTime = 0;
    int64_t lastInventoryQueued = 0;  // the inline worker's last queued update
};
Frame fr;
wmcLock wmcFrameLock = WMC_LOCK_INITIALIZER;

char* copyOf(const char* s) {
    return s == nullptr ? nullptr : strdup(s);
}

bool synchronous() {
    return _gparams.disable_asynch == 1;
}

bool confOnly() {
    return (_gparams.mode & WMC_MODE_CONF_ONLY) != 0;
}

bool inventoryOnly() {
    return (_gparams.mode & WMC_MODE_INVENTORY_ONLY) != 0;
}

// Step 3 of the shut-down: configuration, logon and parameters.
void dropConfiguration() {
    wmc_conf_free();
    if (!confOnly() && synchronous()) {
        _gparams.wmc_status = 0;
        zu_logoff();
    }
    _wmc_gparam_free(&_gparams);
}

// The worker's steps, run inline in asynchronous mode.
void inlineWorker() {
    if (!(fr.prvLoaded & 1))
        wmc_init_prvlib();
    if ((fr.prvLoaded & 1) && !(_gparams.wmc_status & WMC_STATUS_LOGGED_ON))
        wmc_logon();
    int64_t now = pfTime();
    if (fr.lastInventoryQueued == 0 ||
        now - fr.lastInventoryQueued >= _gparams.interval_updating_inventory) {
        wmc_enqueue_inventory();
        fr.lastInventoryQueued = now;
    }
    if (!inventoryOnly()) {
        wmc_trigger_prov_requests();
        wmc_enqueue_zu_prov_actions();
    }
}

}  // namespace

// ---- Parameters ------------------------------------------------------------------------

void _wmc_gparam_init(wmc_gparams* r, const wmc_hostParams* h) {
    memset(r, 0, sizeof *r);
    r->lib_path = strdup(h->lib_path != nullptr ? h->lib_path : "");
    r->qrd_topdir = copyOf(h->qrd_topdir);
    r->zu_confdir = copyOf(h->zu_confdir);
    r->debug = h->debug;
    r->mode = h->mode;
    r->prov_callback = h->prov_callback;
    r->is_wm_host = h->is_wm_host;
    r->is_host_ok = h->is_host_ok;
    r->mod_host_state = h->mod_host_state;
    r->do_post_action = h->do_post_action;
    r->log_handler = h->log_handler;
    r->version = copyOf(h->version);
    r->is_machine_busy = h->is_machine_busy;
    r->job_has_reqid = h->job_has_reqid;
    r->get_exec_hosts = h->get_exec_hosts;
    r->log_filter = h->log_filter;
    r->uid = h->uid;
    r->update_host_resources = h->update_host_resources;
    r->host_cookie1 = h->host_cookie1;
    r->host_cookie2 = h->host_cookie2;

    r->interval_updating_inventory = 15;
    r->interval_checking_prov_actions = 15;
    r->timeout_provisioning_request = INT_MAX;
    r->provisioning_clean_period = 1800;
    r->max_finished_requests = 5000;
    r->min_switch_event_interval = -1;
    r->event_files_max_num = -1;
    r->uninstall_period = 1440;
    r->host_ttl = 0;
    r->host_maxLifeTime = -1;
    r->host_ineligible_threshold_num_failed_requests = 5;
    r->time_period_host_ineligible_by_threshold = 3600;
    r->livemig_max_exec_time = INT_MAX;
    r->livemig_duration_per_gb = 8;
    if (wmc_empty(h->version))
        wmc_log(LOG_DEBUG, "%s: no version number provided", __func__);
}

void _wmc_gparam_free(wmc_gparams* r) {
    char* wmc_gparams::*texts[] = {
        &wmc_gparams::lib_path,        &wmc_gparams::qrd_topdir,         &wmc_gparams::zu_confdir,
        &wmc_gparams::virt_confdir,    &wmc_gparams::kernel_confdir,     &wmc_gparams::wmc_workdir,
        &wmc_gparams::version,         &wmc_gparams::vm_resource_groups, &wmc_gparams::vm_prefix,
        &wmc_gparams::vmsize_offering, &wmc_gparams::logon_name,         &wmc_gparams::install_dir,
        &wmc_gparams::connect_string,
    };
    for (auto t : texts)
        free(r->*t);
    wmc_strlist_free(r->hv_rg_list);
    wmc_strlist_free(r->pm_rg_list);
    wmc_strlist_free(r->extra_rg_list);
    memset(r, 0, sizeof *r);
}

int _wmc_check_event_path_permission(int uid, const char* dir, const char* fileName) {
    char path[1024];
    int n = snprintf(path, sizeof path, "%s/%s", dir, fileName);
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        wmc_log(LOG_WARNING, "%s: Failed fopen(%s/%s): %s", __func__, dir, fileName,
                strerror(ENAMETOOLONG));
        return -1;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        wmc_log(LOG_WARNING, "%s: Failed fopen(%s): %s", __func__, path, strerror(errno));
        return -1;
    }
    if (created && uid >= 0 && static_cast<uid_t>(uid) != geteuid() &&
        fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0)
        wmc_log(LOG_WARNING, "%s: fchown(%s, %d): %s", __func__, path, uid, strerror(errno));
    if (close(fd) != 0) {
        wmc_log(LOG_ERR, "%s: Failed fclose(%s): %s", __func__, path, strerror(errno));
        return -1;
    }
    return 0;
}

int _wmc_gparam_check(wmc_gparams* r, const wmc_hostParams* h) {
    if (wmc_empty(r->wmc_workdir) && !wmc_empty(h->work_topdir) && !wmc_empty(h->cluster_name)) {
        std::string dir = std::string(h->work_topdir) + "/" + h->cluster_name + "/" + "vr";
        r->wmc_workdir = strdup(dir.c_str());
    }
    const char* dir = r->wmc_workdir;
    if (wmc_empty(dir) || (r->mode & WMC_MODE_INVENTORY_ONLY))
        return 0;
    struct stat st;
    if (stat(dir, &st) != 0) {
        if (errno != ENOENT) {
            wmc_log(LOG_ERR, "%s: failed stat(%s): %s", __func__, dir, strerror(errno));
            wmc_conf_set_bad();
            return -1;
        }
        if (r->mode & WMC_MODE_CONF_ONLY) {
            wmc_log(LOG_WARNING, "%s: %s <%s> does not exist", __func__, "VR_WORKDIR", dir);
            wmc_conf_set_bad();
            return 0;
        }
        // Created with its final mode and then given to its owner, without
        // touching the process's umask or effective user.
        if (mkdir(dir, 0755) != 0) {
            wmc_log(LOG_ERR, "%s: failed mkdir(%s): %s", __func__, dir, strerror(errno));
            wmc_conf_set_bad();
            return -1;
        }
        int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fchmod(fd, 0755);
            if (r->uid >= 0 && static_cast<uid_t>(r->uid) != geteuid() &&
                fchown(fd, static_cast<uid_t>(r->uid), static_cast<gid_t>(-1)) != 0)
                wmc_log(LOG_WARNING, "%s: fchown(%s, %d): %s", __func__, dir, r->uid,
                        strerror(errno));
            close(fd);
        }
        if (stat(dir, &st) != 0) {
            wmc_log(LOG_ERR, "%s: failed stat(%s): %s", __func__, dir, strerror(errno));
            wmc_conf_set_bad();
            return -1;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        wmc_log(LOG_ERR, "%s: %s is not a directory; ignored", __func__, dir);
        wmc_conf_set_bad();
        return -1;
    }
    if (_wmc_check_event_path_permission(r->uid, dir, wmc_event_file_name()) != 0) {
        wmc_log(LOG_ERR, "%s: do not have permission to access the specified workdir <%s>",
                __func__, dir);
        wmc_conf_set_bad();
        return -1;
    }
    return 0;
}

int wmc_check_zu_conf_file(const char* dir, const char* cluster, int needRead) {
    fr.confPath[0] = '\0';
    if (wmc_empty(dir) || wmc_empty(cluster))
        return -1;
    char path[sizeof fr.confPath];
    int n = snprintf(path, sizeof path, "%s%s%s.%s.xml", dir, "/", "vr_conf", cluster);
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return -1;
    struct stat st;
    if (stat(path, &st) != 0) {
        wmc_log(LOG_DEBUG, "%s: %s does not exist", __func__, path);
        return -1;
    }
    if (needRead && access(path, R_OK) != 0) {
        wmc_log(LOG_INFO, "%s: %s not accessible", __func__, path);
        return -1;
    }
    memcpy(fr.confPath, path, static_cast<size_t>(n) + 1);
    return 0;
}

int wmc_verify_zu_conf_file(const wmc_hostParams* h) {
    if (fr.confPath[0] == '\0' && wmc_check_zu_conf_file(h->zu_confdir, h->cluster_name, 1) != 0)
        return -1;
    if (h->resource_table != nullptr)
        wmc_initResTab(h->resource_table);
    int rc = wmc_init_zu_conf(fr.confPath, &_gparams);
    wmc_freeResTab();
    if (rc != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_init_zu_conf()", __func__);
        return -1;
    }
    return 0;
}

void wmc_conf_dump_params(const wmc_gparams* r) {
    auto s = [](const char* t) { return t != nullptr ? t : ""; };
    wmc_log(
        LOG_DEBUG,
        "%s: lib_path <%s> qrd_topdir <%s> zu_confdir <%s> logon_name <%s> wmc_workdir <%s> "
        "wmc_status <%x>  interval_updating_inventory <%d> interval_checking_prov_actions "
        "<%d> timeout <%d> timeout_prvAction <%d> timeout_provisioning_request <%d> "
        "provisioning_clean_period <%d> max_finished_requests <%d> min_switch_event_interval "
        "<%d> host_ttl <%d> host_maxLifeTime <%d> reprovision_grace_period <%d> vmsize "
        "offering <%s> host_ineligible_threshold_num_failed_requests <%d> "
        "time_period_host_ineligible_by_threshold <%d> disable_asynch <%d>  "
        "livemig_duration_per_gb <%d>",
        __func__, s(r->lib_path), s(r->qrd_topdir), s(r->zu_confdir), s(r->logon_name),
        s(r->wmc_workdir), static_cast<unsigned>(r->wmc_status), r->interval_updating_inventory,
        r->interval_checking_prov_actions, r->timeout, r->timeout_prvAction,
        r->timeout_provisioning_request, r->provisioning_clean_period, r->max_finished_requests,
        r->min_switch_event_interval, r->host_ttl, r->host_maxLifeTime, r->reprovision_grace_period,
        s(r->vmsize_offering), r->host_ineligible_threshold_num_failed_requests,
        r->time_period_host_ineligible_by_threshold, r->disable_asynch, r->livemig_duration_per_gb);
}

// ---- Start and reconfiguration -------------------------------------------------------------

int wmc_init_conf(wmc_hostParams* h) {
    _wmc_gparam_init(&_gparams, h);
    if (wmc_empty(h->zu_confdir) || wmc_empty(h->cluster_name)) {
        if (wmc_empty(h->zu_confdir))
            wmc_log(LOG_WARNING, "%s: VR_CONFDIR not given", __func__);
        else
            wmc_log(LOG_WARNING, "%s: cluster_name not given", __func__);
        _wmc_gparam_free(&_gparams);
        return -1;
    }
    if (wmc_check_zu_conf_file(h->zu_confdir, h->cluster_name, 1) != 0) {
        _wmc_gparam_free(&_gparams);
        return -2;
    }
    if (wmc_verify_zu_conf_file(h) != 0) {
        wmc_log(LOG_INFO, "%s: failed wmc_verify_zu_conf_file()", __func__);
        wmc_conf_free();
        _wmc_gparam_free(&_gparams);
        return -1;
    }
    if (confOnly()) {
        // The work directory is checked (not created) in this mode too, so
        // that a check of the configuration reports a missing one.
        if (_wmc_gparam_check(&_gparams, h) != 0) {
            wmc_conf_free();
            _wmc_gparam_free(&_gparams);
            return -1;
        }
        return 0;
    }
    wmc_provmgr_set_params(&_gparams);
    wmc_event_switch_setting_from_params(&_gparams);
    wmc_conf_dump_params(&_gparams);
    if (wmc_resmgr_conf() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_init_resmgr_parameters()", __func__);
        wmc_conf_free();
        _wmc_gparam_free(&_gparams);
        return -1;
    }
    if (_wmc_gparam_check(&_gparams, h) != 0) {
        wmc_fini();
        wmc_conf_free();
        _wmc_gparam_free(&_gparams);
        return -1;
    }
    wmc_log(LOG_DEBUG, "%s: initialized successfully", __func__);
    return 0;
}

int wmc_config(wmc_hostParams* h, int fromInit) {
    wmc_log(LOG_DEBUG, "%s: entering ...", __func__);
    if (!fromInit && !fr.initialised)
        return wmc_init(h);
    if (h == nullptr) {
        _wmc_gparam_free(&_gparams);
        return -1;
    }
    if (fr.initialised)
        dropConfiguration();
    int rc = wmc_init_conf(h);
    if (rc < 0) {
        if (rc != -2)
            wmc_log(LOG_DEBUG, "%s: failed wmc_init_conf()", __func__);
        _wmc_gparam_free(&_gparams);
        return rc;
    }
    if (confOnly() || !synchronous() || wmc_has_worker())
        return 0;
    if (wmc_activate_prv() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_activate_prv)", __func__);
        wmc_conf_free();
        _wmc_gparam_free(&_gparams);
        return -1;
    }
    return 0;
}

int wmc_init(wmc_hostParams* h) {
    if (h == nullptr)
        return -1;
    if (fr.initialised)
        wmc_fini();
    int rc = wmc_config(h, 1);
    if (rc < 0) {
        if (rc != -2)
            wmc_log(LOG_DEBUG, "%s: failed wmc_config()", __func__);
        return rc;
    }
    if (confOnly()) {
        fr.initialised = 1;
        return 0;
    }
    auto fail = [&]() {
        _wmc_resmgr_fini();
        if (!inventoryOnly())
            wmc_provmgr_fini();
        dropConfiguration();
        return -1;
    };
    if (_wmc_resmgr_init() != 0)
        return fail();
    wmc_populate_zuTemplates();
    if (!inventoryOnly() && wmc_provmgr_init() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_provmgr_init()", __func__);
        return fail();
    }
    if (wmc_init_log() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_init_log()", __func__);
        return fail();
    }
    fr.initialised = 1;
    return 0;
}

int wmc_init_log() {
    const char* version = !wmc_empty(_gparams.version) ? _gparams.version : "1.0";
    if (wmc_empty(_gparams.wmc_workdir))
        return -1;
    if (wmc_event_init(version, _gparams.wmc_workdir, nullptr) != 0)
        return -1;
    wmc_event_set_uids(static_cast<int>(geteuid()), _gparams.uid);
    if (inventoryOnly())
        return 0;
    wmc_event_switch_setting(_gparams.event_files_max_num, _gparams.min_switch_event_interval,
                             _gparams.max_finished_requests);
    if (wmc_event_open_append(1) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_event_open_append()", __func__);
        return -1;
    }
    return 0;
}

// ---- Library and logon ---------------------------------------------------------------------

int wmc_init_prvlib() {
    if (fr.prvLoaded & 1) {
        wmc_log(LOG_DEBUG, "%s: Vennamo prv share library already loaded", __func__);
        return 0;
    }
    if (wmc_empty(_gparams.lib_path))
        return -1;
    if (zu_init_prv(_gparams.lib_path, _gparams.timeout, wmc_log) == 0) {
        fr.prvLoaded |= 1;
        wmc_log(LOG_DEBUG, "%s: loaded successfully Vennamo prv share library from directory %s",
                __func__, _gparams.lib_path);
        return 0;
    }
    wmc_log(LOG_ERR, "%s: failed to load Vennamo prv share library from directory %s", __func__,
            _gparams.lib_path);
    return -1;
}

int wmc_logon() {
    if (_gparams.wmc_status & WMC_STATUS_LOGGED_ON)
        return 0;
    if (!(fr.prvLoaded & 1) && synchronous() && !wmc_has_worker() && wmc_init_prvlib() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_init_prvlib()", __func__);
        return -1;
    }
    if (!(fr.prvLoaded & 1) || wmc_empty(_gparams.connect_string))
        return -1;
    if (zu_logon(_gparams.connect_string) != 0) {
        wmc_log(LOG_DEBUG, "%s: failed zu_logon(%s)", __func__, _gparams.connect_string);
    } else {
        _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
        wmc_log(LOG_DEBUG, "%s: done successfully (%s)", __func__, _gparams.connect_string);
    }
    return 0;
}

int wmc_activate_prv() {
    if (wmc_init_prvlib() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_init_prvlib()", __func__);
        return -1;
    }
    if (wmc_logon() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_logon()", __func__);
        return -1;
    }
    return 0;
}

int wmc_logon_refresh() {
    int64_t now = pfTime();
    // The first failure has no earlier call to measure from: it keeps the
    // connection and starts the clock.
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) && fr.lastLogonCheck != 0 &&
        now - fr.lastLogonCheck > kLogonRefreshSeconds) {
        _gparams.wmc_status &= ~WMC_STATUS_LOGGED_ON;
        zu_logoff();
    }
    fr.lastLogonCheck = now;
    return 0;
}

int wmc_logoff() {
    _gparams.wmc_status = 0;
    zu_logoff();
    return 0;
}

int wmc_is_prvlib_loaded() {
    return fr.prvLoaded & 1;
}

// ---- Periodic step, state, shut-down ---------------------------------------------------------

void wmc_periodic() {
    if (!fr.initialised)
        return;
    if (wmc_is_async())
        inlineWorker();
    TIMEIT(1, wmc_update_inventory(0), "wmc_update_inventory");
    if (!inventoryOnly()) {
        TIMEIT(1, wmc_check_provision_requests(), "wmc_check_provision_requests");
        TIMEIT(1, wmc_machine_maxlifetime_check(), "wmc_machine_maxlifetime_check");
        TIMEIT(1, wmc_garbage_collection(), "wmc_garbage_collection");
        // Nothing else drives these two: VMs marked as corrupted are
        // purged, and backlog entries whose machine never came expire.
        wmc_purge_marked_vms();
    }
    wmc_cleanup_backlog();
    TIMEIT(1, wmc_post_update_hook(), "wmc_post_update_hook");
}

void wmc_post_update_hook() {}

int wmc_fini() {
    if (!fr.initialised)
        return 0;
    if (!confOnly()) {
        wmc_fini_prvThread();
        _wmc_resmgr_fini();
        if (!inventoryOnly())
            wmc_provmgr_fini();
    }
    wmc_event_fini(1);
    dropConfiguration();
    fr.initialised = 0;
    return 0;
}

int wmc_unload() {
    if (fr.initialised)
        dropConfiguration();
    return 0;
}

int wmc_get_state() {
    return fr.wmcState;
}

int wmc_set_state(int bits) {
    fr.wmcState |= bits;
    if (bits & WMC_STATE_NO_SWITCH) {
        if (wmc_event_disable_switch_events() != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_event_disable_switch_events()", __func__);
        if (wmc_resmgr_log_inventoryLog() != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_resmgr_log_inventoryLog()", __func__);
    }
    if (bits & WMC_STATE_SHUTDOWN) {
        wmc_fini_prvThread();
        wmc_fini();
    }
    return 0;
}

int wmc_clear_state(int bits) {
    fr.wmcState &= ~bits;
    return 0;
}

int wmc_enable_debug() {
    _gparams.debug = 1;
    return wmc_reset_syslog();
}

int wmc_disable_debug() {
    _gparams.debug = 0;
    return wmc_reset_syslog();
}

zuParams* wmc_get_zu_params() {
    auto* z = static_cast<zuParams*>(calloc(1, sizeof(zuParams)));
    if (z == nullptr) {
        wmc_log(LOG_ERR, "%s: failed calloc()", __func__);
        return nullptr;
    }
    const wmc_gparams& g = _gparams;
    z->vm_resource_groups = copyOf(g.vm_resource_groups);
    z->vm_prefix = strdup(!wmc_empty(g.vm_prefix) ? g.vm_prefix : "_vm_nqx_dyn_");
    z->uninstall_period = g.uninstall_period;
    z->host_ttl = g.host_ttl;
    z->host_maxLifeTime = g.host_maxLifeTime;
    z->timeout_provisioning_request = g.timeout_provisioning_request;
    z->post_action_per_step = g.post_action_per_step;
    z->interval_updating_inventory = g.interval_updating_inventory;
    z->interval_checking_prov_actions = g.interval_checking_prov_actions;
    z->provisioning_clean_period = g.provisioning_clean_period;
    z->max_finished_requests = g.max_finished_requests;
    z->wmc_workdir = copyOf(g.wmc_workdir);
    z->event_files_max_num = g.event_files_max_num;
    z->min_switch_event_interval = g.min_switch_event_interval;
    z->uninstall_with_poweroff = g.uninstall_with_poweroff;
    z->reprovision_grace_period = g.reprovision_grace_period;
    z->vmsize_offering = copyOf(g.vmsize_offering);
    z->disable_bulk_query = g.disable_bulk_query;
    z->logon_name = strdup(g.logon_name != nullptr ? g.logon_name : "");
    z->host_ineligible_threshold_num_failed_requests =
        g.host_ineligible_threshold_num_failed_requests;
    z->time_period_host_ineligible_by_threshold = g.time_period_host_ineligible_by_threshold;
    z->install_dir = strdup(g.install_dir != nullptr ? g.install_dir : "");
    z->livemig_max_down_time = g.livemig_max_down_time;
    z->livemig_max_exec_time = g.livemig_max_exec_time;
    z->connect_string = strdup(g.connect_string != nullptr ? g.connect_string : "");
    z->livemig_duration_per_gb = g.livemig_duration_per_gb;
    return z;
}

void wmc_free_zu_params(zuParams* z) {
    if (z == nullptr)
        return;
    free(z->vm_resource_groups);
    free(z->vm_prefix);
    free(z->wmc_workdir);
    free(z->vmsize_offering);
    free(z->logon_name);
    free(z->install_dir);
    free(z->connect_string);
    z->vm_resource_groups = z->vm_prefix = z->wmc_workdir = z->vmsize_offering = nullptr;
    z->logon_name = z->install_dir = z->connect_string = nullptr;
}

const char* wmc_get_zu_conf_path() {
    return fr.confPath;
}

int wmc_fini_prvThread() {
    wmc_log(LOG_DEBUG, "%s: entering ...", __func__);
    wmc_lock(&wmcFrameLock);
    if (fr.stopFlag != -1) {
        fr.stopFlag = 1;
        fr.stopTime = pfTime();
    }
    wmc_unlock(&wmcFrameLock);
    return 0;
}

int wmc_is_async() {
    return (_gparams.disable_asynch != 1 && !confOnly()) ? 1 : 0;
}

int wmc_has_worker() {
    return 0;
}

int wmc_is_initialised_() {
    return fr.initialised;
}

void wmcFrameReset_() {
    wmc_fini();
    _wmc_resmgr_fini();
    wmc_provmgr_fini();
    wmc_set_last_reqId(0);
    wmcProvMgrSettingsReset_();
    zu_unload_prv();
    wmc_conf_free();
    _wmc_gparam_free(&_gparams);
    fr = Frame();
    wmcEventReset_();
    wmcEventRecReset_();
    wmcMstateReset_();
    wmcUtilReset_();
}
