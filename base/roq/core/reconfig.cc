// Re-execution in place.  exec keeps the process id, so the service
// manager keeps tracking the daemon; it is told RELOADING=1 here, and the
// new image's start-up reports READY=1.  Under a service manager the new
// image runs as a service again ("-S").
#include "base/roq/core/reconfig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/roq/core/exit.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/eroq.h"
#include "msg/chan.h"
#include "platform/clock.h"
#include "platform/system.h"
#include "util/logger.h"
#include "util/loopwork.h"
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

// The check under way: at most one at a time, read beside the loop.
struct checkRun {
    pid_t pid = -1;
    int out = -1;  // its output, non-blocking
    bool outEnded = false;
    int64_t deadline = 0;
    int timeoutMs = 0;
    std::string text;
};
checkRun run;

// Takes what the check wrote so far, at most 64 KiB of it, waiting up to
// waitMs for more; marks the end of its output.
void readCheckOutput(int waitMs) {
    struct pollfd pfd = {run.out, POLLIN, 0};
    const int r = poll(&pfd, 1, waitMs);
    if (r <= 0)
        return;
    for (;;) {
        char buf[4096];
        const ssize_t n = read(run.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;  // nothing more for now
        if (n == 0) {
            run.outEnded = true;
            return;
        }
        if (run.text.size() < 65536)
            run.text.append(buf, static_cast<size_t>(n));
    }
}

// A check has ended (status) or passed its deadline (timedOut) having
// written text: 0 when it passed, -1 after logging its findings under
// fname at level.
int checkOutcome(const char* fname, int level, bool timedOut, int status, const std::string& text,
                 int timeoutMs) {
    const bool slaveOnly = text.find("Current host is a slave-only ROQ host") != std::string::npos;
    const bool passed =
        !timedOut && WIFEXITED(status) &&
        (WEXITSTATUS(status) == 0 || (slaveOnly && WEXITSTATUS(status) == (-8 & 0xff)));
    if (passed)
        return 0;
    if (timedOut)
        nq_logmsg(level, "%s: the check of the new configuration took more than %d s", fname,
                  timeoutMs / 1000);
    else
        nq_logmsg(level, "%s: the new configuration does not pass its check (%s %d)", fname,
                  WIFEXITED(status) ? "exit status" : "signal",
                  WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    // The findings, at most 100 lines of them.
    size_t pos = 0;
    for (int lines = 0; pos < text.size() && lines < 100; lines++) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        if (end > pos)
            nq_logmsg(level, "%s: %.*s", fname, static_cast<int>(std::min<size_t>(end - pos, 512)),
                      text.c_str() + pos);
        pos = end + 1;
    }
    return -1;
}

// The check under way has ended or passed its deadline.
int checkVerdict(bool timedOut, int status) {
    const std::string text = std::move(run.text);
    const int timeoutMs = run.timeoutMs;
    close(run.out);
    run = checkRun{};
    return checkOutcome("reconfigCheck", LOG_ERR, timedOut, status, text, timeoutMs);
}

// Starts the program's check mode (-C) with the daemon's own debug level,
// -d and -m, and extraEnv added to its environment; its output goes to
// *out (non-blocking).  The child's pid, or -1 after logging.
pid_t spawnCheck(const std::vector<std::string>& extraEnv, int* out) {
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
            strncmp(*e, "NQX_GETCONF_", 12) != 0 && strncmp(*e, "ROQ_CHECK_", 10) != 0)
            envp.push_back(*e);
    for (std::string& a : added)
        envp.push_back(&a[0]);
    envp.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "pipe2");
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "fork");
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        close_range(3, ~0U, 0);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    (void)fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    *out = pipeFds[0];
    return child;
}

}  // namespace

int reconfigCheckStart(int checkTimeoutMs) {
    static const char fname[] = "reconfigCheck";
    if (run.pid > 0)
        return 0;
    // The operator reads why the daemon changed, or did not, from here on.
    nq_logmsg(LOG_NOTICE, "%s: a reconfiguration was asked; checking the new configuration with %s",
              fname, reconfigProgram().c_str());
    int out = -1;
    const pid_t child = spawnCheck({}, &out);
    if (child < 0)
        return -1;
    run.pid = child;
    loopSideWorkAdded();
    run.out = out;
    run.outEnded = false;
    run.timeoutMs = checkTimeoutMs;
    run.deadline = pfMonoMs() + checkTimeoutMs;
    run.text.clear();
    return 0;
}

int checkParamFileNow(const char* candidatePath, const char* filePath, int checkTimeoutMs) {
    static const char fname[] = "checkParamFile";
    // The check reads the new text in the parameter file's place; every
    // other file, path and message is the real start's.
    int out = -1;
    const pid_t child = spawnCheck({std::string("ROQ_CHECK_PARAM_FILE=") + filePath,
                                    std::string("ROQ_CHECK_PARAM_TEXT=") + candidatePath},
                                   &out);
    if (child < 0)
        return -1;
    const int64_t deadline = pfMonoMs() + checkTimeoutMs;
    std::string text;
    bool ended = false;
    int status = 0;
    // Takes what the check wrote, waiting up to waitMs; marks its end.
    auto take = [&](int waitMs) {
        struct pollfd pfd = {out, POLLIN, 0};
        while (!ended && poll(&pfd, 1, waitMs) > 0) {
            char buf[4096];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ended = n == 0;
                return;
            }
            if (text.size() < 65536)
                text.append(buf, static_cast<size_t>(n));
            waitMs = 0;
        }
    };
    for (int64_t left; (left = deadline - pfMonoMs()) > 0;) {
        const int slice = static_cast<int>(std::min<int64_t>(left, 20));
        if (!ended)
            take(slice);
        else
            usleep(static_cast<useconds_t>(slice) * 1000);
        pid_t got;
        while ((got = waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (got == child || got < 0) {
            take(0);
            close(out);
            return checkOutcome(fname, LOG_WARNING, false, got == child ? status : 0x7f00, text,
                                checkTimeoutMs);
        }
    }
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(out);
    return checkOutcome(fname, LOG_WARNING, true, status, text, checkTimeoutMs);
}

bool reconfigCheckRunning() {
    return run.pid > 0;
}

int reconfigCheckPoll(int waitMs) {
    if (run.pid <= 0)
        return -1;
    const int64_t left = run.deadline - pfMonoMs();
    if (!run.outEnded && left > 0)
        readCheckOutput(static_cast<int>(std::min<int64_t>(waitMs, left)));
    int status = 0;
    pid_t got;
    while ((got = waitpid(run.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == run.pid) {
        // What it wrote last, now that it has ended.
        while (!run.outEnded && run.text.size() < 65536) {
            const size_t before = run.text.size();
            readCheckOutput(0);
            if (run.text.size() == before)
                break;
        }
        return checkVerdict(false, status);
    }
    if (got < 0)
        return checkVerdict(false, 0x7f00);  // lost: counted as a failed check
    if (pfMonoMs() < run.deadline) {
        if (run.outEnded && waitMs > 0)
            usleep(static_cast<useconds_t>(std::min(waitMs, 10)) * 1000);
        return 1;
    }
    kill(run.pid, SIGKILL);
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return checkVerdict(true, status);
}

void reconfig() {
    static const char fname[] = "reconfig()";
    nq_logmsg(LOG_INFO, "Restarting ROQ");
    // The new image starts its own program: this one must not outlive us.
    stopEroqJob(fname);
    if (clearTimers_() > 0)
        sleep(2);
    termkservicesForExit();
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
    execDaemonInPlace_(program.c_str(), args, debugLevel >= 2);
    nq_logmsg(LOG_ERR, "%s: procStart_ failed cc=%d error=%d", fname, -1, errno);
    ExitOnLogoff(fname);
}
