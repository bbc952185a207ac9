// The daemon core's state that the layers between share, with its initial
// values; the core's modules reset it for the tests.
#include "base/roq/load/corestate.h"

#include "base/roq/conf/startvars.h"

kserviceRec druRec = {"dru", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
kserviceRec kaxdRec = {"kaxd", nullptr, -1, 0, -1, -1, 0, 0, 0, 0, 0, -1};
time_t rexHeartbeatTime = 0;
time_t sbdHeartbeatTime = 0;
time_t sbdReportHeartbeatTime = 0;
int rexCounter = 0;

void setRexCounter(int n) {
    rexCounter = n;
}

int roqChildPids[ROQ_CHILD_SLOTS] = {-1, -1, -1, -1};
int roqChildEndedPid[ROQ_CHILD_STATUS_SLOTS] = {-1, -1, -1};
int roqChildEndedStatus[ROQ_CHILD_STATUS_SLOTS] = {-1, -1, -1};

int roqLockFlags = 0;
time_t roqLockEndTime = 0;

void setLockState(int flags, time_t endTime) {
    roqLockFlags = flags;
    roqLockEndTime = endTime;
}

int confRequestedTcp = 0;

void setConfRequestedTcp(int on) {
    confRequestedTcp = on != 0 ? 1 : 0;
}

int hostUpdateCounter = 0;

xtree* gpuTopology = nullptr;

void setNoGpuTopology(int state) {
    noGpuTopology = state;
}
