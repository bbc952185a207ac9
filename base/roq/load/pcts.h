// Processor counts of the local host: processors (packages), cores per
// processor and threads per core.  The topology library answers first; when
// it cannot, the processor-identification instruction is asked on each
// logical processor the daemon may run on, and the APIC ids decoded.
// NQX_NCPUS, NQX_NCORES_PER_PROC and NQX_NTHREADS_PER_CORE in the
// environment override what is detected; ZEB_PCT_LPP, ZEB_PCT_NC and
// ZEB_PCT_NT steer the APIC-id decoding; ZEB_PCT_DEBUG prints its trace on
// standard output.
//
// Main thread only.  The instruction's counts, the VMware flag and the tree
// totals are found once per process.
#pragma once

// The three counts, each at least 1; *procCount2 (may be null) receives
// the cores per processor as detected, before the overrides.
void detect_pcts(int* procs, int* cores, int* threads, int* procCount2);

// The detected counts without overrides or bounds: the topology library's
// when it answers, else the instruction's.  Any pointer may be null.
void getHostPcts(int* procs, int* cores, int* threads);

// Counts from the topology library.  0, or -1 when it cannot load a
// topology, a kind of object sits at several depths, or nothing is found.
int getPctsFromHwloc(int* procs, int* cores, int* threads);
// The topology library's totals of the last getPctsFromHwloc (1 and 1
// while it fails).
void getHwlocTotals(int* totalCores, int* totalThreads);

// Counts from the instruction, pinning the calling thread to each logical
// processor of the system in turn (0 .. online count - 1, whatever the
// process's affinity; a processor it cannot run on ends the walk).  0.
int pcts_cpuid(int* procs, int* cores, int* threads);

// The split of an APIC id: package id = (a & packageMask) >> packageShift,
// core id = (a & coreMask) >> coreShift, thread id = a & threadMask.  0.
int getApicIdMasks(unsigned* packageMask, unsigned* coreMask, unsigned* threadMask,
                   int* packageShift, int* coreShift);
// The APIC id of logical processor `processor` (the thread is pinned there
// and put back), or -1 when it cannot run there.
int getapicid(int processor);
// Cores per package, at least 1.
int CoreNumPerCpu();
// 1 when the processor is Intel's and describes its levels in leaf 11.
int hasCpuidLeaf11();
// The processor's brand text without leading blanks ("" when the processor
// has none).  Static buffer.
const char* getCpuBrandString();
// 1 in a VMware guest (the hypervisor's vendor signature), else 0; cached.
int isVmwareGuest();

// Once per process: the total cores and threads of the local topology tree
// (myHostTopology).  A tree without sockets, cores or PUs leaves them.
void initCoreThreadCounts();
// The totals initCoreThreadCounts stored (0 and 0 before it ran).
void getTreeTotals(int* totalCores, int* totalThreads);
// Replaces them (a new tree was taken).
void setTreeTotals(int totalCores, int totalThreads);

// Tests only: forget the cached instruction counts, VMware flag and totals.
void resetPcts_();
