// Named jobs of other programs: usage, kill, stop and continue.
//
// Programs of the cluster run jobs whose name is "Global\NQXJob<id>", the
// id being the launching process's.  Such a job is a process group whose
// record sits in the run directory (NQX_RUNDIR, default /run/roq) under
// the name without its "Global\" prefix (platform/job.h).  This module
// never makes jobs; it opens them by name to report their usage when the
// job's control connection cannot answer, and to signal all their
// processes.
//
// Thread-safety: no shared state; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "msg/rec_jobusage.h"

// An open job: its id and its process group.
struct jobObject {
    uint32_t id;
    pid_t pgid;
};

// The job's process ids: {count in the job, count listed, ids}.
struct jobPidList {
    uint32_t assigned;
    uint32_t listed;
    uint64_t ids[1];
};

// Total processor times of a job.
struct jobTimes {
    long userSec, userUsec;
    long kernelSec, kernelUsec;
};

// The run directory of local services: NQX_RUNDIR, else "/run/roq".
const char* jobRunDir_();

// "Global\NQXJob<id>" into buf (always NUL-terminated at buf[size-1]);
// the length of the full name.
int jobObjectName(uint32_t id, char* buf, int size);
// Opens the named job.  Null when there is none (or it has no process).
// Close with closeHandleIf_.
jobObject* openJobObject_(uint32_t id);
void closeHandleIf_(jobObject* job);
void freeIf_(void* mem);

// The thread count of the process, 0 when unknown.
int getNumThreads_(pid_t pid);
// 1 when the process behind the pidfd belongs to the job, else 0.
int isProcessInJob_(int hProcess, const jobObject* job);
// Adds the process's memory, swap and threads to *ru.  1 when added, 0
// when the process is gone or not in the job.  REQUIRES: job and ru.
int addProcessJRusage_(pid_t pid, const jobObject* job, jRusage* ru);
// The job's live processes (malloc; free with freeIf_), or null.
jobPidList* getJobObejctPidList_(const jobObject* job);
// Total user and system time of the job's processes and of the children
// they collected.  1, or 0 when the job cannot be read.
int getJobTimes_(const jobObject* job, jobTimes* times);
// Splits a count of 100-ns units into seconds and microseconds.
void jobTimeFrom100ns_(uint64_t count, long* sec, long* usec);
// Whole seconds, a microsecond part above 499999 rounding up.
uint32_t jobRoundSeconds_(long sec, long usec);
// Fills *ru (cleared first; lists malloc'ed, free with freeJRusage_'s
// lists) for the job, every pid entry and the one pgid being id.  1 or 0.
int getJRusageForJobObject_(uint32_t id, const jobObject* job, jRusage* ru);
// The same for the job named by id.  1 or 0.
int getJRusageForPid_(uint32_t id, jRusage* ru);
// Stops (suspend 1) or continues (0) every process of the job.  0, or -1
// when its processes cannot be listed.
int controlJobObject_(const jobObject* job, int suspend);
// Acts on the named job by signal number of this layer: 7 and 11 kill
// every process, 15 continues, 16 and 17 stop, others do nothing.  0, or
// -1 when there is no such job or the action failed.
int killJobObject_(uint32_t id, int sig);
// The administrators' group (NQX_ADMIN_GROUP, default "root") into buf (40
// bytes).  Non-zero when the group exists; else buf is empty.
int getAdminGroupName(char* buf);
