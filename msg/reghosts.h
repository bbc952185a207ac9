// The registered-hosts cache: floating hosts that registered with the
// master, by normalised name, with their address text and optionally their
// security identifier.  The master keeps them in the table and writes them
// to the file "reghostscache" ("name\taddress[\tidentifier]" lines; "#"
// starts a comment); every process re-reads the file when its modification
// time grows, so the name-service cache of each one sees the registrations.
// One address belongs to at most one name.
//
// Thread-safety: called with the name-service cache's lock held, or by the
// daemon's main thread for updates and writes.
#pragma once

#include <sys/socket.h>

struct addrinfo;

enum {
    REGHOSTS_LINE_MAX = 1024,
    // Names the table holds at most: a registration comes from anyone, and
    // the whole table is written to the file.
    REGHOSTS_MAX = 10000,
    // Names one address block (an IPv4 /24, an IPv6 /64) holds at most, so
    // that senders of one network, forged or not, never fill the table:
    // the 256 blocks of a /16 hold fewer names than the table.
    REGHOSTS_PER_BLOCK = 32,
    // Names one wider block (an IPv4 /16, an IPv6 /48) holds at most, so
    // that a sender forging addresses of a few such blocks fills no more
    // than a few tenths of the table.
    REGHOSTS_PER_WIDE_BLOCK = 1024,
    // Past a bound, the name seen least recently (in the table, or in the
    // block) gives way to a new one only when it has not registered for
    // this long.
    REGHOSTS_STALE_SECS = 3600,
};

// What the caller knows better than any registration: nonzero when the
// name (may be null) or the address text (may be null) is a host's whose
// address the caller has from elsewhere (its configuration, a join).  A
// registration never takes such a name or address, and the table never
// answers a look-up with one.
using regHostsGuard = int (*)(const char* name, const char* addr);
// Installs the guard (null: none, the default).
void setRegHostsGuard_(regHostsGuard guard);

// The file's path, fixed at its first computation: with registered floating
// hosts, <cache-file dir>/reghostscache; with the registered-hosts cache and
// a cluster name, <cache-file dir>/<cluster>/zeb/reghostscache (each only
// when the directory exists); else <hosts dir>/../reghostscache.  Null when
// both flags are off or nothing is set (tried again next time).
const char* getRegHostsCacheFilePath();
// Re-reads the file when its modification time (to the nanosecond) is later
// than the last seen: 1 when it was re-read, else 0 (also for a null path).
int setLastModifiedTime4RegHostsCache(const char* path);
// Adds or replaces the table's entries from the file; entries whose lines
// are gone stay.
void loadRegHostsCacheFile(const char* path);
// Registers a host's address: 1 nothing changed (the name already holds the
// address; it counts as seen now), 0 updated (any other name holding the
// address is dropped), -1 refused (the name holds an identifier that the
// request does not match, or a field is missing or contains blanks, tabs,
// line ends or "#"), -2 refused because the table holds REGHOSTS_MAX names
// and none has gone REGHOSTS_STALE_SECS without registering (the stalest
// such name gives way otherwise), -3 refused because the address's block
// holds REGHOSTS_PER_BLOCK names under the same rule, -4 refused because
// the guard knows the name or the address.  Each name, address and block
// is found without a walk of the table.
int updateRegHostsCacheFileMapItem(const char* name, const char* addr, const char* sid);
// As updateRegHostsCacheFileMapItem, with what proves the sender: answered
// when it answered a round trip (its registration came over a connection,
// whose handshake it answered at that address).  Only such names count
// against the bounds: a name whose sender has not answered one gives way
// at once to a newcomer past a bound (the least recently seen first), and
// -3 (a block's bound; also REGHOSTS_PER_WIDE_BLOCK names of its wider
// block) or -2 come only when every name of the full scope answered and
// registered within REGHOSTS_STALE_SECS.  A registration that has not
// answered never changes the name or the address of one that has: -5.
// The name registered again from the same address by a sender that
// answered counts from then on.
int regHostsRegister(const char* name, const char* addr, const char* sid, bool answered);
// Writes the whole table through a temporary file in the same directory,
// fsync and rename, mode 0644: 0, or -1 (no path, write failure; the old
// file then stays whole).
int dumpRegHostsCacheFile();
// A one-element address list (release with ns_freeAddrinfo_) for a table
// key, the key as canonical name; null when absent, not an address, or
// known to the guard.
struct addrinfo* getAddrFromRegHostsCacheFilebyName(const char* key);
// The name registered with the address into buf: 0, or -1 (also when the
// guard knows the name or the address).
int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr* addr, char* buf, int size);
// Sets the cluster name used in the path (null clears it), then checks the
// file: the result of setLastModifiedTime4RegHostsCache.
int setRegHostsCacheCluster_(const char* cluster);

// The cache's own calls: create the table once; forget everything (tests).
void regHostsCreateTable();
void regHostsReset();
