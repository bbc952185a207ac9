// Reverse name lookups: the host name of a peer's socket address (the
// sender of a datagram, the other end of a connection).  Address answers
// are kept in the name-service cache's address cache under the same
// time-to-live, DHCP and registered-hosts rules as forward answers; the
// cluster's hosts file and the registered-hosts file are asked before the
// resolver.
//
// A name is handed out only when a real forward resolution of it (hosts
// file, registered hosts or resolver, never an entry made from a reverse
// answer) holds the peer's address again, an IPv4 address equalling its
// IPv4-mapped form; so a peer that controls its reverse record can claim
// no other host's name, and a reverse answer never changes what the cache
// knows about a name's addresses.
//
// Thread-safety: as the name-service cache; the locked calls hold its lock
// for their whole run and first clear the calling thread's last error.
#pragma once

#include <sys/socket.h>

#include <cstddef>

struct addrinfo;

// Flag bit of the Ex calls: ignore unexpired cache records.
enum { NS_REVERSE_REFRESH = 1 };

// The host name of an address into buf (cut to size - 1 characters): the
// local host's official name for a loopback address, else the canonical
// name of the forward answer of the name found.  buf, or null for a null
// address or buffer, a size below 1, another family, no name, or a name
// whose forward answer lacks the address (the thread's last error then
// says why: ns_getLastError_).  Locked.
char* ns_getHostNameBySockaddrEx_(const struct sockaddr* addr, char* buf, int size, int flags);
char* ns_getHostNameBySockaddr_(const struct sockaddr* addr, char* buf, int size);
// How long the caches keep what a confirmation of a name rests on: the
// positive time-to-live while they keep answers under the plain rules, 0
// when an answer may change at any call (cache off or not set up, DHCP,
// registered hosts, tracing).  *epoch (set when not null) moves on with
// every change that may make the caches answer otherwise (a setting,
// another resolver, a reread hosts file, an entry refreshed, set or
// deleted): a caller keeping a confirmed name while the epoch stands and
// for no longer than this misses only the expiry of answers the caches
// had held for a while before.  While the epoch stands, answered without
// the lock.
int ns_reverseAnswerKeptFor_(unsigned* epoch);

// A peer's first datagram is named from the hosts file, which is looked at
// (stat) on each look-up to see that it is the one indexed.  A pass of the
// loop that serves the first datagrams of thousands of hosts holds the
// look: while held, the last look at the file (held or not) stands for up
// to a second of the monotonic clock, so that passes of a few datagrams
// each look at the file once a second, and a change is seen within that
// second.  Look-ups outside a hold always look.  Holds nest; any thread
// may look up while one is held.
void ns_holdHostsFileLook_();
void ns_releaseHostsFileLook_();
struct nsHostsFileLookHold {
    nsHostsFileLookHold() { ns_holdHostsFileLook_(); }
    ~nsHostsFileLookHold() { ns_releaseHostsFileLook_(); }
    nsHostsFileLookHold(const nsHostsFileLookHold&) = delete;
    nsHostsFileLookHold& operator=(const nsHostsFileLookHold&) = delete;
};
// The forward address list of the host name of an address (as above); the
// caller releases it with ns_freeAddrinfo_.  Null when there is no name.
struct addrinfo* ns_getAddrinfoBySockaddrEx_(const struct sockaddr* addr, int flags);
struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr* addr);
// The same, looked up afresh.  Locked.
struct addrinfo* ns_refreshEntryBySockaddr_(const struct sockaddr* addr);
// The peer's address list whose canonical name is the host name, or, when
// the address's port is not defaultPort (network order), "name:port" with
// the port in host order.  Null (logged) when the address has no name.
struct addrinfo* ns_gethostbyport_(const struct sockaddr* addr, int defaultPort);

// The reverse lookup proper, unconfirmed: the name of the address into buf
// from the address cache, the hosts file, the registered hosts or the
// resolver, remembered in the address cache.  0, or -1.  flags bit 0:
// refresh.  Call with the cache's lock held.
int getNi(const struct sockaddr* addr, char* buf, int size, int flags);
// The resolver's reverse answer (a name required) into host; serv, when
// given, gets the numeric port.  0, or the resolver's error code (EAI_*).
int nb_getnameinfo(const struct sockaddr* addr, socklen_t addrLen, char* host, size_t hostLen,
                   char* serv, size_t servLen, int flags);

// The resolver under the reverse lookups: 0 with the name in buf, or a
// getnameinfo error code (EAI_*).  Tests replace it to script reverse
// records; null restores the system's (getnameinfo with a name required,
// then gethostbyaddr for IPv4).  Remembered address answers are forgotten.
// Returns the previous one.
typedef int (*nsReverseFn)(const struct sockaddr* addr, char* buf, size_t size);
nsReverseFn ns_setReverseResolver_(nsReverseFn fn);
