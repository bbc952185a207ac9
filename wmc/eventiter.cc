// The event iterator.  Exclusions found while loading also hide the earlier
// records of the excluded request, because passing is decided on the walk.
#include "wmc/eventiter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/logger.h"
#include "wmc/eventrec.h"
#include "wmc/wmcutil.h"

namespace {

constexpr int64_t kWorkMask = 0xFFFFF;  // the work id in an element's id

struct StoredRec {
    listEntry links;
    eventRec rec;
};

bool emptySet(const hTab* set) {
    return set == nullptr || set->count == 0;
}

bool inSet(hTab* set, const char* key) {
    return key != nullptr && !emptySet(set) && h_getEnt_(set, key) != nullptr;
}

int addToSet(hTab** set, int hint, const char* key) {
    if (*set == nullptr) {
        *set = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        if (*set == nullptr)
            return -1;
        h_initTab(*set, hint);
    }
    return h_addEnt_(*set, key, nullptr) != nullptr ? 0 : -1;
}

void freeSet(hTab** set) {
    if (*set != nullptr) {
        h_freeTab_(*set, H_KEEP_VALUES);
        free(*set);
        *set = nullptr;
    }
}

uint32_t endStateOf(const eventRec* r) {
    switch (r->type) {
        case EVENT_PROVREQ_FINI:
            return r->body.provFini.failed == 0 ? WMC_EVF_DONE : WMC_EVF_FAILED;
        case EVENT_PROVREQ_DEL:
            return WMC_EVF_DELETED;
        case EVENT_PROVREQ_CLEAN:
            return WMC_EVF_CLEANED;
        default:
            return 0;
    }
}

// A decimal number, or 0 for a text that is not one.
int64_t number(const char* text) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno != 0)
        return 0;
    return v;
}

// A work text matches a key of the set, or, as an element id above
// 0xFFFFF, the key whose number is the id's low 20 bits.
int _wmc_event_match_work_id(hTab* set, const char* work) {
    if (work == nullptr || emptySet(set))
        return 0;
    if (h_getEnt_(set, work) != nullptr)
        return 1;
    int64_t n = number(work);
    if (n <= kWorkMask)
        return 0;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(set, &it); e != nullptr; e = h_iterNext_(&it)) {
        int64_t m = number(e->key);
        if (m > 0 && m <= kWorkMask && m == (n & kWorkMask))
            return 1;
    }
    return 0;
}

int _wmc_event_filter_match(const eventFilter* f, const eventRec* r) {
    if (f == nullptr)
        return 1;
    if (r->type == EVENT_SWITCH_LOG || r->type == EVENT_HOSTCTRL)
        return 0;
    if (r->type == EVENT_PROVREQ_SETWORKINFO)
        return f->workInfoHook != nullptr && f->workInfoHook(r->body.setWorkInfo.workinfo) != 0;
    const char* id = wmc_event_req_id(r);
    if (!emptySet(f->reqIds)) {
        if (!inSet(f->reqIds, id))
            return 0;
    } else if (!emptySet(f->workIds)) {
        return 0;
    }
    if (inSet(f->excludedReqIds, id))
        return 0;
    return 1;
}

bool usable(const eventIter* it, const char* fn) {
    if (it == nullptr || it->records == nullptr || it->cursor == nullptr) {
        wmc_log(LOG_ERR, "%s: Invalid input argument: the iterator must be initialized", fn);
        return false;
    }
    return true;
}

void freeStored(void* entry) {
    auto* s = static_cast<StoredRec*>(entry);
    wmc_free_event_body(&s->rec);
    free(s);
}

}  // namespace

eventIter* wmc_event_iter_init(const char* name, eventFilter* filter) {
    const char* fn = __func__;
    if (name == nullptr || name[0] == '\0') {
        wmc_log(LOG_ERR, "%s: Invalid input argument: name <%s>", fn,
                name != nullptr ? name : "null");
        return nullptr;
    }
    auto* it = static_cast<eventIter*>(calloc(1, sizeof(eventIter)));
    if (it != nullptr) {
        it->name = strdup(name);
        it->records = listCreate("wmc_event_container");
        it->cursor = listIteratorCreate(name);
        it->filter = filter;
    }
    if (it == nullptr || it->name == nullptr || it->records == nullptr || it->cursor == nullptr ||
        listIteratorAttach(it->cursor, it->records) != 0) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        wmc_event_iter_fini(it);
        return nullptr;
    }
    return it;
}

int wmc_event_iter_load(eventIter* it, const eventRec* rec) {
    const char* fn = __func__;
    if (!usable(it, fn) || rec == nullptr)
        return -1;
    eventFilter* f = it->filter;
    bool drop = false;
    if (f != nullptr) {
        const char* id = wmc_event_req_id(rec);
        if (f->timeFrom != 0 && rec->type == EVENT_PROVREQ_NEW &&
            (rec->time < f->timeFrom || rec->time > f->timeTo) &&
            addToSet(&f->excludedReqIds, 1000, id) != 0)
            return -1;
        if (!emptySet(f->workIds) && rec->type == EVENT_PROVREQ_NEW &&
            _wmc_event_match_work_id(f->workIds, rec->body.provNew.workinfo) &&
            addToSet(&f->reqIds, 10, id) != 0)
            return -1;
        if (!emptySet(f->reqIds)) {
            if (id == nullptr) {
                wmc_log(LOG_DEBUG, "%s: Provision request cannot be identified. Ignore.", fn);
                return -1;
            }
            drop = !inSet(f->reqIds, id);
        }
        if (f->statusMask != 0 && (endStateOf(rec) & f->statusMask) != 0 && id != nullptr &&
            addToSet(&f->excludedReqIds, 1000, id) != 0)
            return -1;
    }
    if (drop)
        return 0;
    auto* s = static_cast<StoredRec*>(calloc(1, sizeof(StoredRec)));
    if (s == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    s->rec = *rec;
    if (rec->type == EVENT_TEMPLATE) {
        s->rec.body.tmpl.members = nullptr;
        s->rec.body.tmpl.nMembers = 0;
        int n = rec->body.tmpl.nMembers;
        if (n > 0 && rec->body.tmpl.members != nullptr) {
            s->rec.body.tmpl.members = static_cast<char(*)[EV_NAME + 1]>(
                malloc(static_cast<size_t>(n) * sizeof *rec->body.tmpl.members));
            if (s->rec.body.tmpl.members == nullptr) {
                free(s);
                wmc_log(LOG_ERR, "%s: out of memory", fn);
                return -1;
            }
            memcpy(s->rec.body.tmpl.members, rec->body.tmpl.members,
                   static_cast<size_t>(n) * sizeof *rec->body.tmpl.members);
            s->rec.body.tmpl.nMembers = n;
        }
    }
    listInsertEntryAtBack(it->records, s);
    wmc_event_iter_rewind(it);
    return 0;
}

const eventRec* wmc_event_iter_next(eventIter* it) {
    if (!usable(it, __func__))
        return nullptr;
    for (;;) {
        auto* s = static_cast<StoredRec*>(listIteratorGetCurEntry(it->cursor));
        if (s == nullptr)
            return nullptr;
        void* next = nullptr;
        listIteratorNext(it->cursor, &next);
        if (_wmc_event_filter_match(it->filter, &s->rec))
            return &s->rec;
    }
}

void wmc_event_iter_rewind(eventIter* it) {
    if (it != nullptr && it->cursor != nullptr && it->records != nullptr)
        listIteratorAttach(it->cursor, it->records);
}

void wmc_event_iter_fini(eventIter* it) {
    if (it == nullptr)
        return;
    if (it->cursor != nullptr) {
        listIteratorDetach(it->cursor);
        listIteratorDestroy(it->cursor);
    }
    if (it->records != nullptr)
        listDestroy(it->records, freeStored);
    free(it->name);
    free(it);
}

void wmc_event_filter_clear(eventFilter* f) {
    if (f == nullptr)
        return;
    freeSet(&f->reqIds);
    freeSet(&f->workIds);
    freeSet(&f->excludedReqIds);
}
