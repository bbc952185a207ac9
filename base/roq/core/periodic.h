// The periodic work: the daemon's clock, run by the select loop whenever
// the periodic timer is due.
//
// Main thread only.
#pragma once

// Calls since the last i/o report.
extern int ioCounterTick;
// 1 once the configuration was requested by TCP (or, on a master candidate,
// at start-up with NQX_ANNOUNCE_MASTER_TCP_WAITTIME set).
extern int confRequestedTcp;

// One periodic pass with the load-reading flag that main keeps.
void periodic(int* readLoadFlag);
