// Socket creation: sockets of the right kind, bound to a reserved local port
// (512 to 1023) when no other authentication method is configured, listening
// sockets over a port range, connects with a time-out and the blocking
// switch.  The channel layer and the daemon make every socket here.
//
// Failures return -1 (or the negative codes stated) and set nqerrno; the
// system's reason stays in errno.  Sockets made inside a failing call are
// closed before it returns.
//
// Thread-safety: bindPrivPort serialises its port counter with a lock, so
// threads may make reserved-port sockets at once; CreateSockUauth_'s counter
// is for one thread at a time.
#pragma once

#include <sys/socket.h>

// Option bits of Socket_, CreateSock_ and CreateSockUauth_.
enum {
    SOCK_OPT_KEEP_OPEN_TYPE = 1,  // leave the thread's socket open type alone
    SOCK_OPT_PRIV_PORT = 2,       // a reserved port even with NQX_AUTH set
};

// Reserved ports.
enum { PRIV_PORT_LOW = 512, PRIV_PORT_HIGH = 1023 };

/* Creating sockets. */
// A socket of the family (AF_INET6 only while the IPv6 switch of the
// parameters is on, else AF_INET), type and protocol.  The socket open type
// has no Linux counterpart (every socket is a plain descriptor).  -1 with
// errno on failure.
int Socket_(int family, int type, int protocol, int options);
// Socket_ without options.
int createSyncSocket_(int family, int type, int protocol);
// A socket bound to the family's wildcard address: on a reserved port
// (bindPrivPort) when NQX_AUTH is unset or SOCK_OPT_PRIV_PORT is given,
// else on port 0; close-on-exec.  Library error 3 for a family other than
// AF_INET/AF_INET6, 7 when the socket cannot be made or bound.
int CreateSock_(int family, int type, int options);
// As CreateSock_ with a counter of its own; no reserved port when
// nonPrivilegedPorts() holds, or NQX_AUTH is set without SOCK_OPT_PRIV_PORT.
int CreateSockUauth_(int family, int type, int options);
int createSockDefault_(int family, int type);
int createSockUauthDefault_(int family, int type);
// Binds the socket to a reserved port at addr (its port is overwritten),
// counting down from 1023 across all callers of the process and wrapping
// below 512.  0, or -1 with library error 7 (3 for a null address or a
// length <= 0).
int bindPrivPort(int sock, struct sockaddr* addr, int len);
// A listening stream socket (backlog 10) for family 0 (any), AF_INET or
// AF_INET6: on any port when there is no range (last below first, or both
// 0), else on the first free port from first to last.  -1 when none is
// free (logged), -3 when listen fails; library error 3 for a bad family or
// a port outside 0..65535.
int createSock2PortRange(int family, int firstPort, int lastPort);
// An unbound stream socket (bind 0, family AF_INET/AF_INET6), or one bound
// to the wildcard address on port and listening (backlog 10).  Family 0
// requires bind.  -1 (library error 7, or 3 for bad arguments), -3 when the
// last bind or the listen failed.
int TcpCreate_(int family, int bind, int port);

/* Connecting and accepting. */
// A non-blocking stream socket connected to the host's first address
// within timeout seconds.  Library errors: 46 unknown host, 7 no socket,
// 86 non-blocking switch, 71 wait failed, 12 time-out, 70 connect failed.
int connectToHost_(const char* hostName, int port, int timeout);
// Plain connect; errno on failure.
int sockConnect_(int sock, const struct sockaddr* addr, int len);
// Connect within seconds (negative: without limit); for a non-blocking
// socket the connect in progress is waited for.  0, or -1: library error 3
// bad arguments, 71 wait failed, 12 time-out, 70 refused or failed (errno
// has the reason).
int sockConnectTimeo_(int sock, const struct sockaddr* addr, int len, int seconds);
// accept(2); the open type has no Linux counterpart.
int acceptSync_(int sock, struct sockaddr* addr, socklen_t* len);
// Switch the descriptor to non-blocking / blocking mode.  0 or -1 (errno).
int io_nonblock_(int sock);
int io_block_(int sock);

// Tests only: forget CreateSockUauth_'s counter.  bindPrivPort's counter
// lives for the process, as callers rely on; only tests put it back.
void resetSockUauthCounter_();
void resetPrivPortCounter_();
