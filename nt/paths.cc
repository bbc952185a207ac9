#include "nt/paths.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "util/logger.h"
#include "util/procutil.h"

namespace {

std::mutex gMountsLock;
std::string gMountsFile;

struct mountEntry {
    std::string source, point, type;
};

bool isNetworkType(const std::string& t) {
    return t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "fuse.sshfs";
}

// The /proc/mounts form escapes blanks and the like as \ooo.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The mount holding the path (the longest mount point that is a prefix of
// it at a '/' boundary).
bool mountOf(const std::string& path, mountEntry* found) {
    std::string file;
    {
        std::lock_guard<std::mutex> guard(gMountsLock);
        file = gMountsFile.empty() ? "/proc/self/mounts" : gMountsFile;
    }
    std::ifstream in(file);
    std::string line;
    size_t best = 0;
    bool any = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        mountEntry e;
        if (!(words >> e.source >> e.point >> e.type))
            continue;
        e.source = unescape(e.source);
        e.point = unescape(e.point);
        size_t n = e.point.size();
        bool prefix = e.point == "/" ||
                      (path.compare(0, n, e.point) == 0 && (path.size() == n || path[n] == '/'));
        if (prefix && (n >= best || !any)) {
            best = n;
            *found = e;
            any = true;
        }
    }
    return any;
}

int readExe(pid_t pid, char* buf, bool baseOnly) {
    if (buf == nullptr || pid <= 0)
        return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char path[1024];
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    const char* out = path;
    if (baseOnly) {
        const char* slash = strrchr(path, '/');
        out = slash != nullptr ? slash + 1 : path;
    }
    snprintf(buf, 1024, "%s", out);
    return 1;
}

}  // namespace

void setMountsFile_(const char* path) {
    std::lock_guard<std::mutex> guard(gMountsLock);
    gMountsFile = path != nullptr ? path : "";
}

int getBinaryPathByPid(pid_t pid, char* buf) {
    if (readExe(pid, buf, false))
        return 1;
    nq_logmsg(LOG_ERR, "%s: OpenProcess failed: %m", "getBinaryPathByPid");
    return 0;
}

int getBinaryPathByProcHandle(int pidfd, char* buf) {
    return readExe(pfPidfdPid(pidfd), buf, false);
}

int getExeBaseNameByPid(pid_t pid, char* buf) {
    return readExe(pid, buf, true);
}

const char* DoesPathComponentExist(const char* dir, int len, const char* list) {
    if (dir == nullptr || list == nullptr || len < 0)
        return nullptr;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Looking for %s in PATH", "DoesPathComponentExist", dir);
    const char* p = list;
    for (;;) {
        const char* end = strchr(p, ':');
        size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        size_t cmp = n;
        if (cmp > 1 && p[cmp - 1] == '/')
            cmp--;
        if (cmp == static_cast<size_t>(len) && strncmp(p, dir, cmp) == 0)
            return p;
        if (end == nullptr)
            return nullptr;
        p = end + 1;
    }
}

int PrependPathIfNotAlreadyExists(const char* dir) {
    static const char fname[] = "PrependPathIfNotAlreadyExists";
    if (dir == nullptr)
        return -1;
    int len = static_cast<int>(strlen(dir));
    if (len > 1 && dir[len - 1] == '/')
        len--;
    const char* path = getenv("PATH");
    std::string old = path != nullptr ? path : "";
    const char* first = DoesPathComponentExist(dir, len, old.c_str());
    if (first == old.c_str())
        return 0;
    std::string rest = old;
    if (first != nullptr) {
        size_t at = static_cast<size_t>(first - old.c_str());
        size_t end = old.find(':', at);
        if (end == std::string::npos)
            rest = old.substr(0, at - 1);  // the last element loses the ':' before it
        else
            rest = old.substr(0, at) + old.substr(end + 1);
    }
    std::string value = std::string(dir, static_cast<size_t>(len));
    if (!rest.empty())
        value += ":" + rest;
    if (setEnv_("PATH", value.c_str()) != 0) {
        nq_logmsg(LOG_ERR, "%s: SetEnvironmentVariable() failed (%d)", fname, errno);
        return 0;
    }
    if (logClass & LC_TRACE) {
        nq_logmsg(LOG_DEBUG, "%s: PATH was updated", fname);
        nq_logmsg(LOG_DEBUG, "%s: PATH = %s", fname, value.c_str());
    }
    return 1;
}

int getExeFileName(char* path) {
    if (path == nullptr)
        return -1;
    size_t base = strlen(path);
    for (const char* ext : {"", ".sh"}) {
        strcpy(path + base, ext);
        struct stat st;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
            return 0;
        if (logClass & LC_EXEC)
            nq_logmsg(LOG_DEBUG, "%s : The file %s does not exist\n", "getExeFileName", path);
    }
    path[base] = '\0';
    return -1;
}

char* netPathName(char* buf, int size) {
    if (buf == nullptr || size < 1)
        return buf;
    mountEntry m;
    if (!mountOf(buf, &m) || !isNetworkType(m.type))
        return buf;
    std::string rest = std::string(buf).substr(m.point == "/" ? 0 : m.point.size());
    std::string name = m.source;
    if (!rest.empty())
        name += (name.empty() || name.back() != '/') && rest[0] != '/' ? "/" + rest : rest;
    if (name.size() < static_cast<size_t>(size))
        memcpy(buf, name.c_str(), name.size() + 1);
    return buf;
}

int getNetUseConnection(char* path) {
    static const char fname[] = "getNetUseConnection";
    if (path == nullptr) {
        nq_logmsg(LOG_ERR, "%s: NULL input", fname);
        return 1;
    }
    const char* p = path;
    while (*p == ' ' || *p == '\t')
        p++;
    if (strncmp(p, "//", 2) != 0 && strncmp(p, "\\\\", 2) != 0) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Non UNC path, no mapping is reqired", fname);
        return 1;
    }
    nq_logmsg(LOG_ERR, "%s: mapping the share %s to a drive is not available on this platform",
              fname, p);
    return 50;
}

int cancelNetUseConnection(const char* path) {
    static const char fname[] = "cancelNetUseConnection";
    if (path == nullptr) {
        nq_logmsg(LOG_ERR, "%s: NULL Input", fname);
        return 1;
    }
    while (*path == ' ' || *path == '\t')
        path++;
    mountEntry m;
    if (mountOf(path, &m) && m.point == path && isNetworkType(m.type)) {
        nq_logmsg(LOG_ERR, "%s: removing the mount %s is not available on this platform", fname,
                  path);
        return 50;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: %s local disk resource, no disconnection is performed", fname,
                  path);
    return 0;
}
