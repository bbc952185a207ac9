// The older host-entry cache: an IPv4-only cache of host entries in the
// resolver's hostent form, with a fixed number of slots and least-recently-
// used replacement, in front of the cluster's hosts file (kept in a hash
// once read) and the resolver.  The daemon resolves every name through the
// name-service cache (msg/namecache.h); of this module it uses only the
// address-and-port text, the port of a "host:port" name and the periodic
// refresh.  The lookups serve the library's other programs.
//
// Options of the lookups (bits): HE_FILE_ONLY never asks the resolver (as
// does the environment variable DISABLE_HNAME_SERVER); HE_DHCP_RELOAD
// reloads an expired entry in DHCP mode instead of using it; HE_RELOAD
// reloads even an unexpired entry; HE_NO_LOAD only reserves or touches the
// slot.  Failures set nqerrno: 3 null argument, 23 no memory, 46 unknown
// host.
//
// Thread-safety: none; one thread at a time.  Entries and the module's
// answers are overwritten by later calls.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ctime>
#include <string>
#include <vector>

enum { HE_FILE_ONLY = 1, HE_DHCP_RELOAD = 2, HE_RELOAD = 4, HE_NO_LOAD = 8 };
enum { HOST_NS_CACHE_SLOTS = 6000, HOST_NS_LONG_TTL = 86400 };

// One cached host.  hent's texts and lists belong to the entry.
struct hostNSCacheEnt {
    struct hostent hent;  // official name (null: free slot), aliases, AF_INET, 4, addresses
    time_t loadedAt;
    time_t lastUsed;
    int flags;    // the refresh callback's answer (1 server, 2 client, 8 outside), else 0
    void* store;  // the block that holds hent's data
};

/* Core lookups and the slot array. */
hostNSCacheEnt* getHostNSEntByName(const char* name, int options);
hostNSCacheEnt* getHostNSEntByAddr(const struct in_addr* addr, int options);
// Creates the slot array once: 0, or -1 (nqerrno 23).
int initHostNSCache();
// Stores a copy of the entry under its (normalised) name; an entry without
// addresses becomes a client entry without address.  The slot, or null.
hostNSCacheEnt* setHostEntry_(const struct hostent* entry);

/* Wrappers. */
// The entry of a name (under 128 characters, any case) that has an
// address, or null.
struct hostent* Gethostbyname_ex_(const char* name, int options);
struct hostent* Gethostbyname_(const char* name);
int isValidHost_(const char* name);
const char* getHostOfficialByName_(const char* name);
const char* getHostOfficialByAddr_(const struct in_addr* addr);
const struct in_addr* getHostFirstAddr_(const char* name);
struct hostent* getHostEntryByName_(const char* name);
struct hostent* getHostEntryByAddr_(const struct in_addr* addr);
const struct in_addr* refreshHostAddr_(const char* name);
const char* refreshHostName_(const struct in_addr* addr);
// The entry of an IPv4 address of len 4, or null.
struct hostent* Gethostbyaddr_(const void* addr, int len);
// The entry of the peer's address with, when its port is not defaultPort
// (network order), "name:port" as official name (port in host order).  A
// module copy valid until the next call; the cached entry is unchanged.
struct hostent* GethostbyaddrPort_(const struct sockaddr_in* peer, int defaultPort);
// The local host's name: the daemon's virtual-host option (the name
// cache's override, ns_setMyHostName_), else VIRTUAL_HOSTNAME,
// else the official name of gethostname's answer (kept once found).  Null
// when it cannot be had.
const char* virtualHostName();
// The periodic refresh of the entries' flags: only in DHCP mode, at most
// once a day, and only with a refresh callback (none in this system).
void refreshHostEntCache_();
// "address:port" (dotted, host order) in a module buffer; null for null.
const char* sockAddr2Str_(const struct sockaddr_in* addr);
// The number after the first ":" of text plus the service id (0..3; another
// id is logged and adds nothing); -1 without ":".
int Getportbyhost_(const char* text, int serviceId);
// 1 in DHCP mode (NQX_DHCP_ENV has a value).
int isHostNSDhcp_();
// The refresh callback's answer, -1 without one.
int callHostEntCallback_(const char* name, int ttl);
// Ends the name at its first "." in place; returns it.
char* cutAtFirstDot_(char* name);

/* Sources. */
// The hosts file: the hash of its names, then a search of its lines (name,
// alias, domain-tolerant match or range).  A module entry, or null.
struct hostent* my_gethostbyname(const char* name);
// The first hosts-file line with the address, or null.
struct hostent* my_gethostbyaddr(const struct in_addr* addr);
// The resolver's entry, ordered by the preferred subnets, or null.
struct hostent* filteredGetHostByName(const char* name);
// Preference order of an address among the address filters: 0 without
// filters (there are none in this system), -1 for an empty text.
int matchAddrWithNqxHostNetFilter(const char* addrText);
// Builds the hash of the hosts file once per process.
void mkHashCache();
// The hash's entry for a name as written in the file, or null.
struct hostent* gethashCacheEnt(const char* name);
// Fill an entry from the sources: 0, or -1 (nqerrno 46 or 23).
int loadHostEntByName(const char* name, int options, hostNSCacheEnt* entry);
int loadHostEntByAddr(const struct in_addr* addr, int options, hostNSCacheEnt* entry);

/* The resolver seam. */
struct hostEntAnswer {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<struct in_addr> addrs;
};
// 0 with the answer, or an h_errno code.  Tests script them; null restores
// the system's (gethostbyname_r, gethostbyaddr_r).
typedef int (*hostEntByNameFn)(const char* name, hostEntAnswer* out);
typedef int (*hostEntByAddrFn)(const struct in_addr* addr, hostEntAnswer* out);
void hostEntSetResolver_(hostEntByNameFn byName, hostEntByAddrFn byAddr);

// Tests only: forgets the slots, the hash, the settings and the answers.
void hostEntResetCache_();
