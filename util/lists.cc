// Named lists.  The live reconfiguration mirror keeps whole configuration
// files in these lists and splices them into each other, so entry order,
// entry addresses and the count must survive every operation.  Observers
// are heard after the links change and before the count does.
#include "util/lists.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/logger.h"
#include "util/strutil.h"

thread_local int listErrorCode = LIST_ERR_NONE;

namespace {

const char* const kNullArg = "%s: expected a non-null %s but got a null one";

listEntry* ringOf(listHead* list) {
    return listRing(list);
}
listEntry* asEntry(void* entry) {
    return static_cast<listEntry*>(entry);
}

void nullArg(const char* fn, const char* what, bool setCode) {
    nq_logmsg(LOG_ERR, kNullArg, fn, what);
    if (setCode)
        listErrorCode = LIST_ERR_BADARG;
}

bool hasObservers(const listHead* list) {
    return list->allowObservers && list->observers != nullptr && list->observers->numEnts > 0;
}

void notify(listHead* list, int type, void* entry) {
    if (!hasObservers(list))
        return;
    listEvent event{type, entry};
    listNotifyObservers(list, &event);
}

const char* printable(const char* name) {
    return name && *name ? name : "<NULL>";
}

// Visits the entries in the order of the walk flags.
template <typename Visit>
void walk(listHead* list, int flags, Visit visit) {
    if (flags == 0)
        flags = 1;
    listIterator iter{};
    if (listIteratorAttach(&iter, list) != 0)
        return;
    if ((flags & 2) && listIteratorSetCurEntry(&iter, listGetBackEntry(list), 0) != 0)
        return;
    bool forward = (flags & 1) != 0;
    int i = 0;
    for (void* e = listIteratorGetCurEntry(&iter); e != nullptr;) {
        visit(i++, e);
        if (forward)
            listIteratorNext(&iter, &e);
        else
            listIteratorPrev(&iter, &e);
    }
}

void freeObserverEntry(void* observer) {
    listObserverDestroy(static_cast<listObserver*>(observer));
}

}  // namespace

const char* listErrorText(int code) {
    static const char* const kTexts[] = {"No Error", "Bad arguments", "Memory allocation failed",
                                         "Permission denied for attaching observers",
                                         "Last Error (no error)"};
    static thread_local char unknown[64];
    if (code >= 0 && code <= LIST_ERR_LAST)
        return kTexts[code];
    snprintf(unknown, sizeof unknown, "Unknown error number %d", code);
    return unknown;
}

void listErrorPrint(const char* prefix) {
    if (prefix != nullptr)
        fprintf(stderr, "%s: ", prefix);
    fprintf(stderr, "%s\n", listErrorText(listErrorCode));
}

listHead* listCreate(const char* name) {
    auto* list = static_cast<listHead*>(calloc(1, sizeof(listHead)));
    char* copy = list ? putstr_(name) : nullptr;
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "listCreate", "calloc");
        free(list);
        listErrorCode = LIST_ERR_NOMEM;
        return nullptr;
    }
    list->name = copy;
    list->links.forw = list->links.back = ringOf(list);
    return list;
}

void listFree(listHead* list) {
    if (list == nullptr)
        return;
    free(list->name);
    free(list);
}

void listInit(listHead* list) {
    if (list == nullptr)
        return;
    list->links.forw = list->links.back = ringOf(list);
    list->name = nullptr;
    list->numEnts = 0;
    list->allowObservers = 0;
    list->observers = nullptr;
}

int listAllowObservers(listHead* list) {
    if (list == nullptr) {
        nullArg("listAllowObservers", "list", true);
        return -1;
    }
    if (list->allowObservers)
        return 0;
    listHead* observers = listCreate("Observer list");
    if (observers == nullptr)
        return -1;
    list->observers = observers;
    list->allowObservers = 1;
    return 0;
}

void* listGetFrontEntry(listHead* list) {
    if (list == nullptr) {
        nullArg("listGetFrontEntry", "list", true);
        return nullptr;
    }
    return list->links.forw == ringOf(list) ? nullptr : list->links.forw;
}

void* listGetBackEntry(listHead* list) {
    if (list == nullptr) {
        nullArg("listGetBackEntry", "list", true);
        return nullptr;
    }
    return list->links.back == ringOf(list) ? nullptr : list->links.back;
}

int listInsertEntryBefore(listHead* list, void* successor, void* entry) {
    static const char* const kFn = "listInsertEntryBefore";
    const char* missing = list == nullptr        ? "list"
                          : entry == nullptr     ? "entry"
                          : successor == nullptr ? "successor"
                                                 : nullptr;
    if (missing != nullptr) {
        nullArg(kFn, missing, true);
        return -1;
    }
    listEntry* e = asEntry(entry);
    listEntry* succ = asEntry(successor);
    e->forw = succ;
    e->back = succ->back;
    succ->back->forw = e;
    succ->back = e;
    notify(list, LIST_EVENT_ENTER, entry);
    list->numEnts++;
    return 0;
}

int listInsertEntryAfter(listHead* list, void* predecessor, void* entry) {
    void* successor = predecessor ? asEntry(predecessor)->forw : nullptr;
    return listInsertEntryBefore(list, successor, entry);
}

int listInsertEntryAtFront(listHead* list, void* entry) {
    return listInsertEntryBefore(list, list ? list->links.forw : nullptr, entry);
}

int listInsertEntryAtBack(listHead* list, void* entry) {
    return listInsertEntryBefore(list, list ? ringOf(list) : nullptr, entry);
}

namespace {

// Moves list2's entries, in order, between prev and prev->forw.
void splice(listHead* list1, listEntry* prev, listHead* list2) {
    listEntry* first = list2->links.forw;
    listEntry* last = list2->links.back;
    listEntry* next = prev->forw;
    prev->forw = first;
    first->back = prev;
    last->forw = next;
    next->back = last;
    list2->links.forw = list2->links.back = ringOf(list2);
    notify(list1, LIST_EVENT_ENTER, nullptr);
}

}  // namespace

void listInsertListAtBack(listHead* list1, listHead* list2) {
    static const char* const kFn = "listInsertListAtBack";
    if (list1 == nullptr || list2 == nullptr) {
        nullArg(kFn, list1 == nullptr ? "list1" : "list2", false);
        return;
    }
    if (list2->links.forw == ringOf(list2))
        return;
    splice(list1, list1->links.back, list2);
    list1->numEnts += list2->numEnts;
    list2->numEnts = 0;
}

void listInsertListAfter(listHead* list1, void* predecessor, listHead* list2) {
    static const char* const kFn = "listInsertListAfter";
    const char* missing = list1 == nullptr         ? "list1"
                          : list2 == nullptr       ? "list2"
                          : predecessor == nullptr ? "pred"
                                                   : nullptr;
    if (missing != nullptr) {
        nullArg(kFn, missing, false);
        return;
    }
    if (list1->links.forw == ringOf(list1)) {
        nullArg(kFn, "list1 empty", false);
        return;
    }
    if (list2->links.forw == ringOf(list2))
        return;
    splice(list1, asEntry(predecessor), list2);
    notify(list2, LIST_EVENT_LEAVE, nullptr);
    list1->numEnts += list2->numEnts;
    list2->numEnts = 0;
}

void listRemoveEntry(listHead* list, void* entry) {
    if (list == nullptr || entry == nullptr) {
        nullArg("listRemoveEntry", list == nullptr ? "list" : "entry", false);
        return;
    }
    listEntry* e = asEntry(entry);
    if (e->forw == nullptr || e->back == nullptr)
        return;
    e->back->forw = e->forw;
    e->forw->back = e->back;
    notify(list, LIST_EVENT_LEAVE, entry);
    list->numEnts--;
}

void listRemoveAllEntries(listHead* list) {
    if (list == nullptr) {
        nullArg("listRemoveEntry", "list", false);
        return;
    }
    while (list->links.forw != ringOf(list))
        listRemoveEntry(list, list->links.forw);
}

void listDestroyAllEntries(listHead* list, listFreeFunc freeFn) {
    if (list == nullptr) {
        nullArg("listRemoveEntry", "list", false);
        return;
    }
    while (list->links.forw != ringOf(list)) {
        listEntry* e = list->links.forw;
        listRemoveEntry(list, e);
        if (freeFn)
            freeFn(e);
        else
            free(e);
    }
}

void listDestroy(listHead* list, listFreeFunc freeFn) {
    if (list == nullptr) {
        nullArg("listRemoveEntry", "list", false);
        return;
    }
    listDestroyAllEntries(list, freeFn);
    if (list->allowObservers && list->observers != nullptr)
        listDestroy(list->observers, freeObserverEntry);
    listFree(list);
}

void* listSearchEntry(listHead* list, void* subject, int (*equal)(void*, void*, int), int extra) {
    const char* missing = list == nullptr      ? "list"
                          : subject == nullptr ? "subject"
                          : equal == nullptr   ? "equal-op"
                                               : nullptr;
    if (missing != nullptr) {
        nullArg("listSearchEntry", missing, true);
        return nullptr;
    }
    for (listEntry* e = list->links.forw; e != ringOf(list); e = e->forw)
        if (equal(e, subject, extra) == 1)
            return e;
    return nullptr;
}

void listProcessAllEntries(listHead* list, int (*process)(void*)) {
    static const char* const kFn = "listProcessAllEntries";
    if (list == nullptr) {
        nullArg(kFn, "list", false);
        return;
    }
    if (process == nullptr) {
        nq_logmsg(LOG_WARNING, "%s: proc is NULL for list %s", kFn, printable(list->name));
        return;
    }
    if (list->links.forw == ringOf(list)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: list %s has nothing.", kFn, printable(list->name));
        return;
    }
    int processed = 0;
    for (listEntry* e = list->links.forw; e != ringOf(list);) {
        listEntry* next = e->forw;
        if (process(e) != 0)
            break;
        processed++;
        e = next;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: processed %d entries for list %s", kFn, processed,
                  printable(list->name));
}

int listNotifyObservers(listHead* list, listEvent* event) {
    static const char* const kFn = "listNotifyObservers";
    if (list == nullptr || event == nullptr) {
        nullArg(kFn, list == nullptr ? "list" : "event", true);
        return -1;
    }
    if (list->observers == nullptr)
        return 0;
    listHead* observers = list->observers;
    for (listEntry* e = observers->links.forw; e != ringOf(observers);) {
        listEntry* next = e->forw;  // a callback may detach its own observer
        auto* obs = listRecord<listObserver>(e);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG3, "%s: Notifying observer \"%s\" of the event <%d>", kFn,
                      obs->name ? obs->name : "", event->type);
        if (obs->select == nullptr || obs->select(obs->context, event) != 0) {
            if (event->type == LIST_EVENT_ENTER) {
                if (obs->enter)
                    obs->enter(list, obs->context, event);
            } else if (event->type == LIST_EVENT_LEAVE) {
                if (obs->leave)
                    obs->leave(list, obs->context, event);
            } else {
                nq_logmsg(LOG_ERR, "%s: invalide event type (%d)", kFn, event->type);
                listErrorCode = LIST_ERR_BADARG;
                return -1;
            }
        }
        e = next;
    }
    return 0;
}

void list2Vector(listHead* list, int flags, void* vector, void (*set)(void*, int, void*)) {
    if (list == nullptr) {
        nullArg("list2Vector", "list", true);
        return;
    }
    walk(list, flags, [&](int i, void* e) {
        if (set)
            set(vector, i, e);
        else
            static_cast<void**>(vector)[i] = e;
    });
}

void listDisplay(listHead* list, int flags, void (*display)(void*, void*), void* arg) {
    if (list == nullptr || display == nullptr) {
        nullArg("listDisplay", list == nullptr ? "list" : "displayFunc", true);
        return;
    }
    walk(list, flags, [&](int, void* e) { display(e, arg); });
}

void listCat(listHead* list, int flags, char* buf, int bufSize, const char* (*cat)(void*, void*),
             void* arg) {
    static const char* const kFn = "listCat";
    if (list == nullptr || cat == nullptr) {
        nullArg(kFn, list == nullptr ? "list" : "catFunc", true);
        return;
    }
    if (buf == nullptr || bufSize <= 0) {
        nullArg(kFn, "buffer", true);
        return;
    }
    buf[0] = '\0';
    size_t used = 0;
    bool full = false;
    walk(list, flags, [&](int, void* e) {
        if (full)
            return;
        const char* text = cat(e, arg);
        if (text == nullptr) {
            nq_logmsg(LOG_ERR, "%s: catFunc returned NULL string", kFn);
            return;
        }
        size_t len = strlen(text);
        if (used + len > static_cast<size_t>(bufSize) - 1) {
            nq_logmsg(LOG_ERR, "%s: the provided buffer is not big enough", kFn);
            full = true;
            return;
        }
        memcpy(buf + used, text, len + 1);
        used += len;
    });
}

listHead* listDup(listHead* list, int entrySize) {
    static const char* const kFn = "listDup";
    if (list == nullptr) {
        nq_logmsg(LOG_ERR, "%s: expect a non-NULL list but get a NULL one", kFn);
        listErrorCode = LIST_ERR_BADARG;
        return nullptr;
    }
    listHead* copy = listCreate(list->name);
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", kFn, "listCreate",
                  listErrorText(LIST_ERR_NOMEM));
        return nullptr;
    }
    size_t size = entrySize > static_cast<int>(sizeof(listEntry)) ? static_cast<size_t>(entrySize)
                                                                  : sizeof(listEntry);
    for (listEntry* e = list->links.forw; e != ringOf(list); e = e->forw) {
        void* dup = malloc(size);
        if (dup != nullptr)
            memcpy(dup, e, size);
        listInsertEntryBefore(copy, ringOf(copy), dup);
    }
    return copy;
}

listHead* listDup_Custom(listHead* list, void* (*dup)(void*), listFreeFunc freeFn) {
    if (list == nullptr || dup == nullptr) {
        nq_logmsg(LOG_ERR, "%s: expect a non-NULL list but get a NULL one", "listDup_Custom");
        listErrorCode = LIST_ERR_BADARG;
        return nullptr;
    }
    listHead* copy = listCreate(list->name);
    if (copy == nullptr)
        return nullptr;
    for (listEntry* e = list->links.forw; e != ringOf(list); e = e->forw) {
        void* d = dup(e);
        if (d == nullptr) {
            listDestroy(copy, freeFn);
            nq_logmsg(LOG_ERR, "No enough memory.\n");
            listErrorCode = LIST_ERR_NOMEM;
            return nullptr;
        }
        listInsertEntryAtBack(copy, d);
    }
    return copy;
}

int listSort(listHead* list, int (*compare)(const void*, const void*)) {
    if (list == nullptr || compare == nullptr)
        return -1;
    if (list->numEnts <= 0 || list->links.forw == ringOf(list))
        return 0;
    std::vector<void*> entries;
    try {
        entries.reserve(static_cast<size_t>(list->numEnts));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (listEntry* e = list->links.forw; e != ringOf(list); e = e->forw)
        entries.push_back(e);
    qsort(entries.data(), entries.size(), sizeof(void*), compare);
    listRemoveAllEntries(list);
    for (void* e : entries)
        listInsertEntryAtBack(list, e);
    return 0;
}

void listDump(listHead* list) {
    static const char* const kFn = "listDump";
    if (!(logClass & LC_TRACE))
        return;
    listIterator iter{};
    if (listIteratorAttach(&iter, list) != 0)
        return;
    nq_logmsg(LOG_DEBUG, "%s: Attaching iterator to the list <%s> numEnts=%d", kFn,
              list->name ? list->name : "", list->numEnts);
    for (void* e = listIteratorGetCurEntry(&iter); e != nullptr; listIteratorNext(&iter, &e))
        nq_logmsg(LOG_DEBUG, "%s: Entry=<%p> is in list=<%s>", kFn, e,
                  list->name ? list->name : "");
}

listObserver* listObserverCreate(const char* name, void* context, listSelectFunc select, ...) {
    static const char* const kFn = "listObserverCreate";
    auto* obs = static_cast<listObserver*>(calloc(1, sizeof(listObserver)));
    char* copy = obs ? putstr_(name) : nullptr;
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "calloc");
        free(obs);
        listErrorCode = LIST_ERR_NOMEM;
        return nullptr;
    }
    obs->name = copy;
    obs->context = context;
    obs->select = select;
    va_list ap;
    va_start(ap, select);
    for (int id = va_arg(ap, int); id != LIST_EVENT_END_OF_IDS; id = va_arg(ap, int)) {
        if (id != LIST_EVENT_ENTER && id != LIST_EVENT_LEAVE) {
            nq_logmsg(LOG_ERR, "%s: invalid event ID (%d) from the invoker", kFn, id);
            listErrorCode = LIST_ERR_BADARG;
            va_end(ap);
            listObserverDestroy(obs);
            return nullptr;
        }
        listEventFunc fn = va_arg(ap, listEventFunc);
        (id == LIST_EVENT_ENTER ? obs->enter : obs->leave) = fn;
    }
    va_end(ap);
    return obs;
}

void listObserverDestroy(listObserver* observer) {
    if (observer == nullptr) {
        nullArg("listObserverDestroy", "observer", false);
        return;
    }
    free(observer->name);
    free(observer);
}

int listObserverAttach(listObserver* observer, listHead* list) {
    static const char* const kFn = "listObserverAttach";
    if (list == nullptr || observer == nullptr) {
        nullArg(kFn, list == nullptr ? "list" : "observer", true);
        return -1;
    }
    if (!list->allowObservers || list->observers == nullptr) {
        nq_logmsg(LOG_ERR, "%s: list does not accept observers: \"%s\"", kFn,
                  list->name ? list->name : "");
        listErrorCode = LIST_ERR_PERMIT;
        return -1;
    }
    if (listInsertEntryAtBack(list->observers, observer) != 0)
        return -1;
    observer->list = list;
    return 0;
}

void listObserverDetach(listObserver* observer, listHead* list) {
    if (observer == nullptr || list == nullptr) {
        nullArg("listObserverDetach", observer == nullptr ? "observer" : "list", false);
        return;
    }
    if (observer->list != nullptr && observer->list->observers != nullptr)
        listRemoveEntry(observer->list->observers, observer);
    observer->list = nullptr;
}

listIterator* listIteratorCreate(const char* name) {
    auto* iter = static_cast<listIterator*>(calloc(1, sizeof(listIterator)));
    char* copy = iter ? putstr_(name) : nullptr;
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "listIteratorCreate", "calloc");
        free(iter);
        listErrorCode = LIST_ERR_NOMEM;
        return nullptr;
    }
    iter->name = copy;
    return iter;
}

void listIteratorDestroy(listIterator* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorDestroy", "iterator", false);
        return;
    }
    free(iter->name);
    free(iter);
}

int listIteratorAttach(listIterator* iter, listHead* list) {
    if (iter == nullptr || list == nullptr) {
        nullArg("listIteratorAttach", iter == nullptr ? "iterator" : "list", true);
        return -1;
    }
    iter->list = list;
    iter->curEnt = list->links.forw;
    return 0;
}

void listIteratorDetach(listIterator* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorDetach", "iterator", false);
        return;
    }
    iter->list = nullptr;
    iter->curEnt = nullptr;
}

listHead* listIteratorGetSubjectList(listIterator* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorGetSubjectList", "iterator", true);
        return nullptr;
    }
    return iter->list;
}

void* listIteratorGetCurEntry(listIterator* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorGetCurEntry", "iterator", true);
        return nullptr;
    }
    if (iter->list == nullptr || iter->curEnt == ringOf(iter->list))
        return nullptr;
    return iter->curEnt;
}

namespace {

int step(listIterator* iter, void** entry, bool forward, const char* fn) {
    if (iter == nullptr) {
        nullArg(fn, "iterator", true);
        if (entry)
            *entry = nullptr;
        return 0;
    }
    if (iter->curEnt != nullptr)
        iter->curEnt = forward ? iter->curEnt->forw : iter->curEnt->back;
    if (entry)
        *entry = listIteratorGetCurEntry(iter);
    return 0;
}

}  // namespace

int listIteratorNext(listIterator* iter, void** entry) {
    return step(iter, entry, true, "listIteratorNext");
}

int listIteratorPrev(listIterator* iter, void** entry) {
    return step(iter, entry, false, "listIteratorPrev");
}

int listIteratorIsEndOfList(listIterator* iter) {
    if (iter == nullptr)
        return 1;
    return iter->list == nullptr || iter->curEnt == ringOf(iter->list) ? 1 : 0;
}

int listIteratorSetCurEntry(listIterator* iter, void* entry, int check) {
    static const char* const kFn = "listIteratorSetCurEntry";
    if (iter == nullptr || entry == nullptr) {
        nullArg(kFn, iter == nullptr ? "iterator" : "entry", true);
        return -1;
    }
    if (check) {
        bool found = false;
        if (iter->list != nullptr)
            for (listEntry* e = iter->list->links.forw; e != ringOf(iter->list) && !found;
                 e = e->forw)
                found = e == entry;
        if (!found) {
            nq_logmsg(LOG_ERR, "%s: failed to find the entry in list: %s", kFn,
                      iter->list && iter->list->name ? iter->list->name : "");
            listErrorCode = LIST_ERR_BADARG;
            return -1;
        }
    }
    iter->curEnt = asEntry(entry);
    return 0;
}
