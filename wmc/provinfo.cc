// The manager's tracking records of accepted requests, its tables and the
// look-ups the provisioning units share, its locks and its dumps.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "wmc/provmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

wmcProvMgr wmcPm;

namespace {

wmcLock provMgrLock = WMC_LOCK_INITIALIZER;
wmcLock provQueueLock = WMC_LOCK_INITIALIZER;
wmcLock provTriggerLock = WMC_LOCK_INITIALIZER;
wmcLock provActionTabLock = WMC_LOCK_INITIALIZER;
wmcLock provOutstandingLock = WMC_LOCK_INITIALIZER;

const char* const kStateNames[4] = {"PROV_REQ_NEW", "PROV_REQ_IN_PROGRESS", "PROV_REQ_DONE",
                                    "PROV_REQ_FAILED"};
const int64_t kJobMask = 0xfffff;

char actionIdBuf[1024];

const char* orNull(const char* s) {
    return s == nullptr ? "null" : s;
}

std::string timeText(time_t t) {
    if (t <= 0)
        return "";
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

int64_t asNumber(const char* s) {
    return s == nullptr ? 0 : strtoll(s, nullptr, 10);
}

// A keyed debug line: written only when it differs from the last one under
// the same key.  1 when written.
int keyedLine(const std::string& key, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int keyedLine(const std::string& key, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int print = wmc_syslog_filter(LOG_DEBUG, key.c_str(), format, copy);
    va_end(copy);
    if (print == 1)
        wmc_vlog(LOG_DEBUG, format, ap);
    va_end(ap);
    return print;
}

}  // namespace

// ---- Locks ---------------------------------------------------------------------------------

int wmc_provmgr_lock() {
    return wmc_lock(&provMgrLock);
}
int wmc_provmgr_unlock() {
    return wmc_unlock(&provMgrLock);
}
int wmc_provqueue_lock() {
    return wmc_lock(&provQueueLock);
}
int wmc_provqueue_unlock() {
    return wmc_unlock(&provQueueLock);
}
int wmc_provtrigger_lock() {
    return wmc_lock(&provTriggerLock);
}
int wmc_provtrigger_unlock() {
    return wmc_unlock(&provTriggerLock);
}
int wmc_provactiontab_lock() {
    return wmc_lock(&provActionTabLock);
}
int wmc_provactiontab_unlock() {
    return wmc_unlock(&provActionTabLock);
}
int wmc_provoutstanding_lock() {
    return wmc_lock(&provOutstandingLock);
}
int wmc_provoutstanding_unlock() {
    return wmc_unlock(&provOutstandingLock);
}

// ---- Tracking records ----------------------------------------------------------------------

provInfo* create_provInfo(const char* reqId) {
    if (wmc_empty(reqId))
        return nullptr;
    auto* p = static_cast<provInfo*>(calloc(1, sizeof(provInfo)));
    if (p != nullptr) {
        p->reqId = strdup(reqId);
        p->subProvs = slistCreate();
        p->machNames = wmc_newtab(10);
        p->machRegs = wmc_newtab(100);
        p->state = PROV_REQ_NEW;
        p->requested = pfTime();
    }
    if (p == nullptr || !p->reqId || !p->subProvs || !p->machNames || !p->machRegs) {
        free_provInfo(p);
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return nullptr;
    }
    return p;
}

subProvInfo* create_subProvInfo(int index) {
    auto* s = static_cast<subProvInfo*>(calloc(1, sizeof(subProvInfo)));
    if (s == nullptr)
        return nullptr;
    s->index = index;
    s->state = PROV_REQ_NEW;
    s->steps = listCreate(std::to_string(index).c_str());
    if (s->steps == nullptr) {
        free(s);
        return nullptr;
    }
    return s;
}

stepInfo* create_stepInfo(int index) {
    auto* s = static_cast<stepInfo*>(calloc(1, sizeof(stepInfo)));
    if (s == nullptr)
        return nullptr;
    s->index = index;
    s->state = PROV_REQ_NEW;
    if ((s->actions = slistCreate()) == nullptr) {
        free(s);
        return nullptr;
    }
    return s;
}

void free_actionInfo(actionInfo* a) {
    if (a == nullptr)
        return;
    if (a->flags & 0x8)  // inserted while running: the copy is this record's
        wmc_free_prov_action(a->action);
    free(a->machid);
    free(a->prvActionId);
    free(a->hostId);
    free(a->machName);
    free(a);
}

void free_stepInfo(stepInfo* s) {
    if (s == nullptr)
        return;
    if (s->actions != nullptr) {
        void* d;
        while ((d = slistPop(s->actions)) != nullptr)
            free_actionInfo(static_cast<actionInfo*>(d));
        slistDestroy(s->actions);
    }
    free(s);
}

void free_subProvInfo(subProvInfo* s) {
    if (s == nullptr)
        return;
    if (s->steps != nullptr)
        listDestroy(s->steps, [](void* p) { free_stepInfo(static_cast<stepInfo*>(p)); });
    free(s);
}

void free_provInfo(provInfo* p) {
    if (p == nullptr)
        return;
    free(p->reqId);
    wmc_free_prov_request(p->request);
    free(p->errMessage);
    if (p->subProvs != nullptr) {
        void* d;
        while ((d = slistPop(p->subProvs)) != nullptr)
            free_subProvInfo(static_cast<subProvInfo*>(d));
        slistDestroy(p->subProvs);
    }
    wmc_list_free(p->targets);
    wmc_freetab(&p->machNames, H_KEEP_VALUES);
    wmc_freetab(&p->machRegs, nullptr);
    free(p);
}

const char* wmc_action_id(const provInfo* p, const subProvInfo* s, const stepInfo* st,
                          const actionInfo* a) {
    if (p == nullptr || s == nullptr || st == nullptr || a == nullptr)
        return nullptr;
    snprintf(actionIdBuf, sizeof actionIdBuf, "%s.%d.%d.%d", p->reqId != nullptr ? p->reqId : "",
             s->index, st->index, a->index);
    return actionIdBuf;
}

// ---- Look-ups ---------------------------------------------------------------------------------

provInfo* wmc_get_provInfo_by_id(const char* reqId, hEnt** entry) {
    if (!wmcPm.initialised || wmc_empty(reqId))
        return nullptr;
    hEnt* e = h_getEnt_(wmcPm.requestIndex, reqId);
    if (e == nullptr || e->value == nullptr) {
        wmc_log(LOG_DEBUG2, "%s: provision request %s not found", __func__, reqId);
        return nullptr;
    }
    if (entry != nullptr)
        *entry = e;
    return static_cast<provInfo*>(e->value);
}

int wmc_provInfo_exists(const char* reqId) {
    if (wmc_provmgr_lock() != 0)
        return 0;
    int found = 0;
    if (wmcPm.initialised && !wmc_empty(reqId)) {
        hEnt* e = h_getEnt_(wmcPm.requestIndex, reqId);
        found = (e != nullptr && e->value != nullptr) ? 1 : 0;
    }
    wmc_provmgr_unlock();
    return found;
}

provRequest* wmc_get_provRequest_by_id(const char* reqId) {
    provInfo* p = wmc_get_provInfo_by_id(reqId, nullptr);
    return p == nullptr ? nullptr : p->request;
}

int wmc_lookup_machine_in_provisioning(const char* machid, hEnt** entry) {
    if (!wmcPm.initialised || wmc_empty(machid))
        return 0;
    hEnt* e = h_getEnt_(wmcPm.inProvisioning, machid);
    if (e == nullptr)
        return 0;
    if (entry != nullptr)
        *entry = e;
    return 1;
}

int wmc_is_machine_in_provisioning(const char* machid) {
    return wmc_lookup_machine_in_provisioning(machid, nullptr);
}

sList* wmc_get_prov_reqId_by_workinfo(const char* workinfo, hEnt** entry) {
    hEnt* e = (!wmcPm.initialised || wmc_empty(workinfo))
                  ? nullptr
                  : h_getEnt_(wmcPm.workinfoIndex, workinfo);
    if (e == nullptr || e->value == nullptr) {
        wmc_log(LOG_DEBUG, "%s: provision request not found for workinfo <%s>", __func__,
                workinfo != nullptr ? workinfo : "");
        return nullptr;
    }
    if (entry != nullptr)
        *entry = e;
    return static_cast<sList*>(e->value);
}

sList* wmc_get_prov_reqIds_of_job(const char* workinfo, int* count) {
    if (count != nullptr)
        *count = 0;
    sList* own = wmc_get_prov_reqId_by_workinfo(workinfo, nullptr);
    if (own != nullptr) {
        sList* out = slistCreate();
        if (out == nullptr || slistPush(out, own) != 0) {
            wmc_list_free(out);
            return nullptr;
        }
        if (count != nullptr)
            *count = own->count;
        return out;
    }
    if (!wmcPm.initialised || wmc_empty(workinfo))
        return nullptr;
    int64_t job = asNumber(workinfo);
    // An element of a job array (bits above the low 20) names no other key.
    if (job != -1 && (job & ~kJobMask) != 0)
        return nullptr;
    sList* out = nullptr;
    int total = 0;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcPm.workinfoIndex, &it); e != nullptr; e = h_iterNext_(&it)) {
        int64_t key = asNumber(e->key);
        bool match = job == -1 ? key == -1 : (key != -1 && (key & kJobMask) == job);
        if (!match || e->value == nullptr)
            continue;
        if (out == nullptr && (out = slistCreate()) == nullptr)
            return nullptr;
        slistPush(out, e->value);
        total += static_cast<sList*>(e->value)->count;
    }
    if (count != nullptr)
        *count = total;
    return out;
}

int wmc_attach_reqId_to_workinfo(const char* reqId, const char* workinfo) {
    if (!wmcPm.initialised || wmc_empty(reqId) || wmc_empty(workinfo))
        return -1;
    if (strcmp(workinfo, "NQX") == 0)
        return 0;
    hEnt* e = h_addEnt_(wmcPm.workinfoIndex, workinfo, nullptr);
    if (e == nullptr)
        return -1;
    if (e->value == nullptr && (e->value = slistCreate()) == nullptr)
        return -1;
    char* copy = strdup(reqId);
    if (copy == nullptr || slistPush(static_cast<sList*>(e->value), copy) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}

int wmc_detach_reqId_from_workinfo(const char* reqId, const char* workinfo) {
    if (!wmcPm.initialised || wmc_empty(reqId) || wmc_empty(workinfo))
        return -1;
    if (strcmp(workinfo, "NQX") == 0)
        return 0;
    hEnt* e = h_getEnt_(wmcPm.workinfoIndex, workinfo);
    if (e == nullptr || e->value == nullptr)
        return 0;
    auto* list = static_cast<sList*>(e->value);
    // Only copies of this id go: another request's id stays indexed.
    for (sListNode* n = list->first; n != nullptr;) {
        sListNode* next = n->next;
        if (strcmp(static_cast<char*>(n->datum), reqId) == 0) {
            char* d = static_cast<char*>(n->datum);
            slistRemove(list, d);
            free(d);
        }
        n = next;
    }
    if (list->count == 0) {
        wmc_strlist_free(list);
        h_delEnt_(wmcPm.workinfoIndex, e);
    }
    return 0;
}

int wmc_add_machine_in_preinstall_tab(const char* name, const char* workinfo) {
    if (!wmcPm.initialised || wmc_empty(name) || wmc_empty(workinfo))
        return -1;
    char* copy = strdup(workinfo);
    int isNew = 0;
    hEnt* e = copy == nullptr ? nullptr : h_addEnt_(wmcPm.preinstall, name, &isNew);
    if (e == nullptr) {
        free(copy);
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return -1;
    }
    if (!isNew) {
        wmc_log(LOG_DEBUG,
                "%s: workinfo <%s> already assigned, possibly machineName <%s> is not unique, may "
                "cause an issue in TRVNX install machine",
                __func__,
                static_cast<char*>(e->value) != nullptr ? static_cast<char*>(e->value) : "", name);
        free(e->value);
    }
    e->value = copy;
    return 0;
}

void wmc_del_machine_in_preinstall_tab(const char* name) {
    if (!wmcPm.initialised || wmc_empty(name))
        return;
    hEnt* e = h_getEnt_(wmcPm.preinstall, name);
    if (e != nullptr)
        h_delEntFree_(wmcPm.preinstall, e);
}

int wmc_is_machine_in_preinstall_tab(const char* name) {
    if (!wmcPm.initialised || wmc_empty(name))
        return 0;
    hEnt* e = h_getEnt_(wmcPm.preinstall, name);
    if (e == nullptr)
        return 0;
    // Without the host's callback nothing can say the job is gone: the
    // machine counts as busy.
    if (_gparams.is_machine_busy == nullptr)
        return 1;
    if (_gparams.is_machine_busy(static_cast<const char*>(e->value)) != 0)
        return 1;
    h_delEntFree_(wmcPm.preinstall, e);
    return 0;
}

int64_t wmc_get_last_reqId() {
    return wmcPm.lastReqId;
}

void wmc_set_last_reqId(int64_t value) {
    wmcPm.lastReqId = value;
}

const char* wmc_state_name(int state) {
    return (state >= 0 && state <= 3) ? kStateNames[state] : "unknown";
}

int wmc_prstate_of(int state) {
    if (state == PROV_REQ_DONE)
        return 1;
    if (state == PROV_REQ_FAILED)
        return 2;
    return 0;
}

int wmc_machine_type_bits(int kind) {
    switch (kind) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 4;
        default:
            return 0;
    }
}

// ---- Dumps -----------------------------------------------------------------------------------

void wmc_dump_actionInfo(const provAction* a, int level, const char* label) {
    if (a == nullptr)
        return;
    bool perMachine = label != nullptr && strcmp(label, "wmc_dump_actionInfo") == 0;
    wmc_log(level,
            "%s:       opcode <%s> mtype <%d> num <%d> template <%s> memory <%d> vcpus <%d> host "
            "<%s> machid <%s> flags <0x%x> chkpntfilename <%s> max_down_time <%d> max_exec_time "
            "<%d> ",
            orNull(label), wmc_opcode_name(a->opcode), a->mtype, perMachine ? 1 : a->num,
            orNull(a->templ), a->memory, a->vcpus, orNull(a->host), orNull(a->machid),
            static_cast<unsigned>(a->flags), orNull(a->chkpntfilename), a->max_down_time,
            a->max_exec_time);
}

void wmc_dump_prov_subrequest(const provSubRequest* sub, int level, const char* label) {
    if (sub == nullptr)
        return;
    const char* l = label != nullptr ? label : "wmc_dump_prov_subrequest";
    int n = sub->steps != nullptr ? sub->steps->numEnts : 0;
    wmc_log(level, "%s: sub request contains %d steps", l, n);
    if (n == 0)
        return;
    auto* head = listRing(sub->steps);
    for (listEntry* e = head->forw; e != head; e = e->forw) {
        auto* st = reinterpret_cast<provStep*>(e);
        wmc_log(level, "%s: step action list contains <%d> actions", l,
                st->actions != nullptr ? st->actions->count : 0);
        for (sListNode* a = st->actions != nullptr ? st->actions->first : nullptr; a; a = a->next)
            wmc_dump_actionInfo(static_cast<provAction*>(a->datum), level, l);
    }
}

void wmc_dump_prov_subrequests(const sList* subs, int level, const char* label) {
    for (sListNode* n = subs != nullptr ? subs->first : nullptr; n != nullptr; n = n->next)
        wmc_dump_prov_subrequest(static_cast<provSubRequest*>(n->datum), level, label);
}

void wmc_dump_prov_request(const provRequest* req, int level, const char* label) {
    if (req == nullptr)
        return;
    const char* l = label != nullptr ? label : "wmc_dump_prov_request";
    wmc_log(level, "%s: zunda cluster request: who <%s> hint <%s> workinfo <%s> numsubreq <%d>", l,
            orNull(req->who), orNull(req->hint), orNull(req->workinfo),
            req->subreqs != nullptr ? req->subreqs->count : 0);
    wmc_dump_prov_subrequests(req->subreqs, level, l);
}

void wmc_dump_provresult(const provResult* r, int level, const char* label) {
    if (r == nullptr)
        return;
    const char* l = label != nullptr ? label : "wmc_dump_provresult";
    wmc_log(
        level,
        "%s: provisioning result <%s> prstate <%d>  workinfo <%s> finished <%s> errMessage <%s>", l,
        orNull(r->reqId), r->prstate, orNull(r->workinfo), timeText(r->finished).c_str(),
        orNull(r->errMessage));
    for (sListNode* n = r->hostEntries != nullptr ? r->hostEntries->first : nullptr; n; n = n->next)
        wmc_log(level, "%s:       Host (%s)", l, static_cast<char*>(n->datum));
}

void wmc_dump_postaction_data(const postActionData* d) {
    if (d == nullptr)
        return;
    wmc_log(LOG_DEBUG, "%s: %s Host <%s> %s, workinfo <%s>", "wmc_dump_postaction_data",
            wmc_opcode_name(d->opcode), orNull(d->host), d->status == 1 ? "done" : "failed",
            orNull(d->workinfo));
}

void wmc_dump_provInfo(const provInfo* p) {
    if (p == nullptr || !_gparams.debug)
        return;
    const char* fn = "wmc_dump_provInfo";
    std::string path = orNull(p->reqId);
    keyedLine(std::string(fn) + " " + path,
              "%s: <%s> provision request state <%s> workinfo <%s> flags <%d> requested <%s> num "
              "of sub requests <%d> errcode <%d> errMessage <%s>",
              fn, path.c_str(), wmc_state_name(p->state),
              p->request != nullptr ? orNull(p->request->workinfo) : "null", p->flags,
              timeText(p->requested).c_str(), p->subProvs != nullptr ? p->subProvs->count : 0,
              p->errcode, p->state == PROV_REQ_FAILED ? orNull(p->errMessage) : "");
    for (sListNode* sn = p->subProvs != nullptr ? p->subProvs->first : nullptr; sn; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        std::string sp = path + " " + std::to_string(s->index);
        keyedLine("wmc_dump_subProvInfo " + sp, "%s: <%s> sub-provision request state <%s>", fn,
                  sp.c_str(), wmc_state_name(s->state));
        auto* head = listRing(s->steps);
        for (listEntry* e = head->forw; e != head; e = e->forw) {
            auto* st = reinterpret_cast<stepInfo*>(e);
            std::string stp = sp + " " + std::to_string(st->index);
            int done = 0;
            for (sListNode* an = st->actions->first; an != nullptr; an = an->next)
                if (static_cast<actionInfo*>(an->datum)->flags & 0x2)
                    done++;
            keyedLine("wmc_dump_stepInfo " + stp, "%s: <%s> step state <%s> PRV actions done <%d> ",
                      fn, stp.c_str(), wmc_state_name(st->state), done);
            for (sListNode* an = st->actions->first; an != nullptr; an = an->next) {
                auto* a = static_cast<actionInfo*>(an->datum);
                std::string ap = stp + " " + std::to_string(a->index);
                bool picked = a->action != nullptr && wmc_empty(a->action->machid);
                if (keyedLine("wmc_dump_actionInfo " + ap,
                              "%s: <%s> action state <%s> PRV actionId <%s> machine <%s> picked",
                              fn, ap.c_str(), wmc_state_name(a->state), orNull(a->prvActionId),
                              picked ? orNull(a->machid) : "") == 1)
                    wmc_dump_actionInfo(a->action, LOG_DEBUG, "wmc_dump_actionInfo");
            }
        }
    }
    int ready = p->targets != nullptr ? p->targets->count : 0;
    wmc_log(LOG_DEBUG, "%s: %d machine(s) ready", fn, ready);
    for (sListNode* t = ready > 0 ? p->targets->first : nullptr; t != nullptr; t = t->next)
        wmc_log(LOG_DEBUG, "%s:    machine <%s>", fn,
                orNull(static_cast<actionInfo*>(t->datum)->machid));
}

void wmc_dump_provInfo_by_id(const char* reqId) {
    wmc_dump_provInfo(wmc_get_provInfo_by_id(reqId, nullptr));
}
