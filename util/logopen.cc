// Opening the log files: the program's name, the file name from directory,
// name and host, the checks that nobody replaced the file by a link, the
// mode and owner, and the fall-back to the temporary directory.  When
// nothing works the logger is left without a file and messages reach only
// the event log.
//
// Every check is made on the opened descriptor (opened without following
// links), and mode and owner are set through that descriptor, so a link
// planted or swapped in at the log path is never written to or changed.
// In a directory other users may write to, only a file of the effective
// user's own is taken, and a file made there stays the effective user's.
// A log that cannot be used is reported once, naming its path.
// No log is world-writable: where other programs of the system must write
// a log, it gets the parameter file's group and mode 0664.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/system.h"
#include "util/logger.h"
#include "util/logstate.h"
#include "util/logthread.h"
#include "util/params.h"

namespace {

const size_t kMaxDirLen = 1024;
const size_t kMaxIdentLen = 255;

const char* kindInfix(logKind kind) {
    switch (kind) {
        case LOG_KIND_PERF:
            return "perflog";
        case LOG_KIND_QUERY:
            return "querylog";
        default:
            return "log";
    }
}

std::string& kindPath(LogState& s, logKind kind) {
    switch (kind) {
        case LOG_KIND_PERF:
            return s.perfPath;
        case LOG_KIND_QUERY:
            return s.queryPath;
        default:
            return s.path;
    }
}

// The part after the rightmost '/', '\' or ':', without a ".exe" suffix in
// any letter case, at most 255 characters.
std::string makeIdent(const char* arg) {
    std::string id = arg ? arg : "";
    size_t cut = id.find_last_of("/\\:");
    if (cut != std::string::npos)
        id.erase(0, cut + 1);
    size_t dot = id.rfind('.');
    if (dot != std::string::npos && strcasecmp(id.c_str() + dot, ".exe") == 0)
        id.erase(dot);
    if (id.size() > kMaxIdentLen)
        id.resize(kMaxIdentLen);
    return id;
}

bool tooLong(const std::string& path) {
    return path.size() >= PATH_MAX;
}

// A log file given up for the fall-back one leaves no other trace than the
// path the start line names: why, once per file, to the event log and the
// terminal.  Keeps errno.
void sayFallback(LogState& s, const std::string& from, const std::string& to) {
    const int err = errno;
    if (s.fallbackSaid == from)
        return;
    s.fallbackSaid = from;
    const char* ident = s.ident.empty() ? "roq" : s.ident.c_str();
    syslog(LOG_ERR, "%s: the log file %.1024s cannot be used: %s; the log goes to %.1024s instead",
           ident, from.c_str(), strerror(err), to.c_str());
    fprintf(stderr,
            "%s: the log file %.1024s cannot be used: %s; the log goes to %.1024s instead\n", ident,
            from.c_str(), strerror(err), to.c_str());
    errno = err;
}

// The preparation step: make sure the file exists as a plain file of one
// name, set its mode, give a new file the parameter file's owner.
bool prepare(LogState& s, logKind kind, std::string& path, bool exists) {
    bool created = false;
    int fd = exists ? logOpenOwn(path) : logCreateNew(path, 0644);
    if (fd >= 0) {
        created = !exists;
    } else {
        if (s.fallbackDir.empty())
            return false;
        // A missing directory was said as the open began.
        if (errno != ENOENT)
            sayFallback(
                s, path,
                s.fallbackDir + "/" + s.ident + "." + kindInfix(kind) + "." + s.host + ".txt");
        s.dir = s.fallbackDir;
        path = s.fallbackDir + "/" + s.ident + "." + kindInfix(kind) + "." + s.host + ".txt";
        if (tooLong(path)) {
            errno = ENAMETOOLONG;
            return false;
        }
        // The fall-back file of an earlier open of this process (or of an
        // earlier start) is taken again, under the same checks as any log
        // file: refusing it would leave the daemon without a log at all.
        fd = logOpenOwn(path);
        if (fd < 0) {
            if (errno != ENOENT)
                return false;
            fd = logCreateNew(path, 0644);
            created = fd >= 0;
            if (fd < 0 && errno == EEXIST)
                fd = logOpenOwn(path);
            if (fd < 0)
                return false;
        }
    }
    mode_t mode = 0644;
    if (kind == LOG_KIND_MAIN && s.ident == "rxd")
        mode = 0664;
    fchmod(fd, mode);
    if (created)
        logGiveOwner(fd, path);
    close(fd);
    if (kind == LOG_KIND_MAIN)
        s.state = LOG_STATE_FILE;
    return true;
}

// The open step's own fall-back: the temporary directory, with the name
// without ".txt".
bool openInFallback(LogState& s, logKind kind, std::string& path) {
    const char* tmp = getTmpDir_();
    if (tmp == nullptr || *tmp == '\0')
        return false;
    s.fallbackDir = tmp;
    s.dir = tmp;
    path = s.dir + "/" + s.ident + "." + kindInfix(kind) + "." + s.host;
    if (tooLong(path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = logOpenOwn(path);
    if (fd >= 0) {
        fchmod(fd, 0644);
        close(fd);
    } else {
        if (errno != ENOENT)
            return false;
        fd = logCreateNew(path, 0644);
        if (fd < 0)
            return false;
        logGiveOwner(fd, path);
        close(fd);
    }
    s.state = LOG_STATE_FILE;
    return true;
}

void logMaskMessage(const char* message) {
    if (message)
        nq_logmsg(LOG_ERR, "%s", message);
}

void openKind(logKind kind, const char* identArg, const char* logDir, int toStderr,
              const char* maskName) {
    LogState& s = logState();
    const char* maskMessage = nullptr;
    bool ok = false;
    bool fellBack = false;
    {
        std::lock_guard<std::recursive_mutex> guard(s.lock);
        s.ident = makeIdent(identArg);
        s.shortIdent = s.ident.substr(0, 9);
        std::string& path = kindPath(s, kind);
        path.clear();
        if (logDir && strlen(logDir) > kMaxDirLen) {
            path = logDir;
            errno = ENAMETOOLONG;
            goto failed;
        }
        s.mask = getLogMaskFromName_(maskName, &maskMessage);
        if (toStderr) {
            s.state = LOG_STATE_STDERR;
            return;
        }
        {
            std::string dir = (logDir && *logDir) ? logDir : getTmpDir_();
            if (dir.empty())
                goto failed;
            s.dir = dir;
            // A directory that is not there is the administrator's mistake
            // to mend, whatever fall-back the log then finds: named once.
            struct stat st;
            if (logDir && *logDir && stat(dir.c_str(), &st) != 0) {
                const int err = errno;
                if (s.missingDirSaid != dir) {
                    s.missingDirSaid = dir;
                    const char* ident = s.ident.empty() ? "roq" : s.ident.c_str();
                    // A relative one was taken from the directory of the
                    // start, which the operator may not have in mind.
                    std::string relative = relativeSettingNote_(nullptr, dir.c_str());
                    char cwd[PATH_MAX];
                    if (relative.empty() && dir[0] != '/' && getcwd(cwd, sizeof cwd) != nullptr)
                        relative = std::string(
                                       " (a relative path, taken from the working "
                                       "directory ") +
                                   cwd + ": write it as an absolute path)";
                    syslog(LOG_ERR, "%s: the log directory %.1024s cannot be used: %s%s", ident,
                           dir.c_str(), strerror(err), relative.c_str());
                    fprintf(stderr, "%s: the log directory %.1024s cannot be used: %s%s\n", ident,
                            dir.c_str(), strerror(err), relative.c_str());
                }
                errno = err;
            }
        }
        {
            const char* host = logHostName_();
            if (host == nullptr || *host == '\0')
                goto failed;
            s.host = host;
            size_t colon = s.host.find(':');
            if (colon != std::string::npos)
                s.host[colon] = '.';
        }
        path = s.dir + "/" + s.ident + "." + kindInfix(kind) + "." + s.host + ".txt";
        if (tooLong(path)) {
            errno = ENAMETOOLONG;
            goto failed;
        }
        {
            int fd = logOpenOwn(path);
            if (fd >= 0) {
                close(fd);
                ok = prepare(s, kind, path, true);
            } else if (errno == ENOENT) {
                ok = prepare(s, kind, path, false);
            } else if (errno == ELOOP || errno == EMLINK || errno == EINVAL || errno == EPERM) {
                ok = false;  // a link, not a plain file, or planted by another user
            } else {
                const std::string given = path;
                const int err = errno;
                ok = openInFallback(s, kind, path);
                fellBack = ok;
                if (ok) {
                    errno = err;
                    sayFallback(s, given, path);
                }
            }
        }
        if (!ok)
            goto failed;
        s.unusableSaid.clear();
    }
    if (!fellBack && (s.ident.compare(0, 6, "sorvdc") == 0 || s.ident.compare(0, 3, "rxd") == 0)) {
        std::string path = kindPath(s, kind);
        int r = EnableFileAccountPrivilege(path.c_str(), "S-1-1-0");
        if (r != 0)
            nq_logmsg(LOG_ERR, "Failed to change permission for %s. Error code is %d", path.c_str(),
                      r);
    }
    logMaskMessage(maskMessage);
    return;

failed : {
    int why = errno;
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    std::string& path = kindPath(s, kind);
    if (!path.empty())
        logSayUnusable(path, why);
    s.state = LOG_STATE_NONE;
    path.clear();
    openlog(s.shortIdent.empty() ? "roq" : s.shortIdent.c_str(), LOG_PID, LOG_DAEMON);
    setlogmask(s.mask & 0xFF);
}
    logMaskMessage(maskMessage);
}

}  // namespace

void nq_openlog(const char* ident, const char* logDir, int toStderr, const char* maskName) {
    openKind(LOG_KIND_MAIN, ident, logDir, toStderr, maskName);
    if (isLogThreadEnabled_()) {
        char path[4096], shortIdent[256], dir[4096];
        getLogSettings_(path, sizeof path, shortIdent, sizeof shortIdent, dir, sizeof dir, nullptr,
                        nullptr);
        setLogThreadPath_(path);
        setLogThreadIdent_(shortIdent);
        setLogThreadDir_(dir);
    }
}

int logFileOpenError_(const char* path) {
    const int fd = logOpenOwn(path != nullptr ? path : "");
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

void openPerfLog_(const char* ident, const char* logDir, int toStderr, const char* maskName) {
    openKind(LOG_KIND_PERF, ident, logDir, toStderr, maskName);
}

void openQueryLog_(const char* ident, const char* logDir, int toStderr, const char* maskName) {
    openKind(LOG_KIND_QUERY, ident, logDir, toStderr, maskName);
}

int getLogFileOwner_(int* uid, int* gid) {
    auto ownerOf = [&](const char* envName, const char* file) {
        const char* dir = getenv(envName);
        if (dir == nullptr || *dir == '\0')
            dir = getSystemRootDir();
        if (strlen(dir) > kMaxDirLen)
            return -1;
        std::string path = std::string(dir) + "/" + file;
        uid_t u;
        gid_t g;
        if (pfFileOwner(path.c_str(), &u, &g) != 0)
            return -1;
        if (uid)
            *uid = static_cast<int>(u);
        if (gid)
            *gid = static_cast<int>(g);
        return 0;
    };
    const char* enable = nqParamValue(NQP_NQX_ENABLE_ZEB);
    if (!(enable && strcasecmp(enable, "n") == 0) && ownerOf("ZEB_CONFDIR", "zeb.conf") == 0)
        return 0;
    return ownerOf("NQX_ENVDIR", "nqx.conf");
}

// On Linux the grant to every account becomes: the file belongs to the
// parameter file's group, which the system's programs share, and that group
// may write it.  Only the well-known "everyone" identifier is understood.
int EnableFileAccountPrivilege(const char* path, const char* sid) {
    static const char* const kFn = "EnableFileAccountPrivilege";
    if (path == nullptr || sid == nullptr)
        return 1;
    if (strcmp(sid, "S-1-1-0") != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed for user %s", kFn, "sidToGroup", sid);
        return 1;
    }
    int uid, gid;
    if (getLogFileOwner_(&uid, &gid) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed for user %s pSid %p with error code %d", kFn,
                  "getLogFileOwner_", sid, static_cast<const void*>(sid), errno);
        return 5;
    }
    int fd = logOpenOwn(path);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed for file %s with error code %d", kFn, "open", path,
                  errno);
        if (fd >= 0)
            close(fd);
        return 2;
    }
    int result = 0;
    if (st.st_gid != static_cast<gid_t>(gid) || (st.st_mode & 0777) != 0664) {
        if (fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0 ||
            fchmod(fd, 0664) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed for user %s with error code %d", kFn, "fchmod", sid,
                      errno);
            result = 4;
        }
    }
    close(fd);
    return result;
}
