// Shared-configuration and resource information.
//
// The resource-information reply has room for every requested name (a
// request that names a resource twice gets it twice) and each append is
// bounded by that room; the reply buffer is sized from what was collected.
#include "base/roq/core/clusinfo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/hostinfo.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/zumod.h"
#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/wrongmaster.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "util/logger.h"

namespace {

// The copy for older requesters (large: kept off the stack).
std::unique_ptr<sharedInfo> infoCopy;

int encodeSharedInfo(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_sharedInfo(xdrs, static_cast<sharedInfo*>(record), hdr);
}

int encodeResourceReply(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_resourceInfoReply(xdrs, static_cast<resourceInfoReply*>(record), hdr);
}

// A host that the reply may name: with the provisioning module on, a
// request for every host with option 0x10000 sees only the local server
// hosts that are not job virtual machines.
bool keepResourceHost(const hostNode* h, bool provisionedOnly) {
    if (!provisionedOnly)
        return true;
    return h != nullptr && h->hostName != nullptr && !(h->hostFlags & HFLAG_JOBVM) &&
           myClusterPtr != nullptr && findServerNodeInCluster(myClusterPtr, h->hostName) == h;
}

// Adds the reply's next resource entry, named and with room for nInstances
// instances, none filled yet; null when the reply is full or memory runs
// out (logged for fname).
resourceInfoEnt* startEntry(resourceInfoReply* reply, int room, char* name, int nInstances,
                            const char* fname) {
    if (reply->nRes >= room)
        return nullptr;
    resourceInfoEnt& ent = reply->resources[reply->nRes];
    ent.resourceName = name;
    ent.nInstances = 0;
    ent.instances = static_cast<resourceInstanceEnt*>(
        calloc(nInstances > 0 ? static_cast<size_t>(nInstances) : 1, sizeof(resourceInstanceEnt)));
    if (ent.instances == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return nullptr;
    }
    reply->nRes++;
    return &ent;
}

// Appends one resource's instances (only those on filterHost when given).
int copyResource(resourceInfoReply* reply, int room, const sharedResource* res, int* size,
                 const hostNode* filterHost, int options) {
    const bool provisionedOnly = filterHost == nullptr && (options & 0x10000) && zumod_is_enabled();
    resourceInfoEnt* entry =
        startEntry(reply, room, res->resourceName, res->nInstances, "copyResource");
    if (entry == nullptr)
        return ROQE_NO_MEM;
    resourceInfoEnt& ent = *entry;
    *size += static_cast<int>(strlen(res->resourceName)) + 1 + 24 * res->nInstances;
    for (int i = 0; i < res->nInstances; i++) {
        const resourceInstance* inst = res->instances[i];
        if (filterHost != nullptr) {
            bool on = false;
            for (int h = 0; h < inst->nHosts && !on; h++)
                on = inst->hosts[h] != nullptr && inst->hosts[h]->hostName != nullptr &&
                     hostNameMatch_(inst->hosts[h]->hostName, filterHost->hostName);
            if (!on)
                continue;
        }
        int kept = 0;
        for (int h = 0; h < inst->nHosts; h++)
            if (keepResourceHost(inst->hosts[h], provisionedOnly))
                kept++;
        if (kept <= 0)
            continue;
        resourceInstanceEnt& out = ent.instances[ent.nInstances];
        out.value = inst->value;
        out.hostNames = static_cast<char**>(calloc(static_cast<size_t>(kept), sizeof(char*)));
        if (out.hostNames == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "copyResource", "malloc");
            return ROQE_NO_MEM;
        }
        ent.nInstances++;
        for (int h = 0; h < inst->nHosts; h++) {
            if (!keepResourceHost(inst->hosts[h], provisionedOnly))
                continue;
            const char* name = inst->hosts[h] != nullptr && inst->hosts[h]->hostName != nullptr
                                   ? inst->hosts[h]->hostName
                                   : "";
            out.hostNames[out.nHosts] = strdup(name);
            if (out.hostNames[out.nHosts] == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "copyResource", "malloc");
                return ROQE_NO_MEM;
            }
            out.nHosts++;
        }
        *size += static_cast<int>(strlen(inst->value ? inst->value : "")) + 1 + 64 * kept;
    }
    return ROQE_NO_ERR;
}

// Appends a remote cluster's resource: its instances with their values;
// "all" stands for every host of that cluster and becomes the cluster's
// name, any other host becomes host@cluster.
int copyRemoteResource(resourceInfoReply* reply, int room, const resourceInfoEnt* res,
                       const char* clusterName, int* size) {
    static const char fname[] = "copyResource4RmtCluster";
    resourceInfoEnt* entry = startEntry(reply, room, res->resourceName, res->nInstances, fname);
    if (entry == nullptr)
        return ROQE_NO_MEM;
    resourceInfoEnt& ent = *entry;
    *size += static_cast<int>(strlen(res->resourceName ? res->resourceName : "")) + 1;
    for (int i = 0; i < res->nInstances; i++) {
        const resourceInstanceEnt& in = res->instances[i];
        resourceInstanceEnt& out = ent.instances[ent.nInstances];
        out.value = in.value;
        out.hostNames = static_cast<char**>(
            calloc(in.nHosts > 0 ? static_cast<size_t>(in.nHosts) : 1, sizeof(char*)));
        if (out.hostNames == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return ROQE_NO_MEM;
        }
        ent.nInstances++;
        *size += 24 + static_cast<int>(strlen(in.value ? in.value : "")) + 1;
        for (int h = 0; h < in.nHosts; h++) {
            const char* host =
                in.hostNames != nullptr && in.hostNames[h] != nullptr ? in.hostNames[h] : "";
            std::string name =
                strcmp(host, "all") == 0 ? clusterName : std::string(host) + "@" + clusterName;
            out.hostNames[out.nHosts] = strdup(name.c_str());
            if (out.hostNames[out.nHosts] == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
                return ROQE_NO_MEM;
            }
            out.nHosts++;
            *size += static_cast<int>(name.size()) + 1 + 64;
        }
    }
    return ROQE_NO_ERR;
}

// The clusters other than the local one whose shared resources are known.
template <typename Fn>
void forOtherClusters(Fn fn) {
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
        if (c != myClusterPtr && c->clusterName != nullptr)
            fn(c);
}

// The cluster table of selectClusters.
enum { CLUSTER_TABLE_SIZE = 400 };
clusterNode* chosenClusters[CLUSTER_TABLE_SIZE];

int encodeClusterReply(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_clusterInfoReply(xdrs, static_cast<clusterInfoReply*>(record), hdr);
}

// Bit words for a reply: count / 32 + 1 words, the cluster's own words
// first and zeros beyond them.
std::vector<uint32_t> replyWords(const uint32_t* words, int have, int count) {
    std::vector<uint32_t> out(static_cast<size_t>(count / 32 + 1), 0);
    for (int i = 0; i < have && static_cast<size_t>(i) < out.size(); i++)
        out[static_cast<size_t>(i)] = words != nullptr ? words[i] : 0;
    return out;
}

bool clusterAvailable(const clusterNode* c) {
    if (c == myClusterPtr)
        return true;
    return (c->status & CLUST_STAT_INFO) &&
           (masterMe || c->masterKnown || (c->masterName != nullptr && *c->masterName != '\0'));
}

// The local cluster's servers as clients should count them: removed
// dynamic hosts kept in the table and job virtual machines left out.
int localServerCount(const clusterNode* c) {
    int n = c->numServers;
    for (const hostNode* h = c->hostList; h != nullptr; h = h->nextPtr) {
        if (!(h->hostFlags & HFLAG_DYNAMIC))
            continue;
        const bool keptRemoved =
            dynamicHostKeep && h->status != nullptr && (h->status[0] & HOST_STAT_REMOVING);
        if (keptRemoved || (h->hostFlags & HFLAG_JOBVM))
            n--;
    }
    return n;
}

}  // namespace

const sharedInfo* getAllInfoByVersion(int peerVersion) {
    if (peerVersion > 17)
        return &allInfo;
    if (!infoCopy)
        infoCopy.reset(new (std::nothrow) sharedInfo());
    if (!infoCopy)
        return &allInfo;
    sharedInfo& c = *infoCopy;
    c.resTable = allInfo.resTable;
    c.nRes = peerVersion < 4 && allInfo.nRes > 32 ? 32 : allInfo.nRes;
    const int maxTypes = peerVersion < 6 ? 25 : 128;
    const int maxModels = peerVersion < 6 ? 30 : 128;
    c.nTypes = allInfo.nTypes < maxTypes ? allInfo.nTypes : maxTypes;
    for (int i = 0; i < c.nTypes; i++)
        memcpy(c.hostTypes[i], allInfo.hostTypes[i], NQ_NAME_LEN);
    c.nModels = allInfo.nModels < maxModels ? allInfo.nModels : maxModels;
    for (int i = 0; i < c.nModels; i++) {
        memcpy(c.hostModels[i], allInfo.hostModels[i], NQ_NAME_LEN);
        // Older peers read at most 39 characters of an architecture.
        memcpy(c.hostArchs[i], allInfo.hostArchs[i], 39);
        c.hostArchs[i][39] = '\0';
        c.modelRefs[i] = allInfo.modelRefs[i];
        c.cpuFactor[i] = allInfo.cpuFactor[i];
    }
    c.numIndx = allInfo.numIndx;
    c.numUsrIndx = allInfo.numUsrIndx;
    return &c;
}

void infoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "infoReq";
    (void)xdrs;
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    // Two site resources are shown to clients as built-in while the reply
    // is encoded; the table itself keeps its flags.
    std::vector<int> flagged;
    for (int i = 0; i < allInfo.nRes; i++) {
        const resourceDef& d = allInfo.resTable[i];
        if ((strcmp(d.name, "wqnsd") == 0 || strcmp(d.name, "wq_network") == 0) &&
            !(d.flags & RESF_BUILTIN)) {
            setResBuiltInFlag(i, true);
            flagged.push_back(i);
        }
    }
    const int size = allInfo.nRes * 312 + 195728;
    // The encoder only reads the record; the reply path takes any body.
    if (replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR,
                 const_cast<sharedInfo*>(getAllInfoByVersion(reqHdr->version)), encodeSharedInfo,
                 size) != 0 &&
        replyFailureMayLog(fname, kHandlerFailureLine, from)) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Failed in sending nqinfo back to %s (len=%d) %m", fname,
                  addrText(from, text, sizeof text), size);
    }
    for (int i : flagged)
        setResBuiltInFlag(i, false);
}

int checkResources(const struct resourceInfoReq* req, resourceInfoReply* reply, int* size) {
    *size = 0;
    reply->nRes = 0;
    reply->resources = nullptr;
    if (nSharedResources <= 0)
        return ROQE_NO_SHARED_RES;
    const hostNode* filter = nullptr;
    // The library asks for every host with a blank name (" "), which no
    // host has: only a name with something in it filters.
    const char* host = req->hostName;
    while (host != nullptr && *host == ' ')
        host++;
    if (host != nullptr && *host != '\0') {
        filter = myClusterPtr != nullptr ? findServerNodeInCluster(myClusterPtr, req->hostName)
                                         : nullptr;
        if (filter == nullptr) {
            nq_logmsg(LOG_ERR, "%s: Host <%s>  is not used by cluster <%s>", "checkResources",
                      req->hostName,
                      myClusterPtr && myClusterPtr->clusterName ? myClusterPtr->clusterName : "");
            return ROQE_BAD_HOST;
        }
        if (filter->status != nullptr && (filter->status[0] & HOST_STAT_REMOVING) &&
            !(req->options & 0x8000))
            return ROQE_BAD_HOST;
    }
    // Room for every shared resource, or for every requested name: a name
    // asked for twice is answered twice.
    const bool all = req->numResources == 1 && req->resourceNames != nullptr &&
                     req->resourceNames[0] != nullptr && req->resourceNames[0][0] == '\0';
    int room = nSharedResources;
    if (!all && req->numResources > room)
        room = req->numResources;
    reply->resources =
        static_cast<resourceInfoEnt*>(calloc(static_cast<size_t>(room), sizeof(resourceInfoEnt)));
    if (reply->resources == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "checkResources", "malloc");
        return ROQE_NO_MEM;
    }
    *size = 24 * nSharedResources + 24;
    if (req->numResources <= 0)
        return ROQE_NO_ERR;
    if (all) {
        for (int i = 0; i < nSharedResources; i++)
            if (int rc =
                    copyResource(reply, room, sharedResourceList[i], size, filter, req->options);
                rc != ROQE_NO_ERR)
                return rc;
        return ROQE_NO_ERR;
    }
    for (int n = 0; n < req->numResources; n++) {
        const char* name = req->resourceNames[n] != nullptr ? req->resourceNames[n] : "";
        const sharedResource* found = nullptr;
        for (int i = 0; i < nSharedResources && found == nullptr; i++)
            if (strcmp(sharedResourceList[i]->resourceName, name) == 0)
                found = sharedResourceList[i];
        if (found == nullptr)
            return ROQE_UNKNOWN_RES;
        if (int rc = copyResource(reply, room, found, size, filter, req->options);
            rc != ROQE_NO_ERR)
            return rc;
    }
    return ROQE_NO_ERR;
}

void freeResourceInfoReply(resourceInfoReply* reply) {
    if (reply == nullptr || reply->resources == nullptr)
        return;
    for (int i = 0; i < reply->nRes; i++) {
        resourceInfoEnt& ent = reply->resources[i];
        for (int j = 0; j < ent.nInstances; j++) {
            for (int h = 0; h < ent.instances[j].nHosts; h++)
                free(ent.instances[j].hostNames[h]);
            free(ent.instances[j].hostNames);
        }
        free(ent.instances);
    }
    free(reply->resources);
    reply->resources = nullptr;
    reply->nRes = 0;
}

void resourceInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "resourceInfoReq";
    if (logClass & (LC_TRACE | LC_COMM | LC_HANG))
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    if (!masterMe) {
        wrongMaster(from, nullptr, reqHdr, chan);
        return;
    }
    struct resourceInfoReq req = {};
    if (!xdr_resourceInfoReq(xdrs, &req, reqHdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_resourceInfoReq");
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    resourceInfoReply reply = {};
    int size = 0;
    const int rc = isQzLocalCluster() ? checkResources4GB(&req, &reply, &size)
                                      : checkResources(&req, &reply, &size);
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_resourceInfoReq(&fx, &req, reqHdr);
    const int bufSize = rc == ROQE_NO_ERR ? size + 65536 : 16384;
    if (replyMsg(fname, from, reqHdr, chan, rc, rc == ROQE_NO_ERR ? &reply : nullptr,
                 rc == ROQE_NO_ERR ? encodeResourceReply : nullptr, bufSize) != 0 &&
        replyFailureMayLog(fname, kHandlerFailureLine, from)) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Failed in sending nqresources reply to %s (len=%d): %m", fname,
                  addrText(from, text, sizeof text), bufSize);
    }
    freeResourceInfoReply(&reply);
}

int checkResources4GB(const struct resourceInfoReq* req, resourceInfoReply* reply, int* size) {
    static const char fname[] = "checkResources4GB";
    *size = 0;
    reply->nRes = 0;
    reply->resources = nullptr;
    int count = nSharedResources > 0 ? nSharedResources : 0;
    int others = 0;
    forOtherClusters([&](clusterNode* c) {
        others++;
        count += c->sharedRscInfo.nRes > 0 ? c->sharedRscInfo.nRes : 0;
    });
    if (count == 0)
        return ROQE_NO_SHARED_RES;
    const bool all = req->numResources == 1 && req->resourceNames != nullptr &&
                     req->resourceNames[0] != nullptr && req->resourceNames[0][0] == '\0';
    // A requested name yields at most one entry here and one per other
    // cluster, repeated names included.
    long room = count;
    if (!all && req->numResources > 0)
        room = std::max<long>(room, static_cast<long>(req->numResources) * (others + 1));
    reply->resources =
        static_cast<resourceInfoEnt*>(calloc(static_cast<size_t>(room), sizeof(resourceInfoEnt)));
    if (reply->resources == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return ROQE_NO_MEM;
    }
    *size = 24 * count + 24;
    const int cap = static_cast<int>(room);
    if (req->numResources <= 0)
        return ROQE_NO_ERR;
    int rc = ROQE_NO_ERR;
    if (all) {
        for (int i = 0; i < nSharedResources && rc == ROQE_NO_ERR; i++)
            rc = copyResource(reply, cap, sharedResourceList[i], size, nullptr, 0);
        forOtherClusters([&](clusterNode* c) {
            for (int i = 0; i < c->sharedRscInfo.nRes && rc == ROQE_NO_ERR; i++)
                rc = copyRemoteResource(reply, cap, &c->sharedRscInfo.resources[i], c->clusterName,
                                        size);
        });
        if (rc != ROQE_NO_ERR)
            return rc;
        std::stable_sort(reply->resources, reply->resources + reply->nRes,
                         [](const resourceInfoEnt& a, const resourceInfoEnt& b) {
                             return strcmp(a.resourceName ? a.resourceName : "",
                                           b.resourceName ? b.resourceName : "") < 0;
                         });
        return ROQE_NO_ERR;
    }
    for (int n = 0; n < req->numResources; n++) {
        const char* name = req->resourceNames[n] != nullptr ? req->resourceNames[n] : "";
        bool found = false;
        for (int i = 0; i < nSharedResources; i++) {
            if (strcmp(sharedResourceList[i]->resourceName, name) == 0) {
                found = true;
                if ((rc = copyResource(reply, cap, sharedResourceList[i], size, nullptr, 0)) !=
                    ROQE_NO_ERR)
                    return rc;
                break;
            }
        }
        forOtherClusters([&](clusterNode* c) {
            for (int i = 0; i < c->sharedRscInfo.nRes && rc == ROQE_NO_ERR; i++) {
                const resourceInfoEnt& r = c->sharedRscInfo.resources[i];
                if (r.resourceName != nullptr && strcmp(r.resourceName, name) == 0) {
                    found = true;
                    rc = copyRemoteResource(reply, cap, &r, c->clusterName, size);
                    break;
                }
            }
        });
        if (rc != ROQE_NO_ERR)
            return rc;
        if (!found)
            return ROQE_UNKNOWN_RES;
    }
    return ROQE_NO_ERR;
}

clusterNode** selectClusters(const clusterInfoReq* req, int* count) {
    static const char fname[] = "selectClusters";
    int n = 0;
    bool full = false;
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (!(c->status & CLUST_STAT_EXCHANGE) || c->clusterName == nullptr)
            continue;
        if (req != nullptr && req->numClusters > 0 && req->clusterNames != nullptr) {
            bool named = false;
            for (int i = 0; i < req->numClusters && !named; i++)
                named = req->clusterNames[i] != nullptr &&
                        strcmp(req->clusterNames[i], c->clusterName) == 0;
            if (!named)
                continue;
        }
        if (n < CLUSTER_TABLE_SIZE) {
            chosenClusters[n++] = c;
        } else {
            // The table is full: the local cluster still takes the last place.
            full = true;
            if (c == myClusterPtr)
                chosenClusters[n - 1] = c;
        }
    }
    if (full)
        nq_logmsg(LOG_WARNING, "%s: More than %d clusters chosen; only %d are reported", fname,
                  CLUSTER_TABLE_SIZE, CLUSTER_TABLE_SIZE);
    for (int i = 1; i < n; i++) {
        if (chosenClusters[i] == myClusterPtr) {
            std::swap(chosenClusters[0], chosenClusters[i]);
            break;
        }
    }
    *count = n;
    return chosenClusters;
}

void clusInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan) {
    static const char fname[] = "clusInfoReq";
    char text[80];
    if (!masterMe) {
        // Answered as a datagram whatever the transport.
        wrongMaster(from, nullptr, reqHdr, -1);
        return;
    }
    clusterInfoReq req = {};
    if (!xdr_clusterInfoReq(xdrs, &req)) {
        nq_logmsg(LOG_WARNING, "%s: %s() failed.", "clusInfoReq()", "xdr_clusterInfoReq");
        errorBack(from, reqHdr, ROQE_BAD_ARGS, chan);
        return;
    }
    int count = 0;
    clusterNode** chosen = selectClusters(&req, &count);
    {
        XDR fx;
        xdrmem_create(&fx, nullptr, 0, XDR_FREE);
        xdr_clusterInfoReq(&fx, &req);
    }
    std::vector<clusterInfoEnt> ents;
    // The bit arrays of each entry: resources, types, models.
    std::vector<std::vector<uint32_t>> words;
    try {
        ents.resize(static_cast<size_t>(count));
        words.resize(3 * static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        errorBack(from, reqHdr, ROQE_NO_MEM, chan);
        return;
    }
    const struct shortInfo* tables = getShortInfoByVersion(reqHdr->version);
    unsigned long estimate = 13408 + 48ul * static_cast<unsigned>(tables->nRes) +
                             40ul * static_cast<unsigned>(tables->nTypes) +
                             44ul * static_cast<unsigned>(tables->nModels);
    for (int i = 0; i < count; i++) {
        const clusterNode* c = chosen[i];
        clusterInfoEnt& e = ents[static_cast<size_t>(i)];
        snprintf(e.clusterName, sizeof e.clusterName, "%s", c->clusterName);
        snprintf(e.authMethods, sizeof e.authMethods, "%s", c->authMethod ? c->authMethod : "");
        if (!clusterAvailable(c)) {
            e.status = 2;
            estimate += 856 + 4;
            continue;
        }
        const bool local = c == myClusterPtr;
        const char* master = local ? (c->masterPtr != nullptr ? c->masterPtr->hostName
                                      : myHostPtr != nullptr  ? myHostPtr->hostName
                                                              : nullptr)
                                   : c->masterName;
        snprintf(e.masterName, sizeof e.masterName, "%s", master ? master : "");
        snprintf(e.managerName, sizeof e.managerName, "%s", c->managerName ? c->managerName : "");
        e.managerId = c->managerId;
        e.status = 1 | ((c->status & CLUST_STAT_ACCEPT) ? 4 : 0) |
                   ((c->status & CLUST_STAT_INFO_FLAG8) ? 8 : 0);
        e.resClass = c->resClass;
        e.typeClass = c->typeClass;
        e.modelClass = c->modelClass;
        e.numIndx = local ? allInfo.numIndx : c->remoteNumIndx;
        e.numUsrIndx = local ? allInfo.numUsrIndx : c->remoteNumUsrIndx;
        e.reservedCount = local ? 0 : c->remoteCount3;
        e.numServers = local ? localServerCount(c) : c->numServers;
        e.numClients = c->numClients;
        e.nAdmins = c->adminNames != nullptr ? c->nAdmins : 0;
        e.adminIds = c->adminIds;
        e.admins = c->adminNames;
        estimate += 856 + 4 + 12ul * static_cast<unsigned>(e.nAdmins);
        for (int a = 0; a < e.nAdmins; a++)
            estimate += static_cast<unsigned>(xdrStrSize_(e.admins[a]));
        if (reqHdr->version > 3) {
            e.nRes = tables->nRes;
            words[3 * i] = replyWords(c->resBitMaps, c->resBitWords, e.nRes);
            e.resBitMaps = words[3 * i].data();
            estimate += 4 * words[3 * i].size();
        }
        if (reqHdr->version >= 8) {
            e.nTypes = tables->nTypes;
            words[3 * i + 1] = replyWords(c->hostTypeBitMaps, c->typeBitWords, e.nTypes);
            e.hostTypeBitMaps = words[3 * i + 1].data();
            e.nModels = tables->nModels;
            words[3 * i + 2] = replyWords(c->hostModelBitMaps, c->modelBitWords, e.nModels);
            e.hostModelBitMaps = words[3 * i + 2].data();
            estimate += 4 * (words[3 * i + 1].size() + words[3 * i + 2].size());
        }
        // The cluster record keeps no further integer attribute.
        e.clusterAttr = 0;
        const char* localAuth = c->localAuthMethod != nullptr ? c->localAuthMethod
                                : myClusterPtr != nullptr     ? myClusterPtr->authMethod
                                                              : nullptr;
        snprintf(e.authMethodInUse, sizeof e.authMethodInUse, "%s", localAuth ? localAuth : "");
        if (logClass & (LC_TRACE | LC_COMM))
            nq_logmsg(LOG_DEBUG1, "clusterInfo:clusterInfoReply.clusterMatrix[%d].nRes=%d, name=%s",
                      i, e.nRes, e.clusterName);
    }
    clusterInfoReply reply = {};
    reply.numClusters = count;
    reply.nameTables = const_cast<struct shortInfo*>(tables);
    reply.clusterMatrix = ents.empty() ? nullptr : ents.data();
    const int code = count > 0 ? ROQE_NO_ERR : ROQE_UNKNOWN_CLUSTER;
    const int size =
        chan < 0 ? 32768
                 : static_cast<int>(std::min<unsigned long>(estimate, 1ul << 30)) + getHdrSize_();
    if (replyMsg(fname, from, reqHdr, chan, code, code == ROQE_NO_ERR ? &reply : nullptr,
                 code == ROQE_NO_ERR ? encodeClusterReply : nullptr, size) != 0 &&
        replyFailureMayLog(fname, kHandlerFailureLine, from))
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname,
                  chan < 0 ? "chanSendDgramExt_" : "chanWrite_", addrText(from, text, sizeof text));
}
