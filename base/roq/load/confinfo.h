// The local host's static information: processor counts, port, CPU factor.
#pragma once

// Fills the local host's static information at start-up.
void initConfInfo();

// Looks at the processors again (no caller yet): when their count, the
// topology library's totals or the tree changed since the last look, or
// an earlier report to the master is pending, the local host takes the new
// counts, maxima and tree and reports them to the master (update mode 2);
// without a master the report stays pending.  NQX_NCPUS overrides the
// count; a count below 1 changes nothing.
void checkNcpus();

// Tests only: forget the last count and the pending report.
void resetCheckNcpus_();
