// The kernel's accounting behind the built-in load indices: run queue and
// processor times (/proc/stat), swap paging (/proc/vmstat), disk transfers
// (/proc/diskstats over whole disks), memory and swap (/proc/meminfo),
// interactive sessions (the utmp file), input idleness (access times under
// /dev) and file-system space (statvfs).
//
// Every reader takes one snapshot of its source per call and leaves the
// arithmetic (rates, smoothing) to the caller.  All paths but the file
// system measured by pfFsSpace lie under one root directory, "/" unless a
// test points it at a tree of fixture snapshots.
//
// Main thread only (the root and the read buffer are process-wide).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The root under which /proc, /sys, /dev and /var/run/utmp are read.  Null
// or empty: "/".
void pfLoadRootSet(const char* root);
const std::string& pfLoadRoot();

// /proc/stat.
struct pfProcStat {
    int procsRunning = -1;  // runnable tasks, this one included; -1 when absent
    bool haveCpu = false;   // the "cpu" line was read
    uint64_t cpuIdle = 0;   // idle + iowait jiffies, all processors
    uint64_t cpuTotal = 0;  // user .. steal jiffies, all processors (guest time is in user)
};
// 0, or -1 with errno set when the file cannot be read (out stays empty).
int pfReadProcStat(pfProcStat* out);

// Pages swapped in plus pages swapped out since boot (/proc/vmstat).  0, or
// -1 when the file or either counter is missing.
int pfReadSwapPages(uint64_t* pages);

// Whole disks: the block devices of /sys/block other than loop, ram, zram
// and device-mapper ones (partitions never appear there).  Sorted names.
// 0, or -1 when /sys/block cannot be read (the list is then empty).
int pfListWholeDisks(std::vector<std::string>* names);
// Bytes read plus bytes written since boot by the named disks
// (/proc/diskstats sectors are 512 bytes).  0, or -1 when the file is
// missing.
int pfReadDiskBytes(const std::vector<std::string>& disks, uint64_t* bytes);

// /proc/meminfo, in KB; -1 for a line that is absent.
struct pfMemInfo {
    int64_t memTotalKB = -1;
    int64_t memAvailableKB = -1;
    int64_t swapTotalKB = -1;
    int64_t swapFreeKB = -1;
};
// 0, or -1 with errno set when the file cannot be read.
int pfReadMemInfo(pfMemInfo* out);

// Interactive sessions: the USER_PROCESS entries of the utmp file.  Their
// terminal lines (relative to /dev; lines that would leave /dev are left
// out) go to lines.  The number of sessions; 0 when the file is missing.
int pfReadSessions(std::vector<std::string>* lines);

// The newest access time among the given terminals and the devices of
// /dev/input (its by-id and by-path directories aside); 0 when none of
// them exists.
time_t pfNewestInputTime(const std::vector<std::string>& lines);

// Space of the file system holding path: bytes available to an unprivileged
// caller and total bytes.  0, or -1 with errno set.
int pfFsSpace(const char* path, uint64_t* availBytes, uint64_t* totalBytes);
// The temporary directory: TMPDIR when it is an absolute path, else "/tmp".
std::string pfTempDir();
