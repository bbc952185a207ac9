// Which hosts' load-reply rows may read differently since they were last
// taken.  The full load query keeps each host's row encoded and encodes
// again only the hosts named here, so every writer of what a row shows (a
// host's status words, load values or shared-resource instances) says so
// here, and whatever adds, removes or reorders hosts marks them all.  A
// writer that stays silent leaves a stale row: the query's check against
// every host (on in builds with assertions) finds it.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct hostNode;

// The row of host may have changed.
void hostRowChanged(const hostNode* host);

// Any host's row may have changed, or the host lists did: the next reader
// compares every host.
void hostRowsChangedAll();

// Moves each time hosts are added, removed or reordered (every
// hostRowsChangedAll): a reader that keeps places in the host lists
// across passes of the loop (a sliced select) starts again when it moved,
// for the host it would go on from may be gone.
uint64_t hostListsGeneration();

// The reader: appends the hosts named since the last call (in the order
// named, some perhaps more than once) to out and returns true; false when
// every host must be compared.  Either way nothing is pending afterwards.
bool takeHostRowChanges(std::vector<const hostNode*>& out);

// Tests: back to the state of a fresh process (every host to compare).
void resetHostRowChanges_();
