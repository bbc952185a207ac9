// Load sampling each sample interval: the local host's load indices, which
// end, at exchange passes, in the load update to the master (or, on the
// master, in the ageing of the hosts).
//
// With the default intervals (sample 5 s, exchange 15 s) the run queues are
// sampled on every call and the other indices, the busy marking and the
// exchange on every third; the first call does everything.
//
// Main thread only.
#pragma once

#include <cstdint>

// Set by the external load programs when they change the value of the
// index "scode": forces an exchange pass at the next call.
extern int eroqScodeChanged;
// The placement countdown of the local host's extra load (extraLoad): set
// to ADJUST_DURATION by the load adjustment, lowered at each exchange pass;
// the extra load fades out linearly meanwhile.  Read-only: the load
// adjustment starts it through startExtraLoadCountdown.
extern const uint8_t& extraLoadCountdown;
void startExtraLoadCountdown(uint8_t passes);
// The load adjustment's amount x for index i of the local host: replaces
// entry i of extraLoad (loadindex.h), which the samples add while the
// countdown runs.  Nothing while there is no extra-load array or i is
// outside it.
void setExtraLoad(int i, float x);

// One sampling pass; status is what initReadLoad left (0 ready, -1 failed:
// the built-in indices are then never sampled).
void readLoad(int status);

// Tests only: the sampler's state back to its start (first call samples
// everything and exchanges).
void resetReadLoad_();
