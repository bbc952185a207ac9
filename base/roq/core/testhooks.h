// The daemon core's test hooks: the counts only tests read and the
// switches and budgets only tests (and the start of a test build) set.
// They live apart from the core's headers so that those declare only what
// the daemon uses; each is defined beside the state it reads or sets, and
// compiled in always.  Some are on the datagram request path: the UDP
// dispatch compares its clock with the serve budget as it serves, the
// turns count a datagram where they drop it, the sender look-ups count each
// look-up of the kernel they make, and the load request tests its switches
// and counts its answers from the kept rows.  Each is a plain increment of
// a process-wide counter or a compare with a process-wide value; the ping
// bench measured a daemon built without those of the ping path as no
// faster, so they are compiled into every build.
#pragma once

#include <cstddef>
#include <cstdint>

struct wmc_hostParams;

// ---- UDP dispatch (base/roq/core/udpdispatch.h) -----------------------------

// Datagrams dropped because their sender's queue (or all queues) was full.
uint64_t udpTurnsDropped();
// The bytes the turns hold for queueing: records, index and byte chunks.
size_t udpTurnsHeldBytes();
// The microseconds a pass serves datagrams for (5000 until the next
// resetUdpDispatch_).
void setUdpServeBudget_(int64_t us);

// ---- Senders of this host (base/roq/core/udpsender.h) -----------------------

// The look-ups' allowance per second and burst (<= 0: the defaults), and
// the look-ups made since the start.  A test build's daemon takes the
// allowance from ROQ_TEST_LOCAL_LOOKUPS as it starts.
void setLocalTurnLookups_(double perSec, double burst);
long localTurnLookups_();

// ---- Load requests (base/roq/core/loadreq.h) --------------------------------

// With off, every load request takes the general path (the full load
// query's kept rows are not used).
void loadReqFullQueryOff_(bool off);
// How many load requests were answered from the kept rows, and how many of
// them without their requirement being parsed.
int loadReqFullQueryCount_();
int loadReqUnparsedCount_();
// With on (the default in builds with assertions), each full load query
// also compares every host with its kept row, and a row that changed
// without its writer saying so is logged, counted and mended.
void loadReqCheckRows_(bool on);
// How many such rows (or changes of the list of hosts) were found.
int loadReqRowMisses_();

// ---- TCP dispatch (base/roq/core/tcpdispatch.h) -----------------------------

// The time one pass serves requests for (ms; 0 serves one request a pass;
// negative restores the default).
void setTcpPassBudget_(int ms);
// How close together connections come to be taken as a burst, in
// microseconds (negative: the daemon's own).
void setTcpBurstUs_(int64_t us);

// ---- Provisioning adapter (base/roq/core/zumod.h) ---------------------------

// The enabled flag, the inventory interval in seconds and the module's
// start record (copied by reference: the caller keeps it alive until
// zumod_startup has run).  A null record leaves the module to be started by
// the caller.
void zumodSetEnabled_(int enabled, int inventoryInterval, const wmc_hostParams* start);
