// The client side of a request to a roq daemon.  Every program of the
// system that asks a daemon something - the query calls of the library, the
// fetch of the master's parameter file, the daemon's own questions to its
// master or to another host's daemon - goes through callRoq_: it numbers the
// request, frames it, finds the daemon (the local one, a named one, or the
// master, searching for it and following wrong-master answers), sends over
// UDP or TCP, waits for the reply with the same sequence number, retries,
// and turns a failing reply code into the library error number.
//
// A reply is taken only from the daemon asked: from its port and from one
// of the addresses of its host (during the master search, of one of the
// hosts asked).  Anything else, like a reply whose sequence number belongs
// to an earlier request, is dropped and the wait goes on.
//
// Thread-safety: the client state (targets, channels, time-outs, the
// master found) is process-wide and unlocked; one thread of a program makes
// requests.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>

#include "msg/header.h"
#include "msg/xdrutil.h"

// Options of callRoq_ (bits).
enum {
    ROQ_OPT_SEND_ONLY = 0x1,       // UDP: send, do not wait for a reply
    ROQ_OPT_LOCAL = 0x2,           // the local daemon, when no host list is configured
    ROQ_OPT_TCP = 0x4,             // over TCP
    ROQ_OPT_KEEP_TCP = 0x8,        // TCP: keep the connection to the master open
    ROQ_OPT_NAMED_PRIMARY = 0x10,  // a named host through the PRIMARY channel
    ROQ_OPT_TCP_NAMED = 0x20,      // over TCP to the named host itself (not the master): what
                                   // another host's daemon believes of root only on a connection
    ROQ_OPT_UPDATE_WAIT = 0x40     // TCP: the answer waits for the daemon's check of an update:
                                   // wait ROQ_UPDATE_WAIT_MS at least, whatever the time-out
};

// The longest the daemon's check of an update's new text may take, and
// how long the library's update calls wait for their answer: the check's
// limit, the write and the answer fit inside the wait, so that the caller
// is told the daemon's verdict, never a time-out while the check runs.
enum { ROQ_UPDATE_CHECK_MS = 30000, ROQ_UPDATE_WAIT_MS = 45000 };

// The client's targets, indexes of roqChans_.
enum { ROQ_PRIMARY = 0, ROQ_MASTER = 1, ROQ_UNBOUND = 2, ROQ_TCP = 3, ROQ_TARGET_COUNT = 4 };

// Buffer sizes of a call.
enum {
    ROQ_SEND_BUF_SIZE = 262144,  // without a size function
    ROQ_SEND_BUF_EXTRA = 16384,  // added to a size function's result
    ROQ_RECV_BUF_SIZE = 524288,
};

// The channel open towards each target; -1 while none.
extern int roqChans_[ROQ_TARGET_COUNT];

// Size of the encoded request, for a request larger than the default send
// buffer.
using roqSizeFn = int (*)(void* request);

/* Requests. */
// Sends request CODE with REQUEST (encoded by REQUESTXDR; no body when
// either is null) to the daemon of HOST, or to the master for a null host;
// on reply code 1 decodes the body into REPLY with REPLYXDR (given the
// reply header) and copies the header into REPLYHEADEROUT (each may be
// null).  Tries up to getRetryNum times, a second apart.  0, or -1 with
// nqerrno (4 master not located, 5 daemon down, 12 time-out, 46 bad host
// name, 1 undecodable reply, or the reply code's error).
int callRoq_(int code, void* request, xdrRecordFn requestXdr, roqSizeFn sizeFn, void* reply,
             xdrRecordFn replyXdr, const char* host, int options, ZEBHeader* replyHeaderOut);
// callRoq_ without a size function.
int callRoqSimple_(int code, void* request, xdrRecordFn requestXdr, void* reply,
                   xdrRecordFn replyXdr, const char* host, int options, ZEBHeader* replyHeaderOut);
// callRoqSimple_ over TCP.
int callRoqTcpSimple_(int code, void* request, xdrRecordFn requestXdr, void* reply,
                      xdrRecordFn replyXdr, const char* host, int options,
                      ZEBHeader* replyHeaderOut);
// ROQ_PING to the daemon of HOST (the master for null): 0 or -1.
int pingRoq_(const char* host);

/* One TCP request outside the targets. */
// Sends DATA (LENGTH bytes, a whole message) to the daemon of HOST over a
// new TCP connection to roqTcpPort_ and returns the reply body's length
// with the body in *reply (malloc'ed, the caller frees; null when empty)
// and the header in *replyHeader.  -1 with nqerrno 46 (host unknown), 5
// (refused), 12 (time-out) or the channel layer's error.
int cmdCallROQ_(const char* host, const char* data, int length, char** reply,
                ZEBHeader* replyHeader);
// The daemon's TCP port in network order: the port parameter, else 36000
// with the debug parameter, else the "roq"/"tcp" service.  -1 with nqerrno
// 26 when it is 0 or unknown.
int roqTcpPort_();

/* Datagram helpers. */
// A datagram channel of the client's family, connected to PEERADDR when
// one is given.  The channel, or -1 with nqerrno.
int openRoqDgramChan_(const struct sockaddr* peerAddr);
// chanRcvDgramExt_ with the client's receive time-out.  The byte count, or
// -1 with nqerrno.
int recvRoqDgram_(int chan, char* buf, int size);

/* Set-up and settings. */
// Finds the daemon's port and the address family, and resets the four
// targets (loopback with the port; TCP the wildcard) and their channel
// numbers (open channels are not closed).  0, or -1 with nqerrno 26 (no
// port) or the configuration's error.
int initRoqClientAddrs_();
// AF_INET, AF_INET6 (when usable and ZEB_/NQX_DUALSTACK_PREFER_IPV6 is "y",
// or when IPv4 is not usable), or -1.
int getPreferredAddrFamily_();
// The number of tries of one request: NQX_ROQ_API_NTRIES from 1 to 65535,
// else 1 (a bad value is logged).  Read once per process.
int getRetryNum();
// Sets nqerrno from a daemon's reply code (a code without an error of its
// own gives 10000 + the code).
void roqReplyToErrno_(int replyCode);
// Forgets the four channel numbers without closing them (chanCloseAll_
// has closed them).
void resetRoqChans_();
// Search for the master from the host list rather than the local host
// (set by the daemon at start).
void setMasterSearchFromList_(int flag);
// Search for the master even when a master channel exists.
void setForceMasterSearch_(int flag);
int getForceMasterSearch_();
// Makes nq_getmastername search for the master each time.
void setMasterLookupBySearch_(int flag);
int getMasterLookupBySearch_();
// The receive and connect time-outs in seconds (read on the first call).
int getRoqRecvTimeout_();
int getRoqConnTimeout_();

/* Learning the master (the query calls use these). */
// MASTER takes the first of the master's addresses with its own port, TCP
// the same address with TCPPORT (network order); replies are then taken
// from any of ADDRS.  When the master's address changed, the MASTER and TCP
// channels are closed first.  0, or -1 with nqerrno 23.
int setRoqMasterTarget_(const struct addrinfo* addrs, uint16_t tcpPort);
// A copy of a target's address (SOCKADDR_BUF_SIZE bytes); -1 for a bad
// index.
int getRoqTarget_(int which, struct sockaddr_storage* out);

// Frees a live-reconfiguration request's identity and, when it has
// parameters, each key and value and the two arrays (a request with
// parameters but a missing array is logged and left alone).  Null: nothing.
struct nqxLiveConf;
void freeupNqxLiveConf(nqxLiveConf* req);

// Tests only: close the client's channels and forget everything the client
// learned and cached (targets, time-outs, retry count, host list, switches).
void resetRoqClientForTest_();
