// The daemon core's state that the layers between share, with its initial
// values; the core's modules reset it for the tests.
#include "base/roq/load/corestate.h"

#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/startvars.h"

kserviceRec druRec = {"dru", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
kserviceRec kaxdRec = {"kaxd", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
time_t rexHeartbeatTime = 0;
time_t sbdHeartbeatTime = 0;
time_t sbdReportHeartbeatTime = 0;
namespace {
int rexCount = 0;
}  // namespace
const int& rexCounter = rexCount;

void setRexCounter(int n) {
    rexCount = n;
}

int roqChildPids[ROQ_CHILD_SLOTS] = {-1, -1, -1, -1};
int roqChildEndedPid[ROQ_CHILD_STATUS_SLOTS] = {-1, -1, -1};
int roqChildEndedStatus[ROQ_CHILD_STATUS_SLOTS] = {-1, -1, -1};

namespace {
int lockFlags = 0;
time_t lockEndTime = 0;
}  // namespace
const int& roqLockFlags = lockFlags;
const time_t& roqLockEndTime = lockEndTime;

void setLockState(int flags, time_t endTime) {
    lockFlags = flags;
    lockEndTime = endTime;
}

namespace {
int confByTcp = 0;
}  // namespace
const int& confRequestedTcp = confByTcp;

void setConfRequestedTcp(int on) {
    confByTcp = on != 0 ? 1 : 0;
}

int hostUpdateCounter = 0;

xtree* gpuTopology = nullptr;

void setNoGpuTopology(int state) {
    storeNoGpuTopology(state);
}
