// The local cluster's hosts by the binary address their datagrams come
// from.  Every update a host sends is matched to its record here: turning
// the address into text and looking the text up, as the address keys of
// addrHash are, cost a quarter of a master's time at a few thousand hosts.
//
// The map holds exactly what addrHash holds under address keys (an IPv4
// address and its IPv4-mapped IPv6 form are one key; an IPv6 address is
// its 16 bytes without scope or port), changed through the calls below at
// every place addrHash is.  Beside each host it keeps when the sender's
// name was last confirmed through the name cache, so that a host's
// updates need not ask the cache again while its answer cannot have
// changed.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <ctime>

struct clusterNode;
struct hostNode;

struct hostAddrEntry {
    hostNode* host;
    time_t confirmedAt;    // 0: the sender's name not confirmed since entered
    unsigned answerEpoch;  // the name cache's answers epoch then
};

// Enters addr for host, replacing what the address named before.
void hostAddrMapPut(clusterNode* cluster, const struct sockaddr* addr, hostNode* host);
// Removes addr only while it names host (another host that has taken the
// address keeps it).
void hostAddrMapDrop(clusterNode* cluster, const struct sockaddr* addr, const hostNode* host);
// The entry of addr, or null.  Valid until the map next changes.
hostAddrEntry* hostAddrMapFind(const clusterNode* cluster, const struct sockaddr* addr);
// Moves on at every change of any cluster's map (an entry put or dropped,
// a map freed): while it stands, an entry found before is still the one a
// new find would give.
unsigned long hostAddrMapChanges();
// Releases the cluster's map (the cluster record is being freed).
void hostAddrMapFree(clusterNode* cluster);
// Makes room for this many addresses at once: a cluster file's Host
// section, read row by row, would otherwise grow the map by doubling.
void hostAddrMapReserve(clusterNode* cluster, size_t addresses);
