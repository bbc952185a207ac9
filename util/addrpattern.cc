// Host-list expansion.  Every name a caller lists may stand for several
// hosts; callers expand the list before they look the names up.
#include "util/addrpattern.h"

#include <cstdlib>
#include <cstring>

#include "util/errors.h"
#include "util/logger.h"

namespace {

void freeNames(char** names, int n) {
    for (int i = 0; i < n; i++)
        free(names[i]);
    free(names);
}

}  // namespace

int expandHostlist(char** entries, int count, char*** out, int* failedIndex, int* detail) {
    static const char fname[] = "expandHostlist";
    if (out == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    *out = nullptr;
    if (count < 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (count == 0 || entries == nullptr)
        return 0;
    char** names = static_cast<char**>(calloc(static_cast<size_t>(count) + 10, sizeof(char*)));
    if (names == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    for (int i = 0; i < count; i++) {
        if (entries[i] == nullptr)
            continue;
        if (strchr(entries[i], '[') != nullptr) {
            // The bracket notation needs the condensed-name parser.
            nqerrno = NQE_COND_BAD_SPEC;
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: expand %s failed, result=%d, nqerrno=%d", fname,
                          entries[i], -1, static_cast<int>(nqerrno));
            freeNames(names, i);
            if (failedIndex != nullptr)
                *failedIndex = i;
            if (detail != nullptr)
                *detail = -1;
            return -1;
        }
        names[i] = strdup(entries[i]);
        if (names[i] == nullptr) {
            freeNames(names, i);
            nqerrno = NQE_NO_MEM;
            return -1;
        }
    }
    *out = names;
    return count;
}
