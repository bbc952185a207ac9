// Re-execution in place, and the checks in a child process that come
// before what the next start reads: a reconfiguration's check of the
// configuration as it stands, and a parameter update's check of the
// file's new text beside its text as it stands.  The checks run beside the
// loop, their output read as it comes by one reader (readCheckOutput),
// each within its deadline; the loop asks for their verdicts.
//
// exec keeps the process id, so the service manager keeps tracking the
// daemon; it is told RELOADING=1 here, and the new image's start-up
// reports READY=1.  Under a service manager the new image runs as a
// service again ("-S").
#include "base/roq/core/reconfig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/roq/conf/roqparams.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/heldanswer.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/eroq.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/logger.h"
#include "util/loopwork.h"
#include "util/params.h"
#include "util/procutil.h"
#include "util/threads.h"

std::string reconfigProgram() {
    const char* dir = getenv("ZEB_SERVERDIR");
    if (dir != nullptr && *dir != '\0')
        return std::string(dir) + "/roq";
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "/proc/self/exe";
    std::string name(path, static_cast<size_t>(n));
    // A binary replaced under the running daemon: the new file at that path.
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() &&
        name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
        name.resize(name.size() - deleted.size());
    return name;
}

namespace {

// The options that name the configuration: "-d" and "-m".
void addConfigOptions(std::vector<std::string>* args) {
    if (envDir != nullptr && *envDir != '\0' && strcmp(envDir, getSystemRootDir()) != 0) {
        args->push_back("-d");
        args->push_back(envDir);
    }
    if (virtualHostName != nullptr && *virtualHostName != '\0') {
        args->push_back("-m");
        args->push_back(virtualHostName);
    }
}

}  // namespace

std::vector<std::string> reconfigArgs(const std::string& program) {
    std::vector<std::string> args{program};
    if (inService)
        args.push_back("-S");
    if (debugLevel != 0)
        args.push_back("-" + std::to_string(debugLevel));
    addConfigOptions(&args);
    if (startedWithOption("-D"))
        args.push_back("-D");
    return args;
}

namespace {

// A check in a child process (the program's check mode), beside the loop:
// its output is read as it comes, and it is waited for until its deadline.
struct checkChild {
    pid_t pid = -1;
    int out = -1;  // its output, non-blocking
    bool outEnded = false;
    int64_t deadline = 0;
    int timeoutMs = 0;
    std::string text;
    // Once it has ended (pid -1 again):
    bool timedOut = false;
    int status = 0;
};

// Takes what the check wrote so far, at most 64 KiB of it, waiting up to
// waitMs for more; marks the end of its output.
void readCheckOutput(checkChild* c, int waitMs) {
    struct pollfd pfd = {c->out, POLLIN, 0};
    const int r = poll(&pfd, 1, waitMs);
    if (r <= 0)
        return;
    for (;;) {
        char buf[4096];
        const ssize_t n = read(c->out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;  // nothing more for now
        if (n == 0) {
            c->outEnded = true;
            return;
        }
        if (c->text.size() < 65536)
            c->text.append(buf, static_cast<size_t>(n));
    }
}

// The check has passed: it ended by itself with status 0, or, on a host
// that is not a master candidate, having reached the slave-only notice.
bool checkPassed(const checkChild& c) {
    const bool slaveOnly =
        c.text.find("Current host is a slave-only ROQ host") != std::string::npos;
    return !c.timedOut && WIFEXITED(c.status) &&
           (WEXITSTATUS(c.status) == 0 || (slaveOnly && WEXITSTATUS(c.status) == (-8 & 0xff)));
}

// Why a check did not pass, logged under fname at level.
void logCheckFailure(const char* fname, int level, const checkChild& c) {
    if (c.timedOut)
        nq_logmsg(level, "%s: the check of the new configuration took more than %d s", fname,
                  c.timeoutMs / 1000);
    else
        nq_logmsg(level, "%s: the new configuration does not pass its check (%s %d)", fname,
                  WIFEXITED(c.status) ? "exit status" : "signal",
                  WIFEXITED(c.status) ? WEXITSTATUS(c.status) : WTERMSIG(c.status));
}

std::vector<std::string> checkFindings(const std::string& text);

// A check has ended: 0 when it passed, -1 after logging why under fname at
// level: a check cut off at its limit as a time-out alone (what it wrote
// so far is no verdict), else its findings, at most 100 of them.
int checkOutcome(const char* fname, int level, const checkChild& c) {
    if (checkPassed(c))
        return 0;
    logCheckFailure(fname, level, c);
    if (c.timedOut)
        return -1;
    const std::vector<std::string> found = checkFindings(c.text);
    for (size_t i = 0; i < found.size() && i < 100; i++)
        nq_logmsg(level, "%s: %.*s", fname,
                  static_cast<int>(std::min<size_t>(found[i].size(), 512)), found[i].c_str());
    return -1;
}

// An environment entry that sets a parameter of the files: the start
// takes it over the file's value.  Those that say where the files are
// stay.
bool setsParameter(const char* entry) {
    const char* eq = strchr(entry, '=');
    if (eq == nullptr)
        return false;
    const std::string name(entry, static_cast<size_t>(eq - entry));
    if (name == "NQX_ENVDIR" || name == "ZEB_ENVDIR" || name == "ZEB_CONFDIR")
        return false;
    return isParamInTable_(name.c_str(), nqParams) || isParamInTable_(name.c_str(), roqParams);
}

// Starts the program's check mode (-C) with the daemon's own debug level,
// -d and -m, and extraEnv added to its environment (less the parameters it
// sets, with fileAlone); its output goes to *out (non-blocking).  The
// child's pid, or -1 after logging.
pid_t spawnCheck(const std::vector<std::string>& extraEnv, bool fileAlone, int* out) {
    static const char fname[] = "reconfigCheck";
    const std::string program = reconfigProgram();
    // The check resolves the port as the new image will, at the same debug
    // level (reconfigArgs gives it one).
    std::vector<std::string> args{program};
    if (debugLevel != 0)
        args.push_back("-" + std::to_string(debugLevel));
    args.push_back("-C");
    addConfigOptions(&args);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The check is no service: the service manager must not hear from it.
    // A parameter file it cannot read is a finding at once, not after the
    // retries a start allows.
    std::vector<std::string> added = extraEnv;
    added.push_back("NQX_GETCONF_TIMES=1");
    added.push_back("NQX_GETCONF_INTERVAL=1");
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; e++)
        if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && strncmp(*e, "RECONFIG_CHECK=", 15) != 0 &&
            strncmp(*e, "NQX_GETCONF_", 12) != 0 && strncmp(*e, "ROQ_CHECK_", 10) != 0 &&
            !(fileAlone && setsParameter(*e)))
            envp.push_back(*e);
    for (std::string& a : added)
        envp.push_back(&a[0]);
    envp.push_back(nullptr);
    // Started without a copy of the daemon's image: a fork of a large
    // daemon holds the loop for as long as its page tables take to copy.
    pid_t child = -1;
    const int err =
        pfSpawnWithOutput(program.c_str(), argv.data(), envp.data(), nullptr, &child, out);
    if (err != 0) {
        errno = err;
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "posix_spawn", program.c_str());
        return -1;
    }
    return child;
}

// Starts a check into c; false after logging.
bool startCheckChild(checkChild* c, const std::vector<std::string>& extraEnv, bool fileAlone,
                     int timeoutMs) {
    int out = -1;
    const pid_t child = spawnCheck(extraEnv, fileAlone, &out);
    if (child < 0)
        return false;
    *c = checkChild{};
    c->pid = child;
    c->out = out;
    c->timeoutMs = timeoutMs;
    c->deadline = pfMonoMs() + timeoutMs;
    // The loop looks at it from now on, however long it waits otherwise.
    loopSideWorkAdded();
    return true;
}

// The check ended, or was ended at its deadline: collected, its output
// closed.
void endCheckChild(checkChild* c, bool timedOut, int status) {
    close(c->out);
    c->out = -1;
    c->pid = -1;
    c->timedOut = timedOut;
    c->status = status;
}

// Reads the check's output, waiting up to waitMs; true once it has ended
// or passed its deadline (then it is ended: endCheckChild).
bool checkChildEnded(checkChild* c, int waitMs) {
    const int64_t left = c->deadline - pfMonoMs();
    if (!c->outEnded && left > 0)
        readCheckOutput(c, static_cast<int>(std::min<int64_t>(waitMs, left)));
    int status = 0;
    pid_t got;
    while ((got = waitpid(c->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == c->pid) {
        // What it wrote last, now that it has ended.
        while (!c->outEnded && c->text.size() < 65536) {
            const size_t before = c->text.size();
            readCheckOutput(c, 0);
            if (c->text.size() == before)
                break;
        }
        endCheckChild(c, false, status);
        return true;
    }
    if (got < 0) {
        endCheckChild(c, false, 0x7f00);  // lost: counted as a failed check
        return true;
    }
    if (pfMonoMs() < c->deadline) {
        if (c->outEnded && waitMs > 0)
            usleep(static_cast<useconds_t>(std::min(waitMs, 10)) * 1000);
        return false;
    }
    kill(c->pid, SIGKILL);
    while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
    }
    endCheckChild(c, true, status);
    return true;
}

// The reconfiguration's check: at most one at a time.
checkChild run;

// A line of the banner the program prints at its start: its name and
// version, build, copyright, licence and binary type.  No finding.
bool bannerLine(const std::string& line) {
    static const std::set<std::string> lines = [] {
        std::set<std::string> l;
        std::istringstream in(versionBannerText_());
        for (std::string s; std::getline(in, s);) {
            s.erase(0, s.find_first_not_of(" \t"));
            if (!s.empty())
                l.insert(s);
        }
        return l;
    }();
    if (lines.count(line) != 0)
        return true;
    for (const char* start : {"Copyright ", "Use is subject to the terms", "binary type:"})
        if (line.compare(0, strlen(start), start) == 0)
            return true;
    // "ZEB 3.4.0 build 88888, Jul 6 2017"
    return line.compare(0, 4, "ZEB ") == 0 && line.find(" build ") != std::string::npos;
}

// The findings of a check's output, in order and each once: the messages
// it logged at LOG_WARNING or more severe, and the lines it wrote other
// than log lines and its banner (what it said before its log was open);
// not its verdict.
std::vector<std::string> checkFindings(const std::string& text) {
    std::vector<std::string> found;
    std::set<std::string> seen;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A log line: the time, "<pid>:<tid>", the level, the version, and
        // the message.
        std::istringstream words(line);
        std::string word;
        bool logLine = false, finding = false;
        for (int i = 0; i < 8 && words >> word; i++) {
            const size_t colon = word.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == word.size() ||
                word.find(':', colon + 1) != std::string::npos ||
                word.find_first_not_of("0123456789:") != std::string::npos)
                continue;
            logLine = true;
            std::string level, version;
            if (words >> level >> version && level.size() <= 2 &&
                level.find_first_not_of("0123456789") == std::string::npos &&
                std::stoi(level) <= LOG_WARNING) {
                std::getline(words, line);
                line.erase(0, line.find_first_not_of(' '));
                finding = true;
            }
            break;
        }
        if (!logLine) {
            line.erase(0, line.find_first_not_of(" \t"));
            finding = true;
        }
        while (!line.empty() && isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (!finding || line.empty() || line == "Checking Done. Warning(s)/error(s) found." ||
            (!logLine && bannerLine(line)))
            continue;
        if (seen.insert(line).second)
            found.push_back(line);
    }
    return found;
}

// A text in a file beside the parameter file, which a check reads in its
// place; removed when it goes.
struct standInFile {
    std::string path;
    standInFile() = default;
    standInFile(const standInFile&) = delete;
    standInFile& operator=(const standInFile&) = delete;
    ~standInFile() { drop(); }
    void drop() {
        if (!path.empty())
            unlink(path.c_str());
        path.clear();
    }
    // false after logging under fname.
    bool write(const char* fname, const std::string& filePath, const std::string& text) {
        std::string name = filePath + ".update.XXXXXX";
        const int fd = mkstemp(&name[0]);
        if (fd < 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "mkstemp", name.c_str());
            return false;
        }
        path = name;
        const bool whole =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (close(fd) != 0 || !whole) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "fwrite");
            return false;
        }
        return true;
    }
};

// The check of an update, while one runs: the file's new text and its
// text as it stands, each read by a check in the file's place, both with
// the file alone (no setting of the daemon's environment over it).  What
// the new text adds to the findings of the text as it stands is what
// refuses it: a warning the start gives already (about another file, say)
// is no fault of the update.
struct paramCheckRun {
    checkChild next, current;
    bool nextEnded = false, currentEnded = false;
    standInFile nextText, currentText;
};
paramCheckRun paramRun;

bool paramRunning() {
    return paramRun.next.pid > 0 || paramRun.current.pid > 0;
}

// Both checks have ended: 0 when the new text adds no finding, -1 after
// logging those it adds (each once), -2 after logging the time-out of the
// new text's check.
int paramVerdict(const checkChild& next, const checkChild& current) {
    static const char fname[] = "checkParamFile";
    if (checkPassed(next))
        return 0;
    // What the check of the text as it stands wrote too (its banner, at
    // least) is not the new text's.
    const std::vector<std::string> found = checkFindings(next.text);
    const std::vector<std::string> before = checkFindings(current.text);
    const std::set<std::string> known(before.begin(), before.end());
    std::vector<std::string> added;
    for (const std::string& f : found)
        if (known.count(f) == 0)
            added.push_back(f);
    // The same failure as the text as it stands, and nothing new: the next
    // start fares no worse than the last.
    const bool sameFailure = !next.timedOut && !current.timedOut && !checkPassed(current) &&
                             WIFEXITED(next.status) && WIFEXITED(current.status) &&
                             WEXITSTATUS(next.status) == WEXITSTATUS(current.status);
    if (sameFailure && added.empty())
        return 0;
    logCheckFailure(fname, LOG_WARNING, next);
    // Cut off at its limit: what it wrote so far is no verdict on the text.
    if (next.timedOut)
        return -2;
    // What the new text adds, or, when it adds no line of its own (it
    // ends otherwise), all it found; at most 100 lines.
    const std::vector<std::string>& shown = added.empty() ? found : added;
    for (size_t i = 0; i < shown.size() && i < 100; i++)
        nq_logmsg(LOG_WARNING, "%s: %.*s", fname,
                  static_cast<int>(std::min<size_t>(shown[i].size(), 512)), shown[i].c_str());
    return -1;
}

}  // namespace

int reconfigCheckStart(int checkTimeoutMs) {
    static const char fname[] = "reconfigCheck";
    if (run.pid > 0)
        return 0;
    // The operator reads why the daemon changed, or did not, from here on.
    nq_logmsg(LOG_NOTICE, "%s: a reconfiguration was asked; checking the new configuration with %s",
              fname, reconfigProgram().c_str());
    // The new image inherits this environment: the check reads with it.
    return startCheckChild(&run, {}, false, checkTimeoutMs) ? 0 : -1;
}

bool reconfigCheckRunning() {
    return run.pid > 0;
}

int reconfigCheckPoll(int waitMs) {
    if (run.pid <= 0)
        return -1;
    if (!checkChildEnded(&run, waitMs))
        return 1;
    const checkChild ended = std::move(run);
    run = checkChild{};
    return checkOutcome("reconfigCheck", LOG_ERR, ended);
}

int paramCheckStart(const char* filePath, const std::string& currentText,
                    const std::string& newText, int checkTimeoutMs) {
    static const char fname[] = "checkParamFile";
    if (paramRunning())
        return -1;
    paramRun.nextText.drop();
    paramRun.currentText.drop();
    paramRun.nextEnded = paramRun.currentEnded = false;
    if (!paramRun.nextText.write(fname, filePath, newText) ||
        !paramRun.currentText.write(fname, filePath, currentText)) {
        paramRun.nextText.drop();
        paramRun.currentText.drop();
        return -1;
    }
    // Each check reads its text in the parameter file's place; every other
    // file, path and message is the real start's.
    const std::string standInFor = std::string("ROQ_CHECK_PARAM_FILE=") + filePath;
    if (!startCheckChild(&paramRun.next,
                         {standInFor, "ROQ_CHECK_PARAM_TEXT=" + paramRun.nextText.path}, true,
                         checkTimeoutMs)) {
        paramRun.nextText.drop();
        paramRun.currentText.drop();
        return -1;
    }
    if (!startCheckChild(&paramRun.current,
                         {standInFor, "ROQ_CHECK_PARAM_TEXT=" + paramRun.currentText.path}, true,
                         checkTimeoutMs)) {
        kill(paramRun.next.pid, SIGKILL);
        int status = 0;
        while (waitpid(paramRun.next.pid, &status, 0) < 0 && errno == EINTR) {
        }
        endCheckChild(&paramRun.next, false, status);
        paramRun.nextText.drop();
        paramRun.currentText.drop();
        return -1;
    }
    return 0;
}

bool paramCheckRunning() {
    return paramRunning();
}

int paramCheckPoll(int waitMs) {
    if (!paramRunning())
        return -1;
    if (!paramRun.nextEnded)
        paramRun.nextEnded = checkChildEnded(&paramRun.next, waitMs);
    if (!paramRun.currentEnded)
        paramRun.currentEnded = checkChildEnded(&paramRun.current, paramRun.nextEnded ? waitMs : 0);
    if (!paramRun.nextEnded || !paramRun.currentEnded)
        return 1;
    paramRun.nextText.drop();
    paramRun.currentText.drop();
    const checkChild next = std::move(paramRun.next), current = std::move(paramRun.current);
    paramRun.next = checkChild{};
    paramRun.current = checkChild{};
    paramRun.nextEnded = paramRun.currentEnded = false;
    return paramVerdict(next, current);
}

namespace {

// An update's check that runs when the daemon re-executes: its children
// would outlive the image that waits for them, and its texts beside the
// parameter file would stay.
void abandonParamCheck() {
    for (checkChild* c : {&paramRun.next, &paramRun.current}) {
        if (c->pid <= 0)
            continue;
        kill(c->pid, SIGKILL);
        int status = 0;
        while (waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
        }
        endCheckChild(c, true, status);
    }
    paramRun.nextText.drop();
    paramRun.currentText.drop();
}

}  // namespace

void reconfig() {
    static const char fname[] = "reconfig()";
    nq_logmsg(LOG_INFO, "Restarting ROQ");
    abandonParamCheck();
    // The new image starts its own program: this one must not outlive us.
    stopEroqJob(fname);
    if (clearTimers_() > 0)
        sleep(2);
    termkservicesForExit();
    // The edits the writer still holds reach the disk before the new image
    // reads the files, and the requests that waited for them (a join, a
    // leave, a removal) are answered while their sockets and connections
    // are still open: the new image knows nothing of them.  Nothing below
    // edits a file.
    serveAllHeldAnswers();
    // The new image serves the same sockets: nobody takes the port between.
    keepRoqSocketsForExec();
    closeRoqSockets();
    chanCloseAll_();

    const std::string program = reconfigProgram();
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "reconfig: reexecing from %s", program.c_str());
    const std::vector<std::string> args = reconfigArgs(program);

    const std::string lock = lockEnvText(time(nullptr));
    const size_t eq = lock.find('=');
    setenv("NQX_ROQ_LOCK", lock.c_str() + eq + 1, 1);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG2, "reconfig: putenv <%s>", lock.c_str());

    setServiceReloading();
    fflush(nullptr);
    // The standard streams stay the daemon's: its output still goes where
    // its start sent it (a file, the journal).
    execDaemonInPlace_(program.c_str(), args, 1);
    nq_logmsg(LOG_ERR, "%s: procStart_ failed cc=%d error=%d", fname, -1, errno);
    ExitOnLogoff(fname);
}
