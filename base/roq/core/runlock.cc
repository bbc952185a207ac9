#include "base/roq/core/runlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/logger.h"
#include "util/params.h"

namespace {
const char kName[] = "runLock";

// The descriptor that holds the lock; closed on exec, so that a daemon
// that re-executes itself takes it again as it starts.
int gLockFd = -1;

std::string runDir() {
    const char* dir = nqParamValue(NQP_NQX_RUNDIR);
    return dir != nullptr && *dir != '\0' ? dir : "/run/roq";
}

// A name part that cannot leave the directory.
std::string fileWord(const char* text) {
    std::string s = text != nullptr && *text != '\0' ? text : "-";
    for (char& c : s)
        if (c == '/' || c == ' ' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return s;
}

// Opens the lock file without following a link; refuses anything but a
// regular file of this process's owner.
int openLockFile(const std::string& path, bool create) {
    const int fd =
        open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

void readHolder(int fd, long* pid, int* port) {
    char buf[64] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return;
    long p = 0, q = 0;
    if (sscanf(buf, "%ld %ld", &p, &q) == 2 && q > 0 && q <= 65535) {
        *pid = p;
        *port = static_cast<int>(q);
    }
}
}  // namespace

std::string runLockPath(const char* cluster, const char* host) {
    return runDir() + "/roq-" + fileWord(cluster) + "@" + fileWord(host) + ".lock";
}

int takeRunLock(const char* cluster, const char* host, int port) {
    const std::string dir = runDir();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        nq_logmsg(LOG_ERR, "%s: cannot make the run directory %s: %m", kName, dir.c_str());
        return -2;
    }
    const std::string path = runLockPath(cluster, host);
    const int fd = openLockFile(path, true);
    if (fd < 0) {
        nq_logmsg(LOG_ERR, "%s: cannot use the lock file %s: %m", kName, path.c_str());
        return -2;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        long pid = 0;
        int held = 0;
        readHolder(fd, &pid, &held);
        close(fd);
        nq_logmsg(LOG_ERR,
                  "%s: another daemon of cluster %s already runs on host %s (process %ld, port "
                  "%d; lock file %s)",
                  kName, cluster ? cluster : "", host ? host : "", pid, held, path.c_str());
        return -1;
    }
    char text[64];
    const int len = snprintf(text, sizeof text, "%ld %d\n", static_cast<long>(getpid()), port);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len)
        nq_logmsg(LOG_WARNING, "%s: cannot write the lock file %s: %m", kName, path.c_str());
    if (gLockFd >= 0)
        close(gLockFd);
    gLockFd = fd;
    return 0;
}

int runLockHolderPort(const char* cluster, const char* host, long* pid) {
    const std::string path = runLockPath(cluster, host);
    const int fd = openLockFile(path, false);
    if (fd < 0)
        return 0;
    int port = 0;
    long holder = 0;
    // A lock this process can take is held by nobody.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        close(fd);
        return 0;
    }
    readHolder(fd, &holder, &port);
    close(fd);
    if (pid != nullptr)
        *pid = holder;
    return port;
}

bool runLockOnPort(const char* host, int port, long* pid, std::string* path) {
    const std::string dir = runDir();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    const std::string tail = "@" + fileWord(host) + ".lock";
    bool found = false;
    for (struct dirent* e; !found && (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        if (name.rfind("roq-", 0) != 0 || name.size() <= tail.size() + 4 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string file = dir + "/" + name;
        const int fd = openLockFile(file, false);
        if (fd < 0)
            continue;
        // A lock this process can take is held by nobody.
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            long holder = 0;
            int held = 0;
            readHolder(fd, &holder, &held);
            if (held == port && holder != static_cast<long>(getpid())) {
                *pid = holder;
                *path = file;
                found = true;
            }
        }
        close(fd);
    }
    closedir(d);
    return found;
}
