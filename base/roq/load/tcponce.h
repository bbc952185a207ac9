// One message to a daemon over a TCP connection of its own, which the
// loop connects and writes without waiting.
//
// A daemon on this host believes such a message only while the kernel
// still shows the socket it came from open and owned by root: a request
// whose sender has already closed proves nothing.  So a connection to a
// daemon of this host is not closed once its message is written: it is
// held until the receiver, having served the message, closes its end, or
// at most kSentHoldMs.  Holding never waits: the loop watches the held
// sockets with everything else and lets each go when its peer is done.  A
// connection to another host is closed at once, as its message is proven
// there by the reserved port it left from.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "platform/sockset.h"

enum {
    kSentHoldMs = 5000,  // a receiver that has not closed by then never will
    kSentHeldMax = 64,   // past this the oldest is let go first
};

// Sends one message to the address (its port set) over a fresh TCP
// connection that lingers up to 30 s on close (a close from the loop
// never waits for it: closeWithoutWait), from the loop (relay.h):
// the connect and the write have NQX_API_CONNTIMEOUT seconds (default 5)
// together, and done, when set, gets the outcome from the loop's relay
// pass: 0 when written; -1 when the connection failed (logged under fname
// only with logRefused); -2 when the write failed (logged under fname).  0
// when started; -2 when the socket could not be opened (logged; done is
// not called).  A written connection is let go by letGoSentConnection.
int sendOnceOverTcp(const char* fname, const struct sockaddr_storage* to, const char* buf, int len,
                    bool logRefused, std::function<void(int rc)> done = nullptr);

// Lets go of the channel of a connection whose one message to the address
// is written: closed now for another host, held for a daemon of this host.
// Connections held earlier whose peers are done are closed too.
void letGoSentConnection(int chan, const struct sockaddr* to);

// The loop's part, around its wait: sentConnectionsWatch adds the held
// sockets to the wait's read set (a peer's close makes its socket
// readable) and returns the milliseconds until the first of them is due
// (-1: none is held); sentConnectionsServe, after the wait, closes those
// whose peers have closed or failed, and those held for kSentHoldMs.
int sentConnectionsWatch(sockSet* readSet, int64_t nowMs);
void sentConnectionsServe(int64_t nowMs);

// Tests only: all the connections held closed.
void resetSentConnections_();
