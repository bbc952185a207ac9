// The periodic work: the daemon's clock, run by the select loop whenever
// the periodic timer is due.  One pass samples the local load, keeps a
// dynamic host's attempts to join going, enforces the automatic shut-down
// of a refused host, runs the desktop window, re-arms the timer, does the
// master's announcements and searches, watches whether the master is still
// known, asks for the configuration while the daemon has none, and every
// ninth pass reports the i/o counters.
//
// Main thread only.
#pragma once

#include <ctime>

#include "base/roq/load/corestate.h"

extern int dynAddRetries;    // joins of a dynamic host still due; 0 once joined
extern int dynWaitIndex;     // which wait of dynWaitTime applies (1 after a refusal)
extern time_t refusedSince;  // when the master first refused this host
extern time_t lastRunWindowCheck;
extern time_t lastConfRequest;  // last request for the configuration
extern int confCandidateIndex;  // master-list position asked last
// Calls since the last i/o report.
extern int ioCounterTick;
// confRequestedTcp is in base/roq/load/corestate.h.

// One periodic pass with the load-reading flag that main keeps.
void periodic(int* readLoadFlag);

// Tests only: the state above back to its initial values.
void resetPeriodic_();
