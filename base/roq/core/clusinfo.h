// The master's description of the configuration rather than of single
// hosts: the shared resource table with host types, models and CPU factors
// (infoReq) and the instances of shared resources with their hosts
// (resourceInfoReq).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "msg/header.h"
#include "msg/records_resource.h"
#include "msg/records_shared.h"

struct hostNode;

// ROQ_GET_INFO: the shared configuration as the requester's version reads it.
void infoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_RESOUINFO: shared-resource instances and their hosts; 6, 11, 17,
// 21, 25 or the wrong-master answer.
void resourceInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// allInfo for peers above 17; for older peers a process-wide copy cut to
// their limits, valid until the next call.
sharedInfo* getAllInfoByVersion(int peerVersion);
// Fills reply with the requested shared resources of the local cluster; a
// reply code (1, 11, 17, 21, 25); *size the estimated encoded size.
int checkResources(const struct resourceInfoReq* req, resourceInfoReply* reply, int* size);
// Frees what checkResources put into reply (names and values point into
// the daemon's tables and stay).
void freeResourceInfoReply(resourceInfoReply* reply);
