// Check mode's explanations (startcheck.h).  A finding is logged at
// LOG_WARNING or above, which a check's logger counts; what is no fault of
// the configuration (this cluster's daemon already serving here) is said
// below that level.  What the start itself would do is done here and
// undone (a port bound and let go, a nameless file made in the log
// directory, the host cache's directory made and removed), so a check
// leaves the host as it found it.
#include "base/roq/core/startcheck.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/runlock.h"
#include "base/roq/core/sock.h"
#include "base/roq/serve/permcheck.h"
#include "msg/hostsfile.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/paramfile.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {

const char kMain[] = "main";

const char* row(int r) {
    return roqParams[r].value;
}

// Every place a parameter file is looked for, in the reader's order: the
// directories that are set, then the system root directory.
std::string confPlaces(std::initializer_list<const char*> dirs, const char* name) {
    std::string where;
    for (const char* dir : dirs)
        if (dir != nullptr && *dir != '\0')
            where += std::string(where.empty() ? "" : ", ") + dir + "/" + name;
    return where + (where.empty() ? "" : ", then ") + getSystemRootDir() + "/" + name;
}

}  // namespace

std::string nqxConfPlaces() {
    return confPlaces({getenv("NQX_ENVDIR"), envDir}, "nqx.conf");
}

std::string zebConfPlaces() {
    return confPlaces(
        {getenv("ZEB_ENVDIR"), getenv("ZEB_CONFDIR"), nqParamValue(NQP_NQX_ZEB_ENVDIR), envDir},
        "zeb.conf");
}

// Why zeb.conf is wanted when nqx.conf is fine and zeb.conf is in none of
// its places: nqx.conf does not turn the orchestration layer off.
void explainZebConfWanted() {
    std::string nqx;
    if (getNqxConfPath_(envDir, &nqx) != 0)
        nqx = "nqx.conf";
    const char* enable = nqParamValue(NQP_NQX_ENABLE_ZEB);
    const std::string setting = enable == nullptr
                                    ? nqx + " has no NQX_ENABLE_ZEB=n"
                                    : nqx + " sets NQX_ENABLE_ZEB=" + enable + " (not n)";
    nq_logmsg(LOG_WARNING,
              "%s: %s, so the daemon also reads the orchestration layer's parameter file "
              "zeb.conf, which is in none of the places searched: %s. A host without that layer: "
              "add the line NQX_ENABLE_ZEB=n to %s; else put zeb.conf in one of those places.",
              kMain, setting.c_str(), zebConfPlaces().c_str(), nqx.c_str());
}

// Which of the orchestration layer's keys zeb.conf lacks, by file, and
// what to add.
void explainZebKeysMissing() {
    std::string zeb, nqx;
    if (getZebConfPath_(envDir, &zeb) != 0)
        zeb = "zeb.conf";
    if (getNqxConfPath_(envDir, &nqx) != 0)
        nqx = "nqx.conf";
    std::string missing;
    for (int rowNo : {NQP_ZEB_CONFDIR, NQP_ZEB_SERVERDIR})
        if (const char* v = nqParamValue(rowNo); v == nullptr || *v == '\0')
            missing += std::string(missing.empty() ? "" : ", ") + nqParams[rowNo].name;
    if (missing.empty())
        return;
    const char* work = nqParamValue(NQP_ZEB_WORKDIR);
    const bool noWork = work == nullptr || *work == '\0';
    nq_logmsg(LOG_ERR,
              "%s: %s lacks %s%s: add each as KEY=<directory> there (ZEB_CONFDIR the directory "
              "of the cluster files, ZEB_SERVERDIR that of the daemons%s), or set them in the "
              "environment; a host without the orchestration layer adds NQX_ENABLE_ZEB=n to %s "
              "instead.",
              kMain, zeb.c_str(), missing.c_str(), noWork ? ", and ZEB_WORKDIR" : "",
              noWork ? ", ZEB_WORKDIR the one where the master keeps its host cache" : "",
              nqx.c_str());
}

// What is wrong with the parameter file, in the administrator's terms:
// the file named as it is (missing, a directory, a link loop, empty) or its
// first bad line by file and line.  Logs nothing for a file that is fine.
nqxConfState explainParameterFile() {
    std::string bad;
    int code = 0;
    if (int line = getConfBadLine_(&bad, &code)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): %s; the line is not a NAME=value setting (no blanks around the "
                  "=, then one word or one \"quoted text\").",
                  kMain, bad.c_str(), line, code == NQE_BAD_ENV ? "line too long" : "syntax error");
        return nqxConfState::unusable;
    }
    const char* dirs[] = {getenv("NQX_ENVDIR"), envDir};
    for (const char* dir : dirs) {
        if (dir == nullptr || *dir == '\0')
            continue;
        const std::string path = std::string(dir) + "/nqx.conf";
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT && lstat(path.c_str(), &st) != 0)
                continue;
            nq_logmsg(LOG_ERR, "%s: %s cannot be read: %m%s.", kMain, path.c_str(),
                      errno == ELOOP ? " (a loop of symbolic links)" : "");
            return nqxConfState::unusable;
        }
        if (S_ISDIR(st.st_mode)) {
            nq_logmsg(LOG_ERR, "%s: %s is a directory, not a parameter file.", kMain, path.c_str());
            return nqxConfState::unusable;
        }
        if (!S_ISREG(st.st_mode)) {
            nq_logmsg(LOG_ERR, "%s: %s is not a regular file.", kMain, path.c_str());
            return nqxConfState::unusable;
        }
        if (st.st_size == 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s is empty: it must set at least NQX_CONFDIR and NQX_SERVERDIR.", kMain,
                      path.c_str());
            return nqxConfState::unusable;
        }
        if (access(path.c_str(), R_OK) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s cannot be read: %m.", kMain, path.c_str());
            return nqxConfState::unusable;
        }
        return nqxConfState::fine;
    }
    // Where it was looked for: the reader falls back on the system root
    // directory when the others have none.
    std::string where;
    for (const char* dir :
         {static_cast<const char*>(getenv("NQX_ENVDIR")), static_cast<const char*>(envDir)})
        if (dir != nullptr && *dir != '\0')
            where += std::string(where.empty() ? "" : ", ") + dir;
    where += std::string(where.empty() ? "" : " or ") + getSystemRootDir();
    nq_logmsg(LOG_ERR, "%s: no nqx.conf in %s.", kMain, where.c_str());
    return nqxConfState::missing;
}

// Each word of the master list its parse passed over (dropped), or took
// as a host named by an address that no known host has, and why, by the
// setting and the file it is in: beside the parse's own warning.
void explainMasterListWords(bool dropped) {
    const char* list = row(RQP_ZEB_MASTER_LIST);
    const std::string file = settingsFilePath();
    for (const masterListSkip& skip : getMasterListSkipped_())
        if (skip.dropped == dropped)
            nq_logmsg(LOG_WARNING,
                      "%s: %s_MASTER_LIST=\"%s\" in %s: <%s> %s%s: write each candidate once, by "
                      "a name or an address of the hosts file %s, or remove it there.",
                      kMain, paramPrefix, list ? list : "", file.c_str(), skip.word.c_str(),
                      skip.why.c_str(), dropped ? "; it is left out of the master candidates" : "",
                      ns_hostsFilePath_().c_str());
}

// The key file stands for the registry; one that is there and cannot be
// read silently drops its settings.  True when it could be read (or is not
// there at all).
bool checkKeyFile() {
    const std::string path = pfRegistryPath();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char byte;
    if (fd >= 0 && read(fd, &byte, 1) >= 0) {
        close(fd);
        return true;
    }
    const int err = errno;
    if (fd >= 0)
        close(fd);
    if (err == ENOENT)
        return true;
    errno = err;
    nq_logmsg(
        LOG_WARNING,
        "%s: cannot read the key file %s (ROQ_REGISTRY_FILE): %m; its settings are not applied.",
        kMain, path.c_str());
    return false;
}

const char* clusterNameOrNone() {
    return myClusterPtr != nullptr && myClusterPtr->clusterName ? myClusterPtr->clusterName
                                                                : nullptr;
}

namespace {

// Binds the port for UDP and TCP as the start would, and lets it go.
bool portCanBeBound(int port, std::string* why) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *why = strerror(errno);
            return false;
        }
        // As the start binds: TCP past a closed connection's TIME_WAIT, UDP
        // only where nobody holds the port.
        const int on = 1;
        if (type == SOCK_STREAM)
            (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        if (!ok)
            *why = std::string(type == SOCK_DGRAM ? "UDP: " : "TCP: ") + strerror(errno);
        close(fd);
        if (!ok)
            return false;
    }
    return true;
}

// Whether a start could write its log in dir: a nameless file is made and
// written there, and goes with its descriptor, so the check leaves nothing
// behind.  0, or the error the start would meet (a read-only mount, a full
// file system).
int logDirWriteError(const char* dir) {
    const int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without nameless files: the mount's answer alone.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return access(dir, W_OK) == 0 ? 0 : errno;
        return errno;
    }
    const int err = write(fd, "\n", 1) == 1 ? 0 : errno;
    close(fd);
    return err;
}

// The log file itself, opened as the start opens it (no link followed, a
// plain file of one name, in a directory others may write only the
// effective user's own): what the start would do instead, and the remedy,
// by the setting and the file it is in.  A file not there yet is made by
// the start in a directory found writable already.
void checkLogFile(const char* dir, int level) {
    const char* me = nq_getmyhostname2();
    std::string host = me != nullptr ? me : "?";
    std::replace(host.begin(), host.end(), ':', '.');
    const std::string file = std::string(dir) + "/roq.log." + host + ".txt";
    const int err = logFileOpenError_(file.c_str());
    if (err == 0 || err == ENOENT)
        return;
    std::string why, then, mend;
    switch (err) {
        case ELOOP:
            why = "it is a symbolic link, which the daemon never writes through";
            break;
        case EMLINK:
            why = "it has more than one name";
            break;
        case EINVAL:
            why = "it is not a regular file";
            break;
        case EPERM:
            why = "it belongs to another user, in a directory others may write";
            break;
        default:
            why = strerror(err);
            break;
    }
    if (err == ELOOP || err == EMLINK || err == EINVAL || err == EPERM) {
        then = "a start would log only its errors, to syslog";
        mend = "remove " + file + " (the daemon makes the file itself)";
    } else {
        const char* tmp = getTmpDir_();
        then = "a start would log to " + std::string(tmp ? tmp : "/tmp") + "/roq.log." + host +
               " instead";
        mend = err == EISDIR ? "remove or rename the directory " + file
                             : "make " + file + " a plain file the daemon can write";
    }
    nq_logmsg(level,
              "%s: the log file %s (%s_LOGDIR=%s in %s) cannot be used: %s; %s. Mend it: %s, or "
              "set %s_LOGDIR to another directory.",
              kMain, file.c_str(), paramPrefix, dir, settingsFilePath().c_str(), why.c_str(),
              then.c_str(), mend.c_str(), paramPrefix);
}

// What the master does at the start with the place of its host cache file
// (path), done and undone here: its directory made (and removed), a file
// made in the directory (a nameless one, gone with its descriptor), or the
// file opened for appending.  A failure is logged with the remedy its
// error calls for.
void checkHostCachePlace(const std::string& path, int level) {
    if (path.empty())
        return;
    const std::string dir = path.substr(0, path.rfind('/'));
    struct stat st;
    std::string step;
    int err = 0;
    if (stat(path.c_str(), &st) == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            step = "open(" + path + ")";
        } else {
            close(fd);
        }
    } else if (errno != ENOENT) {
        err = errno;
        step = "stat(" + path + ")";
    } else if (stat(dir.c_str(), &st) == 0) {
        err = logDirWriteError(dir.c_str());
        step = "making " + path;
    } else if (errno != ENOENT) {
        err = errno;
        step = "stat(" + dir + ")";
    } else if (mkdir(dir.c_str(), 0755) != 0) {
        err = errno;
        step = "mkdir(" + dir + ")";
    } else {
        (void)rmdir(dir.c_str());
    }
    if (err == 0)
        return;
    // A directory the start cannot make is mended above it; a file, in it.
    const std::string mend =
        hostCacheDirRemedy(err, step.compare(0, 6, "mkdir(") == 0 ? dir : path);
    errno = err;
    nq_logmsg(level,
              "openHostCacheFile: %s would fail at the start: %m. The master keeps its host cache "
              "file %s there, from %s: %s",
              step.c_str(), path.c_str(), hostCacheSetting().c_str(), mend.c_str());
}

}  // namespace

// What a check does beyond the readers: the port the start would serve
// (the daemon's debug level decides whether 36000 stands in for a missing
// setting, never the check itself), whether it can be bound when no daemon
// of this cluster serves it now, and the start's retry settings.  Each
// finding is logged, and so counted.
void checkStartSettings(int level, bool tryBind) {
    int attempts, pause;
    startupRetries(&attempts, &pause);
    const int port = daemonPortFor(level);
    long pid = 0;
    const int serving = tryBind && port != 0
                            ? runLockHolderPort(clusterNameOrNone(), nq_getmyhostname2(), &pid)
                            : 0;
    // What the host offers the start (its directories) is no finding of the
    // configuration when this cluster's daemon serves here already (a
    // reconfiguration's check): it lives with them, and a restart would too.
    const int hostLevel = serving != 0 && serving == port ? LOG_NOTICE : LOG_ERR;
    // A check logs to the terminal: the log directory a start would use is
    // looked at here.
    if (const char* dir = row(RQP_ZEB_LOGDIR); dir != nullptr && *dir != '\0') {
        struct stat st;
        const int err = stat(dir, &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
        errno = err;
        if (err != 0) {
            // A relative one was taken from the directory of the start.
            const std::string relative = relativeSettingNote_(nullptr, dir);
            errno = err;
            const std::string mend = err == ENOENT ? std::string("create ") + dir
                                     : err == ENOTDIR
                                         ? std::string("put a directory in place of ") + dir
                                         : std::string("make ") + dir + " a directory it can use";
            nq_logmsg(LOG_ERR,
                      "%s: the log directory %s (%s_LOGDIR) cannot be used: %m%s. A start would "
                      "log to the temporary directory instead: %s, or set %s_LOGDIR to a "
                      "directory that is there.",
                      kMain, dir, paramPrefix, relative.c_str(), mend.c_str(), paramPrefix);
        } else if (const int why = logDirWriteError(dir); why != 0) {
            const char* me = nq_getmyhostname2();
            const std::string file = std::string(dir) + "/roq.log." + (me ? me : "?") + ".txt";
            const char* tmp = getTmpDir_();
            errno = why;
            // A file that cannot be made is replaced by the fall-back one; a
            // full file system takes the file but none of its lines.
            const bool fallsBack = why != ENOSPC && why != EDQUOT;
            const std::string then = fallsBack ? "a start would log to " +
                                                     std::string(tmp ? tmp : "/tmp") + "/roq.log." +
                                                     (me ? me : "?") + ".txt instead"
                                               : std::string("a start would lose its log lines");
            // The remedy the error calls for.
            const std::string mend = why == EROFS ? std::string(dir) +
                                                        " is on a read-only file system: mount it "
                                                        "read-write"
                                     : !fallsBack
                                         ? "free space on the file system of " + std::string(dir)
                                     : why == EACCES || why == EPERM
                                         ? "let the daemon's user (uid " +
                                               std::to_string(geteuid()) + ") write in " + dir
                                         : "make " + std::string(dir) + " writable";
            errno = why;
            nq_logmsg(hostLevel,
                      "%s: the log file %s (%s_LOGDIR=%s in %s) cannot be written: %m; %s. %s, "
                      "or set %s_LOGDIR to a directory that is writable.",
                      kMain, file.c_str(), paramPrefix, dir, settingsFilePath().c_str(),
                      then.c_str(), mend.c_str(), paramPrefix);
        } else {
            checkLogFile(dir, hostLevel);
        }
    }
    // The master's host cache file, where the start keeps it.
    const char* share = nqParamValue(NQP_NQB_SHAREDIR);
    const char* work = nqParamValue(NQP_ZEB_WORKDIR);
    if (tryBind && clusterNameOrNone() != nullptr &&
        ((share != nullptr && *share != '\0') || (work != nullptr && *work != '\0')))
        checkHostCachePlace(getHostCacheFileName(), hostLevel);
    if (port == 0)
        return;
    std::string why;
    // What the start says of the kernel's reserved ports once its socket
    // is open; a daemon that serves already lives with it (and said it at
    // its start), so a reconfiguration's check is not refused for it.
    if (serving != port)
        checkLocalReservedPorts();
    if (tryBind) {
        if (serving == port)
            nq_logmsg(LOG_INFO,
                      "%s: port %d is served on this host by the daemon of this cluster (process "
                      "%ld); a second start on it would end naming that daemon",
                      kMain, port, pid);
        else if (!portCanBeBound(port, &why) && serving != 0) {
            // This cluster's daemon, re-executed, keeps serving its port
            // until the new one is free: no finding of the configuration.
            nq_logmsg(LOG_NOTICE,
                      "%s: the port %d (%s_ROQ_PORT) cannot be bound now: %s; the daemon keeps "
                      "serving port %d until it can",
                      kMain, port, paramPrefix, why.c_str(), serving);
        } else if (serving == 0 && !why.empty()) {
            nq_logmsg(LOG_ERR,
                      "%s: the port %d (%s_ROQ_PORT) cannot be bound: %s; the daemon could not "
                      "start",
                      kMain, port, paramPrefix, why.c_str());
            logPortHolders(kMain, why.compare(0, 3, "TCP") == 0 ? "TCP" : "UDP", port);
        }
    }
    // The other check of the running user a start makes: the reserved port
    // its updates leave from.
    if (!reservedPortBindable(port, &why))
        nq_logmsg(LOG_ERR,
                  "%s: a reserved port (512-1023) cannot be bound as uid %ld: %s; the other hosts' "
                  "daemons would not believe this host's updates: run it as root, or set "
                  "%s_NON_PRIVILEGED_PORTS=Y on every host of the cluster",
                  kMain, static_cast<long>(getuid()), why.c_str(), paramPrefix);
}

namespace {

// True when a Host section of the cluster file at path lists the host.  A
// condensed name (with "[") counts as listing it: only the master's reader
// expands those.  The first names are also resolved (an alias of this
// host); past them a name counts only as written, so that a slave's start
// does not wait for the look-up of a large cluster's every host.
bool hostSectionLists(const std::string& path, const char* me) {
    int resolveLeft = 256;
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    (void)skipByteOrderMark_(f);
    enum { outside, keywords, rows } at = outside;
    size_t nameColumn = 0;
    bool listed = false;
    char buf[8192];
    while (!listed && fgets(buf, sizeof buf, f) != nullptr) {
        std::vector<std::string> words;
        for (char *save = nullptr, *w = strtok_r(buf, " \t\r\n", &save); w != nullptr && *w != '#';
             w = strtok_r(nullptr, " \t\r\n", &save))
            words.push_back(w);
        if (words.empty())
            continue;
        if (at == outside) {
            if (words.size() >= 2 && strcasecmp(words[0].c_str(), "Begin") == 0 &&
                strcasecmp(words[1].c_str(), "Host") == 0)
                at = keywords;
        } else if (strcasecmp(words[0].c_str(), "End") == 0) {
            at = outside;
        } else if (at == keywords) {
            nameColumn = 0;
            for (size_t i = 0; i < words.size(); i++)
                if (strncasecmp(words[i].c_str(), "HOSTNAME", 8) == 0)
                    nameColumn = i;
            at = rows;
        } else if (nameColumn < words.size()) {
            const std::string& name = words[nameColumn];
            char official[NI_MAXHOST];
            listed = name.find('[') != std::string::npos || hostNameMatch_(name.c_str(), me) ||
                     (resolveLeft-- > 0 &&
                      ns_getHostNameByName_(name.c_str(), official, sizeof official) != nullptr &&
                      hostNameMatch_(official, me));
        }
    }
    fclose(f);
    return listed;
}

}  // namespace

// A host that is no master candidate reads no cluster file at its start:
// it waits for the master's announcement, which only the hosts of the
// master's cluster file get.  The cluster files this host can read say
// whether it is one of them; a host in none of them, and in no master
// list, is told so with what it does now and what to change.
void noteSlaveStart() {
    const char* me = nq_getmyhostname2();
    const std::string host = me != nullptr ? me : "?";
    const bool zeb = strcmp(paramPrefix, "ZEB") == 0;
    const char* confDir = nqParamValue(zeb ? NQP_ZEB_CONFDIR : NQP_NQX_CONFDIR);
    const std::string prefix = std::string(paramPrefixLower) + ".cluster.";
    std::vector<std::string> files;
    std::string listedIn;
    if (confDir != nullptr && *confDir != '\0') {
        if (DIR* d = opendir(confDir)) {
            for (struct dirent* e; (e = readdir(d)) != nullptr;)
                if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
                    e->d_name[prefix.size()] != '\0')
                    files.push_back(std::string(confDir) + "/" + e->d_name);
            closedir(d);
        }
    }
    std::sort(files.begin(), files.end());
    std::string read;
    for (const std::string& f : files) {
        if (access(f.c_str(), R_OK) != 0)
            continue;
        read += (read.empty() ? "" : ", ") + f;
        if (listedIn.empty() && hostSectionLists(f, host.c_str()))
            listedIn = f;
    }
    const char* list = row(RQP_ZEB_MASTER_LIST);
    const std::string settings = settingsFilePath();
    // Such a host reads no cluster file by design: whether the master's
    // lists it only the master's configuration, when it comes, says.
    if (listedIn.empty() && isGetConfFromRoq_()) {
        nq_logmsg(LOG_INFO,
                  "%s: host %s takes its configuration from the master (%s_GET_CONF=ROQ in %s): "
                  "it reads no cluster file of its own and waits for the master's configuration, "
                  "which comes once the Host section of the cluster file on the master lists %s.",
                  kMain, host.c_str(), paramPrefix, settings.c_str(), host.c_str());
        return;
    }
    if (!listedIn.empty()) {
        nq_logmsg(LOG_INFO,
                  "%s: host %s is not in %s_MASTER_LIST (\"%s\" in %s) and is listed in %s: it "
                  "waits for the master's announcement and takes its configuration from the "
                  "master.",
                  kMain, host.c_str(), paramPrefix, list ? list : "", settings.c_str(),
                  listedIn.c_str());
        return;
    }
    std::string join;
    if (dynWaitTime[0] != INT_MAX)
        join = ", and asks a master candidate to add it as a dynamic host after " +
               std::to_string(dynWaitTime[0]) + " seconds (" + paramPrefix +
               "_DYNAMIC_HOST_WAIT_TIME)";
    nq_logmsg(LOG_WARNING,
              "%s: host %s is in no cluster: it is not in %s_MASTER_LIST (\"%s\" in %s) nor in a "
              "Host section of a cluster file read (%s). It now waits for the master's "
              "announcement, which comes only to hosts of the master's cluster file%s. To serve, "
              "add %s to the Host section of the cluster file on the master and reconfigure "
              "it, or to %s_MASTER_LIST; if the files give this host another name, start with "
              "-m <name> or set the host name.",
              kMain, host.c_str(), paramPrefix, list ? list : "", settings.c_str(),
              read.empty() ? ("no cluster file in " +
                              std::string(confDir != nullptr && *confDir
                                              ? confDir
                                              : "(no " + std::string(paramPrefix) + "_CONFDIR)") +
                              relativeSettingNote_(zeb ? "ZEB_CONFDIR" : "NQX_CONFDIR", nullptr))
                                 .c_str()
                           : read.c_str(),
              join.c_str(), host.c_str(), paramPrefix);
}

// A check names the parameter file it read, whatever it found.
void logParameterFileChecked() {
    const std::string settings = settingsFilePath();
    nq_logmsg(LOG_INFO, "%s: the parameter file checked is %s", kMain, settings.c_str());
}

// A cluster of several hosts (names, this host among them) whose hosts
// file gives one of them a loopback address: every host takes such an
// address for its own, so what is meant for that host never leaves the
// host that sends it (a second host installed with the sample's line).
// Said by the start and by a check, naming each such line.  Daemons of one
// machine, each given its host name (-m, VIRTUAL_HOSTNAME), may all stand
// on loopback addresses: they are judged only when another host of the
// file has an address of the network.
void checkLoopbackHosts(const std::vector<std::string>& given) {
    // Each name once, in any letter case, as first given: a cluster's every
    // host is here, so one look in a set, not a walk of the names kept.
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    seen.reserve(given.size());
    for (const std::string& n : given) {
        std::string low = n;
        strToLower_(&low[0]);
        if (!n.empty() && seen.insert(std::move(low)).second)
            names.push_back(n);
    }
    if (names.size() < 2)
        return;
    const std::vector<hostsFileNameLine> lines = ns_hostsFileLinesOf_(names);
    bool loopback = false, network = false;
    for (const hostsFileNameLine& l : lines)
        (l.loopback ? loopback : network) = true;
    const char* virt = getenv("VIRTUAL_HOSTNAME");
    const bool named = virtualHostName != nullptr || (virt != nullptr && *virt != '\0');
    if (!loopback || (named && !network))
        return;
    std::string all;
    for (const std::string& n : names)
        all += (all.empty() ? "" : ", ") + n;
    const std::string path = ns_hostsFilePath_();
    for (const hostsFileNameLine& l : lines)
        if (l.loopback)
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): \"%s %s\" gives %s a loopback address, which every host takes "
                      "for its own, in a cluster of %zu hosts (%s): what is meant for %s would "
                      "never leave the host that sends it. Give each host its own address there, "
                      "the same lines on every host of the cluster (\"<address of %s> %s\").",
                      kMain, path.c_str(), l.line, l.addr.c_str(), l.name.c_str(), l.name.c_str(),
                      names.size(), all.c_str(), l.name.c_str(), l.name.c_str(), l.name.c_str());
}
