// Opening the daemon's port.
//
// This is the first form: plain sockets on the IPv4 wildcard address, one
// attempt each.  The channel table, the start-up retries and the virtual
// host's own port come with the channel layer.
#include "base/roq/core/sock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/roq/core/initconf.h"
#include "base/roq/core/roqparams.h"
#include "base/roq/core/startup.h"
#include "msg/namecache.h"
#include "util/logger.h"

int roqSock = -1;
int roqTcpSock = -1;
uint16_t roqPort = 0;
uint16_t clusterPort = 0;
uint16_t tcpPort = 0;

namespace {
int bindSocket(int type, uint16_t port) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (type == SOCK_STREAM) {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && listen(s, 10) != 0)) {
        int saved = errno;
        close(s);
        errno = saved;
        return -1;
    }
    return s;
}

const char* localName() {
    const char* me = nq_getmyhostname2();
    return me ? me : "";
}
}  // namespace

int initSock(int checkFlag) {
    static const char fname[] = "initSock()";
    int port = 0;
    if (const char* text = roqParams[RQP_ZEB_ROQ_PORT].value) {
        port = checkPort(text, "initSock");
        if (port == 0)
            return -1;
    } else if (debugLevel != 0 || checkFlag) {
        port = 36000;
    } else {
        struct servent* se = getservbyname("roq", "udp");
        if (se == nullptr) {
            nq_logmsg(LOG_ERR, "%s: Service roq/udp is unknown. Read %s Guide for help", fname,
                      paramPrefix);
            return -1;
        }
        port = ntohs(static_cast<uint16_t>(se->s_port));
    }
    clusterPort = static_cast<uint16_t>(port);

    roqSock = bindSocket(SOCK_DGRAM, static_cast<uint16_t>(port));
    if (roqSock < 0) {
        if (errno == EADDRINUSE)
            nq_logmsg(LOG_ERR,
                      "%s: chanServSocketExt_(). A socket operation has failed on the configured "
                      "UDP port <%hu> on host <%s>. Reason: <%m>. Fatal error. Either change the "
                      "port number in %s.conf (%s_ROQ_PORT) or terminate the other process that "
                      "is bound to the port.",
                      fname, static_cast<unsigned short>(port), localName(), paramPrefixLower,
                      paramPrefix);
        else
            nq_logmsg(LOG_ERR,
                      "%s: unable to UDP socket using port %d; another ROQ may be running. %m.",
                      fname, port);
        return -1;
    }
    roqPort = htons(static_cast<uint16_t>(port));
    clusterPort = roqPort;

    roqTcpSock = bindSocket(SOCK_STREAM, static_cast<uint16_t>(port));
    if (roqTcpSock < 0) {
        if (errno == EADDRINUSE)
            nq_logmsg(LOG_ERR,
                      "%s: chanServSocketExt_(). A socket operation has failed on the configured "
                      "TCP port <%hu> on host <%s>. Reason: <%m>. Fatal error. Either change the "
                      "port number in %s.conf (%s_ROQ_PORT) or terminate the other process that "
                      "is bound to the port.",
                      fname, static_cast<unsigned short>(port), localName(), paramPrefixLower,
                      paramPrefix);
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed. %m.", fname, "chanServSocketExt_");
        return -1;
    }
    struct sockaddr_in bound;
    socklen_t len = sizeof bound;
    if (getsockname(roqTcpSock, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fname, "getsockname", roqTcpSock);
        return -1;
    }
    tcpPort = bound.sin_port;
    return 0;
}

void closeRoqSockets() {
    if (roqTcpSock >= 0)
        close(roqTcpSock);
    if (roqSock >= 0)
        close(roqSock);
    roqTcpSock = -1;
    roqSock = -1;
}
