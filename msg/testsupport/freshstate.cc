// Every test of the messaging layer's program starts from the module state
// a fresh process has: the name cache and its scripted resolver, the
// client's channels and caches, the kept answers, the strict-mode
// decision, the parameter tables and the clock.  So the program passes run
// whole and in any order, as it does one test per process.
#include <gtest/gtest.h>

#include "msg/addr.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/clusquery.h"
#include "msg/header.h"
#include "msg/hostquery.h"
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

namespace {

void freshState() {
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
    resetConfEnv_();
    resetTmpDir_();
    resetLogger_();
    pfClockReal();
    nqerrno = 0;
}

class FreshState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { freshState(); }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return true;
}();

}  // namespace
