// The registered-hosts cache: the table of floating hosts and its file.
// The file is rewritten whole through a temporary file and a rename, so a
// process re-reading it after a change of its modification time never sees
// half a file.
#include "msg/reghosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "msg/addr.h"
#include "msg/nsstate.h"
#include "msg/testhooks.h"
#include "platform/clock.h"
#include "util/ratelog.h"

namespace {

// Each name's address in the table, and when it last registered: the
// address index finds the name an address belongs to without a walk, and
// the names in the order they were last seen find the stalest.  The names
// are kept apart by whether their sender answered a round trip: only those
// count against the bounds; the others give way first, the least recently
// seen of them, to anyone.
struct RegMeta {
    std::string addr;
    std::string block, wide;  // its address's keys in scopes
    time_t seen = 0;
    bool answered = false;
    std::list<std::string>::iterator age;
    std::list<std::string>::iterator blockAge;
    std::list<std::string>::iterator wideAge;
};

// The names of a scope (the table, an address block, a wider block), each
// kind least recently seen first: [0] those whose sender has not answered
// a round trip, [1] those whose sender has.
struct Ages {
    std::list<std::string> names[2];
    size_t size() const { return names[0].size() + names[1].size(); }
};

struct RegState {
    hTab table{};
    int tableReady = 0;
    std::unordered_map<std::string, RegMeta> meta;        // by name (the table's key)
    std::unordered_map<std::string, std::string> byAddr;  // address -> name
    Ages byAge;
    // Each address block's and wider block's names.
    std::unordered_map<std::string, Ages> byBlock;
    regHostsGuard guard = nullptr;
    std::string path;
    int pathKnown = 0;
    struct timespec mtime {};
    std::string cluster;
    int hasCluster = 0;
};

RegState& reg() {
    static RegState state;
    return state;
}

struct FileCloser {
    void operator()(FILE* fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The address field of a stored value: the text before its first tab.
std::string addrField(const char* value) {
    const char* tab = strchr(value, '\t');
    return tab ? std::string(value, static_cast<size_t>(tab - value)) : std::string(value);
}

// A field that goes into a line of the file must not change the line's
// shape: no separators, line ends or comment sign.
bool safeField(const char* text) {
    return text != nullptr && *text != '\0' && strpbrk(text, " \t\r\n#") == nullptr;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The block an address text belongs to: its IPv4 /24 (an IPv4-mapped IPv6
// address is its IPv4 one) or its IPv6 /64, or with wide its IPv4 /16 or
// IPv6 /48; a text that is no address is a block of its own.
std::string blockOf(const std::string& addr, bool wide = false) {
    unsigned char b[16];
    const size_t v4 = wide ? 2 : 3, v6 = wide ? 6 : 8;
    const std::string kind = wide ? "w" : "";
    if (inet_pton(AF_INET, addr.c_str(), b) == 1)
        return kind + "4:" + std::string(reinterpret_cast<char*>(b), v4);
    if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(b, mapped, sizeof mapped) == 0)
            return kind + "4:" + std::string(reinterpret_cast<char*>(b + 12), v4);
        return kind + "6:" + std::string(reinterpret_cast<char*>(b), v6);
    }
    return kind + "?" + addr;
}

bool guarded(const char* name, const char* addr) {
    const regHostsGuard g = reg().guard;
    return g != nullptr && g(name, addr) != 0;
}

}  // namespace

void regHostsCreateTable() {
    RegState& r = reg();
    if (!r.tableReady) {
        h_initTab(&r.table, NS_TABLE_HINT);
        r.tableReady = 1;
    }
}

void regHostsReset() {
    RegState& r = reg();
    if (r.tableReady)
        h_freeTab_(&r.table, nullptr);
    r.tableReady = 0;
    r.meta.clear();
    r.byAddr.clear();
    r.byAge = Ages{};
    r.byBlock.clear();
    r.path.clear();
    r.pathKnown = 0;
    r.mtime = {};
    r.cluster.clear();
    r.hasCluster = 0;
}

void setRegHostsGuard_(regHostsGuard guard) {
    reg().guard = guard;
}

const char* getRegHostsCacheFilePath() {
    nsState& s = nsSt();
    RegState& r = reg();
    if (!s.regFloatHosts && !s.regHosts) {
        if (nsFileTrace())
            ns_log_(LOG_DEBUG2, "%s: Don't access hostcache file - flag is <%d>",
                    "getRegHostsCacheFilePath()", 0);
        return nullptr;
    }
    if (r.pathKnown)
        return r.path.c_str();
    const bool dirSet = s.hasCacheFileDir && !s.cacheFileDir.empty();
    if (s.regFloatHosts && dirSet && isDir(s.cacheFileDir)) {
        r.path = s.cacheFileDir + "/reghostscache";
    } else if (s.regHosts && dirSet && r.hasCluster && isDir(s.cacheFileDir)) {
        r.path = s.cacheFileDir + "/" + r.cluster + "/zeb/reghostscache";
    } else if (!s.hostsDir.empty()) {
        r.path = s.hostsDir + "/../reghostscache";
    } else {
        return nullptr;
    }
    r.pathKnown = 1;
    return r.path.c_str();
}

int setLastModifiedTime4RegHostsCache(const char* path) {
    static const char fname[] = "setLastModifiedTime4RegHostsCache";
    if (path == nullptr)
        return 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (nsFileTrace())
            ns_log_(LOG_DEBUG2, "%s: stat failed on file: %s", fname, path);
        return 0;
    }
    RegState& r = reg();
    if (!later(st.st_mtim, r.mtime))
        return 0;
    r.mtime = st.st_mtim;
    loadRegHostsCacheFile(path);
    if (nsTrace()) {
        char when[32];
        time_t t = st.st_mtim.tv_sec;
        if (ctime_r(&t, when) == nullptr)
            when[0] = '\0';
        when[strcspn(when, "\n")] = '\0';
        ns_log_(LOG_DEBUG, "%s: File <%s> is updated at <%s>", fname, path, when);
    }
    return 1;
}

void loadRegHostsCacheFile(const char* path) {
    static const char fname[] = "loadRegHostsCacheFile";
    regHostsCreateTable();
    if (path == nullptr)
        return;
    FilePtr fp(fopen(path, "r"));
    if (!fp) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "fopen", path, nsErrText());
        return;
    }
    char line[REGHOSTS_LINE_MAX];
    while (fgets(line, sizeof line, fp.get()) != nullptr) {
        line[strcspn(line, "#\n")] = '\0';
        char* save = nullptr;
        char* name = strtok_r(line, " \t\r", &save);
        if (name == nullptr)
            continue;
        char* addr = strtok_r(nullptr, " \t\r", &save);
        if (addr == nullptr) {
            if (nsTrace())
                ns_log_(LOG_DEBUG, "%s: Bad record at line for host <%s>, ignored", fname, name);
            continue;
        }
        char* sid = strtok_r(nullptr, " \t\r", &save);
        updateRegHostsCacheFileMapItem(name, addr, sid);
    }
}

namespace {

// The name leaves its blocks' age orders.
void leaveBlocks(RegState& r, const RegMeta& meta) {
    for (const auto& [key, at] :
         {std::make_pair(meta.block, meta.blockAge), std::make_pair(meta.wide, meta.wideAge)}) {
        auto b = r.byBlock.find(key);
        if (b == r.byBlock.end())
            continue;
        b->second.names[meta.answered].erase(at);
        if (b->second.size() == 0)
            r.byBlock.erase(b);
    }
}

// The name joins its address's blocks, last in age order.
void joinBlocks(RegState& r, const std::string& key, RegMeta& meta) {
    meta.block = blockOf(meta.addr);
    meta.wide = blockOf(meta.addr, true);
    std::list<std::string>& names = r.byBlock[meta.block].names[meta.answered];
    names.push_back(key);
    meta.blockAge = std::prev(names.end());
    std::list<std::string>& wide = r.byBlock[meta.wide].names[meta.answered];
    wide.push_back(key);
    meta.wideAge = std::prev(wide.end());
}

// The name's entry, its index entries and its place in age order go.
void forgetName(RegState& r, std::string key) {
    auto m = r.meta.find(key);
    if (m != r.meta.end()) {
        auto a = r.byAddr.find(m->second.addr);
        if (a != r.byAddr.end() && a->second == key)
            r.byAddr.erase(a);
        r.byAge.names[m->second.answered].erase(m->second.age);
        leaveBlocks(r, m->second);
        r.meta.erase(m);
    }
    if (hEnt* e = h_getEnt_(&r.table, key.c_str()))
        h_delEntFree_(&r.table, e);
}

// The name was seen now at addr (answered: its sender answered a round
// trip): last in age order.
void touchName(RegState& r, const std::string& key, const std::string& addr, bool answered) {
    auto m = r.meta.find(key);
    if (m == r.meta.end()) {
        RegMeta meta;
        meta.addr = addr;
        meta.answered = answered;
        r.byAge.names[answered].push_back(key);
        meta.age = std::prev(r.byAge.names[answered].end());
        joinBlocks(r, key, meta);
        m = r.meta.emplace(key, std::move(meta)).first;
    } else {
        RegMeta& meta = m->second;
        if (meta.addr != addr) {
            auto a = r.byAddr.find(meta.addr);
            if (a != r.byAddr.end() && a->second == key)
                r.byAddr.erase(a);
        }
        leaveBlocks(r, meta);
        r.byAge.names[meta.answered].erase(meta.age);
        meta.addr = addr;
        meta.answered = answered;
        r.byAge.names[answered].push_back(key);
        meta.age = std::prev(r.byAge.names[answered].end());
        joinBlocks(r, key, meta);
    }
    m->second.seen = pfTime();
    r.byAddr[addr] = key;
}

// Room for one name more in a scope of limit names: the least recently
// seen name whose sender has not answered a round trip gives way, else the
// stalest of the others once it has gone REGHOSTS_STALE_SECS without
// registering.  False when neither may.
bool makeRoom(RegState& r, const Ages& scope, size_t limit) {
    if (scope.size() < limit)
        return true;
    if (!scope.names[0].empty()) {
        forgetName(r, scope.names[0].front());
        return true;
    }
    const auto oldest = r.meta.find(scope.names[1].front());
    if (oldest == r.meta.end() || pfTime() - oldest->second.seen < REGHOSTS_STALE_SECS)
        return false;
    forgetName(r, scope.names[1].front());
    return true;
}

}  // namespace

int updateRegHostsCacheFileMapItem(const char* name, const char* addr, const char* sid) {
    return regHostsRegister(name, addr, sid, false);
}

int regHostsRegister(const char* name, const char* addr, const char* sid, bool answered) {
    static const char fname[] = "updateRegHostsCacheFileMapItem";
    RegState& r = reg();
    regHostsCreateTable();
    if (!safeField(name) || !safeField(addr) || (sid != nullptr && !safeField(sid))) {
        // Anyone may send a registration: a line a minute for each address.
        static senderLogGate* gate = new senderLogGate();
        int held = 0;
        if (gate->allow(addr != nullptr ? addr : "NULL", &held)) {
            ns_log_(LOG_ERR, "%s: refused registration of host <%s> address <%s>: bad field", fname,
                    name ? name : "NULL", addr ? addr : "NULL");
            senderLogGate::logHeld(fname, addr != nullptr ? addr : "NULL", held);
        }
        return -1;
    }
    const std::string key = unifyOfficialName(name);
    const std::string address = addr;
    if (guarded(key.c_str(), addr) || guarded(name, nullptr))
        return -4;

    auto owner = r.byAddr.find(address);
    const auto held = r.meta.find(key);
    if (owner != r.byAddr.end() && owner->second == key) {
        touchName(r, key, address, answered || (held != r.meta.end() && held->second.answered));
        return 1;
    }

    hEnt* ent = h_getEnt_(&r.table, key.c_str());
    if (ent != nullptr && ent->value != nullptr) {
        const char* tab = strchr(static_cast<char*>(ent->value), '\t');
        if (tab != nullptr && (sid == nullptr || strcmp(tab + 1, sid) != 0))
            return -1;
    }
    const bool taken = owner != r.byAddr.end();
    // What a sender that answered a round trip registered is not changed
    // by one that has not: such a sender may have forged its address.
    if (!answered &&
        ((held != r.meta.end() && held->second.answered) ||
         (taken && r.meta.count(owner->second) != 0 && r.meta.at(owner->second).answered)))
        return -5;
    // A new name past a bound: a name whose sender has not answered a
    // round trip makes room, else the name seen least recently when it has
    // not registered for a long time; else the table keeps what it holds,
    // and the newcomer is refused.  A taken address keeps its blocks'
    // counts; a name that moves to another block is a newcomer there.
    if (!taken) {
        const std::string scopes[] = {blockOf(address), blockOf(address, true)};
        const size_t limits[] = {REGHOSTS_PER_BLOCK, REGHOSTS_PER_WIDE_BLOCK};
        for (int k = 0; k < 2; k++) {
            if (held != r.meta.end() &&
                (k == 0 ? held->second.block : held->second.wide) == scopes[k])
                continue;
            const auto names = r.byBlock.find(scopes[k]);
            if (names != r.byBlock.end() && !makeRoom(r, names->second, limits[k]))
                return -3;
        }
    }
    if (ent == nullptr && !taken && !makeRoom(r, r.byAge, REGHOSTS_MAX))
        return -2;
    std::string value = address;
    if (sid != nullptr)
        value += std::string("\t") + sid;
    char* copy = strdup(value.c_str());
    if (copy == nullptr) {
        ns_log_(LOG_ERR, "%s: %s() failed, %s", fname, "strdup", nsErrText());
        return -1;
    }
    // The address now belongs to this name alone.
    if (taken)
        forgetName(r, owner->second);
    ent = h_addEnt_(&r.table, key.c_str(), nullptr);
    free(ent->value);
    ent->value = copy;
    touchName(r, key, address, answered);
    return 0;
}

size_t regHostsCount() {
    return reg().meta.size();
}

int dumpRegHostsCacheFile() {
    static const char fname[] = "dumpRegHostsCacheFile";
    RegState& r = reg();
    const char* path = getRegHostsCacheFilePath();
    if (path == nullptr)
        return -1;
    regHostsCreateTable();
    std::vector<char> dirBuf(path, path + strlen(path) + 1);
    const std::string dir = dirname(dirBuf.data());
    std::string tmp = dir + "/.reghostscache.XXXXXX";
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "fopen", path, nsErrText());
        return -1;
    }
    FilePtr fp(fdopen(fd, "w"));
    if (!fp) {
        close(fd);
        unlink(tmpl.data());
        return -1;
    }
    bool ok = true;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(&r.table, &it); e && ok; e = h_iterNext_(&it))
        if (e->value != nullptr)
            ok = fprintf(fp.get(), "%s\t%s\n", e->key, static_cast<char*>(e->value)) >= 0;
    ok = ok && fflush(fp.get()) == 0 && fchmod(fileno(fp.get()), 0644) == 0 &&
         fsync(fileno(fp.get())) == 0;
    ok = (fclose(fp.release()) == 0) && ok;
    if (!ok || rename(tmpl.data(), path) != 0) {
        int saved = errno;
        unlink(tmpl.data());
        errno = saved;
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: %s(%s) failed, %s.", fname, "fopen", path, nsErrText());
        return -1;
    }
    // The rename is durable once the directory is on disk too.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

struct addrinfo* getAddrFromRegHostsCacheFilebyName(const char* key) {
    static const char fname[] = "getAddrFromRegHostsCacheFilebyName";
    RegState& r = reg();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering... for <%s>", fname, key ? key : "NULL");
    if (key == nullptr || *key == '\0')
        return nullptr;
    std::string unified = unifyOfficialName(key);
    hEnt* ent = r.tableReady ? h_getEnt_(&r.table, key) : nullptr;
    if (ent == nullptr || ent->value == nullptr) {
        if (nsFileTrace())
            ns_log_(LOG_DEBUG2, "%s: Could not get addr in hostcache FILE for %s", fname, key);
        return nullptr;
    }
    std::string addrText = addrField(static_cast<char*>(ent->value));
    if (guarded(key, addrText.c_str())) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: <%s> at <%s> belongs to a known host, not answered", fname, key,
                    addrText.c_str());
        return nullptr;
    }
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    if (sockaddr_pton(reinterpret_cast<struct sockaddr*>(&ss), addrText.c_str()) != 0) {
        if (nsTrace())
            ns_log_(LOG_ERR, "%s: sockaddr_pton() failed for <%s>", fname, addrText.c_str());
        return nullptr;
    }
    struct addrinfo* ai = nsMakeAi(reinterpret_cast<struct sockaddr*>(&ss), unified.c_str());
    if (ai == nullptr)
        ns_log_(LOG_ERR, "%s: %s() failed, %s", fname, "calloc", nsErrText());
    return ai;
}

int getNiFromRegHostsCacheFileBySockaddr(const struct sockaddr* addr, char* buf, int size) {
    static const char fname[] = "getNiFromRegHostsCacheFileBySockaddr";
    RegState& r = reg();
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: entering... for <%s>", fname, nsAddrText(addr, "unknown").c_str());
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) ||
        buf == nullptr || size <= 0)
        return -1;
    char text[SOCKADDR_BUF_SIZE];
    if (sockaddr_ntop(addr, text, sizeof text, 0) == nullptr) {
        ns_log_(LOG_INFO, "%s: sockaddr_pton() failed", fname);
        return -1;
    }
    if (!r.tableReady)
        return -1;
    const auto owner = r.byAddr.find(text);
    if (owner == r.byAddr.end() || guarded(owner->second.c_str(), text))
        return -1;
    snprintf(buf, static_cast<size_t>(size), "%s", owner->second.c_str());
    return 0;
}

int setRegHostsCacheCluster_(const char* cluster) {
    RegState& r = reg();
    r.cluster = cluster ? cluster : "";
    r.hasCluster = cluster != nullptr;
    return setLastModifiedTime4RegHostsCache(getRegHostsCacheFilePath());
}
