// The local host's processor topology tree: built from the topology
// library (hwloc), or, when it gives nothing, from the three processor
// counts; and the count and memory helpers used on the finished tree.
//
// Main thread only.  Each hwloc topology lives inside one call.
#pragma once

struct xtree;
struct hwloc_topology;

// The local host's tree; the local host record's topology pointer holds the
// same tree.  Null until start-up builds it (buildMyHostTopology).
// Read-only: load collection replaces it (setMyHostTopology) when the
// host's processors change.
extern xtree* const& myHostTopology;
// Builds the local host's tree when there is none yet (buildHostTopology,
// base/roq/load/hosttopo.h, whose result it returns; 0 when there is one).
int buildMyHostTopology();
// Makes tree the local host's tree; the caller looks after the old one.
void setMyHostTopology(xtree* tree);
// The local host's record takes myHostTopology as its tree, freeing the
// one it had.
void giveMyHostItsTopology();

// This machine's topology as hwloc reads it into *topo, which the caller
// destroys; false, with nothing to destroy, when hwloc cannot create or
// load one.
bool loadHwlocTopology(struct hwloc_topology** topo);

// Fills an initialised Host node from hwloc.  0; -1 when hwloc cannot
// create or load a topology; a negative result of the walk (the node is then
// cleared).
int buildTopologyTree(xtree* hostNode);

// Builds `procs` Socket children under a Host node, `cores` cores under each
// and `threads` PUs under each core, the PUs numbered from *nextPu on.  0, or
// -1 when memory runs out.
int buildSyntheticTopo(int procs, int cores, int threads, int* nextPu, xtree* node);

// Sets "Node Memory" to memory on every NUMA node of the subtree.
void setNumaMemAttr(xtree* node, float memory);

// The nodes of the given type (xtreeType) under tree; 0 for a null tree.
int countTopNodes(const xtree* tree, int type);

// Completes a count triple: procs 0 takes 1 (with cores) or the threads
// (without); cores 0 takes procs, threads 0 takes cores.  0, or -1 for a null
// pointer or three zeros.
int fixPctCounts(int* procs, int* cores, int* threads);

// The host's totals of sockets, cores and PUs in the tree, each missing
// level taken from the next known one.  Null outputs are skipped.  0, or -1
// for a null tree or one without any of them.
int getLocalHostPcts(const xtree* tree, int* procs, int* cores, int* threads);
// Totals from raw counts of sockets, cores and PUs (each possibly 0),
// completed as fixPctCounts completes them: a missing level is taken from
// the next known one, no socket but cores gives one socket, only PUs make
// each PU a socket and a core.  0, or -1 when all three are 0.  Null
// outputs are skipped.
int totalsFromCounts(int sockets, int cores, int pus, int* procs, int* totalCores,
                     int* totalThreads);

// The GPU part of a topology tree (no caller yet): the child of parent
// that text names, made when missing.  kind XTREE_NUMA: text a number, the
// NUMA child of that index (a negative number gives parent itself);
// XTREE_BRIDGE: text digits, the Bridge child of that device number;
// XTREE_PCIDEV: a new PCI device child with text as its bus id (null, and a
// debug line, when one has it already); 0: as a bridge, but a node made is
// of type 0.  Null for a null parent or text, an empty or unfit text,
// another kind, or when memory runs out.
xtree* addGpuTopNode(xtree* parent, const char* text, int kind);
