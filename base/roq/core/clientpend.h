// Client requests over TCP that may wait for the masters of other
// clusters, and the teardown of a TCP channel of either kind (a client's or
// another cluster master's).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>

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
// nothing is held).
void expireHeldClients();
int heldClientWaitMs();
// Closes every channel of a remote cluster's master.
void shutdownCrossfed();
// Closes the channel and frees the client or cluster record that uses it.
// 0.
int closeChannel(int chan);
// Closes the channel (closeChannel) once its queued replies are out: at
// once when nothing is queued, else from the loop's sweep (or at the reply
// deadline).
void tcpCloseWhenSent(int chan);

// The scalable multi-cluster mode: 1 when NQX_QZ is set and not empty.
int isQzMode();
// 1 when NQX_QZ is set, not empty and names the local cluster.
int isQzLocalCluster();
