#include "nt/idmap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "msg/rec_conf.h"
#include "nt/security.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/procutil.h"
#include "util/strutil.h"
#include "util/userdomain.h"

namespace {

typedef int (*nqxUserFn)(char*, unsigned);
typedef int (*nqxUserByNameFn)(const char*, const char*, char*, unsigned);
typedef int (*nqxUserByUidFn)(int, char*, unsigned);
typedef int (*osUserNameFn)(const char*, char*, unsigned, char*, unsigned);
typedef int (*osUidFn)(const char*, int*);

struct idLibOps {
    int initialised = 0;
    int failed = 0;
    void* module = nullptr;
    nqxUserFn getNQXUser = nullptr;
    nqxUserByNameFn getNQXUserByName = nullptr;
    nqxUserByUidFn getNQXUserByUid = nullptr;
    osUserNameFn getOSUserName = nullptr;
    osUidFn getOSUid = nullptr;
};

idLibOps gOps;
std::unique_ptr<std::once_flag> gOnce(new std::once_flag);
int gKeepDomain = 0;

const char kLibName[] = "zebid.so";
const char kInit[] = "initIdLib";

void setDefaultIdOps(idLibOps* t) {
    t->getNQXUser = defGetNQXUser;
    t->getNQXUserByName = defGetNQXUserByName;
    t->getNQXUserByUid = defGetNQXUserByUid;
    t->getOSUserName = defGetOSUserName;
    t->getOSUid = defGetOSUid;
}

void refuse(idLibOps* t) {
    t->failed = 1;
    t->getNQXUser = nullptr;
    t->getNQXUserByName = nullptr;
    t->getNQXUserByUid = nullptr;
    t->getOSUserName = nullptr;
    t->getOSUid = nullptr;
}

void initIdLib(idLibOps* t) {
    t->initialised = 1;
    const char* dir = nqParamValue(NQP_NQX_SERVERDIR);
    if (dir == nullptr || *dir == '\0') {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: No id library found, using defaults", kInit);
        setDefaultIdOps(t);
        return;
    }
    std::string path = std::string(dir) + "/" + kLibName;
    // Whether there is one at all (without opening it: a FIFO would wait).
    const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: %s() failed, %m.", kInit, "open");
        setDefaultIdOps(t);
        return;
    }
    close(fd);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Loading library from path %s", kInit, path.c_str());
    // The checked file is the loaded one: it is loaded through the open
    // descriptor, so a rename between the check and the load changes
    // nothing.
    void* module = loadOwnedLibrary(path.c_str(), kInit);
    if (module == nullptr && errno == EPERM) {
        refuse(t);
        return;
    }
    if (module == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: No id library loaded (%s), using defaults", kInit, dlerror());
        setDefaultIdOps(t);
        return;
    }
    t->module = module;
    static const char* const names[] = {"getNQXUser_", "getNQXUserByName_", "getNQXUserByUid_",
                                        "getOSUserName_", "getOSUid_"};
    void* fns[5];
    for (int i = 0; i < 5; i++) {
        fns[i] = dlsym(module, names[i]);
        if (fns[i] == nullptr) {
            nq_logmsg(LOG_ERR, "%s: Error loading symbol %s from library %s: %s", kInit, names[i],
                      path.c_str(), dlerror());
            refuse(t);  // the library stays loaded
            return;
        }
    }
    t->getNQXUser = reinterpret_cast<nqxUserFn>(fns[0]);
    t->getNQXUserByName = reinterpret_cast<nqxUserByNameFn>(fns[1]);
    t->getNQXUserByUid = reinterpret_cast<nqxUserByUidFn>(fns[2]);
    t->getOSUserName = reinterpret_cast<osUserNameFn>(fns[3]);
    t->getOSUid = reinterpret_cast<osUidFn>(fns[4]);
}

idLibOps* ops() {
    std::call_once(*gOnce, [] { initIdLib(&gOps); });
    if (gOps.failed) {
        nqerrno = NQE_INTERNAL;
        return nullptr;
    }
    return &gOps;
}

int result(int rc) {
    if (rc == 0)
        return 0;
    nqerrno = rc;
    return -1;
}

// One name-service lookup of an account; 1 found, 0 not, -1 failing.
struct pwSlot {
    struct passwd record;
    std::vector<char> scratch;
};

int lookupAccount(const char* name, pwSlot* slot) {
    if (slot->scratch.empty()) {
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        slot->scratch.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
    }
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name, &slot->record, slot->scratch.data(), slot->scratch.size(),
                            &found)) == ERANGE &&
           slot->scratch.size() < (1u << 20))
        slot->scratch.resize(slot->scratch.size() * 2);
    if (rc != 0)
        return -1;
    return found != nullptr ? 1 : 0;
}

int lookupUid(uid_t uid, pwSlot* slot) {
    if (slot->scratch.empty())
        slot->scratch.resize(16384);
    struct passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &slot->record, slot->scratch.data(), slot->scratch.size(),
                            &found)) == ERANGE &&
           slot->scratch.size() < (1u << 20))
        slot->scratch.resize(slot->scratch.size() * 2);
    if (rc != 0)
        return -1;
    return found != nullptr ? 1 : 0;
}

// The cluster name of an account in a domain, into buf.  0 or 3.
int formatName(const std::string& domain, const std::string& account, char* buf, unsigned len) {
    std::string name =
        (!gKeepDomain && isUserDomain(domain.c_str())) ? account : domain + "\\" + account;
    if (name.size() + 1 > len)
        return NQE_BAD_ARGS;
    memcpy(buf, name.c_str(), name.size() + 1);
    upperCaseDomain_(buf);
    return 0;
}

bool copyOut(const std::string& text, char* buf, unsigned len) {
    if (text.size() + 1 > len)
        return false;
    memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

// ---- The defaults ---------------------------------------------------------------

int defGetNQXUser(char* buf, unsigned len) {
    if (buf == nullptr || len == 0)
        return NQE_BAD_ARGS;
    *buf = '\0';
    pwSlot slot;
    if (lookupUid(getuid(), &slot) != 1)
        return NQE_BAD_USER;
    std::string account = slot.record.pw_name;
    // Off the main thread the environment stays as it is; that is no
    // failure of the mapping.
    int saved = nqerrno;
    setEnv_("NQX_EXECUTE_DOMAIN", ".");
    nqerrno = saved;
    const char* map = getenv("NQX_ACCOUNT_MAP");
    if (map != nullptr && strncasecmp(map, "lower", 5) == 0)
        for (char& c : account)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    int rc = formatName(".", account, buf, len);
    if (rc == 0 && (logClass & LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s(win) nqxUserName is %s ", "defGetNQXUser", buf);
    return rc;
}

int defGetNQXUserByName(const char* account, const char* domain, char* buf, unsigned len) {
    if (buf == nullptr || len == 0)
        return NQE_BAD_ARGS;
    *buf = '\0';
    if (account == nullptr || domain == nullptr)
        return NQE_BAD_ARGS;
    return formatName(domain, account, buf, len);
}

int defGetNQXUserByUid(int uid, char* buf, unsigned len) {
    if (buf == nullptr || len == 0)
        return NQE_BAD_ARGS;
    *buf = '\0';
    pwSlot slot;
    if (lookupUid(static_cast<uid_t>(uid), &slot) != 1)
        return NQE_BAD_USER;
    return formatName(".", slot.record.pw_name, buf, len);
}

int defGetOSUserName(const char* name, char* account, unsigned alen, char* domain, unsigned dlen) {
    if (name == nullptr || account == nullptr || domain == nullptr || alen == 0 || dlen == 0)
        return NQE_BAD_ARGS;
    *account = *domain = '\0';
    const char* bs = strchr(name, '\\');
    std::string acct, dom;
    if (bs != nullptr) {
        dom.assign(name, bs);
        acct = bs + 1;
        if (dom.empty() || acct.empty())
            return NQE_BAD_USER;
    } else {
        const char* exec = getenv("NQX_EXECUTE_DOMAIN");
        acct = name;
        if (*name == '\0')
            return NQE_BAD_USER;
        if (exec != nullptr && *exec != '\0' && isUserDomain(exec)) {
            dom = exec;
        } else {
            char* found = findUserDomain(name);
            if (found == nullptr)
                return NQE_BAD_USER;
            dom = found;
            free(found);
        }
    }
    if (!copyOut(acct, account, alen) || !copyOut(dom, domain, dlen)) {
        *account = *domain = '\0';
        return NQE_BAD_ARGS;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s osUserName is %s and domainName is %s  ", "defGetOSUserName",
                  account, domain);
    return 0;
}

int defGetOSUid(const char* name, int* uid) {
    if (uid == nullptr)
        return NQE_BAD_ARGS;
    *uid = -1;
    char account[512], domain[512];
    int rc = defGetOSUserName(name, account, sizeof account, domain, sizeof domain);
    if (rc != 0)
        return rc;
    pwSlot slot;
    if (lookupAccount(account, &slot) != 1)
        return NQE_BAD_USER;
    *uid = static_cast<int>(slot.record.pw_uid);
    return 0;
}

// ---- The entry points -------------------------------------------------------------

int getNQXUser_(char* buf, unsigned len) {
    idLibOps* t = ops();
    return t == nullptr ? -1 : result(t->getNQXUser(buf, len));
}

int getNQXUserByName_(const char* account, const char* domain, char* buf, unsigned len) {
    idLibOps* t = ops();
    return t == nullptr ? -1 : result(t->getNQXUserByName(account, domain, buf, len));
}

int getNQXUserByUid_(int uid, char* buf, unsigned len) {
    idLibOps* t = ops();
    return t == nullptr ? -1 : result(t->getNQXUserByUid(uid, buf, len));
}

int getOSUserName_(const char* name, char* account, unsigned alen, char* domain, unsigned dlen) {
    idLibOps* t = ops();
    if (t == nullptr)
        return -1;
    if (name == nullptr || account == nullptr || domain == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    return result(t->getOSUserName(name, account, alen, domain, dlen));
}

int getOSUid_(const char* name, int* uid) {
    idLibOps* t = ops();
    if (t == nullptr)
        return -1;
    if (name == nullptr || uid == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    return result(t->getOSUid(name, uid));
}

int idLibUsable() {
    return ops() != nullptr ? 1 : 0;
}

int setKeepDomain4BaseCmd(int value) {
    if (value != 0 && value != 1)
        return 3;
    int old = gKeepDomain;
    gKeepDomain = value;
    return old;
}

char* findUserDomain(const char* account) {
    if (account == nullptr || *account == '\0')
        return nullptr;
    pwSlot slot;
    for (const std::string& d : userDomains()) {
        if (d.size() + strlen(account) > 80)
            return nullptr;
        // Every domain's accounts come from the one name service.
        int rc = lookupAccount(account, &slot);
        if (rc == 1)
            return strdup(d.c_str());
        nqerrno = rc == 0 ? NQE_BAD_USER : NQE_SYS_CALL;
    }
    return nullptr;
}

// ---- Account records ------------------------------------------------------------------

namespace {

// One lookup of a cluster user's account record into the slot.
bool lookupClusterUser(const char* name, pwSlot* slot) {
    if (name == nullptr || *name == '\0')
        return false;
    char account[512], domain[512];
    const int saved = nqerrno;
    if (getOSUserName_(name, account, sizeof account, domain, sizeof domain) != 0) {
        nqerrno = saved;
        return false;
    }
    return lookupAccount(account, slot) == 1;
}

}  // namespace

const struct passwd* getpwnamTwice(const char* name) {
    thread_local pwSlot slot;
    for (int attempt = 0; attempt < 2; attempt++)
        if (lookupClusterUser(name, &slot))
            return &slot.record;
    return nullptr;
}

const struct group* getgrnamTwice(const char* name) {
    if (name == nullptr || *name == '\0')
        return nullptr;
    // Groups are the computer's own, whatever domain the name gives.
    const char* slash = strchr(name, '\\');
    const char* group = slash != nullptr ? slash + 1 : name;
    if (*group == '\0')
        return nullptr;
    thread_local struct group record;
    thread_local std::vector<char> scratch;
    if (scratch.empty()) {
        long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
        scratch.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        struct group* found = nullptr;
        int rc;
        while ((rc = getgrnam_r(group, &record, scratch.data(), scratch.size(), &found)) ==
                   ERANGE &&
               scratch.size() < (1u << 20))
            scratch.resize(scratch.size() * 2);
        if (rc == 0 && found != nullptr)
            return &record;
    }
    return nullptr;
}

const struct passwd* getpwnamRetry_(const char* name) {
    const struct passwd* pw = getpwnamTwice(name);
    if (pw == nullptr)
        nqerrno = NQE_BAD_USER;
    return pw;
}

const struct passwd* getpwnamHome(const char* name) {
    thread_local pwSlot slot;
    if (lookupClusterUser(name, &slot))
        return &slot.record;
    nqerrno = NQE_BAD_USER;
    return nullptr;
}

int sameId(int id) {
    return id;
}

const struct passwd* getpwnamRetry(const char* name, const char* caller) {
    const char* text = nqParamValue(NQP_NQX_GETPWNAM_RETRY);
    int retries = 3;
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        long v = strtol(text, &end, 10);
        if (*end == '\0' && v >= 0 && v < 1000)
            retries = static_cast<int>(v);
    }
    for (int pass = 1; pass <= retries + 1; pass++) {
        const struct passwd* pw = getpwnamRetry_(name);
        if (pw != nullptr)
            return pw;
        if (pass <= retries) {
            nq_logmsg(LOG_DEBUG1, "%s: getpwnqxuser_(%s) failed %d times:%m",
                      caller != nullptr ? caller : "getpwnamRetry", name ? name : "", pass);
            sleep(1);
        }
    }
    nqerrno = NQE_BAD_USER;
    return nullptr;
}

int updateUserCacheEntry(userCacheEntry* entry, const struct passwd* record) {
    if (entry == nullptr)
        return NQE_BAD_ARGS;
    try {
        entry->name = record != nullptr && record->pw_name != nullptr ? record->pw_name : "";
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "updateUserCacheEntry", "calloc");
        return NQE_NO_MEMORY;
    }
    entry->found = record != nullptr;
    entry->uid = record != nullptr ? record->pw_uid : 0;
    entry->gid = record != nullptr ? record->pw_gid : 0;
    entry->when = pfTime();
    return 0;
}

void freeUserCacheEntry(userCacheEntry* entry) {
    if (entry != nullptr)
        *entry = userCacheEntry();
}

namespace {
std::mutex gCacheLock;
std::unordered_map<std::string, userCacheEntry> gCache;
}  // namespace

const struct passwd* getpwnqxuserEnh(const char* name) {
    thread_local struct passwd out;
    thread_local std::string outName;
    if (name == nullptr) {
        nqerrno = NQE_BAD_USER;
        return nullptr;
    }
    time_t now = pfTime();
    {
        std::lock_guard<std::mutex> guard(gCacheLock);
        auto it = gCache.find(name);
        if (it != gCache.end() && now - it->second.when < (it->second.found ? 86400 : 60)) {
            if (!it->second.found) {
                nqerrno = NQE_BAD_USER;
                return nullptr;
            }
            memset(&out, 0, sizeof out);
            outName = it->second.name;
            out.pw_name = &outName[0];
            out.pw_uid = it->second.uid;
            out.pw_gid = it->second.gid;
            return &out;
        }
    }
    const struct passwd* pw = getpwnamRetry_(name);
    std::lock_guard<std::mutex> guard(gCacheLock);
    // Replaces an expired entry: one per name.
    if (updateUserCacheEntry(&gCache[name], pw) != 0)
        gCache.erase(name);
    return pw;
}

void resetIdLib_() {
    if (gOps.module != nullptr)
        dlclose(gOps.module);
    gOps = idLibOps();
    gOnce.reset(new std::once_flag);
    gKeepDomain = 0;
    std::lock_guard<std::mutex> guard(gCacheLock);
    gCache.clear();
}

void registerLockUserLookup_() {
    setLockUserByUidHook_(getNQXUserByUid_);
}
