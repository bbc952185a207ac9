// Processor counts of the local host: processors (packages), cores per
// processor and threads per core, over the processors the daemon may run
// on.  NQX_NCPUS, NQX_NCORES_PER_PROC and NQX_NTHREADS_PER_CORE in the
// environment override what is detected.
//
// Main thread only.
#pragma once

// The three counts, each at least 1; *procCount2 (may be null) receives
// the cores per processor as detected, before the overrides.
void detect_pcts(int* procs, int* cores, int* threads, int* procCount2);
