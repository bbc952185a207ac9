// Master election: the probes of a master that stays silent.
//
// Main thread only.
#pragma once

struct clusterNode;

// Opens a TCP connection to the master (or the chosen candidate): 0 or
// more on success; -1 nobody to probe or a failed lookup; -2 no socket;
// another negative value when the connect failed.
int probeMasterTcp(clusterNode* cluster);
