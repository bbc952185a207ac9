// Checking and completing requests: each triggered action's library state
// is learnt and confirmed against the inventory, waiting actions are
// triggered again, steps, sub-requests and requests end or time out, the
// reserved machines go back, the host's post-action and completion
// callbacks are called, and finished requests are cleaned.  Runs with
// provMgrLock held by the request API; the host's callbacks are called with
// it held and take over what they receive.
#include <algorithm>
#include <cstdio>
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
#include "wmc/zuprv.h"

namespace {

const char* e(const char* s) {
    return wmc_or_empty(s);
}

const char* workinfoOf(const provInfo* p) {
    return p->request != nullptr ? p->request->workinfo : nullptr;
}

void setErr(provInfo* p, const std::string& text) {
    free(p->errMessage);
    p->errMessage = strdup(text.c_str());
}

stepInfo* lastStep(subProvInfo* s) {
    return static_cast<stepInfo*>(listGetBackEntry(s->steps));
}

void dumpPostAction(const postActionData* d, const char* fn) {
    wmc_log(LOG_DEBUG, "%s: post action host <%s> opcode <%s> status <%d> workinfo <%s>", fn,
            e(d->host), wmc_opcode_name(d->opcode), d->status, e(d->workinfo));
}

void freePostActionList(sList* list) {
    void* d;
    while ((d = slistPop(list)) != nullptr)
        wmc_free_post_action_data(static_cast<postActionData*>(d));
    slistDestroy(list);
}

// Whether an action other than self holds the library action id.
bool heldByAnother(const actionInfo* self, const char* id) {
    auto* head = listRing(wmcPm.requests);
    for (listEntry* le = head->forw; le != head; le = le->forw) {
        auto* p = reinterpret_cast<provInfo*>(le);
        for (sListNode* sn = p->subProvs != nullptr ? p->subProvs->first : nullptr; sn;
             sn = sn->next) {
            auto* sh = listRing(static_cast<subProvInfo*>(sn->datum)->steps);
            for (listEntry* se = sh->forw; se != sh; se = se->forw)
                for (sListNode* an = reinterpret_cast<stepInfo*>(se)->actions->first; an;
                     an = an->next) {
                    auto* a = static_cast<actionInfo*>(an->datum);
                    if (a != self && !wmc_empty(a->prvActionId) && strcmp(a->prvActionId, id) == 0)
                        return true;
                }
        }
    }
    return false;
}

bool running(const prvAction* x) {
    return x->state == 1 || x->state == 2;
}

// What became of an action whose start is on the disk without the
// library's id: the library is never asked to do it again.  Its actions on
// the action's machine (an install's: on the machine of that name) are
// looked at, a running one first, the latest of equals; one no other
// action holds is adopted, its id kept and written as the call's record.
// Without one, a machine already where the action leads gets a done answer
// made up (*installed names an installed machine).  0 with *lib (the
// library's) or a made-up answer, 1 when the library cannot be asked now,
// -1 when nothing shows that the action happened.
int findUnknownStart(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, prvAction** lib,
                     std::string* installed) {
    const char* fn = "check_provision_action";
    const int op = a->action->opcode;
    std::vector<std::string> names;
    for (const char* n :
         {static_cast<const char*>(a->machid), static_cast<const char*>(a->action->machid)})
        if (!wmc_empty(n))
            names.emplace_back(n);
    if (a->action->mtype & WMC_MT_PM) {
        wmcMachine* m = wmc_getmachinebyid(a->machid);
        if (m != nullptr && !wmc_empty(m->pmid))
            names.emplace_back(m->pmid);
    }
    if (op == PROV_REQ_INSTALL_VM) {
        // The name the install was to give; replay keeps it in the action.
        const char* name = a->action->machid;
        prvMachine* vm = nullptr;
        if (!wmc_empty(name) && zu_get_vm(name, &vm) == 0 && vm != nullptr &&
            !wmc_empty(vm->machid)) {
            *installed = vm->machid;
            names.push_back(*installed);
        }
        if (vm != nullptr)
            zu_free_machine(&vm);
    }
    int32_t count = 0;
    prvAction** all = nullptr;
    if (zu_get_actions(&count, &all) != 0) {
        wmc_log(LOG_ERR, "%s: failed zu_get_actions()", fn);
        return 1;
    }
    int pick = -1;
    for (int i = 0; i < count; i++) {
        const prvAction* x = all[i];
        if (x == nullptr || wmc_empty(x->actionId) || wmc_empty(x->machineId) ||
            std::find(names.begin(), names.end(), x->machineId) == names.end() ||
            heldByAnother(a, x->actionId))
            continue;
        if (pick < 0 || running(x) || !running(all[pick]))
            pick = i;
    }
    for (int i = 0; i < count; i++)
        if (i != pick)
            wmc_free_action(all[i]);
    *lib = pick >= 0 ? all[pick] : nullptr;
    free(all);
    if (*lib != nullptr) {
        free(a->prvActionId);
        a->prvActionId = strdup((*lib)->actionId);
        a->flags &= ~kActionStartUnknown;
        wmc_log(LOG_DEBUG, "%s: action (%d) of provisioning request <%s> is PRV action <%s>", fn,
                a->index, e(p->reqId), a->prvActionId);
        // An install's record names the machine it makes, as its call's did.
        const char* machine = !wmc_empty(a->machid) ? a->machid : a->action->machid;
        if (wmc_log_action_trigger(p->reqId, s->index, st->index, a->index, a->prvActionId,
                                   machine) != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_log_action_trigger()", fn);
        return 0;
    }
    if (op == PROV_REQ_INSTALL_VM)
        return installed->empty() ? -1 : 0;
    // The machine's state shown while it was being changed is the one the
    // action expected; where it is, is what the library reports.
    if (wmc_unset_machine_pstate(a->machid, WMC_PS_STATE_SET, nullptr, 0) != 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_unset_machine_pstate(%s)", fn, e(a->machid));
    return wmc_is_host_ready_for_action(op, a->action->mtype, a->machid, a->action->templ) == 1
               ? 0
               : -1;
}

}  // namespace

// ---- Readiness ---------------------------------------------------------------------------------

int wmc_is_host_ready_for_action(int opcode, int mtype, const char* machid, const char* templ) {
    if (wmc_empty(machid))
        return -1;
    int checks;
    switch (opcode) {
        case PROV_REQ_POWEROFF:
        case PROV_REQ_POWEROFF_FORCEFULLY:
        case PROV_REQ_INSTALL_VM:
            checks = 0x4;
            break;
        case PROV_REQ_SAVEVM:
            checks = 0x20;
            break;
        case PROV_REQ_UNINSTALL_VM:
            checks = 0x40;
            break;
        case PROV_REQ_MOVEVM:
            checks = 0x24;
            break;
        case PROV_REQ_LIVEMIGRATEVM:
            checks = 0x2;
            break;
        case PROV_REQ_DELETE_CHECKPOINT:
            checks = 0;
            break;
        default:
            checks = 0xa;
            break;
    }
    return wmc_isMachineValid(machid, mtype, checks, wmc_empty(templ) ? nullptr : templ, -1, -1) !=
                   0
               ? 1
               : 0;
}

// ---- Actions -----------------------------------------------------------------------------------

int check_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    const char* fn = __func__;
    int op = a->action->opcode;
    if (provReqFinished(a->state) || op == PROV_REQ_IDLEVM || op == PROV_REQ_USEPM ||
        !wmc_is_inventory_updated())
        return 0;
    auto again = [&]() {
        if (do_provision_action(p, s, st, a) != 0) {
            wmc_log(LOG_ERR, "%s: failed do_provision_action()", fn);
            return -1;
        }
        return 0;
    };
    if (a->flags & 0x10) {
        if (wmc_provmgr_check_grace_period(a) == 1)
            return 0;
        wmc_log(LOG_DEBUG, "%s: grace period on machine <%s> is expired", fn, e(a->machid));
        a->flags &= ~0x10;
        return again();
    }
    if (a->flags & 0x20) {
        a->flags &= ~0x20;
        return again();
    }
    if (a->flags & 0x40) {
        if (wmc_is_machine_in_backlog(a->machid) == 1)
            return 0;
        a->flags &= ~0x40;
        return again();
    }
    int before = a->state;
    prvAction* lib = nullptr;
    // The answer applied: the library's, or one made up for an action
    // started before a restart whose machine is already where it leads.
    const prvAction* seen = nullptr;
    prvAction made{};
    std::string installed;
    const bool unknownStart = (a->flags & kActionStartUnknown) != 0;
    // Whatever ended the action in this check is written to the event log.
    auto done = [&](int rc) {
        if (provReqFinished(a->state) && !provReqFinished(before)) {
            if (op == PROV_REQ_INSTALL_VM)
                _wmc_unreg_action_installed_machine(a, seen);
            if ((!wmc_empty(a->prvActionId) || unknownStart) &&
                wmc_log_action_fini(p->reqId, s->index, st->index, a->index, a->state) != 0)
                wmc_log(LOG_DEBUG, "%s: failed wmc_log_action_fini()", fn);
        }
        wmc_free_action(lib);
        return rc;
    };
    time_t now = pfTime();
    int64_t grace = wmcPm.settings.lostGrace;
    if (a->stateTime == 0)
        a->stateTime = now;
    bool lost = now - wmc_get_inventory_update_time() > grace && now - a->stateTime > grace;
    if (wmc_empty(a->prvActionId) && !unknownStart) {
        if (!wmc_is_async()) {
            wmc_log(LOG_ERR, "%s: action has not been triggered", fn);
            return -1;
        }
        if (wmc_dequeue_zu_prov_reqResult(p, s, st, a) != 0)
            return done(-1);
        if (wmc_empty(a->prvActionId)) {
            if ((a->flags & 0x80) && lost) {
                wmc_log(LOG_DEBUG,
                        "%s: There is no PRV action ID for action (%d) of provisioning request "
                        "(%s); PRV action might not be triggered or PRV action is lost.",
                        fn, a->index, e(p->reqId));
                return done(-1);
            }
            return 0;
        }
    }
    // An install's own name waits in the backlog until the machine exists.
    if (op != PROV_REQ_INSTALL_VM && wmc_is_machine_in_backlog(a->machid) == 1)
        return 0;
    if (!(a->flags & 0x2)) {
        auto notFound = [&]() {
            wmc_log(LOG_DEBUG, "%s: PRV action <%s> of provisioning request <%s> might be lost.",
                    fn, e(a->prvActionId), e(p->reqId));
            wmc_log(LOG_ERR, "%s: failed wmc_check_action_by_id(%s)", fn, e(a->prvActionId));
            a->state = PROV_REQ_FAILED;
            setErr(p, std::string("PRV action ") + e(a->prvActionId) + " not found");
            return done(-1);
        };
        if (unknownStart && wmc_empty(a->prvActionId)) {
            int found = findUnknownStart(p, s, st, a, &lib, &installed);
            if (found > 0)
                return 0;
            if (found < 0) {
                // Replay put the name of the machine it was to make in
                // the pre-install table; nothing will make it now.
                if (op == PROV_REQ_INSTALL_VM)
                    wmc_del_machine_in_preinstall_tab(a->action->machid);
                return notFound();
            }
            made.state = 3;
            made.machineId = installed.empty() ? nullptr : &installed[0];
        } else {
            wmc_check_action_by_id(p, s, st, a, &lib);
            if (lib == nullptr) {
                bool missed = !wmc_is_async() && wmcPm.settings.bulkPolling && st->lastCheck > 0 &&
                              st->lastCheck < wmcPm.lastQuery;
                if (missed || lost)
                    return notFound();
                return 0;
            }
        }
        seen = lib != nullptr ? lib : &made;
        set_action_state_by_PRV_action(p, a, seen);
        if (!wmc_empty(seen->machineId) && !wmc_is_machine_in_provisioning(seen->machineId)) {
            wmcMachine* m = wmc_getmachinebyid(seen->machineId);
            if (m != nullptr) {
                if (m->mflags & WMC_MF_CLOSED_BY_ADMIN) {
                    wmc_log(LOG_ERR, "%s: host <%s> previously hclosed", fn, seen->machineId);
                    return done(-1);
                }
                std::string oldName = e(a->machid);
                free(a->machid);
                a->machid = strdup(seen->machineId);
                free(a->action->machid);
                a->action->machid = strdup(seen->machineId);
                wmc_del_machine_in_preinstall_tab(oldName.c_str());
                wmc_del_machine_in_preinstall_tab(m->mname);
                int isNew = 0;
                if (wmc_register_machine_by_action(p, a->machid, 0, s->index, st->index, a->action,
                                                   0, &isNew) != 0)
                    wmc_log(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn,
                            a->machid);
            } else {
                a->flags &= ~0x2;
            }
        }
        if (op == PROV_REQ_INSTALL_VM && wmc_empty(seen->machineId))
            a->flags &= ~0x2;
        if (a->flags & 0x2)
            st->doneTime = now;
    }
    if ((a->flags & 0x2) && !provReqFinished(a->state)) {
        if (wmc_is_host_ready_for_action(op, a->action->mtype, a->machid, a->action->templ) == 1) {
            a->state = PROV_REQ_DONE;
            if (wmcPm.settings.postActionMode == 0 && wmc_do_post_action(p, a) != 0) {
                wmc_log(LOG_DEBUG, "%s: failed wmc_do_post_action()", fn);
                a->state = PROV_REQ_FAILED;
                return done(-1);
            }
        } else {
            wmc_log(LOG_DEBUG, "%s: host (%s) is not ready", fn, e(a->machid));
        }
    }
    if (a->state == PROV_REQ_FAILED && op == PROV_REQ_POWEROFF && p->errMessage != nullptr &&
        strstr(p->errMessage, "Shutdown VM failed") != nullptr) {
        wmcMachine* m = wmc_getmachinebyid(a->machid);
        if (m == nullptr || wmc_mark_vm_to_be_purged(m) != 0)
            wmc_log(LOG_DEBUG, "%s: failed wmc_mark_vm_to_be_purged(%s)", fn, e(a->machid));
    }
    return done(0);
}

int _wmc_unreg_action_installed_machine(actionInfo* a, const prvAction* lib) {
    const char* fn = __func__;
    std::string name;
    if (lib != nullptr && !wmc_empty(lib->machineId)) {
        wmcMachine* m = wmc_getmachinebyid(lib->machineId);
        if (m == nullptr) {
            wmc_log(LOG_WARNING, " %s: failed wmc_getmachinebyid(%s)", fn, lib->machineId);
            return -1;
        }
        name = e(m->mname);
    } else if (wmc_is_dynamic_vm_name(a->machid, 1, nullptr)) {
        name = a->machid;
    } else {
        wmcMachine* m = wmc_getmachinebyid(a->machid);
        if (m == nullptr) {
            wmc_log(LOG_WARNING, "%s: failed wmc_getmachinebyid(%s)", fn, e(a->machid));
            return -1;
        }
        name = e(m->mname);
    }
    wmc_del_machine_in_preinstall_tab(name.c_str());
    return 0;
}

// ---- Steps -------------------------------------------------------------------------------------

int wmc_fill_installed_machine(provInfo*, actionInfo* a, stepInfo* next) {
    if (next == nullptr || a == nullptr || wmc_empty(a->machid))
        return 0;
    if (a->action->opcode != PROV_REQ_INSTALL_VM && !(a->action->flags & 0x4))
        return 0;
    for (sListNode* n = next->actions->first; n != nullptr; n = n->next) {
        auto* b = static_cast<actionInfo*>(n->datum);
        if (wmc_empty(b->machid) && b->action->opcode == PROV_REQ_NEWVM) {
            b->machid = strdup(a->machid);
            return 1;
        }
    }
    return 0;
}

int check_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo* next) {
    const char* fn = __func__;
    if (st->actions == nullptr || st->actions->count == 0)
        return -1;
    if (provReqFinished(st->state))
        return 0;
    time_t now = pfTime();
    int interval = wmcPm.settings.updateInterval;
    time_t checkTime = now;
    if (!wmc_is_async() && wmcPm.settings.bulkPolling) {
        if (st->lastCheck > 0 && st->lastCheck >= wmcPm.lastQuery && now - st->lastCheck < interval)
            return 0;
        checkTime = wmcPm.lastQuery;
    } else if (!wmc_is_async()) {
        if (st->lastCheck > 0 && now - st->lastCheck < interval)
            return 0;
    } else {
        bool waiting = false;
        for (sListNode* n = st->actions->first; n != nullptr; n = n->next) {
            auto* a = static_cast<actionInfo*>(n->datum);
            if (a->state == PROV_REQ_NEW && (a->flags & 0x80) && wmc_empty(a->prvActionId))
                waiting = true;
        }
        if (!waiting && st->lastCheck > 0 && now - st->lastCheck < interval)
            return 0;
    }
    // The actions compare the time of the step's previous check with the
    // latest poll: the new check time is stored after them.
    bool unsent = false;
    int count = 0, done = 0, libDone = 0;
    for (sListNode* n = st->actions->first; n != nullptr; n = n->next) {
        auto* a = static_cast<actionInfo*>(n->datum);
        count++;
        if (check_provision_action(p, s, st, a) != 0 || a->state == PROV_REQ_FAILED) {
            wmc_log(LOG_DEBUG, "%s: failed check_provision_action()", fn);
            st->lastCheck = checkTime;
            return -1;
        }
        if (a->state == PROV_REQ_DONE)
            done++;
        if (a->state == PROV_REQ_DONE || (a->flags & 0x2))
            libDone++;
        if (wmc_is_async() && wmc_empty(a->prvActionId))
            unsent = true;
    }
    st->lastCheck = unsent ? 0 : checkTime;
    if (done == count) {
        if (wmcPm.settings.postActionMode == 1 && wmc_do_post_actions(p, st->actions) != 0) {
            wmc_log(LOG_DEBUG, "%s: failed wmc_do_post_actions()", fn);
            st->state = PROV_REQ_FAILED;
            return -1;
        }
        st->state = PROV_REQ_DONE;
        for (sListNode* n = st->actions->first; n != nullptr; n = n->next) {
            auto* a = static_cast<actionInfo*>(n->datum);
            const provAction* act = a->action;
            bool installed = act->opcode == PROV_REQ_INSTALL_VM && !wmc_empty(act->machid);
            if (!installed && !(act->flags & 0x4)) {
                wmc_provmgr_unregister_aMachine(p, a->machid, st->index, 0);
            } else if (wmc_fill_installed_machine(p, a, next) == 1) {
                wmc_log(LOG_DEBUG, "%s: vm(%s) will be powered on", fn, e(a->machid));
                if ((act->flags & 0x4) && !wmc_empty(workinfoOf(p)))
                    wmc_add_workinfo(a->machid, act->mtype, workinfoOf(p), 0);
            } else {
                wmc_log(LOG_DEBUG, "%s: vm(%s) has been installed however will not be powered on",
                        fn, e(a->machid));
                wmc_provmgr_unregister_aMachine(p, a->machid, st->index, 1);
            }
        }
        return 0;
    }
    if (libDone == count && st->doneTime > 0 &&
        now - st->doneTime > wmcPm.settings.unexpectedWait &&
        now - wmc_get_inventory_update_time() > 600) {
        wmc_log(LOG_DEBUG,
                "%s: all prv actions done at least %d seconds ago, however the machines are not in "
                "the expected state.",
                fn, wmcPm.settings.unexpectedWait);
        setErr(p, "machine in unexpected state.");
        return -1;
    }
    return 0;
}

// ---- Sub-requests and requests ---------------------------------------------------------------

int check_subProvision_request(provInfo* p, subProvInfo* s) {
    if (s->steps == nullptr || s->steps->numEnts == 0)
        return -1;
    if (provReqFinished(s->state))
        return 0;
    auto* head = listRing(s->steps);
    for (listEntry* le = head->forw; le != head; le = le->forw) {
        auto* st = reinterpret_cast<stepInfo*>(le);
        if (st->state == PROV_REQ_NEW)
            break;
        if (st->state != PROV_REQ_IN_PROGRESS)
            continue;
        stepInfo* next = le->forw != head ? reinterpret_cast<stepInfo*>(le->forw) : nullptr;
        if (check_provision_step(p, s, st, next) != 0) {
            wmc_log(LOG_ERR, "%s: failed check_provision_step(), %s", __func__,
                    p->errMessage != nullptr ? p->errMessage : "no error message available");
            st->state = PROV_REQ_FAILED;
            s->state = PROV_REQ_FAILED;
            return -1;
        }
        break;
    }
    bool allDone = true;
    for (listEntry* le = head->forw; le != head; le = le->forw) {
        auto* st = reinterpret_cast<stepInfo*>(le);
        if (st->state == PROV_REQ_FAILED) {
            s->state = PROV_REQ_FAILED;
            return 0;
        }
        if (st->state != PROV_REQ_DONE)
            allDone = false;
    }
    if (allDone)
        s->state = PROV_REQ_DONE;
    return 0;
}

int check_provision_request(provInfo* p) {
    const char* fn = __func__;
    if (p == nullptr)
        return -1;
    if (provReqFinished(p->state))
        return 0;
    if (p->subProvs == nullptr || p->subProvs->count == 0)
        return -1;
    time_t now = pfTime();
    if (now - p->requested > wmcPm.settings.requestTimeout) {
        wmc_log(LOG_ERR, "%s: request (%s) timed out", fn, e(p->reqId));
        p->state = PROV_REQ_FAILED;
    } else if (p->targets == nullptr) {
        bool allDone = true;
        for (sListNode* n = p->subProvs->first; n != nullptr; n = n->next) {
            auto* s = static_cast<subProvInfo*>(n->datum);
            if (check_subProvision_request(p, s) != 0) {
                wmc_log(LOG_DEBUG, "%s: failed check_subProvision_request()", fn);
                p->state = PROV_REQ_FAILED;
                break;
            }
            if (s->state == PROV_REQ_FAILED) {
                p->state = PROV_REQ_FAILED;
                break;
            }
            if (s->state != PROV_REQ_DONE)
                allDone = false;
        }
        if (p->state != PROV_REQ_FAILED && allDone && wmc_construct_targetlist(p, &p->targets) != 0)
            p->state = PROV_REQ_FAILED;
    }
    if (p->state != PROV_REQ_FAILED && p->targets != nullptr)
        p->state = PROV_REQ_DONE;
    if (!provReqFinished(p->state))
        return 0;
    p->finished = now;
    int rel = 0;
    if (p->state == PROV_REQ_FAILED) {
        const provRequest* r = p->request;
        bool keepAttached = wmc_is_correct_request(r, PROV_REQ_LIVEMIGRATEVM) == 1 ||
                            wmc_is_correct_request(r, PROV_REQ_CHECKPOINTVM) == 1 ||
                            wmc_is_correct_request(r, PROV_REQ_POWEROFF_FORCEFULLY) == 1;
        rel = keepAttached ? 0 : 1;
    }
    wmc_provmgr_unregister_machines(p, rel);
    if (wmc_log_provreq_fini(p->reqId, p->state, p->errMessage) != 0)
        wmc_log(LOG_ERR, "%s: call wmc_log_provreq_fini() failed.", fn);
    return p->state == PROV_REQ_FAILED ? -1 : 0;
}

int check_provision_request_by_id(const char* reqId) {
    const char* fn = __func__;
    provInfo* p = wmc_get_provInfo_by_id(reqId, nullptr);
    if (p == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_get_provInfo_by_id()", fn);
        return -1;
    }
    int rc = 0;
    if (check_provision_request(p) != 0) {
        wmc_log(LOG_ERR, "%s: failed check_provision_request()", fn);
        p->state = PROV_REQ_FAILED;
        rc = -1;
    }
    if (provReqFinished(p->state))
        p->flags |= 0x1;
    return rc;
}

// ---- Targets and results ---------------------------------------------------------------------

int wmc_construct_targetlist(provInfo* p, sList** out) {
    const char* fn = __func__;
    sList* list = slistCreate();
    if (list == nullptr)
        return -1;
    for (sListNode* n = p->subProvs->first; n != nullptr; n = n->next) {
        stepInfo* st = lastStep(static_cast<subProvInfo*>(n->datum));
        for (sListNode* an = st != nullptr ? st->actions->first : nullptr; an; an = an->next) {
            auto* a = static_cast<actionInfo*>(an->datum);
            const char* why = a->state != PROV_REQ_DONE ? "is not done"
                              : wmc_empty(a->machid)    ? "has no machine id"
                                                        : nullptr;
            if (why != nullptr) {
                wmc_log(LOG_DEBUG, "%s: action (%d) of provisioning request (%s) %s", fn, a->index,
                        e(p->reqId), why);
                wmc_list_free(list);
                return -1;
            }
            slistPush(list, a);
        }
    }
    wmc_list_free(*out);
    *out = list;
    return 0;
}

int wmc_count_target_slots(const provInfo* p) {
    int slots = 0;
    for (sListNode* n = p->targets != nullptr ? p->targets->first : nullptr; n; n = n->next) {
        int v = static_cast<actionInfo*>(n->datum)->action->vcpus;
        slots += v < 1 ? 1 : v;
    }
    return slots;
}

int wmc_construct_targetHostnames(provInfo* p, int* count, char*** names) {
    const char* fn = __func__;
    *count = 0;
    *names = nullptr;
    int slots = wmc_count_target_slots(p);
    if (slots == 0)
        return -1;
    std::vector<std::pair<std::string, std::string>> slot;  // machine, action host
    for (sListNode* n = p->targets->first; n != nullptr; n = n->next) {
        auto* a = static_cast<actionInfo*>(n->datum);
        int v = a->action->vcpus < 1 ? 1 : a->action->vcpus;
        for (int i = 0; i < v; i++)
            slot.emplace_back(e(a->machid), e(a->action->host));
    }
    wmcInventoryLock lock;
    wmcMachine* first = wmc_getmachinebyid(slot[0].first.c_str());
    if (first == nullptr)
        for (const auto& sl : slot)
            if (wmc_is_machine_in_backlog(sl.first.c_str()) == 1) {
                wmc_log(LOG_DEBUG, "%s: machine <%s> is buried", fn, sl.first.c_str());
                return 2;
            }
    std::vector<std::string> out(slots);
    int matched = 0;
    const char* wi = workinfoOf(p);
    if (first != nullptr && (first->type & WMC_MT_VM) && _gparams.get_exec_hosts != nullptr &&
        !wmc_empty(wi) && !provFromNqx(wi)) {
        sList* exec = _gparams.get_exec_hosts(wi);  // ours to free
        if (exec == nullptr) {
            wmc_log(LOG_DEBUG, "%s: failed _gparams.get_exec_hosts()", fn);
        } else if (exec->count != slots) {
            wmc_log(LOG_DEBUG, "%s: nExecHosts <%d> is not matched nExpected <%d>", fn, exec->count,
                    slots);
        } else {
            std::vector<std::string> hosts;
            for (sListNode* n = exec->first; n != nullptr; n = n->next)
                hosts.emplace_back(e(static_cast<char*>(n->datum)));
            for (const auto& sl : slot) {
                wmcMachine* m = wmc_getmachinebyid(sl.first.c_str());
                if (m == nullptr)
                    break;
                std::string hv = !wmc_empty(m->hyperid) ? m->hyperid : sl.second;
                if (hv.empty()) {
                    wmc_strlist_free(exec);
                    return -1;
                }
                int hit = 0;
                for (size_t i = 0; i < hosts.size(); i++)
                    if (out[i].empty() && hostNameMatch_(hv.c_str(), hosts[i].c_str())) {
                        out[i] = e(m->hname);
                        hit++;
                        matched++;
                    }
                if (hit == 0)
                    break;
            }
        }
        wmc_strlist_free(exec);
    }
    if (matched < slots) {
        for (int i = 0; i < slots; i++) {
            wmcMachine* m = wmc_getmachinebyid(slot[i].first.c_str());
            if (m == nullptr) {
                wmc_log(LOG_ERR, "%s: machine <%s> not found", fn, slot[i].first.c_str());
                return -1;
            }
            out[i] = e(m->hname);
        }
    }
    auto** arr = static_cast<char**>(calloc(slots, sizeof(char*)));
    if (arr == nullptr)
        return -1;
    for (int i = 0; i < slots; i++)
        arr[i] = strdup(out[i].c_str());
    *count = slots;
    *names = arr;
    return 0;
}

int construct_result_by_provInfo(provInfo* p, provResult** out) {
    const char* fn = __func__;
    *out = nullptr;
    int n = 0;
    char** names = nullptr;
    if (p->state == PROV_REQ_DONE) {
        int rc = wmc_construct_targetHostnames(p, &n, &names);
        if (rc == -1) {
            wmc_log(LOG_ERR, "%s: failed wmc_construct_targetHostnames()", fn);
            return -1;
        }
        if (rc == 2)
            return 2;
    }
    auto* r = static_cast<provResult*>(calloc(1, sizeof(provResult)));
    if (r == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        for (int i = 0; i < n; i++)
            free(names[i]);
        free(names);
        return -1;
    }
    r->reqId = wmc_strdup(p->reqId);
    r->prstate = wmc_prstate_of(p->state);
    r->workinfo = wmc_strdup(workinfoOf(p));
    r->finished = p->finished;
    r->flags = p->flags;
    if (p->state == PROV_REQ_FAILED) {
        r->errcode = p->errcode;
        r->errMessage = wmc_strdup(p->errMessage);
    }
    if (p->state == PROV_REQ_DONE) {
        r->hostEntries = slistCreate();
        for (sListNode* t = p->targets->first; t != nullptr; t = t->next) {
            auto* a = static_cast<actionInfo*>(t->datum);
            char buf[2048];
            snprintf(buf, sizeof buf, "%d#%s", a->action->vcpus, e(a->machid));
            slistPush(r->hostEntries, strdup(buf));
        }
        r->nHosts = n;
        r->hosts = names;
    }
    *out = r;
    return 0;
}

int wmc_get_provresult(const char* reqId, provResult** out) {
    const char* fn = __func__;
    *out = nullptr;
    if (wmc_provmgr_lock() != 0)
        return -1;
    int rc = -1;
    provInfo* p = wmcPm.initialised ? wmc_get_provInfo_by_id(reqId, nullptr) : nullptr;
    if (p != nullptr) {
        provResult* r = nullptr;
        int built = construct_result_by_provInfo(p, &r);
        if (built == -1) {
            wmc_log(LOG_ERR, "%s: failed construct_result_by_provInfo()", fn);
        } else {
            *out = r;
            wmc_dump_provresult(r, LOG_DEBUG, "wmc_get_provresult");
            rc = 0;
        }
    }
    wmc_provmgr_unlock();
    return rc;
}

int try_callback(provInfo* p) {
    const char* fn = __func__;
    if ((p->flags & 0x3) || _gparams.prov_callback == nullptr || !provReqFinished(p->state))
        return 0;
    provResult* r = nullptr;
    int rc = construct_result_by_provInfo(p, &r);
    if (rc == -1) {
        wmc_log(LOG_ERR, "%s: failed construct_result_by_provInfo()", fn);
        return -1;
    }
    if (rc == 2) {
        wmc_log(LOG_DEBUG, "%s: prov_callback(%s) will be retried", fn, e(p->reqId));
        return 0;
    }
    p->flags |= 0x2;
    if (_gparams.prov_callback(p->reqId, r) < 0) {
        wmc_log(LOG_ERR, "%s: failed prov_callback(%s)", fn, e(p->reqId));
        return -1;
    }
    wmc_log(LOG_DEBUG, "%s: done prov_callback(%s)", fn, e(p->reqId));
    return 0;
}

// ---- Post-actions
// ----------------------------------------------------------------------------------

int wmc_construct_post_action_data(provInfo* p, actionInfo* a, postActionData** out) {
    *out = nullptr;
    if (a == nullptr || wmc_empty(a->machid))
        return -1;
    char* host = a->action->opcode == PROV_REQ_UNINSTALL_VM ? wmc_strdup(a->machName)
                                                            : wmc_get_hname_by_machineid(a->machid);
    if (wmc_empty(host)) {
        free(host);
        return -1;
    }
    auto* d = static_cast<postActionData*>(calloc(1, sizeof(postActionData)));
    if (d == nullptr) {
        free(host);
        return -1;
    }
    d->host = host;
    d->opcode = a->action->opcode;
    d->status = a->state == PROV_REQ_DONE ? 1 : a->state == PROV_REQ_FAILED ? 2 : 0;
    const char* wi = workinfoOf(p);
    d->workinfo = wi != nullptr && !provFromNqx(wi) ? strdup(wi) : nullptr;
    *out = d;
    return 0;
}

int wmc_do_post_action(provInfo* p, actionInfo* a) {
    const char* fn = __func__;
    if (_gparams.do_post_action == nullptr)
        return 0;
    postActionData* d = nullptr;
    if (wmc_construct_post_action_data(p, a, &d) != 0)
        return 0;
    dumpPostAction(d, fn);
    sList* list = slistCreate();
    if (list == nullptr || slistPush(list, d) != 0) {
        wmc_free_post_action_data(d);
        if (list != nullptr)
            slistDestroy(list);
        return 0;
    }
    if (_gparams.do_post_action(list) < 0)  // the callback takes the list over
        wmc_log(LOG_DEBUG, "%s: failed wmc_do_post_action()", fn);
    return 0;
}

int wmc_do_post_actions(provInfo* p, sList* actions) {
    const char* fn = __func__;
    if (actions == nullptr || actions->count == 0)
        return -1;
    if (_gparams.do_post_action == nullptr)
        return 0;
    sList* list = slistCreate();
    if (list == nullptr)
        return 0;
    for (sListNode* n = actions->first; n != nullptr; n = n->next) {
        postActionData* d = nullptr;
        if (wmc_construct_post_action_data(p, static_cast<actionInfo*>(n->datum), &d) != 0)
            continue;
        dumpPostAction(d, fn);
        if (slistAppend(list, d) != 0)
            wmc_free_post_action_data(d);
    }
    if (list->count == 0) {
        freePostActionList(list);
        return 0;
    }
    if (_gparams.do_post_action(list) < 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_do_post_actions()", fn);
    return 0;
}

void wmc_free_post_action_data(postActionData* d) {
    if (d == nullptr)
        return;
    free(d->host);
    free(d->workinfo);
    free(d);
}

// ---- Cleaning --------------------------------------------------------------------------------

int wmc_clean_prov_request(provInfo* p) {
    const char* fn = __func__;
    if (p == nullptr || !wmcPm.initialised)
        return -1;
    std::string id = e(p->reqId);
    // Removed once its removal is on the disk; else at a later check.
    if (wmcEv.initialised && wmc_log_provreq_clean(id.c_str()) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_log_provreq_clean()", fn);
        return -1;
    }
    wmc_event_count_clean();
    const char* wi = workinfoOf(p);
    if (!wmc_empty(wi) && wmc_detach_reqId_from_workinfo(id.c_str(), wi) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_detach_reqId_from_workinfo(%s, %s)", fn, id.c_str(), wi);
    if (wmc_unregister_provReq(p) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_unregister_provReq(%s)", fn, id.c_str());
    return 0;
}
