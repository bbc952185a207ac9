// Load sampling: the local host's load indices, read every sample interval
// into the load-index table.  Here the start-up steps that complete the
// table once the local host's record exists.
//
// Main thread only.
#pragma once

// Copies the local host's busy thresholds into every entry's busyThreshold
// (nothing without a local host record).
void copyBusyThresholds();
// Raises the exchange thresholds of r15s, r1m and r15m by 0.05, 0.04 and
// 0.03 for every processor of the local host beyond the first.
void scaleExchgThresholds();
