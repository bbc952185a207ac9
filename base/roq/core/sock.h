// The daemon's two sockets on its port: the UDP socket on which requests
// arrive and replies leave, and the listening TCP socket; beside them the
// UDP socket on a reserved port from which it sends what other daemons
// must believe.  All are channels of the channel layer (msg/chan.h).
//
// Main thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/roq/load/tcponce.h"
#include "base/roq/serve/reqctx.h"

// roqSock, roqTcpSock, roqPort, clusterPort and tcpPort are in
// base/roq/serve/reqctx.h.

// The port (1..65535) of the text, or 0 after logging under the caller's name.
int checkPort(const char* text, const char* caller);
// The port a start at debug level `level` serves: the port setting, else
// 36000 at a debug level, else the services entry roq/udp; 0 (logged) when
// there is none.
int daemonPortFor(int level);
// Opens both sockets on the daemon's port (daemonPortFor).  The UDP socket
// is tried NQX_ROQ_STARTUP_RETRY_TIMES + 1 times (default 3),
// NQX_ROQ_STARTUP_RETRY_INTERVAL seconds apart (default 5); the listener
// twice, 5 s apart.  Sockets on the port kept by the daemon's previous
// image are taken over instead of bound (see keepRoqSocketsForExec).
// Then, unless checking, roqPeerSock
// (base/roq/serve/reqctx.h) on a reserved port when the daemons' port is
// not one and NQX_NON_PRIVILEGED_PORTS is not "Y".  0, or -1 after logging.
int initSock(int checkFlag);
// A re-executed daemon whose new port another process holds: it serves
// the port its previous image kept (UDP and listener) and binds the new
// one as soon as it is free, retryHeldDaemonPort trying every pauseSec
// seconds (NQX_ROQ_STARTUP_RETRY_INTERVAL, at least 1) from the loop and
// naming the holder each time.  initSock calls it when the kept sockets
// are of another port.  0, or -1 after logging.
int servePortKeptMeanwhile(int port, int pauseSec);
void retryHeldDaemonPort();
// Whether this process can bind the reserved port a start opens beside
// the daemon's port (true when the start opens none); *why gets the
// system's reason when not.
bool reservedPortBindable(int port, std::string* why);
// Says which processes of this host hold the port for the protocol ("UDP",
// "TCP"), from the kernel's socket tables, with the setting and the file to
// change; logged at LOG_WARNING beside the error it explains.
void logPortHolders(const char* fn, const char* proto, int port);
// The attempts and the pause of the UDP socket from the two keys, with
// their warnings (the pause in seconds).
void startupRetries(int* attempts, int* pauseSec);
// Closes the channels (closed ones are skipped).
void closeRoqSockets();

// The daemon's re-execution keeps its bound sockets, as it keeps its run
// lock, so that nobody binds its port in between.  Before the channels
// are closed, keepRoqSocketsForExec marks each bound socket (UDP and TCP
// on the daemons' port, the reserved one) to stay open, as it is, when
// its channel closes; roqSocketsKeptOnExec, right before the
// exec, lets them pass into the new image (every other descriptor is
// closed on exec).  The new image's initSock takes them over, each
// checked to be what it should be (the kind, bound to this start's port,
// not connected); one it does not take (the port changed across the
// reconfiguration) is closed, and the new port bound.
void keepRoqSocketsForExec();
void roqSocketsKeptOnExec();
// Receives at most one datagram from roqPeerSock (base/roq/serve/reqctx.h)
// and serves it: only another cluster's master naming itself, in answer to
// this daemon's question, is taken.
void servePeerSock();
