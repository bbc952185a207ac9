// Event replay at start-up: see replay.h.
#include "wmc/replay.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "util/confread.h"
#include "util/strutil.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

// A request identifier is a decimal number above 0.  INT64_MAX is refused:
// the next id would not exist.
bool validReqId(const char* id) {
    if (wmc_empty(id))
        return false;
    long long v = atoi64Checked_(id);
    if (v == INT64_MAX) {
        wmc_log(LOG_ERR, "%s: request id <%s> out of range", "_wmc_replay_prov_req_new", id);
        return false;
    }
    return v > 0;
}

provInfo* findRequest(const char* fn, const char* reqId, int level) {
    provInfo* p = wmc_get_provInfo_by_id(reqId, nullptr);
    if (p == nullptr)
        wmc_log(level, "%s: request (%s) not found", fn, reqId);
    return p;
}

subProvInfo* findSub(provInfo* p, int index) {
    for (sListNode* n = p->subProvs != nullptr ? p->subProvs->first : nullptr; n; n = n->next) {
        auto* s = static_cast<subProvInfo*>(n->datum);
        if (s->index == index)
            return s;
    }
    return nullptr;
}

stepInfo* findStep(subProvInfo* s, int index) {
    auto* head = listRing(s->steps);
    for (listEntry* le = head->forw; le != head; le = le->forw)
        if (reinterpret_cast<stepInfo*>(le)->index == index)
            return reinterpret_cast<stepInfo*>(le);
    return nullptr;
}

actionInfo* findAction(stepInfo* st, int index) {
    for (sListNode* n = st->actions->first; n != nullptr; n = n->next)
        if (static_cast<actionInfo*>(n->datum)->index == index)
            return static_cast<actionInfo*>(n->datum);
    return nullptr;
}

// The step object number index (from 1) of a sub-request object, or null.
provStep* stepObject(provSubRequest* sub, int index) {
    if (sub == nullptr || sub->steps == nullptr)
        return nullptr;
    auto* head = listRing(sub->steps);
    int i = 1;
    for (listEntry* le = head->forw; le != head; le = le->forw, i++)
        if (i == index)
            return reinterpret_cast<provStep*>(le);
    return nullptr;
}

provSubRequest* firstSubObject(provInfo* p) {
    if (p->request == nullptr || p->request->subreqs == nullptr)
        return nullptr;
    return static_cast<provSubRequest*>(slistFirst(p->request->subreqs));
}

// The request, sub-request, step and action a record names; the request
// is removed when any part below it is missing.
struct Target {
    provInfo* p = nullptr;
    subProvInfo* s = nullptr;
    stepInfo* st = nullptr;
    actionInfo* a = nullptr;
};

bool findTarget(const char* fn, const char* reqId, int sub, int step, int action, Target* t) {
    t->p = findRequest(fn, reqId, LOG_DEBUG);
    if (t->p == nullptr)
        return false;
    t->s = findSub(t->p, sub);
    if (t->s == nullptr) {
        wmc_log(LOG_DEBUG, "%s: sub-request (%d) not found", fn, sub);
        wmc_unregister_provReq(t->p);
        return false;
    }
    t->st = findStep(t->s, step);
    t->a = t->st != nullptr ? findAction(t->st, action) : nullptr;
    if (t->a == nullptr) {
        wmc_log(LOG_DEBUG, "%s: action (%s.%d.%d.%d) not found", fn, reqId, sub, step, action);
        wmc_unregister_provReq(t->p);
        return false;
    }
    return true;
}

void invalidRequest(const char* fn, provInfo* p, const newActionLog& r) {
    wmc_log(LOG_ERR,
            "%s: Invalid provision request: reqID<%s>, subID<%d>, stepID<%d>, actionID<%d> ", fn,
            r.reqID, r.subreqID, r.stepID, r.actionID);
    wmc_unregister_provReq(p);
}

}  // namespace

// ---- Request records ------------------------------------------------------------------------

int _wmc_replay_prov_req_new(const eventRec* rec) {
    const char* fn = __func__;
    const provNewLog& r = rec->body.provNew;
    if (!validReqId(r.reqID))
        return -1;
    provInfo* p = create_provInfo(r.reqID);
    if (p == nullptr)
        return -1;
    p->requested = static_cast<time_t>(rec->time);
    p->request = wmc_create_prov_request(r.who, nullptr, r.workinfo, nullptr);
    if (p->request == nullptr) {
        free_provInfo(p);
        return -1;
    }
    if (wmc_attach_reqId_to_workinfo(r.reqID, r.workinfo) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_attach_reqId_to_workinfo(%s, %s)", fn, r.reqID,
                r.workinfo);
        free_provInfo(p);
        return -1;
    }
    if (wmc_accept_a_prov_request(p) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_accept_a_prov_request()", fn);
        // The identifier stays attached to the request already accepted
        // under it.
        free_provInfo(p);
        return -1;
    }
    return 0;
}

int _wmc_replay_prov_req_fini(const eventRec* rec) {
    const provFiniLog& r = rec->body.provFini;
    if (!validReqId(r.reqID))
        return -1;
    provInfo* p = findRequest(__func__, r.reqID, LOG_DEBUG);
    if (p == nullptr)
        return -1;
    if (r.failed == 1) {
        p->state = PROV_REQ_FAILED;
        free(p->errMessage);
        p->errMessage = strdup(r.errMessage);
    } else {
        p->state = PROV_REQ_DONE;
    }
    p->finished = static_cast<time_t>(rec->time);
    return 0;
}

int _wmc_replay_prov_req_del(const eventRec* rec) {
    const provDelLog& r = rec->body.provDel;
    if (!validReqId(r.reqID))
        return -1;
    provInfo* p = findRequest(__func__, r.reqID, LOG_DEBUG);
    if (p == nullptr)
        return -1;
    p->flags |= 0x4 | 0x2;
    p->finished = static_cast<time_t>(rec->time);
    return 0;
}

int _wmc_replay_prov_req_clean(const eventRec* rec) {
    const char* fn = __func__;
    const provCleanLog& r = rec->body.provClean;
    provInfo* p = findRequest(fn, r.reqID, LOG_DEBUG);
    if (p == nullptr)
        return -1;
    const char* wi = p->request != nullptr ? p->request->workinfo : nullptr;
    if (wmc_detach_reqId_from_workinfo(r.reqID, wi) != 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_detach_reqId_from_workinfo(%s, %s)", fn, r.reqID,
                wmc_or_empty(wi));
    if (wmc_unregister_provReq(p) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_unregister_provReq(%s)", fn, r.reqID);
    wmc_event_count_clean();
    return 0;
}

// ---- Steps and actions ----------------------------------------------------------------------

int _wmc_replay_insert_step(const eventRec* rec) {
    const char* fn = __func__;
    const insertStepLog& r = rec->body.insertStep;
    provInfo* p = findRequest(fn, r.reqID, LOG_DEBUG);
    if (p == nullptr)
        return -1;
    subProvInfo* s = findSub(p, r.subreqID);
    if (s == nullptr) {
        wmc_log(LOG_DEBUG, "%s: sub-request (%d) not found", fn, r.subreqID);
        wmc_unregister_provReq(p);
        return -1;
    }
    stepInfo* at = findStep(s, r.stepID);
    if (at == nullptr) {
        wmc_log(LOG_DEBUG, "%s: step (%d) not found", fn, r.stepID);
        wmc_unregister_provReq(p);
        return -1;
    }
    stepInfo* st = create_stepInfo(r.stepID);
    if (st == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        wmc_unregister_provReq(p);
        return -1;
    }
    listInsertEntryBefore(s->steps, at, st);
    // The inserted step keeps its number; the ones after it move up.
    make_stepId_in_order(p, s, at, 1);
    return 0;
}

int _wmc_replay_action_new(const eventRec* rec) {
    const char* fn = __func__;
    const newActionLog& r = rec->body.newAction;
    provInfo* p = findRequest(fn, r.reqID, LOG_ERR);
    if (p == nullptr)
        return -1;
    // The source hypervisor and checkpoint file come from the record: a
    // checkpoint re-triggered after the restart needs its file name.
    provAction* action = wmc_new_prov_action(r.opcode, r.mtype, r.templ, r.memory, r.vcpus, 1,
                                             r.machid, r.host, 0, r.sourcehv, r.chkpntfilename);
    if (action == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        wmc_unregister_provReq(p);
        return -1;
    }
    subProvInfo* s = findSub(p, r.subreqID);
    provSubRequest* subObj = firstSubObject(p);
    if (s != nullptr) {
        stepInfo* st = findStep(s, r.stepID);
        if (st != nullptr) {
            if (findAction(st, r.actionID) != nullptr) {
                wmc_free_prov_action(action);
                return 0;  // already rebuilt
            }
            if (subObj == nullptr) {
                wmc_free_prov_action(action);
                invalidRequest(fn, p, r);
                return -1;
            }
            actionInfo* a = nullptr;
            if (wmc_register_action(p, s, st, action, r.actionID, &a, 1) != 0 ||
                slistPush(st->actions, a) != 0) {
                wmc_log(LOG_ERR, "%s: out of memory", fn);
                free(a != nullptr ? a->machid : nullptr);
                free(a);
                wmc_free_prov_action(action);
                wmc_unregister_provReq(p);
                return -1;
            }
            provStep* stObj = stepObject(subObj, r.stepID);
            if (stObj == nullptr || wmc_add_action_to_step(stObj, action) != 0)
                a->flags |= 0x8;  // no request step holds it: the action record owns it
        } else {
            if (r.subreqID != 1 || subObj == nullptr) {
                wmc_free_prov_action(action);
                invalidRequest(fn, p, r);
                return -1;
            }
            provStep* stObj = wmc_create_prov_step();
            if (stObj == nullptr || wmc_add_action_to_step(stObj, action) != 0) {
                wmc_log(LOG_ERR, "%s: failed to create sub request", fn);
                wmc_free_prov_step(stObj);
                wmc_free_prov_action(action);
                wmc_unregister_provReq(p);
                return -1;
            }
            wmc_add_step_to_subrequest(subObj, stObj, 1);
            stepInfo* newSt = nullptr;
            if (wmc_register_step(p, s, stObj, r.stepID, 0, &newSt, 1) != 0) {
                wmc_log(LOG_ERR, "%s: failed wmc_register_step()", fn);
                wmc_unregister_provReq(p);
                return -1;
            }
            static_cast<actionInfo*>(newSt->actions->first->datum)->index = r.actionID;
            listInsertEntryAtBack(s->steps, newSt);
        }
    } else {
        if (r.stepID != 1) {
            wmc_free_prov_action(action);
            invalidRequest(fn, p, r);
            return -1;
        }
        provSubRequest* sub = wmc_create_prov_subrequest();
        if (sub == nullptr) {
            wmc_log(LOG_ERR, "%s: failed to create sub request", fn);
            wmc_free_prov_action(action);
            wmc_unregister_provReq(p);
            return -1;
        }
        wmc_add_subrequest_to_request(p->request, sub);
        if (p->request->subreqs == nullptr || slistFirst(p->request->subreqs) != sub) {
            wmc_log(LOG_ERR, "%s: failed to create sub request", fn);
            wmc_free_prov_subrequest(sub);
            wmc_free_prov_action(action);
            wmc_unregister_provReq(p);
            return -1;
        }
        provStep* stObj = wmc_create_prov_step();
        if (stObj == nullptr || wmc_add_action_to_step(stObj, action) != 0) {
            wmc_log(LOG_ERR, "%s: out of memory", fn);
            wmc_free_prov_step(stObj);
            wmc_free_prov_action(action);
            wmc_unregister_provReq(p);
            return -1;
        }
        wmc_add_step_to_subrequest(sub, stObj, 1);
        subProvInfo* newSub = nullptr;
        if (wmc_register_subrequest(p, sub, r.subreqID, 0, &newSub, 1) != 0 ||
            slistPush(p->subProvs, newSub) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_register_subrequest()", fn);
            free_subProvInfo(newSub);
            wmc_unregister_provReq(p);
            return -1;
        }
        auto* st = reinterpret_cast<stepInfo*>(listGetFrontEntry(newSub->steps));
        static_cast<actionInfo*>(st->actions->first->datum)->index = r.actionID;
    }
    if (r.opcode == PROV_REQ_DELETE_CHECKPOINT)
        p->flags |= 0x80;
    return 0;
}

int _wmc_replay_action_trigger(const eventRec* rec) {
    const char* fn = __func__;
    const trigActionLog& r = rec->body.trigAction;
    Target t;
    if (!findTarget(fn, r.reqID, r.subreqID, r.stepID, r.actionID, &t))
        return -1;
    actionInfo* a = t.a;
    free(a->machid);
    a->machid = nullptr;
    free(a->action->machid);
    a->action->machid = nullptr;
    // An install's start is written before its call and again after it:
    // the second names the machine the first already put in the table.
    hEnt* known = a->action->opcode == PROV_REQ_INSTALL_VM && !wmc_empty(r.machineId)
                      ? h_getEnt_(wmcPm.preinstall, r.machineId)
                      : nullptr;
    const char* workinfo = t.p->request->workinfo;
    bool listed = known != nullptr && known->value != nullptr && workinfo != nullptr &&
                  strcmp(static_cast<char*>(known->value), workinfo) == 0;
    if (a->action->opcode != PROV_REQ_INSTALL_VM) {
        a->machid = wmc_strdup(r.machineId);
    } else if (!listed && wmc_add_machine_in_preinstall_tab(r.machineId, workinfo) != 0) {
        wmc_log(LOG_DEBUG, "%s: failed wmc_add_machine_in_preinstall_tab()", fn);
        wmc_unregister_provReq(t.p);
        return -1;
    }
    a->action->machid = wmc_strdup(r.machineId);
    free(a->prvActionId);
    a->prvActionId = wmc_strdup(r.prvActionId);
    int op = a->action->opcode;
    a->state =
        (op == PROV_REQ_IDLEVM || op == PROV_REQ_USEPM) ? PROV_REQ_DONE : PROV_REQ_IN_PROGRESS;
    // Started without the library's id: the call may or may not have been
    // made; the first check looks for what it did and never calls again.
    if (a->state == PROV_REQ_IN_PROGRESS && wmc_empty(a->prvActionId))
        a->flags |= kActionStartUnknown;
    else
        a->flags &= ~kActionStartUnknown;
    t.st->state = PROV_REQ_IN_PROGRESS;
    t.s->state = PROV_REQ_IN_PROGRESS;
    t.p->state = PROV_REQ_IN_PROGRESS;
    return 0;
}

int _wmc_replay_action_fini(const eventRec* rec) {
    const finiActionLog& r = rec->body.finiAction;
    Target t;
    if (!findTarget(__func__, r.reqID, r.subreqID, r.stepID, r.actionID, &t))
        return -1;
    t.a->state = r.failed == 1 ? PROV_REQ_FAILED : PROV_REQ_DONE;
    t.a->flags &= ~kActionStartUnknown;
    if (t.a->action->opcode == PROV_REQ_INSTALL_VM)
        wmc_del_machine_in_preinstall_tab(t.a->action->machid);
    return 0;
}

int _wmc_replay_action_retry(const eventRec* rec) {
    const retryActionLog& r = rec->body.retryAction;
    Target t;
    if (!findTarget(__func__, r.reqID, r.subreqID, r.stepID, r.actionID, &t))
        return -1;
    actionInfo* a = t.a;
    if (a->state != PROV_REQ_IN_PROGRESS || !wmc_empty(a->prvActionId))
        return 0;  // no unanswered start to undo
    if (a->action->opcode == PROV_REQ_INSTALL_VM && !wmc_empty(a->action->machid)) {
        // The trigger put the name in the pre-install table; the refused
        // call made no machine of it, and the next call takes it again.
        wmc_del_machine_in_preinstall_tab(a->action->machid);
        free(a->machid);
        a->machid = wmc_strdup(a->action->machid);
    }
    free(a->prvActionId);
    a->prvActionId = nullptr;
    a->state = PROV_REQ_NEW;
    a->flags &= ~kActionStartUnknown;
    a->flags |= 0x20;
    return 0;
}

// ---- Counter and host controls --------------------------------------------------------------

int _wmc_replay_switch_log(const eventRec* rec) {
    int64_t next = atoi64Checked_(rec->body.switchL.nextReqId);
    if (next < 0)
        return -1;
    if (next == INT64_MAX) {
        wmc_log(LOG_ERR, "%s: request counter <%s> out of range", __func__,
                rec->body.switchL.nextReqId);
        return -1;
    }
    wmc_set_last_reqId(next);
    return 0;
}

int wmc_replay_hostControlLog(const eventRec* rec) {
    const char* fn = __func__;
    const hostControlLog& r = rec->body.hostControl;
    if (wmc_empty(r.hostName))
        return -1;
    int64_t period = _gparams.time_period_host_ineligible_by_threshold;
    if (period < 1)
        period = 3600;
    // The record's time comes from the file: compared, never subtracted.
    if (rec->time < static_cast<int64_t>(pfTime()) - period)
        return 0;
    if (r.opCode != 1 && r.opCode != 2) {
        wmc_log(LOG_DEBUG, "%s: unknown opCode (%d)", fn, r.opCode);
        return -1;
    }
    wmcMcb* mcb = _wmc_getmcbbyid(r.hostName);
    if (mcb == nullptr && wmc_get_placeholder_by_hname(r.hostName, 0, &mcb) != 0)
        mcb = nullptr;
    if (mcb == nullptr || mcb->machine == nullptr) {
        wmc_log(LOG_DEBUG2, "%s: failed _wmc_getmcbbyid(%s)", fn, r.hostName);
        if (wmc_resmgr_bury_machine_mflags(r.hostName, r.opCode == 2, WMC_MF_INELIGIBLE) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_mflags(%s)", fn, r.hostName);
            return -1;
        }
        return 0;
    }
    if (r.opCode == 1) {
        if (wmc_set_machine_ineligible_by_hname(mcb, rec->time, 1) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_set_machine_ineligible(%s)", fn, r.hostName);
            return -1;
        }
    } else if (wmc_unset_machine_ineligible(mcb, 1) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_unset_machine_ineligible(%s)", fn, r.hostName);
        return -1;
    }
    return 0;
}

// ---- Dispatch and the replay loops ------------------------------------------------------------

int wmc_replay_event(const eventRec* rec) {
    if (rec == nullptr)
        return -1;
    switch (rec->type) {
        case EVENT_PROVREQ_NEW:
            _wmc_replay_prov_req_new(rec);
            break;
        case EVENT_PROVREQ_FINI:
            _wmc_replay_prov_req_fini(rec);
            break;
        case EVENT_PROVREQ_DEL:
            _wmc_replay_prov_req_del(rec);
            break;
        case EVENT_PROVREQ_CLEAN:
            _wmc_replay_prov_req_clean(rec);
            break;
        case EVENT_SET_INSERT:
            _wmc_replay_insert_step(rec);
            break;
        case EVENT_ACTION_NEW:
            _wmc_replay_action_new(rec);
            break;
        case EVENT_ACTION_TRIGGER:
            _wmc_replay_action_trigger(rec);
            break;
        case EVENT_ACTION_FINI:
            _wmc_replay_action_fini(rec);
            break;
        case EVENT_ACTION_RETRY:
            _wmc_replay_action_retry(rec);
            break;
        case EVENT_SWITCH_LOG:
            _wmc_replay_switch_log(rec);
            break;
        case EVENT_HOSTCTRL:
            wmc_replay_hostControlLog(rec);
            break;
        default:  // work information, and the snapshot's machines and templates
            break;
    }
    return 0;
}

int wmc_init_event_with_recovery(const char* version, const char* workdir) {
    const char* fn = __func__;
    if (!wmcEv.initialised && wmc_event_init(version, workdir, nullptr) != 0)
        return -1;
    wmc_event_close_file(1);  // logs its own failure
    if (wmc_event_open_read(1) == 0) {
        int lines = 0;
        // A call's records take effect together or not at all.
        wmcUnitGate gate(fn, [](const eventRec* r) { wmc_replay_event(r); });
        wmc_event_take_unit_mark();
        for (;;) {
            eventRec* rec = wmc_get_event_record(&lines);
            int mark = wmc_event_take_unit_mark();
            if (rec != nullptr) {
                gate.feed(mark, rec);
                continue;
            }
            if (wmc_event_eof()) {
                gate.finish(mark);
                break;
            }
            gate.feed(mark, nullptr);
        }
        wmc_event_close_file(1);
    }
    // The rebuild opens the log for appending itself (its records follow
    // the replayed ones).
    if (wmc_post_replay() != 0) {
        wmc_event_close_file(1);
        wmc_log(LOG_ERR, "%s: failed wmc_post_replay()", fn);
        return -1;
    }
    wmc_event_close_file(1);
    if (!wmcEv.switchDisabled && wmc_event_is_need_switch()) {
        wmc_log(LOG_DEBUG, "%s: time to switch event ...", fn);
        wmc_event_reset_count(wmc_event_switch() != 0);
    }
    if (wmc_event_open_append(1) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_event_open_append()", fn);
        return -1;
    }
    return 0;
}

int wmc_recover_events(int inventoryFlag) {
    if (!wmcEv.initialised)
        return -1;
    if (inventoryFlag == 1)
        wmc_update_inventory_ex(1);
    if (_gparams.mode & WMC_MODE_INVENTORY_ONLY)
        return 0;
    return wmc_init_event_with_recovery(wmcEv.version.c_str(), wmcEv.workdir.c_str());
}

int wmc_replay_events(int64_t startOffset, int64_t byteLimit, int inventoryFlag) {
    const char* fn = __func__;
    if (!wmcEv.initialised)
        return -1;
    if (inventoryFlag == 1 && wmc_update_inventory_ex(1) == 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_update_inventory_ex", fn);
    if (wmc_event_close_file(1) != 0) {
        wmc_log(LOG_ERR, "%s: %s(%s) failed.", fn, "wmc_event_close_file", wmcEv.live.c_str());
        return -1;
    }
    bufFile* file = openBufFile_(wmcEv.live.c_str(), "r", 0, static_cast<int>(startOffset),
                                 static_cast<int>(byteLimit));
    if (file == nullptr) {
        wmc_log(LOG_ERR, "%s: %s(%s) failed.", fn, "_openfile_", wmcEv.live.c_str());
        return -1;
    }
    int lines = 0;
    wmcUnitGate gate(fn, [](const eventRec* r) { wmc_replay_event(r); });
    wmc_event_take_unit_mark();
    for (;;) {
        eventRec* rec = nullptr;
        int rc = _wmc_get_event_record_by_handler(file, &lines, &rec);
        int mark = wmc_event_take_unit_mark();
        if (rc == 2) {
            gate.finish(mark);
            break;
        }
        gate.feed(mark, rc == 0 ? rec : nullptr);
        wmc_free_event_record(rec);
    }
    wmc_log(LOG_DEBUG, "%s: Replaying events finished, %d lines replayed", fn, lines);
    closeBufFile_(file);
    return 0;
}
