// Library calls of the provisioning manager and the worker's steps: the
// opcode -> library call dispatch, the request queue, the trigger results,
// the polled and queried library actions, and the translation of a library
// action's state into the manager's action state.
//
// The module has no worker thread: in asynchronous mode the worker's two
// steps run inline at the start of the periodic step, on the thread that
// also holds provMgrLock.  The four small locks are still taken as a worker
// would need them, one at a time and never two at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"
#include "wmc/zuprv.h"

namespace {

const int kLogDebug3 = 10;

const char* e(const char* s) {
    return wmc_or_empty(s);
}

// Empties a table of library actions, giving each back to the library.
void clearActionTab(hTab* t) {
    if (t == nullptr)
        return;
    hTabIter it;
    hEnt* ent = h_iterFirst_(t, &it);
    while (ent != nullptr) {
        hEnt* next = h_iterNext_(&it);
        wmc_free_action(static_cast<prvAction*>(ent->value));
        h_delEnt_(t, ent);
        ent = next;
    }
}

// Puts the actions of a library answer under their ids (a duplicate keeps
// the earlier one); the array is freed.  0, or -1 out of memory.
int storeActions(hTab* t, const char* fn, int count, prvAction** array) {
    int rc = 0;
    for (int i = 0; i < count; i++) {
        prvAction* a = array[i];
        if (a == nullptr)
            continue;
        if (rc != 0 || wmc_empty(a->actionId)) {
            wmc_free_action(a);
            continue;
        }
        wmc_log(kLogDebug3, "%s:     PRV action id <%s> state <%d> errCode <%d> errMessage <%s>",
                fn, a->actionId, a->state, a->errCode, e(a->errMessage));
        int fresh = 0;
        hEnt* ent = h_addEnt_(t, a->actionId, &fresh);
        if (ent == nullptr) {
            rc = -1;
            wmc_free_action(a);
            continue;
        }
        if (!fresh) {
            wmc_free_action(a);
            continue;
        }
        ent->value = a;
    }
    free(array);
    return rc;
}

template <typename Fn>
void forRunningActions(provInfo* p, Fn fn) {
    for (sListNode* sn = p->subProvs != nullptr ? p->subProvs->first : nullptr; sn; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (st->state != PROV_REQ_IN_PROGRESS && st->state != PROV_REQ_NEW)
                continue;
            for (sListNode* an = st->actions->first; an != nullptr; an = an->next)
                fn(s, st, static_cast<actionInfo*>(an->datum));
        }
    }
}

}  // namespace

// ---- Dispatch
// ------------------------------------------------------------------------------------

int wmc_do_zu_prov_req(const zuProvReq* r, prvAction** out) {
    const char* fn = "wmc_do_zu_prov_req";
    *out = nullptr;
    if (r == nullptr)
        return -1;
    int rc = -1;
    const char* failure = nullptr;
    switch (r->opcode) {
        case PROV_REQ_NEWVM:
            wmc_logf(LOG_DEBUG,
                     "%s: zu_poweron_vm request looks like: zu_poweron_vm(%s, %s, %d, %d, ...)", fn,
                     e(r->machid), e(r->host), r->memory, r->vcpus);
            rc = zu_poweron_vm(r->machid, r->host, r->memory, r->vcpus, out);
            failure = "%s: failed zu_do_poweron_vm()";
            break;
        case PROV_REQ_POWEROFF:
            wmc_logf(LOG_DEBUG, "%s: zu_shutdown_vm request looks like: zu_shutdown_vm(%s, 0, ...)",
                     fn, e(r->machid));
            rc = zu_shutdown_vm(r->machid, 0, out);
            failure = "%s: failed zu_shutdown_vm()";
            break;
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            wmc_logf(LOG_DEBUG,
                     "%s: zu_switch_pm request looks like: zu_switch_pm (%s, %s, %s, %s, ...)", fn,
                     e(r->machid), e(r->templateId), e(r->scriptName), e(r->scriptArgs));
            rc = zu_switch_pm(r->machid, r->templateId, r->scriptName, r->scriptArgs, out);
            failure = "%s: failed zu_switch_pm()";
            break;
        case PROV_REQ_SAVEVM:
            wmc_logf(LOG_DEBUG, "%s: zu_save_vm request looks like: zu_save_vm(%s, ...)", fn,
                     e(r->machid));
            rc = zu_save_vm(r->machid, out);
            failure = "%s: failed zu_save_vm()";
            break;
        case PROV_REQ_RESTOREVM:
            wmc_logf(LOG_DEBUG, "%s: zu_restore_vm request looks like: zu_restore_vm(%s, %s, ...)",
                     fn, e(r->machid), e(r->host));
            rc = zu_restore_vm(r->machid, r->host, out);
            failure = "%s: failed zu_restore_vm()";
            break;
        case PROV_REQ_POWEROFF_FORCEFULLY:
            wmc_logf(
                LOG_DEBUG,
                "%s: zu_shutdown_vm_forcefully request looks like: zu_shutdown_vm(%s, %d, ...)", fn,
                e(r->machid), 1);
            rc = zu_shutdown_vm(r->machid, 1, out);
            failure = "%s: failed zu_shutdown_vm_forcefully()";
            break;
        case PROV_REQ_POWERON:
            if (r->mtype & WMC_MT_PM) {
                wmc_logf(LOG_DEBUG, "%s: zu_poweron_pm request looks like: zu_poweron_pm(%s, ...)",
                         fn, e(r->machid));
                rc = zu_poweron_pm(r->machid, out);
                failure = "%s: failed zu_poweron_pm()";
            } else {
                wmc_logf(LOG_DEBUG,
                         "%s: wmc_do_poweron_vm request looks like: wmc_do_poweron_vm(%s, %s, %d, "
                         "%d, ...)",
                         fn, e(r->machid), e(r->host), r->memory, r->vcpus);
                rc = zu_poweron_vm(r->machid, r->host, r->memory, r->vcpus, out);
                failure = "%s: failed zu_do_poweron_vm()";
            }
            break;
        case PROV_REQ_INSTALL_VM:
            rc = zu_install_vm(r->templateId, r->machid, r->host, r->installFlags & 0x1,
                               r->scriptName, r->scriptArgs, out);
            failure = "%s: failed zu_install_vm()";
            break;
        case PROV_REQ_UNINSTALL_VM:
            wmc_logf(LOG_DEBUG, "%s: zu_uninstall_vm request looks like: zu_uninstall_vm(%s, ...)",
                     fn, e(r->machid));
            rc = zu_uninstall_vm(r->machid, out);
            failure = "%s: failed zu_uninstall_vm()";
            break;
        case PROV_REQ_MOVEVM:
            wmc_logf(LOG_DEBUG, "%s: zu_move_vm request looks like: zu_move_vm(%s, %s, ...)", fn,
                     e(r->machid), e(r->host));
            rc = zu_move_vm(r->machid, r->host, out);
            failure = "%s: failed zu_move_vm()";
            break;
        case PROV_REQ_LIVEMIGRATEVM:
            wmc_logf(LOG_DEBUG,
                     "%s: zu_live_migrate_vm request looks like: zu_live_migrate_vm(%s, %s, ...)",
                     fn, e(r->machid), e(r->host));
            rc = zu_live_migrate_vm(r->machid, r->host, 1, r->maxExecTime, r->maxDownTime, out);
            failure = "%s: failed zu_live_migrate_vm()";
            break;
        case PROV_REQ_CHECKPOINTVM:
            wmc_log(LOG_DEBUG,
                    "%s: zu_snapshot_vm request looks like: zu_snapshot_vm(%s, %s, %s, ...)", fn,
                    e(r->machid), e(r->host), e(r->chkpntfilename));
            rc = zu_snapshot_vm(r->machid, r->chkpntfilename, r->host, out);
            failure = "%s: failed zu_snapshot_vm()";
            break;
        case PROV_REQ_RESTARTVM:
            wmc_log(LOG_DEBUG,
                    "%s: zu_restart_vm request looks like: zu_restart_vm(%s, %s, %s,...)", fn,
                    e(r->machid), e(r->host), e(r->chkpntfilename));
            rc = zu_restart_vm(r->machid, r->chkpntfilename, r->host, out);
            failure = "%s: failed zu_restart_vm()";
            break;
        case PROV_REQ_DELETE_CHECKPOINT:
            wmc_log(LOG_DEBUG,
                    "%s: zu_delete_checkpoint request looks like: zu_delete_checkpoint(%s, %s, %s, "
                    "...)",
                    fn, e(r->machid), e(r->host), e(r->chkpntfilename));
            rc = zu_delete_checkpoint(r->machid, r->chkpntfilename, out);
            failure = "%s: failed zu_delete_checkpoint()";
            break;
        default:
            wmc_log(LOG_ERR, "%s: provision action unsupported", fn);
            return -1;
    }
    if (rc >= 0 && *out != nullptr)
        return 0;
    wmc_log(LOG_ERR, failure, fn);
    wmc_free_action(*out);
    *out = nullptr;
    return -1;
}

int wmc_copy_zu_prov_req(const zuProvReq* r, zuProvReq** out) {
    *out = nullptr;
    if (r == nullptr)
        return -1;
    auto* c = static_cast<zuProvReq*>(calloc(1, sizeof(zuProvReq)));
    if (c == nullptr)
        return -1;
    *c = *r;
    c->machid = wmc_strdup(r->machid);
    c->host = wmc_strdup(r->host);
    c->templateId = wmc_strdup(r->templateId);
    c->scriptName = wmc_strdup(r->scriptName);
    c->scriptArgs = wmc_strdup(r->scriptArgs);
    c->chkpntfilename = wmc_strdup(r->chkpntfilename);
    if ((r->machid && !c->machid) || (r->host && !c->host) || (r->templateId && !c->templateId) ||
        (r->scriptName && !c->scriptName) || (r->scriptArgs && !c->scriptArgs) ||
        (r->chkpntfilename && !c->chkpntfilename)) {
        wmc_free_prov_libreq(c);
        return -1;
    }
    *out = c;
    return 0;
}

void wmc_free_prov_libreq(zuProvReq* r) {
    if (r == nullptr)
        return;
    free(r->machid);
    free(r->host);
    free(r->templateId);
    free(r->scriptName);
    free(r->scriptArgs);
    free(r->chkpntfilename);
    free(r);
}

void wmc_free_prov_queue_entry(zuProvQueueEntry* entry) {
    if (entry == nullptr)
        return;
    wmc_free_prov_libreq(entry->req);
    free(entry->actionId);
    free(entry->machineId);
    free(entry);
}

void wmc_free_prov_reqresult(zuProvReqResult* result) {
    if (result == nullptr)
        return;
    wmc_free_action(result->action);
    free(result);
}

// ---- The queue ---------------------------------------------------------------------------------

int wmc_enqueue_zu_prov_req(const char* actionId, const zuProvReq* req, prvAction** out,
                            const char* machineId) {
    if (out != nullptr)
        *out = nullptr;
    if (wmc_empty(actionId) || req == nullptr)
        return -1;
    if (!wmc_is_async()) {
        prvAction* dummy = nullptr;
        return wmc_do_zu_prov_req(req, out != nullptr ? out : &dummy);
    }
    auto* entry = static_cast<zuProvQueueEntry*>(calloc(1, sizeof(zuProvQueueEntry)));
    if (entry == nullptr)
        return -1;
    entry->actionId = strdup(actionId);
    if (machineId != nullptr)
        entry->machineId = strdup(machineId);
    if (entry->actionId == nullptr || (machineId != nullptr && entry->machineId == nullptr) ||
        wmc_copy_zu_prov_req(req, &entry->req) != 0) {
        wmc_free_prov_queue_entry(entry);
        return -1;
    }
    int rc = -1;
    wmc_provqueue_lock();
    int fresh = 0;
    hEnt* ent =
        wmcPm.queueIndex != nullptr ? h_addEnt_(wmcPm.queueIndex, actionId, &fresh) : nullptr;
    if (ent != nullptr && fresh) {
        if (slistAppend(wmcPm.queue, entry) == 0)
            rc = 0;
        else
            h_delEnt_(wmcPm.queueIndex, ent);
    }
    wmc_provqueue_unlock();
    if (rc != 0)
        wmc_free_prov_queue_entry(entry);
    return rc;
}

// Called with provQueueLock held.
int wmc_dequeue_zu_prov_req(queueHead** out) {
    if (wmcPm.queue == nullptr || wmcPm.queue->count == 0)
        return 0;
    queueHead* q = init_queueLink();
    if (q == nullptr)
        return -1;
    void* d;
    while ((d = slistPop(wmcPm.queue)) != nullptr)
        enqueue_queueLink(q, d);
    hTabIter it;
    hEnt* ent = h_iterFirst_(wmcPm.queueIndex, &it);
    while (ent != nullptr) {
        hEnt* next = h_iterNext_(&it);
        h_delEnt_(wmcPm.queueIndex, ent);
        ent = next;
    }
    *out = q;
    return 0;
}

int wmc_drop_queued_prov_req(provInfo* p, int subIndex, stepInfo* st, int actionIndex) {
    if (p == nullptr || st == nullptr || wmcPm.queue == nullptr)
        return -1;
    std::string id = std::string(e(p->reqId)) + "." + std::to_string(subIndex) + "." +
                     std::to_string(st->index) + "." + std::to_string(actionIndex);
    hEnt* ent = h_getEnt_(wmcPm.queueIndex, id.c_str());
    if (ent == nullptr)
        return 0;
    h_delEnt_(wmcPm.queueIndex, ent);
    for (sListNode* n = wmcPm.queue->first; n != nullptr; n = n->next) {
        auto* q = static_cast<zuProvQueueEntry*>(n->datum);
        if (strcmp(q->actionId, id.c_str()) == 0) {
            slistRemove(wmcPm.queue, q);
            wmc_free_prov_queue_entry(q);
            break;
        }
    }
    return 0;
}

int wmc_drop_queued_prov_reqs(provInfo* p) {
    if (p == nullptr || !wmc_is_async())
        return 0;
    wmc_provqueue_lock();
    forRunningActions(p, [&](subProvInfo* s, stepInfo* st, actionInfo* a) {
        wmc_drop_queued_prov_req(p, s->index, st, a->index);
    });
    wmc_provqueue_unlock();
    return 0;
}

// ---- The worker's steps ------------------------------------------------------------------------

namespace {

// Puts a request the worker did not call back at the end of the queue.
void requeue(zuProvQueueEntry* entry) {
    wmc_provqueue_lock();
    int fresh = 0;
    hEnt* ent = wmcPm.queueIndex != nullptr ? h_addEnt_(wmcPm.queueIndex, entry->actionId, &fresh)
                                            : nullptr;
    bool kept = ent != nullptr && fresh && slistAppend(wmcPm.queue, entry) == 0;
    if (!kept && ent != nullptr && fresh)
        h_delEnt_(wmcPm.queueIndex, ent);
    wmc_provqueue_unlock();
    if (!kept)
        wmc_free_prov_queue_entry(entry);
}

// Writes the started record of the action named "request.sub.step.action".
int logStarted(const char* id, const char* prvActionId, const char* machineId, time_t when) {
    const char* dot = strchr(id, '.');
    int sub = 0, step = 0, act = 0;
    if (dot == nullptr || sscanf(dot + 1, "%d.%d.%d", &sub, &step, &act) != 3)
        return -1;
    std::string reqId(id, static_cast<size_t>(dot - id));
    if (wmc_log_action_trigger(reqId.c_str(), sub, step, act, prvActionId, machineId,
                               static_cast<int64_t>(when)) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_log_action_trigger()", "wmc_trigger_prov_requests");
        return -1;
    }
    return 0;
}

}  // namespace

int wmc_trigger_prov_requests() {
    const char* fn = __func__;
    queueHead* q = nullptr;
    wmc_provqueue_lock();
    int rc = wmc_dequeue_zu_prov_req(&q);
    wmc_provqueue_unlock();
    if (rc != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_dequeue_zu_prov_req()", fn);
        return -1;
    }
    if (q == nullptr)
        return 0;
    rc = 0;
    void* d;
    while ((d = dequeue_queueLink(q)) != nullptr) {
        auto* entry = static_cast<zuProvQueueEntry*>(d);
        if (rc != 0) {
            wmc_free_prov_queue_entry(entry);
            continue;
        }
        auto* r = static_cast<zuProvReqResult*>(calloc(1, sizeof(zuProvReqResult)));
        if (r == nullptr) {
            wmc_log(LOG_ERR, "%s: out of memory", fn);
            wmc_free_prov_queue_entry(entry);
            rc = -1;
            continue;
        }
        // No library call without room for the record of its start: the
        // request waits in the queue until there is.
        if (entry->machineId != nullptr && wmcEv.initialised && wmc_event_keep_reserve(fn) != 0) {
            free(r);
            requeue(entry);
            continue;
        }
        // Nor without the record that the action starts: a stop after the
        // call must find it started and never call again.
        if (entry->machineId != nullptr && wmcEv.initialised &&
            logStarted(entry->actionId, "", entry->machineId, pfTime()) != 0) {
            free(r);
            requeue(entry);
            continue;
        }
        prvAction* action = nullptr;
        if (wmc_do_zu_prov_req(entry->req, &action) != 0 || action == nullptr ||
            wmc_empty(action->actionId))
            r->flags |= 0x10;
        r->flags |= 0x1;
        r->action = action;
        r->time = pfTime();
        // The start goes to the disk right after the call, not when the
        // manager next looks: a stop in between must not start it again.
        if (!(r->flags & 0x10) && entry->machineId != nullptr &&
            logStarted(entry->actionId, action->actionId, entry->machineId, r->time) == 0)
            r->flags |= 0x100;
        wmc_provtrigger_lock();
        int fresh = 0;
        hEnt* ent = wmcPm.triggerResults != nullptr
                        ? h_addEnt_(wmcPm.triggerResults, entry->actionId, &fresh)
                        : nullptr;
        if (ent == nullptr) {
            wmc_free_prov_reqresult(r);
        } else {
            if (!fresh)
                wmc_free_prov_reqresult(static_cast<zuProvReqResult*>(ent->value));
            ent->value = r;
        }
        wmc_provtrigger_unlock();
        wmc_free_prov_queue_entry(entry);
    }
    destroy_queueLink(q);
    return rc;
}

int wmc_enqueue_zu_prov_actions() {
    const char* fn = __func__;
    time_t now = pfTime();
    if (wmcPm.lastPoll != 0 && now - wmcPm.lastPoll < wmcPm.settings.updateInterval)
        return 0;
    int32_t count = 0;
    prvAction** array = nullptr;
    if (zu_get_actions(&count, &array) != 0) {
        wmc_log(LOG_ERR, "%s: failed zu_get_actions()", fn);
        return -1;
    }
    wmcPm.lastPoll = now;
    wmc_provactiontab_lock();
    int rc = -1;
    if (wmcPm.polledActions != nullptr) {
        clearActionTab(wmcPm.polledActions);
        rc = storeActions(wmcPm.polledActions, fn, count, array);
    } else {
        for (int i = 0; i < count; i++)
            wmc_free_action(array[i]);
        free(array);
    }
    wmc_provactiontab_unlock();
    return rc;
}

int wmc_get_outstanding_flag() {
    if (wmc_provoutstanding_lock() != 0)
        return 0;
    int v = wmcPm.outstanding;
    wmc_provoutstanding_unlock();
    return v;
}

void wmc_set_outstanding_flag(int value) {
    wmc_provoutstanding_lock();
    wmcPm.outstanding = value;
    wmc_provoutstanding_unlock();
}

// ---- Polling in synchronous mode --------------------------------------------------------------

int wmc_query_prvActions() {
    const char* fn = __func__;
    wmc_log(LOG_DEBUG, "%s: entering ... ", fn);
    if (wmcPm.queriedActions == nullptr) {
        auto* t = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        if (t == nullptr) {
            wmc_log(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
        h_initTab(t, 1000);
        wmcPm.queriedActions = t;
    }
    time_t now = pfTime();
    if (wmcPm.lastQuery != 0 && now - wmcPm.lastQuery < wmcPm.settings.updateInterval)
        return 0;
    if (!wmc_has_outstanding_actions()) {
        wmc_log(LOG_DEBUG, "%s: no outstanding provision requests", fn);
        return 0;
    }
    int32_t count = 0;
    prvAction** array = nullptr;
    if (zu_get_actions(&count, &array) != 0) {
        wmc_log(LOG_ERR, "%s: failed zu_get_actions()", fn);
        return -1;
    }
    wmc_log(LOG_DEBUG2, "%s: <%d> actions queried", fn, count);
    wmcPm.lastQuery = now;
    clearActionTab(wmcPm.queriedActions);
    storeActions(wmcPm.queriedActions, fn, count, array);
    return 0;
}

int wmc_take_queried_action(const char* prvActionId, prvAction** out) {
    *out = nullptr;
    if (wmcPm.queriedActions == nullptr)
        return 0;
    hEnt* ent = wmc_empty(prvActionId) ? nullptr : h_getEnt_(wmcPm.queriedActions, prvActionId);
    if (ent == nullptr)
        return -1;
    *out = static_cast<prvAction*>(ent->value);
    h_delEnt_(wmcPm.queriedActions, ent);
    return 0;
}

int wmc_check_action_by_id(provInfo*, subProvInfo*, stepInfo*, actionInfo* a, prvAction** out) {
    *out = nullptr;
    if (a == nullptr || wmc_empty(a->prvActionId))
        return -1;
    if (!wmc_is_async()) {
        if (wmcPm.settings.bulkPolling)
            return wmc_take_queried_action(a->prvActionId, out);
        return zu_check_action_by_id(a->prvActionId, out);
    }
    wmc_provactiontab_lock();
    hEnt* ent =
        wmcPm.polledActions != nullptr ? h_getEnt_(wmcPm.polledActions, a->prvActionId) : nullptr;
    if (ent != nullptr) {
        *out = static_cast<prvAction*>(ent->value);
        h_delEnt_(wmcPm.polledActions, ent);
    }
    wmc_provactiontab_unlock();
    return 0;
}

// ---- Trigger results ---------------------------------------------------------------------------

int wmc_dequeue_zu_prov_reqResult_ex(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a,
                                     int noApply) {
    const char* fn = "wmc_dequeue_zu_prov_reqResult";
    const char* id = wmc_action_id(p, s, st, a);
    if (id == nullptr || wmcPm.triggerResults == nullptr)
        return 0;
    hEnt* ent = h_getEnt_(wmcPm.triggerResults, id);
    if (ent == nullptr)
        return 0;
    auto* r = static_cast<zuProvReqResult*>(ent->value);
    h_delEnt_(wmcPm.triggerResults, ent);
    int rc = 0;
    if (!noApply && r != nullptr && (r->flags & 0x1)) {
        if (r->flags & 0x10) {
            prvAction failed{};
            failed.state = 4;
            set_action_state_by_PRV_action(p, a, r->action != nullptr ? r->action : &failed);
            rc = -1;
        } else {
            free(a->prvActionId);
            a->prvActionId = strdup(r->action->actionId);
            set_action_state_by_PRV_action(p, a, r->action);
            if (!(r->flags & 0x100) &&
                wmc_log_action_trigger(p->reqId, s->index, st->index, a->index, r->action->actionId,
                                       a->machid, r->time) != 0)
                wmc_log(LOG_ERR, "%s: failed wmc_log_action_trigger()", fn);
        }
    }
    wmc_free_prov_reqresult(r);
    return rc;
}

int wmc_dequeue_zu_prov_reqResult(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    wmc_provtrigger_lock();
    int rc = wmc_dequeue_zu_prov_reqResult_ex(p, s, st, a, 0);
    wmc_provtrigger_unlock();
    return rc;
}

int wmc_drop_prov_reqResults(provInfo* p) {
    if (p == nullptr)
        return 0;
    wmc_provtrigger_lock();
    forRunningActions(p, [&](subProvInfo* s, stepInfo* st, actionInfo* a) {
        wmc_dequeue_zu_prov_reqResult_ex(p, s, st, a, 1);
    });
    wmc_provtrigger_unlock();
    return 0;
}

// ---- Applying a library state ------------------------------------------------------------------

int set_action_state_by_PRV_action(provInfo* p, actionInfo* a, const prvAction* action) {
    const char* fn = __func__;
    if (a == nullptr || action == nullptr)
        return -1;
    int op = a->action != nullptr ? a->action->opcode : -1;
    switch (action->state) {
        case 1:
        case 2:
            a->state = PROV_REQ_IN_PROGRESS;
            break;
        case 3: {
            a->flags |= 0x2;
            bool failed = false;
            if ((op == PROV_REQ_SWITCHPM || op == PROV_REQ_SWITCHHV) &&
                wmc_unset_machine_pstate(a->machid, WMC_PS_SWITCHING, nullptr, 0) != 0)
                failed = true;
            if (!failed && op != PROV_REQ_IDLEVM && op != PROV_REQ_USEPM &&
                op != PROV_REQ_INSTALL_VM &&
                wmc_unset_machine_pstate(a->machid, WMC_PS_STATE_SET, nullptr, 0) != 0)
                failed = true;
            if (failed) {
                wmc_log(LOG_DEBUG, "%s: failed wmc_unset_machine_pstate(%s)", fn, e(a->machid));
                a->state = PROV_REQ_FAILED;
            }
            break;
        }
        case 4:
            wmc_logf(LOG_DEBUG, "%s: provision reqID <%s> PRV action <%s> failed, %s", fn,
                     p != nullptr ? e(p->reqId) : "", e(action->actionId),
                     !wmc_empty(action->errMessage) ? action->errMessage : "no reason given");
            a->state = PROV_REQ_FAILED;
            if (p != nullptr && !wmc_empty(action->errMessage)) {
                free(p->errMessage);
                p->errMessage = strdup(action->errMessage);
                p->errcode = action->errCode;
            }
            if (wmc_provmgr_handle_failure_on_host_by_actionInfo(a, 0) != 0)
                wmc_log(LOG_ERR, "%s: failed wmc_provmgr_handle_failure_on_host_by_actionInfo()",
                        fn);
            break;
        default:
            break;
    }
    a->stateTime = pfTime();
    return 0;
}

int wmc_provmgr_handle_failure_on_host_by_actionInfo(const actionInfo* a, int flag) {
    const char* fn = __func__;
    if (a == nullptr || a->action == nullptr)
        return -1;
    std::string host;
    if (a->action->mtype & WMC_MT_VM) {
        if (!wmc_empty(a->action->host)) {
            host = a->action->host;
        } else {
            wmcMcb* mcb = _wmc_getmcbbyid(a->machid);
            if (mcb == nullptr || mcb->machine == nullptr) {
                wmc_log(LOG_ERR, "%s: failed _wmc_getmcbbyid(%s)", fn, e(a->machid));
                return -1;
            }
            host = e(mcb->machine->hyperid);
        }
    } else {
        host = e(a->machid);
    }
    wmc_log(LOG_DEBUG, "%s: machine name <%s>", fn, host.c_str());
    return wmc_handle_failure_on_host_by_hname(host.c_str(), flag);
}

// ---- Outstanding actions ------------------------------------------------------------------------

int wmc_provInfo_has_outstanding_actions(const provInfo* p) {
    if (p == nullptr || p->state == PROV_REQ_DONE || p->state == PROV_REQ_FAILED)
        return 0;
    for (sListNode* sn = p->subProvs != nullptr ? p->subProvs->first : nullptr; sn; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        if (s->state == PROV_REQ_DONE || s->state == PROV_REQ_FAILED)
            continue;
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (st->state == PROV_REQ_DONE || st->state == PROV_REQ_FAILED)
                continue;
            for (sListNode* an = st->actions->first; an != nullptr; an = an->next) {
                auto* a = static_cast<actionInfo*>(an->datum);
                if (a->state != PROV_REQ_DONE && a->state != PROV_REQ_FAILED && !(a->flags & 0x2))
                    return 1;
            }
        }
    }
    return 0;
}

int wmc_has_outstanding_actions() {
    if (!wmcPm.initialised || wmcPm.requests == nullptr)
        return 0;
    auto* head = listRing(wmcPm.requests);
    for (listEntry* le = head->back; le != head; le = le->back)
        if (wmc_provInfo_has_outstanding_actions(reinterpret_cast<provInfo*>(le)))
            return 1;
    return 0;
}

// ---- Outside any request
// -------------------------------------------------------------------------

int wmc_shutdown_vm_forcefully(const char* machid) {
    const char* fn = __func__;
    prvAction* action = nullptr;
    zu_shutdown_vm(machid, 1, &action);
    if (action == nullptr) {
        wmc_log(LOG_DEBUG, "%s: failed zu_shutdown_vm_forcefully()", fn);
        return -1;
    }
    wmc_log(LOG_DEBUG, "%s: over %s ", fn, machid != nullptr ? machid : "");
    wmc_free_action(action);
    return 0;
}
