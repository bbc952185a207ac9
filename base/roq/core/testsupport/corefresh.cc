// The daemon core's test programs: every test starts from a fresh
// process's state, the core's own modules included.
#include "base/roq/conf/testsupport/freshconf.h"
#include "base/roq/core/control.h"
#include "base/roq/core/corelistener.h"
#include "base/roq/core/dynjoin.h"
#include "base/roq/core/exit.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/loadreq.h"
#include "base/roq/core/lockstate.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/service.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/core/zumod.h"
#include "base/roq/load/sroqconf.h"
#include "nt/idmap.h"

namespace {

void resetCoreLayer() {
    // The daemon registers them as it starts; the tests run without it.
    registerCoreListener();
    registerLockUserLookup_();
    resetPerf_();
    resetPeriodic_();
    resetMinSRoqConfFetch_();
    resetDynamicJoin_();
    resetUdpDispatch_();
    resetServiceState_();
    // The lock a re-execution carries is read from the environment by the
    // start-up tests and would otherwise make the next lock request a
    // second one.
    resetLockState_();
    resetControlState_();
    resetKservices_();
    resetTcpDispatch_();
    resetLoadReqRows_();
    zumodReset_();
    freshstate::resetConfLayer();
    // The fatal exit runs the core's steps, as after the daemon's start.
    registerExitSteps();
}

const bool kRegistered = freshstate::beforeEachTest(resetCoreLayer);

}  // namespace
