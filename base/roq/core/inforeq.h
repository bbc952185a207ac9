// The small request handlers that answer from the daemon's own tables:
// alive, the cluster's name, the cluster list, the master, a host model's
// CPU factor, the parameter values, a host's membership and the GPU
// topology.  validHosts, the check of the names of a host-selection
// request, is placement's (base/roq/place/validhosts.h).
//
// A handler takes the decode stream positioned after the request header,
// the sender's address, the request header and the channel (negative: the
// request came as a datagram on roqSock).  It answers exactly once, or not
// at all where its comment says so.  Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "base/roq/load/corestate.h"
#include "base/roq/place/validhosts.h"
#include "msg/header.h"

struct clusterNode;
struct hostNode;

// ROQ_PING: the local host's name.  Over TCP only while
// NQX_ANNOUNCE_MASTER_TCP_WAITTIME is negative; with that time set the
// sender is marked for announcements by TCP.
void pingReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_CLUSNAME, ROQ_GET_CLUSNAME1: the local cluster's name, or 26.
void clusNameReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_CLUSNAMES: the names of the cluster list (master candidates only).
void clusListReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_MASTINFO, ROQ_GET_MASTINFO1: the master (or the previous one), or 8.
void masterInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_CPUF: a host model's CPU factor (on the master).
void cpufReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_CMD_SHOWCONF, TCP only: the daemon's parameter values.
void showconfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_VALID_HOST, TCP: 1 when the second name is a host of the cluster
// tables, 11 when not; 2 on a daemon that is not the master.
void validateHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GPUTOPO_REQ: the local GPU topology, or 48 / 49.
void gpuTopoInfoReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// gpuTopology is in base/roq/load/corestate.h.
