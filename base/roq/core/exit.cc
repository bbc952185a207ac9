// The daemon core's steps of the fatal exit.
#include "base/roq/core/exit.h"

#include "base/roq/conf/startvars.h"
#include "base/roq/core/service.h"
#include "base/roq/place/newparser.h"
#include "cred/passwdsvc.h"
#include "util/logger.h"

namespace {

void coreExitSteps(const char* name, int status) {
    // A check that ends here names the parameter file it read, as one that
    // runs to its end does.
    if (checkMode)
        nq_logmsg(LOG_INFO, "%s: the parameter file checked is %s", "main",
                  settingsFilePath().c_str());
    if (!setServiceStopPending(10000))
        nq_logmsg(LOG_WARNING, "%s: Failed to notify SCM of stopping status: %N", name);
    if (!setServiceStopped(status))
        nq_logmsg(LOG_WARNING, "%s: Failed to notify SCM of stopped status: %N", name);
    if (newParser)
        freeParser();
    // The password socket's file goes with the daemon, after everything
    // else of the exit.
    removePasswdSocket();
}

}  // namespace

void registerExitSteps() {
    setExitSteps(coreExitSteps);
}
