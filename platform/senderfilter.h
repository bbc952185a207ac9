// Senders whose datagrams a UDP socket drops in the kernel, before they
// take room in its receive queue: a classic socket filter (SO_ATTACH_FILTER)
// made again whenever the set changes.  A sender that sends faster than the
// daemon reads fills the one queue every sender shares, and the kernel then
// drops anyone's datagrams; once the daemon has found who floods, the
// filter keeps all but one in 256 of that sender's datagrams out of the
// queue, so that it still has its turns but no longer takes the others'
// room.
//
// An entry is an address (IPv4, or IPv6 other than IPv4-mapped), or a
// block of addresses, and a range of source ports.  The set is bounded:
// once it is full, a new sender folds into what is there, so that a flood
// from many forged sources is kept out like one from a single source: a
// reserved port of an address joins that address's other reserved-port
// entries in one range of ports, and an address joins the others of its
// port class in the narrowest block (/24, /16, /8; /64, /48, /32 for IPv6)
// that holds one of them and that the caller's block check lets go (none
// is folded without one).  Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

enum { PF_SENDER_FILTER_MAX = 200 };

// Whether the addresses of the block (its address, the prefix length)
// may be kept out together: none of them is one whose own datagrams must
// come through (this host's, a configured host's).
using pfSenderBlockCheck = bool (*)(const struct sockaddr* block, int bits);
void pfSenderFilterFoldBlocks(pfSenderBlockCheck mayFold);

// Adds the sender (its address, source ports lo..hi, host order) to the
// set until untilMs (a monotonic clock reading): 2 when added (folded
// into others when the set was full), 1 when an entry keeps it out
// already (its time is extended), 0 when the set is full and nothing
// folds, the family is neither, or (onlyKnown) it was not there.
int pfSenderFilterAdd(const struct sockaddr* from, uint16_t lo, uint16_t hi, int64_t untilMs,
                      bool onlyKnown = false);
// A datagram from `from` came through the filter: the entries it matches
// last until untilMs at least.  A sender kept out that still sends more
// than one datagram in 256 a second's worth stays kept out.
void pfSenderFilterTouch(const struct sockaddr* from, int64_t untilMs);
// Drops the entries due by nowMs; true when any went.
bool pfSenderFilterExpire(int64_t nowMs);
// Until when any of the address's sources from a port of lo..hi (host
// order) is or was last kept out (a monotonic clock reading): the latest
// end among its entries whose ports meet that range, including the last
// PF_SENDER_FILTER_MAX that expired; -1 when none is known.  A sender that
// floods as a host's address from the ports its daemon sends from makes
// that daemon's datagrams late or lost, and the host's silence then says
// nothing about it; a flood from the host's other ports costs the daemon
// nothing, for the filter keys on address and port.
int64_t pfSenderFilterAddrUntil(const struct sockaddr* addr, uint16_t lo = 0, uint16_t hi = 65535);
// The entries in the set.
size_t pfSenderFilterCount();
// Attaches the set's filter to fd (detaches any when the set is empty):
// 0, or -1 with errno.
int pfSenderFilterApply(int fd);
// Tests only: an empty set (fd keeps whatever it has).  The block check
// stays.
void pfSenderFilterReset_();
