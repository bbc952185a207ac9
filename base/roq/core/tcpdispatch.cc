// The TCP side.  This first form accepts a connection and closes it at
// once, counted as refused; the client table and the TCP request dispatch
// join it as they land.
#include "base/roq/core/tcpdispatch.h"

#include <sys/socket.h>

#include "base/roq/core/perf.h"
#include "base/roq/core/sock.h"

void doAcceptConn() {
    struct sockaddr_storage peer;
    int chan = chanAcceptExt_(roqTcpSock, reinterpret_cast<struct sockaddr*>(&peer));
    if (chan < 0)
        return;
    chanClose_(chan);
    tcpConnectsRefused++;
}

void clusterIO(chanReadySets* ready) {
    (void)ready;
}
