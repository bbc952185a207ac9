// The context every request is served in: the daemon's sockets and port,
// the i/o counters under the request codes, and the client records of the
// accepted TCP connections.  The names below are read-only views of stores
// kept in reqctx.cc; they change only through the setters beside them,
// which this layer and the daemon core call (the core's start opens the
// sockets, its dispatches count and keep the client records, its report
// clears the counters: base/roq/core/sock.h, perf.h, tcpdispatch.h).  They
// live here, in the lowest layer that uses them: the reply path sends on
// these sockets and counts its replies, the sender proof asks which port
// they are bound to.  The address the datagram being served came to
// (udpReqLocalAddr) is where the reply path answers from.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "base/roq/serve/tcpreply.h"
#include "msg/chan.h"

struct hostNode;

// The daemon's two sockets on its port (base/roq/core/sock.h).
extern const int& roqSock;           // UDP channel, -1 while closed
extern const int& roqTcpSock;        // listening TCP channel, -1 while closed
extern const uint16_t& roqPort;      // network order
extern const uint16_t& clusterPort;  // network order
extern const uint16_t& tcpPort;      // network order, the port the listener got
// The UDP channel on a reserved port (512-1023) from which this daemon
// sends what other daemons must believe: only root can bind such a port on
// its host, while the daemons' own port is an ordinary one that anybody
// may bind where no daemon holds it.  -1 when those datagrams leave from
// roqSock (its port is itself reserved, the cluster waived the proof with
// NQX_NON_PRIVILEGED_PORTS=Y, or no reserved port could be bound).
extern const int& roqPeerSock;
// The core's start and close set them (the ports in network order too).
void setRoqSock(int chan);
void setRoqTcpSock(int chan);
void setRoqPeerSock(int chan);
void setRoqPort(uint16_t port);
void setClusterPort(uint16_t port);
void setTcpPort(uint16_t port);
// The address the datagram being served came to (family 0 when unknown,
// and every reader looks at the family first).  The UDP dispatch sets it
// for each datagram and clears it once served; replies leave from it.
extern const struct sockaddr_storage& udpReqLocalAddr;
void setUdpReqLocalAddr(const struct sockaddr_storage& local);
void clearUdpReqLocalAddr();
// 1 in TCP mode: NQX_ANNOUNCE_MASTER_TCP_WAITTIME >= 0 or
// NQX_CALL_ROQ_WITH_TCP on (the cluster's daemons then talk over TCP too).
int tcpMode();
// The scalable multi-cluster mode: 1 when NQX_QZ is set and not empty.
int isQzMode();
// 1 when NQX_QZ is set, not empty and names the local cluster.
int isQzLocalCluster();
// Sends a datagram that another daemon must believe: from roqPeerSock, or
// from roqSock without it.  The channel layer's result.
int sendToDaemon(const char* data, int len, const struct sockaddr* to);

// The i/o counters, reported and cleared every ninth periodic pass
// (base/roq/core/perf.h).
enum { IO_CODES = 207 };                        // request codes 0..206
extern const int32_t (&recvCount)[IO_CODES];    // datagrams received, codes 1..206
extern const int32_t (&rejectCount)[IO_CODES];  // datagrams refused by the sender gate
extern const int32_t (&replyCount)[IO_CODES];   // datagram replies, under the request's code
extern const int32_t (&tcpReqCount)[IO_CODES];  // TCP messages served
extern const int32_t& tcpConnectsAccepted;
extern const int32_t& tcpConnectsRefused;
// Each counts one under a request of code (1..IO_CODES-1; others are not
// counted).
void countRecv(int code);
void countReject(int code);
void countReply(int code);
void countTcpReq(int code);
// One TCP connection accepted, or refused.
void countTcpConnect(bool accepted);
// Every counter above back to 0.
void clearIoCounts();

// One accepted client connection (base/roq/core/tcpdispatch.h).
struct clientNode {
    uint8_t state;         // 0 idle; 1 a request is held until other clusters answer
    int32_t pendingCode;   // the held request's code
    uint32_t pendingMask;  // one bit per remote cluster still awaited
    int32_t channel;
    hostNode* host;  // the peer's host, null when not known
    struct sockaddr_storage from;
    chanBuffer* savedRequest;  // the held request's whole message, owned here
};
// Client records by channel number (CLIENT_MAP_SIZE: serve/tcpreply.h),
// null where no client is; channels of 400 or more are never served.  The
// records themselves are the TCP dispatch's, which fills and frees them.
extern clientNode* const (&clientMap)[CLIENT_MAP_SIZE];
// The record of channel chan (0..CLIENT_MAP_SIZE-1), null for none.
void setClientRecord(int chan, clientNode* client);
