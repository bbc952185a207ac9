// The provisioning request API and the manager's lifecycle: submission,
// the periodic check pass, deletion, queries, request inspection, the
// rebuilding of running requests after a replay, and the manager's start,
// settings and end.
//
// Every entry point takes provMgrLock (re-entrant) for its whole run and,
// while holding it, at most one of the four small locks at a time.  The
// inventory may hold its own lock while it submits a request here, and the
// manager's code calls the inventory (which takes the inventory lock) with
// provMgrLock held: opposite orders that cannot deadlock only because the
// module runs on one thread.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/namecache.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

void freeIdList(void* p) {
    wmc_strlist_free(static_cast<sList*>(p));
}

void freeProvInfo(void* p) {
    free_provInfo(static_cast<provInfo*>(p));
}

void freeLibAction(void* p) {
    wmc_free_action(static_cast<prvAction*>(p));
}

void freeResult(void* p) {
    wmc_free_prov_reqresult(static_cast<zuProvReqResult*>(p));
}

const char* e(const char* s) {
    return wmc_or_empty(s);
}

const wmcProvSettings kDefaults = {15, INT_MAX, 1800, 5000, 1, 5, 3600, 1800, 60, 0};

// Holds provMgrLock for a scope.
struct MgrLock {
    int rc;
    MgrLock() : rc(wmc_provmgr_lock()) {}
    ~MgrLock() {
        if (rc == 0)
            wmc_provmgr_unlock();
    }
};

template <typename Fn>
void forEachRequest(Fn fn) {
    auto* head = listRing(wmcPm.requests);
    for (listEntry* le = head->forw; le != head;) {
        listEntry* next = le->forw;  // fn may free the request
        fn(reinterpret_cast<provInfo*>(le));
        le = next;
    }
}

const provAction* firstFinalAction(const provSubRequest* sub) {
    auto* last = sub != nullptr && sub->steps != nullptr
                     ? static_cast<provStep*>(listGetBackEntry(sub->steps))
                     : nullptr;
    if (last == nullptr || last->actions == nullptr || last->actions->first == nullptr)
        return nullptr;
    return static_cast<provAction*>(last->actions->first->datum);
}

void freeActiveContents(activeProvision* r) {
    free(r->reqId);
    free(r->workinfo);
    free(r->who);
    wmc_strlist_free(r->hosts);
    for (int i = 0; i < r->nActions; i++) {
        free(r->actions[i].prvActionId);
        free(r->actions[i].machid);
        free(r->actions[i].host);
        free(r->actions[i].templ);
    }
    free(r->actions);
}

// The record of one request; 0 with *made false when it has no action.
int constructActive(provInfo* p, activeProvision* rec, bool* made) {
    *made = false;
    if (p->request == nullptr || p->request->subreqs == nullptr)
        return -1;
    int n = 0;
    for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
        auto* head = listRing(static_cast<subProvInfo*>(sn->datum)->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw)
            n += reinterpret_cast<stepInfo*>(le)->actions->count;
    }
    if (n == 0)
        return 0;
    memset(rec, 0, sizeof *rec);
    rec->reqId = wmc_strdup(p->reqId);
    rec->workinfo = wmc_strdup(p->request->workinfo);
    rec->who = wmc_strdup(p->request->who);
    rec->hosts = slistCreate();
    rec->requested = p->requested;
    rec->finished = p->finished;
    rec->state = p->state;
    rec->actions = static_cast<activeProvAction*>(calloc(n, sizeof(activeProvAction)));
    if (rec->hosts == nullptr || rec->actions == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", "wmc_construct_active_provision_by_info");
        freeActiveContents(rec);
        return -1;
    }
    hTabIter it;
    for (hEnt* h = h_iterFirst_(p->machNames, &it); h != nullptr; h = h_iterNext_(&it))
        slistPush(rec->hosts, strdup(h->key));
    for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            std::vector<actionInfo*> as;
            for (sListNode* an = st->actions->first; an != nullptr; an = an->next)
                as.push_back(static_cast<actionInfo*>(an->datum));
            for (auto i = as.rbegin(); i != as.rend(); ++i) {
                actionInfo* a = *i;
                activeProvAction& x = rec->actions[rec->nActions++];
                x.subreq = s->index;
                x.step = st->index;
                x.action = a->index;
                x.prvActionId = wmc_strdup(a->prvActionId);
                x.opcode = a->action->opcode;
                x.machid = wmc_strdup(a->machid);
                x.host = wmc_strdup(a->action->host);
                x.state = a->state;
                x.templ = wmc_strdup(a->action->templ);
            }
        }
    }
    *made = true;
    return 0;
}

// Running requests of the manager and their records into *out.
int handOut(const std::vector<provInfo*>& ps, int* count, activeProvision** out) {
    std::vector<activeProvision> recs;
    for (provInfo* p : ps) {
        activeProvision rec{};
        bool made = false;
        if (constructActive(p, &rec, &made) != 0) {
            for (auto& r : recs)
                freeActiveContents(&r);
            return -1;
        }
        if (made)
            recs.push_back(rec);
    }
    if (recs.empty())
        return -2;
    auto* arr = static_cast<activeProvision*>(calloc(recs.size(), sizeof(activeProvision)));
    if (arr == nullptr) {
        for (auto& r : recs)
            freeActiveContents(&r);
        return -1;
    }
    for (size_t i = 0; i < recs.size(); i++)
        arr[i] = recs[i];
    *count = static_cast<int>(recs.size());
    *out = arr;
    return 0;
}

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------------------

int wmc_provmgr_init() {
    MgrLock lock;
    if (lock.rc != 0)
        return -1;
    wmc_provmgr_fini();
    wmcProvMgr& m = wmcPm;
    m.requests = listCreate("provmgr");
    m.requestIndex = wmc_newtab(1000);
    m.inProvisioning = wmc_newtab(1000);
    m.workinfoIndex = wmc_newtab(1000);
    m.preinstall = wmc_newtab(1000);
    // The worker's tables are made in both modes, so a mode change by a
    // reconfiguration never meets a missing table.
    m.queue = slistCreate();
    m.queueIndex = wmc_newtab(1000);
    m.triggerResults = wmc_newtab(1000);
    m.polledActions = wmc_newtab(1000);
    m.outstanding = 0;
    m.lastPoll = 0;
    m.lastQuery = 0;
    wmc_provmgr_set_params(&_gparams);
    m.initialised = 1;
    if (!m.requests || !m.requestIndex || !m.inProvisioning || !m.workinfoIndex || !m.preinstall ||
        !m.queue || !m.queueIndex || !m.triggerResults || !m.polledActions) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        wmc_provmgr_fini();
        return -1;
    }
    return 0;
}

void wmc_provmgr_fini() {
    MgrLock lock;
    wmcProvMgr& m = wmcPm;
    if (!m.initialised)
        return;
    wmc_freetab(&m.requestIndex, H_KEEP_VALUES);
    if (m.requests != nullptr)
        listDestroy(m.requests, freeProvInfo);
    m.requests = nullptr;
    wmc_freetab(&m.inProvisioning, H_KEEP_VALUES);
    wmc_freetab(&m.workinfoIndex, freeIdList);
    wmc_freetab(&m.preinstall, nullptr);
    wmc_freetab(&m.queriedActions, freeLibAction);
    wmc_provqueue_lock();
    if (m.queue != nullptr) {
        void* d;
        while ((d = slistPop(m.queue)) != nullptr)
            wmc_free_prov_queue_entry(static_cast<zuProvQueueEntry*>(d));
        slistDestroy(m.queue);
        m.queue = nullptr;
    }
    wmc_freetab(&m.queueIndex, H_KEEP_VALUES);
    wmc_provqueue_unlock();
    wmc_provtrigger_lock();
    wmc_freetab(&m.triggerResults, freeResult);
    wmc_provtrigger_unlock();
    wmc_provactiontab_lock();
    wmc_freetab(&m.polledActions, freeLibAction);
    wmc_provactiontab_unlock();
    m.initialised = 0;
}

int wmc_provmgr_set_params(const wmc_gparams* g) {
    wmcProvSettings s = kDefaults;
    if (g != nullptr) {
        int interval = g->interval_checking_prov_actions;
        s.updateInterval = interval < 1 ? 15 : interval;
        s.requestTimeout =
            g->timeout_provisioning_request < 1 ? INT_MAX : g->timeout_provisioning_request;
        s.cleanPeriod = g->provisioning_clean_period < 0 ? 1800 : g->provisioning_clean_period;
        s.maxFinished = g->max_finished_requests < 1 ? 5000 : g->max_finished_requests;
        s.bulkPolling = g->disable_bulk_query == 1 ? 0 : 1;
        int threshold = g->host_ineligible_threshold_num_failed_requests;
        s.failedThreshold = threshold < 0 ? 5 : threshold;
        int period = g->time_period_host_ineligible_by_threshold;
        s.ineligiblePeriod = s.failedThreshold < 1 ? 0 : (period < 1 ? 3600 : period);
        s.unexpectedWait = s.requestTimeout < 1800 ? s.requestTimeout : 1800;
        // From the interval as configured: four times it, but 60 s when
        // that is below 57 s.
        s.lostGrace = 4 * interval < 57 ? 60 : 4 * interval;
        s.postActionMode = g->post_action_per_step;
    }
    wmcPm.settings = s;
    return 0;
}

void wmcProvMgrSettingsReset_() {
    wmcPm.settings = kDefaults;
}

// ---- Submission -------------------------------------------------------------------------------

int wmc_provision(provRequest* req, provResult** result) {
    const char* fn = __func__;
    if (result != nullptr)
        *result = nullptr;
    if (req == nullptr)
        return -1;
    char* text = wmc_prov_request_to_str(req->subreqs);
    free(text);
    MgrLock lock;
    if (lock.rc != 0 || !wmcPm.initialised) {
        wmc_free_prov_request(req);
        return -1;
    }
    wmc_dump_prov_request(req, LOG_DEBUG, "wmc_dump_prov_request");
    if (wmc_provmgr_has_active_provreq_by_workinfo(req->workinfo) == 1) {
        wmc_log(LOG_ERR, "%s: an active provision request is still in progress for workinfo <%s>",
                fn, e(req->workinfo));
        wmc_free_prov_request(req);
        return -1;
    }
    char* id = nullptr;
    if (register_provision_request(req, &id) != 0) {
        wmc_log(LOG_ERR, "%s: failed register_provision_request()", fn);
        wmc_free_prov_request(req);
        return -1;
    }
    // From here the request belongs to its tracking record.
    std::string reqId = id;
    free(id);
    provResult* r = nullptr;
    if (do_provision_request_by_id(reqId.c_str()) != 0) {
        wmc_log(LOG_ERR, "%s: failed do_provision_request(%s)", fn, reqId.c_str());
        provInfo* p = wmc_get_provInfo_by_id(reqId.c_str(), nullptr);
        if (p != nullptr && wmc_log_provreq_fini(reqId.c_str(), p->state, p->errMessage) != 0)
            wmc_log(LOG_ERR, "%s: call wmc_log_provreq_fini() failed.", fn);
    } else if (check_provision_request_by_id(reqId.c_str()) != 0) {
        wmc_log(LOG_ERR, "%s: failed check_provision_request_by_id(%s)", fn, reqId.c_str());
    } else if (wmc_get_provresult(reqId.c_str(), &r) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_get_provresult(%s)", fn, reqId.c_str());
    } else {
        if (result != nullptr) {
            *result = r;
        } else if (r != nullptr) {
            wmc_free_provresult(r);
            free(r);
        }
        wmc_dump_provInfo_by_id(reqId.c_str());
        return 0;
    }
    wmc_delete_prov_request_ex(reqId.c_str(), 1, 0);
    return -1;
}

// ---- The check pass ---------------------------------------------------------------------------

namespace {

int checkRequests() {
    const char* fn = "wmc_check_provision_requests";
    MgrLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    if (wmcPm.requests->numEnts > 0) {
        if (wmc_is_async()) {
            int outstanding = wmc_has_outstanding_actions();
            if (!outstanding)
                wmc_log(LOG_DEBUG, "%s: no outstanding provision requests", fn);
            wmc_set_outstanding_flag(outstanding);
        } else if (wmcPm.settings.bulkPolling) {
            wmc_query_prvActions();
        }
    }
    forEachRequest([&](provInfo* p) {
        if (p->request == nullptr || wmc_empty(p->reqId))
            return;
        std::string id = p->reqId;
        if (check_provision_request(p) != 0) {
            wmc_log(LOG_ERR, "%s: failed check_provision_request(%s)", fn, id.c_str());
            p->state = PROV_REQ_FAILED;
        }
        bool wasFinished = provReqFinished(p->state);
        if (do_provision_request(p) != 0) {
            wmc_log(LOG_ERR, "%s: failed do_provision_request(%s)", fn, id.c_str());
            p->state = PROV_REQ_FAILED;
        }
        if (!wasFinished && provReqFinished(p->state)) {
            // A step that failed to start ends the request here: its end
            // goes to the event log like any other.
            p->finished = pfTime();
            if (wmc_log_provreq_fini(id.c_str(), p->state, p->errMessage) != 0)
                wmc_log(LOG_ERR, "%s: call wmc_log_provreq_fini() failed.", fn);
        }
        if (!(p->flags & 0x4))
            wmc_dump_provInfo(p);
        if (provReqFinished(p->state) && !(p->flags & 0x6)) {
            const char* wi = p->request->workinfo;
            if (wmc_empty(wi) || provFromNqx(wi)) {
                wmc_delete_prov_request_ex(id.c_str(), 0, 0);
            } else if (try_callback(p) != 0) {
                wmc_log(LOG_ERR, "%s: failed try_callback(%s)", fn, id.c_str());
                p->state = PROV_REQ_FAILED;
            }
        }
        if ((p->flags & 0x4) && pfTime() - p->finished >= wmcPm.settings.cleanPeriod &&
            !wmc_event_is_switching() && wmc_clean_prov_request(p) != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_clean_prov_request(%s)", fn, id.c_str());
    });
    return 0;
}

}  // namespace

int wmc_check_provision_requests() {
    if (checkRequests() != 0)
        return -1;
    // The switch reads and rewrites the whole log: it runs without the
    // manager's lock, and requests go on being written while it compacts.
    if (wmc_event_is_need_switch()) {
        int rc = wmc_event_switch_live();
        wmc_event_reset_count(rc != 0 ? 1 : 0);
        if (wmcEv.stream == nullptr)
            wmc_event_open_append(1);
    }
    return 0;
}

// ---- Deletion -----------------------------------------------------------------------------------

int wmc_delete_prov_request_ex(const char* reqId, int relFlags, int keep) {
    const char* fn = __func__;
    MgrLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    provInfo* p = wmc_get_provInfo_by_id(reqId, nullptr);
    if (p == nullptr) {
        wmc_log(LOG_DEBUG, "%s: request (%s) not found", fn, e(reqId));
        return -1;
    }
    if (keep == 1 && (p->flags & 0x4))
        return 0;
    static const char kEndMessage[] = "NQX job has exited; No longer needed.";
    const bool ending = !provReqFinished(p->state);
    if (ending)
        relFlags |= 0x2;
    // The end and the deletion reach the disk together, before anything
    // changes: a deletion that cannot be written is refused whole.
    if (wmcEv.initialised && (ending || keep == 0)) {
        wmc_event_batch_begin();
        if (ending && wmc_log_provreq_fini(p->reqId, PROV_REQ_FAILED, kEndMessage) != 0) {
            wmc_event_batch_abort();
            wmc_log(LOG_ERR, "%s: failed wmc_log_provreq_fini()", fn);
            return -1;
        }
        if (keep == 0 && wmc_log_provreq_del(p->reqId, relFlags) != 0) {
            wmc_event_batch_abort();
            wmc_log(LOG_ERR, "%s: failed wmc_log_provreq_del()", fn);
            return -1;
        }
        if (wmc_event_batch_commit(1, fn) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_log_provreq_del()", fn);
            return -1;
        }
    }
    if (keep == 1) {
        p->flags |= 0x2;
    } else if (wmc_is_async() && ending) {
        wmc_drop_queued_prov_reqs(p);
        wmc_drop_prov_reqResults(p);
    }
    wmc_log(LOG_DEBUG, "%s: request (%s) will be deleted", fn, e(reqId));
    p->flags |= 0x4;
    if (p->finished == 0)
        p->finished = pfTime();
    if (ending) {
        p->state = PROV_REQ_FAILED;
        free(p->errMessage);
        p->errMessage = strdup(kEndMessage);
    }
    if (keep == 0)
        wmc_provmgr_unregister_machines(p, relFlags);
    return 0;
}

int wmc_delete_prov_request(const char* reqId, int relFlags) {
    return wmc_delete_prov_request_ex(reqId, relFlags, 0);
}

// ---- Queries ----------------------------------------------------------------------------------

int wmc_query_active_prov_requests(const char* reqId, const char* workinfo, int* count,
                                   activeProvision** out) {
    const char* fn = __func__;
    *count = 0;
    *out = nullptr;
    MgrLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    wmc_log(LOG_DEBUG, "%s: entering ... ", fn);
    bool byId = !wmc_empty(reqId), byJob = !wmc_empty(workinfo);
    if (byId && byJob)
        return -1;
    std::vector<provInfo*> ps;
    if (byId) {
        provInfo* p = wmc_get_provInfo_by_id(reqId, nullptr);
        if (p == nullptr)
            return -2;
        ps.push_back(p);
    } else if (byJob) {
        int n = 0;
        sList* lists = wmc_get_prov_reqIds_of_job(workinfo, &n);
        if (lists == nullptr)
            return -2;
        for (sListNode* l = lists->first; l != nullptr; l = l->next)
            for (sListNode* i = static_cast<sList*>(l->datum)->first; i != nullptr; i = i->next) {
                provInfo* p = wmc_get_provInfo_by_id(static_cast<char*>(i->datum), nullptr);
                if (p != nullptr)
                    ps.push_back(p);
            }
        wmc_list_free(lists);
    } else {
        if (wmcPm.requests->numEnts == 0)
            return -2;
        forEachRequest([&](provInfo* p) {
            if (p->request != nullptr && !wmc_empty(p->reqId))
                ps.push_back(p);
        });
    }
    return handOut(ps, count, out);
}

int wmc_query_active_prov_request_by_id(const char* reqId, int* count, activeProvision** out) {
    if (wmc_empty(reqId)) {
        *count = 0;
        *out = nullptr;
        return -1;
    }
    return wmc_query_active_prov_requests(reqId, nullptr, count, out);
}

int wmc_query_active_prov_requests_ex(const char* workinfo, int* count, activeProvision** out,
                                      int /*spare*/) {
    return wmc_query_active_prov_requests(nullptr, workinfo, count, out);
}

void wmc_dump_active_prov_action(const activeProvAction* a, int level) {
    wmc_log(level,
            "%s:     ID <%d.%d.%d> op <%s> target <%s> host <%s> state <%d> PRV action ID <%s>",
            "wmc_dump_active_provision", a->subreq, a->step, a->action, wmc_opcode_name(a->opcode),
            e(a->machid), e(a->host), a->state, e(a->prvActionId));
}

void wmc_dump_active_provision(const activeProvision* r) {
    const char* fn = __func__;
    if (r == nullptr)
        return;
    wmc_log(LOG_DEBUG, "%s: provision reqID <%s> workinfo <%s> who <%s> state <%d>", fn,
            e(r->reqId), e(r->workinfo), e(r->who), r->state);
    for (sListNode* n = r->hosts != nullptr ? r->hosts->first : nullptr; n; n = n->next)
        wmc_log(LOG_DEBUG, "%s:    host <%s>", fn, static_cast<char*>(n->datum));
    wmc_log(LOG_DEBUG, "%s:     number of actions <%d> ", fn, r->nActions);
    for (int i = 0; i < r->nActions; i++)
        wmc_dump_active_prov_action(&r->actions[i], LOG_DEBUG);
}

void wmc_free_active_provision(activeProvision* recs, int count) {
    if (recs == nullptr)
        return;
    for (int i = 0; i < count; i++)
        freeActiveContents(&recs[i]);
    free(recs);
}

int wmc_provmgr_has_active_provreq_by_workinfo(const char* workinfo) {
    if (wmc_empty(workinfo) || provFromNqx(workinfo) || !wmcPm.initialised)
        return 0;
    sList* ids = wmc_get_prov_reqId_by_workinfo(workinfo, nullptr);
    if (ids == nullptr || ids->first == nullptr)
        return 0;
    const char* latest = static_cast<char*>(ids->first->datum);
    provInfo* p = wmc_get_provInfo_by_id(latest, nullptr);
    if (p != nullptr && (p->state == PROV_REQ_NEW || p->state == PROV_REQ_IN_PROGRESS)) {
        wmc_log(LOG_DEBUG, "%s: prov reqId <%s> is still in progress for workinfo <%s> ", __func__,
                latest, workinfo);
        return 1;
    }
    return 0;
}

// ---- Request inspection -----------------------------------------------------------------------

int wmc_is_correct_request(const provRequest* req, int opcode) {
    if (req == nullptr || req->subreqs == nullptr)
        return 0;
    for (sListNode* n = req->subreqs->first; n != nullptr; n = n->next) {
        const provAction* a = firstFinalAction(static_cast<provSubRequest*>(n->datum));
        if (a == nullptr)
            break;
        if (a->opcode == opcode) {
            wmc_log(LOG_DEBUG2, "%s: expected request, action->reqcode: <%d>", __func__, opcode);
            return 1;
        }
    }
    return 0;
}

int wmc_set_livemig_times(provRequest* req, int maxExecTime, int maxDownTime) {
    if (req == nullptr || req->subreqs == nullptr)
        return -1;
    for (sListNode* n = req->subreqs->first; n != nullptr; n = n->next) {
        auto* a = const_cast<provAction*>(firstFinalAction(static_cast<provSubRequest*>(n->datum)));
        if (a != nullptr && a->opcode == PROV_REQ_LIVEMIGRATEVM) {
            a->max_exec_time = maxExecTime;
            a->max_down_time = maxDownTime;
        }
    }
    return 0;
}

int wmc_is_migrating_request(const char* host, const provResult* result, provRequest* req,
                             int flag) {
    const char* fn = __func__;
    provAction* mig = nullptr;
    for (sListNode* n = req != nullptr && req->subreqs != nullptr ? req->subreqs->first : nullptr;
         n != nullptr && mig == nullptr; n = n->next) {
        auto* a = const_cast<provAction*>(firstFinalAction(static_cast<provSubRequest*>(n->datum)));
        if (a != nullptr && a->opcode == PROV_REQ_LIVEMIGRATEVM)
            mig = a;
    }
    if (mig == nullptr)
        return -1;
    if (flag == 0)
        return 0;
    if (wmc_empty(host) || result == nullptr || wmc_empty(mig->host))
        return -2;
    if (hostNameMatch_(mig->host, host)) {
        wmc_log(LOG_DEBUG2, "%s: same host <%s> ", fn, host);
        return -2;
    }
    const char* entry = result->hostEntries != nullptr && result->hostEntries->first != nullptr
                            ? static_cast<char*>(result->hostEntries->first->datum)
                            : nullptr;
    const char* hash = entry != nullptr ? strchr(entry, '#') : nullptr;
    if (hash == nullptr)
        return -2;
    const char* vm = hash + 1;
    if (wmc_empty(mig->machid)) {
        free(mig->machid);
        mig->machid = strdup(vm);
        return 0;
    }
    if (strcmp(mig->machid, vm) == 0)
        return 0;
    wmc_log(LOG_DEBUG2, "%s: different vm <%s> - the current vm <%s>", fn, mig->machid, vm);
    return -2;
}

// ---- After a replay
// ------------------------------------------------------------------------------

int register_machines_in_provisioning(provInfo* p, int replay) {
    const char* fn = __func__;
    for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (st->state == PROV_REQ_NEW)
                break;
            for (sListNode* an = st->actions->first; an != nullptr; an = an->next) {
                auto* a = static_cast<actionInfo*>(an->datum);
                if (provReqFinished(a->state))
                    continue;
                int op = a->action->opcode;
                bool installs = op == PROV_REQ_INSTALL_VM || op == PROV_REQ_UNINSTALL_VM;
                if (!wmc_empty(a->machid) && (!installs || !replay)) {
                    if (replay)
                        wmc_add_placeholder(a->machid, a->action->mtype);
                    int isNew = 0;
                    if (wmc_register_machine_by_action(p, a->machid, 0, s->index, st->index,
                                                       a->action, 0, &isNew) != 0) {
                        wmc_log(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn,
                                a->machid);
                        return -1;
                    }
                }
                if (!replay || a->state != PROV_REQ_IN_PROGRESS)
                    continue;
                if (wmc_empty(a->prvActionId) && !(a->flags & kActionStartUnknown)) {
                    wmc_log(LOG_DEBUG,
                            "%s: no action id is set while the action is in progress for "
                            "provision reqID <%s>",
                            fn, e(p->reqId));
                    return -1;
                }
                if (!installs &&
                    wmc_set_machine_in_transition_by_machid(a->machid, a->action, replay) != 0)
                    wmc_log(LOG_WARNING, "%s: failed wmc_set_machine_in_transition_by_machid (%s)",
                            fn, !wmc_empty(a->machid) ? a->machid : "machine not be present");
            }
        }
    }
    return 0;
}

int wmc_post_replay() {
    const char* fn = __func__;
    MgrLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    time_t now = pfTime();
    // Of a job's requests only the latest may still run.
    hTabIter it;
    for (hEnt* h = h_iterFirst_(wmcPm.workinfoIndex, &it); h != nullptr; h = h_iterNext_(&it)) {
        auto* ids = static_cast<sList*>(h->value);
        if (provFromNqx(h->key) || ids == nullptr || ids->count < 2)
            continue;
        for (sListNode* n = ids->first->next; n != nullptr; n = n->next) {
            provInfo* p = wmc_get_provInfo_by_id(static_cast<char*>(n->datum), nullptr);
            if (p == nullptr) {
                wmc_log(LOG_DEBUG2, "%s: provision reqID <%s> not found", fn,
                        static_cast<char*>(n->datum));
                continue;
            }
            if (p->state == PROV_REQ_DONE)
                p->flags |= 0x2 | 0x4;
            else
                p->state = PROV_REQ_FAILED;
            if (p->finished == 0)
                p->finished = now;
        }
    }
    forEachRequest([&](provInfo* p) {
        const char* wi = p->request != nullptr ? p->request->workinfo : nullptr;
        if (p->request == nullptr || wmc_empty(p->reqId) || wmc_empty(wi)) {
            wmc_unregister_provReq(p);
            return;
        }
        if ((p->state == PROV_REQ_NEW || p->state == PROV_REQ_IN_PROGRESS) && !(p->flags & 0x80) &&
            !provFromNqx(wi) && _gparams.job_has_reqid != nullptr &&
            _gparams.job_has_reqid(wi) == 0) {
            wmc_log(LOG_DEBUG, "%s: job <%s> did not receive the provision reqID <%s>", fn, wi,
                    p->reqId);
            wmc_unregister_provReq(p);
            return;
        }
        wmc_mark_final_actions(p);
        bool hasFinal = false;
        for (sListNode* sn = p->subProvs->first; sn != nullptr && !hasFinal; sn = sn->next) {
            auto* last = static_cast<stepInfo*>(
                listGetBackEntry(static_cast<subProvInfo*>(sn->datum)->steps));
            hasFinal = last != nullptr && last->actions->count > 0;
        }
        if (!hasFinal) {
            wmc_unregister_provReq(p);
            return;
        }
        if (p->state == PROV_REQ_DONE && wmc_construct_targetlist(p, &p->targets) != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_construct_targetlist(%s)", fn, p->reqId);
        if (p->flags & 0x4) {
            if (!provReqFinished(p->state)) {
                wmc_log(LOG_DEBUG, "%s: provision reqID <%s> was deleted; still in progress", fn,
                        p->reqId);
                wmc_unregister_provReq(p);
            }
            return;
        }
        if (provReqFinished(p->state))
            return;
        if (register_machines_in_provisioning(p, 1) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed register_machines_in_provisioning(%s)", fn, p->reqId);
            wmc_unregister_provReq(p);
            return;
        }
        p->flags |= 0x40;
    });
    if (wmc_event_open_append(1) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_event_open_append()", fn);
        return -1;
    }
    return 0;
}
