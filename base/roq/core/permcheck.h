// The tests that requests changing the daemon's state must pass: where the
// request came from (the source port), who sent it (an administrator), and
// from which host control requests may come.
//
// The requester declares its user; the privileged source port is what
// vouches for that declaration, so the two tests go together.  Each test is
// a pure function of the request and the daemon's settings and logs only
// what is wrong with the address itself.  Main thread only.
#pragma once

#include <sys/socket.h>

struct nqxAuth;

// 1 when the sender may send control requests by its port: always in TCP
// mode, with a debug level or a virtual host; else from the daemon's port,
// or from a port of 512 to 1023 where the privileged-port switch that
// applies to the sender (cluster host, or on the master a host outside the
// cluster) is on.  0 for a null address or another family (logged).
int roqPortOk(const struct sockaddr* from);
// 1 when the authentication block names an administrator of the local
// cluster (or uid 0); a block of an old kind follows NQX_CROSS_UNIX_NT.
int reqAdminOk(const nqxAuth* auth);
// 1 for uid 0, when no administrators are configured, or when the name is
// an administrator's (letter case ignored, after the domain rules).
int isAdminUser(int uid, const char* userName);
// 1 for uid 0, when no administrators are configured, or when the uid is an
// administrator's.
int isAdminUid(int uid);
// 1 when control requests may come from the sender: unless
// ZEB_SLAVE_CTRL_REMOTE_HOST is "N", from anywhere; else only from a host
// of the master list or the local host.
int reqHostOk(const struct sockaddr* from);
