// The daemon's select loop: the main thread's work after start-up, for the
// rest of the process.  Each pass waits on every channel until the periodic
// timer is due, runs the periodic work when it is, then serves at most one
// datagram, new TCP connections and the established TCP channels.  Around
// this it keeps the performance report, the mandatory-directory test and
// the stop request.  It has no exit of its own; it ends through shutdownRoq
// or ExitOnLogoff.
#pragma once

#include <cstdint>

#include "base/roq/load/corestate.h"
#include "platform/sockset.h"

// Runs the loop; does not return.
[[noreturn]] void roqLoop(int* readLoadFlag);

// The loop's side work (util/loopwork.h) around its wait.  sideWorkWaitMs
// adds the sockets the side work watches to the wait's read set and
// returns the milliseconds the wait may last for it (-1: none is under
// way, and none is looked at again until some is taken on);
// serveSideWork, after the wait, serves what is due.
int sideWorkWaitMs(sockSet* readSet, int64_t nowMs);
// One slice of the next parked select (base/roq/place/placereq.h), served
// from the address its datagram came to.
void serveSelectSlice();
void serveSideWork(int64_t nowMs);

// The remembered children (roqChildPids, roqChildEndedPid,
// roqChildEndedStatus) are in base/roq/load/corestate.h.

// Collects, without waiting, every ended child of the child table (the
// programs procStart_ started) and frees the slots that remembered it
// (base/roq/load/childexit.h); the kernel services learn of their ends.
// Children started outside the child table are left to their own waits.
void childExitCallback();
