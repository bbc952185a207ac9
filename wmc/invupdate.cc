// The periodic inventory update: the library's records (or the snapshot's)
// replace the module's picture of hypervisors, VMs, physical machines and
// templates while what the module alone knows of each machine carries over;
// a clean pass then counts, expires ineligibility, drops what is gone and
// powers off suspended VMs nobody uses.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/invsnap.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"
#include "wmc/wmcutil.h"
#include "wmc/zuprv.h"

namespace {

// The four arrays of one update; given back through the library's free
// calls, or freed here when they came from the snapshot.
struct Arrays {
    int nVm = 0, nHv = 0, nPm = 0, nT = 0;
    prvMachine** vms = nullptr;
    prvMachine** hvs = nullptr;
    prvMachine** pms = nullptr;
    prvTemplate** tmpls = nullptr;
    bool ours = false;  // built by the module (snapshot)
    void release() {
        if (ours) {
            wmc_free_replayed_inventory(nVm, vms, nHv, hvs, nPm, pms, nT, tmpls);
        } else {
            wmc_free_machines(nVm, vms);
            wmc_free_machines(nHv, hvs);
            wmc_free_machines(nPm, pms);
            wmc_free_templates(nT, tmpls);
        }
        *this = Arrays();
    }
};

wmcInventoryItem* newItem(int kind, int status, int count, void** records) {
    auto* item = static_cast<wmcInventoryItem*>(calloc(1, sizeof(wmcInventoryItem)));
    if (item != nullptr) {
        item->kind = kind;
        item->status = status;
        item->count = count;
        item->records = records;
    }
    return item;
}

std::string officialName(const char* name) {
    char* o = _wmc_get_hname(name);
    std::string out = o != nullptr ? o : wmc_or_empty(name);
    free(o);
    return out;
}

bool managedHost(const std::string& host) {
    return _gparams.is_wm_host == nullptr || _gparams.is_wm_host(host.c_str()) != 0;
}

std::string confFileName() {
    const char* p = wmc_get_zu_conf_path();
    if (!wmc_empty(p))
        return p;
    return "vr_conf.xml";
}

// Replaces old (entered under its key) by a successor built from rec.
wmcMcb* succeed(wmcMcb* old, const prvMachine* rec) {
    wmcMcb* nb = _wmc_update_mcb(old, rec);
    if (nb == nullptr)
        return nullptr;
    _wmc_resmgr_delmach_by_id(old->machine->machid);
    if (_wmc_resmgr_addmach(nb, 0) != 0) {
        wmc_free_mcb(nb);
        return nullptr;
    }
    return nb;
}

wmcMcb* addNew(const prvMachine* rec) {
    wmcMcb* nb = wmc_new_mcb(rec, 0);
    if (nb == nullptr)
        return nullptr;
    if (_wmc_resmgr_addmach(nb, 1) != 0) {
        wmc_free_mcb(nb);
        return nullptr;
    }
    return nb;
}

void freeCopiesList(sList* list) {
    void* d;
    while ((d = slistPop(list)) != nullptr)
        wmc_free_template(static_cast<wmcTemplate*>(d));
    slistDestroy(list);
}

// Step 3's clearing: every block stale, no resource groups, no templates.
void clearForApply() {
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.byId, &it); e != nullptr; e = h_iterNext_(&it))
        if (e->value != nullptr)
            static_cast<wmcMcb*>(e->value)->flag |= WMC_CB_STALE;
    for (hEnt* e = h_iterFirst_(wmcInv.resgroups, &it); e != nullptr; e = h_iterNext_(&it)) {
        wmc_free_rg(static_cast<wmcRg*>(e->value));
        h_delEnt_(wmcInv.resgroups, e);
    }
    for (hEnt* e = h_iterFirst_(wmcInv.tmplByPrvName, &it); e != nullptr; e = h_iterNext_(&it)) {
        slistDestroy(static_cast<sList*>(e->value));
        h_delEnt_(wmcInv.tmplByPrvName, e);
    }
    for (hEnt* e = h_iterFirst_(wmcInv.configured, &it); e != nullptr; e = h_iterNext_(&it)) {
        freeCopiesList(static_cast<sList*>(e->value));
        h_delEnt_(wmcInv.configured, e);
    }
    for (hEnt* e = h_iterFirst_(wmcInv.tmplById, &it); e != nullptr; e = h_iterNext_(&it)) {
        wmc_free_tcb(static_cast<wmcTcb*>(e->value));
        h_delEnt_(wmcInv.tmplById, e);
    }
}

void removeBlock(wmcMcb* mcb) {
    wmc_log(LOG_DEBUG, "%s: machine <%s> will be cleaned up", "_wmc_resmgr_clean",
            mcb->machine->machid);
    _wmc_resmgr_delmach_by_id(mcb->machine->machid);
}

// One list of the provisioning module into *out and its length into *n:
// 1, or 0 with the module's reason logged and no list.
template <typename T>
int fetchList(const char* fn, const char* call, int (*get)(int32_t*, T***), int* n, T*** out) {
    int32_t c = 0;
    if (get(&c, out) == 0) {
        *n = c;
        return 1;
    }
    wmc_logf(LOG_ERR, "%s: failed %s(), %s", fn, call, wmc_or_empty(zu_errmsg()));
    *out = nullptr;
    return 0;
}

}  // namespace

// ---- Asking the library -----------------------------------------------------------------

int wmc_query_inventory(int* nVm, prvMachine*** vms, int* nPm, prvMachine*** pms, int* nHv,
                        prvMachine*** hvs, int* nT, prvTemplate*** tmpls) {
    const char* fn = __func__;
    *nVm = *nPm = *nHv = *nT = 0;
    *vms = *pms = *hvs = nullptr;
    *tmpls = nullptr;
    int ok = 0;
    ok += fetchList(fn, "zu_get_hypervisors", zu_get_hypervisors, nHv, hvs);
    ok += fetchList(fn, "zu_get_vms", zu_get_vms, nVm, vms);
    ok += fetchList(fn, "zu_get_pms", zu_get_pms, nPm, pms);
    ok += fetchList(fn, "zu_get_templates", zu_get_templates, nT, tmpls);
    return ok > 0 ? 0 : -1;
}

void wmc_free_prv_record(int kind, void* record) {
    if (kind == 1) {
        auto* m = static_cast<prvMachine*>(record);
        zu_free_machine(&m);
    } else if (kind == 2) {
        auto* t = static_cast<prvTemplate*>(record);
        zu_free_template(&t);
    }
}

void wmc_free_inventory_item(wmcInventoryItem* item) {
    if (item == nullptr)
        return;
    for (int i = 0; i < item->count && item->records != nullptr; i++)
        if (item->records[i] != nullptr)
            wmc_free_prv_record(item->kind, item->records[i]);
    free(item->records);
    free(item);
}

int wmc_enqueue_inventory() {
    const char* fn = __func__;
    Arrays a;
    int rc = wmc_query_inventory(&a.nVm, &a.vms, &a.nPm, &a.pms, &a.nHv, &a.hvs, &a.nT, &a.tmpls);
    if (rc != 0)
        wmc_log(LOG_DEBUG, "%s: failed wmc_query_inventory()", fn);
    if (wmcInv.queue == nullptr) {
        a.release();
        return -1;
    }
    _wmc_lock_inventory_ent();
    void* d;
    while ((d = dequeue_queueLink(wmcInv.queue)) != nullptr)
        wmc_free_inventory_item(static_cast<wmcInventoryItem*>(d));
    bool ok = true;
    if (rc != 0) {
        wmcInventoryItem* item = newItem(0, 2, 0, nullptr);
        ok = item != nullptr && enqueue_queueLink(wmcInv.queue, item) == 0;
        if (!ok)
            free(item);
    } else {
        struct {
            int kind;
            int count;
            void** records;
        } parts[] = {{1, a.nPm, reinterpret_cast<void**>(a.pms)},
                     {1, a.nHv, reinterpret_cast<void**>(a.hvs)},
                     {1, a.nVm, reinterpret_cast<void**>(a.vms)},
                     {2, a.nT, reinterpret_cast<void**>(a.tmpls)}};
        for (auto& p : parts) {
            wmcInventoryItem* item = newItem(p.kind, 1, p.count, p.records);
            if (item == nullptr || enqueue_queueLink(wmcInv.queue, item) != 0) {
                free(item);
                wmc_log(LOG_ERR, "%s: out of memory", fn);
                wmc_log(LOG_ERR, "%s: failed wmc_create_inventory()", fn);
                ok = false;
                break;
            }
            p.records = nullptr;  // the queue owns them now
        }
        // What did not make it into the queue goes back.
        a.pms = reinterpret_cast<prvMachine**>(parts[0].records);
        a.hvs = reinterpret_cast<prvMachine**>(parts[1].records);
        a.vms = reinterpret_cast<prvMachine**>(parts[2].records);
        a.tmpls = reinterpret_cast<prvTemplate**>(parts[3].records);
        if (a.pms == nullptr)
            a.nPm = 0;
        if (a.hvs == nullptr)
            a.nHv = 0;
        if (a.vms == nullptr)
            a.nVm = 0;
        if (a.tmpls == nullptr)
            a.nT = 0;
    }
    _wmc_unlock_inventory_ent();
    a.release();
    return (ok && rc == 0) ? 0 : -1;
}

int wmc_retrieve_inventory(int* nVm, prvMachine*** vms, int* nHv, prvMachine*** hvs, int* nPm,
                           prvMachine*** pms, int* nT, prvTemplate*** tmpls) {
    if (_gparams.disable_asynch == 1 || wmcInv.queue == nullptr)
        return wmc_query_inventory(nVm, vms, nPm, pms, nHv, hvs, nT, tmpls);
    *nVm = *nPm = *nHv = *nT = 0;
    *vms = *pms = *hvs = nullptr;
    *tmpls = nullptr;
    _wmc_lock_inventory_ent();
    bool any = false, failed = false;
    void* d;
    while ((d = dequeue_queueLink(wmcInv.queue)) != nullptr) {
        any = true;
        auto* item = static_cast<wmcInventoryItem*>(d);
        if (item->status != 1) {
            failed = true;
            wmc_free_inventory_item(item);
            continue;
        }
        if (item->kind == 2 && *tmpls == nullptr) {
            *nT = item->count;
            *tmpls = reinterpret_cast<prvTemplate**>(item->records);
            free(item);
            continue;
        }
        int mtype = (item->kind == 1 && item->count > 0 && item->records[0] != nullptr)
                        ? static_cast<prvMachine*>(item->records[0])->mtype
                        : 0;
        int* n = mtype == 3 ? nVm : mtype == 1 ? nHv : mtype == 2 ? nPm : nullptr;
        prvMachine*** arr = mtype == 3 ? vms : mtype == 1 ? hvs : mtype == 2 ? pms : nullptr;
        if (n == nullptr || *arr != nullptr) {
            wmc_free_inventory_item(item);
            continue;
        }
        *n = item->count;
        *arr = reinterpret_cast<prvMachine**>(item->records);
        free(item);
    }
    _wmc_unlock_inventory_ent();
    if (failed) {
        wmc_free_machines(*nVm, *vms);
        wmc_free_machines(*nHv, *hvs);
        wmc_free_machines(*nPm, *pms);
        wmc_free_templates(*nT, *tmpls);
        *nVm = *nPm = *nHv = *nT = 0;
        *vms = *pms = *hvs = nullptr;
        *tmpls = nullptr;
        return -1;
    }
    return any ? 0 : 1;
}

// ---- Applying the records ------------------------------------------------------------------

void _wmc_resmgr_update_templates(int count, prvTemplate** tmpls) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    for (int i = 0; i < count && tmpls != nullptr; i++) {
        const prvTemplate* t = tmpls[i];
        if (t == nullptr)
            continue;
        if (wmc_empty(t->templateId) || wmc_empty(t->templateName)) {
            wmc_log(LOG_DEBUG,
                    "%s: one of following template fields are not valid, templateID <%s>, "
                    "templateName <%s> , ignore it",
                    fn, wmc_or_empty(t->templateId), wmc_or_empty(t->templateName));
            continue;
        }
        if (wmc_get_tcb_by_id(t->templateId) != nullptr) {
            wmc_log(LOG_DEBUG, "%s: same template <%s> name <%s> appear twice, ignore this one", fn,
                    t->templateId, t->templateName);
            continue;
        }
        wmcTcb* tcb = wmc_new_tcb(t);
        if (tcb != nullptr && _wmc_resmgr_addtmpl(tcb) != 0)
            wmc_free_tcb(tcb);
    }
    wmc_populate_zuTemplates();
}

void _wmc_resmgr_update_hvs(int count, prvMachine** recs) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    for (int i = 0; i < count && recs != nullptr; i++) {
        const prvMachine* r = recs[i];
        if (r == nullptr)
            continue;
        bool ignored = false, groupOk = true;
        if (wmc_empty(r->machid) || wmc_empty(r->hostname) || wmc_empty(r->resgroup) ||
            r->mtype == 0) {
            wmc_log(LOG_DEBUG,
                    "%s: one of following hypervisor fields are not valid, machid <%s>, hostname "
                    "<%s> resGroup <%s> machine type is unknown, ignore it",
                    fn, wmc_or_empty(r->machid), wmc_or_empty(r->hostname),
                    wmc_or_empty(r->resgroup));
            ignored = true;
            groupOk = false;
        } else if (!wmc_strlist_has(_gparams.hv_rg_list, r->resgroup)) {
            wmc_log(LOG_DEBUG,
                    "%s: hypervisor %s %s resource group %s is not in workload manager list, "
                    "ignore it",
                    fn, r->machid, r->hostname, r->resgroup);
            ignored = true;
            groupOk = false;
        }
        std::string host = officialName(r->hostname);
        if (groupOk && !managedHost(host)) {
            wmc_log(LOG_DEBUG,
                    "%s: hypervisor id %s hostname %s is not in workload manager list, ignore it",
                    fn, r->machid, host.c_str());
            ignored = true;
        }
        wmcMcb* old = groupOk ? _wmc_getmcbbyid(host.c_str()) : nullptr;
        wmcMcb* mcb = old != nullptr ? succeed(old, r) : addNew(r);
        if (mcb == nullptr)
            continue;
        if (ignored) {
            mcb->flag |= WMC_CB_IGNORED;
            continue;
        }
        wmcMachine* m = mcb->machine;
        zuHvResGroup* conf = wmc_get_hv_rg_by_name(m->resgroup);
        if (conf != nullptr && (conf->flags & ZU_RG_ALSO_PM)) {
            if (!wmc_empty(conf->templateName)) {
                zuConfTemplate* ct = wmc_get_zuConfTemplate_by_templatename(conf->templateName);
                if (ct != nullptr) {
                    free(m->templatename);
                    m->templatename = strdup(conf->templateName);
                    m->type |= WMC_MT_PM | WMC_MT_HVPM;
                    m->sup_type |= WMC_MT_HVPM;
                    if (!wmc_empty(ct->trvnxTemplateName))
                        mcb->flag |= WMC_CB_HVPM_TEMPLATE;
                } else {
                    wmc_log(LOG_DEBUG, "%s: template name <%s> not found, perhaps pure hypervisor",
                            fn, conf->templateName);
                }
            } else {
                wmc_log(LOG_DEBUG, "%s: template name not configured, perhaps pure hypervisor", fn);
            }
            wmc_strlist_add_unique(m->rglist != nullptr ? m->rglist : (m->rglist = slistCreate()),
                                   conf->name);
        }
        wmcRg* g = wmc_add_resourceGroup(m->resgroup, static_cast<int>(m->type), 0);
        if (g != nullptr)
            wmc_resgroup_add_machine(g, mcb);
    }
}

void _wmc_resmgr_update_vms(int count, prvMachine** recs) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    int64_t now = pfTime();
    int64_t life = _gparams.host_maxLifeTime;
    for (int i = 0; i < count && recs != nullptr; i++) {
        const prvMachine* r = recs[i];
        if (r == nullptr)
            continue;
        const char* hvName = static_cast<const char*>(r->kindData);
        if (wmc_empty(r->machid) || wmc_empty(hvName) || r->maxmem <= 0 || r->ncpus <= 0 ||
            r->mtype == 0) {
            wmc_log(LOG_DEBUG,
                    "%s: one of following vm fields are not valid, machid <%s>, hypervisor name "
                    "<%s> template name <%s> maxmem <%lld> ncpus <%lld> machine type is unknown, "
                    "ignore it",
                    fn, wmc_or_empty(r->machid), wmc_or_empty(hvName),
                    wmc_or_empty(r->templatename), static_cast<long long>(r->maxmem),
                    static_cast<long long>(r->ncpus));
            continue;
        }
        std::string hvKey = officialName(hvName);
        wmcMcb* hv = _wmc_getmcbbyid(hvKey.c_str());
        if (hv == nullptr) {
            wmc_log(LOG_DEBUG, "%s: vm <%s> hypervisor <%s> does not exist, ignore vm", fn,
                    r->machid, hvKey.c_str());
            continue;
        }
        if (hv->flag & (WMC_CB_STALE | WMC_CB_IGNORED)) {
            wmc_log(LOG_DEBUG,
                    "%s: vm <%s> hypervisor <%s> is not part of NQX Vennamo resource pool, check "
                    "hypervisor resource group",
                    fn, r->machid, hvKey.c_str());
            continue;
        }
        wmcMcb* old = _wmc_getmcbbyid(r->machid);
        wmcMcb* mcb = old != nullptr ? succeed(old, r) : addNew(r);
        if (mcb == nullptr)
            continue;
        wmcMachine* m = mcb->machine;
        int64_t c = r->createTime;
        if (m->mflags & WMC_MF_MAX_LIFETIME) {
            if (life == -1 || c < 0 || now - c < life * 60)
                m->mflags &= ~static_cast<uint32_t>(WMC_MF_MAX_LIFETIME);
        } else if (life >= 0 && c > 0 && now - c >= life * 60) {
            m->mflags |= WMC_MF_MAX_LIFETIME;
        }
        wmc_link_vm_to_hv(mcb, hv);
        wmc_set_machine_resgroup(mcb, hv->machine->resgroup);
        wmcRg* g = wmc_add_resourceGroup(m->resgroup, static_cast<int>(m->type), 0);
        if (g != nullptr)
            wmc_resgroup_add_machine(g, mcb);
    }
}

void _wmc_resmgr_update_pms(int count, prvMachine** recs) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    for (int i = 0; i < count && recs != nullptr; i++) {
        const prvMachine* r = recs[i];
        if (r == nullptr)
            continue;
        if (wmc_empty(r->machid) || wmc_empty(r->hostname) || wmc_empty(r->resgroup) ||
            r->mtype == 0) {
            wmc_log(LOG_DEBUG,
                    "%s: one of following physical machine fields are not valid, machid <%s>, "
                    "hostname <%s> resGroup <%s> machine type is unknown, ignore it",
                    fn, wmc_or_empty(r->machid), wmc_or_empty(r->hostname),
                    wmc_or_empty(r->resgroup));
            continue;
        }
        if (r->mtype != 2) {
            wmc_log(LOG_DEBUG,
                    "%s: machine <%s> host name <%s> type is not physical machine, ignore it", fn,
                    r->machid, r->hostname);
            continue;
        }
        if (!wmc_strlist_has(_gparams.pm_rg_list, r->resgroup)) {
            wmc_log(LOG_DEBUG,
                    "%s: physical machine %s %s resource group %s is not in workload manager "
                    "list, ignore it",
                    fn, r->machid, r->hostname, r->resgroup);
            continue;
        }
        std::string host = officialName(r->hostname);
        bool ignored = false;
        if (!managedHost(host)) {
            wmc_log(LOG_DEBUG,
                    "%s: physical machine id %s hostname %s is not in workload manager list, "
                    "ignore it",
                    fn, r->machid, host.c_str());
            ignored = true;
        }
        zuConfTemplate* ct = wmc_get_zuConfTemplate_by_key(r->templatename, r->ppsName);
        const char* T = ct != nullptr ? ct->name : nullptr;
        wmcMcb* old = _wmc_getmcbbyid(host.c_str());
        bool dual = false;
        wmcMcb* mcb = nullptr;
        if (old != nullptr && !(old->flag & (WMC_CB_STALE | WMC_CB_IGNORED))) {
            // Already taken from this inventory as a hypervisor: one block.
            mcb = old;
            dual = true;
            wmc_fill_pm_info(mcb, r);
            mcb->flag &= ~static_cast<uint32_t>(WMC_CB_HVPM_TEMPLATE);
        } else {
            mcb = old != nullptr ? succeed(old, r) : addNew(r);
        }
        if (mcb == nullptr)
            continue;
        if (ignored) {
            mcb->flag |= WMC_CB_IGNORED;
            continue;
        }
        wmcMachine* m = mcb->machine;
        bool match = false, plain = true;
        zuHvResGroup* C = wmc_get_hv_rg_by_host(host.c_str());
        if (C != nullptr) {
            wmc_log(LOG_DEBUG,
                    "%s: machine <%s> is also configured as a member of a Hypervisor Resource "
                    "Group <%s> in %s",
                    fn, host.c_str(), C->name, confFileName().c_str());
            wmcTemplate* F = wmc_empty(C->templateName)
                                 ? nullptr
                                 : wmc_pick_1st_template_by_name_and_resource_group(C->templateName,
                                                                                    r->resgroup);
            wmcRg* G = nullptr;
            if (F == nullptr) {
                wmc_log(LOG_DEBUG, "%s: template <%s> not found for the machine <%s>", fn,
                        wmc_or_empty(C->templateName), host.c_str());
                if (dual) {
                    match = true;
                    plain = false;
                }
            } else if (!wmc_empty(F->tid) &&
                       (G = wmc_add_resourceGroup(C->name, 5, 0)) != nullptr) {
                m->sup_type |= WMC_MT_HV | WMC_MT_PM;
                wmc_resgroup_add_template(G, F);
                if (T != nullptr && !wmc_empty(C->templateName) &&
                    strcmp(T, C->templateName) == 0) {
                    wmc_log(LOG_DEBUG,
                            "%s: machine <%s> is a hypervisor, resource group name <%s> template "
                            "name <%s>",
                            fn, host.c_str(), C->name, T);
                    match = true;
                }
                if (m->rglist == nullptr)
                    m->rglist = slistCreate();
                if (dual) {
                    wmc_strlist_add_unique(m->rglist, r->resgroup);
                    if (match) {
                        free(m->templatename);
                        m->templatename = strdup(T);
                        plain = false;
                    }
                } else {
                    wmc_strlist_add_unique(m->rglist, C->name);
                    int L = (C->flags & ZU_RG_ALSO_PM) ? 11 : 1;
                    wmc_rg_add_types(G->info, L);
                    wmc_resgroup_add_machine(G, mcb);
                    if (match) {
                        free(m->resgroup);
                        m->resgroup = strdup(C->name);
                        wmc_fill_pm_info(mcb, r);
                        m->type = static_cast<uint32_t>(L);
                        if (!(m->pstate & WMC_PS_SWITCHING))
                            m->state = WMC_MS_OFF;
                        plain = false;
                    }
                }
            }
        } else if (dual) {
            match = true;
            plain = false;
        }
        if (plain) {
            m->type = WMC_MT_PM;
            free(m->resgroup);
            m->resgroup = strdup(r->resgroup);
            free(m->templatename);
            m->templatename = T != nullptr ? strdup(T) : nullptr;
            free(m->mname);
            m->mname = wmc_strdup(r->mname);
            m->state = (m->pstate & WMC_PS_SWITCHING) ? WMC_MS_PROVISIONING : get_wmc_mstate(r);
            m->maxmem = static_cast<int32_t>(r->maxmem);
            m->ncpus = r->ncpus;
            m->mem = static_cast<int32_t>(r->mem);
            m->lastPowerOn = r->lastPowerOn;
            m->lastPowerOff = r->lastPowerOff;
        }
        if (!(match && C == nullptr)) {
            wmcRg* g = wmc_add_resourceGroup(r->resgroup, WMC_MT_PM, 0x1);
            if (g != nullptr)
                wmc_resgroup_add_machine(g, mcb);
        }
    }
}

void wmc_set_rg_template_names() {
    wmcInventoryLock lock;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.resgroups, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* g = static_cast<wmcRg*>(e->value);
        if (g == nullptr || !(g->info->types & (WMC_MT_HV | WMC_MT_HVPM)))
            continue;
        zuHvResGroup* conf = wmc_get_hv_rg_by_name(g->info->name);
        if (conf != nullptr && !wmc_empty(conf->templateName)) {
            free(g->info->templateName);
            g->info->templateName = strdup(conf->templateName);
        }
    }
}

void wmc_update_min_ttl_flags() {
    wmcInventoryLock lock;
    int64_t now = pfTime();
    int64_t ttl = wmcInv.minTtlSeconds;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.byId, &it); e != nullptr; e = h_iterNext_(&it)) {
        auto* mcb = static_cast<wmcMcb*>(e->value);
        if (mcb == nullptr || mcb->machine == nullptr)
            continue;
        wmcMachine* m = mcb->machine;
        bool set = ttl == 0 || (ttl > 0 && now - m->lastPowerOn >= ttl);
        if (set)
            m->mflags |= WMC_MF_TTL_PASSED;
        else
            m->mflags &= ~static_cast<uint32_t>(WMC_MF_TTL_PASSED);
    }
}

void _wmc_resmgr_clean(int fromSnapshot) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    wmcInventoryStats& s = wmcInv.stats;
    memset(&s, 0, sizeof s);
    int64_t now = pfTime();
    int64_t period = _gparams.time_period_host_ineligible_by_threshold;
    bool sync = _gparams.disable_asynch == 1;
    bool powerOff = !(_gparams.mode & WMC_MODE_INVENTORY_ONLY) && !fromSnapshot;
    sList* suspended = slistCreate();
    // The table changes while blocks are removed: walk a list of the keys.
    sList* keys = slistCreate();
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.byId, &it); e != nullptr; e = h_iterNext_(&it))
        if (keys != nullptr)
            slistAppend(keys, strdup(e->key));
    for (sListNode* n = keys != nullptr ? keys->first : nullptr; n != nullptr; n = n->next) {
        wmcMcb* mcb = _wmc_getmcbbyid(static_cast<const char*>(n->datum));
        if (mcb == nullptr || mcb->machine == nullptr)
            continue;
        wmcMachine* m = mcb->machine;
        bool stale = (mcb->flag & (WMC_CB_STALE | WMC_CB_IGNORED)) != 0;
        bool inProv = (m->pstate & WMC_PS_IN_PROVISION) != 0;
        bool used = m->workinfo != nullptr && m->workinfo->count > 0;
        if (mcb->flag & WMC_CB_PLACEHOLDER) {
            if (!inProv && !used && !(m->mflags & WMC_MF_CLOSED_BY_ADMIN))
                _wmc_resmgr_delmach_by_id(m->machid);
            continue;
        }
        bool remove = false;
        if (m->type & (WMC_MT_HV | WMC_MT_PM | WMC_MT_HVPM)) {
            if ((m->mflags & WMC_MF_INELIGIBLE) &&
                (mcb->ineligibleSince == 0 ||
                 (mcb->ineligibleSince > 0 && now - mcb->ineligibleSince > period))) {
                // Eligible again once that is on the disk; else at a later update.
                if (wmcEv.initialised && wmc_log_host_eligible(m->machid) != 0) {
                    wmc_log(LOG_ERR, "%s: failed wmc_log_host_eligible(%s)", fn, m->machid);
                } else {
                    m->mflags &= ~static_cast<uint32_t>(WMC_MF_INELIGIBLE);
                    mcb->ineligibleSince = 0;
                    mcb->nFailed = 0;
                }
            }
            if (mcb->flag & WMC_CB_STALE) {
                // The VMs of a vanished hypervisor lose their link to it.
                for (sList* l : {mcb->vmsOn, mcb->vmsAll})
                    for (sListNode* v = l != nullptr ? l->first : nullptr; v != nullptr;
                         v = v->next)
                        static_cast<wmcMcb*>(v->datum)->hyper = nullptr;
                wmc_list_clear(mcb->vmsOn);
                wmc_list_clear(mcb->vmsAll);
            }
            if (mcb->flag & WMC_CB_IGNORED) {
                remove = true;
            } else {
                s.hosts++;
                s.hostCpus += m->ncpus;
                if (m->state == WMC_MS_ON) {
                    s.hostsOn++;
                    s.hostCpusOn += m->ncpus;
                }
                if (m->type & (WMC_MT_HV | WMC_MT_HVPM)) {
                    s.hypervisors++;
                    if (m->state == WMC_MS_ON)
                        s.hypervisorsOn++;
                }
            }
        } else if (stale) {
            if (inProv) {
                wmc_log(LOG_DEBUG, "%s: machine <%s> is gone while in provision", fn, m->machid);
            } else if (!used) {
                if (m->mflags & WMC_MF_CLOSED_BY_ADMIN) {
                    wmc_log(LOG_DEBUG, "%s: machine <%s> is gone while hclosed", fn, m->machid);
                    wmcMcb* ph = nullptr;
                    if (!wmc_empty(m->hname) &&
                        wmc_get_placeholder_by_hname(m->hname, 0, &ph) == 0 && ph != nullptr)
                        ph->machine->mflags |= WMC_MF_CLOSED_BY_ADMIN;
                    else if (wmc_resmgr_bury_machine_mflags(m->hname, 0, WMC_MF_CLOSED_BY_ADMIN) !=
                             0)
                        wmc_log(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_mflags(%s)", fn,
                                wmc_or_empty(m->hname));
                }
                remove = true;
            }
        }
        if ((m->type & WMC_MT_VM) && powerOff && m->state == WMC_MS_SUSPEND && !used && !inProv) {
            wmcMcb* hv = wmc_empty(mcb->hvId) ? nullptr : _wmc_getmcbbyid(mcb->hvId);
            if (hv != nullptr && !(hv->machine->mflags & WMC_MF_CLOSED_BY_ADMIN)) {
                if (sync) {
                    if (wmc_shutdown_vm_forcefully(m->machid) == 0)
                        m->state = WMC_MS_SHUTTING_DOWN;
                    else
                        wmc_log(LOG_DEBUG, "%s: failed wmc_shutdown_vm_forcefully(%s)", fn,
                                m->machid);
                } else if (!remove && suspended != nullptr) {
                    slistAppend(suspended, m);
                }
            }
        }
        if (remove) {
            if (suspended != nullptr)
                slistRemove(suspended, m);
            removeBlock(mcb);
            continue;
        }
        if (m->type & WMC_MT_VM) {
            s.vms++;
            if (used)
                s.vmsWithWorkinfo++;
            if (m->state == WMC_MS_ON)
                s.vmsOn++;
        }
        if (mcb->flag & WMC_CB_HVPM_TEMPLATE)
            wmc_log(LOG_DEBUG,
                    "%s: machine <%s> appears to be a hypervisor, is configured as HV_PM with a "
                    "TRVNX template name in %s. However the machine does not belong to a PM "
                    "Resource Group. Nonetheless VR template name <%s> will be kept",
                    fn, m->machid, confFileName().c_str(), wmc_or_empty(m->templatename));
        if (m->state == WMC_MS_ON && m->lastPowerOn > 0 && now - m->lastPowerOn > 600)
            m->mflags &= ~static_cast<uint32_t>(WMC_MF_NEED_RESTART);
        if (inProv || wmc_empty(m->mname) || !wmc_is_machine_in_preinstall_tab(m->mname))
            m->mflags &= ~static_cast<uint32_t>(WMC_MF_PREINSTALL);
    }
    wmc_strlist_free(keys);
    if (suspended != nullptr && suspended->count > 0)
        wmc_shutdown_vms_forcefully(suspended);
    wmc_list_free(suspended);
}

// ---- One update ------------------------------------------------------------------------------

int wmc_update_inventory_ex(int fromSnapshot) {
    const char* fn = __func__;
    wmcInventoryLock lock;
    Arrays a;
    int rc = 0;
    bool applied = false, failed = false;
    // Without the library (or its logon) nothing is read: the failure path
    // keeps the snapshot and leaves the inventory unready.
    if (!wmc_is_prvlib_loaded() || !wmcInv.initialised) {
        failed = true;
        rc = -1;
    } else if (fromSnapshot) {
        a.ours = true;
        if (wmc_replay_inventoryLog(&a.nVm, &a.vms, &a.nHv, &a.hvs, &a.nPm, &a.pms, &a.nT,
                                    &a.tmpls) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_replay_inventoryLog()", fn);
            rc = -1;
        } else {
            applied = true;
            rc = -100;
        }
        failed = true;
    } else if (wmc_logon() != 0 || !(_gparams.wmc_status & WMC_STATUS_LOGGED_ON)) {
        wmc_log(9, "%s: failed wmc_logon()", fn);
        failed = true;
        rc = -1;
    } else {
        int r =
            wmc_retrieve_inventory(&a.nVm, &a.vms, &a.nHv, &a.hvs, &a.nPm, &a.pms, &a.nT, &a.tmpls);
        if (r == 1) {
            wmc_log(9, "%s: inventory not retrieved yet", fn);
            return 0;
        }
        if (r != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_retrieve_inventory()", fn);
            failed = true;
            rc = -1;
        } else {
            applied = true;
        }
    }
    if (applied) {
        clearForApply();
        _wmc_resmgr_update_templates(a.nT, a.tmpls);
        _wmc_resmgr_update_hvs(a.nHv, a.hvs);
        _wmc_resmgr_update_vms(a.nVm, a.vms);
        _wmc_resmgr_update_pms(a.nPm, a.pms);
        wmc_set_rg_template_names();
        wmc_update_min_ttl_flags();
        _wmc_resmgr_clean(fromSnapshot);
        if (_gparams.debug) {
            _wmc_resmgr_print_rgtab(9);
            _wmc_resmgr_print_machtab(9);
            _wmc_resmgr_print_tmpltab(9);
        }
    }
    if (!failed) {
        if (wmcInv.inventoryTime == 0) {
            if (!(wmc_get_state() & (WMC_STATE_NO_SWITCH | WMC_STATE_SHUTDOWN)))
                wmc_cleanup_zu_inventory_file();
            wmcInv.inventoryTime = pfTime();
            wmc_set_state(WMC_STATE_INVENTORY);
        }
    } else {
        if (!fromSnapshot && wmcInv.inventoryTime > 0 && wmc_resmgr_log_inventoryLog() != 0)
            wmc_log(LOG_ERR, "%s: failed wmc_resmgr_log_inventoryLog()", fn);
        wmcInv.inventoryTime = 0;
        wmc_clear_state(WMC_STATE_INVENTORY);
        wmc_logon_refresh();
    }
    a.release();
    if (_gparams.debug)
        wmc_dump_backlogs();
    return rc;
}

int wmc_update_inventory(int force) {
    int64_t now = pfTime();
    if (!force && wmcInv.lastRefresh > 0 &&
        now - wmcInv.lastRefresh < _gparams.interval_updating_inventory)
        return 0;
    wmcInv.lastRefresh = now;
    return wmc_update_inventory_ex(0);
}

int wmc_force_update_inventory() {
    if (wmc_update_inventory_ex(0) == 0)
        return 0;
    int rc = wmc_update_inventory_ex(1);
    return (rc == 0 || rc == -100) ? 0 : -1;
}

int wmc_resmgr_log_inventoryLog() {
    const char* fn = __func__;
    if (_gparams.mode & WMC_MODE_INVENTORY_ONLY)
        return 0;
    wmcInventoryLock lock;
    if (!wmcInv.initialised)
        return -1;
    int nm = 0, nt = 0;
    int capM = wmcInv.byId != nullptr ? wmcInv.byId->count : 0;
    int capT = wmcInv.tmplById != nullptr ? wmcInv.tmplById->count : 0;
    auto** ms = static_cast<prvMachine**>(calloc(static_cast<size_t>(capM) + 1, sizeof(void*)));
    auto** ts = static_cast<prvTemplate**>(calloc(static_cast<size_t>(capT) + 1, sizeof(void*)));
    if (ms == nullptr || ts == nullptr) {
        free(ms);
        free(ts);
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    hTabIter it;
    for (hEnt* e = h_iterFirst_(wmcInv.byId, &it); e != nullptr && nm < capM;
         e = h_iterNext_(&it)) {
        auto* mcb = static_cast<wmcMcb*>(e->value);
        if (mcb == nullptr || (mcb->flag & WMC_CB_PLACEHOLDER))
            continue;
        prvMachine* p = nullptr;
        if (wmc_fillMachineByMcb(mcb, &p) == 0)
            ms[nm++] = p;
    }
    for (hEnt* e = h_iterFirst_(wmcInv.tmplById, &it); e != nullptr && nt < capT;
         e = h_iterNext_(&it)) {
        prvTemplate* p = nullptr;
        if (wmc_fillTemplateByTcb(static_cast<wmcTcb*>(e->value), &p) == 0)
            ts[nt++] = p;
    }
    int rc = wmc_log_inventoryLog(nm, ms, nt, ts);
    if (rc != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_log_inventoryLog()", fn);
    for (int i = 0; i < nm; i++)
        wmc_free_prv_machine(ms[i]);
    for (int i = 0; i < nt; i++)
        wmc_free_prv_template(ts[i]);
    free(ms);
    free(ts);
    return rc;
}
