// Dynamic membership requests: a dynamic host's join, leave or removal
// (served by the master; on a master candidate, the master's notice of a
// removal), and a floating host's registration of its address, with the
// registered-hosts table and its file.
//
// The senders are checked here although these requests pass the UDP
// sender gate unchecked: a removal notice comes only from a server host of
// the local cluster, from a trusted port and a host allowed to control
// (trustedSender, confreq.h), a dynamic host's leave from root of that host
// or an administrator.  Root of another host is proven only on a
// connection, so those come over TCP (a datagram from another host is
// refused, 9).
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "msg/header.h"

// ROQ_ADD_HOST (master only): a dynamic host joins, or a known host
// refreshes its address, resources and host-cache line; 1, 6, 9 (outside
// the dynamic-host address range, or a configured host's name from another
// address), 10 (not the master), 11, 21, 28 (no range configured) or the
// join's code.  After the reply the master announces itself to the host.
void addHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_REMOVE_HOST: a dynamic host leaves; 1, 6, 9, 11 or the
// removal's code.  On a master candidate only the master may send it.  A
// master's notice carries the removed record's join time
// (xdr_hostRemoveNotice): the master itself ignores one (10), and another
// candidate answers 1 without removing the host when the host cache file
// records a later join of it.
void removeHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// ROQ_DYN_REMOVE_HOST: a dynamic host's leave or an
// administrator's removal of one, done by the master alone; 1, 6, 9, 10
// (not the master, as for a join), 11 or the removal's code.
void dynRmvHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// ROQ_REG_HOST: a floating host registers its address ("name" or
// "name:SID"); 1, 6, 45 or 46.
void regHostReq(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
// Enters the host with the peer's address (and SID, may be null) into the
// registered-hosts table and rewrites its file when that changed (at most
// once a second: a change within a second of the last write waits for
// flushRegHostsCacheFile or the next change).  0, REG_TABLE_FULL when the
// table holds its bound (logged once a minute), or another negative.
// REG_KNOWN_HOST when the name or the address is a known host's.
// answered: the peer answered a round trip (the registration came over a
// connection); only such registrations count against the table's bounds
// (msg/reghosts.h, regHostsRegister).
enum { REG_TABLE_FULL = -2, REG_KNOWN_HOST = -4 };
int updRegHostsCacheFile(const char* hostName, const struct sockaddr* peer, const char* sid,
                         bool answered = false);
// Nonzero when the name (may be null) or the address text (may be null)
// is a host's this daemon has from elsewhere than a registration: a host
// of a cluster file or one that joined (not a floating client), this host,
// a loopback address.  Answers for the thread that installed it
// (installRegHostsGuard) only; 0 for others, which never see the tables.
int knownHostForRegistration(const char* name, const char* addr);
// Makes the registered-hosts table ask knownHostForRegistration, from the
// calling thread.
void installRegHostsGuard();
// From the loop's periodic pass: writes the registered-hosts file when a
// change waits for it.
void flushRegHostsCacheFile();

// Tests only: no registration waiting to be written.
void resetMembership_();
