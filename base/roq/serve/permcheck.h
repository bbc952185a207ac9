// The tests that requests changing the daemon's state must pass: where the
// request came from (the source port), who sent it (an administrator), and
// from which host control requests may come.
//
// The requester declares its user, which is a claim and never a proof.  A
// sender on this host is proven by the kernel: the owner of the live
// socket it sent from, found by one exact look-up of that socket (a
// connection's, or a datagram's from a reserved port), must be root or the
// account the claim names.  A sender on another host is proven
// by its source port, 512-1023, which only root can bind, only for a
// server host of the cluster file and only on a TCP connection (a
// datagram's source can be forged).  NQX_NON_PRIVILEGED_PORTS=Y alone
// waives the port for other hosts.  The administrator tests then judge the
// proven account.  Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct nqxAuth;

// 1 when the sender's port passes: a port of 512 to 1023, or any port where the privileged-port
// switch that applies to the sender (cluster host, or on the master a host outside the cluster) is
// off; any port with a debug level.  0 for a null address or another
// family (logged).
int roqPortOk(const struct sockaddr* from);

enum {
    PROOF_ROOT = 0x1,      // the sender must be root (local) or root's port (remote)
    PROOF_ANY_HOST = 0x2,  // a remote sender need not be a server host of the cluster file
    PROOF_DGRAM = 0x4,     // a remote reserved port proves as much in a datagram (a sender
                           // that speaks for its own address only)
};
// 1 when the sender is proven to act for the claimed account (a name, or
// the uid when name is null or empty).  A local sender's claim is then
// replaced by the account that owns its socket, named by the id mapping
// (unless that is root, whose claims stand).  A local datagram proves root
// from a reserved port and no one from any other port (any user may bind
// a port another user's datagram socket holds): such a claim is refused
// before the kernel is asked anything, and a user's or an administrator's
// own request is believed on a connection.  chan is the connection of a
// TCP request, -1 for a datagram.  Another host's reserved port proves
// root there only on a connection, whose handshake proves the address:
// anyone on the network can forge a datagram's source (PROOF_DGRAM aside).
int reqClaimProven(const struct sockaddr* from, int chan, int* uid, char* name, size_t nameSize,
                   int flags);
// reqClaimProven on an authentication block's uid and user name, for a
// request only an administrator may make, and reqAdminOk of what was
// proven.
int reqAdminAuthProven(const struct sockaddr* from, int chan, nqxAuth* auth);
// 1 when the sender is proven to be root (flags as above).
int reqRootProven(const struct sockaddr* from, int chan, int flags);
// 1 when the address is one of this host's (loopback included).
int senderIsLocal_(const struct sockaddr* from);
// senderIsLocal_ for the senders of one batch of datagrams read together:
// the routing socket is asked for news of address changes once a batch, by
// the first call that needs the interface addresses (*fresh true, which it
// then clears); the others use the set as it was found then.
int senderIsLocalInBatch_(const struct sockaddr* from, bool* fresh);
// Tests only: forgets the interface addresses read so far.
void resetLocalAddrs_();
// For the loop's wait, which watches the routing socket instead of each
// datagram asking it: the socket to add to the read set (-1 while none is
// open), then whether the wait found it readable.  Until the next
// localAddrsWatchFd, the interface addresses are taken as they were found.
int localAddrsWatchFd();
void localAddrsWatched(bool readable);
// The owner uid of the live local socket that sent from the address (on
// connection chan, or as a datagram with chan -1), asked of the kernel for
// that one socket; -1 when it names none: no such socket, one that no
// process holds any more, a connection whose peer has already closed, a
// datagram from a port other than a reserved one (any user may bind such a
// port beside another user's socket: see reqClaimProven), a datagram from
// a reserved port where the kernel lets users bind them, or a sender past
// its allowance (a token bucket per proven uid; a connection that proves
// none is charged to its address).  A datagram from a reserved port is
// root's: the sender is charged to root before one exact look-up finds
// its live socket.
int senderSocketOwner_(const struct sockaddr* from, int chan);
// At start: reads net.ipv4.ip_unprivileged_port_start and, when it lets
// users bind ports below 1024, says so at LOG_ERR and believes no local
// reserved port from then on.
void checkLocalReservedPorts();
// False after that check found that users may bind them.
bool localReservedPortsProve();
// A sender's source port in host order; -1 for a family without one.
int senderSourcePort(const struct sockaddr* a);
// A sender's IPv4-mapped IPv6 address as the IPv4 address it is; others
// copied.
void unmappedSender(const struct sockaddr* from, struct sockaddr_storage* out);
// A source port that only root can bind on the sender's host (512-1023).
// The daemons' own port is not one unless it lies in the range itself:
// anybody may bind it on a host where no daemon holds it.
bool senderReservedPort(const struct sockaddr* from);
// Tests only: the file read for that setting (null for the kernel's); the
// reserved ports are believed again until the next check.
void setUnprivilegedPortStartPath_(const char* path);
// Tests and benches only: each sender's proof rate and the counts of
// base/roq/serve/testhooks.h back to their defaults.
void resetSenderLookups_();
// 1 when the authentication block names an administrator of the local
// cluster (or uid 0); a block of an old kind follows NQX_CROSS_UNIX_NT
// (the daemon's parameter table).
int reqAdminOk(const nqxAuth* auth);
// 1 for uid 0, when no administrators are configured, or when the name is
// an administrator's (letter case ignored, after the domain rules).
int isAdminUser(int uid, const char* userName);
// 1 for uid 0, when no administrators are configured, or when the uid is an
// administrator's.
int isAdminUid(int uid);
// 1 when control requests may come from the sender: unless
// ZEB_SLAVE_CTRL_REMOTE_HOST (the daemon's parameter table) is "N", from
// anywhere; else only from a host
// of the master list or the local host.
int reqHostOk(const struct sockaddr* from);
enum {
    PEER_SELF = 0x1,  // an update about the sender alone: a dynamic host may send it
};
// 1 when a daemon-to-daemon update may come from the sender: a server host
// of the cluster file (with PEER_SELF one that joined at run time too),
// from a reserved port (on this host the daemons' port too), and, on this
// host, from a socket of root or of the daemon's own user.  With NQX_NON_PRIVILEGED_PORTS=Y also a
// datagram from the daemons' port or a connection from any port.  Any sender with a debug level.
int daemonPeerOk(const struct sockaddr* from, int chan, int flags = 0);
// 1 when a daemon-to-daemon update (what, handled by fn) may be taken from
// the sender: daemonPeerOk with flags.  Otherwise 0, and the drop is
// counted and logged at most once a minute for each kind.
int daemonUpdateOk(const struct sockaddr* from, int chan, const char* fn, const char* what,
                   int flags = 0);
