// The daemon core's test programs: every test starts from a fresh
// process's state, the core's own modules included.
#include "base/roq/conf/testsupport/freshconf.h"
#include "base/roq/core/callrecord.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/service.h"
#include "base/roq/core/udpdispatch.h"

namespace {

void resetCoreLayer() {
    resetRecordedCalls_();
    resetPerf_();
    resetPeriodic_();
    resetUdpDispatch_();
    resetServiceState_();
    freshstate::resetConfLayer();
}

const bool kRegistered = freshstate::beforeEachTest(resetCoreLayer);

}  // namespace
