#include "nt/localacct.h"

#include <security/pam_appl.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "nt/idmap.h"
#include "platform/registry.h"
#include "util/logger.h"

namespace {

const char kPamService[] = "roq";

std::mutex gConfLock;
std::string gConfDir;

// What the conversation and the failure-delay callback share: PAM hands
// both the conversation's data.
struct convData {
    const char* password;
    unsigned delayUs;  // the delay PAM asked for after a failure
};

// Answers PAM's prompts: the password for a hidden prompt, nothing else.
int converse(int count, const struct pam_message** msgs, struct pam_response** out, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* replies =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr)
        return PAM_BUF_ERR;
    const char* password = static_cast<const convData*>(data)->password;
    for (int i = 0; i < count; i++) {
        if (msgs[i]->msg_style != PAM_PROMPT_ECHO_OFF)
            continue;
        replies[i].resp = strdup(password);
        if (replies[i].resp == nullptr) {
            for (int j = 0; j < i; j++)
                free(replies[j].resp);
            free(replies);
            return PAM_BUF_ERR;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

// Takes the delay that PAM would put after a failed check instead of
// sleeping it, and keeps it for the caller, who holds the answer back that
// long without holding a thread.
void keepFailDelay(int retval, unsigned usec, void* data) {
    if (retval != PAM_SUCCESS && data != nullptr)
        static_cast<convData*>(data)->delayUs = usec;
}

int logonError(int pamResult) {
    switch (pamResult) {
        case PAM_SUCCESS:
            return 0;
        case PAM_NEW_AUTHTOK_REQD:
            return NT_PASSWORD_MUST_CHANGE;
        case PAM_ACCT_EXPIRED:
            return NT_ACCOUNT_EXPIRED;
        case PAM_PERM_DENIED:
            return NT_ACCOUNT_DISABLED;
        default:
            return NT_LOGON_FAILURE;
    }
}

}  // namespace

void setPamConfDir_(const char* dir) {
    std::lock_guard<std::mutex> guard(gConfLock);
    gConfDir = dir != nullptr ? dir : "";
}

namespace {

int checkPassword(const char* user, const char* password, bool sleepFailDelay, unsigned* delayUs) {
    static const char fname[] = "isPasswdValid";
    if (user == nullptr || password == nullptr) {
        nq_logmsg(LOG_ERR, "%s: NULL parameters: user:<%p> domain<%p> passwd<%p>.", fname,
                  static_cast<const void*>(user), static_cast<const void*>(nullptr),
                  static_cast<const void*>(password));
        return NT_LOGON_BAD_ARGS;
    }
    char account[512], domain[512];
    if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "getOSUserName_", user);
        return NT_LOGON_BAD_ARGS;
    }
    int uid = -1;
    if (getOSUid_(user, &uid) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "getOSUid_", user);
        return NT_LOGON_BAD_ARGS;
    }
    std::string confDir;
    {
        std::lock_guard<std::mutex> guard(gConfLock);
        confDir = gConfDir;
    }
    convData data = {password, 0};
    struct pam_conv conv = {converse, &data};
    pam_handle_t* handle = nullptr;
    int rc = pam_start_confdir(kPamService, account, &conv,
                               confDir.empty() ? nullptr : confDir.c_str(), &handle);
    if (rc == PAM_SUCCESS && !sleepFailDelay)
        rc = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(keepFailDelay));
    if (rc == PAM_SUCCESS)
        rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(handle, PAM_SILENT);
    const char* text = pam_strerror(handle, rc);
    std::string message = text != nullptr ? text : "";
    if (handle != nullptr)
        pam_end(handle, rc);
    if (delayUs != nullptr)
        *delayUs = rc == PAM_SUCCESS ? 0 : data.delayUs;
    if (rc != PAM_SUCCESS)
        nq_logmsg(LOG_WARNING, "%s: Failed to logon user %s. %s", fname, user, message.c_str());
    return logonError(rc);
}

}  // namespace

int isPasswdValid(const char* user, const char* password) {
    return checkPassword(user, password, false, nullptr);
}

int isPasswdValidTimed(const char* user, const char* password, unsigned* delayUs) {
    return checkPassword(user, password, false, delayUs);
}

namespace {
int notHere(const char* fname) {
    nq_logmsg(LOG_ERR, "%s: managing local accounts is not available on this platform", fname);
    return 50;
}
}  // namespace

int createLocalAcct(const char*, const char*, const char*) {
    return notHere("createLocalAcct");
}

int removeLocalAcct(const char*, const char*) {
    return notHere("removeLocalAcct");
}

int chgUserPasswd(const char*, const char*, const char*, const char*) {
    return notHere("chgUserPasswd");
}

int queryRegKeyValue(int hive, const char* keyPath, const char* valueName, int* type, void* data,
                     unsigned* size) {
    static const char fname[] = "queryRegKeyValue";
    pfRegKey key;
    if (pfRegOpenKey(hive, keyPath, PF_KEY_QUERY, &key) != 0) {
        int err = errno == ENOENT ? 2 : (errno == EINVAL ? 87 : 1);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: RegOpenKeyEx failed, error %ld", fname,
                      static_cast<long>(err));
        return err;
    }
    if (valueName == nullptr)
        return 0;
    if (size == nullptr)
        return 87;
    size_t n = *size;
    int t = 0;
    int rc = pfRegQueryValue(&key, valueName, &t, data, &n);
    pfRegCloseKey(&key);
    if (rc != 0) {
        int err = errno == ERANGE ? 234 : (errno == ENOENT ? 2 : 1);
        if (err == 234)
            *size = static_cast<unsigned>(n);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: RegQueryValueEx 2 failed, error %ld", fname,
                      static_cast<long>(err));
        return err;
    }
    *size = static_cast<unsigned>(n);
    if (type != nullptr)
        *type = t;
    return 0;
}

int compareNameNoCase(const void* a, const void* b) {
    const char* const* x = static_cast<const char* const*>(a);
    const char* const* y = static_cast<const char* const*>(b);
    return strcasecmp(*x, *y);
}
