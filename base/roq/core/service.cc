// Program entry and service control.  The service manager of this system
// is systemd; the status reports themselves are the platform layer's
// (platform/service.h).
#include "base/roq/core/service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/roq/core/exit.h"
#include "base/roq/core/runlock.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "msg/signals.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/procutil.h"

extern char** environ;

std::string serviceName;
int serviceExitCode = 0;
int vistaOrLater = 1;
std::atomic<int> monitorPowerOn{1};
std::atomic<int> stopRequested{0};

namespace {
int (*gStopCallback)() = nullptr;
// The command line of the process, for a re-execution in place.
int gArgc = 0;
char** gArgv = nullptr;
int (*gDaemonMain)(int, char**) = nullptr;

// systemd runs this system (sd_booted's test).
bool underSystemd() {
    struct stat st;
    return lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// A unit name passed to systemctl: letters, digits and ":-_.\@" only, so
// that the name cannot become an option or another unit list.
bool isUnitName(const char* name) {
    if (name == nullptr || *name == '\0' || *name == '-' || strlen(name) > 200)
        return false;
    for (const char* p = name; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr(":-_.\\@", *p) == nullptr)
            return false;
    return true;
}

// The checks of start and restart: a service of this machine with a unit
// name; false (logged under fname) otherwise.
bool serviceNamed(const char* fname, const char* machine, const char* name) {
    if (machine != nullptr && *machine != '\0') {
        nq_logmsg(LOG_ERR, "%s: OpenSCManager failed: %s", fname,
                  "services of other machines cannot be controlled from here");
        return false;
    }
    if (!isUnitName(name)) {
        nq_logmsg(LOG_ERR, "%s: OpenService(%s) failed: %s", fname, name ? name : "",
                  "not a service name");
        return false;
    }
    return true;
}

// Runs "systemctl VERB -- NAME.service" and waits for it.  1 on exit 0.
int runSystemctl(const char* fname, const char* verb, const char* name) {
    std::string unit = name;
    if (unit.find('.') == std::string::npos)
        unit += ".service";
    const char* args[] = {"systemctl", verb, "--", unit.c_str(), nullptr};
    pid_t pid;
    int rc =
        posix_spawn(&pid, "/bin/systemctl", nullptr, nullptr, const_cast<char**>(args), environ);
    if (rc != 0) {
        errno = rc;
        nq_logmsg(LOG_ERR, "%s: StartService(%s) failed: %m", fname, name);
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        nq_logmsg(LOG_ERR, "%s: StartService(%s) failed: %s", fname, name, exitStatusText_(status));
        return 0;
    }
    return 1;
}

// Reads one value of the installation keys, the suffix's sub-key first.
int lookupInRegistry(const char* valueName, const char* family, const char* subKey, char* buf,
                     int size) {
    if (buf == nullptr || size <= 0)
        return 0;
    const char* makers[] = {"SOFTWARE\\Oruvan Tessaron\\%s",
                            "SOFTWARE\\Tessaron Computing Corporation\\%s"};
    for (const char* maker : makers) {
        char path[512];
        snprintf(path, sizeof path, maker, family);
        std::string keyPath = path;
        if (subKey != nullptr && *subKey != '\0')
            keyPath += std::string("\\") + subKey;
        pfRegKey key;
        if (pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, keyPath.c_str(), PF_KEY_QUERY, &key) != 0 &&
            pfRegOpenKey(PF_HKEY_LOCAL_MACHINE, keyPath.c_str(), PF_KEY_READ_32, &key) != 0)
            continue;
        char value[1024];
        size_t len = sizeof value;
        int type = 0;
        int rc = pfRegQueryValue(&key, valueName, &type, value, &len);
        pfRegCloseKey(&key);
        if (rc != 0 || type != PF_REG_SZ || len == 0)
            return 0;
        value[sizeof value - 1] = '\0';
        snprintf(buf, static_cast<size_t>(size), "%s", value);
        return 1;
    }
    return 0;
}
}  // namespace

bool startedWithOption(const char* option) {
    for (int i = 1; i < gArgc && gArgv != nullptr; i++)
        if (gArgv[i] != nullptr && strcmp(gArgv[i], option) == 0)
            return true;
    return false;
}

int programEntry(int argc, char** argv, int (*daemonMain)(int, char**)) {
    gDaemonMain = daemonMain;
    gArgc = argc;
    gArgv = argv;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "-S") == 0) {
            setRunningAsService(1);
            break;
        }
    }
    if (inService) {
        serviceMain(argc, argv);
        return serviceExitCode;
    }
    serviceExitCode = gDaemonMain(argc, argv);
    return serviceExitCode;
}

void serviceMain(int argc, char** argv) {
    const char* name = getenv("ROQ_SERVICE_NAME");
    serviceName = (name != nullptr && *name != '\0') ? name : "roq";
    if (!serviceInit(serviceName.c_str(), stopRequestCallback)) {
        serviceExitCode = -1;
        return;
    }
    setConfRetryLimit_(90);
    serviceExitCode = gDaemonMain(argc, argv);
    serviceStop(serviceExitCode);
}

int serviceInit(const char* name, int (*stopCallback)()) {
    setRunningAsService(1);
    gStopCallback = stopCallback;
    vistaOrLater = 1;
    setServiceStarting(10000);

    const char* dash = name ? strchr(name, '-') : nullptr;
    const char* suffix = dash ? dash + 1 : nullptr;
    char dir[1024];
    if (lookupConfDirInRegistry(suffix, dir, sizeof dir))
        setEnv_("ZEB_CONFDIR", dir);
    if (lookupEnvDirInRegistry(suffix, dir, sizeof dir))
        setEnv_("NQX_ENVDIR", dir);
    else
        setEnv_("NQX_ENVDIR", "");
    return 1;
}

int serviceStop(int exitCode) {
    setServiceStopped(exitCode);
    return 1;
}

int setServiceStatus(int state, int controls, int win32Code, int exitCode, int waitHintMs) {
    (void)controls;
    (void)win32Code;
    switch (state) {
        case 1:
            return setServiceStopped(exitCode);
        case 2:
            return setServiceStarting(waitHintMs);
        case 3:
            return setServiceStopPending(waitHintMs);
        case 4:
            return setServiceRunning();
        default:
            nq_logmsg(LOG_DEBUG, "%s: state %d has no counterpart on this system",
                      "setServiceStatus", state);
            return 1;
    }
}

void serviceHandler(int control) {
    static const char fname[] = "serviceHandler";
    if (!inService)
        return;
    int reported;
    switch (control) {
        case 1:  // stop
        case 5:  // shutdown
            reported = setServiceStopPending(1000);
            if (gStopCallback != nullptr)
                gStopCallback();
            break;
        case 4:  // interrogate
            reported = pfServiceReportAgain();
            break;
        default:
            nq_logmsg(LOG_WARNING, "%s: Unexpected control %d", fname, control);
            reported = pfServiceReportAgain();
            break;
    }
    if (!reported)
        nq_logmsg(LOG_ERR, "%s: SetServiceStatus failed: %N", fname);
}

int stopRequestCallback() {
    return ntSendSignal(NT_SIGNAL_STOP);
}

int shutdownService(int signo) {
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Invoked, signo=%d", "shutdownService", signo);
    stopRequested.store(1);
    return 0;
}

int consoleCtrlHandler(int ctrlType) {
    if (ctrlType == 5)
        ExitOnLogoff("ExitOnLogoff()");
    return 0;
}

int startService_(const char* machine, const char* name, int argc, char** argv) {
    static const char fname[] = "startService_";
    (void)argc;
    (void)argv;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Starting service \"%s\" on machine \"%s\"", fname,
                  name ? name : "", machine ? machine : "");
    if (!serviceNamed(fname, machine, name))
        return 0;
    if (!underSystemd()) {
        nq_logmsg(LOG_ERR, "%s: OpenSCManager failed: %s", fname, "no service manager");
        return 0;
    }
    if (!runSystemctl(fname, "start", name))
        return 0;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Service \"%s\" started", fname, name);
    return 1;
}

int restartService_(const char* machine, const char* name, int argc, char** argv) {
    static const char fname[] = "restartService_";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Restarting service \"%s\" on machine \"%s\"", fname,
                  name ? name : "", machine ? machine : "");
    if (!serviceNamed(fname, machine, name))
        return 0;
    if (underSystemd()) {
        // systemctl waits for a stopping unit before it starts it again.
        if (!runSystemctl(fname, "restart", name))
            return 0;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Service \"%s\" restarted", fname, name);
        return 1;
    }

    // No service manager: this program becomes the daemon again, with the
    // start arguments, or with its own command line less "-R NAME".
    std::vector<char*> args;
    args.push_back(gArgv != nullptr && gArgc > 0 ? gArgv[0] : const_cast<char*>("roq"));
    if (argc > 0 && argv != nullptr) {
        for (int i = 0; i < argc; i++)
            args.push_back(argv[i]);
    } else {
        for (int i = 1; i < gArgc; i++) {
            if (strcmp(gArgv[i], "-R") == 0 && i + 1 < gArgc) {
                i++;
                continue;
            }
            args.push_back(gArgv[i]);
        }
    }
    nq_logmsg(LOG_INFO, "%s: no service manager; running \"%s\" again in place", fname, name);
    execDaemonInPlace_(nullptr, std::vector<std::string>(args.begin(), args.end()), 1);
    nq_logmsg(LOG_ERR, "%s: StartService(%s) failed: %m", fname, name);
    return 0;
}

int execDaemonInPlace_(const char* path, const std::vector<std::string>& args, int keepStdio) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // Nothing of this image's descriptors may reach the next one but its
    // standard streams, the run lock and the bound sockets it keeps.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        long max = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (max > 0 ? max : 65536); fd++) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0)
                fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    if (!keepStdio) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            for (int fd = 0; fd < 3; fd++)
                if (fd != null)
                    dup2(null, fd);
            if (null > 2)
                close(null);
        }
    }
    // The run lock stays held: the new image finds its descriptor, so
    // that nobody takes the lock in between.
    runLockKeptOnExec();
    roqSocketsKeptOnExec();
    execv(path != nullptr ? path : "/proc/self/exe", argv.data());
    const int err = errno;
    runLockClosedOnExec();
    errno = err;
    return -1;
}

int lookupConfDirInRegistry(const char* subKey, char* buf, int size) {
    return lookupInRegistry("ZEB_CONFDIR", "ZEB", subKey, buf, size);
}

int lookupEnvDirInRegistry(const char* subKey, char* buf, int size) {
    return lookupInRegistry("NQX_ENVDIR", "NQX", subKey, buf, size);
}

int setConfDirEnvFromRegistry(const char* clusterId) {
    const char* id = clusterId ? clusterId : getenv("ZEB_CLUSTER_ID");
    char dir[1024];
    if (lookupConfDirInRegistry(id, dir, sizeof dir))
        setEnv_("ZEB_CONFDIR", dir);
    if (lookupEnvDirInRegistry(id, dir, sizeof dir))
        setEnv_("NQX_ENVDIR", dir);
    return 1;
}

void resetServiceState_() {
    pfResetServiceStatus_();
    serviceName.clear();
    serviceExitCode = 0;
    monitorPowerOn.store(1);
    stopRequested.store(0);
    gStopCallback = nullptr;
    gArgc = 0;
    gArgv = nullptr;
}
