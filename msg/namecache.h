// The name-service cache: every host name and peer address of the system
// resolves through here.  It sits between the callers and the resolver,
// remembers good answers for the positive time-to-live and failures (with
// their error code) for the negative one, answers first from the cluster's
// own hosts file (pinned, never expiring) and from the registered-hosts
// table of floating hosts, normalises host names (lower case, listed domain
// suffixes stripped) and orders addresses by preferred subnet, then family.
//
// Thread-safety: any thread may call.  One process-wide recursive lock
// guards every table; operations marked "locked" take it for their whole run
// and first clear the calling thread's last error.  Each thread has its own
// last error (an EAI_* code, 0 for none).  ns_initCache_, the setters and
// initializeHostCache are called by the main thread before or between
// lookups.  Lists handed out are the caller's own copies.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

struct addrinfo;

/* Configuration. */

// The cache's configuration, filled by the configuration environment from
// the parameter tables.  Every text may be null.  A "y" setting is on when
// its first letter is y or Y.
struct nsCacheOptions {
    const char* hostsDir;                        // directory of the cluster's hosts file
    const char* positiveTtl;                     // ZEB_HOST_CACHE_PTTL (default 86400)
    const char* negativeTtl;                     // ZEB_HOST_CACHE_NTTL (default 60)
    const char* cacheDisable;                    // ZEB_HOST_CACHE_DISABLE: no hosts-file preload
    const char* dhcpEnv;                         // ZEB_DHCP_ENV: client hosts may move
    const char* stripDomains;                    // ZEB_STRIP_DOMAIN, ":"-separated suffixes
    const char* preferIPv6;                      // ZEB_DUALSTACK_PREFER_IPV6, null without IPv6
    const char* preferredIpMask;                 // ZEB_PREFERRED_IP_MASK
    void (*logFn)(int level, const char* text);  // where the cache's messages go
    unsigned debugMask;                          // the library's debug classes
    const char* cacheFileDir;                    // NQB_SHAREDIR
    const char* regHostCache;                    // NQX_REG_HOSTCACHE: registered hosts as fallback
    const char* regFloatHosts;                   // NQX_REG_FLOAT_HOSTS: registered hosts first
};
// Configures the cache (null: nothing), loads the hosts file once per
// process.  Not locked; the main thread calls it before lookups start.
void ns_initCache_(const nsCacheOptions* opts);
// Kept for the start-up's call: the per-thread last error needs no set-up.
void ns_initErrorSlot_();
// Creates the tables on first use (logging the settings with trace on);
// returns the DHCP flag.
int initializeHostCache();

// Answers of the cluster-host callback: 1 server host of the local cluster,
// 2 client host, 8 not in the cluster, -1 no answer.  A null name is a
// probe.
typedef int (*nsClusterHostFn)(const char* name, int ttl);
void ns_setClusterHostCallback_(nsClusterHostFn fn);
// Replaces the cache's debug mask (the library's debug classes).
void ns_setDebugMask_(unsigned mask);
// The logger below asks this layer for the host name of its log files
// (nq_getmyhostname2) and tells it of every change to the debug classes
// (ns_setDebugMask_): registers both.  The daemon calls it first as it
// starts, before anything opens the log; the messaging tests' fresh state
// too.
void ns_joinLogger_();
void ns_setLogCallback_(void (*fn)(int level, const char* text));
// The local-host-name override: a flag and a copy of the name (null clears).
void ns_setMyHostName_(int flag, const char* name);
// Stored for the master's lookups; nothing reads it.
void ns_setLookupTimeout_(int seconds);
// 1: the hosts file's address index is left to the first reverse look-up
// instead of being built as the file is loaded, for a process that may
// make none (a configuration check).  Set before ns_initCache_; the cache's
// reset keeps it.
void ns_setAddrIndexOnDemand_(int on);
// Null, or the message of a setting that initialisation had to drop.
const char* ns_getInitError_();
// With trace on, logs the settings.
void ns_logIPv6Options();
// Builds the packed strip list from ":"-separated suffixes (null clears);
// items over 127 characters are skipped with a warning.  1, or 0 when out
// of memory.
int ns_setStripDomains_(const char* text);
// A malloc'ed copy of the packed strip list (length byte, characters, ...,
// a zero byte), or null when there is none.  The caller frees it.
char* ns_getStripDomains_();
// A switch under which ns_getHostNameByName_ gives back the name unchanged.
void ns_setNoResolve_(int flag);
int ns_getNoResolve_();

/* Forward lookups (locked). */

// The address list of a host name, the first record carrying the host's
// normalised official name.  The caller owns the list and releases it with
// ns_freeAddrinfo_.  Null when the name does not resolve (the thread's last
// error then says why) or is null or empty.
struct addrinfo* ns_getAddrinfoByName_(const char* name);
// The same; flag bit 0 ignores unexpired cache entries and stores the new
// answer in their place.
enum { NS_REFRESH = 1 };
struct addrinfo* ns_getAddrinfoByNameEx_(const char* name, int flags);
struct addrinfo* ns_refreshEntryByName_(const char* name);
// Stores the list (its first canonical name is the host's name) as a
// positive answer, then looks the name up.  Null for a list without name.
struct addrinfo* ns_setHostEntry_(const struct addrinfo* list);
// Forgets every entry under the name's short-name key.
void ns_deleteEntryByName_(const char* name);
// Forgets the answers cached under the name's short-name key; what the
// cluster's hosts file says of the name stays, as it does not expire.
void ns_forgetAnswersByName_(const char* name);
// Releases a list from these calls; null does nothing.
void ns_freeAddrinfo_(struct addrinfo* list);
// The official name into buf (cut to size - 1, terminated): buf or null.
char* ns_getHostNameByName_(const char* name, char* buf, int size);
// The same from the hosts file, then the resolver, bypassing the cache.
char* ns_getHostNameByNameNoCache_(const char* name, char* buf, int size);
// 1 when the name resolves, else 0.
int ns_isKnownHost_(const char* name);
// 1 when the texts are equal or both resolve to one official name.
int isSameHost_(const char* a, const char* b);
// The local host's official name, or null when it cannot be had: the
// override, else VIRTUAL_HOSTNAME (read on every call), else the resolved
// gethostname.  Locked; the text stays valid until the name changes.
const char* nq_getmyhostname2();
// 1 when the two host names are equal ignoring case and a domain suffix:
// with n the shorter length, the first n characters agree ignoring case and
// in both names the character at n is "." or the end.  0 for a null name.
int hostNameMatch_(const char* a, const char* b);
// The calling thread's last error (0 if none).
int ns_getLastError_();
// In DHCP mode, asks the cluster-host callback again about every entry
// whose answer is older than the positive time-to-live.  Locked.
void ns_updateCache();
// 1 when the cluster configures the name statically: the cluster-host
// callback calls it a server or client host, or the hosts file lists it.
// A registration of a floating host must never take such a name.  Locked.
int ns_isStaticClusterHost_(const char* name);

// 1 when the cluster's hosts file lists exactly this name with the
// address (an IPv4 address equal to its IPv4-mapped form), else 0: the
// file's word on its names stands against any name service.  Locked.
int ns_hostsFileHolds_(const char* name, const struct sockaddr* addr);

// Explicit locking for callers that combine calls.
void ns_lockCache_();
void ns_unlockCache_();

/* The resolver seam. */

// What the system's name service answers for a name.
struct nsAnswer {
    std::string canonName;                       // the official name
    std::vector<struct sockaddr_storage> addrs;  // family and address; no port
};
// 0 with the answer filled, or a getaddrinfo error code (EAI_*).
typedef int (*nsResolverFn)(const char* name, int family, nsAnswer* out);
// Installs a resolver; null restores the system's (getaddrinfo with the
// canonical name asked for).  Answers remembered from the previous resolver
// are forgotten (hosts-file entries stay).  Returns the previous one.
nsResolverFn ns_setResolver_(nsResolverFn fn);

/* Look-ups that never wait on the name service. */

// One question for the resolvers: the name of an address (reverse) or the
// addresses of a name in a family (forward).
struct nsQuestion {
    bool reverse = false;
    struct sockaddr_storage addr = {};  // reverse: the address, port 0
    std::string name;                   // forward: the name as asked
    int family = 0;                     // forward: AF_INET or AF_UNSPEC
    // forward: asked to refresh the name's entry, which the reply is to
    // bring up to date when it comes (no part of the question's sameness)
    bool refresh = false;
};
// The resolvers' reply: rc 0 with the name (reverse) or the answer
// (forward), else their error code (EAI_*).
struct nsReply {
    int rc = EAI_AGAIN;
    std::string name;
    nsAnswer answer;
};
using nsReplies = std::vector<std::pair<nsQuestion, nsReply>>;
// 1 when the questions are the same (an address compared by family and
// bytes, a name exactly, with its family).
int ns_sameQuestion_(const nsQuestion& a, const nsQuestion& b);
// Moves on when the resolvers or their settings change: a reply kept
// beyond one look-up is good only while this stands.  Of the name
// service's three counters this is the slowest: nsAnswersEpoch (nsstate.h)
// moves whenever the caches may answer otherwise, nsGeneration with every
// release of the cache's lock.
unsigned ns_resolversEpoch_();
// Asks the resolvers (a seam's, else the system's) the question, without
// the cache's lock: any thread, for as long as they take to answer.
void ns_askResolver_(const nsQuestion& q, nsReply* out);

// While a gate stands on a thread, that thread's look-ups never ask a
// resolver: a question the gate holds a reply to gets that reply, any
// other fails at once (EAI_AGAIN, kept by no cache) and the gate records
// it.  A thread that must never wait on the name service (the loop) looks
// up from the caches, the hosts file and the registered hosts alone,
// hands the question left over to a thread that may wait, and looks up
// again with the reply once it has come.  Gates nest: the innermost one
// on the thread answers alone (an outer gate's replies are not looked at
// while it stands, and only it records the question it meets), and the
// outer one is back when it ends.
class nsResolverGate {
  public:
    explicit nsResolverGate(const nsReplies* replies = nullptr);
    ~nsResolverGate();
    nsResolverGate(const nsResolverGate&) = delete;
    nsResolverGate& operator=(const nsResolverGate&) = delete;
    // A look-up met a question without a reply; the first such.
    bool blocked() const { return blocked_; }
    const nsQuestion& question() const { return question_; }

    // For the cache: the reply to q into *out, or false (q recorded).
    bool replyTo(const nsQuestion& q, nsReply* out);

  private:
    const nsReplies* replies_;
    bool blocked_ = false;
    nsQuestion question_;
    nsResolverGate* outer_;
};

// 1 when a gate stands on this thread and one of its look-ups has met a
// question it holds no reply to, else 0: nothing found since is an answer.
int ns_gateBlocked_();

// Tests only: forgets every table, setting and the hosts-file load.
void ns_resetCache_();
