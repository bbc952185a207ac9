// The module's XML configuration file, vr_conf.<cluster>.xml in VR_CONFDIR:
// parameters (VR_* names), hypervisor resource groups and machine templates.
// Reading checks every value: a bad one is reported with the file and line,
// replaced by its default or dropped, and remembered in the
// configuration-problem flag; only a missing or unparsable file, or a
// connection string that can be neither read nor built, fails the reading.
//
// Also here: the resource-type table through which template resources are
// checked against the host's resources, the template-resource table the
// daemon's adapter walks, and the connection string of the library logon.
//
// Thread-safety: the host's thread, while starting or reconfiguring.
#pragma once

#include <libxml/tree.h>

#include <cstdint>

#include "util/hashtab.h"
#include "wmc/wmc.h"

struct sharedInfo;
struct wmcTemplate;

// Flags of a resource group.
enum { ZU_RG_ALL = 1, ZU_RG_ALSO_PM = 2, ZU_RG_SWITCH = 4 };

// Resource type codes.
enum {
    ZU_RES_BOOLEAN = 1,
    ZU_RES_NUMERIC = 2,
    ZU_RES_STRING = 3,
    ZU_RES_BUILTIN = 4,
    ZU_RES_STATIC = 5,
    ZU_RES_NOT_PROVISIONABLE = 6,
    ZU_RES_NOT_HOSTBASED = 7,
};

// One ResourceGroup as parsed; freed once entered into the tables.
struct zuResourceGroup {
    char* name;
    char* templateName;
    int32_t flags;  // ZU_RG_*
    int32_t hostCount;
    char** hosts;  // grown 100 at a time
};

// What the group table keeps of a group.
struct zuHvResGroup {
    char* name;
    char* templateName;  // null when empty
    int32_t flags;
};

// One template resource; value is null for a Boolean.
struct zuResAttr {
    char* name;
    int32_t type;  // ZU_RES_*
    char* value;
};

// One configured template.
struct zuConfTemplate {
    char* name;
    char* trvnxTemplateName;
    char* ppsName;
    char* ppsArgs;
    char* description;
    hTab* resources;  // zuResAttr by name; created with the first resource
};

// A walk of the template-resource table.
struct wmcRestabIter {
    hTabIter iter;
    hEnt* cur;
};

// Reading.
int wmc_init_zu_conf(const char* path, wmc_gparams* params);
xmlNodePtr wmc_read_zu_conf(const char* path);  // also keeps the document for the end of reading
int wmc_construct_zu_conf(xmlNodePtr nodes, wmc_gparams* params);
int wmc_construct_zu_params(xmlNodePtr nodes, wmc_gparams* params);
int wmc_construct_zu_param(xmlNodePtr param, wmc_gparams* params);
int wmc_check_zu_params_relation(wmc_gparams* params);

// Resource groups.
int wmc_construct_zu_hv_rgs(xmlNodePtr nodes);
int wmc_add_hv_rg(const zuResourceGroup* group);
void wmc_dump_zu_hv_rgs();

// Templates.
int wmc_construct_zu_templates(xmlNodePtr nodes);
int wmc_construct_zu_template(xmlNodePtr tmpl);
int wmc_add_or_get_zuConfTemplate_by_keyName(zuConfTemplate* tmpl, int add, zuConfTemplate** out);
void wmc_dump_zuConfTemplateTab();

// Look-ups for the rest of the module.
zuHvResGroup* wmc_get_hv_rg_by_host(const char* host);
zuHvResGroup* wmc_get_hv_rg_by_name(const char* name);
zuConfTemplate* wmc_get_zuConfTemplate_by_key(const char* trvnxName, const char* ppsName);
zuConfTemplate* wmc_get_zuConfTemplate_by_templatename(const char* name);
int wmc_zuConfTemplate_exists(const char* name);
int wmc_copy_template_resources(const zuConfTemplate* tmpl, wmcTemplate* target);
int wmc_conf_has_errors();

// Resource types.
int wmc_initResTab(const sharedInfo* table);
void wmc_freeResTab();
int wmc_restab_type(const char* name);
int wmc_is_hosttype(const char* name);
int wmc_build_template_restab();
int wmc_is_template_resource(const char* name);
const char* const* wmc_restab_list_special();          // null-terminated
const char* const* wmc_restab_list_static();           // null-terminated
const char* const* wmc_restab_list_unprovisionable();  // null-terminated
void wmc_restab_iter_init(wmcRestabIter* cursor);
int wmc_restab_iter_valid(const wmcRestabIter* cursor);
void wmc_restab_iter_next(wmcRestabIter* cursor);
const char* wmc_restab_iter_name(const wmcRestabIter* cursor);
int wmc_restab_iter_type(const wmcRestabIter* cursor);

int wmc_populate_zuTemplates();
int wmc_set_connect_string();
void wmc_conf_free();
// Marks the configuration as having problems (the work-directory check).
void wmc_conf_set_bad();
