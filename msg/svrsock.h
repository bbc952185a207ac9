// A small server-socket record: a listening stream socket with its port,
// for programs that accept connections outside the channel table.
#pragma once

#include <sys/socket.h>

#include <cstdint>

struct svrSock {
    int sock;       // the listening socket
    uint16_t port;  // host order; the bound port when 0 was asked for
    // The bound address when the port had to be asked for; aligned so that
    // it can be read as a socket address.
    alignas(struct sockaddr_storage) char addr[128];
    int backlog;  // as given to listen
    int value;    // the caller's, kept unchanged
};

// A listening record.  With addr: a stream socket of its family bound to
// it (the port comes from addr).  Without: the wildcard address of IPv6
// when IPv6 is usable, else IPv4, on port.  A backlog below 1 becomes 1024.
// Null with library error 7 (socket, lookup, bind or listen) or 23.
svrSock* svrsockCreate_(int port, int backlog, const struct sockaddr* addr, int value);
// accept(2) on the record's socket: a socket, or -1 with library error 8
// (3 for a null record).
int svrsockAccept_(svrSock* rec);
// "host:port" of the local host and the record's port, as a new string
// the caller releases with free(); null with library error 3, 23, or 46
// when the local host has no name.
char* svrsockName_(const svrSock* rec);
// Closes the socket and releases the record (null does nothing).
void svrsockClose_(svrSock* rec);
