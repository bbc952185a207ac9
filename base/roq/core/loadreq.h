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
// Tests only: how many load requests were answered from the kept rows,
// and how many of them without their requirement being parsed.
int loadReqFullQueryCount_();
int loadReqUnparsedCount_();
// With on (the default in builds with assertions), each full load query
// also compares every host with its kept row, and a row that changed
// without its writer saying so is logged, counted and mended.
void loadReqCheckRows_(bool on);
// How many such rows (or changes of the list of hosts) were found.
int loadReqRowMisses_();
