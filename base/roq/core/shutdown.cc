// The orderly stop.  The external load program and the kernel services
// that it also stops join this as they land.
#include "base/roq/core/shutdown.h"

#include <unistd.h>

#include <cstdio>

#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "util/logger.h"

void shutdownRoq() {
    setServiceStopPending(10000);
    closeRoqSockets();
    nq_logmsg(LOG_INFO, "Roq shutting down: shutdown request received");
    setServiceStopPending(10000);
    setServiceStopPending(10000);
    setServiceStopPending(10000);
    setServiceStopped(0);
    fflush(nullptr);
    _exit(0);
}
