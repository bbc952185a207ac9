// Load sampling helpers.
#include "base/roq/load/loadsample.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/loadindexstore.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/ncpus.h"
#include "base/roq/load/topotree.h"
#include "msg/xtree.h"
#include "platform/clock.h"
#include "platform/loadread.h"
#include "util/sizeunit.h"
#include "util/strutil.h"

namespace {

constexpr float kNoValue = 2147483648.0f;
constexpr int kMB = 2;  // size unit of megabytes

bool lluLookedUp = false;
int lluIndex = -1;

const char* multicoreAdjust() {
    const char* v = roqParams[RQP_NQX_ROQ_MULTICORE_ADJUST].value;
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

void copyBusyThresholds() {
    if (myHostPtr == nullptr || myHostPtr->busyThreshold == nullptr || liTable == nullptr)
        return;
    storeLiBusyThresholds(myHostPtr->busyThreshold, allInfo.numIndx);
}

void scaleExchgThresholds() {
    if (myHostPtr == nullptr || liTable == nullptr)
        return;
    int extra = myHostPtr->statInfo.maxCpus - 1;
    if (extra <= 0)
        return;
    static const double kStep[3] = {0.05, 0.04, 0.03};
    for (int i = R15S; i <= R15M; i++)
        storeLiExchThreshold(i, static_cast<float>(static_cast<double>(liTable[i].exchThreshold) +
                                                   extra * kStep[i]));
}

float effRunQueueLen(float q, float f, int n) {
    if (q < 0)
        return 0;
    // No value, or a value that is no number (a load update may carry
    // one), passes as it came: neither has a whole part to take.
    if (!(q < kNoValue))
        return q;
    if (multicoreAdjust() != nullptr)
        return multicoreRunQueueLen(q, f, n);
    const double fd = f > 0 ? static_cast<double>(f) : 1.0;
    const double qd = q;
    if (n < 1)
        return static_cast<float>((qd + 1.0) / fd);
    const double nd = n;
    const double d = static_cast<double>(static_cast<long long>(qd / nd));
    const float e = static_cast<float>((qd - nd * d) / nd);
    const float m1 = std::min(e, 0.9f);
    const float g = static_cast<float>(1.0 - 1.0 / nd);
    const float m2 = std::min(g, m1);
    const float m3 = std::min(g, 0.9f);
    const float h = static_cast<float>((1.0 - static_cast<double>(e)) * static_cast<double>(m3) /
                                       (1.0 - static_cast<double>(m2)));
    const float r = static_cast<float>(
        ((1.0 - static_cast<double>(h)) * qd / nd + d * static_cast<double>(h) + 1.0) / fd);
    return r < 0 ? 0 : r;
}

float multicoreRunQueueLen(float q, float f, int n) {
    if (q < 0)
        return 0;
    double a = 0.1;
    if (const char* v = multicoreAdjust(); v != nullptr && isDecimalString_(v)) {
        double x = atof(v);
        if (x >= 0.0 && x <= 1.0)
            a = x;
    }
    if (q >= kNoValue)
        return q;
    const double fd = f > 0 ? static_cast<double>(f) : 1.0;
    if (n > 1)
        return static_cast<float>(((a + q) / n + 1.0) / fd);
    return static_cast<float>((a + q + 1.0) / fd);
}

int runQueueProcCount() {
    return runQueueProcCountOf(myHostPtr);
}

int runQueueProcCountOf(const hostNode* me) {
    if (me == nullptr)
        return 0;
    bool procs = false;
    if (const char* v = roqParams[RQP_ZEB_DEFINE_NCPUS].value; v != nullptr) {
        if (strcasecmp(v, "procs") == 0)
            procs = true;
        else if (strcasecmp(v, "cores") == 0 || strcasecmp(v, "threads") == 0)
            procs = false;
    }
    static const struct {
        const char* name;
        bool procs;
    } kRes[] = {{"define_ncpus_procs", true},
                {"define_ncpus_cores", false},
                {"define_ncpus_threads", false}};
    for (const auto& r : kRes) {
        int j = findShortInfoResNo(r.name);
        if (j >= 0 && hostHasResBit(me, j))
            procs = r.procs;
    }
    const int cpus = me->statInfo.maxCpus;
    if (procs)
        return cpus;
    if (me->topology != nullptr && me->topology->children.count > 0) {
        int cores = countTopNodes(me->topology, XTREE_CORE);
        if (cores > 0)
            return cores;
    }
    // The facts of a remote cluster's host come from its master: a product
    // beyond an int is held at the largest count, not wrapped.
    if (me->statInfo.cores_per_proc > 0) {
        const long long n = static_cast<long long>(cpus) * me->statInfo.cores_per_proc;
        return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
    }
    return cpus;
}

void stampLluIndex(hostNode* host) {
    if (!lluLookedUp) {
        lluLookedUp = true;
        lluIndex = isPredefinedExtRes("llu", nullptr) ? findIndexNameNo("llu") : -1;
    }
    if (host == nullptr || lluIndex < 0 || lluIndex >= allInfo.numIndx)
        return;
    const float now = static_cast<float>(pfTime());
    if (host->loadIndex != nullptr)
        host->loadIndex[lluIndex] = now;
    if (host->rawLoadIndex != nullptr)
        host->rawLoadIndex[lluIndex] = now;
    hostRowChanged(host);
}

void updateTluIndex() {
    const int tlu = lookUpTluIndex();
    if (tlu < 0 || tlu >= allInfo.numIndx)
        return;
    if (!firstLoadSampled && myHostPtr != nullptr)
        myHostPtr->lastLoadTime = 0;

    const time_t now = pfTime();
    auto stamp = [now, tlu](hostNode* host) {
        if (host->loadIndex == nullptr || host->rawLoadIndex == nullptr)
            return;
        float value = kNoValue;
        if (host->lastLoadTime >= 1 && now >= host->lastLoadTime)
            value = static_cast<float>(now - host->lastLoadTime);
        if (host->loadIndex[tlu] == value && host->rawLoadIndex[tlu] == value)
            return;
        host->loadIndex[tlu] = value;
        host->rawLoadIndex[tlu] = value;
        hostRowChanged(host);
    };
    if (masterMe) {
        if (myClusterPtr != nullptr)
            for (hostNode* h = myClusterPtr->hostList; h != nullptr; h = h->nextPtr)
                stamp(h);
    } else if (myHostPtr != nullptr) {
        stamp(myHostPtr);
    }
}

bool adjustHostLoadValue(hostNode* host, int index, float x, float cpuFactor) {
    if (index <= R15M) {
        if (host->rawLoadIndex[index] >= kNoValue)
            return false;
        host->rawLoadIndex[index] += x;
        host->loadIndex[index] =
            effRunQueueLen(host->rawLoadIndex[index], cpuFactor, compute_ncpus(host));
        return true;
    }
    if (host->loadIndex[index] >= kNoValue)
        return false;
    float v = host->loadIndex[index] + x;
    if (v < 0)
        v = 0;
    if (index == UT && v > 1.0f)
        v = 1.0f;
    host->loadIndex[index] = v;
    return true;
}

void setHostLoadValue(hostNode* host, int index, float v) {
    if (host->loadIndex != nullptr)
        host->loadIndex[index] = v;
    if (host->rawLoadIndex != nullptr)
        host->rawLoadIndex[index] = v;
}

bool resetHostLoadArrays(hostNode* host, int n) {
    const size_t bytes = static_cast<size_t>(n > 0 ? n : 1) * sizeof(float);
    for (float** p : {&host->loadIndex, &host->rawLoadIndex}) {
        void* grown = resizeHostArray(host, *p, 0, bytes);
        if (grown == nullptr)
            return false;
        *p = static_cast<float*>(grown);
    }
    for (int i = 0; i < n; i++)
        host->loadIndex[i] = host->rawLoadIndex[i] = kNoValue;
    return true;
}

float getMaxMemInUnit() {
    pfMemInfo mem;
    if (pfReadMemInfo(&mem) < 0 || mem.memTotalKB < 0)
        return 0;
    const uint64_t mb = static_cast<uint64_t>(mem.memTotalKB) >> 10;
    const int unit = getSizeUnit_();
    if (unit > 0)
        return static_cast<float>(convertUnitValue_(mb, kMB, unit));
    return static_cast<float>(mb);
}

float smoothLoadValue(float* value, float sample, float factor) {
    *value = (1 - factor) * sample + factor * *value;
    return *value;
}

void resetLoadSample_() {
    lluLookedUp = false;
    lluIndex = -1;
}
