// The host records' status words, flag word and silent-pass count, as the
// layers above change them.
#include "base/roq/conf/hoststate.h"

#include <cstdint>
#include <cstdlib>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostchange.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/restable.h"

namespace {

// The flag a host gets when it talks to this daemon over TCP, and loses
// when TCP to it fails; the master's announcements read it.
constexpr uint32_t kTcpReachable = 0x1000;
// Set once the host's static information is in its record.
constexpr uint32_t kInfoApplied = 0x200;

uint32_t* statusOf(hostNode* host) {
    return host != nullptr ? host->status : nullptr;
}

}  // namespace

void setLocalHostStatus(uint32_t bits) {
    if (uint32_t* s = statusOf(myHostPtr))
        s[0] |= bits;
}

void clearLocalHostStatus(uint32_t bits) {
    if (uint32_t* s = statusOf(myHostPtr))
        s[0] &= ~bits;
}

void markHostUnavailable(hostNode* host) {
    if (uint32_t* s = statusOf(host))
        s[0] |= HOST_STAT_UNAVAIL;
}

void resetHostToUnavailable(hostNode* host) {
    if (uint32_t* s = statusOf(host))
        s[0] = HOST_STAT_UNAVAIL;
}

void keepHostStatus(hostNode* host, uint32_t keep) {
    if (uint32_t* s = statusOf(host))
        s[0] &= keep;
}

void setHostStatusBits(hostNode* host, uint32_t bits, bool on) {
    uint32_t* s = statusOf(host);
    if (s == nullptr)
        return;
    if (on)
        s[0] |= bits;
    else
        s[0] &= ~bits;
}

void clearHostBusyBits(hostNode* host) {
    uint32_t* s = statusOf(host);
    if (s == nullptr)
        return;
    const int words = allInfo.numIndx / 32 + 2;
    for (int w = 1; w < words; w++)
        s[w] = 0;
}

void markIndexBusy(hostNode* host, int index, bool busy) {
    uint32_t* s = statusOf(host);
    if (s == nullptr || index < 0)
        return;
    const uint32_t bit = 1u << (index % 32);
    if (busy) {
        s[1 + index / 32] |= bit;
        s[0] |= HOST_STAT_BUSY;
    } else {
        s[1 + index / 32] &= ~bit;
    }
}

void settleHostBusy(hostNode* host, int numIndx) {
    uint32_t* s = statusOf(host);
    if (s == nullptr)
        return;
    bool any = false;
    for (int w = 0; w <= (numIndx - 1) / 32 && !any; w++)
        any = s[1 + w] != 0;
    if (!any)
        s[0] &= ~static_cast<uint32_t>(HOST_STAT_BUSY);
}

bool resizeHostStatusWords(hostNode* host, int words) {
    if (host == nullptr || words < 1)
        return false;
    auto* status = static_cast<uint32_t*>(calloc(static_cast<size_t>(words), sizeof(uint32_t)));
    if (status == nullptr)
        return false;
    if (host->status != nullptr)
        status[0] = host->status[0];
    freeHostArray(host, host->status);
    host->status = status;
    return true;
}

void takeReportedStatus(hostNode* host, const uint32_t* reported, int words) {
    uint32_t* s = statusOf(host);
    if (s == nullptr)
        return;
    // The removal mark is the master's alone: only a join takes it off,
    // so a removed host whose daemon still reports stays removed.
    const uint32_t removing = s[0] & HOST_STAT_REMOVING;
    const uint32_t keep = HOST_STAT_LOCKED_MASTER | 0x4000000u;
    if (host->protoVersion < 2)
        s[0] = reported[0];
    else
        s[0] = (reported[0] & ~keep) | (s[0] & keep);
    s[0] = (s[0] & ~static_cast<uint32_t>(HOST_STAT_REMOVING)) | removing;
    for (int i = 1; i < words; i++)
        s[i] = reported[i];
}

bool clearRemovingMark(hostNode* host) {
    uint32_t* s = statusOf(host);
    if (s == nullptr || !(s[0] & HOST_STAT_REMOVING))
        return false;
    s[0] &= ~static_cast<uint32_t>(HOST_STAT_REMOVING);
    removalMarkCleared();
    hostRowChanged(host);
    return true;
}

void markHostTcpReachable(hostNode* host, bool reachable) {
    setHostFlagBits(host, kTcpReachable, reachable);
}

void markHostInfoApplied(hostNode* host) {
    setHostFlagBits(host, kInfoApplied, true);
}

void setHostFlagBits(hostNode* host, uint32_t bits, bool on) {
    if (host == nullptr)
        return;
    if (on)
        host->hostFlags |= bits;
    else
        host->hostFlags &= ~bits;
}

void takeHostFlags(hostNode* host, uint32_t flags) {
    if (host != nullptr)
        host->hostFlags = flags;
}

void restartSilentPasses(hostNode* host) {
    if (host != nullptr)
        host->inactivityCount = 0;
}

int countSilentPass(hostNode* host) {
    if (host == nullptr)
        return 0;
    host->inactivityCount = static_cast<int16_t>(host->inactivityCount + 1);
    const int count = host->inactivityCount;
    if (count == INT16_MAX)
        host->inactivityCount = 100;
    return count;
}

void setSilentPasses(hostNode* host, int passes) {
    if (host != nullptr)
        host->inactivityCount = static_cast<int16_t>(passes);
}
