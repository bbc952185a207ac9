// What the module alone knows of each machine between two inventory
// updates (workinfo, provisioning state, closing, failures and
// ineligibility), the backlog that keeps it for machines the library does
// not report, and the housekeeping that submits requests of its own.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

bool hasWorkinfo(const wmcMachine* m) {
    return m->workinfo != nullptr && m->workinfo->count > 0;
}

bool isDynamic(const wmcMachine* m) {
    return wmc_is_dynamic_vm_name(m->mname, 0, nullptr) != 0;
}

int64_t lastBacklogClean = 0;

bool withinGrace(int64_t lastFinished) {
    int64_t grace = _gparams.reprovision_grace_period;
    return grace > 0 && lastFinished > 0 && pfTime() - lastFinished < grace;
}

wmcBacklog* backlogEntry(const char* key, bool create) {
    if (wmcInv.backlog == nullptr) {
        if (!create)
            return nullptr;
        wmcInv.backlog = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        if (wmcInv.backlog == nullptr)
            return nullptr;
        h_initTab(wmcInv.backlog, 10000);
    }
    if (!create) {
        hEnt* e = h_getEnt_(wmcInv.backlog, key);
        return e != nullptr ? static_cast<wmcBacklog*>(e->value) : nullptr;
    }
    int isNew = 0;
    hEnt* e = h_addEnt_(wmcInv.backlog, key, &isNew);
    if (e == nullptr)
        return nullptr;
    if (e->value == nullptr) {
        auto* b = static_cast<wmcBacklog*>(calloc(1, sizeof(wmcBacklog)));
        if (b == nullptr) {
            h_delEnt_(wmcInv.backlog, e);
            return nullptr;
        }
        b->attachedAt = pfTime();
        e->value = b;
    }
    return static_cast<wmcBacklog*>(e->value);
}

void dropBacklog(const char* key) {
    if (wmcInv.backlog == nullptr)
        return;
    hEnt* e = h_getEnt_(wmcInv.backlog, key);
    if (e == nullptr)
        return;
    auto* b = static_cast<wmcBacklog*>(e->value);
    if (b != nullptr) {
        wmc_strlist_free(b->workinfo);
        free(b);
    }
    h_delEnt_(wmcInv.backlog, e);
}

std::string timeText(int64_t t) {
    if (t <= 0)
        return "";
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64];
    localtime_r(&tt, &tmv);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

// Removing a workinfo: in synchronous mode a suspended VM left unused is
// powered off at once.
void removeWorkinfo(wmcMachine* m, const char* workinfo, int64_t time) {
    wmc_removeWorkinfoFrom(&m->workinfo, workinfo);
    if (_gparams.disable_asynch == 1 && (m->type & WMC_MT_VM) && m->state == WMC_MS_SUSPEND &&
        !hasWorkinfo(m)) {
        if (wmc_shutdown_vm_forcefully(m->machid) == 0)
            m->state = WMC_MS_SHUTTING_DOWN;
        else
            wmc_log(LOG_DEBUG, "%s: failed wmc_shutdown_vm_forcefully(%s)", "wmc_setworkinfo_ex",
                    m->machid);
    }
    if (time > 0 && time > m->lastFinished)
        m->lastFinished = time;
}

// One request for one machine: one sub-request, one step, one action.
provRequest* singleRequest(const wmcMachine* m, int opcode, const char* fn) {
    provAction* a =
        wmc_new_prov_action_basic(opcode, WMC_MT_VM, nullptr, -1, -1, 1, m->machid, nullptr, 0);
    if (a == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_create_prov_action()", fn);
        return nullptr;
    }
    provStep* step = wmc_create_prov_step();
    if (step == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_create_prov_step()", fn);
        wmc_free_prov_action(a);
        return nullptr;
    }
    wmc_add_action_to_step(step, a);
    provSubRequest* sub = wmc_create_prov_subrequest();
    if (sub == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_create_prov_subrequest()", fn);
        wmc_free_prov_step(step);
        return nullptr;
    }
    wmc_add_step_to_subrequest(sub, step, 1);
    provRequest* req = wmc_create_prov_request("NQX", nullptr, "NQX", nullptr);
    if (req == nullptr) {
        wmc_free_prov_subrequest(sub);
        return nullptr;
    }
    wmc_add_subrequest_to_request(req, sub);
    return req;
}

int submit(provRequest* req) {
    provResult* result = nullptr;
    int rc = wmc_provision(req, &result);
    if (result != nullptr) {
        wmc_free_provresult(result);
        free(result);
    }
    return rc;
}

// A hypervisor that exists and is not on, or is closed, holds its VMs back.
bool hypervisorHolds(const wmcMachine* vm) {
    if (wmc_empty(vm->hyperid))
        return false;
    wmcMachine* hv = wmc_getmachinebyhname(vm->hyperid);
    return hv != nullptr && (hv->state != WMC_MS_ON || (hv->mflags & WMC_MF_CLOSED_BY_ADMIN));
}

}  // namespace

// ---- Backlog
// -------------------------------------------------------------------------------------

int wmc_bury_backlog(const char* key, int wop, const char* workinfo, int pop, uint32_t pstate,
                     int mop, uint32_t bits, int top, int64_t time) {
    const char* fn = "wmc_bury_backlog";
    if (wmc_empty(key))
        return -1;
    if (wop == 0 && pop == 0 && mop == 0 && top == 0)
        return 0;
    if (workinfo != nullptr && strcmp(workinfo, "NQX") == 0)
        return 0;
    wmcInventoryLock lock;
    wmc_log(LOG_DEBUG, "%s: entering ... (%s)", fn, key);
    wmcBacklog* b = backlogEntry(key, true);
    if (b == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    if (wop == 2 && !wmc_empty(workinfo) && wmc_addWorkinfoTo(&b->workinfo, workinfo) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_addWorkinfoTo(%s) with workinfo <%s>", fn, key, workinfo);
        return -1;
    }
    if (wop == 1 && !wmc_empty(workinfo))
        wmc_removeWorkinfoFrom(&b->workinfo, workinfo);
    if (pop == 2)
        b->pstate = pstate;
    if (mop == 2)
        b->mflags |= bits;
    else if (mop == 1)
        b->mflags &= ~bits;
    if (top == 2 && time > b->lastFinished)
        b->lastFinished = time;
    if (b->pstate == 0 && b->mflags == 0 && !withinGrace(b->lastFinished) &&
        (b->workinfo == nullptr || b->workinfo->count == 0)) {
        wmc_log(LOG_DEBUG, "%s: no backlog is necessary for <%s>", fn, key);
        dropBacklog(key);
    }
    return 0;
}

int wmc_resmgr_bury_machine_pstate(const char* key, const char* workinfo, int remove,
                                   uint32_t pstate, int64_t time) {
    if (workinfo != nullptr && strcmp(workinfo, "NQX") == 0)
        return 0;
    if (wmc_bury_backlog(key, wmc_empty(workinfo) ? 0 : (remove ? 1 : 2), workinfo, 2, pstate, 0, 0,
                         time > 0 ? 2 : 0, time) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_bury_backlog(%s, %s)", __func__, wmc_or_empty(key),
                wmc_or_empty(workinfo));
        return -1;
    }
    return 0;
}

int wmc_resmgr_bury_machine_mflags(const char* key, int clear, uint32_t bits) {
    if (wmc_bury_backlog(key, 0, nullptr, 0, 0, clear ? 1 : 2, bits, 0, 0) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_bury_backlog(%s, ...)", __func__, wmc_or_empty(key));
        return -1;
    }
    return 0;
}

int wmc_is_machine_in_backlog(const char* key) {
    wmcInventoryLock lock;
    return (!wmc_empty(key) && backlogEntry(key, false) != nullptr) ? 1 : 0;
}

void wmc_apply_backlog(const char* key, wmcMachine* m, int keep) {
    if (wmc_empty(key) || m == nullptr)
        return;
    wmcInventoryLock lock;
    wmcBacklog* b = backlogEntry(key, false);
    if (b == nullptr)
        return;
    if (!keep) {
        // Joined with what the machine already holds (a placeholder may
        // have handed it over): neither source's knowledge is dropped.
        m->pstate |= b->pstate;
        if (m->workinfo == nullptr) {
            m->workinfo = b->workinfo;
            b->workinfo = nullptr;
        } else {
            for (sListNode* n = b->workinfo != nullptr ? b->workinfo->first : nullptr; n != nullptr;
                 n = n->next)
                wmc_addWorkinfoTo(&m->workinfo, static_cast<const char*>(n->datum));
        }
    }
    m->mflags |= b->mflags;
    if (b->lastFinished > 0 && m->prvState == WMC_MS_ON)
        m->lastFinished = b->lastFinished;
    dropBacklog(key);
}

void wmc_apply_backlog_to_machine(wmcMachine* m) {
    if (m == nullptr)
        return;
    wmc_apply_backlog(m->machid, m, 0);
    if ((m->type & WMC_MT_VM) && !wmc_empty(m->hname) && strcmp(m->hname, m->machid) != 0)
        wmc_apply_backlog(m->hname, m, 1);
}

int wmc_cleanup_backlog() {
    wmcInventoryLock lock;
    int64_t t = _gparams.timeout_provisioning_request;
    int64_t now = pfTime();
    if (wmcInv.backlog == nullptr || wmcInv.backlog->count == 0)
        return 0;
    if (t <= 0 || (lastBacklogClean > 0 && now - lastBacklogClean < t) ||
        wmcInv.inventoryTime == 0 || now - wmcInv.inventoryTime < t)
        return 1;
    lastBacklogClean = now;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.backlog, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* b = static_cast<wmcBacklog*>(e->value);
        if (b != nullptr && now - b->attachedAt > t) {
            wmc_log(LOG_DEBUG,
                    "%s: timed out (%d seconds) while waiting for the machine (%s) to appear",
                    __func__, static_cast<int>(t), e->key);
            wmc_strlist_free(b->workinfo);
            free(b);
            h_delEnt_(wmcInv.backlog, e);
        }
    }
    return wmcInv.backlog->count == 0 ? 0 : 1;
}

void _wmc_dump_backlog_attached(const char* key, const wmcBacklog* b) {
    std::string works;
    for (sListNode* n = b->workinfo != nullptr ? b->workinfo->first : nullptr; n != nullptr;
         n = n->next)
        works += (works.empty() ? "" : ", ") + std::string(static_cast<const char*>(n->datum));
    wmc_log(LOG_DEBUG,
            "%s: machine <%s> attached at %s pstate <%s> workinfo <%s> latest workinfo finished "
            "<%s> mflags <0x%x> %s",
            __func__, key, timeText(b->attachedAt).c_str(), wmc_pstate_name(b->pstate),
            works.c_str(), timeText(b->lastFinished).c_str(), b->mflags,
            (b->mflags & WMC_MF_CLOSED_BY_ADMIN) ? "HCLOSED_BY_ADMIN" : "");
}

void wmc_dump_backlogs() {
    wmcInventoryLock lock;
    int n = wmcInv.backlog != nullptr ? wmcInv.backlog->count : 0;
    wmc_log(LOG_DEBUG, "%s: entering ... (%d)", __func__, n);
    if (n == 0)
        return;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.backlog, &it); e != nullptr; e = h_iterNext_(&it))
        _wmc_dump_backlog_attached(e->key, static_cast<wmcBacklog*>(e->value));
}

// ---- Workinfo and provisioning state ------------------------------------------------------------

int wmc_setworkinfo_ex(wmcMachine* m, const char* key, int lookupBits, const char* workinfo, int op,
                       uint32_t pstate, int placeholder, int64_t time) {
    const char* fn = "wmc_setworkinfo_ex";
    bool removing = op == 1;
    if (!removing && wmc_empty(workinfo))
        return 0;
    wmcInventoryLock lock;
    if (m == nullptr) {
        if (placeholder) {
            wmcMcb* mcb = nullptr;
            if (wmc_get_or_add_placeholder(key, 0, nullptr, &mcb) == 0 && mcb != nullptr)
                m = mcb->machine;
        } else {
            m = wmc_get_machine_by_id_ex(key, lookupBits, 1);
        }
    }
    if (m == nullptr) {
        if (!placeholder)
            wmc_log(LOG_DEBUG, "%s: machine <%s> not found", fn, wmc_or_empty(key));
        const char* w = (removing && placeholder) ? nullptr : workinfo;
        int64_t t = withinGrace(time) ? time : 0;
        if (placeholder && wmc_empty(w) && t == 0)
            return -1;
        if (wmc_resmgr_bury_machine_pstate(key, w, removing, pstate, t) != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_pstate(%s, %s)", fn,
                    wmc_or_empty(key), wmc_or_empty(w));
        return -1;
    }
    if (removing) {
        removeWorkinfo(m, workinfo, time);
        return 0;
    }
    if (wmc_addWorkinfoTo(&m->workinfo, workinfo) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_addWorkinfoTo(%s) with workinfo <%s>", fn, m->machid,
                workinfo);
        return -1;
    }
    return 0;
}

int wmc_add_workinfo(const char* key, int lookupBits, const char* workinfo, int placeholder) {
    return wmc_setworkinfo_ex(nullptr, key, lookupBits, workinfo, 2, 0, placeholder, 0);
}

int wmc_remove_workinfo(const char* key, int lookupBits, const char* workinfo, int placeholder,
                        int64_t time) {
    return wmc_setworkinfo_ex(nullptr, key, lookupBits, workinfo, 1, 0, placeholder, time);
}

int wmc_set_machine_pstate(const char* key, const char* workinfo, const provAction* action,
                           uint32_t pstate, int flags) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    wmcMachine* m = wmc_get_machine_by_id(key, action != nullptr ? action->mtype : 0);
    if (m == nullptr) {
        if (wmc_resmgr_bury_machine_pstate(key, workinfo, flags & 0x1, pstate, 0) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_pstate(%s, %s)", fn,
                    wmc_or_empty(key), wmc_or_empty(workinfo));
            return -1;
        }
        return 0;
    }
    m->pstate = pstate;
    if (pstate & WMC_PS_IN_PROVISION) {
        if (action != nullptr &&
            (action->opcode == PROV_REQ_SWITCHPM || action->opcode == PROV_REQ_SWITCHHV)) {
            m->state = WMC_MS_PROVISIONING;
            m->pstate |= WMC_PS_SWITCHING;
            if (action->opcode == PROV_REQ_SWITCHPM && !wmc_empty(action->templ) &&
                !wmc_is_any_template(action->templ)) {
                free(m->templatename);
                m->templatename = strdup(action->templ);
            }
        }
        if (!wmc_empty(workinfo) && wmc_addWorkinfoTo(&m->workinfo, workinfo) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_addWorkinfoTo(%s) with workinfo <%s>",
                    "wmc_setworkinfo_ex", m->machid, workinfo);
            return -1;
        }
    } else if (pstate == 0 && (flags & 0x1)) {
        removeWorkinfo(m, workinfo, 0);
    }
    return 0;
}

int wmc_unset_machine_pstate(const char* key, uint32_t bits, const char* workinfo, int flags) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    wmcMcb* mcb = _wmc_getmcbbyid(key);
    if (mcb == nullptr || mcb->machine == nullptr) {
        wmc_log(LOG_DEBUG, "%s: failed _wmc_getmcbbyid (%s)", fn, wmc_or_empty(key));
        wmcBacklog* b = wmc_empty(key) ? nullptr : backlogEntry(key, false);
        if (b == nullptr)
            return 0;
        uint32_t keepBits = bits != 0 ? (b->pstate & ~bits) : 0;
        if (wmc_bury_backlog(key, (flags & 0x1) && !wmc_empty(workinfo) ? 1 : 0, workinfo, 2,
                             keepBits, 0, 0, 0, 0) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_pstate(%s, %s)", fn, key,
                    wmc_or_empty(workinfo));
            return -1;
        }
        return 0;
    }
    wmcMachine* m = mcb->machine;
    if (bits != 0) {
        m->pstate &= ~bits;
    } else {
        m->pstate = 0;
        if (flags & 0x1)
            removeWorkinfo(m, workinfo, 0);
    }
    if (!(mcb->flag & (WMC_CB_STALE | WMC_CB_IGNORED))) {
        if (bits == 0) {
            if (flags & 0x2)
                m->pstate = WMC_PS_KEEP_ONCE;
            else
                m->state = m->prvState;
        } else if (bits & WMC_PS_STATE_SET) {
            m->state = m->prvState;
        }
    }
    return 0;
}

int wmc_set_machine_in_transition(wmcMachine* m, const provAction* a) {
    if (m == nullptr || a == nullptr)
        return -1;
    if (a->opcode == PROV_REQ_IDLEVM || a->opcode == PROV_REQ_USEPM ||
        a->opcode == PROV_REQ_INSTALL_VM)
        return 0;
    wmcInventoryLock lock;
    if (withinGrace(m->lastFinished))
        m->pstate |= WMC_PS_IN_GRACE;
    auto setHyper = [&]() {
        if (!wmc_empty(a->host)) {
            free(m->hyperid);
            m->hyperid = strdup(a->host);
        }
    };
    switch (a->opcode) {
        case PROV_REQ_NEWVM:
            m->state = WMC_MS_STARTING;
            m->ncpus = a->vcpus;
            if (a->memory > 0)
                m->maxmem = a->memory;
            setHyper();
            break;
        case PROV_REQ_POWEROFF:
        case PROV_REQ_POWEROFF_FORCEFULLY:
            m->state = WMC_MS_SHUTTING_DOWN;
            break;
        case PROV_REQ_SWITCHPM:
            m->state = WMC_MS_PROVISIONING;
            m->pstate |= WMC_PS_SWITCHING;
            if (!wmc_empty(a->templ) && !wmc_is_any_template(a->templ)) {
                free(m->templatename);
                m->templatename = strdup(a->templ);
            }
            break;
        case PROV_REQ_SAVEVM:
            m->state = WMC_MS_SUSPENDING;
            break;
        case PROV_REQ_RESTOREVM:
            m->state = WMC_MS_STARTING;
            setHyper();
            break;
        case PROV_REQ_POWERON:
            m->state = WMC_MS_STARTING;
            break;
        case PROV_REQ_UNINSTALL_VM:
            m->state = 12;
            break;
        case PROV_REQ_SWITCHHV:
            m->state = WMC_MS_PROVISIONING;
            m->pstate |= WMC_PS_SWITCHING;
            break;
        case PROV_REQ_MOVEVM:
            m->state = 17;
            setHyper();
            break;
        case PROV_REQ_LIVEMIGRATEVM:
            m->state = 8;
            break;
        case PROV_REQ_CHECKPOINTVM:
            m->state = 20;
            break;
        case PROV_REQ_RESTARTVM:
            m->state = 21;
            break;
        case PROV_REQ_DELETE_CHECKPOINT:
            m->state = 22;
            break;
        default:
            break;
    }
    m->pstate |= WMC_PS_STATE_SET;
    return 0;
}

int wmc_set_machine_in_transition_by_machid(const char* key, const provAction* a, int quiet) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    wmcMachine* m = wmc_get_machine_by_id(key, a != nullptr ? a->mtype : 0);
    if (m == nullptr) {
        if (quiet)
            return 0;
        wmc_log(LOG_ERR, "%s: failed wmc_get_machine_by_id(%s)", fn, wmc_or_empty(key));
        return -1;
    }
    if (wmc_set_machine_in_transition(m, a) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_set_machine_in_transition(%s)", fn, wmc_or_empty(key));
        return -1;
    }
    return 0;
}

int wmc_is_machine_in_grace_period(const wmcMachine* m) {
    return (m != nullptr && withinGrace(m->lastFinished)) ? 1 : 0;
}

// ---- Administrator closing and ineligibility ----------------------------------------------------

int wmc_resmgr_set_machine_closed_by_hname(const char* host, int close) {
    const char* fn = __func__;
    if (wmc_empty(host))
        return -1;
    wmcInventoryLock lock;
    wmcMachine* m = wmc_getmachinebyhname(host);
    if (m == nullptr) {
        wmcMcb* ph = nullptr;
        if (wmc_get_placeholder_by_hname(host, 0, &ph) == 0 && ph != nullptr)
            m = ph->machine;
    }
    if (m != nullptr) {
        if (close)
            m->mflags |= WMC_MF_CLOSED_BY_ADMIN;
        else
            m->mflags &= ~static_cast<uint32_t>(WMC_MF_CLOSED_BY_ADMIN);
        return 0;
    }
    if (wmc_resmgr_bury_machine_mflags(host, !close, WMC_MF_CLOSED_BY_ADMIN) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_mflags(%s)", fn, host);
        return -1;
    }
    return 0;
}

int wmc_close_machine_by_hname(const char* host) {
    return wmc_resmgr_set_machine_closed_by_hname(host, 1);
}

int wmc_open_machine_by_hname(const char* host) {
    return wmc_resmgr_set_machine_closed_by_hname(host, 0);
}

int wmc_set_machine_ineligible_by_hname(wmcMcb* mcb, int64_t time, int replay) {
    const char* fn = __func__;
    if (mcb == nullptr || mcb->machine == nullptr)
        return -1;
    wmcInventoryLock lock;
    wmcMachine* m = mcb->machine;
    wmc_log(LOG_DEBUG, "%s: machine <%s> will be ineligible to re-provision for a while", fn,
            m->machid);
    if (m->type & WMC_MT_VM) {
        wmc_log(LOG_DEBUG, "%s: vm <%s> cannot be excluded", fn, m->machid);
        return -1;
    }
    // The change holds only once it is on the disk.
    if (!replay && wmcEv.initialised && wmc_log_host_ineligible(m->machid) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_log_host_ineligible(%s)", fn, m->machid);
        return -1;
    }
    mcb->ineligibleSince = time >= 1 ? time : static_cast<int64_t>(pfTime());
    m->mflags |= WMC_MF_INELIGIBLE;
    return 0;
}

int wmc_unset_machine_ineligible(wmcMcb* mcb, int replay) {
    const char* fn = __func__;
    if (mcb == nullptr || mcb->machine == nullptr)
        return -1;
    wmcInventoryLock lock;
    wmcMachine* m = mcb->machine;
    if (!replay && wmcEv.initialised && wmc_log_host_eligible(m->machid) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_log_host_eligible(%s)", fn, m->machid);
        return -1;
    }
    m->mflags &= ~static_cast<uint32_t>(WMC_MF_INELIGIBLE);
    mcb->ineligibleSince = 0;
    mcb->nFailed = 0;
    return 0;
}

int wmc_handle_failure_on_host(wmcMcb* mcb, int64_t time, const char* name) {
    const char* fn = __func__;
    if (mcb == nullptr || mcb->machine == nullptr)
        return -1;
    wmcInventoryLock lock;
    if (mcb->machine->type & WMC_MT_VM) {
        wmc_log(LOG_DEBUG, "%s: vm cannot be excluded", fn);
        return -1;
    }
    mcb->nFailed++;
    if (mcb->nFailed >= _gparams.host_ineligible_threshold_num_failed_requests &&
        wmc_set_machine_ineligible_by_hname(mcb, time, 0) != 0) {
        wmc_log(LOG_DEBUG, "%s: failed wmc_set_machine_ineligible(%s)", fn, wmc_or_empty(name));
        return -1;
    }
    return 0;
}

namespace {

wmcMcb* blockOfHost(const char* host, const char* fn) {
    char* official = _wmc_get_hname(host);
    std::string name(official != nullptr ? official : wmc_or_empty(host));
    free(official);
    if (name.size() > 1024)
        name.resize(1024);
    wmcMcb* mcb = _wmc_getmcbbyid(name.c_str());
    if (mcb == nullptr)
        wmc_log(LOG_DEBUG, "%s: failed _wmc_getmcbbyid(%s)", fn, name.c_str());
    return mcb;
}

}  // namespace

int wmc_handle_failure_on_host_by_hname(const char* host, int64_t time) {
    wmcInventoryLock lock;
    wmcMcb* mcb = blockOfHost(host, __func__);
    if (mcb == nullptr)
        return -1;
    return wmc_handle_failure_on_host(mcb, time, host);
}

int wmc_handle_machine_ineligible_by_hname(const char* host, int64_t time, int set) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    wmcMcb* mcb = blockOfHost(host, fn);
    if (mcb == nullptr)
        return -1;
    if (set) {
        if (wmc_set_machine_ineligible_by_hname(mcb, time, 0) != 0) {
            wmc_log(LOG_DEBUG, "    %s: failed wmc_set_machine_ineligible(%s)", fn,
                    wmc_or_empty(host));
            return -1;
        }
        return 0;
    }
    return wmc_unset_machine_ineligible(mcb, 0);
}

int wmc_make_host_ineligible_by_hname(const char* host, int64_t time) {
    return wmc_handle_machine_ineligible_by_hname(host, time, 1);
}

int wmc_make_host_eligible_by_hname(const char* host) {
    return wmc_handle_machine_ineligible_by_hname(host, 0, 0);
}

int wmc_resmgr_is_machine_ineligible(const wmcMachine* m) {
    const char* fn = __func__;
    if (m == nullptr)
        return 1;
    if (!(m->type & WMC_MT_VM))
        return (m->mflags & WMC_MF_INELIGIBLE) ? 1 : 0;
    if (wmc_empty(m->hyperid))
        return 0;
    wmcInventoryLock lock;
    wmcMcb* hv = _wmc_getmcbbyid(m->hyperid);
    if (hv == nullptr || hv->machine == nullptr) {
        wmc_log(LOG_DEBUG, "%s: failed _wmc_getmcbbyid(%s)", fn, m->hyperid);
        return 0;
    }
    if (hv->machine->type & WMC_MT_VM) {
        wmc_log(LOG_DEBUG, "%s: non-sense;%s hypervisor is refering to another vm %s ", fn,
                m->machid, m->hyperid);
        return 0;
    }
    return (hv->machine->mflags & WMC_MF_INELIGIBLE) ? 1 : 0;
}

int wmc_resmgr_is_machine_ineligible_by_name(const char* key) {
    wmcInventoryLock lock;
    wmcMachine* m = wmc_getmachinebyid(key);
    return m == nullptr ? 1 : wmc_resmgr_is_machine_ineligible(m);
}

// ---- Housekeeping and generated requests ---------------------------------------------------

provRequest* _wmc_gen_req_forcepoweroff_vm(const wmcMachine* m) {
    return m == nullptr
               ? nullptr
               : singleRequest(m, PROV_REQ_POWEROFF_FORCEFULLY, "_wmc_gen_req_forcepoweroff_vm");
}

provRequest* _wmc_gen_req_uninstall_vm(const wmcMachine* m) {
    return m == nullptr ? nullptr
                        : singleRequest(m, PROV_REQ_UNINSTALL_VM, "_wmc_gen_req_uninstall_vm");
}

void _wmc_reach_max_life_time_vm(const wmcMachine* m) {
    const char* fn = "wmc_machine_maxlifetime_check";
    if (m == nullptr || !isDynamic(m))
        return;
    bool off = m->state == WMC_MS_OFF;
    provRequest* req = off ? _wmc_gen_req_uninstall_vm(m) : _wmc_gen_req_forcepoweroff_vm(m);
    if (req == nullptr) {
        wmc_log(LOG_ERR,
                off ? "%s: failed _wmc_gen_req_uninstall_vm() for machine <%s>"
                    : "%s: failed _wmc_gen_req_forcepoweroff_vm() for machine <%s>",
                fn, m->machid);
        return;
    }
    if (submit(req) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_provision() for %s", fn, m->machid);
}

int wmc_machine_maxlifetime_check() {
    sList* vms = nullptr;
    {
        wmcInventoryLock lock;
        vms = wmc_get_vm_machines();
    }
    if (vms == nullptr)
        return 0;
    for (sListNode* n = vms->first; n != nullptr; n = n->next) {
        wmcInventoryLock lock;
        auto* m = static_cast<wmcMachine*>(n->datum);
        if (!(m->mflags & WMC_MF_MAX_LIFETIME) || hasWorkinfo(m) ||
            (m->state != WMC_MS_ON && m->state != WMC_MS_OFF && m->state != WMC_MS_SUSPEND))
            continue;
        wmcMcb* mcb = _wmc_getmcbbyid(m->machid);
        if (mcb == nullptr || mcb->machine != m || hypervisorHolds(m) ||
            wmc_is_machine_in_provisioning(m->machid) || withinGrace(m->lastFinished) ||
            (m->mflags & WMC_MF_CLOSED_BY_ADMIN) || wmc_resmgr_is_machine_ineligible(m) ||
            (!wmc_empty(m->mname) && wmc_is_machine_in_preinstall_tab(m->mname)))
            continue;
        _wmc_reach_max_life_time_vm(m);
    }
    wmc_list_free(vms);
    return 0;
}

int wmc_garbage_collection() {
    const char* fn = __func__;
    wmcInventoryLock lock;
    if (!wmcInv.initialised || wmcInv.vmList == nullptr)
        return 0;
    int64_t now = pfTime();
    int64_t period = static_cast<int64_t>(_gparams.uninstall_period) * 60;
    for (listEntry* e = wmcInv.vmList->links.forw; e != listRing(wmcInv.vmList); e = e->forw) {
        auto* mcb = reinterpret_cast<wmcMcb*>(e);
        wmcMachine* m = mcb->machine;
        if (m == nullptr || hypervisorHolds(m) || m->state != WMC_MS_OFF ||
            (mcb->flag & (WMC_CB_STALE | WMC_CB_IGNORED)) || !isDynamic(m) ||
            wmc_is_machine_in_provisioning(m->machid) ||
            (!wmc_empty(m->mname) && wmc_is_machine_in_preinstall_tab(m->mname)) ||
            withinGrace(m->lastFinished) || (m->mflags & WMC_MF_CLOSED_BY_ADMIN) ||
            wmc_resmgr_is_machine_ineligible(m) || m->lastPowerOff < 1 ||
            now - m->lastPowerOff < period)
            continue;
        provRequest* req = _wmc_gen_req_uninstall_vm(m);
        if (req == nullptr) {
            wmc_log(LOG_ERR, "%s: failed _wmc_gen_req_uninstall_vm() for machine <%s>", fn,
                    m->machid);
            return -1;
        }
        if (submit(req) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_provision() for %s", fn, m->machid);
            return -1;
        }
    }
    return 0;
}

int wmc_shutdown_vms_forcefully(sList* machines) {
    const char* fn = __func__;
    if (machines == nullptr || machines->count == 0)
        return -1;
    provStep* step = wmc_create_prov_step();
    if (step == nullptr)
        return -1;
    int n = 0;
    for (sListNode* c = machines->first; c != nullptr; c = c->next) {
        auto* m = static_cast<wmcMachine*>(c->datum);
        if (m == nullptr || wmc_empty(m->machid))
            continue;
        provAction* a = wmc_new_prov_action_basic(PROV_REQ_POWEROFF_FORCEFULLY, WMC_MT_VM, nullptr,
                                                  -1, -1, 1, m->machid, nullptr, 0x1);
        if (a == nullptr) {
            wmc_free_prov_step(step);
            return -1;
        }
        wmc_add_action_to_step(step, a);
        n++;
    }
    provSubRequest* sub = n > 0 ? wmc_create_prov_subrequest() : nullptr;
    if (sub == nullptr) {
        wmc_free_prov_step(step);
        return -1;
    }
    wmc_add_step_to_subrequest(sub, step, 1);
    provRequest* req = wmc_create_prov_request("NQX", "house keeping", "NQX", nullptr);
    if (req == nullptr) {
        wmc_free_prov_subrequest(sub);
        return -1;
    }
    wmc_add_subrequest_to_request(req, sub);
    if (submit(req) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_provision()", fn);
        return -1;
    }
    return 0;
}

int wmc_mark_vm_to_be_purged(wmcMachine* m) {
    if (m == nullptr || !(m->type & WMC_MT_VM) || !isDynamic(m))
        return -1;
    wmcInventoryLock lock;
    wmc_log(LOG_DEBUG, "%s: machid <%s> will be purged", __func__, m->machid);
    m->mflags |= WMC_MF_PURGE;
    if (wmcInv.purgeList == nullptr && (wmcInv.purgeList = slistCreate()) == nullptr)
        return -1;
    wmc_strlist_add_unique(wmcInv.purgeList, m->machid);
    return 0;
}

int wmc_purge_vm(wmcMachine* m) {
    const char* fn = __func__;
    if (m == nullptr || !(m->mflags & WMC_MF_PURGE))
        return -1;
    wmc_log(LOG_DEBUG, "%s: machid <%s> mname <%s> mtype <0x%x>  mstate <%d>", fn, m->machid,
            wmc_or_empty(m->mname), m->type, m->state);
    m->mflags &= ~static_cast<uint32_t>(WMC_MF_PURGE);
    if (m->state != WMC_MS_ON && m->state != WMC_MS_OFF)
        return -1;
    provSubRequest* sub = wmc_create_prov_subrequest();
    if (sub == nullptr) {
        wmc_log(LOG_ERR, "%s: %s() failed.", fn, "wmc_create_prov_subrequest");
        return -1;
    }
    for (int opcode : {PROV_REQ_POWEROFF_FORCEFULLY, PROV_REQ_UNINSTALL_VM}) {
        if (opcode == PROV_REQ_POWEROFF_FORCEFULLY && m->state != WMC_MS_ON)
            continue;
        provAction* a = wmc_new_prov_action_basic(opcode, WMC_MT_VM, nullptr, -1, -1, 1, m->machid,
                                                  nullptr, 0x9);
        provStep* step = a != nullptr ? wmc_create_prov_step() : nullptr;
        if (step == nullptr) {
            wmc_log(LOG_ERR, "%s: %s() failed.", fn,
                    a == nullptr ? "wmc_new_prov_action_basic" : "wmc_create_prov_step");
            wmc_free_prov_action(a);
            wmc_free_prov_subrequest(sub);
            return -1;
        }
        wmc_add_action_to_step(step, a);
        wmc_add_step_to_subrequest(sub, step, 1);
    }
    provRequest* req = wmc_create_prov_request("NQX", "Guest OS corrupted", "NQX", nullptr);
    if (req == nullptr) {
        wmc_log(LOG_ERR, "%s: %s() failed.", fn, "wmc_create_prov_request");
        wmc_free_prov_subrequest(sub);
        return -1;
    }
    wmc_add_subrequest_to_request(req, sub);
    if (submit(req) != 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_provision(%s)", fn, m->machid);
    return 0;
}

void wmc_purge_marked_vms() {
    wmcInventoryLock lock;
    if (wmcInv.purgeList == nullptr)
        return;
    while (wmcInv.purgeList->count > 0) {
        auto* id = static_cast<char*>(slistPop(wmcInv.purgeList));
        wmc_purge_vm(wmc_getmachinebyid(id));
        free(id);
    }
}

int wmc_is_uninstall_with_poweroff(const char* key, const char* host) {
    if (!_gparams.uninstall_with_poweroff)
        return 0;
    wmcInventoryLock lock;
    wmcMachine* m = wmc_getmachinebyid(key);
    if (m == nullptr || !isDynamic(m))
        return 0;
    char* rg = wmc_get_hv_resgroup(host);
    int rc = (rg != nullptr && wmcInv.vmRgTab != nullptr && h_getEnt_(wmcInv.vmRgTab, rg)) ? 1 : 0;
    free(rg);
    return rc;
}

void wmcMstateReset_() {
    lastBacklogClean = 0;
}
