// The job-control thread and the watch of the job's process group.
#include "nt/jobcntl.h"

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "nt/cntlpipe.h"
#include "nt/jobobj.h"
#include "platform/job.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

struct Member {
    pid_t pid;
    pid_t ppid;
    uint64_t times[2];  // own and collected children's ticks: user, system
    uint64_t rssKb;
    int threads;
};

struct JobState {
    std::mutex lock;  // guards the result fields for readers in other threads
    std::condition_variable createdCv;
    bool threadRunning = false;
    uint32_t idUpg = 0;
    pid_t rootPid = 0;
    int rootFd = -1;
    bool rootCollected = false;
    std::string rootCmd;
    std::string controlUser1, controlUser2;
    int jobState = JOB_NONE;
    int jobExitCode = 0;  // native wait status of the first process
    procRusage jobUsage = {};
    std::vector<Member> procs;
    int chkInterval = 0;
    time_t lastChk = 0;
    int pipeFd = -1;
    bool ended = false;  // the thread has ended: the result may be read
};

JobState& js() {
    static JobState* s = new JobState;  // the thread may outlive static destruction
    return *s;
}

bool trace() {
    return (logClass & LC_TRACE) != 0;
}

const char* const kSigNames[20] = {nullptr,   "SIGABRT", "SIGALRM", "SIGFPE",  "SIGHUP",
                                   "SIGILL",  "SIGINT",  "SIGKILL", "SIGPIPE", "SIGQUIT",
                                   "SIGSEGV", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGCHLD",
                                   "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU"};
const int kSigNative[20] = {0,       SIGABRT, SIGALRM, SIGFPE,  SIGHUP,  SIGILL,  SIGINT,
                            SIGKILL, SIGPIPE, SIGQUIT, SIGSEGV, SIGTERM, SIGUSR1, SIGUSR2,
                            SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};

void clearState(JobState& s) {
    s.idUpg = 0;
    s.rootPid = 0;
    s.rootFd = -1;
    s.rootCollected = false;
    s.rootCmd.clear();
    s.controlUser1.clear();
    s.controlUser2.clear();
    s.jobState = JOB_NONE;
    s.jobExitCode = 0;
    memset(&s.jobUsage, 0, sizeof s.jobUsage);
    s.procs.clear();
    s.chkInterval = 0;
    s.lastChk = 0;
    s.pipeFd = -1;
    s.ended = false;
}

double ticksToSeconds(uint64_t ticks) {
    return static_cast<double>(ticks) / static_cast<double>(pfClockTicks());
}

void addUsage(JobState& s, double utime, double stime, double maxrss, double nswap) {
    s.jobUsage.ru_utime += utime;
    s.jobUsage.ru_stime += stime;
    s.jobUsage.ru_maxrss += maxrss;
    s.jobUsage.ru_nswap += nswap;
}

const char* crashName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGBUS:
            return "SIGBUS";
        default:
            return nullptr;
    }
}

// Collects the first process once it has ended.
void collectRoot(JobState& s, bool wait) {
    if (s.rootCollected)
        return;
    int status = 0;
    struct rusage ru;
    int rc = pfWaitChild(s.rootPid, &status, &ru, !wait);
    if (rc == 0)
        return;
    s.rootCollected = true;
    if (rc < 0) {
        // Somebody else collected it: its status is lost.
        s.jobExitCode = wStatusFromCode(255);
    } else {
        s.jobExitCode = status;
        addUsage(s, ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
                 ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6, static_cast<double>(ru.ru_maxrss),
                 static_cast<double>(ru.ru_nswap));
        if (WIFSIGNALED(status) && crashName(WTERMSIG(status)) != nullptr)
            nq_logmsg(LOG_ERR, "Detected %s - job will terminate. PID: %d TID: %d CommandLine: %s",
                      crashName(WTERMSIG(status)), static_cast<int>(s.rootPid),
                      static_cast<int>(s.rootPid), s.rootCmd.c_str());
    }
    if (trace())
        nq_logmsg(LOG_DEBUG3, "jobProcExtEvt: Job root process exit: pid=%d tid=%d status=%d",
                  static_cast<int>(s.rootPid), static_cast<int>(s.rootPid), s.jobExitCode);
    s.procs.erase(std::remove_if(s.procs.begin(), s.procs.end(),
                                 [&](const Member& m) { return m.pid == s.rootPid; }),
                  s.procs.end());
}

// refreshList brings the process list up to what /proc shows of the group: new
// processes are entered (and stopped when the job is), gone ones leave
// their last seen usage behind.  True when the job's last process has gone.
bool refreshList(JobState& s);

// A list that cannot grow fails this pass only: the job runs on and the
// next pass tries again.
bool refresh(JobState& s) {
    try {
        return refreshList(s);
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: no memory for the job's process list", "jobProcCrtEvt");
        return false;
    }
}

bool refreshList(JobState& s) {
    std::vector<pfProcInfo> all;
    if (pfGroupMembers(s.rootPid, &all) != 0)
        return false;
    std::vector<Member> now;
    for (const pfProcInfo& p : all) {
        if (p.state == 'Z' || p.state == 'X' || (p.pid == s.rootPid && s.rootCollected))
            continue;
        now.push_back(
            {p.pid, p.ppid, {p.utime + p.cutime, p.stime + p.cstime}, p.rssKb, p.threads});
    }
    auto member = [](const std::vector<Member>& v, pid_t pid) {
        return std::any_of(v.begin(), v.end(), [&](const Member& m) { return m.pid == pid; });
    };
    for (const Member& old : s.procs) {
        if (member(now, old.pid))
            continue;
        // A process whose parent is in the job reaches the job's usage
        // through that parent's collected-children times.
        if (old.pid != s.rootPid && !member(s.procs, old.ppid) && old.ppid != s.rootPid)
            addUsage(s, ticksToSeconds(old.times[0]), ticksToSeconds(old.times[1]),
                     static_cast<double>(old.rssKb), 0);
        if (trace())
            nq_logmsg(LOG_DEBUG3, "jobProcExtEvt: A process exit: pid=%d tid=%d",
                      static_cast<int>(old.pid), static_cast<int>(old.pid));
    }
    for (const Member& m : now) {
        if (member(s.procs, m.pid))
            continue;
        if (trace())
            nq_logmsg(LOG_DEBUG3, "jobProcCrtEvt: A new process is created: pid=%d tid=%d",
                      static_cast<int>(m.pid), static_cast<int>(m.pid));
        if (s.jobState == JOB_STOPPED)
            kill(m.pid, SIGSTOP);
    }
    s.procs.swap(now);
    if (s.rootCollected && s.procs.empty()) {
        if (s.jobState != JOB_KILLED)
            s.jobState = JOB_FINISHED;
        return true;
    }
    return false;
}

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void signalEnd(int fd) {
    uint64_t one = 1;
    if (fd >= 0) {
        ssize_t ignored = write(fd, &one, sizeof one);
        (void)ignored;
    }
}

std::string ownUserName() {
    std::vector<char> scratch(4096);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
        return std::string();
    return std::string(pw.pw_name).substr(0, 511);
}

}  // namespace

int useQwm() {
    static int answer = -1;
    if (answer < 0) {
        const char* v = nqParamValue(NQP_NQX_USE_QWM);
        bool want = !(v != nullptr && (strcasecmp(v, "no") == 0 || strcasecmp(v, "n") == 0));
        if (want && trace())
            nq_logmsg(LOG_DEBUG, "jobCntlThrd: Use Debug-Mode QWM");
        answer = 0;  // the watch is always the process group's
    }
    return answer;
}

void debugSleep(int ms, int* done, bool watchPipe) {
    JobState& s = js();
    *done = 0;
    long long deadline = nowMs() + ms;
    for (;;) {
        long long left = deadline - nowMs();
        // Processes other than the first are seen only through /proc:
        // look again at least every 100 ms.
        int slice = static_cast<int>(std::max(0LL, std::min(left, 100LL)));
        int fds[2];
        size_t n = 0;
        if (!s.rootCollected && s.rootFd >= 0)
            fds[n++] = s.rootFd;
        if (watchPipe && s.pipeFd >= 0)
            fds[n++] = s.pipeFd;
        int rc = n > 0 ? pfPollAny(fds, n, slice) : -2;
        if (n == 0 && slice > 0)
            usleep(static_cast<useconds_t>(slice) * 1000);
        if (!s.rootCollected)
            collectRoot(s, false);
        if (refresh(s)) {
            *done = 1;
            return;
        }
        if (rc >= 0 && watchPipe && fds[rc] == s.pipeFd)
            return;
        if (nowMs() >= deadline)
            return;
    }
}

void jobProcessChk(int* done) {
    static const char fname[] = "jobProcessChk";
    JobState& s = js();
    *done = 0;
    time_t now = time(nullptr);
    if (s.chkInterval < 1 || now - s.lastChk < s.chkInterval || s.procs.empty())
        return;
    s.lastChk = now;
    for (const Member& m : s.procs) {
        if (kill(m.pid, 0) == 0) {
            if (trace())
                nq_logmsg(LOG_DEBUG, "%s: The process <%d> is existing, ignore the check", fname,
                          static_cast<int>(m.pid));
            return;
        }
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: The process <%d> is gone", fname, static_cast<int>(m.pid));
    }
    collectRoot(s, false);
    if (refresh(s))
        *done = 1;
}

int jobCntlStop() {
    JobState& s = js();
    if (pfGroupSignal(s.rootPid, SIGSTOP) != 0 && errno != ESRCH)
        return -1;
    if (trace())
        nq_logmsg(LOG_DEBUG3, "jobCntlStop: Job suspended");
    s.jobState = JOB_STOPPED;
    return 0;
}

int jobCntlCont() {
    JobState& s = js();
    if (pfGroupSignal(s.rootPid, SIGCONT) != 0 && errno != ESRCH)
        return -1;
    if (trace())
        nq_logmsg(LOG_DEBUG3, "jobCntlCont: Job resumed");
    s.jobState = JOB_RUNNING;
    return 0;
}

int jobCntlSig(int signo) {
    static const char fname[] = "jobCntlSig";
    JobState& s = js();
    if (signo < 1 || signo > 19) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: signal %d out of range", fname, signo);
        return -1;
    }
    if (logClass & LC_SIGNAL)
        nq_logmsg(LOG_DEBUG, "%s: signal %d <%s>", fname, signo, kSigNames[signo]);
    if (signo == 7 || signo == 15 || signo == 16) {
        nq_logmsg(LOG_DEBUG, "%s: signal %d <%s> not catchable", fname, signo, kSigNames[signo]);
        return -1;
    }
    if (pfGroupSignal(s.rootPid, kSigNative[signo]) != 0 && errno != ESRCH) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: kill(%d, %d) failed: %m", fname, -s.rootPid,
                      kSigNative[signo]);
        return -1;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG3, "%s: signal %d <%s> posted", fname, signo, kSigNames[signo]);
    return 0;
}

int jobCntlKill(int phaseMs) {
    JobState& s = js();
    int done = 0;
    jobCntlCont();
    static const int soft[2] = {6, 11};
    for (int sig : soft) {
        if (jobCntlSig(sig) != 0)
            return -1;
        debugSleep(phaseMs, &done);
        if (done)
            return 1;
    }
    jobCntlStop();
    debugSleep(phaseMs, &done);
    if (done)
        return 1;
    if (pfGroupSignal(s.rootPid, SIGKILL) != 0 && errno != ESRCH)
        nq_logmsg(LOG_ERR, "jobCntlKill: TerminateProcess failed: %m");
    s.jobState = JOB_KILLED;
    collectRoot(s, true);
    // The others are not ours to collect: wait until none shows as live.
    for (int i = 0; i < 500 && !refresh(s); i++)
        usleep(10000);
    s.procs.clear();
    if (trace())
        nq_logmsg(LOG_DEBUG3, "jobCntlKill: Job is killed");
    return 2;
}

int jobCntlKillExcept(int ignored, pid_t spare) {
    static const char fname[] = "jobCntlKillExcept";
    (void)ignored;
    JobState& s = js();
    std::vector<pid_t> pids;
    for (const Member& m : s.procs)
        pids.push_back(m.pid);
    if (!s.rootCollected && std::find(pids.begin(), pids.end(), s.rootPid) == pids.end())
        pids.push_back(s.rootPid);
    for (pid_t pid : pids) {
        if (pid == spare)
            continue;
        if (kill(pid, SIGKILL) != 0)
            nq_logmsg(LOG_ERR, "%s: TerminateProcess(%d) failed: %m", fname, static_cast<int>(pid));
        else if (trace())
            nq_logmsg(LOG_DEBUG, "%s: Terminated process <%d>", fname, static_cast<int>(pid));
    }
    return 0;
}

void jobCntlThrd(std::shared_ptr<jobStartBlock> block) {
    static const char fname[] = "jobCntlThrd";
    JobState& s = js();
    int endFd = block->endFd;
    int interval = 0;
    const char* text = nqParamValue(NQP_NQX_JOB_PROC_CHKINTERVAL);
    if (text != nullptr) {
        // An invalid value gives the upper bound: the check never runs.
        interval = getIntInRange_(text, 2147483647, -1);
        if (interval == 2147483647)
            nq_logmsg(LOG_WARNING, "%s: invalid value of NQX_JOB_PROC_CHKINTERVAL %s, ignored",
                      fname, text);
    }
    // The leftover-process rule serves a Windows subsystem that Linux does
    // not have: say so instead of pretending to apply it.
    if (const char* dos = getenv("NQX_DOS_JOB"); dos != nullptr && strcmp(dos, "1") == 0)
        nq_logmsg(LOG_ERR, "%s: NQX_DOS_JOB is not supported on this system; ignored", fname);
    auto fail = [&](int error) {
        delete block->token;
        block->token = nullptr;
        std::lock_guard<std::mutex> guard(s.lock);
        block->error = error;
        block->created = true;
        s.threadRunning = false;
        s.createdCv.notify_all();
    };
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.jobState != JOB_NONE) {
            delete block->token;
            block->token = nullptr;
            block->error = JOB_ERR_BUSY;
            block->created = true;
            s.createdCv.notify_all();
            return;
        }
        clearState(s);
        s.threadRunning = true;
    }
    s.chkInterval = interval;
    try {
        s.procs.reserve(1024);
    } catch (const std::bad_alloc&) {
        fail(JOB_ERR_NOMEM);
        return;
    }
    std::string self = ownUserName();
    if (self.empty()) {
        fail(JOB_ERR_SYS);
        return;
    }
    s.controlUser1 = block->controlUser1[0] != '\0' ? block->controlUser1 : self;
    s.controlUser2 = block->controlUser2[0] != '\0' ? block->controlUser2 : self;
    char pipeName[64];
    snprintf(pipeName, sizeof pipeName, "%s.%u", "NQXJobCntl", block->jobId);
    s.pipeFd = createCntlPipe_(pipeName);
    if (s.pipeFd < 0) {
        fail(JOB_ERR_SYS);
        return;
    }
    useQwm();
    block->how.newGroup = true;
    block->how.detached = false;
    pid_t pid = -1;
    int err = pfSpawn(block->how, &pid);
    int rootFd = err == 0 ? pfPidfdOpen(pid) : -1;
    if (err != 0 || rootFd < 0) {
        if (err == 0) {
            kill(pid, SIGKILL);
            pfWaitChild(pid, nullptr, nullptr, false);
        }
        errno = err != 0 ? err : errno;
        nq_logmsg(LOG_ERR, "%s: cannot start %s: %m", fname, block->how.argv[0]);
        closeCntlPipe_(s.pipeFd, pipeName);
        s.pipeFd = -1;
        fail(JOB_ERR_SYS);
        return;
    }
    char recordName[32];
    snprintf(recordName, sizeof recordName, "NQXJob%u", block->jobId);
    if (pfJobRecordWrite(jobRunDir_(), recordName, pid) != 0)
        nq_logmsg(LOG_ERR, "%s: cannot record job %s in %s: %m", fname, recordName, jobRunDir_());
    delete block->token;
    block->token = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.idUpg = block->jobId;
        s.rootPid = pid;
        s.rootFd = rootFd;
        s.rootCmd = block->how.argv[0];
        s.procs.push_back({pid, getpid(), {0, 0}, 0, 1});
        s.jobState = JOB_RUNNING;
        block->pid = block->tid = static_cast<uint32_t>(pid);
        block->hProcess = block->hThread = -1;
        block->created = true;
        s.createdCv.notify_all();
    }
    if (trace())
        nq_logmsg(LOG_DEBUG3, "%s: A job started: idUpg = %d, rootPid = %d, cmd = %s", fname,
                  static_cast<int>(s.idUpg), static_cast<int>(pid), s.rootCmd.c_str());
    block.reset();
    for (;;) {
        int done = 0;
        // A control request under way is looked at again within 100 ms.
        debugSleep(sigCntlPipeWaiting(s.pipeFd) > 0 ? 100 : 1000, &done, true);
        if (done)
            break;
        jobProcessChk(&done);
        if (done)
            break;
        int rc = sigCntlPipeChk(s.pipeFd, 0);
        if (rc == 1 || rc == 2)
            break;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG3, "%s: Job finished", fname);
    collectRoot(s, true);
    closeCntlPipe_(s.pipeFd, pipeName);
    pfJobRecordRemove(jobRunDir_(), recordName);
    close(s.rootFd);
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.pipeFd = -1;
        s.rootFd = -1;
        s.ended = true;
        s.threadRunning = false;
    }
    signalEnd(endFd);
}

int startJobCntl_(std::shared_ptr<jobStartBlock> block, int waitMs) {
    JobState& s = js();
    try {
        std::thread(jobCntlThrd, block).detach();
    } catch (const std::exception& ex) {
        nq_logmsg(LOG_ERR, "procStart_: cannot start %s: %s", "jobCntlThrd", ex.what());
        return JOB_ERR_SYS;
    }
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.createdCv.wait_for(guard, std::chrono::milliseconds(waitMs),
                              [&] { return block->created; })) {
        nq_logmsg(LOG_ERR, "procStart_: Timeout of creating a job");
        return 48;
    }
    if (block->error != 0) {
        nq_logmsg(LOG_ERR, "procStart_: Error of creating a job: %d", block->error);
        return block->error;
    }
    return 0;
}

int jobCntlState_() {
    return js().jobState;
}

uint32_t jobCntlId_() {
    return js().idUpg;
}

std::string jobCntlUser_(int which) {
    return which == 1 ? js().controlUser1 : js().controlUser2;
}

int jobCntlProcs_(std::vector<pid_t>* pids, int* threads) {
    JobState& s = js();
    pids->clear();
    *threads = 0;
    for (const Member& m : s.procs) {
        pids->push_back(m.pid);
        *threads += m.threads;
    }
    return static_cast<int>(pids->size());
}

procRusage jobCntlUsage_() {
    return js().jobUsage;
}

int jobCntlResult_(int* status, procRusage* usage) {
    JobState& s = js();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.ended)
        return -1;
    if (status != nullptr)
        *status = s.jobState == JOB_KILLED ? SIGKILL : s.jobExitCode;
    if (usage != nullptr) {
        usage->ru_utime = s.jobUsage.ru_utime;
        usage->ru_stime = s.jobUsage.ru_stime;
    }
    return 0;
}

int resetJobCntl_() {
    JobState& s = js();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.threadRunning)
        return -1;
    clearState(s);
    return 0;
}
