// The daemon's select loop: the main thread's work after start-up, for the
// rest of the process.  Each pass waits on every channel until the periodic
// timer is due, runs the periodic work when it is, then serves at most one
// datagram, new TCP connections and the established TCP channels.  Around
// this it keeps the performance report, the mandatory-directory test and
// the stop request.  It has no exit of its own; it ends through shutdownRoq
// or ExitOnLogoff.
#pragma once

#include "base/roq/load/corestate.h"

// Runs the loop; does not return.
[[noreturn]] void roqLoop(int* readLoadFlag);

// The remembered children (roqChildPids, roqChildEndedPid,
// roqChildEndedStatus) are in base/roq/load/corestate.h.

// Collects, without waiting, every ended child of the child table (the
// programs procStart_ started) and frees the slots that remembered it
// (base/roq/load/childexit.h); the kernel services learn of their ends.
// Children started outside the child table are left to their own waits.
void childExitCallback();
