// Reading a configuration file whole and replacing it through a temporary
// file, fsync and rename, so that an edit never leaves a file half written.
#include "util/filerewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/system.h"
#include "util/logger.h"

namespace {

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            close(fd);
    }
};

// The directory part of a path ("." for a bare name).
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a rewrite replaces: the link's target when links are followed.
int resolveTarget(const char* caller, const char* path, int followLink, std::string* target) {
    struct stat st;
    if (!followLink || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) {
        *target = path;
        return 0;
    }
    std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
    if (!real) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %m", caller, "realpath", path);
        return -1;
    }
    *target = real.get();
    return 0;
}

// The temporary files of earlier rewrites of the same file that were
// killed before their rename: this process's user's own plain files of
// the form ".<name>.XXXXXX", untouched for a minute (a rewrite still
// running elsewhere keeps its file).
void clearLeftovers(const std::string& dir, const std::string& base) {
    const std::string prefix = "." + base + ".";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const time_t now = time(nullptr);
    while (const struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid() || st.st_nlink != 1 || now - st.st_mtime < 60)
            continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

mode_t creationMode() {
    mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

int readWholeFile(const char* caller, const char* path, std::string* text, int noFollow) {
    int flags = O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    FdCloser fd{open(path, flags)};
    if (fd.fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "fopen", path);
        return -1;
    }
    text->clear();
    std::vector<char> buf(65536);
    for (;;) {
        ssize_t n = read(fd.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "fread", path);
            return -1;
        }
        if (n == 0)
            break;
        text->append(buf.data(), static_cast<size_t>(n));
    }
    return 0;
}

int rewriteFileSafely(const char* caller, const char* path, const std::string& text, int followLink,
                      const struct stat* modeFrom) {
    std::string target;
    if (resolveTarget(caller, path, followLink, &target) != 0)
        return -1;
    std::string dir = dirOf(target);
    clearLeftovers(dir, baseOf(target));
    std::string tmpl = dir + "/." + baseOf(target) + ".XXXXXX";
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    FdCloser fd{mkostemp(tmpName.data(), O_CLOEXEC)};
    if (fd.fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, "freopen", path);
        return -1;
    }
    const char* tmp = tmpName.data();
    auto fail = [&](const char* call, bool withPath) {
        if (withPath)
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", caller, call, path);
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed.", caller, call);
        unlink(tmp);
        return -1;
    };

    // The new file takes the old one's mode and owner before it replaces it.
    struct stat old;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    if (stat(target.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
        uid = old.st_uid;
        gid = old.st_gid;
    } else if (modeFrom != nullptr) {
        mode = modeFrom->st_mode & 07777;
        uid = modeFrom->st_uid;
        gid = modeFrom->st_gid;
    } else {
        mode = creationMode();
        uid = geteuid();
        gid = getegid();
    }
    if (fchmod(fd.fd, mode) != 0)
        return fail("fchmod", true);
    if ((uid != geteuid() || gid != getegid()) && fchown(fd.fd, uid, gid) != 0)
        return fail("fchown", true);

    if (pfWriteAll(fd.fd, text.data(), text.size()) != 0)
        return fail("fwrite", false);
    if (fsync(fd.fd) != 0)
        return fail("fsync", true);
    if (close(fd.fd) != 0) {
        fd.fd = -1;
        return fail("fclose", true);
    }
    fd.fd = -1;
    if (rename(tmp, target.c_str()) != 0)
        return fail("rename", true);
    // The rename itself reaches the disk with the directory.
    FdCloser dirFd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dirFd.fd >= 0)
        fsync(dirFd.fd);
    return 0;
}
