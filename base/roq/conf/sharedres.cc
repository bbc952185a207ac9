// The shared-resource store: resources, their instances, the hosts' instance
// lists, the reporters' records and the map entries.  Every array here is a
// plain malloc'ed C array because the host records and the load collection
// read them as such.
#include "base/roq/conf/sharedres.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/instancehosts.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedinstlist.h"
#include "msg/namecache.h"
#include "util/logger.h"
#include "util/strutil.h"

sharedResource** sharedResourceList = nullptr;
int nSharedResources = 0;
rsrcmapEnt** rsrcmapEntList = nullptr;
int numrsrcmapEnt = 0;
sharedResInstRec* sharedResInstList = nullptr;
int numSharedInstances = 0;

namespace {

// The count of records the hosts' instance bit arrays were last sized for.
int bitArraysSizedFor = 0;
// What a static resource's instance gets in place of a reporters' record.
sharedResInstRec staticPlaceholder = {};

// Appends ptr to a counted pointer array; false without memory.
template <typename T>
bool appendPtr(T*** array, int* n, T* ptr) {
    auto* grown = static_cast<T**>(myrealloc(*array, (static_cast<size_t>(*n) + 1) * sizeof(T*)));
    if (grown == nullptr)
        return false;
    grown[*n] = ptr;
    *array = grown;
    (*n)++;
    return true;
}

// Appends the hosts that are not null; -1 without memory (logged under fn).
int appendHosts(hostNode*** list, int* n, int nHosts, hostNode** hosts, const char* fn) {
    for (int i = 0; i < nHosts && hosts != nullptr; i++) {
        if (hosts[i] == nullptr)
            continue;
        if (!appendPtr(list, n, hosts[i])) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
            return -1;
        }
    }
    return 0;
}

char* valueOrDash(const char* value) {
    return putstr_(value == nullptr || *value == '\0' ? "-" : value);
}

void freeInstance(resourceInstance* inst) {
    if (inst == nullptr)
        return;
    free(inst->hosts);
    free(inst->orgValue);
    free(inst->value);
    free(inst);
}

void freeRecord(sharedResInstRec* rec) {
    if (rec == nullptr || rec == &staticPlaceholder)
        return;
    free(rec->resName);
    free(rec->hosts);
    free(rec);
}

void freeResource(sharedResource* res) {
    if (res == nullptr)
        return;
    for (int i = 0; i < res->nInstances; i++)
        freeInstance(res->instances[i]);
    free(res->instances);
    free(res->resourceName);
    free(res);
}

char** copyNames(char** names, int n, int* copied) {
    *copied = 0;
    if (names == nullptr || n <= 0)
        return nullptr;
    auto* out = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    if (out == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++) {
        out[i] = putstr_(names[i]);
        if (out[i] == nullptr) {
            for (int k = 0; k < i; k++)
                free(out[k]);
            free(out);
            return nullptr;
        }
    }
    *copied = n;
    return out;
}

void freeNames(char** names, int n) {
    for (int i = 0; i < n && names != nullptr; i++)
        free(names[i]);
    free(names);
}

// Map entries point at records they do not own: a freed record leaves them.
void clearrsrcmapEntRecord(const sharedResInstRec* rec) {
    for (int i = 0; i < numrsrcmapEnt; i++)
        if (rsrcmapEntList[i]->sharedInst == rec)
            rsrcmapEntList[i]->sharedInst = nullptr;
}

// Unlinks and frees a record of the list.
void dropRecord(sharedResInstRec* rec) {
    for (sharedResInstRec** link = &sharedResInstList; *link != nullptr; link = &(*link)->next) {
        if (*link != rec)
            continue;
        *link = rec->next;
        clearrsrcmapEntRecord(rec);
        freeRecord(rec);
        numSharedInstances--;
        return;
    }
}

// Takes instance i out of the resource (not freed).
void dropInstanceAt(sharedResource* res, int i) {
    memmove(&res->instances[i], &res->instances[i + 1],
            static_cast<size_t>(res->nInstances - i - 1) * sizeof(resourceInstance*));
    res->nInstances--;
}

// Takes a resource without instances out of the list and frees it.
void dropResourceIfEmpty(sharedResource* res) {
    if (res->nInstances > 0)
        return;
    for (int s = 0; s < nSharedResources; s++) {
        if (sharedResourceList[s] != res)
            continue;
        memmove(&sharedResourceList[s], &sharedResourceList[s + 1],
                static_cast<size_t>(nSharedResources - s - 1) * sizeof(sharedResource*));
        nSharedResources--;
        break;
    }
    freeResource(res);
    if (nSharedResources == 0) {
        free(sharedResourceList);
        sharedResourceList = nullptr;
    }
}

void logRecordList() {
    int no = 0;
    for (const sharedResInstRec* r = sharedResInstList; r != nullptr; r = r->next, no++) {
        std::string line;
        for (int h = 0; h < r->nHosts; h++)
            if (r->hosts[h] != nullptr && r->hosts[h]->hostName != nullptr)
                line += std::string(" ") + r->hosts[h]->hostName;
        nq_logmsg(LOG_DEBUG, "%d %s: %s", no, r->resName, line.c_str());
    }
}

}  // namespace

// ---- Small helpers ----------------------------------------------------------

int ptrInArray(void* const* array, int n, const void* ptr) {
    for (int i = 0; array != nullptr && i < n; i++)
        if (array[i] == ptr)
            return 1;
    return 0;
}

int addHostList(resourceInstance* instance, int nHosts, hostNode** hosts) {
    return appendHosts(&instance->hosts, &instance->nHosts, nHosts, hosts, "addHostList()");
}

int addHostListToSharedResInstance(sharedResInstRec* rec, int nHosts, hostNode** hosts) {
    return appendHosts(&rec->hosts, &rec->nHosts, nHosts, hosts, "addHostListToSharedResInstance");
}

resourceInstance* initInstance(const char* resName) {
    auto* inst = static_cast<resourceInstance*>(calloc(1, sizeof(resourceInstance)));
    if (inst == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "initInstance()", "malloc");
        return nullptr;
    }
    inst->resName = const_cast<char*>(resName);
    return inst;
}

void freersrcmapEnt(rsrcmapEnt* ent) {
    if (ent == nullptr)
        return;
    free(ent->resName);
    free(ent->location);
    freeNames(ent->exclHosts, ent->nExclHosts);
    free(ent);
}

void removeInstanceFromHost(hostNode* host, const resourceInstance* instance) {
    if (host == nullptr)
        return;
    int kept = 0;
    for (int i = 0; i < host->nInstances; i++)
        if (host->instances[i] != instance)
            host->instances[kept++] = host->instances[i];
    host->nInstances = kept;
    hostRowChanged(host);
    if (kept == 0) {
        free(host->instances);
        host->instances = nullptr;
    }
}

void clearrsrcmapEntInstance(const resourceInstance* instance) {
    for (int i = 0; i < numrsrcmapEnt; i++) {
        if (rsrcmapEntList[i]->instance != instance)
            continue;
        rsrcmapEntList[i]->instance = nullptr;
        rsrcmapEntList[i]->sharedInst = nullptr;
    }
}

// ---- Creation ---------------------------------------------------------------

resourceInstance* addInstance(sharedResource* res, int nHosts, hostNode** hosts,
                              const char* value) {
    static const char fname[] = "addInstance()";
    if (res == nullptr)
        return nullptr;
    resourceInstance* inst = initInstance(res->resourceName);
    if (inst == nullptr)
        return nullptr;
    inst->orgValue = valueOrDash(value);
    inst->value = valueOrDash(value);
    if (inst->orgValue == nullptr || inst->value == nullptr ||
        addHostList(inst, nHosts, hosts) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeInstance(inst);
        return nullptr;
    }
    if (!appendPtr(&res->instances, &res->nInstances, inst)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        freeInstance(inst);
        return nullptr;
    }
    if (setNprocsEnabled) {
        bool procs = strcmp(res->resourceName, "setnprocs") == 0;
        bool cores = strcmp(res->resourceName, "setncores") == 0;
        if (procs || cores) {
            int n = getIntInRange_(inst->value, 257, 0);
            if (n == 2147483647)
                n = 0;
            for (int i = 0; i < inst->nHosts; i++)
                (procs ? inst->hosts[i]->setNprocs : inst->hosts[i]->setNcores) = n;
        }
    }
    return inst;
}

int addHostNodeIns(resourceInstance* instance, int nHosts, hostNode** hosts) {
    if (instance == nullptr)
        return -1;
    if (findResTableNo(instance->resName) < 0) {
        nq_logmsg(LOG_ERR, "%s: Resource name <%s> is not defined in resource section in %s.shared",
                  "addHostNodeIns", instance->resName, "zeb");
        return 0;
    }
    for (int i = 0; i < nHosts && hosts != nullptr; i++) {
        hostNode* h = hosts[i];
        if (h == nullptr ||
            ptrInArray(reinterpret_cast<void* const*>(h->instances), h->nInstances, instance))
            continue;
        if (!appendPtr(&h->instances, &h->nInstances, instance)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addHostNodeIns", "malloc");
            return -1;
        }
        hostRowChanged(h);
    }
    return 0;
}

sharedResInstRec* addSharedResourceInstance(int nHosts, hostNode** hosts, const char* resName) {
    static const char fname[] = "addSharedResourceInstance";
    int k = findResTableNo(resName);
    if (k < 0) {
        nq_logmsg(LOG_ERR, "%s: Resource name <%s> not defined", fname, resName ? resName : "NULL");
        return nullptr;
    }
    // The packed list that slaves receive no longer matches.
    freeSharedResInstList();
    if (!(allInfo.resTable[k].flags & RESF_DYNAMIC))
        return &staticPlaceholder;

    auto* rec = static_cast<sharedResInstRec*>(calloc(1, sizeof(sharedResInstRec)));
    if (rec == nullptr || (rec->resName = putstr_(resName)) == nullptr ||
        addHostListToSharedResInstance(rec, nHosts, hosts) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeRecord(rec);
        return nullptr;
    }
    rec->next = sharedResInstList;
    sharedResInstList = rec;
    numSharedInstances++;
    if (logClass & LC_EROQ)
        logRecordList();
    return rec;
}

int setrsrcmapEnt(sharedResource* res, const char* location, int kind, resourceInstance* instance,
                  sharedResInstRec* rec, const char* resName, char** exclHosts, int nExcl) {
    static const char fname[] = "setrsrcmapEnt";
    const char* name = res != nullptr ? res->resourceName : resName;
    if (name == nullptr)
        return 1;

    if (rsrcmapEnt* ent = findrsrcmapEnt(name)) {
        ent->instance = instance;
        ent->sharedInst = rec;
        if (kind != RSRCMAP_LIST) {
            int n = 0;
            char** copy = copyNames(exclHosts, nExcl, &n);
            if (nExcl > 0 && exclHosts != nullptr && copy == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                return 0;
            }
            freeNames(ent->exclHosts, ent->nExclHosts);
            ent->exclHosts = copy;
            ent->nExclHosts = n;
            ent->kind = kind;
        }
        return 1;
    }

    auto* ent = static_cast<rsrcmapEnt*>(calloc(1, sizeof(rsrcmapEnt)));
    bool ok = ent != nullptr;
    if (ok) {
        ent->resName = putstr_(name);
        ent->location = valueOrDash(location);
        ent->kind = kind;
        ent->instance = instance;
        ent->sharedInst = rec;
        ent->exclHosts = copyNames(exclHosts, nExcl, &ent->nExclHosts);
        ok = ent->resName != nullptr && ent->location != nullptr &&
             !(nExcl > 0 && exclHosts != nullptr && ent->exclHosts == nullptr);
    }
    if (!ok || !appendPtr(&rsrcmapEntList, &numrsrcmapEnt, ent)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freersrcmapEnt(ent);
        return 0;
    }
    return 1;
}

int addHostInstance(sharedResource* res, int nHosts, hostNode** hosts, const char* value, int kind,
                    char** exclHosts, int nExcl) {
    static const char fname[] = "addHostInstance()";
    if (res == nullptr || nHosts < 1 || hosts == nullptr)
        return -1;
    resourceInstance* inst = addInstance(res, nHosts, hosts, value);
    if (inst == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addInstance");
        return -1;
    }
    if (addHostNodeIns(inst, nHosts, hosts) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addHostNodeIns");
        return -1;
    }
    sharedResInstRec* rec = addSharedResourceInstance(nHosts, hosts, res->resourceName);
    if (rec == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "addSharedResourceInstance");
        return -1;
    }
    int mapKind = kind == 0 ? RSRCMAP_LIST : kind;
    if (!setrsrcmapEnt(res, value, mapKind, inst, rec, nullptr, kind != 0 ? exclHosts : nullptr,
                       kind != 0 ? nExcl : 0)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "setrsrcmapEnt");
        return -1;
    }
    return 0;
}

sharedResource* addResource(const char* name, int nHosts, hostNode** hosts, const char* value,
                            int kind, char** exclHosts, int nExcl) {
    static const char fname[] = "addResource()";
    if (name == nullptr || hosts == nullptr)
        return nullptr;
    auto* res = static_cast<sharedResource*>(calloc(1, sizeof(sharedResource)));
    if (res == nullptr || (res->resourceName = putstr_(name)) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        free(res);
        return nullptr;
    }
    if (!appendPtr(&sharedResourceList, &nSharedResources, res)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeResource(res);
        return nullptr;
    }
    if (addHostInstance(res, nHosts, hosts, value, kind, exclHosts, nExcl) < 0) {
        // What the instance already reached (hosts, map entry) is taken back
        // with the resource, so nothing points at freed memory.
        while (res->nInstances > 0) {
            resourceInstance* inst = res->instances[res->nInstances - 1];
            for (int h = 0; h < inst->nHosts; h++)
                removeInstanceFromHost(inst->hosts[h], inst);
            clearrsrcmapEntInstance(inst);
            dropInstanceAt(res, res->nInstances - 1);
            freeInstance(inst);
        }
        dropResourceIfEmpty(res);
        return nullptr;
    }
    return res;
}

// ---- Lookups ----------------------------------------------------------------

rsrcmapEnt* findrsrcmapEnt(const char* resName) {
    for (int i = 0; resName != nullptr && i < numrsrcmapEnt; i++)
        if (strcmp(rsrcmapEntList[i]->resName, resName) == 0)
            return rsrcmapEntList[i];
    return nullptr;
}

int rsrcmapCoversHost(const char* resName, const char* hostName) {
    if (resName == nullptr)
        return 1;
    const rsrcmapEnt* ent = findrsrcmapEnt(resName);
    if (ent == nullptr)
        return 0;
    if (ent->kind == RSRCMAP_DEFAULT)
        return 1;
    if (ent->kind != RSRCMAP_ALL)
        return 0;
    for (int i = 0; i < ent->nExclHosts; i++)
        if (hostName != nullptr && hostNameMatch_(ent->exclHosts[i], hostName))
            return 0;
    return 1;
}

sharedResource* findSharedResource(const char* name) {
    for (int s = 0; name != nullptr && s < nSharedResources; s++)
        if (strcmp(sharedResourceList[s]->resourceName, name) == 0)
            return sharedResourceList[s];
    return nullptr;
}

resourceInstance* findInstanceOfHost(const sharedResource* res, const hostNode* host) {
    for (int i = 0; res != nullptr && i < res->nInstances; i++) {
        resourceInstance* inst = res->instances[i];
        if (ptrInArray(reinterpret_cast<void* const*>(inst->hosts), inst->nHosts, host))
            return inst;
    }
    return nullptr;
}

int hostHasSharedResource(const hostNode* host, const resourceDef* table) {
    if (host == nullptr || table == nullptr)
        return 0;
    for (int i = 0; i < host->nInstances; i++) {
        const char* name = host->instances[i]->resName;
        for (int k = 0; k < allInfo.nRes; k++)
            if (strcmp(table[k].name, name) == 0 && (table[k].flags & RESF_SHARED))
                return 1;
    }
    return 0;
}

int getNumSharedInstances() {
    return numSharedInstances;
}

void setupHostNodeResBitArrays() {
    if (numSharedInstances == bitArraysSizedFor && bitArraysSizedFor != 0)
        return;
    int words = numSharedInstances / 32 + 2;
    for (hostNode* h = myClusterPtr ? myClusterPtr->hostList : nullptr; h != nullptr;
         h = h->nextPtr) {
        auto* bits = static_cast<uint32_t*>(
            myrealloc(h->instanceBits, static_cast<size_t>(words) * sizeof(uint32_t)));
        if (bits == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", "setupHostNodeResBitArrays", "realloc");
            exit(-1);
        }
        memset(bits, 0, static_cast<size_t>(words) * sizeof(uint32_t));
        h->instanceBits = bits;
        h->instanceWords = words;
        h->instanceWordsUsed = words;
    }
    bitArraysSizedFor = numSharedInstances;
}

void giveHostInstanceBits(hostNode* host) {
    if (host == nullptr || host->instanceBits != nullptr)
        return;
    host->instanceWords = numSharedInstances / 32 + 2;
    host->instanceBits =
        static_cast<uint32_t*>(calloc(static_cast<size_t>(host->instanceWords), 4));
    if (host->instanceBits == nullptr)
        host->instanceWords = 0;
}

// ---- Removal ----------------------------------------------------------------

int removeHostFromHostResources(hostNode* host) {
    static const char fname[] = "removeHostFromHostResources";
    for (int s = 0; s < nSharedResources;) {
        sharedResource* res = sharedResourceList[s];
        for (int i = 0; i < res->nInstances;) {
            resourceInstance* inst = res->instances[i];
            int emptied = 0;
            if (!removeHostFromResourceInstance(inst, host, &emptied)) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "removeHostFromResourceInstance");
                return 0;
            }
            // The host no longer belongs to the instance, emptied or not.
            removeInstanceFromHost(host, inst);
            if (!emptied) {
                i++;
                continue;
            }
            clearrsrcmapEntInstance(inst);
            dropInstanceAt(res, i);
            freeInstance(inst);
        }
        if (res->nInstances == 0)
            dropResourceIfEmpty(res);
        else
            s++;
    }
    return 1;
}

int removeHostFromSharedResources(hostNode* host) {
    int ok = 1;
    for (sharedResInstRec* rec = sharedResInstList; rec != nullptr;) {
        sharedResInstRec* next = rec->next;
        int emptied = 0;
        if (!removeHostFromSharedResourceInstance(rec, host, &emptied)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "removeHostFromSharedResources",
                      "removeHostFromResourceInstance");
            ok = 0;
            break;
        }
        if (emptied)
            dropRecord(rec);
        rec = next;
    }
    freeSharedResInstList();
    return ok;
}

void removeHostFromSharedResourceByName(hostNode* host, const char* resNameArg) {
    if (resNameArg == nullptr)
        return;
    // The name may be the resource's own text, which goes with the resource.
    const std::string nameCopy = resNameArg;
    const char* resName = nameCopy.c_str();
    sharedResource* res = findSharedResource(resName);
    if (res != nullptr) {
        for (int i = 0; i < res->nInstances; i++) {
            resourceInstance* inst = res->instances[i];
            if (!ptrInArray(reinterpret_cast<void* const*>(inst->hosts), inst->nHosts, host))
                continue;
            int emptied = 0;
            if (!removeHostFromResourceInstance(inst, host, &emptied))
                break;
            removeInstanceFromHost(host, inst);
            if (emptied) {
                clearrsrcmapEntInstance(inst);
                dropInstanceAt(res, i);
                freeInstance(inst);
                dropResourceIfEmpty(res);
            }
            break;
        }
    }
    for (sharedResInstRec* rec = sharedResInstList; rec != nullptr; rec = rec->next) {
        if (strcmp(rec->resName, resName) != 0 ||
            !ptrInArray(reinterpret_cast<void* const*>(rec->hosts), rec->nHosts, host))
            continue;
        int emptied = 0;
        if (removeHostFromSharedResourceInstance(rec, host, &emptied) && emptied)
            dropRecord(rec);
        break;
    }
}

int addHostToSharedResourceByName(hostNode* host, const char* resNameArg, const char* value) {
    static const char fname[] = "addHostToSharedResourceByName";
    if (host == nullptr || resNameArg == nullptr)
        return 0;
    const std::string nameCopy = resNameArg;
    const char* resName = nameCopy.c_str();
    removeHostFromSharedResourceByName(host, resName);
    hostNode* hosts[1] = {host};
    if (sharedResource* res = findSharedResource(resName)) {
        if (addHostInstance(res, 1, hosts, value, RSRCMAP_LIST, nullptr, 0) < 0)
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "addHostInstance", resName);
    } else if (addResource(resName, 1, hosts, value, RSRCMAP_LIST, nullptr, 0) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "addResource", resName);
    }
    return 0;
}

void resetSharedResources_() {
    for (int s = 0; s < nSharedResources; s++)
        freeResource(sharedResourceList[s]);
    free(sharedResourceList);
    sharedResourceList = nullptr;
    nSharedResources = 0;
    for (int i = 0; i < numrsrcmapEnt; i++)
        freersrcmapEnt(rsrcmapEntList[i]);
    free(rsrcmapEntList);
    rsrcmapEntList = nullptr;
    numrsrcmapEnt = 0;
    while (sharedResInstList != nullptr) {
        sharedResInstRec* next = sharedResInstList->next;
        freeRecord(sharedResInstList);
        sharedResInstList = next;
    }
    numSharedInstances = 0;
    bitArraysSizedFor = 0;
    freeSharedResInstList();
}
