// Reverse name lookups through the name-service cache.  getNi asks, in
// order, the address cache, the hosts file, the registered hosts and the
// resolver, and remembers the answer under the address.  The public calls
// then resolve the name found forward and hand it out only when that
// answer holds the peer's address: the forward answer comes from the real
// sources, and nothing a reverse record says is ever stored as a forward
// answer, so a lying reverse record can neither pass the check nor move
// another host's name to the peer.
#include "msg/nsreverse.h"

#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/hostsfile.h"
#include "msg/namecache.h"
#include "msg/nsstate.h"
#include "msg/reghosts.h"
#include "platform/clock.h"

namespace {

int systemReverse(const struct sockaddr* addr, char* buf, size_t size) {
    int len = sockAddrLen_(addr);
    if (len < 0)
        return EAI_FAMILY;
    int rc = getnameinfo(addr, static_cast<socklen_t>(len), buf, static_cast<socklen_t>(size),
                         nullptr, 0, NI_NAMEREQD);
    if (rc == 0 || addr->sa_family != AF_INET || rc != EAI_NONAME)
        return rc;
    // Some name services answer an IPv4 address only to the older call.
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(addr);
    struct hostent entry;
    struct hostent* found = nullptr;
    std::vector<char> work(8192);
    int herr = 0;
    while (gethostbyaddr_r(&sin->sin_addr, sizeof sin->sin_addr, AF_INET, &entry, work.data(),
                           work.size(), &found, &herr) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (found == nullptr || found->h_name == nullptr) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: gethostbyaddr() failed for <%s>, <errorcode =%d>",
                    "nb_getnameinfo", nsAddrText(addr, "<unknown>").c_str(), herr);
        return rc;
    }
    snprintf(buf, size, "%s", found->h_name);
    return 0;
}

std::atomic<nsReverseFn> reverseFn{systemReverse};

void copyName(const char* name, char* buf, int size) {
    size_t n = strnlen(name, static_cast<size_t>(size - 1));
    memcpy(buf, name, n);
    buf[n] = '\0';
}

void releaseAddrRecord(hEnt* ent) {
    std::unique_ptr<nsAddrCacheEnt> drop(static_cast<nsAddrCacheEnt*>(ent->value));
    ent->value = nullptr;
}

void removeAddrKey(const char* key) {
    nsState& s = nsSt();
    hEnt* ent = h_getEnt_(&s.addrCache, key);
    if (ent != nullptr) {
        releaseAddrRecord(ent);
        h_delEnt_(&s.addrCache, ent);
    }
}

bool regHostsChanged() {
    return setLastModifiedTime4RegHostsCache(getRegHostsCacheFilePath()) != 0;
}

}  // namespace

int nsRawReverse(const struct sockaddr* addr, char* buf, size_t size) {
    return reverseFn.load()(addr, buf, size);
}

nsReverseFn ns_setReverseResolver_(nsReverseFn fn) {
    NsLocked guard;
    nsState& s = nsSt();
    // Answers of the old resolver say nothing about the new one.
    if (s.tablesReady) {
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&s.addrCache, &it); e; e = h_iterNext_(&it)) {
            releaseAddrRecord(e);
            h_delEnt_(&s.addrCache, e);
        }
    }
    nsResolversChanged();
    nsForgetHostsAnswers();
    return reverseFn.exchange(fn ? fn : systemReverse);
}

int nb_getnameinfo(const struct sockaddr* addr, socklen_t addrLen, char* host, size_t hostLen,
                   char* serv, size_t servLen, int flags) {
    (void)flags;
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: Entering ... for %s", "nb_getnameinfo",
                nsAddrText(addr, "<unknown>").c_str());
    int len = sockAddrLen_(addr);
    if (len < 0 || addrLen < static_cast<socklen_t>(len) || host == nullptr || hostLen == 0)
        return EAI_FAMILY;
    int rc;
    if (nsResolverGate* gate = nsGate()) {
        nsQuestion q;
        q.reverse = true;
        memcpy(&q.addr, addr, static_cast<size_t>(len));
        setSockAddrPort_(reinterpret_cast<struct sockaddr*>(&q.addr), 0);
        nsReply reply;
        rc = gate->replyTo(q, &reply) ? reply.rc : EAI_AGAIN;
        if (rc == 0)
            snprintf(host, hostLen, "%s", reply.name.c_str());
    } else {
        rc = nsRawReverse(addr, host, hostLen);
    }
    if (rc != 0)
        return rc;
    host[hostLen - 1] = '\0';
    if (serv != nullptr && servLen > 0) {
        int port = getSockAddrPort_(addr);
        snprintf(serv, servLen, "%d", port < 0 ? 0 : ntohs(static_cast<uint16_t>(port)));
    }
    return 0;
}

namespace {

// One reverse look-up as its steps hand it on.
struct reverseLookup {
    const struct sockaddr* addr;
    char* buf;
    int size;
    time_t now;
    bool refresh;

    // The key text is made only where a record is looked for or kept: a
    // cluster whose hosts file names its hosts keeps no record of them, and
    // every new sender's first look-up would make it for nothing.
    char key[NS_ADDR_KEY_SIZE];
    bool keyMade = false;
    const char* keyText() {
        if (!keyMade)
            keyMade = nsAddrKeyInto(addr, key);
        return key;
    }

    // The name found by a source; only its first byte set: the whole array
    // zeroed cost every look-up a kilobyte of stores it never reads.
    char found[NS_ADDR_NAME_MAX + 1];

    hEnt* ent = nullptr;  // the address record's entry, when there is one
    bool skipHostsFile = false;
    std::string dhcpFallback;
    bool haveFallback = false;

    // The hosts file's index keeps this look-up's answer, and the index
    // entry already found for the address.
    bool indexKeeps = false;
    nsHostsIndexFind indexFind;
    bool indexFound = false;

    int rc = -1;  // 0 once a source answered
    int source = 0;
    bool fromHostsFile = false;

    reverseLookup(const struct sockaddr* a, char* b, int s, int flags)
        : addr(a), buf(b), size(s), now(pfTime()), refresh((flags & NS_REVERSE_REFRESH) != 0) {
        found[0] = '\0';
    }
    void forgetRecord() {
        if (ent != nullptr)
            removeAddrKey(keyText());
    }
};

// Each step below either ends the look-up (true, with its result) or
// hands it on to the next.

// Floating hosts registered with the master come first, uncached.
bool askRegisteredFloatHosts(reverseLookup& q, int* result) {
    if (!nsSt().regFloatHosts)
        return false;
    nsNoteFreshLookup();
    regHostsChanged();
    if (getNiFromRegHostsCacheFileBySockaddr(q.addr, q.found, sizeof q.found) != 0)
        return false;
    copyName(unifyOfficialName(q.found).c_str(), q.buf, q.size);
    *result = 0;
    return true;
}

// The address record, while it is valid.
bool askAddressRecord(reverseLookup& q, int* result) {
    nsState& s = nsSt();
    if (!s.tablesReady)
        return false;
    // Only looked up here: an entry is made when there is an answer to
    // keep in it.  One made at every call and taken out again for each
    // answer the hosts file's index keeps cost every sender's update
    // an allocation and a free.
    q.ent = h_isEmptyTab_(&s.addrCache) || !nsAddrCacheMayHold(q.addr)
                ? nullptr
                : h_getEnt_(&s.addrCache, q.keyText());
    if (q.ent == nullptr || q.ent->value == nullptr || q.refresh)
        return false;
    auto* rec = static_cast<nsAddrCacheEnt*>(q.ent->value);
    if ((s.regHosts || s.regFloatHosts) && (rec->source == 1 || rec->name.empty()) &&
        regHostsChanged()) {
        nsSetLastError(-1);
        q.skipHostsFile = true;
        return false;
    }
    time_t pos = s.posTtl, neg = s.negTtl;
    if (s.dhcp && !(rec->clusterFlags & (NS_CLUSTER_SERVER | NS_CLUSTER_NONE))) {
        pos = neg = 0;
        if (!rec->name.empty()) {
            copyName(rec->name.c_str(), q.buf, q.size);
            q.dhcpFallback = rec->name;
            q.haveFallback = true;
        }
    }
    if (!rec->name.empty() && q.now < rec->cachedAt + pos) {
        copyName(rec->name.c_str(), q.buf, q.size);
        nsSetLastError(rec->savedError);
        *result = 0;
        return true;
    }
    if (rec->name.empty() && q.now < rec->cachedAt + neg) {
        nsSetLastError(rec->savedError);
        *result = -1;
        return true;
    }
    return false;
}

// The hosts file's answers are kept by its index, not by a record each (a
// record per host of a large cluster): an answer the file gave within the
// positive time-to-live is given again without a look at the file, as the
// record was.  Only where such a record would have followed the plain
// rules: under DHCP, registered hosts or a disabled cache the answers stay
// as they were.
bool askHostsIndex(reverseLookup& q, int* result) {
    const nsState& s = nsSt();
    q.indexKeeps = s.tablesReady && s.posTtl > 0 && !s.disable && !s.dhcp && !s.regHosts &&
                   !s.regFloatHosts && !q.skipHostsFile;
    if (!q.indexKeeps || q.refresh || (q.ent != nullptr && q.ent->value != nullptr))
        return false;
    // A host's first datagram finds its address in the index once: the
    // look at the file uses this find again unless it reads the file anew.
    const nsHostsAddrIndex::entry* e = nsHostsIndexEntry(q.addr, &q.indexFind);
    q.indexFound = true;
    if (e == nullptr || e->answeredAt == 0 || q.now >= e->answeredAt + s.posTtl)
        return false;
    q.forgetRecord();
    nsUnifyInto(e->name.c_str(), q.buf, static_cast<size_t>(q.size));
    nsSetLastError(0);
    *result = 0;
    return true;
}

// The hosts file itself.
bool askHostsFile(reverseLookup& q, int* result) {
    nsNoteFreshLookup();
    if (q.skipHostsFile)
        return false;
    nsHostsAddrIndex::entry* e = nsHostsFileEntry(q.addr, q.indexFound ? &q.indexFind : nullptr);
    q.rc = e != nullptr ? 0 : -1;
    nsSetLastError(q.rc);
    q.fromHostsFile = q.rc == 0;
    if (q.fromHostsFile && q.indexKeeps) {
        e->answeredAt = q.now;
        q.forgetRecord();
        nsUnifyInto(e->name.c_str(), q.buf, static_cast<size_t>(q.size));
        *result = 0;
        return true;
    }
    if (q.fromHostsFile)
        snprintf(q.found, sizeof q.found, "%s", e->name.c_str());
    return false;
}

// The resolver, for an address the hosts file does not name.
int askResolver(reverseLookup& q) {
    int len = sockAddrLen_(q.addr);
    int rc =
        nb_getnameinfo(q.addr, static_cast<socklen_t>(len), q.found, sizeof q.found, nullptr, 0, 0);
    if (rc != 0) {
        // A mapped IPv4 peer may be known only under its IPv4 form.
        if (const struct sockaddr* v4 = sockAddr6To4_(q.addr)) {
            struct sockaddr_storage copy;
            memcpy(&copy, v4, sizeof(struct sockaddr_in));
            rc = nb_getnameinfo(reinterpret_cast<struct sockaddr*>(&copy),
                                sizeof(struct sockaddr_in), q.found, sizeof q.found, nullptr, 0, 0);
        }
    }
    nsSetLastError(rc);
    return rc;
}

// The other sources, in turn, while none has answered: the registered
// floating hosts, the resolver, the registered hosts.
void askOtherSources(reverseLookup& q) {
    const nsState& s = nsSt();
    if (q.rc == 0)
        return;
    if (s.regFloatHosts) {
        regHostsChanged();
        q.rc = getNiFromRegHostsCacheFileBySockaddr(q.addr, q.found, sizeof q.found);
        nsSetLastError(q.rc);
        if (q.rc == 0)
            q.source = 1;
    }
    if (q.rc != 0)
        q.rc = askResolver(q);
    if (q.rc != 0 && s.regHosts && !nsGateBlocked()) {
        q.rc = getNiFromRegHostsCacheFileBySockaddr(q.addr, q.found, sizeof q.found);
        nsSetLastError(q.rc);
        if (q.rc == 0)
            q.source = 1;
    }
}

// Under DHCP a name the record held stands when every source failed.
bool answerDhcpFallback(reverseLookup& q, int* result) {
    if (q.rc == 0 || !q.haveFallback)
        return false;
    if (nsDetail())
        ns_log_(LOG_DEBUG,
                "%s: getnameinfo() failed for address <%s>, using cached entry for DHCP "
                "enviroment",
                "getNi", nsAddrText(q.addr, "<unknown>").c_str());
    copyName(q.dhcpFallback.c_str(), q.buf, q.size);
    *result = 0;
    return true;
}

// The answer into the caller's buffer (name: its normalised form, empty
// for a failure); the look-up ends here where nothing is to be kept.
bool settleAnswer(reverseLookup& q, std::string* name, int* result) {
    const nsState& s = nsSt();
    if (q.rc == 0) {
        *name = unifyOfficialName(q.found);
        copyName(name->c_str(), q.buf, q.size);
        if (q.fromHostsFile && s.disable) {
            *result = 0;
            return true;
        }
        if (s.posTtl <= 0) {
            q.forgetRecord();
            *result = 0;
            return true;
        }
    } else if (s.negTtl <= 0) {
        q.forgetRecord();
        *result = -1;
        return true;
    }
    return false;
}

// The address record of the answer (or of the failure).
void storeAddressRecord(reverseLookup& q, const std::string& name) {
    nsState& s = nsSt();
    if (q.ent == nullptr && s.tablesReady) {
        int isNew = 0;
        nsAddrCacheNote(q.addr);
        q.ent = h_addEnt_(&s.addrCache, q.keyText(), &isNew);
        if (q.ent == nullptr)
            ns_log_(LOG_ERR, "%s: h_addEnt_() failed", "getNi");
    }
    if (q.ent == nullptr)
        return;
    if (q.ent->value == nullptr)
        q.ent->value = std::make_unique<nsAddrCacheEnt>().release();
    auto* rec = static_cast<nsAddrCacheEnt*>(q.ent->value);
    rec->name = name.substr(0, NS_ADDR_NAME_MAX);
    rec->savedError = nsLastError();
    rec->cachedAt = q.now;
    int cflags = q.rc == 0 ? ns_callClusterHostCallback_(name.c_str(), s.posTtl) : -1;
    if (cflags != -1) {
        rec->clusterFlags = cflags;
        rec->checkedAt = q.now;
    } else {
        rec->clusterFlags = 0;
        rec->checkedAt = 0;
    }
    rec->source = q.source;
}

}  // namespace

int getNi(const struct sockaddr* addr, char* buf, int size, int flags) {
    if (buf == nullptr || size <= 0 || addr == nullptr ||
        (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return -1;
    reverseLookup q(addr, buf, size, flags);
    int result = -1;
    if (askRegisteredFloatHosts(q, &result) || askAddressRecord(q, &result) ||
        askHostsIndex(q, &result) || askHostsFile(q, &result))
        return result;
    askOtherSources(q);
    // A question the loop may not wait for: nothing is known, nothing kept.
    if (q.rc != 0 && nsGateBlocked())
        return -1;
    std::string name;
    if (answerDhcpFallback(q, &result) || settleAnswer(q, &name, &result))
        return result;
    storeAddressRecord(q, name);
    return q.rc == 0 ? 0 : -1;
}

namespace {

// The last name this thread confirmed for an address from the caches alone.
// Every request a daemon answers confirms its sender this way; within the
// same second, with the cache and its settings unchanged since (no lock
// released, no setting made), the caches would give the same answer again.
struct ReverseMemo {
    bool valid = false;
    struct sockaddr_storage addr;
    time_t second = 0;
    unsigned generation = 0;
    int lastError = 0;
    size_t length = 0;
    char name[NS_ADDR_NAME_MAX + 1];
};
thread_local ReverseMemo reverseMemo;

bool sameAddress(const struct sockaddr* a, const struct sockaddr_storage& b) {
    if (a->sa_family != b.ss_family)
        return false;
    if (a->sa_family == AF_INET)
        return memcmp(&reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr,
                      &reinterpret_cast<const struct sockaddr_in*>(&b)->sin_addr,
                      sizeof(struct in_addr)) == 0;
    const auto* a6 = reinterpret_cast<const struct sockaddr_in6*>(a);
    const auto* b6 = reinterpret_cast<const struct sockaddr_in6*>(&b);
    return memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof(struct in6_addr)) == 0 &&
           a6->sin6_scope_id == b6->sin6_scope_id;
}

bool memoAnswers(const struct sockaddr* addr, char* buf, int size) {
    const ReverseMemo& m = reverseMemo;
    if (!m.valid || m.generation != nsGeneration() || static_cast<size_t>(size) <= m.length ||
        !sameAddress(addr, m.addr) || nsTrace() || nsDetail() || pfTime() != m.second)
        return false;
    memcpy(buf, m.name, m.length + 1);
    nsSetLastError(m.lastError);
    return true;
}

// The lookup that has just confirmed buf, under the lock: kept when both of
// its steps read the caches, the caches keep answers, and the second has not
// turned while it ran.
void remember(const struct sockaddr* addr, const char* buf, int size, time_t began,
              unsigned freshBefore) {
    const nsState& s = nsSt();
    ReverseMemo& m = reverseMemo;
    m.valid = false;
    const size_t len = strnlen(buf, static_cast<size_t>(size));
    if (nsFreshLookups() != freshBefore || !s.tablesReady || s.disable || s.posTtl <= 0 || s.dhcp ||
        s.regHosts || s.regFloatHosts || nsTrace() || nsDetail() ||
        len + 1 >= static_cast<size_t>(size) || len > NS_ADDR_NAME_MAX || pfTime() != began)
        return;
    const int addrLen = sockAddrLen_(addr);
    if (addrLen <= 0 || static_cast<size_t>(addrLen) > sizeof m.addr)
        return;
    memset(&m.addr, 0, sizeof m.addr);
    memcpy(&m.addr, addr, static_cast<size_t>(addrLen));
    memcpy(m.name, buf, len + 1);
    m.length = len;
    m.second = began;
    m.lastError = nsLastError();
    // The release of this call's own lock moves the generation on once.
    m.generation = nsGeneration() + 1;
    m.valid = true;
}

}  // namespace

char* ns_getHostNameBySockaddrEx_(const struct sockaddr* addr, char* buf, int size, int flags) {
    static const char fname[] = "ns_getHostNameBySockaddrEx_";
    if (flags == 0 && addr != nullptr && buf != nullptr && size > 0 &&
        (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) && memoAnswers(addr, buf, size))
        return buf;
    NsLocked guard;
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering...for %s", fname, nsAddrText(addr, "<unknown>").c_str());
    if (addr == nullptr || buf == nullptr || size <= 0)
        return nullptr;
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)
        return nullptr;
    nsCreateTables();
    if (isAnyOrLoopbackAddr_(addr, ADDR_KIND_LOOPBACK)) {
        const char* me = nq_getmyhostname2();
        if (me == nullptr)
            return nullptr;
        copyName(me, buf, size);
        return buf;
    }
    if (flags & NS_REVERSE_REFRESH)
        nsAnswersChanged();
    const time_t began = pfTime();
    const unsigned freshBefore = nsFreshLookups();
    char work[NS_ADDR_NAME_MAX + 1];
    if (getNi(addr, work, sizeof work, flags) != 0)
        return nullptr;
    // The confirming lookup asks for the exact name found: a domain-tolerant
    // match would let victim.attacker.example borrow the entry of victim,
    // and a refresh never replaces what the hosts file pins.
    const int holds = nsForwardHolds(
        work, (flags & NS_REVERSE_REFRESH) | NS_EXACT_NAME | NS_KEEP_PINNED, addr, buf, size);
    if (holds < 0)
        return nullptr;
    if (holds == 0) {
        if (nsDetail())
            ns_log_(LOG_DEBUG, "%s: host %s found for address %s does not resolve back to it",
                    fname, work, nsAddrText(addr, "<unknown>").c_str());
        nsSetLastError(EAI_NONAME);
        return nullptr;
    }
    if (flags == 0)
        remember(addr, buf, size, began, freshBefore);
    return buf;
}

char* ns_getHostNameBySockaddr_(const struct sockaddr* addr, char* buf, int size) {
    return ns_getHostNameBySockaddrEx_(addr, buf, size, 0);
}

namespace {

// The answer of ns_reverseAnswerKeptFor_ with the epoch it was worked out
// at: (epoch << 32) | (period + 1), 0 before the first.  Every message from
// a known host asks, and the settings it depends on move the epoch when
// they change, so one atomic read answers while the epoch stands.
std::atomic<uint64_t> keptAnswer{0};

}  // namespace

int ns_reverseAnswerKeptFor_(unsigned* epoch) {
    const unsigned now = nsAnswersEpoch();
    const uint64_t k = keptAnswer.load(std::memory_order_acquire);
    if (k != 0 && static_cast<unsigned>(k >> 32) == now) {
        if (epoch != nullptr)
            *epoch = now;
        return static_cast<int>(static_cast<uint32_t>(k) - 1);
    }
    NsLocked guard;
    const nsState& s = nsSt();
    // Read before the settings: a change made after this moves the epoch
    // again, so what is kept below can only be asked for at a stale epoch.
    const unsigned at = nsAnswersEpoch();
    if (epoch != nullptr)
        *epoch = at;
    int period = s.posTtl;
    if (!s.tablesReady || s.disable || s.posTtl <= 0 || s.dhcp || s.regHosts || s.regFloatHosts ||
        nsTrace() || nsDetail())
        period = 0;
    keptAnswer.store((static_cast<uint64_t>(at) << 32) | (static_cast<uint32_t>(period) + 1u),
                     std::memory_order_release);
    return period;
}

struct addrinfo* ns_getAddrinfoBySockaddrEx_(const struct sockaddr* addr, int flags) {
    nsSetLastError(0);
    char name[NS_ADDR_NAME_MAX + 1];
    if (ns_getHostNameBySockaddrEx_(addr, name, sizeof name, flags) == nullptr)
        return nullptr;
    return ns_getAddrinfoByNameEx_(name,
                                   (flags & NS_REVERSE_REFRESH) | NS_EXACT_NAME | NS_KEEP_PINNED);
}

struct addrinfo* ns_getAddrinfoBySockaddr_(const struct sockaddr* addr) {
    return ns_getAddrinfoBySockaddrEx_(addr, 0);
}

struct addrinfo* ns_refreshEntryBySockaddr_(const struct sockaddr* addr) {
    NsLocked guard;
    return ns_getAddrinfoBySockaddrEx_(addr, NS_REVERSE_REFRESH);
}

struct addrinfo* ns_gethostbyport_(const struct sockaddr* addr, int defaultPort) {
    static const char fname[] = "ns_gethostbyport_";
    struct addrinfo* list = ns_getAddrinfoBySockaddrEx_(addr, 0);
    if (list == nullptr) {
        ns_log_(LOG_ERR, "%s: ns_getAddrinfoBySockaddr_() failed, for address %s", fname,
                nsAddrText(addr, "<unknown>").c_str());
        return nullptr;
    }
    std::string name = list->ai_canonname ? list->ai_canonname : "";
    size_t colon = name.find(':');
    if (colon != std::string::npos)
        name.resize(colon);
    int port = getSockAddrPort_(addr);
    if (port != defaultPort)
        name += ":" + std::to_string(ntohs(static_cast<uint16_t>(port)));
    char* canon = strdup(name.c_str());
    if (canon == nullptr) {
        ns_freeAddrinfo_(list);
        return nullptr;
    }
    free(list->ai_canonname);
    list->ai_canonname = canon;
    return list;
}
