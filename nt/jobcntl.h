// The job of this process: one program and every process it starts,
// stopped, continued, signalled and killed as a whole.
//
// A job start (PROC_JOB of procStart_) hands the program to jobCntlThrd.
// The thread starts it in a process group of its own, writes the job's
// name record (jobobj.h) and opens the job's control connection
// "NQXJobCntl.<id>" in the run directory (cntlpipe.h).  Until the job has
// ended it watches the group: the first process through its pidfd (the
// thread collects it with wait4 of its pid), the others as /proc shows the
// group on each pass.  The job has ended when the first process has been
// collected and the group has no live process left.  When the thread ends
// it writes its end descriptor (the entry's hCntlThread), which the
// process manager waits on; procWaitChld_ then reads the job's result.
//
// A process holds one job in its life time.  Orphans of the job stay in
// its group and are watched through /proc; they are collected by whoever
// adopts them (this process is not made a subreaper: that would make it
// the parent of every orphan of its descendants, in or out of the job).
//
// Thread-safety: the job state belongs to jobCntlThrd while the job runs;
// other threads read the result after the thread has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "nt/proc.h"
#include "nt/token.h"
#include "platform/process.h"

// Job states.
enum { JOB_NONE = 0, JOB_RUNNING = 1, JOB_STOPPED = 2, JOB_KILLED = 3, JOB_FINISHED = 4 };

// Library errors of a job start.
enum { JOB_ERR_BUSY = 3, JOB_ERR_NOMEM = 23, JOB_ERR_SYS = 86 };

// Handed from procStart_ to jobCntlThrd.
struct jobStartBlock {
    uint32_t jobId = 0;
    ntUserToken* token = nullptr;  // moves into the job
    char controlUser1[512] = {};
    char controlUser2[512] = {};
    pfSpawnSpec how;  // the program, its environment, descriptors and user
    int endFd = -1;   // written once when the thread ends (hCntlThread)
    // Out, valid once created is set.
    int hProcess = -1;
    int hThread = -1;
    uint32_t pid = 0;
    uint32_t tid = 0;
    int error = 0;
    bool created = false;
};

// Runs the job (see above); the start is reported through the block.
void jobCntlThrd(std::shared_ptr<jobStartBlock> block);
// Starts jobCntlThrd and waits for it to report (at most waitMs).  0 with
// the block filled, 48 on time-out, 86 when the thread cannot start, or
// the block's error.
int startJobCntl_(std::shared_ptr<jobStartBlock> block, int waitMs);

// Always 0 here: the kernel-mode process watch has no counterpart (the
// answer of NQX_USE_QWM is computed once and logged).
int useQwm();
// Watches the job for up to ms milliseconds (returning early when a
// control request waits, with watchPipe).  *done is set when the job's
// last process has gone.
void debugSleep(int ms, int* done, bool watchPipe = false);
// The liveness check every NQX_JOB_PROC_CHKINTERVAL seconds.
void jobProcessChk(int* done);
// Stop and continue the job's processes.  0, or -1 when the group could
// not be signalled.
int jobCntlStop();
int jobCntlCont();
// Sends a signal number of this layer (1..19) to the job.  0, or -1 out of
// range, not catchable (7, 15, 16) or failed.
int jobCntlSig(int signo);
// Interrupt, terminate, stop, each followed by a wait of phaseMs; then
// kill.  1 when the job ended in a soft phase, 2 when killed, -1 when a
// signal could not be sent.
int jobCntlKill(int phaseMs);
// Kills every process of the job but the one spared.  0.
int jobCntlKillExcept(int ignored, pid_t spare);

// ---- What the rest of the layer reads -----------------------------------------

// The job's state, its id and its allowed controllers.
int jobCntlState_();
uint32_t jobCntlId_();
std::string jobCntlUser_(int which);
// The job's processes (the live ones last seen), their count and threads.
int jobCntlProcs_(std::vector<pid_t>* pids, int* threads);
// The accumulated usage of processes that left the job.
procRusage jobCntlUsage_();
// After the thread's end: the job's native wait status (the first
// process's; SIGKILL when the job was killed) and its usage.  0, or -1
// when no job has ended.
int jobCntlResult_(int* status, procRusage* usage);

// Tests only: forget the ended job, so that another can start.  -1 while
// a job runs.
int resetJobCntl_();
