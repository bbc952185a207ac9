// The persistence state, the live directory, control sums, the backup and
// the write of a mirrored file.
#include "liveconf/persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "liveconf/mirror.h"
#include "util/filerewrite.h"
#include "util/logger.h"

namespace {

struct controlSum {
    std::string fileName;
    long long size = 0;
    long long mtimeNs = 0;
    int statOk = 0;
    int backedUp = 0;
    int inLiveDir = 0;
};

struct persistModule {
    int checkMode = 0;
    int state = 0;
    char msg[4096] = "";
    int role = 1;
    std::string livePath;
    LiC_lockFunc lock = nullptr;
    LiC_lockFunc unlock = nullptr;
    LiC_pathFunc path = nullptr;
    // Keyed by full path; the walk follows the order of recording.
    std::map<std::string, controlSum> sums;
    std::vector<std::string> sumOrder;
};

persistModule& pm() {
    static persistModule m;
    return m;
}

const char* const kStateText[] = {
    "",
    "Live reconfiguration disabled because of internal persistence failure.",
    "Live reconfiguration disabled because NQX_LIVE_CONFDIR parameter is not defined in nqx.conf.",
    "Live reconfiguration disabled because NQX_LIVE_CONFDIR directory does not exist.",
    "Live reconfiguration cannot access",
    "Live reconfiguration disabled due to error writing configuration file",
    "",
    "Live reconfiguration cannot create",
    "Live reconfiguration disabled due to manual change in configuration file",
    "Live reconfiguration disabled by incomplete operation.",
    "Live reconfiguration disabled by primary NQX administrator",
    "Live reconfiguration disabled because request was made to reorder user group, but "
    "nqb.users contains time-based configuration.",
    "Live reconfiguration disabled because request was made to reorder host group, but "
    "nqb.hosts contains time-based configuration.",
};

bool disabling(int s) {
    return s == 1 || s == 2 || s == 5 || s == 8 || s == 9 || s == 10 || s == 11 || s == 12;
}

struct lockGuard {
    lockGuard() {
        if (pm().lock)
            pm().lock();
    }
    ~lockGuard() {
        if (pm().unlock)
            pm().unlock();
    }
};

bool exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0 || access(p.c_str(), F_OK) == 0;
}

long long mtimeNs(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Makes dir, its parents first when needed; a made directory goes to group 0.
bool makeDir(const std::string& dir) {
    if (dir.empty())
        return false;
    if (exists(dir))
        return true;
    for (int i = 0; i < 2; i++)
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (chown(dir.c_str(), static_cast<uid_t>(-1), 0) != 0) {
                // The group is a convenience; the directory is usable anyway.
            }
            return true;
        }
    size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos)
        slash = dir.find_last_of('\\');
    if (slash == std::string::npos || slash == 0)
        return false;
    if (!makeDir(dir.substr(0, slash)))
        return false;
    if (mkdir(dir.c_str(), 0755) != 0 && !exists(dir))
        return false;
    if (chown(dir.c_str(), static_cast<uid_t>(-1), 0) != 0) {
    }
    return true;
}

}  // namespace

void LiC_setPersistCheckMode(int checkMode) {
    nq_logmsg(LOG_DEBUG, "Set persist check mode %d->%d", pm().checkMode, checkMode);
    pm().checkMode = checkMode;
}

int LiC_getPersistCheckMode() {
    return pm().checkMode;
}

int LiC_isPersistDisabled() {
    return disabling(pm().state) ? 1 : 0;
}

int LiC_getPersistFailFlag() {
    return pm().state;
}

const char* LiC_getPersistFailMsg() {
    int s = pm().state;
    return s >= 0 && s <= 12 ? kStateText[s] : "";
}

const char* LiC_getPersistFailAdvice() {
    int s = pm().state;
    bool roq = pm().role == 1, morv = pm().role == 2;
    if (!roq && !morv)
        return "";
    switch (s) {
        case 1:
        case 8:
        case 9:
        case 10:
            return roq ? "You must run nqadmin roqrestart or nqadmin reconfig to use oconf."
                       : "You must run oadmin morvrestart or oadmin reconfig to use oconf.";
        case 2:
            return roq ? "You must configure NQX_LIVE_CONFDIR and run nqadmin roqrestart or "
                         "nqadmin reconfig to use oconf."
                       : "You must configure NQX_LIVE_CONFDIR, run nqadmin reconfig and oadmin "
                         "morvrestart to use oconf.";
        case 3:
        case 4:
        case 5:
        case 7:
            return roq ? "You must make NQX_LIVE_CONFDIR accessible and run nqadmin roqrestart "
                         "or nqadmin reconfig to use oconf."
                       : "You must make NQX_LIVE_CONFDIR accessible and run oadmin morvrestart "
                         "or oadmin reconfig to use oconf.";
        case 11:
            return roq ? ""
                       : "To complete this request, remove time-based configuration from "
                         "nqb.users and run oadmin morvrestart or oadmin reconfig. After "
                         "removing time-based configuration, run oconf again.";
        case 12:
            return roq ? ""
                       : "To complete this request, remove time-based configuration from "
                         "nqb.hosts and run oadmin morvrestart or oadmin reconfig. After "
                         "removing time-based configuration, run oconf again.";
        default:
            return "";
    }
}

const char* LiC_getErrMsg() {
    return pm().msg;
}

void LiC_setPersistFailFlag(int state, const char* object) {
    if (disabling(pm().state) && state != 0)
        return;
    nq_logmsg(LOG_DEBUG, "Set persist fail flag %d->%d", pm().state, state);
    pm().state = state;
    if (object != nullptr)
        snprintf(pm().msg, sizeof pm().msg, "%s <%s>.\n%s", LiC_getPersistFailMsg(), object,
                 LiC_getPersistFailAdvice());
    else
        snprintf(pm().msg, sizeof pm().msg, "%s\n%s", LiC_getPersistFailMsg(),
                 LiC_getPersistFailAdvice());
}

void LiC_setRole(int role) {
    pm().role = role;
}

int LiC_getRole() {
    return pm().role;
}

void LiC_setLivePath(const char* dir) {
    pm().livePath = dir ? dir : "";
}

const char* LiC_getLivePath() {
    return pm().livePath.c_str();
}

int LiC_registerLockFuncs(LiC_lockFunc lock, LiC_lockFunc unlock) {
    if (lock == nullptr || unlock == nullptr)
        return -1;
    pm().lock = lock;
    pm().unlock = unlock;
    return 0;
}

int LiC_registerPathFunc(LiC_pathFunc path) {
    if (path == nullptr)
        return -1;
    pm().path = path;
    return 0;
}

std::string LiC_filePath(const char* fileName) {
    const char* p = pm().path ? pm().path(fileName) : nullptr;
    return p ? p : "";
}

// Gives a file just written the group root, through the file itself:
// never through a link someone put in its place.
static void groupRoot(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        fchown(fd, static_cast<uid_t>(-1), 0) != 0) {
    }
    close(fd);
}

int LiC_checkWorkingDir(const char* dir) {
    static const char fn[] = "LiC_checkWorkingDir";
    if (pm().checkMode)
        return 0;
    const std::string d = dir ? dir : "";
    lockGuard guard;
    if (!makeDir(d)) {
        LiC_setPersistFailFlag(LIC_PS_CANNOT_CREATE, d.c_str());
        nq_logmsg(LOG_WARNING, "%s: %s", fn, pm().msg);
        return -1;
    }
    // A probe of its own name: never a file someone planted (or a link to
    // one), and removed by the one who made it.
    std::string probe = d + "/.test.XXXXXX";
    const int fd = mkostemp(&probe[0], O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
        LiC_setPersistFailFlag(LIC_PS_OK, nullptr);
        return 0;
    }
    LiC_setPersistFailFlag(LIC_PS_CANNOT_ACCESS, d.c_str());
    nq_logmsg(LOG_WARNING, "%s: %s", fn, pm().msg);
    return -1;
}

int LiC_CreateAConfControlSum(const char* path, const char* fileName, int written) {
    if (path == nullptr || pm().sums.count(path))
        return 0;
    controlSum cs;
    cs.fileName = fileName ? fileName : "";
    struct stat st;
    if (stat(path, &st) == 0) {
        cs.size = st.st_size;
        cs.mtimeNs = mtimeNs(st);
        cs.statOk = 1;
    } else {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", "LiC_CreateAConfControlSum", "stat", path);
    }
    cs.backedUp = written;
    cs.inLiveDir = written || (!pm().livePath.empty() &&
                               std::string(path).find(pm().livePath) != std::string::npos);
    pm().sums[path] = cs;
    pm().sumOrder.push_back(path);
    return 0;
}

int LiC_createConfControlSums() {
    if (LiC_mapping() == nullptr || pm().checkMode)
        return 0;
    lockGuard guard;
    for (const LiC_objectConf& o : LiC_mapping()->listOfOperationTable) {
        if (pm().role == 2 && o.fileName.rfind("nqx.cluster.", 0) == 0)
            continue;
        std::string path = LiC_filePath(o.fileName.c_str());
        if (!path.empty() && exists(path))
            LiC_CreateAConfControlSum(path.c_str(), o.fileName.c_str(), 0);
    }
    return 0;
}

int LiC_CheckObjectConfControlSum() {
    static const char fn[] = "LiC_CheckObjectConfControlSum";
    bool found = false;
    {
        lockGuard guard;
        for (const std::string& path : pm().sumOrder) {
            controlSum& cs = pm().sums[path];
            if (exists(path)) {
                if (cs.inLiveDir) {
                    if (access(path.c_str(), R_OK | W_OK) != 0 &&
                        access(path.c_str(), R_OK | W_OK) != 0) {
                        LiC_setPersistFailFlag(LIC_PS_CANNOT_ACCESS, path.c_str());
                        found = true;
                        break;
                    }
                } else if (!cs.backedUp && !pm().livePath.empty()) {
                    std::string live = pm().livePath + "/" + cs.fileName;
                    if (exists(live)) {
                        LiC_setPersistFailFlag(LIC_PS_MANUAL_CHANGE, live.c_str());
                        found = true;
                        break;
                    }
                }
                struct stat st;
                if (stat(path.c_str(), &st) != 0) {
                    if (cs.size == 0)
                        continue;
                    nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fn, "stat", path.c_str());
                    LiC_setPersistFailFlag(LIC_PS_CANNOT_ACCESS, path.c_str());
                    found = true;
                    break;
                }
                if (st.st_size != cs.size || mtimeNs(st) != cs.mtimeNs) {
                    LiC_setPersistFailFlag(LIC_PS_MANUAL_CHANGE, path.c_str());
                    found = true;
                    break;
                }
            } else if (cs.size != 0) {
                LiC_setPersistFailFlag(LIC_PS_MANUAL_CHANGE, path.c_str());
                found = true;
                break;
            }
        }
    }
    if (found) {
        nq_logmsg(LOG_DEBUG, "%s: %s", fn, pm().msg);
        return -1;
    }
    LiC_setPersistFailFlag(LIC_PS_OK, nullptr);
    return 0;
}

void LiC_freeControlSums() {
    pm().sums.clear();
    pm().sumOrder.clear();
}

int LiC_copyFile(const char* source, const char* destination) {
    static const char fn[] = "LiC_copyFile";
    if (source == nullptr || destination == nullptr)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(source, "rb"), fclose);
    if (!in) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "fopen", source);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "fstat", source);
        return -1;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (!text.empty() && fread(&text[0], 1, text.size(), in.get()) != text.size()) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "fread");
        return -1;
    }
    // Written whole or not at all: a backup is never a half copy.
    if (rewriteFileSafely(fn, destination, text, 0, &st) != 0)
        return -1;
    const std::string dest = destination;
    afterFileWrite([dest, st] {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (utimensat(AT_FDCWD, dest.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "LiC_copyFile", "utime");
    });
    return 0;
}

int LiC_backupConfFile(const char* fileName) {
    std::string source = LiC_filePath(fileName);
    std::string backup = pm().livePath + "/" + (fileName ? fileName : "") + ".bak";
    lockGuard guard;
    if (source.empty() || LiC_copyFile(source.c_str(), backup.c_str()) != 0) {
        LiC_setPersistFailFlag(LIC_PS_WRITE_ERROR, backup.c_str());
        return -1;
    }
    afterFileWrite([backup] { groupRoot(backup); });
    return 0;
}

int LiC_dumpConfFile(const LiC_objectConf* object) {
    static const char fn[] = "LiC_dumpConfFile";
    if (object == nullptr)
        return -1;
    LiC_lineList* list = LiC_getLineList(object->lineListId);
    if (list == nullptr || object->fileName.empty() || pm().livePath.empty())
        return -1;
    std::string source = LiC_filePath(object->fileName.c_str());
    auto it = pm().sums.find(source);
    if (it != pm().sums.end() && !it->second.backedUp) {
        if (LiC_backupConfFile(object->fileName.c_str()) != 0)
            return -1;
        it->second.backedUp = 1;
    }
    const std::string target = pm().livePath + "/" + object->fileName;
    lockGuard guard;
    struct stat from;
    const struct stat* mode = stat(source.c_str(), &from) == 0 ? &from : nullptr;
    if (rewriteFileSafely(fn, target.c_str(), LiC_renderLineList(*list), 0, mode) != 0) {
        LiC_setPersistFailFlag(LIC_PS_WRITE_ERROR, target.c_str());
        return -1;
    }
    // Once the file is on disk: its group, and its size and time noted.
    const std::string fileName = object->fileName;
    afterFileWrite([target, fileName] {
        groupRoot(target);
        struct stat st;
        if (stat(target.c_str(), &st) != 0) {
            LiC_setPersistFailFlag(LIC_PS_WRITE_ERROR, target.c_str());
            return;
        }
        auto w = pm().sums.find(target);
        if (w == pm().sums.end()) {
            LiC_CreateAConfControlSum(target.c_str(), fileName.c_str(), 1);
        } else {
            w->second.size = st.st_size;
            w->second.mtimeNs = mtimeNs(st);
        }
    });
    return 0;
}

void LiC_resetPersist_() {
    persistModule& m = pm();
    m.checkMode = 0;
    m.state = 0;
    m.msg[0] = '\0';
    m.role = 1;
    m.livePath.clear();
    m.lock = m.unlock = nullptr;
    m.path = nullptr;
    LiC_freeControlSums();
}
