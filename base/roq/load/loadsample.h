// Load sampling helpers: the effective run-queue length, the start-up steps
// on the load-index table once the local host's record exists, and small
// services on the local host's load arrays.
//
// Main thread only.
#pragma once

struct hostNode;

// Copies the local host's busy thresholds into every entry's busyThreshold
// (nothing without a local host record).
void copyBusyThresholds();
// Raises the exchange thresholds of r15s, r1m and r15m by 0.05, 0.04 and
// 0.03 for every processor of the local host beyond the first.
void scaleExchgThresholds();

// The effective run-queue length of a run queue q on a host of CPU factor f
// with n processors: 0 for a negative q, q itself from 2^31 (no value) up;
// the multicore form when NQX_ROQ_MULTICORE_ADJUST has a value; (q + 1) / f
// below one processor.  A CPU factor of 0 or less counts as 1.
float effRunQueueLen(float q, float f, int n);
// ((a + q) / n + 1) / f (n above 1) or (a + q + 1) / f, a being
// NQX_ROQ_MULTICORE_ADJUST when it is a decimal between 0 and 1, else 0.1.
float multicoreRunQueueLen(float q, float f, int n);

// The processor count that normalises the local host's run queues: its
// processors or its cores, as ZEB_DEFINE_NCPUS and the host's resources
// define_ncpus_procs, define_ncpus_cores and define_ncpus_threads choose
// (cores by default).  0 without a local host.
int runQueueProcCount();
// The same count for any host (0 for null): a received load vector is
// normalised by its sender's own count.
int runQueueProcCountOf(const hostNode* host);

// Writes the current time into both load arrays of host at the index "llu",
// when that predefined external resource is enabled and configured.
void stampLluIndex(hostNode* host);
// The writers of a host's load arrays for the layers above, which read
// them but never write them.
//
// One load adjustment of placement: amount x added to the raw value of a
// run queue (index up to r15m), whose effective value follows for the CPU
// factor given and the host's processors, or to the effective value of
// another index, held at 0 and below, and ut at 1.  False, changing
// nothing, while the value is not known (2^31 and up).
bool adjustHostLoadValue(hostNode* host, int index, float x, float cpuFactor);
// Value v into both load arrays at index (an array not allocated is left).
void setHostLoadValue(hostNode* host, int index, float v);
// Both load arrays resized to n values (at least one), none kept, each "no
// value" (2^31).  False without memory; the arrays that were resized keep
// their new size.
bool resetHostLoadArrays(hostNode* host, int n);

// Stores the seconds since the last load update at the "tlu" position of the
// effective and raw load arrays: of every server on the master, of the local
// host elsewhere.  A host without an update (or with one in the future)
// shows 2^31, no value.  Does nothing when "tlu" is not configured.
void updateTluIndex();

// Total physical memory in MB, or in the unit for limits when one is
// configured.
float getMaxMemInUnit();
// (1 - factor) x sample + factor x *value, stored into *value and returned.
float smoothLoadValue(float* value, float sample, float factor);

// Tests only: forget the cached "llu" position.
void resetLoadSample_();
