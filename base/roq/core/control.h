// The control requests an administrator sends to a running daemon:
// re-execute it, stop it, lock or unlock the host, change its log and debug
// settings, switch the host's operation mode, set environment values of the
// external load programs, make the master announce itself to named hosts,
// and ask whether the daemon is about to exit.
//
// Handlers take the decode stream after the header, the sender, the request
// header and the channel (negative: a datagram); they answer as the reply
// path does.  The permission checks are permcheck.h's.  Main thread only;
// roqDebugReq holds the log writer's lock while it changes the settings.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "base/roq/load/eroq.h"
#include "msg/header.h"

// ROQ_REBOOT: answers, then re-executes the daemon when accepted.
void reconfigReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// From the loop, once a pass: the verdict of the reconfiguration's check
// when it has come, answered to every request that waits for it; a passed
// check re-executes the daemon.  reconfigCheckWaitMs: how long the loop
// may wait before it looks again (-1: no check runs).
void serveReconfigCheck();
int reconfigCheckWaitMs();
// ROQ_SHUTDOWN: answers, then stops the daemon when accepted and answered.
void shutdownReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_LOCK_HOST: lock, unlock, master lock, master unlock; 13 / 14 when the
// host already is, or is not, in that state.
void lockReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_DEBUGREQ: log settings, timing level, log reopening, name-cache dump.
// Log files it names stay inside the log directory.
void roqDebugReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_ACTIVE_MODE, ROQ_INACTIVE_MODE: the host's operation mode.
void activateReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
void deactivateReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_EROQ_RESTART, ROQ_EROQ_RESTART_NO_CHECK_PORT: one ZEB_EROQENV_<name>
// value for the external load programs, which restart.
void eroqrestartReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_ANNOUNCE_HOSTS: the master announces itself to the named hosts.
void roqAnnounceHosts(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_GET_SHUTDOWNCODE: 39 while the daemon is in its exit loop, else 1;
// only the local host gets an answer.
void getShutdownCodeReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// Re-reads the parameter file and reopens the log; a parameter file that
// cannot be read ends the daemon.
void doReopen();

// The mode and environment requests set the external load programs' stop
// flag (setStopEroqFlag, base/roq/load/eroq.h).

// Audit state of the control requests, handed to the audit hook when the
// daemon stops.
extern int roqAuditFlag;
extern long roqAuditUid;

// Tests only: forget the flags and the audit state.
void resetControlState_();
