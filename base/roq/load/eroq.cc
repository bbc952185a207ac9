// The external load-information program.
//
// The program is a site's own code: everything it writes is read as
// untrusted text.  Names and values keep only their first 39 and 4095
// characters (the rest of an over-long token is dropped, never read as a
// token of its own); a token split across reads is held until its end is
// seen; a report that stops half-way is waited for until its deadline only,
// with a cap when no block time is configured, so that a stuck program
// cannot hold the main loop.
#include "base/roq/load/eroq.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/resnames.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/readload.h"
#include "base/roq/load/testhooks.h"
#include "msg/sock.h"
#include "msg/sockio.h"
#include "msg/xtree.h"
#include "nt/daemonutil.h"
#include "nt/paths.h"
#include "nt/proc.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"
#include "util/strutil.h"

extern char** environ;

float eroqBuiltinValues[NBUILTINDEX] = {
    2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f,
    2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f,
};

namespace {

constexpr float kNoValue = 2147483648.0f;
constexpr size_t kNameMax = 39;
constexpr size_t kValueMax = 4095;
constexpr size_t kCountMax = 64;
constexpr time_t kRestartDelay = 90;
// The wait for the rest of a report when no block time is configured.
constexpr int64_t kUnlimitedWaitCapMs = 10000;
// The report text kept for the log.
constexpr size_t kReportTextMax = 65536;

// The program's output: bytes received and not yet taken, and the token
// being assembled (already cut to its limit).
struct Reader {
    std::string buf;
    size_t pos = 0;
    std::string tok;
    bool inTok = false;
    bool eof = false;
};

struct State {
    int fd = -1;  // the daemon's end of the socket pair
    time_t lastStart = 0;
    int needKnown = 0, needed = 0;
    int wasWanted = 0, wasMaster = 0;
    int firstCall = 1;
    bool commandBuilt = false;
    bool envBuilt = false;
    std::vector<std::string> command;
    std::vector<std::string> env;  // "NAME=value" rows every start gives
    std::string report;
    std::vector<std::string> recorded;  // numIndx + 1 names; "" free
    Reader rd;
    std::string eroqRes;
    int reports = 0;  // for tests
};

State& st() {
    static State s;
    return s;
}

int& pidSlot() {
    return roqChildPids[0];
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A parameter's value: the first row that is set, in the daemon's table,
// then the base library's.
const char* param(int roqRow, int nqRow) {
    if (roqRow >= 0 && roqParams[roqRow].value != nullptr && roqParams[roqRow].value[0] != '\0')
        return roqParams[roqRow].value;
    if (nqRow >= 0) {
        const char* v = nqParamValue(nqRow);
        if (v != nullptr && v[0] != '\0')
            return v;
    }
    return nullptr;
}

const char* serverDir() {
    if (const char* d = param(RQP_ZEB_SERVERDIR, NQP_ZEB_SERVERDIR))
        return d;
    return param(RQP_NQX_SERVERDIR, NQP_NQX_SERVERDIR);
}

// Kills the program's process group.  A group that is already gone is no
// failure.
void killGroup(int pid, const char* caller) {
    if (pid <= 0)
        return;
    if (kill(-pid, SIGKILL) != 0 && errno != ESRCH)
        nq_logmsg(LOG_ERR, "%s: TerminateJobObject failed for %s pid=%d code=%d", caller,
                  "external roq", pid, errno);
}

void closeStream() {
    State& s = st();
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.rd = Reader();
}

// Closes the stream and kills the group (the poll error and the unreadable
// count, which end the program without resetting the values).
void closeAndKill() {
    const int pid = pidSlot();
    pidSlot() = -1;
    closeStream();
    killGroup(pid, "roq_pclose");
}

hostNode* me() {
    return myHostPtr;
}

resourceInstance* localInstance(const char* name) {
    hostNode* h = me();
    if (h == nullptr || name == nullptr)
        return nullptr;
    for (int i = 0; i < h->nInstances; i++) {
        resourceInstance* inst = h->instances[i];
        if (inst != nullptr && inst->resName != nullptr && strcmp(inst->resName, name) == 0)
            return inst;
    }
    return nullptr;
}

// The record of the global list of shared-resource instances for name and
// its number (counted from 0), or null.
sharedResInstRec* globalInstance(const char* name, int* number) {
    int k = 0;
    for (sharedResInstRec* r = sharedResInstList; r != nullptr; r = r->next, k++)
        if (r->resName != nullptr && strcmp(r->resName, name) == 0) {
            if (number != nullptr)
                *number = k;
            return r;
        }
    return nullptr;
}

int clusterHosts() {
    return myClusterPtr != nullptr ? myClusterPtr->numServers : 0;
}

void resetBuiltins() {
    for (float& v : eroqBuiltinValues)
        v = kNoValue;
}

// Step 6: some resource needs a program to give its value.
int programNeeded() {
    for (int i = 0; i < allInfo.nRes && allInfo.resTable != nullptr; i++) {
        const resourceDef& d = allInfo.resTable[i];
        if ((d.flags & RESF_DYNAMIC) && !(d.flags & (RESF_BUILTIN | RESF_EXTERNAL)) &&
            !isPredefinedExtRes(d.name, nullptr))
            return 1;
    }
    return 0;
}

// The program's path: "meroq", else "eroq", of the server directory, each
// by its bare name, then with ".sh".  Empty when there is none.
std::string findProgram() {
    const char* dir = serverDir();
    if (dir == nullptr)
        return "";
    for (const char* name : {"meroq", "eroq"}) {
        std::string base = std::string(dir) + "/" + name;
        if (base.size() + 5 > PATH_MAX) {
            nq_logmsg(LOG_WARNING, "%s: the path <%s> is too long, skipped", "getusr",
                      base.c_str());
            return "";
        }
        std::vector<char> path(base.begin(), base.end());
        path.resize(base.size() + 8, '\0');
        if (getExeFileName(path.data()) == 0) {
            if (logClass & LC_EXEC)
                nq_logmsg(LOG_DEBUG, "%s : the eroq's name is <%s>\n", "getusr", path.data());
            return path.data();
        }
    }
    return "";
}

// The command: the program (a ".sh" file through /bin/sh) and EROQARGS.
bool buildCommand() {
    State& s = st();
    const std::string path = findProgram();
    if (path.empty())
        return false;
    s.command.clear();
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".sh") == 0)
        s.command.push_back("/bin/sh");
    s.command.push_back(path);
    const char* args = myClusterPtr != nullptr ? myClusterPtr->eroqArgs : nullptr;
    if (args != nullptr) {
        std::vector<char> line(args, args + strlen(args) + 1);
        char** argv = buildArgv(nullptr, line.data());
        if (argv == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", "getusr", "malloc");
            return false;
        }
        for (char** a = argv; *a != nullptr; a++)
            s.command.push_back(*a);
        free(argv);
    }
    s.commandBuilt = true;
    return true;
}

void setRow(std::vector<std::string>* rows, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    for (std::string& r : *rows)
        if (r.compare(0, prefix.size(), prefix) == 0) {
            r = prefix + value;
            return;
        }
    rows->push_back(prefix + value);
}

// The resource list given to the program at each start.
std::string resourceList() {
    std::string list;
    for (int i = NBUILTINDEX; i < allInfo.nRes && allInfo.resTable != nullptr; i++) {
        const resourceDef& d = allInfo.resTable[i];
        if (!(d.flags & RESF_DYNAMIC) || (d.flags & (RESF_BUILTIN | RESF_EXTERNAL)))
            continue;
        if (d.flags & RESF_SHARED) {
            if (!masterMe) {
                sharedResInstRec* rec = globalInstance(d.name, nullptr);
                if (rec != nullptr) {
                    if (masterCandidate && rec->nHosts >= clusterHosts())
                        continue;
                } else if (!masterCandidate) {
                    continue;
                }
            }
            if (localInstance(d.name) == nullptr)
                continue;
        }
        if (!list.empty())
            list += ' ';
        list += d.name;
    }
    return list;
}

// The daemon's environment with the program's rows in place of any of the
// same name.
std::vector<std::string> programEnv(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        const char* eq = strchr(*e, '=');
        if (eq == nullptr)
            continue;
        const std::string prefix(*e, static_cast<size_t>(eq - *e) + 1);
        bool replaced = false;
        for (const std::string& r : rows)
            replaced = replaced || r.compare(0, prefix.size(), prefix) == 0;
        if (!replaced)
            out.emplace_back(*e);
    }
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

// ---- Reading a report -------------------------------------------------------

// Any token (whole or started) waiting in the reader.
bool readerHasData(const Reader& rd) {
    if (rd.inTok)
        return true;
    for (size_t i = rd.pos; i < rd.buf.size(); i++)
        if (!isBlank(rd.buf[i]))
            return true;
    return false;
}

// The next token cut to max characters: 1, 0 when the deadline passed
// first, -1 at the end of the output or on a read error.
int nextToken(size_t max, std::string* out, int64_t deadlineMs) {
    State& s = st();
    Reader& rd = s.rd;
    for (;;) {
        while (rd.pos < rd.buf.size()) {
            const char c = rd.buf[rd.pos++];
            if (isBlank(c)) {
                if (!rd.inTok)
                    continue;
                *out = rd.tok;
                rd.tok.clear();
                rd.inTok = false;
                return 1;
            }
            rd.inTok = true;
            if (rd.tok.size() < max)
                rd.tok.push_back(c);
        }
        rd.buf.clear();
        rd.pos = 0;
        if (rd.eof) {
            if (!rd.inTok)
                return -1;
            *out = rd.tok;
            rd.tok.clear();
            rd.inTok = false;
            return 1;
        }
        char chunk[4096];
        const ssize_t n = read(s.fd, chunk, sizeof chunk);
        if (n > 0) {
            rd.buf.assign(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            rd.eof = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        int64_t left = deadlineMs - pfMonoMs();
        if (left < 0)
            left = 0;
        struct timeval tv = {static_cast<time_t>(left / 1000),
                             static_cast<suseconds_t>((left % 1000) * 1000)};
        const int r = waitReadable_(s.fd, &tv);
        if (r == 0)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

void appendReport(const std::string& text) {
    std::string& r = st().report;
    if (r.size() >= kReportTextMax)
        return;
    r += text.substr(0, kReportTextMax - r.size());
    r += ' ';
}

bool wholeInt(const std::string& text, long long* v) {
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    *v = strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' && *v >= INT_MIN && *v <= INT_MAX;
}

float toFloat(const char* text) {
    const double d = strtod(text, nullptr);
    if (d > FLT_MAX)
        return FLT_MAX;
    if (d < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(d);
}

void readReport() {
    static const char fname[] = "getusr";
    State& s = st();
    s.report.clear();
    s.reports++;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Signal mask has been changed, all are signals blocked now",
                  fname);
    io_nonblock_(s.fd);
    const int64_t waitMs =
        eroqBlockTime >= 0 ? static_cast<int64_t>(eroqBlockTime) * 1000 : kUnlimitedWaitCapMs;
    const int64_t deadline = pfMonoMs() + waitMs;
    auto restored = [] {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: The original signal mask has been restored",
                      "unblockSigs_()");
    };

    std::string tok;
    long long count = 0;
    int cc = nextToken(kCountMax, &tok, deadline);
    if (cc != 1 || !wholeInt(tok, &count)) {
        if (cc == 1)
            cc = 0;
        nq_logmsg(LOG_ERR, "%s: Protocol error numIndx not read (cc=%d): %m", fname, cc);
        closeAndKill();
        restored();
        return;
    }
    if (count < 0) {
        nq_logmsg(LOG_ERR, "%s: Protocol error numIndx=%d", fname, static_cast<int>(count));
        resetEroqValues();
        roq_pclose();
        restored();
        return;
    }
    appendReport(std::to_string(count));
    const long long tokens = 2 * count;
    std::string name;
    for (long long k = 0; k < tokens; k++) {
        cc = nextToken(k % 2 == 0 ? kNameMax : kValueMax, &tok, deadline);
        if (cc != 1) {
            nq_logmsg(LOG_ERR, "%s: Protocol error, expected %d more tokens (cc=%d): %m", fname,
                      static_cast<int>(tokens - k), cc);
            nq_logmsg(LOG_ERR, "Received from EROQ: %s.", s.report.c_str());
            resetEroqValues();
            roq_pclose();
            restored();
            return;
        }
        appendReport(tok);
        if (k % 2 == 0) {
            name = tok;
            continue;
        }
        if (saveSBValue(name.c_str(), tok.c_str()) != 0)
            saveIndx(name.c_str(), toFloat(tok.c_str()));
    }
    restored();
    if (eroqDebug)
        nq_logmsg(LOG_WARNING, "EROQ: %s.", s.report.c_str());
}

}  // namespace

// Raised by the core's mode and environment requests; cleared by the
// reader when it has stopped the programs.
int stopEroqFlag = 0;

void setStopEroqFlag(int flag) {
    stopEroqFlag = flag;
}

int getStopEroqFlag() {
    return stopEroqFlag;
}

void setEroqEnv() {
    State& s = st();
    const std::string p = zebEnabled ? "ZEB" : "NQX";
    std::vector<std::string>& rows = s.env;
    rows.clear();
    if (const char* v = serverDir())
        setRow(&rows, p + "_SERVERDIR", v);
    if (const char* v = param(RQP_ZEB_EROQ_DIR, -1))
        setRow(&rows, p + "_EROQ_DIR", v);
    if (const char* v = param(RQP_ZEB_LOGDIR, NQP_ZEB_LOGDIR))
        setRow(&rows, p + "_LOGDIR", v);
    if (const char* v = param(RQP_ZEB_LOG_MASK, NQP_ZEB_LOG_MASK))
        setRow(&rows, p + "_LOG_MASK", v);
    if (const char* v = getenv("ZEB_EROQ_RUNACTIVESESSION"); v != nullptr && zebEnabled)
        setRow(&rows, "ZEB_EROQ_RUNACTIVESESSION", v);
    setRow(&rows, "ZEB_EROQ_BLOCKTIME", std::to_string(eroqBlockTime));
    setRow(&rows, "ZEB_EROQ_RESTARTS", std::to_string(eroqRestarts));
    const char* meroq = getenv("ZEB_EROQ_MEROQ");
    setRow(&rows, "ZEB_EROQ_MEROQ", meroq != nullptr ? meroq : "y");
    setRow(&rows, "EROQ_POLL_INTERVAL", std::to_string(static_cast<int>(sampleIntvl)));
    setRow(&rows, "EROQ_REPEAT_INTERVAL", std::to_string(eroqRepeatIntvl));
    setRow(&rows, "ZEB_EROQ_ROQPID", std::to_string(getpid()));
    if (logMaxSize > 0 && logMaxRotate > 0) {
        setRow(&rows, "ZEB_LOG_MAX_SIZE", std::to_string(logMaxSize));
        setRow(&rows, "ZEB_LOG_MAX_ROTATE", std::to_string(logMaxRotate));
    }
    if (const char* v = getenv("ZEB_MEROQ_EROQ_UPDATE_FAILURE_CNT"))
        setRow(&rows, p + "_MEROQ_EROQ_UPDATE_FAILURE_CNT", v);
    if (const char* v = getenv("ZEB_MEROQ_TERM_EROQ_LEFTOVER"); v != nullptr && zebEnabled)
        setRow(&rows, "ZEB_MEROQ_TERM_EROQ_LEFTOVER", v);
    s.envBuilt = true;
}

namespace {

int popenWithEnv(char** argv, char** envp);

// Step 7: a start when none runs and the last one is 90 s old.
void startProgram(time_t now) {
    static const char fname[] = "getusr";
    State& s = st();
    // A missing program is no start: the count of starts is kept for
    // programs that ran.
    if (!s.commandBuilt && !buildCommand()) {
        resetEroqValues();
        return;
    }
    if (!takeEroqRestart())
        return;
    if (!s.envBuilt)
        setEroqEnv();
    closeStream();
    s.lastStart = now;
    std::vector<std::string> rows = s.env;
    const char* master = masterMe ? "Y" : "N";
    setRow(&rows, "ZEB_MASTER", master);
    setRow(&rows, "NQX_MASTER", master);
    const std::string list = resourceList();
    setRow(&rows, "ZEB_RESOURCES", list);
    setRow(&rows, "NQX_RESOURCES", list);
    std::vector<std::string> env = programEnv(rows);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : s.command)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The environment goes to the start itself: the daemon's own is never
    // changed while other threads may read it.
    const int rc = popenWithEnv(argv.data(), envp.data());
    const std::string& path =
        s.command.size() > 1 && s.command[0] == "/bin/sh" ? s.command[1] : s.command[0];
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "roq_popen", path.c_str());
        resetEroqValues();
        return;
    }
    nq_logmsg(LOG_INFO, "%s: Started EROQ %s pid %d", fname, path.c_str(), pidSlot());
    requestLoadSendNow();
}

}  // namespace

// ---- Interfaces ---------------------------------------------------------------

void getusr() {
    static const char fname[] = "getusr";
    State& s = st();
    // 1.
    if (getStopEroqFlag()) {
        if (s.fd >= 0) {
            closeAndKill();
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "%s : Stoped EROQs\n", fname);
        }
        setStopEroqFlag(0);
    }
    // 2.
    if (getDesktopWindow() && !masterMe && desktopWindowOpen() == 2) {
        roq_pclose();
        return;
    }
    // 3.
    if (s.firstCall) {
        resetBuiltins();
        s.firstCall = 0;
    }
    // 4 - 6.
    if (!eroqWanted())
        return;
    refreshExtResObjects();
    if (!s.needKnown) {
        s.needKnown = 1;
        s.needed = programNeeded();
    }
    if (!s.needed)
        return;
    // 7.
    const time_t now = pfTime();
    if (pidSlot() < 0 && now - s.lastStart > kRestartDelay)
        startProgram(now);
    // 8.
    if (pidSlot() < 0) {
        resetEroqValues();
        closeStream();
        return;
    }
    // 9.
    if (s.fd < 0)
        return;
    if (!readerHasData(s.rd)) {
        struct timeval tv = {0, 5};
        const int r = waitReadable_(s.fd, &tv);
        if (r < 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "rd_select_");
            closeAndKill();
            return;
        }
        if (r == 0)
            return;
    }
    readReport();
}

int roq_popen(char** argv, const char* mode) {
    if (argv == nullptr || argv[0] == nullptr || mode == nullptr || mode[0] != 'r')
        return -1;
    return popenWithEnv(argv, environ);
}

namespace {

int popenWithEnv(char** argv, char** envp) {
    static const char fname[] = "roq_popen";
    State& s = st();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "socketpair");
        return -1;
    }
    int flags[1] = {PROC_STDOUT};
    procStdHandles std = {};
    std.count = 1;
    std.flags = flags;
    std.handles = &sv[1];
    std.niceValue = -1;
    childProc child;
    // Its own process group stands for the job: killing the group ends
    // whatever the program started.
    const int cc = procStart_(argv, envp, PROC_NEW_GROUP, &std, &child);
    if (cc != 0) {
        nq_logmsg(LOG_ERR, "roq_popen: procStart_ failed cc=%d error=%d: %m", cc, errno);
        close(sv[0]);
        close(sv[1]);
        return -1;
    }
    close(sv[1]);
    closeStream();
    s.fd = sv[0];
    pidSlot() = static_cast<int>(child.pid);
    return 0;
}

}  // namespace

int roq_pclose() {
    State& s = st();
    if (s.fd < 0 && pidSlot() < 0)
        return -1;
    const int pid = pidSlot();
    pidSlot() = -1;
    closeStream();
    killGroup(pid, "roq_pclose");
    return 0;
}

int saveIndx(const char* name, float value) {
    static const char fname[] = "saveIndx()";
    State& s = st();
    if (name == nullptr)
        return 0;
    if (s.recorded.empty())
        s.recorded.assign(static_cast<size_t>(allInfo.numIndx > 0 ? allInfo.numIndx : 0) + 1, "");
    const int i = resNameToIndex(name);
    if (i < 0) {
        const size_t n = s.recorded.size();
        for (size_t j = NBUILTINDEX; j < n; j++)
            if (s.recorded[j] == name)
                return 0;
        // The program may report any number of new names: its lines are
        // limited as any outside sender's are.
        static senderLogGate gate;
        int held = 0;
        if (gate.allow("EROQ", &held)) {
            nq_logmsg(LOG_ERR, "%s: Unknown index name %s from EROQ.", fname, name);
            senderLogGate::logHeld(fname, "EROQ", held);
        }
        size_t slot = n - 1;
        for (size_t j = NBUILTINDEX; j < n; j++)
            if (s.recorded[j].empty()) {
                slot = j;
                break;
            }
        s.recorded[slot] = name;
        return 0;
    }
    hostNode* h = me();
    if (i >= allInfo.nRes || i >= allInfo.numIndx || h == nullptr || h->loadIndex == nullptr ||
        allInfo.resTable[i].valueType != RES_NUMERIC)
        return 0;
    hostRowChanged(h);
    float* E = h->loadIndex;
    if (strcmp(name, "scode") == 0 && value != E[i])
        eroqScodeChanged = 1;
    if (i >= NBUILTINDEX) {
        E[i] = value;
    } else {
        if (s.recorded[static_cast<size_t>(i)].empty()) {
            s.recorded[static_cast<size_t>(i)] = name;
            nq_logmsg(LOG_WARNING, "%s: EROQ over-riding value of load index <%s>.", fname, name);
        }
        eroqBuiltinValues[i] = value;
    }
    if (strcmp(name, "ngpus_shared") == 0 && E[i] > 0)
        E[i] = static_cast<float>(h->statInfo.cores_per_proc) *
               static_cast<float>(h->statInfo.maxCpus);
    return 0;
}

int saveSBValue(const char* name, const char* text) {
    static const char fname[] = "saveSBValue()";
    if (name == nullptr || text == nullptr)
        return -1;
    const int i = resNameToIndex(name);
    if (i < 0 || i >= allInfo.nRes)
        return -1;
    const resourceDef& d = allInfo.resTable[i];
    if (!(d.flags & RESF_DYNAMIC) || (d.valueType == RES_NUMERIC && !isFloatString_(text)))
        return -1;
    resourceInstance* inst = localInstance(name);
    if (inst == nullptr)
        return -1;
    hostNode* h = me();
    if (strcmp(name, "gpu_topology") == 0) {
        setNoGpuTopology(4);
        if (gpuTopology != nullptr) {
            xtree_free(gpuTopology);
            gpuTopology = nullptr;
        }
    }
    // On the master a host listed before it keeps the value it reported.
    if (masterMe && inst->updHost != nullptr) {
        int setterAt = -1, myAt = -1;
        for (int k = 0; k < inst->nHosts; k++) {
            if (inst->hosts[k] == inst->updHost && setterAt < 0)
                setterAt = k;
            if (inst->hosts[k] == h && myAt < 0)
                myAt = k;
        }
        if (setterAt >= 0) {
            if (myAt < 0)
                return 0;
            if (setterAt < myAt && (inst->value == nullptr || strcmp(inst->value, "-") != 0))
                return 0;
        }
    }
    char* copy = strdup(text);
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return 0;
    }
    if (logClass & LC_LOADINDX)
        nq_logmsg(LOG_DEBUG3, "saveSBValue: i = %d, resName=%s, value=%s, newValue=%s, updHost=%s",
                  i, name, inst->value != nullptr ? inst->value : "", text,
                  inst->updHost != nullptr && inst->updHost->hostName != nullptr
                      ? inst->updHost->hostName
                      : "");
    free(inst->value);
    inst->value = copy;
    inst->updHost = h;
    return 0;
}

void resetEroqValues() {
    resetBuiltins();
    hostNode* h = me();
    if (h == nullptr)
        return;
    if (h->loadIndex != nullptr)
        for (int i = NBUILTINDEX; i < NBUILTINDEX + allInfo.numUsrIndx && i < allInfo.numIndx; i++)
            h->loadIndex[i] = kNoValue;
    hostRowChanged(h);
    for (int i = 0; i < h->nInstances; i++) {
        resourceInstance* inst = h->instances[i];
        if (inst == nullptr || inst->updHost != h)
            continue;
        char* dash = strdup("-");
        if (dash == nullptr)
            continue;
        free(inst->value);
        inst->value = dash;
        inst->updHost = nullptr;
    }
}

void refreshExtResObjects() {
    hostNode* h = me();
    for (int i = 0; i < allInfo.nRes && allInfo.resTable != nullptr; i++) {
        const resourceDef& d = allInfo.resTable[i];
        if (!(d.flags & RESF_DYNAMIC) || !(d.flags & RESF_EXTERNAL))
            continue;
        if (!eroqNeeded) {
            int k = -1;
            if (globalInstance(d.name, &k) == nullptr || h == nullptr ||
                h->instanceBits == nullptr || k / 32 >= h->instanceWordsUsed ||
                !(h->instanceBits[k / 32] & (1u << (k % 32))))
                continue;
        }
        const char* v = getExtResourcesVal(d.name);
        if (v == nullptr)
            continue;
        if (saveSBValue(d.name, v) != 0)
            saveIndx(d.name, toFloat(v));
    }
}

int eroqWanted() {
    State& s = st();
    hostNode* h = me();
    const int reportFlag = h != nullptr && h->callEroq ? 1 : 0;
    const int wanted = eroqNeeded || reportFlag ? 1 : 0;
    const int master = masterMe ? 1 : 0;
    const int roleChanged = master != s.wasMaster;
    s.wasMaster = master;
    // A new role restarts the program, which then sees its new ZEB_MASTER.
    if (roleChanged && s.wasWanted) {
        termEroq();
        if (wanted)
            return 1;
        s.wasWanted = 0;
        return 0;
    }
    if (s.wasWanted) {
        if (reportFlag)
            return 1;
        if (eroqNeeded)
            return 1;
        termEroq();
        s.wasWanted = 0;
        return 0;
    }
    s.wasWanted = wanted;
    return wanted;
}

int skipSharedResPair(const char* name) {
    if (name == nullptr)
        return 0;
    sharedResInstRec* rec = globalInstance(name, nullptr);
    if (!masterCandidate)
        return rec == nullptr ? 1 : 0;
    return rec != nullptr && rec->nHosts >= clusterHosts() ? 1 : 0;
}

void termEroq() {
    const int pid = pidSlot();
    if (pid <= 0)
        return;
    pidSlot() = -1;
    if (kill(-pid, SIGKILL) != 0 && errno != ESRCH)
        nq_logmsg(LOG_ERR, "%s: TerminateJobObject failed for %s pid=%d code=%d", "termEroq",
                  "external roq", pid, errno);
}

int stopEroqJob(const char* caller) {
    const int pid = pidSlot();
    pidSlot() = -1;
    closeStream();
    if (pid <= 0)
        return 0;
    killGroup(pid, caller);
    int status = 0;
    (void)procWaitChld_(pid, &status, nullptr, 0);
    return 1;
}

const char* getEroqRes() {
    State& s = st();
    s.eroqRes.clear();
    auto add = [&s](const char* name) {
        if (!s.eroqRes.empty())
            s.eroqRes += ' ';
        s.eroqRes += name;
    };
    for (int i = 0; i < allInfo.numIndx && i < allInfo.nRes && allInfo.resTable != nullptr; i++)
        if (!(allInfo.resTable[i].flags & RESF_EXTERNAL))
            add(allInfo.resTable[i].name);
    hostNode* h = me();
    for (int i = 0; h != nullptr && i < h->nInstances; i++) {
        const resourceInstance* inst = h->instances[i];
        if (inst == nullptr || inst->resName == nullptr)
            continue;
        const int r = findResTableNo(inst->resName);
        if (r < 0 || (allInfo.resTable[r].flags & RESF_EXTERNAL) ||
            allInfo.resTable[r].interval < 1)
            continue;
        add(inst->resName);
    }
    return s.eroqRes.empty() ? nullptr : s.eroqRes.c_str();
}

void resetEroq_() {
    resetSenderLogGates_();
    stopEroqJob("resetEroq_");
    st() = State();
    resetBuiltins();
}

int eroqReadSocket_() {
    return st().fd;
}

bool eroqHasBuffered_() {
    return st().fd >= 0 && readerHasData(st().rd);
}

int eroqReportCount_() {
    return st().reports;
}
