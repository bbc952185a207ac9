// The inventory of the VM provisioning module: the module's picture of what
// the external provisioning library manages (hypervisors, physical machines,
// virtual machines, templates, resource groups) and its own knowledge of
// each machine (workinfo, provisioning state, flags, failure counts, and a
// backlog for machines the library does not report yet).
//
// Everything is in memory.  One re-entrant inventory lock guards every
// table, list and record; operations take it themselves and may be called
// with it held, except the look-ups marked "no lock", meant for callers that
// hold it.  Pointers handed out stay valid until the next inventory update
// or clean pass.  Lists grow at the front: the first element of a list is
// the one added last, and the picking rules depend on that.
#pragma once

#include <cstdint>

#include "util/hashtab.h"
#include "util/lists.h"
#include "util/queuelink.h"
#include "util/slist.h"

struct zuResAttr;
struct prvMachine;
struct prvTemplate;
struct provAction;
struct provRequest;

// Machine type bits.
enum { WMC_MT_HV = 1, WMC_MT_PM = 2, WMC_MT_VM = 4, WMC_MT_HVPM = 8 };

// Provisioning state bits (pstate).
enum {
    WMC_PS_IN_PROVISION = 0x1,
    WMC_PS_SWITCHING = 0x2,
    WMC_PS_IN_GRACE = 0x4,
    WMC_PS_STATE_SET = 0x8,
    WMC_PS_KEEP_ONCE = 0x10,
};

// Machine flag bits (mflags).
enum {
    WMC_MF_TTL_PASSED = 0x1,
    WMC_MF_MAX_LIFETIME = 0x2,
    WMC_MF_CLOSED_BY_ADMIN = 0x4,
    WMC_MF_INELIGIBLE = 0x8,
    WMC_MF_NEED_RESTART = 0x10,
    WMC_MF_PREINSTALL = 0x20,
    WMC_MF_PURGE = 0x40,
};

// Control block flag bits.
enum {
    WMC_CB_STALE = 0x1,
    WMC_CB_IGNORED = 0x2,
    WMC_CB_HVPM_TEMPLATE = 0x4,
    WMC_CB_STATE_LOST = 0x8,
    WMC_CB_PLACEHOLDER = 0x10,
};

// One machine as the module knows it; strings and lists are owned.
struct wmcMachine {
    char* machid;  // VM: the library id; hypervisor or PM: the official host name
    char* mname;
    uint32_t type;
    uint32_t sup_type;
    int32_t prevState;  // last state told to the host's state callback
    int32_t state;
    int32_t prvState;  // the library's state, mapped ("QRD state")
    uint32_t pstate;
    char* hname;
    char* resgroup;
    char* templatename;  // the configured template the machine comes from
    int32_t maxmem;
    int32_t ncpus;
    int32_t mem;
    sList* rglist;    // resource-group names
    sList* workinfo;  // jobs using the machine, or null
    char* hvid;       // hypervisor: its library id
    char* hypertype;  // hypervisor: its type text
    char* hyperid;    // VM: its hypervisor's host name
    char* destHyperid;
    char* pmid;  // PM: its library id
    int64_t lastPowerOn;
    int64_t lastPowerOff;
    int64_t createTime;
    uint32_t mflags;
    char* text2;
    char* prvTemplateName;  // "QRD template name"
    char* ppsName;
    char* ppsArgs;
    int64_t lastFinished;  // "latest workinfo finished"
};

// The machine control block: an entry of the VM list or the PM list.
struct wmcMcb {
    listEntry links;  // in the VM list or the PM list
    uint32_t flag;    // WMC_CB_*
    wmcMachine* machine;
    wmcMcb* hyper;  // occupying VM: its hypervisor's block (not owned)
    sList* vmsOn;   // hypervisor: blocks of the VMs occupying it (not owned)
    char* prvMachineId;
    sList* vmsAll;  // hypervisor: blocks of all its VMs (not owned)
    char* hvId;     // VM: its hypervisor's key
    char* hname;    // VM: host name kept across updates
    int32_t nFailed;
    int64_t ineligibleSince;
};

// One template: as the library reports it, or a copy of a configured
// template joined with it.  Strings are owned copies.
struct wmcTemplate {
    char* name;         // configured name; empty for a library-only template
    uint32_t tattrib;   // 0x4 resource-group, 0x8 host-list; 0x1/0x2 from attr
    char* tname;        // the library's template name
    char* tid;          // the library's template id
    char* resgroup;     // resource-group template: its group
    sList* hosts;       // host-list template: owned host names
    int32_t attr;       // attribute word; 0x1 a template for VMs
    int32_t hypertype;  // 1..4, else 0
    char* ppsName;
    char* ppsArgs;
    char* description;
    int32_t nresources;
    zuResAttr** resources;  // owned array; the entries belong to the configuration
};

// The template control block of the templates-by-id table.
struct wmcTcb {
    wmcTemplate* tmpl;
};

struct wmcRgInfo {
    char* name;
    char* templateName;  // hypervisor groups: the configured group's template
    int32_t flags;       // 0x1 a PM group from the library, 0x2 named in VR_VM_RESOURCE_GROUPS
    int32_t types;       // machine type bits served
    sList* templates;    // wmcTemplate (not owned)
    sList* vms;          // wmcMachine (not owned)
    sList* hosts;        // wmcMachine (not owned)
};

struct wmcRg {
    wmcRgInfo* info;
    hTab* vmTab;    // VM key -> block (not owned)
    hTab* hostTab;  // host key -> block (not owned)
};

// What the module knows of a machine that is not in the inventory.
struct wmcBacklog {
    int64_t attachedAt;
    sList* workinfo;
    uint32_t pstate;
    uint32_t mflags;
    int64_t lastFinished;
};

// One queued result of an asynchronous inventory query.
struct wmcInventoryItem {
    int32_t kind;    // 1 machine records, 2 template records
    int32_t status;  // 1 retrieved, 2 failed
    int32_t count;
    void** records;  // owned library records
};

struct wmcInventoryStats {
    int32_t hosts;
    int32_t hostsOn;
    int32_t hostCpus;
    int32_t hostCpusOn;
    int32_t hypervisors;
    int32_t hypervisorsOn;
    int32_t vms;
    int32_t vmsWithWorkinfo;
    int32_t vmsOn;
};

// The module's state shared by the inventory's units (wmc/resmgr.cc,
// wmc/wmcrec.cc and the update and housekeeping units).
struct wmcInventory {
    int initialised;
    hTab* byId;           // machid -> wmcMcb
    hTab* byHname;        // host key -> wmcMcb
    listHead* vmList;     // "virtual machine list"
    listHead* pmList;     // "physical host list"
    hTab* tmplById;       // tid -> wmcTcb (owned)
    hTab* tmplByPrvName;  // tname -> sList of wmcTcb
    hTab* configured;     // configured name -> sList of wmcTemplate copies (owned)
    hTab* resgroups;      // name -> wmcRg (owned)
    hTab* backlog;        // key -> wmcBacklog (owned)
    hTab* vmRgTab;        // names of VR_VM_RESOURCE_GROUPS
    hTab* vmPrefixTab;    // prefixes of VR_VM_PREFIX
    sList* purgeList;     // machine ids of VMs to purge
    queueHead* queue;     // wmcInventoryItem
    char* vmPrefix;
    int32_t minTtlSeconds;
    int64_t inventoryTime;
    int64_t lastRefresh;
    uint8_t nameCounter;
    char nameBuf[512];
    wmcInventoryStats stats;
};
extern wmcInventory wmcInv;

// ---- Set-up and tear-down --------------------------------------------------------
int _wmc_resmgr_init();
int wmc_resmgr_conf();
void _wmc_resmgr_fini();
void _wmc_lock_inventory();
void _wmc_unlock_inventory();
// Holds the inventory lock for a scope.
struct wmcInventoryLock {
    wmcInventoryLock() { _wmc_lock_inventory(); }
    ~wmcInventoryLock() { _wmc_unlock_inventory(); }
    wmcInventoryLock(const wmcInventoryLock&) = delete;
    wmcInventoryLock& operator=(const wmcInventoryLock&) = delete;
};
void _wmc_lock_inventory_ent();
void _wmc_unlock_inventory_ent();

// ---- Look-ups ------------------------------------------------------------------------
wmcMcb* _wmc_getmcbbyid(const char* key);
wmcMachine* wmc_getmachinebyid(const char* key);
wmcMcb* _wmc_getmcbbyhname(const char* name);
wmcMachine* wmc_getmachinebyhname(const char* name);
wmcMachine* wmc_get_machine_by_id(const char* key, int lookupBits);
wmcMachine* wmc_get_machine_by_id_ex(const char* key, int lookupBits, int report);
char* wmc_get_hname_by_machineid(const char* key);  // new copy
char* wmc_get_PRV_machineId(const char* host);      // new copy
char* wmc_get_hv_resgroup(const char* host);        // new copy
sList* wmc_get_vmlist_on_hv(const char* host);      // not a copy
sList* wmc_get_all_machines();                      // new list of wmcMachine
sList* wmc_get_vm_machines();
sList* wmc_get_pm_machines();
wmcTcb* wmc_get_tcb_by_id(const char* tid);
sList* wmc_get_tcbs_by_prv_name(const char* tname);  // no lock
sList* wmc_get_templates_by_name(const char* name);  // no lock
sList* wmc_get_configured_templates(const char* name);
wmcTemplate* wmc_get_template_resources(const char* name);
sList* wmc_get_all_template_copies();       // new list
wmcRg* wmc_get_resgroup(const char* name);  // no lock
sList* wmc_get_all_resgroups();             // new list of wmcRgInfo
int wmc_is_resgroup_for_vms(const char* name);
int wmc_is_hv_in_vm_resource_group(const char* host);
char* wmc_get_first_workinfo(const wmcMachine* machine);
sList* wmc_get_workinfo_by_hname(const char* name);
int32_t wmc_get_machine_min_ttl();
int32_t wmc_get_machine_max_lifetime();
int wmc_is_inventory_updated();
int64_t wmc_get_inventory_update_time();
int wmc_resmgr_get_stats(wmcInventoryStats* out);
int wmc_is_need_restart_by_hname(const char* name);
int wmc_unset_need_restart_by_hname(const char* name);

// ---- Changing the tables ----------------------------------------------------------------
// The caller keeps a refused block and frees it.
int _wmc_resmgr_addmach(wmcMcb* mcb, int applyBacklog);
void _wmc_resmgr_delmach(wmcMcb* mcb);
void _wmc_resmgr_delmach_by_id(const char* key);
int _wmc_resmgr_addtmpl(wmcTcb* tcb);
int wmc_add_template_by_name(wmcTemplate* copy);  // 0, -1, or -2 (duplicate tid)
wmcRg* wmc_add_resourceGroup(const char* name, int types, int flags);
void wmc_resgroup_add_machine(wmcRg* group, wmcMcb* mcb);
int wmc_resgroup_add_template(wmcRg* group, wmcTemplate* tmpl);
int wmc_add_tcb_by_prv_name(wmcTcb* tcb);
void wmc_resmgr_clear_template_resources();
int wmc_addWorkinfoTo(sList** list, const char* text);
int wmc_removeWorkinfoFrom(sList** list, const char* text);

// ---- Dynamic VM names -------------------------------------------------------------------
char* wmc_gen_dynamic_vm_name();
int wmc_is_dynamic_vm_name(const char* name, int exact, int64_t* out);

// ---- Placeholders ------------------------------------------------------------------------
int wmc_get_or_add_placeholder(const char* key, int type, const char* hname, wmcMcb** out);
int wmc_get_placeholder_by_hname(const char* name, int type, wmcMcb** out);
int wmc_add_placeholder(const char* key, int type);

// ---- Printing -------------------------------------------------------------------------------
void _wmc_resmgr_print_rgtab(int level);
void _wmc_resmgr_print_machtab(int level);
void _wmc_resmgr_print_tmpltab(int level);

// ---- The periodic work (inventory update, housekeeping, snapshot) -------------------------
// One update when forced or the interval passed since the last one.
int wmc_update_inventory(int force);
// A live update, else a replay of the snapshot; -1 only when both fail.
int wmc_force_update_inventory();
// 0, -1, or -100 after a snapshot replay (the inventory stays unready).
int wmc_update_inventory_ex(int fromSnapshot);
int wmc_query_inventory(int* nVm, prvMachine*** vms, int* nPm, prvMachine*** pms, int* nHv,
                        prvMachine*** hvs, int* nT, prvTemplate*** templates);
// The asynchronous worker's step: the newest answer replaces the queued one.
int wmc_enqueue_inventory();
// 0 with fresh arrays, 1 when nothing is queued yet, -1 on failure.
int wmc_retrieve_inventory(int* nVm, prvMachine*** vms, int* nHv, prvMachine*** hvs, int* nPm,
                           prvMachine*** pms, int* nT, prvTemplate*** templates);
void wmc_free_inventory_item(wmcInventoryItem* item);
void wmc_free_prv_record(int kind, void* record);
void _wmc_resmgr_update_templates(int count, prvTemplate** templates);
void _wmc_resmgr_update_hvs(int count, prvMachine** records);
void _wmc_resmgr_update_vms(int count, prvMachine** records);
void _wmc_resmgr_update_pms(int count, prvMachine** records);
void wmc_set_rg_template_names();
void wmc_update_min_ttl_flags();
void _wmc_resmgr_clean(int fromSnapshot);
int wmc_resmgr_log_inventoryLog();

// ---- Machine state keeping and housekeeping (wmc/mstate.cc) -------------------------------
// The backlog: what is known of machines the library does not report.  Ops:
// workinfo 1 remove, 2 add; pstate 2 set; mflags 2 set, 1 clear; time 2
// raises lastFinished.  The workinfo "NQX" is never buried.
int wmc_bury_backlog(const char* key, int workinfoOp, const char* workinfo, int pstateOp,
                     uint32_t pstate, int mflagsOp, uint32_t bits, int timeOp, int64_t time);
int wmc_resmgr_bury_machine_pstate(const char* key, const char* workinfo, int remove,
                                   uint32_t pstate, int64_t time);
int wmc_resmgr_bury_machine_mflags(const char* key, int clear, uint32_t bits);
int wmc_is_machine_in_backlog(const char* key);
void wmc_apply_backlog(const char* key, wmcMachine* machine, int keep);
// The backlog entry of the machine's key goes to the machine.
void wmc_apply_backlog_to_machine(wmcMachine* machine);
int wmc_cleanup_backlog();  // 0 when the backlog is empty afterwards, else 1
void wmc_dump_backlogs();
void _wmc_dump_backlog_attached(const char* key, const wmcBacklog* entry);
int wmc_setworkinfo_ex(wmcMachine* machine, const char* key, int lookupBits, const char* workinfo,
                       int op, uint32_t pstate, int placeholder, int64_t time);
int wmc_add_workinfo(const char* key, int lookupBits, const char* workinfo, int placeholder);
int wmc_remove_workinfo(const char* key, int lookupBits, const char* workinfo, int placeholder,
                        int64_t time);
int wmc_set_machine_pstate(const char* key, const char* workinfo, const provAction* action,
                           uint32_t pstate, int flags);
int wmc_unset_machine_pstate(const char* key, uint32_t bits, const char* workinfo, int flags);
int wmc_set_machine_in_transition(wmcMachine* machine, const provAction* action);
int wmc_set_machine_in_transition_by_machid(const char* key, const provAction* action, int quiet);
int wmc_is_machine_in_grace_period(const wmcMachine* machine);
int wmc_resmgr_set_machine_closed_by_hname(const char* host, int close);
int wmc_close_machine_by_hname(const char* host);
int wmc_open_machine_by_hname(const char* host);
int wmc_handle_failure_on_host(wmcMcb* mcb, int64_t time, const char* name);
int wmc_handle_failure_on_host_by_hname(const char* host, int64_t time);
int wmc_set_machine_ineligible_by_hname(wmcMcb* mcb, int64_t time, int replay);
int wmc_unset_machine_ineligible(wmcMcb* mcb, int replay);
int wmc_handle_machine_ineligible_by_hname(const char* host, int64_t time, int set);
int wmc_make_host_ineligible_by_hname(const char* host, int64_t time);
int wmc_make_host_eligible_by_hname(const char* host);
int wmc_resmgr_is_machine_ineligible(const wmcMachine* machine);  // 1 for none
int wmc_resmgr_is_machine_ineligible_by_name(const char* key);    // 1 when not found
// Housekeeping; the generated requests go to wmc_provision.
int wmc_machine_maxlifetime_check();
void _wmc_reach_max_life_time_vm(const wmcMachine* machine);
int wmc_garbage_collection();
int wmc_mark_vm_to_be_purged(wmcMachine* machine);
int wmc_purge_vm(wmcMachine* machine);
void wmc_purge_marked_vms();
int wmc_shutdown_vms_forcefully(sList* machines);
provRequest* _wmc_gen_req_forcepoweroff_vm(const wmcMachine* machine);
provRequest* _wmc_gen_req_uninstall_vm(const wmcMachine* machine);
int wmc_is_uninstall_with_poweroff(const char* key, const char* host);
void wmcMstateReset_();  // tests only

// ---- Picking and validation (wmc/mpick.cc) -----------------------------------------------
// Picks return a new copy of the machine's key, or null.
char* wmc_pick_a_machine_by_action(const provAction* action);
char* wmc_pick_a_machine_by_rg(const char* rgName, const provAction* action);
char* wmc_pick_a_machine_on_hv_by_action(const provAction* action);
char* wmc_pick_a_machine_from_mlist_by_action(sList* machines, const provAction* action);
char* wmc_pick_idle_vm_on_hv(const char* templ, int vcpus, int memory, const char* host);
int wmc_pick_preference(int opcode);  // 0 first, 1 longest on, 2 first past its minimum TTL
wmcTemplate* wmc_pick_1st_template_by_name_and_resource_group(const char* name, const char* group);
const char* wmc_pick_hypervisorNameByMachineExcept(const wmcMachine* machine);  // not a copy
int wmc_is_affordable_vm_on_hv(const char* hvKey, const wmcMachine* vm);
// 1 valid, 0 not: the check bits of the table (0x1 not in provisioning, 0x2
// on, 0x4 off, 0x8 host name, 0x10 no workinfo, 0x20 suspend, 0x40 must
// not exist, 0x80 TTL passed, 0x100 below max lifetime, 0x200 not closed,
// 0x400 eligible, 0x800 host ok).
int wmc_isMachineValid(const char* key, int typeBits, int checks, const char* templList, int ncpus,
                       int maxmem);
int wmc_is_any_template(const char* name);
int wmc_template_list_matches(const char* templ, const char* list);
const char* wmc_get_template_by_tid_and_prv_name(const char* name, const char* group);
int wmc_has_other_kind_template(const char* name, int typeBits);

// ---- Machine and template records (wmc/wmcrec.cc) ------------------------------------------
enum {
    WMC_MS_ON = 1,
    WMC_MS_OFF = 2,
    WMC_MS_SUSPENDING = 3,
    WMC_MS_SUSPEND = 4,
    WMC_MS_STARTING = 5,
    WMC_MS_SHUTTING_DOWN = 6,
    WMC_MS_PROVISIONING = 18,
};
const char* wmc_mstate_name(int state);
const char* wmc_pstate_name(uint32_t pstate);
int wmc_is_vm_active(int state);  // the VM occupies its hypervisor
int get_wmc_mstate(const prvMachine* m);
int wmc_mstate_to_prv(const wmcMachine* m);  // the library state of a snapshot record
wmcMachine* _wmc_create_machine_byprv(const prvMachine* m);
wmcMcb* wmc_new_mcb(const prvMachine* m, int known);
wmcMcb* _wmc_update_mcb(wmcMcb* old, const prvMachine* m);
void wmc_free_machine(wmcMachine* m);
void wmc_free_mcb(wmcMcb* mcb);  // the block, its machine, strings and lists
void wmc_link_vm_to_hv(wmcMcb* vm, wmcMcb* hv);
int wmc_set_machine_resgroup(wmcMcb* mcb, const char* name);
int wmc_fill_pm_info(wmcMcb* mcb, const prvMachine* m);
int wmc_set_machine_pmid(wmcMcb* mcb, const char* id);
int wmc_fillMachineByMcb(const wmcMcb* mcb, prvMachine** out);
int wmc_fillTemplateByTcb(const wmcTcb* tcb, prvTemplate** out);
wmcTemplate* wmc_new_template(const prvTemplate* t);
wmcTcb* wmc_new_tcb(const prvTemplate* t);
int wmc_copy_template(const wmcTemplate* tmpl, wmcTemplate** out);
void wmc_free_template(wmcTemplate* tmpl);
void wmc_free_tcb(wmcTcb* tcb);
int wmc_cmp_tid(const wmcTemplate* a, const wmcTemplate* b);
int wmc_cmp_template_name(const wmcTemplate* a, const wmcTemplate* b);
wmcRg* wmc_new_rg(const char* name, int types, int flags);
void wmc_free_rg(wmcRg* group);
wmcRgInfo* wmc_new_rg_info(const char* name, int types, int flags);
void wmc_free_rg_info(wmcRgInfo* info);
int wmc_rg_add_types(wmcRgInfo* info, int bits);
void wmc_print_machine(int level, const wmcMachine* m);
void _wmc_print_mcb(int level, const wmcMcb* mcb);
void wmc_print_template(int level, const wmcTemplate* t);
void wmc_print_tcb(int level, const wmcTcb* tcb);
void wmc_print_resgroup(int level, const wmcRg* group);
