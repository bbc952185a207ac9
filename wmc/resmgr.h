// The inventory of the VM provisioning module: what the external
// provisioning library manages (hypervisors, physical machines, virtual
// machines, templates, resource groups) and the module's own knowledge of
// each machine.  Everything is in memory, guarded by the inventory lock.
#pragma once

#include <cstdint>

#include "util/slist.h"

struct zuResAttr;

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

// Set-up and tear-down.
int _wmc_resmgr_init();
int wmc_resmgr_conf();
void _wmc_resmgr_fini();

// Templates.
sList* wmc_get_tcbs_by_prv_name(const char* tname);  // not a copy; no lock
int wmc_add_template_by_name(wmcTemplate* copy);     // 0, -1, or -2 (duplicate tid)
sList* wmc_get_templates_by_name(const char* name);  // not a copy; no lock
void wmc_resmgr_clear_template_resources();
void wmc_free_template(wmcTemplate* tmpl);

// The periodic work (inventory update, housekeeping, snapshot).
int wmc_update_inventory(int force);
int wmc_enqueue_inventory();
int wmc_machine_maxlifetime_check();
int wmc_garbage_collection();
int wmc_resmgr_log_inventoryLog();

// Machine and template records.
wmcTemplate* wmc_copy_template(const wmcTemplate* tmpl);
