// The select loop.
//
// This first form waits on the daemon's sockets and the emulated signals,
// at most 5 s a pass, and serves the stop request: a datagram is received
// and dropped, a connection accepted and closed, until the request
// dispatchers, the periodic timer and the channel table take their places.
#include "base/roq/core/loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/roq/core/service.h"
#include "base/roq/core/shutdown.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "nt/signals.h"
#include "platform/sockset.h"
#include "util/logger.h"

void roqLoop(int* readLoadFlag) {
    (void)readLoadFlag;
    static sockSet readSet;
    for (;;) {
        sockSetZero(&readSet);
        if (roqSock >= 0)
            sockSetAdd(&readSet, roqSock);
        if (roqTcpSock >= 0)
            sockSetAdd(&readSet, roqTcpSock);
        struct timeval timeout = {5, 0};
        if (debugLevel > 2)
            nq_logmsg(LOG_ERR, "%s: Before select: timeout.tv_sec=%d timeout.tv_usec=%d", "main",
                      static_cast<int>(timeout.tv_sec), static_cast<int>(timeout.tv_usec));
        int nReady = selectWithSignals_(0, &readSet, nullptr, nullptr, &timeout);
        if (nReady < 0 && errno != EINTR)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "main", "chanSelect_");

        if (stopRequested.load()) {
            nq_logmsg(LOG_NOTICE, "Service received STOP control");
            shutdownRoq();
        }
        if (debugLevel > 2)
            nq_logmsg(LOG_ERR, "%s: Afterselect: nfiles=%d", "main", nReady);
        if (nReady <= 0)
            continue;

        if (roqSock >= 0 && sockSetHas(&readSet, roqSock)) {
            char buf[64];
            (void)recv(roqSock, buf, sizeof buf, MSG_DONTWAIT);
        }
        if (roqTcpSock >= 0 && sockSetHas(&readSet, roqTcpSock)) {
            int s = accept(roqTcpSock, nullptr, nullptr);
            if (s >= 0)
                close(s);
        }
    }
}
