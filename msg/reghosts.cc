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
// the names in the order they were last seen find the stalest.
struct RegMeta {
    std::string addr;
    std::string block;
    time_t seen = 0;
    std::list<std::string>::iterator age;
    std::list<std::string>::iterator blockAge;
};

struct RegState {
    hTab table{};
    int tableReady = 0;
    std::unordered_map<std::string, RegMeta> meta;        // by name (the table's key)
    std::unordered_map<std::string, std::string> byAddr;  // address -> name
    std::list<std::string> byAge;                         // least recently seen first
    // Each address block's names, least recently seen first.
    std::unordered_map<std::string, std::list<std::string>> byBlock;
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
// address is its IPv4 one) or its IPv6 /64; a text that is no address is
// a block of its own.
std::string blockOf(const std::string& addr) {
    unsigned char b[16];
    if (inet_pton(AF_INET, addr.c_str(), b) == 1)
        return std::string("4:") + std::string(reinterpret_cast<char*>(b), 3);
    if (inet_pton(AF_INET6, addr.c_str(), b) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (memcmp(b, mapped, sizeof mapped) == 0)
            return std::string("4:") + std::string(reinterpret_cast<char*>(b + 12), 3);
        return std::string("6:") + std::string(reinterpret_cast<char*>(b), 8);
    }
    return "?" + addr;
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
    r.byAge.clear();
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

// The name leaves its block's age order.
void leaveBlock(RegState& r, const RegMeta& meta) {
    auto b = r.byBlock.find(meta.block);
    if (b == r.byBlock.end())
        return;
    b->second.erase(meta.blockAge);
    if (b->second.empty())
        r.byBlock.erase(b);
}

// The name joins its address's block, last in age order.
void joinBlock(RegState& r, const std::string& key, RegMeta& meta) {
    meta.block = blockOf(meta.addr);
    std::list<std::string>& names = r.byBlock[meta.block];
    names.push_back(key);
    meta.blockAge = std::prev(names.end());
}

// The name's entry, its index entries and its place in age order go.
void forgetName(RegState& r, std::string key) {
    auto m = r.meta.find(key);
    if (m != r.meta.end()) {
        auto a = r.byAddr.find(m->second.addr);
        if (a != r.byAddr.end() && a->second == key)
            r.byAddr.erase(a);
        r.byAge.erase(m->second.age);
        leaveBlock(r, m->second);
        r.meta.erase(m);
    }
    if (hEnt* e = h_getEnt_(&r.table, key.c_str()))
        h_delEntFree_(&r.table, e);
}

// The name was seen now: last in age order.
void touchName(RegState& r, const std::string& key, const std::string& addr) {
    auto m = r.meta.find(key);
    if (m == r.meta.end()) {
        r.byAge.push_back(key);
        RegMeta meta;
        meta.addr = addr;
        meta.seen = pfTime();
        meta.age = std::prev(r.byAge.end());
        joinBlock(r, key, meta);
        r.meta.emplace(key, std::move(meta));
    } else {
        r.byAge.splice(r.byAge.end(), r.byAge, m->second.age);
        m->second.seen = pfTime();
        if (m->second.addr != addr) {
            auto a = r.byAddr.find(m->second.addr);
            if (a != r.byAddr.end() && a->second == key)
                r.byAddr.erase(a);
            m->second.addr = addr;
            leaveBlock(r, m->second);
            joinBlock(r, key, m->second);
        } else {
            std::list<std::string>& names = r.byBlock[m->second.block];
            names.splice(names.end(), names, m->second.blockAge);
        }
    }
    r.byAddr[addr] = key;
}

}  // namespace

int updateRegHostsCacheFileMapItem(const char* name, const char* addr, const char* sid) {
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
    if (owner != r.byAddr.end() && owner->second == key) {
        touchName(r, key, address);
        return 1;
    }

    hEnt* ent = h_getEnt_(&r.table, key.c_str());
    if (ent != nullptr && ent->value != nullptr) {
        const char* tab = strchr(static_cast<char*>(ent->value), '\t');
        if (tab != nullptr && (sid == nullptr || strcmp(tab + 1, sid) != 0))
            return -1;
    }
    // A new name past a bound: the name seen least recently makes room
    // when it has not registered for a long time; else the table keeps
    // what it holds, and the newcomer is refused.  A taken address keeps
    // its block's count; a name that moves to another block is a newcomer
    // there.
    const bool taken = owner != r.byAddr.end();
    const auto held = r.meta.find(key);
    const std::string block = blockOf(address);
    if (!taken && (held == r.meta.end() || held->second.block != block)) {
        const auto names = r.byBlock.find(block);
        if (names != r.byBlock.end() && names->second.size() >= REGHOSTS_PER_BLOCK) {
            const auto oldest = r.meta.find(names->second.front());
            if (oldest == r.meta.end() || pfTime() - oldest->second.seen < REGHOSTS_STALE_SECS)
                return -3;
            forgetName(r, names->second.front());
        }
    }
    if (ent == nullptr && !taken && r.meta.size() >= REGHOSTS_MAX) {
        const auto oldest = r.meta.find(r.byAge.front());
        if (oldest == r.meta.end() || pfTime() - oldest->second.seen < REGHOSTS_STALE_SECS)
            return -2;
        forgetName(r, r.byAge.front());
    }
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
    touchName(r, key, address);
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
