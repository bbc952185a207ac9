// Client requests over TCP that may wait for the masters of other
// clusters.  The exchange between masters (intercluster.h) asks those
// clusters; their answers, or the loss of their channels, release the
// requests through the core's listener (remoteClusterAnswered).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/header.h"

// Runs a client's TCP request (placement, load, host, cluster or resource
// information, parameter dump) whose code and message the client record
// already holds, answers and closes the connection.  xdrs is positioned
// after the header.
void clientReq(XDR* xdrs, ZEBHeader* reqHdr, int chan);
// Releases the clients held for the cluster: event 1 its channel closed
// (all), 2 host information (code 6), 3 load information (1 and 2), 4
// shared resources (14); runs each request no longer waiting.
void updClients(int clusterNo, int event);
// A held request waits at most the client's own wait for an answer
// (NQX_API_RECVTIMEOUT, less half a second): past it, expireHeldClients
// (from the loop) runs it on what this master knows, as the loss of the
// cluster's channel would, and the connection closes once answered.
// heldClientWaitMs: how long the loop may wait before it looks again (-1:
// nothing is held).  Both take the loop's reading of the monotonic clock
// (milliseconds) for the pass.
void expireHeldClients(int64_t nowMs);
int heldClientWaitMs(int64_t nowMs);
// The channel was closed (the core's listener): its client record and
// held request go.
void clientChannelClosed(int chan);
