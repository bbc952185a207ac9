// User and group accounts through the name service switch (reentrant
// calls, buffers grown on ERANGE).
#include "nt/account.h"

#include <grp.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nt/idmap.h"
#include "util/errors.h"
#include "util/logger.h"

namespace {
constexpr size_t kBufferMax = 1u << 20;
}  // namespace

int getgrnamMembers_(const char* name, std::vector<std::string>* members) {
    if (members != nullptr)
        members->clear();
    if (name == nullptr || *name == '\0')
        return 0;
    long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    group record;
    group* found = nullptr;
    int rc;
    while ((rc = getgrnam_r(name, &record, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < kBufferMax)
        scratch.resize(scratch.size() * 2);
    if (rc != 0 || found == nullptr)
        return 0;
    if (members != nullptr)
        for (char** m = record.gr_mem; m != nullptr && *m != nullptr; m++)
            members->push_back(*m);
    return 1;
}

int getUserHomeDir(const char* user, char* buf, int size) {
    static const char fname[] = "getUserHomeDir";
    if (user == nullptr || buf == nullptr || size < 1) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG2, "%s: failed, user=NULL", fname);
        return -1;
    }
    *buf = '\0';
    const char* skip = getenv("SKIP_WIN_HOMEDIR");
    if (skip != nullptr && (strcasecmp(skip, "y") == 0 || strcasecmp(skip, "yes") == 0)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: We no longer get user(%s) home directory.", fname, user);
        return -1;
    }
    const struct passwd* pw = getpwnamRetry_(user);
    if (pw == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "getOSUserName_", user);
        return -1;
    }
    snprintf(buf, static_cast<size_t>(size), "%s", pw->pw_dir != nullptr ? pw->pw_dir : "");
    return 0;
}

int getUserProfilePath(const char* user, char* buf, int size) {
    (void)size;
    if (buf != nullptr)
        *buf = '\0';
    nq_logmsg(LOG_ERR, "%s: user %s has no profile on this platform", "getUserProfilePath",
              user != nullptr ? user : "(null)");
    return -1;
}

const char* adminGroupName() {
    const char* name = getenv("NQX_ADMIN_GROUP");
    return (name != nullptr && *name != '\0') ? name : "root";
}

int getCurrentComputerName(char* buf) {
    if (buf == nullptr)
        return -1;
    char name[512];
    if (gethostname(name, sizeof name) != 0)
        return -1;
    name[sizeof name - 1] = '\0';
    for (char* p = name; *p != '\0'; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    memcpy(buf, name, strlen(name) + 1);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "Current computer: %s", buf);
    return 0;
}

int isAdminOfHost(const char* host, const char* user) {
    static const char fname[] = "isAdminOfHost";
    char me[512];
    if (host != nullptr && (getCurrentComputerName(me) != 0 || strcasecmp(host, me) != 0)) {
        nq_logmsg(LOG_ERR, "%s: only this host's administrators can be asked, not %s's", fname,
                  host);
        return -1;
    }
    if (user == nullptr)
        return -1;
    const struct passwd* pw = getpwnamRetry_(user);
    if (pw == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "GetOSUserName", user);
        return -1;
    }
    if (pw->pw_uid == 0)
        return 1;
    std::string account = pw->pw_name;
    gid_t primary = pw->pw_gid;
    long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    group record;
    group* found = nullptr;
    int rc;
    while ((rc = getgrnam_r(adminGroupName(), &record, scratch.data(), scratch.size(), &found)) ==
               ERANGE &&
           scratch.size() < kBufferMax)
        scratch.resize(scratch.size() * 2);
    if (rc != 0 || found == nullptr)
        return 0;
    if (record.gr_gid == primary)
        return 1;
    for (char** m = record.gr_mem; m != nullptr && *m != nullptr; m++)
        if (account == *m)
            return 1;
    return 0;
}
