// Request permission checks.
//
// The control-host test compares the sender's name exactly with the master
// list and the local host: a trust decision never ignores a domain.
//
// The Windows system account (uid 18, "NT AUTHORITY\SYSTEM") has no
// counterpart here: the system account is uid 0.
#include "base/roq/core/permcheck.h"

#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/core/reply.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "msg/auth.h"
#include "msg/nsreverse.h"
#include "nt/idmap.h"
#include "util/logger.h"
#include "util/masterlist.h"
#include "util/params.h"

namespace {

// The source port in host order; -1 for a family without one.
int sourcePort(const struct sockaddr* a) {
    if (a->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(a)->sin_port);
    if (a->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_port);
    return -1;
}

int adminCount() {
    return myClusterPtr != nullptr ? myClusterPtr->nAdmins : 0;
}

// The part of a name after its last backslash, or null without one.
const char* afterDomain(const char* name) {
    const char* slash = strrchr(name, '\\');
    return slash != nullptr ? slash + 1 : nullptr;
}

bool sameName(const char* a, const char* b, bool caseMatters) {
    return caseMatters ? strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// An administrator's name against a user name under the domain rules.
bool adminNameMatches(const char* admin, const char* user, bool caseMatters) {
    if (admin == nullptr || user == nullptr)
        return false;
    const char* domains = nqParamValue(NQP_NQX_USER_DOMAIN);
    if (domains != nullptr && *domains != '\0')
        return sameName(stripUserDomain(admin), stripUserDomain(user), caseMatters);
    if (simplifiedWem) {
        const char* adminUser = afterDomain(admin);
        const char* userUser = afterDomain(user);
        if (userUser == nullptr && adminUser != nullptr)
            return sameName(adminUser, user, caseMatters);
        if (userUser != nullptr && adminUser == nullptr)
            return sameName(admin, userUser, caseMatters);
    }
    return sameName(admin, user, caseMatters);
}

bool isAdminName(const char* user, bool caseMatters) {
    for (int i = 0; i < adminCount(); i++)
        if (adminNameMatches(myClusterPtr->adminNames[i], user, caseMatters))
            return true;
    return false;
}

}  // namespace

int roqPortOk(const struct sockaddr* from) {
    if (from == nullptr)
        return 0;
    if (from->sa_family != AF_INET && from->sa_family != AF_INET6) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: %s ss_family != AF_INET && ss_family != AF_INET6", "roqPortOk",
                  addrText(from, text, sizeof text));
        return 0;
    }
    if (announceTcpWaitTime >= 0 || callRoqWithTcp == 1 || virtualHostName != nullptr)
        return 1;
    const bool foreign = masterMe && findHostNodeByPeerAddr(from, "roqPortOk") == nullptr;
    const int port = sourcePort(from);
    if (port == ntohs(roqPort) || debugLevel != 0)
        return 1;
    const bool privileged = (!foreign && usePrivPorts) || (foreign && xfPrivPorts);
    if (!privileged)
        return 1;
    return port >= 512 && port <= 1023 ? 1 : 0;
}

int reqAdminOk(const nqxAuth* auth) {
    if (auth == nullptr)
        return 0;
    if (auth->options >= 0 && (auth->options & 0x1) == 0) {
        const char* cross = getenv("NQX_CROSS_UNIX_NT");
        if (cross != nullptr && strcasecmp(cross, "NO") == 0)
            return 0;
        if (adminCount() == 0)
            return 1;
        if (isAdminName(auth->userName, true))
            return 1;
        return auth->uid == 0 ? 1 : 0;
    }
    return isAdminUser(auth->uid, auth->userName);
}

int isAdminUser(int uid, const char* userName) {
    if (uid == 0)
        return 1;
    if (adminCount() == 0)
        return 1;
    return isAdminName(userName, false) ? 1 : 0;
}

int isAdminUid(int uid) {
    if (uid == 0 || adminCount() == 0)
        return 1;
    for (int i = 0; i < adminCount(); i++)
        if (myClusterPtr->adminIds[i] == uid)
            return 1;
    return 0;
}

int reqHostOk(const struct sockaddr* from) {
    const char* setting = getenv("ZEB_SLAVE_CTRL_REMOTE_HOST");
    if (setting == nullptr || strcasecmp(setting, "N") != 0)
        return 1;
    if (from == nullptr)
        return 0;
    if (virtualHostName != nullptr)
        return 1;
    char name[256];
    if (ns_getHostNameBySockaddr_(from, name, sizeof name) == nullptr) {
        char text[80];
        nq_logmsg(LOG_ERR, "%s: Cannot get host name for %s ", "reqHostOk()",
                  addrText(from, text, sizeof text));
        return 0;
    }
    // Whom to trust is decided by the exact name: a reverse answer that only
    // shares the first label with a master is another host.
    for (int i = 0; i < getMasterListCount_(); i++) {
        const char* entry = getMasterListEntry_(i);
        if (entry != nullptr && strcasecmp(entry, name) == 0)
            return 1;
    }
    const char* me = myHostPtr != nullptr ? myHostPtr->hostName : nullptr;
    return me != nullptr && strcasecmp(name, me) == 0 ? 1 : 0;
}
