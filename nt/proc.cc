// The child table, its manager thread and procStart_.
//
// Children end in one of two places: the manager thread sees a child's
// pidfd become readable and collects it, or procWaitChld_ without waiting
// sweeps the running entries itself (a SIGCHLD may reach the daemon's
// handler before the manager thread has looked).  Both go through
// reapLocked under the table lock, and wait4 names the one pid, so each
// child is collected exactly once.
//
// A pidfd is closed only by the manager thread, before it builds its next
// wait list: it never waits on a descriptor that another thread closed
// (and the system may have reused) in the meantime.
#include "nt/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/account.h"
#include "nt/cntlpipe.h"
#include "nt/jobcntl.h"
#include "nt/jobobj.h"
#include "nt/ntselect.h"
#include "nt/testhooks.h"
#include "nt/token.h"
#include "platform/process.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/procutil.h"
#include "util/sizeunit.h"

namespace {

struct Entry {
    childProc cp;
    bool isChild;      // ours to collect with wait4
    bool statusKnown;  // status and usage were read
    int status;
    struct rusage usage;
    procRusage jobUsage;  // a job's, read when its control thread ended
};

bool isJob(const Entry& e) {
    return (e.cp.flags & PROC_IS_JOB) != 0;
}

// What the manager waits on: a job's control thread end, else the process.
int waitHandle(const Entry& e) {
    return isJob(e) ? e.cp.hCntlThread : e.cp.hProcess;
}

struct Table {
    std::mutex lock;
    std::condition_variable changed;  // an entry ended or was freed
    std::vector<Entry> slots;
    int inUse = 0;
    procSigHandler handlers[32] = {};
    std::vector<int> toClose;  // pidfds of freed entries, closed by the manager
    int wakeFd = -1;
    int stopFd = -1;
    // The manager's wait list.  Kept here rather than on the manager's
    // stack: a forked child that ends with exit() has no manager thread,
    // and the leak checker would take the list for lost memory.
    std::vector<int> waitFds;
    bool started = false;
    bool userKnown = false;
    std::string userName;
    int ctlPipe = -1;  // the process control connection, made by procSignal_
};

Table& table() {
    static Table* t = new Table;  // lives as long as the manager thread
    return *t;
}

const char kProcStart[] = "procStart_";
const char kManProc[] = "manProcThrd";

bool trace() {
    return (logClass & LC_TRACE) != 0;
}

void wake(Table& t) {
    uint64_t one = 1;
    ssize_t ignored = write(t.wakeFd, &one, sizeof one);
    (void)ignored;
}

// Frees a slot; its pidfd is closed by the manager thread.
void freeLocked(Table& t, Entry& e) {
    if (e.cp.hProcess >= 0)
        t.toClose.push_back(e.cp.hProcess);
    if (isJob(e) && e.cp.hCntlThread >= 0)
        t.toClose.push_back(e.cp.hCntlThread);
    memset(&e.cp, 0, sizeof e.cp);
    e.cp.hProcess = e.cp.hThread = e.cp.hCntlThread = -1;
    e.statusKnown = false;
    t.inUse--;
    wake(t);
    t.changed.notify_all();
}

void runHandler(procSigHandler handler) {
    handler(PROC_SIG_CHILD);
}

// The entry has ended: release it (ignored handler) or mark it and tell
// the waiters and the handler.
void endedLocked(Table& t, Entry& e) {
    procSigHandler h = t.handlers[PROC_SIG_CHILD];
    if (h == PROC_SIG_IGN) {
        freeLocked(t, e);
        return;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: invoking handler", kManProc);
    e.cp.flags = (e.cp.flags & ~PROC_STATE_MASK) | PROC_ENDED;
    t.changed.notify_all();
    if (h == nullptr)
        return;
    try {
        std::thread(runHandler, h).detach();
    } catch (const std::exception& ex) {
        nq_logmsg(LOG_ERR, "%s: cannot start the handler thread: %s", kManProc, ex.what());
        exit(86);
    }
}

// Collects the entry when its process has ended.  True when it has.
bool reapLocked(Table& t, Entry& e) {
    if ((e.cp.flags & PROC_STATE_MASK) != PROC_RUNNING)
        return false;
    if (isJob(e)) {
        int fd = e.cp.hCntlThread;
        if (pfPollAny(&fd, 1, 0) != 0)
            return false;
        memset(&e.jobUsage, 0, sizeof e.jobUsage);
        e.statusKnown = jobCntlResult_(&e.status, &e.jobUsage) == 0;
    } else if (e.isChild) {
        int rc = pfWaitChild(static_cast<pid_t>(e.cp.pid), &e.status, &e.usage, true);
        if (rc == 0)
            return false;
        // -1: somebody else collected it; its status is lost.
        e.statusKnown = rc == 1;
    } else {
        int fd = e.cp.hProcess;
        if (pfPollAny(&fd, 1, 0) != 0)
            return false;
        e.statusKnown = false;
    }
    endedLocked(t, e);
    return true;
}

void manProcThrd(Table* tp) {
    Table& t = *tp;
    std::vector<int>& fds = t.waitFds;
    int pipeFd = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(t.lock);
            for (int fd : t.toClose)
                close(fd);
            t.toClose.clear();
            fds.assign({t.wakeFd, t.stopFd});
            pipeFd = t.ctlPipe;
            if (pipeFd >= 0)
                fds.push_back(pipeFd);
            for (const Entry& e : t.slots)
                if ((e.cp.flags & PROC_STATE_MASK) == PROC_RUNNING && waitHandle(e) >= 0)
                    fds.push_back(waitHandle(e));
        }
        // Control connections whose request is under way are looked at
        // again shortly: they do not make the socket readable.
        const bool controlWaiting = pipeFd >= 0 && sigCntlPipeWaiting(pipeFd) > 0;
        uint32_t rc = WaitForMultipleObjects_(static_cast<uint32_t>(fds.size()), fds.data(),
                                              controlWaiting ? 50 : NT_INFINITE);
        if (rc == NT_WAIT_TIMEOUT) {
            if (pipeFd >= 0)
                sigCntlPipeChk(pipeFd, 1);
            continue;
        }
        if (rc == NT_WAIT_FAILED) {
            nq_logmsg(LOG_ERR, "%s: WaitForMultipleObjects failed: %m", kManProc);
            exit(4098);
        }
        if (rc == 0) {
            uint64_t n;
            ssize_t ignored = read(t.wakeFd, &n, sizeof n);
            (void)ignored;
            continue;
        }
        if (rc == 1)
            return;
        if (rc == 2 && pipeFd >= 0) {
            // Handlers and a granted kill run from here, without the lock.
            sigCntlPipeChk(pipeFd, 1);
            continue;
        }
        std::lock_guard<std::mutex> guard(t.lock);
        int fd = fds[rc];
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: A process terminated nIndex=%d numEvent=%d", kManProc,
                      static_cast<int>(rc), static_cast<int>(fds.size()));
        bool found = false;
        for (Entry& e : t.slots) {
            if (waitHandle(e) != fd || (e.cp.flags & PROC_STATE_MASK) != PROC_RUNNING)
                continue;
            found = true;
            if (!reapLocked(t, e)) {
                // Readable but not collectable: never wait on it again.
                e.statusKnown = false;
                endedLocked(t, e);
            }
            break;
        }
        if (!found && trace())
            nq_logmsg(LOG_ERR, "%s: handle %d not found in proc array, numProc=%d", kManProc, fd,
                      t.inUse);
    }
}

int ensureTable() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.started)
        return 0;
    t.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    t.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t.wakeFd < 0 || t.stopFd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "initProcTable_", "eventfd");
        if (t.wakeFd >= 0)
            close(t.wakeFd);
        if (t.stopFd >= 0)
            close(t.stopFd);
        t.wakeFd = t.stopFd = -1;
        return NQE_SYS_CALL;
    }
    try {
        t.slots.reserve(32);
        std::thread(manProcThrd, &t).detach();
    } catch (const std::bad_alloc&) {
        return NQE_NO_MEM;
    } catch (const std::exception& ex) {
        nq_logmsg(LOG_ERR, "%s: cannot start %s: %s", "initProcTable_", kManProc, ex.what());
        return NQE_SYS_CALL;
    }
    t.started = true;
    return 0;
}

Entry* findLocked(Table& t, pid_t key, int flags) {
    for (Entry& e : t.slots) {
        if ((e.cp.flags & PROC_STATE_MASK) == PROC_FREE)
            continue;
        if (flags & PROC_WJOB) {
            if ((e.cp.flags & PROC_IS_JOB) && e.cp.jobId == static_cast<uint32_t>(key))
                return &e;
        } else if (e.cp.pid == static_cast<uint32_t>(key)) {
            return &e;
        }
    }
    return nullptr;
}

void fillUsage(const struct rusage& ru, procRusage* out) {
    out->ru_utime = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
    out->ru_stime = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // The kernel gives the largest resident set in kilobytes.
    int unit = getSizeUnit_();
    if (unit >= 0 && unit != 1)
        out->ru_maxrss =
            static_cast<double>(convertUnitValue_(static_cast<uint64_t>(ru.ru_maxrss), 1, unit));
    else
        out->ru_maxrss = static_cast<double>(ru.ru_maxrss);
    out->ru_minflt = static_cast<double>(ru.ru_minflt);
    out->ru_majflt = static_cast<double>(ru.ru_majflt);
    out->ru_inblock = static_cast<double>(ru.ru_inblock);
    out->ru_oublock = static_cast<double>(ru.ru_oublock);
    out->ru_nvcsw = static_cast<double>(ru.ru_nvcsw);
    out->ru_nivcsw = static_cast<double>(ru.ru_nivcsw);
}

void clearUsage(procRusage* usage) {
    if (usage == nullptr)
        return;
    double* f = reinterpret_cast<double*>(usage);
    for (int i = 0; i < PROC_RUSAGE_FIELDS; i++)
        f[i] = -1;
}

// Hands out an ended entry and frees it: the result of procWaitChld_.
pid_t collectLocked(Table& t, Entry& e, int* status, procRusage* usage) {
    pid_t result = (e.cp.flags & PROC_IS_JOB) ? 0 : static_cast<pid_t>(e.cp.pid);
    bool known = e.statusKnown;
    if (known) {
        *status = e.status;
        if (usage != nullptr && isJob(e)) {
            usage->ru_utime = e.jobUsage.ru_utime;
            usage->ru_stime = e.jobUsage.ru_stime;
            if (trace())
                nq_logmsg(LOG_DEBUG3, "procWaitChld_: %s",
                          WIFSIGNALED(e.status) && WTERMSIG(e.status) == SIGKILL ? "Job is killed"
                                                                                 : "Job finished");
        } else if (usage != nullptr) {
            fillUsage(e.usage, usage);
        }
    }
    freeLocked(t, e);
    if (!known) {
        *status = PROC_WAIT_SYSCALL;
        return -1;
    }
    return result;
}

int checkHandle(int fd, const char* stream) {
    if (fd >= 0 && fcntl(fd, F_GETFD) >= 0)
        return 0;
    errno = fd < 0 ? EBADF : errno;
    nq_logmsg(LOG_ERR, "%s: SetStdHandle(%s, %d) failed: %m", kProcStart, stream, fd);
    return -1;
}

// A job start: the job-control thread starts the program and watches it;
// the table watches the thread's end.
int startJob(const pfSpawnSpec& how, ntUserToken* token, const procStdHandles* std, uint32_t jobId,
             childProc* out) {
    std::shared_ptr<jobStartBlock> block;
    try {
        block = std::make_shared<jobStartBlock>();
    } catch (const std::bad_alloc&) {
        delete token;
        return NQE_NO_MEM;
    }
    block->jobId = jobId;
    block->token = token;
    block->how = how;
    if (std != nullptr && std->controlUser1 != nullptr)
        snprintf(block->controlUser1, sizeof block->controlUser1, "%s", std->controlUser1);
    if (std != nullptr && std->controlUser2 != nullptr)
        snprintf(block->controlUser2, sizeof block->controlUser2, "%s", std->controlUser2);
    block->endFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (block->endFd < 0) {
        delete token;
        return NQE_SYS_CALL;
    }
    int endFd = block->endFd;
    int rc = startJobCntl_(block, 150000);
    if (rc != 0) {
        // The thread has not started the job: the descriptor is ours, unless
        // a thread that timed out may still write it.
        if (rc != 48)
            close(endFd);
        return rc;
    }
    memset(out, 0, sizeof *out);
    out->pid = block->pid;
    out->tid = block->tid;
    out->hProcess = block->hProcess;
    out->hThread = block->hThread;
    out->hCntlThread = endFd;
    out->jobId = jobId;
    out->flags = PROC_RUNNING | PROC_IS_JOB;
    if (procRegister_(out, PROC_JOB) != 0) {
        // Nobody would collect the job: end it; its thread then ends too.
        kill(-static_cast<pid_t>(block->pid), SIGKILL);
        return NQE_SYS_CALL;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG2, "procStart_: finished registering for process id %d handle %#x..",
                  static_cast<int>(out->pid), out->hProcess);
    return 0;
}

}  // namespace

int initProcTable_(void* arg) {
    (void)arg;
    return ensureTable();
}

int procRegister_(childProc* child, int options) {
    if (child == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (ensureTable() != 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    // A job is watched through its control thread's end, not its process.
    bool job = (options & PROC_JOB) != 0;
    if (job && child->hCntlThread < 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    int fd =
        child->hProcess >= 0 || job ? child->hProcess : pfPidfdOpen(static_cast<pid_t>(child->pid));
    if (fd < 0 && !job) {
        nq_logmsg(LOG_ERR, "%s: %s(%u) failed, %m.", "procRegister_", "pidfd_open", child->pid);
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Entry* slot = nullptr;
    for (Entry& e : t.slots)
        if ((e.cp.flags & PROC_STATE_MASK) == PROC_FREE) {
            slot = &e;
            break;
        }
    if (slot == nullptr) {
        t.slots.emplace_back();
        slot = &t.slots.back();
    }
    slot->cp = *child;
    slot->cp.hProcess = fd;
    slot->cp.flags = PROC_RUNNING | ((options & PROC_JOB) ? PROC_IS_JOB : 0);
    slot->isChild = !job;
    slot->statusKnown = false;
    slot->status = 0;
    child->hProcess = fd;
    t.inUse++;
    wake(t);
    return 0;
}

int procAdoptHandle_(pid_t pid, int pidfd) {
    childProc cp;
    memset(&cp, 0, sizeof cp);
    cp.pid = cp.tid = static_cast<uint32_t>(pid);
    cp.hThread = cp.hCntlThread = -1;
    cp.hProcess = pidfd;
    if (procRegister_(&cp, 0) != 0)
        return NQE_SYS_CALL;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (Entry& e : t.slots)
        if (e.cp.hProcess == cp.hProcess && (e.cp.flags & PROC_STATE_MASK) == PROC_RUNNING)
            e.isChild = false;
    return 0;
}

int procAdopt_(pid_t pid) {
    int fd = pfPidfdOpen(pid);
    if (fd < 0)
        return errno;
    return procAdoptHandle_(pid, fd);
}

int procStart_(char** argv, char** env, int options, procStdHandles* std, childProc* out) {
    if (argv == nullptr || argv[0] == nullptr || out == nullptr)
        return NQE_INTERNAL;
    if (options & PROC_DEBUG) {
        nq_logmsg(LOG_ERR, "%s: starting %s under a debugger is not available on this platform",
                  kProcStart, argv[0]);
        return NQE_INTERNAL;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG2, "%s: setting up cmd buffers", kProcStart);
    int rc = ensureTable();
    if (rc != 0)
        return rc;

    pfSpawnSpec how;
    how.argv = argv;
    how.envp = (env != nullptr && env[0] != nullptr) ? env : nullptr;
    how.closeOthers = (options & PROC_NO_INHERIT) != 0;
    how.newGroup = (options & (PROC_NEW_GROUP | PROC_JOB)) != 0;
    how.newSession = (options & (PROC_NEW_CONSOLE | PROC_DETACHED)) != 0;
    how.detached = (options & PROC_UNMANAGED) != 0;
    if (std != nullptr && std->count > 0 && !(options & PROC_NO_INHERIT)) {
        static const char* const names[3] = {"STD_INPUT_HANDLE", "STD_OUTPUT_HANDLE",
                                             "STD_ERROR_HANDLE"};
        for (int i = 0; i < std->count; i++) {
            for (int s = 0; s < 3; s++) {
                if (!(std->flags[i] & (1 << s)) || how.stdFds[s] >= 0)
                    continue;
                if (checkHandle(std->handles[i], names[s]) != 0)
                    return NQE_SYS_CALL;
                how.stdFds[s] = std->handles[i];
            }
        }
    }
    if (std == nullptr || (options & PROC_CALLER_PRIORITY))
        how.niceMode = PF_NICE_KEEP;
    else
        how.niceMode = std->niceValue < 0 ? PF_NICE_NORMAL : PF_NICE_IDLE;
    if (std != nullptr)
        how.workDir = std->workDir;

    Table& t = table();
    ntUserToken* token = hCurrentUserToken_;
    if (options & PROC_JOB) {
        std::lock_guard<std::mutex> guard(t.lock);
        for (const Entry& e : t.slots)
            if ((e.cp.flags & PROC_STATE_MASK) != PROC_FREE && (e.cp.flags & PROC_IS_JOB)) {
                nq_logmsg(LOG_ERR, "procStart_: Error of creating a job: %d", NQE_BAD_ARGS);
                return NQE_BAD_ARGS;
            }
    }
    if (token != nullptr) {
        how.asUser = true;
        how.uid = token->uid;
        how.gid = token->gid;
        how.groups = token->groups;
    }
    uint32_t jobId = 0;
    if (options & PROC_JOB) {
        jobId = static_cast<uint32_t>(getpid());
        if (trace())
            nq_logmsg(LOG_DEBUG3, "procStart_: Create a job : idUpg = %d", jobId);
        char id[16];
        snprintf(id, sizeof id, "%u", jobId);
        setEnv_("NQX_ID_UPG", id);
        // The job takes the token over: the caller has none afterwards.
        hCurrentUserToken_ = nullptr;
        return startJob(how, token, std, jobId, out);
    }
    if (trace())
        nq_logmsg(LOG_DEBUG2, "procStart_: simple case: before creating process cmd=%s", argv[0]);
    pid_t pid = -1;
    int err = pfSpawn(how, &pid);
    if (err != 0) {
        errno = err;
        if (token != nullptr)
            nq_logmsg(LOG_ERR, "%s: CreateProcessAsUser failed %m", kProcStart);
        return NQE_FORK;
    }
    memset(out, 0, sizeof *out);
    out->pid = out->tid = static_cast<uint32_t>(pid);
    out->hThread = out->hCntlThread = out->hProcess = -1;
    out->flags = PROC_RUNNING;
    if (options & PROC_UNMANAGED) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "procStart_: started unmanaged process %d..", pid);
        return 0;
    }
    if (procRegister_(out, options) != 0) {
        // A child nobody watches would stay a zombie: end it now.
        kill(pid, SIGKILL);
        pfWaitChild(pid, nullptr, nullptr, false);
        return NQE_SYS_CALL;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG2, "procStart_: finished registering for process id %d handle %#x..",
                  pid, out->hProcess);
    return 0;
}

pid_t procWaitChld_(pid_t key, int* status, procRusage* usage, int flags) {
    int dummy = 0;
    if (status == nullptr)
        status = &dummy;
    clearUsage(usage);
    Table& t = table();
    std::unique_lock<std::mutex> guard(t.lock);
    if (key != 0) {
        for (;;) {
            Entry* e = findLocked(t, key, flags);
            if (e == nullptr) {
                *status = PROC_WAIT_NO_CHILD;
                return -1;
            }
            if ((e->cp.flags & PROC_STATE_MASK) == PROC_ENDED || reapLocked(t, *e)) {
                e = findLocked(t, key, flags);
                if (e == nullptr || (e->cp.flags & PROC_STATE_MASK) != PROC_ENDED) {
                    *status = PROC_WAIT_NO_CHILD;
                    return -1;
                }
                return collectLocked(t, *e, status, usage);
            }
            if (flags & PROC_WNOHANG) {
                *status = PROC_WAIT_RUNNING;
                return -1;
            }
            t.changed.wait(guard);
        }
    }
    for (;;) {
        if (t.inUse == 0) {
            *status = PROC_WAIT_NO_CHILD;
            return -1;
        }
        if (t.handlers[PROC_SIG_CHILD] != PROC_SIG_IGN) {
            for (Entry& e : t.slots)
                reapLocked(t, e);
            for (Entry& e : t.slots)
                if ((e.cp.flags & PROC_STATE_MASK) == PROC_ENDED)
                    return collectLocked(t, e, status, usage);
        } else {
            for (Entry& e : t.slots)
                reapLocked(t, e);
            if (t.inUse == 0) {
                *status = PROC_WAIT_NO_CHILD;
                return -1;
            }
        }
        if (flags & PROC_WNOHANG) {
            *status = PROC_WAIT_RUNNING;
            return -1;
        }
        t.changed.wait(guard);
    }
}

procSigHandler procSignal_(int signo, procSigHandler handler) {
    if (signo < 0 || signo > 31)
        return nullptr;
    // Other processes deliver these through the process control connection,
    // which the manager thread serves.
    if (signo != PROC_SIG_CHILD && ensureTable() != 0)
        return reinterpret_cast<procSigHandler>(-1);
    Table& t = table();
    std::unique_lock<std::mutex> guard(t.lock);
    procSigHandler old = t.handlers[signo];
    if (signo != PROC_SIG_CHILD) {
        if (!t.userKnown) {
            char name[512];
            if (getNQXUser_(name, sizeof name) != 0)
                return reinterpret_cast<procSigHandler>(-1);
            t.userName = name;
            t.userKnown = true;
        }
        if (t.ctlPipe < 0) {
            char pipeName[64];
            snprintf(pipeName, sizeof pipeName, "NQXPTCntl.%d", static_cast<int>(getpid()));
            t.ctlPipe = createCntlPipe_(pipeName);
            if (t.ctlPipe < 0)
                return reinterpret_cast<procSigHandler>(-1);
            wake(t);
        }
        t.handlers[signo] = handler;
        return old;
    }
    t.handlers[signo] = handler;
    if (handler == PROC_SIG_IGN) {
        for (Entry& e : t.slots)
            if ((e.cp.flags & PROC_STATE_MASK) == PROC_ENDED)
                freeLocked(t, e);
        return old;
    }
    if (handler == nullptr)
        return old;
    bool anyEnded = false;
    for (Entry& e : t.slots) {
        reapLocked(t, e);
        if ((e.cp.flags & PROC_STATE_MASK) == PROC_ENDED)
            anyEnded = true;
    }
    guard.unlock();
    // The handler may collect children, which takes the lock.
    if (anyEnded)
        handler(PROC_SIG_CHILD);
    return old;
}

int getExitProcInfo(int hProcess, int* status, procRusage* usage) {
    int dummy;
    if (status == nullptr)
        status = &dummy;
    clearUsage(usage);
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (Entry& e : t.slots) {
        if (e.cp.hProcess != hProcess || (e.cp.flags & PROC_STATE_MASK) == PROC_FREE)
            continue;
        reapLocked(t, e);
        if ((e.cp.flags & PROC_STATE_MASK) != PROC_ENDED || !e.statusKnown)
            break;
        *status = e.status;
        if (usage != nullptr)
            fillUsage(e.usage, usage);
        return 0;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG,
                  "%s: GetExitCodeProcess failed with handle %#x errno %d, exitCode is %d",
                  "getExitProcInfo", hProcess, errno, -1);
    *status = PROC_WAIT_SYSCALL;
    return -1;
}

int wStatusLow(int status) {
    return status & 0xff;
}

int wStatusFromCode(int code) {
    return (code & 0xff) << 8;
}

int exceptionToSignal(int status) {
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return status;
}

procSigHandler procSignalHandler_(int signo) {
    if (signo < 0 || signo > 31)
        return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.handlers[signo];
}

void procCloseCntlPipe_() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (int i = 1; i < 32; i++)
        if (i != PROC_SIG_CHILD)
            t.handlers[i] = nullptr;
    if (t.ctlPipe < 0)
        return;
    char path[64];
    snprintf(path, sizeof path, "NQXPTCntl.%d", static_cast<int>(getpid()));
    std::string file = std::string(jobRunDir_()) + "/" + path;
    unlink(file.c_str());
    t.toClose.push_back(t.ctlPipe);
    t.ctlPipe = -1;
    wake(t);
}

int procTableCount_() {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.inUse;
}
