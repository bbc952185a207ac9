// Shared-configuration and resource information.
//
// The resource-information reply has room for every requested name (a
// request that names a resource twice gets it twice) and each append is
// bounded by that room; the reply buffer is sized from what was collected.
#include "base/roq/core/clusinfo.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/core/reply.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/wrongmaster.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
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

// Appends one resource's instances (only those on filterHost when given).
int copyResource(resourceInfoReply* reply, int room, const sharedResource* res, int* size,
                 const hostNode* filterHost) {
    if (reply->nRes >= room)
        return ROQE_NO_MEM;
    resourceInfoEnt& ent = reply->resources[reply->nRes];
    ent.resourceName = res->resourceName;
    ent.nInstances = 0;
    ent.instances = static_cast<resourceInstanceEnt*>(
        calloc(res->nInstances > 0 ? static_cast<size_t>(res->nInstances) : 1,
               sizeof(resourceInstanceEnt)));
    if (ent.instances == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "copyResource", "malloc");
        return ROQE_NO_MEM;
    }
    reply->nRes++;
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
        if (inst->nHosts <= 0)
            continue;
        resourceInstanceEnt& out = ent.instances[ent.nInstances];
        out.value = inst->value;
        out.hostNames =
            static_cast<char**>(calloc(static_cast<size_t>(inst->nHosts), sizeof(char*)));
        if (out.hostNames == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "copyResource", "malloc");
            return ROQE_NO_MEM;
        }
        ent.nInstances++;
        for (int h = 0; h < inst->nHosts; h++) {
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
        *size += static_cast<int>(strlen(inst->value ? inst->value : "")) + 1 + 64 * inst->nHosts;
    }
    return ROQE_NO_ERR;
}

}  // namespace

sharedInfo* getAllInfoByVersion(int peerVersion) {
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
        resourceDef& d = allInfo.resTable[i];
        if ((strcmp(d.name, "wqnsd") == 0 || strcmp(d.name, "wq_network") == 0) &&
            !(d.flags & RESF_BUILTIN)) {
            d.flags |= RESF_BUILTIN;
            flagged.push_back(i);
        }
    }
    const int size = allInfo.nRes * 312 + 195728;
    if (replyMsg(fname, from, reqHdr, chan, ROQE_NO_ERR, getAllInfoByVersion(reqHdr->version),
                 encodeSharedInfo, size) != 0) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Failed in sending nqinfo back to %s (len=%d) %m", fname,
                  addrText(from, text, sizeof text), size);
    }
    for (int i : flagged)
        allInfo.resTable[i].flags &= ~RESF_BUILTIN;
}

int checkResources(const struct resourceInfoReq* req, resourceInfoReply* reply, int* size) {
    *size = 0;
    reply->nRes = 0;
    reply->resources = nullptr;
    if (nSharedResources <= 0)
        return ROQE_NO_SHARED_RES;
    const hostNode* filter = nullptr;
    if (req->hostName != nullptr && *req->hostName != '\0') {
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
            if (int rc = copyResource(reply, room, sharedResourceList[i], size, filter);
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
        if (int rc = copyResource(reply, room, found, size, filter); rc != ROQE_NO_ERR)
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
    const int rc = checkResources(&req, &reply, &size);
    XDR fx;
    xdrmem_create(&fx, nullptr, 0, XDR_FREE);
    xdr_resourceInfoReq(&fx, &req, reqHdr);
    const int bufSize = rc == ROQE_NO_ERR ? size + 65536 : 16384;
    if (replyMsg(fname, from, reqHdr, chan, rc, rc == ROQE_NO_ERR ? &reply : nullptr,
                 rc == ROQE_NO_ERR ? encodeResourceReply : nullptr, bufSize) != 0) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Failed in sending nqresources reply to %s (len=%d): %m", fname,
                  addrText(from, text, sizeof text), bufSize);
    }
    freeResourceInfoReply(&reply);
}
