// Request registration and machine reservation: the static checks of a
// request, its tracking records, the reservation of the machines it names
// (in the request's machRegs and the manager's machines-in-provisioning
// table) and their release, and the acceptance into the manager's tables.
//
// Everything here runs with provMgrLock held by the caller.  The inventory
// calls take the inventory lock themselves; the inventory may hold its lock
// while it submits a request, which takes provMgrLock: the two orders are
// opposite, but the module runs on one thread (the worker's steps run
// inline in the periodic step), so they cannot deadlock.  Were a worker
// thread added, the manager must never take the inventory lock before
// provMgrLock.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

const int kLogDebug3 = 10;

bool isNqx(const char* workinfo) {
    return workinfo != nullptr && strcmp(workinfo, "NQX") == 0;
}

// The expected state a machine is in after the action; 0 unchanged.
int expectedAfter(int opcode) {
    switch (opcode) {
        case PROV_REQ_NEWVM:
        case PROV_REQ_IDLEVM:
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_RESTOREVM:
        case PROV_REQ_POWERON:
        case PROV_REQ_USEPM:
        case PROV_REQ_SWITCHHV:
        case PROV_REQ_LIVEMIGRATEVM:
        case PROV_REQ_CHECKPOINTVM:
            return WMC_MS_ON;
        case PROV_REQ_POWEROFF:
        case PROV_REQ_POWEROFF_FORCEFULLY:
            return WMC_MS_OFF;
        case PROV_REQ_SAVEVM:
            return WMC_MS_SUSPEND;
        default:
            return 0;
    }
}

// Whether a machine an earlier step left in expected state may take the
// opcode; -1 when no reuse is allowed at all.
int allowedAfterPrior(int opcode, int expected) {
    switch (opcode) {
        case PROV_REQ_NEWVM:
        case PROV_REQ_POWERON:
        case PROV_REQ_UNINSTALL_VM:
            return expected == WMC_MS_OFF;
        case PROV_REQ_IDLEVM:
        case PROV_REQ_POWEROFF:
        case PROV_REQ_SAVEVM:
        case PROV_REQ_USEPM:
        case PROV_REQ_LIVEMIGRATEVM:
            return expected == WMC_MS_ON;
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            return expected == WMC_MS_ON || expected == WMC_MS_OFF;
        case PROV_REQ_RESTOREVM:
            return expected == WMC_MS_SUSPEND;
        case PROV_REQ_POWEROFF_FORCEFULLY:
            return expected == WMC_MS_ON || expected == WMC_MS_SUSPEND;
        case PROV_REQ_MOVEVM:
            return expected == WMC_MS_OFF || expected == WMC_MS_SUSPEND;
        default:
            return -1;
    }
}

template <typename Fn>
void forEachStep(listHead* steps, Fn fn) {
    if (steps == nullptr)
        return;
    auto* head = listRing(steps);
    for (listEntry* e = head->forw; e != head;) {
        listEntry* next = e->forw;
        fn(e);
        e = next;
    }
}

}  // namespace

// ---- Static checks -------------------------------------------------------------------------

int wmc_validate_action(const provAction* a) {
    const char* fn = "wmc_validate_action";
    if (a == nullptr)
        return -1;
    if (a->num < 1) {
        wmc_log(LOG_DEBUG, "%s: num <%d> of action must be a positive number", fn, a->num);
        return -1;
    }
    if (a->num > 1 && !wmc_empty(a->machid)) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> cannot be used more than once, action->num <%d>", fn,
                a->machid, a->num);
        return -1;
    }
    if (wmc_empty(a->host) && (a->opcode == PROV_REQ_NEWVM || a->opcode == PROV_REQ_RESTOREVM)) {
        wmc_log(LOG_DEBUG, "%s: hypervisor name not specified for action <%s>", fn,
                wmc_opcode_name(a->opcode));
        return -1;
    }
    if (wmc_empty(a->machid)) {
        if (a->mtype & WMC_MT_VM) {
            if (a->opcode == PROV_REQ_SAVEVM || a->opcode == PROV_REQ_RESTOREVM) {
                wmc_log(LOG_DEBUG, "%s: machine id not specified for action <%s>", fn,
                        wmc_opcode_name(a->opcode));
                return -1;
            }
            if (wmc_empty(a->host)) {
                wmc_log(LOG_DEBUG, "%s: hypervisor name not specified for action <%s>", fn,
                        wmc_opcode_name(a->opcode));
                return -1;
            }
        } else if (!(a->mtype & WMC_MT_PM)) {
            wmc_log(LOG_ERR, "%s: machine type not specified", fn);
            return -1;
        }
    } else if (a->opcode == PROV_REQ_SAVEVM) {
        wmcMachine* m = wmc_getmachinebyid(a->machid);
        if (m == nullptr) {
            wmc_log(LOG_DEBUG, "%s: machine <%s> not found", fn, a->machid);
            return -1;
        }
        wmcTemplate* t =
            wmc_pick_1st_template_by_name_and_resource_group(m->templatename, m->resgroup);
        if (t == nullptr) {
            wmc_log(LOG_DEBUG, "%s: template <%s> not found in resgroup <%s>", fn,
                    wmc_or_empty(m->templatename), wmc_or_empty(m->resgroup));
            return -1;
        }
        if (t->tattrib & 0x8) {
            wmc_log(LOG_DEBUG, "%s: TRVNX template <%s> is host-based", fn,
                    wmc_or_empty(m->templatename));
            return -1;
        }
    }
    if (a->opcode == PROV_REQ_SWITCHPM && wmc_empty(a->templ)) {
        wmc_log(LOG_ERR, "%s: template name not specified", fn);
        return -1;
    }
    // Every text goes whole into the request's event record, or the
    // request could not be rebuilt as it was accepted.
    const struct {
        const char* name;
        const char* value;
        size_t limit;
    } texts[] = {{"machine id", a->machid, EV_NAME},
                 {"template", a->templ, EV_TEMPLATE},
                 {"hypervisor name", a->host, EV_NAME},
                 {"source hypervisor", a->sourcehv, EV_NAME},
                 {"checkpoint file", a->chkpntfilename, EV_NAME}};
    for (const auto& t : texts)
        if (t.value != nullptr && strlen(t.value) > t.limit) {
            wmc_log(LOG_ERR, "%s: %s of action is longer than %zu characters", fn, t.name, t.limit);
            return -1;
        }
    return 0;
}

int wmc_validate_subrequest(const provSubRequest* sub) {
    const char* fn = __func__;
    auto* last = sub != nullptr && sub->steps != nullptr
                     ? static_cast<provStep*>(listGetBackEntry(sub->steps))
                     : nullptr;
    if (last == nullptr || last->actions == nullptr || last->actions->count == 0) {
        wmc_log(LOG_ERR, "%s: provision request does not contain any action in the final step", fn);
        return -1;
    }
    int rc = 0;
    int stepNo = 0;
    forEachStep(sub->steps, [&](listEntry* e) {
        auto* st = reinterpret_cast<provStep*>(e);
        stepNo++;
        int64_t machines = 0;
        for (sListNode* n = st->actions != nullptr ? st->actions->first : nullptr;
             n != nullptr && rc == 0; n = n->next) {
            auto* a = static_cast<provAction*>(n->datum);
            if (wmc_validate_action(a) != 0) {
                wmc_log(LOG_ERR, "%s: failed wmc_validate_action()", fn);
                rc = -1;
            } else if ((machines += a->num) > kStepMachinesMax) {
                wmc_log(LOG_ERR, "%s: step <%d> asks for more than <%d> machines", fn, stepNo,
                        kStepMachinesMax);
                rc = -1;
            }
        }
    });
    return rc;
}

int wmc_validate_provReq(const provRequest* req) {
    if (req == nullptr || req->subreqs == nullptr)
        return -1;
    if (req->workinfo != nullptr && strlen(req->workinfo) > EV_WORKINFO) {
        wmc_log(LOG_ERR, "%s: workinfo is longer than %d characters", __func__, EV_WORKINFO);
        return -1;
    }
    for (sListNode* n = req->subreqs->first; n != nullptr; n = n->next)
        if (wmc_validate_subrequest(static_cast<provSubRequest*>(n->datum)) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed wmc_validate_subrequest()", __func__);
            return -1;
        }
    return 0;
}

// ---- Registration -------------------------------------------------------------------------

int register_provision_request(provRequest* req, char** reqId) {
    const char* fn = __func__;
    if (reqId != nullptr)
        *reqId = nullptr;
    if (!wmcPm.initialised || req == nullptr || req->subreqs == nullptr)
        return -1;
    if (wmc_validate_provReq(req) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_validate_provReq()", fn);
        return -1;
    }
    // The id after INT64_MAX - 1 would not replay: no more ids.
    if (wmcPm.lastReqId < 0 || wmcPm.lastReqId >= INT64_MAX - 1) {
        wmc_log(LOG_ERR, "%s: no request id left after %" PRId64, fn, wmcPm.lastReqId);
        return -1;
    }
    std::string id = std::to_string(wmcPm.lastReqId + 1);
    // A duplicate is refused before its records are written: replayed,
    // they would add its actions to the request that holds the id.
    if (h_getEnt_(wmcPm.requestIndex, id.c_str()) != nullptr) {
        wmc_log(LOG_ERR, "%s: duplicate provision request %s", "wmc_accept_a_prov_request",
                id.c_str());
        wmc_log(LOG_ERR, "%s: failed wmc_accept_a_prov_request()", fn);
        return -1;
    }
    provInfo* p = nullptr;
    if (wmc_register_provReq(req, id.c_str(), &p) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_register_provReq()", fn);
        return -1;
    }
    if (wmc_accept_a_prov_request(p) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_accept_a_prov_request()", fn);
        wmc_provmgr_unregister_machines(p, 1);
        p->request = nullptr;  // the submission path frees it
        free_provInfo(p);
        return -1;
    }
    if (reqId != nullptr)
        *reqId = strdup(id.c_str());
    return 0;
}

void wmc_mark_final_actions(provInfo* p) {
    for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        auto* last = static_cast<stepInfo*>(listGetBackEntry(s->steps));
        if (last == nullptr)
            continue;
        for (sListNode* an = last->actions->first; an != nullptr; an = an->next) {
            auto* a = static_cast<actionInfo*>(an->datum);
            a->flags |= 0x1;
            int op = a->action->opcode;
            bool bringsUp = op == PROV_REQ_NEWVM || op == PROV_REQ_IDLEVM ||
                            op == PROV_REQ_SWITCHPM || op == PROV_REQ_POWERON ||
                            op == PROV_REQ_USEPM || op == PROV_REQ_SWITCHHV;
            p->flags |= bringsUp ? 0x10 : 0x8;
            const char* name = nullptr;
            if (a->action->mtype == WMC_MT_VM) {
                p->flags |= 0x20;
                name = a->action->host;
            } else if (a->action->mtype == WMC_MT_PM) {
                name = !wmc_empty(a->machid) ? a->machid : a->action->machid;
            }
            if (!wmc_empty(name))
                h_addEnt_(p->machNames, name, nullptr);
        }
    }
}

int wmc_register_provReq(provRequest* req, const char* reqId, provInfo** out) {
    const char* fn = __func__;
    *out = nullptr;
    provInfo* p = create_provInfo(reqId);
    if (p == nullptr)
        return -1;
    p->request = req;
    int index = req->subreqs->count;
    for (sListNode* n = req->subreqs->first; n != nullptr; n = n->next) {
        subProvInfo* s = nullptr;
        if (wmc_register_subrequest(p, static_cast<provSubRequest*>(n->datum), index--, 1, &s, 0) !=
                0 ||
            slistPush(p->subProvs, s) != 0) {
            free_subProvInfo(s);
            wmc_log(LOG_DEBUG, "%s: failed wmc_register_subrequest()", fn);
            wmc_provmgr_unregister_machines(p, 1);
            p->request = nullptr;
            free_provInfo(p);
            return -1;
        }
    }
    wmc_mark_final_actions(p);
    // The request exists once its records are in the log: when they cannot
    // be written whole it is refused before anything else knows of it.  A
    // manager run without any event log (the inventory's own tests) keeps
    // nothing to write.
    if (wmcEv.initialised && _wmc_log_new_provision(p) != 0) {
        wmc_log(LOG_ERR, "%s: call _wmc_log_new_provision() failed.", fn);
        wmc_provmgr_unregister_machines(p, 1);
        p->request = nullptr;
        free_provInfo(p);
        return -1;
    }
    if (!wmc_empty(req->workinfo) && !isNqx(req->workinfo) &&
        wmc_attach_reqId_to_workinfo(reqId, req->workinfo) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_attach_reqId_to_workinfo()", fn);
    *out = p;
    return 0;
}

int _wmc_log_new_provision(provInfo* p) {
    // One write for the request and all its actions, on the disk before the
    // submission is acknowledged.
    wmc_event_batch_begin();
    if (wmc_log_provreq_new(p->reqId, p->request) != 0) {
        wmc_event_batch_abort();
        return -1;
    }
    for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
        auto* s = static_cast<subProvInfo*>(sn->datum);
        int rc = 0;
        forEachStep(s->steps, [&](listEntry* e) {
            auto* st = reinterpret_cast<stepInfo*>(e);
            for (sListNode* an = st->actions->first; an != nullptr && rc == 0; an = an->next) {
                auto* a = static_cast<actionInfo*>(an->datum);
                if (wmc_log_action_new(p->reqId, s->index, st->index, a->index, a->action) != 0)
                    rc = -1;
            }
        });
        if (rc != 0) {
            wmc_event_batch_abort();
            return -1;
        }
    }
    if (wmc_event_batch_commit(1, __func__) != 0)
        return -1;
    p->flags |= 0x40;
    return 0;
}

int wmc_register_subrequest(provInfo* p, provSubRequest* sub, int index, int validate,
                            subProvInfo** out, int replay) {
    const char* fn = __func__;
    *out = nullptr;
    subProvInfo* s = create_subProvInfo(index);
    if (s == nullptr) {
        wmc_log(LOG_ERR, "%s: failed create_subProvInfo()", fn);
        return -1;
    }
    int i = 1;
    int rc = 0;
    forEachStep(sub->steps, [&](listEntry* e) {
        if (rc != 0)
            return;
        stepInfo* st = nullptr;
        if (wmc_register_step(p, s, reinterpret_cast<provStep*>(e), i++, validate, &st, replay) !=
            0) {
            wmc_log(LOG_ERR, "%s: failed wmc_register_step()", fn);
            rc = -1;
            return;
        }
        listInsertEntryAtBack(s->steps, st);
    });
    if (rc != 0) {
        free_subProvInfo(s);
        return -1;
    }
    *out = s;
    return 0;
}

int wmc_register_step(provInfo* p, subProvInfo* s, provStep* step, int index, int validate,
                      stepInfo** out, int replay) {
    const char* fn = __func__;
    *out = nullptr;
    stepInfo* st = create_stepInfo(index);
    if (st == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    int64_t total = 0;
    for (sListNode* n = step->actions != nullptr ? step->actions->first : nullptr; n; n = n->next)
        total += static_cast<provAction*>(n->datum)->num;
    if (total > kStepMachinesMax) {
        wmc_log(LOG_ERR, "%s: step <%d> asks for more than <%d> machines", fn, index,
                kStepMachinesMax);
        free_stepInfo(st);
        return -1;
    }
    int counter = static_cast<int>(total);
    for (sListNode* n = step->actions != nullptr ? step->actions->first : nullptr; n; n = n->next) {
        auto* action = static_cast<provAction*>(n->datum);
        actionInfo* last = nullptr;
        for (int k = 0; k < action->num; k++) {
            actionInfo* a = nullptr;
            if (wmc_register_action(p, s, st, action, counter, &a, replay) != 0 ||
                slistPush(st->actions, a) != 0) {
                free_actionInfo(a);
                wmc_log(LOG_ERR, "%s: failed wmc_register_action()", fn);
                free_stepInfo(st);
                return -1;
            }
            counter--;
            last = a;
        }
        if (replay)
            continue;
        const char* machine = nullptr;
        int explicitMachine = 0;
        if (!wmc_empty(action->machid)) {
            machine = action->machid;
            explicitMachine = (action->flags & 0x8) ? 0 : 1;
        } else if ((action->flags & 0x2) && last != nullptr && !wmc_empty(last->machid)) {
            machine = last->machid;
        }
        if (machine == nullptr)
            continue;
        if (explicitMachine && validate && wmc_validate_machine_by_action(machine, action) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed wmc_validate_machine_by_action(%s)", fn, machine);
            free_stepInfo(st);
            return -1;
        }
        int isNew = 0;
        if (wmc_register_machine_by_action(p, machine, explicitMachine, s->index, index, action, 0,
                                           &isNew) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, machine);
            free_stepInfo(st);
            return -1;
        }
    }
    *out = st;
    return 0;
}

int wmc_register_action(provInfo* p, subProvInfo* s, stepInfo* st, provAction* action, int index,
                        actionInfo** out, int replay) {
    const char* fn = __func__;
    *out = nullptr;
    if (action == nullptr || action->num < 1)
        return -1;
    auto* a = static_cast<actionInfo*>(calloc(1, sizeof(actionInfo)));
    if (a == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    a->index = index;
    a->action = action;
    a->state = PROV_REQ_NEW;
    if (!wmc_empty(action->machid)) {
        a->machid = strdup(action->machid);
    } else if ((action->flags & 0x2) && !replay) {
        if (wmc_find_machine_for_action(p, s, st, a) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed wmc_find_machine_for_action()", fn);
            free(a);
            return -1;
        }
        wmc_log(LOG_DEBUG, "%s: machid <%s> selected", fn, wmc_or_empty(a->machid));
    }
    if (action->opcode == PROV_REQ_UNINSTALL_VM && !replay) {
        wmcMachine* m = wmc_getmachinebyid(a->machid);
        if (m == nullptr) {
            wmc_log(LOG_ERR, "%s: failed to call wmc_getmachinebyid() to retrieve the machine <%s>",
                    fn, wmc_or_empty(a->machid));
            free(a->machid);
            free(a);
            return -1;
        }
        a->machName = wmc_strdup(m->hname);
    }
    *out = a;
    return 0;
}

// ---- Reservation ---------------------------------------------------------------------------

int wmc_find_machine_for_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    const char* fn = __func__;
    if (a == nullptr || a->action == nullptr)
        return -1;
    if (!wmc_empty(a->machid))
        return 0;
    const provAction* action = a->action;
    if (action->mtype & WMC_MT_VM) {
        if (wmc_empty(action->host)) {
            wmc_log(LOG_DEBUG, "%s: no hypervisor name is specified", fn);
            return -1;
        }
        if (action->opcode != PROV_REQ_IDLEVM &&
            wmc_resmgr_is_machine_ineligible_by_name(action->host) == 1) {
            wmc_log(LOG_DEBUG, "%s: hypervisor <%s> excluded", fn, action->host);
            return -2;
        }
    }
    char* picked = wmc_pick_a_machine_by_action(action);
    if (picked == nullptr) {
        wmc_log(LOG_DEBUG, "%s: no machines available", fn);
        free(p->errMessage);
        p->errMessage = strdup("No machines available");
        return -1;
    }
    a->machid = picked;
    int isNew = 0;
    if (wmc_register_machine_by_action(p, picked, 0, s->index, st->index, action, 0, &isNew) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, picked);
        return -1;
    }
    return 0;
}

int wmc_register_machine_by_action(provInfo* p, const char* machid, int explicitMachine,
                                   int subIndex, int stepIndex, const provAction* action,
                                   int /*spare*/, int* isNew) {
    const char* fn = __func__;
    if (isNew != nullptr)
        *isNew = 0;
    if (p == nullptr || wmc_empty(machid) || action == nullptr)
        return -1;
    int fresh = 0;
    hEnt* e = h_addEnt_(p->machRegs, machid, &fresh);
    if (e == nullptr || (fresh && (e->value = calloc(1, sizeof(machReg))) == nullptr)) {
        if (e != nullptr)
            h_delEnt_(p->machRegs, e);
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    auto* r = static_cast<machReg*>(e->value);
    if (fresh) {
        r->subreq = subIndex;
    } else {
        if (r->subreq != subIndex) {
            wmc_log(LOG_ERR, "%s: machine <%s> overlapped among sub-requests", fn, machid);
            return -1;
        }
        if (explicitMachine) {
            if (r->step == stepIndex) {
                wmc_log(LOG_ERR, "%s: machine <%s> overlapped within a step", fn, machid);
                return -1;
            }
            int allowed = allowedAfterPrior(action->opcode, r->expectedState);
            if (allowed < 0) {
                wmc_log(LOG_ERR, "%s: machine <%s> overlapped with the prior steps", fn, machid);
                return -1;
            }
            if (!allowed) {
                wmc_log(LOG_ERR,
                        "%s: machine <%s> overlapped with the prior steps while the machine would "
                        "be in <%s> state by the prior steps",
                        fn, machid, wmc_mstate_name(r->expectedState));
                return -1;
            }
        }
    }
    if (fresh || stepIndex > r->step) {
        int after = expectedAfter(action->opcode);
        if (after != 0)
            r->expectedState = after;
        if (action->opcode == PROV_REQ_SAVEVM || action->opcode == PROV_REQ_RESTOREVM)
            r->flags |= 0x1;
        else if (action->opcode == PROV_REQ_SWITCHHV)
            r->flags |= 0x2;
        if (wmc_provmgr_set_machine_provisioning_state(p, machid, action, fresh, &r->flags) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_provmgr_set_machine_provisioning_state(%s)", fn,
                    machid);
            return -1;
        }
    }
    r->step = stepIndex;
    if (isNew != nullptr)
        *isNew = fresh;
    return 0;
}

int wmc_provmgr_set_machine_provisioning_state(provInfo* p, const char* machid,
                                               const provAction* action, int isNew,
                                               int32_t* regFlags) {
    const char* fn = __func__;
    const char* wi = p->request != nullptr ? p->request->workinfo : nullptr;
    int op = action->opcode;
    bool attaches = op == PROV_REQ_NEWVM || op == PROV_REQ_IDLEVM || op == PROV_REQ_SWITCHPM ||
                    op == PROV_REQ_POWERON || op == PROV_REQ_USEPM || op == PROV_REQ_INSTALL_VM ||
                    (action->flags & 0x4);
    const char* workinfo = attaches && !wmc_empty(wi) && !isNqx(wi) ? wi : nullptr;
    bool already = wmc_is_machine_in_provisioning(machid) != 0;
    if (h_addEnt_(wmcPm.inProvisioning, machid, nullptr) == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    if (isNew) {
        wmc_log(kLogDebug3, "%s: opcode <%s> machine <%s> in provisioning", fn, wmc_opcode_name(op),
                machid);
        if (already)
            wmc_log(kLogDebug3, "%s: machine name <%s> already in provisioning", fn, machid);
        if (workinfo != nullptr)
            *regFlags |= 0x4;
    } else {
        *regFlags &= ~0x8;
        if (workinfo == nullptr)
            return 0;
        *regFlags |= 0x4;
    }
    return wmc_set_machine_pstate(machid, workinfo, action, WMC_PS_IN_PROVISION, 0);
}

// ---- Release ---------------------------------------------------------------------------------

int wmc_provmgr_unregister_machine_attached(const char* machid, machReg* r, int stepIndex,
                                            const char* workinfo, int relFlags) {
    const char* fn = __func__;
    if (wmc_empty(machid) || r == nullptr)
        return -1;
    // A machine goes back at its last step only.
    if (stepIndex != -1 && stepIndex != r->step)
        return 0;
    if (r->flags & 0x1)
        relFlags &= ~0x1;
    if (r->flags & 0x2)
        relFlags |= 0x1;
    if (isNqx(workinfo) || wmc_empty(workinfo))
        workinfo = nullptr;
    bool released = (r->flags & 0x8) != 0;
    if (released && !((relFlags & 0x1) && (r->flags & 0x4)))
        return 0;
    wmc_log(kLogDebug3, "%s: machine <%s> not in provisioning", fn, machid);
    if (wmc_unset_machine_pstate(machid, 0, workinfo, relFlags) != 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_unset_machine_pstate(%s)", fn, machid);
    if (!released) {
        hEnt* e = h_getEnt_(wmcPm.inProvisioning, machid);
        if (e != nullptr)
            h_delEnt_(wmcPm.inProvisioning, e);
    }
    r->flags |= 0x8;
    if ((relFlags & 0x1) && workinfo != nullptr)
        r->flags = (r->flags & ~(0x4 | 0x8)) | 0x8;
    return 0;
}

int wmc_provmgr_unregister_aMachine(provInfo* p, const char* machid, int stepIndex, int relFlags) {
    const char* fn = __func__;
    hEnt* e = p != nullptr && !wmc_empty(machid) ? h_getEnt_(p->machRegs, machid) : nullptr;
    if (e == nullptr || e->value == nullptr) {
        wmc_log(kLogDebug3, "%s: machine <%s> was not registered", fn, wmc_or_empty(machid));
        return 0;
    }
    if (wmc_provmgr_unregister_machine_attached(machid, static_cast<machReg*>(e->value), stepIndex,
                                                nullptr, relFlags) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_provmgr_unregister_machine_attached(%s)", fn, machid);
        return -1;
    }
    return 0;
}

int wmc_provmgr_unregister_machines(provInfo* p, int relFlags) {
    if (p == nullptr || p->machRegs == nullptr)
        return 0;
    const char* wi = p->request != nullptr ? p->request->workinfo : nullptr;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(p->machRegs, &it); e != nullptr; e = h_iterNext_(&it))
        if (wmc_provmgr_unregister_machine_attached(e->key, static_cast<machReg*>(e->value), -1, wi,
                                                    relFlags) != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_provmgr_unregister_machine_attached(%s)", __func__,
                    e->key);
    return 0;
}

// ---- Acceptance --------------------------------------------------------------------------------

int wmc_accept_a_prov_request(provInfo* p) {
    if (p == nullptr || wmc_empty(p->reqId))
        return -1;
    int fresh = 0;
    hEnt* e = h_addEnt_(wmcPm.requestIndex, p->reqId, &fresh);
    if (e == nullptr)
        return -1;
    if (!fresh) {
        wmc_log(LOG_ERR, "%s: duplicate provision request %s", __func__, p->reqId);
        return -1;
    }
    e->value = p;
    listInsertEntryAtBack(wmcPm.requests, p);
    wmcPm.lastReqId = strtoll(p->reqId, nullptr, 10);
    return 0;
}

int wmc_unregister_provReq(provInfo* p) {
    if (p == nullptr)
        return -1;
    wmc_log(LOG_DEBUG, "%s: deleting %s ... ", __func__, wmc_or_empty(p->reqId));
    listRemoveEntry(wmcPm.requests, p);
    hEnt* e = wmc_empty(p->reqId) ? nullptr : h_getEnt_(wmcPm.requestIndex, p->reqId);
    if (e != nullptr && e->value == p)
        h_delEnt_(wmcPm.requestIndex, e);
    free_provInfo(p);
    return 0;
}

int wmc_validate_machine_by_action(const char* machid, const provAction* action) {
    if (machid == nullptr || action == nullptr)
        return -1;
    // An empty template list asks for no template.
    const char* templ = wmc_empty(action->templ) ? nullptr : action->templ;
    int vcpus = action->vcpus;
    int memory = action->memory;
    auto none = [&]() {
        templ = nullptr;
        vcpus = -1;
        memory = -1;
    };
    int checks = 0;
    switch (action->opcode) {
        case PROV_REQ_NEWVM:
            checks = 0x735;
            vcpus = -1;
            memory = -1;
            break;
        case PROV_REQ_IDLEVM:
            checks = 0x313;
            break;
        case PROV_REQ_POWEROFF:
            checks = (action->flags & 0x1) ? 0x733 : 0x7b3;
            break;
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            checks = (action->flags & 0x1) ? 0x617 : 0x697;
            templ = nullptr;
            break;
        case PROV_REQ_SAVEVM:
            checks = 0x603;
            none();
            break;
        case PROV_REQ_RESTOREVM:
            checks = 0x621;
            none();
            break;
        case PROV_REQ_POWEROFF_FORCEFULLY:
            checks = 0x600 | 0x20 | ((action->flags & 0x10) ? 0x3 : 0x13) |
                     ((action->flags & 0x1) ? 0 : 0x80);
            break;
        case PROV_REQ_POWERON:
            checks = (action->mtype & WMC_MT_VM) ? 0x615 : 0x605;
            break;
        case PROV_REQ_USEPM:
            checks = 0xa03;
            break;
        case PROV_REQ_INSTALL_VM:
        case PROV_REQ_MOVEVM:
        case PROV_REQ_LIVEMIGRATEVM:
            checks = 0x203;
            break;
        case PROV_REQ_UNINSTALL_VM:
            checks = 0x615;
            none();
            break;
        case PROV_REQ_CHECKPOINTVM:
            checks = 0x203;
            none();
            break;
        case PROV_REQ_RESTARTVM: {
            checks = 0x605;
            wmcMcb* mcb = _wmc_getmcbbyid(machid);
            const char* hv =
                mcb != nullptr && mcb->machine != nullptr ? mcb->machine->hyperid : nullptr;
            wmcMachine* h = hv != nullptr ? wmc_getmachinebyhname(hv) : nullptr;
            if (h != nullptr && h->state != WMC_MS_ON)
                checks = 0x601;
            none();
            break;
        }
        case PROV_REQ_DELETE_CHECKPOINT:
            checks = 0x201;
            none();
            break;
        default:
            return -1;
    }
    return wmc_isMachineValid(machid, action->mtype, checks, templ, vcpus, memory) ? 0 : -1;
}
