// The daemon core's state that load collection and placement read and
// write as well: the kernel services' records and heartbeats, the
// remembered children, the lock state and a few counters of the dispatch.
// The core's modules own their meaning and their resets
// (base/roq/core/kservice.h, loop.h, lockstate.h, periodic.h,
// udpdispatch.h, inforeq.h); the definitions live here, in the lowest
// layer that uses them.  The request context (the daemon's sockets, the
// i/o counters, the client records) is the serving layer's
// (base/roq/serve/reqctx.h).  A name with a setter beside it is a
// read-only view: only that setter writes it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/roq/serve/reqctx.h"

struct xtree;

// One supervised kernel service of the orchestration layer
// (base/roq/core/kservice.h).
struct kserviceRec {
    const char* name;    // "dru" or "kaxd"
    char* path;          // the program; own copy, null before initkservice
    int pid;             // -1 while not running
    time_t lastAttempt;  // when a start was last tried
    time_t lastOk;       // dru: last heartbeat or start; kaxd: last start (-1 before it)
    int lastStatus;      // wait status of the previous exit; -1 initially
    int exitCount;       // consecutive exits with the same status, 0..120
    int flags;           // KSERV_*
    int managerUid;      // kaxd: the local cluster's manager
    int reserved1;       // 0
    int exited;          // 1 from the exit notice until the exit is logged
    int reserved2;       // -1
};
extern kserviceRec druRec;
extern kserviceRec kaxdRec;
// When the services last reported, and the remote-execution counter that
// a heartbeat resets; the load update turns missing heartbeats into the
// down bits.
extern time_t rexHeartbeatTime;
extern time_t sbdHeartbeatTime;
extern time_t sbdReportHeartbeatTime;
extern const int& rexCounter;
// The remote-execution counter's one writer: the heartbeat sets it back to
// 0, each load update counts a pass without one (up to INT16_MAX).
void setRexCounter(int n);
// Status bit (word 0) of a local batch slave daemon that reports with its
// heartbeats (service 4).
enum : uint32_t { HOST_STAT_SORV_REPORTING = 0x40000000 };

// Remembered child processes whose end the daemon must notice; -1 when the
// slot is free.  Slot 0 is the external load-program manager's
// (base/roq/core/loop.h).
enum { ROQ_CHILD_SLOTS = 4, ROQ_CHILD_STATUS_SLOTS = 3 };
extern int roqChildPids[ROQ_CHILD_SLOTS];
// For the first three slots: the id and exit status of the child that
// ended there (-1 while none).
extern int roqChildEndedPid[ROQ_CHILD_STATUS_SLOTS];
extern int roqChildEndedStatus[ROQ_CHILD_STATUS_SLOTS];

// The host's lock state: locked by a user (until an end time) or by the
// master (base/roq/core/lockstate.h).
enum { ROQ_LOCK_USER = 0x1, ROQ_LOCK_MASTER = 0x2 };
extern const int& roqLockFlags;       // ROQ_LOCK_* bits
extern const time_t& roqLockEndTime;  // end of the user lock; 0 none
// The one way the lock state changes: the lock requests, the state a
// re-executed daemon inherits, and the load sampler's end of a user lock
// whose time is up.
void setLockState(int flags, time_t endTime);

// 1 once the configuration was requested by TCP (or, on a master candidate,
// at start-up with NQX_ANNOUNCE_MASTER_TCP_WAITTIME set)
// (base/roq/core/periodic.h).  Written only through setConfRequestedTcp,
// by the core's steps and the election alike.
extern const int& confRequestedTcp;
void setConfRequestedTcp(int on);

// Accepted changes of hosts' configuration reported so far
// (base/roq/core/udpdispatch.h).
extern int hostUpdateCounter;

// The GPU topology of the local host, present only in GPU state 3 (no code
// of this daemon builds one) (base/roq/core/inforeq.h).
extern xtree* gpuTopology;
// The GPU state's one writer (noGpuTopology, base/roq/conf/startvars.h).
void setNoGpuTopology(int state);
