// Host information replies: the static description of hosts, and the
// processor-count rules that placement and ordering use.
//
// Main thread only.
#pragma once

struct hostNode;

// The host's processor count for scheduling: physical processors times
// cores per processor, at least 1 when the host reports none.
int compute_ncpus(const hostNode* host);
