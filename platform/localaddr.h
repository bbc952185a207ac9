// This host's own addresses, and whether a connection's peer has let it
// go: the facts the sender proof asks of the kernel besides the owner of
// a socket (sockdiag.h).
//
// The interface addresses are read again only after the kernel announced
// a change of them: every datagram from another host asks whether its
// sender is local, and reading the interface list through the routing
// socket costs tens of microseconds.  The notification socket is joined
// before the list is read, and an address change is queued on it before
// the call that made it returns, so a sender can never use an address that
// the set misses.  A forked child reads a set of its own.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

// True when the address (IPv4 or IPv6, the port aside; an IPv4-mapped
// IPv6 address is not taken for the IPv4 one) belongs to an interface of
// this host.  recheck false: the set as last found current, without asking
// the routing socket again (for the senders of one batch after the first).
// Loopback addresses count only as far as the interface list holds them.
bool pfIsLocalAddr(const struct sockaddr* addr, bool recheck);
// Tests only: forgets the addresses read so far and the notification
// socket.
void pfResetLocalAddrs_();
// For a wait that watches the notification socket instead of each look-up
// asking it: the socket to add to the read set (-1 while none is open),
// then whether the wait found it readable.  Until the next
// pfLocalAddrsWatchFd, the addresses are taken as they were found.
int pfLocalAddrsWatchFd();
void pfLocalAddrsWatched(bool readable);

// True when our end of the TCP connection on sock has seen the peer's FIN
// (or its state cannot be read): the sender has let its socket go, or shut
// it for writing.
bool pfTcpPeerClosed(int sock);
