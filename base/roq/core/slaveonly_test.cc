// The slave-only start: the sockets opened or not, and the fatal exits of
// its steps.
#include "base/roq/core/slaveonly.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/slavefixture.h"
#include "base/roq/core/sock.h"
#include "base/roq/load/confsync.h"
#include "msg/chan.h"
#include "msg/namecache.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

using slavefixture::known;
using slavefixture::resolve;
using slavefixture::setParam;

// The daemon's sockets are opened in a network namespace of the test's own,
// so the port they take is known to be free and no other test sees it.
constexpr int kPort = 6879;

class SlaveOnlyStart : public slavefixture::SlaveStart {
  protected:
    void SetUp() override {
        SlaveStart::SetUp();
        ASSERT_TRUE(netns_.ok()) << netns_.why();
    }
    void TearDown() override {
        SlaveStart::TearDown();
        setParam(roqParams, RQP_NQX_ROQ_STARTUP_RETRY_TIMES, nullptr);
        closeRoqSockets();
        // The start sets the daemon's ports; later tests of this program
        // expect none.
        setRoqPort(0);
        setClusterPort(0);
        netns_.restore();
    }
    testutil::ThreadNetns netns_;
};

TEST_F(SlaveOnlyStart, TheLocalHostMustResolve) {
    known() = {"m1", "m2", "m3"};
    ns_setResolver_(resolve);
    testutil::EnvVar check("RECONFIG_CHECK", "1");
    EXPECT_EXIT(slaveOnlyStart(0, nullptr), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(log_.has("slaveOnlyPreConf: ROQ has exited due to a fatal error."));
}

TEST_F(SlaveOnlyStart, SocketsUnlessReconfigCheckOrConfigurationFromTheDaemon) {
    const std::string port = std::to_string(kPort);
    setParam(roqParams, RQP_ZEB_ROQ_PORT, port.c_str());
    setRoqConfigured(1);
    {
        testutil::EnvVar check("RECONFIG_CHECK", "");
        ASSERT_EQ(slaveOnlyStart(1, nullptr), 0);
    }
    EXPECT_EQ(roqSock, -1);
    EXPECT_EQ(roqTcpSock, -1);
    EXPECT_GT(getChanTableSize_(), 0);  // the channel table is built all the same
    EXPECT_NE(myHostPtr, nullptr);
    EXPECT_EQ(roqConfigured, 0);
    EXPECT_NE(liTable, nullptr);
    EXPECT_EQ(allInfo.numIndx, 11);

    resetClusterRecs_();
    ASSERT_EQ(slaveOnlyStart(1, nullptr), 0);
    EXPECT_GE(roqSock, 0);
    EXPECT_GE(roqTcpSock, 0);
    EXPECT_EQ(ntohs(roqPort), atoi(port.c_str()));

    // The port is taken now: a second start cannot open it, and without
    // retries it says so at once.
    resetClusterRecs_();
    setParam(roqParams, RQP_NQX_ROQ_STARTUP_RETRY_TIMES, "0");
    EXPECT_EXIT(slaveOnlyStart(1, nullptr), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(log_.has("initSock: ROQ has exited due to a fatal error."));
}

TEST_F(SlaveOnlyStart, NoSocketsWhenTheConfigurationComesFromTheDaemon) {
    setParam(nqParams, NQP_ZEB_GET_CONF, "roq");
    setParam(nqParams, NQP_NQX_GET_CONF, "roq");
    setParam(roqParams, RQP_ZEB_ROQ_PORT, std::to_string(kPort).c_str());
    ASSERT_EQ(slaveOnlyStart(0, nullptr), 0);
    EXPECT_EQ(roqSock, -1);
    setParam(nqParams, NQP_ZEB_GET_CONF, nullptr);
    setParam(nqParams, NQP_NQX_GET_CONF, nullptr);
}

}  // namespace
