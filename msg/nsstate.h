// The name-service cache's own state and the helpers its files share: the
// name cache keyed by short host name, the address cache keyed by address
// text, the settings taken from the options, the one recursive lock and the
// per-thread last error.  Only the cache's files (namecache, hostsfile,
// reghosts, and the reverse lookups and dump that come later) include this.
//
// Thread-safety: every table and setting here is guarded by nsLock(); a
// caller holds an NsLocked guard (or is a setter that the daemon calls from
// its main thread between lookups).
#pragma once

#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "msg/namecache.h"
#include "util/hashtab.h"
#include "util/logger.h"
#include "util/nodepool.h"

enum { NS_NAME_MAX = 1024, NS_ADDR_NAME_MAX = 1025, NS_TABLE_HINT = 5120 };

// Cluster flags of the cluster-host callback.
enum { NS_CLUSTER_SERVER = 1, NS_CLUSTER_CLIENT = 2, NS_CLUSTER_NONE = 8 };

// Releases a module-allocated address list.
struct nsAiDeleter {
    void operator()(struct addrinfo* list) const;
};
using nsAiList = std::unique_ptr<struct addrinfo, nsAiDeleter>;

// One remembered forward answer; one per line of a large hosts file, so
// they come from a pool.
struct nsCacheEnt : pooledRecord<nsCacheEnt> {
    std::string name;      // the full host name as stored
    time_t cachedAt = 0;   // when the answer was stored; 0 for a placeholder
    time_t checkedAt = 0;  // when the cluster-host callback last answered
    nsAiList addrs;        // null for a remembered failure
    int clusterFlags = 0;  // the callback's answer, 0 without one
    int savedError = 0;    // the lookup error restored on a hit
    int pinned = 0;        // 1 for hosts-file entries: never expire
    int source = 0;        // 1 when the addresses came from the registered hosts
    int kept = 0;          // 1 when the daemon set it (a joined host): never evicted
};

// The value of one short-name key: every full name sharing it.  Many names
// may share a key (hosts of one name in several domains, or names whose
// first label is empty), so the exact names and the pinned entries are
// indexed: a lookup or an insertion never walks the whole list.  Most keys
// hold one name, and an index per key would cost every host of a large
// hosts file a bucket array and a node, so a list of up to kIndexFrom
// entries is searched in order instead (the first of a name wins either
// way).  The index is held by pointer: an empty map inside the list would
// cost every host of a large hosts file its size.  One list per key of a
// large hosts file: they come from a pool, as the entries do.
struct nsHostList : pooledRecord<nsHostList> {
    static constexpr size_t kIndexFrom = 8;
    using nameIndex = std::unordered_map<std::string, nsCacheEnt*>;

    std::vector<std::unique_ptr<nsCacheEnt>> entries;  // in insertion order
    std::unique_ptr<nameIndex> byName;                 // only past kIndexFrom entries
    // The pinned entries in insertion order, kept only while some entry is
    // not pinned: a hosts file's keys hold pinned entries alone, and a list
    // of them each would cost every host a block.
    std::vector<nsCacheEnt*> pinnedEntries;
    bool allPinned = true;

    // The first pinned entry for which match is true, or null.
    template <class Match>
    const nsCacheEnt* findPinned(Match match) const {
        if (allPinned) {
            for (const auto& e : entries)
                if (e && match(e.get()))
                    return e.get();
            return nullptr;
        }
        for (const nsCacheEnt* e : pinnedEntries)
            if (match(e))
                return e;
        return nullptr;
    }

    // The first entry of exactly this name, or null.
    nsCacheEnt* find(const char* name) const {
        if (byName) {
            auto found = byName->find(name);
            return found != byName->end() ? found->second : nullptr;
        }
        // Names are kept from C strings (no NUL inside): one strcmp, not a
        // length taken of the name again for every entry.
        for (const auto& e : entries)
            if (e && strcmp(e->name.c_str(), name) == 0)
                return e.get();
        return nullptr;
    }
    // Takes e (its name and pinned mark set); the entry it now is.
    nsCacheEnt* add(std::unique_ptr<nsCacheEnt> e) {
        nsCacheEnt* raw = e.get();
        entries.push_back(std::move(e));
        if (byName)
            byName->emplace(raw->name, raw);
        else
            reindex();
        if (!raw->pinned && allPinned)
            repinned();
        else if (raw->pinned && !allPinned)
            pinnedEntries.push_back(raw);
        return raw;
    }
    // An entry already listed was pinned: the pinned ones again, in the
    // order of the list.
    void repinned() {
        pinnedEntries.clear();
        allPinned = true;
        for (auto& e : entries)
            if (e && !e->pinned)
                allPinned = false;
        if (allPinned) {
            pinnedEntries.shrink_to_fit();
            return;
        }
        for (auto& e : entries)
            if (e && e->pinned)
                pinnedEntries.push_back(e.get());
    }
    // Drops one entry of the list.
    void erase(const nsCacheEnt* gone) {
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->get() == gone) {
                entries.erase(it);
                break;
            }
        repinned();
        reindex();
    }
    // Drops every entry that is not pinned.
    void dropUnpinned() {
        std::vector<std::unique_ptr<nsCacheEnt>> kept;
        for (auto& e : entries)
            if (e && e->pinned)
                kept.push_back(std::move(e));
        entries = std::move(kept);
        repinned();
        reindex();
    }

  private:
    // The index for a list past kIndexFrom entries, none below it.
    void reindex() {
        byName.reset();
        if (entries.size() <= kIndexFrom)
            return;
        byName = std::make_unique<nameIndex>();
        for (auto& e : entries)
            if (e)
                byName->emplace(e->name, e.get());
    }
};

// One remembered address answer, keyed by the address text.
struct nsAddrCacheEnt {
    time_t cachedAt = 0;
    time_t checkedAt = 0;
    std::string name;  // empty for a remembered failure
    int clusterFlags = 0;
    int savedError = 0;
    int source = 0;
};

// The hosts file's addresses, each with the official name of the first
// line that gives it, and the file they were read from: the reverse reader
// answers from here and reads the file again only when it has changed.
struct nsHostsAddrIndex {
    bool built = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
    // A file changed within the time stamps' granularity of the build may
    // change again unseen by them: it is read once more.
    bool racy = false;
    // Address key -> the official name, and when a reverse look-up last
    // took it afresh from the file (0: not since the answers were last
    // forgotten).  The address cache keeps no record of such an answer:
    // within the positive time-to-live of that moment the index answers
    // for it without a look at the file, as the record did.
    struct entry {
        std::string name;
        time_t answeredAt = 0;
    };
    // Address key ('4' or '6', then the address's bytes) -> entry, in one
    // flat table: a host's first look-up probes one run of slots, where a
    // node-based map cost a cache miss for each node it walked, and every
    // one of a large cluster's hosts makes that look-up once.  An entry
    // stays where it is until the table is emptied or filled again.
    class table {
      public:
        static constexpr size_t kKeyMax = 17;
        entry* find(const char* key, size_t len);
        // Enters value under key unless the key is there already: false
        // then, and for a key longer than kKeyMax.
        bool insert(const char* key, size_t len, entry value);
        // Room for n entries without a growth on the way (a file of n
        // lines read in one pass).
        void reserve(size_t n);
        void clear();
        size_t size() const { return count_; }
        template <typename F>
        void forEach(F f) {
            for (slot& s : slots_)
                if (s.len != 0)
                    f(s.key, static_cast<size_t>(s.len), s.value);
        }

      private:
        struct slot {
            unsigned char len = 0;  // 0: free
            char key[kKeyMax] = {};
            entry value;
        };
        size_t home(const char* key, size_t len) const;
        std::vector<slot> slots_;
        size_t count_ = 0;
    };
    table names;
    unsigned builds = 0;  // how often the file was read for the index
};

struct nsState {
    // Settings.
    std::string hostsDir;
    int posTtl = 86400;
    int negTtl = 60;
    int disable = 0;
    int dhcp = 0;
    std::string stripList;  // packed: length byte, characters, ..., 0
    int hasStripList = 0;
    int optionBits = 0;  // bit 0: prefer IPv6
    std::string preferredMask;
    int hasPreferredMask = 0;
    void (*logFn)(int, const char*) = nullptr;
    std::atomic<unsigned> debugMask{0};
    std::string cacheFileDir;
    int hasCacheFileDir = 0;
    int regHosts = 0;
    int regFloatHosts = 0;
    int lookupTimeout = -1;
    int addrIndexOnDemand = 0;
    const char* initError = nullptr;
    int myNameOverride = 0;
    std::string myNameOverrideText;
    std::string myName;  // the computed official name, empty until known
    nsClusterHostFn clusterHostFn = nullptr;
    int noResolve = 0;
    std::atomic<nsResolverFn> resolver{nullptr};

    // Tables.
    int tablesReady = 0;
    int hostsFileLoaded = 0;
    int configured = 0;  // ns_initCache_ ran
    hTab nameCache{};    // short name -> nsHostList*
    hTab addrCache{};    // "_ADDR_=..." -> nsAddrCacheEnt*
    // The answers requests brought, oldest first, so that they are found
    // without a walk when their time is up or the table is past its bound:
    // the name cache's answers (its key and name) and failures, and the
    // address records forward answers made.  A record whose entry has gone
    // or has become one that stays is passed over.
    struct heldAnswer {
        std::string key;
        std::string name;
    };
    std::deque<heldAnswer> heldAnswers;
    std::deque<heldAnswer> heldFailures;
    std::deque<std::string> heldAddrs;
    // A bit for every address that may have a record in addrCache (set
    // when one is added, never cleared while the table lives): an address
    // whose bit is clear has none, and its key text is never made.
    uint64_t addrCacheMay[64] = {};
    nsHostsAddrIndex hostsAddrIndex;
    // While held (ns_holdHostsFileLook_), the hosts file's last look
    // stands for the look-ups, for up to a second: whether it could be
    // looked at, what it was, and when (monotonic ms).
    // Counted without the lock: the loop holds the look around every pass
    // that serves datagrams, most of which look nothing up.
    std::atomic<int> hostsLookHolds{0};
    bool hostsLookTaken = false;
    bool hostsLookOk = false;
    struct stat hostsLook = {};
    int64_t hostsLookAtMs = 0;
};

nsState& nsSt();
std::recursive_mutex& nsLock();

// Takes the cache lock for a scope and clears the calling thread's last
// error, as every locked operation does on entry.  Messages logged while a
// thread holds the lock reach the log callback when its outermost hold ends,
// so the logger's own lock is never taken inside this one (the logger asks
// for the local host name while it holds its lock).
class NsLocked {
  public:
    NsLocked();
    ~NsLocked();
    NsLocked(const NsLocked&) = delete;
    NsLocked& operator=(const NsLocked&) = delete;
};

// Three counters say how long something remembered outside the caches
// holds, from the shortest to the longest: nsGeneration (any use of the
// lock), nsAnswersEpoch (anything that may change an answer) and
// ns_resolversEpoch_ (namecache.h: the resolvers themselves, for replies
// kept beside the caches, as the off-loop look-ups keep them).
//
// Moves on with every release of the lock and every setting: an answer a
// thread remembers outside the lock holds only while this has not moved.
unsigned nsGeneration();
void nsChanged();
// Moves on whenever the caches may give other answers than they kept
// (a setting, another resolver, a reread hosts file, a cleared cache, a
// refreshed entry), not with each use of the lock: an answer a caller
// keeps beyond one call holds only while this has not moved.
unsigned nsAnswersEpoch();
void nsAnswersChanged();
// Moves on when the resolvers or the settings that shape their questions
// change (and with them the answers epoch), not when an entry is refreshed,
// set or forgotten: a resolver's reply kept outside the caches holds only
// while this has not moved.
void nsResolversChanged();
// The lookups of this thread that went past the caches to the hosts file,
// the registered hosts or the resolver: noted where they start, so that a
// caller can tell an answer read from the caches alone.
void nsNoteFreshLookup();
unsigned nsFreshLookups();

// The resolvers themselves, outside the cache and its lock: the forward
// seam (else getaddrinfo) and the reverse seam (else getnameinfo).
int nsRawForward(const char* name, int family, nsAnswer* out);
int nsRawReverse(const struct sockaddr* addr, char* buf, size_t size);
// The gate standing on this thread, or null (see nsResolverGate).
nsResolverGate* nsGate();
// A gate stands on this thread and a look-up has met a question it holds
// no reply to: nothing of the look-up under way may be kept.
bool nsGateBlocked();

// The per-thread last error.
void nsSetLastError(int code);
int nsLastError();

// Messages through the log callback.
void ns_log_(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool nsTrace();      // LC_TRACE
bool nsDetail();     // LC_COMM
bool nsFileTrace();  // LC_EXEC or LC_TRACE
// The system text of the C library's last error, for "%s" in messages.
const char* nsErrText();
// An address with its port, or the fallback text.
std::string nsAddrText(const struct sockaddr* addr, const char* fallback);

// Creates both tables once; 0, or -1 when they cannot be made.
int nsCreateTables();

/* Names. */
// The name lower-cased with the first matching strip-list suffix removed.
std::string unifyOfficialName(const char* name);
// unifyOfficialName(name) cut to size - 1 characters into buf, as the
// copy of it would be; its length.  A host's first datagram confirms the
// name its address gives this way, without a string made for it.
size_t nsUnifyInto(const char* name, char* buf, size_t size);
// Whether unifyOfficialName would give the name back unchanged: no strip
// list to apply and no upper case.  A name the reverse look-up has just
// normalised is confirmed under it without being normalised again.
bool nsInNormalForm(const char* name);
// The characters before the first ".", at most NS_NAME_MAX.
std::string nsShortKey(const std::string& name);

/* Address lists (module-allocated; released with ns_freeAddrinfo_). */
// A copy of the list.  Null with *failed 1 when out of memory, null with
// *failed 0 for an empty list.
struct addrinfo* dupAddrinfo(const struct addrinfo* list, int* failed);
// A one-element list carrying only a canonical name, or null.
struct addrinfo* makeAiStructWithoutAddr(const char* name);
// A one-element list of the address (family, length, a copy of the bytes)
// with the canonical name when one is given, or null.
struct addrinfo* nsMakeAi(const struct sockaddr* addr, const char* canon);
// Orders a list: an address in a preferred subnet first, then the preferred
// family; the canonical name stays on the head.
void nsOrderList(struct addrinfo** list);
// Replaces the head's canonical name by its normalised form.
void nsUnifyCanon(struct addrinfo* list);

/* Name cache. */
nsHostList* nsHostListOf(hEnt* ent);
// The entry stored under exactly this (normalised) name, or null.
nsCacheEnt* nsExactEntry(nsHostList* list, const char* name);

// Flag bits of the forward lookup used inside the cache: the name must be
// the entry's own (a reverse answer is confirmed under its exact name), and
// a hosts-file entry answers even a refresh.
enum { NS_EXACT_NAME = 0x100, NS_KEEP_PINNED = 0x200 };
// Whether the forward answer of a name (as ns_getAddrinfoByNameEx_ gives
// it with these flags) holds the address: 1 with the answer's canonical
// name in canon (cut to size - 1), 0 when it does not, -1 when the name
// has no answer with a canonical name.  A fresh cached answer is read in
// place, never copied.  The thread's last error is as after the lookup.
// Call with the lock held.
int nsForwardHolds(const char* name, int flags, const struct sockaddr* addr, char* canon, int size);
// Table value releases for h_freeTab_.
void nsReleaseHostList(void* value);
void nsReleaseAddrEnt(void* value);
// The hosts file's reverse answers still within their time-to-live become
// address-cache records, as they would have been kept, before the index
// that holds them is emptied or read again.
void nsKeepHostsAnswers(nsHostsAddrIndex* ix);
// Forgets every answer the caches hold but the hosts file's (the name
// records' unpinned entries, the address records) and the computed local
// name.
void nsDropResolverAnswers();
// Forgets when the hosts file's reverse answers were taken, as a flush of
// the address cache forgets its records.
void nsForgetHostsAnswers();
// A find in the index (the entry or null) and the reading of the file it
// was made in: a later look that finds the same reading needs no find.
struct nsHostsIndexFind {
    nsHostsAddrIndex::entry* entry = nullptr;
    unsigned builds = 0;
};
// The index's entry for an address as the last reading of the file left
// it (the file is not looked at), or null; *find, when given, records the
// find (builds 0 when the index could not be searched).
nsHostsAddrIndex::entry* nsHostsIndexEntry(const struct sockaddr* addr,
                                           nsHostsIndexFind* find = nullptr);
// The entry of the hosts file's first line with the address, as
// getNiFromNQXHostFileBySockaddr answers it (the file looked at, the index
// read again when it is not the file indexed), or null.  before, when
// given, is the caller's find in the index: used again while the look
// leaves the index as it was.
nsHostsAddrIndex::entry* nsHostsFileEntry(const struct sockaddr* addr,
                                          const nsHostsIndexFind* before);
// The cluster-host callback's answer, -1 when none is registered.
int ns_callClusterHostCallback_(const char* name, int ttl);
// Stores a forward answer (null for a failure) for the name.
void putAiInNameCache(const char* name, const struct addrinfo* list, hEnt* ent, int isNew,
                      int source);
// Files the name under the address in the address cache.
void putNameInAddrCache(const struct sockaddr* addr, const char* name);
// The address-cache key of an address; empty for another family.
std::string nsAddrKey(const struct sockaddr* addr);
// The same into key (NS_ADDR_KEY_SIZE bytes); false for another family.
enum { NS_ADDR_KEY_SIZE = 96 };
bool nsAddrKeyInto(const struct sockaddr* addr, char* key);
// The address-cache filter: note an address at every record added under
// its key; false from MayHold means the address has no record (true means
// it may).  An IPv4 address and its mapped IPv6 form share a bit, as they
// share a key.
void nsAddrCacheNote(const struct sockaddr* addr);
bool nsAddrCacheMayHold(const struct sockaddr* addr);
