// The slave configuration record fetched from the master over TCP.
//
// Main thread only.
#pragma once

struct hostNode;

// Fetches the record from the master and applies it.  0 or -1.
int getMinSRoqConfTCP(hostNode* master, int retries, int wait);
