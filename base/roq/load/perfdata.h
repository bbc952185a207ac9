// The performance-data readers: one reader per built-in load index over the
// kernel's own accounting (platform/loadread.h), the local host's maxima,
// and the snapshot of /proc/stat that each sample starts with.
//
// A reader never fails the sampling: a source that cannot be read gives 0
// or the reader's previous value, as each reader says.  Counters are 64-bit;
// a counter that goes backwards (a reset, a disk removed) restarts the rate
// from the new value instead of producing a huge difference.
//
// Main thread only.
#pragma once

#include <cstdint>

// Prepares the readers.  Clears the local host's three run-queue values and
// its maxMem, maxSwap, maxTmp and nDisks, then (outside check mode) takes
// the first processor-time reading (first call of the process only), the
// whole disks (nDisks, -1 when /sys/block cannot be read), the size of the
// temporary directory's file system (maxTmp), maxSwap and maxMem (MB).
// *status becomes -1 when /proc/stat cannot be read; it is left unchanged
// otherwise.
void initReadLoad(int checkMode, int* status);

// The /proc/stat snapshot of this sample.  0, or -1 (logged) when it cannot
// be read: the run queue and the processor time then read as 0.
int getPerfData();
// Runnable tasks of the snapshot other than the sampler itself; 0 without
// a snapshot.
float runQueue();
// Processor time since the previous reading, in jiffies: *itime idle (idle
// and iowait), *etime elapsed; *idle the idle counter now (0 and 0, 0
// without a snapshot).  The current reading replaces the previous one.
void cpuTimeSample(double* itime, double* etime, double* idle);

// Smoothed swap paging, pages per second between this sample and the
// previous one (nowMs: the monotonic clock of this sample).  The first
// sample gives the previous rate, 0; an unreadable counter too.
float getpaging(int64_t nowMs);
// Smoothed transfer rate of the whole disks, KB per second; 0 when
// /proc/diskstats cannot be read, the previous rate on the first sample.
float getIoRate(int64_t nowMs);
// Idle minutes: since the newest access of a session's terminal or a local
// input device, or, when there is none, since the first sample that found
// none.  *ls receives the number of interactive sessions.
float idletime(int* ls);
// Free swap, MB; 0 when unknown.  This and realMem share one reading of
// /proc/meminfo per sample (a sample starts with getPerfData).
float getswap();
// Free space of the temporary directory available to users, MB; 0 on
// failure (logged).
float tmpspace();
// Available memory, whole MB; 0 when unknown.
float realMem();
// Total swap, MB; 0 when unknown.
int getMaxSwp();

// Tests only: forget every previous value and the disks.
void resetPerfData_();
