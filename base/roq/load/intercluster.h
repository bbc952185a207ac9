// The exchange between the masters of several clusters: the search for the
// masters of the other clusters.
//
// Main thread only.
#pragma once

// Called on every periodic pass of the master.
void findClusterMasters();
