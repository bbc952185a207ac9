// The name-service cache's lookups: the forward lookup that asks, in order,
// the registered floating hosts, the cache, the hosts file, the resolver and
// the registered-hosts fallback, and remembers what it learnt; the calls
// built on it; and the resolver seam under it.
#include "msg/namecache.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "msg/addr.h"
#include "msg/addrmask.h"
#include "msg/hostsfile.h"
#include "msg/masterlist.h"
#include "msg/nsstate.h"
#include "msg/reghosts.h"
#include "platform/clock.h"
#include "util/logger.h"

namespace {

int systemResolver(const char* name, int family, nsAnswer* out) {
    struct addrinfo* res = nullptr;
    int rc = my_getaddrinfo_(name, -1, AI_CANONNAME, family, SOCK_STREAM, &res);
    if (rc != 0)
        return rc;
    if (res == nullptr)
        return EAI_NONAME;
    out->canonName = (res->ai_canonname && *res->ai_canonname) ? res->ai_canonname : name;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        out->addrs.push_back(ss);
    }
    freeAddrinfo_(res);
    return 0;
}

void copyTo(char* buf, int size, const char* text) {
    if (size <= 0)
        return;
    size_t n = strnlen(text, static_cast<size_t>(size - 1));
    memcpy(buf, text, n);
    buf[n] = '\0';
}

// The resolver's answer in the module's own list, ordered, its canonical
// name normalised.  The thread's last error becomes the resolver's code.
struct addrinfo* resolverLookup(const char* name, bool refresh = false) {
    static const char fname[] = "_getAddrinfoByName_";
    nsSetLastError(0);
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering...for %s", fname, name ? name : "NULL");
    if (name == nullptr || *name == '\0')
        return nullptr;
    int family = isIPv6Enabled_() ? AF_UNSPEC : AF_INET;
    nsAnswer answer;
    int rc;
    if (nsResolverGate* gate = nsGate()) {
        nsQuestion q;
        q.name = name;
        q.family = family;
        q.refresh = refresh;
        nsReply reply;
        rc = gate->replyTo(q, &reply) ? reply.rc : EAI_AGAIN;
        answer = std::move(reply.answer);
    } else {
        rc = nsRawForward(name, family, &answer);
    }
    if (rc != 0) {
        nsSetLastError(rc);
        return nullptr;
    }
    std::string canon = answer.canonName.empty() ? name : answer.canonName;
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    for (const struct sockaddr_storage& ss : answer.addrs) {
        if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6)
            continue;
        if (family != AF_UNSPEC && ss.ss_family != family)
            continue;
        struct addrinfo* ai = nsMakeAi(reinterpret_cast<const struct sockaddr*>(&ss),
                                       head == nullptr ? canon.c_str() : nullptr);
        if (ai == nullptr) {
            ns_log_(LOG_ERR, "%s: %s() failed, %s.", fname, "calloc", nsErrText());
            ns_freeAddrinfo_(head);
            nsSetLastError(EAI_MEMORY);
            return nullptr;
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    if (head == nullptr) {
        nsSetLastError(EAI_NODATA);
        return nullptr;
    }
    nsOrderList(&head);
    nsUnifyCanon(head);
    return head;
}

void logList(const char* title, const char* name, const struct addrinfo* list, int level) {
    ns_log_(level, "%s %s", title, name);
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
        ns_log_(level, "    %s %s", nsAddrText(ai->ai_addr, "<no address>").c_str(),
                ai->ai_canonname ? ai->ai_canonname : "");
}

// One registered-hosts consultation: re-read the file when it changed,
// then the short-name key, then the full name.
struct addrinfo* regHostsLookup(const char* fname, const std::string& key, const char* name) {
    if (nsFileTrace())
        ns_log_(LOG_DEBUG2, "%s: Checking hostcache FILE for addr of: key=%s, hname=%s", fname,
                key.c_str(), name);
    setLastModifiedTime4RegHostsCache(getRegHostsCacheFilePath());
    struct addrinfo* r = getAddrFromRegHostsCacheFilebyName(key.c_str());
    if (r == nullptr)
        r = getAddrFromRegHostsCacheFilebyName(name);
    return r;
}

bool isClientHost(int flags) {
    return (flags & NS_CLUSTER_CLIENT) && !(flags & NS_CLUSTER_NONE);
}

// What the entries under a name's key say about the name before anyone
// is asked.
enum class CacheSays {
    kNothing,     // no usable entry: ask the sources
    kAnswer,      // *answer holds a fresh list
    kFailure,     // *answer is a fresh remembered failure
    kRegistered,  // the registered-hosts file changed under its answer
    kUnchecked,   // the registered-hosts file would have to be checked
};

// Reads the entries of one short-name key for a normalised name.  The
// entry of the exact name decides when there is one; another entry of the
// key may answer a typed name only when the cluster's hosts file pinned
// it, so that no answer the resolver gave for one name is ever handed out
// for another.  *pinned is the hosts file's own entry of the name, kept
// for a refresh that fails.  With checkRegistered false the registered-
// hosts file is left alone (kUnchecked) instead of being looked at.
CacheSays readNameCache(hEnt* ent, const char* name, int flags, bool checkRegistered,
                        const nsCacheEnt** answer, const nsCacheEnt** pinned) {
    nsState& s = nsSt();
    const time_t now = pfTime();
    const bool refresh = (flags & NS_REFRESH) != 0;
    *answer = nullptr;
    *pinned = nullptr;
    const nsCacheEnt* e = nsExactEntry(nsHostListOf(ent), name);
    const bool exact = e != nullptr;
    if (e == nullptr && !(flags & NS_EXACT_NAME)) {
        e = nsHostListOf(ent)->findPinned([name](const nsCacheEnt* cand) {
            return cand->addrs && hostNameMatch_(cand->name.c_str(), name);
        });
    }
    if (e == nullptr)
        return CacheSays::kNothing;
    if (e->pinned && e->addrs && (exact || e->name == name))
        *pinned = e;
    bool keepPin = *pinned != nullptr && (flags & NS_KEEP_PINNED);
    if ((s.regFloatHosts || s.regHosts) && e->source == 1) {
        if (!checkRegistered)
            return CacheSays::kUnchecked;
        if (setLastModifiedTime4RegHostsCache(getRegHostsCacheFilePath()))
            return CacheSays::kRegistered;
    }
    time_t pos = s.posTtl, neg = s.negTtl;
    if (s.dhcp && isClientHost(e->clusterFlags))
        pos = neg = 0;
    *answer = e;
    if (e->addrs && (e->pinned || now < e->cachedAt + pos) && (!refresh || keepPin) &&
        e->addrs->ai_addr != nullptr)
        return CacheSays::kAnswer;
    if (!e->addrs && now < e->cachedAt + neg && !refresh)
        return CacheSays::kFailure;
    *answer = nullptr;
    return CacheSays::kNothing;
}

// How many answers requests brought the caches hold at most: answers,
// failures, and the address records the answers made.  What the hosts file,
// the daemon (a joined host) and the cluster's configured hosts give is
// never counted and never evicted.
constexpr size_t kHeldAnswers = 8192;
constexpr size_t kHeldFailures = 2048;
constexpr size_t kHeldAddrs = 8192;

bool configuredHost(int clusterFlags) {
    return (clusterFlags & (NS_CLUSTER_SERVER | NS_CLUSTER_CLIENT)) &&
           !(clusterFlags & NS_CLUSTER_NONE);
}

// An entry that stays however old it is and however many others come.
bool staysHeld(const nsCacheEnt* e) {
    return e->pinned || e->kept || configuredHost(e->clusterFlags);
}

// Drops, oldest first, the held entries whose time is up and those past
// the bound.
void pruneHeld(std::deque<nsState::heldAnswer>* held, size_t most, time_t now) {
    nsState& s = nsSt();
    while (!held->empty()) {
        const nsState::heldAnswer& h = held->front();
        hEnt* ent = h_getEnt_(&s.nameCache, h.key.c_str());
        nsCacheEnt* e = ent != nullptr && ent->value != nullptr
                            ? nsExactEntry(nsHostListOf(ent), h.name.c_str())
                            : nullptr;
        if (e != nullptr && !staysHeld(e)) {
            const time_t ttl = e->addrs ? s.posTtl : s.negTtl;
            const bool over = now < e->cachedAt || now - e->cachedAt >= ttl;
            if (!over && held->size() <= most)
                return;
            nsHostList* list = nsHostListOf(ent);
            list->erase(e);
            if (list->entries.empty()) {
                nsReleaseHostList(ent->value);
                h_delEnt_(&s.nameCache, ent);
            }
        }
        held->pop_front();
    }
}

void pruneHeldAddrs(time_t now) {
    nsState& s = nsSt();
    while (!s.heldAddrs.empty()) {
        hEnt* ent = h_getEnt_(&s.addrCache, s.heldAddrs.front().c_str());
        if (ent != nullptr && ent->value != nullptr) {
            const auto* a = static_cast<const nsAddrCacheEnt*>(ent->value);
            const time_t ttl = a->name.empty() ? s.negTtl : s.posTtl;
            const bool over = now < a->cachedAt || now - a->cachedAt >= ttl;
            if (!over && s.heldAddrs.size() <= kHeldAddrs)
                return;
            nsReleaseAddrEnt(ent->value);
            h_delEnt_(&s.addrCache, ent);
        }
        s.heldAddrs.pop_front();
    }
}

// A request's answer just stored under a new entry: held, and the oldest
// made room for.
void holdAnswer(const std::string& key, const char* name) {
    nsState& s = nsSt();
    hEnt* ent = h_getEnt_(&s.nameCache, key.c_str());
    const nsCacheEnt* e =
        ent != nullptr && ent->value != nullptr ? nsExactEntry(nsHostListOf(ent), name) : nullptr;
    if (e == nullptr || staysHeld(e))
        return;
    (e->addrs ? s.heldAnswers : s.heldFailures).push_back(nsState::heldAnswer{key, e->name});
    const time_t now = pfTime();
    pruneHeld(&s.heldAnswers, kHeldAnswers, now);
    pruneHeld(&s.heldFailures, kHeldFailures, now);
}

// The forward lookup of a normalised name.  Nothing is added to the
// caches before an answer is had: a question the loop may not wait for
// leaves them as they were.
struct addrinfo* getAi(const char* name, int flags) {
    static const char fname[] = "getAi";
    nsState& s = nsSt();
    std::string key = nsShortKey(name);

    if (s.regFloatHosts) {
        if (struct addrinfo* r = regHostsLookup(fname, key, name))
            return r;
    }

    hEnt* ent = nullptr;
    bool skipToRegistered = false;
    const nsCacheEnt* pinnedEnt = nullptr;
    if (s.tablesReady)
        ent = h_getEnt_(&s.nameCache, key.c_str());
    if (ent != nullptr && ent->value != nullptr) {
        const nsCacheEnt* e = nullptr;
        switch (readNameCache(ent, name, flags, true, &e, &pinnedEnt)) {
            case CacheSays::kAnswer: {
                int failed = 0;
                struct addrinfo* copy = dupAddrinfo(e->addrs.get(), &failed);
                if (copy != nullptr) {
                    nsSetLastError(e->savedError);
                    return copy;
                }
                ns_log_(LOG_ERR, "%s: dupAddrinfo() failed", fname);
                break;
            }
            case CacheSays::kFailure:
                nsSetLastError(e->savedError);
                return nullptr;
            case CacheSays::kRegistered:
                skipToRegistered = true;
                break;
            default:
                break;
        }
    }

    if (pinnedEnt != nullptr) {
        // The cluster's hosts file lists the name: its addresses stand, a
        // refresh included, whatever a resolver would answer.
        int failed = 0;
        struct addrinfo* copy = dupAddrinfo(pinnedEnt->addrs.get(), &failed);
        if (copy != nullptr) {
            nsSetLastError(0);
            return copy;
        }
        ns_log_(LOG_ERR, "%s: dupAddrinfo() failed", fname);
    }

    struct addrinfo* result = nullptr;
    int source = 0;
    if (!skipToRegistered && s.disable) {
        result = getAiFromNQXHostFileByName(name);
        if (result != nullptr) {
            nsOrderList(&result);
            nsUnifyCanon(result);
            return result;
        }
    }

    result = resolverLookup(name, (flags & NS_REFRESH) != 0);
    // A question the loop may not wait for: nothing is known, nothing kept.
    if (result == nullptr && nsGateBlocked())
        return nullptr;
    if (result == nullptr && nsDetail())
        ns_log_(LOG_DEBUG, "%s: failed to get address for host %s, %s", fname, name,
                gai_strerror(nsLastError()));

    if (result == nullptr && (s.regHosts || s.regFloatHosts)) {
        // The registered hosts answer for floating hosts that the resolver
        // does not know.
        result = regHostsLookup(fname, key, name);
        if (result != nullptr) {
            source = 1;
            nsSetLastError(0);
        }
    }

    if (s.tablesReady &&
        ((result != nullptr && s.posTtl > 0) || (result == nullptr && s.negTtl > 0))) {
        const bool isNew = ent == nullptr || ent->value == nullptr ||
                           nsExactEntry(nsHostListOf(ent), name) == nullptr;
        putAiInNameCache(name, result, ent, ent == nullptr ? 1 : 0, source);
        if (isNew)
            holdAnswer(key, name);
        // An address asked for by its text (NQX_SERVER_HOSTS may give the
        // candidates so) names nothing: its host keeps the name the hosts
        // file or the resolver gives the address.
        // Nor does a forward answer name an address that the cluster's
        // hosts file, as last read, gives another name: the file's line is
        // the cluster's word on it.
        const char* named = result != nullptr && result->ai_canonname ? result->ai_canonname : name;
        const nsHostsAddrIndex::entry* filed =
            result != nullptr ? nsHostsIndexEntry(result->ai_addr, nullptr) : nullptr;
        if (result != nullptr && !isIPv4AddrText_(name) && !isIPv6AddrText_(name) &&
            (filed == nullptr ||
             strcasecmp(unifyOfficialName(filed->name.c_str()).c_str(), named) == 0))
            putNameInAddrCache(result->ai_addr, named);
    }
    return result;
}

}  // namespace

int nsRawForward(const char* name, int family, nsAnswer* out) {
    nsResolverFn fn = nsSt().resolver.load();
    return (fn ? fn : systemResolver)(name, family, out);
}

nsResolverFn ns_setResolver_(nsResolverFn fn) {
    NsLocked guard;
    nsState& s = nsSt();
    nsResolverFn old = s.resolver.exchange(fn);
    // Answers of the old resolver say nothing about the new one.
    nsDropResolverAnswers();
    return old ? old : systemResolver;
}

void nsDropResolverAnswers() {
    NsLocked guard;
    nsState& s = nsSt();
    if (s.tablesReady) {
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&s.nameCache, &it); e; e = h_iterNext_(&it)) {
            if (e->value == nullptr)
                continue;
            nsHostListOf(e)->dropUnpinned();
        }
        h_freeTab_(&s.addrCache, nsReleaseAddrEnt);
    }
    s.heldAnswers.clear();
    s.heldFailures.clear();
    s.heldAddrs.clear();
    nsResolversChanged();
    nsForgetHostsAnswers();
    s.myName.clear();
}

/* Name cache. */

nsHostList* nsHostListOf(hEnt* ent) {
    return static_cast<nsHostList*>(ent->value);
}

nsCacheEnt* nsExactEntry(nsHostList* list, const char* name) {
    if (list == nullptr || name == nullptr)
        return nullptr;
    return list->find(name);
}

void putAiInNameCache(const char* name, const struct addrinfo* list, hEnt* ent, int isNew,
                      int source) {
    static const char fname[] = "putAiInNameCache";
    nsState& s = nsSt();
    if (name == nullptr || !s.tablesReady)
        return;
    if ((list != nullptr && s.posTtl <= 0) || (list == nullptr && s.negTtl <= 0))
        return;
    if (ent == nullptr) {
        ent = h_addEnt_(&s.nameCache, nsShortKey(name).c_str(), &isNew);
        if (ent == nullptr) {
            ns_log_(LOG_ERR, "%s: h_addEnt_() failed", fname);
            return;
        }
    }
    int failed = 0;
    nsAiList copy(dupAddrinfo(list, &failed));
    if (failed) {
        if (isNew || ent->value == nullptr)
            h_delEnt_(&s.nameCache, ent);
        ns_log_(LOG_ERR, "%s: dupAddrinfo() failed", fname);
        return;
    }
    if (ent->value == nullptr)
        ent->value = std::make_unique<nsHostList>().release();
    // Stored and replaced only under the exact name: an answer for
    // hosta.other.example never lands in the entry of hosta.
    nsCacheEnt* e = nsExactEntry(nsHostListOf(ent), name);
    if (e == nullptr) {
        auto fresh = std::make_unique<nsCacheEnt>();
        fresh->name = std::string(name).substr(0, NS_NAME_MAX);
        e = nsHostListOf(ent)->add(std::move(fresh));
        if (nsDetail())
            ns_log_(LOG_DEBUG, "%s: host %s is added to namecache", fname, name);
    }
    if (copy == nullptr && e->pinned && e->addrs) {
        // A failure never wipes what the cluster's hosts file says.
        return;
    }
    e->addrs = std::move(copy);
    e->savedError = nsLastError();
    e->cachedAt = pfTime();
    int flags = ns_callClusterHostCallback_(name, s.posTtl);
    if (flags != -1) {
        e->clusterFlags = flags;
        e->checkedAt = e->cachedAt;
    } else {
        e->clusterFlags = 0;
        e->checkedAt = 0;
    }
    if (!e->addrs && isClientHost(e->clusterFlags)) {
        // A client known to the cluster but without address: a placeholder
        // that carries its name and never counts as fresh.
        e->addrs.reset(makeAiStructWithoutAddr(name));
        e->cachedAt = 0;
    }
    e->source = source;
    if (nsDetail())
        logList("Address added to namecache for host", name, e->addrs.get(), LOG_DEBUG);
}

void putNameInAddrCache(const struct sockaddr* addr, const char* name) {
    static const char fname[] = "putNameInAddrCache";
    nsState& s = nsSt();
    std::string key = nsAddrKey(addr);
    if (key.empty() || !s.tablesReady || name == nullptr)
        return;
    if ((*name != '\0' && s.posTtl <= 0) || (*name == '\0' && s.negTtl <= 0))
        return;
    int isNew = 0;
    nsAddrCacheNote(addr);
    hEnt* ent = h_addEnt_(&s.addrCache, key.c_str(), &isNew);
    if (ent == nullptr) {
        ns_log_(LOG_ERR, "%s: h_addEnt_() failed", fname);
        return;
    }
    if (ent->value == nullptr)
        ent->value = std::make_unique<nsAddrCacheEnt>().release();
    auto* a = static_cast<nsAddrCacheEnt*>(ent->value);
    if (*name != '\0')
        a->name = std::string(name).substr(0, NS_ADDR_NAME_MAX);
    a->savedError = nsLastError();
    a->cachedAt = pfTime();
    if (isNew) {
        s.heldAddrs.push_back(key);
        pruneHeldAddrs(a->cachedAt);
    }
}

/* Forward lookups. */

struct addrinfo* ns_getAddrinfoByNameEx_(const char* name, int flags) {
    NsLocked guard;
    if (name == nullptr || *name == '\0')
        return nullptr;
    if (strlen(name) > NS_NAME_MAX) {
        // No host has such a name, and an entry could not hold it.
        nsSetLastError(EAI_NONAME);
        return nullptr;
    }
    nsCreateTables();
    std::string unified = unifyOfficialName(name);
    struct addrinfo* r = getAi(unified.c_str(), flags);
    if (nsDetail() && r != nullptr)
        logList("Address returned for host", name, r, LOG_DEBUG2);
    return r;
}

struct addrinfo* ns_getAddrinfoByName_(const char* name) {
    return ns_getAddrinfoByNameEx_(name, 0);
}

namespace {

int holdsWithCanon(const struct addrinfo* list, const struct sockaddr* addr, char* canon,
                   int size) {
    if (list == nullptr || list->ai_canonname == nullptr)
        return -1;
    if (addrListHolds_(list, addr) == 0)
        return 0;
    copyTo(canon, size, list->ai_canonname);
    return 1;
}

// The cache's fresh answer for a normalised name, read where it is kept,
// when it needs no look at the registered hosts; null otherwise (the caller
// then asks getAi).  With an answer the last error is the answer's.  A
// copy of the list made and freed for every such read cost more than the
// rest of the callers' work.
// The name is given with its length: a sender's name just confirmed by
// the reverse look-up is read in place, with no string made of it.
const nsCacheEnt* freshAnswerInPlace(const char* unified, size_t len, int flags) {
    nsState& s = nsSt();
    if (!s.tablesReady || s.regFloatHosts)
        return nullptr;
    // A name without a domain is its own key: no copy of it.
    std::string shortKey;
    const char* key = unified;
    if (memchr(unified, '.', len) != nullptr || len > NS_NAME_MAX) {
        shortKey = nsShortKey(std::string(unified, len));
        key = shortKey.c_str();
    }
    hEnt* ent = h_getEnt_(&s.nameCache, key);
    const nsCacheEnt* e = nullptr;
    const nsCacheEnt* pinned = nullptr;
    if (ent == nullptr || ent->value == nullptr ||
        readNameCache(ent, unified, flags, false, &e, &pinned) != CacheSays::kAnswer)
        return nullptr;
    nsSetLastError(e->savedError);
    return e;
}

const nsCacheEnt* freshAnswerInPlace(const std::string& unified, int flags) {
    return freshAnswerInPlace(unified.c_str(), unified.size(), flags);
}

}  // namespace

int nsForwardHolds(const char* name, int flags, const struct sockaddr* addr, char* canon,
                   int size) {
    nsSetLastError(0);
    if (name == nullptr || *name == '\0')
        return -1;
    const size_t len = strlen(name);
    if (len > NS_NAME_MAX) {
        nsSetLastError(EAI_NONAME);
        return -1;
    }
    nsCreateTables();
    // A name already in normal form is used as it is given.
    std::string normalised;
    const char* unified = name;
    size_t unifiedLen = len;
    if (!nsInNormalForm(name)) {
        normalised = unifyOfficialName(name);
        unified = normalised.c_str();
        unifiedLen = normalised.size();
    }
    // Every request a daemon answers confirms its sender this way.
    if (const nsCacheEnt* e = freshAnswerInPlace(unified, unifiedLen, flags)) {
        if (nsDetail())
            logList("Address returned for host", name, e->addrs.get(), LOG_DEBUG2);
        return holdsWithCanon(e->addrs.get(), addr, canon, size);
    }
    nsNoteFreshLookup();
    nsAiList list(getAi(unified, flags));
    if (nsDetail() && list)
        logList("Address returned for host", name, list.get(), LOG_DEBUG2);
    return holdsWithCanon(list.get(), addr, canon, size);
}

struct addrinfo* ns_refreshEntryByName_(const char* name) {
    NsLocked guard;
    const bool wasBlocked = nsGateBlocked();
    struct addrinfo* r = ns_getAddrinfoByNameEx_(name, NS_REFRESH);
    // A refresh that a gate held changed nothing: the answers kept from
    // the cache stay good.
    if (wasBlocked || !nsGateBlocked())
        nsAnswersChanged();
    return r;
}

struct addrinfo* ns_setHostEntry_(const struct addrinfo* list) {
    NsLocked guard;
    if (list == nullptr || list->ai_canonname == nullptr || *list->ai_canonname == '\0')
        return nullptr;
    nsCreateTables();
    nsAnswersChanged();
    std::string name = unifyOfficialName(list->ai_canonname);
    putAiInNameCache(name.c_str(), list, nullptr, 0, 0);
    // What the daemon sets (a joined host's addresses) stays, however many
    // answers requests bring.
    if (hEnt* ent = h_getEnt_(&nsSt().nameCache, nsShortKey(name).c_str());
        ent != nullptr && ent->value != nullptr)
        if (nsCacheEnt* e = nsExactEntry(nsHostListOf(ent), name.c_str()))
            e->kept = 1;
    return ns_getAddrinfoByNameEx_(name.c_str(), 0);
}

void ns_deleteEntryByName_(const char* name) {
    static const char fname[] = "ns_deleteEntryByName_";
    NsLocked guard;
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering...for host %s", fname, name ? name : "NULL");
    if (name == nullptr || *name == '\0' || !s.tablesReady)
        return;
    std::string key = nsShortKey(unifyOfficialName(name));
    hEnt* ent = h_getEnt_(&s.nameCache, key.c_str());
    if (ent == nullptr) {
        ns_log_(LOG_DEBUG, "%s: entry for host %s doesn't exist in cache", fname, name);
        return;
    }
    nsAnswersChanged();
    nsReleaseHostList(ent->value);
    h_delEnt_(&s.nameCache, ent);
}

void ns_forgetAnswersByName_(const char* name) {
    static const char fname[] = "ns_forgetAnswersByName_";
    NsLocked guard;
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering...for host %s", fname, name ? name : "NULL");
    if (name == nullptr || *name == '\0' || !s.tablesReady)
        return;
    std::string key = nsShortKey(unifyOfficialName(name));
    hEnt* ent = h_getEnt_(&s.nameCache, key.c_str());
    if (ent == nullptr || ent->value == nullptr)
        return;
    nsAnswersChanged();
    nsHostList* list = nsHostListOf(ent);
    list->dropUnpinned();
    if (list->entries.empty()) {
        nsReleaseHostList(ent->value);
        h_delEnt_(&s.nameCache, ent);
    }
}

char* ns_getHostNameByName_(const char* name, char* buf, int size) {
    NsLocked guard;
    if (name == nullptr || *name == '\0' || buf == nullptr || size <= 0)
        return nullptr;
    if (nsSt().noResolve) {
        copyTo(buf, size, name);
        return buf;
    }
    // A read of the cluster file asks this of every host.
    if (strlen(name) <= NS_NAME_MAX) {
        nsCreateTables();
        std::string unified = unifyOfficialName(name);
        if (const nsCacheEnt* e = freshAnswerInPlace(unified, 0)) {
            if (nsDetail())
                logList("Address returned for host", name, e->addrs.get(), LOG_DEBUG2);
            if (e->addrs->ai_canonname == nullptr)
                return nullptr;
            copyTo(buf, size, e->addrs->ai_canonname);
            return buf;
        }
    }
    nsAiList list(ns_getAddrinfoByNameEx_(name, 0));
    if (!list || list->ai_canonname == nullptr)
        return nullptr;
    copyTo(buf, size, list->ai_canonname);
    return buf;
}

char* ns_getHostNameByNameNoCache_(const char* name, char* buf, int size) {
    static const char fname[] = "ns_getHostNameByNameNoCache_";
    NsLocked guard;
    if (name == nullptr || *name == '\0' || buf == nullptr || size <= 0)
        return nullptr;
    std::string unified = unifyOfficialName(name);
    nsAiList list(getAiFromNQXHostFileByName(unified.c_str()));
    if (list)
        nsUnifyCanon(list.get());
    else
        list.reset(resolverLookup(unified.c_str()));
    if (!list || list->ai_canonname == nullptr) {
        if (nsDetail())
            ns_log_(LOG_DEBUG, "%s: failed to get address for host %s, %s", fname, name,
                    gai_strerror(nsLastError()));
        return nullptr;
    }
    copyTo(buf, size, list->ai_canonname);
    return buf;
}

int ns_isKnownHost_(const char* name) {
    NsLocked guard;
    nsAiList list(ns_getAddrinfoByNameEx_(name, 0));
    return list ? 1 : 0;
}

int isSameHost_(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return 0;
    if (strcmp(a, b) == 0)
        return 1;
    char na[NS_ADDR_NAME_MAX + 1], nb[NS_ADDR_NAME_MAX + 1];
    if (ns_getHostNameByName_(a, na, sizeof na) == nullptr ||
        ns_getHostNameByName_(b, nb, sizeof nb) == nullptr)
        return 0;
    return strcmp(na, nb) == 0 ? 1 : 0;
}

const char* nq_getmyhostname2() {
    static const char fname[] = "nq_getmyhostname2";
    NsLocked guard;
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering...", fname);
    if (s.myNameOverride)
        return s.myNameOverrideText.c_str();
    const char* virt = getenv("VIRTUAL_HOSTNAME");
    if (virt != nullptr && *virt != '\0')
        return virt;
    if (!s.myName.empty())
        return s.myName.c_str();
    char host[NS_ADDR_NAME_MAX + 1];
    if (gethostname(host, sizeof host) != 0)
        return nullptr;
    host[sizeof host - 1] = '\0';
    char official[NS_ADDR_NAME_MAX + 1];
    if (ns_getHostNameByName_(host, official, sizeof official) == nullptr)
        return nullptr;
    s.myName = official;
    return s.myName.c_str();
}

void ns_joinLogger_() {
    setLogHostNameHook_(nq_getmyhostname2);
    setLogClassListener_(ns_setDebugMask_);
}

void ns_updateCache() {
    static const char fname[] = "ns_updateCache";
    NsLocked guard;
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering...", fname);
    nsCreateTables();
    if (!s.dhcp || h_isEmptyTab_(&s.nameCache) || ns_callClusterHostCallback_(nullptr, 86400) == -1)
        return;
    const time_t now = pfTime();
    hTabIter it;
    for (hEnt* h = h_iterFirst_(&s.nameCache, &it); h; h = h_iterNext_(&it)) {
        if (h->value == nullptr)
            continue;
        for (auto& e : nsHostListOf(h)->entries) {
            if (!e || !e->addrs || e->addrs->ai_canonname == nullptr)
                continue;
            if (e->checkedAt + s.posTtl > now)
                continue;
            e->clusterFlags = ns_callClusterHostCallback_(e->addrs->ai_canonname, s.posTtl);
            e->checkedAt = now;
        }
    }
}

int ns_isStaticClusterHost_(const char* name) {
    NsLocked guard;
    if (name == nullptr || *name == '\0')
        return 0;
    std::string unified = unifyOfficialName(name);
    int flags = ns_callClusterHostCallback_(unified.c_str(), nsSt().posTtl);
    if (flags != -1 && (flags & (NS_CLUSTER_SERVER | NS_CLUSTER_CLIENT)) &&
        !(flags & NS_CLUSTER_NONE))
        return 1;
    // Exact names only: victim.attacker.example is not the cluster's victim.
    nsAiList fromFile(getAiFromNQXHostFileByNameEx_(unified.c_str(), 1));
    return fromFile ? 1 : 0;
}

int ns_hostsFileHolds_(const char* name, const struct sockaddr* addr) {
    NsLocked guard;
    nsState& s = nsSt();
    if (name == nullptr || *name == '\0' || addr == nullptr || strlen(name) > NS_NAME_MAX)
        return 0;
    nsCreateTables();
    const std::string unified = unifyOfficialName(name);
    if (!s.disable) {
        // The file as loaded: its lines are the pinned entries.
        hEnt* ent = h_getEnt_(&s.nameCache, nsShortKey(unified).c_str());
        const nsCacheEnt* e = ent != nullptr && ent->value != nullptr
                                  ? nsExactEntry(nsHostListOf(ent), unified.c_str())
                                  : nullptr;
        return e != nullptr && e->pinned && e->addrs && addrListHolds_(e->addrs.get(), addr) != 0
                   ? 1
                   : 0;
    }
    nsAiList filed(getAiFromNQXHostFileByNameEx_(unified.c_str(), 1));
    return filed && addrListHolds_(filed.get(), addr) != 0 ? 1 : 0;
}
