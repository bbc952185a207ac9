// The packed shared-instance names of the slave configuration, and the
// slave's copy of them.
#include "base/roq/conf/sharedinstlist.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/sharedres.h"
#include "util/logger.h"

namespace {

sharedInstNames* cached = nullptr;

void dropRecords() {
    while (sharedResInstList != nullptr) {
        sharedResInstRec* next = sharedResInstList->next;
        free(sharedResInstList->resName);
        free(sharedResInstList->hosts);
        free(sharedResInstList);
        sharedResInstList = next;
    }
    numSharedInstances = 0;
}

}  // namespace

const sharedInstNames* packSharedResInst() {
    if (sharedResInstList == nullptr)
        return nullptr;
    if (cached != nullptr)
        return cached;
    const int allHosts = myClusterPtr != nullptr ? myClusterPtr->numServers : -1;
    const char* plugin = getenv("NQX_USE_SLAVE_PLUGIN");
    const bool keepDuplicates = plugin != nullptr && (plugin[0] == 'y' || plugin[0] == 'Y');
    std::vector<char*> names;
    std::set<std::string> taken;
    try {
        for (sharedResInstRec* r = sharedResInstList; r != nullptr; r = r->next) {
            if (r->resName == nullptr || r->nHosts == allHosts)
                continue;
            if (!keepDuplicates && !taken.insert(r->resName).second)
                continue;
            names.push_back(r->resName);
        }
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", "packSharedResInst", "malloc", 32);
        return nullptr;
    }
    auto* list = static_cast<sharedInstNames*>(calloc(1, sizeof(sharedInstNames)));
    auto** array = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    if (list == nullptr || array == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed.", "packSharedResInst", "malloc", 32);
        free(list);
        free(array);
        return nullptr;
    }
    for (size_t i = 0; i < names.size(); i++) {
        array[i] = names[i];
        list->size += (static_cast<int>(strlen(names[i])) & ~3) + 8;
    }
    list->count = static_cast<int>(names.size());
    list->names = array;
    cached = list;
    return cached;
}

void freeSharedResInstList() {
    if (cached == nullptr)
        return;
    free(cached->names);
    free(cached);
    cached = nullptr;
}

int setSlaveSharedResInstList(int n, char** names) {
    freeSharedResInstList();
    dropRecords();
    // Kept in the received order: the list is read front to back.
    sharedResInstRec** tail = &sharedResInstList;
    for (int i = 0; i < n; i++) {
        auto* rec = static_cast<sharedResInstRec*>(calloc(1, sizeof(sharedResInstRec)));
        if (rec == nullptr || (rec->resName = strdup(names[i] ? names[i] : "")) == nullptr) {
            free(rec);
            dropRecords();
            return -1;
        }
        *tail = rec;
        tail = &rec->next;
        numSharedInstances++;
    }
    return 0;
}
