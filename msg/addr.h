// Socket addresses.  Everything in the system that handles a network
// address goes through these helpers so that IPv4 and IPv6 are treated
// alike: tests and setters (wildcard, loopback, port, length), comparison,
// conversion to and from text, the IPv6 switch, the probes that decide
// whether each family can be used here, and the resolver call that honours
// the switch.
//
// Addresses live in buffers of SOCKADDR_BUF_SIZE bytes (a sockaddr_storage);
// only AF_INET and AF_INET6 are recognised, with the platform's own family
// numbers.  Ports are stored and passed in network order.
//
// Thread-safety: the switch, the probe results and the module-owned result
// buffers are unprotected process globals (set during configuration, then
// read); the resolver wrapper is re-entrant.  None of these calls logs.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

enum { SOCKADDR_BUF_SIZE = 128 };

// Kinds of isAnyOrLoopbackAddr_ and setAnyOrLoopbackAddr_.
enum { ADDR_KIND_LOOPBACK = 1, ADDR_KIND_ANY = 2 };

/* Address classes of a 16-byte IPv6 address: 1 when true, else 0. */
int isIPv6Unspecified_(const unsigned char* a);  // all zero
int isIPv6Loopback_(const unsigned char* a);     // ::1
int isIPv6Multicast_(const unsigned char* a);    // ff00::/8
int isIPv6LinkLocal_(const unsigned char* a);    // fe80::/10
int isIPv6SiteLocal_(const unsigned char* a);    // fec0::/10
// ::a.b.c.d with a.b.c.d neither 0.0.0.0 nor 0.0.0.1.
int isIPv4CompatAddr_(const unsigned char* a);
int isIPv4MappedAddr_(const unsigned char* a);  // ::ffff:a.b.c.d
// None of the classes above.
int isGlobalIPv6Addr_(const unsigned char* a);

/* Socket addresses. */
// Stores a port given in network order.  -1 for a null address, a port
// outside 0..65535 or an unrecognised family.
int setSockAddrPort_(struct sockaddr* addr, int port);
// The stored port, in network order, or -1 (null or unrecognised family).
int getSockAddrPort_(const struct sockaddr* addr);
// 16 for IPv4, 28 for IPv6, else -1.
int sockAddrLen_(const struct sockaddr* addr);
// A copy of the address to keep past the call that gave it (a request's
// sender held for a later answer); all zero for a null or unknown one.
struct sockaddr_storage sockAddrCopy_(const struct sockaddr* addr);
// Copies the first len bytes of an address into a slot of slotSize bytes,
// cut at the slot's end, and zeroes the rest of the slot: slots sized for
// IPv6 receive resolver buffers that may claim more.
void sockAddrToSlot_(void* slot, size_t slotSize, const struct sockaddr* addr, size_t len);
// 1 when the address is the wildcard (kind 2) or loopback (kind 1) of its
// family; an IPv4-mapped 127.0.0.1 counts as loopback.  Else 0.
int isAnyOrLoopbackAddr_(const struct sockaddr* addr, int kind);
// 1 when the address (the port aside) is on the loopback network, which
// only this host can send from: 127.0.0.0/8, ::1, or an IPv4-mapped
// 127/8 address.  Else 0, also for a null address or another family.
int isLoopbackNetAddr_(const struct sockaddr* addr);
// Writes the wildcard or loopback address of the address's own family,
// keeping family and port.  0, or -1 for another kind or family.
int setAnyOrLoopbackAddr_(struct sockaddr* addr, int kind);
// 0 when the addresses (not the ports) are equal; -1 otherwise, also for
// different or unrecognised families and null arguments.
int cmpSockAddr_(const struct sockaddr* a, const struct sockaddr* b);
// 0 equal ports, 1 different, -1 for different or unrecognised families.
int cmpSockAddrPort_(const struct sockaddr* a, const struct sockaddr* b);
// As cmpSockAddr_, but an IPv4 address equals its IPv4-mapped IPv6 form.
int cmpSockAddrMapped_(const struct sockaddr* a, const struct sockaddr* b);
// 1 when one of the list's addresses is addr (as cmpSockAddrMapped_: ports
// aside, an IPv4 address and its IPv4-mapped form alike), else 0, also for
// a null list or address.
int addrListHolds_(const struct addrinfo* list, const struct sockaddr* addr);
// The IPv4 address (with the port) inside an IPv4-mapped IPv6 address, in a
// module buffer that the next call overwrites; null for anything else.
struct sockaddr* sockAddr6To4_(const struct sockaddr* addr);
// The IPv4-mapped IPv6 form (::ffff:a.b.c.d, same port, flow and scope 0)
// of an IPv4 address into out (SOCKADDR_BUF_SIZE bytes).  0 or -1.
int sockAddr4To6_(const struct sockaddr* addr, struct sockaddr* out);
// The same into a module buffer that the next call overwrites, or null.
struct sockaddr* sockAddr4To6Static_(const struct sockaddr* addr);

/* Text. */
// The address as text (dotted IPv4, or IPv6 without brackets); withPort 1
// appends ":port" (host order) when the port is not 0 and the whole result
// fits.  buf, or null (bad argument, unrecognised family, no room).
char* sockaddr_ntop(const struct sockaddr* addr, char* buf, int size, int withPort);
// The numeric text of an address of the given family (at most 64
// characters), or null when it cannot be made or does not fit in size.
char* sockAddrToText_(int family, const struct sockaddr* addr, char* buf, int size);
// Parses IPv4 text, else (only while the IPv6 switch is on) IPv6 text, into
// addr (SOCKADDR_BUF_SIZE bytes).  "a.b.c.d:port" and "[v6]:port" carry a
// port; without one the port is 0.  0, or -1 for text that is neither.
int sockaddr_pton(struct sockaddr* addr, const char* text);
// Parses text of one family (IPv6 may carry a "%scope").  1, or -1 with
// errno EINVAL (EAFNOSUPPORT for an unrecognised family).
int textToSockAddr_(int family, const char* text, struct sockaddr* addr);
// 1 when the text parses as an address of that family (switch ignored).
int isIPv4AddrText_(const char* text);
int isIPv6AddrText_(const char* text);

/* The IPv6 switch, the resolver and the probes. */
// Sets the IPv6 switch (off at start).
void setIPv6Enabled_(int flag);
int getIPv6Enabled_();
// getaddrinfo with the flags and socket type, the family only while the
// IPv6 switch is on (else AF_INET), the port as decimal text (no service
// for a negative port).  Returns getaddrinfo's code; free with
// freeAddrinfo_.
int my_getaddrinfo_(const char* host, int port, int flags, int family, int socketType,
                    struct addrinfo** result);
// Releases a resolver list (null is fine).
void freeAddrinfo_(struct addrinfo* list);
// 1 usable, 0 not (kept for the process), -1 undecided (probed again on the
// next call).  IPv6 is 0 while the switch is off.
int isIPv4Usable_();
int isIPv6Usable_();

// Tests only: replace the system checks behind the probes (null restores
// them); the caching rules and the IPv6 switch still apply.
using addrProbeFn = int (*)();
void setAddrProbeHooks_(addrProbeFn v4, addrProbeFn v6);
// Tests only: switch off, probes undecided, real probes.
void resetAddrState_();
