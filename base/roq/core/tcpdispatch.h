// The TCP side of the select loop: new connections on the listening
// channel, the client record of each accepted connection, and the service
// of the established channels, one message per ready channel and pass.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpreply.h"
#include "msg/chan.h"

struct hostNode;

// The client records (struct clientNode, clientMap) are in
// base/roq/serve/reqctx.h.

// TCP mode (tcpMode) is a setting of the request context
// (base/roq/serve/reqctx.h).

// Accepts the connections waiting on roqTcpSock (as many as the client
// table can take in one pass) and keeps, records or closes each.  With
// ready, each kept connection's request is read at once, as the wait would
// have read it in the next pass, into the sets clusterIO serves next.
void doAcceptConn(chanReadySets* ready = nullptr);
// Serves the established channels found ready by the wait.
void clusterIO(chanReadySets* ready);
// Takes one complete message from the channel and dispatches it.
void processMsg(int chan);
// During the first candidate's pause before it takes over, the messages
// the cluster's daemons send each other (codes 100 to 105) and those
// between clusters' masters (200 and up) wait on their connections, as in
// the listener's queue of a daemon that slept through the pause; the
// take-over serves them (udpServeHeldForTakeOver's TCP twin, udpdispatch.h).
// A connection that closes meanwhile takes its message with it.  At most
// TCP_HELD_MAX messages (TCP_HELD_BYTES in all) wait; a connection whose
// message finds no room is closed.
void tcpServeHeldForTakeOver();
enum { TCP_HELD_MAX = 1024, TCP_HELD_BYTES = 8 * 1024 * 1024 };

// The channel was closed: it is no longer one of the accepted channels.
// For the core's listener (closeChannel, base/roq/serve/tcpconn.h).
void tcpChannelClosed(int chan);

// Replies are queued through serve/tcpreply.h (tcpQueueReply) and closes
// wait for them (tcpCloseWhenSent, serve/tcpconn.h); the sweep below keeps
// their deadline.
// The channel stays open after its reply (a slave's configuration
// channel): exempt from the idle time-out.
void tcpKeepOpen(int chan);
// A handler whose answer comes later says so on the connection
// (tcpAnswerLater, serve/tcpconn.h): the dispatch then leaves the channel
// open after the handler, and the sweep does not take it for idle.
// From the loop, once a pass: drops accepted connections whose reply
// deadline passed, whose message under way did not come whole within the
// API receive time-out, or that stayed idle for TCP_IDLE_MS.  True while
// an accepted connection is open (the loop then wakes at least once a
// second).  nowMs is the loop's reading of the monotonic clock for the pass.
bool tcpSweep(int64_t nowMs);

// Limits of the accepted connections.
enum {
    TCP_OUTSIDER_BODY = 512 * 1024,  // body a peer not known as a daemon may send
    TCP_IDLE_MS = 3 * 60 * 1000,     // an idle client connection is closed after this
    // connections one sender may hold of each port class (a configured
    // host's reserved ports, the others): another host is its address,
    // this host is all of 127/8 and its own addresses together
    TCP_PEER_SHARE = CLIENT_MAP_SIZE / 8,
    // connections all senders but configured hosts' reserved ports may
    // hold together: the rest of the table, less the channels the daemon
    // opens for itself, stays for those hosts' daemons and root
    TCP_ORDINARY_SHARE = CLIENT_MAP_SIZE - CLIENT_MAP_SIZE / 8,
    // connections all peers outside the cluster may hold together (other
    // clusters' configured masters excepted)
    TCP_OUTSIDER_SHARE = CLIENT_MAP_SIZE / 16,
    // connections one address outside the cluster may hold of that share:
    // another cluster's master or a joining host needs one or two at a
    // time, and half leaves all the others together at least as much as
    // the largest holder has, without waiting for anyone's idle connection
    // to go
    TCP_OUTSIDER_PART = TCP_OUTSIDER_SHARE / 2,
};
// A share that is full (an address's, or the outsiders' or one outsider's
// part of it) closes, before it refuses a newcomer, the accepted
// connection whose message stalled longest (less than a whole header, or
// under way for a second), else its longest idle one (nothing read or
// unread of a request, nothing owed).

// True while a connection's whole message waits for its peer's turn
// (clusterIO serves the peers in turn, one message each, for a few
// milliseconds a pass): the loop then does not wait, and calls clusterIO
// even when no channel is ready.
bool tcpCarried();

// A host record about to be freed: the sender of the datagram being
// served, the placement's requesting host and the client records stop
// pointing to it (the core's listener calls it, corelistener.h).
void forgetHostInDispatch(struct hostNode* host);

// Tests only: no client records, no accepted channels.
void resetTcpDispatch_();
