// Removing a host from the host list of an instance or of a reporters'
// record.  One routine serves both records, which differ only in the
// updating-host pointer.
#include "base/roq/conf/instancehosts.h"

#include <strings.h>

#include <cstdlib>

#include "base/roq/conf/sharedres.h"
#include "util/logger.h"

namespace {

// The steps on a counted host array; updHost is null for a record.
int removeFromList(int* nHosts, hostNode*** hosts, hostNode** updHost, hostNode* host, int* emptied,
                   const char* fname) {
    int dummy = 0;
    if (emptied == nullptr)
        emptied = &dummy;
    *emptied = 0;
    int occurrences = 0;
    for (int i = 0; i < *nHosts; i++)
        if ((*hosts)[i] == host)
            occurrences++;
    int remaining = *nHosts - occurrences;
    if (remaining <= 0) {
        free(*hosts);
        *hosts = nullptr;
        *nHosts = 0;
        if (updHost != nullptr)
            *updHost = nullptr;
        *emptied = 1;
        return 1;
    }
    if (occurrences == 0)
        return 1;
    auto* kept =
        static_cast<hostNode**>(malloc(static_cast<size_t>(remaining) * sizeof(hostNode*)));
    if (kept == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return 0;
    }
    int k = 0;
    for (int i = 0; i < *nHosts; i++)
        if ((*hosts)[i] != host)
            kept[k++] = (*hosts)[i];
    if (updHost != nullptr && *updHost == host)
        *updHost = nullptr;
    free(*hosts);
    *hosts = kept;
    *nHosts = remaining;
    return 1;
}

}  // namespace

int removeHostFromResourceInstance(resourceInstance* instance, hostNode* host, int* emptied) {
    if (instance == nullptr)
        return 0;
    return removeFromList(&instance->nHosts, &instance->hosts, &instance->updHost, host, emptied,
                          "removeHostFromResourceInstance");
}

int removeHostFromSharedResourceInstance(sharedResInstRec* rec, hostNode* host, int* emptied) {
    if (rec == nullptr)
        return 0;
    return removeFromList(&rec->nHosts, &rec->hosts, nullptr, host, emptied,
                          "removeHostFromSharedResourceInstance");
}

int releaseInstanceText(resourceInstance* instance) {
    if (instance == nullptr)
        return 0;
    free(instance->value);
    instance->value = nullptr;
    free(instance->hosts);
    instance->hosts = nullptr;
    instance->nHosts = 0;
    return 0;
}

const char* findVarValue(const char* name, int count, char** names, char** values) {
    if (name == nullptr || names == nullptr || values == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++)
        if (names[i] != nullptr && strcasecmp(names[i], name) == 0 && values[i] != nullptr &&
            values[i][0] != '\0')
            return values[i];
    return nullptr;
}
