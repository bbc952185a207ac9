// The inventory's tables.  This first form keeps the configured templates
// (filled when the module starts) and the templates the library reported;
// the machine tables, resource groups and backlog come with the inventory
// model.
#include "wmc/resmgr.h"

#include <cstdlib>
#include <cstring>

#include "base/roq/core/callrecord.h"
#include "util/hashtab.h"
#include "wmc/wmcutil.h"

namespace {

struct Inventory {
    int initialised = 0;
    hTab* configured = nullptr;  // configured name -> sList of wmcTemplate copies
    hTab* byPrvName = nullptr;   // library template name -> sList of wmcTcb
};
Inventory inv;
wmcLock inventoryLock = WMC_LOCK_INITIALIZER;

void freeCopies(void* p) {
    auto* list = static_cast<sList*>(p);
    void* d;
    while ((d = slistPop(list)) != nullptr)
        wmc_free_template(static_cast<wmcTemplate*>(d));
    slistDestroy(list);
}

void freeTable(hTab** t, void (*release)(void*)) {
    if (*t == nullptr)
        return;
    h_freeTab_(*t, release);
    free(*t);
    *t = nullptr;
}

hTab* newTab(int hint) {
    auto* t = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (t != nullptr)
        h_initTab(t, hint);
    return t;
}

}  // namespace

int _wmc_resmgr_init() {
    wmc_lock(&inventoryLock);
    _wmc_resmgr_fini();
    inv.configured = newTab(100);
    inv.byPrvName = newTab(100);
    int rc = 0;
    if (inv.configured == nullptr || inv.byPrvName == nullptr) {
        freeTable(&inv.configured, freeCopies);
        freeTable(&inv.byPrvName, H_KEEP_VALUES);
        rc = -1;
    } else {
        inv.initialised = 1;
    }
    wmc_unlock(&inventoryLock);
    recordCall("_wmc_resmgr_init");
    return rc;
}

int wmc_resmgr_conf() {
    recordCall("wmc_resmgr_conf");
    return 0;
}

void _wmc_resmgr_fini() {
    wmc_lock(&inventoryLock);
    if (inv.initialised) {
        freeTable(&inv.configured, freeCopies);
        freeTable(&inv.byPrvName, H_KEEP_VALUES);
        inv.initialised = 0;
        recordCall("_wmc_resmgr_fini");
    }
    wmc_unlock(&inventoryLock);
}

sList* wmc_get_tcbs_by_prv_name(const char* tname) {
    if (!inv.initialised || tname == nullptr || tname[0] == '\0')
        return nullptr;
    hEnt* e = h_getEnt_(inv.byPrvName, tname);
    return e == nullptr ? nullptr : static_cast<sList*>(e->value);
}

sList* wmc_get_templates_by_name(const char* name) {
    if (!inv.initialised || name == nullptr || name[0] == '\0')
        return nullptr;
    hEnt* e = h_getEnt_(inv.configured, name);
    return e == nullptr ? nullptr : static_cast<sList*>(e->value);
}

int wmc_add_template_by_name(wmcTemplate* copy) {
    if (!inv.initialised || copy == nullptr || copy->name == nullptr || copy->name[0] == '\0')
        return -1;
    wmc_lock(&inventoryLock);
    int isNew = 0;
    hEnt* e = h_addEnt_(inv.configured, copy->name, &isNew);
    if (e->value == nullptr)
        e->value = slistCreate();
    auto* list = static_cast<sList*>(e->value);
    int rc = 0;
    for (sListNode* n = list != nullptr ? list->first : nullptr; n != nullptr; n = n->next)
        if (wmc_strcmp(static_cast<wmcTemplate*>(n->datum)->tid, copy->tid) == 0)
            rc = -2;
    if (rc == 0 && (list == nullptr || slistPush(list, copy) != 0))
        rc = -1;
    wmc_unlock(&inventoryLock);
    if (rc == 0 && copy->resgroup != nullptr)
        recordCall("wmc_add_resourceGroup %s", copy->resgroup);
    return rc;
}

void wmc_resmgr_clear_template_resources() {
    wmc_lock(&inventoryLock);
    if (inv.initialised) {
        h_freeTab_(inv.configured, freeCopies);
        h_initTab(inv.configured, 100);
    }
    wmc_unlock(&inventoryLock);
}

void wmc_free_template(wmcTemplate* t) {
    if (t == nullptr)
        return;
    free(t->name);
    free(t->tname);
    free(t->tid);
    free(t->resgroup);
    wmc_strlist_free(t->hosts);
    free(t->ppsName);
    free(t->ppsArgs);
    free(t->description);
    free(t->resources);
    free(t);
}
