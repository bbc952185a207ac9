// Kernel-service supervision, system events and the event plug-ins.
//
// A service's console break is SIGINT to its process group: the services
// start as leaders of groups of their own, so the whole service (with any
// helpers it started) sees the interrupt and the daemon itself never does.
#include "base/roq/core/kservice.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dircopy.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/core/service.h"
#include "base/roq/core/startup.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reply.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "nt/eventpost.h"
#include "nt/paths.h"
#include "nt/proc.h"
#include "nt/token.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"

extern char** environ;

const char kSysEventSource[] = "zeb_roq";

namespace {
int managed = 1;
int lastKaxdPid = -1;     // the last kernel daemon that ran on the master
time_t previousPass = 0;  // the previous monitorks pass; 0 before the first
int kaxdDownPosted = 0;   // the kaxd-down event of this outage was posted

enum { MAX_EXIT_COUNT = 120, HEARTBEAT_LIMIT = 300, PASS_GAP = 150 };
enum { MODE_LOWEST_PRIO = 1, MODE_INACTIVE = 2 };
const char kDownText[] = "System daemon %s is down on host <%s> in cluster <%s>";

bool druMarkedDown() {
    return myHostPtr != nullptr && myHostPtr->status != nullptr &&
           (myHostPtr->status[0] & HOST_STAT_DRUDOWN) != 0;
}

const char* rowValue(int r) {
    return roqParams[r].value;
}

bool nonEmpty(const char* v) {
    return v != nullptr && *v != '\0';
}

void countExit(kserviceRec* rec) {
    if (rec->exitCount < MAX_EXIT_COUNT)
        rec->exitCount++;
}

void postDown(const kserviceRec* rec) {
    const bool dru = rec == &druRec;
    const char* host = myHostPtr != nullptr && myHostPtr->hostName != nullptr ? myHostPtr->hostName
                                                                              : nq_getmyhostname2();
    const char* cluster = myClusterPtr != nullptr && myClusterPtr->clusterName != nullptr
                              ? myClusterPtr->clusterName
                              : "";
    postSysEvent(kSysEventSource, dru ? ROQ_EVENT_DRU_DOWN : ROQ_EVENT_KAXD_DOWN, kDownText,
                 dru ? "DRU" : "KAXD", host != nullptr ? host : "", cluster);
}

void initRecord(kserviceRec* rec, const char* name) {
    free(rec->path);
    *rec = kserviceRec{};
    rec->name = name;
    rec->pid = -1;
    rec->lastStatus = -1;
    rec->reserved2 = -1;
}

const char* serverDir() {
    const char* dir = rowValue(RQP_ZEB_SERVERDIR);
    return dir != nullptr ? dir : nqParams[NQP_ZEB_SERVERDIR].value;
}

// The child's environment: ours with the settings the services expect.
std::vector<std::string> serviceEnvironment(const kserviceRec* rec) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; e++)
        env.emplace_back(*e);
    auto find = [&env](const char* name) -> std::string* {
        const size_t n = strlen(name);
        for (std::string& s : env)
            if (s.compare(0, n, name) == 0 && s.size() > n && s[n] == '=')
                return &s;
        return nullptr;
    };
    auto put = [&](const char* name, const char* value) {
        std::string text = std::string(name) + "=" + value;
        if (std::string* old = find(name))
            *old = text;
        else
            env.push_back(text);
    };
    if (!inService)
        put("ZEB_INST_AS_APP", "Y");
    const struct {
        const char* name;
        int row;
    } dirs[] = {{"ZEB_TMPDIR", NQP_ZEB_TMPDIR}, {"ZEB_LOGDIR", NQP_ZEB_LOGDIR}};
    for (const auto& d : dirs) {
        const std::string* have = find(d.name);
        const char* value = nqParams[d.row].value;
        if ((have == nullptr || have->size() == strlen(d.name) + 1) && nonEmpty(value))
            put(d.name, value);
    }
    if (rec->flags & KSERV_WRAPPED)
        put("ZEB_EXEC", rec->name);
    if (find("STARTED_BY_ROQ") == nullptr)
        put("STARTED_BY_ROQ", "y");
    const struct {
        const char* name;
        int row;
    } keys[] = {{"ZEB_CONFDIR", RQP_ZEB_CONFDIR},
                {"NQX_SERVERDIR", RQP_NQX_SERVERDIR},
                {"NQX_ENVDIR", RQP_NQX_ENVDIR},
                {"NQX_CONFDIR", RQP_NQX_CONFDIR}};
    for (const auto& k : keys)
        if (const char* v = rowValue(k.row))
            put(k.name, v);
    if (virtualHostName != nullptr)
        put("VIRTUAL_HOSTNAME", virtualHostName);
    return env;
}

// True when a service that is not running may be started again: a sample
// interval since the last attempt, and 5 s more for each repeated exit.
bool backOffOver(const kserviceRec* rec, time_t now) {
    const time_t since = now - rec->lastAttempt;
    return since >= static_cast<time_t>(sampleIntvl) &&
           since >= static_cast<time_t>(5) * rec->exitCount;
}
}  // namespace

int initkservice() {
    static const char fname[] = "initkservice";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: entering ...", fname);
    if (const char* lib = rowValue(RQP_ZEB_LIBDIR); nonEmpty(lib))
        PrependPathIfNotAlreadyExists(lib);
    else if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: %s_LIBDIR is NOT defined\n", fname, "ZEB");

    initRecord(&druRec, "dru");
    druRec.path = strdup(getDaemonPath2_("/dru", serverDir()));
    if (druRec.path == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "strdup");
        return -1;
    }
    initRecord(&kaxdRec, "kaxd");
    const char* wrap = getenv("ZEB_DAEMON_WRAP");
    const bool wrapped = wrap != nullptr && strcasecmp(wrap, "y") == 0;
    kaxdRec.path = strdup(getDaemonPath2_(wrapped ? "/daemons.wrap" : "/kaxd", serverDir()));
    if (kaxdRec.path == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "strdup");
        return -1;
    }
    if (wrapped)
        kaxdRec.flags |= KSERV_WRAPPED;
    kaxdRec.managerUid = myClusterPtr != nullptr ? myClusterPtr->managerId : 0;
    kaxdRec.lastOk = -1;

    if (const char* words = getenv("ZEB_DISABLE_AUTOSTART")) {
        std::string list = words;
        size_t pos = 0;
        while ((pos = list.find_first_not_of(" \t", pos)) != std::string::npos) {
            const size_t end = list.find_first_of(" \t", pos);
            const std::string word =
                list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (strcasecmp(word.c_str(), "dru") == 0) {
                nq_logmsg(LOG_INFO, "%s: disable dru auto start", fname);
                druRec.flags |= KSERV_NO_AUTOSTART;
            } else if (strcasecmp(word.c_str(), "kaxd") == 0) {
                nq_logmsg(LOG_INFO, "%s: disable kaxd auto start", fname);
                kaxdRec.flags |= KSERV_NO_AUTOSTART;
            }
            pos = end;
        }
    }
    if (druRec.flags & KSERV_NO_AUTOSTART)
        druRec.lastOk = pfTime();
    return 0;
}

int kserviceEnabled() {
    return zebEnabled && managed ? 1 : 0;
}

int startkservice(kserviceRec* rec) {
    static const char fname[] = "startkservice";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: try to start kernel service %s, exitcnt %d", fname, rec->name,
                  rec->exitCount);
    const char* path = rec->path != nullptr ? rec->path : "";
    if (access(path, X_OK) != 0) {
        if (debugLevel > 0 || !(rec->flags & KSERV_MISSING_LOGGED))
            nq_logmsg(LOG_ERR, "%s: cannot access binary %s and unable to start service %s, %m",
                      fname, path, rec->name);
        rec->flags |= KSERV_MISSING_LOGGED;
        countExit(rec);
        return -1;
    }
    rec->flags &= ~KSERV_MISSING_LOGGED;

    std::vector<std::string> args = {path, "-p", std::to_string(getpid())};
    if (debugLevel >= 1)
        args.emplace_back("-2");
    if (virtualHostName != nullptr) {
        args.emplace_back("-m");
        args.emplace_back(virtualHostName);
    }
    std::vector<std::string> env = serviceEnvironment(rec);
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    procStdHandles std = {};
    std.niceValue = -1;
    if (getOperationMode_() == MODE_LOWEST_PRIO) {
        std.niceValue = 19;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Starting %s at the lowest priority", fname, rec->name);
    }
    childProc child = {};
    const int cc = procStart_(argv.data(), envp.data(), PROC_NEW_GROUP, &std, &child);
    if (cc != 0) {
        nq_logmsg(LOG_ERR,
                  "%s: kernel service %s cannot start, procStart_ (%s) failed, cc=%d error=%ld",
                  fname, rec->name, path, cc, static_cast<long>(errno));
        rec->pid = -1;
        return -1;
    }
    rec->pid = static_cast<int>(child.pid);
    nq_logmsg(LOG_INFO, "%s: kernel service %s is started (pid = %d)", fname, rec->name, rec->pid);
    return 0;
}

void termkservice(kserviceRec* rec) {
    static const char fname[] = "termkservice";
    if (rec->name == nullptr || rec->pid < 0)
        return;
    nq_logmsg(LOG_INFO, "%s: terminate kernel service %s (%d)", fname, rec->name, rec->pid);
    postDown(rec);
    if (kill(-rec->pid, SIGINT) != 0)
        nq_logmsg(LOG_INFO, "%s: GenerateConsoleCtrlEvent failed for %s pid=%d code=%d", fname,
                  rec->name, rec->pid, errno);
}

void termkservicesForExit() {
    // A service that does not run needs no time to stop.
    if (kserviceEnabled() && druRec.pid >= 0) {
        termkservice(&druRec);
        sleep(2);
    }
    if (kserviceEnabled() && masterMe && kaxdRec.pid >= 0) {
        termkservice(&kaxdRec);
        sleep(2);
    }
}

void resetkservice(kserviceRec* rec) {
    rec->pid = -1;
    rec->lastStatus = -1;
    rec->lastOk = -1;
    rec->reserved2 = -1;
    rec->lastAttempt = 0;
    rec->exitCount = 0;
}

void markkserviceExited(kserviceRec* rec, int pid, int status) {
    if (rec->pid == -1 || rec->pid != pid)
        return;
    if (masterMe && rec == &kaxdRec)
        lastKaxdPid = pid;
    rec->pid = -1;
    if (status == rec->lastStatus) {
        countExit(rec);
    } else {
        rec->exitCount = 0;
        rec->lastStatus = status;
    }
    rec->exited = 1;
}

void logkservice_exited(kserviceRec* rec) {
    static const char fname[] = "logkservice_exited";
    if (!zebEnabled || !kserviceEnabled() || !rec->exited)
        return;
    const int status = rec->lastStatus;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: kernel service %s exit status %x", fname, rec->name, status);
    const bool kaxd = rec == &kaxdRec;
    if ((status & 0xff) != 0 && ((status >> 8) & 0xff) == 0) {
        nq_logmsg(LOG_ERR, "%s: kernel service %s dies with signal <%d> termination", fname,
                  rec->name, status & 0x7f);
        if (status & 0x80) {
            nq_logmsg(LOG_ERR, "%s: kernel service %s core dumped", fname, rec->name);
            if (kaxd)
                backupKaxdWorkDir(lastKaxdPid);
        }
    } else {
        const int value = (status >> 8) & 0xff;
        nq_logmsg(LOG_NOTICE, "%s: kernel service %s exited with value <%d>", fname, rec->name,
                  value);
        if (kaxd && value != 0)
            backupKaxdWorkDir(lastKaxdPid);
    }
    rec->exited = 0;
}

void monitorks() {
    static const char fname[] = "monitorks";
    if (!roqConfigured)
        return;
    const time_t now = pfTime();
    const bool downAtEntry = druMarkedDown();

    // A daemon that did not run (a suspended machine) has not heard from
    // dru either: the silence of the gap does not count.
    if (previousPass != 0 && now - previousPass > PASS_GAP) {
        druRec.lastOk += now - previousPass;
        if (druRec.lastOk > now)
            druRec.lastOk = now;
    }
    previousPass = now;

    const int mode = getOperationMode_();
    if (druRec.flags & KSERV_NO_AUTOSTART) {
        if (now - druRec.lastOk > HEARTBEAT_LIMIT && debugLevel == 0 && !druMarkedDown()) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG,
                          "%s: automatic start of DRU is disabled, marking DRU down status", fname);
            setLocalHostStatus(HOST_STAT_DRUDOWN);
        }
    } else if (mode == MODE_INACTIVE) {
        return;
    } else if (druRec.pid >= 0) {
        const time_t grace = announceTcpWaitTime >= 0 ? 5 * announceTcpWaitTime : 0;
        if (now - grace - druRec.lastOk > HEARTBEAT_LIMIT && debugLevel == 0 && !druMarkedDown()) {
            nq_logmsg(LOG_ERR,
                      "%s: Didn't receive DRU (%d) heartbeat for more than %d seconds. It may be "
                      "hanging; DRU is considered down.",
                      fname, druRec.pid, static_cast<int>(HEARTBEAT_LIMIT));
            setLocalHostStatus(HOST_STAT_DRUDOWN);
        }
    } else {
        const time_t since = now - druRec.lastAttempt;
        bool start = true;
        if (mode != MODE_LOWEST_PRIO) {
            if (since < static_cast<time_t>(sampleIntvl)) {
                start = false;
            } else if (since < static_cast<time_t>(5) * druRec.exitCount) {
                setLocalHostStatus(HOST_STAT_DRUDOWN);
                start = false;
            }
        }
        if (start) {
            druRec.lastAttempt = now;
            if (startkservice(&druRec) != 0) {
                setLocalHostStatus(HOST_STAT_DRUDOWN);
            } else {
                if (!downAtEntry && druRec.lastOk > 0)
                    postDown(&druRec);
                druRec.lastOk = now;
                clearLocalHostStatus(HOST_STAT_DRUDOWN);
            }
        }
    }
    if (!downAtEntry && druMarkedDown())
        postDown(&druRec);

    if (!masterMe || (kaxdRec.flags & KSERV_NO_AUTOSTART))
        return;
    if (kaxdRec.pid >= 0) {
        kaxdRec.exitCount = 0;
        return;
    }
    if (!kaxdDownPosted && kaxdRec.lastOk >= kaxdRec.lastAttempt) {
        postDown(&kaxdRec);
        kaxdDownPosted = 1;
    }
    if (!backOffOver(&kaxdRec, now))
        return;
    kaxdRec.lastAttempt = now;
    if (startkservice(&kaxdRec) == 0) {
        kaxdRec.lastOk = now;
        kaxdDownPosted = 0;
    }
}

int backupKaxdWorkDir(int pid) {
    static const char fname[] = "backupKaxdWorkDir";
    if (!snapshotBackup)
        return 0;
    const char* work = nqParams[NQP_ZEB_WORKDIR].value;
    const char* backup = rowValue(RQP_ZEB_BACKUPDIR);
    if (work == nullptr || backup == nullptr)
        return -1;
    struct tm local;
    char stamp[64];
    if (copyLocalTime(pfTime(), &local) == nullptr ||
        strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local) == 0)
        return -1;
    const std::string source = std::string(work) + "/kaxd";
    const std::string target = std::string(backup) + "/kaxd_" + stamp + "_" + std::to_string(pid);
    if (!makeDir(target.c_str()))
        return -1;
    // A copy that lost entries is no backup to rely on: say so.
    if (!copyDirTree(source.c_str(), target.c_str(), 1)) {
        nq_logmsg(LOG_ERR, "%s: copy of %s to %s incomplete", fname, source.c_str(),
                  target.c_str());
        return -1;
    }
    return 0;
}

int startEventPlugins(const char* dir, const char* pluginList, const char* maskName) {
    static const char fname[] = "startEventPlugins";
    if (pluginList == nullptr)
        return 0;
    int level = EV_LEVEL_WARNING;
    if (maskName != nullptr && strcmp(maskName, "LOG_INFO") == 0)
        level = EV_LEVEL_INFORMATION;
    else if (maskName != nullptr && strcmp(maskName, "LOG_ERR") == 0)
        level = EV_LEVEL_ERROR;
    if (initEventTypes("zeb", 2, roqEventTypes, level) != EV_OK)
        return -1;
    std::string list;
    try {
        list = pluginList;
    } catch (...) {
        return -2;
    }
    int loaded = 0;
    size_t from = 0;
    for (;;) {
        const size_t open = list.find('[', from);
        if (open == std::string::npos)
            break;
        const size_t close = list.find(']', open);
        if (close == std::string::npos)
            break;
        std::string name = list.substr(from, open - from);
        const size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
        name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
        const std::string args = list.substr(open + 1, close - open - 1);
        from = close + 1;
        const std::string path =
            dir != nullptr && *dir != '\0' ? std::string(dir) + "/" + name : name;
        if (path.size() > 1024) {
            nq_logmsg(LOG_ERR, "%s: plug-in path of %s too long", fname, name.c_str());
            continue;
        }
        if (loadEventPlugin(path.c_str(), args.c_str()) == EV_OK)
            loaded++;
    }
    return loaded > 0 ? loaded : -3;
}

void postSysEvent(const char* source, int eventId, const char* format, ...) {
    std::vector<char> text(16384);
    va_list ap;
    va_start(ap, format);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    int level = EV_LEVEL_NULL;
    getEventLevel(source, eventId, &level);
    int priority = LOG_WARNING;
    switch (level) {
        case EV_LEVEL_CRITICAL:
            priority = LOG_CRIT;
            break;
        case EV_LEVEL_ERROR:
            priority = LOG_ERR;
            break;
        case EV_LEVEL_INFORMATION:
            priority = LOG_INFO;
            break;
        case EV_LEVEL_NULL:
        case EV_LEVEL_WARNING:
            break;
        default:
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "Can't find consistent log level with event level");
            break;
    }
    nq_logmsg(priority, "%s", text.data());
    raisePluginEvent(source, eventId, 1, text.data());
}

namespace {

bool heartbeatSenderOk(const struct sockaddr* from, int chan) {
    if (from == nullptr || !senderIsLocal_(from))
        return false;
    const int owner = senderSocketOwner_(from, chan);
    return owner == 0 || (owner > 0 && owner == static_cast<int>(geteuid()));
}

}  // namespace

void servAvailReq(XDR* xdrs, hostNode* host, const struct sockaddr* from, ZEBHeader* reqHdr,
                  int chan) {
    static const char fname[] = "servAvailReq";
    (void)reqHdr;
    if (host != nullptr && host != myHostPtr) {
        nq_logmsg(LOG_WARNING, "%s: Request from non-local host: <%s>", fname,
                  host->hostName != nullptr ? host->hostName : "");
        return;
    }
    // The services that send heartbeats run as root on this host; anyone
    // else could keep a dead service looking alive.
    if (debugLevel == 0 && !heartbeatSenderOk(from, chan)) {
        static senderLogGate gate;
        char text[80];
        addrText(from, text, sizeof text);
        int held = 0;
        if (gate.allow(text, &held)) {
            nq_logmsg(LOG_WARNING, "%s: Request from <%s> refused: not from root of this host",
                      fname, text);
            senderLogGate::logHeld(fname, text, held);
        }
        return;
    }
    int service = 0;
    if (!xdr_int(xdrs, &service))
        return;
    const time_t now = pfTime();
    if (service == SERV_DRU && !kserviceEnabled())
        service = SERV_SBD_REPORT;
    switch (service) {
        case SERV_REX:
            setRexCounter(0);
            clearLocalHostStatus(HOST_STAT_RESDOWN);
            rexHeartbeatTime = now;
            break;
        case SERV_SBD:
            clearLocalHostStatus(HOST_STAT_SORVDOWN | HOST_STAT_SORV_REPORTING);
            sbdHeartbeatTime = now;
            break;
        case SERV_DRU:
            clearLocalHostStatus(HOST_STAT_DRUDOWN);
            druRec.exitCount = 0;
            druRec.lastOk = now;
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s: receive heartbeat from service dru", fname);
            break;
        case SERV_SBD_REPORT:
            clearLocalHostStatus(HOST_STAT_SORVDOWN);
            setLocalHostStatus(HOST_STAT_SORV_REPORTING);
            sbdHeartbeatTime = now;
            sbdReportHeartbeatTime = now;
            break;
        default:
            nq_logmsg(LOG_WARNING, "%s: Invalid service  %d", fname, service);
            break;
    }
}

void resetKservices_() {
    rexHeartbeatTime = sbdHeartbeatTime = sbdReportHeartbeatTime = 0;
    setRexCounter(0);
    free(druRec.path);
    free(kaxdRec.path);
    druRec = kserviceRec{"dru", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
    kaxdRec = kserviceRec{"kaxd", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
    managed = 1;
    lastKaxdPid = -1;
    previousPass = 0;
    kaxdDownPosted = 0;
    unloadEventPlugins();
}
