#include "msg/clusadmin.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "msg/auth.h"
#include "msg/clusquery.h"
#include "msg/hostquery.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/userdomain.h"

namespace {
std::atomic<int> gCrossPlatform{-1};
std::vector<std::string> gClusterAdmins;

bool typeIsNt(const char* type) {
    return type != nullptr && strncasecmp(type, "NT", 2) == 0;
}
}  // namespace

int isMasterCrossPlatform() {
    static const char fname[] = "isMasterCrossPlatform()";
    int known = gCrossPlatform.load();
    if (known >= 0)
        return known;
    const char* master = nq_getmastername();
    if (master == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "nq_getmastername");
        return 0;
    }
    std::string masterName = master;
    const char* masterType = nq_gethosttype(masterName.c_str());
    if (masterType == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "nq_gethosttype");
        return 0;
    }
    bool masterNt = typeIsNt(masterType);
    const char* localType = nq_gethosttype(nullptr);
    if (localType == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "nq_gethosttype");
        return 0;
    }
    int answer = masterNt != typeIsNt(localType) ? 1 : 0;
    gCrossPlatform = answer;
    return answer;
}

void loadClusterAdmins_() {
    gClusterAdmins.clear();
    int count = 0;
    nqClusterInfo* info = nq_clusterinfo(nullptr, &count, nullptr, 0, 0);
    if (info == nullptr || count < 1)
        return;
    try {
        for (int i = 0; i < info[0].nAdmins; i++)
            if (info[0].admins != nullptr && info[0].admins[i] != nullptr)
                gClusterAdmins.push_back(info[0].admins[i]);
    } catch (const std::bad_alloc&) {
        gClusterAdmins.clear();
    }
}

int isClusterAdmin_(const char* user) {
    if (user == nullptr)
        return 0;
    bool strip = nqParamValue(NQP_NQX_USER_DOMAIN) != nullptr;
    const char* name = strip ? stripUserDomain(user) : user;
    for (const std::string& admin : gClusterAdmins) {
        const char* a = strip ? stripUserDomain(admin.c_str()) : admin.c_str();
        if (strcasecmp(a, name) == 0)
            return 1;
    }
    return 0;
}

int isClusterAdminAuth_(const nqxAuth* auth) {
    if (auth == nullptr)
        return 0;
    if (auth->uid == 0)
        return 1;
    loadClusterAdmins_();
    char name[NQX_AUTH_USER_LEN + 1];
    memcpy(name, auth->userName, NQX_AUTH_USER_LEN);
    name[NQX_AUTH_USER_LEN] = '\0';
    return isClusterAdmin_(name);
}

void resetClusterAdmins_() {
    gCrossPlatform = -1;
    gClusterAdmins.clear();
}
