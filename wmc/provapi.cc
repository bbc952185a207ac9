// The provisioning request API and the manager's lifecycle.  The manager's
// tables are made and freed here; the rest is still a first form that
// records its calls.
#include <cstdlib>

#include "base/roq/core/callrecord.h"
#include "wmc/provmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

hTab* newTab(int hint) {
    auto* t = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (t != nullptr)
        h_initTab(t, hint);
    return t;
}

void freeTab(hTab** t, void (*release)(void*)) {
    if (*t == nullptr)
        return;
    h_freeTab_(*t, release);
    free(*t);
    *t = nullptr;
}

void freeIdList(void* p) {
    wmc_strlist_free(static_cast<sList*>(p));
}

void freeProvInfo(void* p) {
    free_provInfo(static_cast<provInfo*>(p));
}

}  // namespace

int wmc_provmgr_init() {
    recordCall("wmc_provmgr_init");
    wmc_provmgr_lock();
    wmc_provmgr_fini();
    wmcProvMgr& m = wmcPm;
    m.requests = listCreate("provmgr");
    m.requestIndex = newTab(1000);
    m.inProvisioning = newTab(1000);
    m.workinfoIndex = newTab(1000);
    m.preinstall = newTab(1000);
    m.initialised = 1;
    int rc = 0;
    if (!m.requests || !m.requestIndex || !m.inProvisioning || !m.workinfoIndex || !m.preinstall) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        wmc_provmgr_fini();
        rc = -1;
    }
    wmc_provmgr_unlock();
    return rc;
}

void wmc_provmgr_fini() {
    wmc_provmgr_lock();
    wmcProvMgr& m = wmcPm;
    if (m.initialised) {
        recordCall("wmc_provmgr_fini");
        freeTab(&m.requestIndex, H_KEEP_VALUES);
        if (m.requests != nullptr)
            listDestroy(m.requests, freeProvInfo);
        m.requests = nullptr;
        freeTab(&m.inProvisioning, H_KEEP_VALUES);
        freeTab(&m.workinfoIndex, freeIdList);
        freeTab(&m.preinstall, nullptr);
        freeTab(&m.queriedActions, H_KEEP_VALUES);
        m.initialised = 0;
    }
    wmc_provmgr_unlock();
}

int wmc_provmgr_set_params(const wmc_gparams* /*params*/) {
    recordCall("wmc_provmgr_set_params");
    return 0;
}

int wmc_check_provision_requests() {
    recordCall("wmc_check_provision_requests");
    return 0;
}

// First form: the request is recorded as "wmc_provision who|hint|workinfo|
// text" and, as the manager would on a submission it keeps, taken over.
int wmc_provision(provRequest* req, provResult** result) {
    if (result != nullptr)
        *result = nullptr;
    if (req == nullptr)
        return -1;
    char* text = wmc_prov_request_to_str(req->subreqs);
    recordCall("wmc_provision %s|%s|%s|%s", req->who != nullptr ? req->who : "",
               req->hint != nullptr ? req->hint : "", req->workinfo != nullptr ? req->workinfo : "",
               text != nullptr ? text : "");
    free(text);
    wmc_free_prov_request(req);
    return 0;
}
