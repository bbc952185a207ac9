// Gathering, tabling, sorting and printing of the configuration dump.
#include "util/confdump.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {

const int kDisplayBuckets = 277;
const int kSortStep = 100;

int rowCount(const configParam* table) {
    int n = 0;
    while (table[n].name != nullptr)
        n++;
    return n;
}

int addRows(confParamsEnt* entries, int at, configParam* table) {
    for (int i = 0; table[i].name != nullptr; i++) {
        if (table[i].value == nullptr)
            continue;
        entries[at].name = const_cast<char*>(table[i].name);
        entries[at].value = table[i].value;
        at++;
    }
    return at;
}

}  // namespace

int collect_conf_params(confParamsDump* dump, configParam* table, void*, void*) {
    static const char fname[] = "collect_conf_params";
    if (dump == nullptr || table == nullptr) {
        nq_logmsg(LOG_ERR, "%s failed.", "collect_conf_params()");
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    int rows = rowCount(table) + rowCount(nqParams);
    auto* entries = static_cast<confParamsEnt*>(calloc(rows > 0 ? rows : 1, sizeof(confParamsEnt)));
    if (entries == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    int n = addRows(entries, 0, table);
    n = addRows(entries, n, nqParams);
    time_t now = pfTime();
    char text[64];
    char* stamp = strdup(ctime_r(&now, text) != nullptr ? text : "\n");
    if (stamp == nullptr) {
        free(entries);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    dump->count = n;
    dump->timeStamp = stamp;
    dump->entries = entries;
    return 0;
}

int hashConfParams_(confParamsDump* dump, hTab* table) {
    if (dump == nullptr || table == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    h_initTab(table, kDisplayBuckets);
    for (int i = 0; i < dump->count; i++) {
        confParamsEnt* e = &dump->entries[i];
        if (e->name == nullptr || e->value == nullptr)
            continue;
        int isNew = 0;
        hEnt* ent = h_addEnt_(table, e->name, &isNew);
        if (ent != nullptr && isNew)
            ent->value = e;
    }
    return 0;
}

int removeConfParams_(const char* const* names, hTab* table, int flag) {
    if (names == nullptr || table == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (flag) {
        hEnt* zeb = h_getEnt_(table, "NQX_ENABLE_ZEB");
        if (zeb != nullptr && zeb->value != nullptr) {
            const char* v = static_cast<confParamsEnt*>(zeb->value)->value;
            if (v != nullptr && strcasecmp(v, "N") == 0)
                return 0;
        }
    }
    for (int i = 0; names[i] != nullptr; i++)
        h_delEnt_(table, h_getEnt_(table, names[i]));
    return 0;
}

namespace {

void printEnt(const confParamsEnt* e) {
    printf("\t%s = %s\n", e->name, e->value);
}

}  // namespace

int printConfParams_(hTab* table, const char* const* names) {
    if (table == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (names != nullptr) {
        for (int i = 0; names[i] != nullptr; i++) {
            hEnt* ent = h_getEnt_(table, names[i]);
            if (ent != nullptr)
                printEnt(static_cast<confParamsEnt*>(ent->value));
        }
        return 0;
    }
    hTabIter iter;
    for (hEnt* ent = h_iterFirst_(table, &iter); ent != nullptr; ent = h_iterNext_(&iter)) {
        printEnt(static_cast<confParamsEnt*>(ent->value));
    }
    return 0;
}

confParamsEnt** sortConfParams_(hTab* table, int* count) {
    if (table == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    confParamsEnt** array = nullptr;
    int n = 0;
    int cap = 0;
    hTabIter iter;
    for (hEnt* ent = h_iterFirst_(table, &iter); ent != nullptr; ent = h_iterNext_(&iter)) {
        if (n == cap) {
            void* grown = realloc(array, static_cast<size_t>(cap + kSortStep) * sizeof(*array));
            if (grown == nullptr) {
                free(array);
                nqerrno = NQE_NO_MEMORY;
                return nullptr;
            }
            array = static_cast<confParamsEnt**>(grown);
            cap += kSortStep;
        }
        array[n++] = static_cast<confParamsEnt*>(ent->value);
    }
    if (array == nullptr) {
        array = static_cast<confParamsEnt**>(malloc(sizeof(*array) * kSortStep));
        if (array == nullptr) {
            nqerrno = NQE_NO_MEMORY;
            return nullptr;
        }
    }
    qsort(array, static_cast<size_t>(n), sizeof(*array), [](const void* a, const void* b) {
        const auto* x = *static_cast<confParamsEnt* const*>(a);
        const auto* y = *static_cast<confParamsEnt* const*>(b);
        return strcmp(x->name, y->name);
    });
    if (count != nullptr)
        *count = n;
    return array;
}

void printConfParamArray_(confParamsEnt** array, int count) {
    for (int i = 0; array != nullptr && i < count; i++)
        printEnt(array[i]);
}

void freeConfParams_(confParamsDump* dump) {
    if (dump == nullptr)
        return;
    for (int i = 0; dump->entries != nullptr && i < dump->count; i++) {
        free(dump->entries[i].name);
        free(dump->entries[i].value);
        free(dump->entries[i].third);
    }
    free(dump->timeStamp);
    free(dump->entries);
    dump->timeStamp = nullptr;
    dump->entries = nullptr;
    dump->count = 0;
}
