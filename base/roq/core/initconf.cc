// Start-up helpers and the configuration of a master candidate.
//
// initAndConfig is a first form: it builds the load-index table and opens
// the sockets, so that a master candidate reaches the loop.  The readers of
// the shared and cluster files, the evaluator and the channel table join it
// as they land.
#include "base/roq/core/initconf.h"

#include <cstdlib>
#include <cstring>

#include "base/roq/core/exit.h"
#include "base/roq/core/loadindex.h"
#include "base/roq/core/roqparams.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startkeys.h"
#include "base/roq/core/startup.h"
#include "msg/namecache.h"
#include "util/logger.h"

int harvestHost = 0;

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

int checkPort(const char* text, const char* caller) {
    long port = 0;
    if (text == nullptr || !parseWholeInt(text, &port) || port < 1 || port > 65535) {
        nq_logmsg(LOG_ERR,
                  "%s: Invalid port number <%s> specified for %s_ROQ_PORT. Fatal error. Change "
                  "the %s_ROQ_PORT setting in the %s.conf file. The port must be between 1 and "
                  "65535",
                  caller, text ? text : "", paramPrefix, paramPrefix, paramPrefixLower);
        return 0;
    }
    return static_cast<int>(port);
}

int getPgSmoothFactor(const char* text) {
    if (text == nullptr)
        return 4;
    bool digits = *text != '\0';
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9')
            digits = false;
    if (!digits || strlen(text) > 2 || atoi(text) > 10) {
        nq_logmsg(LOG_WARNING,
                  "You have specifed an incorrect value for ZEB_ROQ_PG_SMOOTH_FACTOR (%s). The "
                  "acceptable values are 0 - 10, default value 4 will be used",
                  text);
        return 4;
    }
    return atoi(text);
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
            harvestHost = 1;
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
    // The shared resource table and the host's instances come with the
    // configuration readers; until then no host carries the resource.
    return 0;
}

void checkExecutionUser() {
    // The simplified mode's account checks come with the permission checks.
}

int getIsSTOWDCandidate() {
    return 0;
}

void initAndConfig(int checkFlag, int* readLoadFlag) {
    (void)readLoadFlag;
    if (logClass & (LC_TRACE | LC_HANG))
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...; checkMode=%d", "initAndConfig",
                  checkFlag);
    initLiStruct();
    if (getenv("RECONFIG_CHECK") == nullptr && initSock(checkFlag) < 0)
        ExitOnLogoff("initSock");
    roqConfigured = 1;
}
