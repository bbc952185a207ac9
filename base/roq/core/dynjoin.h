// A dynamic host's request to join the cluster.
//
// Main thread only.
#pragma once

// Asks the master candidates to add the local host.  0 when a candidate
// added it, -1 otherwise (a refusal that allows the automatic shut-down
// sets refusedSince, periodic.h).
int addDynamicHost();
