// Saving the inventory to the snapshot file and reading it back.
#include "wmc/invsnap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "util/logger.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/prvlib.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

const char* const kOpenName = "wmc_open_zu_inventory_file_ex";

void copyField(char* field, size_t limit, const char* text) {
    const char* t = text != nullptr ? text : "";
    size_t len = strnlen(t, limit);
    memcpy(field, t, len);
    field[len] = '\0';
}

struct RecFree {
    void operator()(eventRec* r) const { free(r); }
};

// A growing array of record pointers (100 slots, then 100 more each time).
template <typename T>
struct Array {
    T** items = nullptr;
    int count = 0;
    int size = 0;
};

template <typename T>
int wmc_add_entry_into_array(Array<T>* a, T* item) {
    if (a->count == a->size) {
        auto* grown =
            static_cast<T**>(realloc(a->items, sizeof(T*) * static_cast<size_t>(a->size + 100)));
        if (grown == nullptr) {
            wmc_log(LOG_ERR, "%s: out of memory", "wmc_add_entry_into_array");
            return -1;
        }
        a->items = grown;
        a->size += 100;
    }
    a->items[a->count++] = item;
    return 0;
}

template <typename T>
void freeArray(Array<T>* a, void (*freeFn)(T*)) {
    for (int i = 0; i < a->count; i++)
        freeFn(a->items[i]);
    free(a->items);
    *a = Array<T>();
}

// The directory entry of a rename reaches the disk too.
void syncDir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

// ---- Opening and closing -----------------------------------------------------------------

int wmc_open_zu_inventory_file_ex(FILE** out, int write, int temporary) {
    wmc_log(LOG_DEBUG, "%s: Entering ...", kOpenName);
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (!wmcEv.initialised) {
        wmc_log(LOG_ERR, "%s: not initialized", kOpenName);
        return -1;
    }
    const std::string& path = temporary ? wmcEv.inventoryTmp : wmcEv.inventory;
    if (path.empty())
        return -1;
    *out = _wmc_open_event_file(path.c_str(), write ? WMC_EV_REWRITE : WMC_EV_READ, write);
    return *out != nullptr ? 0 : -1;
}

int wmc_open_zu_inventory_file(FILE** out) {
    return wmc_open_zu_inventory_file_ex(out, 0, 0);
}

int wmc_open_zu_inventory_tmp_file(FILE** out) {
    return wmc_open_zu_inventory_file_ex(out, 1, 1);
}

int wmc_close_zu_inventory_file_ex(FILE* stream, int switchUser, int temporary) {
    if (stream == nullptr)
        return -1;
    int rc = 0;
    if (temporary && (fflush(stream) != 0 || fsync(fileno(stream)) != 0)) {
        wmc_log(LOG_ERR, "%s: failed fsync(%s), %s", __func__, wmcEv.inventoryTmp.c_str(),
                strerror(errno));
        rc = -1;
    }
    const std::string& path = temporary ? wmcEv.inventoryTmp : wmcEv.inventory;
    if (_wmc_event_close_file(stream, path.c_str(), switchUser) != 0)
        rc = -1;
    return rc;
}

int wmc_close_zu_inventory_file(FILE* stream) {
    return wmc_close_zu_inventory_file_ex(stream, 0, 0);
}

int wmc_close_zu_inventory_tmp_file(FILE* stream) {
    return wmc_close_zu_inventory_file_ex(stream, 1, 1);
}

// ---- Writing ------------------------------------------------------------------------------

int wmc_log_machineLog(FILE* stream, const prvMachine* m) {
    const char* fn = __func__;
    if (stream == nullptr || m == nullptr)
        return -1;
    std::unique_ptr<eventRec, RecFree> r(static_cast<eventRec*>(calloc(1, sizeof(eventRec))));
    if (!r) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    r->type = EVENT_MACHINE;
    machineLog& b = r->body.machine;
    // Identifiers and host names that do not fit are refused: a cut one
    // would come back as another machine.
    for (const char* id : {m->machid, m->mname, m->hostname})
        if (id != nullptr && strlen(id) > EV_NAME) {
            wmc_log(LOG_ERR, "%s: machine <%.64s...> does not fit the snapshot", fn, id);
            return -1;
        }
    copyField(b.machid, EV_NAME, m->machid);
    copyField(b.mname, EV_NAME, m->mname);
    copyField(b.hostname, EV_NAME, m->hostname);
    copyField(b.text1, EV_TEXT1, m->text1);
    copyField(b.resgroup, EV_TEMPLATE, m->resgroup);
    copyField(b.templatename, EV_TEMPLATE, m->templatename);
    copyField(b.text2, EV_TEXT2, m->text2);
    copyField(b.ppsName, EV_PPSNAME, m->ppsName);
    copyField(b.ppsArgs, EV_PPSARGS, m->ppsArgs);
    b.mtype = m->mtype;
    b.mstate = (m->mtype >= 1 && m->mtype <= 3) ? m->mstate : 0;
    if (m->mtype == 1 && m->kindData != nullptr)
        copyField(b.hypertype, EV_HYPERTYPE, static_cast<const char*>(m->kindData));
    if (m->mtype == 3 && m->kindData != nullptr) {
        const char* hv = static_cast<const char*>(m->kindData);
        if (strlen(hv) > EV_NAME) {
            wmc_log(LOG_ERR, "%s: machine <%.64s...> does not fit the snapshot", fn, hv);
            return -1;
        }
        copyField(b.hypervisor, EV_NAME, hv);
    }
    if (m->mtype == 2 && m->kindData != nullptr)
        b.pmKind = *static_cast<const int32_t*>(m->kindData);
    b.createTime = m->createTime;
    b.lastPowerOff = m->lastPowerOff;
    b.lastPowerOn = m->lastPowerOn;
    b.ncpus = m->ncpus;
    b.int2 = m->int2;
    b.maxmem = static_cast<int32_t>(
        m->maxmem > INT32_MAX ? INT32_MAX : (m->maxmem < INT32_MIN ? INT32_MIN : m->maxmem));
    if (wmc_puteventrec_zu_inventory_file(stream, r.get()) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_puteventrec_zu_inventory_file()", fn);
        return -1;
    }
    return 0;
}

int wmc_log_templateLog(FILE* stream, const prvTemplate* t) {
    const char* fn = __func__;
    if (stream == nullptr || t == nullptr)
        return -1;
    std::unique_ptr<eventRec, RecFree> r(static_cast<eventRec*>(calloc(1, sizeof(eventRec))));
    if (!r) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    r->type = EVENT_TEMPLATE;
    templateLog& b = r->body.tmpl;
    copyField(b.templateId, EV_NAME, t->templateId);
    copyField(b.templateName, EV_TEMPLATE, t->templateName);
    b.tword2 = t->tword2;
    b.ttype = t->ttype;
    if (t->ttype != 2 && t->u.resgroup != nullptr)
        copyField(b.ttext, EV_TEMPLATE, t->u.resgroup);
    char(*members)[EV_NAME + 1] = nullptr;
    if (t->ttype == 2 && t->u.hosts != nullptr) {
        int n = 0;
        while (t->u.hosts[n] != nullptr)
            n++;
        if (n > 0) {
            members =
                static_cast<char(*)[EV_NAME + 1]>(calloc(static_cast<size_t>(n), sizeof *members));
            if (members == nullptr) {
                wmc_log(LOG_ERR, "%s: out of memory", fn);
                return -1;
            }
            for (int i = 0; i < n; i++) {
                if (strlen(t->u.hosts[i]) > EV_NAME) {
                    wmc_log(LOG_ERR, "%s: host <%.64s...> does not fit the snapshot", fn,
                            t->u.hosts[i]);
                    free(members);
                    return -1;
                }
                copyField(members[i], EV_NAME, t->u.hosts[i]);
            }
        }
        b.nMembers = n;
        b.members = members;
    }
    int rc = wmc_puteventrec_zu_inventory_file(stream, r.get());
    free(members);
    if (rc != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_puteventrec_zu_inventory_file()", fn);
        return -1;
    }
    return 0;
}

int wmc_finalize_zu_inventory_file() {
    const char* fn = __func__;
    wmc_log(LOG_DEBUG, "%s: Entering ...", fn);
    if (!wmcEv.initialised)
        return -1;
    struct stat st;
    if (lstat(wmcEv.inventoryTmp.c_str(), &st) != 0)
        return 0;
    if (rename(wmcEv.inventoryTmp.c_str(), wmcEv.inventory.c_str()) != 0) {
        wmc_log(LOG_ERR, "%s: failed rename(%s, %s), %s", fn, wmcEv.inventoryTmp.c_str(),
                wmcEv.inventory.c_str(), strerror(errno));
        return -1;
    }
    syncDir(wmcEv.workdir);
    return 0;
}

int wmc_log_inventoryLog(int nMachines, prvMachine** machines, int nTemplates,
                         prvTemplate** templates) {
    const char* fn = __func__;
    if (_gparams.mode & WMC_MODE_INVENTORY_ONLY)
        return 0;
    wmc_log(LOG_DEBUG, "%s: Entering ...", fn);
    FILE* f = nullptr;
    bool ok = true;
    if (wmc_open_zu_inventory_tmp_file(&f) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_open_zu_inventory_tmp_file()", fn);
        ok = false;
    }
    for (int i = 0; ok && i < nMachines; i++)
        if (machines != nullptr && machines[i] != nullptr &&
            wmc_log_machineLog(f, machines[i]) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_log_machineLog()", fn);
            ok = false;
        }
    for (int i = 0; ok && i < nTemplates; i++)
        if (templates != nullptr && templates[i] != nullptr &&
            wmc_log_templateLog(f, templates[i]) != 0) {
            wmc_log(LOG_ERR, "%s: failed wmc_log_templateLog()", fn);
            ok = false;
        }
    if (wmc_close_zu_inventory_tmp_file(f) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_close_zu_inventory_file", fn);
        ok = false;
    }
    if (!ok)
        return -1;
    if (wmc_finalize_zu_inventory_file() != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_finalize_zu_inventory_file()", fn);
        return -1;
    }
    return 0;
}

int wmc_cleanup_zu_inventory_file() {
    const char* fn = __func__;
    wmc_log(LOG_DEBUG, "%s: Entering ...", fn);
    if (!wmcEv.initialised)
        return -1;
    // No snapshot to remove is what the caller wants, not a failure.
    if (unlink(wmcEv.inventory.c_str()) != 0 && errno != ENOENT) {
        wmc_log(LOG_ERR, "%s: failed unlink(%s), %s", fn, wmcEv.inventory.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// ---- Reading -----------------------------------------------------------------------------

void wmc_free_prv_machine(prvMachine* m) {
    if (m == nullptr)
        return;
    for (char* s : {m->machid, m->mname, m->hostname, m->text1, m->resgroup, m->templatename,
                    m->text2, m->ppsName, m->ppsArgs, m->destHyperid})
        free(s);
    free(m->kindData);
    free(m);
}

void wmc_free_prv_template(prvTemplate* t) {
    if (t == nullptr)
        return;
    free(t->templateId);
    free(t->templateName);
    if (t->ttype == 2 && t->u.hosts != nullptr) {
        for (char** h = t->u.hosts; *h != nullptr; h++)
            free(*h);
        free(t->u.hosts);
    } else {
        free(t->u.resgroup);
    }
    free(t);
}

void wmc_free_replayed_inventory(int nVms, prvMachine** vms, int nHvs, prvMachine** hvs, int nPms,
                                 prvMachine** pms, int nTemplates, prvTemplate** templates) {
    for (int i = 0; i < nVms; i++)
        wmc_free_prv_machine(vms[i]);
    for (int i = 0; i < nHvs; i++)
        wmc_free_prv_machine(hvs[i]);
    for (int i = 0; i < nPms; i++)
        wmc_free_prv_machine(pms[i]);
    for (int i = 0; i < nTemplates; i++)
        wmc_free_prv_template(templates[i]);
    free(vms);
    free(hvs);
    free(pms);
    free(templates);
}

int wmc_replay_machineLog(const eventRec* rec, prvMachine** out) {
    const char* fn = __func__;
    if (rec == nullptr || out == nullptr || rec->type != EVENT_MACHINE)
        return -1;
    const machineLog& b = rec->body.machine;
    auto* m = static_cast<prvMachine*>(calloc(1, sizeof(prvMachine)));
    if (m == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    bool ok = true;
    auto dup = [&](char** field, const char* text) {
        *field = strdup(text);
        if (*field == nullptr)
            ok = false;
    };
    dup(&m->machid, b.machid);
    dup(&m->mname, b.mname);
    dup(&m->hostname, b.hostname);
    dup(&m->text1, b.text1);
    dup(&m->resgroup, b.resgroup);
    dup(&m->templatename, b.templatename);
    dup(&m->text2, b.text2);
    dup(&m->ppsName, b.ppsName);
    dup(&m->ppsArgs, b.ppsArgs);
    m->mtype = b.mtype;
    m->mstate = b.mstate;
    m->createTime = b.createTime;
    m->lastPowerOff = b.lastPowerOff;
    m->lastPowerOn = b.lastPowerOn;
    m->ncpus = b.ncpus;
    m->int2 = b.int2;
    m->maxmem = b.maxmem;
    if (b.mtype == 1) {
        m->kindData = strdup(b.hypertype);
        ok = ok && m->kindData != nullptr;
    } else if (b.mtype == 3) {
        m->kindData = strdup(b.hypervisor);
        ok = ok && m->kindData != nullptr;
    } else if (b.mtype == 2) {
        auto* kind = static_cast<int32_t*>(malloc(sizeof(int32_t)));
        if (kind != nullptr)
            *kind = b.pmKind;
        m->kindData = kind;
        ok = ok && kind != nullptr;
    }
    if (!ok) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        wmc_free_prv_machine(m);
        return -1;
    }
    *out = m;
    return 0;
}

int wmc_replay_templateLog(const eventRec* rec, prvTemplate** out) {
    const char* fn = __func__;
    if (rec == nullptr || out == nullptr || rec->type != EVENT_TEMPLATE)
        return -1;
    const templateLog& b = rec->body.tmpl;
    auto* t = static_cast<prvTemplate*>(calloc(1, sizeof(prvTemplate)));
    if (t == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    t->ttype = b.ttype;
    t->tword2 = b.tword2;
    t->templateId = strdup(b.templateId);
    t->templateName = strdup(b.templateName);
    bool ok = t->templateId != nullptr && t->templateName != nullptr;
    if (b.ttype == 2) {
        if (b.nMembers > 0) {
            t->u.hosts =
                static_cast<char**>(calloc(static_cast<size_t>(b.nMembers) + 1, sizeof(char*)));
            ok = ok && t->u.hosts != nullptr;
            for (int i = 0; ok && i < b.nMembers; i++) {
                t->u.hosts[i] = strdup(b.members[i]);
                ok = t->u.hosts[i] != nullptr;
            }
        }
    } else if (b.ttext[0] != '\0') {
        t->u.resgroup = strdup(b.ttext);
        ok = ok && t->u.resgroup != nullptr;
    }
    if (!ok) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        wmc_free_prv_template(t);
        return -1;
    }
    *out = t;
    return 0;
}

int wmc_replay_inventoryLog(int* nVms, prvMachine*** vms, int* nHvs, prvMachine*** hvs, int* nPms,
                            prvMachine*** pms, int* nTemplates, prvTemplate*** templates) {
    const char* fn = __func__;
    wmc_log(LOG_DEBUG, "%s: Entering ...", fn);
    if (nVms == nullptr || vms == nullptr || nHvs == nullptr || hvs == nullptr || nPms == nullptr ||
        pms == nullptr || nTemplates == nullptr || templates == nullptr)
        return -1;
    FILE* f = nullptr;
    struct stat st;
    if (wmcEv.initialised && lstat(wmcEv.inventory.c_str(), &st) != 0 && errno == ENOENT) {
        // Nothing saved yet: the caller goes on without a snapshot.
        wmc_log(LOG_DEBUG, "%s: no snapshot <%s>", fn, wmcEv.inventory.c_str());
        return -1;
    }
    if (wmc_open_zu_inventory_file(&f) != 0) {
        wmc_log(LOG_ERR, "%s: failed wmc_open_zu_inventory_file()", fn);
        return -1;
    }
    Array<prvMachine> v, h, p;
    Array<prvTemplate> t;
    bool ok = true;
    int line = 0;
    eventRec* rec;
    while (ok && (rec = _wmc_get_event_record_ex(f, &line)) != nullptr) {
        if (rec->type == EVENT_MACHINE) {
            prvMachine* m = nullptr;
            if (wmc_replay_machineLog(rec, &m) != 0)
                continue;
            Array<prvMachine>* into =
                m->mtype == 3 ? &v : (m->mtype == 1 ? &h : (m->mtype == 2 ? &p : nullptr));
            if (into == nullptr) {
                wmc_free_prv_machine(m);
                continue;
            }
            if (wmc_add_entry_into_array(into, m) != 0) {
                wmc_free_prv_machine(m);
                ok = false;
            }
        } else if (rec->type == EVENT_TEMPLATE) {
            prvTemplate* tp = nullptr;
            if (wmc_replay_templateLog(rec, &tp) != 0)
                continue;
            if (wmc_add_entry_into_array(&t, tp) != 0) {
                wmc_free_prv_template(tp);
                ok = false;
            }
        }
    }
    if (!ok) {
        wmc_log(LOG_ERR, "%s: failed wmc_add_entry_into_array()", fn);
        freeArray(&v, wmc_free_prv_machine);
        freeArray(&h, wmc_free_prv_machine);
        freeArray(&p, wmc_free_prv_machine);
        freeArray(&t, wmc_free_prv_template);
    } else {
        *nVms = v.count;
        *vms = v.items;
        *nHvs = h.count;
        *hvs = h.items;
        *nPms = p.count;
        *pms = p.items;
        *nTemplates = t.count;
        *templates = t.items;
    }
    if (wmc_close_zu_inventory_file(f) != 0)
        wmc_log(LOG_ERR, "%s: failed wmc_close_zu_inventory_file", fn);
    return ok ? 0 : -1;
}
