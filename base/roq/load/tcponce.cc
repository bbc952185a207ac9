// One message over a fresh TCP connection.
#include "base/roq/load/tcponce.h"

#include <sys/socket.h>

#include <cstdlib>

#include "msg/chan.h"
#include "util/logger.h"
#include "util/params.h"

int sendOnceOverTcp(const char* fname, const struct sockaddr_storage* to, const char* buf, int len,
                    bool logRefused) {
    const int chan = chanClientSocketExt_(to->ss_family, SOCK_STREAM, 0, CHAN_OPT_PRIV_IF_ROOT);
    if (chan < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanClientSocketExt_");
        return -2;
    }
    struct linger lg = {1, 30};
    if (setsockopt(chanSock_(chan), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "setsockopt");
    int secs = 5;
    if (const char* t = nqParamValue(NQP_NQX_API_CONNTIMEOUT); t != nullptr && atoi(t) >= 1)
        secs = atoi(t);
    struct sockaddr_storage copy = *to;
    int rc = 0;
    if (chanConnectExt_(chan, reinterpret_cast<struct sockaddr*>(&copy), secs * 1000) < 0) {
        if (logRefused)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanConnectExt_");
        rc = -1;
    } else if (chanWrite_(chan, buf, len) != len) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanWrite_");
        rc = -2;
    }
    chanClose_(chan);
    return rc;
}
