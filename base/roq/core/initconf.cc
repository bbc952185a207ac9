// Start-up helpers and the configuration of a master candidate.
//
// Accounts are looked up through NSS; root stands for the Local System
// account, under which the service runs.
#include "base/roq/core/initconf.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/startkeys.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/service.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/confinfo.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "base/roq/serve/reqctx.h"
#include "msg/chan.h"
#include "msg/namecache.h"
#include "util/logger.h"
#include "util/profiler.h"

void checkZebVersion(const char* version) {
    static const int mine[3] = {3, 4, 0};
    const char* p = version ? version : "";
    for (int i = 0; i < 3; i++) {
        if (*p == '\0')
            return;
        char* end = nullptr;
        long part = strtol(p, &end, 10);
        if (end == p)
            return;
        if (part < mine[i])
            return;
        if (part > mine[i]) {
            nq_logmsg(LOG_ERR, "%s: roq version is older than ZEB_ACTIVE_VERSION(%s), exiting",
                      "checkZebVersion", version);
            ExitOnLogoff("main");
        }
        p = (*end == '.') ? end + 1 : end;
    }
}

int parseLocalResources(std::vector<std::string>* names, std::vector<std::string>* values) {
    static const char fname[] = "parseLocalResources";
    names->clear();
    values->clear();
    const char* me = nq_getmyhostname2();
    if (me == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "nq_getmyhostname2");
        return -1;
    }
    const char* text = roqParams[RQP_ZEB_LOCAL_RESOURCES].value;
    if (text == nullptr || *text == '\0') {
        names->push_back("server");
        values->push_back("1");
        names->push_back("HOSTNAME");
        values->push_back(me);
        return 0;
    }
    for (const char* p = strchr(text, '['); p != nullptr; p = strchr(p, '[')) {
        const char* close = strchr(p + 1, ']');
        if (close == nullptr) {
            nq_logmsg(LOG_ERR, "%s: Error in %s().", fname, "Wrong ZEB_LOCAL_RESOURCES format");
            names->clear();
            values->clear();
            return -1;
        }
        std::string item(p + 1, close);
        p = close + 1;
        size_t blank = item.find(' ');
        if (blank == std::string::npos) {
            nq_logmsg(LOG_WARNING, "%s: Wrong resource format <[%s]>, skip this one", fname,
                      item.c_str());
            continue;
        }
        std::string value = item.substr(blank + 1);
        if (value == "scvg" || value == "svrscvg") {
            setHarvestHost();
            nq_logmsg(LOG_INFO, "%s: ROQ is running in harvesting host", fname);
        }
        names->push_back(item.substr(0, blank));
        values->push_back(value);
    }
    names->push_back("HOSTNAME");
    values->push_back(me);
    names->push_back("server");
    values->push_back("1");
    return 0;
}

int checkHarvestConflict() {
    std::vector<std::string> names, values;
    if (parseLocalResources(&names, &values) != 0)
        return 0;
    int count = 0;
    for (size_t i = 0; i < names.size(); i++)
        if (names[i] == "resource" &&
            (values[i] == "scvg" || values[i] == "svrscvg" || values[i] == "vmscvg"))
            count++;
    return count < 2 ? 1 : 0;
}

int hasGpuTopologyResource() {
    int row = findResTableNo("gpu_topology");
    if (row < 0)
        return 0;
    const resourceDef& def = allInfo.resTable[row];
    if (def.valueType != RES_STRING || !(def.flags & RESF_DYNAMIC))
        return 0;
    // The local host's resource instances come with the resource maps;
    // until then the host carries no value of it.
    return 0;
}

namespace {
const char kExecUser[] = "checkExecutionUser()";

// Ends a start; a check (-C) reports the finding and goes on.
void refuseUser(bool asCheck) {
    if (!asCheck)
        ExitOnLogoff(kExecUser);
}

void wrongAccount(const char* admin, bool asCheck) {
    nq_logmsg(LOG_ERR,
              "%s: While in simplified workload execution mode, ZEB needs to be authenticated by "
              "either the cluster administrator OS account %s or the Local System account.",
              kExecUser, admin);
    refuseUser(asCheck);
}

// An account by name through NSS; false when unknown.
bool lookupAccount(const std::string& name, uid_t* uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *uid = pw.pw_uid;
    return true;
}

bool hasVirtualHostName() {
    const char* env = getenv("VIRTUAL_HOSTNAME");
    return virtualHostName != nullptr || (env != nullptr && *env != '\0');
}
}  // namespace

void checkExecutionUser(bool asCheck) {
    // A check judges the start it stands for: one without debug options.
    if (debugLevel != 0 && !asCheck)
        return;
    const uid_t me = getuid();
    if (!simplifiedWem) {
        // Root stands for the service account: a console daemon run as root
        // has the permissions a service install gives.
        if (!inService && !hasVirtualHostName() && me != 0) {
            nq_logmsg(LOG_ERR,
                      "%s: The user who installed on this host had limited permissions, so this "
                      "host can only run under simplified workload execution mode.  This host "
                      "cannot join the cluster because the cluster uses advanced workload "
                      "execution mode.",
                      kExecUser);
            if (asCheck)
                nq_logmsg(LOG_ERR,
                          "%s: a start by this user (uid %ld) would end here: start the daemon "
                          "as root.",
                          kExecUser, static_cast<long>(me));
            else
                nq_logmsg(LOG_WARNING,
                          "%s: this start by uid %ld ends here: start the daemon as root (as "
                          "the service, systemctl start roq, has it).",
                          kExecUser, static_cast<long>(me));
            refuseUser(asCheck);
        } else if (asCheck && me != 0) {
            // What the check cannot judge is said, not passed in silence.
            nq_logmsg(LOG_NOTICE,
                      "%s: the account (uid %ld) is not checked: a start of a virtual host (-m, "
                      "VIRTUAL_HOSTNAME) does not check it; a start as a service (-S) runs as "
                      "the account the service manager gives it.",
                      kExecUser, static_cast<long>(me));
        }
        return;
    }
    if (asCheck && myClusterPtr == nullptr) {
        nq_logmsg(LOG_NOTICE,
                  "%s: the cluster administrator account is not checked: this host takes it "
                  "from the master at its start.",
                  kExecUser);
        return;
    }

    int nAdmins = myClusterPtr != nullptr ? myClusterPtr->nAdmins : 0;
    if (nAdmins != 1 || myClusterPtr->adminNames == nullptr ||
        myClusterPtr->adminNames[0] == nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s: There can only be one cluster administrator OS account in simplified "
                  "workload execution mode. The account is %d.",
                  kExecUser, nAdmins);
        refuseUser(asCheck);
        return;
    }
    if (me == 0) {
        nq_logmsg(LOG_INFO,
                  "%s: ZEB is running with the Local System account in simplified workload "
                  "execution mode.",
                  kExecUser);
        return;
    }
    const std::string admin = myClusterPtr->adminNames[0];
    size_t slash = admin.find('\\');
    if (slash != std::string::npos) {
        std::string domain = admin.substr(0, slash);
        std::string user = admin.substr(slash + 1);
        // "." is this computer: its accounts carry no domain here.
        std::string account = domain == "." ? user : admin;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG,
                      "%s: clusterAdmin: %s domainName : %s osUserName: %s AccountName: %s",
                      kExecUser, admin.c_str(), domain.c_str(), user.c_str(), account.c_str());
        uid_t uid;
        if (!lookupAccount(account, &uid)) {
            errno = ENOENT;
            nq_logmsg(LOG_ERR, "%s: LookupAccountName <%s> failed, %N", kExecUser, account.c_str());
            refuseUser(asCheck);
            return;
        }
        if (uid != me) {
            wrongAccount(admin.c_str(), asCheck);
            return;
        }
    } else {
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        if (getpwuid_r(me, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
            nq_logmsg(LOG_ERR, "%s: LookupAccountSid  failed, %N", kExecUser);
            refuseUser(asCheck);
            return;
        }
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: compare clusterAdmin : %s ROQuser : %s", kExecUser,
                      admin.c_str(), pw.pw_name);
        if (strcasecmp(admin.c_str(), pw.pw_name) != 0) {
            wrongAccount(admin.c_str(), asCheck);
            return;
        }
    }
    nq_logmsg(LOG_INFO,
              "%s: ZEB is running with the cluster administrator OS account in simplified "
              "workload execution mode.",
              kExecUser);
}

int getIsSTOWDCandidate() {
    static const char fname[] = "getIsSTOWDCandidate";
    const char* hosts = roqParams[RQP_NQX_DATA_HOSTS].value;
    if (hosts == nullptr || *hosts == '\0')
        return 0;
    const char* me = nq_getmyhostname2();
    std::string list = hosts;
    for (char *save = nullptr, *word = strtok_r(list.data(), " \t", &save); word != nullptr;
         word = strtok_r(nullptr, " \t", &save)) {
        bool addressLike = strspn(word, "0123456789.:") == strlen(word);
        if (addressLike) {
            nq_logmsg(LOG_DEBUG2,
                      "%s: ignoring bad hostname %s for keyword NQX_DATA_HOSTS in nqx.conf", fname,
                      word);
        } else if (me != nullptr && hostNameMatch_(word, me)) {
            nq_logmsg(LOG_WARNING,
                      "%s: ignoring Windows host %s for keyword NQX_DATA_HOSTS in nqx.conf", fname,
                      word);
        }
    }
    return 0;
}

void initAndConfig(int checkFlag, int* readLoadFlag) {
    static const char fname[] = "initAndConfig";
    (void)readLoadFlag;
    // 1.
    if (logClass & (LC_TRACE | LC_HANG))
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...; checkMode=%d", fname, checkFlag);

    // 2, 3. The load-index table and the shared file.
    initLiStruct();
    if (readShared() < 0)
        ExitOnLogoff(fname);
    if (const char* net = roqParams[RQP_NQX_WQ_NETWORK_NUM].value; net != nullptr && atoi(net) > 0)
        initallInfo4WQNetwork();
    reCheckRes();
    setMyClusterName();

    // 4. The cluster file.
    int rc = 0;
    TIMEIT(0, rc = readCluster(checkFlag), "readCluster()");
    if (rc < 0)
        ExitOnLogoff("readCluster");

    // 5. The sockets.
    if (getenv("RECONFIG_CHECK") == nullptr && initSock(checkFlag) < 0)
        ExitOnLogoff("initSock");

    // 6. The other clusters, then host types and models.
    if (isQzLocalCluster())
        markRemoteClusters();
    if (reCheckClass() < 0)
        ExitOnLogoff("readCluster");

    // 7. The evaluators and the requirement parser.
    tclNqInfo* info = getTclNqInfo();
    if (info == nullptr)
        ExitOnLogoff("getTclNqInfo");
    if (initTcl(info) < 0)
        ExitOnLogoff("initTcl");
    if (newParser && initNewParser(info) < 0)
        ExitOnLogoff("initNewParser");
    freeTclNqInfo(info);
    initParse(&allInfo);

    // 8. The local host's information and the thresholds.
    if (!checkFlag) {
        initConfInfo();
        copyBusyThresholds();
        scaleExchgThresholds();
    }

    // 9. The channel table.
    if (chanInit_() < 0)
        ExitOnLogoff("chanInit_");

    // 10. The lock state of a re-executed daemon.
    applyLockFromEnv();

    // 11. The provisioning adapter; it stays inactive in this daemon, and
    // a module that cannot start leaves it so without ending the daemon.
    zumod_startup();

    // 12.
    setRoqConfigured(1);
    if (announceTcpWaitTime >= 0)
        setConfRequestedTcp(1);
}
