#include "base/roq/core/runlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/logger.h"
#include "util/params.h"

// /proc/locks: "N: FLOCK ADVISORY WRITE <pid> <maj>:<min>:<ino> ...";
// waiters, marked "->", hold nothing.
std::vector<long> fileLockHolders(int fd) {
    std::vector<long> pids;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return pids;
    FILE* f = fopen("/proc/locks", "re");
    if (f == nullptr)
        return pids;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, "->") != nullptr)
            continue;
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        if (sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &maj, &min,
                   &ino) != 7)
            continue;
        if (ino == st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev) && pid > 0)
            pids.push_back(pid);
    }
    fclose(f);
    return pids;
}

namespace {
const char kName[] = "runLock";

// The descriptor that holds the lock.  Closed on exec but for the daemon's
// own re-execution (runLockKeptOnExec), whose new image finds it among
// its descriptors and goes on holding it: no one can take the lock in
// between.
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

// The run directory, made when missing; nobody but this process's owner
// (or root) may own or write it, so nobody else can put a file or a link
// where the lock is looked for.  Searchable by others: the password
// service's socket lives there too.
bool runDirSound(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                    (st.st_uid == geteuid() || st.st_uid == 0) &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    close(fd);
    if (!ok)
        errno = EPERM;
    return ok;
}

// The lock file's descriptor checks: a regular file of this process's
// owner that no one else may open.
bool lockFileSound(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0 && st.st_nlink == 1;
}

// Opens the lock file without following a link; refuses anything but a
// regular file of this process's owner.  A file others could open (made
// by an older daemon) is opened all the same: the caller replaces it.
int openLockFile(const std::string& path, bool create) {
    const int fd =
        open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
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

// The effective uid of a process, -1 when it is gone.
long processUid(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE* f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long real = -1, effective = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "Uid: %ld %ld", &real, &effective) == 2)
            break;
    fclose(f);
    return effective;
}

// The process of this daemon's owner (a daemon) that holds the lock on the
// file of fd, other than this process; 0 when only others' processes hold
// it (a user's, which no daemon waits for), -1 when the kernel names no
// holder at all.
long daemonHolder(int fd) {
    const std::vector<long> holders = fileLockHolders(fd);
    if (holders.empty())
        return -1;
    for (long pid : holders)
        if (pid != static_cast<long>(getpid()) && processUid(pid) == static_cast<long>(geteuid()))
            return pid;
    return 0;
}

// A descriptor this process already has on the lock file, with the lock
// (one an earlier image of the daemon kept across its re-execution); -1
// when there is none.
int inheritedLock(const std::string& path) {
    struct stat want;
    if (lstat(path.c_str(), &want) != 0 || !S_ISREG(want.st_mode))
        return -1;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int found = -1;
    for (struct dirent* e; found < 0 && (e = readdir(d)) != nullptr;) {
        char* end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || fd < 3 || fd == dirfd(d))
            continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != want.st_dev ||
            st.st_ino != want.st_ino)
            continue;
        // Its own lock converts in place; a descriptor without it would
        // meet the holder like any other.
        if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) == 0)
            found = static_cast<int>(fd);
    }
    closedir(d);
    if (found >= 0)
        fcntl(found, F_SETFD, FD_CLOEXEC);
    return found;
}

// A new lock file, locked, put in place of path: what others hold on the
// file there now (a user's lock on a file an older daemon let them open)
// stays with that file alone.  The descriptor, or -1.
int replaceLockFile(const std::string& path) {
    const std::string fresh = path + "." + std::to_string(static_cast<long>(getpid())) + ".new";
    unlink(fresh.c_str());
    const int fd = open(fresh.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return -1;
    if (fchmod(fd, 0600) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        rename(fresh.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(fresh.c_str());
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// True when path names the file of fd: the lock taken is the one that the
// next daemon will meet.
bool stillInPlace(const std::string& path, int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}
}  // namespace

std::string runLockPath(const char* cluster, const char* host) {
    return runDir() + "/roq-" + fileWord(cluster) + "@" + fileWord(host) + ".lock";
}

int takeRunLock(const char* cluster, const char* host, int port) {
    const std::string dir = runDir();
    if (!runDirSound(dir)) {
        nq_logmsg(LOG_ERR,
                  "%s: cannot use the run directory %s (it must be a directory of root that "
                  "others cannot write): %m",
                  kName, dir.c_str());
        return -2;
    }
    const std::string path = runLockPath(cluster, host);
    int fd = gLockFd >= 0 && stillInPlace(path, gLockFd) ? gLockFd : inheritedLock(path);
    // A new file in place of the one opened, which others could open or
    // hold; -1 (logged) when it cannot be made.
    const auto replace = [&](int opened) {
        const int fresh = replaceLockFile(path);
        const int err = errno;
        close(opened);
        if (fresh < 0) {
            errno = err;
            nq_logmsg(LOG_ERR, "%s: cannot replace the lock file %s: %m", kName, path.c_str());
            return -2;
        }
        if (stillInPlace(path, fresh))
            return fresh;
        close(fresh);
        return -1;
    };
    // A few rounds: a file replaced between the open and the lock is
    // opened again.
    for (int round = 0; fd < 0 && round < 4; round++) {
        const int opened = openLockFile(path, true);
        if (opened < 0) {
            nq_logmsg(LOG_ERR, "%s: cannot use the lock file %s: %m", kName, path.c_str());
            return -2;
        }
        if (flock(opened, LOCK_EX | LOCK_NB) == 0) {
            if (!stillInPlace(path, opened)) {
                close(opened);
                continue;
            }
            if (lockFileSound(opened)) {
                fd = opened;
                break;
            }
            // An older daemon's file that others could open: one of them
            // may keep a descriptor for later.  Held until the new one is
            // in place.
            fd = replace(opened);
            if (fd == -2)
                return -2;
            continue;
        }
        const long holder = daemonHolder(opened);
        if (holder != 0) {
            // Another daemon; when the kernel names nobody, the process
            // the file names (never this one).
            long pid = 0;
            int held = 0;
            readHolder(opened, &pid, &held);
            if (holder > 0)
                pid = holder;
            else if (pid == static_cast<long>(getpid()))
                pid = 0;
            close(opened);
            nq_logmsg(LOG_ERR,
                      "%s: another daemon of cluster %s already runs on host %s (process %ld, "
                      "port %d; lock file %s)",
                      kName, cluster ? cluster : "", host ? host : "", pid, held, path.c_str());
            return -1;
        }
        // Only other users' processes hold it: no daemon waits for them.
        for (long pid : fileLockHolders(opened))
            nq_logmsg(LOG_WARNING,
                      "%s: process %ld (uid %ld) holds a lock on %s; the lock file is replaced",
                      kName, pid, processUid(pid), path.c_str());
        fd = replace(opened);
        if (fd == -2)
            return -2;
    }
    if (fd < 0) {
        nq_logmsg(LOG_ERR, "%s: cannot take the lock file %s: it keeps changing", kName,
                  path.c_str());
        return -2;
    }
    char text[64];
    const int len = snprintf(text, sizeof text, "%ld %d\n", static_cast<long>(getpid()), port);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len)
        nq_logmsg(LOG_WARNING, "%s: cannot write the lock file %s: %m", kName, path.c_str());
    if (gLockFd >= 0 && gLockFd != fd)
        close(gLockFd);
    gLockFd = fd;
    return 0;
}

void runLockKeptOnExec() {
    if (gLockFd >= 0)
        fcntl(gLockFd, F_SETFD, 0);
}

void runLockClosedOnExec() {
    if (gLockFd >= 0)
        fcntl(gLockFd, F_SETFD, FD_CLOEXEC);
}

namespace {
// The daemon that holds the lock of the file of fd: its process and the
// port the file names; false when none does (no lock, or only others'
// processes hold one, or this process).
bool heldByDaemon(int fd, long* pid, int* port) {
    // A lock this process can share is held by nobody for good.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
        return false;
    const long holder = daemonHolder(fd);
    if (holder == 0)
        return false;
    readHolder(fd, pid, port);
    if (holder > 0)
        *pid = holder;
    return *pid != static_cast<long>(getpid());
}
}  // namespace

int runLockHolderPort(const char* cluster, const char* host, long* pid) {
    const std::string path = runLockPath(cluster, host);
    const int fd = openLockFile(path, false);
    if (fd < 0)
        return 0;
    int port = 0;
    long holder = 0;
    const bool held = heldByDaemon(fd, &holder, &port);
    close(fd);
    if (!held)
        return 0;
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
        long holder = 0;
        int held = 0;
        if (heldByDaemon(fd, &holder, &held) && held == port) {
            *pid = holder;
            *path = file;
            found = true;
        }
        close(fd);
    }
    closedir(d);
    return found;
}
