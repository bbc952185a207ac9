// Process start and the child table.
//
// procStart_ is the one way the system starts another program.  Started
// programs are entered in the child table (unless started unmanaged); one
// process-manager thread watches their pidfds and collects each ended
// child with wait4 of its own pid, keeping the native wait status and the
// resource usage until procWaitChld_ hands them out.  The process never
// waits for "any child": children that other code starts stay its own.
//
// Handles are descriptors: hProcess is the child's pidfd, owned by the
// child table and closed when the child is collected; callers must not
// close it.  There is no separate thread handle (hThread -1, tid = pid).
// A job start (PROC_JOB, jobcntl.h) gives hProcess -1 and hCntlThread the
// descriptor its control thread writes when the job has ended; the table
// watches that one and owns it.
//
// Thread-safety: any thread; one lock guards the table and the handlers.
#pragma once

#include <sys/types.h>

#include <cstdint>

// Start options.
enum {
    PROC_NEW_GROUP = 0x1,          // own process group
    PROC_NO_INHERIT = 0x2,         // no descriptor but 0, 1, 2; no redirection
    PROC_JOB = 0x4,                // a job: own process group, the current token moves in
    PROC_NEW_CONSOLE = 0x20,       // own session
    PROC_DEBUG = 0x40,             // refused: there is no debugger start
    PROC_UNMANAGED = 0x80,         // not entered in the child table (started detached)
    PROC_SUSPENDED = 0x100,        // starts running; resuming it does nothing
    PROC_DETACHED = 0x200,         // own session
    PROC_CALLER_PRIORITY = 0x400,  // the caller's nice value
    PROC_NO_WINDOW = 0x800,        // nothing to do
    PROC_BREAKAWAY = 0x1000,       // nothing to do
};

// Stream bits of procStdHandles.flags.
enum { PROC_STDIN = 1, PROC_STDOUT = 2, PROC_STDERR = 4 };

struct procStdHandles {
    int count;           // entries in flags and handles
    int* flags;          // PROC_STDIN | PROC_STDOUT | PROC_STDERR per entry
    int* handles;        // the descriptor each entry gives those streams
    int niceValue;       // without PROC_CALLER_PRIORITY: < 0 nice 0, else nice 19
    char* controlUser2;  // users who may control a job
    char* controlUser1;
    char* workDir;  // null: the caller's
    char* desktop;  // no meaning here
};

// Entry states (low two bits of flags) and the job bit.
enum { PROC_FREE = 0, PROC_RUNNING = 1, PROC_ENDED = 2, PROC_STATE_MASK = 3, PROC_IS_JOB = 4 };

struct childProc {
    uint32_t tid;
    int hThread;
    uint32_t pid;
    int hProcess;
    uint32_t jobId;
    int hCntlThread;
    int flags;
};

// Flags of procWaitChld_.
enum { PROC_WNOHANG = 0x1, PROC_WJOB = 0x10000000 };
// Reasons procWaitChld_ leaves in *status with -1.
enum { PROC_WAIT_NO_CHILD = 1, PROC_WAIT_RUNNING = 2, PROC_WAIT_SYSCALL = 86 };

// The usage record: 19 doubles, -1 where nothing was measured.
enum { PROC_RUSAGE_FIELDS = 19 };
struct procRusage {
    double ru_utime, ru_stime, ru_maxrss, ru_ixrss, ru_unused1, ru_idrss, ru_isrss, ru_minflt,
        ru_majflt, ru_nswap, ru_inblock, ru_oublock, ru_unused2, ru_msgsnd, ru_msgrcv, ru_nsignals,
        ru_nvcsw, ru_nivcsw, ru_unused3;
};

// A handler of procSignal_; PROC_SIG_IGN releases ended children at once.
typedef void (*procSigHandler)(int signo);
#define PROC_SIG_IGN (reinterpret_cast<procSigHandler>(-1))
enum { PROC_SIG_CHILD = 14 };

// Starts the program argv[0] (found along PATH when it holds no '/') with
// the arguments, the environment env ("NAME=value" texts; null or empty:
// the caller's), the options and the redirections.  0 with *out filled, or
// a library error number: 83 bad arguments or the debugger start, 75 the
// start failed (errno says why), 23 no memory, 3 a second job, 86 the
// process manager or a system call failed.
int procStart_(char** argv, char** env, int options, procStdHandles* std, childProc* out);
// Collects an ended child: key a pid (or with PROC_WJOB a job id, or 0 for
// any child).  The pid (0 for a job), *status the native wait status and
// *usage its usage; or -1 with *status PROC_WAIT_NO_CHILD, PROC_WAIT_RUNNING
// (only with PROC_WNOHANG) or PROC_WAIT_SYSCALL (the exit status of an
// adopted process, which is not our child, cannot be read).
pid_t procWaitChld_(pid_t key, int* status, procRusage* usage, int flags);
// Installs the handler of a signal number and returns the previous one.
// For PROC_SIG_CHILD the handler runs in a thread of its own each time a
// registered child ends, and at once (in the caller) when one has ended
// already; PROC_SIG_IGN releases ended children without reporting them.
// Numbers above 31 give 0.  Others are delivered by other processes
// through the process control connection "NQXPTCntl.<pid>" (cntlpipe.h),
// which the first such call makes (PROC_SIG_IGN back when it cannot).
procSigHandler procSignal_(int signo, procSigHandler handler);
// Starts the child table and its manager thread (later calls return 0).
// 0, 23 (no memory) or 86 (the thread or its descriptors).
int initProcTable_(void* arg);
// Enters a running child in the table (a job with PROC_JOB).  0, or -1
// with nqerrno 86 when the child's pidfd cannot be opened.
int procRegister_(childProc* child, int options);
// Watches a process that is not our child (its status cannot be read).
// 0, or the errno of opening it.
int procAdopt_(pid_t pid);
// The same with a pidfd the caller hands over.
int procAdoptHandle_(pid_t pid, int pidfd);
// For the child behind a pidfd: *status and *usage once it has ended.  0,
// or -1 with *status 86 when it runs or is not a child of this process.
int getExitProcInfo(int hProcess, int* status, procRusage* usage);

// Wait-status helpers over native statuses.
int wStatusLow(int status);         // the low 8 bits
int wStatusFromCode(int code);      // an exit code as a status
int exceptionToSignal(int status);  // the signal of a killed child, else the status

// The handler procSignal_ holds for a signal number (null when none).
procSigHandler procSignalHandler_(int signo);
// Tests only: closes the process control connection and drops the
// handlers of signals other than PROC_SIG_CHILD.
void procCloseCntlPipe_();
