// The run-time keys of start-up: each key's default, bounds and messages.
// A bad value is logged and replaced by the default; a finding that check
// mode must report sets configErrorFlag to -2.
#include "base/roq/conf/startkeys.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/settingsfill.h"
#include "liveconf/persist.h"
#include "msg/masterlist.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {
const char kMain[] = "main";

const char* row(int r) {
    return roqParams[r].value;
}

bool isSet(int r) {
    return roqParams[r].value != nullptr;
}

bool nonEmpty(int r) {
    return roqParams[r].value != nullptr && roqParams[r].value[0] != '\0';
}

bool isYes(const char* text) {
    return text != nullptr && strcasecmp(text, "y") == 0;
}

void setRow(int r, const char* value) {
    free(roqParams[r].value);
    roqParams[r].value = value ? strdup(value) : nullptr;
}

// A whole int within int's range.
bool wholeInt(const char* text, int* value) {
    long v;
    if (!parseWholeInt(text, &v) || v < INT_MIN || v > INT_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

// The log as start-up opens it while it reads the size keys.
void reopenForLimits(int reopen) {
    if (reopen)
        nq_openlog("roq", row(RQP_ZEB_LOGDIR), debugLevel == 2, row(RQP_NQX_LOG_MASK));
}
}  // namespace

bool parseWholeInt(const char* text, long* value) {
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *value = v;
    return true;
}

void readLogLimits(int reopen) {
    static const int defSize = 100, defRotate = 10;
    roqSettingsToFill().logMaxSize = defSize;
    roqSettingsToFill().logMaxRotate = defRotate;

    const char* size = row(RQP_ZEB_LOG_MAX_SIZE);
    int v = 0;
    if (size == nullptr) {
        reopenForLimits(reopen);
        nq_logmsg(LOG_INFO, "%s: ZEB_LOG_MAX_SIZE was not set. Default value <%d> will be used.",
                  kMain, defSize);
    } else if (!wholeInt(size, &v)) {
        reopenForLimits(reopen);
        nq_logmsg(LOG_WARNING,
                  "%s: ZEB_LOG_MAX_SIZE value <%s> is not valid. An integer is required. Default "
                  "value <%d> will be used.",
                  kMain, size, defSize);
    } else if (v < 0 || v >= 2000) {
        reopenForLimits(reopen);
        nq_logmsg(LOG_WARNING,
                  "%s: ZEB_LOG_MAX_SIZE value <%s> should be greater than or equal to 0 and less "
                  "than 2000. Default value <%d> will be used.",
                  kMain, size, defSize);
    } else {
        roqSettingsToFill().logMaxSize = v;
    }

    const char* rotate = row(RQP_ZEB_LOG_MAX_ROTATE);
    if (rotate == nullptr) {
        reopenForLimits(reopen);
        nq_logmsg(LOG_INFO, "%s: ZEB_LOG_MAX_ROTATE was not set. Default value <%d> will be used.",
                  kMain, defRotate);
    } else if (!wholeInt(rotate, &v)) {
        reopenForLimits(reopen);
        nq_logmsg(LOG_WARNING,
                  "%s: ZEB_LOG_MAX_ROTATE value <%s> is not valid. An integer is required. "
                  "Default value <%d> will be used.",
                  kMain, rotate, defRotate);
    } else if (v < 0) {
        reopenForLimits(reopen);
        nq_logmsg(LOG_WARNING,
                  "%s: ZEB_LOG_MAX_ROTATE value <%s> should be greater than or equal to 0. "
                  "Default value <%d> will be used.",
                  kMain, rotate, defRotate);
    } else {
        roqSettingsToFill().logMaxRotate = v;
    }
}

void readMulticoreAdjust() {
    if (const char* adjust = row(RQP_NQX_ROQ_MULTICORE_ADJUST); adjust && *adjust) {
        double d = atof(adjust);
        if (!isDecimalString_(adjust) || d < 0.0 || d > 1.0)
            nq_logmsg(LOG_WARNING,
                      "%s: NQX_ROQ_MULTICORE_ADJUST (%s) must be a float number between 0 and 1. "
                      "Using default value 0.1.",
                      kMain, adjust);
    }
}

void readHostKeys() {
    roqSettingsToFill().perfLogInterval = 0;
    if (const char* perf = row(RQP_ZEB_ROQ_PERF_LOG_INTERVAL)) {
        int v = atoi(perf);
        if (v < 0)
            nq_logmsg(LOG_ERR,
                      "%s: invalid %s ZEB_ROQ_PERF_LOG_INTERVAL specified, reset to 0 seconds",
                      kMain, perf);
        else
            roqSettingsToFill().perfLogInterval = v;
    }
    roqSettingsToFill().simplifiedWem = isYes(row(RQP_ZEB_SIMPLIFIED_WEM)) ? 1 : 0;
    nq_logmsg(LOG_INFO, simplifiedWem ? "ROQ is running in simplified workload execution mode."
                                      : "ROQ is running in advanced workload execution mode.");
    roqSettingsToFill().disableUnresolvableHost =
        isYes(row(RQP_ZEB_DISABLE_UNRESOLVABLE_HOST)) ? 1 : 0;
    nq_logmsg(LOG_INFO,
              disableUnresolvableHost
                  ? "Master ROQ is running in ZEB_DISABLE_UNRESOLVABLE_HOST mode. Hosts must be "
                    "domain name system (DNS) resolvable."
                  : "Master ROQ is not running in ZEB_DISABLE_UNRESOLVABLE_HOST mode.");

    const char* ncpus = row(RQP_ZEB_DEFINE_NCPUS);
    if (ncpus && isSet(RQP_NQX_ENABLE_DUALCORE))
        nq_logmsg(LOG_WARNING,
                  "You have set two parameters which overlap each other in functionality: "
                  "ZEB_DEFINE_NCPUS and ZEB_ENABLE_DUALCORE/NQX_ENABLE_DUALCORE. Set only "
                  "ZEB_DEFINE_NCPUS.");
    if (ncpus && strcasecmp(ncpus, "procs") != 0 && strcasecmp(ncpus, "cores") != 0 &&
        strcasecmp(ncpus, "threads") != 0)
        nq_logmsg(LOG_WARNING,
                  "You have specifed an incorrect value for ZEB_DEFINE_NCPUS (%s). The acceptable "
                  "values are procs, cores, and threads.",
                  ncpus);

    roqSettingsToFill().pgSmoothFactor = getPgSmoothFactor(row(RQP_ZEB_ROQ_PG_SMOOTH_FACTOR));

    roqSettingsToFill().snapshotBackup = 0;
    if (const char* backup = row(RQP_ZEB_BACKUPDIR); backup && *backup) {
        roqSettingsToFill().snapshotBackup = 1;
        if (access(backup, R_OK | W_OK | X_OK) != 0) {
            nq_logmsg(LOG_WARNING,
                      "The directory (%s) does not exist or you do not have sufficient "
                      "permissions. Disable snapshot backup.",
                      backup);
            roqSettingsToFill().snapshotBackup = 0;
        }
    }
}

void readRoqDebugLevel() {
    if (debugLevel == 0 && row(RQP_ZEB_ROQ_DEBUG) != nullptr) {
        int level = atoi(row(RQP_ZEB_ROQ_DEBUG));
        roqSettingsToFill().debugLevel = (level == 1 || level == 2) ? level : 0;
    }
}

void readSroqConfForUnreachable() {
    if (const char* v = row(RQP_ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST);
        v != nullptr && strcasecmp(v, "n") == 0) {
        roqSettingsToFill().sroqConfForUnreachable = 0;
        nq_logmsg(LOG_INFO, "ZEB_ROQ_NO_SROQ_CONF_FOR_UNREACH_HOST flag is set to 'N'.");
    }
}

void readHpcExtensions() {
    roqSettingsToFill().hpcExtensions = parseHpcExtensions_(row(RQP_NQX_HPC_EXTENSIONS));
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

int allocUdpBuffer() {
    int size = 0;
    if (zebEnabled) {
        mirrorParam_(&roqParams[RQP_NQX_XDR_BUFFER_SIZE].value,
                     &roqParams[RQP_ZEB_MASTER_ANN_BUF_SIZE].value);
        if (!wholeInt(row(RQP_ZEB_MASTER_ANN_BUF_SIZE), &size))
            size = 0;
    } else if (!wholeInt(row(RQP_NQX_XDR_BUFFER_SIZE), &size)) {
        size = 0;
    }
    if (size == 0 && !wholeInt(getenv("SROQCONF_MAXMSG_SIZE"), &size))
        size = 0;
    roqSettingsToFill().udpBufferSize = size < 16384 ? 16384 : size;
    free(udpBuffer);
    udpBuffer = static_cast<char*>(calloc(1, static_cast<size_t>(udpBufferSize)));
    if (udpBuffer == nullptr) {
        fprintf(stderr, "%s: %s(%d) failed, %s.\n", kMain, "calloc", udpBufferSize,
                strerror(errno));
        return 1;
    }
    return 0;
}

void readEroqKeys() {
    if (const char* v = row(RQP_ZEB_EROQ_DEBUG)) {
        if (strcmp(v, "y") == 0) {
            roqSettingsToFill().eroqDebug = 1;
        } else if (strcmp(v, "n") != 0) {
            nq_logmsg(LOG_WARNING, "%s_EROQ_DEBUG invalid: %s in %s.conf, not debuging EROQ.",
                      paramPrefix, v, paramPrefixLower);
            noteConfigError();
        }
        nq_logmsg(LOG_DEBUG3, "%s_EROQ_DEBUG=%d defined in %s.conf", paramPrefix, eroqDebug,
                  paramPrefixLower);
    }
    if (const char* v = row(RQP_ZEB_EROQ_BLOCKTIME)) {
        int n;
        if (!wholeInt(v, &n)) {
            nq_logmsg(LOG_WARNING,
                      "%s_EROQ_BLOCKTIME invalid: %s in %s.conf, blocking communication with EROQ.",
                      paramPrefix, v, paramPrefixLower);
            noteConfigError();
        } else if (n < 0) {
            nq_logmsg(LOG_WARNING, "%s_EROQ_BLOCKTIME: %d, blocking communication with EROQ.",
                      paramPrefix, n);
            roqSettingsToFill().eroqBlockTime = -1;
            noteConfigError();
        } else {
            roqSettingsToFill().eroqBlockTime = n;
        }
        nq_logmsg(LOG_DEBUG3, "%s_EROQ_BLOCKTIME=%d defined in %s.conf", paramPrefix, eroqBlockTime,
                  paramPrefixLower);
    }
    if (eroqDebug == 1 && eroqBlockTime == -1) {
        nq_logmsg(LOG_WARNING,
                  "%s_EROQ_DEBUG=y but %s_EROQ_BLOCKTIME is not set/valid; %s_EROQ_BLOCKTIME will "
                  "be set to 2 seconds ",
                  paramPrefix, paramPrefix, paramPrefix);
        noteConfigError();
        roqSettingsToFill().eroqBlockTime = 2;
    }
    if (const char* v = row(RQP_ZEB_EROQ_RESTARTS)) {
        int n;
        if (wholeInt(v, &n) && n >= 0) {
            // The stored count is one more than the configured one.
            roqSettingsToFill().eroqRestarts = n < INT_MAX ? n + 1 : INT_MAX;
        } else {
            nq_logmsg(LOG_WARNING, "%s_EROQ_RESTARTS invalid: %s, unlimited EROQ restarts.",
                      paramPrefix, v);
            noteConfigError();
            roqSettingsToFill().eroqRestarts = -1;
        }
        nq_logmsg(LOG_DEBUG3, "%s_EROQ_RESTARTS=%d  defined in %s.conf", paramPrefix, eroqRestarts,
                  paramPrefixLower);
    }
}

void readDynHostTimeout() {
    const char* value = row(RQP_ZEB_DYNAMIC_HOST_TIMEOUT);
    if (value == nullptr)
        return;
    std::string text = value;
    bool minutes = !text.empty() && (text.back() == 'm' || text.back() == 'M');
    if (minutes)
        text.pop_back();
    int n;
    if (!wholeInt(text.c_str(), &n) || n < 0) {
        nq_logmsg(LOG_WARNING,
                  "%s: Invalid %s_DYNAMIC_HOST_TIMEOUT value <%s>, require an integer that is "
                  "greater than 0.",
                  kMain, paramPrefix, value);
        return;
    }
    // Hours are bounded before they become minutes, so that a large number
    // of hours cannot wrap around below the minimum.
    if (minutes ? n >= 6000 : n >= 100) {
        nq_logmsg(LOG_WARNING,
                  "%s: %s_DYNAMIC_HOST_TIMEOUT value %d exceeds maximum allowed value, set to 100 "
                  "(hours).",
                  kMain, paramPrefix, minutes ? n / 60 : n);
        roqSettingsToFill().dynHostTimeout = 6000;
        return;
    }
    int inMinutes = minutes ? n : n * 60;
    if (inMinutes < 10) {
        nq_logmsg(LOG_WARNING,
                  "%s: %s_DYNAMIC_HOST_TIMEOUT value %d below minimum allowed value, set to 10 "
                  "(minutes).",
                  kMain, paramPrefix, inMinutes);
        roqSettingsToFill().dynHostTimeout = 10;
        return;
    }
    roqSettingsToFill().dynHostTimeout = inMinutes;
}

void readPrivPorts() {
    bool xfNonPriv = isYes(row(RQP_NQX_XF_NON_PRIVILEGED_PORTS));
    // Only an explicit "Y" believes other hosts' claims from any port;
    // unset, their control requests must come from a reserved port.
    const char* nonPriv = nqParamValue(NQP_NQX_NON_PRIVILEGED_PORTS);
    if (nonPriv != nullptr && strcasecmp(nonPriv, "Y") == 0) {
        roqSettingsToFill().usePrivPorts = 0;
        // A notice about the running daemon's chosen posture, not a finding
        // of the files: a check (also the one a reconfiguration runs first)
        // must not fail on it, or such a cluster could never reconfigure.
        if (!checkMode)
            nq_logmsg(LOG_WARNING,
                      "main: NQX_NON_PRIVILEGED_PORTS=Y: control requests from other hosts are "
                      "not authenticated");
    } else if (logClass & LC_COMM) {
        nq_logmsg(LOG_DEBUG, "main: ROQ will use privileged ports");
    }
    if (xfNonPriv) {
        roqSettingsToFill().xfPrivPorts = 0;
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "main: XF will use non-privileged ports for communication");
    } else if (logClass & LC_COMM) {
        nq_logmsg(LOG_DEBUG, "main: XF will use privileged ports for communication");
    }
}

void readDynWaitTime() {
    const char* value = row(RQP_ZEB_DYNAMIC_HOST_WAIT_TIME);
    if (value == nullptr)
        return;
    std::string text = value;
    size_t comma = text.find(',');
    std::string first = text.substr(0, comma);
    int a, b;
    if (!wholeInt(first.c_str(), &a) || a <= 0) {
        nq_logmsg(LOG_WARNING,
                  "%s: Invalid %s_DYNAMIC_HOST_WAIT_TIME value <%s>, require an integer that is "
                  "greater than 0.",
                  kMain, paramPrefix, value);
        return;
    }
    b = a;
    if (comma != std::string::npos) {
        std::string later = text.substr(comma + 1);
        if (!wholeInt(later.c_str(), &b) || b <= 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: Invalid %s_DYNAMIC_HOST_WAIT_TIME value <%s>, require an integer that "
                      "is greater than 0.",
                      kMain, paramPrefix, later.c_str());
            return;
        }
    }
    roqSettingsToFill().dynWaitTime[0] = a;
    roqSettingsToFill().dynWaitTime[1] = b;
}

void readDynHostKeys() {
    const char* keep = row(RQP_NQX_DYNAMIC_HOST_KEEP);
    roqSettingsToFill().dynHostKeep = isYes(keep) ? 1 : 0;
    // The host table's removal and the add-host request read its copy.
    dynamicHostKeep = dynHostKeep;

    if (isYes(row(RQP_ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN))) {
        roqSettingsToFill().autoShutdown = 1;
        for (int& w : roqSettingsToFill().dynWaitTime)
            if (w == INT_MAX)
                w = 180;
    }
    if (const char* delay = row(RQP_DAEMON_SHUTDOWN_DELAY)) {
        int n;
        if (!autoShutdown)
            nq_logmsg(LOG_INFO,
                      "%s: To enable DAEMON_SHUTDOWN_DELAY, you must configure "
                      "ZEB_ENABLE_AUTO_DAEMON_SHUTDOWN=Y in nqx.conf. DAEMON_SHUTDOWN_DELAY is "
                      "ignored.",
                      kMain);
        if (wholeInt(delay, &n) && n > 0)
            roqSettingsToFill().shutdownDelay = n;
        else
            nq_logmsg(LOG_WARNING,
                      "%s: Invalid DAEMON_SHUTDOWN_DELAY value <%s>, require an integer that is "
                      "greater than 0.",
                      kMain, delay);
    }
    if (const char* t = row(RQP_NQX_MASTER_NSLOOKUP_TIMEOUT)) {
        int n;
        if (wholeInt(t, &n) && n > 0)
            roqSettingsToFill().masterNslookupTimeout = n;
        else
            nq_logmsg(LOG_WARNING,
                      "%s: Invalid NQX_MASTER_NSLOOKUP_TIMEOUT value <%s>, require an integer "
                      "that is greater than 0.",
                      kMain, t);
    }
    if (isYes(row(RQP_NQX_STRICT_RESREQ))) {
        roqSettingsToFill().newParser = 1;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "main: ROQ will use NQX new parser");
    } else {
        roqSettingsToFill().newParser = 0;
    }
    if (const char* t = row(RQP_NQX_MAX_TRY_ADD_HOST)) {
        int n;
        if (wholeInt(t, &n) && n > 0)
            roqSettingsToFill().maxTryAddHost = n;
        else
            nq_logmsg(LOG_WARNING,
                      "%s: Invalid NQX_MAX_TRY_ADD_HOST value <%s>, require an integer that is "
                      "greater than 0.",
                      kMain, t);
    }
    if (const char* t = row(RQP_ZEB_ESROQ_TIMEOUT)) {
        int n;
        if (wholeInt(t, &n) && n >= 0 && n < INT_MAX)
            roqSettingsToFill().esroqTimeout = n;
        else
            nq_logmsg(LOG_WARNING,
                      "%s: ZEB_ESROQ_TIMEOUT is set to an illegal value <%s>. The default value "
                      "of %d seconds will be used.",
                      kMain, t, 10);
    }
}

void readFeatureKeys() {
    if (const char* live = row(RQP_NQX_LIVE_CONFDIR); live && strlen(live) >= 4096) {
        nq_logmsg(LOG_ERR,
                  "%s: NQX_LIVE_CONFDIR is not valid since it is too long, Live reconfig feature "
                  "is disabled.",
                  kMain);
        setRow(RQP_NQX_LIVE_CONFDIR, nullptr);
    }
    LiC_setPersistCheckMode(checkMode);

    if (!nonEmpty(RQP_NQX_WINDOWS_HOST_TYPES))
        setRow(RQP_NQX_WINDOWS_HOST_TYPES, "NTX86 NTX64 NTIA64");

    if (masterCandidate && nonEmpty(RQP_NQX_ROQ_UDP_QUEUE)) {
        nq_logmsg(LOG_ERR,
                  "%s: The parameter NQX_ROQ_UDP_QUEUE is not supported on this platform. The "
                  "feature is not enabled.",
                  kMain);
        noteConfigError();
        setRow(RQP_NQX_ROQ_UDP_QUEUE, "n");
    }
    roqSettingsToFill().udpQueueEnabled = 0;

    if (nonEmpty(RQP_NQX_ROQSIM_PLUGIN)) {
        roqSettingsToFill().loadRoqPlugin = 1;
        if (logClass & (LC_EXEC | LC_TRACE))
            nq_logmsg(LOG_DEBUG, "%s: setting loadRoqPlugin to 1, NQX_ROQSIM_PLUGIN = %s", kMain,
                      row(RQP_NQX_ROQSIM_PLUGIN));
    }
}

void readWqNetworkKeys() {
    const char* num = row(RQP_NQX_WQ_NETWORK_NUM);
    if (num == nullptr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: NQX_WQ_NETWORK_NUM is not configured", kMain);
        return;
    }
    int n;
    if (!wholeInt(num, &n) || n < 0 || n > 8) {
        nq_logmsg(LOG_WARNING,
                  "%s: Invalid NQX_WQ_NETWORK_NUM value <%s>, require an integer that range is "
                  "[0-8].",
                  kMain, num);
        setRow(RQP_NQX_WQ_NETWORK_NUM, nullptr);
        noteConfigError();
        return;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: NQX_WQ_NETWORK_NUM=%d", kMain, n);
    const char* interval = row(RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL);
    int iv;
    if (interval == nullptr) {
        nq_logmsg(LOG_WARNING,
                  "%s: NQX_WQ_NETWORK_UPDATE_INTERVAL is not configured, and set to the default "
                  "value: %s",
                  kMain, "15");
        setRow(RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "15");
    } else if (!wholeInt(interval, &iv) || iv <= 0) {
        nq_logmsg(LOG_WARNING,
                  "%s: Invalid NQX_WQ_NETWORK_UPDATE_INTERVAL value <%s>, and set to the default "
                  "value: %s",
                  kMain, interval, "15");
        setRow(RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL, "15");
        noteConfigError();
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: NQX_WQ_NETWORK_UPDATE_INTERVAL=%d", kMain,
                  atoi(row(RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL)));
}

void readTcpKeys() {
    static const struct {
        int row;
        const char* message;
    } thresholds[] = {
        {RQP_NQX_SEND_CONFINFO_TCP_THRESHOLD,
         "%s: Invalid NQX_SEND_CONFINFO_TCP_THRESHOLD value <%s>, require an integer that is "
         "greater than or equal to 0."},
        {RQP_ZEB_SEND_CONFINFO_TCP_THRESHOLD,
         "%s: Invalid ZEB_SEND_CONFINFO_TCP_THRESHOLD value <%s>, require an integer that is "
         "greater than or equal to 0."},
    };
    for (const auto& t : thresholds) {
        const char* v = row(t.row);
        if (v == nullptr)
            continue;
        int n;
        if (wholeInt(v, &n) && n >= 0)
            roqSettingsToFill().confInfoTcpThreshold = n;
        else
            nq_logmsg(LOG_WARNING, t.message, kMain, v);
    }
    if (const char* v = row(RQP_NQX_ANNOUNCE_MASTER_TCP_WAITTIME)) {
        int n;
        if (wholeInt(v, &n) && n >= 0)
            roqSettingsToFill().announceTcpWaitTime = n;
        else
            nq_logmsg(LOG_WARNING,
                      "%s: NQX_ANNOUNCE_MASTER_TCP_WAITTIME value <%s> must be an integer that is "
                      "greater than or equal to 0.",
                      kMain, v);
    }
    if (const char* v = nqParamValue(NQP_NQX_CALL_ROQ_WITH_TCP)) {
        if (isYes(v))
            roqSettingsToFill().callRoqWithTcp = 1;
        else
            nq_logmsg(LOG_WARNING,
                      "%s: NQX_CALL_ROQ_WITH_TCP value <%s> must be 'Y' or 'y' to enable it.",
                      kMain, v);
    }
    if (isYes(row(RQP_ZEB_SOLARIS_DISABLE_HWLOC)))
        nq_logmsg(LOG_DEBUG, "ZEB_SOLARIS_DISABLE_HWLOC flag is set to 'Y'.");
}

void readMandatoryDir() {
    const char* value = row(RQP_ZEB_MANDATORY_DIR);
    if (value == nullptr || *value == '\0')
        return;
    std::string text = value;
    size_t comma = text.find(',');
    free(roqSettingsToFill().mandatoryDir);
    roqSettingsToFill().mandatoryDir = strdup(text.substr(0, comma).c_str());
    if (comma == std::string::npos)
        return;
    std::string timeout = text.substr(comma + 1);
    int n;
    if (isDigitString_(timeout.c_str()) && wholeInt(timeout.c_str(), &n) && n > 0)
        roqSettingsToFill().mandatoryDirTimeout = n;
    else
        nq_logmsg(LOG_WARNING,
                  "%s: timeout specified in %s(%s) is not correct. Specify an integer greater "
                  "than 0. Using default (%d)",
                  kMain, "ZEB_MANDATORY_DIR", timeout.c_str(), 120);
}
