// Running a request: each sub-request's first step that has not started is
// prepared (machines picked; an extra step inserted before it when a
// machine must first be powered off, installed or emptied of its VMs) and
// its actions are triggered as library requests.  Runs with provMgrLock
// held by the request API.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"
#include "wmc/wmcutil.h"

namespace {

char firstTemplateBuf[512];

const char* e(const char* s) {
    return wmc_or_empty(s);
}

void setErr(provInfo* p, const char* text) {
    free(p->errMessage);
    p->errMessage = text != nullptr ? strdup(text) : nullptr;
}

bool finished(int state) {
    return state == PROV_REQ_DONE || state == PROV_REQ_FAILED;
}

provAction values(int opcode, int mtype, const char* templ, const char* machid, const char* host) {
    provAction v{};
    v.opcode = opcode;
    v.mtype = mtype;
    v.templ = const_cast<char*>(templ);
    v.memory = -1;
    v.vcpus = -1;
    v.num = 1;
    v.machid = const_cast<char*>(machid);
    v.host = const_cast<char*>(host);
    return v;
}

bool listHas(const sList* list, const char* text) {
    for (sListNode* n = list != nullptr ? list->first : nullptr; n != nullptr; n = n->next)
        if (strcmp(static_cast<char*>(n->datum), text) == 0)
            return true;
    return false;
}

// The library request of an action; 0, or -1 (the trigger fails).
int buildLibraryRequest(provInfo* p, actionInfo* a, zuProvReq* z) {
    const char* fn = "do_provision_action";
    const provAction* act = a->action;
    z->opcode = act->opcode;
    z->mtype = act->mtype;
    if (!wmc_empty(act->host) && !(act->mtype & WMC_MT_PM) && a->hostId == nullptr) {
        a->hostId = wmc_get_PRV_machineId(act->host);
        if (a->hostId == nullptr)
            a->hostId = strdup(act->host);
    }
    auto pmId = [&]() -> int {
        wmcMachine* m = wmc_getmachinebyid(a->machid);
        if (m == nullptr) {
            wmc_log(LOG_ERR, "%s: machine <%s> not found", fn, e(a->machid));
            return -1;
        }
        if (!(m->sup_type & WMC_MT_PM) || wmc_empty(m->pmid)) {
            wmc_log(LOG_ERR, "%s: machine <%s> not a PM", fn, e(a->machid));
            return -1;
        }
        z->machid = m->pmid;
        return 0;
    };
    auto powerOnVm = [&]() -> int {
        z->machid = a->machid;
        z->host = a->hostId;
        z->vcpus = act->vcpus;
        if (act->memory > 0) {
            z->memory = act->memory;
        } else {
            wmcMachine* m = wmc_getmachinebyid(a->machid);
            if (m == nullptr)
                return -1;
            z->memory = m->maxmem;
        }
        return 0;
    };
    switch (act->opcode) {
        case PROV_REQ_NEWVM:
            return powerOnVm();
        case PROV_REQ_POWEROFF:
        case PROV_REQ_SAVEVM:
        case PROV_REQ_POWEROFF_FORCEFULLY:
        case PROV_REQ_UNINSTALL_VM:
            z->machid = act->opcode == PROV_REQ_UNINSTALL_VM ? act->machid : a->machid;
            return 0;
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV: {
            if ((act->mtype & WMC_MT_PM) && pmId() != 0)
                return -1;
            wmcTemplate* t = wmc_pick_template_by_actionInfo(a);
            if (t == nullptr) {
                wmc_log(LOG_ERR, "%s: failed wmc_pick_template_by_actionInfo()", fn);
                return -1;
            }
            z->templateId = t->tid;
            z->scriptName = t->ppsName;
            z->scriptArgs = t->ppsArgs;
            return 0;
        }
        case PROV_REQ_RESTOREVM:
            z->machid = a->machid;
            z->host = a->hostId;
            return 0;
        case PROV_REQ_POWERON:
            if (act->mtype & WMC_MT_PM)
                return pmId();
            return powerOnVm();
        case PROV_REQ_INSTALL_VM: {
            wmcMachine* hv = wmc_getmachinebyhname(act->host);
            if (hv == nullptr) {
                wmc_log(LOG_ERR, "%s: failed to retrieve the host <%s>", fn, e(act->host));
                return -1;
            }
            if (wmc_empty(hv->resgroup))
                return -1;
            wmcTemplate* t =
                wmc_pick_1st_template_by_name_and_resource_group(act->templ, hv->resgroup);
            if (t == nullptr) {
                wmc_log(LOG_ERR,
                        "%s: failed to retrieve the template ID by template <%s>, resource group "
                        "<%s>",
                        fn, e(act->templ), hv->resgroup);
                return -1;
            }
            z->machid = act->machid;
            z->host = act->host;
            z->templateId = t->tid;
            z->scriptName = t->ppsName;
            z->scriptArgs = t->ppsArgs;
            z->installFlags = 0x1;
            wmc_log(LOG_DEBUG,
                    "%s: zu_install_vm request looks like: zu_install_vm(%s, %s, %s, %d, %s, %s, "
                    "...)",
                    fn, e(z->templateId), e(z->machid), e(z->host), 1, e(z->scriptName),
                    e(z->scriptArgs));
            return 0;
        }
        case PROV_REQ_MOVEVM:
            z->machid = a->machid;
            z->host = act->host;
            return 0;
        case PROV_REQ_LIVEMIGRATEVM:
            z->machid = a->machid;
            z->host = act->host;
            z->maxDownTime = act->max_down_time;
            z->maxExecTime = act->max_exec_time;
            return 0;
        case PROV_REQ_CHECKPOINTVM:
        case PROV_REQ_RESTARTVM:
        case PROV_REQ_DELETE_CHECKPOINT:
            z->machid = a->machid;
            z->host = act->host;
            z->chkpntfilename = act->chkpntfilename;
            return 0;
        default:
            (void)p;
            return 1;  // unsupported
    }
}

}  // namespace

// ---- Requests and sub-requests ------------------------------------------------------------------

int do_provision_request_by_id(const char* reqId) {
    const char* fn = __func__;
    provInfo* p = wmc_get_provInfo_by_id(reqId, nullptr);
    if (p == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_get_provInfo_by_id()", fn);
        return -1;
    }
    p->state = PROV_REQ_IN_PROGRESS;
    if (do_provision_request(p) != 0) {
        wmc_log(LOG_DEBUG, "%s: failed do_provision_request()", fn);
        p->state = PROV_REQ_FAILED;
        return -1;
    }
    if (!finished(p->state))
        for (sListNode* n = p->subProvs->first; n != nullptr; n = n->next) {
            auto* s = static_cast<subProvInfo*>(n->datum);
            if (s->state == PROV_REQ_NEW)
                s->state = PROV_REQ_IN_PROGRESS;
        }
    return 0;
}

int do_provision_request(provInfo* p) {
    if (p == nullptr)
        return -1;
    if (finished(p->state))
        return 0;
    for (sListNode* n = p->subProvs->first; n != nullptr; n = n->next) {
        auto* s = static_cast<subProvInfo*>(n->datum);
        if (finished(s->state))
            continue;
        if (do_subProvision_request(p, s) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed do_subProvision_request()", __func__);
            return -1;
        }
    }
    return 0;
}

int do_subProvision_request(provInfo* p, subProvInfo* s) {
    if (finished(s->state))
        return 0;
    for (;;) {
        stepInfo* run = nullptr;
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (finished(st->state))
                continue;
            if (st->state == PROV_REQ_NEW)
                run = st;
            break;
        }
        if (run == nullptr)
            return 0;
        stepInfo* inserted = nullptr;
        if (do_provision_step(p, s, run, &inserted) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed do_provision_step()", __func__);
            return -1;
        }
        if (inserted == nullptr) {
            run->state = PROV_REQ_IN_PROGRESS;
            return 0;
        }
        setErr(p, nullptr);
        listInsertEntryBefore(s->steps, run, inserted);
        make_stepId_in_order(p, s, run, 0);
    }
}

// ---- Steps -------------------------------------------------------------------------------------

int do_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo** newStep) {
    const char* fn = __func__;
    *newStep = nullptr;
    if (st->state != PROV_REQ_NEW)
        return 0;
    if (st->actions == nullptr || st->actions->count == 0)
        return -1;
    stepInfo* ns = nullptr;
    int num = 0;
    auto fail = [&]() {
        free_stepInfo(ns);
        return -1;
    };
    auto insert = [&](const provAction& v) {
        if (wmc_insert_actionInStep(p, s, st->index, &v, ++num, &ns) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_insert_actionInStep()", fn);
            return false;
        }
        return true;
    };
    const char* workinfo = p->request != nullptr ? p->request->workinfo : nullptr;
    (void)workinfo;
    for (sListNode* n = st->actions->first; n != nullptr; n = n->next) {
        auto* a = static_cast<actionInfo*>(n->datum);
        const provAction* act = a->action;
        int op = act->opcode;
        // 1. A machine for the action.
        if (wmc_empty(a->machid)) {
            if (op != PROV_REQ_INSTALL_VM) {
                int rc = wmc_find_machine_for_action(p, s, st, a);
                if (rc != 0 || wmc_empty(a->machid)) {
                    if (rc == -2 || op != PROV_REQ_NEWVM) {
                        wmc_log(LOG_DEBUG, "%s: failed wmc_find_machine_for_action()", fn);
                        return fail();
                    }
                    if (!wmc_is_hv_in_vm_resource_group(act->host)) {
                        wmc_log(LOG_DEBUG, "%s: install vm not supported on hypervisor <%s>", fn,
                                e(act->host));
                        return fail();
                    }
                    wmc_log(LOG_DEBUG,
                            "%s: failed wmc_find_machine_for_action(), will install a vm", fn);
                }
            } else if (!wmc_is_hv_in_vm_resource_group(act->host)) {
                wmc_log(LOG_ERR, "%s: install vm not supported on hypervisor <%s>", fn,
                        e(act->host));
                return fail();
            }
            if ((a->flags & 0x1) && act->mtype == WMC_MT_PM && !wmc_empty(a->machid))
                h_addEnt_(p->machNames, a->machid, nullptr);
        }
        // 2. Its record.
        wmcMachine* m = wmc_empty(a->machid) ? nullptr : wmc_getmachinebyid(a->machid);
        if (m == nullptr && op != PROV_REQ_NEWVM && op != PROV_REQ_INSTALL_VM) {
            wmc_log(LOG_ERR, "%s: failed wmc_getmachinebyid(%s)", fn, e(a->machid));
            return fail();
        }
        // 3. A VM to power on that is suspended, or on outside the VM groups:
        // power it off first.
        if (op == PROV_REQ_NEWVM && m != nullptr &&
            (m->state == WMC_MS_SUSPEND ||
             (m->state == WMC_MS_ON &&
              !wmc_is_hv_in_vm_resource_group(!wmc_empty(m->hyperid) ? m->hyperid : act->host)))) {
            if (a->flags & 0x4) {
                wmc_log(LOG_ERR, "%s: failed to get a vm by power off vm", fn);
                return fail();
            }
            provAction v =
                values(PROV_REQ_POWEROFF_FORCEFULLY, act->mtype, nullptr, a->machid, nullptr);
            if (!insert(v))
                return fail();
        }
        // 4. No VM to power on: install one first.
        if (op == PROV_REQ_NEWVM && wmc_empty(a->machid)) {
            if (a->flags & 0x4) {
                wmc_log(LOG_ERR, "%s: failed to get a vm by install vm", fn);
                return fail();
            }
            std::string templ = e(wmc_first_template_name(act->templ));
            const char* generated = wmc_gen_dynamic_vm_name();  // a module buffer
            std::string name = e(generated);
            if (generated == nullptr) {
                wmc_log(LOG_ERR, "%s: failed wmc_gen_dyn_vm_name()", fn);
                return fail();
            }
            provAction v = values(PROV_REQ_INSTALL_VM, act->mtype,
                                  templ.empty() ? nullptr : templ.c_str(), name.c_str(), act->host);
            if (!insert(v))
                return fail();
        }
        // 5. A VM moved while running: power it off first.
        if (op == PROV_REQ_MOVEVM && (a->flags & 0x8) && m != nullptr && m->state != WMC_MS_OFF &&
            m->state != WMC_MS_SUSPEND) {
            if (a->flags & 0x4) {
                wmc_log(LOG_ERR, "%s: failed to get a vm by power off", fn);
                return fail();
            }
            provAction v =
                values(PROV_REQ_POWEROFF_FORCEFULLY, WMC_MT_VM, nullptr, a->machid, nullptr);
            if (wmc_validate_machine_by_action(a->machid, &v) != 0) {
                wmc_log(LOG_ERR,
                        "%s: failed wmc_validate_machine_by_action(%s, "
                        "WMC_PROV_REQ_POWEROFF_FORCEFULLY)",
                        fn, a->machid);
                return fail();
            }
            if (!insert(v))
                return fail();
        }
        // 6. A hypervisor to become a physical machine: its VMs move first.
        if (op == PROV_REQ_SWITCHPM && m != nullptr && (m->type & WMC_MT_HV) && !(a->flags & 0x4)) {
            const char* other = wmc_pick_hypervisorNameByMachineExcept(m);
            if (other == nullptr) {
                wmc_log(LOG_ERR, "%s: failed wmc_pick_hypervisorNameByMachineExcept()", fn);
                setErr(p,
                       "Cannot switch the hypervisor to a physical machine; No other hyperviosors "
                       "are currently available.");
                return fail();
            }
            std::string target = other;
            wmcMcb* mcb = _wmc_getmcbbyid(a->machid);
            if (mcb == nullptr) {
                wmc_log(LOG_ERR, "%s: failed _wmc_getmcbbyid(%s)", fn, a->machid);
                return fail();
            }
            for (sListNode* vn = mcb->vmsOn != nullptr ? mcb->vmsOn->first : nullptr; vn;
                 vn = vn->next) {
                auto* vm = static_cast<wmcMcb*>(vn->datum);
                if (vm->machine == nullptr || wmc_empty(vm->machine->machid))
                    continue;
                provAction v = values(PROV_REQ_MOVEVM, WMC_MT_VM, nullptr, vm->machine->machid,
                                      target.c_str());
                if (!insert(v))
                    return fail();
            }
        }
        a->flags |= 0x4;
    }
    if (ns != nullptr) {
        *newStep = ns;
        return 0;
    }
    for (sListNode* n = st->actions->first; n != nullptr; n = n->next)
        if (do_provision_action(p, s, st, static_cast<actionInfo*>(n->datum)) != 0) {
            wmc_log(LOG_ERR, "%s: failed do_provision_action()", fn);
            return -1;
        }
    st->state = PROV_REQ_IN_PROGRESS;
    return 0;
}

int wmc_insert_actionInStep(provInfo* p, subProvInfo* s, int stepIndex, const provAction* v,
                            int actionIndex, stepInfo** newStep) {
    const char* fn = __func__;
    provAction* copy = nullptr;
    if (wmc_copy_prov_action(v, &copy) != 0)
        return -1;
    wmc_log(LOG_DEBUG, "%s: entering ... ", fn);
    wmc_dump_actionInfo(copy, LOG_DEBUG, fn);
    if (*newStep == nullptr) {
        if ((*newStep = create_stepInfo(stepIndex)) == nullptr) {
            wmc_log(LOG_ERR, "%s: out of memory", fn);
            wmc_free_prov_action(copy);
            return -1;
        }
        if ((p->flags & 0x40) && wmc_log_step_insert(p->reqId, s->index, stepIndex) != 0) {
            wmc_log(LOG_ERR, "%s: call wmc_log_step_insert() failed", fn);
            free_stepInfo(*newStep);
            *newStep = nullptr;
            wmc_free_prov_action(copy);
            return -1;
        }
    }
    actionInfo* a = nullptr;
    if (wmc_register_action(p, s, *newStep, copy, actionIndex, &a, 0) != 0 ||
        slistPush((*newStep)->actions, a) != 0) {
        if (a != nullptr) {
            a->flags |= 0x8;
            free_actionInfo(a);  // frees the copy with it
        } else {
            wmc_free_prov_action(copy);
        }
        wmc_log(LOG_ERR, "%s: failed wmc_register_action()", fn);
        return -1;
    }
    a->flags |= 0x8;
    if ((p->flags & 0x40) &&
        wmc_log_action_new(p->reqId, s->index, stepIndex, actionIndex, copy) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_log_action_new()", fn);
    return 0;
}

int make_stepId_in_order(provInfo* p, subProvInfo* s, stepInfo* from, int replay) {
    if (s == nullptr || s->steps == nullptr || s->steps->numEnts == 0 || from == nullptr)
        return 0;
    auto* head = listRing(s->steps);
    for (listEntry* le = &from->links; le != head; le = le->forw) {
        auto* st = reinterpret_cast<stepInfo*>(le);
        st->index++;
        if (replay)
            continue;
        for (sListNode* n = st->actions->first; n != nullptr; n = n->next) {
            auto* a = static_cast<actionInfo*>(n->datum);
            if (wmc_empty(a->machid))
                continue;
            int isNew = 0;
            if (wmc_register_machine_by_action(p, a->machid, 0, s->index, st->index, a->action, 0,
                                               &isNew) != 0)
                wmc_log(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", __func__,
                        a->machid);
        }
    }
    return 0;
}

// ---- Triggering --------------------------------------------------------------------------------

int do_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    const char* fn = __func__;
    if (a == nullptr || a->action == nullptr || wmc_empty(a->machid))
        return -1;
    if (a->state != PROV_REQ_NEW || (a->flags & 0x80))
        return 0;
    int op = a->action->opcode;
    prvAction* lib = nullptr;
    bool failedTrigger = false;
    bool doneNow = false;
    bool startWritten = false;
    if (op == PROV_REQ_IDLEVM || op == PROV_REQ_USEPM) {
        a->state = PROV_REQ_DONE;
        doneNow = true;
    } else {
        if (!wmc_is_inventory_updated()) {
            a->flags |= 0x20;
            return 0;
        }
        // The machine an install creates is buried in the backlog by its
        // own reservation until the library reports it: no reason to wait.
        if (op != PROV_REQ_INSTALL_VM && wmc_is_machine_in_backlog(a->machid) == 1) {
            a->flags |= 0x40;
            return 0;
        }
        if (op != PROV_REQ_RESTOREVM && wmc_provmgr_check_grace_period(a) == 1) {
            wmc_log(LOG_DEBUG, "%s: machine <%s> is in grace period", fn, a->machid);
            a->flags |= 0x10;
            return 0;
        }
        // The record that the action started must have room to follow the
        // library call; without it the action waits for the next check.
        if (!wmc_is_async() && wmcEv.initialised && wmc_event_keep_reserve(fn) != 0) {
            a->flags |= 0x20;
            return 0;
        }
        zuProvReq z{};
        int built = buildLibraryRequest(p, a, &z);
        if (built < 0)
            return -1;
        // The action's start goes to the disk before the library is called:
        // a stop between the call and the record that follows it must find
        // the action started, never call again.  Without that record the
        // action waits for the next check.
        if (built == 0 && !wmc_is_async() && wmcEv.initialised &&
            wmc_log_action_trigger(p->reqId, s->index, st->index, a->index, "", a->machid) != 0) {
            wmc_log(LOG_ERR, "    %s: failed wmc_log_action_trigger()", fn);
            a->flags |= 0x20;
            return 0;
        }
        startWritten = built == 0 && !wmc_is_async() && wmcEv.initialised;
        if (built > 0) {
            wmc_log(LOG_ERR, "%s: provision action unsupported", fn);
            failedTrigger = true;
        } else if (wmc_enqueue_zu_prov_req(wmc_action_id(p, s, st, a), &z, &lib, a->machid) != 0) {
            const char* suffix = op == PROV_REQ_CHECKPOINTVM ? " : WMC_PROV_REQ_CHECKPOINTVM"
                                 : op == PROV_REQ_RESTARTVM  ? " : WMC_PROV_REQ_RESTARTVM"
                                 : op == PROV_REQ_DELETE_CHECKPOINT
                                     ? " : WMC_PROV_REQ_DELETE_CHECKPOINT"
                                     : "";
            wmc_log(LOG_ERR, "%s: failed wmc_enqueue_zu_prov_req()%s", fn, suffix);
            failedTrigger = true;
        } else if (op == PROV_REQ_INSTALL_VM &&
                   wmc_add_machine_in_preinstall_tab(
                       a->machid, p->request != nullptr ? p->request->workinfo : nullptr) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_add_machine_in_preinstall_tab()", fn);
            failedTrigger = true;
        }
        if (!failedTrigger) {
            if (wmc_is_async()) {
                a->flags |= 0x80;
            } else if (lib == nullptr || wmc_empty(lib->actionId)) {
                wmc_log(LOG_ERR, "%s: no action id returned", fn);
                failedTrigger = true;
            }
        }
    }
    // The machine an install creates is not in the inventory yet.
    int quiet = op == PROV_REQ_INSTALL_VM ? 1 : 0;
    if (!failedTrigger &&
        wmc_set_machine_in_transition_by_machid(a->machid, a->action, quiet) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_set_machine_in_transition_by_machid (%s)", fn, a->machid);
        failedTrigger = true;
    }
    if (!failedTrigger && lib != nullptr) {
        free(a->prvActionId);
        a->prvActionId = strdup(lib->actionId);
        set_action_state_by_PRV_action(p, a, lib);
    }
    int rc = 0;
    if (!failedTrigger && (lib != nullptr || doneNow) &&
        wmc_log_action_trigger(p->reqId, s->index, st->index, a->index,
                               lib != nullptr ? lib->actionId : "", a->machid) != 0) {
        // A library action that started stays known to this process (its
        // id is kept, so it is never started again); the call that made it
        // fails, as its start is not on the disk.
        wmc_log(LOG_ERR, "    %s: failed wmc_log_action_trigger()", fn);
        if (doneNow)
            a->state = PROV_REQ_NEW;
        rc = -1;
    }
    if (failedTrigger) {
        if (lib == nullptr) {
            a->flags |= 0x20;
            // The library started nothing: the start written before the
            // call is undone, so that a restart tries the action again as
            // this process does, instead of waiting for an action that
            // never was.
            if (startWritten && wmc_log_action_retry(p->reqId, s->index, st->index, a->index) != 0)
                wmc_log(LOG_ERR, "    %s: failed wmc_log_action_retry()", fn);
        } else {
            rc = -1;
        }
    }
    wmc_free_action(lib);
    return rc;
}

// ---- Helpers -----------------------------------------------------------------------------------

wmcTemplate* wmc_pick_template_by_actionInfo(const actionInfo* a) {
    const char* fn = __func__;
    int op = a != nullptr && a->action != nullptr ? a->action->opcode : -1;
    if (a == nullptr || wmc_empty(a->machid) ||
        (op != PROV_REQ_SWITCHPM && op != PROV_REQ_SWITCHHV)) {
        wmc_log(LOG_ERR, "%s: action is not valid", fn);
        return nullptr;
    }
    std::string name;
    const char* templ = a->action->templ;
    if (op == PROV_REQ_SWITCHHV) {
        zuHvResGroup* rg = wmc_get_hv_rg_by_host(a->machid);
        if (rg == nullptr) {
            wmc_log(LOG_ERR, "%s: machine <%s> not allowed to switch to a hypervisor", fn,
                    a->machid);
            return nullptr;
        }
        if (!wmc_empty(templ) && strcasecmp(templ, "any") != 0) {
            if (rg->templateName == nullptr || strcmp(templ, rg->templateName) != 0) {
                wmc_log(LOG_ERR,
                        "%s: template name <%s> not configured to switch machine <%s> to a "
                        "hypervisor",
                        fn, templ, a->machid);
                return nullptr;
            }
        } else {
            wmc_log(LOG_DEBUG,
                    "%s: template name not specified to switch machine <%s> to a hypervisor", fn,
                    a->machid);
        }
        name = e(rg->templateName);
    } else {
        if (wmc_empty(templ)) {
            wmc_log(LOG_ERR, "%s: no template name is specified", fn);
            return nullptr;
        }
        name = templ;
    }
    wmc_log(LOG_DEBUG, "%s: target template name <%s>", fn, name.c_str());
    wmcInventoryLock lock;
    sList* list = wmc_get_templates_by_name(name.c_str());
    if (list == nullptr) {
        wmc_log(LOG_ERR, "%s: template name <%s> not found", fn, name.c_str());
        return nullptr;
    }
    wmcMachine* m = wmc_getmachinebyid(a->machid);
    if (m == nullptr) {
        wmc_log(LOG_ERR, "%s: machine <%s> not found", fn, a->machid);
        return nullptr;
    }
    for (sListNode* n = list->first; n != nullptr; n = n->next) {
        auto* t = static_cast<wmcTemplate*>(n->datum);
        if (wmc_empty(t->tid))
            continue;
        bool inGroup = !wmc_empty(t->resgroup) && listHas(m->rglist, t->resgroup);
        bool hostList = (t->tattrib & 0x8) && listHas(t->hosts, a->machid);
        if (inGroup || hostList) {
            wmc_log(LOG_DEBUG, "%s: <%s> picked", fn, t->tid);
            return t;
        }
    }
    return nullptr;
}

const char* wmc_first_template_name(const char* list) {
    if (list == nullptr)
        return nullptr;
    const char* blank = strchr(list, ' ');
    size_t n = blank != nullptr ? static_cast<size_t>(blank - list) : strlen(list);
    if (n >= sizeof firstTemplateBuf)
        n = sizeof firstTemplateBuf - 1;
    memcpy(firstTemplateBuf, list, n);
    firstTemplateBuf[n] = '\0';
    return firstTemplateBuf;
}

int wmc_provmgr_check_grace_period(actionInfo* a) {
    if (a == nullptr || wmc_empty(a->machid))
        return 0;
    wmcInventoryLock lock;
    wmcMachine* m = wmc_getmachinebyid(a->machid);
    if (m == nullptr)
        return 0;
    if (m->state == WMC_MS_ON && wmc_is_machine_in_grace_period(m)) {
        if (!(a->flags & 0x10))
            wmc_set_machine_in_transition(m, a->action);
        return 1;
    }
    m->pstate &= ~static_cast<uint32_t>(WMC_PS_IN_GRACE);
    return 0;
}
