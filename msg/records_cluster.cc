// Coders of the cluster records.  Fields added in later protocol versions
// are read only from peers that send them and are left empty otherwise;
// this system always writes every field.
#include "msg/records_cluster.h"

#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "msg/xdrutil.h"

namespace {

const unsigned kResReqLimit = 512;

struct ClusterRecordsState {
    clusterInfoEnt* infoBuf = nullptr;  // entries of the last decoded clusterInfoReply
    int infoCount = 0;
};

ClusterRecordsState& state() {
    static ClusterRecordsState s;
    return s;
}

// Whether a field added in version v is coded: always when encoding or
// freeing, when decoding only from peers of version v or later.
bool gate(XDR* xdrs, const ZEBHeader* hdr, int v) {
    return xdrs->x_op != XDR_DECODE || hdr->version >= v;
}

// An array of count (at least 1) heap pointers or ints, zeroed.
template <typename T>
T* zeroedArray(int count) {
    return static_cast<T*>(calloc(static_cast<size_t>(count), sizeof(T)));
}

void freeAdmins(int count, char*** names, int** ids) {
    if (*names != nullptr) {
        for (int i = 0; i < count; i++) free((*names)[i]);
    }
    free(*names);
    free(*ids);
    *names = nullptr;
    *ids = nullptr;
}

// nAdmins, then nAdmins pairs (name, id).
int admins(XDR* xdrs, int* count, char*** names, int** ids) {
    if (xdrs->x_op == XDR_FREE) {
        freeAdmins(*count, names, ids);
        return 1;
    }
    if (!xdr_int(xdrs, count) || !xdrCountFits_(xdrs, *count, 8)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        *names = nullptr;
        *ids = nullptr;
        if (*count > 0) {
            *names = zeroedArray<char*>(*count);
            *ids = zeroedArray<int>(*count);
            if (*names == nullptr || *ids == nullptr) {
                freeAdmins(0, names, ids);
                return 0;
            }
        }
    } else if (*count > 0 && (*names == nullptr || *ids == nullptr)) {
        return 0;
    }
    for (int i = 0; i < *count; i++) {
        if (!xdr_var_string(xdrs, &(*names)[i]) || !xdr_int(xdrs, &(*ids)[i])) return 0;
    }
    return 1;
}

// A bitmap covering count items: count, then count/32 + 1 words (none when
// count is 0).
int bitmap(XDR* xdrs, int* count, uint32_t** words) {
    if (xdrs->x_op == XDR_FREE) {
        free(*words);
        *words = nullptr;
        return 1;
    }
    if (!xdr_int(xdrs, count) || *count < 0) return 0;
    int n = *count == 0 ? 0 : *count / 32 + 1;
    if (n > *count) n = *count;  // min(count, count/32 + 1)
    if (!xdrCountFits_(xdrs, n, 4)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        *words = nullptr;
        if (*count != 0) {
            *words = zeroedArray<uint32_t>(*count / 32 + 1);
            if (*words == nullptr) {
                *count = 0;
                return 0;
            }
        }
    } else if (n > 0 && *words == nullptr) {
        return 0;
    }
    for (int i = 0; i < n; i++) {
        if (!xdr_u_int(xdrs, &(*words)[i])) return 0;
    }
    return 1;
}

void freeEntFields(clusterInfoEnt* ent) {
    freeAdmins(ent->nAdmins, &ent->admins, &ent->adminIds);
    free(ent->resBitMaps);
    free(ent->hostTypeBitMaps);
    free(ent->hostModelBitMaps);
    ent->resBitMaps = ent->hostTypeBitMaps = ent->hostModelBitMaps = nullptr;
}

int clusterInfoEntBody(XDR* xdrs, clusterInfoEnt* ent, ZEBHeader* hdr) {
    if (!xdrCharArray_(xdrs, ent->clusterName, NQ_CLUSTER_NAME_LEN) ||
        !xdrCharArray_(xdrs, ent->masterName, NQ_HOST_NAME_LEN) ||
        !xdrCharArray_(xdrs, ent->managerName, NQ_USER_NAME_LEN)) {
        return 0;
    }
    int* fixed[] = {&ent->status,   &ent->numServers, &ent->numClients, &ent->managerId,
                    &ent->resClass, &ent->typeClass,  &ent->modelClass, &ent->numIndx,
                    &ent->numUsrIndx, &ent->reservedCount};
    for (int* f : fixed) {
        if (!xdr_int(xdrs, f)) return 0;
    }
    if (gate(xdrs, hdr, 3) && !admins(xdrs, &ent->nAdmins, &ent->admins, &ent->adminIds)) return 0;
    if (gate(xdrs, hdr, 4) && !bitmap(xdrs, &ent->nRes, &ent->resBitMaps)) return 0;
    if (gate(xdrs, hdr, 6) && !xdr_int(xdrs, &ent->clusterAttr)) return 0;
    if (gate(xdrs, hdr, 8) && (!bitmap(xdrs, &ent->nTypes, &ent->hostTypeBitMaps) ||
                               !bitmap(xdrs, &ent->nModels, &ent->hostModelBitMaps))) {
        return 0;
    }
    if (gate(xdrs, hdr, 9) && !xdrCharArray_(xdrs, ent->description, NQ_CLUSTER_DESC_LEN)) return 0;
    if (gate(xdrs, hdr, 11) &&
        (!xdrCharArray_(xdrs, ent->authMethods, NQ_AUTH_METHOD_LEN) ||
         !xdrCharArray_(xdrs, ent->authMethodInUse, NQ_AUTH_METHOD_LEN))) {
        return 0;
    }
    return 1;
}

int shortInfoElement(XDR* xdrs, shortInfo* info, ZEBHeader*) { return xdr_shortInfo(xdrs, info); }

void freeClustInfoFields(clustInfo* info) {
    freeAdmins(info->nAdmins, &info->admins, &info->adminIds);
    free(info->resBitMaps);
    free(info->hostTypeBitMaps);
    free(info->hostModelBitMaps);
    info->resBitMaps = info->hostTypeBitMaps = info->hostModelBitMaps = nullptr;
    if (info->indexNames != nullptr) {
        for (int i = 0; i < info->numIndx; i++) free(info->indexNames[i]);
        free(info->indexNames);
        info->indexNames = nullptr;
    }
}

int clustInfoBody(XDR* xdrs, clustInfo* info, ZEBHeader* hdr) {
    if (!xdrCharArray_(xdrs, info->clusterName, NQ_CLUSTER_NAME_LEN) ||
        !xdrCharArray_(xdrs, info->masterName, NQ_HOST_NAME_LEN) ||
        !xdrCharArray_(xdrs, info->managerName, NQ_USER_NAME_LEN)) {
        return 0;
    }
    int* fixed[] = {&info->status,   &info->numServers, &info->numClients, &info->managerId,
                    &info->resClass, &info->typeClass,  &info->modelClass, &info->numIndx,
                    &info->numUsrIndx, &info->reservedCount};
    for (int* f : fixed) {
        if (!xdr_int(xdrs, f)) return 0;
    }
    if (gate(xdrs, hdr, 3) && !admins(xdrs, &info->nAdmins, &info->admins, &info->adminIds)) {
        return 0;
    }
    if (gate(xdrs, hdr, 4) && !bitmap(xdrs, &info->nRes, &info->resBitMaps)) return 0;
    if (gate(xdrs, hdr, 6) && !xdr_int(xdrs, &info->clusterAttr)) return 0;
    if (gate(xdrs, hdr, 5)) {
        if (!xdr_shortInfo(xdrs, &info->nameTables)) return 0;
        if (xdrs->x_op != XDR_FREE && !xdrCountFits_(xdrs, info->numIndx, 4)) return 0;
        if (xdrs->x_op == XDR_DECODE && info->numIndx > 0) {
            info->indexNames = zeroedArray<char*>(info->numIndx);
            if (info->indexNames == nullptr) return 0;
        }
        if (xdrs->x_op == XDR_ENCODE && info->numIndx > 0 && info->indexNames == nullptr) return 0;
        if (info->indexNames != nullptr &&
            !xdr_stringArray_(xdrs, info->indexNames, NQ_NAME_LEN, info->numIndx)) {
            return 0;
        }
    }
    if (gate(xdrs, hdr, 8) && (!bitmap(xdrs, &info->nTypes, &info->hostTypeBitMaps) ||
                               !bitmap(xdrs, &info->nModels, &info->hostModelBitMaps))) {
        return 0;
    }
    if (gate(xdrs, hdr, 9) && !xdrCharArray_(xdrs, info->authMethods, NQ_AUTH_METHOD_LEN)) return 0;
    if (gate(xdrs, hdr, 11) && !xdrCharArray_(xdrs, info->authMethodAccept, NQ_AUTH_METHOD_LEN)) {
        return 0;
    }
    return 1;
}

int clusterInfoEntElement(XDR* xdrs, clusterInfoEnt* ent, ZEBHeader* hdr) {
    return xdr_clusterInfoEnt(xdrs, ent, hdr);
}

void freeNames(int count, char*** names) {
    if (*names != nullptr) {
        for (int i = 0; i < count; i++) free((*names)[i]);
    }
    free(*names);
    *names = nullptr;
}

// The names of a name list, of at most maxLen characters each; decode
// allocates the array for a count above 0.
int nameListBody(XDR* xdrs, int count, char*** names, unsigned maxLen) {
    if (xdrs->x_op == XDR_DECODE) {
        *names = nullptr;
        if (count > 0) {
            *names = zeroedArray<char*>(count);
            if (*names == nullptr) return 0;
        }
    } else if (count > 0 && *names == nullptr) {
        return 0;
    }
    for (int i = 0; i < count; i++) {
        if (!xdrHeapString_(xdrs, &(*names)[i], maxLen)) return 0;
    }
    return 1;
}

}  // namespace

int xdr_masterInfo(XDR* xdrs, masterInfo* info) {
    return xdrCharArray_(xdrs, info->hostName, NQ_HOST_NAME_LEN) &&
           xdr_ipaddr(xdrs, &info->addr) && xdr_portno(xdrs, &info->portno);
}

int xdr_clusterInfoReq(XDR* xdrs, clusterInfoReq* req) {
    if (xdrs->x_op == XDR_FREE) {
        free(req->resReq);
        req->resReq = nullptr;
        freeNames(req->numClusters, &req->clusterNames);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        req->resReq = nullptr;
        req->clusterNames = nullptr;
    }
    // The requirement has room for 512 characters and its terminator.
    char empty[1] = "";
    char* resReq = req->resReq;
    if (xdrs->x_op == XDR_ENCODE && resReq == nullptr) resReq = empty;
    int ok = xdrHeapString_(xdrs, &resReq, kResReqLimit) && xdr_int(xdrs, &req->numClusters) &&
             xdr_int(xdrs, &req->options) && xdrCountFits_(xdrs, req->numClusters, 4);
    if (xdrs->x_op == XDR_DECODE) req->resReq = resReq;
    if (ok) ok = nameListBody(xdrs, req->numClusters, &req->clusterNames, NQ_CLUSTER_NAME_LEN);
    if (!ok && xdrs->x_op == XDR_DECODE) {
        free(req->resReq);
        req->resReq = nullptr;
        freeNames(req->numClusters, &req->clusterNames);
    }
    return ok;
}

int xdr_clusterInfoEnt(XDR* xdrs, clusterInfoEnt* ent, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        freeEntFields(ent);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) memset(ent, 0, sizeof(*ent));
    if (clusterInfoEntBody(xdrs, ent, hdr)) return 1;
    if (xdrs->x_op == XDR_DECODE) freeEntFields(ent);
    return 0;
}

void freeClusterInfoEnts_(clusterInfoEnt* ents, int count) {
    if (ents == nullptr) return;
    for (int i = 0; i < count; i++) freeEntFields(&ents[i]);
    free(ents);
}

int xdr_clusterInfoReply(XDR* xdrs, clusterInfoReply* reply, ZEBHeader* hdr) {
    ClusterRecordsState& s = state();
    if (xdrs->x_op == XDR_FREE) {
        if (reply->nameTables != nullptr) xdr_shortInfo(xdrs, reply->nameTables);
        if (s.infoBuf != nullptr && reply->clusterMatrix == s.infoBuf) {
            freeClusterInfoEnts_(s.infoBuf, s.infoCount);
            s.infoBuf = nullptr;
            s.infoCount = 0;
            reply->clusterMatrix = nullptr;
        }
        return 1;
    }
    if (reply->nameTables == nullptr) return 0;
    if (!xdr_int(xdrs, &reply->numClusters)) return 0;
    // A wrapped entry takes at least its length word, three string lengths
    // and ten ints.
    if (!xdrCountFits_(xdrs, reply->numClusters, 56)) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        freeClusterInfoEnts_(s.infoBuf, s.infoCount);
        s.infoBuf = nullptr;
        s.infoCount = 0;
        reply->clusterMatrix = nullptr;
    } else if (reply->numClusters > 0 && reply->clusterMatrix == nullptr) {
        return 0;
    }
    if (!xdr_arrayElement(xdrs, reply->nameTables, hdr, xdrCoder_<&shortInfoElement>, nullptr)) {
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE && reply->numClusters > 0) {
        s.infoBuf = zeroedArray<clusterInfoEnt>(reply->numClusters);
        if (s.infoBuf == nullptr) return 0;
        // Remembered at once, so that every entry decoded so far can be freed.
        s.infoCount = reply->numClusters;
        reply->clusterMatrix = s.infoBuf;
    }
    for (int i = 0; i < reply->numClusters; i++) {
        if (!xdr_arrayElement(xdrs, &reply->clusterMatrix[i], hdr,
                              xdrCoder_<&clusterInfoEntElement>, nullptr)) {
            if (xdrs->x_op == XDR_DECODE) {
                freeClusterInfoEnts_(s.infoBuf, s.infoCount);
                s.infoBuf = nullptr;
                s.infoCount = 0;
                reply->clusterMatrix = nullptr;
            }
            return 0;
        }
    }
    return 1;
}

int xdr_clustInfo(XDR* xdrs, clustInfo* info, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        xdr_shortInfo(xdrs, &info->nameTables);
        freeClustInfoFields(info);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) memset(info, 0, sizeof(*info));
    if (clustInfoBody(xdrs, info, hdr)) return 1;
    if (xdrs->x_op == XDR_DECODE) freeClustInfoFields(info);
    return 0;
}

int xdr_clusterList(XDR* xdrs, clusterList* list) {
    if (xdrs->x_op == XDR_FREE) {
        freeNames(list->numClusters, &list->clusterNames);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) list->clusterNames = nullptr;
    int ok = xdr_int(xdrs, &list->numClusters) && xdrCountFits_(xdrs, list->numClusters, 4) &&
             nameListBody(xdrs, list->numClusters, &list->clusterNames, NQ_CLUSTER_NAME_LEN);
    if (!ok && xdrs->x_op == XDR_DECODE) freeNames(list->numClusters, &list->clusterNames);
    return ok;
}

void freeClusterList_(clusterList* list) { freeNames(list->numClusters, &list->clusterNames); }

void resetClusterRecordsForTest_() {
    ClusterRecordsState& s = state();
    freeClusterInfoEnts_(s.infoBuf, s.infoCount);
    s.infoBuf = nullptr;
    s.infoCount = 0;
}
