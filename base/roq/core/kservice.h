// Supervision of the orchestration layer's kernel services on this host:
// the process execution manager (dru) and, on the master, the kernel daemon
// (kaxd).  They are started in process groups of their own, their exits
// arrive through the child-exit callback, and each pass of the select loop
// restarts them with a back-off that grows with repeated identical exits.
// dru is also watched by its heartbeats.  Failures become system events,
// which the event plug-ins receive.
//
// Main thread only (the child-exit callback runs in the main thread's
// wait).
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "base/roq/load/corestate.h"
#include "msg/header.h"

struct hostNode;

// The records (struct kserviceRec, druRec and kaxdRec) and the heartbeat
// times with rexCounter are in base/roq/load/corestate.h.

enum {
    KSERV_MISSING_LOGGED = 0x1,  // the missing program was reported
    KSERV_NO_AUTOSTART = 0x2,    // automatic start disabled
    KSERV_WRAPPED = 0x4,         // started through the daemons wrapper
};

// System events of the daemon (source "zeb_roq").
extern const char kSysEventSource[];

// The services that send heartbeats (ROQ_SERV_AVAIL's body).
enum { SERV_REX = 1, SERV_SBD = 2, SERV_DRU = 3, SERV_SBD_REPORT = 4 };
// The status bit of a batch slave daemon that reports with its heartbeats
// (HOST_STAT_SORV_REPORTING) is in base/roq/load/corestate.h.

// Prepares both records from the configuration (paths under
// ZEB_SERVERDIR, ZEB_DAEMON_WRAP, ZEB_DISABLE_AUTOSTART).  0, or -1 when a
// path cannot be copied.
int initkservice();
// 1 when this daemon manages the kernel services (the orchestration layer
// is on and management is not switched off).
int kserviceEnabled();
// Starts the service in a process group of its own (at nice 19 in the
// lowest-priority mode).  0, or -1 when it could not be started (a missing
// program also counts as an exit).
int startkservice(kserviceRec* rec);
// Stops a running service: posts its down event and interrupts its process
// group.  Its exit arrives later through the child-exit callback.
void termkservice(kserviceRec* rec);
// Before the daemon goes (a stop or a re-execution): stops the kernel
// services it runs, giving each 2 s to go.
void termkservicesForExit();
// pid, lastStatus and lastOk to -1, lastAttempt and exitCount to 0.
void resetkservice(kserviceRec* rec);
// The child-exit notice: when pid is the service's, it is no longer
// running and the exit is counted (status: a wait status).
void markkserviceExited(kserviceRec* rec, int pid, int status);
// Logs an exit noticed since the last call; a failed kernel daemon's work
// directory is backed up.
void logkservice_exited(kserviceRec* rec);
// One supervision pass: starts what is not running after its back-off,
// marks dru down when its heartbeats stop.
void monitorks();
// Copies ZEB_WORKDIR's kaxd directory to "kaxd_<time>_<pid>" under
// ZEB_BACKUPDIR when snapshot backups are on.  0, or -1.
int backupKaxdWorkDir(int pid);
// Loads the event plug-ins of the list ("name[arguments] ...", each
// "<dir>/<name>.so") after creating the event source with the mask's
// level.  The number loaded; 0 without a list; -1 the event source could
// not be made; -2 no memory; -3 none loaded.
int startEventPlugins(const char* dir, const char* pluginList, const char* maskName);
// Logs the formatted text at the event's level and raises the event to the
// plug-ins.
void postSysEvent(const char* source, int eventId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// ROQ_SERV_AVAIL: a service heartbeat from the sender's host (null when it
// has no record); another host than the local one is ignored, and so is a
// sender that the kernel does not name as root of this host (or the
// daemon's own account): a heartbeat hides a dead service.  from is the
// sender's address, chan its connection (-1 for a datagram).  No reply.
void servAvailReq(XDR* xdrs, hostNode* host, const struct sockaddr* from, ZEBHeader* reqHdr,
                  int chan);

// Tests only: both records (paths freed), the pass and event state and the
// managed switch back to their first state; the plug-ins unloaded.
void resetKservices_();
