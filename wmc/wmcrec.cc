// Machine and template records: the inventory's records built from what the
// provisioning library reports, their successors when a machine is reported
// again, the library records rebuilt from them for the snapshot, the
// resource-group records and the printers.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/resmgr.h"
#include "wmc/wmc.h"
#include "wmc/wmcconf.h"
#include "wmc/wmcutil.h"

namespace {

const char* const kStateNames[23] = {
    "unknown",
    "on",
    "off",
    "suspending",
    "suspend",
    "starting",
    "shutting down",
    "installing",
    "migrating",
    "paused",
    "rebooting",
    "cloning",
    "uninstalling",
    "exporting",
    "importing",
    "uninstalled",
    "converting",
    "moving",
    "provisioning",
    "maintenance",
    "checkpointing",
    "restarting",
    "deleting checkpoint",
};

char* dupOrNull(const char* s) {
    return wmc_empty(s) ? nullptr : strdup(s);
}

const char* orEmpty(const char* s) {
    return s == nullptr ? "" : s;
}

// The official name of a host, or a copy of the name as given.
char* officialOrCopy(const char* name) {
    if (wmc_empty(name))
        return nullptr;
    char* official = _wmc_get_hname(name);
    return official != nullptr ? official : strdup(name);
}

int lookup(const std::map<int, int>& table, int key) {
    auto it = table.find(key);
    return it == table.end() ? 0 : it->second;
}

const std::map<int, int> kVmStates = {{1, 1},   {2, 2},   {3, 3},  {4, 4},   {5, 5},   {6, 9},
                                      {7, 6},   {8, 10},  {9, 7},  {10, 11}, {11, 12}, {12, 13},
                                      {13, 14}, {14, 15}, {15, 8}, {16, 16}, {17, 17}, {18, 5},
                                      {19, 20}, {20, 21}, {21, 21}};
const std::map<int, int> kHvStates = {{1, 1}, {2, 5}, {3, 2}, {4, 19}};
const std::map<int, int> kPmStates = {{1, 1}, {2, 2}, {3, 5}, {4, 6}, {5, 10}, {6, 2}, {7, 18}};

const std::map<int, int> kVmToPrv = {{1, 1},   {2, 2},   {3, 3},   {4, 4},   {5, 5},   {6, 7},
                                     {7, 9},   {9, 6},   {10, 8},  {11, 10}, {12, 11}, {13, 12},
                                     {14, 13}, {15, 14}, {16, 16}, {17, 17}};
const std::map<int, int> kHvToPrv = {{1, 1}, {2, 3}, {5, 2}, {19, 4}};
const std::map<int, int> kPmToPrv = {{1, 1}, {2, 2}, {5, 3}, {6, 4}, {10, 5}, {18, 7}};

int32_t inRange(int64_t v) {
    return (v >= 1 && v <= 2147483646) ? static_cast<int32_t>(v) : 0;
}

int64_t positive(int64_t v) {
    return v >= 1 ? v : 0;
}

std::string timeText(int64_t t) {
    if (t <= 0)
        return "";
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

std::string joinList(const sList* list, const char* sep) {
    std::string out;
    if (list == nullptr)
        return out;
    for (sListNode* n = list->first; n != nullptr; n = n->next) {
        if (!out.empty())
            out += sep;
        out += static_cast<const char*>(n->datum);
    }
    return out;
}

int filterText(int level, const char* key, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = wmc_syslog_filter(level, key, format, ap);
    va_end(ap);
    return r;
}

// Offers every line under its key; writes the whole record when any line is
// new or changed.
using Lines = std::vector<std::pair<std::string, std::string>>;
void printRecord(int level, const Lines& lines) {
    bool changed = false;
    for (const auto& l : lines)
        if (filterText(level, l.first.c_str(), "%s", l.second.c_str()) == 1)
            changed = true;
    if (changed)
        for (const auto& l : lines)
            wmc_log(level, "%s", l.second.c_str());
}

// Names ten to a line, under keys numbered by line.
void addNameLines(Lines* lines, const std::string& keyBase, const char* fn,
                  const std::vector<std::string>& names) {
    for (size_t i = 0; i < names.size(); i += 10) {
        std::string text = std::string(fn) + ":";
        for (size_t j = i; j < names.size() && j < i + 10; j++)
            text += " " + names[j];
        lines->emplace_back(keyBase + " " + std::to_string(i / 10), text);
    }
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return "";
    std::string s(text);
    free(text);
    return s;
}

void callUpdateResources(wmcMachine* m, wmcTemplate* oldT, wmcTemplate* newT) {
    if (_gparams.update_host_resources != nullptr)
        _gparams.update_host_resources(m, oldT, newT);
}

}  // namespace

const char* wmc_mstate_name(int state) {
    return (state >= 1 && state <= 22) ? kStateNames[state] : "unknown";
}

const char* wmc_pstate_name(uint32_t pstate) {
    return (pstate & WMC_PS_IN_PROVISION) ? "in_provision" : "";
}

int wmc_is_vm_active(int state) {
    switch (state) {
        case 1:
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 20:
        case 21:
            return 1;
        default:
            return 0;
    }
}

int get_wmc_mstate(const prvMachine* m) {
    if (m == nullptr)
        return 0;
    switch (m->mtype) {
        case 3: {
            int s = lookup(kVmStates, m->mstate);
            if (s == 0)
                wmc_log(LOG_DEBUG, "%s: machid <%s> mstate <%d>", __func__, orEmpty(m->machid),
                        m->mstate);
            return s;
        }
        case 1:
            return lookup(kHvStates, m->mstate);
        case 2: {
            int32_t pmKind = m->kindData != nullptr ? *static_cast<const int32_t*>(m->kindData) : 0;
            if (pmKind == 0)
                return 0;
            if (pmKind == 2)
                return WMC_MS_PROVISIONING;
            return lookup(kPmStates, m->mstate);
        }
        default:
            return 0;
    }
}

int wmc_mstate_to_prv(const wmcMachine* m) {
    if (m->type & (WMC_MT_HV | WMC_MT_HVPM))
        return lookup(kHvToPrv, m->state);
    if (m->type == WMC_MT_VM)
        return lookup(kVmToPrv, m->state);
    return lookup(kPmToPrv, m->state);
}

void wmc_free_machine(wmcMachine* m) {
    if (m == nullptr)
        return;
    for (char* s : {m->machid, m->mname, m->hname, m->resgroup, m->templatename, m->hvid,
                    m->hypertype, m->hyperid, m->destHyperid, m->pmid, m->text2, m->prvTemplateName,
                    m->ppsName, m->ppsArgs})
        free(s);
    wmc_strlist_free(m->rglist);
    wmc_strlist_free(m->workinfo);
    free(m);
}

void wmc_free_mcb(wmcMcb* mcb) {
    if (mcb == nullptr)
        return;
    wmc_free_machine(mcb->machine);
    wmc_list_free(mcb->vmsOn);
    wmc_list_free(mcb->vmsAll);
    free(mcb->prvMachineId);
    free(mcb->hvId);
    free(mcb->hname);
    free(mcb);
}

wmcMachine* _wmc_create_machine_byprv(const prvMachine* p) {
    if (p == nullptr || wmc_empty(p->machid))
        return nullptr;
    auto* m = static_cast<wmcMachine*>(calloc(1, sizeof(wmcMachine)));
    if (m == nullptr)
        return nullptr;
    bool ok = true;
    if (p->mtype == 3) {
        m->machid = strdup(p->machid);
        m->hname = officialOrCopy(p->hostname);
    } else {
        m->hname = wmc_empty(p->hostname) ? nullptr : _wmc_get_hname(p->hostname);
        if (m->hname == nullptr) {
            free(m);
            return nullptr;
        }
        m->machid = strdup(m->hname);
    }
    if (!wmc_empty(p->templatename)) {
        zuConfTemplate* conf = wmc_get_zuConfTemplate_by_key(p->templatename, p->ppsName);
        if (conf != nullptr)
            m->templatename = strdup(conf->name);
        else
            wmc_log(LOG_DEBUG,
                    "%s: Unknown VR template for the machine <%s>, with the PRV template name <%s> "
                    "and the post provisioning script name <%s>",
                    __func__, m->machid, p->templatename, orEmpty(p->ppsName));
    }
    m->resgroup = dupOrNull(p->resgroup);
    m->mname = dupOrNull(p->mname);
    m->type = m->sup_type = p->mtype == 1   ? WMC_MT_HV
                            : p->mtype == 2 ? WMC_MT_PM
                            : p->mtype == 3 ? WMC_MT_VM
                                            : 0;
    m->state = m->prvState = get_wmc_mstate(p);
    m->destHyperid = dupOrNull(p->destHyperid);
    m->maxmem = inRange(p->maxmem);
    m->ncpus = inRange(p->ncpus);
    m->mem = inRange(p->mem);
    m->lastPowerOn = positive(p->lastPowerOn);
    m->lastPowerOff = positive(p->lastPowerOff);
    m->createTime = positive(p->createTime);
    if (!wmc_empty(p->resgroup)) {
        m->rglist = slistCreate();
        char* rg = strdup(p->resgroup);
        ok = m->rglist != nullptr && rg != nullptr && slistPush(m->rglist, rg) == 0;
    }
    if (p->mtype == 1) {
        m->hypertype = dupOrNull(static_cast<const char*>(p->kindData));
        m->hvid = strdup(p->machid);
    } else if (p->mtype == 2) {
        m->pmid = strdup(p->machid);
    } else if (p->mtype == 3) {
        m->hyperid = officialOrCopy(static_cast<const char*>(p->kindData));
    }
    if (!ok || m->machid == nullptr) {
        wmc_free_machine(m);
        return nullptr;
    }
    return m;
}

wmcMcb* wmc_new_mcb(const prvMachine* p, int known) {
    wmcMachine* m = _wmc_create_machine_byprv(p);
    if (m == nullptr)
        return nullptr;
    auto* mcb = static_cast<wmcMcb*>(calloc(1, sizeof(wmcMcb)));
    if (mcb == nullptr) {
        wmc_free_machine(m);
        return nullptr;
    }
    mcb->machine = m;
    mcb->prvMachineId = strdup(p->machid);
    if (m->type & WMC_MT_VM)
        mcb->hname = dupOrNull(m->hname);
    mcb->vmsOn = slistCreate();
    mcb->vmsAll = slistCreate();
    if (mcb->prvMachineId == nullptr || mcb->vmsOn == nullptr || mcb->vmsAll == nullptr) {
        wmc_free_mcb(mcb);
        return nullptr;
    }
    m->text2 = dupOrNull(p->text2);
    m->prvTemplateName = dupOrNull(p->templatename);
    m->ppsName = dupOrNull(p->ppsName);
    m->ppsArgs = dupOrNull(p->ppsArgs);
    if (known)
        return mcb;
    if (_gparams.update_host_resources != nullptr) {
        if (!wmc_empty(m->templatename)) {
            wmcTemplate* t = wmc_get_template_resources(m->templatename);
            if (t != nullptr)
                callUpdateResources(m, nullptr, t);
        } else if (m->type & (WMC_MT_HV | WMC_MT_HVPM)) {
            zuHvResGroup* g = wmc_get_hv_rg_by_name(m->resgroup);
            if (g != nullptr && (g->flags & ZU_RG_ALSO_PM) && !wmc_empty(g->templateName)) {
                wmcTemplate* t = wmc_get_template_resources(g->templateName);
                if (t != nullptr)
                    callUpdateResources(m, nullptr, t);
            }
        }
    }
    if (m->state == WMC_MS_OFF || m->state == WMC_MS_STARTING || m->state == WMC_MS_SHUTTING_DOWN)
        m->mflags |= WMC_MF_NEED_RESTART;
    if (!wmc_empty(m->mname) && wmc_is_machine_in_preinstall_tab(m->mname) == 1)
        m->mflags |= WMC_MF_PREINSTALL;
    return mcb;
}

wmcMcb* _wmc_update_mcb(wmcMcb* old, const prvMachine* p) {
    if (old == nullptr || old->machine == nullptr)
        return nullptr;
    wmcMcb* nb = wmc_new_mcb(p, (old->flag & WMC_CB_PLACEHOLDER) ? 0 : 1);
    if (nb == nullptr)
        return nullptr;
    wmcMachine* om = old->machine;
    wmcMachine* nm = nb->machine;
    nm->pstate = om->pstate;
    nm->mflags |= om->mflags;
    if (((old->flag & WMC_CB_STATE_LOST) && nm->prvState == 0) ||
        (om->prvState == WMC_MS_ON && nm->prvState == 0))
        nb->flag |= WMC_CB_STATE_LOST;
    if (om->lastFinished > 0 &&
        (nm->prvState == WMC_MS_ON || (nm->prvState == 0 && (nb->flag & WMC_CB_STATE_LOST))))
        nm->lastFinished = om->lastFinished;
    if ((nm->type & WMC_MT_VM) && wmc_empty(nb->hname))
        nb->hname = dupOrNull(old->hname);
    nm->workinfo = om->workinfo;
    om->workinfo = nullptr;
    if (old->nFailed > 0)
        nb->nFailed = old->nFailed;
    if (old->ineligibleSince > 0)
        nb->ineligibleSince = old->ineligibleSince;
    nm->prevState = om->prevState;

    if (_gparams.mod_host_state != nullptr && nm->workinfo != nullptr && nm->workinfo->count > 0 &&
        nm->state != nm->prevState &&
        ((nm->prevState == WMC_MS_ON && !(nb->flag & WMC_CB_STATE_LOST) &&
          nm->state != WMC_MS_SUSPENDING && nm->state != WMC_MS_SUSPEND) ||
         nm->prevState == WMC_MS_OFF || nm->prevState == WMC_MS_SUSPEND)) {
        char* host = wmc_get_hname_by_machineid(om->machid);
        int rc =
            _gparams.mod_host_state(host, static_cast<int>(nm->type), nm->state, nm->prevState);
        wmc_log(LOG_DEBUG,
                rc < 0 ? "%s: failed mod_host_state(%s) %s -> %s"
                       : "%s: done mod_host_state(%s) %s -> %s",
                __func__, orEmpty(host), wmc_mstate_name(nm->prevState),
                wmc_mstate_name(nm->state));
        free(host);
    }
    if (nm->state != nm->prevState && nm->prevState == WMC_MS_ON &&
        (om->state == WMC_MS_OFF || om->state == WMC_MS_STARTING ||
         om->state == WMC_MS_SHUTTING_DOWN))
        nm->mflags |= WMC_MF_NEED_RESTART;
    nm->prevState = nm->state;

    if (nm->pstate & WMC_PS_IN_PROVISION) {
        if (nm->pstate & (WMC_PS_IN_GRACE | WMC_PS_STATE_SET))
            nm->state = om->state;
        if ((nm->type & WMC_MT_VM) && nm->state == WMC_MS_STARTING) {
            free(nm->hyperid);
            nm->hyperid = dupOrNull(om->hyperid);
            free(nm->templatename);
            nm->templatename = dupOrNull(om->templatename);
            nm->ncpus = om->ncpus;
            nm->maxmem = om->maxmem;
        } else if (nm->pstate & WMC_PS_SWITCHING) {
            nm->state = WMC_MS_PROVISIONING;
        }
    } else if (nm->pstate & WMC_PS_KEEP_ONCE) {
        nm->state = om->state;
        nm->pstate &= ~static_cast<uint32_t>(WMC_PS_KEEP_ONCE);
    }
    if (!((nm->type & WMC_MT_VM) && wmc_is_vm_active(nm->state))) {
        free(nm->hyperid);
        nm->hyperid = nullptr;
    }
    if (_gparams.update_host_resources != nullptr && !wmc_empty(nm->templatename) &&
        (wmc_empty(om->templatename) || strcmp(nm->templatename, om->templatename) != 0))
        callUpdateResources(
            nm,
            wmc_empty(om->templatename) ? nullptr : wmc_get_template_resources(om->templatename),
            wmc_get_template_resources(nm->templatename));
    return nb;
}

void wmc_link_vm_to_hv(wmcMcb* vm, wmcMcb* hv) {
    if (vm == nullptr || hv == nullptr)
        return;
    if (wmc_is_vm_active(vm->machine->state)) {
        vm->hyper = hv;
        slistPush(hv->vmsOn, vm);
    }
    slistPush(hv->vmsAll, vm);
    free(vm->hvId);
    vm->hvId = wmc_strdup(hv->machine->machid);
}

int wmc_set_machine_resgroup(wmcMcb* mcb, const char* name) {
    if (mcb == nullptr || mcb->machine == nullptr)
        return -1;
    wmcMachine* m = mcb->machine;
    free(m->resgroup);
    m->resgroup = nullptr;
    wmc_strlist_free(m->rglist);
    m->rglist = nullptr;
    if (wmc_empty(name))
        return 0;
    m->resgroup = strdup(name);
    m->rglist = slistCreate();
    char* copy = strdup(name);
    if (m->resgroup == nullptr || m->rglist == nullptr || copy == nullptr ||
        slistPush(m->rglist, copy) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}

int wmc_fill_pm_info(wmcMcb* mcb, const prvMachine* p) {
    if (mcb == nullptr || p == nullptr || p->mtype != 2)
        return -1;
    wmcMachine* m = mcb->machine;
    free(m->pmid);
    m->pmid = wmc_strdup(p->machid);
    for (auto field :
         {std::make_pair(&m->text2, p->text2), std::make_pair(&m->prvTemplateName, p->templatename),
          std::make_pair(&m->ppsName, p->ppsName), std::make_pair(&m->ppsArgs, p->ppsArgs)}) {
        free(*field.first);
        *field.first = dupOrNull(field.second);
    }
    if (m->ncpus < 1)
        m->ncpus = inRange(p->ncpus);
    if (m->maxmem < 1)
        m->maxmem = inRange(p->maxmem);
    return 0;
}

int wmc_set_machine_pmid(wmcMcb* mcb, const char* id) {
    if (mcb == nullptr || mcb->machine == nullptr)
        return -1;
    free(mcb->machine->pmid);
    mcb->machine->pmid = wmc_strdup(id);
    return 0;
}

int wmc_fillMachineByMcb(const wmcMcb* mcb, prvMachine** out) {
    if (mcb == nullptr || mcb->machine == nullptr || out == nullptr)
        return -1;
    const wmcMachine* m = mcb->machine;
    auto* p = static_cast<prvMachine*>(calloc(1, sizeof(prvMachine)));
    if (p == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return -1;
    }
    p->machid = wmc_strdup(m->machid);
    p->mname = wmc_strdup(m->mname);
    p->hostname = wmc_strdup(m->hname);
    p->resgroup = wmc_strdup(m->resgroup);
    p->templatename = wmc_strdup(m->prvTemplateName);
    p->text2 = wmc_strdup(m->text2);
    p->ppsName = wmc_strdup(m->ppsName);
    p->ppsArgs = wmc_strdup(m->ppsArgs);
    p->lastPowerOff = m->lastPowerOff;
    p->lastPowerOn = m->lastPowerOn;
    p->createTime = m->createTime;
    p->ncpus = m->ncpus;
    p->maxmem = m->maxmem;
    p->mstate = wmc_mstate_to_prv(m);
    if (m->type & (WMC_MT_HV | WMC_MT_HVPM)) {
        p->mtype = 1;
        p->kindData = wmc_strdup(m->hypertype);
    } else if (m->type == WMC_MT_VM) {
        p->mtype = 3;
        p->kindData = dupOrNull(mcb->hvId);
    } else {
        p->mtype = 2;
        auto* kind = static_cast<int32_t*>(malloc(sizeof(int32_t)));
        if (kind != nullptr)
            *kind = 3;
        p->kindData = kind;
    }
    *out = p;
    return 0;
}

int wmc_fillTemplateByTcb(const wmcTcb* tcb, prvTemplate** out) {
    if (tcb == nullptr || tcb->tmpl == nullptr || out == nullptr)
        return -1;
    const wmcTemplate* t = tcb->tmpl;
    auto* p = static_cast<prvTemplate*>(calloc(1, sizeof(prvTemplate)));
    if (p == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return -1;
    }
    p->templateId = wmc_strdup(t->tid);
    p->templateName = wmc_strdup(t->tname);
    p->tword2 = t->attr;
    p->hypertype = t->hypertype;
    if (t->tattrib & 0x4) {
        p->ttype = 1;
        p->u.resgroup = wmc_strdup(t->resgroup);
    } else if (t->tattrib & 0x8) {
        p->ttype = 2;
        int n = t->hosts != nullptr ? t->hosts->count : 0;
        p->u.hosts = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
        if (p->u.hosts == nullptr) {
            free(p->templateId);
            free(p->templateName);
            free(p);
            wmc_log(LOG_ERR, "%s: out of memory", __func__);
            return -1;
        }
        int i = 0;
        for (sListNode* h = n > 0 ? t->hosts->first : nullptr; h != nullptr; h = h->next)
            p->u.hosts[i++] = strdup(static_cast<char*>(h->datum));
    }
    *out = p;
    return 0;
}

wmcTemplate* wmc_new_template(const prvTemplate* p) {
    if (p == nullptr)
        return nullptr;
    auto* t = static_cast<wmcTemplate*>(calloc(1, sizeof(wmcTemplate)));
    if (t == nullptr)
        return nullptr;
    t->tid = wmc_strdup(p->templateId);
    t->tname = wmc_strdup(p->templateName);
    t->hypertype = (p->hypertype >= 1 && p->hypertype <= 4) ? p->hypertype : 0;
    t->attr = p->tword2;
    t->tattrib = p->ttype == 1 ? 0x4 : p->ttype == 2 ? 0x8 : 0;
    t->tattrib |= (t->attr == 1 || t->attr == 2) ? static_cast<uint32_t>(t->attr) : 0x1;
    if (p->ttype == 1) {
        t->resgroup = wmc_strdup(p->u.resgroup);
    } else if (p->ttype == 2) {
        t->hosts = slistCreate();
        for (size_t i = 0; t->hosts != nullptr && p->u.hosts != nullptr && p->u.hosts[i]; i++) {
            char* h = strdup(p->u.hosts[i]);
            if (h != nullptr)
                slistPush(t->hosts, h);
        }
    }
    return t;
}

wmcTcb* wmc_new_tcb(const prvTemplate* p) {
    wmcTemplate* t = wmc_new_template(p);
    if (t == nullptr)
        return nullptr;
    auto* tcb = static_cast<wmcTcb*>(calloc(1, sizeof(wmcTcb)));
    if (tcb == nullptr) {
        wmc_free_template(t);
        return nullptr;
    }
    tcb->tmpl = t;
    return tcb;
}

int wmc_copy_template(const wmcTemplate* src, wmcTemplate** out) {
    if (src == nullptr || out == nullptr)
        return -1;
    auto* t = static_cast<wmcTemplate*>(calloc(1, sizeof(wmcTemplate)));
    if (t == nullptr)
        return -1;
    t->tattrib = src->tattrib;
    t->attr = src->attr;
    t->hypertype = src->hypertype;
    t->name = wmc_strdup(src->name);
    t->tname = wmc_strdup(src->tname);
    t->tid = wmc_strdup(src->tid);
    t->resgroup = wmc_strdup(src->resgroup);
    t->ppsName = wmc_strdup(src->ppsName);
    t->ppsArgs = wmc_strdup(src->ppsArgs);
    t->description = wmc_strdup(src->description);
    if (src->hosts != nullptr) {
        t->hosts = slistCreate();
        // Appending keeps the order of the source list.
        for (sListNode* n = src->hosts->first; t->hosts != nullptr && n != nullptr; n = n->next) {
            char* h = wmc_strdup(static_cast<char*>(n->datum));
            if (h != nullptr)
                slistAppend(t->hosts, h);
        }
    }
    *out = t;
    return 0;
}

void wmc_free_template(wmcTemplate* t) {
    if (t == nullptr)
        return;
    for (char* s : {t->name, t->tname, t->tid, t->resgroup, t->ppsName, t->ppsArgs, t->description})
        free(s);
    wmc_strlist_free(t->hosts);
    free(t->resources);
    free(t);
}

void wmc_free_tcb(wmcTcb* tcb) {
    if (tcb == nullptr)
        return;
    wmc_free_template(tcb->tmpl);
    free(tcb);
}

int wmc_cmp_tid(const wmcTemplate* a, const wmcTemplate* b) {
    if (a == nullptr || b == nullptr)
        return -1;
    return wmc_strcmp(a->tid, b->tid);
}

int wmc_cmp_template_name(const wmcTemplate* a, const wmcTemplate* b) {
    if (a == nullptr || b == nullptr)
        return -1;
    return wmc_strcmp(a->name, b->name);
}

wmcRgInfo* wmc_new_rg_info(const char* name, int types, int flags) {
    auto* info = static_cast<wmcRgInfo*>(calloc(1, sizeof(wmcRgInfo)));
    if (info == nullptr)
        return nullptr;
    info->name = wmc_strdup(name);
    info->types = types;
    info->flags = flags;
    info->templates = slistCreate();
    info->vms = slistCreate();
    info->hosts = slistCreate();
    if (info->name == nullptr || !info->templates || !info->vms || !info->hosts) {
        wmc_free_rg_info(info);
        return nullptr;
    }
    return info;
}

void wmc_free_rg_info(wmcRgInfo* info) {
    if (info == nullptr)
        return;
    free(info->name);
    free(info->templateName);
    wmc_list_free(info->templates);
    wmc_list_free(info->vms);
    wmc_list_free(info->hosts);
    free(info);
}

wmcRg* wmc_new_rg(const char* name, int types, int flags) {
    auto* g = static_cast<wmcRg*>(calloc(1, sizeof(wmcRg)));
    if (g == nullptr)
        return nullptr;
    g->info = wmc_new_rg_info(name, types, flags);
    g->vmTab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    g->hostTab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (g->info == nullptr || g->vmTab == nullptr || g->hostTab == nullptr) {
        wmc_free_rg_info(g->info);
        free(g->vmTab);
        free(g->hostTab);
        free(g);
        return nullptr;
    }
    h_initTab(g->vmTab, 200);
    h_initTab(g->hostTab, 200);
    return g;
}

void wmc_free_rg(wmcRg* g) {
    if (g == nullptr)
        return;
    wmc_free_rg_info(g->info);
    for (hTab* t : {g->vmTab, g->hostTab}) {
        h_freeTab_(t, H_KEEP_VALUES);
        free(t);
    }
    free(g);
}

int wmc_rg_add_types(wmcRgInfo* info, int bits) {
    if (info == nullptr || bits < 0)
        return -1;
    info->types |= bits;
    return 0;
}

// ---- Printers
// -------------------------------------------------------------------------------------

void wmc_print_machine(int level, const wmcMachine* m) {
    if (m == nullptr)
        return;
    std::string finished = timeText(m->lastFinished);
    if (m->lastFinished > 0 && _gparams.reprovision_grace_period > 0 &&
        pfTime() - m->lastFinished < _gparams.reprovision_grace_period)
        finished += "; in grace period";
    Lines lines;
    std::string key = std::string(__func__) + " " + orEmpty(m->machid);
    lines.emplace_back(
        key,
        fmt("%s: machid <%s> mname <%s> type <0x%x> sup_type <0x%x> state <%s> QRD state <%s> "
            "pstate <0x%x><%s> hname <%s> resgroup <%s> templatename <%s> QRD template name "
            "<%s> PostProvisioningScript name <%s> maxmem <%d> ncpus <%d> mem <%d> "
            "lastPowerOn <%" PRId64 "> lastPowerOff <%" PRId64
            "> flags <0x%x> hvid <%s> hypertype <%s> hyperid <%s> destHyperid <%s> pmid "
            "<%s> workinfo <%s> numrg %d latest workinfo finished <%s> %s %s ",
            __func__, orEmpty(m->machid), orEmpty(m->mname), m->type, m->sup_type,
            wmc_mstate_name(m->state), wmc_mstate_name(m->prvState), m->pstate,
            wmc_pstate_name(m->pstate), orEmpty(m->hname), orEmpty(m->resgroup),
            orEmpty(m->templatename), orEmpty(m->prvTemplateName), orEmpty(m->ppsName), m->maxmem,
            m->ncpus, m->mem, m->lastPowerOn, m->lastPowerOff, m->mflags, orEmpty(m->hvid),
            orEmpty(m->hypertype), orEmpty(m->hyperid), orEmpty(m->destHyperid), orEmpty(m->pmid),
            joinList(m->workinfo, ", ").c_str(), m->rglist != nullptr ? m->rglist->count : 0,
            finished.c_str(), (m->mflags & WMC_MF_CLOSED_BY_ADMIN) ? "HCLOSED_BY_ADMIN" : "",
            (m->mflags & WMC_MF_INELIGIBLE) ? "INELIGIBLE_BY_THRESHOLD" : ""));
    if (m->rglist != nullptr && m->rglist->count > 0) {
        lines.emplace_back(key + " rg", fmt("%s: resource groups", __func__));
        std::vector<std::string> names;
        for (sListNode* n = m->rglist->first; n != nullptr; n = n->next)
            names.emplace_back(static_cast<char*>(n->datum));
        addNameLines(&lines, key + " rg", __func__, names);
    }
    printRecord(level, lines);
}

void _wmc_print_mcb(int level, const wmcMcb* mcb) {
    if (mcb == nullptr || mcb->machine == nullptr)
        return;
    Lines lines;
    std::string key = std::string(__func__) + " " + orEmpty(mcb->machine->machid);
    lines.emplace_back(
        key, fmt("%s: machine id <%s> flag <0x%x> hyper <%s> nFailed <%d> numvm <%d>", __func__,
                 orEmpty(mcb->prvMachineId), mcb->flag,
                 mcb->hyper != nullptr ? orEmpty(mcb->hyper->machine->machid) : "", mcb->nFailed,
                 mcb->vmsOn != nullptr ? mcb->vmsOn->count : 0));
    if (mcb->vmsOn != nullptr && mcb->vmsOn->count > 0) {
        lines.emplace_back(key + " vms", fmt("%s: vm on hypervisor", __func__));
        std::vector<std::string> names;
        for (sListNode* n = mcb->vmsOn->first; n != nullptr; n = n->next)
            names.emplace_back(orEmpty(static_cast<wmcMcb*>(n->datum)->machine->machid));
        addNameLines(&lines, key + " vms", __func__, names);
    }
    printRecord(level, lines);
    wmc_print_machine(level, mcb->machine);
}

void wmc_print_template(int level, const wmcTemplate* t) {
    if (t == nullptr || !_gparams.debug)
        return;
    Lines lines;
    std::string key = std::string(__func__) + " " + orEmpty(t->tid) + " " + orEmpty(t->name);
    lines.emplace_back(key,
                       fmt("%s: tname <%s> tid <%s> tattrib <0x%x> hypertype <%d> resgroup "
                           "<%s> nhost <%d>",
                           __func__, orEmpty(t->tname), orEmpty(t->tid), t->tattrib, t->hypertype,
                           orEmpty(t->resgroup), t->hosts != nullptr ? t->hosts->count : 0));
    if (t->hosts != nullptr && t->hosts->count > 0) {
        lines.emplace_back(key + " hosts", fmt("%s: hosts:", __func__));
        std::vector<std::string> names;
        for (sListNode* n = t->hosts->first; n != nullptr; n = n->next)
            names.emplace_back(static_cast<char*>(n->datum));
        addNameLines(&lines, key + " hosts", __func__, names);
    }
    lines.emplace_back(key + " nres",
                       fmt("%s: %d provisionable resources ", __func__, t->nresources));
    std::string line;
    int lineNo = 0;
    for (int i = 0; i < t->nresources; i++) {
        const zuResAttr* r = t->resources[i];
        std::string item = r->type == ZU_RES_BOOLEAN
                               ? orEmpty(r->name)
                               : std::string(orEmpty(r->name)) + "(" + orEmpty(r->value) + ")";
        if (!line.empty() && line.size() + item.size() + 2 > 511) {
            lines.emplace_back(key + " res " + std::to_string(lineNo++), line);
            line.clear();
        }
        line += line.empty() ? item : ", " + item;
    }
    if (!line.empty())
        lines.emplace_back(key + " res " + std::to_string(lineNo), line);
    printRecord(level, lines);
}

void wmc_print_tcb(int level, const wmcTcb* tcb) {
    if (tcb != nullptr)
        wmc_print_template(level, tcb->tmpl);
}

void wmc_print_resgroup(int level, const wmcRg* g) {
    if (g == nullptr || g->info == nullptr)
        return;
    const wmcRgInfo* info = g->info;
    Lines lines;
    std::string key = std::string(__func__) + " " + orEmpty(info->name);
    lines.emplace_back(
        key, fmt("%s: name <%s> attrib <0x%x> type <%d> hvtemplate <%s> numtmpl <%d> "
                 "numvm <%d> numhost <%d>",
                 __func__, orEmpty(info->name), static_cast<unsigned>(info->types), info->flags,
                 orEmpty(info->templateName), info->templates->count, info->vms->count,
                 info->hosts->count));
    struct Section {
        const char* title;
        const sList* list;
        bool templates;
    } sections[] = {{"templates: ", info->templates, true},
                    {"vms:", info->vms, false},
                    {"hosts:", info->hosts, false}};
    for (const auto& s : sections) {
        lines.emplace_back(key + " " + s.title, fmt("%s: %s", __func__, s.title));
        std::vector<std::string> names;
        for (sListNode* n = s.list->first; n != nullptr; n = n->next)
            names.emplace_back(s.templates ? orEmpty(static_cast<wmcTemplate*>(n->datum)->tid)
                                           : orEmpty(static_cast<wmcMachine*>(n->datum)->machid));
        addNameLines(&lines, key + " " + s.title, __func__, names);
    }
    printRecord(level, lines);
}
