// The daemon's select loop: the main thread's work after start-up, for the
// rest of the process.  Each pass waits on every channel until the periodic
// timer is due, runs the periodic work when it is, then serves at most one
// datagram, new TCP connections and the established TCP channels.  Around
// this it keeps the performance report, the mandatory-directory test and
// the stop request.  It has no exit of its own; it ends through shutdownRoq
// or ExitOnLogoff.
#pragma once

// Runs the loop; does not return.
[[noreturn]] void roqLoop(int* readLoadFlag);

// Remembered child processes whose end the daemon must notice; -1 when the
// slot is free.  Slot 0 is the external load-program manager's.
enum { ROQ_CHILD_SLOTS = 4, ROQ_CHILD_STATUS_SLOTS = 3 };
extern int roqChildPids[ROQ_CHILD_SLOTS];
// For the first three slots: the id and exit status of the child that
// ended there (-1 while none).
extern int roqChildEndedPid[ROQ_CHILD_STATUS_SLOTS];
extern int roqChildEndedStatus[ROQ_CHILD_STATUS_SLOTS];

// Collects, without waiting, every ended child of the child table (the
// programs procStart_ started) and frees the slots that remembered it.
// Children started outside the child table are left to their own waits.
void childExitCallback();
