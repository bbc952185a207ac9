// The performance-data readers over Linux's accounting.
//
// Rates are measured against the monotonic clock of the samples that took
// the two counter readings, so a reading that failed in between cannot
// double a rate, and a frozen clock (no time passed) leaves the rate as it
// was instead of dividing by zero.
#include "base/roq/load/perfdata.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/loadindex.h"
#include "platform/clock.h"
#include "platform/loadread.h"
#include "util/logger.h"

namespace {

constexpr double kNewWeight = 0.22119921;  // 1 - exp(-0.25)
constexpr double kOldWeight = 0.7788008;   // exp(-0.25)
constexpr uint64_t kBackwards = 1ULL << 63;
constexpr size_t kMaxTmpPath = 1024;

// One smoothed rate over a 64-bit counter.
struct Rate {
    bool havePrev = false;
    uint64_t prev = 0;
    int64_t prevMs = 0;
    float rate = 0;

    // A new counter reading at nowMs; returns the smoothed rate per second.
    float update(uint64_t raw, int64_t nowMs) {
        if (!havePrev) {
            havePrev = true;
            prev = raw;
            prevMs = nowMs;
            return rate;
        }
        if (nowMs <= prevMs)
            return rate;
        const uint64_t d = raw - prev;  // modulo 2^64: a true wrap gives the small step
        const double secs = static_cast<double>(nowMs - prevMs) / 1000.0;
        prev = raw;
        prevMs = nowMs;
        if (d >= kBackwards)  // the counter went backwards: restart from here
            return rate;
        rate = static_cast<float>(static_cast<double>(d) / secs * kNewWeight +
                                  static_cast<double>(rate) * kOldWeight);
        return rate;
    }
};

struct ReaderState {
    bool haveSnap = false;
    pfProcStat snap;
    bool cpuFirst = true;  // the first processor reading of the process is still to come
    uint64_t prevIdle = 0;
    uint64_t prevTotal = 0;
    Rate paging;
    Rate disk;
    std::vector<std::string> disks;
    time_t idleStart = 0;  // start of the idle period without any terminal or input device
    bool haveMem = false;  // mem holds this sample's /proc/meminfo
    pfMemInfo mem;
};

ReaderState& st() {
    static ReaderState s;
    return s;
}

void clearMaxima() {
    hostNode* me = myHostPtr;
    if (me == nullptr)
        return;
    if (me->loadIndex != nullptr)
        for (int i = R15S; i <= R15M; i++)
            me->loadIndex[i] = 0;
    hostRowChanged(me);
    me->statInfo.maxMem = 0;
    me->statInfo.maxSwap = 0;
    me->statInfo.maxTmp = 0;
    me->statInfo.nDisks = 0;
}

// This sample's /proc/meminfo, read once for the swap and memory readers;
// null when it cannot be read.
const pfMemInfo* sampleMem() {
    ReaderState& s = st();
    if (!s.haveMem)
        s.haveMem = pfReadMemInfo(&s.mem) == 0;
    return s.haveMem ? &s.mem : nullptr;
}

int toMB(int64_t kb) {
    if (kb <= 0)
        return 0;
    int64_t mb = kb >> 10;
    return mb > INT32_MAX ? INT32_MAX : static_cast<int>(mb);
}

}  // namespace

void initReadLoad(int checkMode, int* status) {
    static const char fname[] = "initReadLoad";
    ReaderState& s = st();
    clearMaxima();
    if (checkMode)
        return;

    if (getPerfData() < 0) {
        nq_logmsg(LOG_ERR, "%s: getPerfData failed", fname);
        if (status != nullptr)
            *status = -1;
        return;
    }
    if (s.cpuFirst && s.snap.haveCpu) {
        s.cpuFirst = false;
        s.prevIdle = s.snap.cpuIdle;
        s.prevTotal = s.snap.cpuTotal;
    }
    hostNode* me = myHostPtr;
    if (pfListWholeDisks(&s.disks) < 0) {
        nq_logmsg(LOG_DEBUG, "%s: Can't read (%s/sys/block): %m", fname,
                  pfLoadRoot() == "/" ? "" : pfLoadRoot().c_str());
        if (me != nullptr)
            me->statInfo.nDisks = -1;
    } else if (me != nullptr) {
        me->statInfo.nDisks = static_cast<int>(s.disks.size());
    }
    if (me == nullptr)
        return;

    const std::string tmp = pfTempDir();
    uint64_t avail = 0, total = 0;
    if (tmp.size() > kMaxTmpPath)
        nq_logmsg(LOG_WARNING, "%s: What a long path for /tmp", fname);
    else if (pfFsSpace(tmp.c_str(), &avail, &total) < 0)
        nq_logmsg(LOG_WARNING, "%s: statvfs(%s) failed, %m.", fname, tmp.c_str());
    else
        me->statInfo.maxTmp = static_cast<int>(std::min<uint64_t>(total >> 20, INT32_MAX));

    pfMemInfo mem;
    if (pfReadMemInfo(&mem) < 0)
        nq_logmsg(LOG_WARNING, "%s: Can't read (/proc/meminfo): %m", fname);
    me->statInfo.maxSwap = toMB(mem.swapTotalKB);
    me->statInfo.maxMem = toMB(mem.memTotalKB);
}

int getPerfData() {
    ReaderState& s = st();
    s.haveMem = false;
    s.haveSnap = pfReadProcStat(&s.snap) == 0;
    if (!s.haveSnap) {
        nq_logmsg(LOG_ERR, "%s: Can't read (/proc/stat): %m", "getPerfData");
        return -1;
    }
    return 0;
}

float runQueue() {
    const ReaderState& s = st();
    if (!s.haveSnap || s.snap.procsRunning <= 1)
        return 0;
    return static_cast<float>(s.snap.procsRunning - 1);
}

void cpuTimeSample(double* itime, double* etime, double* idle) {
    ReaderState& s = st();
    *itime = *etime = *idle = 0;
    if (!s.haveSnap || !s.snap.haveCpu)
        return;
    *idle = static_cast<double>(s.snap.cpuIdle);
    if (s.cpuFirst) {
        s.cpuFirst = false;
    } else if (s.snap.cpuTotal >= s.prevTotal && s.snap.cpuIdle >= s.prevIdle) {
        *itime = static_cast<double>(s.snap.cpuIdle - s.prevIdle);
        *etime = static_cast<double>(s.snap.cpuTotal - s.prevTotal);
    }
    s.prevIdle = s.snap.cpuIdle;
    s.prevTotal = s.snap.cpuTotal;
}

float getpaging(int64_t nowMs) {
    uint64_t pages = 0;
    if (pfReadSwapPages(&pages) < 0)
        return st().paging.rate;
    return st().paging.update(pages, nowMs);
}

float getIoRate(int64_t nowMs) {
    ReaderState& s = st();
    uint64_t bytes = 0;
    if (pfReadDiskBytes(s.disks, &bytes) < 0)
        return 0;
    return s.disk.update(bytes, nowMs) / 1024.0f;
}

float idletime(int* ls) {
    ReaderState& s = st();
    std::vector<std::string> lines;
    int n = pfReadSessions(&lines);
    if (ls != nullptr)
        *ls = n;
    const time_t now = pfTime();
    const time_t newest = pfNewestInputTime(lines);
    if (newest > 0) {
        s.idleStart = 0;
        return newest >= now ? 0.0f : static_cast<float>(static_cast<double>(now - newest) / 60.0);
    }
    if (s.idleStart == 0 || s.idleStart > now) {
        s.idleStart = now;
        return 0;
    }
    return static_cast<float>(static_cast<double>(now - s.idleStart) / 60.0);
}

float getswap() {
    const pfMemInfo* mem = sampleMem();
    return mem != nullptr ? static_cast<float>(toMB(mem->swapFreeKB)) : 0.0f;
}

float tmpspace() {
    const std::string tmp = pfTempDir();
    if (tmp.size() > kMaxTmpPath) {
        nq_logmsg(LOG_WARNING, "%s: What a long path for /tmp", "tmpspace");
        return 0;
    }
    uint64_t avail = 0, total = 0;
    if (pfFsSpace(tmp.c_str(), &avail, &total) < 0) {
        nq_logmsg(LOG_WARNING, "%s: statvfs(%s) failed, %m.", "tmpspace", tmp.c_str());
        return 0;
    }
    return static_cast<float>(avail >> 20);
}

float realMem() {
    const pfMemInfo* mem = sampleMem();
    return mem != nullptr ? static_cast<float>(toMB(mem->memAvailableKB)) : 0.0f;
}

int getMaxSwp() {
    pfMemInfo mem;
    if (pfReadMemInfo(&mem) < 0)
        return 0;
    return toMB(mem.swapTotalKB);
}

void resetPerfData_() {
    st() = ReaderState();
}
