// Copying the kernel daemon's work directory for a snapshot.
#include "base/roq/conf/dircopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util/logger.h"

namespace {

const size_t kPathMax = 1023;  // paths of 1024 characters or more are refused

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool mkdirOne(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0)
        return true;
    // An existing plain file is not a directory.
    return errno == EEXIST && isDirectory(path);
}

void failedCopy(const char* what, const std::string& path, int err) {
    nq_logmsg(LOG_WARNING, "Failed to copy kaxd snapshot. Failed to %s (%s). Error number (%d).",
              what, path.c_str(), err);
}

// Recreates the link source at target.
int copyLink(const std::string& source, const std::string& target, int overwrite) {
    std::vector<char> buf(kPathMax + 1);
    ssize_t n = readlink(source.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
        failedCopy("copy file", source, errno);
        return 0;
    }
    buf[static_cast<size_t>(n)] = '\0';
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
        if (!overwrite)
            return 1;
        unlink(target.c_str());
    }
    if (symlink(buf.data(), target.c_str()) != 0) {
        failedCopy("copy file", source, errno);
        return 0;
    }
    return 1;
}

int copyTree(const std::string& source, const std::string& target, int overwrite, dev_t skipDev,
             ino_t skipIno) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(source.c_str()));
    if (!dir) {
        failedCopy("open file or directory", source, errno);
        return 0;
    }
    int result = 1;
    while (struct dirent* e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string from = source + "/" + e->d_name;
        std::string to = target + "/" + e->d_name;
        if (from.size() > kPathMax || to.size() > kPathMax) {
            failedCopy("copy file", from, ENAMETOOLONG);
            result = 0;
            continue;
        }
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) {
            failedCopy("access file or directory", from, errno);
            result = 0;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev == skipDev && st.st_ino == skipIno)
                continue;  // the target itself lies inside the source
            if (makeDir(to.c_str()) == 0 || copyTree(from, to, overwrite, skipDev, skipIno) == 0)
                result = 0;
        } else if (S_ISLNK(st.st_mode)) {
            if (copyLink(from, to, overwrite) == 0)
                result = 0;
        } else if (S_ISREG(st.st_mode)) {
            if (copyFile(from.c_str(), to.c_str(), overwrite) == 0)
                result = 0;
        } else {
            nq_logmsg(LOG_DEBUG, "%s: %s is not a file, directory or link; not copied",
                      "copyDirTree", from.c_str());
        }
    }
    return result;
}

}  // namespace

struct tm* copyLocalTime(time_t t, struct tm* out) {
    localtime_r(&t, out);
    return out;
}

int makeDir(const char* path) {
    if (path == nullptr || *path == '\0' || strlen(path) > kPathMax) {
        failedCopy("create directory", path ? path : "", ENAMETOOLONG);
        return 0;
    }
    std::string p = path;
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/')
            mkdir(p.substr(0, i).c_str(), 0755);  // parents; failures show below
    if (mkdirOne(p))
        return 1;
    int err = errno == EEXIST ? ENOTDIR : errno;
    nq_logmsg(
        LOG_WARNING,
        "%s: Failed to copy kaxd snapshot. Failed to create directory (%s). Error number (%d).",
        "makeDir", path, err);
    return 0;
}

int copyFile(const char* source, const char* target, int overwrite) {
    struct stat st;
    if (!overwrite && lstat(target, &st) == 0)
        return 1;
    Fd in(open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        failedCopy("copy file", source, in.fd < 0 ? errno : EINVAL);
        return 0;
    }
    Fd out(open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
    if (out.fd < 0) {
        failedCopy("copy file", source, errno);
        return 0;
    }
    char buf[65536];
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n =
            read(in.fd, buf,
                 left < static_cast<off_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the file shrank: what was there is copied
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failedCopy("copy file", source, w < 0 ? errno : ENOSPC);
                return 0;
            }
            done += w;
        }
        left -= n;
    }
    return 1;
}

int copyDirTree(const char* source, const char* target, int overwrite) {
    struct stat st;
    if (source == nullptr || stat(source, &st) != 0) {
        failedCopy("access file or directory", source ? source : "", errno);
        return 0;
    }
    struct stat tst;
    if (target == nullptr || stat(target, &tst) != 0 || !S_ISDIR(tst.st_mode)) {
        failedCopy("access file or directory", target ? target : "", target ? errno : EINVAL);
        return 0;
    }
    return copyTree(source, target, overwrite, tst.st_dev, tst.st_ino);
}
