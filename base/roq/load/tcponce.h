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
