// Re-execution in place.  exec keeps the process id, so the service
// manager keeps tracking the daemon; it is told RELOADING=1 here, and the
// new image's start-up reports READY=1.  Under a service manager the new
// image runs as a service again ("-S").
#include "base/roq/core/reconfig.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/roq/core/exit.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/load/eroq.h"
#include "msg/chan.h"
#include "platform/system.h"
#include "util/logger.h"
#include "util/threads.h"

std::string reconfigProgram() {
    const char* dir = getenv("ZEB_SERVERDIR");
    if (dir != nullptr && *dir != '\0')
        return std::string(dir) + "/roq";
    return "/proc/self/exe";
}

std::vector<std::string> reconfigArgs(const std::string& program) {
    // The new image's name is the program's real path, as a start gives it.
    std::string name = program;
    if (program == "/proc/self/exe") {
        char path[4096];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n > 0)
            name.assign(path, static_cast<size_t>(n));
    }
    std::vector<std::string> args{name};
    if (inService)
        args.push_back("-S");
    if (debugLevel != 0)
        args.push_back("-" + std::to_string(debugLevel));
    if (envDir != nullptr && *envDir != '\0' && strcmp(envDir, getSystemRootDir()) != 0) {
        args.push_back("-d");
        args.push_back(envDir);
    }
    return args;
}

void reconfig() {
    static const char fname[] = "reconfig()";
    nq_logmsg(LOG_INFO, "Restarting ROQ");
    // The new image starts its own program: this one must not outlive us.
    stopEroqJob(fname);
    if (clearTimers_() > 0)
        sleep(2);
    // A service that does not run needs no time to stop.
    if (kserviceEnabled() && druRec.pid >= 0) {
        termkservice(&druRec);
        sleep(2);
    }
    if (kserviceEnabled() && masterMe && kaxdRec.pid >= 0) {
        termkservice(&kaxdRec);
        sleep(2);
    }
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
    execDaemonInPlace_(program == "/proc/self/exe" ? nullptr : program.c_str(), args,
                       debugLevel >= 2);
    nq_logmsg(LOG_ERR, "%s: procStart_ failed cc=%d error=%d", fname, -1, errno);
    ExitOnLogoff(fname);
}
