// One message to a daemon over a TCP connection of its own.
#pragma once

#include <sys/socket.h>

// Sends one message to the address (its port set) over a fresh TCP
// connection that lingers up to 30 s on close, connecting within
// NQX_API_CONNTIMEOUT seconds (default 5).  0 when written; -1 when the
// connection failed (logged under fname only with logRefused); -2 when the
// socket or the write failed (logged under fname).
int sendOnceOverTcp(const char* fname, const struct sockaddr_storage* to, const char* buf, int len,
                    bool logRefused);

// Lets go of a connection whose one message is written.  A daemon on this
// host believes the message only while the kernel still shows the socket
// it came from open, so to such a peer the connection is held until the
// peer has closed its end (it does once it has served the message) or for
// at most a few seconds, without a wait; to another host it is closed now.
// Connections held earlier are let go as they finish, at each call.
void closeSentConnection(int chan, const struct sockaddr* to);
// Tests only: the connections still held, and every one of them closed.
int heldSentConnections_();
void resetSentConnections_();
