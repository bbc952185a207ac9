#include "msg/testsupport/freshstate.h"

#include <gtest/gtest.h>

#include "msg/addr.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/clusquery.h"
#include "msg/header.h"
#include "msg/hostquery.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/records_cluster.h"
#include "msg/records_shared.h"
#include "msg/sock.h"
#include "msg/sockio.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/ratelog.h"
#include "util/threads.h"

namespace freshstate {

void resetMsgLayer() {
    resetRoqClientForTest_();
    resetChanLayerForTest_();
    resetRoqChans_();
    resetClusQueryForTest_();
    resetHostQueryForTest_();
    resetResQueryForTest_();
    resetDebugReqForTest_();
    resetHostInfoBufferForTest_();
    resetClusterRecordsForTest_();
    resetSharedRecordsForTest_();
    resetHeaderStateForTest_();
    resetSockUauthCounter_();
    resetPrivPortCounter_();
    resetIoTimeout_();
    resetAddrState_();
    ns_resetCache_();
    ns_setResolver_(nullptr);
    ns_setLogCallback_(nullptr);
    nstest::forget();
    resetMasterList_();
    resetConfEnv_();
    resetTmpDir_();
    resetLogger_();
    // As the daemon does first as it starts.
    ns_joinLogger_();
    resetSenderLogGates_();
    resetTimers_();
    pfClockReal();
    nqerrno = 0;
}

namespace {

class BeforeEachTest : public ::testing::EmptyTestEventListener {
  public:
    explicit BeforeEachTest(void (*fn)()) : fn_(fn) {}
    void OnTestStart(const ::testing::TestInfo&) override { fn_(); }

  private:
    void (*fn_)();
};

}  // namespace

bool beforeEachTest(void (*fn)()) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new BeforeEachTest(fn));
    return true;
}

}  // namespace freshstate
