// The cluster's hosts file, read for the name-service cache: the one-time
// load into pinned entries, the forward reader used when the preload is
// disabled, and the reverse reader.
#include "msg/hostsfile.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/addrmask.h"
#include "msg/hostrange.h"
#include "msg/nsstate.h"
#include "msg/testhooks.h"
#include "platform/clock.h"
#include "util/confread.h"

namespace {

struct FileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::string hostsPath() {
    std::string dir = nsSt().hostsDir.substr(0, NS_NAME_MAX);
    return dir + "/hosts";
}

// Problems of the hosts file that the administrator was warned about.  The
// file is read before the daemon's log is open, so the texts are kept for
// the daemon to log once it can.
std::vector<std::string> gHostsWarnings;

void hostsWarning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void hostsWarning(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    ns_log_(LOG_WARNING, "%s", buf);
    if (gHostsWarnings.size() < 100)
        gHostsWarnings.emplace_back(buf);
}

FilePtr openHosts(const char* fname, const std::string& path) {
    FilePtr fp(fopen(path.c_str(), "re"));
    // A directory opens but reads nothing: it is no hosts file.
    struct stat st;
    if (fp && fstat(fileno(fp.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        fp.reset();
        errno = EISDIR;
    }
    if (!fp && nsTrace())
        ns_log_(LOG_DEBUG, "%s: failed to open %s", fname, path.c_str());
    if (fp)
        (void)skipByteOrderMark_(fp.get());
    return fp;
}

// The fields of one line: up to "#" or the end, split at blanks and tabs.
// The fields of a line into *fields, whose room serves line after line of
// a whole file.
void lineFields(char* line, std::vector<std::string>* fields) {
    line[strcspn(line, "#\n")] = '\0';
    fields->clear();
    const char* cursor = line;
    while (const char* tok = nextRangeToken(&cursor, " \t\r"))
        fields->emplace_back(tok);
}

std::vector<std::string> lineFields(char* line) {
    std::vector<std::string> fields;
    lineFields(line, &fields);
    return fields;
}

// Every name a field stands for, in order.  A range past the expansion
// limit is refused, naming the file and line, before any name is made; the
// one-time load keeps the text for the daemon's log (keep), a per-lookup
// read only logs it.
void fieldNames(const std::string& field, const char* fname, int lineNo, bool keep,
                std::vector<std::string>* names) {
    names->clear();
    const long long count = countRangeNames(field.c_str());
    if (count > HOSTRANGE_EXPAND_MAX) {
        static const char kFmt[] =
            "%s: %s(%d): host-name range %s stands for more than %d names; line ignored";
        if (keep)
            hostsWarning(kFmt, fname, hostsPath().c_str(), lineNo, field.c_str(),
                         HOSTRANGE_EXPAND_MAX);
        else
            ns_log_(LOG_ERR, kFmt, fname, hostsPath().c_str(), lineNo, field.c_str(),
                    HOSTRANGE_EXPAND_MAX);
        return;
    }
    char buf[NS_ADDR_NAME_MAX + 1] = "";
    if (count <= 1) {
        // A plain name (nearly every line): nothing to tell apart.
        if (nextAlphaNumericRange(buf, sizeof buf, field.c_str()) != nullptr)
            names->emplace_back(buf);
        return;
    }
    std::set<std::string> seen;
    while (nextAlphaNumericRange(buf, sizeof buf, field.c_str()) != nullptr) {
        if (!seen.insert(buf).second)
            break;
        names->emplace_back(buf);
    }
}

std::vector<std::string> fieldNames(const std::string& field, const char* fname, int lineNo,
                                    bool keep) {
    std::vector<std::string> names;
    fieldNames(field, fname, lineNo, keep, &names);
    return names;
}

// The name as strcasecmp compares it.
std::string lowerCase(const std::string& name) {
    std::string low = name;
    for (char& c : low)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return low;
}

// 1 when the field names exactly this normalised name.
bool fieldNamesExactly(const std::string& field, const char* name) {
    const std::string low = lowerCase(field);
    if (checkRangeSyntax(low.c_str()))
        return isRangeNameOf(name, low.c_str()) != 0;
    return unifyOfficialName(field.c_str()) == name;
}

std::string firstName(const std::string& field) {
    char buf[NS_ADDR_NAME_MAX + 1] = "";
    return nextAlphaNumericRange(buf, sizeof buf, field.c_str()) ? buf : "";
}

// The key under which a line's address and a peer's address meet: an IPv4
// address and its IPv4-mapped IPv6 form share one; ports play no part.
// Its length, 0 for an address of another family.
size_t addrIndexKey(const struct sockaddr* a, char (&key)[nsHostsAddrIndex::table::kKeyMax]) {
    if (a->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a);
        key[0] = '4';
        memcpy(key + 1, &sin->sin_addr, 4);
        return 5;
    }
    if (a->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr.s6_addr;
        if (isIPv4MappedAddr_(b)) {
            key[0] = '4';
            memcpy(key + 1, b + 12, 4);
            return 5;
        }
        key[0] = '6';
        memcpy(key + 1, b, 16);
        return 17;
    }
    return 0;
}

long long nsOf(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file's time stamps move in steps of up to a few milliseconds: a
// change within this much of the build could leave them as they were.
constexpr long long kStampGrainNs = 50LL * 1000000LL;

// Starts a fresh index of the file as fstat sees it.
void beginAddrIndex(nsHostsAddrIndex* ix, const struct stat& st) {
    nsKeepHostsAnswers(ix);
    ix->names.clear();
    ix->dev = st.st_dev;
    ix->ino = st.st_ino;
    ix->size = st.st_size;
    ix->mtime = st.st_mtim;
    ix->ctime = st.st_ctim;
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // A write moves the modification time to its clock tick: a second
    // write within the tick of an indexed one leaves every stamp as it was.
    ix->racy = nsOf(now) - nsOf(st.st_mtim) < kStampGrainNs;
    ix->builds++;
    ix->built = true;
}

bool indexMatches(const nsHostsAddrIndex& ix, const struct stat& st) {
    return ix.built && !ix.racy && ix.dev == st.st_dev && ix.ino == st.st_ino &&
           ix.size == st.st_size && sameTime(ix.mtime, st.st_mtim) &&
           sameTime(ix.ctime, st.st_ctim);
}

// Files a line's address under the official name of the line, unless an
// earlier line gave the address already.
void indexLine(nsHostsAddrIndex* ix, const struct sockaddr* addr, const std::string& nameField) {
    char key[nsHostsAddrIndex::table::kKeyMax];
    const size_t len = addrIndexKey(addr, key);
    if (len == 0 || ix->names.find(key, len) != nullptr)
        return;
    std::string first = firstName(nameField);
    if (!first.empty())
        ix->names.insert(key, len, nsHostsAddrIndex::entry{std::move(first), 0});
}

// How long a look at the file serves the held look-ups that follow it.
// Thousands of hosts' first datagrams come in passes of a few each, and a
// look (a path walk) cost more than the rest of a host's first look-up; a
// change of the file is seen within this time.
constexpr int64_t kLookKeptMs = 1000;

bool lookStillStands(const nsState& s) {
    if (!s.hostsLookTaken)
        return false;
    const int64_t age = pfMonoMs() - s.hostsLookAtMs;
    return age >= 0 && age < kLookKeptMs;
}

// Every look is the latest word on the file, held or not.
void keepLook(bool ok, const struct stat& st) {
    nsState& s = nsSt();
    s.hostsLookTaken = true;
    s.hostsLookOk = ok;
    s.hostsLook = st;
    s.hostsLookAtMs = pfMonoMs();
}

// Reads the whole file into a fresh index; false when it cannot be read.
bool rebuildAddrIndex(const char* fname) {
    nsAnswersChanged();
    nsHostsAddrIndex& ix = nsSt().hostsAddrIndex;
    FilePtr fp = openHosts(fname, hostsPath());
    struct stat st;
    if (!fp || fstat(fileno(fp.get()), &st) != 0) {
        nsKeepHostsAnswers(&ix);
        ix.built = false;
        ix.names.clear();
        return false;
    }
    beginAddrIndex(&ix, st);
    // The file just opened is what the path names now.
    keepLook(true, st);
    char line[HOSTSFILE_LINE_MAX];
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        std::vector<std::string> fields = lineFields(line);
        if (fields.size() < 2)
            continue;
        struct sockaddr_storage parsed;
        memset(&parsed, 0, sizeof parsed);
        if (sockaddr_pton(reinterpret_cast<struct sockaddr*>(&parsed), fields[0].c_str()) != 0) {
            ns_log_(LOG_INFO, "%s: sockaddr_pton() failed", fname);
            continue;
        }
        indexLine(&ix, reinterpret_cast<struct sockaddr*>(&parsed), fields[1]);
    }
    return true;
}

void insertCacheEntry(nsCacheEnt* e, struct addrinfo* element, const std::string& official) {
    static const char fname[] = "insertCacheEntry";
    nsState& s = nsSt();
    if (e->addrs && e->addrs->ai_addr == nullptr)
        e->addrs.reset();  // a placeholder gives way to a real address
    if (!e->addrs) {
        std::string unified = unifyOfficialName(official.c_str());
        element->ai_canonname = strdup(unified.c_str());
        e->addrs.reset(element);
    } else {
        struct addrinfo* last = e->addrs.get();
        while (last->ai_next != nullptr)
            last = last->ai_next;
        last->ai_next = element;
    }
    e->pinned = 1;
    e->savedError = 0;
    int flags = ns_callClusterHostCallback_(e->addrs->ai_canonname, s.posTtl);
    if (flags != -1) {
        e->clusterFlags = flags;
        e->checkedAt = pfTime();
    } else {
        e->clusterFlags = 0;
        e->checkedAt = 0;
    }
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: addrss %s is inserted into namecache  for host %s", fname,
                nsAddrText(element->ai_addr, "<unknown>").c_str(), e->name.c_str());
}

// Files one name of a line under its short-name key.
void loadName(const std::string& rawName, const std::string& official,
              const struct addrinfo* tmpl) {
    static const char fname[] = "makeNameCacheFromNQXHostFile";
    nsState& s = nsSt();
    std::string name = unifyOfficialName(rawName.c_str());
    std::string key = nsShortKey(name);
    int isNew = 0;
    hEnt* ent = h_addEnt_(&s.nameCache, key.c_str(), &isNew);
    if (ent == nullptr) {
        ns_log_(LOG_ERR, "%s: %s() failed.", fname, "h_addEnt_");
        return;
    }
    if (ent->value == nullptr)
        ent->value = std::make_unique<nsHostList>().release();
    int failed = 0;
    // A line's address belongs to the names the line gives, exactly: a line
    // for hosta never adds its address to the entry of hosta.x.example.
    nsHostList* list = nsHostListOf(ent);
    if (nsCacheEnt* e = nsExactEntry(list, name.c_str())) {
        const bool wasPinned = e->pinned != 0;
        if (addrListHolds_(e->addrs.get(), tmpl->ai_addr) == 0) {
            struct addrinfo* copy = dupAddrinfo(tmpl, &failed);
            if (copy != nullptr)
                insertCacheEntry(e, copy, official);
        }
        if (!wasPinned && e->pinned)
            list->repinned();
        return;
    }
    auto e = std::make_unique<nsCacheEnt>();
    e->name = name.substr(0, NS_NAME_MAX);
    e->cachedAt = pfTime();
    struct addrinfo* copy = dupAddrinfo(tmpl, &failed);
    if (copy == nullptr)
        return;
    insertCacheEntry(e.get(), copy, official);
    nsHostListOf(ent)->add(std::move(e));
}

}  // namespace

void makeNameCacheFromNQXHostFile() {
    static const char fname[] = "makeNameCacheFromNQXHostFile";
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: Entering...", fname);
    if (s.disable || s.hostsDir.empty() || s.hostsFileLoaded)
        return;
    const std::string path = hostsPath();
    FilePtr fp = openHosts(fname, path);
    if (!fp) {
        // A missing file is the common case; one that is there and cannot
        // be read leaves the cluster's names unresolved.
        if (errno != ENOENT) {
            hostsWarning("%s: cannot read the hosts file %s: %s; its names are not known", fname,
                         path.c_str(), strerror(errno));
        }
        return;
    }
    if (nsCreateTables() != 0)
        return;
    // The reverse reader's index comes from the same reading of the file,
    // unless the process leaves it to its first reverse look-up.
    nsHostsAddrIndex& ix = s.hostsAddrIndex;
    struct stat st;
    const bool indexing = !s.addrIndexOnDemand && fstat(fileno(fp.get()), &st) == 0;
    if (indexing) {
        beginAddrIndex(&ix, st);
        // The index is sized from the file's lines at once: a large
        // cluster's file would otherwise grow it by doubling.
        ix.names.reserve(linesLeft_(fp.get()));
    }
    char line[HOSTSFILE_LINE_MAX];
    int lineNo = 0;
    std::vector<std::string> fields, names;
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        lineNo++;
        lineFields(line, &fields);
        if (fields.size() == 1) {
            hostsWarning("%s: %s(%d): address <%s> without a host name, line ignored", fname,
                         path.c_str(), lineNo, fields[0].c_str());
            continue;
        }
        if (fields.size() < 2)
            continue;
        struct sockaddr_storage addr;
        memset(&addr, 0, sizeof addr);
        if (sockaddr_pton(reinterpret_cast<struct sockaddr*>(&addr), fields[0].c_str()) != 0) {
            // An IPv6 line (a system's hosts file copied whole has ::1 and
            // the ff02:: ones) is an address all the same: without IPv6
            // support it is passed over, which is no fault of the file.
            struct in6_addr six;
            if (inet_pton(AF_INET6, fields[0].c_str(), &six) == 1) {
                if (nsTrace())
                    ns_log_(LOG_DEBUG, "%s: %s(%d): IPv6 address <%s> passed over (IPv6 is off)",
                            fname, path.c_str(), lineNo, fields[0].c_str());
                continue;
            }
            hostsWarning("%s: %s(%d): <%s> is not an address, line ignored", fname, path.c_str(),
                         lineNo, fields[0].c_str());
            continue;
        }
        if (indexing)
            indexLine(&ix, reinterpret_cast<struct sockaddr*>(&addr), fields[1]);
        // The line's address as the entries copy it (what nsMakeAi would
        // make), read in place.
        const int addrLen = sockAddrLen_(reinterpret_cast<struct sockaddr*>(&addr));
        if (addrLen <= 0) {
            ns_log_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", nsErrText());
            continue;
        }
        struct addrinfo tmpl = {};
        tmpl.ai_family = addr.ss_family;
        tmpl.ai_socktype = SOCK_STREAM;
        tmpl.ai_addrlen = static_cast<socklen_t>(addrLen);
        tmpl.ai_addr = reinterpret_cast<struct sockaddr*>(&addr);
        std::string lastOfFirst;
        for (size_t i = 1; i < fields.size(); i++) {
            fieldNames(fields[i], fname, lineNo, true, &names);
            if (i == 1 && !names.empty())
                lastOfFirst = names.back();
            bool skipLine = false;
            for (const std::string& name : names) {
                const std::string& official = i == 1 ? name : lastOfFirst;
                if (official.empty()) {
                    skipLine = true;
                    break;
                }
                loadName(name, official, &tmpl);
            }
            if (skipLine || (i == 1 && names.empty()))
                break;
        }
    }
    hTabIter it;
    for (hEnt* h = h_iterFirst_(&s.nameCache, &it); h; h = h_iterNext_(&it)) {
        if (h->value == nullptr)
            continue;
        for (auto& e : nsHostListOf(h)->entries) {
            if (!e || !e->addrs)
                continue;
            struct addrinfo* list = e->addrs.release();
            nsOrderList(&list);
            e->addrs.reset(list);
        }
    }
    s.hostsFileLoaded = 1;
}

std::vector<hostsFileNameLine> ns_hostsFileLinesOf_(const std::vector<std::string>& names) {
    static const char fname[] = "ns_hostsFileLinesOf_";
    std::vector<hostsFileNameLine> found;
    const std::string path = hostsPath();
    if (names.empty() || path.empty())
        return found;
    FilePtr fp = openHosts(fname, path);
    if (!fp)
        return found;
    // The places of the asked names, sorted by the name in lower case: a
    // cluster's every host is asked at once, so a line's name is found by
    // a binary search, not compared with every name asked.  A name asked
    // twice (in any letter case) is named for each, in the order asked.
    std::vector<std::string> lowered;
    lowered.reserve(names.size());
    for (const std::string& n : names)
        lowered.push_back(lowerCase(n));
    std::vector<size_t> byName(names.size());
    std::iota(byName.begin(), byName.end(), 0);
    std::sort(byName.begin(), byName.end(), [&](size_t a, size_t b) {
        const int c = lowered[a].compare(lowered[b]);
        return c != 0 ? c < 0 : a < b;
    });
    found.reserve(names.size());
    char line[HOSTSFILE_LINE_MAX];
    int lineNo = 0;
    std::vector<std::string> fields, lineNames;
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        lineNo++;
        lineFields(line, &fields);
        if (fields.size() < 2)
            continue;
        struct in_addr four;
        struct in6_addr six;
        bool loopback;
        if (inet_pton(AF_INET, fields[0].c_str(), &four) == 1)
            loopback = (ntohl(four.s_addr) >> 24) == 127;
        else if (inet_pton(AF_INET6, fields[0].c_str(), &six) == 1)
            loopback = IN6_IS_ADDR_LOOPBACK(&six) != 0;
        else
            continue;
        for (size_t i = 1; i < fields.size(); i++) {
            fieldNames(fields[i], fname, lineNo, false, &lineNames);
            for (const std::string& n : lineNames) {
                const std::string low = lowerCase(n);
                auto it = std::lower_bound(
                    byName.begin(), byName.end(), low,
                    [&](size_t at, const std::string& key) { return lowered[at] < key; });
                for (; it != byName.end() && lowered[*it] == low; ++it)
                    found.push_back({lineNo, fields[0], names[*it], loopback});
            }
        }
    }
    return found;
}

const std::vector<std::string>& ns_hostsFileWarnings_() {
    return gHostsWarnings;
}

struct addrinfo* getAiFromNQXHostFileByName(const char* name) {
    return getAiFromNQXHostFileByNameEx_(name, 0);
}

struct addrinfo* getAiFromNQXHostFileByNameEx_(const char* name, int exact) {
    static const char fname[] = "getAiFromNQXHostFileByName";
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering... for <%s>", fname, name ? name : "NULL");
    if (name == nullptr || *name == '\0' || s.hostsDir.empty())
        return nullptr;
    FilePtr fp = openHosts(fname, hostsPath());
    if (!fp)
        return nullptr;
    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    char line[HOSTSFILE_LINE_MAX];
    int lineNo = 0;
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        lineNo++;
        std::vector<std::string> fields = lineFields(line);
        size_t matched = 0;
        for (size_t i = 1; i < fields.size() && matched == 0; i++)
            if (exact ? fieldNamesExactly(fields[i], name)
                      : (hostNameMatch_(fields[i].c_str(), name) ||
                         isRangeMatch(name, fields[i].c_str())))
                matched = i;
        if (matched == 0)
            continue;
        struct sockaddr_storage addr;
        memset(&addr, 0, sizeof addr);
        if (sockaddr_pton(reinterpret_cast<struct sockaddr*>(&addr), fields[0].c_str()) != 0) {
            if (nsDetail())
                ns_log_(LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fname, fields[0].c_str());
            continue;
        }
        // The official name as the load gives it: the first field's own
        // name for that host when the first field matched (host2 of
        // host[1-3] is its own official name), else the last name the first
        // field stands for.
        std::string canon;
        std::vector<std::string> names = fieldNames(fields[1], fname, lineNo, false);
        if (matched == 1) {
            for (const std::string& n : names)
                if (hostNameMatch_(n.c_str(), name) && canon.empty())
                    canon = n;
        }
        if (canon.empty() && !names.empty())
            canon = matched == 1 ? names.front() : names.back();
        if (canon.empty()) {
            ns_log_(LOG_ERR, "%s: nextAlphaNumericRange() failed", fname);
            continue;
        }
        struct addrinfo* ai = nsMakeAi(reinterpret_cast<struct sockaddr*>(&addr), canon.c_str());
        if (ai == nullptr) {
            ns_log_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", nsErrText());
            continue;
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    for (struct addrinfo* ai = head; ai != nullptr; ai = ai->ai_next) {
        if (hostNameMatch_(ai->ai_canonname, name)) {
            moveAddrinfoToFront_(ai, &head);
            break;
        }
    }
    return head;
}

nsHostsAddrIndex::entry* nsHostsFileEntry(const struct sockaddr* addr,
                                          const nsHostsIndexFind* before) {
    static const char fname[] = "getNiFromNQXHostFileBySockaddr";
    nsState& s = nsSt();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering... for <%s>", fname, nsAddrText(addr, "unknown").c_str());
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) ||
        s.hostsDir.empty())
        return nullptr;
    // A peer's first datagram lands here: the answer comes from the index,
    // and the file is read again only when it is no longer the one indexed.
    nsHostsAddrIndex& ix = s.hostsAddrIndex;
    // Either way the look kept is the one to judge by: read where it is
    // kept, not copied out for each look-up.
    bool looked;
    if (s.hostsLookHolds.load() > 0 && lookStillStands(s)) {
        looked = s.hostsLookOk;
    } else {
        struct stat fresh = {};
        looked = stat(hostsPath().c_str(), &fresh) == 0;
        keepLook(looked, fresh);
    }
    const struct stat& st = s.hostsLook;
    if (!looked) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: failed to open %s", fname, hostsPath().c_str());
        nsKeepHostsAnswers(&ix);
        ix.built = false;
        ix.names.clear();
        return nullptr;
    }
    if (!indexMatches(ix, st) && !rebuildAddrIndex(fname))
        return nullptr;
    // The caller's find in this same index stands: entries stay where they
    // are until the index is emptied or read again.
    if (before != nullptr && before->builds == ix.builds && ix.built)
        return before->entry;
    return nsHostsIndexEntry(addr);
}

int getNiFromNQXHostFileBySockaddr(const struct sockaddr* addr, char* buf, int size) {
    if (buf == nullptr || size <= 0)
        return -1;
    const nsHostsAddrIndex::entry* e = nsHostsFileEntry(addr, nullptr);
    if (e == nullptr)
        return -1;
    snprintf(buf, static_cast<size_t>(size), "%s", e->name.c_str());
    return 0;
}

nsHostsAddrIndex::entry* nsHostsIndexEntry(const struct sockaddr* addr, nsHostsIndexFind* find) {
    nsHostsAddrIndex& ix = nsSt().hostsAddrIndex;
    if (find != nullptr)
        *find = nsHostsIndexFind{};
    char key[nsHostsAddrIndex::table::kKeyMax];
    const size_t len = ix.built && addr != nullptr ? addrIndexKey(addr, key) : 0;
    if (len == 0)
        return nullptr;
    nsHostsAddrIndex::entry* e = ix.names.find(key, len);
    if (find != nullptr) {
        find->entry = e;
        find->builds = ix.builds;
    }
    return e;
}

void nsKeepHostsAnswers(nsHostsAddrIndex* ix) {
    nsState& s = nsSt();
    const time_t now = pfTime();
    ix->names.forEach([&](const char* key, size_t len, nsHostsAddrIndex::entry& e) {
        if (e.answeredAt == 0 || !s.tablesReady || now >= e.answeredAt + s.posTtl)
            return;
        struct sockaddr_storage a;
        memset(&a, 0, sizeof a);
        if (key[0] == '4' && len == 5) {
            auto* sin = reinterpret_cast<struct sockaddr_in*>(&a);
            sin->sin_family = AF_INET;
            memcpy(&sin->sin_addr, key + 1, 4);
        } else if (key[0] == '6' && len == 17) {
            auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&a);
            sin6->sin6_family = AF_INET6;
            memcpy(&sin6->sin6_addr, key + 1, 16);
        } else {
            return;
        }
        char cacheKey[NS_ADDR_KEY_SIZE];
        int isNew = 0;
        nsAddrCacheNote(reinterpret_cast<struct sockaddr*>(&a));
        hEnt* ent = nsAddrKeyInto(reinterpret_cast<struct sockaddr*>(&a), cacheKey)
                        ? h_addEnt_(&s.addrCache, cacheKey, &isNew)
                        : nullptr;
        if (ent == nullptr || ent->value != nullptr)
            return;
        auto rec = std::make_unique<nsAddrCacheEnt>();
        rec->name = unifyOfficialName(e.name.c_str()).substr(0, NS_ADDR_NAME_MAX);
        rec->cachedAt = e.answeredAt;
        ent->value = rec.release();
    });
}

void nsForgetHostsAnswers() {
    nsAnswersChanged();
    nsSt().hostsAddrIndex.names.forEach(
        [](const char*, size_t, nsHostsAddrIndex::entry& e) { e.answeredAt = 0; });
}

nsHostsAddrIndex::entry* nsHostsAddrIndex::table::find(const char* key, size_t len) {
    if (slots_.empty() || len == 0 || len > kKeyMax)
        return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key, len);; i = (i + 1) & mask) {
        slot& s = slots_[i];
        if (s.len == 0)
            return nullptr;
        if (s.len == len && memcmp(s.key, key, len) == 0)
            return &s.value;
    }
}

bool nsHostsAddrIndex::table::insert(const char* key, size_t len, entry value) {
    if (len == 0 || len > kKeyMax || find(key, len) != nullptr)
        return false;
    // At most seven slots in ten taken: runs stay short.
    if ((count_ + 1) * 10 > slots_.size() * 7) {
        std::vector<slot> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        count_ = 0;
        for (slot& s : old)
            if (s.len != 0)
                insert(s.key, s.len, std::move(s.value));
    }
    const size_t mask = slots_.size() - 1;
    size_t i = home(key, len);
    while (slots_[i].len != 0)
        i = (i + 1) & mask;
    slot& s = slots_[i];
    s.len = static_cast<unsigned char>(len);
    memcpy(s.key, key, len);
    s.value = std::move(value);
    count_++;
    return true;
}

void nsHostsAddrIndex::table::reserve(size_t n) {
    if (n * 10 <= slots_.size() * 7)
        return;
    size_t want = 64;
    while (n * 10 > want * 7)
        want *= 2;
    std::vector<slot> old(want);
    old.swap(slots_);
    count_ = 0;
    for (slot& s : old)
        if (s.len != 0)
            insert(s.key, s.len, std::move(s.value));
}

void nsHostsAddrIndex::table::clear() {
    for (slot& s : slots_)
        s = slot{};
    count_ = 0;
}

size_t nsHostsAddrIndex::table::home(const char* key, size_t len) const {
    // FNV-1a over the key, spread by a multiply whose top bits make the
    // slot: the addresses of a cluster differ mostly in their last bytes,
    // and a fixed band of the product's middle bits put those of a
    // 2,000-host cluster into runs of a dozen slots.
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < len; i++)
        h = (h ^ static_cast<unsigned char>(key[i])) * 1099511628211ULL;
    h *= 0x9e3779b97f4a7c15ULL;
    // The table's size is a power of two, at least 64.
    const int bits = __builtin_ctzll(static_cast<unsigned long long>(slots_.size()));
    return static_cast<size_t>(h >> (64 - bits));
}

unsigned ns_hostsAddrIndexBuilds_() {
    NsLocked guard;
    return nsSt().hostsAddrIndex.builds;
}

std::string ns_hostsFilePath_() {
    return nsSt().hostsDir.empty() ? std::string() : hostsPath();
}

void ns_holdHostsFileLook_() {
    nsSt().hostsLookHolds.fetch_add(1);
}

void ns_releaseHostsFileLook_() {
    std::atomic<int>& holds = nsSt().hostsLookHolds;
    int n = holds.load();
    while (n > 0 && !holds.compare_exchange_weak(n, n - 1)) {
    }
}
