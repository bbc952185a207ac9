// The Linux sources of the load indices.
//
// Each sample reads several /proc files, so the readers avoid streams and
// allocation: one buffer is kept for the process and reused, and the texts
// are scanned in place.  A field the kernel does not show reads as absent,
// never as garbage: the caller then applies its own rule for a failed read.
#include "platform/loadread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string& root() {
    static std::string r = "/";
    return r;
}

// root + an absolute path, without a doubled "/".
std::string under(const char* path) {
    const std::string& r = root();
    if (r == "/")
        return path;
    return r + path;
}

// The whole file into the shared buffer, NUL-terminated.  false with errno
// set when it cannot be opened or read.
bool readFile(const std::string& path, std::string* buf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (buf->size() < 8192)
        buf->resize(8192);
    size_t used = 0;
    for (;;) {
        if (used + 1 >= buf->size())
            buf->resize(buf->size() * 2);
        ssize_t n = read(fd, &(*buf)[used], buf->size() - used - 1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    (*buf)[used] = '\0';
    return true;
}

std::string& buffer() {
    static std::string b;
    return b;
}

// The start of the line that begins with key (key includes its separator),
// or null.
const char* findLine(const char* text, const char* key) {
    size_t len = strlen(key);
    for (const char* p = text; p != nullptr && *p != '\0';) {
        if (strncmp(p, key, len) == 0)
            return p + len;
        p = strchr(p, '\n');
        if (p != nullptr)
            p++;
    }
    return nullptr;
}

// An unsigned decimal at *p after blanks; advances *p.  false when none.
bool nextU64(const char** p, uint64_t* out) {
    const char* s = *p;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

bool skipWord(const char** p) {
    const char* s = *p;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '\0' || *s == '\n')
        return false;
    while (*s != '\0' && *s != ' ' && *s != '\t' && *s != '\n')
        s++;
    *p = s;
    return true;
}

bool excludedDisk(const char* name) {
    static const char* const kPrefixes[] = {"loop", "ram", "zram", "dm-"};
    for (const char* p : kPrefixes)
        if (strncmp(name, p, strlen(p)) == 0)
            return true;
    return false;
}

// A utmp terminal line that stays inside /dev.
bool safeLine(const std::string& line) {
    if (line.empty() || line[0] == '/')
        return false;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find('/', pos);
        if (end == std::string::npos)
            end = line.size();
        if (line.compare(pos, end - pos, "..") == 0 || end == pos)
            return false;
        pos = end + 1;
    }
    return true;
}

}  // namespace

void pfLoadRootSet(const char* r) {
    root() = (r == nullptr || *r == '\0') ? "/" : r;
    while (root().size() > 1 && root().back() == '/')
        root().pop_back();
}

const std::string& pfLoadRoot() {
    return root();
}

int pfReadProcStat(pfProcStat* out) {
    *out = pfProcStat();
    std::string& buf = buffer();
    if (!readFile(under("/proc/stat"), &buf))
        return -1;
    const char* text = buf.c_str();
    if (const char* p = findLine(text, "cpu ")) {
        uint64_t f[8] = {};
        int n = 0;
        while (n < 8 && nextU64(&p, &f[n]))
            n++;
        if (n >= 4) {
            out->haveCpu = true;
            out->cpuIdle = f[3] + f[4];
            for (int i = 0; i < n; i++)
                out->cpuTotal += f[i];
        }
    }
    if (const char* p = findLine(text, "procs_running ")) {
        uint64_t v = 0;
        if (nextU64(&p, &v))
            out->procsRunning = v > 1000000000ULL ? 1000000000 : static_cast<int>(v);
    }
    return 0;
}

int pfReadSwapPages(uint64_t* pages) {
    std::string& buf = buffer();
    if (!readFile(under("/proc/vmstat"), &buf))
        return -1;
    const char* in = findLine(buf.c_str(), "pswpin ");
    const char* out = findLine(buf.c_str(), "pswpout ");
    uint64_t a = 0, b = 0;
    if (in == nullptr || out == nullptr || !nextU64(&in, &a) || !nextU64(&out, &b))
        return -1;
    *pages = a + b;
    return 0;
}

int pfListWholeDisks(std::vector<std::string>* names) {
    names->clear();
    DIR* dir = opendir(under("/sys/block").c_str());
    if (dir == nullptr)
        return -1;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || excludedDisk(e->d_name))
            continue;
        names->push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return 0;
}

int pfReadDiskBytes(const std::vector<std::string>& disks, uint64_t* bytes) {
    std::string& buf = buffer();
    if (!readFile(under("/proc/diskstats"), &buf))
        return -1;
    uint64_t sectors = 0;
    for (const char* p = buf.c_str(); *p != '\0';) {
        const char* line = p;
        const char* nl = strchr(p, '\n');
        p = nl != nullptr ? nl + 1 : p + strlen(p);
        // major minor name reads merged sectors-read ms writes merged sectors-written
        const char* s = line;
        if (!skipWord(&s) || !skipWord(&s))
            continue;
        while (*s == ' ' || *s == '\t')
            s++;
        const char* name = s;
        if (!skipWord(&s))
            continue;
        size_t len = static_cast<size_t>(s - name);
        bool wanted = false;
        for (const std::string& d : disks)
            if (d.size() == len && memcmp(d.data(), name, len) == 0) {
                wanted = true;
                break;
            }
        if (!wanted)
            continue;
        uint64_t f[7] = {};
        int n = 0;
        while (n < 7 && nextU64(&s, &f[n]))
            n++;
        if (n == 7)
            sectors += f[2] + f[6];
    }
    *bytes = sectors * 512;
    return 0;
}

int pfReadMemInfo(pfMemInfo* out) {
    *out = pfMemInfo();
    std::string& buf = buffer();
    if (!readFile(under("/proc/meminfo"), &buf))
        return -1;
    struct Row {
        const char* key;
        int64_t* slot;
    } rows[] = {{"MemTotal:", &out->memTotalKB},
                {"MemAvailable:", &out->memAvailableKB},
                {"SwapTotal:", &out->swapTotalKB},
                {"SwapFree:", &out->swapFreeKB}};
    for (const Row& r : rows) {
        const char* p = findLine(buf.c_str(), r.key);
        uint64_t v = 0;
        if (p != nullptr && nextU64(&p, &v))
            *r.slot = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    return 0;
}

int pfReadSessions(std::vector<std::string>* lines) {
    lines->clear();
    int fd = open(under(_PATH_UTMPX).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int count = 0;
    struct utmpx rec;
    for (;;) {
        ssize_t n = read(fd, &rec, sizeof rec);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof rec))
            break;
        if (rec.ut_type != USER_PROCESS || rec.ut_user[0] == '\0')
            continue;
        count++;
        std::string line(rec.ut_line, strnlen(rec.ut_line, sizeof rec.ut_line));
        if (safeLine(line))
            lines->push_back(line);
    }
    close(fd);
    return count;
}

time_t pfNewestInputTime(const std::vector<std::string>& lines) {
    time_t newest = 0;
    struct stat st;
    const std::string dev = under("/dev");
    for (const std::string& l : lines)
        if (stat((dev + "/" + l).c_str(), &st) == 0 && st.st_atime > newest)
            newest = st.st_atime;
    const std::string input = dev + "/input";
    DIR* dir = opendir(input.c_str());
    if (dir == nullptr)
        return newest;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && !S_ISDIR(st.st_mode) &&
            st.st_atime > newest)
            newest = st.st_atime;
    }
    closedir(dir);
    return newest;
}

int pfFsSpace(const char* path, uint64_t* availBytes, uint64_t* totalBytes) {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0)
        return -1;
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    *availBytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
    *totalBytes = static_cast<uint64_t>(vfs.f_blocks) * unit;
    return 0;
}

std::string pfTempDir() {
    const char* t = getenv("TMPDIR");
    if (t != nullptr && t[0] == '/')
        return t;
    return "/tmp";
}
