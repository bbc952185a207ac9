// Reading the local cluster's file and finishing the local records.  The
// file is read three times: raw, line by line, for live reconfiguration's
// mirror; for its checksum; and section by section for the tables.
#include <netdb.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/localstore.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/remoteclus.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/runwindow.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "liveconf/linelisten.h"
#include "liveconf/roqinit.h"
#include "msg/addr.h"
#include "msg/hostsfile.h"
#include "msg/namecache.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/profiler.h"

namespace {

// The kind ("nqx" or "zeb") of the cluster file readCluster2 read last.
std::string& readKind() {
    static std::string kind;
    return kind;
}

// The path of that file.
std::string& readPath() {
    static std::string path;
    return path;
}

// What the look-up of the local host's name gave: its official name (into
// *official) and addresses, each address with the name the cluster's hosts
// file gives it.
std::string lookupAnswer(const char* me, std::string* official) {
    const std::string hosts = ns_hostsFilePath_();
    struct addrinfo* list = ns_getAddrinfoByName_(me);
    if (list == nullptr)
        return "no answer (neither the hosts file " + hosts + " nor the resolver knows " + me + ")";
    *official = list->ai_canonname != nullptr ? list->ai_canonname : me;
    std::string said = "the official name " + *official;
    std::string addrs;
    for (struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char text[64], name[NI_MAXHOST] = {};
        if (a->ai_addr == nullptr || sockaddr_ntop(a->ai_addr, text, sizeof text, 0) == nullptr ||
            addrs.find(std::string(text) + " ") != std::string::npos)
            continue;
        ns_lockCache_();
        const int named = getNiFromNQXHostFileBySockaddr(a->ai_addr, name, sizeof name);
        ns_unlockCache_();
        addrs += std::string(addrs.empty() ? "" : ", ") + text + " " +
                 (named == 0 ? std::string("(") + name + " in the hosts file " + hosts + ")"
                             : std::string("(not in the hosts file)"));
    }
    ns_freeAddrinfo_(list);
    return said + (addrs.empty() ? "" : ", address " + addrs);
}

// Beside the error that the local host is not in the Host section: the
// names its look-up returned, the names the section lists, and what to
// change.
void explainLocalHostMissing(const char* me, const clusterNode* cluster) {
    std::string official;
    const std::string answer = lookupAnswer(me, &official);
    std::string listed, match;
    int shown = 0, total = 0;
    for (const hostNode* h = cluster->hostList; h != nullptr; h = h->nextPtr, total++) {
        if (h->hostName == nullptr)
            continue;
        if (shown++ < 10)
            listed += (listed.empty() ? "" : ", ") + std::string(h->hostName);
        if (match.empty() && !official.empty() && strcasecmp(h->hostName, official.c_str()) == 0)
            match = h->hostName;
    }
    if (total > shown)
        listed += ", ... (" + std::to_string(total) + " hosts)";
    const std::string fix =
        !match.empty() ? "This host's official name " + match + " is listed: start it with -m " +
                             match + " (or set the host name to it), or make the hosts file " +
                             ns_hostsFilePath_() + " give its address the name " + me + " first."
                       : std::string(
                             "If this host is one of those, start it with -m <that name>, or make "
                             "the hosts file give it that name; else add a line for ") +
                             me + " to the Host section.";
    nq_logmsg(LOG_WARNING,
              "%s: the look-up of this host's name %s gave %s; the Host section of %s lists, by "
              "official names, %s. %s",
              "readCluster()", me, answer.c_str(), readPath().c_str(),
              listed.empty() ? "no host" : listed.c_str(), fix.c_str());
}

const char* rowValue(int row) {
    const char* v = roqParams[row].value;
    return v != nullptr && *v != '\0' ? v : nullptr;
}

int clusterHostAnswer(const char* name, int ttl) {
    (void)ttl;
    return clusterHostCallback(name);
}

// The live thread flag from NQX_LIVE_CONF_THREAD: 1 for "Y".
int liveThreadFlag(const char* fn) {
    const char* v = roqParams[RQP_NQX_LIVE_CONF_THREAD].value;
    if (v == nullptr)
        return 0;
    if (strcasecmp(v, "y") == 0)
        return 1;
    if (strcasecmp(v, "n") != 0)
        nq_logmsg(LOG_WARNING,
                  "%s: NQX_LIVE_CONF_THREAD got wrong configuration <%s>, should be Y/N.", fn, v);
    return 0;
}

struct candidate {
    std::string dir;
    const char* kind;
};

// Opens the first of the candidate paths; *path and *kind name it (or the
// last tried when none opens).
FILE* openFirst(const std::vector<candidate>& order, const char* clusterName, std::string* path,
                std::string* dir, std::string* kind) {
    for (const candidate& c : order) {
        *dir = c.dir;
        *kind = c.kind;
        *path = c.dir + "/" + c.kind + ".cluster." + clusterName;
        if (FILE* fp = confOpen(path->c_str(), "r"))
            return fp;
    }
    return nullptr;
}

// Hands every line of the file, as written and without its line feed, to
// live reconfiguration, then the end of the input, so that a section the
// file leaves open is kept too.
void feedLines(FILE* fp) {
    LiC_feedFile(LIC_CLUSTER_LINE_LIST, fp);
}

void markConfigured(clusterNode* cluster) {
    for (hostNode* h = cluster->hostList; h != nullptr; h = h->nextPtr)
        h->configured = 1;
    for (hostNode* h = cluster->clientList; h != nullptr; h = h->nextPtr)
        h->configured = 1;
}

std::string lower(const char* text) {
    std::string s = text;
    for (char& ch : s)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The local cluster takes its own copy of the daemon's administrators.
void giveAdmins(clusterNode* c) {
    if (copyAdminsToCluster(c) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "readCluster()", "malloc");
        ExitOnLogoff("malloc");
    }
    if (clusterAdmins.nAdmins <= 0)
        clearClusterAdmins();
}

}  // namespace

int readCluster2(clusterNode* cluster) {
    static const char fn[] = "readCluster2()";
    if (cluster == nullptr || cluster->clusterName == nullptr)
        return -1;
    int threadFlag = liveThreadFlag(fn);

    std::vector<candidate> order;
    const char* live = rowValue(RQP_NQX_LIVE_CONFDIR);
    if (live) {
        order.push_back({live, "zeb"});
        order.push_back({live, "nqx"});
    }
    if (const char* zeb = nqParamValue(NQP_ZEB_CONFDIR); zeb && *zeb)
        order.push_back({zeb, "zeb"});
    if (const char* nqx = nqParamValue(NQP_NQX_CONFDIR); nqx && *nqx)
        order.push_back({nqx, "nqx"});
    std::string path, dir, kind;
    FILE* fp = openFirst(order, cluster->clusterName, &path, &dir, &kind);
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", fn, path.c_str());
        return -1;
    }
    readKind() = kind;
    readPath() = path;

    LiC_setLiveClusterPath(path.c_str());
    LiC_roqInit(roqParams[RQP_NQX_LIVE_CONFDIR].value, 1, threadFlag,
                path.substr(dir.size() + 1).c_str());
    feedLines(fp);
    fclose(fp);

    if (configCheckSum(path.c_str(), &cluster->checkSum) < 0)
        return -1;
    fp = confOpen(path.c_str(), "r");
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "confOpen", path.c_str());
        return -1;
    }

    const char* fname = path.c_str();
    int lineNum = 0;
    bool adminSeen = false, adminRead = false, failed = false;
    for (char* rest; (rest = getBeginLineWarning(fp, &lineNum, fname)) != nullptr;) {
        char* word = readNextWord_(&rest);
        if (word == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Keyword expected after Begin. Ignoring section", fn,
                      fname, lineNum);
            confCheckResult = -2;
            doSkipSection(fp, &lineNum, fname, "unknown");
            continue;
        }
        std::string name = word;
        std::string key = lower(word);
        int rc = 0;
        if (key == "clustermanager" || key == "clusteradmins") {
            adminSeen = true;
            if (cluster != myClusterPtr) {
                doSkipSection(fp, &lineNum, fname, name.c_str());
            } else if (adminRead) {
                // The section's lines reach the Begin-line search as
                // stray lines.
                nq_logmsg(LOG_ERR,
                          "%s: section <clustermanager> and <clusteradmins> cannot be configured "
                          "in the same time, ignoring the second section <%s>",
                          fn, name.c_str());
            } else if (domanager(fp, fname, &lineNum, key.c_str()) < 0) {
                failed = true;
            } else {
                adminRead = true;
            }
        } else if (key == "parameters") {
            if (doclparams(fp, fname, &lineNum) < 0)
                confCheckResult = -2;
        } else if (key == "remoteclusters") {
            if (doclusters(fp, fname, &lineNum) < 0)
                confCheckResult = -2;
        } else if (key == "host") {
            TIMEIT(0, rc = dohosts(fp, cluster, fname, &lineNum), "dohosts");
            markConfigured(cluster);
            if (orderMasterCandidates() < 0) {
                const char* list = roqParams[RQP_ZEB_MASTER_LIST].value;
                nq_logmsg(LOG_ERR,
                          "%s: %s_MASTER_LIST=\"%s\" in %s names no server of cluster %s: each "
                          "candidate needs a line in the Host section of %s with server 1 and a "
                          "model and type that the shared file defines",
                          fn, paramPrefix, list != nullptr ? list : "", settingsFilePath().c_str(),
                          cluster->clusterName, fname);
                fclose(fp);
                return -1;
            }
            ns_setClusterHostCallback_(clusterHostAnswer);
            ns_updateCache();
            readHostCache(cluster, hostCacheRead::atStart);
            if (rc < 0)
                failed = true;
        } else if (key == "resourcemap") {
            TIMEIT(0, rc = doresourcemap(fp, fname, &lineNum), "doresourcemap");
            if (rc < 0)
                failed = true;
        } else {
            nq_logmsg(LOG_ERR, "%s %s(%d): Invalid section name %s, ignoring section", fn, fname,
                      lineNum, name.c_str());
            confCheckResult = -2;
            doSkipSection(fp, &lineNum, fname, name.c_str());
        }
    }
    fclose(fp);
    if (!adminSeen)
        nq_logmsg(LOG_ERR, "%s: ClusterAdmins section missing or not valid", fname);
    if (cluster->hostList == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): No hosts configured for cluster %s", fn, fname, lineNum,
                  cluster->clusterName);
        return -1;
    }
    if (failed || checkExchangeHostNumbers(cluster, fname) < 0)
        return -1;
    addBuiltInExtResourceMap();
    adjIndx();
    updateEroqNeeded();
    return adminRead ? 0 : -1;
}

void logOtherConfigurationFix(const char* fn, const char* sender, unsigned theirs, unsigned mine) {
    if (readPath().empty()) {
        nq_logmsg(LOG_WARNING,
                  "%s: %s sends configuration checksum %u, this host runs on %u, taken from the "
                  "master: the cluster files of the master candidates differ; give every "
                  "candidate the same cluster file and reconfigure.",
                  fn, sender, theirs, mine);
        return;
    }
    nq_logmsg(LOG_WARNING,
              "%s: %s sends configuration checksum %u; this host read %s, checksum %u: give "
              "every master candidate the same cluster file (copy one to the others, or keep "
              "it in one shared directory) and reconfigure the daemons that read another.",
              fn, sender, theirs, readPath().c_str(), mine);
}

int readCluster(int checkMode) {
    static const char fn[] = "readCluster()";
    storeMyCluster(findClusterByName(clusterNodeList, myClusterName));
    if (myClusterPtr == nullptr) {
        nq_logmsg(LOG_ERR, "My cluster name %s is not configured in %s.shared",
                  myClusterName ? myClusterName : "", paramPrefixLower);
        ExitOnLogoff("readCluster");
    }
    int rc = 0;
    TIMEIT(0, rc = readCluster2(myClusterPtr), "readCluster2");
    if (rc < 0)
        ExitOnLogoff("readCluster");

    const char* wq = roqParams[RQP_NQX_WQ_NETWORK_NUM].value;
    if (wq != nullptr && atoi(wq) > 0)
        inithostRes4WQNetwork();

    if (copyIndexNamesToCluster(myClusterPtr, allInfo.numIndx) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fn, "calloc");
        ExitOnLogoff("calloc");
    }

    setupHostNodeResBitArrays();

    const char* me = nq_getmyhostname2();
    if (me == nullptr)
        ExitOnLogoff("readCluster/nq_getmyhostname2");
    hostNode* host = findHostNodeInList(myClusterPtr->hostList, me);
    if (host == nullptr) {
        host = findHostNodeInList(myClusterPtr->clientList, me);
        if (host == nullptr) {
            nq_logmsg(LOG_ERR,
                      "%s: Local host %s not configured in Host section of file %s.cluster.%s", fn,
                      me, readKind().c_str(), myClusterName);
            explainLocalHostMissing(me, myClusterPtr);
            if (checkMode)
                return -1;
            ExitOnLogoff("readCluster");
        }
        nq_logmsg(LOG_ERR,
                  "%s: Local host %s is configured as client-only; ROQ will not run on a "
                  "client-only host",
                  fn, me);
        if (!checkMode)
            ExitOnLogoff("readCluster");
    }
    storeMyHost(host);

    openWeekWithoutRunWindow(host);
    if (host->status != nullptr)
        memset(host->status, 0, static_cast<size_t>(allInfo.numIndx / 32 + 2) * sizeof(uint32_t));
    chkHostRunWindow();

    giveAdmins(myClusterPtr);
    changeClusterStatus(myClusterPtr, ~0u, CLUST_STAT_LOCAL_START);

    purgeConfiguredCacheHosts(host->hostNo == 0 ? 1 : 0);
    return 0;
}

void resetClusterFile_() {
    free(myClusterName);
    myClusterName = nullptr;
    readKind().clear();
    readPath().clear();
}

void countRefusedHostInCheckSum(clusterNode* cluster, const char* hostName) {
    if (cluster == nullptr || hostName == nullptr)
        return;
    cluster->checkSum =
        static_cast<uint16_t>(cluster->checkSum + static_cast<signed char>(hostName[0]));
}

void takeMasterCheckSum(clusterNode* cluster, uint16_t sum) {
    cluster->checkSum = sum;
}
