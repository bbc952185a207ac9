// The process-information library and the usage-record conversions.
#include "nt/vopinfo.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/hostconn.h"
#include "msg/namecache.h"
#include "msg/sock.h"
#include "nt/cntlpipe.h"
#include "nt/idmap.h"
#include "util/eventlog.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

struct VopState {
    std::mutex lock;
    std::string dir;  // empty: none set
    bool perUser = false;
    std::string userDir;  // empty: none set
    bool computed = false;
    std::string path;
};

VopState& vop() {
    static VopState s;
    return s;
}

double* fields(procRusage* ru) {
    return reinterpret_cast<double*>(ru);
}

const double* fields(const procRusage* ru) {
    return reinterpret_cast<const double*>(ru);
}

int32_t capInt(double v) {
    if (std::isnan(v))
        return -1;  // as a value not measured
    if (v < 0)
        return static_cast<int32_t>(v < -2147483648.0 ? -2147483648.0 : v);
    return static_cast<int32_t>(v > 2147483647.0 ? 2147483647.0 : v);
}

const char* computeLocked(VopState& s) {
    if (s.computed)
        return s.path.c_str();
    const char* host = nq_getmyhostname2();
    if (host == nullptr) {
        if (logClass & LC_VOP)
            nq_logmsg(LOG_DEBUG, "%s: nq_getmyhostname2() failed: %m", "getVOPInfoDir()");
        return nullptr;
    }
    char buf[4096];
    if (!s.dir.empty())
        snprintf(buf, sizeof buf, "%s/vop.info.%s", s.dir.c_str(), host);
    else if (s.perUser && !s.userDir.empty())
        snprintf(buf, sizeof buf, "%s/vop.info.%s", s.userDir.c_str(), host);
    else if (s.perUser)
        snprintf(buf, sizeof buf, "/tmp/vop.info.%s.%d", host, static_cast<int>(getuid()));
    else
        snprintf(buf, sizeof buf, "/tmp/vop.info.%s", host);
    s.path = buf;
    s.computed = true;
    return s.path.c_str();
}

}  // namespace

// The record is handed out with room for its extension.
static_assert(sizeof(jRusage) <= 152, "jRusage grew past its allocation");

jRusage* getJInfo_(void* ignored, const uint32_t* jobId) {
    (void)ignored;
    jRusage* ru = static_cast<jRusage*>(calloc(1, 152));
    if (ru == nullptr) {
        nq_logmsg(LOG_ERR, "%s: malloc failed: %m", "lib.vop/getJInfo_()");
        return nullptr;
    }
    if (jobId == nullptr || procGetRusage_(*jobId, ru, CNTL_JOB_PIPE) != 0) {
        if (logClass & LC_VOP)
            nq_logmsg(LOG_DEBUG,
                      "lib.vop/getJInfo_(): procGetRusage_() failed or the corresponding "
                      "job<PID=%d> has been killed",
                      jobId != nullptr ? static_cast<int>(*jobId) : -1);
        freeJRusage_(ru);
        return nullptr;
    }
    return ru;
}

void freeJRusage_(jRusage* ru) {
    if (ru == nullptr)
        return;
    free(ru->pidInfo);
    free(ru->pgid);
    free(ru);
}

const char* getVOPInfoDir() {
    VopState& s = vop();
    std::lock_guard<std::mutex> guard(s.lock);
    return computeLocked(s);
}

const char* getVOPInfoDirFor_(const char* dir, int perUser, const char* userDir) {
    VopState& s = vop();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string oldDir = s.dir, oldUserDir = s.userDir;
    bool oldPerUser = s.perUser;
    s.dir = dir != nullptr ? dir : "";
    s.perUser = perUser != 0;
    s.userDir = userDir != nullptr ? userDir : "";
    const char* path = computeLocked(s);
    s.dir = oldDir;
    s.perUser = oldPerUser;
    s.userDir = oldUserDir;
    return path;
}

void resetVOPInfoDir_() {
    VopState& s = vop();
    std::lock_guard<std::mutex> guard(s.lock);
    s.computed = false;
    s.path.clear();
}

int vopInfoLineFormat_(char* buf, int size) {
    // Unsigned 64-bit fields print with the C library's own conversion.
    snprintf(buf, static_cast<size_t>(size), "%s %s %s %s %s\n", "%d %d %d %d %lu %lu %ld %ld",
             "%" PRIu64, "%" PRIu64, "%" PRIu64, "%d %d");
    return 13;
}

void clearProcRusage_(procRusage* ru) {
    for (int i = 0; i < PROC_RUSAGE_FIELDS; i++)
        fields(ru)[i] = -1;
}

void clearUnixRusage_(unixRusage* ru) {
    int32_t* f = reinterpret_cast<int32_t*>(ru);
    for (size_t i = 0; i < sizeof *ru / sizeof(int32_t); i++)
        f[i] = -1;
}

void unixToProcRusage_(const unixRusage* from, procRusage* to) {
    to->ru_utime = from->utimeSec + from->utimeUsec / 1e6;
    to->ru_stime = from->stimeSec + from->stimeUsec / 1e6;
    to->ru_maxrss = from->maxrss;
    to->ru_ixrss = from->ixrss;
    to->ru_unused1 = -1;
    to->ru_idrss = from->idrss;
    to->ru_isrss = from->isrss;
    to->ru_minflt = from->minflt;
    to->ru_majflt = from->majflt;
    to->ru_nswap = from->nswap;
    to->ru_inblock = from->inblock;
    to->ru_oublock = from->oublock;
    to->ru_unused2 = -1;
    to->ru_msgsnd = from->msgsnd;
    to->ru_msgrcv = from->msgrcv;
    to->ru_nsignals = from->nsignals;
    to->ru_nvcsw = from->nvcsw;
    to->ru_nivcsw = from->nivcsw;
    to->ru_unused3 = -1;
}

void procToUnixRusage_(const procRusage* from, unixRusage* to) {
    auto split = [](double t, int32_t* sec, int32_t* usec) {
        *sec = capInt(t);
        *usec = t < 0 ? capInt(t) : capInt((t - *sec) * 1e6);
    };
    split(from->ru_utime, &to->utimeSec, &to->utimeUsec);
    split(from->ru_stime, &to->stimeSec, &to->stimeUsec);
    to->maxrss = capInt(from->ru_maxrss);
    to->ixrss = capInt(from->ru_ixrss);
    to->idrss = capInt(from->ru_idrss);
    to->isrss = capInt(from->ru_isrss);
    to->minflt = capInt(from->ru_minflt);
    to->majflt = capInt(from->ru_majflt);
    to->nswap = capInt(from->ru_nswap);
    to->inblock = capInt(from->ru_inblock);
    to->oublock = capInt(from->ru_oublock);
    to->msgsnd = capInt(from->ru_msgsnd);
    to->msgrcv = capInt(from->ru_msgrcv);
    to->nsignals = capInt(from->ru_nsignals);
    to->nvcsw = capInt(from->ru_nvcsw);
    to->nivcsw = capInt(from->ru_nivcsw);
}

int printProcRusage_(FILE* out, const procRusage* ru) {
    const double* f = fields(ru);
    int total = fprintf(out, " %1.6f %1.6f", f[0], f[1]);
    if (total < 0)
        return total;
    for (int i = 2; i < PROC_RUSAGE_FIELDS; i++) {
        int n = fprintf(out, " %1.0f", f[i]);
        if (n < 0)
            return n;
        total += n;
    }
    return total;
}

int scanProcRusage_(const char* text, procRusage* ru, int* consumed) {
    double* f = fields(ru);
    const char* at = text;
    int n = 0;
    // Field by field as "%lf" reads them; a field that is no finite number
    // (the text comes from another program) ends the reading there.
    while (n < PROC_RUSAGE_FIELDS) {
        char* end = nullptr;
        const double v = strtod(at, &end);
        if (end == at || !std::isfinite(v))
            break;
        f[n++] = v;
        at = end;
    }
    if (consumed != nullptr)
        *consumed = n == PROC_RUSAGE_FIELDS ? static_cast<int>(at - text) : 0;
    return n;
}

void addProcRusage_(procRusage* acc, const procRusage* add) {
    double* a = fields(acc);
    const double* b = fields(add);
    for (int i = 0; i < PROC_RUSAGE_FIELDS; i++)
        a[i] = (a[i] >= 0 && b[i] >= 0) ? a[i] + b[i] : (a[i] > b[i] ? a[i] : b[i]);
}

namespace {

// The reserved sockets.  Their descriptors are whatever the system gives:
// a fixed first number would name descriptors the process uses otherwise.
struct ReservedSocks {
    std::mutex lock;
    int count = 0;
    int socks[255] = {};
};
ReservedSocks& reserved() {
    static ReservedSocks r;
    return r;
}

}  // namespace

int opensocks_(int count) {
    static const char fname[] = "opensocks_";
    if (count < 1 || count > 255)
        count = 15;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: try to allocate num <%d> of socks", fname, count);
    ReservedSocks& r = reserved();
    std::lock_guard<std::mutex> hold(r.lock);
    const int family = getPreferredAddrFamily_();
    int made = 0;
    for (; made < count && r.count < 255; made++) {
        const int s = createSockDefault_(family, SOCK_STREAM);
        if (s < 0) {
            if (logClass & LC_COMM)
                nq_logmsg(LOG_DEBUG, "%s: CreateSock_ failed, iter:<%d> %s", fname, made,
                          strerror(errno));
            break;
        }
        r.socks[r.count++] = s;
    }
    if (made == 0)
        return -1;
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: returning num=<%d>", fname, made);
    return made;
}

int isLibSocket_(int sock) {
    if (sock < 0)
        return 0;
    for (int chan : roqChans_)
        if (chan >= 0 && chanSock_(chan) == sock)
            return 1;
    hostConnListEnt* ents = nullptr;
    const int n = hostIndexList_(&ents);
    for (int i = 0; i < n; i++)
        if (ents[i].sock == sock || ents[i].sock2 == sock)
            return 1;
    ReservedSocks& r = reserved();
    std::lock_guard<std::mutex> hold(r.lock);
    for (int i = 0; i < r.count; i++)
        if (r.socks[i] == sock)
            return 1;
    return 0;
}

void resetReservedSocks_() {
    ReservedSocks& r = reserved();
    std::lock_guard<std::mutex> hold(r.lock);
    for (int i = 0; i < r.count; i++)
        close(r.socks[i]);
    r.count = 0;
}

int nqxSetXUid(int ignored, uid_t uid, uid_t euid, const char* text, int op) {
    (void)ignored;
    (void)uid;
    (void)euid;
    (void)text;
    (void)op;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s: entering...", "nqxSetXUid");
    // The library lives in other programs' processes: a change of user
    // here would move every thread of the caller (and op 1 would drop
    // root for good), so the identity calls are the layer's stand-ins,
    // which accept the ids and change nothing.
    return 0;
}

void nqxExecLog(const char* cmd) {
    const char* mls = nqParamValue(NQP_NQX_MLS_LOG);
    if (mls == nullptr || (mls[0] != 'y' && mls[0] != 'Y'))
        return;
    char user[40] = "";
    if (getNQXUser_(user, sizeof user) != 0)
        user[0] = '\0';
    char line[1024];
    snprintf(line, sizeof line, "%s: user - %s cmd - '%s'", "nqxExecLog", user,
             cmd != nullptr ? cmd : "");
    reportEventLogLine(LOG_INFO, line);
}
