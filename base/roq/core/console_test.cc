// The console step of start-up: channels opened before it are closed, and
// the client's daemon addresses start again from the configured port.
#include "base/roq/core/console.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "base/roq/conf/testsupport/roqparam.h"
#include "msg/callroq.h"
#include "msg/callroqstate.h"
#include "msg/chan.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

TEST(ConsoleStep, ClosesChannelsThenResetsTheClientsAddresses) {
    testutil::setParam(NQP_NQX_ROQ_PORT, "36123");
    // The step sets the process's priority: the lowest here, so that it
    // cannot raise the test's, and the program's own is put back after,
    // or every later test of the program would run at the lowest priority
    // and starve on a busy machine.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    testutil::setRoqParam(RQP_NQX_DAEMON_NICE_ROQ, "19");
    ASSERT_EQ(chanInit_(), 0);
    const int chan = chanServSocketExt_(SOCK_DGRAM, 0, 0, 0);
    ASSERT_GE(chan, 0);
    roqChans_[ROQ_PRIMARY] = chan;
    roqClient().tcpKnown = true;

    keepConsoleStep();
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);
    ASSERT_EQ(setpriority(PRIO_PROCESS, 0, nice), 0);

    EXPECT_LT(chanSock_(chan), 0);
    EXPECT_EQ(roqChans_[ROQ_PRIMARY], -1);
    EXPECT_FALSE(roqClient().tcpKnown);
    for (int i = 0; i < ROQ_TARGET_COUNT; i++) {
        SCOPED_TRACE(i);
        const auto& t = roqClient().target[i];
        const uint16_t port = t.ss_family == AF_INET6
                                  ? reinterpret_cast<const sockaddr_in6*>(&t)->sin6_port
                                  : reinterpret_cast<const sockaddr_in*>(&t)->sin_port;
        EXPECT_EQ(ntohs(port), 36123);
    }

    testutil::setRoqParam(RQP_NQX_DAEMON_NICE_ROQ, nullptr);
    resetRoqClientForTest_();
    resetChanLayerForTest_();
    resetParamTables_();
}

}  // namespace
