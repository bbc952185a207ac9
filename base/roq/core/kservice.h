// Supervision of the orchestration layer's kernel services on this host:
// the process execution manager (dru) and, on the master, the kernel daemon
// (kaxd).  Their start, stop and monitoring are first forms here that only
// record their calls; the records and the managed switch are real.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>

#include "msg/header.h"

struct hostNode;

struct kserviceRec {
    const char* name;  // "dru" or "kaxd"
    int pid;           // -1 while not running
    time_t lastAttempt;
    time_t lastOk;
    int lastStatus;
    int exitCount;
};

// The services that send heartbeats (ROQ_SERV_AVAIL's body).
enum { SERV_REX = 1, SERV_SBD = 2, SERV_DRU = 3, SERV_SBD_REPORT = 4 };
// Status bit (word 0) of a local batch slave daemon that reports with its
// heartbeats (service 4).
enum : uint32_t { HOST_STAT_SORV_REPORTING = 0x40000000 };
// When the services last reported, and the remote-execution counter that
// a heartbeat resets; the load update turns missing heartbeats into the
// down bits.
extern time_t rexHeartbeatTime;
extern time_t sbdHeartbeatTime;
extern time_t sbdReportHeartbeatTime;
extern int rexCounter;

extern kserviceRec druRec;
extern kserviceRec kaxdRec;

// 1 when this daemon manages the kernel services (the orchestration layer
// is on and management is not switched off).
int kserviceEnabled();
// Starts the service.  0, or -1 when it could not be started.
int startkservice(kserviceRec* rec);
// Stops a running service.
void termkservice(kserviceRec* rec);
// pid, lastStatus and lastOk to -1, lastAttempt and exitCount to 0.
void resetkservice(kserviceRec* rec);
// One supervision pass.
void monitorks();
// ROQ_SERV_AVAIL: a service heartbeat from the sender's host (null when it
// has no record); another host than the local one is ignored.  No reply.
void servAvailReq(XDR* xdrs, hostNode* host, ZEBHeader* reqHdr, int chan);

// Tests only: both records back to their first state.
void resetKservices_();
