// The daemon's main: start-up in its fixed order, then the loop.  roqMain
// reads as the list of its steps, each a function of its own below.
//
// Order: what the layers below need registered; report start pending and
// running; the options; the parameter file (retried while it cannot be
// read); the log settings and the log; the cipher setting; the run-time
// keys; the master list; the start of a master candidate or of any other
// host; check mode; the password service; the loop.  Every fatal condition
// ends through ExitOnLogoff.  What check mode, and a start that meets a
// fault of the configuration, explain of it is startcheck.cc's.
#include "base/roq/core/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/slavestart.h"
#include "base/roq/conf/startkeys.h"
#include "base/roq/core/confreq.h"
#include "base/roq/core/console.h"
#include "base/roq/core/corelistener.h"
#include "base/roq/core/dynjoin.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/hostreport.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/loop.h"
#include "base/roq/core/membership.h"
#include "base/roq/core/paramsync.h"
#include "base/roq/core/reconfig.h"
#include "base/roq/core/runlock.h"
#include "base/roq/core/service.h"
#include "base/roq/core/slaveonly.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startcheck.h"
#include "base/roq/core/testenv.h"
#include "base/roq/core/timer.h"
#include "base/roq/load/confinfo.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/desktop.h"
#include "base/roq/load/election.h"
#include "base/roq/load/esroq.h"
#include "base/roq/load/hosttopo.h"
#include "base/roq/load/pcts.h"
#include "base/roq/load/perfdata.h"
#include "base/roq/load/simplugin.h"
#include "base/roq/load/topotree.h"
#include "base/roq/serve/refusallog.h"
#include "base/roq/serve/reply.h"
#include "cred/aesconf.h"
#include "cred/passwdsvc.h"
#include "cred/passwdtab.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/hostsfile.h"
#include "msg/initenv.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/reqcode.h"
#include "msg/signals.h"
#include "msg/sockio.h"
#include "msg/xtree.h"
#include "nt/idmap.h"
#include "nt/token.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/registry.h"
#include "platform/sockset.h"
#include "platform/system.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"
#include "util/procutil.h"
#include "util/profiler.h"
#include "util/sizeunit.h"
#include "util/strutil.h"
#include "util/threads.h"

namespace {

const char kMain[] = "main";
// How long an update of the parameter file waits for the check of its new
// text.
constexpr int kParamCheckMs = 30000;

const char* row(int r) {
    return roqParams[r].value;
}

bool isYes(const char* text) {
    return text != nullptr && strcasecmp(text, "y") == 0;
}

// What the options asked for besides the settings.
struct startOptions {
    int level = 0;          // the debug level the options give (-1, -2, -3)
    bool hostInfo = false;  // "-t" or "-T": print the host information
    bool topology = false;  // "-T": print the topology too
    int keepConsole = 1;
};

// A whole number of at least 1 from the environment, else the default.
int envCount(const char* name, int def) {
    const char* text = getenv(name);
    long v;
    if (text && parseWholeInt(text, &v) && v >= 1 && v <= INT_MAX)
        return static_cast<int>(v);
    return def;
}

// Opens the log while the parameter file cannot be read.
void openLogForConfFailure(const startOptions& opt) {
    int logDirRow = zebEnabled ? RQP_ZEB_LOGDIR : RQP_NQX_LOGDIR;
    int maskRow = zebEnabled ? RQP_ZEB_LOG_MASK : RQP_NQX_LOG_MASK;
    const char* envName = zebEnabled ? "ZEB_LOGDIR" : "NQX_LOGDIR";
    const char* fromEnv = getenv(envName);
    if (fromEnv != nullptr) {
        setRoqParamRow(logDirRow, fromEnv);
        nq_openlog("roq", row(logDirRow), debugLevel == 2, row(maskRow));
    } else {
        nq_openlog("roq", row(logDirRow), opt.hostInfo || debugLevel == 2, row(maskRow));
    }
}

// NQX_ENVDIR as given, when it named a file and was passed over.
std::string envDirPassedOver;
void noteEnvDirPassedOver(const std::string& dir, bool found);

// The parameter file, retried as NQX_GETCONF_TIMES and
// NQX_GETCONF_INTERVAL say; ends the daemon when every attempt fails.  A
// check (-C) is not a start that waits for its file: it says what is wrong
// at once and returns false.  When nqx.conf itself is at fault only nqx.conf
// is named: the orchestration layer's zeb.conf, which the reader looks for
// when nqx.conf does not turn that layer off, is named only when nqx.conf is
// fine and zeb.conf is what failed.
bool readParameterFile(const startOptions& opt) {
    if (initenv_(roqParams, envDir) == 0)
        return true;
    int err = nqerrno;
    const int openErrno = getConfOpenErrno_();
    openLogForConfFailure(opt);
    const char* path = getConfFailedPath_();
    const nqxConfState state = explainParameterFile();
    if (state == nqxConfState::missing)
        noteEnvDirPassedOver(envDirPassedOver, false);
    if (state == nqxConfState::fine) {
        if (zebEnabled && openErrno != 0) {
            errno = openErrno;
            nq_logmsg(LOG_ERR, "%s: initenv_:fopen(%s) failed, %m.", kMain, path);
        }
        if (err == NQE_NO_CONF_FILE || err == NQE_NO_ZEB_CONF) {
            errno = openErrno ? openErrno : ENOENT;
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", kMain, "initenv_:fopen", path);
        }
        nqerrno = err;
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", kMain, "initenv_", envDir ? envDir : "");
        if (err == NQE_ZEB_BAD_ENV && zebEnabled)
            explainZebKeysMissing();
        struct stat st;
        if (err == NQE_NO_ZEB_CONF && path != nullptr && stat(path, &st) != 0 && errno == ENOENT)
            explainZebConfWanted();
    }
    if (checkMode && !opt.hostInfo)
        return false;
    // Only a file that is not there yet (a configuration still being
    // copied or mounted) is worth waiting for; a file that is there and
    // wrong stays wrong.
    const bool zebMissing = state == nqxConfState::fine &&
                            (err == NQE_NO_CONF_FILE || err == NQE_NO_ZEB_CONF) &&
                            (openErrno == 0 || openErrno == ENOENT);
    if (state != nqxConfState::missing && !zebMissing)
        ExitOnLogoff(kMain);
    // A missing nqx.conf is searched for again at every try, in every
    // place in order: a file put in the first of them is the one read.
    std::string waitFor = path != nullptr && *path ? path : "nqx.conf";
    if (state == nqxConfState::missing)
        waitFor = "nqx.conf, looked for in " + nqxConfPlaces() + " in this order";
    else if (err == NQE_NO_ZEB_CONF)
        waitFor = "zeb.conf, looked for in " + zebConfPlaces() + " in this order";

    int times = envCount("NQX_GETCONF_TIMES", 20);
    int interval = envCount("NQX_GETCONF_INTERVAL", 5);
    nq_logmsg(LOG_WARNING,
              "%s: waiting for the parameter file %s: %d more tries, %d seconds apart "
              "(NQX_GETCONF_TIMES, NQX_GETCONF_INTERVAL in the environment)",
              kMain, waitFor.c_str(), times, interval);
    for (int i = 0; i < times; i++) {
        sleep(static_cast<unsigned>(interval));
        clearRoqParams();
        clearNqParams();
        // The reader keeps where it found (or did not find) each file: a
        // missing one is searched for again in all its places.
        resetConfPaths_();
        if (initenv_(roqParams, envDir) == 0)
            return true;
    }
    ExitOnLogoff(kMain);
}

// A directory as the start was given it, made absolute from the directory
// it was started in: the start later works in the program's directory, and
// every step (the cipher keys' reader too) must find the same files.
std::string absoluteFromHere(const char* dir) {
    if (dir == nullptr || *dir == '\0' || dir[0] == '/')
        return dir != nullptr ? dir : "";
    // (A re-executed daemon, or a check it runs, works elsewhere: the
    // directory of the first start is kept for it.)
    const std::string from = relativeSettingsBase_();
    if (from.empty())
        return dir;
    // The working directory is a physical path: a leading ".." is its
    // parent, as the kernel would take it.
    std::string base = from, rest = dir;
    for (;;) {
        if (rest == "." || rest == "..") {
            rest += "/";
        } else if (rest.compare(0, 2, "./") == 0) {
            rest.erase(0, 2);
        } else if (rest.compare(0, 3, "../") == 0) {
            rest.erase(0, 3);
            const size_t slash = base.rfind('/');
            base.erase(slash == 0 ? 1 : slash);
        } else if (rest.compare(0, 1, "/") == 0) {
            rest.erase(0, 1);
        } else {
            break;
        }
    }
    return base + (rest.empty() ? "" : (base == "/" ? "" : "/") + rest);
}

// Options, left to right.  Returns -1 to go on, else the process result.
int readOptions(int argc, char** argv, startOptions* opt) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        bool hasNext = i + 1 < argc;
        if (strcmp(a, "-d") == 0 && hasNext) {
            setEnvDir(absoluteFromHere(argv[++i]).c_str());
        } else if (strcmp(a, "-1") == 0) {
            setDebugLevel(1);
            opt->level = 1;
        } else if (strcmp(a, "-2") == 0) {
            setDebugLevel(2);
            opt->level = 2;
        } else if (strcmp(a, "-3") == 0) {
            setDebugLevel(3);
            opt->level = 3;
        } else if (strcmp(a, "-S") == 0) {
            // Service mode was chosen before main.
        } else if (strcmp(a, "-R") == 0 && hasNext) {
            restartService_(nullptr, argv[i + 1], 0, nullptr);
            return 0;
        } else if (strcmp(a, "-C") == 0) {
            setEnv_("RECONFIG_CHECK", "YES");
            fputs("\n", stderr);
            printBanner();
            setCheckMode(1);
            setDebugLevel(2);
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            // Asked for, the usage is an answer, not a mistake.
            printf("Usage: %s [-C] [-V] [-h] [-t] [-T] [-debug_level] [-d conf_dir]\n", argv[0]);
            printf(
                "  -C  check the configuration  -V  version  -t/-T  host facts\n"
                "  -1|-2|-3  debug level  -d  directory of nqx.conf  -m host  virtual host\n"
                "  -S  run as a systemd service  -D  no console  -R service  restart it\n");
            printf(
                "nqx.conf is read from $NQX_ENVDIR when it is set and holds one (that file\n"
                "wins over -d's), else from the -d directory, else from %s.\n"
                "A start needs root (as the service, systemctl start roq, has it); -C checks a\n"
                "configuration as any user and says what a start by that user would meet.\n",
                getSystemRootDir());
            return 0;
        } else if (strcmp(a, "-V") == 0) {
            printBanner();
            return 0;
        } else if (strcmp(a, "-D") == 0) {
            opt->keepConsole = 0;
        } else if (strcmp(a, "-m") == 0 && hasNext) {
            setVirtualHostName(argv[++i]);
            ns_setMyHostName_(1, virtualHostName);
        } else if (strcmp(a, "-n") == 0 && hasNext) {
            i++;
        } else if (strcmp(a, "-t") == 0 || strcmp(a, "-T") == 0) {
            setEnv_("RECONFIG_CHECK", "YES");
            setCheckMode(1);
            opt->keepConsole = 0;
            setDebugLevel(1);
            opt->hostInfo = true;
            if (a[1] == 'T')
                opt->topology = true;
        } else {
            usage(argv[0]);
        }
    }
    return -1;
}

// The directory of the running executable, for the working directory.
void chdirToExeDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return;
    *slash = '\0';
    if (chdir(path[0] ? path : "/") != 0)
        nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed, %m.", kMain, "chdir", path);
}

// The master list, retried while no host of it resolves and
// ZEB_ROQ_NETWORK_UNAVAIL_RETRY asks for it.  Returns the library error
// that the parse left (15 when it skipped a host).
int initMasterList() {
    for (;;) {
        nqerrno = 0;
        if (parseMasterList_() >= 0)
            return nqerrno;
        if (nqerrno == NQE_NOT_ENOUGH_HOSTS) {
            nq_logmsg(LOG_ERR, "There is no valid host in %s_MASTER_LIST", paramPrefix);
            explainMasterListWords(true);
            // Where the names were looked for: the cluster's hosts file
            // first, which may be the file that is missing.
            const std::string hosts = ns_hostsFilePath_();
            struct stat st;
            nq_logmsg(LOG_ERR,
                      "%s: %s_MASTER_LIST=\"%s\": no name resolves through the hosts file %s%s or "
                      "the system's resolver%s",
                      kMain, paramPrefix, row(RQP_ZEB_MASTER_LIST) ? row(RQP_ZEB_MASTER_LIST) : "",
                      hosts.empty() ? "(no hosts directory)" : hosts.c_str(),
                      !hosts.empty() && stat(hosts.c_str(), &st) != 0 ? " (missing)" : "",
                      relativeConfDirNote(hosts).c_str());
            if (isYes(row(RQP_ZEB_ROQ_NETWORK_UNAVAIL_RETRY))) {
                sleep(180);
                continue;
            }
        } else if (nqerrno == NQE_NO_MEM) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kMain, "malloc");
        }
        ExitOnLogoff("initMasterList");
    }
}

// The handler of the emulated child-ended signal.
int childEnded(int signo) {
    (void)signo;
    childExitCallback();
    return 0;
}

// The debug level a start with these options runs at: the options', else
// the file's (1 or 2), else 0.  A check judges by it, never by its own.
int startLevel(const startOptions& opt) {
    if (opt.level != 0 || row(RQP_ZEB_ROQ_DEBUG) == nullptr)
        return opt.level;
    const int fromFile = atoi(row(RQP_ZEB_ROQ_DEBUG));
    return (fromFile == 1 || fromFile == 2) ? fromFile : 0;
}

// The foreground daemon's own line: it runs, where, and where it logs.
void announceStart() {
    const char* me = nq_getmyhostname2();
    const char* path = getLogPath_();
    // Where the lines really go: a log file that was refused leaves only
    // the event log (syslog), besides this terminal's warnings.
    std::string where;
    if (getLogState_() == LOG_STATE_STDERR)
        where = "(standard error)";
    else if (getLogState_() == LOG_STATE_FILE && path != nullptr && *path != '\0')
        where = path;
    else if (path != nullptr && *path != '\0')
        where = std::string("(syslog only: the log file ") + path + " cannot be used)";
    else
        where = "(syslog only: no log file could be opened)";
    const std::string settings = settingsFilePath();
    const char* cluster = clusterNameOrNone();
    fprintf(stderr,
            "roq: host %s started in cluster %s, serving port %d (UDP and TCP); parameters %s; "
            "log %s\n",
            me ? me : "?",
            cluster != nullptr ? cluster
                               : "(not configured yet: waiting for the master's announcement)",
            static_cast<int>(ntohs(roqPort)), settings.c_str(), where.c_str());
    fflush(stderr);
}

void startPasswordService() {
    // Work started under a user's account finds the user's stored password.
    setStoredPasswordLookup(storedPasswordOf);
    // The socket's name carries the cluster: its id when it has one (the
    // daemon's own table holds it), else its name.
    const char* id = row(RQP_ZEB_CLUSTER_ID);
    if (id == nullptr || *id == '\0')
        id = row(RQP_NQX_CLUSTER_ID);
    if (id == nullptr || *id == '\0')
        id = clusterNameOrNone();
    setPasswdServiceCluster(id);
    thrThread_t thread;
    if (thrCreate_(&thread, passwdThrd, nullptr) != 0) {
        nq_logmsg(LOG_ERR, "%s: _beginthread_ex failed for password thread", kMain);
        nq_logmsg(LOG_WARNING, "Password services not available");
        return;
    }
    thrDetach_(thread);
    nq_logmsg(LOG_NOTICE, "Password service started");
}

}  // namespace

void printBanner() {
    fputs(
        "ZEB 3.4.0 build 88888, Jul 6 2017\n"
        "  Copyright the authors. All rights reserved.\n"
        "  Use is subject to the terms of the licence agreement.\n"
        "\n"
        "  binary type: win2003-x64\n",
        stderr);
}

void usage(const char* progName) {
    fprintf(stderr, "Usage");
    fprintf(stderr, ": %s [-C] [-V] [-h] [-t] [-T] [-debug_level] [-d conf_dir]\n", progName);
    setServiceStopped(-1);
    fflush(nullptr);
    _exit(-1);
}

namespace {

// A stop that comes while the daemon is still starting (its loop serves
// the emulated stop signal only once it runs): honoured at once, with the
// same message and result as a stop served by the loop.
void stopWhileStarting(int /*signo*/) {
    nq_logmsg(LOG_NOTICE, "Service received STOP control");
    nq_logmsg(LOG_INFO, "Roq shutting down: shutdown request received");
    setServiceStopped(0);
    // Only the standard streams: the starting thread may hold the lock of
    // a configuration file's stream while it waits in a read, and a flush
    // of every stream would wait for it for ever.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

// What the start's steps hand on to the ones after them.
struct startState {
    startOptions opt;
    int readLoadFlag = 0;            // the loop's load-reading flag
    const char* maskName = nullptr;  // the log mask chosen from the settings
    int listError = 0;               // what the master list's parse left
    std::string envDirGiven;         // NQX_ENVDIR as the daemon found it
};

// NQX_ENVDIR is where nqx.conf is looked for first; one that holds none is
// passed over for the next place.  Said, with the file read instead.
// A start whose parameter file is not found says it as well, with where
// nqx.conf is looked for instead.
void noteEnvDirPassedOver(const std::string& dir, bool found) {
    std::string read;
    // Before nqx.conf is read the orchestration layer counts as on.
    if (dir.empty() || (found && zebEnabled) || getNqxConfPath_(envDir, &read) != 0 ||
        read == dir + "/nqx.conf")
        return;
    struct stat st;
    const char* what = stat(dir.c_str(), &st) != 0 ? "does not exist"
                       : !S_ISDIR(st.st_mode)      ? "is a file, not a directory"
                                                   : "holds no nqx.conf";
    const std::string instead = found ? "the parameter file read is " + read
                                      : "nqx.conf is looked for in " + nqxConfPlaces();
    nq_logmsg(LOG_WARNING,
              "%s: NQX_ENVDIR=%s (in the environment) %s: it is passed over, and %s. Set "
              "NQX_ENVDIR to the directory that holds nqx.conf, or unset it.",
              kMain, dir.c_str(), what, instead.c_str());
}

// The layers below reach the core, the logger the name layer and the lock
// request's decoder the id mapping only through what is registered here,
// before anything can log or end the daemon.
void registerWithLayersBelow() {
    // Whatever ends the daemon from here on reports to the service manager.
    registerExitSteps();
    registerCoreListener();
    ns_joinLogger_();
    registerLockUserLookup_();
    // An update of the parameter file is written only when the check a
    // start makes passes on its new text.
    checkParamUpdates(kParamCheckMs);
}

// SIGTERM and SIGINT stop the daemon from here on, also while it waits for
// its parameter file or reads a long configuration.
void takeStopSignals() {
    ntSetStopWhileStarting(stopWhileStarting);
    ntSignal(NT_SIGNAL_STOP, shutdownService);
}

// 1. The service manager hears that the daemon is starting.  It hears that
// it runs only once the configuration is read and the sockets are open: a
// manager told earlier would report a start that then fails.
void reportStarting() {
    if (!setServiceStarting(2000)) {
        nq_openlog("roq", nullptr, 0, nullptr);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kMain, "setServiceStarting");
        ExitOnLogoff(kMain);
    }
}

// 2.
void initProcessState(startState* st) {
    st->readLoadFlag = 0;
    // Relative settings are taken from the directory the start was made
    // in, also by the re-executed daemon and the checks it runs.
    keepStartDirectory_();
    // The environment's configuration directories mean what they meant
    // where the start was begun, whichever directory it works in later.
    for (const char* name : {"NQX_ENVDIR", "ZEB_ENVDIR", "ZEB_CONFDIR"})
        if (const char* given = getenv(name); given != nullptr && *given != '\0')
            setEnv_(name, absoluteFromHere(given).c_str());
    if (const char* given = getenv("NQX_ENVDIR")) {
        st->envDirGiven = given;
        // A file is no directory to look in: passed over (and said, once
        // the log is open), for the reader and the directory chosen alike.
        struct stat sb;
        if (*given != '\0' && stat(given, &sb) == 0 && !S_ISDIR(sb.st_mode)) {
            envDirPassedOver = st->envDirGiven;
            unsetenv("NQX_ENVDIR");
        }
    }
    pfStartOnce();
    setTimeTextFlag_();
}

// 3. Options, and what they decide of the log and the name look-ups.
std::optional<int> takeOptions(int argc, char** argv, startState* st) {
    const int early = readOptions(argc, argv, &st->opt);
    if (early >= 0)
        return early;
    // In the foreground the terminal shows the warnings and the fatal
    // errors, wherever the log goes.
    if (!inService)
        setLogStderrEcho_(LOG_WARNING);
    // A check's findings are whatever any reader warns about, counted by
    // the logger rather than by each reader.
    if (checkMode && !st->opt.hostInfo)
        startLogFindingCount_();
    // A check resolves the cluster's names but answers no peer: the hosts
    // file's address index waits for a reverse look-up that may not come.
    if (checkMode)
        ns_setAddrIndexOnDemand_(1);
    // The check of an update's new text, before the text is in place: it
    // is read wherever the parameter file would be.
    const char* standInFor = getenv("ROQ_CHECK_PARAM_FILE");
    const char* standInText = getenv("ROQ_CHECK_PARAM_TEXT");
    if (checkMode && standInFor != nullptr && standInText != nullptr &&
        setParamFileStandIn_(standInFor, standInText) != 0) {
        fprintf(stderr, "%s: %s cannot be checked: %s\n", kMain, standInFor, strerror(errno));
        return -2;
    }
    return std::nullopt;
}

// 4, 5. The parameter file.
std::optional<int> readParameters(const startState& st) {
    setZebDaemonMode_();
    setEnv_("NQX_ROQ_API_NTRIES", "1");
    if (!readParameterFile(st.opt)) {
        nq_logmsg(LOG_WARNING, "Checking Done. Warning(s)/error(s) found.");
        return -2;
    }
    return std::nullopt;
}

// A mask name the logger takes as a level: one of the level names, or
// LOG_TRACE, which it reads as LOG_DEBUG.
bool maskNameTaken(const char* name) {
    return isValidLogMaskName_(name) || strcmp(name, "LOG_TRACE") == 0;
}

// 6, 7. The log settings of the two families, the log mask and the prefix
// words.
void settleLogSettings(startState* st) {
    static const int logPairs[][2] = {{RQP_ZEB_LOGDIR, RQP_NQX_LOGDIR},
                                      {RQP_ZEB_LOG_MASK, RQP_NQX_LOG_MASK},
                                      {RQP_ZEB_DEBUG_ROQ, RQP_NQX_DEBUG_ROQ},
                                      {RQP_ZEB_TIME_ROQ, RQP_NQX_TIME_ROQ}};
    for (const auto& pair : logPairs) {
        const char* zeb = roqParams[pair[0]].value;
        if (!zebEnabled || zeb == nullptr || *zeb == '\0')
            mirrorRoqParamRows(pair[0], pair[1]);
    }
    const char* maskName = row(RQP_NQX_LOG_MASK_ROQ);
    if (maskName == nullptr || !maskNameTaken(maskName))
        maskName = zebEnabled ? row(RQP_ZEB_LOG_MASK) : row(RQP_NQX_LOG_MASK);
    st->maskName = maskName;
    if (!zebEnabled) {
        useNqxParamPrefix();
    }
}

// 8. The configuration directory.
void chooseConfigDir(const startState& st) {
    if (envDir != nullptr) {
        setEnv_(zebEnabled ? "ZEB_ENVDIR" : "NQX_ENVDIR", envDir);
        return;
    }
    const char* dir = zebEnabled
                          ? (getenv("ZEB_ENVDIR") ? getenv("ZEB_ENVDIR") : getenv("ZEB_CONFDIR"))
                          : getenv("NQX_ENVDIR");
    if (dir != nullptr) {
        setEnvDir(dir);
        return;
    }
    setEnvDir(getSystemRootDir());
    if (st.opt.hostInfo)
        fprintf(stderr, "Environment variable %s is not defined.\n",
                zebEnabled ? "ZEB_ENVDIR or ZEB_CONFDIR" : "NQX_ENVDIR");
    if (st.opt.hostInfo || debugLevel > 1)
        fprintf(stderr, "Reading configuration from %s/%s.conf\n", envDir, paramPrefixLower);
}

// 8a. The start works in the program's directory (below debug level 2),
// from before its log is opened: relative paths of the settings (the log
// directory first) mean the same to every step, and a check resolves them
// as the start would.  The configuration directory is absolute by now
// (-d and the environment's were made so before anything was read).
void enterProgramDir(const startState& st) {
    if (startLevel(st.opt) >= 2)
        return;
    chdirToExeDir();
}

// 9. The stored-password cipher setting, read once the log (or, in a
// check, the terminal) takes the key file's faults: each names the file
// and what is wrong with it.
void readCipherSetting() {
    if (readAesConf(envDir) < 0) {
        nq_logmsg(LOG_ERR, "roq readAesConf error, exit.");
        ExitOnLogoff(kMain);
    }
}

// 10 - 13. Debug classes, log limits, the log itself.
void openDaemonLog(const startState& st) {
    getLogClass_(row(RQP_ZEB_DEBUG_ROQ), row(RQP_ZEB_TIME_ROQ));
    readLogLimits(1);
    readMulticoreAdjust();
    if (debugLevel > 1)
        nq_openlog("roq", row(RQP_ZEB_LOGDIR), 1, "LOG_DEBUG");
    else
        nq_openlog("roq", row(RQP_ZEB_LOGDIR), 0, st.maskName);
}

// A mask name the logger does not take as written: what the log's open
// says of it (a check's open, to the terminal, says nothing), and the file
// it is read from.  A misspelt name is a finding; LOG_TRACE, read as
// LOG_DEBUG, is not.
void noteLogMask(const char* maskName) {
    const char* message = nullptr;
    (void)getLogMaskFromName_(maskName, &message);
    if (maskName == nullptr || message == nullptr)
        return;
    const int level = strcmp(maskName, "LOG_TRACE") == 0 ? LOG_NOTICE : LOG_ERR;
    if (checkMode)
        nq_logmsg(level, "%s", message);
    const std::string key = maskName == row(RQP_NQX_LOG_MASK_ROQ)
                                ? std::string("NQX_LOG_MASK_ROQ")
                                : std::string(paramPrefix) + "_LOG_MASK";
    nq_logmsg(level, "%s: %s=%s is read from %s", kMain, key.c_str(), maskName,
              settingsFilePath().c_str());
}

// 14 - 17. The first lines of the log: the version, what the readers before
// the log found, the paired keys reconciled, the parameters at LOG_DEBUG.
void logStartBanner(const startState& st) {
    const char* maskName = st.maskName;
    if (const char* version = row(RQP_ZEB_ACTIVE_VERSION))
        checkZebVersion(version);
    setLogRotation_(logMaxSize, logMaxRotate);
    if (zebEnabled)
        nq_logmsg(LOG_NOTICE, "ZEB 3.4.0 build 88888, Jul 6 2017");
    nq_logmsg(LOG_INFO, "Roq starting...");
    if (inService)
        nq_logmsg(LOG_DEBUG,
                  "%s: monitor power notifications and operating-system version checks do not "
                  "exist on this system",
                  "serviceInit");
    // A unit of the operator's own with Type=notify that starts the daemon
    // without -S waits for a readiness it never hears, and times out.
    if (const char* notify = getenv("NOTIFY_SOCKET");
        !inService && !checkMode && notify != nullptr && *notify != '\0')
        nq_logmsg(LOG_WARNING,
                  "%s: NOTIFY_SOCKET is set (a service manager waits for this daemon's "
                  "readiness) but the daemon was started without -S, so it tells the manager "
                  "nothing and the start times out: add -S to the unit's command line (as the "
                  "installed roq.service has it), or make the unit Type=simple",
                  kMain);
    noteLogMask(maskName);
    noteEnvDirPassedOver(st.envDirGiven, true);
    if (const char* nsError = ns_getInitError_())
        nq_logmsg(LOG_ERR, "%s", nsError);
    // The cluster's hosts file was read before the log could take its
    // warnings.
    for (const std::string& warning : ns_hostsFileWarnings_())
        nq_logmsg(LOG_WARNING, "%s", warning.c_str());
    // So were the parameter files, whose keys given twice are said here.
    for (const std::string& warning : paramFileRepeatedKeys_())
        nq_logmsg(LOG_WARNING, "%s", warning.c_str());
    setROQParams(zebEnabled ? zebParamPairs : nqxParamPairs);
    if (maskName != nullptr && strcmp(maskName, "LOG_DEBUG") == 0) {
        nq_logmsg(LOG_DEBUG, "Logging the values of ROQ parameters:");
        for (configParam* p = roqParams; p->name; p++)
            if (p->value)
                nq_logmsg(LOG_DEBUG, "%s=%s", p->name, p->value);
        nq_logmsg(LOG_DEBUG, "Logging the values of base library parameters:");
        for (configParam* p = nqParams; p->name; p++)
            if (p->value)
                nq_logmsg(LOG_DEBUG, "%s=%s", p->name, p->value);
    }
}

// 18 - 24. The host's own keys, the debug level from the file, the UDP
// buffer.
std::optional<int> readHostSettings() {
    readHostKeys();
    readRoqDebugLevel();
    if (allocUdpBuffer() != 0)
        return 1;
    return std::nullopt;
}

// 25.
void keepConsoleIfAsked(const startState& st) {
    if (st.opt.keepConsole == 1 && debugLevel <= 1)
        keepConsoleStep();
}

// 26 - 31. Harvesting, the master list.
void readMasterList(startState* st) {
    if (checkHarvestConflict() == 0) {
        nq_logmsg(LOG_ERR,
                  "conflict configuration for harvesting, only one harvesting type can be "
                  "configured for the host, exit.");
        ExitOnLogoff(kMain);
    }
    if (row(RQP_ZEB_MASTER_LIST) == nullptr) {
        nq_logmsg(LOG_ERR, "%s_MASTER_LIST is missing.", paramPrefix);
        const std::string file = settingsFilePath();
        nq_logmsg(LOG_ERR,
                  "%s: %s has no %s_MASTER_LIST: add %s_MASTER_LIST=\"<host> ...\" there, the "
                  "master candidates by name, the first of them the master.",
                  kMain, file.c_str(), paramPrefix, paramPrefix);
        ExitOnLogoff(kMain);
    }
    ns_logIPv6Options();
    umask(022);
    st->listError = initMasterList();
    readSroqConfForUnreachable();
    takeMasterListCounts();
}

// 32. The stop signal; the local parameter files.
void readLocalFiles() {
    getThreadSigSocks();
    readLocalConf();
    setStartTime(static_cast<long>(time(nullptr)));
}

// 33. A host that takes its configuration from the master.
void checkConfFromMaster() {
    const char* getConf = row(RQP_ZEB_GET_CONF);
    if (getConf == nullptr || strcasecmp(getConf, "ROQ") != 0)
        return;
    if (masterCandidate) {
        nq_logmsg(LOG_ERR, "Master candidate can not set %s_GETCONF=ROQ.", paramPrefix);
        ExitOnLogoff("initMasterList");
    }
    if (row(RQP_ZEB_ROQ_PORT) == nullptr) {
        nq_logmsg(LOG_ERR, "roq port is not defined.");
        ExitOnLogoff(kMain);
    }
    if (checkPort(row(RQP_ZEB_ROQ_PORT), kMain) == 0)
        ExitOnLogoff(kMain);
}

// 34 - 57. The run-time keys.
void readRunTimeKeys(int argc, char** argv, const startState& st) {
    if (debugLevel < 2)
        chdirToExeDir();
    readEroqKeys();
    readDynHostTimeout();
    readPrivPorts();
    if (debugLevel != 0 && !checkMode)
        nq_logmsg(LOG_WARNING,
                  "%s: debug level %d: control requests are accepted without the port and "
                  "administrator checks",
                  kMain, debugLevel);
    readDynWaitTime();
    readDynHostKeys();
    readFeatureKeys();
    if (logClass & (LC_TRACE | LC_HANG))
        nq_logmsg(LOG_DEBUG, "%s: logclass=%x", kMain, logClass);
    nq_logmsg(LOG_NOTICE, "%s", cmdLineToString_(argc, argv));
    logBadNqxHostNetFIlters(kMain, nullptr);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: NQX_UNIT_FOR_LIMITS=<%d>", kMain,
                  nqParamValue(NQP_NQX_UNIT_FOR_LIMITS)
                      ? atoi(nqParamValue(NQP_NQX_UNIT_FOR_LIMITS))
                      : -1);
    if (st.listError == NQE_IGNORED) {
        nq_logmsg(LOG_WARNING, "Invalid or duplicated hostname in %s_MASTER_LIST. Ignoring host",
                  paramPrefix);
        explainMasterListWords(true);
    }
    explainMasterListWords(false);
    readHpcExtensions();
    takeMasterListCounts();
    buildMyHostTopology();
    readWqNetworkKeys();
    readTcpKeys();
}

// The key file, the cipher keys and, for a check of a host that is no
// master candidate, the start's own settings.
void checkStartFiles(const startState& st) {
    if (!checkKeyFile() && checkMode)
        noteConfigError();
    // A notice about the running daemon, not a finding of the files: a
    // check (also the one a reconfiguration runs first) must not fail on it.
    if (builtInCipherKeys() && !checkMode)
        nq_logmsg(LOG_WARNING,
                  "%s: no cipher key file (NQX_PASSWD_KEYFILE): stored passwords are enciphered "
                  "with the built-in keys, which anyone can read in the source",
                  kMain);
    // A host that is no master candidate ends its check below without the
    // cluster's files, so without the name its daemon's lock carries: its
    // port is resolved but not tried.
    if (checkMode && !st.opt.hostInfo && !masterCandidate)
        checkStartSettings(startLevel(st.opt), false);
}

// The hosts the cluster file lists, this one among them.
std::vector<std::string> clusterHostNames() {
    std::vector<std::string> names;
    if (myClusterPtr != nullptr)
        for (const hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
            if (h->hostName != nullptr)
                names.push_back(h->hostName);
    return names;
}

// This host and the master list's hosts: all that a host which is no
// candidate knows of its cluster before the master tells it.
std::vector<std::string> masterListHostNames() {
    std::vector<std::string> names;
    if (const char* me = nq_getmyhostname2())
        names.push_back(me);
    for (int i = 0; i < getMasterListCount_(); i++)
        if (const char* n = getMasterListEntry_(i))
            names.push_back(n);
    return names;
}

// 58 - 61. The two kinds of start: a master candidate reads the cluster's
// files; any other host starts from the master list and takes its
// configuration from the master.  A check of such a host ends here.
std::optional<int> startCandidateOrSlave(startState* st) {
    // The registered hosts never answer for a host this daemon knows, and
    // what a request from outside makes the daemon log passes its gates.
    installRegHostsGuard();
    installOutsideLineGate();
    if (masterCandidate) {
        TIMEIT(0, initAndConfig(checkMode, &st->readLoadFlag), "initAndConfig");
        // A Host line that leaves the type or model empty: this host's own
        // architecture decides them, as a slave's report decides its own.
        if (myHostPtr != nullptr && (myHostPtr->hostType == 0 || myHostPtr->hostModel == 0) &&
            initTypeModel(myHostPtr) != 0)
            nq_logmsg(LOG_WARNING, "%s: %s() failed.", kMain, "initTypeModel");
        checkExecutionUser(checkMode && !st->opt.hostInfo);
        if (!(checkMode && st->opt.hostInfo))
            checkLoopbackHosts(clusterHostNames());
        return std::nullopt;
    }
    if (!(checkMode && st->opt.hostInfo)) {
        noteSlaveStart();
        checkLoopbackHosts(masterListHostNames());
    }
    if (checkMode) {
        if (st->opt.hostInfo) {
            printHostInfo(st->opt.topology ? 1 : 0);
            return 0;
        }
        // The start of such a host does not judge its account: only a
        // candidate's does.
        if (getuid() != 0)
            nq_logmsg(LOG_NOTICE,
                      "%s: the account (uid %ld) is not checked: the start of a host that is no "
                      "master candidate does not check it.",
                      "checkExecutionUser()", static_cast<long>(getuid()));
        logParameterFileChecked();
        printf("Current host is a slave-only ROQ host\n");
        return -8;
    }
    static int started = 0;
    if (!started) {
        started = 1;
        slaveOnlyStart(checkMode, &st->readLoadFlag);
        slaveStartDone = 1;
        // Files from the master: wait for it and take them first.
        if (isGetConfFromRoq_())
            waitmasterann();
        detectLocalProcCounts();
    }
    return std::nullopt;
}

// The host's topology in its record, whether this daemon is the first
// candidate, and what follows from it.  A host-information check ends
// before.
std::optional<int> settleMasterRole(const startState& st) {
    if (checkMode && st.opt.hostInfo) {
        printHostInfo(st.opt.topology ? 1 : 0);
        return 0;
    }
    giveMyHostItsTopology();
    const char* me = nq_getmyhostname2();
    setMasterMe(masterCandidate && me != nullptr && getMasterListIndex_(me) == 0);
    ns_setLookupTimeout_(masterMe ? masterNslookupTimeout : -1);
    if (masterMe && loadRoqPlugin && !checkMode)
        sim_init();
    return std::nullopt;
}

// The end of a check: its result.
std::optional<int> endCheck(const startState& st) {
    if (!checkMode)
        return std::nullopt;
    if (!st.opt.hostInfo && masterCandidate)
        checkStartSettings(startLevel(st.opt), true);
    logParameterFileChecked();
    // Some readers keep their own marks besides what they logged.
    if (configErrorFlag == -2 || confCheckResult == -2 || !ns_hostsFileWarnings_().empty() ||
        logFindingCount_() > 0) {
        nq_logmsg(LOG_WARNING, "Checking Done. Warning(s)/error(s) found.");
        return -2;
    }
    nq_logmsg(LOG_INFO, "Checking Done.");
    return 0;
}

// One daemon per cluster per host: a second one would take the first one's
// local services (the password socket) from under it.
void claimHost() {
    const char* me = nq_getmyhostname2();
    if (takeRunLock(clusterNameOrNone(), me, static_cast<int>(ntohs(roqPort))) == -1)
        ExitOnLogoff(kMain);
}

// The daemon runs, as the terminal or the service manager hears: only
// right before the loop, which serves every request from its first pass
// (also during the first candidate's pause before it takes over), so that
// whoever is told the daemon is ready finds it answering.
void reportRunning() {
    if (!inService)
        announceStart();
    else if (!setServiceRunning())
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kMain, "setServiceRunning");
}

// 62 - 63. The kernel services and their event plug-ins; the first
// candidate's pause before it takes over as master begins.  The pause gives
// the cluster's other daemons, often started with it, the time to come up
// before its first announcement to every host.  The loop serves it (the
// daemon is up, and says so): it takes over once the pause is over.
void startKernelServicesAndMaster() {
    if (kserviceEnabled()) {
        initkservice();
        if (startEventPlugins(row(RQP_ZEB_LIBDIR), row(RQP_ZEB_EVENT_PLUGIN),
                              row(RQP_ZEB_EVENT_MASK)) < 0)
            nq_logmsg(LOG_ERR, "%s: failed to initialize event module", kMain);
    }
    if (masterMe)
        beginStartupPause(pfMonoMs() + startupPauseMs());
}

// 64 - 76. The last steps before the loop: the load indices of a
// candidate, the children's signal, the static external load programs, the
// timer, the first load readings, the password service, the audit lines.
void prepareLoop(startState* st) {
    if (masterCandidate)
        initMiscLiStruct();
    int stowd = getIsSTOWDCandidate();
    (void)stowd;
    ntSignal(NT_SIGNAL_CHILD, childEnded);
    if (masterCandidate)
        doStaticEroq();
    timerInit();
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Daemon running (%d,%d,%d)", kMain,
                  myClusterPtr != nullptr ? static_cast<int>(myClusterPtr->checkSum) : 0,
                  static_cast<int>(ntohs(roqPort)), 34);
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG,
                  "%s: sampleIntvl=%f exchIntvl=%f hostInactivityLimit=%d "
                  "masterInactivityLimit=%d retryLimit=%d",
                  kMain, static_cast<double>(sampleIntvl), static_cast<double>(exchIntvl),
                  static_cast<int>(hostInactivityLimit), static_cast<int>(masterInactivityLimit),
                  static_cast<int>(retryLimit));
    if (debugLevel < 2)
        chdirToExeDir();
    initReadLoad(0, &st->readLoadFlag);
    startPasswordService();
    initReadLoad(0, &st->readLoadFlag);
    localMaximaToUnit();
    if (getDesktopWindow())
        logDeskopClusterParam();
    auditLog_(1, "<%s>: Audit started successfully.", "roq");
    auditLog_(6, "<%s>: Daemon started successfully by uid <%ld>.", "roq",
              static_cast<long>(getuid()));
    // The configuration read's transients are freed by now; the heap keeps
    // its top (main.cc), so their pages go back here.
    heapGiveBack();
    setMemAttr(myHostTopology,
               myHostPtr != nullptr ? static_cast<float>(myHostPtr->statInfo.maxMem) : 0.0f);
    initCoreThreadCounts();
    readMandatoryDir();
    setNoGpuTopology(hasGpuTopologyResource() == 0 ? 1 : 0);
}

}  // namespace

int roqMain(int argc, char** argv) {
    registerWithLayersBelow();
    takeStopSignals();
    reportStarting();
    startState st;
    initProcessState(&st);
    if (auto end = takeOptions(argc, argv, &st))
        return *end;
    if (auto end = readParameters(st))
        return *end;
    settleLogSettings(&st);
    chooseConfigDir(st);
    enterProgramDir(st);
    openDaemonLog(st);
    logStartBanner(st);
    readCipherSetting();
    if (auto end = readHostSettings())
        return *end;
    keepConsoleIfAsked(st);
    readMasterList(&st);
    readLocalFiles();
    checkConfFromMaster();
    readRunTimeKeys(argc, argv, st);
    checkStartFiles(st);
    if (auto end = startCandidateOrSlave(&st))
        return *end;
    if (auto end = settleMasterRole(st))
        return *end;
    if (auto end = endCheck(st))
        return *end;
    claimHost();
    startKernelServicesAndMaster();
    prepareLoop(&st);
    takeTestLookupAllowance();
    takeTestSelectSlice();
    takeTestWriterGap();
    takeTestNameSeams();
    reportRunning();
    roqLoop(&st.readLoadFlag);
}
