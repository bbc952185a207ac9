// Opening the daemon's port: the UDP server channel, with the start-up
// retries that let a restarted daemon wait for the old one to let go of
// the port, and the listening TCP channel beside it.
#include "base/roq/core/sock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/core/initconf.h"
#include "base/roq/core/startkeys.h"
#include "base/roq/core/startup.h"
#include "msg/chan.h"
#include "msg/namecache.h"
#include "msg/sock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {
const char kName[] = "initSock()";

const char* localName() {
    const char* me = nq_getmyhostname2();
    return me ? me : "";
}

// A whole number from 0 to most of a key, else the default after the key's
// warning.  The bound keeps a start from waiting for days on a typo.
int retryKey(int row, const char* warning, int def, long most) {
    const char* text = roqParams[row].value;
    if (text == nullptr)
        return def;
    long v;
    if (parseWholeInt(text, &v) && v >= 0 && v <= most)
        return static_cast<int>(v);
    nq_logmsg(LOG_WARNING, warning, kName, text, def);
    return def;
}

// Receive-buffer bytes asked per configured host, and the most asked for.
// One exchange pass brings a load vector from every host, and at a
// master's take-over every host's static information as well, while the
// first of them are still being worked through; the kernel charges each
// small datagram a little over a kilobyte and doubles what is asked.
constexpr long kRcvBufPerHost = 2048;
constexpr long kRcvBufMax = 64L * 1024 * 1024;

int configuredHosts() {
    int n = 0;
    if (myClusterPtr != nullptr)
        for (const hostNode* list : {myClusterPtr->hostList, myClusterPtr->clientList})
            for (const hostNode* h = list; h != nullptr; h = h->nextPtr)
                n++;
    return n;
}

// Raises the UDP socket's receive buffer to hold one exchange pass of the
// configured hosts; a buffer already that large is left alone.  A kernel
// that grants less is named once per process.
void sizeReceiveBuffer(int fd, int hosts) {
    static bool warned = false;
    const long want = std::min(kRcvBufMax, static_cast<long>(hosts) * kRcvBufPerHost);
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0 || have >= 2 * want)
        return;
    const int ask = static_cast<int>(want);
    // As root the kernel's ceiling for unprivileged sockets does not apply.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have < 2 * want && !warned) {
        warned = true;
        nq_logmsg(LOG_WARNING,
                  "%s: the UDP receive buffer holds %d bytes, less than the %ld that one exchange "
                  "pass of %d hosts needs; datagrams may be lost when many hosts report at once "
                  "(raise net.core.rmem_max)",
                  kName, have, 2 * want, hosts);
    }
}

void logPortInUse(const char* proto, int port) {
    nq_logmsg(LOG_ERR,
              "%s: chanServSocketExt_(). A socket operation has failed on the configured %s port "
              "<%hu> on host <%s>. Reason: <%m>. Fatal error. Either change the port number in "
              "%s.conf (%s_ROQ_PORT) or terminate the other process that is bound to the port.",
              kName, proto, static_cast<unsigned short>(port), localName(), paramPrefixLower,
              paramPrefix);
}
}  // namespace

void startupRetries(int* attempts, int* pauseSec) {
    *attempts = retryKey(RQP_NQX_ROQ_STARTUP_RETRY_TIMES,
                         "%s: The value of NQX_ROQ_STARTUP_RETRY_TIMES <%s> is not valid. "
                         "Defaulting to <%d>.",
                         2, 1000) +
                1;
    *pauseSec = retryKey(RQP_NQX_ROQ_STARTUP_RETRY_INTERVAL,
                         "%s: The value of NQX_ROQ_STARTUP_RETRY_INTERVAL <%s> is not valid. "
                         "Defaulting to %d seconds.",
                         5, 3600);
}

int daemonPortFor(int level) {
    if (const char* text = roqParams[RQP_ZEB_ROQ_PORT].value)
        return checkPort(text, "initSock");
    if (level != 0)
        return 36000;
    struct servent* se = getservbyname("roq", "udp");
    if (se == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Service roq/udp is unknown. Read %s Guide for help", kName,
                  paramPrefix);
        return 0;
    }
    return ntohs(static_cast<uint16_t>(se->s_port));
}

int initSock(int checkFlag) {
    (void)checkFlag;
    // 1. The port: a check resolves it as the start does (roqmain), never
    // with a default of its own.
    const int port = daemonPortFor(debugLevel);
    const bool portOk = port != 0;

    // 2. A virtual host binds the port registered for its name; this
    // system registers no per-host ports, so the cluster's port stays.
    clusterPort = static_cast<uint16_t>(port);
    if (virtualHostName != nullptr && portOk)
        nq_logmsg(LOG_DEBUG, "%s VIRTUAL <%s> will bind to port <%d>", kName, virtualHostName,
                  port);
    if (!portOk)
        return -1;

    // 3. The UDP socket.
    int attempts, pause;
    startupRetries(&attempts, &pause);
    int rc = -1;
    for (int i = 0; i < attempts; i++) {
        rc = chanServSocketExt_(SOCK_DGRAM, port, 0, 0);
        if (rc >= 0 || rc == CHAN_NO_RETRY)
            break;
        if (i + 1 < attempts && pause > 0)
            sleep(static_cast<unsigned>(pause));
    }
    if (rc < 0) {
        if (nqerrno == NQE_SOCK_SYS)
            logPortInUse("UDP", port);
        else
            nq_logmsg(LOG_ERR,
                      "%s: unable to UDP socket using port %d; another ROQ may be running. %M.",
                      kName, port);
        return -1;
    }
    roqSock = rc;
    sizeReceiveBuffer(chanSock_(roqSock), configuredHosts());

    // 4. Network order from here on.
    roqPort = htons(static_cast<uint16_t>(port));
    clusterPort = roqPort;

    // 5. The listener.
    rc = -1;
    for (int i = 0; i < 2; i++) {
        rc = chanServSocketExt_(SOCK_STREAM, port, SOMAXCONN, 0);
        if (rc >= 0 || rc == CHAN_NO_RETRY)
            break;
        if (i == 0)
            sleep(5);
    }
    if (rc < 0) {
        if (nqerrno == NQE_SOCK_SYS)
            logPortInUse("TCP", port);
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", kName, "chanServSocketExt_");
        return -1;
    }
    roqTcpSock = rc;
    // The loop takes every waiting connection in one pass and must find the
    // listener empty without blocking.
    if (io_nonblock_(chanSock_(roqTcpSock)) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kName, "io_nonblock_", roqTcpSock);
        return -1;
    }

    // 6. The port the listener got.
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    if (getsockname(chanSock_(roqTcpSock), reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kName, "getsockname", roqTcpSock);
        return -1;
    }
    tcpPort = bound.ss_family == AF_INET6
                  ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                  : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port;
    return 0;
}

void closeRoqSockets() {
    if (roqTcpSock >= 0)
        chanClose_(roqTcpSock);
    if (roqSock >= 0)
        chanClose_(roqSock);
    roqTcpSock = -1;
    roqSock = -1;
}
