// The daemon's fatal exit: log, tell the service manager, end the process.
//
// The service manager learns of the stop once, with STOPPING=1, right
// before the process ends: the Windows "stop pending" and "stopped" reports
// both become that one message, and the exit status tells the rest.
#include "base/roq/core/exit.h"

#include <cstdlib>
#include <cstring>

#include "platform/service.h"
#include "util/logger.h"

namespace {
exitHookFn gExitHook = nullptr;
}

void setExitHook(exitHookFn hook) {
    gExitHook = hook;
}

void ExitOnLogoff(const char* reason) {
    const char* name = reason ? reason : "";
    if (strcmp(name, "ExitOnLogoff()") == 0)
        nq_logmsg(LOG_WARNING,
                  "%s: ROQ has exited because the cluster administrator has logged off.", name);
    else
        nq_logmsg(LOG_ERR, "%s: ROQ has exited due to a fatal error.", name);

    if (pfServiceNotify("STOPPING=1") < 0)
        nq_logmsg(LOG_WARNING, "%s: Failed to notify SCM of stopping status: %N", name);

    const int status = -1;
    if (gExitHook != nullptr)
        gExitHook(status);
    exit(status);
}
