// The local host's static information: processor counts, port, CPU factor.
#pragma once

struct hostNode;

// Fills the local host's static information at start-up.
void initConfInfo();

// The local host's processor counts detected again into its static
// information (nothing without a local host): a slave-only host's start
// after it took its files from the master.
void detectLocalProcCounts();
// The local host's maxima, read in MB, in the unit for limits when one is
// configured (temporary space only with NQX_ENABLE_TMP_UNIT).
void localMaximaToUnit();
// The host type and architecture texts of the local host's static
// information from the compiled-in type and the detected architecture (the
// last byte of each is left as it is).
void storeLocalTypeNames(hostNode* me);
// The host's static information takes the type name (cut to its buffer).
void storeHostTypeName(hostNode* host, const char* typeName);

// Looks at the processors again (no caller yet): when their count, the
// topology library's totals or the tree changed since the last look, or
// an earlier report to the master is pending, the local host takes the new
// counts, maxima and tree and reports them to the master (update mode 2);
// without a master the report stays pending.  NQX_NCPUS overrides the
// count; a count below 1 changes nothing.
void checkNcpus();

// Tests only: forget the last count and the pending report.
void resetCheckNcpus_();
