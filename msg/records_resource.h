// Wire records of the shared-resource information request and reply
// (ROQ_GET_RESOUINFO, and the inter-cluster codes 205 and 206).
//
// Decoders allocate the arrays (library error NQE_NO_MEM when they cannot),
// refuse counts the message cannot hold, and on failure leave nothing
// allocated; the free direction releases the arrays and zeroes the counts.
#pragma once

#include <rpc/xdr.h>

#include "msg/header.h"

struct resourceInfoReq {
    int numResources;
    char** resourceNames;
    char* hostName;
    int options;
};

struct resourceInstanceEnt {
    char* value;
    int nHosts;
    char** hostNames;  // at most 64 characters each
};

struct resourceInfoEnt {
    char* resourceName;
    int nInstances;
    resourceInstanceEnt* instances;
};

struct resourceInfoReply {
    int nRes;
    resourceInfoEnt* resources;
    int reserved;  // carried as the sender sets it; receivers ignore it
};

int xdr_resourceInfoReq(XDR* xdrs, resourceInfoReq* req, ZEBHeader* hdr);
int xdr_resourceInfoReply(XDR* xdrs, resourceInfoReply* reply, ZEBHeader* hdr);
int xdr_resourceInfoEnt(XDR* xdrs, resourceInfoEnt* ent, ZEBHeader* hdr);
int xdr_resourceInstanceEnt(XDR* xdrs, resourceInstanceEnt* inst, ZEBHeader* hdr);
