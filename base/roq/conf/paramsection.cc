// The Parameters section's settings, their defaults, and the reader that
// checks each key's value and applies the valid ones.
#include "base/roq/conf/paramsection.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/settingsfill.h"
#include "util/addrpattern.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

namespace {
ClusterParams& params() {
    return roqSettingsToFill().clusterParams;
}
}  // namespace

void resetParamSection_() {
    params() = ClusterParams();
}

void setMasterExchangeSettings(float exch, float sample, int16_t hostInactivity,
                               int16_t masterInactivity, int16_t retries, int16_t adjust) {
    ClusterParams& p = params();
    p.exchIntvl = exch;
    p.sampleIntvl = sample;
    p.hostInactivityLimit = hostInactivity;
    p.masterInactivityLimit = masterInactivity;
    p.retryLimit = retries;
    p.adjustDuration = adjust;
}

void setSampleIntvl(float seconds) {
    params().sampleIntvl = seconds;
}

namespace {

const char kFn[] = "doclparams()";
const char kSection[] = "parameters";

enum paramKey {
    PK_EXINTERVAL,
    PK_EROQARGS,
    PK_PROBE_TIMEOUT,
    PK_EROQ_POLL_INTERVAL,
    PK_HOST_INACTIVITY_LIMIT,
    PK_MASTER_INACTIVITY_LIMIT,
    PK_RETRY_LIMIT,
    PK_ADJUST_DURATION,
    PK_CLUSTER_CACHE_INTERVAL,
    PK_NQX_EROQ_DEBUG,
    PK_ZEB_EROQ_DEBUG,
    PK_NQX_EROQ_BLOCKTIME,
    PK_ZEB_EROQ_BLOCKTIME,
    PK_NQX_EROQ_RESTARTS,
    PK_ZEB_EROQ_RESTARTS,
    PK_NQX_HOST_ADDR_RANGE,
    PK_ZEB_HOST_ADDR_RANGE,
    PK_EROQ_REPEAT_INTERVAL,
    PK_COUNT,
};

// The whole text as an int, when it is an integer text.
bool intValue(const char* text, long* out) {
    if (!isIntString_(text))
        return false;
    *out = strtol(text, nullptr, 10);
    return true;
}

// A finite floating-point text.
bool floatValue(const char* text, float* out) {
    if (!isFloatString_(text))
        return false;
    float v = strtof(text, nullptr);
    if (!std::isfinite(v))
        return false;
    *out = v;
    return true;
}

// The parameter file gives the key under either of its names.
bool paramFileSets(int zebRow, int nqxRow) {
    return roqParams[zebRow].value != nullptr || roqParams[nqxRow].value != nullptr;
}

// One integer key: a value in [low, high] is stored; anything else draws
// the message (with the reader name, file, line and value) and fails.
template <typename T>
bool applyInt(const char* value, long low, long high, T* setting, const char* message,
              const char* fname, int line) {
    long v;
    if (intValue(value, &v) && v >= low && v <= high) {
        *setting = static_cast<T>(v);
        return true;
    }
    nq_logmsg(LOG_ERR, message, kFn, fname, line, value);
    return false;
}

}  // namespace

// In the order of the PK_ rows.
const char* const clusterParamKeys[] = {
    "EXINTERVAL",
    "EROQARGS",
    "PROBE_TIMEOUT",
    "EROQ_POLL_INTERVAL",
    "HOST_INACTIVITY_LIMIT",
    "MASTER_INACTIVITY_LIMIT",
    "RETRY_LIMIT",
    "ADJUST_DURATION",
    "CLUSTER_CACHE_INTERVAL",
    "NQX_EROQ_DEBUG",
    "ZEB_EROQ_DEBUG",
    "NQX_EROQ_BLOCKTIME",
    "ZEB_EROQ_BLOCKTIME",
    "NQX_EROQ_RESTARTS",
    "ZEB_EROQ_RESTARTS",
    "NQX_HOST_ADDR_RANGE",
    "ZEB_HOST_ADDR_RANGE",
    "EROQ_REPEAT_INTERVAL",
    nullptr,
};
static_assert(sizeof clusterParamKeys / sizeof clusterParamKeys[0] == PK_COUNT + 1,
              "one keyword per PK_ row");

namespace {

struct paramValues {
    confKey keys[PK_COUNT + 1];
    paramValues() {
        for (int k = 0; k <= PK_COUNT; k++)
            keys[k] = {clusterParamKeys[k], nullptr, -1};
    }
    ~paramValues() { freeKeyListValues(keys); }
    paramValues(const paramValues&) = delete;
    paramValues& operator=(const paramValues&) = delete;
    const char* operator[](int k) const { return keys[k].value; }
};

// Each NQX_/ZEB_ pair becomes one value: the orchestration layer's name
// wins in its mode, the product's name otherwise.  False without memory.
bool mergeNamePairs(paramValues* v) {
    for (int k :
         {PK_NQX_EROQ_DEBUG, PK_NQX_EROQ_BLOCKTIME, PK_NQX_EROQ_RESTARTS, PK_NQX_HOST_ADDR_RANGE}) {
        char** nqx = &v->keys[k].value;
        char** zeb = &v->keys[k + 1].value;
        if ((zebEnabled ? mirrorParam_(nqx, zeb) : mirrorParam_(zeb, nqx)) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
            return false;
        }
    }
    return true;
}

// 0, or -1 for an invalid value (logged and ignored).
int applyExchangeInterval(const char* t, const char* fname, int at) {
    if (t == nullptr)
        return 0;
    int result = 0;
    float f;
    // An hour at most: the cycles counted from it must stay countable.
    if (floatValue(t, &f) && f >= 0.001f && f <= 3600.0f) {
        params().exchIntvl = f;
    } else {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Invalid exchange interval in section parameters: %s. Ignoring.", kFn,
                  fname, at, t);
        result = -1;
    }
    // Short intervals send an unchanged load after the same time as
    // the default does; the count is kept within its 16-bit range.
    if (exchIntvl < 15.0f) {
        double rounds = std::trunc(180.0 / static_cast<double>(exchIntvl));
        params().exchRoundLimit = static_cast<int16_t>(rounds > INT16_MAX ? INT16_MAX : rounds);
    }
    return result;
}

// False without memory.
bool applyEroqArgs(const char* t) {
    if (t == nullptr || myClusterPtr == nullptr)
        return true;
    char* copy = strdup(t);
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", kFn, "malloc", t);
        return false;
    }
    free(myClusterPtr->eroqArgs);
    myClusterPtr->eroqArgs = copy;
    return true;
}

// The load-collection timings and limits: 0, or -1 when any value was
// invalid (each logged and ignored).
int applyLimits(const paramValues& v, const char* fname, int at) {
    int result = 0;
    if (const char* t = v[PK_PROBE_TIMEOUT])
        if (!applyInt(t, 0, INT32_MAX, &params().probeTimeout,
                      "%s: %s(%d): Invalid probe timeout value in section parameters: %s. "
                      "Ignoring.",
                      fname, at))
            result = -1;
    if (const char* t = v[PK_EROQ_POLL_INTERVAL]) {
        float f;
        if (floatValue(t, &f) && f >= 0.001f && f <= 5.0f) {
            params().sampleIntvl = f;
        } else {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Invalid sample interval in section parameters: %s. Must be "
                      "between 0.001 and 5. Ignoring.",
                      kFn, fname, at, t);
            result = -1;
        }
    }
    if (const char* t = v[PK_HOST_INACTIVITY_LIMIT])
        if (!applyInt(t, 2, INT16_MAX, &params().hostInactivityLimit,
                      "%s: %s(%d): Invalid host inactivity limit in section parameters: %s. "
                      "Ignoring.",
                      fname, at))
            result = -1;
    if (const char* t = v[PK_MASTER_INACTIVITY_LIMIT])
        if (!applyInt(t, 0, INT16_MAX, &params().masterInactivityLimit,
                      "%s: %s(%d): Invalid master inactivity limit in section parameters: %s. "
                      "Ignoring.",
                      fname, at))
            result = -1;
    if (const char* t = v[PK_RETRY_LIMIT])
        if (!applyInt(t, 0, INT16_MAX, &params().retryLimit,
                      "%s: %s(%d): Invalid retry limit in section parameters: %s. Ignoring.", fname,
                      at))
            result = -1;
    if (const char* t = v[PK_ADJUST_DURATION])
        if (!applyInt(t, 0, INT16_MAX, &params().adjustDuration,
                      "%s: %s(%d): Invalid load adjust duration in section parameters: %s. "
                      "Ignoring.",
                      fname, at))
            result = -1;
    if (const char* t = v[PK_CLUSTER_CACHE_INTERVAL]) {
        int interval;
        if (applyInt(t, 0, INT32_MAX, &interval,
                     "%s: %s(%d): Invalid intercluster cache interval in section parameters: %s. "
                     "Ignoring.",
                     fname, at)) {
            for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr)
                c->cacheInterval = interval;
        } else {
            result = -1;
        }
    }
    return result;
}

// The external program's debug switch, block time and restart count, each
// only where the parameter file does not set it: 0, or -1 when any value
// was invalid.
int applyEroqSettings(const paramValues& v) {
    RoqSettings& settings = roqSettingsToFill();
    int result = 0;
    if (!paramFileSets(RQP_ZEB_EROQ_DEBUG, RQP_NQX_EROQ_DEBUG)) {
        if (const char* t = v[PK_ZEB_EROQ_DEBUG]) {
            if (strcasecmp(t, "y") == 0) {
                settings.eroqDebug = 1;
            } else if (strcasecmp(t, "n") != 0) {
                nq_logmsg(LOG_WARNING, "ZEB_EROQ_DEBUG invalid: %s, not debuging EROQ.", t);
                result = -1;
            }
        }
    }
    if (!paramFileSets(RQP_ZEB_EROQ_BLOCKTIME, RQP_NQX_EROQ_BLOCKTIME)) {
        settings.eroqBlockTime = 4;
        if (const char* t = v[PK_ZEB_EROQ_BLOCKTIME]) {
            long n;
            if (!intValue(t, &n)) {
                nq_logmsg(LOG_WARNING,
                          "ZEB_EROQ_BLOCKTIME invalid: %s, blocking communication with EROQ.", t);
                settings.eroqBlockTime = -1;
                result = -1;
            } else if (n < 0) {
                nq_logmsg(LOG_WARNING, "ZEB_EROQ_BLOCKTIME: %d, blocking communication with EROQ.",
                          static_cast<int>(n));
                settings.eroqBlockTime = -1;
                result = -1;
            } else {
                settings.eroqBlockTime = static_cast<int>(n);
            }
        }
    }
    if (eroqDebug && eroqBlockTime == -1) {
        nq_logmsg(LOG_INFO,
                  "ZEB_EROQ_DEBUG=y but ZEB_EROQ_BLOCKTIME is not set/valid; ZEB_EROQ_BLOCKTIME "
                  "will be set to 2 seconds ");
        settings.eroqBlockTime = 2;
        result = -1;
    }
    if (!paramFileSets(RQP_ZEB_EROQ_RESTARTS, RQP_NQX_EROQ_RESTARTS)) {
        if (const char* t = v[PK_ZEB_EROQ_RESTARTS]) {
            long n;
            if (intValue(t, &n) && n >= 0) {
                // The stored count is one more than the allowed restarts.
                settings.eroqRestarts = n < INT_MAX ? static_cast<int>(n) + 1 : INT_MAX;
            } else {
                nq_logmsg(LOG_WARNING, "ZEB_EROQ_RESTARTS invalid: %s, unlimited EROQ restarts.",
                          t);
                settings.eroqRestarts = -1;
                result = -1;
            }
        }
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG3, "ZEB_EROQ_*: DEBUG=%d, BLOCKTIME=%d, RESTARTS=%d", eroqDebug,
                  eroqBlockTime, eroqRestarts);
    return result;
}

// The dynamic-host address range: 0, or -1 (and no range) when invalid.
int applyAddrRange(const char* t, const char* fname, int at) {
    if (t == nullptr)
        return 0;
    if (validateAddrRange(t)) {
        setDynamicHostAddrRange(t);
        return 0;
    }
    nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid address range in section parameters: <%s>.", kFn, fname,
              at, t);
    setDynamicHostAddrRange("");
    return -1;
}

}  // namespace

int doclparams(FILE* fp, const char* fname, int* lineNum) {
    char* line = readNonBlankLine_(fp, lineNum, 1);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFn, fname, *lineNum,
                  kSection);
        return -1;
    }
    if (atSectionEnd(line, fname, lineNum, kSection))
        return 0;
    if (mbStrchr_(line, '=') == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section", kFn,
                  fname, *lineNum);
        doSkipSection(fp, lineNum, fname, kSection);
        return -1;
    }

    paramValues v;
    if (readHvalues(v.keys, line, fp, fname, lineNum, 0, kSection) != 0)
        return -1;
    const int at = *lineNum;
    if (!mergeNamePairs(&v))
        return -1;
    int result = applyExchangeInterval(v[PK_EXINTERVAL], fname, at);
    if (!applyEroqArgs(v[PK_EROQARGS]))
        return -1;
    if (applyLimits(v, fname, at) != 0)
        result = -1;
    if (applyEroqSettings(v) != 0)
        result = -1;
    if (applyAddrRange(v[PK_ZEB_HOST_ADDR_RANGE], fname, at) != 0)
        result = -1;
    if (const char* t = v[PK_EROQ_REPEAT_INTERVAL])
        if (!applyInt(t, 0, INT32_MAX, &params().eroqRepeatIntvl,
                      "%s: %s(%d): Invalid eroq repeat interval in section parameters: %s. Must "
                      "be a positive integer. Ignoring...",
                      fname, at))
            result = -1;

    if (sampleIntvl > exchIntvl) {
        nq_logmsg(LOG_ERR,
                  "%s: Exchange interval must be greater than or equal to sampling interval. "
                  "Setting exchange and sample interval to %f.",
                  kFn, static_cast<double>(sampleIntvl));
        params().exchIntvl = sampleIntvl;
        result = -1;
    }
    return result;
}
