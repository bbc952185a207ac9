// The name-service cache: every host name and peer address of the system
// resolves through here.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

struct addrinfo;

// The local host's official name, or null when it cannot be had.  The
// environment variable VIRTUAL_HOSTNAME, when set, is the answer (read on
// every call).  Locked; the text stays valid until the process changes the
// environment or the name.
const char* nq_getmyhostname2();

// Replaces the cache's debug mask (the library's debug classes).
void ns_setDebugMask_(unsigned mask);

// 1 when the two host names are equal ignoring case and a domain suffix:
// with n the shorter length, the first n characters agree ignoring case and
// in both names the character at n is "." or the end.  0 for a null name.
int hostNameMatch_(const char* a, const char* b);

// The address list of a host name, the first record carrying the host's
// official name (lower-cased) as its canonical name: IPv4 addresses, or
// every family when IPv6 support is on.  The caller owns the list and
// releases it with ns_freeAddrinfo_.  Null when the name does not resolve
// (or is null or empty).
struct addrinfo* ns_getAddrinfoByName_(const char* name);
// Releases a list from ns_getAddrinfoByName_; null does nothing.
void ns_freeAddrinfo_(struct addrinfo* list);

// The resolver under the cache: what the system's name service answers for
// a name.  Tests replace it to script names without a name server.
struct nsAnswer {
    std::string canonName;                       // the official name
    std::vector<struct sockaddr_storage> addrs;  // family and address; no port
};
// 0 with the answer filled, or a getaddrinfo error code (EAI_*).
typedef int (*nsResolverFn)(const char* name, int family, nsAnswer* out);
// Installs a resolver; null restores the system's (getaddrinfo with the
// canonical name asked for).  Returns the previous one.
nsResolverFn ns_setResolver_(nsResolverFn fn);

// The cache's configuration, filled by the configuration environment from
// the parameter tables.  Every text may be null.
struct nsCacheOptions {
    const char* hostsDir;         // directory of the cluster's hosts file
    const char* positiveTtl;      // ZEB_HOST_CACHE_PTTL
    const char* negativeTtl;      // ZEB_HOST_CACHE_NTTL
    const char* cacheDisable;     // ZEB_HOST_CACHE_DISABLE
    const char* dhcpEnv;          // ZEB_DHCP_ENV
    const char* stripDomains;     // ZEB_STRIP_DOMAIN
    const char* preferIPv6;       // ZEB_DUALSTACK_PREFER_IPV6, null without IPv6
    const char* preferredIpMask;  // ZEB_PREFERRED_IP_MASK
    void (*logFn)(int level, const char* text);  // where the cache's messages go
    unsigned debugMask;           // the library's debug classes
    const char* cacheFileDir;     // NQB_SHAREDIR
    const char* regHostCache;     // NQX_REG_HOSTCACHE
    const char* regFloatHosts;    // NQX_REG_FLOAT_HOSTS
};
// Configures the cache from the options (null: nothing).  Not locked; the
// main thread calls it before lookups start.
void ns_initCache_(const nsCacheOptions* opts);
// Allocates the per-thread last-error slot once.
void ns_initErrorSlot_();
