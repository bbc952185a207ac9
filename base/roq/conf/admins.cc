// The administrator sections of the cluster file and the administrator
// list they build.  Users and groups come from the name service; see
// admins.h for how names resolve.
#include "base/roq/conf/admins.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/startvars.h"
#include "nt/account.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {
adminList clusterAdminStore = {0, nullptr, nullptr, nullptr};
}  // namespace
const adminList& clusterAdmins = clusterAdminStore;
adminList parsedAdmins = {0, nullptr, nullptr, nullptr};

namespace {

const char kLabel[] = "for NQX administrator";
enum { NAME_BUF = 40 };

struct adminSections {
    int handed = 0;            // sections given to getClusAdmins
    std::string lastAccepted;  // name of the last section accepted
    bool parsedOnce = false;   // getAdmins has run before
};
adminSections& sections() {
    static adminSections s;
    return s;
}

// Room for n entries in three fresh arrays; false (nothing kept) without
// memory.
bool allocArrays(adminList* list, int n) {
    size_t count = static_cast<size_t>(n > 0 ? n : 1);
    list->adminIds = static_cast<int*>(calloc(count, sizeof(int)));
    list->adminGIds = static_cast<int*>(calloc(count, sizeof(int)));
    list->adminNames = static_cast<char**>(calloc(count, sizeof(char*)));
    if (list->adminIds && list->adminGIds && list->adminNames)
        return true;
    freeAdminList(list);
    return false;
}

// Appends an entry without checks; false without memory.
bool appendEntry(adminList* list, int uid, int gid, const char* name) {
    char* copy = strdup(name);
    if (copy == nullptr)
        return false;
    list->adminIds[list->nAdmins] = uid;
    list->adminGIds[list->nAdmins] = gid;
    list->adminNames[list->nAdmins] = copy;
    list->nAdmins++;
    return true;
}

bool hasName(const adminList* list, const char* name) {
    for (int i = 0; i < list->nAdmins; i++)
        if (strcmp(list->adminNames[i], name) == 0)
            return true;
    return false;
}

// Puts every listed member of the group in the list; false when a
// putInLists failed.
bool putGroupMembers(const std::vector<std::string>& members, adminList* list, int* capacity) {
    for (const std::string& m : members)
        if (putInLists(m.c_str(), list, capacity, kLabel) < 0)
            return false;
    return true;
}

// The debug-mode administrator: the invoking user alone.  0 or -1.
int invokerOnly(const char* fn) {
    char name[NAME_BUF];
    if (getNQXUser_(name, sizeof name) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fn, "getNQXUser_");
        return -1;
    }
    adminList one = {0, nullptr, nullptr, nullptr};
    if (!allocArrays(&one, 1) ||
        !appendEntry(&one, static_cast<int>(getuid()), static_cast<int>(getgid()), name)) {
        freeAdminList(&one);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        return -1;
    }
    takeClusterAdmins(&one);
    return 0;
}

// After a vertical value line: an End line that follows directly belongs
// to this section and is read, so that a correct file draws no stray-line
// warning; anything else is left for the Begin-line search.
void takeEndLine(FILE* fp, int* lineNum, const char* fname, const char* section) {
    long pos = ftell(fp);
    int saved = *lineNum;
    char* line = readNonBlankLine_(fp, lineNum, 1);
    if (line != nullptr && atSectionEnd(line, fname, lineNum, section))
        return;
    if (pos >= 0 && fseek(fp, pos, SEEK_SET) == 0)
        *lineNum = saved;
}

}  // namespace

void freeAdminList(adminList* list) {
    if (list->adminNames != nullptr)
        for (int i = 0; i < list->nAdmins; i++)
            free(list->adminNames[i]);
    free(list->adminNames);
    free(list->adminIds);
    free(list->adminGIds);
    *list = {0, nullptr, nullptr, nullptr};
}

int putInLists(const char* name, adminList* list, int* capacity, const char* label) {
    static const char fn[] = "putInLists";
    const struct passwd* pw = getpwnamRetry_(name);
    if (pw == nullptr && (logClass & LC_TRACE))
        nq_logmsg(LOG_DEBUG, "%s: <%s> is not a valid user on this host", fn, name);
    if (hasName(list, name)) {
        nq_logmsg(LOG_WARNING, "%s: Duplicate user name <%s> %s; ignored", fn, name, label);
        return 0;
    }
    int uid = pw ? static_cast<int>(pw->pw_uid) : -1;
    int gid = pw ? static_cast<int>(pw->pw_gid) : -1;
    bool ok = list->nAdmins < *capacity && appendEntry(list, uid, gid, name);
    if (ok && list->nAdmins >= *capacity) {
        size_t n = static_cast<size_t>(*capacity) * 2;
        auto* ids = static_cast<int*>(realloc(list->adminIds, n * sizeof(int)));
        if (ids != nullptr)
            list->adminIds = ids;
        auto* gids = static_cast<int*>(realloc(list->adminGIds, n * sizeof(int)));
        if (gids != nullptr)
            list->adminGIds = gids;
        auto* names = static_cast<char**>(realloc(list->adminNames, n * sizeof(char*)));
        if (names != nullptr)
            list->adminNames = names;
        ok = ids && gids && names;
        if (ok)
            *capacity = static_cast<int>(n);
    }
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "realloc");
        freeAdminList(list);
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    return 0;
}

adminList* getAdmins(const char* text) {
    static const char fn[] = "getAdmins()";
    if (sections().parsedOnce)
        freeAdminList(&parsedAdmins);
    sections().parsedOnce = true;
    parsedAdmins.nAdmins = 0;
    std::vector<std::string> words = splitBlankWords_(text);
    if (words.empty())
        return &parsedAdmins;
    int capacity = static_cast<int>(words.size());
    if (!allocArrays(&parsedAdmins, capacity)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "malloc");
        return &parsedAdmins;
    }
    for (const std::string& w : words) {
        const char* word = w.c_str();
        std::vector<std::string> members;
        bool ok;
        if (getpwnamRetry_(word) != nullptr) {
            char user[NAME_BUF], domain[NAME_BUF];
            if (getOSUserName_(word, user, sizeof user, domain, sizeof domain) < 0) {
                if (logClass & LC_AUTH)
                    nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed. %M", fn, "getOSUserName_", word);
                ok = putInLists(word, &parsedAdmins, &capacity, kLabel) == 0;
            } else if (strcmp(domain, ".") == 0) {
                ok = putInLists(word, &parsedAdmins, &capacity, kLabel) == 0;
            } else if (getgrnamMembers_(word, &members)) {
                ok = putGroupMembers(members, &parsedAdmins, &capacity);
            } else {
                ok = putInLists(word, &parsedAdmins, &capacity, kLabel) == 0;
            }
        } else if (getgrnamMembers_(word, &members)) {
            ok = putGroupMembers(members, &parsedAdmins, &capacity);
        } else {
            ok = putInLists(word, &parsedAdmins, &capacity, kLabel) == 0;
        }
        if (!ok)
            break;
    }
    return &parsedAdmins;
}

int setAdmins(const adminList* list, int mode) {
    const adminList* first = mode == 1 ? &clusterAdmins : list;
    const adminList* second = mode == 1 ? list : mode == 2 ? &clusterAdmins : nullptr;
    adminList fresh = {0, nullptr, nullptr, nullptr};
    int room = first->nAdmins + (second ? second->nAdmins : 0);
    bool ok = allocArrays(&fresh, room);
    for (int i = 0; ok && i < first->nAdmins; i++)
        ok = appendEntry(&fresh, first->adminIds[i], first->adminGIds[i], first->adminNames[i]);
    for (int i = 0; ok && second && i < second->nAdmins; i++)
        if (!hasName(&fresh, second->adminNames[i]))
            ok = appendEntry(&fresh, second->adminIds[i], second->adminGIds[i],
                             second->adminNames[i]);
    if (!ok) {
        freeAdminList(&fresh);
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "setAdmins()", "malloc");
        return -1;
    }
    takeClusterAdmins(&fresh);
    return 0;
}

int getClusAdmins(const char* text, const char* fname, int* lineNum, const char* section) {
    static const char fn[] = "getClusAdmins()";
    adminSections& s = sections();
    if (s.handed >= 2) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): More than one %s section defined; ignored.", fn, fname,
                  *lineNum, section);
        return -1;
    }
    s.handed++;
    if (s.lastAccepted == section) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): section <%s> is multiply specified; ignoring the section",
                  fn, fname, *lineNum, section);
        return -1;
    }
    nqerrno = 0;
    adminList* parsed = getAdmins(text);
    if (parsed->nAdmins == 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): No valid user for section %s: %s", fn, fname, *lineNum,
                  section, text ? text : "");
        return -1;
    }
    int mode = 3;
    if (strcmp(section, "clustermanager") == 0 && s.lastAccepted == "clusteradmins")
        mode = 2;
    else if (strcmp(section, "clusteradmins") == 0 && s.lastAccepted == "clustermanager")
        mode = 1;
    if (setAdmins(parsed, mode) < 0)
        return -1;
    s.lastAccepted = section;
    return 0;
}

int domanager(FILE* fp, const char* fname, int* lineNum, const char* section) {
    static const char fn[] = "domanager()";
    static const char kMissing[] =
        "%s: Administrators field in ClusterAdmins section is missing or is not valid.";
    char* line = readNonBlankLine_(fp, lineNum, 1);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname, *lineNum, section);
        return -1;
    }
    if (atSectionEnd(line, fname, lineNum, section)) {
        nq_logmsg(LOG_ERR, kMissing, fn);
        return -1;
    }
    confKey keys[] = {
        {strcmp(section, "clustermanager") == 0 ? "MANAGER" : "ADMINISTRATORS", nullptr, -1},
        {nullptr, nullptr, -1}};
    bool debugInvoker = debugLevel == 1 || debugLevel == 2;
    if (debugInvoker && invokerOnly(fn) < 0)
        return -1;
    // The value, horizontal or vertical; in debug mode a bad section is
    // only reported as a missing value.
    if (strchr(line, '=') != nullptr) {
        if (readHvalues(keys, line, fp, fname, lineNum, debugInvoker ? 0 : 1, section) < 0) {
            if (debugInvoker)
                nq_logmsg(LOG_ERR, kMissing, fn);
            return -1;
        }
    } else {
        if (matchKeywordLine(keys, line, 1) != 1) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): keyword line format error for section %s, ignoring section", fn,
                      fname, *lineNum, section);
            doSkipSection(fp, lineNum, fname, section);
            return -1;
        }
        line = readNonBlankLine_(fp, lineNum, 1);
        if (line == nullptr) {
            // A keyword line without its value line leaves the cluster
            // without administrators: refused like a section cut short.
            nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", fn, fname, *lineNum,
                      section);
            return -1;
        }
        if (atSectionEnd(line, fname, lineNum, section)) {
            nq_logmsg(LOG_ERR, kMissing, fn);
            return -1;
        }
        if (fillColumnValues(keys, line) < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): values do not match keys for section %s, ignoring section", fn,
                      fname, *lineNum, section);
            doSkipSection(fp, lineNum, fname, section);
            return -1;
        }
        takeEndLine(fp, lineNum, fname, section);
    }
    char* value = keys[0].value;
    keys[0].value = nullptr;
    int rc;
    if (debugInvoker) {
        rc = value != nullptr && *value != '\0' ? 0 : -1;
        if (rc == 0 && checkMode && (logClass & LC_TRACE))
            nq_logmsg(LOG_DEBUG,
                      "%s: %s(%d): The cluster manager is the invoker <%s> in debug mode", fn,
                      fname, *lineNum, clusterAdmins.adminNames[0]);
        if (rc < 0)
            nq_logmsg(LOG_ERR, kMissing, fn);
    } else {
        rc = getClusAdmins(value ? value : "", fname, lineNum, section);
    }
    free(value);
    return rc;
}

void takeClusterAdmins(adminList* fresh) {
    freeAdminList(&clusterAdminStore);
    clusterAdminStore = *fresh;
    *fresh = {0, nullptr, nullptr, nullptr};
}

void clearClusterAdmins() {
    freeAdminList(&clusterAdminStore);
}

void resetAdmins_() {
    freeAdminList(&clusterAdminStore);
    freeAdminList(&parsedAdmins);
    sections() = adminSections();
}

int copyAdminsToCluster(clusterNode* cluster) {
    const int n = clusterAdmins.nAdmins > 0 ? clusterAdmins.nAdmins : 0;
    // The copy is made whole before the old one goes, so that a failure
    // leaves the record as it was.
    auto* ids = static_cast<int*>(calloc(static_cast<size_t>(n) + 1, sizeof(int)));
    auto** names = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    char* manager = n > 0 ? strdup(clusterAdmins.adminNames[0]) : nullptr;
    bool ok = ids != nullptr && names != nullptr && (n == 0 || manager != nullptr);
    for (int i = 0; ok && i < n; i++) {
        ids[i] = clusterAdmins.adminIds[i];
        ok = (names[i] = strdup(clusterAdmins.adminNames[i])) != nullptr;
    }
    if (!ok) {
        for (int i = 0; names != nullptr && i < n; i++)
            free(names[i]);
        free(names);
        free(ids);
        free(manager);
        errno = ENOMEM;
        return -1;
    }
    if (cluster->adminNames != nullptr)
        for (int i = 0; i < cluster->nAdmins; i++)
            free(cluster->adminNames[i]);
    free(cluster->adminNames);
    free(cluster->adminIds);
    free(cluster->managerName);
    cluster->nAdmins = n;
    cluster->adminIds = ids;
    cluster->adminNames = names;
    cluster->managerId = n > 0 ? ids[0] : -1;
    cluster->managerName = manager;
    return 0;
}
