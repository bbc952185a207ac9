// The older host-entry cache.  Slots are found by a walk of the whole
// array, which also notes the least recently used slot to replace when no
// slot is free.  Entries found by address take the forward answer of the
// name found; a resolver's reverse answer whose name does not resolve back
// to the address is refused, so that a peer's reverse record can never add
// its address to another host's entry.
#include "msg/hostentcache.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "msg/hostent.h"
#include "msg/hostrange.h"
#include "msg/namecache.h"
#include "msg/nsstate.h"
#include "msg/testhooks.h"
#include "platform/clock.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/hashtab.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

enum { MAX_ALIASES = 511, NAME_LIMIT = 128, FILTER_ALIASES = 35, FILTER_ALIAS_LEN = 127 };

// A hostent whose texts and lists live in the record itself.
struct ownedHostent {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<struct in_addr> addrs;
    struct hostent h {};
    std::vector<char*> aliasPtrs, addrPtrs;
    struct hostent* build() {
        aliasPtrs.clear();
        for (std::string& a : aliases)
            aliasPtrs.push_back(a.data());
        aliasPtrs.push_back(nullptr);
        addrPtrs.clear();
        for (struct in_addr& a : addrs)
            addrPtrs.push_back(reinterpret_cast<char*>(&a));
        addrPtrs.push_back(nullptr);
        h.h_name = name.data();
        h.h_aliases = aliasPtrs.data();
        h.h_addrtype = AF_INET;
        h.h_length = 4;
        h.h_addr_list = addrPtrs.data();
        return &h;
    }
    void assign(const struct hostent* src) {
        name = src->h_name ? src->h_name : "";
        aliases.clear();
        addrs.clear();
        for (char** a = src->h_aliases; a && *a; a++)
            aliases.emplace_back(*a);
        for (char** a = src->h_addr_list; src->h_length == 4 && a && *a; a++) {
            struct in_addr in;
            memcpy(&in, *a, 4);
            addrs.push_back(in);
        }
    }
    bool holds(const struct in_addr& a) const {
        for (const struct in_addr& x : addrs)
            if (x.s_addr == a.s_addr)
                return true;
        return false;
    }
};

int systemByName(const char* name, hostEntAnswer* out);
int systemByAddr(const struct in_addr* addr, hostEntAnswer* out);

struct heState {
    std::vector<hostNSCacheEnt> slots;
    bool ready = false;
    int dhcp = 0;
    time_t lastRefresh = 0;
    bool hashTried = false;
    bool hashBuilt = false;
    hTab hash{};
    std::vector<std::unique_ptr<ownedHostent>> hashRecs;
    ownedHostent byNameFile, byAddrFile, resolved, reverse, portAnswer;
    std::string localName;
    bool localKnown = false;
    std::string sockText;
    hostEntByNameFn byName = systemByName;
    hostEntByAddrFn byAddr = systemByAddr;
    int (*callback)(const char*, int) = nullptr;
};

heState& st() {
    static heState s;
    return s;
}

bool trace() {
    return (logClass & LC_TRACE) != 0;
}
bool detail() {
    return (logClass & LC_COMM) != 0;
}

std::string dotted(const struct in_addr& a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int fromResolverEntry(const struct hostent* h, hostEntAnswer* out) {
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_length != 4)
        return HOST_NOT_FOUND;
    out->name = h->h_name ? h->h_name : "";
    for (char** a = h->h_aliases; a && *a; a++)
        out->aliases.emplace_back(*a);
    for (char** a = h->h_addr_list; a && *a; a++) {
        struct in_addr in;
        memcpy(&in, *a, 4);
        out->addrs.push_back(in);
    }
    return 0;
}

int systemByName(const char* name, hostEntAnswer* out) {
    std::vector<char> work(8192);
    struct hostent entry;
    struct hostent* found = nullptr;
    int herr = 0;
    while (gethostbyname_r(name, &entry, work.data(), work.size(), &found, &herr) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (found == nullptr)
        return herr ? herr : HOST_NOT_FOUND;
    return fromResolverEntry(found, out);
}

int systemByAddr(const struct in_addr* addr, hostEntAnswer* out) {
    std::vector<char> work(8192);
    struct hostent entry;
    struct hostent* found = nullptr;
    int herr = 0;
    while (gethostbyaddr_r(addr, sizeof *addr, AF_INET, &entry, work.data(), work.size(), &found,
                           &herr) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (found == nullptr)
        return herr ? herr : HOST_NOT_FOUND;
    return fromResolverEntry(found, out);
}

void toOwned(const hostEntAnswer& a, ownedHostent* o) {
    o->name = a.name;
    o->aliases = a.aliases;
    o->addrs = a.addrs;
}

std::string hostsPath() {
    const char* dir = zebEnabled ? nqParamValue(NQP_ZEB_CONFDIR) : nqParamValue(NQP_NQX_CONFDIR);
    return std::string(dir ? dir : "") + "/hosts";
}

const char* hostsDirKey() {
    return zebEnabled ? "ZEB_CONFDIR" : "NQX_CONFDIR";
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr openHosts(const char* fname) {
    std::string path = hostsPath();
    FilePtr fp(fopen(path.c_str(), "r"));
    if (!fp && trace())
        nq_logmsg(LOG_DEBUG, "%s: failed to open %s", fname, path.c_str());
    return fp;
}

// Address and names of a hosts-file line; false for a line without both.
bool lineOf(char* line, struct in_addr* addr, std::vector<std::string>* names) {
    names->clear();
    const char* cursor = line;
    const char* tok = nextRangeToken(&cursor, " \t\r");
    if (tok == nullptr || inet_pton(AF_INET, tok, addr) != 1)
        return false;
    while ((tok = nextRangeToken(&cursor, " \t\r")) != nullptr)
        names->emplace_back(tok);
    return !names->empty();
}

// Every name a field stands for; a range past the expansion limit is
// refused, naming the file and line, before any name is made.
std::vector<std::string> rangeNames(const std::string& field, int lineNo = 0) {
    std::vector<std::string> out;
    if (countRangeNames(field.c_str()) > HOSTRANGE_EXPAND_MAX) {
        nq_logmsg(LOG_ERR,
                  "%s: %s line %d: host-name range %s stands for more than %d names; refused",
                  "rangeNames", hostsPath().c_str(), lineNo, field.c_str(), HOSTRANGE_EXPAND_MAX);
        return out;
    }
    std::set<std::string> seen;
    char buf[1025] = "";
    while (nextAlphaNumericRange(buf, sizeof buf, field.c_str()) != nullptr) {
        if (!seen.insert(buf).second)
            break;
        out.emplace_back(buf);
    }
    return out;
}

long ttlOf(int flags) {
    if (flags & (1 | 8))
        return HOST_NS_LONG_TTL;
    return st().dhcp ? 0 : HOST_NS_LONG_TTL;
}

size_t blockSize(const struct hostent* h) {
    size_t n = alignof(char*) + 2 * sizeof(char*) + strlen(h->h_name ? h->h_name : "") + 1;
    for (char** a = h->h_aliases; a && *a; a++)
        n += sizeof(char*) + strlen(*a) + 1;
    for (char** a = h->h_addr_list; a && *a; a++)
        n += sizeof(char*) + static_cast<size_t>(h->h_length);
    return n;
}

void releaseEntry(hostNSCacheEnt* e) {
    free(e->store);
    memset(e, 0, sizeof *e);
}

// Copies h (with the given official name) into e's own block.
bool fillEntry(hostNSCacheEnt* e, const struct hostent* h, const std::string& name) {
    ownedHostent tmp;
    tmp.assign(h);
    tmp.name = name;
    struct hostent* src = tmp.build();
    size_t size = blockSize(src);
    void* block = malloc(size);
    if (block == nullptr ||
        copyHostent_(&e->hent, static_cast<char*>(block), static_cast<int>(size), src) != 0) {
        free(block);
        nqerrno = NQE_NO_MEM;
        return false;
    }
    free(e->store);
    e->store = block;
    return true;
}

// storeHostNSEnt: the entry takes the answer, normalised.
int storeHostNSEnt(hostNSCacheEnt* e, const struct hostent* h) {
    std::string name = unifyOfficialName(h->h_name);
    bool same = e->hent.h_name != nullptr && name == e->hent.h_name;
    if (!fillEntry(e, h, name))
        return -1;
    if (!same) {
        int flags = callHostEntCallback_(name.c_str(), HOST_NS_LONG_TTL);
        e->flags = flags == -1 ? 0 : flags;
    }
    e->loadedAt = e->lastUsed = pfTime();
    return 0;
}

bool hasAddr(const hostNSCacheEnt& e) {
    return e.hent.h_addr_list != nullptr && e.hent.h_addr_list[0] != nullptr;
}

bool matchesName(const hostNSCacheEnt& e, const char* name) {
    if (hostNameMatch_(e.hent.h_name, name))
        return true;
    for (char** a = e.hent.h_aliases; a && *a; a++)
        if (hostNameMatch_(*a, name) || isRangeMatch(name, *a))
            return true;
    return false;
}

bool matchesAddr(const hostNSCacheEnt& e, const struct in_addr* addr) {
    for (char** a = e.hent.h_addr_list; a && *a; a++)
        if (memcmp(*a, addr, 4) == 0)
            return true;
    return false;
}

// The walk of all slots: the matching slot, else the slot to fill.
template <typename Match>
hostNSCacheEnt* findSlot(Match match, bool* found) {
    heState& s = st();
    hostNSCacheEnt* lru = nullptr;
    hostNSCacheEnt* freeSlot = nullptr;
    *found = false;
    for (hostNSCacheEnt& e : s.slots) {
        if (e.hent.h_name == nullptr) {
            if (freeSlot == nullptr)
                freeSlot = &e;
            continue;
        }
        if (match(e)) {
            *found = true;
            return &e;
        }
        if (lru == nullptr || e.lastUsed < lru->lastUsed)
            lru = &e;
    }
    if (freeSlot != nullptr)
        return freeSlot;
    if (lru != nullptr) {
        releaseEntry(lru);
        return lru;
    }
    return &s.slots[0];
}

// Puts a freshly loaded record into the slot.
void place(hostNSCacheEnt* slot, hostNSCacheEnt* fresh) {
    releaseEntry(slot);
    *slot = *fresh;
    memset(fresh, 0, sizeof *fresh);
}

bool disabledResolver(int options) {
    return (options & HE_FILE_ONLY) || getenv("DISABLE_HNAME_SERVER") != nullptr;
}

template <typename Load>
hostNSCacheEnt* useOrReload(hostNSCacheEnt* e, int options, Load load) {
    const time_t now = pfTime();
    if (options & HE_NO_LOAD) {
        e->lastUsed = now;
        return e;
    }
    bool expired = now - e->loadedAt > ttlOf(e->flags);
    bool reload = (options & HE_RELOAD) || (expired && (!st().dhcp || (options & HE_DHCP_RELOAD)));
    if (!reload) {
        e->lastUsed = now;
        return e;
    }
    hostNSCacheEnt fresh;
    memset(&fresh, 0, sizeof fresh);
    if (load(&fresh) == 0) {
        fresh.flags = e->flags;
        place(e, &fresh);
    } else {
        releaseEntry(&fresh);
    }
    return e;
}

// A slot findSlot gave for a key not in the cache: with HE_NO_LOAD it is
// only emptied and handed back, else it takes a fresh entry from load, or
// stays as it was and null comes back when the load fails.
template <typename Load>
hostNSCacheEnt* fillEmpty(hostNSCacheEnt* slot, int options, Load load) {
    if (options & HE_NO_LOAD) {
        releaseEntry(slot);
        return slot;
    }
    hostNSCacheEnt fresh;
    memset(&fresh, 0, sizeof fresh);
    if (load(&fresh) != 0) {
        releaseEntry(&fresh);
        return nullptr;
    }
    place(slot, &fresh);
    return slot;
}

}  // namespace

/* Settings and small helpers. */

int isHostNSDhcp_() {
    return st().dhcp;
}

int callHostEntCallback_(const char* name, int ttl) {
    auto fn = st().callback;
    return fn ? fn(name, ttl) : -1;
}

char* cutAtFirstDot_(char* name) {
    if (name != nullptr) {
        char* dot = strchr(name, '.');
        if (dot != nullptr)
            *dot = '\0';
    }
    return name;
}

void hostEntSetResolver_(hostEntByNameFn byName, hostEntByAddrFn byAddr) {
    st().byName = byName ? byName : systemByName;
    st().byAddr = byAddr ? byAddr : systemByAddr;
}

int initHostNSCache() {
    heState& s = st();
    if (s.ready)
        return 0;
    try {
        s.slots.assign(HOST_NS_CACHE_SLOTS, hostNSCacheEnt{});
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    s.dhcp = nqParamValue(NQP_NQX_DHCP_ENV) != nullptr;
    if (s.dhcp && trace())
        nq_logmsg(LOG_DEBUG, "%s: Enable DHCP support", "initHostNSCache");
    s.ready = true;
    return 0;
}

/* Sources. */

int matchAddrWithNqxHostNetFilter(const char* addrText) {
    // No key or call of this system fills the filter list: every address
    // has the order 0 and no preference applies.
    (void)addrText;
    return 0;
}

void mkHashCache() {
    static const char fname[] = "mkHashCache";
    heState& s = st();
    if (s.hashTried)
        return;
    s.hashTried = true;
    const char* off = zebEnabled && nqParamValue(NQP_ZEB_HOST_CACHE_DISABLE)
                          ? nqParamValue(NQP_ZEB_HOST_CACHE_DISABLE)
                          : nqParamValue(NQP_NQX_HOST_CACHE_DISABLE);
    if (off != nullptr)
        return;
    std::string path = hostsPath();
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        if (errno != ENOENT)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "stat");
        return;
    }
    FilePtr fp = openHosts(fname);
    if (!fp)
        return;
    h_initTab(&s.hash, static_cast<int>(sb.st_size / 40 > 100000 ? 100000 : sb.st_size / 40));
    s.hashBuilt = true;
    int lineNo = 0;
    char* line;
    while ((line = readConfLine_(fp.get(), &lineNo, 1)) != nullptr) {
        struct in_addr addr;
        std::vector<std::string> names;
        if (!lineOf(line, &addr, &names))
            continue;
        if (names.size() > MAX_ALIASES + 1) {
            names.resize(MAX_ALIASES + 1);
            if (trace())
                nq_logmsg(LOG_DEBUG, "%s: some aliases have been ignore from reading $%s/hosts",
                          fname, hostsDirKey());
        }
        ownedHostent* rec = nullptr;
        if (hEnt* e = h_getEnt_(&s.hash, names[0].c_str())) {
            auto* r = static_cast<ownedHostent*>(e->value);
            if (r->name == names[0])
                rec = r;
        }
        if (rec == nullptr) {
            s.hashRecs.push_back(std::make_unique<ownedHostent>());
            rec = s.hashRecs.back().get();
            rec->name = names[0];
            int isNew = 0;
            hEnt* e = h_addEnt_(&s.hash, names[0].c_str(), &isNew);
            if (isNew)
                e->value = rec;
            if (trace())
                nq_logmsg(LOG_DEBUG, "%s: host %s addr %s added to hashCache", fname,
                          names[0].c_str(), dotted(addr).c_str());
        }
        if (!rec->holds(addr))
            rec->addrs.push_back(addr);
        for (size_t i = 1; i < names.size(); i++) {
            for (const std::string& alias : rangeNames(names[i], lineNo)) {
                int isNew = 0;
                hEnt* e = h_addEnt_(&s.hash, alias.c_str(), &isNew);
                if (!isNew) {
                    if (trace())
                        nq_logmsg(LOG_DEBUG, "%s: Host alias %s has duplicate definition", fname,
                                  alias.c_str());
                    continue;
                }
                e->value = rec;
                rec->aliases.push_back(alias);
            }
        }
    }
    for (auto& r : s.hashRecs)
        r->build();
}

struct hostent* gethashCacheEnt(const char* name) {
    heState& s = st();
    if (!s.hashBuilt || name == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(&s.hash, name);
    if (e == nullptr)
        return nullptr;
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: host %s is in hashCache", "gethashCacheEnt", name);
    return &static_cast<ownedHostent*>(e->value)->h;
}

struct hostent* my_gethostbyname(const char* name) {
    static const char fname[] = "my_gethostbyname";
    if (name == nullptr)
        return nullptr;
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: Entering...for %s", fname, name);
    mkHashCache();
    if (struct hostent* h = gethashCacheEnt(name))
        return h;
    FilePtr fp = openHosts(fname);
    if (!fp)
        return nullptr;
    int lineNo = 0;
    char* line;
    while ((line = readConfLine_(fp.get(), &lineNo, 1)) != nullptr) {
        struct in_addr addr;
        std::vector<std::string> names;
        if (!lineOf(line, &addr, &names))
            continue;
        bool match = false;
        for (const std::string& n : names)
            match = match || hostNameMatch_(n.c_str(), name) || isRangeMatch(name, n.c_str());
        if (!match)
            continue;
        ownedHostent& out = st().byNameFile;
        out.name = checkRangeSyntax(names[0].c_str()) && isRangeMatch(name, names[0].c_str())
                       ? std::string(name)
                       : names[0];
        out.aliases.assign(names.begin() + 1, names.begin() + static_cast<long>(std::min<size_t>(
                                                                  names.size(), MAX_ALIASES + 1)));
        out.addrs.assign(1, addr);
        if (trace() || detail())
            nq_logmsg(LOG_DEBUG, "%s: set IP address %s for host %s to match NQX_HOST_NET_FILTER",
                      fname, dotted(addr).c_str(), name);
        return out.build();
    }
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: host <%s> not in hostfile", fname, name);
    return nullptr;
}

struct hostent* my_gethostbyaddr(const struct in_addr* addr) {
    static const char fname[] = "my_gethostbyaddr";
    if (addr == nullptr)
        return nullptr;
    FilePtr fp = openHosts(fname);
    if (!fp)
        return nullptr;
    int lineNo = 0;
    char* line;
    while ((line = readConfLine_(fp.get(), &lineNo, 1)) != nullptr) {
        struct in_addr a;
        std::vector<std::string> names;
        if (!lineOf(line, &a, &names) || a.s_addr != addr->s_addr)
            continue;
        ownedHostent& out = st().byAddrFile;
        out.name = names[0];
        out.aliases.assign(names.begin() + 1, names.end());
        out.addrs.assign(1, a);
        return out.build();
    }
    return nullptr;
}

struct hostent* filteredGetHostByName(const char* name) {
    if (logClass & (LC_TRACE | LC_EXEC))
        nq_logmsg(LOG_DEBUG, "%s: Entering ... ", "filteredGetHostByName");
    if (name == nullptr)
        return nullptr;
    hostEntAnswer a;
    if (st().byName(name, &a) != 0 || a.addrs.empty())
        return nullptr;
    ownedHostent& out = st().resolved;
    toOwned(a, &out);
    struct hostent* h = out.build();
    orderHostentByMask_(h, nqParamValue(NQP_ZEB_PREFERRED_IP_MASK));
    return h;
}

int loadHostEntByName(const char* name, int options, hostNSCacheEnt* entry) {
    static const char fname[] = "loadHostEntByName";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fname, name);
    struct hostent* h = my_gethostbyname(name);
    if (h == nullptr) {
        if (disabledResolver(options)) {
            nqerrno = NQE_BAD_HOSTNAME;
            return -1;
        }
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG1, "%s: Calling getHostByNamer_(%s) ...", fname, name);
        h = filteredGetHostByName(name);
        if (h == nullptr) {
            nqerrno = NQE_BAD_HOSTNAME;
            return -1;
        }
    }
    return storeHostNSEnt(entry, h);
}

int loadHostEntByAddr(const struct in_addr* addr, int options, hostNSCacheEnt* entry) {
    static const char fname[] = "loadHostEntByAddr";
    std::string text = dotted(*addr);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s: Enter this routine, load hostent for host <%s>", fname,
                  text.c_str());
    ownedHostent found;
    bool fromFile = false;
    if (struct hostent* h = my_gethostbyaddr(addr)) {
        found.assign(h);
        fromFile = true;
    } else {
        if (disabledResolver(options)) {
            nqerrno = NQE_BAD_HOSTNAME;
            return -1;
        }
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Calling gethostbyaddr(%s) ...", fname, text.c_str());
        hostEntAnswer a;
        if (st().byAddr(addr, &a) != 0 || a.name.empty()) {
            nqerrno = NQE_BAD_HOSTNAME;
            return -1;
        }
        toOwned(a, &found);
    }
    std::string name = unifyOfficialName(found.name.c_str());
    ownedHostent forward;
    struct hostent* f = my_gethostbyname(name.c_str());
    if (f == nullptr && !disabledResolver(options)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Calling filteredGetHostByname(%s) ...", fname, name.c_str());
        f = filteredGetHostByName(name.c_str());
    }
    if (f != nullptr)
        forward.assign(f);
    else if (fromFile)
        forward = found;
    if (forward.name.empty() || !forward.holds(*addr)) {
        if (!fromFile) {
            // The reverse answer is not confirmed by the name's own
            // addresses: it names no host.
            nqerrno = NQE_BAD_HOSTNAME;
            return -1;
        }
        forward.addrs.push_back(*addr);
    }
    return storeHostNSEnt(entry, forward.build());
}

/* Core lookups. */

hostNSCacheEnt* getHostNSEntByName(const char* name, int options) {
    static const char fname[] = "getHostNSEntByName";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s: Enter this routine, hostName = %s, options = %d", fname,
                  name ? name : "NULL", options);
    if (name == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        nq_logmsg(LOG_ERR, "%s Exiting: hostName == NULL, %M", fname);
        return nullptr;
    }
    if (initHostNSCache() != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "initHostNSCache");
        return nullptr;
    }
    bool found = false;
    hostNSCacheEnt* slot =
        findSlot([&](const hostNSCacheEnt& e) { return matchesName(e, name); }, &found);
    hostNSCacheEnt* result = nullptr;
    if (found) {
        result = useOrReload(slot, options, [&](hostNSCacheEnt* fresh) {
            return loadHostEntByName(name, options, fresh);
        });
    } else {
        result = fillEmpty(slot, options, [&](hostNSCacheEnt* fresh) {
            return loadHostEntByName(name, options, fresh);
        });
    }
    if (logClass & LC_TRACE) {
        if (result == nullptr)
            nq_logmsg(LOG_DEBUG3, "%s: Exit this routine, hostNSCacheEntP = NULL", fname);
        else if (hasAddr(*result))
            nq_logmsg(
                LOG_DEBUG3, "%s: Exit this routine, official = %s, addr = %s", fname,
                result->hent.h_name ? result->hent.h_name : "",
                dotted(*reinterpret_cast<struct in_addr*>(result->hent.h_addr_list[0])).c_str());
        else
            nq_logmsg(LOG_DEBUG3, "%s: Exit this routine, official = %s, addr = NULL", fname,
                      result->hent.h_name ? result->hent.h_name : "");
    }
    return result;
}

hostNSCacheEnt* getHostNSEntByAddr(const struct in_addr* addr, int options) {
    static const char fname[] = "getHostNSEntByAddr";
    if (addr == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        nq_logmsg(LOG_ERR, "Exiting %s: hostAddr == NULL, %M", fname);
        return nullptr;
    }
    std::string text = dotted(*addr);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "%s: Enter this routine, hostAddr = %s, options = %d", fname,
                  text.c_str(), options);
    if (initHostNSCache() != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "initHostNSCache");
        return nullptr;
    }
    bool found = false;
    hostNSCacheEnt* slot =
        findSlot([&](const hostNSCacheEnt& e) { return matchesAddr(e, addr); }, &found);
    hostNSCacheEnt* result = nullptr;
    if (found) {
        time_t before = slot->loadedAt;
        result = useOrReload(slot, options, [&](hostNSCacheEnt* fresh) {
            return loadHostEntByAddr(addr, options, fresh);
        });
        if (result->loadedAt == before && pfTime() - before > ttlOf(result->flags) &&
            !(options & HE_NO_LOAD) && (!st().dhcp || (options & HE_DHCP_RELOAD)))
            nq_logmsg(LOG_WARNING,
                      "%s: failed to update expired cache for host <%s>.  Keeping old cache "
                      "entry.",
                      fname, text.c_str());
    } else {
        result = fillEmpty(slot, options, [&](hostNSCacheEnt* fresh) {
            return loadHostEntByAddr(addr, options, fresh);
        });
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG2, "%s: Exit this routine, official = %s, addr = %s", fname,
                  result && result->hent.h_name ? result->hent.h_name : "NULL", text.c_str());
    return result;
}

hostNSCacheEnt* setHostEntry_(const struct hostent* entry) {
    static const char fname[] = "setHostEntry_";
    if (entry == nullptr || entry->h_name == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    std::string name = unifyOfficialName(entry->h_name);
    hostNSCacheEnt* slot = getHostNSEntByName(name.c_str(), HE_NO_LOAD);
    if (slot == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %M", fname,
                      name.c_str());
        return nullptr;
    }
    int flags = slot->hent.h_name && name == slot->hent.h_name ? slot->flags : 0;
    ownedHostent copy;
    copy.assign(entry);
    if (entry->h_length != 4 || entry->h_addrtype != AF_INET)
        copy.addrs.clear();
    if (copy.addrs.empty())
        copy.aliases.clear();  // a client entry without address
    if (!fillEntry(slot, copy.build(), name))
        return nullptr;
    slot->flags = flags;
    slot->loadedAt = slot->lastUsed = pfTime();
    return slot;
}

/* Wrappers. */

struct hostent* Gethostbyname_ex_(const char* name, int options) {
    static const char fname[] = "Gethostbyname_ex_";
    if (name == nullptr || strlen(name) >= NAME_LIMIT) {
        nqerrno = name ? NQE_BAD_HOSTNAME : NQE_BAD_ARGS;
        return nullptr;
    }
    std::string lc = name;
    for (char& c : lc)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Entering, for host :<%s>", fname, lc.c_str());
    hostNSCacheEnt* e = getHostNSEntByName(lc.c_str(), options | HE_DHCP_RELOAD);
    if (e == nullptr) {
        if (nqerrno == NQE_NO_MEM)
            nq_logmsg(LOG_ERR, "%s: getHostNSEntByName() failed for host: <%s>, %M", fname,
                      lc.c_str());
        else if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: getHostNSEntByName() failed for host: <%s>, %M", fname,
                      lc.c_str());
        return nullptr;
    }
    if (!hasAddr(*e)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fname, lc.c_str());
        nqerrno = NQE_BAD_HOSTNAME;
        return nullptr;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Exiting this routine, find a cached entry for host: <%s>", fname,
                  lc.c_str());
    return &e->hent;
}

struct hostent* Gethostbyname_(const char* name) {
    return Gethostbyname_ex_(name, 0);
}

int isValidHost_(const char* name) {
    if (getHostNSEntByName(name, 0) != nullptr)
        return 1;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s failed for host <%s>: %M", "isValidHost_", name ? name : "NULL");
    return 0;
}

const char* getHostOfficialByName_(const char* name) {
    hostNSCacheEnt* e = getHostNSEntByName(name, 0);
    if (e == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG,
                      "%s:getHostNSEntByName() : Couldn't get the official name for <%s>. Maybe "
                      "<%s> is not a host: %M",
                      "getHostOfficialByName_", name ? name : "NULL", name ? name : "NULL");
        return nullptr;
    }
    return e->hent.h_name;
}

const char* getHostOfficialByAddr_(const struct in_addr* addr) {
    hostNSCacheEnt* e = getHostNSEntByAddr(addr, HE_DHCP_RELOAD);
    if (e == nullptr && addr != nullptr && (logClass & LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host <%s>: %M",
                  "getHostOfficialByAddr_", dotted(*addr).c_str());
    return e ? e->hent.h_name : nullptr;
}

namespace {
hostNSCacheEnt* entryWithAddr(const char* fname, const char* name, int options) {
    hostNSCacheEnt* e = getHostNSEntByName(name, options);
    if (e == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: getHostNSEntByName() failed for host <%s>: %M", fname,
                      name ? name : "NULL");
        return nullptr;
    }
    if (!hasAddr(*e)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: host <%s> is a DHCP client without addr", fname, name);
        return nullptr;
    }
    return e;
}
}  // namespace

const struct in_addr* getHostFirstAddr_(const char* name) {
    hostNSCacheEnt* e = entryWithAddr("getHostFirstAddr_", name, HE_DHCP_RELOAD);
    return e ? reinterpret_cast<const struct in_addr*>(e->hent.h_addr_list[0]) : nullptr;
}

struct hostent* getHostEntryByName_(const char* name) {
    hostNSCacheEnt* e = entryWithAddr("getHostEntryByName_", name, HE_DHCP_RELOAD);
    return e ? &e->hent : nullptr;
}

struct hostent* getHostEntryByAddr_(const struct in_addr* addr) {
    hostNSCacheEnt* e = getHostNSEntByAddr(addr, HE_DHCP_RELOAD);
    return e ? &e->hent : nullptr;
}

const struct in_addr* refreshHostAddr_(const char* name) {
    hostNSCacheEnt* e = getHostNSEntByName(name, HE_RELOAD);
    return e && hasAddr(*e) ? reinterpret_cast<const struct in_addr*>(e->hent.h_addr_list[0])
                            : nullptr;
}

const char* refreshHostName_(const struct in_addr* addr) {
    hostNSCacheEnt* e = getHostNSEntByAddr(addr, HE_RELOAD);
    return e ? e->hent.h_name : nullptr;
}

struct hostent* Gethostbyaddr_(const void* addr, int len) {
    if (addr == nullptr || len != 4) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    struct in_addr a;
    memcpy(&a, addr, 4);
    hostNSCacheEnt* e = getHostNSEntByAddr(&a, HE_DHCP_RELOAD);
    return e ? &e->hent : nullptr;
}

struct hostent* GethostbyaddrPort_(const struct sockaddr_in* peer, int defaultPort) {
    static const char fname[] = "Gethostbyaddr_";
    if (peer == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(&peer->sin_addr);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: %x %x %x %x len %d", fname, b[0], b[1], b[2], b[3], 4);
    hostNSCacheEnt* e = getHostNSEntByAddr(&peer->sin_addr, HE_DHCP_RELOAD);
    if (e == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: getHostNSEntByAddr() failed for host: <%s>, %M", fname,
                      dotted(peer->sin_addr).c_str());
        return nullptr;
    }
    ownedHostent& out = st().portAnswer;
    out.assign(&e->hent);
    out.name = out.name.substr(0, out.name.find(':'));
    if (peer->sin_port != defaultPort)
        out.name += ":" + std::to_string(ntohs(peer->sin_port));
    return out.build();
}

const char* virtualHostName() {
    static const char fname[] = "virtualHostName";
    heState& s = st();
    // The daemon's virtual-host option is the name cache's override.
    nsState& ns = nsSt();
    if (ns.myNameOverride)
        return ns.myNameOverrideText.c_str();
    const char* env = getenv("VIRTUAL_HOSTNAME");
    if (env != nullptr)
        return env;
    if (s.localKnown)
        return s.localName.c_str();
    char host[NAME_LIMIT] = "";
    if (gethostname(host, sizeof host) != 0)
        return nullptr;
    host[sizeof host - 1] = '\0';
    hostNSCacheEnt* e = getHostNSEntByName(host, 0);
    if (e == nullptr || e->hent.h_name == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG,
                      "%s:getHostNSEntByName() : Couldn't get the official name for <%s>. Maybe "
                      "<%s> is not a host: %M",
                      fname, host, host);
        return nullptr;
    }
    s.localName = std::string(e->hent.h_name).substr(0, NAME_LIMIT - 1);
    s.localKnown = true;
    return s.localName.c_str();
}

void refreshHostEntCache_() {
    heState& s = st();
    const time_t now = pfTime();
    if (!s.ready || !s.dhcp || (s.lastRefresh != 0 && now - s.lastRefresh < HOST_NS_LONG_TTL))
        return;
    if (callHostEntCallback_(nullptr, HOST_NS_LONG_TTL) == -1)
        return;
    s.lastRefresh = now;
    for (hostNSCacheEnt& e : s.slots)
        if (e.hent.h_name != nullptr)
            e.flags = callHostEntCallback_(e.hent.h_name, HOST_NS_LONG_TTL);
}

const char* sockAddr2Str_(const struct sockaddr_in* addr) {
    if (addr == nullptr)
        return nullptr;
    st().sockText = dotted(addr->sin_addr) + ":" + std::to_string(ntohs(addr->sin_port));
    return st().sockText.c_str();
}

int Getportbyhost_(const char* text, int serviceId) {
    const char* colon = text ? strchr(text, ':') : nullptr;
    if (colon == nullptr)
        return -1;
    int port = atoi(colon + 1);
    if (serviceId < 0 || serviceId > 3) {
        nq_logmsg(LOG_ERR, "%s: Invalid service ID %d", "Getportbyhost_()", serviceId);
        return port;
    }
    return port + serviceId;
}

void hostEntSetRefreshCallback_(int (*fn)(const char* name, int ttl)) {
    st().callback = fn;
}

void hostEntResetCache_() {
    heState& s = st();
    for (hostNSCacheEnt& e : s.slots)
        free(e.store);
    if (s.hashBuilt)
        h_freeTab_(&s.hash, H_KEEP_VALUES);
    s = heState();
}
