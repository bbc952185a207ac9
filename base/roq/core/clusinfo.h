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
#include "msg/records_cluster.h"
#include "msg/records_resource.h"
#include "msg/records_shared.h"

struct hostNode;
struct clusterNode;

// ROQ_GET_CLUSINFO: one entry per chosen cluster; 1, 6, 20, 21 or the
// wrong-master answer (always a datagram).
void clusInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// The clusters in use that the request names (all when it names none), in
// list order with the local cluster first; a process-wide table of 400
// entries valid until the next call.  Beyond 400 the rest are left out
// (logged), the local cluster kept.
clusterNode** selectClusters(const clusterInfoReq* req, int* count);

// ROQ_GET_INFO: the shared configuration as the requester's version reads it.
void infoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_RESOUINFO: shared-resource instances and their hosts; 6, 11, 17,
// 21, 25 or the wrong-master answer.
void resourceInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// allInfo for peers above 17; for older peers a process-wide copy cut to
// their limits, valid until the next call.  Read-only: the table is the
// configuration layer's.
const sharedInfo* getAllInfoByVersion(int peerVersion);
// Fills reply with the requested shared resources of the local cluster; a
// reply code (1, 11, 17, 21, 25); *size the estimated encoded size.
int checkResources(const struct resourceInfoReq* req, resourceInfoReply* reply, int* size);
// As checkResources over the local cluster and the shared resources every
// other cluster reported: remote hosts are named host@cluster, an instance
// on every host of a cluster by the cluster's name; all resources come
// sorted by name.  The request's host name is not used.
int checkResources4GB(const struct resourceInfoReq* req, resourceInfoReply* reply, int* size);
// Frees what checkResources put into reply (names and values point into
// the daemon's tables and stay).
void freeResourceInfoReply(resourceInfoReply* reply);
