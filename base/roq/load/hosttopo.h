// The local host's processor topology: building it at start-up, its memory
// attributes, and the print operators see (-T).
//
// Main thread only.
#pragma once

struct xtree;

// Builds the local host's tree into *tree: from the topology library, or,
// when it gives nothing, a synthetic Socket/core/PU tree from the detected
// processor counts.  0; 1 for a null argument; -12 when memory runs out; the
// synthetic build's negative error (*tree then null).  The caller owns the
// tree.
int buildHostTopology(xtree** tree);

// Sets the Host node's "Node Memory" to memoryMB and shares it equally among
// the NUMA nodes below.  A null tree is left alone.  0.
int setMemAttr(xtree* tree, float memoryMB);

// Prints the local host's topology (NUMA, socket, core and PU levels, the
// total physical memory) to standard output.
void printHostTopology();
