// The name-cache dump.  A key's line names the first entry of its host list
// that carries addresses with a canonical name, with its first address and
// the time the answer was stored.  A file dump opens each section with the
// current time and a title, so that repeated dumps append readable
// sections.
#include "msg/nsdump.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "msg/addr.h"
#include "msg/nsstate.h"
#include "platform/clock.h"

namespace {

enum { TITLE_NONE = 0, TITLE_ONE = 1, TITLE_ALL = 2, DUMP_CHUNK = 64 };

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

struct FreeBuf {
    void operator()(char* p) const { free(p); }
};

// "%b %d %H:%M:%S %Y" of t into out; false when it cannot be made (the
// reason logged under fname).
bool formatTime(const char* fname, time_t t, std::string* out, bool forTitle) {
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) {
        ns_log_(LOG_ERR, "%s: localtime() failed.", fname);
        if (!forTitle)
            *out = std::to_string(static_cast<long>(t));
        return false;
    }
    char buf[64];
    if (strftime(buf, sizeof buf, "%b %d %H:%M:%S %Y", &tmv) == 0) {
        ns_log_(LOG_ERR, forTitle ? "%s: strftime() failed." : "%s: strftime() returned 0.", fname);
        if (!forTitle)
            *out = "0";
        return false;
    }
    *out = buf;
    return true;
}

std::string addrText(const struct sockaddr* addr) {
    char buf[SOCKADDR_BUF_SIZE];
    if (addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) &&
        sockaddr_ntop(addr, buf, sizeof buf, 0) != nullptr)
        return buf;
    return "Unknown";
}

// Builds the dump line of a list; empty when no entry qualifies.  -1 when
// the buffer could not be had.
int dumpLine(const nsHostList* list, const char* key, std::string* line) {
    static const char fname[] = "logOneHostCache";
    line->clear();
    for (const auto& e : list->entries) {
        if (!e || !e->addrs || e->addrs->ai_canonname == nullptr)
            continue;
        std::string when;
        formatTime(fname, e->cachedAt, &when, false);
        stringCatCap cap = {DUMP_CHUNK};
        char* buf = static_cast<char*>(calloc(1, DUMP_CHUNK));
        if (buf == nullptr) {
            ns_log_(LOG_ERR, "%s: Failed in malloc.", fname);
            return -1;
        }
        std::string ip = addrText(e->addrs->ai_addr);
        const char* parts[] = {"Key:", key,        " Host name:",   e->addrs->ai_canonname,
                               " IP:", ip.c_str(), " Update time:", when.c_str()};
        for (const char* p : parts) {
            buf = stringCat(buf, p, strlen(p), &cap);
            if (buf == nullptr)
                return -1;
        }
        std::unique_ptr<char, FreeBuf> own(buf);
        *line = buf;
        return 0;
    }
    return 0;
}

// Writes one key; *wrote tells whether a line was written.
int logOne(const nsHostList* list, const char* key, const char* path, int titleKind, bool* wrote) {
    static const char fname[] = "logOneHostCache";
    *wrote = false;
    if (list == nullptr || key == nullptr) {
        ns_log_(LOG_ERR, "%s: cacheEnt/key null.", fname);
        return -1;
    }
    std::string line;
    if (dumpLine(list, key, &line) != 0)
        return -1;
    if (line.empty())
        return 0;
    std::string title;
    if (titleKind == TITLE_ONE) {
        char buf[NS_NAME_MAX + 64];
        snprintf(buf, sizeof buf, "Host cache information for host %s:", key);
        title = buf;
    } else if (titleKind == TITLE_ALL) {
        title = "Host cache information for all hosts:";
    }
    if (path == nullptr || *path == '\0') {
        // At LOG_ERR so that the log mask never hides a dump asked for.
        if (!title.empty())
            ns_log_(LOG_ERR, "%s", title.c_str());
        ns_log_(LOG_ERR, "%s", line.c_str());
        *wrote = true;
        return 0;
    }
    std::string head;
    if (!title.empty()) {
        std::string now;
        if (!formatTime(fname, pfTime(), &now, true))
            return -1;
        head = "\n" + now + " " + title + "\n";
    }
    // Written as root, perhaps in a directory others may write: never
    // through a link, never waiting on a FIFO or a device to open, and only
    // into a plain file of the daemon's own.
    const int fd = open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                    st.st_nlink != 1)) {
        close(fd);
        ns_log_(LOG_ERR, "%s: %s is not a plain file of the daemon's own; nothing written", fname,
                path);
        return -1;
    }
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::unique_ptr<FILE, FileCloser> fp(fd >= 0 ? fdopen(fd, "a") : nullptr);
    if (!fp) {
        if (fd >= 0)
            close(fd);
        ns_log_(LOG_ERR, "%s: fopen(%s) Error!", fname, path);
        return -1;
    }
    if (!head.empty() && fwrite(head.data(), 1, head.size(), fp.get()) != head.size()) {
        ns_log_(LOG_ERR, "%s: fwrite(titleBuff) Error!", fname);
        return -1;
    }
    line += "\n";
    if (fwrite(line.data(), 1, line.size(), fp.get()) != line.size()) {
        ns_log_(LOG_ERR, "%s: fwrite(hostCacheBuff) Error!", fname);
        return -1;
    }
    if (fclose(fp.release()) != 0) {
        ns_log_(LOG_ERR, "%s: fwrite(hostCacheBuff) Error!", fname);
        return -1;
    }
    *wrote = true;
    return 0;
}

}  // namespace

char* stringCat(char* buffer, const char* text, size_t n, stringCatCap* cap) {
    static const char fname[] = "stringCat";
    if (buffer == nullptr) {
        ns_log_(LOG_ERR, "%s: dest pointer is null.", fname);
        return nullptr;
    }
    if (text == nullptr || cap == nullptr) {
        ns_log_(LOG_ERR, "%s: src pointer is null.", fname);
        free(buffer);
        return nullptr;
    }
    size_t used = strnlen(buffer, cap->size);
    size_t add = strnlen(text, n);
    if (used + add + 1 > cap->size) {
        size_t grow = used + add + 1 - cap->size;
        size_t want = cap->size + (grow < size_t{DUMP_CHUNK} ? size_t{DUMP_CHUNK} : grow);
        auto* p = static_cast<char*>(realloc(buffer, want));
        if (p == nullptr) {
            ns_log_(LOG_ERR, "%s: realloc memory failed.", fname);
            free(buffer);
            return nullptr;
        }
        buffer = p;
        cap->size = want;
    }
    memcpy(buffer + used, text, add);
    buffer[used + add] = '\0';
    return buffer;
}

int logOneHostCache(const void* hostList, const char* key, const char* path, int titleKind) {
    NsLocked guard;
    bool wrote = false;
    return logOne(static_cast<const nsHostList*>(hostList), key, path, titleKind, &wrote);
}

int logAllHostCache(const char* path) {
    static const char fname[] = "logAllHostCache";
    NsLocked guard;
    nsState& s = nsSt();
    if (!s.tablesReady || h_isEmptyTab_(&s.nameCache)) {
        ns_log_(LOG_ERR, "%s: HTAB_NUM_ELEMENTS = 0. There is no entry in host cache.", fname);
        return -1;
    }
    if (nsTrace())
        ns_log_(LOG_DEBUG, "%s: Total number of entries in host cache is %d", fname,
                s.nameCache.count);
    int keys = 0, found = 0, logged = 0;
    bool titled = false;
    hTabIter it;
    for (hEnt* e = h_iterFirst_(&s.nameCache, &it); e; e = h_iterNext_(&it)) {
        keys++;
        if (e->value == nullptr)
            continue;
        found++;
        bool wrote = false;
        // The title goes before the first line actually written.
        if (logOne(nsHostListOf(e), e->key, path, titled ? TITLE_NONE : TITLE_ALL, &wrote) == 0)
            logged++;
        titled = titled || wrote;
    }
    if (keys == found && found == logged) {
        if (nsTrace())
            ns_log_(LOG_DEBUG, "%s: All host cache info logged", fname);
        return 0;
    }
    ns_log_(LOG_ERR, "%s: Total %d entries, found %d, logged %d.", fname, keys, found, logged);
    return -1;
}

int ns_logHostCache(const char* host, const char* path) {
    static const char fname[] = "ns_logHostCache";
    NsLocked guard;
    if (host == nullptr || *host == '\0') {
        ns_log_(LOG_ERR, "%s: Failed due to host name is empty.", fname);
        return -1;
    }
    if (strcmp(host, NS_ALL_HOSTS) == 0)
        return logAllHostCache(path);
    std::string key = nsShortKey(unifyOfficialName(host));
    if (nsTrace())
        ns_log_(LOG_DEBUG, "key=%s:", key.c_str());
    nsState& s = nsSt();
    hEnt* e = s.tablesReady ? h_getEnt_(&s.nameCache, key.c_str()) : nullptr;
    if (e == nullptr || e->value == nullptr) {
        ns_log_(LOG_ERR, "%s: h_getEnt_() failed. Host %s not found in cache.", fname, host);
        return -1;
    }
    bool wrote = false;
    return logOne(nsHostListOf(e), key.c_str(), path, TITLE_ONE, &wrote);
}

void dumpAddrinfo(const struct addrinfo* list, const char* name, int level, const char* heading) {
    if (name == nullptr)
        name = "dumpAddrinfo";
    if (heading != nullptr)
        ns_log_(level, "%s: %s", name, heading);
    if (list == nullptr) {
        ns_log_(level, "%s: struct addrinfo pointer is NULL", name);
        return;
    }
    for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        std::string addr = nsAddrText(ai->ai_addr, "");
        ns_log_(level,
                "%s: ai_flags=<%d> ai_family=<%d> ai_socktype=<%d> ai_protocol=<%d> "
                "ai_addrlen=<%d> ai_addr=<%s> ai_canonname=<%s>",
                name, ai->ai_flags, ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                static_cast<int>(ai->ai_addrlen), addr.c_str(),
                ai->ai_canonname ? ai->ai_canonname : "");
    }
}
