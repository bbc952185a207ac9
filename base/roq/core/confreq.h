// Configuration requests served by the master: the parameter files for
// hosts that take their configuration from it, and the parameter and
// administrator updates of the administration tools.  The joins, leaves
// and removals of dynamic hosts are membership.h's.
//
// The senders are checked here although these requests pass the UDP
// sender gate unchecked: a file is served only by the names the system
// asks for, and updates and removals come only from a server host of the
// local cluster, from a trusted port and a host allowed to control.  Root
// of another host is proven only on a connection, so those come over TCP
// (a datagram from another host is refused, 9).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "msg/header.h"

// ROQ_GET_CONF: "all" (the critical-configuration text), "nqx.conf" or
// "zeb.conf" (their parameter lines); 1, 6, 8, 21 or the master's code.
void getConfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_UPDATE_CONF: sets keys in the parameter file; 1, 6 or 9, or 10 while
// the check of another update runs.
void updateConfReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// The daemon's updates are written only when the check a start makes
// (reconfig.h) passes their new text, within checkMs; the check runs beside
// the loop and the update is answered when it ends.  Not called (tests of
// the handler alone): the reading alone judges, answered at once.
void checkParamUpdates(int checkMs);
// From the loop, once a pass: the verdict of an update's check when it has
// come, the update written or refused and answered.  paramUpdateWaitMs:
// how long the loop may wait before it looks again (-1: no check runs).
void serveParamUpdate();
int paramUpdateWaitMs();
// ROQ_UPDATE_ADMINS: adds administrators to the cluster file;
// 1, 6, 9 or 21.
void updateConfAdmins(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// The sender of an update or a removal (membership.h's removals take it
// too): a server host of the cluster file (the master when masterOnly),
// proven to be root there, and a host that may control; a refusal is
// logged under fname.
bool trustedSender(const char* fname, const struct sockaddr* from, bool masterOnly, int chan);

// Tests only: an empty file cache.
void resetConfReq_();
