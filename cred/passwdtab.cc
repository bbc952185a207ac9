// The password file and the daemon's table of it.  See passwdtab.h for
// the file's form and for how the writers keep each other's changes.
#include "cred/passwdtab.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "cred/aesconf.h"
#include "nt/idmap.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

time_t passwdLoadTime = 0;

namespace {

const char kFileName[] = "passwd.nqxuser";

// What tells one version of the file from another.
struct fileIdentity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    bool operator==(const fileIdentity& o) const {
        return present == o.present &&
               (!present || (dev == o.dev && ino == o.ino && size == o.size &&
                             mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec));
    }
};

// 0 with the identity (absent for a missing file), -1 when the file cannot
// be examined.
int identityOf(const std::string& path, fileIdentity* id) {
    struct stat st;
    *id = fileIdentity();
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    id->present = true;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->size = st.st_size;
    id->mtime = st.st_mtim;
    return 0;
}

struct tableState {
    bool havePath = false;
    std::string path;
    std::map<std::string, passwdEntry> entries;
    // Edits not yet saved: an entry stored, or nullopt for a removal.
    std::map<std::string, std::optional<passwdEntry>> unsaved;
    fileIdentity loaded;  // the file as last loaded or saved
};
tableState gTab;

// The table's lock, and the writers' own, taken first: a writer waiting
// for another daemon's flock holds only the writers' lock, so the table's
// readers (the main loop's look-ups and reloads) never wait on a peer.
std::recursive_mutex gFileMutex;
std::recursive_mutex gWriterMutex;
int gLockDepth = 0;  // guarded by gWriterMutex
int gLockFd = -1;    // guarded by gWriterMutex

std::string lowerKey(const char* name) {
    std::string key;
    for (int i = 0; name != nullptr && name[i] != '\0' && i < 63; i++)
        key += static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
    return key;
}

std::string fieldText(const char* field) {
    return std::string(field, strnlen(field, 64));
}

passwdEntry makeEntry(const std::string& key, const char* text) {
    passwdEntry e;
    memset(&e, 0, sizeof e);
    memcpy(e.userName, key.data(), key.size());
    memcpy(e.text, text, 64);
    return e;
}

bool traceOn() {
    return (logClass & LC_TRACE) != 0;
}

// This thread's last error of the table or the file (passwdTabError).
thread_local int tLastError = 0;

// Sets the library error, for the process and for this thread.
int failWith(int code) {
    nqerrno = code;
    tLastError = code;
    return code;
}

// Builds the path on first use.  0, or -1 with nqerrno 25.
int ensurePath(const char* fname) {
    if (gTab.havePath)
        return 0;
    const std::string path = passwdFilePath();
    if (path.empty()) {
        nq_logmsg(LOG_ERR, "%s: Neither NQX_PASSWD_DIR nor NQX_CONFDIR is defined", fname);
        failWith(NQE_BAD_ENV);
        return -1;
    }
    gTab.path = path;
    gTab.havePath = true;
    if (traceOn())
        nq_logmsg(LOG_DEBUG3, "%s: loading from %s", fname, path.c_str());
    return 0;
}

// Reloads when the file changed since the table last saw it.
int reloadIfChanged(const char* fname) {
    if (!gTab.havePath || passwdFileUnchanged() == 0) {
        if (loadPassword() != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
            failWith(NQE_NO_FILE);
            return -1;
        }
    }
    return 0;
}

int fsyncDir(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int rc = fsync(fd);
    close(fd);
    return rc;
}

int writeError(int err) {
    return err == ENOSPC || err == EDQUOT ? NQE_NO_SPACE : NQE_NO_FILE;
}

}  // namespace

std::string passwdFilePath() {
    const int rows[] = {NQP_NQX_PASSWD_DIR, NQP_ZEB_NQX_CONFDIR, NQP_NQX_CONFDIR};
    for (int row : rows) {
        const char* dir = nqParamValue(row);
        if (dir != nullptr && *dir != '\0')
            return std::string(dir) + "/" + kFileName;
    }
    failWith(NQE_BAD_ENV);
    return "";
}

passwdFileLock::passwdFileLock() {
    gWriterMutex.lock();
    if (gLockDepth++ == 0) {
        // The directory, not the file: the file itself is replaced by every
        // write, so a lock on it would not outlive the first rename.
        const std::string path = passwdFilePath();
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            gLockFd =
                open(path.substr(0, slash ? slash : 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (gLockFd >= 0)
                while (flock(gLockFd, LOCK_EX) != 0 && errno == EINTR) {
                }
        }
    }
    gFileMutex.lock();
}

passwdFileLock::~passwdFileLock() {
    gFileMutex.unlock();
    if (--gLockDepth == 0 && gLockFd >= 0) {
        close(gLockFd);  // releases the flock
        gLockFd = -1;
    }
    gWriterMutex.unlock();
}

FILE* secureFile(const char* path) {
    static const char fname[] = "secureFile";
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "open");
        return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    if (f == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %m.", fname, "fdopen");
        close(fd);
    }
    return f;
}

int saferename(const char* from, const char* to) {
    static const char fname[] = "saferename";
    // rename replaces the target in one step, so the old file stays whole
    // until the new one is in place: no backup is needed for that, and
    // none can be left behind to block the next save.
    if (rename(from, to) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s, %s) failed, %m.", fname, "rename", from, to);
        return failWith(NQE_NO_FILE);
    }
    // A backup of the older form of this save, killed between its steps.
    const std::string bak = std::string(to) + ".bak";
    if (unlink(bak.c_str()) != 0 && errno != ENOENT)
        nq_logmsg(LOG_WARNING, "%s: %s(%s) failed, %m.", fname, "unlink", bak.c_str());
    return 0;
}

int replacePasswdFile(const std::string& path, const std::string& content) {
    static const char fname[] = "replacePasswdFile";
    const std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    FILE* f = secureFile(tmp.c_str());
    if (f == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "secureFile");
        return failWith(NQE_NO_FILE);
    }
    int err = 0;
    const char* step = nullptr;
    if (!content.empty() && fwrite(content.data(), content.size(), 1, f) != 1) {
        err = errno;
        step = "fwrite";
    } else if (fflush(f) != 0) {
        err = errno;
        step = "fflush";
    } else if (fsync(fileno(f)) != 0) {
        err = errno;
        step = "fsync";
    }
    if (fclose(f) != 0 && step == nullptr) {
        err = errno;
        step = "fclose";
    }
    if (step != nullptr) {
        errno = err;
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, step);
        unlink(tmp.c_str());
        return failWith(writeError(err));
    }
    const int rc = saferename(tmp.c_str(), path.c_str());
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }
    fsyncDir(path);
    return 0;
}

int loadPassword() {
    std::lock_guard<std::recursive_mutex> tableGuard(gFileMutex);
    static const char fname[] = "loadPassword";
    if (traceOn())
        nq_logmsg(LOG_DEBUG, "%s: Entering ...", fname);
    if (ensurePath(fname) != 0)
        return -1;
    gTab.entries.clear();
    // No flock: writers replace the file by a rename, so an open finds
    // the old file or the new one, whole, and a reader never waits for
    // another daemon.
    FILE* f = fopen(gTab.path.c_str(), "rb");
    if (f == nullptr) {
        if (errno != ENOENT) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "fopen");
            failWith(NQE_NO_FILE);
            return -1;
        }
        gTab.loaded = fileIdentity();
    } else {
        passwdLoadTime = time(nullptr);
        struct stat st;
        if (fstat(fileno(f), &st) == 0) {
            gTab.loaded.present = true;
            gTab.loaded.dev = st.st_dev;
            gTab.loaded.ino = st.st_ino;
            gTab.loaded.size = st.st_size;
            gTab.loaded.mtime = st.st_mtim;
        }
        passwdEntry rec;
        while (fread(&rec, sizeof rec, 1, f) == 1) {
            const std::string key = lowerKey(fieldText(rec.userName).c_str());
            memset(rec.userName, 0, sizeof rec.userName);
            memcpy(rec.userName, key.data(), key.size());
            gTab.entries[key] = rec;  // a later record of the name wins
        }
        fclose(f);
    }
    for (const auto& u : gTab.unsaved) {
        if (u.second)
            gTab.entries[u.first] = *u.second;
        else
            gTab.entries.erase(u.first);
    }
    return 0;
}

int passwdFileUnchanged() {
    std::lock_guard<std::recursive_mutex> tableGuard(gFileMutex);
    if (!gTab.havePath)
        return 1;
    fileIdentity now;
    if (identityOf(gTab.path, &now) != 0 || !now.present)
        return 1;
    return now == gTab.loaded ? 1 : 0;
}

char* getPassFromTab(const char* name) {
    std::lock_guard<std::recursive_mutex> tableGuard(gFileMutex);
    static const char fname[] = "getPassFromTab";
    const std::string key = lowerKey(name);
    // A file changed since the table read it is read again, hit or miss:
    // the table never serves a text the file no longer holds.
    if (!gTab.havePath || passwdFileUnchanged() == 0) {
        if (loadPassword() != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
            failWith(NQE_NO_FILE);
            return nullptr;
        }
    }
    auto it = gTab.entries.find(key);
    if (it == gTab.entries.end()) {
        failWith(NQE_UNKNOWN_PASSWD_USER);
        return nullptr;
    }
    char* out = static_cast<char*>(calloc(65, 1));
    if (out == nullptr) {
        failWith(NQE_NO_MEMORY);
        return nullptr;
    }
    memcpy(out, it->second.text, 64);
    return out;
}

int setPassToTab(const char* name, const char* text) {
    std::lock_guard<std::recursive_mutex> tableGuard(gFileMutex);
    static const char fname[] = "setPassToTab";
    if (traceOn())
        nq_logmsg(LOG_DEBUG, "%s: Entering... user name:%s ", fname, name ? name : "");
    if (name == nullptr || text == nullptr) {
        failWith(NQE_BAD_ARGS);
        return -1;
    }
    if (reloadIfChanged(fname) != 0)
        return -1;
    const std::string key = lowerKey(name);
    auto it = gTab.entries.find(key);
    passwdEntry e = it != gTab.entries.end() ? it->second : makeEntry(key, text);
    memcpy(e.text, text, 64);
    gTab.entries[key] = e;
    gTab.unsaved[key] = e;
    const char* old = nqParamValue(NQP_NQX_SAVE_OLD_FORMAT_PASSWD);
    if (old != nullptr && strcasecmp(old, "Y") == 0) {
        const std::string plain = stripUserDomain(key.c_str());
        if (plain != key && gTab.entries.find(plain) == gTab.entries.end()) {
            const passwdEntry p = makeEntry(plain, text);
            gTab.entries[plain] = p;
            gTab.unsaved[plain] = p;
        }
    }
    return 0;
}

int removePassFromTab(const char* name) {
    std::lock_guard<std::recursive_mutex> tableGuard(gFileMutex);
    static const char fname[] = "removePassFromTab";
    if (traceOn())
        nq_logmsg(LOG_DEBUG, "%s: Entering ... user name:%s ", fname, name ? name : "");
    if (reloadIfChanged(fname) != 0)
        return -1;
    const std::string key = lowerKey(name);
    auto it = gTab.entries.find(key);
    if (it == gTab.entries.end()) {
        if (traceOn())
            nq_logmsg(LOG_DEBUG, "%s: user name %s is not found", fname, key.c_str());
        failWith(NQE_UNKNOWN_PASSWD_USER);
        return -1;
    }
    gTab.entries.erase(it);
    gTab.unsaved[key] = std::nullopt;
    return 0;
}

int savePassword() {
    // The writers' lock before the table's, as every writer takes them.
    passwdFileLock lock;
    static const char fname[] = "savePassword";
    if (!gTab.havePath) {
        return failWith(NQE_BAD_ENV);
    }
    if (traceOn())
        nq_logmsg(LOG_DEBUG1, "%s: Entering ...", fname);
    // Someone else (the password service, another daemon) wrote the file
    // since the table read it: take their records and replay ours.
    if (passwdFileUnchanged() == 0 && loadPassword() != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "loadPassword");
        return failWith(NQE_NO_FILE);
    }
    if (traceOn())
        nq_logmsg(LOG_DEBUG1, "%s: Save password file, entries %d", fname,
                  static_cast<int>(gTab.entries.size()));
    std::string content;
    content.reserve(gTab.entries.size() * sizeof(passwdEntry));
    for (const auto& e : gTab.entries)
        content.append(reinterpret_cast<const char*>(&e.second), sizeof e.second);
    const int rc = replacePasswdFile(gTab.path, content);
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "replacePasswdFile");
        return failWith(rc);
    }
    gTab.unsaved.clear();
    identityOf(gTab.path, &gTab.loaded);
    return 0;
}

int passwdTabError() {
    return tLastError;
}

void resetPasswordTable_() {
    std::lock_guard<std::recursive_mutex> tableGuard(gFileMutex);
    gTab = tableState();
    passwdLoadTime = 0;
}

int recordNameIsOwn_(const char* name) {
    if (name == nullptr || *name == '\0')
        return 0;
    const std::string lower = lowerKey(name);
    if (lower == name)
        return 1;
    int mine = -1, other = -1;
    if (getOSUid_(name, &mine) != 0)
        return 0;
    return getOSUid_(lower.c_str(), &other) != 0 || other == mine ? 1 : 0;
}

char* getNQXUserPass_(const char* name) {
    static const char fname[] = "getNQXUserPass_";
    const std::string path = passwdFilePath();
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errno == ENOENT)
            nq_logmsg(LOG_ERR, "%s: Password file <%s> doesn't exist", fname, path.c_str());
        else
            nq_logmsg(LOG_ERR, "%s: Failed to open password file <%s>: %m", fname, path.c_str());
        return nullptr;
    }
    char* out = static_cast<char*>(calloc(65, 1));
    if (out == nullptr) {
        nq_logmsg(LOG_ERR, "%s: malloc failed", fname);
        fclose(f);
        return nullptr;
    }
    passwdEntry rec;
    for (;;) {
        if (fread(&rec, sizeof rec, 1, f) != 1) {
            if (ferror(f)) {
                nq_logmsg(LOG_ERR, "%s: password file <%s> corrupted: %m", fname, path.c_str());
                free(out);
                out = nullptr;
            }
            break;
        }
        if (name != nullptr && strcasecmp(fieldText(rec.userName).c_str(), name) == 0) {
            memcpy(out, rec.text, 64);
            break;
        }
    }
    fclose(f);
    return out;
}

int storedPasswordOf(const char* user, std::string* password) {
    password->clear();
    char* text = getNQXUserPass_(user);
    char* plain = text != nullptr && text[0] != '\0' ? decryptPassNQX(text) : nullptr;
    free(text);
    if (plain == nullptr)
        return NQE_NO_PASSWD;
    password->assign(plain);
    memset(plain, 0, password->size());
    free(plain);
    return 0;
}
