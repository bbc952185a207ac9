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

// Tests only: forget the rows the full load query keeps, and put its
// switches and counts (base/roq/core/testhooks.h) back to their defaults.
void resetLoadReqRows_();
