// The console step of start-up.  Channels opened by the parameter reads
// are closed first, so that the client's daemon addresses, reset last,
// start from no channel at all.
#include "base/roq/core/console.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startkeys.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "util/logger.h"

namespace {
const char kMain[] = "main";
}

void keepConsoleStep() {
    chanCloseAll_();
    nq_logmsg(LOG_DEBUG,
              "%s: a console of its own and its control handler do not exist on this system",
              kMain);
    long pause;
    if (parseWholeInt(getenv("NQX_DEBUG_ROQ_STARTUP_SLEEPTIME"), &pause) && pause > 0 &&
        pause <= INT_MAX)
        sleep(static_cast<unsigned>(pause));

    auto doNice = [](int inc) {
        errno = 0;
        if (nice(inc) == -1 && errno != 0)
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kMain, "nice", inc);
    };
    doNice(-40);
    if (const char* v = roqParams[RQP_NQX_DAEMON_NICE_ROQ].value) {
        doNice(20);
        long n;
        if (parseWholeInt(v, &n) && n >= -20 && n <= 19) {
            doNice(static_cast<int>(n));
        } else {
            nq_logmsg(LOG_ERR,
                      "%s: %s <%s> is not valid; ignored. %s values must be between -20 and 19. "
                      "The default is %d.",
                      kMain, "NQX_DAEMON_NICE_ROQ", v, "NQX_DAEMON_NICE_ROQ", -20);
            doNice(-20);
        }
    }
    if (initRoqClientAddrs_() != 0)
        nq_logmsg(LOG_DEBUG, "%s: %s() failed. %M", kMain, "initRoqClientAddrs_");
}
