// Jobs as process groups, their records in the run directory, and the local
// control connections their owners serve.
#include "platform/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool readFile(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return n == 0;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

// Fields of /proc/PID/stat after the command name, which may hold blanks
// and parentheses: the text after the last ')'.
bool parseStat(const std::string& text, pfProcInfo* info) {
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    const char* p = text.c_str() + close + 2;
    char state = 0;
    long long ppid = 0, pgid = 0;
    unsigned long long ut = 0, st = 0, cut = 0, cst = 0;
    long long threads = 0, rssPages = 0;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime vsize rss
    int n = sscanf(p,
                   "%c %lld %lld %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu %*d %*d "
                   "%lld %*d %*u %*u %lld",
                   &state, &ppid, &pgid, &ut, &st, &cut, &cst, &threads, &rssPages);
    if (n != 9)
        return false;
    info->state = state;
    info->ppid = static_cast<pid_t>(ppid);
    info->pgid = static_cast<pid_t>(pgid);
    info->utime = ut;
    info->stime = st;
    info->cutime = cut;
    info->cstime = cst;
    info->threads = static_cast<int>(threads);
    long page = sysconf(_SC_PAGESIZE);
    info->rssKb =
        rssPages > 0 ? static_cast<uint64_t>(rssPages) * (page > 0 ? page : 4096) / 1024 : 0;
    return true;
}

uint64_t statusKb(const std::string& text, const char* key) {
    size_t at = text.find(key);
    if (at == std::string::npos)
        return 0;
    return strtoull(text.c_str() + at + strlen(key), nullptr, 10);
}

bool validName(const char* name) {
    return name != nullptr && *name != '\0' && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool makeAddress(const char* dir, const char* name, sockaddr_un* addr) {
    if (dir == nullptr || !validName(name)) {
        errno = EINVAL;
        return false;
    }
    std::string path = std::string(dir) + "/" + name;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is readable, within what is left of the deadline.
int waitReadable(int fd, long long deadline) {
    for (;;) {
        long long left = deadline - nowMs();
        if (left < 0)
            left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc > 0)
            return 0;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR)
            return -1;
    }
}

}  // namespace

int pfProcRead(pid_t pid, pfProcInfo* info) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string text;
    if (!readFile(base + "/stat", &text)) {
        if (errno == ENOENT)
            errno = ESRCH;
        return -1;
    }
    pfProcInfo got;
    got.pid = pid;
    if (!parseStat(text, &got)) {
        errno = EINVAL;
        return -1;
    }
    // A zombie has no status memory lines; that is no error.
    if (readFile(base + "/status", &text))
        got.swapKb = statusKb(text, "VmSwap:");
    *info = got;
    return 0;
}

int pfGroupMembers(pid_t pgid, std::vector<pfProcInfo>* members) {
    members->clear();
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return -1;
    std::vector<pid_t> pids;
    while (struct dirent* ent = readdir(d)) {
        char* end = nullptr;
        long v = strtol(ent->d_name, &end, 10);
        if (end != ent->d_name && *end == '\0' && v > 0)
            pids.push_back(static_cast<pid_t>(v));
    }
    closedir(d);
    std::sort(pids.begin(), pids.end());
    for (pid_t pid : pids) {
        pfProcInfo info;
        // A process may end between the listing and the read.
        if (pfProcRead(pid, &info) == 0 && info.pgid == pgid)
            members->push_back(info);
    }
    return 0;
}

long pfClockTicks() {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
}

int pfJobRecordWrite(const char* dir, const char* name, pid_t pgid) {
    if (dir == nullptr || !validName(name) || pgid <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::string path = std::string(dir) + "/" + name;
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    std::string text = std::to_string(pgid) + "\n";
    bool ok =
        write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int saved = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        saved = ok ? errno : saved;
        unlink(tmp.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

pid_t pfJobRecordRead(const char* dir, const char* name) {
    if (dir == nullptr || !validName(name)) {
        errno = EINVAL;
        return -1;
    }
    std::string path = std::string(dir) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        errno = EINVAL;
        return -1;
    }
    buf[n] = '\0';
    char* end = nullptr;
    long v = strtol(buf, &end, 10);
    if (end == buf || (*end != '\n' && *end != '\0') || v <= 0 || v > INT_MAX) {
        errno = EINVAL;
        return -1;
    }
    pid_t pgid = static_cast<pid_t>(v);
    if (kill(-pgid, 0) != 0 && errno == ESRCH)
        return -1;
    // Processes that have ended but are not yet collected are no job.
    std::vector<pfProcInfo> members;
    if (pfGroupMembers(pgid, &members) == 0 &&
        std::none_of(members.begin(), members.end(),
                     [](const pfProcInfo& p) { return p.state != 'Z' && p.state != 'X'; })) {
        errno = ESRCH;
        return -1;
    }
    return pgid;
}

int pfJobRecordRemove(const char* dir, const char* name) {
    if (dir == nullptr || !validName(name)) {
        errno = EINVAL;
        return -1;
    }
    std::string path = std::string(dir) + "/" + name;
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    return 0;
}

int pfGroupSignal(pid_t pgid, int sig) {
    if (pgid <= 1) {
        errno = EINVAL;
        return -1;
    }
    return kill(-pgid, sig);
}

int pfLocalListen(const char* dir, const char* name) {
    sockaddr_un addr;
    if (!makeAddress(dir, name, &addr))
        return -1;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
        return -1;
    // As the password service's: a directory of root (or of this user)
    // that nobody else can write, so that no one can replace the socket.
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    if (lstat(addr.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        unlink(addr.sun_path);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(addr.sun_path, 0666) != 0 || listen(fd, 16) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int pfLocalAccept(int listenFd, int timeoutMs) {
    struct pollfd p = {listenFd, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0)
        return errno == EINTR ? -2 : -1;
    if (rc == 0)
        return -2;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) ? -2 : -1;
    return fd;
}

int pfLocalConnect(const char* dir, const char* name) {
    sockaddr_un addr;
    if (!makeAddress(dir, name, &addr))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int saved = errno;
        close(fd);
        errno = saved == ECONNREFUSED ? ENOENT : saved;
        return -1;
    }
    return fd;
}

int pfLocalPeerUid(int fd, uid_t* uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    *uid = cred.uid;
    return 0;
}

int pfLocalReadMsg(int fd, char* buf, int max, int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    int got = 0;
    while (got < max) {
        if (waitReadable(fd, deadline) != 0)
            return -1;
        // Peek first so that nothing after the NUL is taken from the next
        // message.
        ssize_t n = recv(fd, buf + got, static_cast<size_t>(max - got), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        void* nul = memchr(buf + got, '\0', static_cast<size_t>(n));
        size_t take = nul != nullptr
                          ? static_cast<size_t>(static_cast<char*>(nul) - (buf + got)) + 1
                          : static_cast<size_t>(n);
        ssize_t r = recv(fd, buf + got, take, MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        got += static_cast<int>(r);
        if (nul != nullptr)
            return got;
    }
    return got;
}

int pfLocalReadAll(int fd, void* buf, int n, int timeoutMs) {
    long long deadline = nowMs() + timeoutMs;
    int got = 0;
    char* p = static_cast<char*>(buf);
    while (got < n) {
        if (waitReadable(fd, deadline) != 0)
            return -1;
        ssize_t r = recv(fd, p + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        if (r == 0)
            return 0;
        got += static_cast<int>(r);
    }
    return got;
}

int pfLocalWrite(int fd, const void* buf, int n) {
    const char* p = static_cast<const char*>(buf);
    int done = 0;
    while (done < n) {
        ssize_t w = send(fd, p + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<int>(w);
    }
    return n;
}
