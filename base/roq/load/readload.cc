// Load sampling.
//
// The smoothing weights of the run queues are those of a 5 s sample over
// 15 s, 1 min and 15 min; they are constants on purpose, so that hosts with
// other sample intervals still report comparable figures.
#include "base/roq/load/readload.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/loadindexstore.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/eroq.h"
#include "base/roq/load/loadsample.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/perfdata.h"
#include "platform/clock.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/profiler.h"
#include "util/sizeunit.h"

int eroqScodeChanged = 0;
namespace {
uint8_t extraLoadPasses = 0;
}  // namespace
const uint8_t& extraLoadCountdown = extraLoadPasses;

void startExtraLoadCountdown(uint8_t passes) {
    extraLoadPasses = passes;
}

void setExtraLoad(int i, float x) {
    storeExtraLoad(i, x);
}

namespace {

const char kFn[] = "readLoad";
constexpr float kNoValue = 2147483648.0f;
constexpr int kMB = 2;

struct Sampler {
    int rqCounter = 10000;
    int exchCounter = 5;
    int sendCounter = 1500;
    int firstPass = 1;
    float r15s = 0, r1m = 0, r15m = 0;
    float ut = 0;
    float instantUt = 0;
    float pg = 0, io = 0, swp = kNoValue;
    int ls = 0;
    int gpuTries = 0;
    int64_t lastSampleMs = -1;  // monotonic time of the last full sample
};

Sampler& S() {
    static Sampler s;
    return s;
}

bool yes(const char* v) {
    return v != nullptr && strcasecmp(v, "y") == 0;
}

bool tmpUnit() {
    return yes(nqParamValue(NQP_NQX_ENABLE_TMP_UNIT));
}

float toUnit(float mb, int unit) {
    return convertUnitValueFloat_(mb, kMB, unit);
}

// 8 - 10: everything but the run queues.
void sampleTheRest(Sampler& s, float* E) {
    double itime = 0, etime = 0, idle = 0;
    cpuTimeSample(&itime, &etime, &idle);
    nq_logmsg(LOG_DEBUG, "INSTRUMENT: cpuTime: idbData = %f", idle);
    // No processor time elapsed (two samples within one tick, or no
    // reading): nothing new is known, so the last instant value stands
    // instead of a made-up full or empty processor.
    if (etime > 0)
        s.instantUt = static_cast<float>(std::min(1.0, std::max(0.0, 1.0 - itime / etime)));
    nq_logmsg(LOG_DEBUG, "INSTRUMENT: %s: itime = %f, etime = %f, instant_ut = %.2f", kFn, itime,
              etime, static_cast<double>(s.instantUt));
    s.ut = 0.7788008f * s.ut + 0.22119921f * s.instantUt;

    const int64_t nowMs = pfMonoMs();
    const double secs =
        s.lastSampleMs < 0 ? 0.0 : static_cast<double>(nowMs - s.lastSampleMs) / 1000.0;
    s.lastSampleMs = nowMs;
    nq_logmsg(LOG_DEBUG, "INSTRUMENT: %s: after smooth: etime = %f, cpu_usage = %.2f", kFn, secs,
              static_cast<double>(s.ut));

    TIMEIT(0, s.pg = getpaging(nowMs), "getpaging");
    TIMEIT(0, s.io = getIoRate(nowMs), "getIoRate");
    TIMEIT(0, E[IT] = idletime(&s.ls), "idletime");
    TIMEIT(0, s.swp = getswap(), "getswap");
    TIMEIT(0, E[TMP] = tmpspace(), "tmpspace");
    TIMEIT(0, E[MEM] = realMem(), "realMem");
}

// 11.
void applyExternal(Sampler& s, float* E) {
    const float* x = eroqBuiltinValues;
    auto set = [&](int i) { return x[i] < kNoValue; };
    if (set(R15S))
        s.r15s = x[R15S];
    if (set(R1M))
        s.r1m = x[R1M];
    if (set(R15M))
        s.r15m = x[R15M];
    if (set(UT))
        s.ut = x[UT];
    if (set(PG))
        s.pg = x[PG];
    if (set(IO))
        s.io = x[IO];
    if (set(SWP))
        s.swp = x[SWP];
    if (set(LS))
        s.ls = static_cast<int>(x[LS]);
    if (set(IT))
        E[IT] = x[IT];
    if (set(TMP))
        E[TMP] = x[TMP];
    if (set(MEM))
        E[MEM] = x[MEM];
}

// 12.
void applyUnits(Sampler& s, float* E) {
    const int unit = getSizeUnit_();
    if (unit <= 0)
        return;
    E[MEM] = toUnit(E[MEM], unit);
    s.swp = toUnit(s.swp, unit);
    if (tmpUnit())
        E[TMP] = toUnit(E[TMP], unit);
}

// 14, 15.
void fillEffective(Sampler& s, float* E) {
    float f = 0;
    if (extraLoadCountdown > 0) {
        f = adjustDuration > 0 ? static_cast<float>(extraLoadCountdown) / adjustDuration : 0.0f;
        extraLoadPasses--;
    }
    static const float kZero[NBUILTINDEX] = {};
    const float* X = extraLoad != nullptr ? extraLoad : kZero;
    const int unit = getSizeUnit_();
    auto inUnit = [unit](float mb) { return unit > 0 ? toUnit(mb, unit) : mb; };

    E[R15S] = f * X[R15S] + s.r15s;
    E[R1M] = f * X[R1M] + s.r1m;
    E[R15M] = f * X[R15M] + s.r15m;
    E[UT] = eroqBuiltinValues[UT] < kNoValue ? eroqBuiltinValues[UT] : f * X[UT] + s.ut;
    if (E[UT] > 1.0f)
        E[UT] = 1.0f;
    E[PG] = f * X[PG] + s.pg;
    E[IO] = myHostPtr->statInfo.nDisks != 0 ? f * X[IO] + s.io : s.io;
    E[LS] = f * X[LS] + static_cast<float>(s.ls);
    E[IT] = std::max(0.0f, f * X[IT] + E[IT]);
    const float xTmp = tmpUnit() ? inUnit(X[TMP]) : X[TMP];
    E[TMP] = std::max(0.0f, f * xTmp + E[TMP]);
    E[SWP] = std::max(0.0f, f * inUnit(X[SWP]) + s.swp);
    E[MEM] = std::max(0.0f, f * inUnit(X[MEM]) + E[MEM]);
}

// 18.
void markBusy(hostNode* me, int numIndx) {
    hostRowChanged(me);
    for (int i = 0; i < numIndx && i < liTableSize; i++) {
        const float v = liTable[i].currentValue;
        const float t = liTable[i].busyThreshold;
        const bool inc = liTable[i].increasing != 0;
        if ((inc && std::fabs(v - kNoValue) < 1) || (!inc && std::fabs(v + kNoValue) < 1))
            continue;
        const bool busy = inc ? v > t : v < t;
        markIndexBusy(me, i, busy);
        if (busy) {
            if (logClass & LC_LOADINDX)
                nq_logmsg(LOG_DEBUG,
                          "%s: host(%s) ROQ made busy by index(%d)value(%f)thrld(%f)status(%x)",
                          kFn, me->hostName != nullptr ? me->hostName : "", i,
                          static_cast<double>(v), static_cast<double>(t), me->status[0]);
        }
    }
    settleHostBusy(me, numIndx);
}

// 21: true when the pass is to wait for the GPU count.
bool waitForGpus(Sampler& s, const float* E) {
    if (!yes(roqParams[RQP_ZEB_GPU_ENABLED].value))
        return false;
    int maxTry = 5;
    if (const char* v = roqParams[RQP_ZEB_GPU_MAX_TRY].value; v != nullptr && atoi(v) >= 1)
        maxTry = atoi(v);
    if (s.gpuTries >= maxTry)
        return false;
    const char* names = getEroqRes();
    s.gpuTries++;
    if (names == nullptr)
        return false;
    std::string list(names);
    size_t pos = 0;
    bool named = false;
    while (pos < list.size() && !named) {
        size_t b = list.find_first_not_of(' ', pos);
        if (b == std::string::npos)
            break;
        size_t e = list.find(' ', b);
        if (e == std::string::npos)
            e = list.size();
        named = list.compare(b, e - b, "ngpus") == 0;
        pos = e;
    }
    if (!named)
        return false;
    const int g = findIndexNameNo("ngpus");
    return g >= 0 && g < allInfo.numIndx && E[g] >= kNoValue;
}

}  // namespace

void readLoad(int status) {
    Sampler& s = S();
    hostNode* me = myHostPtr;
    // 1.
    TIMEIT(0, getusr(), "getusr()");
    if (me == nullptr || me->loadIndex == nullptr || me->rawLoadIndex == nullptr ||
        me->status == nullptr || liTable == nullptr) {
        nq_logmsg(LOG_ERR, "%s: the local host has no load arrays yet", kFn);
        return;
    }
    const int numIndx = std::min(allInfo.numIndx, liTableSize);
    // The local host's values and status change all through the pass.
    hostRowChanged(me);
    float* E = me->loadIndex;

    // 2.
    me->lastLoadTime = pfTime();
    stampLluIndex(me);

    bool sampledAll = false;
    if (status >= 0) {
        // 4.
        s.rqCounter++;
        s.exchCounter++;
        const float si = sampleIntvl > 0 ? sampleIntvl : 5.0f;
        const bool rqDue = !(static_cast<float>(s.rqCounter) < 5.0f / si);
        const bool exchDue = !(static_cast<float>(s.exchCounter) < exchIntvl / si);
        if (rqDue || exchDue) {
            // 5.
            s.rqCounter = 0;
            if (getPerfData() < 0)
                nq_logmsg(LOG_ERR, "%s: getPerfData failed", kFn);
            // 6.
            const float q = runQueue();
            s.r15s = 0.28346866f * q + 0.71653134f * s.r15s;
            s.r1m = 0.07995558f * q + 0.9200444f * s.r1m;
            s.r15m = 0.0055401325f * q + 0.99445987f * s.r15m;
            // 7 - 10.
            if (exchDue) {
                s.exchCounter = 0;
                sampleTheRest(s, E);
                sampledAll = true;
                noteFirstLoadSampled();
            }
        }
    }
    if (status < 0 || sampledAll) {
        // 11, 12.
        applyExternal(s, E);
        applyUnits(s, E);
    }

    // 13.
    s.sendCounter++;
    const float si = sampleIntvl > 0 ? sampleIntvl : 5.0f;
    if (static_cast<float>(s.sendCounter) < exchIntvl / si && !eroqScodeChanged && !s.firstPass)
        return;
    s.sendCounter = 0;
    eroqScodeChanged = 0;
    s.firstPass = 0;

    // 14, 15.
    fillEffective(s, E);

    nq_logmsg(LOG_DEBUG,
              "%s: r15s %.2f r1m %.2f r15m %.2f ut %.2f pg %.1f io %.0f ls %.0f it %.1f "
              "tmp %.0f swp %.0f mem %.0f",
              kFn, static_cast<double>(E[R15S]), static_cast<double>(E[R1M]),
              static_cast<double>(E[R15M]), static_cast<double>(E[UT]), static_cast<double>(E[PG]),
              static_cast<double>(E[IO]), static_cast<double>(E[LS]), static_cast<double>(E[IT]),
              static_cast<double>(E[TMP]), static_cast<double>(E[SWP]),
              static_cast<double>(E[MEM]));

    // 16, 17.
    const int n = runQueueProcCount();
    for (int i = 0; i < numIndx; i++)
        storeLiCurrentValue(i, i <= R15M ? effRunQueueLen(E[i], 1.0f, n) - 1.0f : E[i]);

    // 18.
    markBusy(me, numIndx);

    // 19.
    if (roqLockFlags & ROQ_LOCK_USER) {
        if (roqLockEndTime != 0 && pfTime() > roqLockEndTime) {
            setLockState(roqLockFlags & ~ROQ_LOCK_USER, 0);
            clearLocalHostStatus(HOST_STAT_LOCKED);
            requestLoadSendNow();
        } else {
            setLocalHostStatus(HOST_STAT_LOCKED);
        }
    }

    // 20.
    me->loadInfoClusters = 0;

    // 21, 22.
    if (!waitForGpus(s, E))
        TIMEIT(0, sendLoad(), "sendLoad()");

    // 23.
    float cpuFactor = 1.0f;
    if (me->hostModel >= 0 && me->hostModel < allInfo.nModels)
        cpuFactor = allInfo.cpuFactor[me->hostModel];
    for (int i = 0; i < numIndx; i++) {
        if (i < NBUILTINDEX && E[i] < 2.328306e-10f)
            E[i] = 0;
        if (i <= R15M) {
            me->rawLoadIndex[i] = E[i];
            E[i] = effRunQueueLen(me->rawLoadIndex[i], cpuFactor, n);
        } else {
            me->rawLoadIndex[i] = E[i];
        }
    }
}

void resetReadLoad_() {
    S() = Sampler();
    eroqScodeChanged = 0;
    extraLoadPasses = 0;
}
