// Machine and template records: the inventory's copies of what the library
// reports.
#include <cstdlib>
#include <cstring>

#include "wmc/resmgr.h"
#include "wmc/wmcutil.h"

wmcTemplate* wmc_copy_template(const wmcTemplate* src) {
    if (src == nullptr)
        return nullptr;
    auto* t = static_cast<wmcTemplate*>(calloc(1, sizeof(wmcTemplate)));
    if (t == nullptr)
        return nullptr;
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
        for (sListNode* n = src->hosts->first; t->hosts != nullptr && n != nullptr; n = n->next) {
            char* h = wmc_strdup(static_cast<char*>(n->datum));
            if (h != nullptr)
                slistAppend(t->hosts, h);
        }
    }
    if (src->nresources > 0 && src->resources != nullptr) {
        t->resources = static_cast<zuResAttr**>(
            calloc(static_cast<size_t>(src->nresources), sizeof(zuResAttr*)));
        if (t->resources != nullptr) {
            memcpy(t->resources, src->resources,
                   sizeof(zuResAttr*) * static_cast<size_t>(src->nresources));
            t->nresources = src->nresources;
        }
    }
    return t;
}
