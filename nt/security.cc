#include "nt/security.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nt/localacct.h"
#include "platform/registry.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

std::string userName(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->pw_name;
    return "UNKNOWN!";
}

std::string groupName(gid_t gid) {
    struct group gr, *found = nullptr;
    char buf[16384];
    if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
        return found->gr_name;
    return "UNKNOWN!";
}

unsigned rightsOf(mode_t bits) {
    return ((bits & 4) ? NT_RIGHT_READ : 0u) | ((bits & 2) ? NT_RIGHT_WRITE : 0u) |
           ((bits & 1) ? NT_RIGHT_EXECUTE : 0u);
}

void setName(char* out, const std::string& name) {
    snprintf(out, 512, "%s", name.c_str());
}

}  // namespace

objectSecurityInfo* getNQSecurityDescriptor(const char* systemName, const char* path, int type) {
    (void)systemName;
    if (type != 1) {
        nq_logmsg(LOG_ERR, "The second argument is incorrect.");
        return nullptr;
    }
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        nq_logmsg(LOG_ERR, "getObjectSD failed: %m.");
        return nullptr;
    }
    auto* info = static_cast<objectSecurityInfo*>(calloc(1, sizeof(objectSecurityInfo)));
    auto* aces = static_cast<aceInfo*>(calloc(3, sizeof(aceInfo)));
    if (info == nullptr || aces == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "getNQSecurityDescriptor", "malloc");
        free(info);
        free(aces);
        return nullptr;
    }
    setName(info->owner, userName(st.st_uid));
    setName(info->group, groupName(st.st_gid));
    info->aceCount = 3;
    info->aces = aces;
    setName(aces[0].name, info->owner);
    aces[0].mask = rightsOf((st.st_mode >> 6) & 7);
    setName(aces[1].name, info->group);
    aces[1].mask = rightsOf((st.st_mode >> 3) & 7);
    setName(aces[2].name, "Everyone");
    aces[2].mask = rightsOf(st.st_mode & 7);
    for (int i = 0; i < 3; i++)
        aces[i].type = NT_ACCESS_ALLOWED;
    return info;
}

void freeNQSecurityDescriptor(objectSecurityInfo* info) {
    if (info == nullptr)
        return;
    free(info->aces);
    free(info);
}

int fileOwnedSafely(int fd, uid_t uid, const char* caller, const char* path) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        nq_logmsg(LOG_WARNING, "%s: %s() failed, %m.", caller, "fstat");
        return 0;
    }
    if (st.st_uid != uid) {
        nq_logmsg(LOG_WARNING, "%s: Library %s is owned by %s, it must be owned by %s.", caller,
                  path, userName(st.st_uid).c_str(), userName(uid).c_str());
        return 0;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        nq_logmsg(LOG_WARNING, "%s: WARNING: others has write permission to Library %s.", caller,
                  path);
        return 0;
    }
    return 1;
}

namespace {

// Every directory above the file, up to "/": owned by root, and either
// writable by no one else or sticky (where others may add names but not
// take or replace root's).  Then no one but root can change which file
// the path names.
bool directoriesSafe(const std::string& file, const char* caller) {
    std::string dir = file;
    for (;;) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos) {
            nq_logmsg(LOG_WARNING, "%s: %s is not a full path.", caller, file.c_str());
            return false;
        }
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            nq_logmsg(LOG_WARNING, "%s: %s(%s) failed, %m.", caller, "open", dir.c_str());
            return false;
        }
        struct stat st;
        const bool statted = fstat(fd, &st) == 0;
        const bool sticky = statted && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
        const bool safe = sticky || fileOwnedSafely(fd, 0, caller, dir.c_str()) != 0;
        close(fd);
        if (!safe)
            return false;
        if (dir == "/")
            return true;
    }
}

}  // namespace

int openOwnedLibrary(const char* path, const char* caller) {
    if (path == nullptr)
        return -1;
    // Without blocking: a FIFO at the name must not hold the daemon.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        nq_logmsg(LOG_WARNING, "%s: %s(%s) failed, %m.", caller, "open", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        nq_logmsg(LOG_WARNING, "%s: %s is not a regular file.", caller, path);
        close(fd);
        return -1;
    }
    if (!fileOwnedSafely(fd, 0, caller, path)) {
        close(fd);
        return -1;
    }
    // The directories of the file this descriptor holds, whatever links
    // the path went through.
    char real[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), real, sizeof real - 1);
    if (n <= 0 || real[0] != '/') {
        nq_logmsg(LOG_WARNING, "%s: %s(%s) failed, %m.", caller, "readlink", self.c_str());
        close(fd);
        return -1;
    }
    real[n] = '\0';
    if (!directoriesSafe(real, caller)) {
        close(fd);
        return -1;
    }
    return fd;
}

void* loadOwnedLibrary(const char* path, const char* caller) {
    const int fd = openOwnedLibrary(path, caller);
    if (fd < 0) {
        errno = EPERM;
        return nullptr;
    }
    // Loaded through the checked descriptor: a rename or a new file at the
    // path after the check changes nothing.  The loader knows the object by
    // that name and would hand out an object already loaded under it, so
    // the descriptor stays open for the life of the process (close-on-exec):
    // its number never names another file.  Libraries are loaded a few
    // times a run.
    const std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
    void* module = dlopen(viaFd.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        close(fd);
        errno = ENOEXEC;
    }
    return module;
}

int nqxSetKeyValue(int hive, const char* subKey, const char* valueName, int set, int type,
                   const void* data, unsigned size) {
    static const char fname[] = "nqxSetKeyValue";
    if (subKey == nullptr || valueName == nullptr)
        return 87;
    if (!set) {
        if (pfRegDeleteValue(hive, subKey, valueName) != 0) {
            int err = errno == ENOENT ? 2 : (errno == EINVAL ? 87 : 1);
            nq_logmsg(LOG_ERR, "%s: RegDeleteValue failed, error %ld", fname,
                      static_cast<long>(err));
            return err;
        }
        return 0;
    }
    std::string text;
    const char* bytes = static_cast<const char*>(data);
    if (type == PF_REG_SZ) {
        if (bytes == nullptr)
            return 87;
        text.assign(bytes, strnlen(bytes, size));
    } else if (type == PF_REG_DWORD) {
        if (bytes == nullptr || size < 4)
            return 87;
        uint32_t v;
        memcpy(&v, bytes, 4);
        text = std::to_string(v);
    } else if (type == PF_REG_MULTI_SZ) {
        // Items each ended by NUL; an empty item ends the list.
        for (unsigned i = 0; bytes != nullptr && i < size && bytes[i] != '\0';) {
            size_t n = strnlen(bytes + i, size - i);
            text.append(bytes + i, n);
            text.push_back('\0');
            i += static_cast<unsigned>(n) + 1;
        }
    } else {
        return 87;
    }
    if (pfRegSetValue(hive, subKey, valueName, type, text) != 0) {
        int err = errno == EINVAL ? 87 : 1;
        nq_logmsg(LOG_ERR, "%s: RegSetValueEx failed, error %ld", fname, static_cast<long>(err));
        return err;
    }
    return 0;
}

int getUseLocalNt() {
    const char* nqx = nqParamValue(NQP_NQX_CLUSTER_ID);
    const char* zeb = nqParamValue(NQP_ZEB_CLUSTER_ID);
    if (nqx != nullptr && *nqx == '\0')
        nqx = nullptr;
    if (zeb != nullptr && *zeb == '\0')
        zeb = nullptr;
    const char* id = zebEnabled ? (zeb ? zeb : nqx) : (nqx ? nqx : zeb);
    static const char* const keys[] = {"SOFTWARE\\Oruvan Tessaron\\NQX",
                                       "SOFTWARE\\Tessaron Computing Corporation\\NQX"};
    for (const char* key : keys) {
        std::string path = id != nullptr ? std::string(key) + "\\" + id : key;
        char value[512];
        unsigned size = sizeof value - 1;
        int type = 0;
        if (queryRegKeyValue(PF_HKEY_LOCAL_MACHINE, path.c_str(), "NQX_USE_LOCAL_NT", &type, value,
                             &size) != 0)
            continue;
        value[size < sizeof value ? size : sizeof value - 1] = '\0';
        return (value[0] == 'y' || value[0] == 'Y') ? 1 : 0;
    }
    return 0;
}

int setupEventSource(int hive, const char* suffix, int create, const char* messageFile) {
    (void)hive;
    (void)suffix;
    (void)create;
    (void)messageFile;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        nq_logmsg(LOG_DEBUG, "%s: syslog needs no event source registration; nothing to do",
                  "setupEventSource");
    return 1;
}
