// Coders of the shared-resource records: a reply holds resources, each with
// its instances, each with the hosts that share it; every level is an array
// of length-prefixed elements.
#include "msg/records_resource.h"

#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/errors.h"

namespace {

const unsigned kHostNameLen = 64;

template <typename T>
bool allocArray(int count, T** array) {
    *array = nullptr;
    if (count <= 0) return true;
    *array = static_cast<T*>(calloc(static_cast<size_t>(count), sizeof(T)));
    if (*array == nullptr) {
        nqerrno = NQE_NO_MEM;
        return false;
    }
    return true;
}

void freeStrings(int count, char*** names) {
    if (*names != nullptr) {
        for (int i = 0; i < count; i++) free((*names)[i]);
    }
    free(*names);
    *names = nullptr;
}

void freeInstance(resourceInstanceEnt* inst) {
    free(inst->value);
    inst->value = nullptr;
    freeStrings(inst->nHosts, &inst->hostNames);
    inst->nHosts = 0;
}

void freeResource(resourceInfoEnt* ent) {
    free(ent->resourceName);
    ent->resourceName = nullptr;
    if (ent->instances != nullptr) {
        for (int i = 0; i < ent->nInstances; i++) freeInstance(&ent->instances[i]);
        free(ent->instances);
        ent->instances = nullptr;
    }
    ent->nInstances = 0;
}

void freeReply(resourceInfoReply* reply) {
    if (reply->resources != nullptr) {
        for (int i = 0; i < reply->nRes; i++) freeResource(&reply->resources[i]);
        free(reply->resources);
        reply->resources = nullptr;
    }
    reply->nRes = 0;
}

void freeRequest(resourceInfoReq* req) {
    freeStrings(req->numResources, &req->resourceNames);
    free(req->hostName);
    req->hostName = nullptr;
    req->numResources = 0;
}

int instanceBody(XDR* xdrs, resourceInstanceEnt* inst) {
    if (!xdr_var_string(xdrs, &inst->value) || !xdr_int(xdrs, &inst->nHosts) ||
        !xdrCountFits_(xdrs, inst->nHosts, 4)) {
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (!allocArray(inst->nHosts, &inst->hostNames)) return 0;
    } else if (inst->nHosts > 0 && inst->hostNames == nullptr) {
        return 0;
    }
    for (int i = 0; i < inst->nHosts; i++) {
        if (!xdrHeapString_(xdrs, &inst->hostNames[i], kHostNameLen)) return 0;
    }
    return 1;
}

int instanceElement(XDR* xdrs, resourceInstanceEnt* inst, ZEBHeader* hdr) {
    return xdr_resourceInstanceEnt(xdrs, inst, hdr);
}

int resourceBody(XDR* xdrs, resourceInfoEnt* ent, ZEBHeader* hdr) {
    // A wrapped instance takes at least its length word, a string length and
    // a count.
    if (!xdr_var_string(xdrs, &ent->resourceName) || !xdr_int(xdrs, &ent->nInstances) ||
        !xdrCountFits_(xdrs, ent->nInstances, 12)) {
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (!allocArray(ent->nInstances, &ent->instances)) return 0;
    } else if (ent->nInstances > 0 && ent->instances == nullptr) {
        return 0;
    }
    for (int i = 0; i < ent->nInstances; i++) {
        if (!xdr_arrayElement(xdrs, &ent->instances[i], hdr, xdrCoder_<&instanceElement>,
                              nullptr)) {
            return 0;
        }
    }
    return 1;
}

int resourceElement(XDR* xdrs, resourceInfoEnt* ent, ZEBHeader* hdr) {
    return xdr_resourceInfoEnt(xdrs, ent, hdr);
}

int replyBody(XDR* xdrs, resourceInfoReply* reply, ZEBHeader* hdr) {
    // A wrapped resource takes at least its length word, a string length
    // and a count.
    if (!xdr_int(xdrs, &reply->nRes) || !xdr_int(xdrs, &reply->reserved) ||
        !xdrCountFits_(xdrs, reply->nRes, 12)) {
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (!allocArray(reply->nRes, &reply->resources)) return 0;
    } else if (reply->nRes > 0 && reply->resources == nullptr) {
        return 0;
    }
    for (int i = 0; i < reply->nRes; i++) {
        if (!xdr_arrayElement(xdrs, &reply->resources[i], hdr, xdrCoder_<&resourceElement>,
                              nullptr)) {
            return 0;
        }
    }
    return 1;
}

int requestBody(XDR* xdrs, resourceInfoReq* req) {
    if (!xdr_int(xdrs, &req->numResources) || !xdr_int(xdrs, &req->options) ||
        !xdrCountFits_(xdrs, req->numResources, 4)) {
        return 0;
    }
    if (xdrs->x_op == XDR_DECODE) {
        if (!allocArray(req->numResources, &req->resourceNames)) return 0;
    } else if (req->numResources > 0 && req->resourceNames == nullptr) {
        return 0;
    }
    for (int i = 0; i < req->numResources; i++) {
        if (!xdr_var_string(xdrs, &req->resourceNames[i])) return 0;
    }
    return xdr_var_string(xdrs, &req->hostName);
}

}  // namespace

int xdr_resourceInfoReq(XDR* xdrs, resourceInfoReq* req, ZEBHeader*) {
    if (xdrs->x_op == XDR_FREE) {
        freeRequest(req);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) memset(req, 0, sizeof(*req));
    if (requestBody(xdrs, req)) return 1;
    if (xdrs->x_op == XDR_DECODE) freeRequest(req);
    return 0;
}

int xdr_resourceInstanceEnt(XDR* xdrs, resourceInstanceEnt* inst, ZEBHeader*) {
    if (xdrs->x_op == XDR_FREE) {
        freeInstance(inst);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) memset(inst, 0, sizeof(*inst));
    if (instanceBody(xdrs, inst)) return 1;
    if (xdrs->x_op == XDR_DECODE) freeInstance(inst);
    return 0;
}

int xdr_resourceInfoEnt(XDR* xdrs, resourceInfoEnt* ent, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        freeResource(ent);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) memset(ent, 0, sizeof(*ent));
    if (resourceBody(xdrs, ent, hdr)) return 1;
    if (xdrs->x_op == XDR_DECODE) freeResource(ent);
    return 0;
}

int xdr_resourceInfoReply(XDR* xdrs, resourceInfoReply* reply, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        freeReply(reply);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) memset(reply, 0, sizeof(*reply));
    if (replyBody(xdrs, reply, hdr)) return 1;
    if (xdrs->x_op == XDR_DECODE) freeReply(reply);
    return 0;
}
