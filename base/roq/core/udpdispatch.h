// The UDP dispatch: the datagrams waiting on roqSock, read in batches and
// served in turns on each pass of the select loop.  For each it decodes
// the header, applies the counting, sender and not-ready gates and calls
// the handler of the request code, or answers with the reply code the
// gates give.
//
// Its files, one concern each: the request codes, the gates and the
// serving of one datagram (udpcodes.cc); the batch receive and the turns
// (udpdispatch.cc); who a sender is (udpsender.h); the flood guard, which
// says when a sender's losses make it a flood, the limits the turns keep
// under a flood and what the kernel's filter keeps out (udpflood.h); what
// a queued datagram keeps
// (udpchunks.h); the daemons' messages held for the take-over
// (udphold.cc); and what a dropped datagram or a failed receive costs
// (udpdrops.cc).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "base/roq/load/corestate.h"
#include "msg/header.h"

// A request handler: the decode stream after the header, the sender, the
// request header and the channel (-1 for a datagram).
using roqReqHandler = void (*)(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// The last unknown request code that was logged (0 at first).
extern int lastUnknownCode;
// hostUpdateCounter is in base/roq/load/corestate.h.
// The sender's host record of the datagram being served (null when it has
// none); set around each handler call.
extern struct hostNode* udpReqSenderHost;

// Every datagram waiting on roqSock (up to a few thousand a pass, in
// batches) is read into its sender's queue, and the senders are served in
// turn, one datagram each, for a few milliseconds a pass
// (base/roq/core/turns.h).  A sender of another host is its address,
// and a reserved port of a configured server host that port of its
// address; on this host (localTurnOf, udpsender.h) an ordinary user is
// its uid, root's reserved port that port, another root socket that
// socket, and a socket the kernel names no one for is one with every
// other such.  What overflows a sender's queue is dropped and counted; a
// batch that the table of senders or the byte bound could not take whole
// is left in the socket's buffer until they can.  When nothing waits in
// the turns and no one owes for a costly request, and one read finds
// everything waiting, they are served where they were received, in the
// order the turns would give them, without the queues
// (base/roq/core/batchturns.h).
void udpReceiveWaiting();
void udpServeTurns();
// True while datagrams wait for their turn (the loop then does not wait).
bool udpTurnsWaiting();
// True while a datagram of another host's address (any of its ports)
// waits in the turns.  This host's own senders are not asked about.
bool udpSenderWaiting(const struct sockaddr* from);
// The memory a burst of queued datagrams took is kept for the next burst
// until the turns have stayed drained a second; then this call (from the
// periodic pass, with the monotonic milliseconds) hands it back to the
// system, keeping one block of each kind.  True when it did.
bool udpTurnsTrim(int64_t nowMs);

// While the first candidate's pause before it takes over is on
// (base/roq/load/election.h), the messages the cluster's daemons send each
// other (codes 100 to 105) are held, as the socket's buffer held them while
// a daemon slept through the pause: what they do depends on which daemon
// is the master.  The take-over serves them, in the order they came.  At
// most UDP_HELD_MAX of them (UDP_HELD_BYTES in all) are held; the rest are
// dropped, as a full buffer would drop them.
void udpServeHeldForTakeOver();
enum { UDP_HELD_MAX = 4096, UDP_HELD_BYTES = 8 * 1024 * 1024 };
// The codes held during the pause (over TCP too).
bool heldForTakeOver(int code);

// The UDP handler of a request code; null when the code has none (yet).
roqReqHandler udpHandler(int code);
// 1 for the codes exempt from the sender gate, and for those allowed
// before the daemon is configured.
int senderGateExempt(int code);
int readyFreeCode(int code);

// The gate of the lines a request from outside causes is refusalMayLog
// (base/roq/serve/refusallog.h).

// rcvConfInfo's handler for each dispatch: a change it reports raises
// hostUpdateCounter, which the load reply carries, so that the batch
// master sees that hosts changed.
void rcvConfInfoUdp(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);
void rcvConfInfoTcp(XDR* xdrs, const struct sockaddr* from, ZEBHeader* hdr, int chan);

// Tests only: forget lastUnknownCode and hostUpdateCounter.
void resetUdpDispatch_();
