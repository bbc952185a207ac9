// The daemon's two sockets on its port: the UDP socket on which requests
// arrive and replies leave, and the listening TCP socket.
//
// Main thread.
#pragma once

#include <cstdint>

extern int roqSock;           // UDP socket, -1 while closed
extern int roqTcpSock;        // listening TCP socket, -1 while closed
extern uint16_t roqPort;      // network order
extern uint16_t clusterPort;  // network order
extern uint16_t tcpPort;      // network order, the port the listener got

// Opens both sockets on the daemon's port: ZEB_ROQ_PORT (1..65535); unset,
// 36000 with a debug level or the check flag, else the services entry
// "roq"/"udp".  0, or -1 after logging.
int initSock(int checkFlag);
// Closes both sockets (closed ones are skipped).
void closeRoqSockets();
