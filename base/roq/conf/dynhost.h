// Hosts that join and leave the local cluster while the daemon runs.
#pragma once

struct hostNode;

// Removes a float client from the local cluster (keys, client list) and
// frees its record; the count of known hosts drops by one.  0, or -1 after
// logging for a null host or one not in the client list.
int removeFloatClientHost(hostNode* host);
