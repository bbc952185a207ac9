// The answer of nq_clusterinfo in the form programs use: one entry per
// cluster with the names of its resources, host types and host models
// picked out of the reply's name tables by bit position.  A peer that sends
// bitmaps is read through them; an older peer only sends 32-bit masks.
#include <cstdlib>
#include <cstring>

#include "msg/clusqstate.h"
#include "util/errors.h"

namespace {

void freeEntry(nqClusterInfo* e) {
    free(e->resources);
    free(e->hostTypes);
    free(e->hostModels);
    if (e->admins != nullptr)
        for (int i = 0; i < e->nAdmins; i++)
            free(e->admins[i]);
    free(e->admins);
    free(e->adminIds);
    e->resources = e->hostTypes = e->hostModels = e->admins = nullptr;
    e->adminIds = nullptr;
}

// At most size - 1 characters, the rest of dest cleared.
void copyText(char* dest, const char* src, size_t size) {
    const size_t n = strnlen(src, size - 1);
    memset(dest, 0, size);
    memcpy(dest, src, n);
}

// The names of one kind: by the bitmap of NBITS bits when the peer sent one,
// else by the 32-bit MASK; never past the COUNT names of the tables.
int namesOf(char*** out, int nBits, const uint32_t* bitmap, int mask, char** names, int count) {
    if (nBits != 0) {
        int n = nBits < count ? nBits : count;
        return resourceBitmapToNames_(out, n, bitmap, names);
    }
    uint32_t m = static_cast<uint32_t>(mask);
    if (count < 32)
        m &= count > 0 ? (1u << count) - 1 : 0u;
    return maskToNames_(out, m, names);
}

}  // namespace

void freeClusterInfoResult_() {
    clusQueryState& q = clusQuery();
    if (q.result != nullptr)
        for (int i = 0; i < q.resultCount; i++)
            freeEntry(&q.result[i]);
    free(q.result);
    q.result = nullptr;
    q.resultCount = 0;
}

int resourceBitmapToNames_(char*** out, int n, const uint32_t* words, char** names) {
    if (n < 1 || words == nullptr)
        return 0;
    char** list = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    if (list == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    int found = 0;
    for (int i = 0; i < n; i++)
        if (words[i / 32] & (1u << (i % 32)))
            list[found++] = names[i];
    if (found == 0) {
        free(list);
        list = nullptr;
    }
    *out = list;
    return found;
}

int maskToNames_(char*** out, uint32_t mask, char** names) {
    // A mask is a bitmap of one word.
    return resourceBitmapToNames_(out, 32, &mask, names);
}

int copyClusterAdmins_(nqClusterInfo* out, const clusterInfoEnt* ent) {
    out->nAdmins = 0;
    out->adminIds = nullptr;
    out->admins = nullptr;
    if (ent->nAdmins < 1)
        return 0;
    size_t n = static_cast<size_t>(ent->nAdmins);
    int* ids = static_cast<int*>(calloc(n, sizeof(int)));
    char** names = static_cast<char**>(calloc(n, sizeof(char*)));
    bool ok = ids != nullptr && names != nullptr;
    for (size_t i = 0; ok && i < n; i++) {
        ids[i] = ent->adminIds ? ent->adminIds[i] : 0;
        names[i] = strdup(ent->admins && ent->admins[i] ? ent->admins[i] : "");
        ok = names[i] != nullptr;
    }
    if (!ok) {
        if (names != nullptr)
            for (size_t i = 0; i < n; i++)
                free(names[i]);
        free(names);
        free(ids);
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    out->nAdmins = ent->nAdmins;
    out->adminIds = ids;
    out->admins = names;
    return 0;
}

nqClusterInfo* clusterInfoToApi_(const clusterInfoReply* reply) {
    clusQueryState& q = clusQuery();
    freeClusterInfoResult_();
    if (reply == nullptr || reply->numClusters <= 0 || reply->clusterMatrix == nullptr)
        return nullptr;
    int count = reply->numClusters;
    auto* result =
        static_cast<nqClusterInfo*>(calloc(static_cast<size_t>(count), sizeof(nqClusterInfo)));
    if (result == nullptr) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    static shortInfo noNames{};
    const shortInfo* si = reply->nameTables != nullptr ? reply->nameTables : &noNames;
    bool failed = false;
    for (int i = 0; i < count && !failed; i++) {
        const clusterInfoEnt& ent = reply->clusterMatrix[i];
        nqClusterInfo& out = result[i];
        copyText(out.clusterName, ent.clusterName, sizeof out.clusterName);
        copyText(out.masterName, ent.masterName, sizeof out.masterName);
        copyText(out.managerName, ent.managerName, sizeof out.managerName);
        copyText(out.authMethods, ent.authMethods, sizeof out.authMethods);
        copyText(out.authMethodInUse, ent.authMethodInUse, sizeof out.authMethodInUse);
        copyText(out.description, ent.description, sizeof out.description);
        out.clusterAttr = ent.clusterAttr;
        out.managerId = ent.managerId;
        out.status = ent.status;
        out.numServers = ent.numServers;
        out.numClients = ent.numClients;
        if (copyClusterAdmins_(&out, &ent) != 0) {
            failed = true;
            break;
        }
        out.nRes = namesOf(&out.resources, ent.nRes, ent.resBitMaps, ent.resClass, si->resName,
                           si->resName != nullptr ? si->nRes : 0);
        out.nTypes = namesOf(&out.hostTypes, ent.nTypes, ent.hostTypeBitMaps, ent.typeClass,
                             const_cast<char**>(si->hostTypes), si->nTypes);
        out.nModels = namesOf(&out.hostModels, ent.nModels, ent.hostModelBitMaps, ent.modelClass,
                              const_cast<char**>(si->hostModels), si->nModels);
        failed = out.nRes < 0 || out.nTypes < 0 || out.nModels < 0;
    }
    if (failed) {
        for (int i = 0; i < count; i++)
            freeEntry(&result[i]);
        free(result);
        return nullptr;
    }
    q.result = result;
    q.resultCount = count;
    return result;
}
