#include "nt/token.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "msg/namecache.h"
#include "nt/idmap.h"
#include "nt/localacct.h"
#include "util/errors.h"
#include "util/logger.h"

ntUserToken* hCurrentUserToken_ = nullptr;
int tokenSessionId = 0;
std::string daemonExeDir;
int daemonId = 0;

namespace {

int noStoredPassword(const char* user, std::string* password) {
    (void)user;
    password->clear();
    return NQE_NO_PASSWD;
}

std::atomic<ntStoredPasswordFn> gPasswordLookup{noStoredPassword};

// The token of an account: its uid, gid and every group it belongs to.
bool fillToken(const struct passwd& pw, const char* user, ntUserToken* token) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size()) || count > 65536)
            return false;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    token->user = user;
    token->uid = pw.pw_uid;
    token->gid = pw.pw_gid;
    token->groups = groups;
    return true;
}

}  // namespace

void setStoredPasswordLookup(ntStoredPasswordFn fn) {
    gPasswordLookup = fn != nullptr ? fn : noStoredPassword;
}

ntUserToken* getTokenForUser_(const char* user) {
    static const char fname[] = "getTokenForUser_";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: get a user access token for user %s", fname,
                  user != nullptr ? user : "(null)");
    char account[512], domain[512];
    if (user == nullptr ||
        getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
        nq_logmsg(LOG_ERR, "%s: getOSUserName_(%s) failed: %M", fname, user ? user : "(null)");
        return nullptr;
    }
    std::string password;
    if (gPasswordLookup.load()(user, &password) != 0 || password.empty()) {
        nq_logmsg(LOG_ERR, "%s: Unable to get passwd entry for user <%s>", fname, user);
        return nullptr;
    }
    int rc = isPasswdValid(user, password.c_str());
    // Forget the clear text as soon as it has served.
    std::fill(password.begin(), password.end(), '\0');
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: LogonUser(%s,%s) failed error=%d", fname, account, domain, rc);
        return nullptr;
    }
    const struct passwd* pw = getpwnamRetry_(user);
    auto* token = new ntUserToken;
    if (pw == nullptr || !fillToken(*pw, user, token)) {
        nq_logmsg(LOG_ERR, "%s: the groups of user <%s> cannot be read", fname, user);
        delete token;
        return nullptr;
    }
    return token;
}

int getMyToken(ntUserToken* token) {
    if (token == nullptr)
        return 0;
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        if (logClass & LC_SYS)
            nq_logmsg(LOG_ERR, "%s: OpenProcessToken err %ld", "getMyToken",
                      static_cast<long>(errno));
        return 0;
    }
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0 && getgroups(n, groups.data()) < 0)
        groups.clear();
    token->user = pw.pw_name;
    token->uid = geteuid();
    token->gid = getegid();
    token->groups = groups;
    return 1;
}

int procChangeUser_(const char* user) {
    nq_logmsg(LOG_ERR,
              "%s: the calling thread cannot act as user %s on this platform; start the work "
              "with the user's token instead",
              "procChangeUser_", user != nullptr ? user : "(null)");
    return NQE_LOGON;
}

int makeSessionToken(int sessionId) {
    delete hCurrentUserToken_;
    hCurrentUserToken_ = nullptr;
    tokenSessionId = sessionId;
    return 0;
}

void setTokenSessionId(int sessionId) {
    tokenSessionId = sessionId;
}

void setDaemonIdFromPath(const char* path) {
    if (path == nullptr)
        return;
    const char* slash = strrchr(path, '/');
    daemonExeDir = slash != nullptr ? std::string(path, slash) : std::string();
    const char* name = slash != nullptr ? slash + 1 : path;
    static const struct {
        const char* prefix;
        int id;
    } ids[] = {{"roq", 3}, {"rxd", 1}, {"sorvd", 2}, {"morvd", 5}};
    for (const auto& row : ids)
        if (strncasecmp(name, row.prefix, strlen(row.prefix)) == 0) {
            daemonId = row.id;
            return;
        }
}

void setDaemonIdFromExe() {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    setDaemonIdFromPath(path);
}

namespace {
const char* daemonPath(const char* name, const char* dir, char* buf, int fallbackLevel) {
    if (daemonExeDir.empty())
        setDaemonIdFromExe();
    if (name == nullptr)
        name = "";
    snprintf(buf, 1024, "%s%s", daemonExeDir.c_str(), name);
    if (access(buf, F_OK) == 0)
        return buf;
    std::string tried = buf;
    int err = errno;
    snprintf(buf, 1024, "%s%s", dir != nullptr ? dir : "", name);
    nq_logmsg(fallbackLevel, "%s: Can't access %s: %s. Trying %s.", "getDaemonPath_", tried.c_str(),
              strerror(err), buf);
    return buf;
}
}  // namespace

const char* getDaemonPath_(const char* name, const char* dir) {
    static char buf[1024];
    return daemonPath(name, dir, buf, LOG_ERR);
}

const char* getDaemonPath2_(const char* name, const char* dir) {
    static char buf[1024];
    return daemonPath(name, dir, buf, LOG_INFO);
}

void detachConsole() {
    setsid();
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    for (int i = 0; i < 3; i++)
        if (fd != i)
            dup2(fd, i);
    if (fd > 2)
        close(fd);
}

int getBootTime(time_t* when) {
    std::ifstream in("/proc/stat");
    std::string key;
    long long value = 0;
    while (in >> key) {
        if (key == "btime" && in >> value) {
            if (when != nullptr)
                *when = static_cast<time_t>(value);
            char text[64];
            time_t t = static_cast<time_t>(value);
            ctime_r(&t, text);
            text[strcspn(text, "\n")] = '\0';
            nq_logmsg(LOG_NOTICE, "%s: Last reboot on %s", "getBootTime", text);
            return 0;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

int hostNameByteSum() {
    static std::atomic<int> kept{-1};
    int sum = kept.load();
    if (sum >= 0)
        return sum;
    const char* name = nq_getmyhostname2();
    if (name == nullptr)
        return 50;
    sum = 0;
    for (const char* p = name; *p != '\0'; p++)
        sum = (sum + static_cast<unsigned char>(*p)) % 256;
    kept = sum;
    return sum;
}
