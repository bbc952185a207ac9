#include "platform/system.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

int timingScale = -1;

int pfStartOnce() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_IGN;
        if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
            result = -1;
            return;
        }
        long ticks = sysconf(_SC_CLK_TCK);
        timingScale = ticks > 0 ? static_cast<int>(ticks) : 100;
    });
    return result;
}

const char* getSystemRootDir() {
    const char* root = getenv("SYSTEMROOT");
    return (root && *root) ? root : "/etc/roq";
}

int pfWriteAll(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int pfFileOwner(const char* path, uid_t* uid, gid_t* gid) {
    struct stat st;
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (stat(path, &st) != 0)
        return -1;
    if (uid)
        *uid = st.st_uid;
    if (gid)
        *gid = st.st_gid;
    return 0;
}

namespace {
std::mutex gNameLock;
std::string gNameOverride;
std::string gRealName;
}  // namespace

const char* pfProgramName() {
    std::lock_guard<std::mutex> guard(gNameLock);
    if (!gNameOverride.empty())
        return gNameOverride.c_str();
    if (gRealName.empty()) {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0) {
            buf[n] = '\0';
            const char* slash = strrchr(buf, '/');
            gRealName = slash ? slash + 1 : buf;
        } else {
            gRealName = program_invocation_short_name;
        }
    }
    return gRealName.c_str();
}

void pfSetProgramName(const char* name) {
    std::lock_guard<std::mutex> guard(gNameLock);
    gNameOverride = name ? name : "";
}
