// Per-host arrays indexed by load index (busy thresholds, load values)
// follow the load-index table: when an index leaves the table, every host
// of the local cluster closes the gap the same way, servers and clients
// alike, so that position i still means the same index on every host.
#pragma once

// Removes load index indx from the per-index arrays of every host of the
// local cluster, for a table that held oldNumIndx indices.
void closeHostIndexGap(int indx, int oldNumIndx);
