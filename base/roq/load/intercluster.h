// The exchange between the masters of several clusters: the search for the
// masters of the other clusters, the channels to them (clusterMap) and the
// requests 200 to 206 that pass on those channels.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

#include "msg/header.h"

struct clusterNode;

// The cluster whose master's channel a channel number is; null when the
// channel is none of theirs.  400 slots.
enum { CLUSTER_MAP_SIZE = 400 };
extern clusterNode* clusterMap[CLUSTER_MAP_SIZE];

// Called on every periodic pass of the master.
void findClusterMasters();
// Sends this cluster's description (request 200) on a remote master's
// channel.
void sendClustInfo(int chan);
// Handlers of the requests between masters: 200, 201 and 203, 202 and 204,
// 205, 206.
void rcvClustInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void sendInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void rcvInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void sendSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);
void rcvSharedRscInfo(XDR* xdrs, ZEBHeader* reqHdr, int chan);

// Tests only: an empty clusterMap.
void resetClusterMap_();
