// Named jobs of other programs, read and signalled through their process
// groups.
#include "nt/jobobj.h"

#include <grp.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "nt/account.h"
#include "platform/job.h"
#include "platform/process.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/sizeunit.h"

namespace {

bool trace() {
    return (logClass & LC_TRACE) != 0;
}

const char kGlobalPrefix[] = "Global\\";

// The record's file name: the job's name without the "Global\" prefix.
std::string recordName(uint32_t id) {
    return "NQXJob" + std::to_string(id);
}

bool live(const pfProcInfo& p) {
    return p.state != 'Z' && p.state != 'X';
}

// The live members of the job's group.
int liveMembers(const jobObject* job, std::vector<pfProcInfo>* out) {
    std::vector<pfProcInfo> all;
    if (pfGroupMembers(job->pgid, &all) != 0)
        return -1;
    out->clear();
    for (const pfProcInfo& p : all)
        if (live(p))
            out->push_back(p);
    return 0;
}

}  // namespace

const char* jobRunDir_() {
    const char* dir = nqParamValue(NQP_NQX_RUNDIR);
    return dir != nullptr && *dir != '\0' ? dir : "/run/roq";
}

int jobObjectName(uint32_t id, char* buf, int size) {
    int n = snprintf(buf, static_cast<size_t>(size), "%sNQXJob%u", kGlobalPrefix, id);
    if (size > 0)
        buf[size - 1] = '\0';
    return n;
}

jobObject* openJobObject_(uint32_t id) {
    pid_t pgid = pfJobRecordRead(jobRunDir_(), recordName(id).c_str());
    if (pgid < 0)
        return nullptr;
    jobObject* job = static_cast<jobObject*>(malloc(sizeof(jobObject)));
    if (job == nullptr)
        return nullptr;
    job->id = id;
    job->pgid = pgid;
    return job;
}

void closeHandleIf_(jobObject* job) {
    if (job != nullptr)
        free(job);
}

void freeIf_(void* mem) {
    if (mem != nullptr)
        free(mem);
}

int getNumThreads_(pid_t pid) {
    static const char fname[] = "getNumThreads_";
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Entering, pid <%u>", fname, static_cast<unsigned>(pid));
    pfProcInfo info;
    if (pfProcRead(pid, &info) != 0) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: %s() failed, %m.", fname, "pfProcRead");
        return 0;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Done, thread count <%d>", fname, info.threads);
    return info.threads;
}

int isProcessInJob_(int hProcess, const jobObject* job) {
    pid_t pid = pfPidfdPid(hProcess);
    pfProcInfo info;
    if (pid <= 0 || pfProcRead(pid, &info) != 0)
        return 0;
    return live(info) && info.pgid == job->pgid ? 1 : 0;
}

int addProcessJRusage_(pid_t pid, const jobObject* job, jRusage* ru) {
    static const char fname[] = "addProcessJRusage_";
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Entering, pid <%u>", fname, static_cast<unsigned>(pid));
    pfProcInfo info;
    if (pfProcRead(pid, &info) != 0) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: Failed to open process <%u>: %m", fname,
                      static_cast<unsigned>(pid));
        return 0;
    }
    if (info.pgid != job->pgid || !live(info)) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: Process <%u> is not part of job, skipping", fname,
                      static_cast<unsigned>(pid));
        return 0;
    }
    int unit = getSizeUnit_();
    uint64_t mem, swap;
    if (unit >= 0) {
        mem = convertUnitValue_(info.rssKb * 1024, 0, unit);
        swap = convertUnitValue_(info.swapKb * 1024, 0, unit) + mem;
    } else {
        mem = info.rssKb;
        swap = info.swapKb + mem;
    }
    ru->mem += static_cast<int32_t>(mem);
    ru->swap += static_cast<int32_t>(swap);
    ru->nthreads += info.threads;
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Done, mem <%d> swap <%d> nthreads <%d>", fname,
                  static_cast<int>(mem), static_cast<int>(swap), info.threads);
    return 1;
}

jobPidList* getJobObejctPidList_(const jobObject* job) {
    static const char fname[] = "getJobObejctPidList_";
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Entering", fname);
    std::vector<pfProcInfo> members;
    if (liveMembers(job, &members) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "QueryInformationJobObject");
        return nullptr;
    }
    size_t n = members.size();
    size_t size = 8 + 8 * (n > 0 ? n : 1);
    jobPidList* list = static_cast<jobPidList*>(malloc(size));
    if (list == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "malloc", static_cast<int>(size));
        return nullptr;
    }
    list->assigned = list->listed = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; i++)
        list->ids[i] = static_cast<uint64_t>(members[i].pid);
    return list;
}

void jobTimeFrom100ns_(uint64_t count, long* sec, long* usec) {
    *sec = static_cast<long>(count / 10000000);
    *usec = static_cast<long>(count / 10 - static_cast<uint64_t>(*sec) * 1000000);
}

uint32_t jobRoundSeconds_(long sec, long usec) {
    return static_cast<uint32_t>(sec + (usec > 499999 ? 1 : 0));
}

int getJobTimes_(const jobObject* job, jobTimes* times) {
    std::vector<pfProcInfo> members;
    if (liveMembers(job, &members) != 0)
        return 0;
    uint64_t user = 0, kernel = 0;
    for (const pfProcInfo& p : members) {
        user += p.utime + p.cutime;
        kernel += p.stime + p.cstime;
    }
    const uint64_t hz = static_cast<uint64_t>(pfClockTicks());
    jobTimeFrom100ns_(user * 10000000 / hz, &times->userSec, &times->userUsec);
    jobTimeFrom100ns_(kernel * 10000000 / hz, &times->kernelSec, &times->kernelUsec);
    return 1;
}

int getJRusageForJobObject_(uint32_t id, const jobObject* job, jRusage* ru) {
    static const char fname[] = "getJRusageForJobObject_";
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Entering, pid <%u>", fname, id);
    memset(ru, 0, sizeof *ru);
    jobTimes t;
    if (!getJobTimes_(job, &t))
        return 0;
    ru->utime = jobRoundSeconds_(t.userSec, t.userUsec);
    ru->stime = jobRoundSeconds_(t.kernelSec, t.kernelUsec);
    ru->pgid = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    if (ru->pgid == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "calloc", 4);
        return 0;
    }
    ru->pgid[0] = static_cast<int32_t>(id);
    ru->npgids = 1;
    jobPidList* list = getJobObejctPidList_(job);
    if (list == nullptr) {
        free(ru->pgid);
        ru->pgid = nullptr;
        ru->npgids = 0;
        return 0;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Got pid list for job, size <%u>", fname, list->listed);
    if (list->listed > 0) {
        ru->pidInfo = static_cast<pidInfoEnt*>(calloc(list->listed, sizeof(pidInfoEnt)));
        if (ru->pidInfo == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "calloc",
                      static_cast<int>(list->listed * sizeof(pidInfoEnt)));
            free(list);
            free(ru->pgid);
            ru->pgid = nullptr;
            ru->npgids = 0;
            return 0;
        }
    }
    ru->npids = static_cast<int32_t>(list->listed);
    for (uint32_t i = 0; i < list->listed; i++) {
        ru->pidInfo[i].pid = static_cast<int32_t>(list->ids[i]);
        ru->pidInfo[i].pgid = static_cast<int32_t>(id);
        addProcessJRusage_(static_cast<pid_t>(list->ids[i]), job, ru);
    }
    free(list);
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Done", fname);
    return 1;
}

int getJRusageForPid_(uint32_t id, jRusage* ru) {
    static const char fname[] = "getJRusageForPid_";
    jobObject* job = openJobObject_(id);
    if (job == nullptr) {
        if (trace())
            nq_logmsg(LOG_DEBUG,
                      "%s: Failed to open job object for pid <%u>: %m or the file was deleted "
                      "when the corresponding job was killed",
                      fname, id);
        return 0;
    }
    int rc = getJRusageForJobObject_(id, job, ru);
    closeHandleIf_(job);
    if (rc && trace())
        nq_logmsg(LOG_DEBUG,
                  "%s: Got usage for pid <%d>: mem <%d> swap <%d> utime <%d> stime <%d> npids "
                  "<%d> npgids <%d> nthreads <%d>",
                  fname, static_cast<int>(id), ru->mem, ru->swap, static_cast<int>(ru->utime),
                  static_cast<int>(ru->stime), ru->npids, ru->npgids, ru->nthreads);
    return rc;
}

int controlJobObject_(const jobObject* job, int suspend) {
    static const char fname[] = "controlJobObject_";
    jobPidList* list = getJobObejctPidList_(job);
    if (list == nullptr) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: Failed to get process list of job object", fname);
        return -1;
    }
    if (list->listed == 0) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: There are no processes in job object", fname);
        free(list);
        return 0;
    }
    for (uint32_t i = 0; i < list->listed; i++) {
        pid_t pid = static_cast<pid_t>(list->ids[i]);
        if (trace())
            nq_logmsg(LOG_DEBUG1, "%s: %s process <%d>", fname, suspend ? "suspend" : "resume",
                      static_cast<int>(pid));
        // A process that ended since the listing is no failure.
        if (kill(pid, suspend ? SIGSTOP : SIGCONT) != 0 && errno != ESRCH)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname,
                      suspend ? "SuspendThread" : "ResumeThread");
    }
    free(list);
    return 0;
}

int killJobObject_(uint32_t id, int sig) {
    static const char fname[] = "killJobObject_";
    if (trace())
        nq_logmsg(LOG_DEBUG1, "%s: Entering, pid <%u> sig <%d>", fname, id, sig);
    jobObject* job = openJobObject_(id);
    if (job == nullptr) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: Failed to open job object for pid <%u>: %m", fname, id);
        return -1;
    }
    int rc = 0;
    switch (sig) {
        case 7:
        case 11:
            if (pfGroupSignal(job->pgid, SIGKILL) != 0) {
                if (trace())
                    nq_logmsg(LOG_DEBUG, "%s: Failed to terminate job object for pid <%u>: %m",
                              fname, id);
                rc = -1;
            }
            break;
        case 15:
            rc = controlJobObject_(job, 0);
            break;
        case 16:
        case 17:
            rc = controlJobObject_(job, 1);
            break;
        case 0:
            break;
        default:
            if (trace())
                nq_logmsg(LOG_DEBUG1, "%s: Doesn't support passing signal <%d> to job object",
                          fname, sig);
            break;
    }
    closeHandleIf_(job);
    return rc;
}

int getAdminGroupName(char* buf) {
    buf[0] = '\0';
    const char* name = adminGroupName();
    struct group record;
    struct group* found = nullptr;
    std::vector<char> scratch(4096);
    int rc;
    while ((rc = getgrnam_r(name, &record, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (1u << 20))
        scratch.resize(scratch.size() * 2);
    if (rc != 0 || found == nullptr)
        return 0;
    snprintf(buf, 40, "%s", name);
    return 1;
}
