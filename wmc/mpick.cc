// Picking a machine for an action that names none, and the check matrix
// that says whether a named machine may take an action.  Candidate lists
// keep the inventory's order (newest first); the preference of the opcode
// decides between qualifying candidates.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/logger.h"
#include "wmc/provmgr.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"
#include "wmc/wmcutil.h"

namespace {

// The template an action names for picking: the first of its list.
std::string actionTemplate(const provAction* a) {
    if (wmc_empty(a->templ))
        return "";
    const char* w = wmc_first_word(a->templ);
    return w != nullptr ? w : "";
}

bool isSwitch(int opcode) {
    return opcode == PROV_REQ_SWITCHPM || opcode == PROV_REQ_SWITCHHV;
}

// A list of machines from a list of blocks, reversed by pushing.
sList* machinesOf(sList* blocks) {
    sList* out = slistCreate();
    if (out == nullptr || blocks == nullptr)
        return out;
    for (sListNode* n = blocks->first; n != nullptr; n = n->next) {
        auto* mcb = static_cast<wmcMcb*>(n->datum);
        if (mcb != nullptr && mcb->machine != nullptr)
            slistPush(out, mcb->machine);
    }
    return out;
}

}  // namespace

int wmc_pick_preference(int opcode) {
    switch (opcode) {
        case PROV_REQ_IDLEVM:
        case PROV_REQ_USEPM:
            return 2;
        case PROV_REQ_POWEROFF:
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_POWEROFF_FORCEFULLY:
            return 1;
        default:
            return 0;
    }
}

int wmc_is_any_template(const char* name) {
    return (name != nullptr && strcasecmp(name, "any") == 0) ? 1 : 0;
}

int wmc_template_list_matches(const char* templ, const char* list) {
    if (wmc_empty(list))
        return 1;
    std::string words = list;
    char* save = nullptr;
    for (char* w = strtok_r(&words[0], " \t\n", &save); w != nullptr;
         w = strtok_r(nullptr, " \t\n", &save))
        if (wmc_is_any_template(w) || (templ != nullptr && strcasecmp(w, templ) == 0))
            return 1;
    return 0;
}

int wmc_isMachineValid(const char* key, int typeBits, int checks, const char* templList, int ncpus,
                       int maxmem) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    wmcMcb* mcb = _wmc_getmcbbyid(key);
    if (mcb == nullptr || mcb->machine == nullptr) {
        if (checks & 0x40)
            return 1;
        wmc_log(LOG_ERR, "%s: machine <%s> not found", fn, wmc_or_empty(key));
        return 0;
    }
    wmcMachine* m = mcb->machine;
    if (checks & 0x40) {
        if (mcb->flag & (WMC_CB_STALE | WMC_CB_IGNORED))
            return 1;
        wmc_log(LOG_DEBUG, "%s: machine <%s> still exists", fn, key);
        return 0;
    }
    if (m->mflags & WMC_MF_PURGE) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> might be corrupted", fn, key);
        return 0;
    }
    if (!wmc_empty(m->mname) && wmc_is_machine_in_preinstall_tab(m->mname)) {
        wmc_log(LOG_DEBUG, "%s: machine id <%s> machine name <%s> is created by other job", fn, key,
                m->mname);
        return 0;
    }
    if ((typeBits & WMC_MT_VM) && !(m->type & WMC_MT_VM)) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> is not a VM", fn, key);
        return 0;
    }
    if ((typeBits & (WMC_MT_HV | WMC_MT_PM)) && (m->type & WMC_MT_VM)) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> is a VM", fn, key);
        return 0;
    }
    if (ncpus >= 1 && ncpus != m->ncpus) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> has <%d> cpus", fn, key, m->ncpus);
        return 0;
    }
    if (maxmem >= 1 && maxmem != m->maxmem) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> has <%d> mem", fn, key, m->maxmem);
        return 0;
    }
    if (templList != nullptr) {
        if (wmc_empty(m->templatename)) {
            wmc_log(LOG_DEBUG, "%s: no template name for machine <%s>", fn, key);
            return 0;
        }
        if (!wmc_template_list_matches(m->templatename, templList)) {
            wmc_log(LOG_DEBUG, "%s: machine <%s> has <%s> template while seeking <%s> template", fn,
                    key, m->templatename, templList);
            return 0;
        }
    }
    if ((checks & 0x100) && (m->mflags & WMC_MF_MAX_LIFETIME)) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> is reached its max life time", fn, key);
        return 0;
    }
    if ((checks & 0x1) && (m->pstate & WMC_PS_IN_PROVISION)) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> is in provisioning state", fn, key);
        return 0;
    }
    if ((checks & 0x10) && m->workinfo != nullptr && m->workinfo->count > 0) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> has workinfo ", fn, key);
        return 0;
    }
    if ((checks & 0x80) && !(m->mflags & (WMC_MF_TTL_PASSED | WMC_MF_MAX_LIFETIME))) {
        wmc_log(LOG_DEBUG, "%s: machine <%s>'s TTL not expired yet", fn, key);
        return 0;
    }
    int states = checks & (0x2 | 0x4 | 0x20);
    if (states != 0) {
        bool ok = ((states & 0x2) && m->state == WMC_MS_ON) ||
                  ((states & 0x4) && m->state == WMC_MS_OFF) ||
                  ((states & 0x20) && m->state == WMC_MS_SUSPEND);
        if (!ok) {
            const char* what = (states & 0x2) && (states & 0x4)    ? "ON or OFF"
                               : (states & 0x2) && (states & 0x20) ? "ON or SUSPENDED"
                               : (states & 0x4) && (states & 0x20) ? "OFF or SUSPENDED"
                               : (states & 0x4)                    ? "OFF"
                               : (states & 0x2)                    ? "ON"
                                                                   : "SUSPENDED";
            wmc_log(LOG_DEBUG, "%s: machine <%s> is not %s", fn, key, what);
            return 0;
        }
    }
    if ((checks & 0x8) && wmc_empty(m->hname)) {
        wmc_log(LOG_DEBUG, "%s: host name not set for machine <%s>", fn, key);
        return 0;
    }
    if ((checks & 0x200) && (m->mflags & WMC_MF_CLOSED_BY_ADMIN)) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> is hclosed", fn, key);
        return 0;
    }
    if ((checks & 0x400) && wmc_resmgr_is_machine_ineligible(m)) {
        if (_gparams.debug) {
            char why[2300];
            if (m->type & WMC_MT_VM)
                snprintf(why, sizeof why,
                         "hypervisor <%s> of vm %s excluded due to too many failures",
                         wmc_or_empty(m->hyperid), key);
            else
                snprintf(why, sizeof why, "pm <%s> excluded due to too many failures", key);
            wmc_log(LOG_DEBUG, "%s: %s", fn, why);
        }
        return 0;
    }
    if ((checks & 0x800) && _gparams.is_host_ok != nullptr &&
        _gparams.is_host_ok(wmc_or_empty(m->hname)) == 0) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> is not ok status", fn, key);
        return 0;
    }
    return 1;
}

char* wmc_pick_a_machine_from_mlist_by_action(sList* list, const provAction* action) {
    const char* fn = __func__;
    if (action == nullptr)
        return nullptr;
    wmcInventoryLock lock;
    provAction probe = *action;
    int pref = wmc_pick_preference(probe.opcode);
    for (int round = 0; round < 2; round++) {
        wmcMachine* pick = nullptr;
        wmcMachine* first = nullptr;
        for (sListNode* n = list != nullptr ? list->first : nullptr; n != nullptr; n = n->next) {
            auto* m = static_cast<wmcMachine*>(n->datum);
            if (m == nullptr || !wmc_mtype_matches(probe.mtype, static_cast<int>(m->type)) ||
                wmc_validate_machine_by_action(m->machid, &probe) != 0)
                continue;
            if (pref == 0) {
                pick = m;
                break;
            }
            if (pref == 2) {
                if (first == nullptr)
                    first = m;
                if (!(m->mflags & WMC_MF_TTL_PASSED)) {
                    pick = m;
                    break;
                }
                continue;
            }
            // The longest powered on; on equal times the later one.
            if (pick == nullptr || m->lastPowerOn <= pick->lastPowerOn)
                pick = m;
        }
        if (pick == nullptr && pref == 2)
            pick = first;
        if (pick != nullptr)
            return wmc_strdup(pick->machid);
        if (round > 0 || probe.opcode != PROV_REQ_NEWVM || wmc_empty(probe.host))
            return nullptr;
        char* rg = wmc_get_hv_resgroup(probe.host);
        bool vmGroup = rg != nullptr && wmc_is_resgroup_for_vms(rg);
        free(rg);
        if (vmGroup)
            return nullptr;
        wmc_log(LOG_DEBUG,
                "%s: no vms available to be power-ed on per NEWVM, trying to find a vm to be "
                "power-ed off instead",
                fn);
        probe.opcode = PROV_REQ_POWEROFF_FORCEFULLY;
        probe.memory = -1;
        probe.vcpus = -1;
    }
    return nullptr;
}

char* wmc_pick_a_machine_on_hv_by_action(const provAction* action) {
    const char* fn = __func__;
    if (action == nullptr)
        return nullptr;
    wmcInventoryLock lock;
    wmc_log(LOG_DEBUG, "%s: entering ...", fn);
    sList* vms = wmc_get_vmlist_on_hv(action->host);
    if (vms == nullptr) {
        wmc_log(LOG_ERR, "%s: failed wmc_get_vmlist_on_hv(%s)", fn, wmc_or_empty(action->host));
        return nullptr;
    }
    sList* candidates = machinesOf(vms);
    char* pick = wmc_pick_a_machine_from_mlist_by_action(candidates, action);
    wmc_list_free(candidates);
    return pick;
}

char* wmc_pick_idle_vm_on_hv(const char* templ, int vcpus, int memory, const char* host) {
    // The candidates are the hypervisor's VMs, so the probe asks for a VM:
    // without type bits no candidate would ever match.
    provAction probe{};
    probe.opcode = PROV_REQ_IDLEVM;
    probe.mtype = WMC_MT_VM;
    probe.templ = const_cast<char*>(templ);
    probe.vcpus = vcpus;
    probe.memory = memory;
    probe.host = const_cast<char*>(host);
    return wmc_pick_a_machine_on_hv_by_action(&probe);
}

char* wmc_pick_a_machine_by_rg(const char* rgName, const provAction* action) {
    const char* fn = __func__;
    if (action == nullptr || !(action->mtype & (WMC_MT_PM | WMC_MT_VM)))
        return nullptr;
    wmcInventoryLock lock;
    wmc_log(LOG_DEBUG, "%s: entering ...", fn);
    bool vmAction = (action->mtype & WMC_MT_VM) != 0;
    std::string templ = actionTemplate(action);
    bool anyTemplate = templ.empty() || wmc_is_any_template(templ.c_str());
    if (!wmc_empty(rgName) && !wmc_is_any_template(rgName)) {
        wmcRg* g = wmc_get_resgroup(rgName);
        if (g == nullptr)
            return nullptr;
        if (!wmc_mtype_matches(action->mtype, g->info->types)) {
            wmc_log(LOG_DEBUG, "%s: %s is not supported in resource group <%s>", fn,
                    vmAction ? "vm" : "pm", rgName);
            return nullptr;
        }
        if (vmAction)
            return wmc_pick_a_machine_from_mlist_by_action(g->info->vms, action);
        if (isSwitch(action->opcode) && !(g->info->flags & 0x1))
            return nullptr;
        if (anyTemplate)
            return wmc_pick_a_machine_from_mlist_by_action(g->info->hosts, action);
        for (sListNode* n = g->info->templates != nullptr ? g->info->templates->first : nullptr;
             n != nullptr; n = n->next) {
            auto* t = static_cast<wmcTemplate*>(n->datum);
            if (t == nullptr || wmc_empty(t->name) || strcasecmp(t->name, templ.c_str()) != 0)
                continue;
            char* pick = nullptr;
            if (t->tattrib & 0x8) {
                sList* hosts = slistCreate();
                for (sListNode* h = t->hosts != nullptr ? t->hosts->first : nullptr; h != nullptr;
                     h = h->next) {
                    wmcMachine* m = wmc_getmachinebyhname(static_cast<const char*>(h->datum));
                    if (m != nullptr && hosts != nullptr)
                        slistAppend(hosts, m);
                }
                pick = wmc_pick_a_machine_from_mlist_by_action(hosts, action);
                wmc_list_free(hosts);
            } else {
                pick = wmc_pick_a_machine_from_mlist_by_action(g->info->hosts, action);
            }
            if (pick != nullptr)
                return pick;
        }
        wmc_log(LOG_DEBUG, "%s: template name <%s> not supported in rg <%s>", fn, templ.c_str(),
                rgName);
        return nullptr;
    }
    if (!anyTemplate) {
        if (wmcInv.configured == nullptr || wmcInv.configured->count == 0) {
            wmc_log(LOG_DEBUG, "%s: no templates available", fn);
            return nullptr;
        }
        sList* copies = wmc_get_configured_templates(templ.c_str());
        if (copies == nullptr) {
            wmc_log(LOG_DEBUG, "%s: template name <%s> not found", fn, templ.c_str());
            return nullptr;
        }
        for (sListNode* n = copies->first; n != nullptr; n = n->next) {
            auto* t = static_cast<wmcTemplate*>(n->datum);
            if (t == nullptr || wmc_empty(t->resgroup))
                continue;
            char* pick = wmc_pick_a_machine_by_rg(t->resgroup, action);
            if (pick != nullptr)
                return pick;
        }
        return nullptr;
    }
    hTabIter it;
    for (hEnt* e = wmcInv.resgroups != nullptr ? h_iterFirst_(wmcInv.resgroups, &it) : nullptr;
         e != nullptr; e = h_iterNext_(&it)) {
        auto* g = static_cast<wmcRg*>(e->value);
        if (g == nullptr || g->info == nullptr)
            continue;
        if (!vmAction && isSwitch(action->opcode) && (g->info->types & WMC_MT_PM) &&
            !(g->info->flags & 0x1))
            continue;
        char* pick = wmc_pick_a_machine_by_rg(g->info->name, action);
        if (pick != nullptr)
            return pick;
    }
    return nullptr;
}

char* wmc_pick_a_machine_by_action(const provAction* action) {
    const char* fn = __func__;
    if (action == nullptr || !(action->mtype & (WMC_MT_PM | WMC_MT_VM)))
        return nullptr;
    wmcInventoryLock lock;
    wmc_dump_actionInfo(action, LOG_DEBUG, fn);
    char* pick = nullptr;
    if (!(action->mtype & WMC_MT_VM)) {
        pick = wmc_pick_a_machine_by_rg(nullptr, action);
        if (pick == nullptr)
            wmc_log(LOG_DEBUG, "%s: failed wmc_pick_a_machine()", fn);
        else
            wmc_log(LOG_DEBUG, "%s: <%s> picked", fn, pick);
        return pick;
    }
    if (wmc_empty(action->host)) {
        wmc_log(LOG_ERR, "%s: no hypervisor name specified", fn);
        return nullptr;
    }
    if (action->opcode == PROV_REQ_NEWVM) {
        char* rg = wmc_get_hv_resgroup(action->host);
        if (rg == nullptr) {
            wmc_log(LOG_ERR, "%s: no resource group name found for hypervisor (%s)", fn,
                    action->host);
            return nullptr;
        }
        pick = wmc_pick_a_machine_by_rg(rg, action);
        free(rg);
        return pick;
    }
    pick = wmc_pick_a_machine_on_hv_by_action(action);
    if (pick == nullptr)
        wmc_log(LOG_DEBUG, "%s: failed wmc_pick_a_machine_on_hv_by_action()", fn);
    return pick;
}

wmcTemplate* wmc_pick_1st_template_by_name_and_resource_group(const char* name, const char* group) {
    const char* fn = __func__;
    if (wmc_empty(name) || group == nullptr)
        return nullptr;
    wmcInventoryLock lock;
    sList* candidates = nullptr;
    if (!wmc_is_any_template(name)) {
        candidates = wmc_get_configured_templates(name);
        if (candidates == nullptr) {
            wmc_log(LOG_DEBUG, "%s: template name <%s> not found", fn, name);
            return nullptr;
        }
    } else {
        wmcRg* g = wmc_get_resgroup(group);
        candidates = g != nullptr ? g->info->templates : nullptr;
        if (candidates == nullptr || candidates->count == 0) {
            wmc_log(LOG_DEBUG, "%s: no template found in resource group <%s>", fn, group);
            return nullptr;
        }
    }
    for (sListNode* n = candidates->first; n != nullptr; n = n->next) {
        auto* t = static_cast<wmcTemplate*>(n->datum);
        if (t != nullptr && !wmc_empty(t->tid) && t->resgroup != nullptr &&
            strcmp(t->resgroup, group) == 0)
            return t;
    }
    return nullptr;
}

const char* wmc_pick_hypervisorNameByMachineExcept(const wmcMachine* machine) {
    const char* fn = __func__;
    if (machine == nullptr || !(machine->type & (WMC_MT_HV | WMC_MT_HVPM)) ||
        wmc_empty(machine->resgroup) || wmc_empty(machine->machid))
        return nullptr;
    wmcInventoryLock lock;
    wmcRg* g = wmc_get_resgroup(machine->resgroup);
    if (g == nullptr) {
        wmc_log(LOG_DEBUG, "%s: resource group <%s> not found", fn, machine->resgroup);
        return nullptr;
    }
    if (g->info->hosts == nullptr || g->info->hosts->count == 0) {
        wmc_log(LOG_DEBUG, "%s: no hosts found in resource group <%s>", fn, machine->resgroup);
        return nullptr;
    }
    for (sListNode* n = g->info->hosts->first; n != nullptr; n = n->next) {
        auto* m = static_cast<wmcMachine*>(n->datum);
        if (m == nullptr || wmc_empty(m->machid) || !(m->type & (WMC_MT_HV | WMC_MT_HVPM)) ||
            m == machine || strcmp(m->machid, machine->machid) == 0)
            continue;
        if (m->state == WMC_MS_ON) {
            wmc_log(LOG_DEBUG, "%s: <%s> picked", fn, m->machid);
            return m->machid;
        }
        wmc_log(LOG_DEBUG, "%s: hypervisor <%s> not connected", fn, m->machid);
    }
    return nullptr;
}

int wmc_is_affordable_vm_on_hv(const char* hvKey, const wmcMachine* vm) {
    const char* fn = __func__;
    if (vm == nullptr)
        return 0;
    wmcInventoryLock lock;
    wmc_log(LOG_DEBUG, "%s: entering ...", fn);
    wmcMcb* hv = _wmc_getmcbbyid(hvKey);
    if (hv == nullptr || hv->machine == nullptr) {
        wmc_log(LOG_DEBUG, "%s: hypervisor <%s> not found", fn, wmc_or_empty(hvKey));
        return 0;
    }
    if (!(hv->machine->type & (WMC_MT_HV | WMC_MT_HVPM))) {
        wmc_log(LOG_DEBUG, "%s: <%s> is not a hypervisor", fn, hvKey);
        return 0;
    }
    int64_t mem = 0, cpus = 0;
    for (sListNode* n = hv->vmsOn != nullptr ? hv->vmsOn->first : nullptr; n != nullptr;
         n = n->next) {
        auto* b = static_cast<wmcMcb*>(n->datum);
        if (b != nullptr && b->machine != nullptr) {
            mem += b->machine->maxmem;
            cpus += b->machine->ncpus;
        }
    }
    return (hv->machine->maxmem - mem >= vm->maxmem && hv->machine->ncpus - cpus >= vm->ncpus) ? 1
                                                                                               : 0;
}

const char* wmc_get_template_by_tid_and_prv_name(const char* name, const char* group) {
    if (wmc_empty(name) || group == nullptr)
        return nullptr;
    wmcInventoryLock lock;
    hTabIter it;
    for (hEnt* e = wmcInv.tmplById != nullptr ? h_iterFirst_(wmcInv.tmplById, &it) : nullptr;
         e != nullptr; e = h_iterNext_(&it)) {
        auto* tcb = static_cast<wmcTcb*>(e->value);
        const wmcTemplate* t = tcb != nullptr ? tcb->tmpl : nullptr;
        if (t == nullptr || t->resgroup == nullptr || strcmp(t->resgroup, group) != 0)
            continue;
        if (wmc_is_any_template(name) || (t->name != nullptr && strcmp(t->name, name) == 0))
            return t->tid;
    }
    return nullptr;
}

int wmc_has_other_kind_template(const char* name, int typeBits) {
    if (wmc_empty(name))
        return 0;
    wmcInventoryLock lock;
    auto otherKind = [typeBits](const wmcTemplate* t) {
        if (typeBits & WMC_MT_HV)
            return !(t->attr & 0x2) && !(t->tattrib & 0x2);
        if (typeBits & WMC_MT_PM)
            return !(t->attr & 0x1) && !(t->tattrib & 0x1);
        return false;
    };
    auto scan = [&](sList* copies) {
        for (sListNode* n = copies != nullptr ? copies->first : nullptr; n != nullptr; n = n->next)
            if (n->datum != nullptr && otherKind(static_cast<wmcTemplate*>(n->datum)))
                return true;
        return false;
    };
    if (!wmc_is_any_template(name))
        return scan(wmc_get_configured_templates(name)) ? 1 : 0;
    hTabIter it;
    for (hEnt* e = wmcInv.configured != nullptr ? h_iterFirst_(wmcInv.configured, &it) : nullptr;
         e != nullptr; e = h_iterNext_(&it))
        if (scan(static_cast<sList*>(e->value)))
            return 1;
    return 0;
}
