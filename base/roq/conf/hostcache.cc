// Writing the host cache file: its name, its creation with the keyword
// line, and the lines of hosts that join or leave.  Each change rewrites
// the whole file through a temporary file and a rename, so a failed write
// never loses the hosts already there.
#include "base/roq/conf/hostcache.h"

#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/startvars.h"
#include "msg/addr.h"
#include "msg/namecache.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"

const char kHostCacheHeader[] =
    "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS     JOINTIME\n";

namespace {

std::string& keptPath() {
    static std::string path;
    return path;
}

// Blocks signal 14 for its lifetime.
class AlarmBlock {
  public:
    AlarmBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~AlarmBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    AlarmBlock(const AlarmBlock&) = delete;
    AlarmBlock& operator=(const AlarmBlock&) = delete;

  private:
    sigset_t old_;
};

bool present(const char* v) {
    return v != nullptr && *v != '\0';
}

const char* nz(const char* v) {
    return v != nullptr ? v : "NULL";
}

// The first word of a line.
std::string firstWord(const std::string& line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    size_t end = line.find_first_of(" \t\r", start);
    return line.substr(start, end == std::string::npos ? end : end - start);
}

// The directory of the file at path (its last '/' at slash) made when
// missing; false after logging.
bool makeCacheDir(const char* fname, const std::string& path, size_t slash) {
    std::string dir = path.substr(0, slash);
    if (!dir.empty() && mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) {
        const int err = errno;
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "mkdir", dir.c_str());
        nq_logmsg(LOG_ERR,
                  "%s: the host cache file %s of the dynamic hosts is not kept: its directory "
                  "comes from %s; %s",
                  fname, path.c_str(), hostCacheSetting().c_str(),
                  hostCacheDirRemedy(err, dir).c_str());
        return false;
    }
    return true;
}

// Whether the file can be edited: it is there (or a text for it is queued
// for the writer), or it is missing and may be made, its directory made
// now (*exists false).  false after logging.
bool cacheReady(const std::string& path, bool* exists) {
    // What goes wrong with the file itself is told as its opening's.
    static const char fname[] = "openHostCacheFile";
    *exists = false;
    if (path.empty()) {
        nq_logmsg(LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return false;
    }
    struct stat st;
    if (statPendingFile(path.c_str(), &st, 0) == 0) {
        *exists = true;
        return true;
    }
    if (errno != ENOENT || checkMode) {
        nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path.c_str());
        return false;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "strrchr");
        return false;
    }
    return makeCacheDir(fname, path, slash);
}

// The file's text as it stands, or as a file created now holds it (the
// keyword line alone), its directory made.  A text queued for the writer
// is the file's.  false after logging.
bool cacheText(const char* caller, const std::string& path, std::string* text) {
    bool exists = false;
    if (!cacheReady(path, &exists))
        return false;
    if (exists)
        return readWholeFile(caller, path.c_str(), text, 0) == 0;
    *text = kHostCacheHeader;
    return true;
}

}  // namespace

const char* getHostCacheFileName() {
    static const char fname[] = "getHostCacheFileName";
    static char buf[4096];
    std::string& kept = keptPath();
    if (!kept.empty()) {
        snprintf(buf, sizeof buf, "%s", kept.c_str());
        return buf;
    }
    buf[0] = '\0';
    const char* work = nqParamValue(NQP_ZEB_WORKDIR);
    std::string path;
    if (present(work)) {
        path = std::string(work) + "/roq/hostcache";
    } else if (zebEnabled) {
        nq_logmsg(LOG_WARNING, "%s: ZEB_WORKDIR is not defined and Zeb is enabled.", fname);
        return buf;
    } else {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: cannot open hostcache(%s) file, ZEB_WORKDIR not defined.",
                      fname, "ZEB_WORKDIR/roq/hostcache");
        const char* share = nqParamValue(NQP_NQB_SHAREDIR);
        const char* cluster = myClusterPtr != nullptr ? myClusterPtr->clusterName : nullptr;
        if (!present(cluster)) {
            nq_logmsg(LOG_WARNING, "%s: cannot open hostcache(%s) file, cannot get cluster name.",
                      fname, "NQB_SHAREDIR/clustername/logdir/hostcache");
            return buf;
        }
        if (!present(share)) {
            std::string shown = std::string("NQB_SHAREDIR/") + cluster + "/logdir/hostcache";
            nq_logmsg(LOG_WARNING, "%s: cannot open hostcache(%s) file, NQB_SHAREDIR not defined.",
                      fname, shown.c_str());
            return buf;
        }
        path = std::string(share) + "/" + cluster + "/logdir/hostcache";
    }
    if (path.size() >= sizeof buf) {
        nq_logmsg(LOG_ERR, "%s: path too long", fname);
        return buf;
    }
    kept = path;
    snprintf(buf, sizeof buf, "%s", path.c_str());
    return buf;
}

std::string hostCacheSetting() {
    const char* work = nqParamValue(NQP_ZEB_WORKDIR);
    const char* key = present(work) ? "ZEB_WORKDIR" : "NQB_SHAREDIR";
    const char* value = present(work) ? work : nqParamValue(NQP_NQB_SHAREDIR);
    std::string file;
    if (getNqxConfPath_(nullptr, &file) != 0)
        file = "nqx.conf";
    return std::string(key) + "=" + (value != nullptr ? value : "") + " (in " + file +
           " or the environment)";
}

std::string hostCacheDirRemedy(int err, const std::string& dir) {
    const std::string above = dir.substr(0, dir.rfind('/'));
    const std::string orSet = ", or set the setting to a directory that holds it.";
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return "create " + above + orSet;
        case EROFS:
            return above + " is on a read-only file system: mount it read-write" + orSet;
        case ENOSPC:
        case EDQUOT:
            return "free space on the file system of " + above + orSet;
        case EACCES:
        case EPERM:
            return "let the daemon's user (uid " + std::to_string(geteuid()) + ") write in " +
                   above + orSet;
        default:
            return "make " + above + " a directory the daemon can write in" + orSet;
    }
}

FILE* openHostCacheFile(int append) {
    static const char fname[] = "openHostCacheFile";
    std::string path = getHostCacheFileName();
    if (path.empty()) {
        nq_logmsg(LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return nullptr;
    }
    nq_logmsg(LOG_DEBUG, "%s: file name (%s)", fname, path.c_str());
    AlarmBlock block;
    struct stat st;
    if (statPendingFile(path.c_str(), &st, 0) < 0 && errno == ENOENT) {
        // A check changes nothing on the host.  A missing cache is no
        // finding: a start creates it, or serves without it when it cannot.
        if (checkMode) {
            nq_logmsg(LOG_DEBUG, "%s: no host cache file %s yet", fname, path.c_str());
            return nullptr;
        }
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            slash = path.rfind('\\');
        if (slash == std::string::npos) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "strrchr");
            return nullptr;
        }
        if (!makeCacheDir(fname, path, slash))
            return nullptr;
        // Created whole with its keyword line, never seen half written.
        if (rewriteFileSafely(fname, path.c_str(), kHostCacheHeader, 1, nullptr) < 0) {
            nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path.c_str());
            return nullptr;
        }
    }
    // A text the writer has not yet put on disk is what the file holds.
    std::string pending;
    if (!append && pendingFileText(path.c_str(), &pending)) {
        FILE* mem = fmemopen(nullptr, pending.size() + 1, "w+");
        if (mem != nullptr && fwrite(pending.data(), 1, pending.size(), mem) == pending.size() &&
            fseek(mem, 0, SEEK_SET) == 0)
            return mem;
        if (mem != nullptr)
            fclose(mem);
        nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path.c_str());
        return nullptr;
    }
    FILE* fp = confOpen(path.c_str(), append ? "a" : "r");
    if (fp == nullptr)
        nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", fname, path.c_str());
    return fp;
}

int addHostToCacheFile(const char* hostName, const struct sockaddr* addr, int n, char** keys,
                       char** values, int flags, time_t joinTime) {
    static const char fname[] = "addHostToCacheFile";
    if (!present(hostName)) {
        nq_logmsg(LOG_DEBUG, "%s: Invalid parameter. hostName - 0x%x", fname, 0);
        return 0;
    }
    if (n < 0 || (n > 0 && (keys == nullptr || values == nullptr))) {
        nq_logmsg(LOG_DEBUG, "%s: Invalid parameters. numVar - %d nameList - 0x%x valList - 0x%x",
                  fname, n, keys != nullptr, values != nullptr);
        return 0;
    }
    if (logClass & LC_TRACE) {
        nq_logmsg(LOG_DEBUG, "%s: hostName <%s> numVar=<%d>", fname, hostName, n);
        for (int i = 0; i < n; i++)
            nq_logmsg(LOG_DEBUG, "%s: i=%d name=<%s> val=<%s>", fname, i, nz(keys[i]),
                      nz(values[i]));
    }
    if (hostCacheKeys() == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "initCachedKeyList");
        return 0;
    }
    if (!checkJoinValues(hostName, n, keys, values, nullptr))
        return 0;

    // The name column is always the host's own name: a HOSTNAME pair is
    // usually absent and could name another host.
    std::string model = "!";
    std::string type = "!";
    bool modelSet = false;
    bool typeSet = false;
    bool resSeen = false;
    std::string resources;
    for (int i = 0; i < n; i++) {
        if (keys[i] == nullptr || values[i] == nullptr)
            continue;
        if (!modelSet && strcasecmp(keys[i], "model") == 0) {
            modelSet = true;
            if (*values[i] != '\0')
                model = values[i];
        } else if (!typeSet && strcasecmp(keys[i], "type") == 0) {
            typeSet = true;
            if (*values[i] != '\0')
                type = values[i];
        } else if (!resSeen && (strcasecmp(keys[i], "resource") == 0 ||
                                strcasecmp(keys[i], "resourcemap") == 0)) {
            resSeen = true;
            if (char* text = getRsrcStr(n, keys, values)) {
                resources = text;
                free(text);
            }
        }
    }
    while (!resources.empty() && resources.back() == ' ')
        resources.pop_back();

    char addrText[NI_MAXHOST] = "-";
    if ((flags & HFLAG_ADDR_GIVEN) && addr != nullptr &&
        sockaddr_ntop(addr, addrText, sizeof addrText, 0) == nullptr)
        snprintf(addrText, sizeof addrText, "-");
    std::string joined = std::to_string(static_cast<long>(joinTime));

    size_t len = strlen(hostName) + model.size() + type.size() + resources.size() +
                 strlen(addrText) + joined.size() + 8;
    if (len > HOST_CACHE_LINE_MAX) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %s.", fname,
                  "sprintf with string overflow. Reduce ZEB_LOCAL_RESOURCES on host as follows: "
                  "max len(512), actural len",
                  static_cast<int>(len), hostName);
        return 0;
    }
    std::string line = std::string(hostName) + "\t" + model + "\t" + type + "\t(" + resources +
                       ")\t" + addrText + "\t" + joined + "\n";

    std::string path = getHostCacheFileName();
    AlarmBlock block;
    bool exists = false;
    // A file that lost its keyword line, or whose last line was cut short,
    // is mended rather than appended to blindly.  The line is added to the
    // text the writer holds queued, not to a copy of the whole file: a
    // wave of joins costs each join its line.
    const int rc = cacheReady(path, &exists)
                       ? appendFileSafely(fname, path.c_str(), line, kHostCacheHeader, 1, nullptr)
                       : -1;
    if (rc == -1) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "openHostCacheFile");
        return 0;
    }
    if (rc < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "fprintf");
        return 0;
    }
    return 1;
}

int removeHostFromCacheFile(const char* hostName) {
    static const char fname[] = "removeHostFromCacheFile";
    if (!present(hostName)) {
        nq_logmsg(LOG_DEBUG, "%s: Invalid parameter. hostName - 0x%x", fname, 0);
        return 0;
    }
    std::string path = getHostCacheFileName();
    if (path.empty()) {
        nq_logmsg(LOG_DEBUG, "%s: %s() failed.", fname, "getHostCacheFileName");
        return 0;
    }
    AlarmBlock block;
    std::string text;
    struct stat st;
    const bool existed = statPendingFile(path.c_str(), &st, 0) == 0;
    if (!cacheText(fname, path, &text)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "openHostCacheFile");
        return 0;
    }
    // A missing file is created with its keyword line, as before a join.
    if (!existed)
        return rewriteFileSafely(fname, path.c_str(), text, 1, nullptr) < 0 ? 0 : 1;
    if (text.empty()) {
        nq_logmsg(LOG_ERR, "%s: %s %s", fname, "invalid", path.c_str());
        return 0;
    }

    // The first line is the keyword line and stays, whatever its first word.
    std::string kept;
    bool changed = false;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, next - pos);
        pos = next;
        if (!first) {
            std::string word = firstWord(line);
            if (!word.empty() && hostNameMatch_(word.c_str(), hostName)) {
                changed = true;
                continue;
            }
        }
        first = false;
        kept += line;
    }
    if (!changed)
        return 1;
    if (rewriteFileSafely(fname, path.c_str(), std::move(kept), 1, nullptr) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "fwrite");
        return 0;
    }
    return 1;
}

namespace {

// Each line of the file after its first, in order; -1 when there is no
// file or it cannot be read (nothing logged for a missing one).
int eachCacheLine(const char* fname, const std::function<void(const std::string&)>& each) {
    const std::string path = getHostCacheFileName();
    struct stat st;
    if (path.empty() || statPendingFile(path.c_str(), &st, 0) != 0)
        return -1;
    std::string text;
    {
        AlarmBlock block;
        if (readWholeFile(fname, path.c_str(), &text, 0) < 0)
            return -1;
    }
    size_t pos = text.find('\n');
    while (pos != std::string::npos && pos + 1 < text.size()) {
        const size_t next = text.find('\n', pos + 1);
        each(text.substr(pos + 1, next == std::string::npos ? next : next - pos - 1));
        pos = next;
    }
    return 0;
}

}  // namespace

int hostCacheFileNames(std::vector<std::string>* names) {
    return eachCacheLine("hostCacheFileNames", [&](const std::string& line) {
        const std::string word = firstWord(line);
        if (!word.empty())
            names->push_back(word);
    });
}

int hostCacheJoinTime(const char* hostName, time_t* joinTime) {
    if (hostName == nullptr || joinTime == nullptr)
        return -1;
    int found = 0;
    const int read = eachCacheLine("hostCacheJoinTime", [&](const std::string& line) {
        // The record of this very name: the join time is the last column
        // (the resources column may hold blanks).
        if (strcasecmp(firstWord(line).c_str(), hostName) != 0)
            return;
        const size_t end = line.find_last_not_of(" \t\r");
        const size_t start = end == std::string::npos ? end : line.find_last_of(" \t", end);
        if (start == std::string::npos || start == 0)
            return;
        const std::string word = line.substr(start + 1, end - start);
        char* stop = nullptr;
        const long long t = strtoll(word.c_str(), &stop, 10);
        if (stop == word.c_str() || *stop != '\0' || t < 0)
            return;
        if (!found || static_cast<time_t>(t) > *joinTime)
            *joinTime = static_cast<time_t>(t);
        found = 1;
    });
    return read < 0 ? -1 : found;
}

float confRetryFactor() {
    return static_cast<float>(confRetryNumber()) / 90.0f;
}

void resetHostCache_() {
    keptPath().clear();
    purgeConfiguredCacheHosts(0);
}
