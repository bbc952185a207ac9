// Load requests and requirement checks, answered from the host tables with
// placement's candidate selection.
//
// Handlers: the decode stream after the header, the requester, the request
// header and the channel (-1 for a datagram).  Each answers exactly once.
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "msg/header.h"

// ROQ_LOAD_REQ: the load of the hosts that satisfy a requirement, best
// first, with the indices its filter names.
void loadReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_CHK_RESREQ: whether a requirement is well formed.
void chkResReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// Tests only: with off, every load request takes the general path (the
// full load query's kept rows are not used); resetLoadReqRows_ forgets
// the kept rows.
void loadReqFullQueryOff_(bool off);
void resetLoadReqRows_();
// Tests only: how many load requests were answered from the kept rows.
int loadReqFullQueryCount_();
