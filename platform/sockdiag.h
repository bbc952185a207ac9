// The owner of one socket of this host, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) by the socket's exact address pair.
//
// One look-up answers for one socket, whatever the number of sockets open
// on the host: no table is read or walked.  A socket that no process holds
// any more (closing, orphaned, TIME_WAIT, FIN_WAIT2) has no inode and
// proves nothing.  Answers are for the caller's network namespace.
//
// Thread-safety: every call uses a netlink socket of its own, but for the
// ...Kept ones, which share one kept open (main thread only).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

struct pfSockDiagEntry {
    uid_t uid;       // the socket's owner
    uint64_t inode;  // 0 when no process holds the socket
    int state;       // TCP_ESTABLISHED, TCP_TIME_WAIT, ... (TCP_CLOSE for most UDP sockets)
    bool anyAddr;    // bound to every address of its family (the wildcard)
};

// Looks up the socket whose own end is `sockEnd` and, for TCP (and a
// connected UDP socket), whose peer is `peerEnd`: for a request received
// here, `sockEnd` is the sender's address and `peerEnd` is the address it
// was sent to.  protocol is IPPROTO_TCP or IPPROTO_UDP.  IPv4-mapped IPv6
// addresses are looked up as IPv4.  0 with *entry filled; -1 with errno
// ENOENT when the kernel knows no such socket, EAFNOSUPPORT for another
// family, or the netlink socket's own error.
int pfSockDiagLookup(int protocol, const struct sockaddr* sockEnd, const struct sockaddr* peerEnd,
                     pfSockDiagEntry* entry);

// pfSockDiagLookup for a caller that asks again and again (the loop, for
// senders it has not seen yet): one netlink socket is kept open for it
// instead of one made for each look-up.  Main thread only.
int pfSockDiagLookupKept(int protocol, const struct sockaddr* sockEnd,
                         const struct sockaddr* peerEnd, pfSockDiagEntry* entry);

// The uid that owns the live socket found as above; -1 (errno set, ENOENT
// also for a socket without an inode) when none proves an owner.
int pfSocketOwner(int protocol, const struct sockaddr* sockEnd, const struct sockaddr* peerEnd);
// pfSocketOwner on the kept netlink socket.  Main thread only.
int pfSocketOwnerKept(int protocol, const struct sockaddr* sockEnd, const struct sockaddr* peerEnd);

// The one owner of every live UDP socket of this host bound to the port
// of `end` (its address aside, both families): a datagram from that port
// may have come from any of them, since any user may bind a port that
// another user's socket holds when both ask SO_REUSEADDR.  The uid; -1
// with errno EADDRINUSE when sockets of more than one owner hold the
// port, ENOENT when none does, EAFNOSUPPORT for another family, or the
// netlink socket's own error.  The kernel still passes over every UDP
// socket of the host to find the port's (a comparison each), so a caller
// that asks often keeps what it learnt.
int pfUdpPortOwner(const struct sockaddr* end);
// pfUdpPortOwner on the kept netlink socket.  Main thread only.
int pfUdpPortOwnerKept(const struct sockaddr* end);
