// Load sampling each sample interval: the local host's load indices, which
// end, at exchange passes, in the load update to the master (or, on the
// master, in the ageing of the hosts).
//
// Main thread only.
#pragma once

// One sampling pass; status is what the performance-data readers' start
// left (0 ready, -1 failed).
void readLoad(int status);
