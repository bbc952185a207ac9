// The inventory's tables and their operations.
#include "wmc/resmgr.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"
#include "wmc/zuprv.h"

wmcInventory wmcInv;

namespace {

wmcLock inventoryLock = WMC_LOCK_INITIALIZER;
wmcLock queueLock = WMC_LOCK_INITIALIZER;

const char* const kDefaultPrefix = "_vm_nqx_dyn_";

// RAII for the inventory lock.
struct Locked {
    Locked() { wmc_lock(&inventoryLock); }
    ~Locked() { wmc_unlock(&inventoryLock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// The host key a block is entered under in the host-name table.
const char* hostKey(const wmcMcb* mcb) {
    const wmcMachine* m = mcb->machine;
    if (m->type & WMC_MT_VM)
        return m->hname;
    if ((mcb->flag & WMC_CB_PLACEHOLDER) && m->type == 0 && !wmc_empty(m->hname))
        return m->hname;
    return m->machid;
}

void freeCopies(void* p) {
    auto* list = static_cast<sList*>(p);
    void* d;
    while ((d = slistPop(list)) != nullptr)
        wmc_free_template(static_cast<wmcTemplate*>(d));
    slistDestroy(list);
}

void freeTcb(void* p) {
    wmc_free_tcb(static_cast<wmcTcb*>(p));
}

void freeTcbList(void* p) {
    slistDestroy(static_cast<sList*>(p));
}

void freeRg(void* p) {
    wmc_free_rg(static_cast<wmcRg*>(p));
}

void freeBacklog(void* p) {
    auto* b = static_cast<wmcBacklog*>(p);
    wmc_strlist_free(b->workinfo);
    free(b);
}

void freeMcbEntry(void* p) {
    wmc_free_mcb(static_cast<wmcMcb*>(p));
}

void freePlaceholder(void* p) {
    auto* mcb = static_cast<wmcMcb*>(p);
    if (mcb->flag & WMC_CB_PLACEHOLDER)
        wmc_free_mcb(mcb);
}

void freeItem(wmcInventoryItem* item) {
    if (item->kind == 1)
        wmc_free_machines(item->count, reinterpret_cast<prvMachine**>(item->records));
    else
        wmc_free_templates(item->count, reinterpret_cast<prvTemplate**>(item->records));
    free(item);
}

// Enters every blank-separated word (the text cut to 511 characters).
int enterWords(hTab* t, const char* text, char** first) {
    if (wmc_empty(text))
        return 0;
    std::string s(text, strnlen(text, 511));
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = s.find_first_not_of(" \t\n", pos);
        if (start == std::string::npos)
            break;
        size_t end = s.find_first_of(" \t\n", start);
        std::string word = s.substr(start, end == std::string::npos ? end : end - start);
        if (h_addEnt_(t, word.c_str(), nullptr) == nullptr)
            return -1;
        if (first != nullptr && *first == nullptr)
            *first = strdup(word.c_str());
        pos = end == std::string::npos ? s.size() : end;
    }
    return 0;
}

sList* listOfMachines(listHead* list) {
    sList* out = slistCreate();
    if (out == nullptr || list == nullptr)
        return out;
    auto* head = listRing(list);
    for (listEntry* e = head->back; e != head; e = e->back)
        slistPush(out, reinterpret_cast<wmcMcb*>(e)->machine);
    return out;
}

}  // namespace

// ---- Set-up and tear-down ------------------------------------------------------------

void _wmc_lock_inventory() {
    wmc_lock(&inventoryLock);
}

void _wmc_unlock_inventory() {
    wmc_unlock(&inventoryLock);
}

void _wmc_lock_inventory_ent() {
    wmc_lock(&queueLock);
}

void _wmc_unlock_inventory_ent() {
    wmc_unlock(&queueLock);
}

int _wmc_resmgr_init() {
    Locked lock;
    _wmc_resmgr_fini();
    wmcInventory& v = wmcInv;
    v.byId = wmc_newtab(10000);
    v.resgroups = wmc_newtab(10);
    v.tmplById = wmc_newtab(100);
    v.byHname = wmc_newtab(10000);
    v.configured = wmc_newtab(100);
    v.tmplByPrvName = wmc_newtab(100);
    v.vmList = listCreate("virtual machine list");
    v.pmList = listCreate("physical host list");
    bool ok = v.byId && v.resgroups && v.tmplById && v.byHname && v.configured && v.tmplByPrvName &&
              v.vmList && v.pmList;
    if (ok && _gparams.disable_asynch != 1 && v.queue == nullptr) {
        v.queue = init_queueLink();
        if (v.queue == nullptr) {
            wmc_log(LOG_ERR, "%s: out of memory", __func__);
            ok = false;
        }
    }
    memset(&v.stats, 0, sizeof v.stats);
    v.initialised = 1;
    if (!ok) {
        _wmc_resmgr_fini();
        return -1;
    }
    return 0;
}

int wmc_resmgr_conf() {
    Locked lock;
    wmcInventory& v = wmcInv;
    for (hTab** t : {&v.vmRgTab, &v.vmPrefixTab}) {
        wmc_freetab(t, H_KEEP_VALUES);
        if ((*t = wmc_newtab(10)) == nullptr)
            return -1;
    }
    free(v.vmPrefix);
    v.vmPrefix = nullptr;
    if (enterWords(v.vmRgTab, _gparams.vm_resource_groups, nullptr) != 0)
        return -1;
    if (!wmc_empty(_gparams.vm_prefix)) {
        if (enterWords(v.vmPrefixTab, _gparams.vm_prefix, &v.vmPrefix) != 0)
            return -1;
    }
    if (v.vmPrefix == nullptr) {
        if (h_addEnt_(v.vmPrefixTab, kDefaultPrefix, nullptr) == nullptr)
            return -1;
        v.vmPrefix = strdup(kDefaultPrefix);
    }
    // An infinite minimum lifetime (-1) stays "never".
    int64_t ttl = _gparams.host_ttl;
    v.minTtlSeconds = ttl < 0 ? -1 : static_cast<int32_t>(std::min<int64_t>(ttl * 60, INT_MAX));
    return 0;
}

void _wmc_resmgr_fini() {
    Locked lock;
    wmcInventory& v = wmcInv;
    if (!v.initialised)
        return;
    wmc_freetab(&v.byHname, H_KEEP_VALUES);
    wmc_freetab(&v.byId, freePlaceholder);  // placeholders are owned here
    wmc_freetab(&v.resgroups, freeRg);
    wmc_freetab(&v.tmplByPrvName, freeTcbList);
    wmc_freetab(&v.tmplById, freeTcb);
    wmc_freetab(&v.configured, freeCopies);
    if (v.vmList != nullptr)
        listDestroy(v.vmList, freeMcbEntry);
    if (v.pmList != nullptr)
        listDestroy(v.pmList, freeMcbEntry);
    v.vmList = v.pmList = nullptr;
    wmc_freetab(&v.backlog, freeBacklog);
    wmc_freetab(&v.vmRgTab, H_KEEP_VALUES);
    wmc_freetab(&v.vmPrefixTab, H_KEEP_VALUES);
    free(v.vmPrefix);
    v.vmPrefix = nullptr;
    wmc_strlist_free(v.purgeList);
    v.purgeList = nullptr;
    if (v.queue != nullptr) {
        _wmc_lock_inventory_ent();
        void* d;
        while ((d = dequeue_queueLink(v.queue)) != nullptr)
            freeItem(static_cast<wmcInventoryItem*>(d));
        destroy_queueLink(v.queue);
        v.queue = nullptr;
        _wmc_unlock_inventory_ent();
    }
    v.inventoryTime = 0;
    v.lastRefresh = 0;
    v.initialised = 0;
}

// ---- Look-ups ---------------------------------------------------------------------------

wmcMcb* _wmc_getmcbbyid(const char* key) {
    Locked lock;
    if (!wmcInv.initialised || wmc_empty(key))
        return nullptr;
    hEnt* e = h_getEnt_(wmcInv.byId, key);
    return e == nullptr ? nullptr : static_cast<wmcMcb*>(e->value);
}

wmcMachine* wmc_getmachinebyid(const char* key) {
    wmcMcb* mcb = _wmc_getmcbbyid(key);
    return mcb == nullptr ? nullptr : mcb->machine;
}

wmcMcb* _wmc_getmcbbyhname(const char* name) {
    Locked lock;
    if (!wmcInv.initialised || wmc_empty(name))
        return nullptr;
    char* official = _wmc_get_hname(name);
    hEnt* e = h_getEnt_(wmcInv.byHname, official != nullptr ? official : name);
    free(official);
    return e == nullptr ? nullptr : static_cast<wmcMcb*>(e->value);
}

wmcMachine* wmc_getmachinebyhname(const char* name) {
    wmcMcb* mcb = _wmc_getmcbbyhname(name);
    return mcb == nullptr ? nullptr : mcb->machine;
}

wmcMachine* wmc_get_machine_by_id(const char* key, int lookupBits) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyid(key);
    if (m != nullptr || (lookupBits & WMC_MT_VM) || wmc_empty(key))
        return m;
    char* official = _wmc_get_hname(key);
    if (official != nullptr) {
        m = wmc_getmachinebyid(official);
        free(official);
    }
    return m;
}

wmcMachine* wmc_get_machine_by_id_ex(const char* key, int lookupBits, int report) {
    wmcMachine* m = wmc_get_machine_by_id(key, lookupBits);
    if (m == nullptr && report)
        wmc_log(LOG_ERR, "%s: machine <%s> not found", __func__, key != nullptr ? key : "");
    return m;
}

char* wmc_get_hname_by_machineid(const char* key) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyid(key);
    if (m == nullptr) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> not found", __func__, key != nullptr ? key : "");
        return nullptr;
    }
    if (m->type & WMC_MT_VM)
        return wmc_empty(m->hname) ? nullptr : strdup(m->hname);
    return wmc_strdup(m->machid);
}

char* wmc_get_PRV_machineId(const char* host) {
    Locked lock;
    wmcMcb* mcb = _wmc_getmcbbyhname(host);
    if (mcb == nullptr) {
        wmc_log(LOG_DEBUG, "%s: machine <%s> not found", __func__, host != nullptr ? host : "");
        return nullptr;
    }
    return wmc_strdup(mcb->prvMachineId);
}

char* wmc_get_hv_resgroup(const char* host) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyhname(host);
    if (m == nullptr) {
        wmc_log(LOG_ERR, "%s: machine <%s> not found", __func__, host != nullptr ? host : "");
        return nullptr;
    }
    if (!(m->type & (WMC_MT_HV | WMC_MT_HVPM))) {
        wmc_log(LOG_ERR, "%s: machine <%s> is not a hypervisor", __func__, host);
        return nullptr;
    }
    return wmc_empty(m->resgroup) ? nullptr : strdup(m->resgroup);
}

sList* wmc_get_vmlist_on_hv(const char* host) {
    Locked lock;
    wmcMcb* mcb = _wmc_getmcbbyhname(host);
    if (mcb == nullptr) {
        wmc_log(LOG_ERR, "%s: hypervisor <%s> not found", __func__, host != nullptr ? host : "");
        return nullptr;
    }
    if (!(mcb->machine->type & (WMC_MT_HV | WMC_MT_HVPM))) {
        wmc_log(LOG_ERR, "%s: <%s> is not a hypervisor", __func__, host);
        return nullptr;
    }
    return mcb->vmsOn;
}

sList* wmc_get_all_machines() {
    Locked lock;
    sList* out = slistCreate();
    if (out == nullptr || !wmcInv.initialised)
        return out;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.byId, &it); e != nullptr; e = h_iterNext_(&it))
        slistPush(out, static_cast<wmcMcb*>(e->value)->machine);
    return out;
}

sList* wmc_get_vm_machines() {
    Locked lock;
    return listOfMachines(wmcInv.initialised ? wmcInv.vmList : nullptr);
}

sList* wmc_get_pm_machines() {
    Locked lock;
    return listOfMachines(wmcInv.initialised ? wmcInv.pmList : nullptr);
}

wmcTcb* wmc_get_tcb_by_id(const char* tid) {
    Locked lock;
    if (!wmcInv.initialised || wmc_empty(tid))
        return nullptr;
    hEnt* e = h_getEnt_(wmcInv.tmplById, tid);
    return e == nullptr ? nullptr : static_cast<wmcTcb*>(e->value);
}

sList* wmc_get_tcbs_by_prv_name(const char* tname) {
    if (!wmcInv.initialised || wmc_empty(tname))
        return nullptr;
    hEnt* e = h_getEnt_(wmcInv.tmplByPrvName, tname);
    return e == nullptr ? nullptr : static_cast<sList*>(e->value);
}

sList* wmc_get_templates_by_name(const char* name) {
    if (!wmcInv.initialised || wmc_empty(name))
        return nullptr;
    hEnt* e = h_getEnt_(wmcInv.configured, name);
    return e == nullptr ? nullptr : static_cast<sList*>(e->value);
}

sList* wmc_get_configured_templates(const char* name) {
    Locked lock;
    return wmc_get_templates_by_name(name);
}

wmcTemplate* wmc_get_template_resources(const char* name) {
    Locked lock;
    sList* list = wmc_get_templates_by_name(name);
    return list == nullptr ? nullptr : static_cast<wmcTemplate*>(slistFirst(list));
}

sList* wmc_get_all_template_copies() {
    Locked lock;
    sList* out = slistCreate();
    if (out == nullptr || !wmcInv.initialised)
        return out;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.configured, &it); e != nullptr; e = h_iterNext_(&it))
        for (sListNode* n = static_cast<sList*>(e->value)->first; n != nullptr; n = n->next)
            slistPush(out, n->datum);
    return out;
}

wmcRg* wmc_get_resgroup(const char* name) {
    if (!wmcInv.initialised || wmc_empty(name))
        return nullptr;
    hEnt* e = h_getEnt_(wmcInv.resgroups, name);
    return e == nullptr ? nullptr : static_cast<wmcRg*>(e->value);
}

sList* wmc_get_all_resgroups() {
    Locked lock;
    sList* out = slistCreate();
    if (out == nullptr || !wmcInv.initialised)
        return out;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.resgroups, &it); e != nullptr; e = h_iterNext_(&it))
        slistPush(out, static_cast<wmcRg*>(e->value)->info);
    return out;
}

int wmc_is_resgroup_for_vms(const char* name) {
    Locked lock;
    wmcRg* g = wmc_get_resgroup(name);
    return (g != nullptr && (g->info->flags & 0x2)) ? 1 : 0;
}

int wmc_is_hv_in_vm_resource_group(const char* host) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyhname(host);
    return (m != nullptr && wmc_is_resgroup_for_vms(m->resgroup)) ? 1 : 0;
}

char* wmc_get_first_workinfo(const wmcMachine* machine) {
    if (machine == nullptr || machine->workinfo == nullptr)
        return nullptr;
    return static_cast<char*>(slistFirst(machine->workinfo));
}

sList* wmc_get_workinfo_by_hname(const char* name) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyhname(name);
    if (m == nullptr || m->workinfo == nullptr || m->workinfo->count == 0)
        return nullptr;
    return m->workinfo;
}

int32_t wmc_get_machine_min_ttl() {
    return wmcInv.minTtlSeconds;
}

int32_t wmc_get_machine_max_lifetime() {
    return _gparams.host_maxLifeTime;
}

int wmc_is_inventory_updated() {
    return wmcInv.inventoryTime != 0 ? 1 : 0;
}

int64_t wmc_get_inventory_update_time() {
    return wmcInv.inventoryTime;
}

int wmc_resmgr_get_stats(wmcInventoryStats* out) {
    if (out == nullptr)
        return -1;
    Locked lock;
    *out = wmcInv.stats;
    return 0;
}

int wmc_is_need_restart_by_hname(const char* name) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyhname(name);
    return (m != nullptr && (m->mflags & WMC_MF_NEED_RESTART)) ? 1 : 0;
}

int wmc_unset_need_restart_by_hname(const char* name) {
    Locked lock;
    wmcMachine* m = wmc_getmachinebyhname(name);
    if (m == nullptr) {
        wmc_log(LOG_DEBUG, "%s: <%s> not found", __func__, name != nullptr ? name : "");
        return -1;
    }
    m->mflags &= ~static_cast<uint32_t>(WMC_MF_NEED_RESTART);
    return 0;
}

// ---- Changing the tables ------------------------------------------------------------------

int _wmc_resmgr_addmach(wmcMcb* mcb, int applyBacklog) {
    Locked lock;
    if (!wmcInv.initialised || mcb == nullptr || mcb->machine == nullptr ||
        wmc_empty(mcb->machine->machid))
        return -1;
    wmcMachine* m = mcb->machine;
    bool placeholder = (mcb->flag & WMC_CB_PLACEHOLDER) != 0;
    if (!placeholder && m->type == 0)
        return -1;
    int isNew = 0;
    hEnt* e = h_addEnt_(wmcInv.byId, m->machid, &isNew);
    if (e == nullptr)
        return -1;
    if (!isNew) {
        wmc_log(LOG_DEBUG, "%s: machine %s already exists in machine table, ignore it", __func__,
                m->machid);
        return -1;
    }
    e->value = mcb;
    const char* key = hostKey(mcb);
    if (!wmc_empty(key)) {
        hEnt* he = h_addEnt_(wmcInv.byHname, key, nullptr);
        if (he != nullptr) {
            auto* prev = static_cast<wmcMcb*>(he->value);
            if (prev != nullptr && prev != mcb && (prev->flag & WMC_CB_PLACEHOLDER)) {
                // What the module learnt before the library reported the
                // machine goes over to the real record.
                wmcMachine* pm = prev->machine;
                m->mflags |= pm->mflags & WMC_MF_CLOSED_BY_ADMIN;
                m->pstate |= pm->pstate & WMC_PS_IN_PROVISION;
                if (m->workinfo == nullptr) {
                    m->workinfo = pm->workinfo;
                } else {
                    wmc_strlist_free(pm->workinfo);
                }
                pm->workinfo = nullptr;
                pm->mflags = 0;
                pm->pstate = 0;
            }
            he->value = mcb;
        }
    }
    if (placeholder)
        return 0;
    if (applyBacklog && (m->type & (WMC_MT_VM | WMC_MT_HV | WMC_MT_PM | WMC_MT_HVPM)))
        wmc_apply_backlog_to_machine(m);
    listInsertEntryAtBack((m->type & WMC_MT_VM) ? wmcInv.vmList : wmcInv.pmList, mcb);
    return 0;
}

void _wmc_resmgr_delmach(wmcMcb* mcb) {
    Locked lock;
    if (mcb == nullptr)
        return;
    if (wmcInv.initialised) {
        const char* key = hostKey(mcb);
        if (!wmc_empty(key)) {
            hEnt* he = h_getEnt_(wmcInv.byHname, key);
            if (he != nullptr && he->value == mcb)
                h_delEnt_(wmcInv.byHname, he);
        }
        if (!(mcb->flag & WMC_CB_PLACEHOLDER) && mcb->links.forw != nullptr)
            listRemoveEntry((mcb->machine->type & WMC_MT_VM) ? wmcInv.vmList : wmcInv.pmList, mcb);
    }
    if (mcb->vmsOn != nullptr)
        for (sListNode* n = mcb->vmsOn->first; n != nullptr; n = n->next)
            static_cast<wmcMcb*>(n->datum)->hyper = nullptr;
    if (mcb->vmsAll != nullptr)
        for (sListNode* n = mcb->vmsAll->first; n != nullptr; n = n->next)
            static_cast<wmcMcb*>(n->datum)->hyper = nullptr;
    // A VM leaves its hypervisor's lists, so no list keeps a freed block.
    if (wmcInv.initialised && !wmc_empty(mcb->hvId)) {
        hEnt* he = h_getEnt_(wmcInv.byId, mcb->hvId);
        auto* hv = he == nullptr ? nullptr : static_cast<wmcMcb*>(he->value);
        if (hv != nullptr) {
            if (hv->vmsOn != nullptr)
                slistRemove(hv->vmsOn, mcb);
            if (hv->vmsAll != nullptr)
                slistRemove(hv->vmsAll, mcb);
        }
    }
    wmc_free_mcb(mcb);
}

void _wmc_resmgr_delmach_by_id(const char* key) {
    Locked lock;
    if (!wmcInv.initialised || wmc_empty(key))
        return;
    hEnt* e = h_getEnt_(wmcInv.byId, key);
    if (e == nullptr)
        return;
    auto* mcb = static_cast<wmcMcb*>(e->value);
    h_delEnt_(wmcInv.byId, e);
    _wmc_resmgr_delmach(mcb);
}

int wmc_add_tcb_by_prv_name(wmcTcb* tcb) {
    Locked lock;
    if (!wmcInv.initialised || tcb == nullptr || tcb->tmpl == nullptr ||
        wmc_empty(tcb->tmpl->tname))
        return -1;
    hEnt* e = h_addEnt_(wmcInv.tmplByPrvName, tcb->tmpl->tname, nullptr);
    if (e == nullptr)
        return -1;
    if (e->value == nullptr && (e->value = slistCreate()) == nullptr)
        return -1;
    return slistPush(static_cast<sList*>(e->value), tcb);
}

int _wmc_resmgr_addtmpl(wmcTcb* tcb) {
    Locked lock;
    if (!wmcInv.initialised || tcb == nullptr || tcb->tmpl == nullptr || wmc_empty(tcb->tmpl->tid))
        return -1;
    int isNew = 0;
    hEnt* e = h_addEnt_(wmcInv.tmplById, tcb->tmpl->tid, &isNew);
    if (e == nullptr)
        return -1;
    if (!isNew) {
        wmc_log(LOG_DEBUG, "%s: template %s already exists, ignore it", __func__, tcb->tmpl->tid);
        return -1;
    }
    e->value = tcb;
    if (wmc_add_tcb_by_prv_name(tcb) != 0)
        wmc_log(LOG_DEBUG, "%s: failed _wmc_add_QRDtemplate_by_name(%s)", __func__,
                tcb->tmpl->tname != nullptr ? tcb->tmpl->tname : "");
    return 0;
}

int wmc_add_template_by_name(wmcTemplate* copy) {
    Locked lock;
    if (!wmcInv.initialised || copy == nullptr || wmc_empty(copy->name))
        return -1;
    hEnt* e = h_addEnt_(wmcInv.configured, copy->name, nullptr);
    if (e == nullptr)
        return -1;
    if (e->value == nullptr && (e->value = slistCreate()) == nullptr)
        return -1;
    auto* list = static_cast<sList*>(e->value);
    for (sListNode* n = list->first; n != nullptr; n = n->next)
        if (wmc_cmp_tid(static_cast<wmcTemplate*>(n->datum), copy) == 0)
            return -2;
    if (slistPush(list, copy) != 0)
        return -1;
    if (!wmc_empty(copy->resgroup)) {
        wmcRg* g =
            wmc_add_resourceGroup(copy->resgroup, (copy->attr & 0x1) ? WMC_MT_VM : WMC_MT_PM, 0);
        if (g != nullptr)
            wmc_resgroup_add_template(g, copy);
    }
    return 0;
}

wmcRg* wmc_add_resourceGroup(const char* name, int types, int flags) {
    Locked lock;
    if (!wmcInv.initialised || wmc_empty(name))
        return nullptr;
    wmcRg* g = wmc_get_resgroup(name);
    if (g != nullptr) {
        wmc_rg_add_types(g->info, types);
        return g;
    }
    if (wmcInv.vmRgTab != nullptr && h_getEnt_(wmcInv.vmRgTab, name) != nullptr)
        flags |= 0x2;
    g = wmc_new_rg(name, types, flags);
    if (g == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return nullptr;
    }
    int isNew = 0;
    hEnt* e = h_addEnt_(wmcInv.resgroups, name, &isNew);
    if (e == nullptr) {
        wmc_free_rg(g);
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return nullptr;
    }
    if (!isNew) {
        wmc_log(LOG_DEBUG, "%s: resource group %s already exists, ignore it", __func__, name);
        wmc_free_rg(g);
        return static_cast<wmcRg*>(e->value);
    }
    e->value = g;
    return g;
}

void wmc_resgroup_add_machine(wmcRg* group, wmcMcb* mcb) {
    if (group == nullptr || mcb == nullptr || mcb->machine == nullptr)
        return;
    wmcMachine* m = mcb->machine;
    if (m->type & WMC_MT_VM) {
        hEnt* e = h_addEnt_(group->vmTab, m->machid, nullptr);
        if (e != nullptr)
            e->value = mcb;
        slistPush(group->info->vms, m);
    } else {
        hEnt* e = h_addEnt_(group->hostTab, hostKey(mcb), nullptr);
        if (e != nullptr)
            e->value = mcb;
        slistPush(group->info->hosts, m);
    }
}

int wmc_resgroup_add_template(wmcRg* group, wmcTemplate* tmpl) {
    if (group == nullptr || tmpl == nullptr)
        return -1;
    for (sListNode* n = group->info->templates->first; n != nullptr; n = n->next)
        if (wmc_cmp_template_name(static_cast<wmcTemplate*>(n->datum), tmpl) == 0)
            return -2;
    return slistPush(group->info->templates, tmpl);
}

void wmc_resmgr_clear_template_resources() {
    Locked lock;
    if (!wmcInv.initialised)
        return;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.resgroups, &it); e != nullptr; e = h_iterNext_(&it))
        wmc_list_clear(static_cast<wmcRg*>(e->value)->info->templates);
    h_freeTab_(wmcInv.configured, freeCopies);
    h_initTab(wmcInv.configured, 100);
    for (hEnt* e = h_iterFirst_(wmcInv.tmplById, &it); e != nullptr; e = h_iterNext_(&it)) {
        wmcTemplate* t = static_cast<wmcTcb*>(e->value)->tmpl;
        free(t->resources);
        t->resources = nullptr;
        t->nresources = 0;
    }
}

int wmc_addWorkinfoTo(sList** list, const char* text) {
    if (list == nullptr || text == nullptr)
        return -1;
    if (*list == nullptr && (*list = slistCreate()) == nullptr)
        return -1;
    for (sListNode* n = (*list)->first; n != nullptr; n = n->next)
        if (strcmp(static_cast<char*>(n->datum), text) == 0)
            return 0;
    char* copy = strdup(text);
    if (copy == nullptr || slistPush(*list, copy) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}

int wmc_removeWorkinfoFrom(sList** list, const char* text) {
    if (list == nullptr || text == nullptr)
        return -1;
    if (*list == nullptr)
        return 0;
    for (sListNode* n = (*list)->first; n != nullptr;) {
        sListNode* next = n->next;
        if (strcmp(static_cast<char*>(n->datum), text) == 0) {
            char* d = static_cast<char*>(n->datum);
            slistRemove(*list, d);
            free(d);
        }
        n = next;
    }
    if ((*list)->count == 0) {
        slistDestroy(*list);
        *list = nullptr;
    }
    return 0;
}

// ---- Dynamic VM names -----------------------------------------------------------------------

char* wmc_gen_dynamic_vm_name() {
    wmcInventory& v = wmcInv;
    v.nameCounter = static_cast<uint8_t>(v.nameCounter + 1);
    snprintf(v.nameBuf, sizeof v.nameBuf, "%s_%lld-%u", v.vmPrefix != nullptr ? v.vmPrefix : "",
             static_cast<long long>(pfTime()), static_cast<unsigned>(v.nameCounter));
    return v.nameBuf[0] == '\0' ? nullptr : v.nameBuf;
}

int wmc_is_dynamic_vm_name(const char* name, int exact, int64_t* out) {
    if (wmc_empty(name))
        return 0;
    const char* last = strrchr(name, '_');
    if (last == nullptr || last == name)
        return 0;
    std::string prefix(name, std::min<size_t>(static_cast<size_t>(last - name), 511));
    bool match;
    if (exact)
        match = wmcInv.vmPrefix != nullptr && strcasecmp(prefix.c_str(), wmcInv.vmPrefix) == 0;
    else
        match = wmcInv.vmPrefixTab != nullptr && h_getEnt_(wmcInv.vmPrefixTab, prefix.c_str());
    if (!match)
        return 0;
    if (out != nullptr)
        *out = strtoll(last + 1, nullptr, 10);
    return 1;
}

// ---- Placeholders
// --------------------------------------------------------------------------------

int wmc_get_or_add_placeholder(const char* key, int type, const char* hname, wmcMcb** out) {
    Locked lock;
    if (!wmcInv.initialised || wmc_empty(key))
        return -1;
    wmcMcb* mcb = _wmc_getmcbbyid(key);
    if (mcb == nullptr) {
        mcb = static_cast<wmcMcb*>(calloc(1, sizeof(wmcMcb)));
        auto* m = static_cast<wmcMachine*>(calloc(1, sizeof(wmcMachine)));
        if (mcb == nullptr || m == nullptr || (m->machid = strdup(key)) == nullptr) {
            free(mcb);
            free(m);
            wmc_log(LOG_ERR, "%s: out of memory", __func__);
            return -1;
        }
        mcb->flag = WMC_CB_PLACEHOLDER;
        mcb->machine = m;
        m->type = m->sup_type = static_cast<uint32_t>(type);
        m->hname = wmc_empty(hname) ? nullptr : strdup(hname);
        if (_wmc_resmgr_addmach(mcb, 1) != 0) {
            wmc_free_mcb(mcb);
            return -1;
        }
    }
    if (out != nullptr)
        *out = mcb;
    return 0;
}

int wmc_get_placeholder_by_hname(const char* name, int type, wmcMcb** out) {
    if (wmc_empty(name))
        return -1;
    std::string key;
    if (type == 0 || (type & WMC_MT_VM))
        key = "#" + std::string(name, strnlen(name, 63));
    else
        key = name;
    wmcMcb* mcb = nullptr;
    if (wmc_get_or_add_placeholder(key.c_str(), type, name, &mcb) != 0)
        return -1;
    if (out != nullptr && mcb->machine != nullptr)
        *out = mcb;
    return 0;
}

int wmc_add_placeholder(const char* key, int type) {
    return wmc_get_or_add_placeholder(key, type, nullptr, nullptr);
}

// ---- Printing
// --------------------------------------------------------------------------------------

void _wmc_resmgr_print_rgtab(int level) {
    Locked lock;
    if (!wmcInv.initialised)
        return;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.resgroups, &it); e != nullptr; e = h_iterNext_(&it))
        wmc_print_resgroup(level, static_cast<wmcRg*>(e->value));
}

void _wmc_resmgr_print_machtab(int level) {
    Locked lock;
    if (!wmcInv.initialised)
        return;
    wmc_log(level, "%s: # of all machines %d", __func__, wmcInv.byId->count);
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.byId, &it); e != nullptr; e = h_iterNext_(&it))
        _wmc_print_mcb(level, static_cast<wmcMcb*>(e->value));
}

void _wmc_resmgr_print_tmpltab(int level) {
    Locked lock;
    if (!wmcInv.initialised)
        return;
    wmc_log(level, "%s: # of all templates %d", __func__, wmcInv.tmplById->count);
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.tmplById, &it); e != nullptr; e = h_iterNext_(&it))
        wmc_print_tcb(level, static_cast<wmcTcb*>(e->value));
}
